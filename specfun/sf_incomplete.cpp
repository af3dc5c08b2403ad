// Regularised incomplete beta and gamma ratios with their densities.
//
// Source: Abramowitz and Stegun (1964), Handbook of Mathematical Functions, 6.5 and 26.5 (the
// incomplete gamma and beta ratios, their series and continued fractions).
#include <cmath>
#include <cstdint>

#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

inline double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// log B(a, b), with shapes down to the smallest subnormal.
double logBeta(double a, double b) {
    if (a > kSmallestNormalDec && b > kSmallestNormalDec) return sfLogBeta(a, b);
    return (logGammaOfShape(a) + logGammaOfShape(b)) - logGammaOfShape(a + b);
}

int32_t betaFail(double *ratio, double *density) {
    *ratio = -1.0;
    *density = 0.0;
    return -1;
}

int32_t gammaFail(double *lower, double *upper, double *density) {
    *lower = -2.0;
    *upper = -2.0;
    *density = 0.0;
    return 1;
}

// Shapes below which I_x(a, b) is b/(a + b) to double precision: the relative correction
// a log(x/(1 - x)) is at most 745 a for x in (0, 1) (and b log(...) of the other side).
constexpr double kTinyShapes = 1e-20;

// Shapes below which I_x(a, b) is taken as one minus the complement J of the tiny shape's
// side, summed in closed form to second order in the shape (the third is below 2^-53 of J).
constexpr double kTinyShape = 1e-8;

// J = 1 - I_z(p, q) for a shape p < kTinyShape and q >= p, z in (0, 1); zIsOneMinusX says
// z = 1 - x (so log z and 1 - z are taken from x itself). Where q z <= 3 and z <= 1/2:
// I_z(p, q) = z^p / (p B(p, q)) (1 + p sum_n t_n / (p + n)), t_n = t_(n-1) (n - q) z / n, and
// -log(p B(p, q)) = p (gamma + psi(1 + q)) - log1p(p / q) + p^2 (psi'(1 + q) - zeta(2)) / 2,
// so J = -expm1(log of that) keeps J's own digits. Where 1 - z <= 0.98 otherwise:
// J = I_w(q, p), w = 1 - z, by the series at w with 1 / (q B(q, p)) = p / (p + q) exp(the same
// terms). false where neither applies (or a series does not converge).
bool tinyComplement(double z, double p, double q, bool zIsOneMinusX, double x, double *J) {
    if (!(z > 0.0 && z < 1.0)) return false;
    double psi = 0.0;
    if (sfDigamma(1.0 + q, &psi) != 0) return false;
    uint32_t pole = 0;
    const double tri = sfTrigamma(1.0 + q, &pole);
    if (pole != 0) return false;
    const double common = p * (0.5772156649015329 + psi) + 0.5 * p * p * (tri - 1.6449340668482264);
    const double logZ = zIsOneMinusX ? sfLog1p(-x) : std::log(z);
    const double logW = zIsOneMinusX ? std::log(x) : sfLog1p(-z);
    if (q * z <= 3.0 && z <= 0.5) {
        double term = 1.0, sum = 0.0;
        for (int32_t n = 1;; ++n) {
            if (n > 2000) return false;
            term *= (static_cast<double>(n) - q) * z / static_cast<double>(n);
            const double add = term / (p + static_cast<double>(n));
            sum += add;
            if (std::fabs(add) <= 1e-17 * std::fabs(sum) || term == 0.0) break;
        }
        const double L = p * logZ + common - sfLog1p(p / q) + sfLog1p(p * sum);
        *J = -sfExpm1(L);
        return true;
    }
    const double w = 1.0 - z;
    if (w > 0.98) return false;
    double term = 1.0, sum = 0.0;
    for (int32_t n = 1;; ++n) {
        if (n > 4000) return false;
        term *= (static_cast<double>(n) - p) * w / static_cast<double>(n);
        const double add = term / (q + static_cast<double>(n));
        sum += add;
        if (std::fabs(add) <= 1e-17 * std::fabs(1.0 / q + sum)) break;
    }
    *J = p / (p + q) * sfExp(q * logW + common) * (1.0 + q * sum);
    return true;
}

