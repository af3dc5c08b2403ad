// The performance route: working passes at the current coefficients alternate with a search
// of the log smoothing parameters that minimizes the criterion of that working model; the
// coefficients then follow from the working model in closed form, and the family
// parameters are fitted once per iteration. Without estimated smoothing parameters the
// same loop runs with them fixed (negative binomial, Tweedie), or the outer route's single
// fit does (one inner fit for Tweedie).
//
// Sources: Gu (1992), J. Comput. Graph. Statist. 1(2), 169-179 (performance iteration); Wood
// (2004), J. Amer. Statist. Assoc. 99(467), 673-686 (the loop and its convergence).
#include <cfloat>
#include <cmath>
#include <cstring>

#include "dense_blas.h"
#include "qvadd_fit.h"
#include "qvadd_inner.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_outer.h"
#include "qvadd_perf.h"
#include "qvadd_summary.h"
#include "qvadd_tables.h"
#include "qvmat_packed.h"
#include "qvmissing.h"

namespace {

constexpr double kCubeRootMax = 5.643803094122288e+102;
constexpr double kDefaultMaxIter = 200.0;
constexpr double kTweediePowerZeroUpper = 1.999;
constexpr double kTweediePowerReset = 1.75;
constexpr uint32_t kMsgWorkingPass = 0x86FFC82Au;
constexpr QVStatus kFitFailed = 0x86FFC801u;
// A term whose log lambda moves the working model's degrees of freedom by less than this per
// unit sits on a plateau of the criterion (at its null space or unpenalized).
constexpr double kFlatTerm = 1e-3;
// While a term sits on its plateau the loop also waits for the working model to settle: to
// move the criterion, at the last search's end, by at most the objective's tolerance, and
// never less than this share of it (the searches' own reach).
constexpr double kSettled = 1e-9;
// The objective's relative test is met while the smoothing parameters still move: by about
// 1e-6 in the inverse Gaussian loop, slow in its smoothing parameters and dispersion, and by
// up to 1e-5 in log lambda where a search ended on its objective's change before its gradient
// settled (gamma, log link, on trees: the degrees of freedom 2.5e-6 apart by the thread
// count and the response's units). The loop also waits until an iteration moves no log
// smoothing parameter and no log family parameter by more than this (well above the
// searches' own scatter, about 3e-9).
constexpr double kStepTol = 1e-8;
// Halvings of a step whose log-likelihood cannot be computed, toward the iteration's start.
constexpr int32_t kHalvings = 30;

bool given(double v) { return !qvIsMissing(v); }

// An array of the work pool, released at the end of its scope.
struct PoolArray {
    QVPool *pool;
    double *data;
    PoolArray(QVPool *p, int32_t n) : pool(p), data(qvaddPoolArray<double>(p, n > 0 ? n : 1)) {}
    ~PoolArray() { qvaddPoolRelease(pool, data); }
    PoolArray(const PoolArray &) = delete;
    PoolArray &operator=(const PoolArray &) = delete;
};
// A setting that is missing or 0 takes its default.
double orDefault(double v, double fallback) { return qvIsMissing(v) || v == 0.0 ? fallback : v; }

// Loop statuses.
constexpr int32_t kRunning = 0;
constexpr int32_t kAbsMet = 1;
constexpr int32_t kRelMet = 2;
constexpr int32_t kLimit = 3;
constexpr int32_t kSearchFailed = -1;
constexpr int32_t kLoglikFailed = -3;

// What the performance route runs, by the smoothing parameters left to estimate and the
// family (pathOf):
//   Search     smoothing parameters to search: working passes alternate with the search of
//              the working criterion;
//   FamilyLoop none to search, but a family parameter (negative binomial, Tweedie) to fit:
//              the loop at the fixed smoothing parameters;
//   Single     none of either: one inner fit.
enum class Path { Search, FamilyLoop, Single };

struct Route {
    QVADDEngine *e;
    int32_t K = 0, P = 0; // coefficients; parameters
    bool E = false;       // dispersion (or shape) estimated
    uint32_t crossTask = QVADD_TASK_CROSS_WORK_B;
    bool scaleWarn = false, powerWarn = false;
    // Added to the penalized log-likelihood that the loop's stopping test judges, so that its
    // relative test does not depend on the response's units (qvaddUnitsLevel).
    double level = 0.0;
};

// coefficients[0..K-1] = P^- v.
void coefficientsFromWorkingModel(QVADDEngine *e, int32_t K) {
    const QVADDWorkerResult *r = e->workers ? e->workers[0].result : nullptr;
    if (!r || !r->packed || K < 1) return;
    const double *v = r->packed + static_cast<int64_t>(K) * (K + 1) / 2;
    const double one = 1.0, zero = 0.0;
    const int32_t inc = 1;
    qvdense::spmv(K, one, e->penHess, v, inc, zero, e->coefficients, inc);
}

// The family-parameter step of each round of the loop (runLoop, after the coefficients) and of
// the final fits: `fit` runs the fit or the
// moment estimate; a failure resets the parameter and marks its warning.
template <class F> void familyStep(Route &rt, F &&fit) {
    QVADDEngine *e = rt.e;
    if (!rt.E && !e->tweedieEstPower) return;
    e->familyParmPass = 1;
    if (fit() != 0) {
        if (rt.E) {
            e->coefficients[rt.K] = 1.0;
            rt.scaleWarn = true;
        }
        if (e->tweedieEstPower) {
            e->coefficients[rt.K + e->tweedieEstScale] = kTweediePowerReset;
            rt.powerWarn = true;
        }
    }
    e->familyParmPass = 0;
}

// Family step of the performance loop: the likelihood fit, or the moment estimate.
int32_t loopFamilyFit(QVADDEngine *e, int32_t flag) {
    if (e->scaleMethod == QVADD_SCALE_LIKELIHOOD ||
        (e->scaleMethod == QVADD_SCALE_NONE && e->tweedieEstPower))
        return qvaddFitFamilyParms(e, flag);
    return qvaddDispersion(e);
}

// A moment estimate of the dispersion in place of its likelihood fit (never with an estimated
// Tweedie power, which the likelihood fits with the dispersion).
bool byMoments(const QVADDEngine *e) {
    return (e->scaleMethod == QVADD_SCALE_PEARSON || e->scaleMethod == QVADD_SCALE_DEVIANCE) &&
           !e->tweedieEstPower;
}

// The final Tweedie or FamilyLoop family fit with the Hessian: a failure resets unless the
// earlier fit had succeeded and this one only hit its limit. A moment estimate is taken as
// in the loop.
void finalFamilyFit(Route &rt) {
    QVADDEngine *e = rt.e;
    if (byMoments(e)) {
        familyStep(rt, [&] { return qvaddDispersion(e); });
        return;
    }
    e->familyParmPass = 1;
    const int32_t before = e->familyResult.status;
    if (qvaddFitFamilyParms(e, 1) != 0 &&
        (before <= 0 || e->familyResult.status != QV_OPT_FAIL_LIMIT)) {
        if (rt.E) {
            e->coefficients[rt.K] = 1.0;
            rt.scaleWarn = true;
        }
        if (e->tweedieEstPower) {
            e->coefficients[rt.K + e->tweedieEstScale] = kTweediePowerReset;
            rt.powerWarn = true;
        }
    }
    e->familyParmPass = 0;
}

QVStatus timedTask(QVADDEngine *e, uint32_t code) { return qvaddInnerPass(e, code); }

bool makeSweep(QVADDEngine *e, int32_t K) {
    if (e->sweepA) {
        matSweepDestroy(e->sweepA);
        e->sweepA = nullptr;
    }
    QVADDSweepRequest req{};
    req.n = K + 1;
    req.threads = e->threadCount;
    req.matrix = e->penHess;
    req.tolerance = e->sweepTol;
    req.flags = reinterpret_cast<uint8_t *>(e->pivotFlags);
    e->sweepA = matSweepCreate(&req, e->instance ? e->instance->journal : nullptr);
    return e->sweepA != nullptr;
}

void destroySweep(QVADDEngine *e) {
    if (e->sweepA) matSweepDestroy(e->sweepA);
    e->sweepA = nullptr;
}

QVStatus failureExit(QVADDEngine *e, QVStatus status) {
    destroySweep(e);
    e->critShift = 0.0;
    e->rhoEvaluated = nullptr;
    if (status == QV_OK || status == QVADD_STATUS_RESOURCE) {
        e->fitStatus = QVADD_STATUS_RESOURCE;
        return QVADD_STATUS_RESOURCE;
    }
    e->fitStatus = kFitFailed;
    return status;
}

// Work area of the criteria: 8K + K(K+1)/2 + M doubles.
bool allocWork(QVADDEngine *e, int32_t K, int32_t M) {
    qvaddPoolRelease(e->workPool, e->work);
    const int64_t n = 8 * static_cast<int64_t>(K) + static_cast<int64_t>(K) * (K + 1) / 2 + M;
    e->work = qvaddPoolArray<double>(e->workPool, n);
    e->workSize = e->work ? static_cast<uint64_t>(n) : 0;
    return e->work != nullptr;
}

} // namespace

