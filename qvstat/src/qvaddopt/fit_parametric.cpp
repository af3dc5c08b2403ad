// The parametric fit (a model without spline basis): maximum likelihood over the kept
// coefficients and the family's free parameters by one optimizer run, whose callbacks each
// run one pass over the data; then the covariance of all parameters from the optimizer,
// the family-parameter rows and the fit statistics.
//
// Source: maximum likelihood for generalized linear models, McCullagh and Nelder (1989),
// Generalized Linear Models, 2nd ed., Chapman & Hall, chapter 2.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qvadd_fit.h"
#include "qvadd_inner.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_passes.h"
#include "qvadd_perf.h"
#include "qvadd_tables.h"
#include "qvmat_packed.h"
#include "qvmissing.h"

namespace {

// The floor of an estimated Tweedie power: the family's range is p > 1, and the density's
// series holds to mgcv's ldTweedie from 1.01 on.
constexpr double kTweediePowerLower = 1.01;
constexpr double kTweediePowerZeroUpper = 1.999;
constexpr double kHessianStep = 1e-6;

bool given(double v) { return !qvIsMissing(v); }

// The family's scale parameter is a dispersion (not the negative binomial's k).
bool isDispersion(uint32_t distCode) {
    return distCode == QVADD_DIST_NORMAL || distCode == QVADD_DIST_GAMMA ||
           distCode == QVADD_DIST_INV_GAUSS || distCode == QVADD_DIST_TWEEDIE;
}

QVStatus timedTask(QVADDEngine *e, uint32_t code) { return qvaddInnerPass(e, code); }

// Releases the bounds block on every way out of the fit.
struct BoundsBlock {
    QVADDEngine *e;
    double *block = nullptr;
    ~BoundsBlock() {
        qvaddPoolRelease(e->workPool, block);
        e->coefLower = e->coefUpper = nullptr;
    }
};

// Newton steps from a converged run on the objective it minimized. The optimizer's gradient
// criteria act on the mean log-likelihood, where their default tolerances can stop Newton's
// method one step short of the solution (coefficients off in the fourth digit); each step here
// solves H d = g from one Hessian pass and is kept only when the objective does not rise,
// until the step is negligible. Parameters at a bound, a Hessian that is not positive
// definite or a failed pass end the steps with the last kept point. In the distributed modes
// only the coordinator decides; the data nodes run the passes it starts (qvaddFit).
constexpr int32_t kPolishSteps = 8;
constexpr double kPolishStepTol = 1e-13;
constexpr double kPolishJudged = 64.0;

// Without a Hessian pass (Tweedie) the Hessian is taken by central differences of the
// gradient pass, at steps of this share of each parameter (of at least 1 for a coefficient).
constexpr double kDiffStep = 1e-5;

// The gradient at b into g and the Hessian by central differences of the gradient pass
// into the packed H (scratch: 3P doubles), the objective at b left in objValue. False when a
// pass fails or a step would leave the bounds.
bool differenceHessian(QVADDEngine *e, int32_t P, const double *lower, const double *upper,
                       double *g, double *H, double *scratch) {
    double *b = e->coefficients;
    double *gp = scratch, *gm = scratch + P, *col = scratch + 2 * static_cast<int64_t>(P);
    for (int64_t k = 0; k < static_cast<int64_t>(P) * (P + 1) / 2; ++k) H[k] = 0.0;
    bool ok = true;
    for (int32_t j = 0; ok && j < P; ++j) {
        const double bj = b[j];
        const double h = kDiffStep * (j < e->nCoef ? std::fmax(std::fabs(bj), 1.0) : std::fabs(bj));
        ok = h > 0.0 && (!lower || bj - h > lower[j]) && (!upper || bj + h < upper[j]);
        for (int32_t side = 0; ok && side < 2; ++side) {
            b[j] = side == 0 ? bj + h : bj - h;
            e->gradOut = side == 0 ? gp : gm;
            ok = timedTask(e, QVADD_TASK_GRADIENT) == QV_OK;
        }
        b[j] = bj;
        // Each column's half goes to both triangles: H is the symmetric part.
        for (int32_t i = 0; ok && i < P; ++i) {
            col[i] = 0.5 * (gp[i] - gm[i]) / (2.0 * h);
            H[i >= j ? static_cast<int64_t>(i) * (i + 1) / 2 + j
                     : static_cast<int64_t>(j) * (j + 1) / 2 + i] += col[i];
        }
    }
    e->gradOut = g;
    ok = ok && timedTask(e, QVADD_TASK_GRADIENT) == QV_OK;
    e->gradOut = nullptr;
    if (!ok) return false;
    // The diagonal took its column's half once: twice.
    for (int32_t i = 0; i < P; ++i) H[static_cast<int64_t>(i) * (i + 3) / 2] *= 2.0;
    return true;
}

void polishNewton(QVADDEngine *e, int32_t P, const double *lower, const double *upper,
                  bool differences) {
    double *b = e->coefficients;
    if (P < 1 || !b) return;
    const int64_t packed = static_cast<int64_t>(P) * (P + 1) / 2;
    double *block = qvaddPoolArray<double>(e->workPool, packed + 6 * static_cast<int64_t>(P));
    if (!block) return;
    double *H = block, *g = H + packed, *d = g + P, *kept = d + P, *scratch = kept + P;
    for (int32_t step = 0; step < kPolishSteps; ++step) {
        bool passed = false;
        if (differences) {
            passed = differenceHessian(e, P, lower, upper, g, H, scratch);
        } else {
            e->gradOut = g;
            e->hessOut = H;
            passed = timedTask(e, QVADD_TASK_HESSIAN) == QV_OK;
            e->gradOut = e->hessOut = nullptr;
        }
        const double f0 = e->objValue;
        bool ok = passed && std::isfinite(f0);
        // Cholesky factor of H in place, then H d = g by the two triangular solves.
        // Each pivot is judged against its own diagonal: the family parameters carry the
        // data's units, and against the largest diagonal a dispersion of small units made
        // every coefficient's pivot look singular.
        for (int32_t i = 0; ok && i < P; ++i) {
            const double own = H[static_cast<int64_t>(i) * (i + 3) / 2];
            ok = own > 0.0 && std::isfinite(own);
            if (!ok) break;
            matPackedCholeskyRow(i, H, 1e-14 * own);
            if (!(H[static_cast<int64_t>(i) * (i + 3) / 2] > 0.0)) ok = false;
        }
        for (int32_t i = 0; ok && i < P; ++i) {
            const double *row = H + static_cast<int64_t>(i) * (i + 1) / 2;
            double v = g[i];
            for (int32_t j = 0; j < i; ++j) v -= row[j] * d[j];
            d[i] = v / row[i];
        }
        for (int32_t i = P - 1; ok && i >= 0; --i) {
            double v = d[i];
            for (int32_t j = i + 1; j < P; ++j)
                v -= H[static_cast<int64_t>(j) * (j + 1) / 2 + i] * d[j];
            d[i] = v / H[static_cast<int64_t>(i) * (i + 3) / 2];
        }
        bool large = false;
        for (int32_t i = 0; ok && i < P; ++i) {
            const double x = b[i] - d[i];
            if (!std::isfinite(x) || (lower && !(x > lower[i])) || (upper && !(x < upper[i])))
                ok = false;
            // A family parameter's step is judged against its own size (its units).
            const double size = i < e->nCoef ? 1.0 + std::fabs(b[i]) : std::fabs(b[i]);
            if (std::fabs(d[i]) > kPolishStepTol * size) large = true;
        }
        if (!(ok && large)) break;
        std::memcpy(kept, b, sizeof(double) * static_cast<size_t>(P));
        for (int32_t i = 0; i < P; ++i) b[i] -= d[i];
        const bool evaluated = timedTask(e, QVADD_TASK_OBJECTIVE) == QV_OK;
        const double f1 = e->objValue;
        // A step whose predicted decrease g'd/2 lies within the objective's rounding cannot
        // be judged by the objective: the sums of the passes differ in their last bits with
        // the order of the rows (threads, processes), and comparing them would stop the
        // steps at different points. Such a step is taken on the quadratic model alone.
        double gd = 0.0;
        for (int32_t i = 0; i < P; ++i) gd += g[i] * d[i];
        const bool judged = 0.5 * gd > kPolishJudged * DBL_EPSILON * std::fabs(f0);
        const bool lower1 = evaluated && std::isfinite(f1) &&
                            (!judged || f1 <= f0 + 4.0 * DBL_EPSILON * std::fabs(f0));
        if (!lower1) {
            std::memcpy(b, kept, sizeof(double) * static_cast<size_t>(P));
            e->objValue = f0;
            break;
        }
    }
    qvaddPoolRelease(e->workPool, block);
}

// The starting parameters: the coefficients from the swept starting cross products (the
// least-squares fit of the starting working response), then the family parameters.
void startParameters(QVADDEngine *e) {
    double *b = e->coefficients;
    const int32_t p = e->nCols;
    const int32_t K = e->nCoef;
    if (e->startSwept && e->colMask) {
        const int64_t last = static_cast<int64_t>(p) * (p + 1) / 2;
        int32_t k = 0;
        for (int32_t i = 0; i < p && k < K; ++i)
            if (e->colMask[i] == '1') b[k++] = e->startSwept[last + i];
    }
    if (e->nParms <= K) return;

    double mean = 0.0, variance = 0.0, count = 0.0;
    qvaddResponseMoments(e, &mean, &variance, &count);
    if (e->distCode == QVADD_DIST_TWEEDIE) {
        for (int32_t i = 0; i < K; ++i) b[i] = 0.0;
        if (K > 0) {
            const double eta = e->family.link ? e->family.link(mean) : qvMissing();
            b[0] = qvIsMissing(eta) ? 1.0 : eta;
        }
        int32_t at = K;
        // With the power estimated the dispersion starts at the response's dispersion scale
        // (var / mean^p times the mean weight), which moves with the units as the dispersion
        // does: from 1, weights times 1e8 led the search away from the maximum.
        const double unit = e->tweedieEstPower ? qvaddDispersionUnit(e, true) : 0.0;
        if (e->tweedieEstScale)
            b[at++] = given(e->scaleStart) ? e->scaleStart : (unit > 0.0 ? unit : 1.0);
        if (e->tweedieEstPower && at < e->nParms) b[at] = qvaddTweediePowerStart(e);
        return;
    }
    if (given(e->scaleStart)) {
        b[K] = e->scaleStart;
        return;
    }
    // The residual statistic of the log-likelihood pass at the starting coefficients.
    auto statistic = [&](double *out) {
        b[K] = 1.0;
        if (timedTask(e, QVADD_TASK_LOGLIK) != QV_OK || qvIsMissing(e->objValue)) return false;
        *out = e->objValue;
        return true;
    };
    double s = 0.0;
    switch (e->distCode) {
    case QVADD_DIST_NORMAL:
        if (statistic(&s) && count > 0.0) b[K] = s / count;
        break;
    case QVADD_DIST_GAMMA:
        if (statistic(&s) && s > 0.0) b[K] = count / s;
        break;
    case QVADD_DIST_INV_GAUSS: {
        const double v = mean != 0.0 ? variance / (mean * mean * mean) : 1.0;
        if (statistic(&s) && count > 0.0)
            b[K] = v < s / count ? v : s / count;
        else
            b[K] = v;
        break;
    }
    case QVADD_DIST_NEG_BIN: b[K] = qvaddNegBinStart(mean, variance); break;
    default: break;
    }
    e->objValue = qvMissing();
}

// What the steps of one parametric fit share.
struct ParametricFit {
    QVADDEngine *e;
    int32_t K = 0; // kept coefficients
    int32_t P = 0; // all parameters: the coefficients, then the family's free ones
    bool scaleEstimated = false;
    bool scaleByMoments = false;  // the dispersion (shape) is the moment estimate
    bool hessianCallback = false; // the Hessian pass serves the optimizer (not for Tweedie)
    double *lower = nullptr, *upper = nullptr;
    int32_t powerAt = -1; // the estimated Tweedie power's place, or -1
};

// The counts of kept coefficients and of all parameters, and the objective's scale -1/n.
// False when a count exceeds the 32-bit range.
bool countParameters(ParametricFit &f) {
    QVADDEngine *e = f.e;
    int64_t kept = 0;
    for (int32_t j = 0; j < e->nCols; ++j)
        if (e->colMask && e->colMask[j] == '1') ++kept;
    f.scaleEstimated = e->hasScale && qvIsMissing(e->scaleFixed);
    const int64_t parms = kept + (f.scaleEstimated ? 1 : 0) + (e->tweedieEstPower ? 1 : 0);
    if (kept > INT32_MAX || parms > INT32_MAX) return false;
    e->nCoef = static_cast<int32_t>(kept);
    e->nParms = static_cast<int32_t>(parms);
    e->objValue = qvMissing();
    e->objScale = -1.0 / e->nObs;
    e->innerDim = static_cast<uint64_t>(parms);
    e->innerPacked = e->innerDim * (e->innerDim + 1) / 2;
    f.K = e->nCoef;
    f.P = e->nParms;
    f.hessianCallback = e->distCode != QVADD_DIST_TWEEDIE;
    return true;
}

// The parameter array and the bounds, open but for the family parameters' own. False when
// the memory cannot be had.
bool setBounds(ParametricFit &f, BoundsBlock &bounds) {
    QVADDEngine *e = f.e;
    const int32_t P = f.P;
    QVPool *pool = e->workPool;
    if (!e->coefficients && P > 0) {
        e->coefficients = qvaddPoolArray<double>(pool, P);
        if (!e->coefficients) return false;
    }
    bounds.block = qvaddPoolArray<double>(pool, 2 * static_cast<int64_t>(P > 0 ? P : 1));
    if (!bounds.block) return false;
    f.lower = bounds.block;
    f.upper = bounds.block + P;
    for (int32_t i = 0; i < P; ++i) {
        f.lower[i] = -DBL_MAX;
        f.upper[i] = DBL_MAX;
    }
    f.powerAt = qvaddFamilyParmBounds(e, f.K, P, f.lower, f.upper);
    e->coefLower = f.lower;
    e->coefUpper = f.upper;
    return true;
}

// The log-likelihood constant; its pass also removes the unusable rows from nObs. False when
// the pass fails or no row is left.
bool logLikConstant(QVADDEngine *e) {
    if (timedTask(e, QVADD_TASK_LOGLIK_CONST) != QV_OK) return false;
    if (!(e->nObs > 0.0)) {
        // The objective scale -1/n has no value: nothing can be fitted.
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_NO_USABLE_OBS);
        return false;
    }
    return true;
}

