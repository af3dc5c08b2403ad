// The discrete variates: Poisson (inversion from 0, a search from the floor of the mean,
// or the normal approximation from a mean of 85), binomial (inversion on the smaller side
// or the normal approximation), negative binomial (a gamma-mixed Poisson), geometric,
// hypergeometric, Bernoulli and the table variate.
//
// Source: Devroye (1986), Non-Uniform Random Variate Generation, Springer (inversion and search
// for discrete laws).
#include <algorithm>
#include <cfloat>

#include "qvnrvar_common.h"

using qvnrvar::uniformPositive;

namespace {

constexpr double kCap = 0.9999999999999999;
constexpr double kTiny = 2.2250738585072018e-307;

void poissonSetup(qvnrcaches &c, double m) {
    c.poimean = m;
    if (m >= 85.0) {
        c.poimethod = 2;
        return;
    }
    c.poicap = kCap;
    const double f = std::floor(m);
    c.poifloor = f;
    c.poiexpfrac = sfExp(f - m);
    const double q = sfExp(0.0 - f);
    c.poiexpm = sfExp(0.0 - m);
    c.poimethod = (m >= 8.0 || f == m) ? 1 : 0;
    const int32_t K = f >= 1.0 ? static_cast<int32_t>(f) : 0;
    if (K < 1) {
        c.poicum = q;
        c.poimode = q;
    } else {
        double term = q, cum = q;
        for (int32_t j = 1; j <= K; ++j) {
            term = term * (f / j);
            cum = cum + term;
        }
        c.poicum = cum;
        c.poimode = term;
    }
}

// The inversion from 0 with mean m and first term t0.
double invertFrom0(qvnrstream *s, double m, double t0, double cap) {
    double j = 0.0, term = t0, cum = t0;
    const double u = uniformPositive(s);
    while (cum < u && cum <= cap && term >= qv::kHalfUlpDec) {
        j += 1.0;
        term = term * (m / j);
        cum = cum + term;
    }
    return j;
}

} // namespace

double qvnrvpoisson(qvnrstream *s, double m) {
    // A mean that is not a number, below 0 or infinite has no distribution: the missing value.
    if (!(m >= 0.0 && m <= DBL_MAX)) return qvMissing();
    qvnrcaches &c = s->caches;
    if (!(m == c.poimean)) poissonSetup(c, m);
    if (c.poimethod == 2) {
        const double u1 = uniformPositive(s);
        const double u2 = uniformPositive(s);
        double r = std::sqrt((-2.0 * m) * std::log(u1));
        // A mean near the top of the range: the product overflows, the root of each factor
        // does not.
        if (r > DBL_MAX) r = std::sqrt(m) * std::sqrt(-2.0 * std::log(u1));
        const double x = std::floor((0.5 + m) + r * std::cos(qv::kTwoPi * u2));
        return x < 0.0 ? 0.0 : x;
    }
    if (c.poimethod == 0) return invertFrom0(s, m, c.poiexpm, c.poicap);
    double k = c.poifloor, term = c.poimode, cum = c.poicum;
    const double u = uniformPositive(s);
    if (cum >= u) {
        for (;;) {
            cum = cum - term;
            if (u > cum) break;
            term = term * (k / c.poifloor);
            k = k - 1.0;
            if (k == 0.0) break;
        }
    } else {
        for (;;) {
            k = k + 1.0;
            term = term * (c.poifloor / k);
            cum = cum + term;
            if (cum >= u || cum >= c.poicap || term <= qv::kHalfUlpDec) break;
        }
    }
    if (c.poifloor == m) return k;
    return k + invertFrom0(s, m - c.poifloor, c.poiexpfrac, c.poicap);
}

