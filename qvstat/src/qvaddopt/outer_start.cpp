// Start values and bounds of the outer search: from the term records when every estimated
// term has a usable start, else from a search over the missing ones, else from the
// closed-form rule on the diagonals of the cross products and penalties.
//
// Source: Wood (2004), J. Amer. Statist. Assoc. 99(467), 673-686 (initial smoothing parameters
// from the balance of the penalty and data diagonals).
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qvadd_basis.h"
#include "qvadd_fit.h"
#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvadd_inner.h"
#include "qvadd_messages.h"
#include "qvadd_outer.h"
#include "qvadd_perf.h"
#include "qvmat_packed.h"

namespace {

// Cube root of DBL_MAX: above it a midpoint start would leave the derivatives' range.
constexpr double kStartCap = 5.643803094122288e+102;

inline int64_t diagAt(int64_t i) { return i * (i + 3) / 2; }

struct Bounds {
    double lower, upper;
    bool upperGiven;
};

Bounds boundsOf(const QVADDTerm &t) {
    Bounds b;
    b.lower = qvIsMissing(t.lowerLambda) ? 0.0 : t.lowerLambda;
    b.upperGiven = !qvIsMissing(t.upperLambda);
    b.upper = b.upperGiven ? t.upperLambda : DBL_MAX;
    return b;
}

// The start lambda as the search and the rule take it: outside the bounds it is replaced.
double bounded(double lambda, const Bounds &b) {
    if (lambda < b.lower || lambda > b.upper)
        return qvaddOuterBoundedStart(b.lower, b.upper, b.upperGiven);
    return lambda;
}

// Shift of estimated term j (its log penalty scale), 0 without scales.
double shiftOf(const QVADDEngine *e, int32_t j) { return e->rhoShift ? e->rhoShift[j] : 0.0; }

void put(double lambda, const Bounds &b, double shift, double *rho, double *lower, double *upper,
         int32_t j) {
    const QVADDSearchRange r = qvaddSearchRange(lambda, b.lower, b.upper, shift);
    rho[j] = r.x;
    lower[j] = r.lower;
    upper[j] = r.upper;
}

// Penalized columns of a term for the rule: all columns after its unpenalized ones.
int32_t penalizedCols(const QVADDSplineBasis &b) { return b.nCols - b.nNull + 1; }

// The rule's lambda for one term: sum d / sum s, then powers of ten until
// e = sum d_i / (d_i + lambda s_i) is at least n/2 for the first time on the way down. d and
// s hold the kept columns' diagonals. NaN when the sums are not positive and finite or the
// sequence leaves the range of doubles.
double ruleLambda(const double *d, double *s, int32_t n) {
    double sd = 0.0, ss = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        sd += d[i];
        ss += s[i];
    }
    if (!(sd > 0.0) || !(ss > 0.0) || !std::isfinite(sd) || !std::isfinite(ss)) return NAN;
    double lambda = sd / ss;
    for (int32_t i = 0; i < n; ++i) s[i] *= lambda;
    const double half = 0.5 * n;
    auto edf = [&] {
        double e = 0.0;
        for (int32_t i = 0; i < n; ++i) e += d[i] / (d[i] + s[i]);
        return e;
    };
    // Each loop crosses the range of doubles at most once (about 630 powers of ten).
    int guard = 0;
    for (double e = edf(); e > half && guard < 700; e = edf(), ++guard) {
        lambda *= 10.0;
        for (int32_t i = 0; i < n; ++i) s[i] *= 10.0;
    }
    for (double e = edf(); e < half && guard < 1400; e = edf(), ++guard) {
        lambda *= 0.1;
        for (int32_t i = 0; i < n; ++i) s[i] *= 0.1;
    }
    if (guard >= 1400 || !(lambda > 0.0) || !std::isfinite(lambda)) return NAN;
    return lambda;
}

} // namespace

namespace {

// The fields of the outer search that the start search borrows, put back on every way out.
struct SearchFields {
    int32_t nSmooth, critInForce;
    QVADDCriterionFn value, gradient, hessian;
    double criterionValue;
    double *rho, *rhoLower, *rhoUpper, *rhoEvaluated, *rhoShift, *critGradOut, *critHessOut;
    uint64_t rhoCount, rhoPacked;
    QVTable *smoothHist;

