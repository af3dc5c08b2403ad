// Chi-square, F and non-central chi-square probabilities and the chi-square quantile,
// all on the gamma scale (a chi-square variable with df degrees of freedom at x is a
// gamma variable of shape df/2 at x/2).
//
// Source: Abramowitz and Stegun (1964), Handbook of Mathematical Functions, 26.4 and 26.6
// (chi-square and F through the incomplete gamma and beta ratios; the non-central chi-square as
// a Poisson mixture, 26.4.25).
#include <cmath>
#include <cstdint>

#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

double sfFUpperProb(double f, double df1, double df2) {
    if (f < 0.0 || df2 <= 0.0 || df1 <= 0.0) return -1.0;
    if (f == 0.0) return 1.0;
    const double y = df2 / (f * df1 + df2);
    if (y == 0.0) return 0.0;
    double ratio, density;
    if (sfIncBeta(y, df2 * 0.5, df1 * 0.5, &ratio, &density) != 0) return -2.0;
    return ratio;
}

namespace {

// Largest df whose tail is taken as df E1(x/2)/2: the form's relative error a |log z| is below
// 2^-991 745 there.
constexpr double kTinyDf = 0x1p-990;

// Q(a, z) = a E1(z) (1 + O(a log z)) for a shape this small, so Q is scaled from the reference
// shape 2^-600, whose tail stays normal wherever df E1(x/2)/2 is representable: df times
// Q(2^-600, x/2) 2^599, rounded once.
double tinyShapeUpper(double x, double df) {
    // (x below 2^-1000: E1(z) = -gamma - log z + O(z), with log z = log x - log 2, as x/2 may
    // round)
    if (x < 0x1p-1000)
        return df * (0.5 * (-0.5772156649015329 - (std::log(x) - 0.6931471805599453)));
    double lower, upper, density;
    if (sfIncGamma(x * 0.5, 0x1p-600, &lower, &upper, &density) != 0) return kMissing;
    return df * std::ldexp(upper, 599);
}

// log Gamma(1 + a) for 0 <= a < 1/8: a (-gamma + sum_k (-1)^k zeta(k) a^(k-1) / k), the terms
// through k = 24 (0.125^23 / 24 is 2e-22 of the first). Coefficients from mpmath.
double logGammaOnePlusSmall(double a) {
    static constexpr double kC[23] = {
        0.8224670334241132,   -0.40068563438653143, 0.27058080842778454, -0.20738555102867398,
        0.1695571769974082,   -0.1440498967688461,  0.12550966952474304, -0.11133426586956469,
        0.1000994575127818,   -0.09095401714582904, 0.083353840546109,   -0.0769325164113522,
        0.07143294629536133,  -0.06666870588242046, 0.06250095514121304, -0.058823978658684585,
        0.055555767627403614, -0.05263167937961666, 0.05000004769810169, -0.047619070330142226,
        0.04545455629320467,  -0.04347826605304026, 0.04166666915034121};
    double s = 0.0;
    for (int k = 22; k >= 0; --k) s = kC[k] + a * s;
    return a * (-0.5772156649015329 + a * s);
}

// x below 2^-1021, where x/2 may round (by up to a third of it at a few subnormal steps, which
// moved the tail of a small shape by 4e-4), and a shape below 1/8 (above it the tail rounds to
// 1 for such x): Q(a, z) = 1 - z^a / Gamma(1 + a) (1 + O(z)), with log z = log x - log 2.
double subnormalHalfUpper(double x, double a) {
    return -sfExpm1(a * (std::log(x) - 0.6931471805599453) - logGammaOnePlusSmall(a));
}
bool subnormalHalf(double x, double df) {
    return x > 0.0 && x < 2.0 * qv::kSmallestNormal && df > 0.0 && df < 0.25;
}

} // namespace

double sfChiSqUpperProb(double x, double df) {
    // P(X > 0) = 1 for every df > 0, also where df/2 rounds to 0 (df the smallest subnormal,
    // whose gamma shape 0 would put all mass at 0)
    if (x == 0.0 && df > 0.0) return 1.0;
    // A subnormal shape df/2 is rounded by the halving (the smallest df gave 0 for every x > 0),
    // and so is a subnormal x/2 (x the smallest subnormal gave 1)
    const bool tiny = df < kTinyDf && df > 0.0 && x > 0.0;
    if (tiny && (df < 2.0 * qv::kSmallestNormal || x < 2.0 * qv::kSmallestNormal))
        return tinyShapeUpper(x, df);
    if (subnormalHalf(x, df)) return subnormalHalfUpper(x, df * 0.5);
    double lower, upper, density;
    if (sfIncGamma(x * 0.5, df * 0.5, &lower, &upper, &density) != 0) return kMissing;
    // and a subnormal tail of a tiny normal shape carries the subnormal steps of the ratio (df
    // 2^-1021 at x 5.9 gave 0 for 3.2e-310)
    if (tiny && upper < qv::kSmallestNormal) return tinyShapeUpper(x, df);
    return upper;
}