void qvaddPerfStart(double start, double lower, double upper, double *rho, double *rhoLower,
                    double *rhoUpper, double shift) {
    const bool noStart = !given(start);
    // Without a start the search starts at the term's penalty scale (relative lambda 1).
    double s = noStart ? qvaddSafeExp(shift) : start;
    const bool lGiven = given(lower), uGiven = given(upper);
    const double l = lGiven ? lower : 0.0;
    const double u = uGiven ? upper : DBL_MAX;
    const double s0 = s;
    if (s < l || s > u) {
        if (lGiven && uGiven)
            s = u >= kCubeRootMax ? (l + kCubeRootMax) / 2.0 : (l + u) / 2.0;
        else if (lGiven)
            s = 10.0 * l;
        else if (uGiven)
            s = u >= kCubeRootMax ? kCubeRootMax : u / 10.0;
        else
            s = qvaddSafeExp(shift); // a negative start without bounds: relative lambda 1
    }
    const QVADDSearchRange r = qvaddSearchRange(s, l, u, shift);
    *rho = r.x;
    if ((noStart && s == s0) || (!lGiven && !uGiven && s != s0))
        *rho = std::min(std::max(0.0, r.lower), r.upper);
    *rhoLower = r.lower;
    *rhoUpper = r.upper;
}

void qvaddPerfStopInit(QVADDPerfStop *st, const QVADDEngine *e) {
    st->prev = -DBL_MAX;
    st->absRuns = st->relRuns = 0;
    st->absTol = qvIsMissing(e->fitSettings.absFconv) ? 0.0 : e->fitSettings.absFconv;
    st->relTol = orDefault(e->fitSettings.fconv, QVADD_DEFAULT_FCONV);
    st->maxIter = orDefault(e->fitSettings.maxIter, kDefaultMaxIter);
    st->absNeed = e->fitAbsFconvRuns ? e->fitAbsFconvRuns : 1;
    st->relNeed = e->fitFconvRuns ? e->fitFconvRuns : 1;
}

int32_t qvaddPerfStopTest(QVADDPerfStop *st, double obj, int32_t iterations) {
    if (qvIsMissing(obj) || std::isnan(obj)) {
        // A missing objective meets neither tolerance and breaks both runs.
        st->absRuns = st->relRuns = 0;
        return static_cast<double>(iterations) >= st->maxIter ? kLimit : kRunning;
    }
    const double d = std::fabs(obj - st->prev);
    const double q = d / std::fabs(st->prev);
    if (d <= st->absTol) {
        if (++st->absRuns >= st->absNeed) return kAbsMet;
    } else if (q <= st->relTol) {
        if (++st->relRuns >= st->relNeed) return kRelMet;
    } else if (static_cast<double>(iterations) >= st->maxIter) {
        return kLimit;
    }
    if (d > st->absTol) st->absRuns = 0;
    if (!(q <= st->relTol)) st->relRuns = 0;
    st->prev = obj;
    return kRunning;
}