    explicit SearchFields(const QVADDEngine *e)
        : nSmooth(e->nSmooth), critInForce(e->critInForce), value(e->critObjective),
          gradient(e->critGradient), hessian(e->critHessian), criterionValue(e->criterionValue),
          rho(e->rho), rhoLower(e->rhoLower), rhoUpper(e->rhoUpper), rhoEvaluated(e->rhoEvaluated),
          rhoShift(e->rhoShift), critGradOut(e->critGradOut), critHessOut(e->critHessOut),
          rhoCount(e->rhoCount), rhoPacked(e->rhoPacked), smoothHist(e->smoothHist) {}
    void restore(QVADDEngine *e) const {
        e->nSmooth = nSmooth;
        e->critInForce = critInForce;
        e->critObjective = value;
        e->critGradient = gradient;
        e->critHessian = hessian;
        e->criterionValue = criterionValue;
        e->rho = rho;
        e->rhoLower = rhoLower;
        e->rhoUpper = rhoUpper;
        e->rhoEvaluated = rhoEvaluated;
        e->rhoShift = rhoShift;
        e->critGradOut = critGradOut;
        e->critHessOut = critHessOut;
        e->rhoCount = rhoCount;
        e->rhoPacked = rhoPacked;
        e->smoothHist = smoothHist;
    }
};

// The working model's cross products at the intercept-only start (tasks 21/22, kept layout);
// a failed pass is not reported.
void workingAtStart(QVADDEngine *e) {
    qvaddInterceptStart(e, e->nCoef < e->nParms && e->distCode == QVADD_DIST_NEG_BIN ? 1 : 0);
    (void)qvaddInnerPass(e,
                         e->nParmActive == 1 ? QVADD_TASK_CROSS_WORK_A : QVADD_TASK_CROSS_WORK_B);
}

// Marks of the terms during the search.
constexpr int32_t kSearched = 0;
constexpr int32_t kNotEstimated = 1;
constexpr int32_t kHeld = 2;

QVStatus searchStarts(QVADDEngine *e, double *rho, double *lower, double *upper, int32_t m,
                      int32_t *layout, bool working) {
    QVPool *wp = e->workPool;
    const int32_t T = e->termCount;
    const int32_t K = e->nCoef;
    // The search's point, bounds and shifts, and a mark per term.
    double *block = qvaddPoolArray<double>(wp, 4 * static_cast<int64_t>(m));
    int32_t *mark = qvaddPoolArray<int32_t>(wp, T > 0 ? T : 1);
    if (!block || !mark) {
        qvaddPoolRelease(wp, block);
        qvaddPoolRelease(wp, mark);
        return static_cast<QVStatus>(QV_ERR_MEMORY);
    }
    double *rhoS = block, *lowS = block + m, *upS = block + 2 * m, *shiftS = block + 3 * m;

    // Terms with a usable start are held there; the others are searched. Without a start
    // a searched term starts at its penalty scale (relative lambda 1, the point 0).
    for (int32_t t = 0, i = 0, j = 0; t < T; ++t) {
        QVADDTerm &term = e->terms[t];
        if (!qvaddOuterEstimated(term)) {
            mark[t] = kNotEstimated;
            continue;
        }
        const double shift = shiftOf(e, i++);
        if (qvaddOuterStartUsable(term)) {
            mark[t] = kHeld;
            term.fixedLambda = term.startLambda;
            continue;
        }
        mark[t] = kSearched;
        const Bounds b = boundsOf(term);
        shiftS[j] = shift;
        const bool noStart = qvIsMissing(term.startLambda);
        const double start = noStart ? qvaddSafeExp(shift) : term.startLambda;
        const double lambda = bounded(start, b);
        put(lambda, b, shift, rhoS, lowS, upS, j);
        if (noStart && lambda == start) rhoS[j] = std::min(std::max(0.0, lowS[j]), upS[j]);
        ++j;
    }

    // The search fields become the search's.
    const SearchFields saved(e);
    const double *mainShift = e->rhoShift;
    e->nSmooth = m;
    e->rho = rhoS;
    e->rhoLower = lowS;
    e->rhoUpper = upS;
    e->rhoShift = e->rhoShift ? shiftS : nullptr;
    e->rhoEvaluated = nullptr;
    e->rhoCount = static_cast<uint64_t>(m);
    e->rhoPacked = static_cast<uint64_t>(m) * (m + 1) / 2;
    e->criterionValue = qvMissing();

    auto undo = [&](QVStatus status) {
        for (int32_t t = 0; t < T; ++t)
            if (mark[t] == kHeld) e->terms[t].fixedLambda = qvMissing();
        saved.restore(e);
        qvaddPoolRelease(wp, e->work);
        e->workSize = 0;
        qvaddInnerSweepRelease(e);
        qvaddPoolRelease(wp, block);
        qvaddPoolRelease(wp, mark);
        return status;
    };

    // Working storage of the criteria.
    if (!e->coefficients)
        e->coefficients = qvaddPoolArray<double>(wp, e->nParms > 0 ? e->nParms : 1);
    const int64_t aug = static_cast<int64_t>(K + 1) * (K + 2) / 2;
    if (!e->penHess) e->penHess = qvaddPoolArray<double>(wp, aug);
    if (!e->pivotFlags) e->pivotFlags = qvaddPoolArray<char>(wp, K + 1);
    if (!e->coefficients || !e->penHess || !e->pivotFlags) return undo(-1);
    if (qvaddInnerSweepEnsure(e, K + 1) != QV_OK) return undo(-1);
    qvaddPoolRelease(wp, e->work);
    e->workSize = 8 * static_cast<uint64_t>(K) + static_cast<uint64_t>(K) * (K + 1) / 2 +
                  static_cast<uint64_t>(m);
    e->work = qvaddPoolArray<double>(wp, static_cast<int64_t>(e->workSize));
    if (!e->work) return undo(-1);

    // The working model at the intercept-only start (already there when the scales of the
    // search were taken from it).
    if (!working) workingAtStart(e);
    if (layout) *layout = QVADD_LAYOUT_KEPT;
    // With the scales of the search, a term without a start starts where the closed-form rule
    // puts it (about half its degrees of freedom): at its penalty scale itself a weak term can
    // lie where the criterion is flat, at its null space.
    if (e->rhoShift && qvaddOuterFallbackStart(e, rhoS, lowS, upS, QVADD_LAYOUT_KEPT) != QV_OK)
        return undo(-1);

    // The optimizer, without an iteration callback (no history).
    QVOptimizer *o = qvaddOptimizerEnsure(e, QVADD_OPT_SMOOTH);
    if (!o || !o->ops || !o->callbacks || !o->options) return undo(-1);
    std::memset(&e->smoothResult, 0, sizeof e->smoothResult);
    const auto arm = [&] {
        qvaddCriterionSearchArm(e, o, m, rhoS, lowS, upS, true, nullptr);
        if (o->ops->qvOptimizerApplyOptions) o->ops->qvOptimizerApplyOptions(o);
    };
    arm();

    // The working model's criterion; by default UBRE also for the negative binomial.
    qvaddArmWorkingCriterion(e);

    // 10, 11. Derivatives at the start when asked, then the run.
    if (e->startDerivs) qvaddOptimizerEvalAtSolution(e, o, &e->smoothResult);
    const auto run = [&] {
        return qvaddWithInterrupt(e, false, [&] { return qvaddOptimizerRun(o); });
    };
    // One run: it starts at the closed-form rule, which a second start would only repeat.
    const auto status = static_cast<int32_t>(run());
    e->smoothResult.status = status;
    e->smoothResult.convValue =
        status >= 1 && status <= 9 ? qvaddOptimizerCriterion(o, status) : qvMissing();
    // A technique that is not available or a missing run operation is a failed run too.
    const QVStatus result =
        status < 0 || status == QVADD_OPT_NO_TECHNIQUE || status == QVADD_OPT_NO_OPERATION ? -1 : 0;

    // The search's objects go.
    if (o->ops->qvOptimizerDestroy) o->ops->qvOptimizerDestroy(&e->optimizers[QVADD_OPT_SMOOTH]);
    e->optimizers[QVADD_OPT_SMOOTH] = nullptr;

    // The caller's arrays: held terms at their start, searched ones at the final point.
    for (int32_t t = 0, j = 0, k = 0; t < T; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (mark[t] == kNotEstimated) continue;
        if (mark[t] == kHeld) {
            put(term.startLambda, boundsOf(term), mainShift ? mainShift[j] : 0.0, rho, lower, upper,
                j);
            ++j;
        } else {
            rho[j] = rhoS[k];
            lower[j] = lowS[k];
            upper[j] = upS[k];
            ++j;
            ++k;
        }
    }
    return undo(result);
}

} // namespace