// Convergence test of the gamma series and fractions.
constexpr double kRatioTol = 5.551115123125785e-16;

} // namespace

int32_t sfIncBeta(double x, double a, double b, double *ratio, double *density) {
    if (a > 2147483647.0 || b > 2147483647.0) return 1;
    // A NaN (a missing statistic) fails here rather than running the continued fraction
    // to its limit, or into the normal approximation for large a and b.
    if (isNaN(x) || isNaN(a) || isNaN(b)) return betaFail(ratio, density);
    if (x < 0.0 || x > 1.0 || a <= 0.0 || b <= 0.0) return betaFail(ratio, density);
    if (x == 0.0) {
        *ratio = 0.0;
        *density = 0.0;
        return 0;
    }
    if (x == 1.0) {
        *ratio = 1.0;
        *density = 0.0;
        return 0;
    }
    const double t = (a - 1.0) * std::log(x) + (b - 1.0) * sfLog1p(-x) - logBeta(a, b);
    if (a < kTinyShapes && b < kTinyShapes) {
        // Both shapes tiny: the mass sits at the two ends, b/(a + b) of it at 0, and
        // I_x(a, b) = b/(a + b) (1 + a log(x/(1 - x)) + ...), the correction below 2^-54.
        *ratio = b / (a + b);
        *density = t < kExpLow ? 0.0 : sfExp(t);
        return 0;
    }
    if (std::fmin(a, b) < kTinyShape) {
        // One shape tiny: I_x(a, b) is 1 - J or J with J of the size of the tiny shape, which
        // the forms below lose to the rounding of log B(a, b) (an ulp of log(1/p), 1e-13 at
        // p = 1e-227), so it is summed directly
        const bool tinyA = a <= b;
        double J = 0.0;
        if (tinyComplement(tinyA ? x : 1.0 - x, tinyA ? a : b, tinyA ? b : a, !tinyA, x, &J)) {
            *ratio = clamp01(tinyA ? 1.0 - J : J);
            *density = t < kExpLow ? 0.0 : sfExp(t);
            return 0;
        }
    }
    if (t < kExpLow) {
        *ratio = x > a / (a + b) ? 1.0 : 0.0;
        *density = 0.0;
        return 0;
    }
    const double e = sfExp(t);

    const double s = std::sqrt(a * b / (a + b + 1.0));
    const bool swap = x * (a + b) > a + 2.0 * s || 6.0 * x + x * (a + b) > a + 3.0;
    const double xs = swap ? 1.0 - x : x;
    const double p = swap ? b : a;
    const double q = swap ? a : b;
    const bool shift = p < 1.0;
    const double ps = shift ? p + 1.0 : p;

    // F = 1/(1 + c(1)/(1 + d(1)/(1 + c(2)/(1 + ...)))), two levels per step
    const double y = xs / (1.0 - xs);
    double n = 1.0, nPrev = 0.0, m = 1.0, mPrev = 1.0;
    double f = 1.0, fPrev = 0.0;
    bool converged = false;
    // the test comes before each step, so the value after the 399th step is not tested
    for (int32_t k = 1; k <= 399; ++k) {
        if (std::fabs(f - fPrev) < qv::kFourEpsilonDec * f) {
            converged = true;
            break;
        }
        const double kd = static_cast<double>(k);
        const double c =
            -(q - kd) * (ps + kd - 1.0) * y / ((ps + 2.0 * kd - 2.0) * (ps + 2.0 * kd - 1.0));
        const double d = kd * (ps + q + kd - 1.0) * y / ((ps + 2.0 * kd - 1.0) * (ps + 2.0 * kd));
        const double nOdd = n + c * nPrev;
        const double mOdd = m + c * mPrev;
        const double nNew = nOdd + d * n;
        const double mNew = mOdd + d * m;
        n = nNew;
        nPrev = nOdd;
        m = mNew;
        mPrev = mOdd;
        int ex = 0;
        std::frexp(m, &ex);
        if (ex > 354 || ex < -354) rescaleByExponent(ex, n, nPrev, m, mPrev);
        fPrev = f;
        f = m == 0.0 ? DBL_MAX : n / m;
    }

    double r;
    if (converged) {
        const double num = shift ? 1.0 - xs + (p + q) * xs * f / (p + 1.0) : f;
        const double v = num / p;
        r = xs * e * v;
        // a subnormal p: 1/p overflows where e/p does not
        if (!std::isfinite(v)) r = sfExp((t + std::log(xs)) - std::log(p)) * num;
        if (swap) r = 1.0 - r;
    } else if (std::fmin(a, b) < 1.0 && std::fmax(a, b) <= 10.0) {
        // The fraction at 1 - x converges too slowly when 1 - x is near 1 (a tiny shape moves
        // the swap there): the power series at the smaller side, exact in its terms,
        // I_z(p, q) = z^p (1 - z)^q ... taken as z^p / (p B(p, q)) (1 + p sum_n t_n / (p + n)),
        // t_n = t_(n-1) (n - q) z / n, which for z <= 1/2 falls by half a term at least.
        const bool low = x <= 0.5;
        const double z = low ? x : 1.0 - x, sp = low ? a : b, sq = low ? b : a;
        double sum = 0.0, term = 1.0;
        bool done = false;
        for (int32_t n = 1; n <= 2000; ++n) {
            term *= (n - sq) * z / n;
            const double add = term / (sp + n);
            sum += add;
            if (std::fabs(add) <= 1e-17 * std::fabs(1.0 / sp + sum)) {
                done = true;
                break;
            }
        }
        if (!done) return betaFail(ratio, density);
        const double lead = sp * std::log(z) - logBeta(sp, sq) - std::log(sp);
        const double v = sfExp(lead) * (1.0 + sp * sum);
        // (its lead carries a few ulps of |log sp|: as a complement 1 - v only where that
        // leaves the digits of a value of at least 1/2)
        if (!low && !(v <= 0.5)) return betaFail(ratio, density);
        r = low ? v : 1.0 - v;
    } else if ((a > 5000.0 && b > 100.0) || (b > 5000.0 && a > 100.0)) {
        // Paulson's normal approximation for an F variate with 2a and 2b degrees of freedom
        const double w = std::cbrt(b * x / (a * (1.0 - x)));
        const double na = 0.1111111111111111 / a, nb = 0.1111111111111111 / b;
        const double z = ((1.0 - nb) * w - (1.0 - na)) / std::sqrt(na + w * w * nb);
        r = sfProbNorm(z);
    } else {
        return betaFail(ratio, density);
    }
    *ratio = clamp01(r);
    *density = e;
    return 0;
}