int32_t qvaddPerfSettledStop(QVADDPerfStop *st, int32_t status, double obj, double last,
                             double start, double dfTerm, int32_t iterations) {
    if (status != kAbsMet && status != kRelMet) return status;
    const double scale = std::max(std::fabs(last), qvIsMissing(dfTerm) ? 0.0 : std::fabs(dfTerm));
    const double tol = std::max(st->relTol, kSettled);
    if (!qvIsMissing(start) && !qvIsMissing(last) && std::fabs(start - last) <= tol * scale)
        return status;
    st->prev = obj;
    return static_cast<double>(iterations) >= st->maxIter ? kLimit : kRunning;
}

int32_t qvaddPerfStepStop(QVADDPerfStop *st, int32_t status, double obj, double step, double tol,
                          int32_t iterations) {
    if (status != kAbsMet && status != kRelMet) return status;
    if (!qvIsMissing(step) && step <= tol) return status;
    st->prev = obj;
    return static_cast<double>(iterations) >= st->maxIter ? kLimit : kRunning;
}

QVStatus qvaddRunTask16(QVADDEngine *e) { return qvaddInnerPass(e, QVADD_TASK_LOGLIK_CONST); }

double qvaddMomentStatistic(QVADDEngine *e, uint32_t method) {
    if (!e || (method != QVADD_SCALE_PEARSON && method != QVADD_SCALE_DEVIANCE)) return qvMissing();
    QVADDWorkerResult *r0 = e->workers ? e->workers[0].result : nullptr;
    e->familyObjScale = -1.0;
    const uint32_t code = method == QVADD_SCALE_PEARSON ? QVADD_TASK_PEARSON_OBJECTIVE
                                                        : QVADD_TASK_DEVIANCE_OBJECTIVE;
    const double kept = r0 ? r0->llConst : 0.0;
    if (r0) r0->llConst = 0.0;
    // The statistic goes to the family objective record.
    const uint8_t familyPass = e->familyParmPass;
    e->familyParmPass = 1;
    const QVStatus s = timedTask(e, code);
    e->familyParmPass = familyPass;
    r0 = e->workers ? e->workers[0].result : nullptr;
    if (r0) r0->llConst = kept;
    const double stat = method == QVADD_SCALE_PEARSON ? e->pearsonValue : e->familyObj;
    if (s != QV_OK || qvIsMissing(stat) || !(stat > 0.0)) return qvMissing();
    return stat;
}

double qvaddMomentParameter(const QVADDEngine *e, double stat, double df) {
    // n - edf is the residual degrees of freedom: none left, no moment estimate.
    if (qvIsMissing(stat) || qvIsMissing(df) || !(df > 0.0)) return qvMissing();
    return e->distCode == QVADD_DIST_GAMMA ? df / stat : stat / df;
}

int32_t qvaddDispersion(QVADDEngine *e, const double *xwx) {
    if (!e || e->scaleMethod == QVADD_SCALE_LIKELIHOOD || e->scaleMethod == QVADD_SCALE_NONE)
        return 0;
    const int32_t K = e->nCoef;
    const double stat = qvaddMomentStatistic(e, e->scaleMethod);
    if (qvIsMissing(stat)) return -1;
    if (!xwx) {
        const QVADDWorkerResult *r0 = e->workers ? e->workers[0].result : nullptr;
        xwx = r0 ? r0->packed : nullptr;
    }
    if (!xwx || !e->penHess) return -1;
    const double edf = matPackedTraceProduct(xwx, e->penHess, K);
    const double v = qvaddMomentParameter(e, stat, e->nObs - edf);
    if (qvIsMissing(v)) return -1;
    e->coefficients[K] = v;
    return 0;
}

namespace {

// The smoothing optimizer made ready for a search from e->rho.
void prepareSearch(QVADDEngine *e, QVOptimizer *o, int32_t M) {
    qvaddCriterionSearchArm(e, o, M, e->rho, e->rhoLower, e->rhoUpper, true,
                            qvaddSmoothingHistRecord);
    // The loop moves only as far as each search moves, and it ends when an iteration changes
    // little. The relative gradient test measures the criterion's decrease still to be had,
    // which is quadratic in the remaining step, so it holds at the start of a search well
    // before the smoothing parameters settle: such a search returns its start, the iteration
    // stalls short of its fixed point and looks converged (binary UBRE: 2.3e-5 above it). By
    // default the search therefore takes at least one step and stops on its other tests.
    if (qvIsMissing(e->smoothSettings.gconv)) o->options->gconv = -1.0;
    qvaddPerfSearchOffset(e, o->options);
    if (o->ops->qvOptimizerApplyOptions) o->ops->qvOptimizerApplyOptions(o);
}

} // namespace

int32_t qvaddPerfRunOptimizer(QVADDEngine *e) {
    QVOptimizer *o = e ? e->optimizers[QVADD_OPT_SMOOTH] : nullptr;
    if (!o) return -1;
    if (e->startDerivs && o->ops) {
        const QVOptResult saved = e->smoothResult;
        const bool ok = o->ops->qvOptimizerSolution && o->ops->qvOptimizerSolution(o) == 0 &&
                        qvaddCriterionGradient(o) == 0 && o->ops->qvOptimizerHessianAt &&
                        o->ops->qvOptimizerHessianAt(o) == 0 && qvaddCriterionHessian(o) == 0;
        if (ok) e->smoothResult = saved;
    }
    // Each iteration's criterion belongs to a new working model: the trust radius that the
    // last search ended with (small where it closed in on its own minimum) says nothing of it,
    // and kept, it let the next search stop on a step too short to change the criterion.
    o->retainedState = 0;
    const auto status =
        static_cast<int32_t>(qvaddWithInterrupt(e, false, [&] { return qvaddOptimizerRun(o); }));
    qvaddSmoothSearchRecord(e, o, status);
    return status < 0 || status == QVADD_OPT_NO_TECHNIQUE ? -1 : 0;
}