// Tweedie: the constant's pass counted the zero responses. With zeros an estimated power
// stays below 2, and the saddlepoint form gets a shift.
void tweedieZeros(const ParametricFit &f) {
    QVADDEngine *e = f.e;
    QVADDWorkerResult *r0 = e->workers ? e->workers[0].result : nullptr;
    const double zeros = r0 ? r0->llConst : 0.0;
    if (e->tweedieEstPower && zeros > 0.0) {
        e->tweedieZeroBound = 1;
        if (f.powerAt >= 0) f.upper[f.powerAt] = kTweediePowerZeroUpper;
    }
    if (r0) r0->llConst = 0.0;
    // The saddlepoint form takes log(y + c): with zero responses a shift of 0 leaves every
    // such row without a value and the first run without a solution, at a fixed power as at
    // an estimated one.
    if (qvIsMissing(e->tweedieSaddleShift) || e->tweedieSaddleShift == 0.0)
        e->tweedieSaddleShift = e->tweedieZeroBound || zeros > 0.0 ? 1.0 / 6.0 : 0.0;
}

// With the Tweedie dispersion and power both estimated the optimizer takes the dispersion
// relative to its unit (QVADDRelativeSearch; response times 1e8 found no solution in its own
// units). Its arrays come from the work pool (released by the caller); false where it does
// not apply or cannot be had.
bool relativeBegin(const ParametricFit &f, QVADDRelativeSearch &s) {
    QVADDEngine *e = f.e;
    if (e->distCode != QVADD_DIST_TWEEDIE || !e->tweedieEstScale || f.powerAt != f.K + 1)
        return false;
    double *block = qvaddPoolArray<double>(e->workPool, 3 * static_cast<int64_t>(f.P));
    if (!block) return false;
    s.target = e->coefficients;
    s.n = f.P;
    s.at = f.K;
    s.x = block;
    s.lower = block + f.P;
    s.upper = block + 2 * static_cast<int64_t>(f.P);
    return qvaddRelativeBegin(e, s, f.lower, f.upper);
}

