// Series for the standardised Tweedie density f(1; 1, xi): the W series for 1 < p < 2 and
// the V series for p > 2. Both are summed in log form from their largest term outwards
// until the terms fall below a relative cut, so that nothing overflows or underflows for
// large or small xi.
//
// Source: Dunn and Smyth (2005), "Series evaluation of Tweedie exponential dispersion model
// densities", Statistics and Computing 15(4), 267-280 (the W and V series and the summation
// from the largest term).
#include <cmath>
#include <cstdint>

#include "families/tw_internal.h"
#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvsf.h"

namespace {

constexpr double kDefaultCut = -36.7368005696771; // log 2^-53
constexpr double kLog1pFloor = -0.9999999999999998;
// Terms kept on each side of the largest W term at most: the terms fall off like a normal
// curve of width about sqrt(j0), so this bound is only reached by arguments no valid
// request has; it keeps every loop finite.
constexpr int64_t kMaxWTerms = 20000000;
constexpr int32_t kMaxVTerms = 5000;

double cut(const QVADDTweedie *t) {
    return t->tolerance > 0.0 ? std::log(t->tolerance) : kDefaultCut;
}

} // namespace

uint32_t famTweedieSeriesW(QVADDTweedie *t) {
    const double p = t->p;
    const double xi = t->xi;
    const double alpha = t->alpha;
    const double lxi = std::log(xi);
    const double slope = alpha * std::log(p - 1.0) - std::log(2.0 - p) - (1.0 - alpha) * lxi;
    auto w = [&](double j) { return j * slope - sfLogGamma(1.0 + j) - sfLogGamma(-alpha * j); };
    const double m = 1.0 / ((2.0 - p) * xi) + 0.5;
    if (m >= qvtw::kAsymptoticIndex) {
        // Very small xi: the standardised density is the normal limit (2 pi xi)^(-1/2) with its
        // Edgeworth correction at the mean, 1 + xi (p (2p - 1)/8 - 5 p^2/24) + O(xi^2). The log
        // density is set directly (adding and removing exp(1/((p - 1)(2 - p) xi)) would lose
        // all its digits); log sum W is the consistent value. The indices name the largest term.
        t->stdLogDensity =
            -(lxi + qv::kLogTwoPi) * 0.5 + xi * (p * (2.0 * p - 1.0) / 8.0 - 5.0 * p * p / 24.0);
        t->logSeriesW = t->stdLogDensity - (1.0 / (1.0 - p) - 1.0 / (2.0 - p)) / xi;
        const double j = std::trunc(m);
        const int32_t idx = j < 2147483647.0 ? static_cast<int32_t>(j) : 2147483647;
        t->seriesLow = idx;
        t->seriesHigh = idx;
        if (t->stdLogDensity < qv::kExpHigh) t->stdDensity = sfExp(t->stdLogDensity);
        return 0;
    } else {
        int64_t j0 = static_cast<int64_t>(m);
        if (j0 < 1) j0 = 1;
        // The terms are summed relative to the largest one met so far, exp(w_j - ref), so that
        // each costs one exponential; a larger term (the start index is only near the peak)
        // rescales the sum.
        double ref = w(static_cast<double>(j0));
        const double threshold = ref + cut(t);
        double sum = 1.0;
        auto add = [&](double v) {
            if (v > ref) {
                sum *= std::exp(ref - v);
                ref = v;
            }
            sum += std::exp(v - ref);
        };
        int64_t low = j0;
        for (int64_t j = j0 - 1; j >= 1 && j0 - j <= kMaxWTerms; --j) {
            const double v = w(static_cast<double>(j));
            if (!(v > threshold)) break;
            add(v);
            low = j;
        }
        int64_t high = j0;
        for (int64_t j = j0 + 1; j - j0 <= kMaxWTerms && j < 2147483647; ++j) {
            const double v = w(static_cast<double>(j));
            if (!(v > threshold)) break;
            add(v);
            high = j;
        }
        t->seriesLow = static_cast<int32_t>(low);
        t->seriesHigh = static_cast<int32_t>(high);
        t->logSeriesW = ref + std::log(sum);
    }
    t->stdLogDensity = t->logSeriesW + (1.0 / (1.0 - p) - 1.0 / (2.0 - p)) / xi;
    if (t->stdLogDensity < qv::kExpHigh) t->stdDensity = sfExp(t->stdLogDensity);
    return 0;
}