namespace {

// Terms of a given dimension with no smoothing parameter are fitted unpenalized.
void markUnpenalized(QVADDEngine *e) {
    bool every = true;
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDTerm &t = e->terms[i];
        if (t.basisDim == 0) continue;
        if (t.basisDim > 0 && qvIsMissing(t.fixedLambda)) t.fixedLambda = 0.0;
        if (!(t.basisDim > 0 && t.fixedLambda == 0.0)) every = false;
    }
    e->allUnpenalized = every ? 1 : 0;
}

// The coefficients' count: the kept columns.
int32_t keptColumns(const QVADDEngine *e) {
    int32_t K = 0;
    for (int32_t i = 0; i < e->nCols; ++i)
        if (e->colMask && e->colMask[i] == '1') ++K;
    return K;
}

// The dispersion, fixed, held at 1 or estimated, and with it the parameters' count.
void setDispersion(Route &rt) {
    QVADDEngine *e = rt.e;
    e->ubreScale = 1.0;
    if (given(e->scaleFixed)) {
        e->ubreScale = qvaddFixedDispersion(e);
    } else if (e->hasScale) {
        if (e->ubreUnitScale) {
            e->scaleFixed = 1.0;
            e->tweedieEstScale = 0;
        } else {
            rt.E = true;
        }
    }
    e->nParms = rt.K + (rt.E ? 1 : 0) + e->tweedieEstPower;
    rt.P = e->nParms;
}

// The penalized Hessian, the pivot flags, the parameters and their bounds (unbounded);
// false for want of memory.
bool allocParameters(QVADDEngine *e, int32_t K, int32_t P) {
    QVPool *wp = e->workPool;
    qvaddPoolRelease(wp, e->penHess);
    qvaddPoolRelease(wp, e->pivotFlags);
    qvaddPoolRelease(wp, e->coefficients);
    qvaddPoolRelease(wp, e->coefLower);
    e->coefUpper = nullptr;
    e->penHess = qvaddPoolArray<double>(wp, static_cast<int64_t>(K + 1) * (K + 2) / 2);
    e->pivotFlags = qvaddPoolArray<char>(wp, K + 1);
    e->coefficients = qvaddPoolArray<double>(wp, P > 0 ? P : 1);
    e->coefLower = qvaddPoolArray<double>(wp, 2 * static_cast<int64_t>(P > 0 ? P : 1));
    if (!e->penHess || !e->pivotFlags || !e->coefficients || !e->coefLower) return false;
    e->coefUpper = e->coefLower + P;
    for (int32_t i = 0; i < P; ++i) {
        e->coefLower[i] = -DBL_MAX;
        e->coefUpper[i] = DBL_MAX;
    }
    return true;
}

// The path of the fit (Path).
Path pathOf(const QVADDEngine *e, int32_t M) {
    if (M > 0) return Path::Search;
    return e->hasScale && (e->distCode == QVADD_DIST_NEG_BIN || e->distCode == QVADD_DIST_TWEEDIE)
               ? Path::FamilyLoop
               : Path::Single;
}

// Before the loop: the Tweedie power's bound with zero responses and its saddle-point shift,
// the intercept-only start and the sweep, and on path Search the smoothing arrays and the
// optimizer; false for want of memory.
bool prepareLoop(Route &rt, Path path, int32_t M, int32_t powerAt) {
    QVADDEngine *e = rt.e;
    const int32_t K = rt.K;
    QVPool *wp = e->workPool;
    if (path == Path::FamilyLoop && !allocWork(e, K, M)) return false;
    QVADDWorkerResult *r0 = e->workers ? e->workers[0].result : nullptr;
    if (e->distCode == QVADD_DIST_TWEEDIE && e->tweedieEstPower && r0 && r0->llConst > 0.0) {
        e->tweedieZeroBound = 1;
        if (powerAt >= 0) e->coefUpper[powerAt] = kTweediePowerZeroUpper;
    }
    if (e->distCode == QVADD_DIST_TWEEDIE) {
        if (r0) r0->llConst = 0.0;
        if (qvIsMissing(e->tweedieSaddleShift) || e->tweedieSaddleShift == 0.0)
            e->tweedieSaddleShift = e->tweedieZeroBound ? 1.0 / 6.0 : 0.0;
    }
    qvaddInterceptStart(e, rt.P - K);
    if (!makeSweep(e, K)) return false;
    if (path != Path::Search) {
        std::memset(&e->innerResult, 0, sizeof e->innerResult);
        return true;
    }
    qvaddPoolRelease(wp, e->rho);
    qvaddPoolRelease(wp, e->rhoLower);
    e->rhoUpper = nullptr;
    e->rhoShift = nullptr;
    // The point, the last evaluated point, the terms' penalty scales and the history's lambdas.
    e->rho = qvaddPoolArray<double>(wp, 4 * static_cast<int64_t>(M));
    e->rhoLower = qvaddPoolArray<double>(wp, 2 * static_cast<int64_t>(M));
    if (!e->rho || !e->rhoLower) return false;
    e->rhoUpper = e->rhoLower + M;
    e->rhoEvaluated = e->rho + M;
    e->rhoShift = e->rho + 2 * static_cast<int64_t>(M);
    for (int32_t j = 0; j < M; ++j) e->rhoShift[j] = 0.0;
    e->rhoCount = static_cast<uint64_t>(M);
    e->criterionValue = qvMissing();
    QVOptimizer *o = qvaddOptimizerEnsure(e, QVADD_OPT_SMOOTH);
    if (!o || !o->ops || !o->callbacks || !o->options) return false;
    std::memset(&e->smoothResult, 0, sizeof e->smoothResult);
    std::memset(&e->innerResult, 0, sizeof e->innerResult);
    return allocWork(e, K, M);
}