// The optimizer of the coefficient fit with the passes as its callbacks, the fit's options
// and the bounds; null when it cannot be had.
QVOptimizer *prepareOptimizer(const ParametricFit &f, const QVADDRelativeSearch *relative) {
    QVADDEngine *e = f.e;
    QVOptimizer *o = qvaddOptimizerEnsure(e, QVADD_OPT_INNER);
    if (!o || !o->ops || !o->callbacks || !o->options) return nullptr;
    std::memset(&e->innerResult, 0, sizeof e->innerResult);
    if (o->ops->qvOptimizerReset) o->ops->qvOptimizerReset(o);
    o->callbacks->objective = relative ? qvaddRelativeObjective : qvaddTaskObjective;
    o->callbacks->gradient = relative ? qvaddRelativeGradient : qvaddTaskGradient;
    o->callbacks->hessian = f.hessianCallback ? qvaddTaskHessian : nullptr;
    o->callbacks->iteration = qvaddTaskHistRecord;
    if (o->ops->qvOptimizerSetCallbacks) o->ops->qvOptimizerSetCallbacks(o, o->options);
    if (relative)
        qvaddOptimizerFitOptions(e, o, f.P, relative->x, relative->lower, relative->upper);
    else
        qvaddOptimizerFitOptions(e, o, f.P, e->coefficients, f.lower, f.upper);
    if (o->ops->qvOptimizerApplyOptions) o->ops->qvOptimizerApplyOptions(o);
    return o;
}

