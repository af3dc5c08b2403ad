// The outer iteration: the log smoothing parameters of the estimated terms minimize GCV, UBRE
// or GACV of the refitted model, each evaluation an inner penalized fit; then the dispersion,
// the final log-likelihood, the history and convergence tables, the smoothing summary, the
// fit statistics and the tests of the smooth components.
//
// Source: Wood (2008), J. R. Statist. Soc. B 70(3), 495-518: Newton's method on the refitted
// model's criterion in the log smoothing parameters.
#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qvadd_fit.h"
#include "qvadd_host.h"
#include "qvadd_inner.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_outer.h"
#include "qvadd_passes.h"
#include "qvadd_perf.h"
#include "qvadd_summary.h"
#include "qvadd_tables.h"
#include "qvmat_packed.h"

namespace {

struct Slots {
    int32_t code;
    QVADDCriterionFn value, gradient, hessian;
};

Slots outerCriterion(const QVADDEngine *e) {
    int32_t c = static_cast<int32_t>(e->criterion);
    if (c < QVADD_CRIT_GCV || c > QVADD_CRIT_GACV)
        c = (!e->hasScale || e->shapeInParms) ? QVADD_CRIT_UBRE : QVADD_CRIT_GCV;
    const bool g = e->gaussianIdentity != 0;
    switch (c) {
    case QVADD_CRIT_GCV:
        return {c, qvaddOuterGcvObjective, g ? qvaddOuterGcvGradientGauss : qvaddOuterGcvGradient,
                g ? qvaddOuterGcvHessianGauss : qvaddOuterGcvHessian};
    case QVADD_CRIT_UBRE:
        return {c, qvaddOuterUbreObjective,
                g ? qvaddOuterUbreGradientGauss : qvaddOuterUbreGradient,
                g ? qvaddOuterUbreHessianGauss : qvaddOuterUbreHessian};
    default:
        return {c, qvaddOuterGacvObjective,
                g ? qvaddOuterGacvGradientGauss : qvaddOuterGacvGradient,
                g ? qvaddOuterGacvHessianGauss : qvaddOuterGacvHessian};
    }
}

double llConstOf(const QVADDEngine *e) {
    const QVADDWorkerResult *r = e->workers ? e->workers[0].result : nullptr;
    return r ? r->llConst : 0.0;
}
void setLlConst(QVADDEngine *e, double v) {
    QVADDWorkerResult *r = e->workers ? e->workers[0].result : nullptr;
    if (r) r->llConst = v;
}

// The binomial events/trials deviance at the saturated means, the constant that its
// measure from zero adds: GCV divides the deviance by (n - gamma t)^2, so that constant moves
// GCV's minimum, where it only shifts UBRE and GACV. 0 for other families or when the pass
// fails (the deviance is then taken as it is).
double saturatedDeviance(QVADDEngine *e) {
    if (e->distCode != QVADD_DIST_BINOMIAL) return 0.0;
    if (!e->coefficients) {
        const int32_t n = e->nParms > 0 ? e->nParms : 1;
        e->coefficients = qvaddPoolArray<double>(e->workPool, n);
        if (!e->coefficients) return 0.0;
        for (int32_t i = 0; i < n; ++i) e->coefficients[i] = 0.0;
    }
    const double ll = llConstOf(e);
    setLlConst(e, 0.0);
    const uint8_t pass = e->familyParmPass;
    const double scale = e->familyObjScale;
    e->familyParmPass = QVADD_PASS_SATURATED;
    e->familyObjScale = -1.0;
    const QVStatus s = qvaddInnerPass(e, QVADD_TASK_DEVIANCE_OBJECTIVE);
    const double D = e->familyObj;
    e->familyParmPass = pass;
    e->familyObjScale = scale;
    setLlConst(e, ll);
    return s == QV_OK && !qvIsMissing(D) && std::isfinite(D) ? D : 0.0;
}

// The dispersion after the search (the free parameter after the coefficients): 0, or non-zero
// when the estimate failed and the previous value stands.
int32_t dispersion(QVADDEngine *e) {
    const int32_t K = e->nCoef;
    double *coef = e->coefficients;
    if (!coef) return -1;
    const double kept = coef[K];
    int32_t result = 0;
    if (e->scaleMethod == QVADD_SCALE_LIKELIHOOD) {
        e->familyParmPass = 1;
        result = qvaddFitFamilyParms(e, 1);
    } else if (e->scaleMethod != QVADD_SCALE_NONE) {
        // The residual degrees of freedom from the trace of the influence matrix at the
        // solution, t = tr(H E), the same t the criteria use.
        e->familyParmPass = 1;
        result = e->hessOut ? qvaddDispersion(e, e->hessOut) : -1;
    }
    if (result != 0) coef[K] = kept;
    e->familyParmPass = 0;
    return result;
}

// The relative gradient test of the outer search when none is given: the search must reach
// the criterion's minimum (edf within 1e-5 of a search run to exhaustion), where the value
// of the smoothing search's own default stops a Newton step short of it.
constexpr double kOuterGconv = 1e-10;
// The optimizer's floor of |f| in its relative tests when none is given.
constexpr double kDefaultFsize = 1e-8;

// The offset of the criterion that the optimizer sees, so that its relative tests judge
// against the criterion's own variation and not against a constant of the data: the
// binomial deviance is measured from zero, which adds the saturated deviance over n to UBRE
// and GACV (hundreds of times their variation), and every criterion's level is many times
// what its degrees of freedom move. The optimizer sees the criterion's change of deviance
// since the start plus its degrees-of-freedom term: UBRE less D0/n - s (what remains is
// (D - D0)/n + 2 s gamma t/n), GACV less D0/n, GCV less V0 (1 - 2 gamma t0/(n - gamma t0)),
// all at the start point. The reported criterion stays as it is.
void searchOffset(QVADDEngine *e, QVOptimizer *o) {
    e->critShift = 0.0;
    QVOptimizerOptions *p = o->options;
    if (qvIsMissing(e->smoothSettings.gconv)) p->gconv = kOuterGconv;
    const bool ubre = e->critInForce == QVADD_CRIT_UBRE;
    const bool gacv = e->critInForce == QVADD_CRIT_GACV;
    const double n = e->nObs;
    if (e->critObjective(e) != QV_OK || qvIsMissing(e->criterionValue) ||
        qvIsMissing(e->objValue) || !(n > 0.0))
        return;
    const double V = e->criterionValue, D = e->objValue - e->devianceBase;
    double shift = 0.0;
    if (ubre) {
        shift = D / n - e->ubreScale;
    } else if (gacv) {
        shift = D / n;
    } else {
        // GCV = n D / d^2 with d = n - gamma t.
        const double d = std::sqrt(n * D / V);
        shift = V * (1.0 - 2.0 * (n - d) / d);
    }
    if (!std::isfinite(shift)) return;
    e->critShift = shift;
    if (!qvIsMissing(p->absconv)) p->absconv -= shift;
    // The relative tests divide by |f| floored at fsize (1e-8 unless given): a criterion in
    // the units of a normal or inverse-Gaussian response is as small as those units make it,
    // and in small ones the floor met the tests at the first steps. The floor follows the
    // criterion's level there (unchanged from a level of 1 up).
    const bool units = e->distCode == QVADD_DIST_NORMAL || e->distCode == QVADD_DIST_INV_GAUSS;
    if (units && qvIsMissing(p->fsize) && std::fabs(V) < 1.0 && V != 0.0)
        p->fsize = kDefaultFsize * std::fabs(V);
}

// What the fit needs before the criterion: the jump area of the fitting interrupt, the scale
// of UBRE, the terms of given dimension without a smoothing parameter (fitted unpenalized)
// and the counts. False when the memory cannot be had.
bool prepareOuter(QVADDEngine *e) {
    if (!e->jumpArea) {
        e->jumpArea = qvaddPoolZero(e->pool, QVADD_JUMP_AREA_BYTES);
        if (!e->jumpArea) return false;
    }
    e->ubreScale = 1.0;
    if (!qvIsMissing(e->scaleFixed))
        e->ubreScale = qvaddFixedDispersion(e);
    else if (e->hasScale && e->ubreUnitScale)
        e->scaleFixed = 1.0;

    int32_t fixedDim = 0;
    for (int32_t t = 0; t < e->termCount && e->terms; ++t) {
        QVADDTerm &term = e->terms[t];
        if (term.basisDim > 0 && qvIsMissing(term.fixedLambda)) {
            term.fixedLambda = 0.0;
            ++fixedDim;
        }
    }
    if (fixedDim == e->termCount) e->allUnpenalized = 1;

    if (e->nParms == 0) {
        int32_t k = 0;
        for (int32_t c = 0; c < e->nCols && e->colMask; ++c) k += e->colMask[c] == '1';
        e->nCoef = k;
        e->nParms = k + (e->hasScale && qvIsMissing(e->scaleFixed) ? 1 : 0);
    }
    return true;
}

// The criterion's value, gradient and Hessian slots, the deviance base of GCV and the number
// of smoothing parameters searched.
void armCriterion(QVADDEngine *e) {
    const Slots slots = outerCriterion(e);
    e->critInForce = slots.code;
    e->critObjective = slots.value;
    e->critGradient = slots.gradient;
    e->critHessian = slots.hessian;
    e->devianceBase = slots.code == QVADD_CRIT_GCV ? saturatedDeviance(e) : 0.0;
    e->nSmooth = e->nSmoothEst;
}

// The Newton steps left at a search's end: the search's relative tests stop it where the
// decrease still to be had is small against the criterion's level (binomial events/trials:
// edf some 1e-6 to 1e-5 short of the minimum). At most this many steps; the rounding of the
// criterion's value, and the share of it below which a predicted decrease ends the steps.
constexpr int32_t kPolishSteps = 4;
constexpr double kPolishRounding = 4.0 * DBL_EPSILON;
constexpr double kPolishFloor = 1e-3 * DBL_EPSILON;

// A reduced Hessian whose squared Cholesky pivot falls below this share of its diagonal
// element gives no Newton step.
constexpr double kPolishPivot = 1e-12;
// A term on a plateau of the criterion (towards its null space, or where its columns do
// not matter), where the criterion goes as a + b exp(-rho): its own Newton step -g/h is one
// unit up, every time and without end, and each step gains e^-1 of the one before. A term
// whose own step is within kPlateauUnit of 1 and whose own decrease g^2/2h, about h/2, is
// below kPlateauShare of the criterion takes no step: all the steps together would gain
// less than the search's relative tolerances can see.
constexpr double kPlateauUnit = 1e-2;
constexpr double kPlateauShare = 1e-8;

// From the end of the search (e->rho, M values): the criterion's gradient g and Hessian H
// there, and over the terms strictly inside their bounds the step d = -H^-1 g with the
// decrease it predicts, -g'd/2. Near the minimum that decrease falls below the rounding of
// the criterion's value, which then cannot tell two points apart, while the gradient still
// can: a step is kept when the decrease predicted at its point is smaller than at the point
// it was taken from, or the criterion there is lower beyond its rounding; else that point is
// put back and the steps end. They also end when the decrease predicted falls below
// kPolishFloor of the criterion, and after kPolishSteps.
void polishEnd(QVADDEngine *e, int32_t M) {
    const int64_t np = static_cast<int64_t>(M) * (M + 1) / 2;
    double *block = qvaddPoolArray<double>(e->workPool, 5 * static_cast<int64_t>(M) + 2 * np);
    if (!block) return;
    double *g = block, *x0 = g + M, *d = x0 + M, *b = d + M, *H = b + M + M, *A = H + np;
    int32_t *at = reinterpret_cast<int32_t *>(b + M); // M int32 in M doubles
    double *x = e->rho;
    double *const gradOut = e->critGradOut, *const hessOut = e->critHessOut;
    const size_t bytes = sizeof(double) * static_cast<size_t>(M);
    double before = NAN, predicted = NAN; // at the point the last step was taken from
    for (int32_t step = 0; step <= kPolishSteps; ++step) {
        if (e->rhoEvaluated) std::memcpy(e->rhoEvaluated, x, bytes);
        e->critGradOut = g;
        e->critHessOut = H;
        const QVStatus s = e->critHessian(e);
        e->critGradOut = gradOut;
        e->critHessOut = hessOut;
        const double f0 = e->criterionValue;
        // The step at this point and the decrease it predicts (NaN when there is none).
        double decrease = NAN;
        int32_t n = 0;
        if (s == QV_OK && !qvIsMissing(f0)) {
            for (int32_t j = 0; j < M; ++j) {
                const double h = H[static_cast<int64_t>(j) * (j + 3) / 2];
                const bool plateau = h > 0.0 && std::fabs(g[j] + h) <= kPlateauUnit * h &&
                                     0.5 * h <= kPlateauShare * std::fabs(f0);
                if (x[j] > e->rhoLower[j] && x[j] < e->rhoUpper[j] && !plateau) at[n++] = j;
            }
            for (int32_t i = 0; i < n; ++i) {
                b[i] = -g[at[i]];
                d[i] = b[i];
                for (int32_t k = 0; k <= i; ++k) // at[] ascends: H's row at[i], column at[k]
                    A[i * (i + 1) / 2 + k] =
                        H[static_cast<int64_t>(at[i]) * (at[i] + 1) / 2 + at[k]];
            }
            if (n > 0 && matPackedCholeskySolve(A, n, d, kPolishPivot)) {
                decrease = 0.0;
                for (int32_t i = 0; i < n; ++i) decrease += 0.5 * b[i] * d[i];
            }
        }
        if (before == before) {
            const bool lower =
                !qvIsMissing(f0) && f0 < before - kPolishRounding * std::fabs(before);
            const bool nearer = decrease == decrease && decrease < predicted;
            if (!lower && !nearer) {
                std::memcpy(x, x0, bytes);
                break;
            }
        }
        if (step == kPolishSteps || !(decrease > kPolishFloor * std::fabs(f0))) break;
        std::memcpy(x0, x, bytes);
        before = f0;
        predicted = decrease;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t j = at[i];
            x[j] = std::min(std::max(x[j] + d[i], e->rhoLower[j]), e->rhoUpper[j]);
        }
    }
    qvaddPoolRelease(e->workPool, block);
}