// The first search's starts. Each term's log lambda is searched relative to its penalty
// scale, taken from the first working model (the one at the intercept-only start), so that a
// covariate's units do not move the search's range or its start.
void armFirstSearch(QVADDEngine *e, int32_t M) {
    qvaddSearchScales(e, e->rhoShift, QVADD_LAYOUT_KEPT);
    int32_t j = 0;
    qvaddPenaltyWalk(e, [&](const QVADDPenaltyTerm &t) {
        if (t.estimated && j < M) {
            qvaddPerfStart(t.term->startLambda, t.term->lowerLambda, t.term->upperLambda,
                           &e->rho[j], &e->rhoLower[j], &e->rhoUpper[j], e->rhoShift[j]);
            ++j;
        }
        return true;
    });
    prepareSearch(e, e->optimizers[QVADD_OPT_SMOOTH], M);
}

// What the loop's stop needs of an iteration that leaves a term on its plateau: the
// criterion where the last search ended, the new working model's there, this iteration's end
// and its degrees-of-freedom term.
struct Plateau {
    bool on = false;
    // When given: 1 for each term the last search left on its plateau, else 0 (M entries).
    double *flat = nullptr;
    double last = qvMissing(), start = qvMissing(), end = qvMissing(), dfTerm = qvMissing();
};

// The criterion, its gradient (g) and packed Hessian (H) at e->rho; false when not computable.
bool criterionDerivatives(QVADDEngine *e, double *g, double *H) {
    double *const gradOut = e->critGradOut, *const hessOut = e->critHessOut;
    e->critGradOut = g;
    e->critHessOut = H;
    const QVStatus s = e->critHessian ? e->critHessian(e) : 1;
    e->critGradOut = gradOut;
    e->critHessOut = hessOut;
    return s == QV_OK && !qvIsMissing(e->criterionValue);
}

// d = -H^-1 g by the Cholesky factor of the packed H (lower, by rows), in place; false when H
// is not positive definite.
bool newtonStep(double *H, const double *g, double *d, int32_t M) {
    for (int32_t i = 0; i < M; ++i) d[i] = -g[i];
    return matPackedCholeskySolve(H, M, d, 0.0);
}

double largest(const double *v, int32_t M) {
    double m = 0.0;
    for (int32_t j = 0; j < M; ++j) m = std::max(m, std::fabs(v[j]));
    return m;
}

// The search judges its steps by the criterion's values, whose rounding hides a decrease once
// the step is below about 1e-6 in log lambda, and it ends there: Newton steps from the
// criterion's gradient and Hessian then take the point on while each lowers the gradient
// and does not raise the criterion beyond its rounding, and stay inside the bounds.
void polishSearch(QVADDEngine *e, int32_t M) {
    constexpr int32_t kSteps = 4;
    constexpr double kReach = 1e-2;
    const int64_t tri = static_cast<int64_t>(M) * (M + 1) / 2;
    double *w = qvaddPoolArray<double>(e->workPool, 4 * static_cast<int64_t>(M) + tri);
    if (!w) return;
    double *g = w, *d = w + M, *x0 = d + M, *g1 = x0 + M, *H = g1 + M;
    if (criterionDerivatives(e, g, H)) {
        double gmax = largest(g, M);
        for (int32_t step = 0; step < kSteps; ++step) {
            if (!newtonStep(H, g, d, M)) break;
            bool inside = largest(d, M) > 0.0 && largest(d, M) <= kReach;
            for (int32_t j = 0; j < M && inside; ++j) {
                x0[j] = e->rho[j];
                const double x = e->rho[j] + d[j];
                inside = x >= e->rhoLower[j] && x <= e->rhoUpper[j];
            }
            if (!inside) break;
            for (int32_t j = 0; j < M; ++j) e->rho[j] = x0[j] + d[j];
            if (!criterionDerivatives(e, g1, H) || !(largest(g1, M) <= 0.5 * gmax)) {
                std::memcpy(e->rho, x0, sizeof(double) * M);
                break;
            }
            std::memcpy(g, g1, sizeof(double) * M);
            gmax = largest(g, M);
        }
    }
    // The working model's state at the point kept (the caller evaluates there).
    e->criterionValue = qvMissing();
    qvaddPoolRelease(e->workPool, w);
}

// The search of the smoothing parameters of one iteration; a failed search ends the loop.
void searchSmoothing(QVADDEngine *e, int32_t M, Plateau &plateau, bool polish) {
    if (e->innerResult.iterations == 0) armFirstSearch(e, M);
    // After an iteration that left a term on its plateau the search is armed afresh, so that
    // its relative tests are judged against this working model's criterion less its level,
    // not against the level where it was armed last; its first value is the new working
    // model's criterion where the last search ended.
    plateau.start = qvMissing();
    if (e->innerResult.iterations > 0 && plateau.on) {
        prepareSearch(e, e->optimizers[QVADD_OPT_SMOOTH], M);
        plateau.start = e->criterionValue;
    }
    int32_t searched = qvaddPerfRunOptimizer(e);
    // The first search also starts from the closed-form rule, and so does a later one that
    // leaves a term on a plateau of its smoothing parameter: from there the criterion shows
    // no way off it, and which way the search left it was a matter of its first step.
    if (plateau.flat) std::fill(plateau.flat, plateau.flat + M, 0.0);
    plateau.on = e->innerResult.iterations > 0 && searched == 0 &&
                 qvaddPerfFlatTerm(e, kFlatTerm, plateau.flat);
    if (e->innerResult.iterations == 0 || plateau.on)
        searched = qvaddSmoothSecondStart(e, M, e->rho, searched, [&] {
            QVOptimizer *o = e->optimizers[QVADD_OPT_SMOOTH];
            prepareSearch(e, o, M);
            return qvaddPerfRunOptimizer(e);
        });
    if (searched != 0) e->innerResult.status = kSearchFailed;
    if (searched == 0 && polish) polishSearch(e, M);
    // The coefficients belong to the smoothing parameters returned: evaluate there when the
    // last evaluation was at another point or did not finish.
    if (std::memcmp(e->rho, e->rhoEvaluated, sizeof(double) * M) != 0 ||
        qvIsMissing(e->criterionValue))
        (void)e->critObjective(e);
    plateau.end = e->criterionValue;
    plateau.dfTerm = qvaddPerfDfTerm(e);
}