double qvnrvbinomial(qvnrstream *s, int32_t n, double p) {
    // No trials below 0 and no probability outside [0, 1]: the missing value, nothing drawn.
    if (n < 0 || !(p >= 0.0 && p <= 1.0)) return qvMissing();
    qvnrcaches &c = s->caches;
    const double dn = static_cast<double>(n);
    const bool miss = !(p == c.binp && n == c.binn);
    if (n > 300 && p * dn > 5.0 && dn * (1.0 - p) > 5.0) {
        if (miss) {
            c.binp = p;
            c.binn = n;
            c.binmean = p * dn;
            c.binsd = std::sqrt((1.0 - p) * c.binmean);
        }
        for (int r = 0; r < QVNR_MAX_REJECTIONS; ++r) {
            const double u1 = uniformPositive(s);
            const double u2 = uniformPositive(s);
            const double v = (0.5 + c.binmean) +
                             (std::sqrt(std::log(u1) * -2.0) * std::cos(qv::kTwoPi * u2)) * c.binsd;
            // Truncation toward zero: values in (-1, 0) give 0.
            if (!(v > -1.0 && v < 2147483648.0)) continue;
            const int32_t x = static_cast<int32_t>(v);
            if (x <= n) return static_cast<double>(x);
        }
        return qvMissing();
    }
    if (miss) {
        c.binp = p;
        c.binn = n;
        double r;
        if (p <= 0.5) {
            c.binq0 = sfExp(std::log(1.0 - p) * dn);
            r = p;
        } else {
            c.binq0 = sfExp(std::log(p) * dn);
            r = 1.0 - p;
        }
        c.binratio = r / (1.0 - r);
        c.binratio1 = (dn + 1.0) * c.binratio;
    }
    // Also false for a first probability that is not a number (p outside [0, 1]).
    if (!(c.binq0 >= kTiny)) {
        c.binunder = 1;
        return qvMissing();
    }
    double k = 0.0, term = c.binq0, cum = c.binq0;
    const double u = uniformPositive(s);
    while (cum < u && cum <= kCap && term >= kTiny) {
        k += 1.0;
        term = term * (c.binratio1 / k - c.binratio);
        cum = cum + term;
    }
    return p <= 0.5 ? k : dn - k;
}

double qvnrvnegbinomial(qvnrstream *s, double p, double r) {
    if (!(p > 0.0 && p <= 1.0 && r > 0.0)) return qvMissing();
    if (p == 1.0) return 0.0;
    const double g = qvnrgammadraw(s, r);
    if (qvIsMissing(g)) return g;
    return qvnrvpoisson(s, ((1.0 - p) * g) / p);
}

double qvnrvgeometric(qvnrstream *s, double p) {
    if (!(p > 0.0 && p <= 1.0)) return qvMissing(); // no first success: nothing drawn
    if (p == 1.0) return 1.0;
    if (p < 0.001) {
        // p not above 0 has no first success: the missing value.
        if (!(p > 0.0)) return qvMissing();
        const double u = uniformPositive(s);
        const double k = std::ceil(std::log(u) / sfLog1p(0.0 - p));
        // a draw beyond the largest double (p near the smallest subnormal) is not a count
        return k <= DBL_MAX ? k : qvMissing();
    }
    for (int k = 1; k <= QVNR_MAX_REJECTIONS; ++k)
        if (uniformPositive(s) <= p) return static_cast<double>(k);
    return qvMissing();
}

namespace {

// Sequential sampling: `draws` items taken one at a time from N of which R are marked, each
// a marked one with probability (marked left) / (items left); the marked ones taken.
double sequentialCount(qvnrstream *s, int32_t N, int32_t R, int32_t draws) {
    int32_t count = 0;
    double rem = R, left = N;
    for (int32_t i = 1; i <= draws; ++i) {
        const double u = uniformPositive(s);
        if (u <= rem / left) {
            count += 1;
            rem -= 1.0;
        }
        left -= 1.0;
    }
    return static_cast<double>(count);
}

// Sample sizes up to this draw their n uniforms as they always have.
constexpr int32_t kSequentialDraws = 1 << 20;

// Loader's saddle-point pieces of the binomial probability: the Stirling correction of k!
// (for k of several hundred and more, which the mode search below guarantees) and
// bd0(x, m) = x log(x/m) + m - x without cancellation.
double stirlerr(double k) { return sfStirlingCorrection(k); }

double bd0(double x, double m) {
    if (std::fabs(x - m) < 0.1 * (x + m)) {
        const double v = (x - m) / (x + m);
        double s = (x - m) * v, ej = 2.0 * x * v;
        const double v2 = v * v;
        for (int j = 1; j < 1000; ++j) {
            ej *= v2;
            const double s1 = s + ej / (2 * j + 1);
            if (s1 == s) return s1;
            s = s1;
        }
        return s;
    }
    return x * std::log(x / m) + m - x;
}

// log of the binomial probability of x in n trials with success probability p = 1 - q,
// 0 < x < n.
double logBinomial(double x, double n, double p, double q) {
    const double lc =
        stirlerr(n) - stirlerr(x) - stirlerr(n - x) - bd0(x, n * p) - bd0(n - x, n * q);
    return lc - 0.5 * (std::log(2.0 * qv::kPi) + std::log(x) + sfLog1p(-x / n));
}

// Inversion from the mode, the probabilities taken alternately above and below it (a
// reordering of the outcomes, so the draw is exact): one uniform and about as many steps as the
// spread, for samples where every side holds more than kSequentialDraws items. The probability
// at the mode is the binomial form of the hypergeometric one (p = n/N) with Loader's pieces;
// the steps are the ratios of neighbouring probabilities.
double modeInversion(qvnrstream *s, double N, double R, double n) {
    const double lo = std::max(0.0, n - (N - R)), hi = std::min(n, R);
    const double m = std::min(hi, std::max(lo, std::floor((n + 1.0) * (R + 1.0) / (N + 2.0))));
    const double p = n / N, q = (N - n) / N;
    const double fm = std::exp(logBinomial(m, R, p, q) + logBinomial(n - m, N - R, p, q) -
                               logBinomial(n, N, p, q));
    double u = uniformPositive(s) - fm;
    if (u <= 0.0) return m;
    double up = m, down = m, fu = fm, fd = fm;
    for (;;) {
        bool moved = false;
        if (up < hi && fu > 0.0) {
            fu *= ((R - up) * (n - up)) / ((up + 1.0) * (N - R - n + up + 1.0));
            up += 1.0;
            u -= fu;
            if (u <= 0.0) return up;
            moved = true;
        }
        if (down > lo && fd > 0.0) {
            fd *= (down * (N - R - n + down)) / ((R - down + 1.0) * (n - down + 1.0));
            down -= 1.0;
            u -= fd;
            if (u <= 0.0) return down;
            moved = true;
        }
        // the whole mass spent with u left over (rounding of the probabilities): the mode
        if (!moved) return m;
    }
}

} // namespace

