// Chi-square, F and non-central chi-square probabilities and the chi-square quantile,
// all on the gamma scale (a chi-square variable with df degrees of freedom at x is a
// gamma variable of shape df/2 at x/2).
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

double sfChiSqUpperProb(double x, double df) {
    double lower, upper, density;
    if (sfIncGamma(x * 0.5, df * 0.5, &lower, &upper, &density) != 0) return kMissing;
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
        g.flags = 4;
        g.probLower = p;
    } else {
        g.flags = 8;
        g.probUpper = 1.0 - p;
    }
    if (sfGammaDist(&g) != 0 || !(g.x >= kMinNormalPlus)) return 1;
    *x = 2.0 * g.x;
    return 0;
}

int32_t newtonPasses(double p, double df, double *x);

} // namespace

// The described Newton / Halley passes where they converge; where they cannot (the start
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
        if (y <= kMinNormalPlus) y = a;
    }
    const double mode = a - 1.0 > 0.0 ? a - 1.0 : 0.0;

    for (int32_t pass = 0; pass < 11; ++pass) {
        if (y <= kMinNormalPlus) return 1;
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

int32_t sfNoncentralChiSqProb(double x, double df, double ncp, double *lower, double *upper) {
    *upper = kMissing;
    if (x < 0.0 || df <= 0.0 || ncp < 0.0) {
        *lower = kMissing;
        return 1;
    }
    if (x == 0.0) {
        *lower = 0.0;
        *upper = 1.0;
        return 0;
    }
    const double xh = x * 0.5, a = df * 0.5, lambda = ncp * 0.5;
    *lower = kMissing;

    // start index k of the Poisson mixture, near the term that contributes most
    double k = 0.0;
    if (lambda != 0.0) {
        const double s = lambda + a;
        const double r = lambda / s;
        const double v = (1.0 + r) * 0.11111111111 / s;
        const double c = sfPow(xh / s, 0.333333);
        const double h = (c - 1.0 + v) * (-1.2) / std::sqrt(v) * r;
        const double quot = lambda / (1.0 + 0.5 * (h > 1.0 ? h : 1.0) / std::sqrt(lambda));
        if (!(quot <= 2147483647.0)) return 1; // also a NaN quotient: no integer conversion
        k = std::trunc(quot);
    }

    double P, Q, dens;
    if (sfIncGamma(xh, a + k, &P, &Q, &dens) != 0) {
        *lower = P;
        *upper = Q;
        return 1;
    }
    *lower = P;
    *upper = Q;
    if (lambda == 0.0) return 0;

    // log of g_k = x'^(a+k) e^-x' / Gamma(a+k+1) and of the Poisson weight p_k
    const double b = a + k + 1.0;
    double t;
    if (a + k > 15.0) {
        t = b + (b - 0.5) * std::log(xh / b) - kLogSqrt2Pi - xh - std::log(xh) / 2.0 -
            sfStirlingCorrection(b);
    } else {
        t = (a + k) * std::log(xh) - xh - sfLogGamma(b);
    }
    const double l = k * std::log(lambda) - lambda - sfLogGamma(k + 1.0);
    if (t + l <= kExpUnderflow) return 1;
    const double g = sfExp(t), w = sfExp(l);

    // P(a+j) = P(a+k) + D_j (j < k) and P(a+k) - U_j (j > k); both sides in step
    double S = 0.0;
    int32_t n = 1;
    double gDown = g, pDown = w, Dsum = 0.0;
    double gUp = g, pUp = w, Usum = 0.0;
    double jd = k - 1.0, ju = k + 1.0;
    for (;;) {
        double cd = 0.0;
        if (jd >= 0.0) {
            gDown = gDown * (a + jd + 1.0) / xh; // g_j from g_(j+1)
            Dsum += gDown;
            pDown = pDown * (jd + 1.0) / lambda; // p_j from p_(j+1)
            cd = pDown * Dsum;
            S += cd;
            ++n;
            jd -= 1.0;
        }
        Usum += gUp;             // U_j = g_k + ... + g_(j-1)
        pUp = pUp * lambda / ju; // p_j from p_(j-1)
        const double cu = pUp * Usum;
        S -= cu;
        ++n;
        gUp = gUp * xh / (a + ju); // g_j from g_(j-1)
        ju += 1.0;
        // The two contributions have opposite signs and can cancel: stop on the sum of
        // their magnitudes.
        const bool done = std::fabs(cd) + std::fabs(cu) < std::fabs(S) * 1.110223024625157e-16;
        if (n >= 1000) return -1;
        if (done) break;
    }
    double lo = P + S;
    lo = lo < 0.0 ? 0.0 : (lo > 1.0 ? 1.0 : lo);
    *lower = lo;
    *upper = 1.0 - lo;
    return 0;
}