// The penalized log-likelihood at the coefficients, missing when its pass gives none; a
// failed pass ends the loop.
double penalizedObjective(QVADDEngine *e) {
    e->objScale = 1.0;
    double obj = qvMissing();
    if (timedTask(e, QVADD_TASK_OBJECTIVE) != QV_OK) {
        e->innerResult.status = kLoglikFailed;
    } else if (!qvIsMissing(e->objValue)) {
        obj = e->objValue - 0.5 * qvaddPenaltySum(e);
    }
    return obj;
}

// The largest change of a log smoothing parameter or of the log of a family parameter (the
// dispersion, a Tweedie power) since `before` (M log smoothing parameters, then the F family
// parameters); missing when a family parameter is not positive. A term on its plateau
// (flat[j] set) does not count: there its log lambda may drift without end (toward its null
// space) while the fit stands still, and the settled test judges the loop instead.
double loopStep(const QVADDEngine *e, int32_t M, int32_t F, const double *before,
                const double *flat) {
    double step = 0.0;
    for (int32_t j = 0; j < F; ++j) {
        const double a = e->coefficients[e->nCoef + j], b = before[M + j];
        if (!(a > 0.0) || !(b > 0.0)) return qvMissing();
        step = std::max(step, std::fabs(std::log(a / b)));
    }
    for (int32_t j = 0; j < M; ++j)
        if (!(flat && flat[j] != 0.0)) step = std::max(step, std::fabs(e->rho[j] - before[j]));
    return std::isfinite(step) ? step : qvMissing();
}

// The coefficients and the family step of one iteration, with its objective. Coefficients
// whose log-likelihood cannot be computed (a linear predictor outside the inverse link's
// domain, a mean outside its range) are halved back toward the iteration's start, whose
// log-likelihood was finite, up to kHalvings times, the family step retaken each time from
// its state there.
template <class F> double takeStep(Route &rt, double *start, F &&family) {
    QVADDEngine *e = rt.e;
    const int32_t K = rt.K;
    int32_t &loop = e->innerResult.status;
    const int32_t before = loop;
    const bool scaleWarn = rt.scaleWarn, powerWarn = rt.powerWarn;
    if (start) std::memcpy(start, e->coefficients, sizeof(double) * rt.P);
    coefficientsFromWorkingModel(e, K);
    familyStep(rt, family);
    double obj = penalizedObjective(e);
    for (int32_t h = 0; start && before == kRunning && loop == kLoglikFailed && h < kHalvings;
         ++h) {
        loop = kRunning;
        for (int32_t k = 0; k < K; ++k) e->coefficients[k] = 0.5 * (e->coefficients[k] + start[k]);
        for (int32_t k = K; k < rt.P; ++k) e->coefficients[k] = start[k];
        rt.scaleWarn = scaleWarn;
        rt.powerWarn = powerWarn;
        familyStep(rt, family);
        obj = penalizedObjective(e);
    }
    return obj;
}

// Rounds of the end probes of a converged loop, and the share of the criterion by which an
// end reached from a probe must be lower than the one it left.
constexpr int32_t kEndProbeRounds = 3;
constexpr double kProbeKeep = 1e-7;

// The probes of the outer route's search end (qvaddSmoothProbeEnd) on the working criterion
// where a converged loop ends: true, with e->rho at the lowest probe, when one is lower than
// the end; else the criterion is evaluated at the end again, which leaves the working
// model's state as the search left it.
bool probeLoopEnd(QVADDEngine *e, int32_t M) {
    const PoolArray block(e->workPool, 2 * M);
    if (!block.data) return false;
    double *end = block.data, *best = block.data + M;
    const bool found = qvaddSmoothProbeEnd(e, M, nullptr, end, best);
    if (found) {
        std::memcpy(e->rho, best, sizeof(double) * M);
    } else {
        std::memcpy(e->rhoEvaluated, e->rho, sizeof(double) * M);
        (void)e->critObjective(e);
    }
    return found;
}

