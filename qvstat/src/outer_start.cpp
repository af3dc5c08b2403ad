// Start values and bounds of the outer search: from the term records when every estimated
// term has a usable start, else from a search over the missing ones, else from the
// closed-form rule on the diagonals of the cross products and penalties.
#include <cfloat>
#include <cmath>

#include "qvadd_fit.h"
#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvadd_outer.h"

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

void put(double lambda, const Bounds &b, double *rho, double *lower, double *upper, int32_t j) {
    rho[j] = qvaddSafeLog(lambda);
    lower[j] = qvaddSafeLog(b.lower);
    upper[j] = qvaddSafeLog(b.upper);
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

QVStatus qvaddOuterFallbackStart(QVADDEngine *e, double *rho, double *lower, double *upper,
                                 int32_t layout) {
    if (!e || (e->termCount > 0 && !e->terms)) return QVADD_STATUS_RESOURCE;
    int32_t w = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (qvaddOuterEstimated(term)) w = std::max(w, penalizedCols(*term.basis));
    }
    double *scratch =
        w > 0 ? qvaddPoolArray<double>(e->workPool, 2 * static_cast<int64_t>(w)) : nullptr;
    if (w > 0 && !scratch) return QVADD_STATUS_RESOURCE;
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
            const Bounds bd = boundsOf(term);
            double lambda = term.startLambda;
            if (qvIsMissing(lambda)) {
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
                lambda = ok && n > 0 ? ruleLambda(d, s, n) : NAN;
                // No usable diagonals: lambda 1 within the bounds.
                if (lambda != lambda) lambda = std::min(std::max(1.0, bd.lower), bd.upper);
            }
            put(bounded(lambda, bd), bd, rho, lower, upper, j++);
        }
        // Kept columns of this term, in column order.
        for (int32_t c = 0; c < q; ++c) {
            const int64_t col = full + c;
            if (!mask || col >= nCols || mask[col] == '1') ++kept;
        }
        full += q;
    }
    qvaddPoolRelease(e->workPool, scratch);
    return QV_OK;
}

QVStatus qvaddOuterStart(QVADDEngine *e, double *rho, double *lower, double *upper,
                         int32_t *layout) {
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
    if (missing == 0) {
        int32_t j = 0;
        for (int32_t t = 0; t < e->termCount; ++t) {
            const QVADDTerm &term = e->terms[t];
            if (qvaddOuterEstimated(term))
                put(term.startLambda, boundsOf(term), rho, lower, upper, j++);
        }
        return QV_OK;
    }
    // The search over the missing starts runs on the working model of the performance
    // criteria; without it the caller's rule fills every start.
    return -1;
}