int32_t sfIncGamma(double x, double a, double *lower, double *upper, double *density) {
    // A NaN fails at once: no series or fraction can meet its test with it.
    if (isNaN(x) || isNaN(a)) return gammaFail(lower, upper, density);
    if (a < 0.0 || x < 0.0) return gammaFail(lower, upper, density);
    if (a == 0.0) {
        *lower = 1.0;
        *upper = 0.0;
        *density = 0.0;
        return 0;
    }
    if (x == 0.0) {
        *lower = 0.0;
        *upper = 1.0;
        *density = a == 1.0 ? 1.0 : 0.0;
        return 0;
    }
    if (a == HUGE_VAL) { // P(a, x) -> 0 as the shape grows; no limit when x grows with it
        if (x == HUGE_VAL) return gammaFail(lower, upper, density);
        *lower = 0.0;
        *upper = 1.0;
        *density = 0.0;
        return 0;
    }
    if (x == HUGE_VAL) { // the log density would be inf - inf
        *lower = 1.0;
        *upper = 0.0;
        *density = 0.0;
        return 0;
    }
    const bool shift = a < 1.0;
    const double as = shift ? a + 1.0 : a;

    // log density with shape as; from as = 10 on by the Stirling form wherever x/as is a normal
    // number (the direct form's (as - 1) log x and log Gamma(as) can be 25 times the result)
    const double ratioXA = x / as;
    const bool direct = as < 10.0 || !(ratioXA >= kSmallestNormalDec && ratioXA <= DBL_MAX);
    double L = direct ? (as - 1.0) * std::log(x) - x - sfLogGamma(as) : 0.0;
    if (!direct || !std::isfinite(L)) {
        // Stirling form; as - x is formed first (exact near the mode; as - 0.919 - x would lose
        // up to ulp(as)/2 there). It also serves at the top of the range, where log Gamma(as) and (as - 1) log x overflow together: it keeps them
        // apart, (as - 1) log(x/as) + (as - x), and reaches -inf rather than inf - inf.
        L = (as - x) - kHalfLogTwoPiDec + (as - 1.0) * std::log(x / as) - 0.5 * std::log(as) -
            sfStirlingCorrection(as);
    }
    const bool lowerSide = as >= x || x <= 1.0;
    double D;
    if (L < -kExpHigh)
        D = 0.0;
    else if (L > kExpHigh)
        D = DBL_MAX;
    else
        D = sfExp(L);

    if (inTemmeRegion(as, x)) {
        // near the mode of a large shape (no shift: as = a): the smaller tail from its log,
        // the other as 1 minus it
        double lp = 0.0, lq = 0.0, ld = 0.0;
        if (gammaTemmeLogTails(as, x, &lp, &lq, &ld) != 0) return gammaFail(lower, upper, density);
        if (lp < lq) {
            *lower = sfExp(lp);
            *upper = 1.0 - *lower;
        } else {
            *upper = sfExp(lq);
            *lower = 1.0 - *upper;
        }
        *density = sfExp(ld);
        return 0;
    }

    double ratio; // for shape as, of the side chosen
    if (lowerSide && as < 1e9) {
        double t = 1.0 / as, sum = t;
        bool ok = false;
        for (int32_t n = 1; n <= 2000; ++n) {
            t = t * x / (as + n);
            sum += t;
            if (t / sum <= kRatioTol) {
                ok = true;
                break;
            }
        }
        if (!ok) return gammaFail(lower, upper, density);
        const double G = x * sum;
        ratio = G > 0.0 ? sfExp(std::log(G) + L) : 0.0;
    } else if (lowerSide) {
        // large-shape lower continued fraction
        double G = 0.0;
        const bool ok = gammaLowerFraction(
            x, as, kRatioTol, true, [](double) {}, &G);
        if (!ok) return gammaFail(lower, upper, density);
        ratio = G > 0.0 ? sfExp(std::log(G) + L) : 0.0;
    } else {
        // Upper fraction. Below a = 1 it runs at a itself: Q(a) = Q(a + 1) - D cancels when
        // x is far above a (Q(a + 1) and D agree to many digits there).
        const double af = shift ? a : as;
        const double Lf = shift ? (a - 1.0) * std::log(x) - x - logGammaOfShape(a) : L;
        double F = 0.0;
        const bool ok = gammaUpperFraction(
            x, af, kRatioTol, true, [](double) {}, &F);
        if (!ok) return gammaFail(lower, upper, density);
        ratio = F > 0.0 ? sfExp(std::log(F) + Lf) : 0.0;
        if (shift) {
            ratio = clamp01(ratio);
            *lower = 1.0 - ratio;
            *upper = ratio;
            *density = D * a / x;
            return 0;
        }
    }

    double dens = D;
    if (shift) {
        // P(a, x) = P(a + 1, x) + x^a e^-x / Gamma(a + 1), and D is that term
        dens = D * a / x;
        if (lowerSide) {
            // Q(a, x) = (1 - D) - P(a + 1, x) with 1 - D = -expm1(L): where Q is the smaller
            // tail (a tiny shape, x below 2) 1 - P would leave only 2^-53 / Q of it, and the
            // difference the series' tolerance times (1 - D) / Q: Q comes from its own series.
            // The log of D takes a itself: (as - 1) would carry the rounding of a + 1, 2^-53 / a
            // relative.
            const double q = -sfExpm1(a * std::log(x) - x - logGammaOnePlus(a)) - ratio;
            if (q < 0.5 && D > 0.0) {
                const double qs = gammaSmallShapeUpper(a, x);
                const double up = clamp01(qs > 0.0 ? qs : q);
                *upper = up;
                *lower = 1.0 - up;
                *density = dens;
                return 0;
            }
        }
        ratio = lowerSide ? ratio + D : ratio - D;
    }
    ratio = clamp01(ratio);
    *lower = lowerSide ? ratio : 1.0 - ratio;
    *upper = lowerSide ? 1.0 - ratio : ratio;
    *density = dens;
    return 0;
}
