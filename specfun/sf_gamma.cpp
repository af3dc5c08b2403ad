// Gamma, log-gamma, log-beta and the Stirling correction.
//
// Source: Abramowitz and Stegun (1964), Handbook of Mathematical Functions, 6.1 (the gamma
// function, Stirling's series 6.1.40 and 6.1.41).
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002; // sqrt(2 pi) rounded

// log Gamma(1 + t) = t A1(t) / (1 + t B1(t)) on [1, 1.5)
constexpr double kA1[7] = {-0.5772156649015329, -0.8017986934675778, 0.2079812846119617,
                           0.7494577256954738,  0.36252537533106266, 0.05692342633165193,
                           0.002126546376940967};
constexpr double kB1[6] = {2.8139668163177345,  2.9550965510668346,   1.4276752135116328,
                           0.31469269123782706, 0.026724016735058816, 0.0005124543681927987};
// log Gamma(2 + u) = u A2(u) / (1 + u B2(u)) on [1.5, 2]
constexpr double kA2[7] = {0.42278433509846713,  0.9712118746069075,  0.8058203645027399,
                           0.3098673634213962,   0.05678875296955259, 0.004410493669232917,
                           9.627912858833401e-05};
constexpr double kB2[6] = {1.5344580849517535,  0.8949255863507323,    0.24611091348667924,
                           0.03194668377437606, 0.0016767266689027731, 2.1326962979603636e-05};
// Gamma(1 + t) = 1 + t A3(t) / (1 + t B3(t)); Gamma(2 + u) = 1 + u A4(u) / (1 + u B4(u))
constexpr double kA3[6] = {-0.5772156649015329,  0.25472591714733017,   0.3098460568601646,
                           0.017528892500123194, -0.007510271533842285, 0.002625070040437531};
constexpr double kB3[7] = {1.2721936060171066,   0.07093636364673782,  -0.20811952170101305,
                           0.007359937308245615, 0.012161691626495507, -0.0019925700585908582,
                           6.856025300447944e-05};
constexpr double kA4[6] = {0.42278433509846713,  0.6538471125765124,   0.24766843010599837,
                           0.019387015799639237, 0.004928316425130836, 0.0021469534024007183};
constexpr double kB4[7] = {0.5724118943378274,   -0.16474307835695642, -0.0797327318216399,
                           0.021218073289239688, 0.002705006167117301, -0.001184778421571799,
                           8.768061728710059e-05};

constexpr double kUnitTol = qv::kHalfUlpDec;

} // namespace

double sfStirlingCorrection(double x) {
    const double w = 1.0 / x;
    const double v = w * w;
    return w * (0.08333333333333333 +
                v * (-0.002777777777777778 +
                     v * (0.0007936507936507937 +
                          v * (-0.0005952380952380953 +
                               v * (0.0008417508417508417 + v * (-0.0019175269175269176))))));
}

double sfLogGamma(double x) {
    if (x <= kSmallestNormalDec) return -99.0;
    if (std::fabs(x - 1.0) < kUnitTol || std::fabs(x - 2.0) < kUnitTol) return 0.0;
    if (x == HUGE_VAL) return x; // the Stirling form would give inf - inf
    if (x >= 15.0) return kHalfLogTwoPiDec - x + (x - 0.5) * std::log(x) + sfStirlingCorrection(x);
    if (isNaN(x)) return x;
    if (x >= 0.5 && x < 1.0) {
        // log Gamma(1 + x) - log x with u = x - 1 exact: the loop below would take the roundings
        // of 1/x and of x + 1, 2^-53 absolute each, where the result is only -0.58 (x - 1)
        const double u = x - 1.0;
        return u * horner(kA2, u) / (1.0 + u * horner(kB2, u)) - sfLog1p(u);
    }
    double y = x, c = 1.0;
    while (y < 1.0) {
        c = c / y;
        y = y + 1.0;
    }
    while (y > 2.0) {
        y = y - 1.0;
        c = c * y;
    }
    if (std::fabs(x - 0.5 - std::trunc(x)) < kUnitTol) return std::log(c) - 0.12078223763524522;
    double r;
    if (y < 1.5) {
        const double t = y - 1.0;
        r = t * horner(kA1, t) / (1.0 + t * horner(kB1, t));
    } else {
        const double u = y - 2.0;
        r = u * horner(kA2, u) / (1.0 + u * horner(kB2, u));
    }
    return std::log(c) + r;
}

