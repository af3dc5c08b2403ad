// The fit of the family's extra parameters (dispersion or shape, Tweedie power) with the
// coefficients held fixed: the mean negative log-likelihood in those parameters by one
// optimizer run over the family-parameter form of the pass callbacks.
//
// Source: McCullagh and Nelder (1989), Generalized Linear Models, 2nd ed. (profile likelihood
// of the dispersion).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qvadd_inner.h"
#include "qvadd_messages.h"
#include "qvadd_perf.h"

namespace {

constexpr double kHessianStep = 1e-6;
constexpr uint32_t kMsgAtGivenBound = 0x86FFC842u; // parameter, side, value
constexpr uint32_t kMsgAtRangeBound = 0x86FFC843u; // parameter, side, value

// The normal and inverse-Gaussian dispersions have their maximum-likelihood value at given
// coefficients in closed form, the deviance over n, where the search then starts and ends: in
// phi the log-likelihood's gradient scales with 1/phi, so that in large units the search met
// its tests at its start, and in small ones it stopped short.
// The gamma shape starts at the approximation of its maximum by the mean deviance d,
// 1/nu = d (6 + d) / (6 + 2 d) (McCullagh and Nelder, section 8.3.6), which moves with a
// common factor of the weights as the shape does (from a fixed start the search met its
// tests far from the maximum: weights times 1e8 left the shape at its floor).
void closedFormStart(QVADDEngine *e, const double *lower, const double *upper) {
    const bool gamma = e->distCode == QVADD_DIST_GAMMA;
    if (e->distCode != QVADD_DIST_NORMAL && e->distCode != QVADD_DIST_INV_GAUSS && !gamma) return;
    const double D = qvaddMomentStatistic(e, QVADD_SCALE_DEVIANCE);
    if (qvIsMissing(D)) return;
    const double d = D / e->nObs;
    const double phi = gamma ? (6.0 + 2.0 * d) / (d * (6.0 + d)) : d;
    if (!(phi > 0.0) || !std::isfinite(phi)) return;
    e->coefficients[e->nCoef] = std::min(std::max(phi, *lower), *upper);
}

// The name a note gives an estimated family parameter.
const char *parameterName(const QVADDEngine *e, bool power) {
    if (power) return "Tweedie power";
    switch (e->distCode) {
    case QVADD_DIST_GAMMA: return "gamma shape";
    case QVADD_DIST_NEG_BIN: return "negative-binomial k";
    default: return "dispersion";
    }
}

// Whether a bound of the dispersion or shape was given rather than the default.
bool boundGiven(const QVADDEngine *e, bool lower) {
    return !(e->scaleBoundsDefault & (lower ? 1 : 2));
}

// Newton steps on the gamma shape, or on a Tweedie dispersion at a fixed power, after the
// optimizer. Its tests act on the mean log-likelihood, whose curvature in the parameter
// scales with its inverse square: they stopped the gamma shape some 1e-7 short of the maximum
// (by an amount that followed the last bits of the coefficients, and so the units), a Tweedie
// dispersion in large units at its start, and in small ones it ended on a failed line search
// at the maximum. The gamma Hessian is its pass's; the Tweedie one, without a Hessian pass,
// central differences of the gradient pass at steps of 1e-5 of the dispersion. A step that
// the objective rejects is halved; the steps end when one is below 1e-14 of the parameter
// (1e-10 for the Tweedie one, whose series' gradient holds about 12 digits, and 1e-7 in the
// performance loop's rounds, which end with a fit to 1e-10; true: converged) or none is kept.
constexpr int32_t kScaleSteps = 30;
constexpr int32_t kScaleHalvings = 30;
constexpr double kScaleStepTol = 1e-14;
constexpr double kScaleStepTolTweedie = 1e-10;
constexpr double kScaleStepTolRound = 1e-7;
constexpr double kScaleJudged = 64.0;
constexpr double kScaleDiff = 1e-5;

bool polishScale(QVADDEngine *e, bool final) {
    const bool gamma = e->distCode == QVADD_DIST_GAMMA;
    const bool tweedie =
        e->distCode == QVADD_DIST_TWEEDIE && e->tweedieEstScale != 0 && e->tweedieEstPower == 0;
    if (!(gamma || tweedie) || e->familyDim != 1) return false;
    double *x = e->familyPoint;
    const double lower = *e->familyLower, upper = *e->familyUpper;
    // The gradient (and for the gamma shape the Hessian) at x, the objective in familyObj.
    const auto gradientAt = [&](double *g, double *h) {
        e->familyGradOut = g;
        e->familyHessOut = h;
        const bool passed =
            qvaddStartTimedTask(e, h ? QVADD_TASK_HESSIAN : QVADD_TASK_GRADIENT) == QV_OK;
        e->familyGradOut = e->familyHessOut = nullptr;
        return passed && std::isfinite(*g) && std::isfinite(e->familyObj);
    };
    for (int32_t step = 0; step < kScaleSteps; ++step) {
        double g = 0.0, h = 0.0;
        if (tweedie) {
            const double x0 = *x, dx = kScaleDiff * std::fabs(x0);
            if (!(dx > 0.0) || !(x0 - dx > lower) || !(x0 + dx < upper)) return false;
            double gp = 0.0, gm = 0.0;
            *x = x0 + dx;
            bool ok = gradientAt(&gp, nullptr);
            *x = x0 - dx;
            ok = ok && gradientAt(&gm, nullptr);
            *x = x0;
            if (!ok || !gradientAt(&g, nullptr)) return false;
            h = (gp - gm) / (2.0 * dx);
        } else if (!gradientAt(&g, &h)) {
            return false;
        }
        const double f0 = e->familyObj;
        if (!(h > 0.0)) return false;
        double d = g / h;
        const double tol =
            tweedie ? (final ? kScaleStepTolTweedie : kScaleStepTolRound) : kScaleStepTol;
        if (!(std::fabs(d) > tol * std::fabs(*x))) return true;
        const double kept = *x;
        bool taken = false;
        for (int32_t half = 0; half < kScaleHalvings && !taken; ++half, d *= 0.5) {
            const double x1 = kept - d;
            if (!(x1 > lower) || !(x1 < upper)) continue;
            *x = x1;
            const bool evaluated = qvaddStartTimedTask(e, QVADD_TASK_OBJECTIVE) == QV_OK;
            const double f1 = e->familyObj;
            const bool judged = 0.5 * g * d > kScaleJudged * DBL_EPSILON * std::fabs(f0);
            taken = evaluated && std::isfinite(f1) &&
                    (!judged || f1 <= f0 + 4.0 * DBL_EPSILON * std::fabs(f0));
        }
        if (!taken) {
            *x = kept;
            return false;
        }
    }
    return false;
}

// Newton steps on a Tweedie dispersion and power fitted together, after the optimizer, in the
// engine's parameters: the quasi-Newton search's relative tests judge the mean log-likelihood,
// whose level moves with the response's units, and they left the power up to 7e-5 from the
// maximum, at a point that moved with the units. The Hessian is central differences of the
// gradient pass at steps of 1e-5 of each parameter; steps are halved and kept as on one
// parameter above, and end when each is below its tolerance of its parameter (1e-10, and
// 1e-7 in the loop's rounds).
bool polishPair(QVADDEngine *e, bool final) {
    if (e->distCode != QVADD_DIST_TWEEDIE || e->familyDim != 2 || !e->tweedieEstScale ||
        !e->tweedieEstPower)
        return false;
    double *x = e->familyPoint;
    const double *lower = e->familyLower, *upper = e->familyUpper;
    const auto gradientAt = [&](double *g) {
        e->familyGradOut = g;
        const bool passed = qvaddStartTimedTask(e, QVADD_TASK_GRADIENT) == QV_OK;
        e->familyGradOut = nullptr;
        return passed && std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(e->familyObj);
    };
    const double tol = final ? kScaleStepTolTweedie : kScaleStepTolRound;
    // The Hessian of the first point serves every step (each then costs one gradient and one
    // objective pass): near the maximum the steps still shrink fast.
    double H[2][2] = {};
    for (int32_t step = 0; step < kScaleSteps; ++step) {
        for (int32_t j = 0; j < 2 && step == 0; ++j) {
            const double x0 = x[j], dx = kScaleDiff * std::fabs(x0);
            if (!(dx > 0.0) || !(x0 - dx > lower[j]) || !(x0 + dx < upper[j])) return false;
            double gp[2] = {}, gm[2] = {};
            x[j] = x0 + dx;
            bool ok = gradientAt(gp);
            x[j] = x0 - dx;
            ok = ok && gradientAt(gm);
            x[j] = x0;
            if (!ok) return false;
            for (int32_t i = 0; i < 2; ++i) H[i][j] = (gp[i] - gm[i]) / (2.0 * dx);
        }
        double g[2] = {};
        if (!gradientAt(g)) return false;
        const double f0 = e->familyObj;
        const double h01 = 0.5 * (H[0][1] + H[1][0]);
        const double det = H[0][0] * H[1][1] - h01 * h01;
        if (!(H[0][0] > 0.0) || !(det > 0.0)) return false;
        double d[2] = {(H[1][1] * g[0] - h01 * g[1]) / det, (H[0][0] * g[1] - h01 * g[0]) / det};
        if (!(std::fabs(d[0]) > tol * std::fabs(x[0])) &&
            !(std::fabs(d[1]) > tol * std::fabs(x[1])))
            return true;
        const double kept[2] = {x[0], x[1]};
        bool taken = false;
        for (int32_t half = 0; half < kScaleHalvings && !taken; ++half) {
            const double x1[2] = {kept[0] - d[0], kept[1] - d[1]};
            const double gd = g[0] * d[0] + g[1] * d[1];
            d[0] *= 0.5;
            d[1] *= 0.5;
            if (!(x1[0] > lower[0]) || !(x1[0] < upper[0]) || !(x1[1] > lower[1]) ||
                !(x1[1] < upper[1]))
                continue;
            x[0] = x1[0];
            x[1] = x1[1];
            const bool evaluated = qvaddStartTimedTask(e, QVADD_TASK_OBJECTIVE) == QV_OK;
            const double f1 = e->familyObj;
            const bool judged = 0.5 * gd > kScaleJudged * DBL_EPSILON * std::fabs(f0);
            taken = evaluated && std::isfinite(f1) &&
                    (!judged || f1 <= f0 + 4.0 * DBL_EPSILON * std::fabs(f0));
        }
        if (!taken) {
            x[0] = kept[0];
            x[1] = kept[1];
            return false;
        }
    }
    return false;
}

int32_t runFamily(QVADDEngine *e, QVOptimizer *o, int32_t flag, bool hessianCallback) {
    bool returned = false;
    (void)qvaddAbortPoint(e, false, [&] {
        const int32_t s = qvaddOptimizerRun(o);
        e->familyResult.status = s;
        e->familyResult.convValue = qvaddOptimizerCriterion(o, s);
        returned = true;
        return 0;
    });
    if (!returned) return QVADD_FIT_INTERRUPTED; // unwound by an interrupt
    const int32_t status = e->familyResult.status;
    int32_t result = status < 0 || status == QV_OPT_NO_TECHNIQUE ? QVADD_FIT_INTERRUPTED : 0;
    // A met criterion is carried to the maximum; a failed line search or trust region at it
    // (the optimizer's steps too short to show a decrease) counts as converged when the
    // Newton steps reach it.
    const bool stalled = status == QV_OPT_FAIL_LINESEARCH || status == QV_OPT_FAIL_RADIUS;
    if ((status >= QV_OPT_ABSCONV && status <= QV_OPT_GCONV2) || stalled) {
        if (e->familyDim == 2) {
            // The pair in the engine's parameters, the relative search's point after them.
            const QVADDRelativeSearch *relative = qvaddRelativeActive(e);
            if (relative) qvaddRelativeToTarget(*relative);
            const double kept[2] = {e->familyPoint[0], e->familyPoint[1]};
            const bool converged = polishPair(e, flag != 0);
            if (stalled && converged) result = 0;
            if (stalled && !converged) std::memcpy(e->familyPoint, kept, sizeof kept);
            if (relative) qvaddRelativeFromTarget(*relative);
        } else {
            const double kept = *e->familyPoint;
            const bool converged = polishScale(e, flag != 0);
            if (stalled && converged) result = 0;
            if (stalled && !converged) *e->familyPoint = kept;
        }
    }

    // The Hessian at the solution, of the full negative log-likelihood (scale -1), whose
    // inverse the optimizer delivers as the covariance of the parameters.
    if (flag && status != QV_OPT_NO_SOLUTION) {
        o->options->hessianFlags = QV_OPT_HESS_AFRESH;
        o->hessianRequest = QV_OPT_REQUEST_COVARIANCE;
        if (o->hessianSettings) {
            // Differences of the gradient step kHessianStep times the parameter's size, at
            // least 1: for one parameter below 1 (a dispersion in small units) the step is
            // relative to it.
            if (!hessianCallback)
                o->hessianSettings->step =
                    e->familyDim == 1 ? kHessianStep * std::fmin(1.0, std::fabs(*e->familyPoint))
                                      : kHessianStep;
            o->hessianSettings->form = 2;
        }
        const double scale = e->familyObjScale;
        e->familyObjScale = -1.0;
        const int32_t h =
            o->ops->qvOptimizerComputeHessian ? o->ops->qvOptimizerComputeHessian(o) : 1;
        e->familyObjScale = scale;
        e->familyHessOut = h == 0 && o->hessian ? o->hessian->packed : nullptr;
    }
    return result;
}

} // namespace