// The optimizer's runs: the first; for Tweedie one more from there with the exact density
// (and the shift the fit was entered with); one from the intercept when the start or the
// limit failed the run. Returns the status of the last.
int32_t runOptimizer(const ParametricFit &f, QVOptimizer *o, double shiftOnEntry) {
    QVADDEngine *e = f.e;
    int32_t status = qvaddOptimizerRun(o);
    if (e->distCode == QVADD_DIST_TWEEDIE &&
        ((status >= 0 && status <= 10) || (status >= 101 && status <= 108) ||
         status == QV_OPT_NOT_OPTIMIZED || status == QV_OPT_FAIL_LIMIT)) {
        if (e->fitSettings.technique == QV_OPT_TECH_QUASI_NEWTON ||
            e->fitSettings.technique == QV_OPT_TECH_DOUBLE_DOGLEG)
            o->options->resetQuasiNewton = 1;
        e->tweedieExact = 1;
        e->tweedieSaddleShift = shiftOnEntry;
        status = qvaddOptimizerRun(o);
    }
    if (status == QV_OPT_NO_SOLUTION || status == QV_OPT_FAIL_LIMIT) {
        qvaddInterceptStart(e, f.P - f.K);
        if (qvaddRelativeActive(e)) qvaddRelativeFromTarget(*qvaddRelativeActive(e));
        o->retainedState = 0;
        status = qvaddOptimizerRun(o);
    }
    return status;
}