void qvaddOptimizerEvalAtSolution(QVADDEngine *e, QVOptimizer *o, QVOptResult *record) {
    if (!e || !o || !o->ops || !o->options || !o->callbacks) return;
    QVOptResult kept{};
    if (record) kept = *record;
    const int32_t n = o->options->n;
    if (n <= 0) return;
    QVPool *wp = e->workPool;
    double *g = qvaddPoolArray<double>(wp, n);
    if (!g) return;
    if (!o->ops->qvOptimizerSolution || o->ops->qvOptimizerSolution(o) != 0)
        return qvaddPoolRelease(wp, g);
    if (o->point && o->point->gradient)
        std::memcpy(g, o->point->gradient, sizeof(double) * static_cast<size_t>(n));
    if (!o->callbacks->gradient || o->callbacks->gradient(o) != 0) return qvaddPoolRelease(wp, g);
    const int64_t np = static_cast<int64_t>(n) * (n + 1) / 2;
    double *h = qvaddPoolArray<double>(wp, np);
    bool ok = h && o->ops->qvOptimizerHessianAt && o->ops->qvOptimizerHessianAt(o) == 0;
    if (ok && o->hessian && o->hessian->packed)
        std::memcpy(h, o->hessian->packed, sizeof(double) * static_cast<size_t>(np));
    ok = ok && o->callbacks->hessian && o->callbacks->hessian(o) == 0;
    qvaddPoolRelease(wp, g);
    qvaddPoolRelease(wp, h);
    if (ok && record) *record = kept;
}