bool searchFailed(int32_t status) {
    return status < 0 || status == QVADD_OPT_NO_TECHNIQUE || status == QVADD_OPT_NO_OPERATION;
}

// The search over the M log smoothing parameters, from the start values or the closed-form
// rule, ending with the fit evaluated at the point returned. False when the memory, a start
// or the optimizer cannot be had; the log-likelihood constant is put back on the failures
// after the point's block was had.
bool searchSmoothing(QVADDEngine *e, int32_t M, double llConst) {
    QVPool *wp = e->workPool;
    // Point and bounds; the point's block also keeps the rho of the last evaluation, the
    // terms' penalty scales and the history's lambdas.
    qvaddPoolRelease(wp, e->rho);
    qvaddPoolRelease(wp, e->rhoLower);
    e->rhoUpper = nullptr;
    e->rhoEvaluated = nullptr;
    e->rhoShift = nullptr;
    const int64_t packedM = static_cast<int64_t>(M) * (M + 1) / 2;
    if (packedM > INT32_MAX) return false;
    e->rho = qvaddPoolArray<double>(wp, 4 * static_cast<int64_t>(M));
    e->rhoLower = qvaddPoolArray<double>(wp, 2 * static_cast<int64_t>(M));
    if (!e->rho || !e->rhoLower) return false;
    e->rhoUpper = e->rhoLower + M;
    e->rhoShift = e->rho + 2 * static_cast<int64_t>(M);
    for (int32_t j = 0; j < M; ++j) e->rhoShift[j] = 0.0;
    e->criterionValue = qvMissing();
    e->rhoCount = static_cast<uint64_t>(M);
    e->rhoPacked = static_cast<uint64_t>(packedM);

    // The closed-form start, which the probes of the search's end also try.
    double *rule = qvaddPoolArray<double>(wp, M);
    if (!rule) return false;
    int32_t layout = QVADD_LAYOUT_FULL;
    if (qvaddOuterStart(e, e->rho, e->rhoLower, e->rhoUpper, &layout, rule) != QV_OK &&
        qvaddOuterFallbackStart(e, e->rho, e->rhoLower, e->rhoUpper, layout) != QV_OK) {
        qvaddPoolRelease(wp, rule);
        setLlConst(e, llConst);
        return false;
    }
    for (int32_t j = 0; j < M; ++j) e->rho[M + j] = qvMissing();
    e->rhoEvaluated = e->rho + M;
    // Value, gradient and Hessian at one point are separate calls of the search: the second
    // and third take the first one's inner fit.
    (void)qvaddInnerKeepBegin(e);

    QVOptimizer *o = qvaddOptimizerEnsure(e, QVADD_OPT_SMOOTH);
    if (!o || !o->ops || !o->callbacks || !o->options) {
        qvaddInnerKeepEnd(e);
        qvaddPoolRelease(wp, rule);
        setLlConst(e, llConst);
        return false;
    }
    std::memset(&e->smoothResult, 0, sizeof e->smoothResult);
    const auto arm = [&] {
        qvaddCriterionSearchArm(e, o, M, e->rho, e->rhoLower, e->rhoUpper, !e->shapeInParms,
                                qvaddSmoothingHistRecord);
        searchOffset(e, o);
        if (o->ops->qvOptimizerApplyOptions) o->ops->qvOptimizerApplyOptions(o);
    };
    arm();

    // Derivatives at the start, without the inner fits' own start evaluations.
    if (e->startDerivs) {
        e->startDerivs = 0;
        qvaddOptimizerEvalAtSolution(e, o, &e->smoothResult);
        e->startDerivs = 1;
    }

    const double t0 = qvaddClockSeconds(e->clock);
    e->timeGrad = e->timeHess = e->timeInnerFit = 0.0;
    const auto run = [&] {
        const auto s = static_cast<int32_t>(
            qvaddWithInterrupt(e, false, [&] { return qvaddOptimizerRun(o); }));
        qvaddSmoothSearchRecord(e, o, s);
        return s;
    };
    int32_t status = run();
    // A criterion of several smoothing parameters can have more than one basin, and the
    // start search (on the working model at the intercept-only start) says nothing of which
    // one the search falls into. Where a probe around the end is lower, the search runs
    // again from there, and the lower end is kept.
    status = qvaddSmoothProbeRestarts(e, M, rule, status, [&] {
        arm();
        return run();
    });
    // The default tests leave the Newton steps that the end's Hessian still gives.
    if (!searchFailed(status) && qvIsMissing(e->smoothSettings.gconv) &&
        qvIsMissing(e->smoothSettings.fconv) && e->critHessian && !e->shapeInParms &&
        !(e->flags & QVADD_OPT_NO_HESSIAN))
        polishEnd(e, M);
    const double t1 = qvaddClockSeconds(e->clock);
    e->timeSearch = !qvIsMissing(t0) && !qvIsMissing(t1) ? t1 - t0 : 0.0;
    qvaddPoolRelease(wp, rule);
    e->critShift = 0.0;
    qvaddSmoothBoundsReport(e);

    // The coefficients and everything derived belong to the returned point: evaluate there
    // once when the last evaluation was elsewhere.
    if (std::memcmp(e->rho, e->rhoEvaluated, sizeof(double) * static_cast<size_t>(M)) != 0)
        (void)e->critObjective(e);
    e->rhoEvaluated = nullptr;
    qvaddInnerKeepEnd(e);
    return true;
}

