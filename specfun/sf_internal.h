// Shared constants and small helpers of the special-function sources.
#ifndef QVADD_SPECFUN_SF_INTERNAL_H
#define QVADD_SPECFUN_SF_INTERNAL_H

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "qvsf.h"

#include "qvconst.h"
#include "qvmissing.h"

namespace qvsf {

// The standard missing value (a NaN whose top 16 bits are all ones).
inline const double kMissing = qvMissing();

using qv::kExpHigh;
using qv::kExpLow;
using qv::kHalfLogTwoPiDec;
using qv::kPi;
using qv::kSmallestNormalDec;

inline bool isNaN(double x) { return x != x; }

// Horner's rule, coefficients from the constant term upward.
template <int N> inline double horner(const double (&c)[N], double x) {
    double r = c[N - 1];
    for (int i = N - 2; i >= 0; --i) r = r * x + c[i];
    return r;
}

// sin(pi x) and cos(pi x) with the argument reduced exactly: x - round(x) is exact, so the
// result holds to a few ulps of the reduced argument (sin(3.141592653589793 x) loses ulp(x)
// of it, digits that near a negative integer are all there is).
inline void sinCosPi(double x, double *s, double *c) {
    const double n = std::nearbyint(x);
    const double r = x - n; // in [-1/2, 1/2]; 0 for |x| >= 2^52
    const double sign = std::fmod(n, 2.0) != 0.0 ? -1.0 : 1.0;
    *s = sign * std::sin(kPi * r);
    *c = sign * std::cos(kPi * r);
}

// log Gamma(a) for a > 0: sfLogGamma has no values at or below the smallest normal, where
// log Gamma(a) is -log a to double precision (the next term, -0.577 a, is far below an ulp).
inline double logGammaOfShape(double a) {
    return a > kSmallestNormalDec ? sfLogGamma(a) : -std::log(a);
}

// log Gamma(1 + a) for 0 < a < 1; below 1e-3 by its series in a itself (sfLogGamma(1 + a)
// would take the rounding of 1 + a, an absolute 0.58 ulp(1), a relative 1e-16 / a).
inline double logGammaOnePlus(double a) {
    if (a >= 1e-3) return sfLogGamma(1.0 + a);
    // -gamma a + zeta(2)/2 a^2 - zeta(3)/3 a^3 + ... + (-1)^k zeta(k)/k a^k up to k = 7: at
    // a = 1e-3 the a^5 term is 1.8e-16, and a shape's small upper tail, of the size of a, takes
    // this value's absolute error as its own
    return a * (-0.5772156649015329 +
                a * (0.8224670334241132 +
                     a * (-0.4006856343865244 +
                          a * (0.2705808084277845 +
                               a * (-0.20738555102867398 +
                                    a * (0.1695571769974082 + a * -0.1440498967688461))))));
}

// Q(a, x) for a < 1 and x below 2 without the cancellation of (1 - g) - P(a + 1, x):
// Q = u - (1 - u) a S with u = 1 - x^a / Gamma(a + 1) = -expm1(a log x - log Gamma(1 + a)) and
// S = sum over n >= 1 of (-x)^n / ((a + n) n!), both terms of the size of a (where Q is a tiny
// shape's small upper tail, a E1(x), the difference of the two leaves only 2^-53 / Q of it).
inline double gammaSmallShapeUpper(double a, double x) {
    const double u = -sfExpm1(a * std::log(x) - logGammaOnePlus(a));
    double term = 1.0, S = 0.0;
    for (int32_t n = 1; n <= 80; ++n) {
        term *= -x / static_cast<double>(n);
        const double c = term / (a + static_cast<double>(n));
        S += c;
        if (std::fabs(c) <= 0x1p-54 * std::fabs(S)) break;
    }
    return u - (1.0 - u) * (a * S);
}

// log(1 - e^L), with -kSquareCap standing in for log 0 when e^L is exactly 1.
inline double log1mExp(double L) {
    const double e = std::exp(L);
    return e == 1.0 ? -qv::kSquareCap : sfLog1p(-e);
}

// Divides four recurrence values by 2^e (exact).
inline void rescaleByExponent(int e, double &a, double &b, double &c, double &d) {
    a = std::ldexp(a, -e);
    b = std::ldexp(b, -e);
    c = std::ldexp(c, -e);
    d = std::ldexp(d, -e);
}

// Continued fraction N/M = 1/(1 + c1/(1 + c2/(1 + ...))) of the incomplete gamma ratio by forward
// recurrences from N(-1), N(0), M(-1), M(0); coef(k) gives c(k), observe(f) sees every
// approximant. Converged when two approximants agree to tol relative (on the last of the
// maxSteps steps only with testLast). The older numerator is kept inside
// [kSqrtSmallestNormal, kSquareCap] by exact rescaling. False when it does not converge.
template <typename Coef, typename Observe>
bool gammaFraction(double nPrev, double n, double mPrev, double m, int maxSteps, double tol,
                   bool testLast, Coef coef, Observe observe, double *value) {
    double fPrev = n / m;
    for (int k = 1; k <= maxSteps; ++k) {
        const double c = coef(k);
        const double nNew = n + c * nPrev;
        const double mNew = m + c * mPrev;
        nPrev = n;
        n = nNew;
        mPrev = m;
        m = mNew;
        const double f = n / m;
        observe(f);
        if (nPrev > qv::kSquareCap || nPrev < qv::kSqrtSmallestNormal) {
            int e = 0;
            std::frexp(nPrev, &e);
            rescaleByExponent(e, nPrev, n, mPrev, m);
        }
        if ((testLast || k < maxSteps) && std::fabs(f - fPrev) < tol * f) {
            *value = f;
            return true;
        }
        fPrev = f;
    }
    return false;
}

// The two fractions of the incomplete gamma ratio of shape a at x, through gammaFraction:
// lower, P(a, x) / density = (x/a)/(1 + c1/(1 + ...)) with c_2j-1 = j x/((a + 2j - 1)(a + 2j)),
// c_2j = -(a + j) x/((a + 2j)(a + 2j + 1)), 999 steps; upper, x Q(a, x) / density ... =
// 1/(1 + c1/(1 + ...)) with c_2j-1 = (j - a)/x, c_2j = j/x, 1001 steps.
template <typename Observe>
bool gammaLowerFraction(double x, double a, double tol, bool testLast, Observe observe,
                        double *value) {
    return gammaFraction(
        x / a, x / a, 1.0, 1.0 - x / (a + 1.0), 999, tol, testLast,
        [&](int k) {
            const int half = (k + 1) / 2; // the term's index: integer division meant
            const double j = static_cast<double>(half);
            if (k & 1) return j * x / ((a + 2.0 * j - 1.0) * (a + 2.0 * j));
            return -(a + j) * x / ((a + 2.0 * j) * (a + 2.0 * j + 1.0));
        },
        observe, value);
}
template <typename Observe>
bool gammaUpperFraction(double x, double a, double tol, bool testLast, Observe observe,
                        double *value) {
    return gammaFraction(
        0.0, 1.0, 1.0, 1.0, 1001, tol, testLast,
        [&](int k) {
            const int half = (k + 1) / 2; // the term's index: integer division meant
            const double j = static_cast<double>(half);
            return (k & 1) ? (j - a) / x : j / x;
        },
        observe, value);
}

// log(1 + d) - d, accurate for small d (where the difference cancels).
double log1pmx(double d);

// Temme's uniform expansion near the mode of a large shape: log P(a, x), log Q(a, x) and the
// log density, for a >= kTemmeMinShape and |x/a - 1| <= kTemmeSpan. 0, or 1 when a normal
// tail fails.
inline constexpr double kTemmeMinShape = 500.0;
inline constexpr double kTemmeSpan = 0.4;
inline bool inTemmeRegion(double a, double x) {
    return a >= kTemmeMinShape && std::fabs(x - a) <= kTemmeSpan * a;
}
int32_t gammaTemmeLogTails(double a, double x, double *logLower, double *logUpper,
                           double *logDensity);

// sqrt(9a) without overflow at the top of the range.
inline double sqrtNineA(double a) {
    const double n = 9.0 * a;
    return n <= DBL_MAX ? std::sqrt(n) : 3.0 * std::sqrt(a);
}

// Asymptotic polynomial of psi: B(2k)/(2k) for k = 1..8, in w = 1/z^2.
inline double digammaAsymP(double w) {
    constexpr double c1 = 0.08333333333333333, c2 = -0.008333333333333333,
                     c3 = 0.003968253968253968, c4 = -0.004166666666666666,
                     c5 = 0.007575757575757576, c6 = -0.0210927960927961, c7 = 0.08333333333333333,
                     c8 = -0.443259803921569;
    return c1 + w * (c2 + w * (c3 + w * (c4 + w * (c5 + w * (c6 + w * (c7 + w * c8))))));
}

// Error function pieces shared by the normal distribution code (a >= 0).
double erfSmall(double y); // erf(y) for |y| <= 0.46875, signed with y
double erfcMid(double a);  // erfc(a) for 0.46875 < a <= 4
double erfcTail(double a); // erfc(a) for a > 4

} // namespace qvsf

#endif