bool qvaddOuterEstimated(const QVADDTerm &t) {
    return t.basisDim != 0 && qvIsMissing(t.fixedLambda) && t.basis && !t.basis->skipped;
}

bool qvaddOuterStartUsable(const QVADDTerm &t) {
    const double s = t.startLambda;
    if (qvIsMissing(s) || s != s) return false;
    if (!qvIsMissing(t.lowerLambda) && s < t.lowerLambda) return false;
    if (!qvIsMissing(t.upperLambda) && s > t.upperLambda) return false;
    return true;
}

double qvaddOuterBoundedStart(double lower, double upper, bool upperGiven) {
    if (!upperGiven) return 10.0 * lower;
    if (upper >= kStartCap) return 0.5 * (lower + kStartCap);
    return 0.5 * (lower + upper);
}

namespace {

// Calls f(term, j, d, s, n) for every estimated term j (in rho order) with the diagonals of its
// penalized kept columns in worker 0's packed cross products (`layout`) in d and of its
// penalty in s (n of each; n = 0 when they cannot be had). False without scratch.
template <class F> bool diagonalWalk(QVADDEngine *e, int32_t layout, F &&f) {
    int32_t w = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (qvaddOuterEstimated(term)) w = std::max(w, penalizedCols(*term.basis));
    }
    double *scratch =
        w > 0 ? qvaddPoolArray<double>(e->workPool, 2 * static_cast<int64_t>(w)) : nullptr;
    if (w > 0 && !scratch) return false;
    double *d = scratch;
    double *s = scratch + w;

    const QVADDWorkerResult *res = e->workers ? e->workers[0].result : nullptr;
    const double *packed = res ? res->packed : nullptr;
    const uint64_t cap = res ? res->packedCap : 0;
    const char *mask = e->colMask;
    const int32_t nCols = e->nCols;
    // Full column of the cursor and, for the kept layout, the kept columns before it.
    int64_t full = e->nParmCols;
    int64_t kept = e->nParmActive;
    int32_t j = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (term.basisDim == 0) continue;
        const QVADDSplineBasis *b = term.basis;
        const int32_t q = b ? b->nCols : 0;
        if (qvaddOuterEstimated(term)) {
            const double *P = b->fullPenalty ? b->fullPenalty : b->usedPenalty;
            const int32_t np = penalizedCols(*b);
            int32_t n = 0;
            bool ok = packed && P && np > 0;
            int64_t keptHere = kept;
            for (int32_t c = 0; ok && c < q; ++c) {
                const int64_t col = full + c;
                const bool isKept = !mask || col >= nCols || mask[col] == '1';
                const int32_t i = c - (b->nNull - 1); // penalized index
                if (isKept && i >= 0 && i < np) {
                    const int64_t at = layout == QVADD_LAYOUT_KEPT ? keptHere : col;
                    if (static_cast<uint64_t>(diagAt(at)) >= cap) {
                        ok = false;
                        break;
                    }
                    d[n] = packed[diagAt(at)];
                    s[n] = P[diagAt(i)];
                    ++n;
                }
                if (isKept) ++keptHere;
            }
            f(term, j++, d, s, ok ? n : 0);
        }
        // Kept columns of this term, in column order.
        for (int32_t c = 0; c < q; ++c) {
            const int64_t col = full + c;
            if (!mask || col >= nCols || mask[col] == '1') ++kept;
        }
        full += q;
    }
    qvaddPoolRelease(e->workPool, scratch);
    return true;
}

} // namespace