double sfChiSqUpperProbInt(double x, int32_t df) {
    return sfChiSqUpperProb(x, static_cast<double>(df));
}

namespace {

// The quantile from the gamma driver, on the side of the smaller tail (1 - p is exact for
// p >= 1/2): its searches reach every quantile that is a normal number.
int32_t quantileFromGammaDriver(double p, double a, double *x) {
    QVADDGammaReq g{};
    g.shape = a;
    g.tolerance = 1e-15;
    if (p < 0.5) {
        g.flags = QVADD_GAMMA_QUANTILE_LOWER;
        g.probLower = p;
    } else {
        g.flags = QVADD_GAMMA_QUANTILE_UPPER;
        g.probUpper = 1.0 - p;
    }
    if (sfGammaDist(&g) != 0 || !(g.x >= kSmallestNormalDec)) return 1;
    *x = 2.0 * g.x;
    return 0;
}

int32_t newtonPasses(double p, double df, double *x);

} // namespace

// Newton / Halley passes from a Wilson-Hilferty start (newtonPasses) where they converge; where they cannot (the start
// overshoots into the region where P rounds to 1, or the ratio fails near the mode of a large
// shape) the gamma driver finishes.
int32_t sfChiSqQuantile(double p, double df, double *x) {
    if (!(p >= 0.0) || p >= 0.9999999999999 || !(df > 0.0) || df >= 1e14) return 1;
    if (p == 0.0) {
        *x = 0.0;
        return 0;
    }
    if (newtonPasses(p, df, x) == 0) return 0;
    return quantileFromGammaDriver(p, df * 0.5, x);
}

namespace {

int32_t newtonPasses(double p, double df, double *x) {
    const double a = df * 0.5;
    const double q = p > 0.5 ? 1.0 - p : p;
    const double tol = 1e-7 * q;

    // normal start (Abramowitz and Stegun 26.2.22), then Wilson-Hilferty
    const double t = std::sqrt(-2.0 * std::log(q));
    double z = t - (2.30753 + 0.27061 * t) / (1.0 + 0.99229 * t + 0.04481 * t * t);
    if (p < 0.5) z = -z;
    const double w = 1.0 - 1.0 / (9.0 * a) + z / std::sqrt(9.0 * a);
    double y = w > 0.0 ? a * w * w * w : 0.0;
    if (y <= 0.0) {
        // small-value form of the lower tail: (p Gamma(a + 1))^(1/a)
        y = std::exp((sfLogGamma(a) + std::log(a * p)) / a);
        if (y <= kSmallestNormalDec) y = a;
    }
    const double mode = a - 1.0 > 0.0 ? a - 1.0 : 0.0;

    for (int32_t pass = 0; pass < 11; ++pass) {
        if (y <= kSmallestNormalDec) return 1;
        double P, Q, f;
        if (sfIncGamma(y, a, &P, &Q, &f) != 0) return 1;
        if (Q == 0.0 || f == 0.0) {
            y = y * 0.5;
            continue;
        }
        if (P == 0.0) {
            y = 2.0 * y;
            continue;
        }
        if (P == 1.0) return 1;
        const double diff = p - P;
        if (p < 0.2) {
            y = y * sfPow(p / P, P / (y * f)); // Newton on log P against log y
        } else if (p > 0.8) {
            y = y - (1.0 - P) * sfLog1p((P - p) / (1.0 - P)) / f; // Newton on log Q
        } else {
            y = y + diff / (f + 0.5 * diff * (mode / y - 1.0)); // Halley, f'/f = m/y - 1
        }
        if (std::fabs(diff) <= tol) {
            *x = 2.0 * y;
            return 0;
        }
    }
    return 1;
}

} // namespace

namespace {

// log(m^n e^-m / Gamma(n + 1)). From n = 10 by Stirling's series as n log1pmx((m - n)/n) -
// log(2 pi n)/2 - the correction: n log m, m and log Gamma(n + 1) are each far larger than
// their difference at large n, and their rounding would be the result's relative error.
double logPoissonTerm(double n, double m) {
    if (n < 10.0) return n * std::log(m) - m - sfLogGamma(n + 1.0);
    return n * log1pmx((m - n) / n) - 0.5 * std::log(2.0 * kPi * n) - sfStirlingCorrection(n);
}

// The Poisson weight w, kept as w * scale: below 2^-900 it is carried scaled up by 2^600, so
// that it keeps falling through the subnormal range instead of sticking at the smallest
// subnormal (whose products by ratios above 1/2 round back to it) and ends at a true 0.
inline void keepWeightNormal(double &w, double &scale) {
    if (w < 0x1p-900 && scale == 1.0 && w > 0.0) {
        w *= 0x1p600;
        scale = 0x1p-600;
    }
}

} // namespace