int32_t qvaddFitFamilyParms(QVADDEngine *e, int32_t flag) {
    if (!e || !e->coefficients) return QVADD_FIT_INTERRUPTED;
    // No usable observation: -1/n would be infinite.
    if (!(e->nObs > 0.0)) return QVADD_FIT_INTERRUPTED;
    const int32_t K = e->nCoef;
    const bool tweedie = e->distCode == QVADD_DIST_TWEEDIE;
    const int32_t m = tweedie ? e->tweedieEstScale + e->tweedieEstPower : 1;
    if (m < 1) return QVADD_FIT_INTERRUPTED;
    const bool outer = e->fitRoute == 0;
    // The outer route's bounds are the engine's two scalars: one parameter only.
    if (outer && m != 1) return QVADD_FIT_INTERRUPTED;
    if (!outer && (!e->coefLower || !e->coefUpper)) return QVADD_FIT_INTERRUPTED;

    const double *lower = outer ? &e->scaleLower : e->coefLower + K;
    const double *upper = outer ? &e->scaleUpper : e->coefUpper + K;
    if (m == 1 && !tweedie) closedFormStart(e, lower, upper);

    // The family objective record.
    e->familyObj = qvMissing();
    e->familyObjScale = -1.0 / e->nObs;
    e->familyPoint = e->coefficients + K;
    e->familyUpper = outer ? &e->scaleUpper : e->coefUpper + K;
    e->familyLower = outer ? &e->scaleLower : e->coefLower + K;
    e->familyDim = static_cast<uint64_t>(m);

    // The optimizer.
    QVOptimizer *o = qvaddOptimizerEnsure(e, QVADD_OPT_FAMILY);
    if (!o || !o->ops || !o->callbacks || !o->options) return QVADD_FIT_INTERRUPTED;
    std::memset(&e->familyResult, 0, sizeof e->familyResult);
    if (o->ops->qvOptimizerReset) o->ops->qvOptimizerReset(o);
    const bool hessianCallback = !tweedie;
    // The dispersion and power together: the dispersion relative to its unit
    // (QVADDRelativeSearch; in its own units the power followed the response's, 1.536, 1.517
    // and 1.740 at response times 1e-8, 1 and 1e8).
    QVADDRelativeSearch relative;
    double relativeArrays[6] = {};
    relative.target = e->familyPoint;
    relative.n = 2;
    relative.x = relativeArrays;
    relative.lower = relativeArrays + 2;
    relative.upper = relativeArrays + 4;
    const bool relativeSearch = tweedie && m == 2 && e->tweedieEstScale &&
                                qvaddRelativeBegin(e, relative, e->familyLower, e->familyUpper);
    qvaddRelativeActivate(e, relativeSearch ? &relative : nullptr);
    o->callbacks->objective = relativeSearch ? qvaddRelativeObjective : qvaddTaskObjective;
    o->callbacks->gradient = relativeSearch ? qvaddRelativeGradient : qvaddTaskGradient;
    o->callbacks->hessian = hessianCallback ? qvaddTaskHessian : nullptr;
    o->callbacks->iteration = nullptr;
    if (o->ops->qvOptimizerSetCallbacks) o->ops->qvOptimizerSetCallbacks(o, o->options);
    if (relativeSearch)
        qvaddOptimizerFitOptions(e, o, m, relative.x, relative.lower, relative.upper);
    else
        qvaddOptimizerFitOptions(e, o, m, e->familyPoint, e->familyLower, e->familyUpper);
    if (o->ops->qvOptimizerApplyOptions) o->ops->qvOptimizerApplyOptions(o);

    // Derivatives at the start.
    if (e->startDerivs) {
        if (o->ops->qvOptimizerSolution) o->ops->qvOptimizerSolution(o);
        (void)o->callbacks->gradient(o);
        if (hessianCallback && o->ops->qvOptimizerHessianAt && o->ops->qvOptimizerHessianAt(o) == 0)
            (void)qvaddTaskHessian(o);
    }

    // Registration window, abort point, run and Hessian request.
    const auto result = static_cast<int32_t>(
        qvaddWithInterrupt(e, true, [&] { return runFamily(e, o, flag, hessianCallback); }));
    if (relativeSearch) {
        qvaddRelativeToTarget(relative);
        // The covariance of the dispersion and power.
        if (e->familyHessOut) qvaddRelativeCovariance(relative, e->familyHessOut);
    }
    qvaddRelativeActivate(e, nullptr);
    return result;
}

