// Gamma tail probabilities on the log scale: power series, the two continued fractions and
// the Wilson-Hilferty normal approximation (sfGammaLogProb), and the fall-back that
// integrates t^(a-1) e^-t over [x, inf) with the trapezoidal integrator.
//
// Shapes below 1 are computed at a + 1 and brought back with
// P(a, x) = P(a + 1, x) + g, Q(a, x) = Q(a + 1, x) - g, g = x^a e^-x / Gamma(a + 1).
//
// Sources: Abramowitz and Stegun (1964), Handbook of Mathematical Functions, 6.5.29 and 6.5.31;
// Wilson and Hilferty (1931), "The distribution of chi-square", Proc. Natl. Acad. Sci. 17(12),
// 684-688.
#include <cmath>
#include <cstdint>

#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

// Restores the caller's shape on every exit.
class ShapeShift {
public:
    explicit ShapeShift(QVADDGammaReq *r) : r_(r), a_(r->shape) {
        if (a_ < 1.0) {
            r->shapeLessOne = a_;
            r->shape = a_ + 1.0;
        } else {
            r->shapeLessOne = a_ - 1.0;
        }
    }
    ~ShapeShift() { r_->shape = a_; }
    ShapeShift(const ShapeShift &) = delete;
    ShapeShift &operator=(const ShapeShift &) = delete;
    double original() const { return a_; }
    double shifted() const { return r_->shape; }

private:
    QVADDGammaReq *r_;
    double a_;
};

// The two fractions with the request's tolerance, their last approximant in cfValue; the last
// step is taken but not tested. False when they do not converge.
bool lowerFraction(QVADDGammaReq *r, double x, double a, double *R) {
    r->cfValue = (x / a) / (1.0 - x / (a + 1.0));
    return gammaLowerFraction(
        x, a, r->tolerance, false, [&](double f) { r->cfValue = f; }, R);
}
bool upperFraction(QVADDGammaReq *r, double x, double a, double *R) {
    r->cfValue = 1.0;
    return gammaUpperFraction(
        x, a, r->tolerance, false, [&](double f) { r->cfValue = f; }, R);
}

} // namespace

int32_t sfGammaLogProb(QVADDGammaReq *r) {
    // x > 0 and 1e-9 < shape, both finite: outside that the series and fractions run on
    // values with no meaning (a negative shape gives a log probability above 0)
    if (!(r->x > 0.0 && r->x <= DBL_MAX && r->shape > 1e-9 && r->shape <= DBL_MAX)) return 1;
    ShapeShift shift(r);
    const double a = shift.original(), ap = shift.shifted();
    const double x = r->x;
    // From a' = 10 on the Stirling form below wherever x/a' is a normal number: its large parts
    // (a' - 1) log(x/a') and a' - x are of the size of the result, while the direct form's
    // (a' - 1) log x and log Gamma(a') can be 25 times larger (6.5e-13 relative at a' = 1169,
    // x = 2a')
    const double ratioXA = x / ap;
    const bool direct = ap < 10.0 || !(ratioXA >= kSmallestNormalDec && ratioXA <= DBL_MAX);
    // shapeLessOne is a' - 1 without the rounding of a + 1, which would cost a shape below 1
    // its low bits (a relative error of 2^-53 / a in the log probabilities)
    double d = direct ? r->shapeLessOne * std::log(x) - sfLogGamma(ap) - x : 0.0;
    if (!direct || !std::isfinite(d)) {
        // (also where log Gamma(a') and (a' - 1) log x overflow together at the top of the
        // range: the form below reaches -inf instead of inf - inf). a' - x comes first: exact
        // near the mode, where adding a' to the rest and then taking x off would lose up to
        // ulp(a')/2.
        d = (ap - x) - kHalfLogTwoPiDec + (ap - 1.0) * std::log(x / ap) - 0.5 * std::log(ap) -
            sfStirlingCorrection(ap);
    }
    r->logDensity = d;
    const bool lowerSide = x <= ap || x <= 1.0;

    double R = 0.0;
    if (inTemmeRegion(ap, x)) {
        // near the mode of a large shape (ap = a here): Temme's uniform expansion
        r->method = 2;
        return gammaTemmeLogTails(ap, x, &r->logLower, &r->logUpper, &r->logDensity);
    }
    if (ap >= 1e9) {
        if (lowerSide) {
            r->method = 4;
            if (!lowerFraction(r, x, ap, &R)) return 1;
        } else {
            r->method = 3;
            if (!upperFraction(r, x, ap, &R)) return 1;
        }
    } else if (lowerSide) {
        double s = 1.0 / ap, t = 1.0 / ap;
        int32_t n = 0;
        while (t / s > r->tolerance && n < 2001) {
            ++n;
            t = t * x / (ap + n);
            s = s + t;
        }
        if (n < 2000) {
            r->method = 0;
            R = s * x;
            r->cfValue = R;
        } else {
            r->method = 4;
            if (!lowerFraction(r, x, ap, &R)) return 1;
        }
    } else if (a < 1.0) {
        // upper fraction at a itself: the shift back Q(a) = Q(a + 1) - g cancels when x is
        // far above a
        r->method = 3;
        if (!upperFraction(r, x, a, &R)) return 1;
        if (!(R > 0.0)) {
            r->cfValue = R;
            return 1;
        }
        const double da = (a - 1.0) * std::log(x) - x - sfLogGamma(a);
        r->logDensity = da;
        r->logUpper = std::log(R) + da;
        r->logLower = log1mExp(r->logUpper);
        r->cfValue = r->logUpper;
        return 0;
    } else {
        r->method = 3;
        if (!upperFraction(r, x, ap, &R)) return 1;
    }

    double L;
    if (a >= 1.0) {
        if (!(R > 0.0)) {
            r->cfValue = R;
            return 1;
        }
        L = std::log(R) + d;
    } else {
        if (lowerSide) {
            L = (R == -1.0 ? -qv::kSquareCap : sfLog1p(R)) + d;
            // Q(a, x) = (1 - g) - P(a + 1, x), 1 - g = -expm1(log g): where Q is the smaller
            // tail (a tiny shape at x below 2) log(1 - P) would leave only 2^-53 / Q of it, and
            // the difference multiplies the series' tolerance by (1 - g) / Q: unless the
            // tolerance asks for no digit (1 or more), Q comes from its own series.
            const double qDiff = -sfExpm1(a * std::log(x) - x - logGammaOnePlus(a)) -
                                 (R > 0.0 ? sfExp(std::log(R) + d) : 0.0);
            const bool series = qDiff > 0.0 && qDiff < 0.5 && r->tolerance < 1.0;
            const double qSeries = series ? gammaSmallShapeUpper(a, x) : 0.0;
            const double q = qSeries > 0.0 ? qSeries : qDiff;
            if (q > 0.0 && q < 0.5) {
                r->logDensity = (std::log(a) - std::log(x)) + d;
                r->logUpper = std::log(q);
                r->logLower = sfLog1p(-q);
                r->cfValue = r->logUpper;
                return 0;
            }
        } else {
            if (!(R > 1.0)) {
                r->cfValue = R;
                return 1;
            }
            L = std::log(R - 1.0) + d;
        }
        r->logDensity = (std::log(a) - std::log(x)) + d;
    }
    r->cfValue = L;
    if (lowerSide) {
        r->logLower = L;
        r->logUpper = log1mExp(L);
    } else {
        r->logUpper = L;
        r->logLower = log1mExp(L);
    }
    return 0;
}