// The tables of the run: the likelihood history (when asked for) and the convergence status.
void runTables(QVADDEngine *e) {
    if (e->noTables) return;
    if ((e->flags & QVADD_OPT_HISTORIES) && e->likHist) {
        qvaddResultHandOver(e, QVADD_RESULT_LIKELIHOOD_HIST, e->likHist);
        qvaddTableRelease(e, &e->likHist);
    }
    QVTable *convergence = qvaddTableConvergenceStatus(e);
    if (convergence) {
        qvaddResultHandOver(e, QVADD_RESULT_CONVERGENCE, convergence);
        qvaddTableRelease(e, &convergence);
    }
}

// The covariance from the differences of the gradient pass (differenceHessian) at the
// solution into e->covariance, when every parameter is free and the Hessian is positive
// definite; else the optimizer's stands. The objective at the solution is left in objValue.
void differenceCovariance(const ParametricFit &f, const QVOptimizer *o) {
    QVADDEngine *e = f.e;
    const int32_t P = f.P;
    const QVOptimizerHessianSettings *hs = o->hessianSettings;
    if (hs && hs->flagsValid && hs->flags)
        for (int32_t i = 0; i < P; ++i)
            if (hs->flags[i] == '0') return;
    const int64_t packed = static_cast<int64_t>(P) * (P + 1) / 2;
    double *block = qvaddPoolArray<double>(e->workPool, 2 * packed + 5 * static_cast<int64_t>(P));
    if (!block) return;
    double *H = block, *inverse = H + packed, *g = inverse + packed, *u = g + P, *scratch = u + P;
    const double objective = e->objValue;
    bool ok = differenceHessian(e, P, f.lower, f.upper, g, H, scratch);
    for (int32_t i = 0; ok && i < P; ++i) {
        const double own = H[static_cast<int64_t>(i) * (i + 3) / 2];
        ok = own > 0.0 && std::isfinite(own);
        if (ok) matPackedCholeskyRow(i, H, 1e-14 * own);
        ok = ok && H[static_cast<int64_t>(i) * (i + 3) / 2] > 0.0;
    }
    // Column j of the inverse: L L' u = e_j.
    for (int32_t j = 0; ok && j < P; ++j) {
        for (int32_t i = 0; i < P; ++i) {
            const double *row = H + static_cast<int64_t>(i) * (i + 1) / 2;
            double v = i == j ? 1.0 : 0.0;
            for (int32_t k = 0; k < i; ++k) v -= row[k] * u[k];
            u[i] = v / row[i];
        }
        for (int32_t i = P - 1; i >= 0; --i) {
            double v = u[i];
            for (int32_t k = i + 1; k < P; ++k)
                v -= H[static_cast<int64_t>(k) * (k + 1) / 2 + i] * u[k];
            u[i] = v / H[static_cast<int64_t>(i) * (i + 3) / 2];
        }
        for (int32_t i = j; i < P; ++i) {
            ok = ok && std::isfinite(u[i]);
            inverse[static_cast<int64_t>(i) * (i + 1) / 2 + j] = u[i];
        }
    }
    if (ok)
        std::memcpy(e->covariance, inverse, sizeof(double) * static_cast<size_t>(packed));
    else
        e->objValue = objective;
    qvaddPoolRelease(e->workPool, block);
}

// Whether a fit without a Hessian pass (Tweedie) ended at a maximum, judged free of the
// parameters' units: the Newton decrement g' H^-1 g / 2 at the end (H by central differences
// of the gradient pass), which rescaling any parameter leaves as it is, against the
// objective's size. The quasi-Newton search takes the dispersion in its own units, and in
// some (weights times 1e8) its criteria were met far from the maximum, where H was not even
// positive definite. Such a stop is no solution.
constexpr double kReachedTol = 1e-8;

