// Constants shared by the Tweedie series, deviance and derivative code.
#ifndef QVADD_TW_INTERNAL_H
#define QVADD_TW_INTERNAL_H

#include <cmath>
#include <complex>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvsf.h"

namespace qvtw {

// |p - 1| or |p - 2| below this: the series and deviance take their limiting forms.
inline constexpr double kSeriesBand = 1.0536712127723511e-07;
// Largest series index that the asymptotic start and the term counts hold exactly.
inline constexpr double kAsymptoticIndex = 1073741823.0;

// The quotients of the unit deviance near p = 1 and p = 2, with D = log y - log mu:
// quotient(a, D) = -expm1(-a D)/a (the limit D at a = 0), so that mu^(-a) quotient(a, D) is
// the difference of powers (mu^(-a) - y^(-a))/a without cancellation.
inline double quotient(double a, double d) {
    if (a == 0.0) return d;
    return -sfExpm1(-a * d) / a;
}

// d/da of quotient(a, d) = d^2 g(a d), g(x) = (e^-x (1 + x) - 1)/x^2. Below |x| = 0.1 by its
// series sum_{n>=2} (-1)^n (1 - n)/n! x^(n-2) = -1/2 + x/3 - x^2/8 + ... (the closed form
// cancels there); 14 terms leave a remainder below 1e-27 relative. The closed form loses up to
// about 40 ulps just above |x| = 0.1 (x e^-x and expm1(-x) cancel to a twentieth).
inline double quotientDa(double a, double d) {
    const double x = a * d;
    double g;
    if (std::fabs(x) < 0.1) {
        g = 0.0;
        double coef = 1.0 / 2.0; // 1/n!
        double xp = 1.0;         // x^(n-2)
        for (int32_t n = 2; n < 16; ++n) {
            const double term = coef * (1.0 - n) * xp;
            g += (n % 2 == 0) ? term : -term;
            xp *= x;
            coef /= (n + 1);
        }
    } else {
        g = (x * std::exp(-x) + sfExpm1(-x)) / (x * x);
    }
    return d * d * g;
}

// log M(s) of the law of mean 1, dispersion xi and power p (M(s) = E exp(-s Y)), and its
// derivatives in xi and in p at fixed s: out[0] = log M, out[1] = d/dxi, out[2] = d/dp
// (tw_laplace.cpp; exact as p tends to 2).
void logTransformMeanOne(double p, double xi, std::complex<double> s, std::complex<double> out[3]);

// The derivatives of log f(1; 1, xi) in xi and in p at fixed xi for p > 2, by the direct Fourier
// inversion of the transform's own derivatives (tw_inversion.cpp): 0, or 1 when the
// extrapolated density is not positive or a quotient not finite. Uses p, xi and tolerance.
uint32_t inversionDerivs(QVADDTweedie *req, double *dXi, double *dP);

} // namespace qvtw

#endif