int32_t sfGamma(double x, double *result) {
    double z = x < 0.5 ? 1.0 - x : x;
    double c;
    if (z < 20.0) {
        c = 1.0;
        while (z < 1.0) {
            c = c / z;
            z = z + 1.0;
        }
        while (z > 2.0) {
            z = z - 1.0;
            c = c * z;
        }
        if (z < 1.5) {
            const double t = z - 1.0;
            c = c * (1.0 + t * horner(kA3, t) / (1.0 + t * horner(kB3, t)));
        } else {
            const double u = z - 2.0;
            c = c * (1.0 + u * horner(kA4, u) / (1.0 + u * horner(kB4, u)));
        }
    } else if (z >= 20.0) {
        double s = kHalfLogTwoPiDec - z + (z - 0.5) * std::log(z);
        if (s > kExpHigh) goto fail;
        const double w = 1.0 / z;
        const double v = w * w;
        const double series =
            w * (0.08333333333333333 +
                 v * (-0.002777777777777778 +
                      v * (0.0007936507936507937 + v * (-0.0005952380952380953))));
        s = s + series;
        if (!(s < kExpHigh)) goto fail;
        // s itself carries rounding of about 3 s 2^-52 (1e-13 at z = 171), which e^s would
        // turn into the same relative error: form sqrt(2 pi) z^(z - 1/2) e^-z e^series with
        // the power in two halves (each stays finite) instead; s only decides overflow.
        const double half = sfPow(z, 0.5 * (z - 0.5));
        c = half * (half * sfExp(-z)) * (kSqrtTwoPi * sfExp(series));
        if (!(c <= DBL_MAX)) goto fail;
    } else {
        goto fail; // NaN argument
    }
    if (x < 0.5) {
        double sn = 0.0, cs = 0.0;
        sinCosPi(x, &sn, &cs);
        if (std::fabs(sn) <= 1e-12) goto fail;
        *result = kPi / (c * sn);
    } else {
        *result = c;
    }
    return 0;
fail:
    *result = kMissing;
    return 1;
}

double sfLogBeta(double a, double b) {
    if (a <= 0.0 || b <= 0.0) return 99.0;
    const double p = a > b ? a : b;
    const double q = a > b ? b : a;
    if (p < 15.0) return (sfLogGamma(p) + sfLogGamma(q)) - sfLogGamma(p + q);
    const double s = p + q;
    if (s == HUGE_VAL) {
        // a + b beyond the largest double: Stirling's series in r = q/p without the sum (its
        // corrections of order 1/q are far below an ulp), -inf only where the value is
        const double r = q / p, l1 = sfLog1p(r);
        return (q * (std::log(r) - l1) - p * l1) - 0.5 * std::log(q) + 0.5 * l1 + kHalfLogTwoPiDec;
    }
    const double v = (p - 0.5 + q) * sfLog1p(-q / s) + q - q * std::log(p) + sfLogGamma(q) +
                     sfStirlingCorrection(p) - sfStirlingCorrection(s);
    if (std::isfinite(v)) return v;
    // q log p and log Gamma(q) overflow with opposite signs (q near 1e306): their difference
    // by Stirling's series, q log(q/p) - q - log(q)/2 + log(2 pi)/2 + the correction
    return (s - 0.5) * sfLog1p(-q / s) + q * std::log(q / p) - 0.5 * std::log(q) +
           kHalfLogTwoPiDec + sfStirlingCorrection(q) + sfStirlingCorrection(p) -
           sfStirlingCorrection(s);
}
