// Shared constants and small helpers of the special-function sources.
#ifndef QVADD_SPECFUN_SF_INTERNAL_H
#define QVADD_SPECFUN_SF_INTERNAL_H

#include <bit>
#include <cmath>
#include <cstdint>

#include "qvsf.h"

#include "qvmissing.h"

namespace qvsf {

// The standard missing value (a NaN whose top 16 bits are all ones).
inline constexpr uint64_t kMissingBits = QV_MISSING_BITS;
inline constexpr double kMissing = std::bit_cast<double>(kMissingBits);

inline constexpr double kDblMax = 1.7976931348623157e308;
inline constexpr double kExpOverflow = 709.782712893384; // largest argument with a finite e^x
inline constexpr double kExpUnderflow = -708.3964185;    // below this sfExp returns +0
inline constexpr double kLogSqrt2Pi = 0.9189385332046728;
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kMinNormalPlus = 2.225073858507202e-308;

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
    return n <= kDblMax ? std::sqrt(n) : 3.0 * std::sqrt(a);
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