bool reachedMaximum(const ParametricFit &f) {
    QVADDEngine *e = f.e;
    const int32_t P = f.P;
    const int64_t packed = static_cast<int64_t>(P) * (P + 1) / 2;
    double *block = qvaddPoolArray<double>(e->workPool, packed + 5 * static_cast<int64_t>(P));
    if (!block) return true; // no room to judge: the optimizer's word stands
    double *H = block, *g = H + packed, *u = g + P, *scratch = u + P;
    // A parameter within the differences' step of a bound is at the bound, which its note
    // reports: there the gradient need not vanish, and the test is not made.
    const double *b = e->coefficients;
    for (int32_t j = 0; j < P; ++j) {
        const double h =
            kDiffStep * (j < e->nCoef ? std::fmax(std::fabs(b[j]), 1.0) : std::fabs(b[j]));
        if ((f.lower && !(b[j] - h > f.lower[j])) || (f.upper && !(b[j] + h < f.upper[j]))) {
            qvaddPoolRelease(e->workPool, block);
            return true;
        }
    }
    const double objective = e->objValue;
    bool ok = differenceHessian(e, P, f.lower, f.upper, g, H, scratch);
    const double f0 = e->objValue;
    e->objValue = objective;
    for (int32_t i = 0; ok && i < P; ++i) {
        const double own = H[static_cast<int64_t>(i) * (i + 3) / 2];
        ok = own > 0.0 && std::isfinite(own);
        if (ok) matPackedCholeskyRow(i, H, 1e-14 * own);
        ok = ok && H[static_cast<int64_t>(i) * (i + 3) / 2] > 0.0;
    }
    // L u = g: the decrement is u'u / 2.
    double decrement = 0.0;
    for (int32_t i = 0; ok && i < P; ++i) {
        const double *row = H + static_cast<int64_t>(i) * (i + 1) / 2;
        double v = g[i];
        for (int32_t k = 0; k < i; ++k) v -= row[k] * u[k];
        u[i] = v / row[i];
        decrement += 0.5 * u[i] * u[i];
    }
    qvaddPoolRelease(e->workPool, block);
    return ok && std::isfinite(decrement) &&
           decrement <= kReachedTol * std::fmax(1.0, std::fabs(f0));
}

// The covariance of all parameters, evaluated with the full log-likelihood, into
// e->covariance (-1 everywhere without the optimizer's), and edfTotal, the number of free
// parameters. *hessian gets the optimizer's status of the computation (0: computed) and
// *objective the log-likelihood's objective at the solution. False when the memory cannot
// be had.
bool covariance(const ParametricFit &f, QVOptimizer *o, int32_t *hessian, double *objective) {
    QVADDEngine *e = f.e;
    const int32_t P = f.P;
    e->estimates = e->coefficients;
    e->edfTotal = P;
    const double scaleOnEntry = e->objScale;
    e->objScale = -1.0;
    o->hessianRequest = QV_OPT_REQUEST_COVARIANCE;
    o->options->hessianFlags = QV_OPT_HESS_AFRESH;
    if (o->hessianSettings) {
        o->hessianSettings->form = 2;
        if (!f.hessianCallback) o->hessianSettings->step = kHessianStep;
    }
    const int32_t h = o->ops->qvOptimizerComputeHessian ? o->ops->qvOptimizerComputeHessian(o) : 1;
    // The relative search's callbacks left the coefficients at the Hessian's last point.
    if (qvaddRelativeActive(e)) {
        qvaddRelativeToTarget(*qvaddRelativeActive(e));
        if (h == 0 && timedTask(e, QVADD_TASK_OBJECTIVE) != QV_OK) e->objValue = qvMissing();
    }
    if (h != 0) {
        // Without the Hessian step's passes the objective is not the log-likelihood at the
        // solution: evaluate it there.
        if (timedTask(e, QVADD_TASK_OBJECTIVE) != QV_OK) e->objValue = qvMissing();
    }
    *hessian = h;
    *objective = e->objValue;
    e->objScale = scaleOnEntry;
    qvaddPoolRelease(e->pool, e->covariance);
    const int64_t packed = static_cast<int64_t>(P) * (P + 1) / 2;
    e->covariance = qvaddPoolArray<double>(e->pool, packed > 0 ? packed : 1);
    if (!e->covariance) return false;
    if (h == 0 && o->hessian && o->hessian->packed) {
        std::memcpy(e->covariance, o->hessian->packed,
                    sizeof(double) * static_cast<size_t>(packed));
        if (qvaddRelativeActive(e)) qvaddRelativeCovariance(*qvaddRelativeActive(e), e->covariance);
        // Without a Hessian pass the optimizer's differences step 1e-6 absolutely below 1,
        // which a dispersion in small units is far below: the Hessian from steps relative to
        // each parameter, inverted here, where every parameter is free.
        if (!f.hessianCallback) {
            e->objScale = -1.0;
            differenceCovariance(f, o);
            e->objScale = scaleOnEntry;
        }
        const QVOptimizerHessianSettings *hs = o->hessianSettings;
        if (hs && hs->flagsValid && hs->flags) {
            int32_t free = 0;
            for (int32_t i = 0; i < P; ++i)
                if (hs->flags[i] != '0') ++free;
            e->edfTotal = free;
        }
    } else {
        for (int64_t i = 0; i < packed; ++i) e->covariance[i] = -1.0;
    }
    return true;
}

