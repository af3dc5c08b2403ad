// Standard normal distribution: CDF, log CDF (both tails and the density), quantile.
//
// The error-function pieces are W. J. Cody's rational Chebyshev approximations,
// "Rational Chebyshev approximations for the error function", Mathematics of
// Computation 23 (1969) 631-637; the coefficient sets and polynomial forms are those of
// the published tables as used in his routine CALERF (near-minimax for about 18 digits).
// The exponential is taken of -a*a in one piece.
#include <cmath>
#include <cstdint>
#include <limits>

#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

// erf on [0, 0.46875]: a * N(s)/D(s), s = a^2
constexpr double kA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                          3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double kB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                          2.84423683343917062e03};
// erfc on (0.46875, 4]: exp(-a^2) N(a)/D(a)
constexpr double kC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                          2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                          2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                          1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                          3.43936767414372164e03, 1.23033935480374942e03};
// erfc on (4, inf): exp(-a^2)/a (1/sqrt(pi) - s N(s)/D(s)), s = 1/a^2
constexpr double kP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                          1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                          6.05183413124413191e-2, 2.33520497626869185e-3};
constexpr double kRecipSqrtPi = 0.5641895835477563;
constexpr double kRecipSqrt2 = 0.7071067811865476;

inline double expNegSquare(double a) { return sfExp(0.0 - a * a); }

} // namespace

namespace qvsf {

double erfSmall(double y) {
    const double a = std::fabs(y);
    const double s = a > 4.2e-16 ? a * a : 0.0;
    double num = kA[4] * s, den = s;
    for (int i = 0; i < 3; ++i) {
        num = (num + kA[i]) * s;
        den = (den + kB[i]) * s;
    }
    return y * (num + kA[3]) / (den + kB[3]);
}

double erfcMid(double a) {
    double num = kC[8] * a, den = a;
    for (int i = 0; i < 7; ++i) {
        num = (num + kC[i]) * a;
        den = (den + kD[i]) * a;
    }
    return expNegSquare(a) * ((num + kC[7]) / (den + kD[7]));
}

double erfcTail(double a) {
    if (a > 1003.7843389117924) return 0.0;
    if (0.0 - a * a < kExpLow) return 0.0;
    const double s = 1.0 / (a * a);
    double num = kP[5] * s, den = s;
    for (int i = 0; i < 4; ++i) {
        num = (num + kP[i]) * s;
        den = (den + kQ[i]) * s;
    }
    const double r = s * (num + kP[4]) / (den + kQ[4]);
    return expNegSquare(a) / a * (kRecipSqrtPi - r);
}

} // namespace qvsf

double sfProbNorm(double x) {
    const double y = x * kRecipSqrt2;
    const double a = std::fabs(y);
    if (a <= 0.46875) return (1.0 + erfSmall(y)) * 0.5;
    if (isNaN(a)) return a;
    const double c = a <= 4.0 ? erfcMid(a) : erfcTail(a);
    if (x > 0) return (1.0 + (1.0 - c)) * 0.5;
    return c * 0.5;
}

int32_t sfLogProbNorm(double x, double *logLower, double *logUpper, double *logDensity) {
    const double ld = (-0.5 * x) * x - kHalfLogTwoPiDec;
    *logDensity = ld;
    const double ax = std::fabs(x);
    double t;
    if (ax >= 5.0) {
        double ratio;
        if (sfMillsRatio(ax, &ratio) != 0) return 1;
        t = std::log(ratio) + ld;
    } else if (ax < 5.0) {
        const double a = ax * kRecipSqrt2;
        const double r = a > 0.46875 ? erfcMid(a) : 1.0 - erfSmall(a);
        t = std::log(0.5 * r);
    } else {
        return 1; // NaN argument: no tail probabilities
    }
    // t = log P(Z > |x|), the smaller tail
    if (x <= 0) {
        *logLower = t;
        *logUpper = sfLog1p(-sfExp(t));
    } else {
        *logUpper = t;
        *logLower = sfLog1p(-sfExp(t));
    }
    return 0;
}

namespace {
// The values at p = 0 and p = 1 are the ends of the function: the quantiles of the points
// next to them (p below about 2.3e-310, p above 1 - 1e-15) lie beyond them and are clamped to
// them, so that the function is monotone over [0, 1].
constexpr double kProbitLow = -37.64030867301702;
constexpr double kProbitHigh = 7.941345326170997;
double probitCore(double p);
} // namespace

double sfProbit(double p) {
    const double z = probitCore(p);
    return z > kProbitHigh ? kProbitHigh : (z < kProbitLow ? kProbitLow : z);
}

namespace {
double probitCore(double p) {
    if (p == 0.0) return kProbitLow;
    if (p == 1.0) return kProbitHigh;
    if (!(p > 0.0 && p < 1.0)) return std::numeric_limits<double>::quiet_NaN();
    if (p < 1e-16) {
        // Newton on log Phi(z) = log p; the derivative of log Phi is phi/Phi.
        const double L = std::log(p);
        double z = -std::sqrt(-2.0 * L);
        const double tol = 1e-12 * std::fabs(L);
        for (int32_t k = 1; k <= 30; ++k) {
            double lo, up, ld;
            if (sfLogProbNorm(z, &lo, &up, &ld) != 0) return -37.51776241585513;
            const double d = lo - L;
            const bool converged = std::fabs(d) < tol;
            z = z - d * sfExp(lo - ld);
            if (converged) return k < 30 ? z : -37.51776241585513;
        }
        return -37.51776241585513;
    }
    constexpr double A[8] = {1.4756646266356057,   3.827787912267809,     3.926527220876258,
                             2.0524292014826053,   0.5906175347671243,    0.09433047102597236,
                             0.007748014532123519, 0.00023850990628812184};
    constexpr double B[8] = {1.0,
                             2.757985744718407,
                             3.0193046324086072,
                             1.6853868285749263,
                             0.5155497927835685,
                             0.08675117268832777,
                             0.007472090148248392,
                             0.00023846672191006805};
    constexpr double C[9] = {1.3896718225467155e-05, 0.0009933095513250212, 0.021322238814693088,
                             0.1971184884114817,     0.9208235553699621,    2.302486886454419,
                             2.9349133839409465,     1.4756630668977935,    2.2366406817573622e-07};
    constexpr double D[8] = {
        1.389640654034189e-05, 0.000977052221781334, 0.020255719894916695, 0.1775558927085442,
        0.7785719242838022,    1.8195065884540687,   2.152916059924272,    1.0};
    const double q = p <= 0.5 ? p : 1.0 - p;
    const double t = std::sqrt(-2.0 * std::log(q));
    const double u = t - 1.1774100225154747;
    double z;
    if (q > 0.01) {
        z = u * horner(A, u) / horner(B, u);
    } else {
        const double w = 1.0 / u;
        z = u * horner(C, w) / horner(D, w);
    }
    return p > 0.5 ? z : -z;
}
} // namespace