double qvnrvhypergeometric(qvnrstream *s, int32_t N, int32_t R, int32_t n) {
    if (N <= 0 || R < 0 || n < 0 || R > N || n > N) return qvMissing();
    if (n <= kSequentialDraws) return sequentialCount(s, N, R, n);
    // A larger sample takes the cheapest of four equivalent forms, with the fewest uniforms:
    // the count X of marked items in the sample is also the count of sampled items among
    // the marked (R draws), R less the marked outside the sample (N - n draws), and n less
    // the sampled among the unmarked (N - R draws).
    const int32_t k = std::min(std::min(R, n), std::min(N - R, N - n));
    if (k > kSequentialDraws) return modeInversion(s, N, R, n);
    if (k == R) return sequentialCount(s, N, n, R);
    if (k == N - n) return R - sequentialCount(s, N, R, N - n);
    if (k == N - R) return n - sequentialCount(s, N, n, N - R);
    return sequentialCount(s, N, R, n);
}

double qvnrvbernoulli(qvnrstream *s, double p) {
    if (!(p >= 0.0 && p <= 1.0)) return qvMissing();
    return uniformPositive(s) <= p ? 1.0 : 0.0;
}

double qvnrvtable(qvnrstream *s, int32_t k, const double *p) {
    const double u = uniformPositive(s);
    if (!p) return k > 0 ? static_cast<double>(k) + 1.0 : 1.0;
    double sum = 0.0;
    for (int32_t i = 1; i <= k; ++i) {
        sum = sum + p[i - 1];
        if (sum >= u) return static_cast<double>(i);
    }
    return k > 0 ? static_cast<double>(k) + 1.0 : 1.0;
}

int32_t qvnrvpoissonvec(qvnrstream *s, double m) {
    return qvnrvar::fill(s, [s, m] { return qvnrvpoisson(s, m); });
}
int32_t qvnrvbinomialvec(qvnrstream *s, int32_t n, double p) {
    return qvnrvar::fill(s, [s, n, p] { return qvnrvbinomial(s, n, p); });
}
int32_t qvnrvnegbinomialvec(qvnrstream *s, double p, double r) {
    return qvnrvar::fill(s, [s, p, r] { return qvnrvnegbinomial(s, p, r); });
}
int32_t qvnrvgeometricvec(qvnrstream *s, double p) {
    return qvnrvar::fill(s, [s, p] { return qvnrvgeometric(s, p); });
}
int32_t qvnrvhypergeometricvec(qvnrstream *s, int32_t N, int32_t R, int32_t n) {
    return qvnrvar::fill(s, [s, N, R, n] { return qvnrvhypergeometric(s, N, R, n); });
}
int32_t qvnrvbernoullivec(qvnrstream *s, double p) {
    return qvnrvar::fill(s, [s, p] { return qvnrvbernoulli(s, p); });
}
int32_t qvnrvtablevec(qvnrstream *s, int32_t k, const double *p) {
    return qvnrvar::fill(s, [s, k, p] { return qvnrvtable(s, k, p); });
}