// The moment estimate of the dispersion (gamma: shape) at the maximum-likelihood
// coefficients, when one was asked for, over the n - K residual degrees of freedom; the
// coefficients do not depend on it. Without a statistic or residual degrees of freedom the
// likelihood's value stands.
void momentScale(ParametricFit &f) {
    QVADDEngine *e = f.e;
    const uint32_t m = e->scaleMethod;
    if (!f.scaleEstimated || f.K >= f.P || (m != QVADD_SCALE_PEARSON && m != QVADD_SCALE_DEVIANCE))
        return;
    // The Tweedie passes without spline terms have no Pearson statistic.
    if (!isDispersion(e->distCode) || e->distCode == QVADD_DIST_TWEEDIE) return;
    const double v = qvaddMomentParameter(e, qvaddMomentStatistic(e, m), e->nObs - f.K);
    if (qvIsMissing(v)) return;
    e->coefficients[f.K] = v;
    f.scaleByMoments = true;
}

// The rows of the dispersion or shape and of the Tweedie power: estimate, standard error and
// degrees of freedom. hessian: the status of the covariance's computation.
void familyParameterRows(const ParametricFit &f, const QVOptimizer *o, int32_t hessian) {
    QVADDEngine *e = f.e;
    const int32_t K = f.K;
    auto variance = [&](int32_t i) {
        return hessian == 0 ? e->covariance[static_cast<int64_t>(i) * (i + 3) / 2] : -1.0;
    };
    if (e->hasScale) {
        if (f.scaleEstimated && K < f.P) {
            const double est = e->coefficients[K];
            const bool valid = est > 0.0 || (est == 0.0 && e->distCode == QVADD_DIST_NEG_BIN);
            e->scaleEstimate = est;
            qvaddFamilyRow(o, variance(K), K, valid, &e->scaleStdErr, &e->scaleDf);
            // A moment estimate has no standard error of the likelihood's.
            if (f.scaleByMoments) {
                e->scaleStdErr = qvMissing();
                e->scaleDf = 0.0;
            }
        } else {
            e->scaleEstimate = e->scaleFixed;
            e->scaleStdErr = qvMissing();
            e->scaleDf = 0.0;
        }
    }
    if (e->distCode == QVADD_DIST_TWEEDIE) {
        const int32_t at = f.powerAt;
        if (e->tweedieEstPower && at >= 0) {
            const double est = e->coefficients[at];
            e->powerEstimate = est;
            qvaddFamilyRow(o, variance(at), at, est >= 0.0, &e->powerStdErr, &e->powerDf);
        } else {
            e->powerEstimate = e->tweediePower;
            e->powerStdErr = qvMissing();
            e->powerDf = 0.0;
        }
    }
}

// No more observations than coefficients: the fit interpolates the data, so an estimated
// dispersion has no value, and neither has anything that depends on it (every standard
// error, test and limit through the covariance, the log-likelihood). Clears them and says so;
// returns whether the fit is such a one.
bool withoutErrorDf(const ParametricFit &f) {
    QVADDEngine *e = f.e;
    const int32_t K = f.K;
    if (!(f.scaleEstimated && isDispersion(e->distCode) && !(e->nObs > K))) return false;
    qvaddClearDispersionDependents(e, static_cast<int64_t>(f.P) * (f.P + 1) / 2);
    qvaddMessageIssue(e, QVADD_SEV_NOTE, QVADD_MSG_NO_ERROR_DF, e->nObs, K);
    return true;
}

// The fit statistics from the objective at the solution (missing: none).
void fitStatistics(QVADDEngine *e, double objective, bool noErrorDf) {
    const double n = e->nObs;
    const double k = e->edfTotal;
    e->penalty = 0.0;
    e->residualDf = n - k > 0.0 ? n - k : 0.0;
    if (qvIsMissing(objective) || noErrorDf) {
        e->penLogLik = e->aic = e->aicc = e->bic = qvMissing();
        return;
    }
    const double LL = -objective;
    e->penLogLik = LL;
    e->aic = -2.0 * LL + 2.0 * k;
    e->aicc =
        n > k + 2.0 ? -2.0 * LL + 2.0 * n * k / (n - 1.0 - k) : -2.0 * LL + 2.0 * k * (k + 2.0);
    e->bic = -2.0 * LL + k * qvaddSafeLog(n);
}

} // namespace