// The tables of the search: its iteration history (when asked for) and the convergence
// status.
void searchTables(QVADDEngine *e, QVTable *history) {
    if (e->noTables) return;
    if ((e->flags & QVADD_OPT_HISTORIES) && history) {
        qvaddResultHandOver(e, QVADD_RESULT_ITERATION_HIST, history);
        if (history == e->likHist)
            qvaddTableRelease(e, &e->likHist);
        else
            qvaddTableRelease(e, &e->smoothHist);
    }
    QVTable *convergence = qvaddTableConvergenceStatus(e);
    if (convergence) {
        qvaddResultHandOver(e, QVADD_RESULT_CONVERGENCE, convergence);
        qvaddTableRelease(e, &convergence);
    }
}

} // namespace

QVStatus qvaddFitOuter(QVADDEngine *e) {
    // A term count without term records cannot be fitted.
    if (!e || (e->termCount > 0 && !e->terms)) return QVADD_STATUS_RESOURCE;
    // Tweedie fits take the performance route (family installation moves them there).
    assert(e->distCode != QVADD_DIST_TWEEDIE);
    if (e->distCode == QVADD_DIST_TWEEDIE) return QVADD_STATUS_RESOURCE;
    e->smoothAtBound = 0;
    e->familyAtBound = 0;
    if (!prepareOuter(e)) return QVADD_STATUS_RESOURCE;
    qvaddDispersionFloor(e);

    // The log-likelihood constant, kept out of the objective passes during the search.
    if (qvaddRunTask16(e) != QV_OK) return QVADD_STATUS_RESOURCE;
    const double llConst = llConstOf(e);
    if (!e->shapeInParms) setLlConst(e, 0.0);

    armCriterion(e);
    const int32_t M = e->nSmoothEst;
    QVTable *history = nullptr;
    if (M == 0) {
        // Fixed smoothing parameters: one evaluation.
        if (e->critObjective(e) == QVADD_STATUS_RESOURCE) {
            setLlConst(e, llConst);
            return QVADD_STATUS_RESOURCE;
        }
        history = e->likHist;
    } else {
        if (!searchSmoothing(e, M, llConst)) return QVADD_STATUS_RESOURCE;
        history = e->smoothHist;
    }
    setLlConst(e, llConst);

    if (e->nCoef < e->nParms && !e->shapeInParms) {
        (void)dispersion(e);
        qvaddFamilyBoundsReport(e, &e->scaleLower, &e->scaleUpper);
    }
    // The final log-likelihood.
    e->objScale = 1.0;
    if (qvaddInnerPass(e, QVADD_TASK_OBJECTIVE) != QV_OK) {
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_FINAL_LOGLIK_FAILED);
        e->fitStatus = QVADD_MSG_FINAL_LOGLIK_FAILED;
        return static_cast<QVStatus>(QVADD_MSG_FINAL_LOGLIK_FAILED);
    }
    searchTables(e, history);

    // Smoothing summary, fit statistics and the tests of the terms. Degrees of freedom outside
    // their range end the fit failed (fitStatus holds the message).
    const int32_t summary = qvaddSmoothingSummary(e);
    if (summary == QVADD_SUMMARY_EDF_OUTSIDE) return static_cast<QVStatus>(e->fitStatus);
    if (summary != 0) return QVADD_STATUS_RESOURCE;
    qvaddFitStatistics(e);
    return static_cast<QVStatus>(qvaddTestSmooths(e));
}