// P(X <= x) = sum_j w_j P(a + j, y) and P(X > x) = sum_j w_j Q(a + j, y), w_j the Poisson(lambda)
// weights, y = x/2, a = df/2, lambda = ncp/2. The smaller tail T is summed directly (1 minus
// the other would leave nothing of it), from the Poisson mode j0 outwards in both directions
// with T(a + j + 1) = T(a + j) -+ g_j, g_j = y^(a+j) e^-y / Gamma(a + j + 1): each direction
// ends once its remaining terms (at most w_j, or w_j T_j where T falls that way) are below
// 2^-56 of the sum, after about 10 sqrt(lambda) + 40 terms.
int32_t sfNoncentralChiSqProb(double x, double df, double ncp, double *lower, double *upper) {
    *upper = kMissing;
    // (a NaN df or ncp fails here, before x = 0 gives its limit; a NaN x fails in the ratio)
    if (x < 0.0 || !(df > 0.0) || !(ncp >= 0.0)) {
        *lower = kMissing;
        return 1;
    }
    if (x == 0.0) {
        *lower = 0.0;
        *upper = 1.0;
        return 0;
    }
    const double y = x * 0.5, a = df * 0.5, lambda = ncp * 0.5;
    *lower = kMissing;
    if (!(lambda <= 2147483647.0)) return 1; // also a NaN: no integer mode
    const double j0 = std::floor(lambda);

    double P, Q, dens;
    if (sfIncGamma(y, a + j0, &P, &Q, &dens) != 0) {
        *lower = P;
        *upper = Q;
        return 1;
    }
    if (lambda == 0.0) {
        *lower = P;
        *upper = Q;
        // a tiny df, or an x whose half rounds: the central tail's own rule where it differs
        // (its lower tail 1 - Q)
        if (df < kTinyDf || subnormalHalf(x, df)) {
            const double q = sfChiSqUpperProb(x, df);
            if (q != Q) {
                *upper = q;
                *lower = 1.0 - q;
            }
        }
        return 0;
    }
    // (a NaN has failed in the ratio above) The ends: x infinite, all the mass beyond any finite
    // x for an infinite df, and x/2 underflowing to 0 as at x = 0; both infinite has no limit.
    if (x == HUGE_VAL || df == HUGE_VAL) {
        if (x == HUGE_VAL && df == HUGE_VAL) return 1;
        *lower = x == HUGE_VAL ? 1.0 : 0.0;
        *upper = 1.0 - *lower;
        return 0;
    }
    if (y == 0.0) {
        *lower = 0.0;
        *upper = 1.0;
        return 0;
    }
    // the smaller tail: the upper one beyond the mean df + ncp
    const bool upperSmaller = x > df + ncp;
    const double sign = upperSmaller ? 1.0 : -1.0; // T(a + j + 1) = T(a + j) + sign g_j
    const double T0 = upperSmaller ? Q : P;
    const double lw0 = logPoissonTerm(j0, lambda);
    const double lg0 = logPoissonTerm(a + j0, y);
    const double ly = std::log(y);
    const double w0 = sfExp(lw0);
    double sum = w0 * T0;
    int32_t terms = 1;
    const int32_t limit = 1000 + static_cast<int32_t>(40.0 * std::sqrt(lambda));

    // upwards: j = j0 + 1, ...; T moves by +sign g_(j-1)
    {
        double T = T0, w = w0, scale = 1.0, lg = lg0, g = sfExp(lg0);
        for (double j = j0 + 1.0;; j += 1.0) {
            T += sign * g;
            if (T < 0.0) T = 0.0;
            w = w * lambda / j;
            keepWeightNormal(w, scale);
            const double ws = w * scale;
            const double term = (w * T) * scale;
            sum += term;
            if (++terms > limit) return -1;
            const double bound = upperSmaller ? ws : term; // Q rises towards 1, P falls
            if (bound <= 0x1p-56 * sum || ws == 0.0) break;
            lg += ly - std::log(a + j); // g_j from g_(j-1)
            g = g > 0.0 ? g * y / (a + j) : sfExp(lg);
        }
    }
    // downwards: j = j0 - 1, ..., 0; T moves by -sign g_j
    {
        double T = T0, w = w0, scale = 1.0, lg = lg0 - ly + std::log(a + j0), g = sfExp(lg);
        for (double j = j0 - 1.0; j >= 0.0; j -= 1.0) {
            T -= sign * g;
            if (T < 0.0) T = 0.0;
            w = w * (j + 1.0) / lambda;
            keepWeightNormal(w, scale);
            const double ws = w * scale;
            const double term = (w * T) * scale;
            sum += term;
            if (++terms > limit) return -1;
            const double bound = upperSmaller ? term : ws; // Q falls, P rises towards 1
            if (bound <= 0x1p-56 * sum || ws == 0.0) break;
            lg -= ly - std::log(a + j); // g_(j-1) from g_j
            g = g > 0.0 ? g * (a + j) / y : sfExp(lg);
        }
    }
    const double t = sum < 0.0 ? 0.0 : (sum > 1.0 ? 1.0 : sum);
    *lower = upperSmaller ? 1.0 - t : t;
    *upper = upperSmaller ? t : 1.0 - t;
    return 0;
}