void qvaddFamilyBoundsReport(QVADDEngine *e, const double *lower, const double *upper) {
    if (!e) return;
    e->familyAtBound = 0;
    const int32_t K = e->nCoef;
    if (!e->coefficients || !lower || !upper || e->shapeInParms) return;
    const bool tweedie = e->distCode == QVADD_DIST_TWEEDIE;
    const bool scale = e->hasScale && qvIsMissing(e->scaleFixed) && K < e->nParms;
    const int32_t count = tweedie ? e->tweedieEstScale + e->tweedieEstPower : (scale ? 1 : 0);
    // A moment estimate has no range.
    const bool moments =
        e->scaleMethod == QVADD_SCALE_PEARSON || e->scaleMethod == QVADD_SCALE_DEVIANCE;
    for (int32_t j = 0; j < count && K + j < e->nParms; ++j) {
        const bool power = tweedie && e->tweedieEstPower && j == count - 1;
        if (!power && moments) continue;
        const double x = e->coefficients[K + j], lo = lower[j], up = upper[j];
        const bool atLower = !(x > lo), atUpper = !(x < up);
        if (qvIsMissing(x) || (!atLower && !atUpper)) continue;
        // The Tweedie bounds are the family's own; the dispersion's and shape's may be given.
        const bool given = !tweedie && boundGiven(e, atLower);
        const char *name = parameterName(e, power);
        const char *side = atLower ? "lower" : "upper";
        qvaddMessageIssue(e, QVADD_SEV_NOTE, given ? kMsgAtGivenBound : kMsgAtRangeBound,
                          static_cast<int32_t>(std::strlen(name)), name,
                          static_cast<int32_t>(std::strlen(side)), side, x);
        ++e->familyAtBound;
    }
}
