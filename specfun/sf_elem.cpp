// Elementary helpers: log1p, expm1, log-add-exp and the Mills ratio.
#include <cmath>
#include <cstdint>

#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

// log(1 + x) for |x| <= 1/32: with s = x / (1 + x/2), log(1 + x) = 2 artanh(s/2).
inline double log1pSeries(double x) {
    const double s = x / (0.5 * x + 1.0);
    const double z = s * s;
    return s + z * s * (0.08333333333333427 + (-0.0023812878804825234) * z) /
                   (1.0 + (-0.178575454351365) * z);
}

} // namespace

double sfLog1p(double x) {
    if (std::fabs(x) > 0.03125) return std::log(x + 1.0);
    return log1pSeries(x);
}

double sfExpm1(double x) {
    if (std::fabs(x) > 0.01) return sfExp(x) - 1.0;
    return x *
           (1.0 + (x * 0.5) *
                      (1.0 + (x / 3.0) * (1.0 + (x * 0.25) * (1.0 + (x / 5.0) * (1.0 + x / 6.0)))));
}

double sfLogAddExp(double a, double b) {
    if (a == b) return a + 0.6931471805599453;
    if (a > b) {
        const double e = sfExp(-(a - b));
        return a + (e > 0.03125 ? std::log(e + 1.0) : log1pSeries(e));
    }
    const double e = sfExp(a - b); // a < b, or a NaN
    return (std::fabs(e) > 0.03125 || isNaN(e) ? std::log(e + 1.0) : log1pSeries(e)) + b;
}

int32_t sfMillsRatio(double x, double *ratio) {
    if (x >= 5.0) {
        // Laplace's continued fraction w/(1+ v/(1+ 2v/(1+ 3v/(1+ ...)))) by forward recurrences.
        const double w = 1.0 / x;
        const double v = w * w;
        double aPrev = 0.0, a = w, bPrev = 1.0, b = 1.0;
        double rPrev = w, r = w;
        int32_t misses = 0;
        int32_t status = 1;
        for (int32_t k = 1;; ++k) {
            const double kv = static_cast<double>(k) * v;
            const double aNew = a + kv * aPrev;
            const double bNew = b + kv * bPrev;
            aPrev = a;
            a = aNew;
            bPrev = b;
            b = bNew;
            r = a / b;
            if (misses == 100) break; // the one step after the 100th miss
            if (std::fabs(r - rPrev) <= 5.551115123125785e-16 * r) {
                status = 0;
                break;
            }
            ++misses;
            rPrev = r;
        }
        *ratio = r;
        return status;
    }
    double e = sfExp(0.5 * x * x + kHalfLogTwoPiDec); // 1/phi(x)
    if (x >= -10.0) e = sfProbNorm(-x) * e;
    *ratio = e;
    return 0;
}