// The loop, to its own end (its status in innerResult.status): QV_OK, or the status of a
// failed working pass. A loop that converges with the smoothing parameters searched probes
// the working criterion around the end (the same basins and plateaus as the criterion it
// stands for; for a normal response under the identity link it is that criterion), and where
// a probe is lower it goes on from there, at most kEndProbeRounds times.
QVStatus runLoop(Route &rt, Path path, int32_t M, QVADDPerfStop &stop) {
    QVADDEngine *e = rt.e;
    const int32_t K = rt.K;
    int32_t &loop = e->innerResult.status;
    Plateau plateau;
    // The end probes: their rounds, and the end (log smoothing parameters, then the
    // parameters) and criterion that the last probe left, while the loop goes on from it.
    int32_t probeRounds = 0;
    const PoolArray kept(e->workPool, M + rt.P);
    double keptValue = qvMissing();
    bool holding = false;
    // The loop's step: the log smoothing parameters and the log family parameters where the
    // last iteration left them.
    const int32_t F = rt.P - K;
    double *before = nullptr;
    if (path == Path::Search)
        before = qvaddPoolArray<double>(e->workPool, 2 * static_cast<int64_t>(M) + F);
    // After them, which terms the last search left on their plateau.
    if (before) plateau.flat = before + M + F;
    // The iteration's starting coefficients and family parameters (none without memory: no
    // halving then).
    const PoolArray start(e->workPool, rt.P);
    for (;;) {
        if (before) {
            std::memcpy(before, e->rho, sizeof(double) * M);
            std::memcpy(before + M, e->coefficients + K, sizeof(double) * F);
        }
        const QVStatus s = timedTask(e, rt.crossTask);
        if (s != QV_OK) {
            if (path == Path::Search) qvaddMessageIssue(e, QVADD_SEV_ERROR, kMsgWorkingPass);
            qvaddPoolRelease(e->workPool, before);
            return s;
        }
        // The smoothing parameters, or the penalized inverse at the fixed ones.
        if (path == Path::Search) {
            searchSmoothing(e, M, plateau, before != nullptr);
        } else {
            if (qvaddPenalizedHessian(e, K) != 0) loop = kSearchFailed;
            qvaddPenalizedInverse(e, K);
        }
        double obj = takeStep(rt, start.data, [&] {
            if (path == Path::Search)
                return loopFamilyFit(e, e->distCode == QVADD_DIST_TWEEDIE ? 0 : 1);
            return byMoments(e) ? qvaddDispersion(e) : qvaddFitFamilyParms(e, 0);
        });
        if (!qvIsMissing(obj)) obj += rt.level;
        ++e->innerResult.iterations;
        e->iterCount = e->innerResult.iterations;
        if (loop != kRunning) break;
        loop = qvaddPerfStopTest(&stop, obj, e->innerResult.iterations);
        // Whether a search moves a term along its plateau follows the last digits of the
        // sums, and such a move changes the objective by more than its tolerance: with a term
        // there, the objective's test was met or missed by the thread count, while the
        // working model still moved. There the loop also waits for the working model to
        // settle.
        if (plateau.on)
            loop = qvaddPerfSettledStop(&stop, loop, obj, plateau.last, plateau.start,
                                        plateau.dfTerm, e->innerResult.iterations);
        plateau.last = plateau.end;
        if (before)
            loop = qvaddPerfStepStop(&stop, loop, obj, loopStep(e, M, F, before, plateau.flat),
                                     kStepTol, e->innerResult.iterations);
        if ((loop == kAbsMet || loop == kRelMet) && path == Path::Search && kept.data) {
            // The end is the loop's fixed point, and the criterion where its last search ended
            // is the fit's. An end reached from a probe is kept only when it is lower than the
            // end the probe left; else the loop goes back there and probes no more.
            const double v = plateau.end;
            const bool higher = holding && !(v < keptValue - kProbeKeep * std::fabs(keptValue));
            holding = false;
            if (higher) {
                std::memcpy(e->rho, kept.data, sizeof(double) * M);
                std::memcpy(e->coefficients, kept.data + M, sizeof(double) * rt.P);
                probeRounds = kEndProbeRounds;
                stop.prev = obj;
                loop = kRunning;
            } else if (probeRounds < kEndProbeRounds && !qvIsMissing(v)) {
                std::memcpy(kept.data, e->rho, sizeof(double) * M);
                std::memcpy(kept.data + M, e->coefficients, sizeof(double) * rt.P);
                if (probeLoopEnd(e, M)) {
                    holding = true;
                    keptValue = v;
                    ++probeRounds;
                    stop.prev = obj;
                    loop = kRunning;
                }
            }
        }
        if (loop != kRunning) break;
    }
    qvaddPoolRelease(e->workPool, before);
    return QV_OK;
}

// After the loop: its status, the bound notes, and the final family fits with the Hessian.
void afterLoop(Route &rt, Path path, int32_t M) {
    QVADDEngine *e = rt.e;
    e->critShift = 0.0;
    if (M > 0) e->fitOptStatus = e->innerResult.status;
    if (path == Path::Search) qvaddSmoothBoundsReport(e);
    if (path == Path::Search && e->distCode == QVADD_DIST_TWEEDIE &&
        (e->tweedieEstScale || e->tweedieEstPower))
        finalFamilyFit(rt);
    if (path == Path::FamilyLoop && timedTask(e, rt.crossTask) == QV_OK &&
        e->critObjective(e) == 0) {
        coefficientsFromWorkingModel(e, rt.K);
        if (rt.E || e->tweedieEstPower) finalFamilyFit(rt);
    }
}

// Path Single: one inner fit, with the log-likelihood constant out of its deviance. QV_OK, or the
// status for failureExit.
QVStatus fitOnce(Route &rt) {
    QVADDEngine *e = rt.e;
    std::memset(&e->innerResult, 0, sizeof e->innerResult);
    QVADDWorkerResult *r0 = e->workers ? e->workers[0].result : nullptr;
    const double llConst = r0 ? r0->llConst : 0.0;
    if (r0) r0->llConst = 0.0;
    const int32_t inner = qvaddFitInner(e, 0);
    r0 = e->workers ? e->workers[0].result : nullptr;
    if (r0) r0->llConst = llConst;
    if (inner == QVADD_STATUS_RESOURCE) return QVADD_STATUS_RESOURCE;
    if (inner == 0) {
        familyStep(rt, [&] { return loopFamilyFit(e, 1); });
        e->objScale = 1.0;
        if (timedTask(e, QVADD_TASK_OBJECTIVE) != QV_OK) e->innerResult.status = kLoglikFailed;
        const QVStatus s = timedTask(e, rt.crossTask);
        if (s != QV_OK) return s;
        if (!makeSweep(e, rt.K)) return QVADD_STATUS_RESOURCE;
        (void)e->critObjective(e);
    }
    return QV_OK;
}