QVStatus qvaddOuterFallbackStart(QVADDEngine *e, double *rho, double *lower, double *upper,
                                 int32_t layout) {
    if (!e || (e->termCount > 0 && !e->terms)) return QVADD_STATUS_RESOURCE;
    const bool ok = diagonalWalk(
        e, layout, [&](const QVADDTerm &term, int32_t j, const double *d, double *s, int32_t n) {
            const Bounds bd = boundsOf(term);
            double lambda = term.startLambda;
            if (qvIsMissing(lambda)) {
                lambda = n > 0 ? ruleLambda(d, s, n) : NAN;
                // No usable diagonals: lambda 1 within the bounds.
                if (lambda != lambda) lambda = std::min(std::max(1.0, bd.lower), bd.upper);
            }
            put(bounded(lambda, bd), bd, shiftOf(e, j), rho, lower, upper, j);
        });
    return ok ? QV_OK : QVADD_STATUS_RESOURCE;
}

void qvaddSearchScales(QVADDEngine *e, double *shift, int32_t layout) {
    if (!e || !shift || (e->termCount > 0 && !e->terms)) return;
    int32_t m = 0;
    for (int32_t t = 0; t < e->termCount; ++t) m += qvaddOuterEstimated(e->terms[t]);
    for (int32_t j = 0; j < m; ++j) shift[j] = 0.0;
    (void)diagonalWalk(
        e, layout, [&](const QVADDTerm &, int32_t j, const double *d, const double *s, int32_t n) {
            double sd = 0.0, ss = 0.0;
            for (int32_t i = 0; i < n; ++i) {
                sd += d[i];
                ss += s[i];
            }
            const double kappa = sd / ss;
            if (n > 0 && sd > 0.0 && ss > 0.0 && std::isfinite(sd) && std::isfinite(ss) &&
                kappa > 0.0 && std::isfinite(kappa))
                shift[j] = std::log(kappa);
        });
}

QVADDSearchRange qvaddSearchRange(double lambda, double lower, double upper, double shift) {
    QVADDSearchRange r;
    r.lower = !qvIsMissing(lower) && lower > 0.0 ? std::log(lower) - shift : QVADD_RHO_FLOOR;
    if (qvIsMissing(upper) || upper >= DBL_MAX)
        r.upper = QVADD_LOG_DBL_MAX - shift;
    else
        r.upper = upper > 0.0 ? std::log(upper) - shift : r.lower;
    r.x = !qvIsMissing(lambda) && lambda > 0.0 ? std::log(lambda) - shift : r.lower;
    r.x = std::min(std::max(r.x, r.lower), std::max(r.lower, r.upper));
    return r;
}

QVStatus qvaddOuterStart(QVADDEngine *e, double *rho, double *lower, double *upper, int32_t *layout,
                         double *rule) {
    if (layout) *layout = QVADD_LAYOUT_FULL;
    if (!e || !rho || !lower || !upper || (e->termCount > 0 && !e->terms)) return -1;
    int32_t usable = 0, missing = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (!qvaddOuterEstimated(term)) continue;
        if (qvaddOuterStartUsable(term))
            ++usable;
        else
            ++missing;
    }
    for (int32_t j = 0; rule && j < usable + missing; ++j) rule[j] = qvMissing();
    // The scales of the search (rhoShift, when the caller gave it room) from the working
    // model at the intercept-only start.
    bool working = false;
    if (e->rhoShift && usable + missing > 0) {
        if (!e->coefficients)
            e->coefficients = qvaddPoolArray<double>(e->workPool, e->nParms > 0 ? e->nParms : 1);
        if (e->coefficients) {
            workingAtStart(e);
            qvaddSearchScales(e, e->rhoShift, QVADD_LAYOUT_KEPT);
            if (layout) *layout = QVADD_LAYOUT_KEPT;
            working = true;
        } else {
            for (int32_t j = 0; j < usable + missing; ++j) e->rhoShift[j] = 0.0;
        }
    }
    if (missing == 0) {
        int32_t j = 0;
        for (int32_t t = 0; t < e->termCount; ++t) {
            const QVADDTerm &term = e->terms[t];
            if (qvaddOuterEstimated(term)) {
                put(term.startLambda, boundsOf(term), shiftOf(e, j), rho, lower, upper, j);
                ++j;
            }
        }
        return QV_OK;
    }
    // The closed-form start on the working model that the start search begins from (the
    // bounds it writes are written again below).
    if (rule && working &&
        qvaddOuterFallbackStart(e, rule, lower, upper, QVADD_LAYOUT_KEPT) != QV_OK)
        for (int32_t j = 0; j < usable + missing; ++j) rule[j] = qvMissing();
    return searchStarts(e, rho, lower, upper, missing, layout, working);
}