int32_t sfGammaIntegrand(double t, void *userData, double *value) {
    auto *g = static_cast<QVADDGammaReq *>(userData);
    QVADDTrapezoidReq *q = g->trapezoidReq;
    const double v = g->shapeLessOne * std::log(t) - t;
    double K = static_cast<double>(q->exponent);
    if (v > K) {
        if (v > 2147483647.0) return 1;
        q->exponent = static_cast<int32_t>(v); // truncation toward zero
        K = static_cast<double>(q->exponent);
    }
    *value = sfExp(v - K);
    return 0;
}

int32_t sfGammaLogProbByIntegral(QVADDGammaReq *r) {
    if (!(r->x > 0.0 && r->x <= DBL_MAX && r->shape > 1e-9 && r->shape <= DBL_MAX)) return 1;
    ShapeShift shift(r);
    const double a = shift.original(), ap = shift.shifted();
    const double x = r->x;

    QVADDTrapezoidReq q{};
    r->trapezoidReq = &q;
    q.kind = 2;
    q.lower = x;
    q.tolerance = r->tolerance;
    const double la = std::log(ap);
    q.step0 = 1.0 / (la > 1.0 ? la : 1.0);
    double centre = ap - 1.0 > 0.0 ? ap - 1.0 : 0.0;
    if (x > centre) centre = x * (1.0 + 1.0 / ap);
    q.centre = centre;
    q.rule = 1;
    q.stopNearZero = 1;
    q.maxHalvings = 30;
    q.strictLimits = 1;
    q.scaled = 1;
    q.scaleBase = 2.718281828459045;
    q.sumExponent = q.exponent = -2147483647;
    q.userData = r;
    q.integrand = &sfGammaIntegrand;

    double S = 0.0;
    const int32_t st = quadTrapezoid(&q, &S);
    r->trapezoidReq = nullptr; // the request lived on this frame
    if (st != 0 || !(S > 0.0)) return 1;
    const double K = static_cast<double>(q.exponent);
    const double logInt = K + std::log(S);
    if (a >= 1.0) {
        const double lg = sfLogGamma(ap);
        r->logDensity = (ap - 1.0) * std::log(x) - lg - x;
        const double u = logInt - lg;
        r->logUpper = u < 0.0 ? u : 0.0;
        r->logLower = log1mExp(r->logUpper);
        return 0;
    }
    const double lg1 = sfLogGamma(a + 1.0);
    const double d = a * std::log(x) - lg1 - x;
    const double t = logInt - lg1; // log Q(a + 1, x)
    if (t <= d) {
        r->logUpper = t;
        return 1;
    }
    const double u = log1mExp(d - t) + t;
    r->logUpper = u < 0.0 ? u : 0.0;
    r->logLower = log1mExp(r->logUpper);
    r->logDensity = (std::log(a) - std::log(x)) + d;
    return 0;
}