int32_t qvaddFamilyParmBounds(const QVADDEngine *e, int32_t K, int32_t P, double *lower,
                              double *upper) {
    int32_t powerAt = -1;
    if (e->distCode == QVADD_DIST_TWEEDIE) {
        int32_t at = K;
        if (e->tweedieEstScale && at < P) {
            // The dispersion's floor, as the normal and inverse-Gaussian one, a share of the
            // response's dispersion scale in its units.
            const double share = QVADD_DISPERSION_FLOOR_SHARE * qvaddDispersionUnit(e, true);
            const double floor = std::isfinite(share) && share > QVADD_DISPERSION_FLOOR
                                     ? share
                                     : QVADD_DISPERSION_FLOOR;
            const bool lowerGiven = given(e->scaleLower) && !(e->scaleBoundsDefault & 1);
            lower[at] = lowerGiven && e->scaleLower >= floor ? e->scaleLower : floor;
            upper[at] = given(e->scaleUpper) ? e->scaleUpper : DBL_MAX;
            ++at;
        }
        if (e->tweedieEstPower && at < P) {
            powerAt = at;
            lower[at] = kTweediePowerLower;
            upper[at] = DBL_MAX;
        }
    } else if (P > K) {
        lower[K] = e->scaleLower;
        upper[K] = e->scaleUpper;
    }
    return powerAt;
}

void qvaddFamilyRow(const QVOptimizer *o, double v, int32_t i, bool valid, double *stdErr,
                    double *df) {
    if (valid && v > 0.0) {
        *stdErr = std::sqrt(v);
        *df = 1.0;
        return;
    }
    *df = 0.0;
    const QVOptimizerHessianSettings *hs = o ? o->hessianSettings : nullptr;
    const bool inactive = hs && hs->flagsValid && hs->flags && hs->flags[i] == '0';
    *stdErr = v <= 0.0 && inactive ? qvMissing() : 0.0;
}

QVStatus qvaddFitParametric(QVADDEngine *e) {
    if (!e) return QVADD_STATUS_RESOURCE;
    ParametricFit f{e};
    if (!countParameters(f)) return QVADD_STATUS_RESOURCE;
    BoundsBlock bounds{e}; // released on every way out
    qvaddDispersionFloor(e);
    if (!setBounds(f, bounds)) return QVADD_STATUS_RESOURCE;
    if (!logLikConstant(e)) return QVADD_STATUS_RESOURCE;
    const double shiftOnEntry = e->tweedieSaddleShift;
    QVADDWorkerResult *r0 = e->workers ? e->workers[0].result : nullptr;
    // The Tweedie constant's pass counts the zero responses, whose mass has no units.
    const double zeros = e->distCode == QVADD_DIST_TWEEDIE && r0 ? r0->llConst : 0.0;
    if (e->distCode == QVADD_DIST_TWEEDIE) tweedieZeros(f);
    startParameters(e);

    // The relative search, active until the covariance is had.
    QVADDRelativeSearch relative;
    struct RelativeGuard {
        QVADDEngine *e;
        QVADDRelativeSearch &s;
        ~RelativeGuard() {
            qvaddRelativeActivate(e, nullptr);
            qvaddPoolRelease(e->workPool, s.x);
        }
    } relativeGuard{e, relative};
    qvaddRelativeActivate(e, relativeBegin(f, relative) ? &relative : nullptr);
    QVOptimizer *o = prepareOptimizer(f, qvaddRelativeActive(e));
    if (!o) return QVADD_STATUS_RESOURCE;
    // The optimizer's relative tests divide by the objective, whose level moves with the
    // response's units by n log f: it sees the log-likelihood in units of the response's own
    // scale, the constant put back for the covariance and the statistics.
    const double llConst = r0 ? r0->llConst : 0.0;
    if (r0) r0->llConst = llConst + qvaddUnitsLevel(e, e->nObs - zeros);
    int32_t status = runOptimizer(f, o, shiftOnEntry);
    if (qvaddRelativeActive(e)) qvaddRelativeToTarget(*qvaddRelativeActive(e));
    // The optimizer's stop on a met criterion, carried to the solution.
    if (status >= QV_OPT_ABSCONV && status <= QV_OPT_GCONV2) {
        polishNewton(e, f.P, f.lower, f.upper, !f.hessianCallback);
        if (!f.hessianCallback && !reachedMaximum(f)) status = QV_OPT_NO_SOLUTION;
    }
    if (qvaddRelativeActive(e)) qvaddRelativeFromTarget(*qvaddRelativeActive(e));
    r0 = e->workers ? e->workers[0].result : nullptr;
    if (r0) r0->llConst = llConst;
    momentScale(f);
    e->innerResult.status = status;
    e->fitOptStatus = status;
    e->innerResult.convValue = qvaddOptimizerCriterion(o, status);
    // Without error degrees of freedom the dispersion has no value (withoutErrorDf).
    if (!(f.scaleEstimated && isDispersion(e->distCode) && !(e->nObs > f.K)))
        qvaddFamilyBoundsReport(e, f.lower + f.K, f.upper + f.K);
    else
        e->familyAtBound = 0;
    runTables(e);

    int32_t hessian = 1;
    double objective = qvMissing();
    if (!covariance(f, o, &hessian, &objective)) return QVADD_STATUS_RESOURCE;
    familyParameterRows(f, o, hessian);
    const bool noErrorDf = withoutErrorDf(f);
    fitStatistics(e, objective, noErrorDf);
    return QV_OK;
}