// The end of every path: the notes, the history and convergence tables, the summary, the
// statistics and the tests.
QVStatus finishFit(Route &rt, int32_t M) {
    QVADDEngine *e = rt.e;
    if (rt.scaleWarn) qvaddMessageIssue(e, QVADD_SEV_NOTE, QVADD_MSG_SCALE_RESET);
    // A power that could not be fitted is no estimate: the fit has not converged (the
    // convergence table says why).
    if (rt.powerWarn) {
        e->fitOptStatus = QVADD_PERF_POWER_FAILED;
        // The family covariance belongs to no fit of the power: no standard errors.
        e->familyHessOut = nullptr;
        if (e->noTables) {
            qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_POWER_RESET);
            e->status = std::max(e->status, QVADD_SEV_ERROR);
        }
    }
    if (e->coefLower && e->coefUpper)
        qvaddFamilyBoundsReport(e, e->coefLower + rt.K, e->coefUpper + rt.K);
    if (!e->noTables) {
        if ((e->flags & QVADD_OPT_HISTORIES) && e->smoothHist) {
            qvaddResultHandOver(e, QVADD_RESULT_ITERATION_HIST, e->smoothHist);
            qvaddTableRelease(e, &e->smoothHist);
        }
        QVTable *convergence = M == 0 && !rt.powerWarn ? qvaddTableConvergenceStatus(e)
                                                       : qvaddTableConvergenceStatusPerf(e);
        if (convergence) {
            qvaddResultHandOver(e, QVADD_RESULT_CONVERGENCE, convergence);
            qvaddTableRelease(e, &convergence);
        }
    }
    // The summary, the statistics and the tests fail for want of memory, or the summary with a
    // term's degrees of freedom outside their range (fitStatus then holds the message).
    int32_t summary = qvaddSmoothingSummary(e);
    if (summary == 0) summary = qvaddFitStatistics(e);
    if (summary == QVADD_SUMMARY_EDF_OUTSIDE) {
        destroySweep(e);
        return static_cast<QVStatus>(e->fitStatus);
    }
    if (summary != 0) return failureExit(e, QV_OK);
    const int32_t tests = qvaddTestSmooths(e);
    if (tests == QVADD_SUMMARY_NO_MEMORY) return failureExit(e, QV_OK);
    destroySweep(e);
    return static_cast<QVStatus>(tests);
}

} // namespace

QVStatus qvaddFitPerformance(QVADDEngine *e) {
    if (!e) return QVADD_STATUS_RESOURCE;
    if (e->termCount > 0 && !e->terms) return failureExit(e, QV_OK);
    // Every smoothing parameter given and no family parameter to iterate for: the fit is one
    // penalized fit, the outer route's, run to convergence, and its criterion is that of the
    // refitted model it returns (the working model's criterion, which the loop's searches
    // minimize, says nothing of a fit without a search). Tweedie fits stay here.
    if (pathOf(e, e->nSmoothEst) == Path::Single && e->distCode != QVADD_DIST_TWEEDIE) {
        e->fitRoute = 0;
        const QVStatus s = qvaddFitOuter(e);
        e->fitRoute = 1;
        return s;
    }
    e->smoothAtBound = 0;
    e->familyAtBound = 0;
    // Poisson under the identity link: the loop's objective passes count the counts of 0 whose
    // means it puts at the bound 0 (within the barrier's floor).
    if (e->distCode == QVADD_DIST_POISSON && e->linkCode == QVADD_LINK_IDENTITY)
        e->zeroFloor = qvaddZeroBarrierFloor(e);
    Route rt{e};
    rt.crossTask = e->nParmActive == 1 ? QVADD_TASK_CROSS_WORK_A : QVADD_TASK_CROSS_WORK_B;
    QVADDPerfStop stop;
    qvaddPerfStopInit(&stop, e);
    // The jump area of the abort points.
    if (!e->jumpArea) {
        e->jumpArea = qvaddPoolZero(e->pool, QVADD_JUMP_AREA_BYTES);
        if (!e->jumpArea) return failureExit(e, QV_OK);
    }
    markUnpenalized(e);
    rt.K = keptColumns(e);
    e->nCoef = rt.K;
    setDispersion(rt);
    e->objScale = -1.0 / e->nObs;
    if (!allocParameters(e, rt.K, rt.P)) return failureExit(e, QV_OK);
    if (e->distCode == QVADD_DIST_TWEEDIE) e->tweedieExact = 1;
    qvaddDispersionFloor(e);
    const int32_t powerAt = qvaddFamilyParmBounds(e, rt.K, rt.P, e->coefLower, e->coefUpper);
    qvaddArmWorkingCriterion(e);
    const int32_t M = e->nSmoothEst;
    e->nSmooth = M;
    QVStatus s = qvaddRunTask16(e);
    if (s != QV_OK) return failureExit(e, s);
    {
        // The Tweedie constant's pass counts the zero responses, whose mass has no units.
        const QVADDWorkerResult *r0 = e->workers ? e->workers[0].result : nullptr;
        const double zeros = e->distCode == QVADD_DIST_TWEEDIE && r0 ? r0->llConst : 0.0;
        rt.level = qvaddUnitsLevel(e, e->nObs - zeros);
    }

    const Path path = pathOf(e, M);
    if (path != Path::Single) {
        if (!prepareLoop(rt, path, M, powerAt)) return failureExit(e, QV_OK);
        s = runLoop(rt, path, M, stop);
        if (s != QV_OK) return failureExit(e, s);
        afterLoop(rt, path, M);
        // Means of counts of 0 at the bound 0: the working weights 1/mu of those rows have no
        // limit, and with the counts of 0 at a floor t (the outer route's barrier) the
        // iteration does not settle once t is small (mgcv's performance iteration too): the
        // criterion of its working models there is not the fit's. Refused.
        if (e->zeroEndRows > 0.0) {
            qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_PERF_ZERO_BOUND, e->zeroEndRows);
            return failureExit(e, static_cast<QVStatus>(QVADD_MSG_PERF_ZERO_BOUND));
        }
    } else {
        s = fitOnce(rt);
        if (s != QV_OK) return failureExit(e, s);
    }
    e->rhoEvaluated = nullptr;
    return finishFit(rt, M);
}