namespace {

// The k-independent factor of the V terms' log magnitude.
double vSlope(const QVADDTweedie *t) {
    const double alpha = t->alpha;
    return (alpha - 1.0) * std::log(t->xi) + alpha * std::log(t->p - 1.0) - std::log(t->p - 2.0);
}

double vLogTerm(double alpha, double slope, double k) {
    return sfLogGamma(1.0 + alpha * k) - sfLogGamma(1.0 + k) + k * slope;
}

} // namespace

double famTweedieSeriesLogTermV(const QVADDTweedie *t, double k) {
    return vLogTerm(t->alpha, vSlope(t), k);
}

namespace {

// The k-th V term from its log magnitude without the sine factor (logBase).
void termFromBase(const QVADDTweedie *t, double k, double logBase, double *logAbsTerm,
                  int32_t *sign) {
    const double sn = std::sin(-k * qv::kPi * t->alpha);
    *logAbsTerm = logBase + std::log(std::fabs(sn));
    const double r = std::floor(k + 0.5);
    int32_t sg = std::fmod(r, 2.0) == 0.0 ? 1 : -1;
    if (sn < 0.0) sg = -sg;
    *sign = sg;
}

} // namespace

uint32_t famTweedieSeriesTermV(const QVADDTweedie *t, double k, double *logAbsTerm, int32_t *sign) {
    termFromBase(t, k, famTweedieSeriesLogTermV(t, k), logAbsTerm, sign);
    return 0;
}

namespace {

// Adds the term (l, sl) to the running sum s exp(S): 0 done; 1 a larger term of opposite
// sign cancelled the sum to within 2^-52; 2 a smaller one did (S unchanged either way).
int32_t addSigned(double &S, int32_t &s, double l, int32_t sl) {
    if (sl == s) {
        S = sfLogAddExp(l, S);
        return 0;
    }
    if (l > S) {
        const double u = -std::exp(S - l);
        if (u < kLog1pFloor) return 1;
        S = l + sfLog1p(u);
        s = sl;
        return 0;
    }
    const double u = -std::exp(l - S);
    if (u < kLog1pFloor) return 2;
    S = S + sfLog1p(u);
    return 0;
}

} // namespace

uint32_t famTweedieSeriesV(QVADDTweedie *t, int32_t kStart, double *logAbsSum, int32_t *sign) {
    *logAbsSum = 0.0;
    *sign = 1;
    const double c = cut(t);
    const int32_t k0 = kStart < 1 ? 1 : kStart;
    double S;
    int32_t s;
    const double alpha = t->alpha;
    const double slope = vSlope(t);
    termFromBase(t, k0, vLogTerm(alpha, slope, k0), &S, &s);
    // The stopping tests use each term's magnitude without its sine factor, computed once.
    for (int32_t k = k0 + 1;; ++k) {
        double l;
        int32_t sl;
        const double base = vLogTerm(alpha, slope, k);
        termFromBase(t, k, base, &l, &sl);
        if (addSigned(S, s, l, sl) != 0) return 1;
        if (!((k + 1) - k0 < kMaxVTerms && base > S + c)) break;
    }
    for (int32_t k = k0 - 1; k > 0; --k) {
        double l;
        int32_t sl;
        const double base = vLogTerm(alpha, slope, k);
        termFromBase(t, k, base, &l, &sl);
        // In the downward pass a smaller term that would cancel the sum to nothing is skipped.
        if (addSigned(S, s, l, sl) == 1) return 1;
        if (!(k - 1 > 0 && k0 - (k - 1) < kMaxVTerms && base > S + c)) break;
    }
    *logAbsSum = S;
    *sign = s;
    return 0;
}
