// Gamma distribution of unit scale: log tail probabilities, log density and the two
// quantiles, all carried in logarithms.
#include <cmath>
#include <cstdint>

#include "qvconst.h"
#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

constexpr double kTolFloor = qv::kFourEpsilonDec; // floor of the request's tolerance
constexpr double kStepTol = qv::kSqrtHalfUlpDec;  // step tolerance of the quantile searches
// From this shape on, the log density near the mode is taken in the form free of
// cancellation (below it the older form's rounding, a few ulps of the shape, stays under 1e-10)
constexpr double kLargeShapeNearMode = 1e5;

int32_t tailsAndDensity(QVADDGammaReq *r);

// Log probabilities (and the density they imply) at r->x. A result that is not a number is
// a failure with the missing value, never a success.
int32_t probabilities(QVADDGammaReq *r) {
    const int32_t st = tailsAndDensity(r);
    if (st == 0 && (isNaN(r->logLower) || isNaN(r->logUpper) || isNaN(r->logDensity))) {
        r->logLower = r->logUpper = r->logDensity = kMissing;
        return 1;
    }
    return st;
}

int32_t tailsAndDensity(QVADDGammaReq *r) {
    const double x = r->x, a = r->shape;
    if (x < 0.0 || !(a > 1e-9) || isNaN(x)) return 1;
    if (x == HUGE_VAL && a == HUGE_VAL) return 1; // no limit
    // The ends of the range, with -DBL_MAX standing in for log 0: x = 0, x = inf and an
    // infinite shape (all the mass beyond any finite x).
    if (x == 0.0 || a == HUGE_VAL) {
        r->logLower = -DBL_MAX;
        r->logUpper = 0.0;
        r->logDensity =
            a == HUGE_VAL ? -DBL_MAX : (a > 1.0 ? -DBL_MAX : (a == 1.0 ? 0.0 : DBL_MAX));
        return 0;
    }
    if (x == HUGE_VAL) {
        r->logLower = 0.0;
        r->logUpper = -DBL_MAX;
        r->logDensity = -DBL_MAX;
        return 0;
    }
    if (x / a < 100.0 || a < 0.5) {
        if (sfGammaLogProb(r) != 0) return sfGammaLogProbByIntegral(r);
    } else {
        // asymptotic series of the upper tail
        r->shapeLessOne = a - 1.0;
        double t = 1.0, S = 0.0;
        int32_t k = 1;
        for (;; ++k) {
            t = t * (k - a) / x;
            S += (k & 1) != 0 ? -t : t;
            if (k >= 100 || std::fabs(t) <= 1e-12 * std::fabs(S)) break;
        }
        const double lg = sfLogGamma(a), lx = std::log(x);
        r->logDensity = (a - 1.0) * lx - lg - x;
        const double L = S == -1.0 ? -qv::kSquareCap : sfLog1p(S);
        r->logUpper = (a - 1.0) * lx + ((L - lg) - x);
        r->logLower = log1mExp(r->logUpper);
        if (k >= 99) return sfGammaLogProbByIntegral(r);
    }
    if (r->logLower > 0.0 || r->logUpper > 0.0) return 1;
    return 0;
}

// Logit of P(X <= x), increasing in x: log P - log Q, accurate in both tails.
int32_t logitAt(QVADDGammaReq *r, double x, double *g) {
    r->x = x;
    if (probabilities(r) != 0) return 1;
    *g = r->logLower - r->logUpper;
    return isNaN(*g) ? 1 : 0;
}

// Quantile whose logit of P is `target`, by bracketing from x0 and false position with the
// Illinois halving, ended when the bracket is two ulps wide. The bracket grows from x0 by
// factors e^d, d doubling from d0, so a start of the right scale is kept whole and a poor one
// is left in a few dozen steps. The root finder's quantiles are finished here (d0 its step
// tolerance, at most a standard deviation) and those it cannot find are found here from a
// start of the right scale: its
// fixed expansion factor of at least 1.5 spans 1e13 standard deviations at a shape of 1e28,
// and 70 such steps do not reach 1e-273. 0 with r->x the quantile; 1 (the missing value)
// when it is not a normal number or an evaluation fails.
int32_t solveLogitCore(QVADDGammaReq *r, double target, double x0, double d0) {
    r->x = kMissing;
    if (!(x0 >= kSmallestNormalDec && x0 <= DBL_MAX) || isNaN(target)) return 1;
    double g0 = 0.0;
    if (logitAt(r, x0, &g0) != 0) return 1;
    if (g0 == target) {
        r->x = x0;
        return 0;
    }
    const bool up = g0 < target;
    double xLo = x0, gLo = g0, xHi = x0, gHi = g0;
    double d = d0;
    for (int32_t k = 0;; ++k) {
        if (k == 200) return 1;
        const double xn = up ? xHi * std::exp(d) : xLo * std::exp(-d);
        if (!(xn >= kSmallestNormalDec && xn <= DBL_MAX)) return 1;
        double gn = 0.0;
        if (logitAt(r, xn, &gn) != 0) return 1;
        if (up) {
            xLo = xHi;
            gLo = gHi;
            xHi = xn;
            gHi = gn;
            if (gn >= target) break;
        } else {
            xHi = xLo;
            gHi = gLo;
            xLo = xn;
            gLo = gn;
            if (gn <= target) break;
        }
        d *= 2.0;
    }
    // False position with the Illinois halving of an end kept twice in a row; a step that
    // leaves more than half of the bracket is followed by a bisection, so the bracket at least
    // halves every two steps whatever the shape of the logit.
    int32_t side = 0;
    bool bisectNext = false;
    for (int32_t k = 0; k < 400; ++k) {
        if (gLo == target) {
            r->x = xLo;
            return 0;
        }
        if (gHi == target) {
            r->x = xHi;
            return 0;
        }
        // A bracket of a few ulps ends the search, unless the logit changes by more than 1
        // across it (a shape so large that its spread is below the spacing of the doubles):
        // then the doubles inside are tried down to an adjacent pair.
        if (xHi - xLo <= 4.0 * qv::kEpsilon * xHi && gHi - gLo <= 1.0) {
            r->x = std::fabs(gLo - target) < std::fabs(gHi - target) ? xLo : xHi;
            return 0;
        }
        const double width = xHi - xLo;
        double xm;
        if (xHi > 2.0 * xLo) {
            xm = std::sqrt(xLo) * std::sqrt(xHi); // geometric halving of a wide bracket
        } else if (bisectNext || !std::isfinite(gLo) || !std::isfinite(gHi)) {
            xm = 0.5 * xLo + 0.5 * xHi;
        } else {
            double wLo = gLo - target, wHi = gHi - target;
            if (side < -1) wLo *= 0.5;
            if (side > 1) wHi *= 0.5;
            xm = xLo + (xHi - xLo) * (wLo / (wLo - wHi));
        }
        if (!(xm > xLo && xm < xHi)) xm = 0.5 * xLo + 0.5 * xHi;
        if (!(xm > xLo && xm < xHi)) {
            r->x = std::fabs(gLo - target) < std::fabs(gHi - target) ? xLo : xHi;
            return 0; // adjacent doubles
        }
        double gm = 0.0;
        if (logitAt(r, xm, &gm) != 0) return 1;
        if (gm < target) {
            xLo = xm;
            gLo = gm;
            side = side > 0 ? side + 1 : 1;
        } else {
            xHi = xm;
            gHi = gm;
            side = side < 0 ? side - 1 : -1;
        }
        bisectNext = !bisectNext && xHi - xLo > 0.5 * width;
    }
    r->x = kMissing;
    return 1;
}

int32_t solveLogit(QVADDGammaReq *r, double target, double x0, double d0) {
    const int32_t st = solveLogitCore(r, target, x0, d0);
    if (st != 0) r->x = kMissing; // not the last point tried
    return st;
}

// Start of the bracketing search: Wilson-Hilferty at the normal quantile z of the lower
// tail, or below the scale of x = 1 the small-x form P ~ x^a / Gamma(a + 1) with the lower
// probability p (logP its log).
double quantileStart(double a, double z, double logP) {
    const double c = 1.0 - 1.0 / (9.0 * a) + z / sqrtNineA(a);
    const double wh = c > 0.0 ? a * c * c * c : 0.0;
    if (wh >= 1.0) return wh;
    const double small = std::exp((logP + sfLogGamma(a + 1.0)) / a);
    return small > 0.0 && small < 1.0 ? small : (wh > 0.0 ? wh : 1.0);
}

// One standard deviation relative to the shape, between two ulps and 1/2.
inline double firstStep(double a) {
    const double s = 1.0 / std::sqrt(a);
    return s < 0.5 ? (s > 2.0 * qv::kEpsilon ? s : 2.0 * qv::kEpsilon) : 0.5;
}

// First step when finishing a search's result: its step tolerance, or one standard deviation
// where that is smaller (1e-8 of a shape of 1e20 is 400 standard deviations).
inline double polishStep(double a) {
    const double s = firstStep(a);
    return 4.0 * kStepTol < s ? 4.0 * kStepTol : s;
}

int32_t lowerSearch(QVADDGammaReq *r, double x0, double L, double lambda);

int32_t lowerQuantile(QVADDGammaReq *r) {
    const double a = r->shape, p = r->probLower;
    if (!(a > 1e-9) || !(p > 0.0) || p > 0.9999999894632878) return 1;
    const double L = std::log(p);
    const double lambda = std::log(p / (1.0 - p));
    const double z = sfProbit(p);
    double x0 = a + z * std::sqrt(a);
    if (!(x0 > 1.0)) x0 = 1.0;
    double grow = 1.0 + 1.0 / (a * x0);
    if (grow < 1.5) grow = 1.5;
    if (grow > 3.0) grow = 3.0;
    const double shrink = 1.0 / grow < 0.9 ? 1.0 / grow : 0.9;
    r->growFactor = grow;
    r->shrinkFactor = shrink;
    const int32_t st = lowerSearch(r, x0, L, lambda);
    const double found = r->x;
    const double target = L - sfLog1p(-p);
    if (st == 0) return solveLogit(r, target, found, polishStep(a));
    return solveLogit(r, target, quantileStart(a, z, L), firstStep(a));
}

// The secant search of lowerQuantile from x0 (target log P = L, logit lambda).
int32_t lowerSearch(QVADDGammaReq *r, double x0, double L, double lambda) {
    const double grow = r->growFactor, shrink = r->shrinkFactor;
    r->x = x0;
    if (probabilities(r) != 0) return 1;

    // expansion until log P crosses L (at most 50 steps)
    double xA = 0.0, lA = 0.0;
    bool moved = false;
    const bool above = r->logLower > L;
    if (r->logLower != L) {
        for (int32_t k = 0; k < 50; ++k) {
            if (above ? r->logLower <= L : r->logLower >= L) break;
            xA = r->x;
            lA = r->logLower - r->logUpper;
            moved = true;
            r->x = r->x * (above ? shrink : grow);
            if (probabilities(r) != 0) return 1;
        }
    }
    // the start point itself meets log P = L: it is the quantile
    if (!moved) return 0;

    // secant steps on (log x, logit P); A the point before the last one evaluated, B the last
    double xB = r->x, lB = r->logLower - r->logUpper;
    double xNew = xB;
    for (int32_t k = 0; k < 70; ++k) {
        const double span = std::fabs(lambda - lA) > 2.0 ? std::fabs(lambda - lA) : 2.0;
        if (std::fabs(lB - lA) <= span * kSmallestNormalDec) {
            r->x = xA;
            return 0;
        }
        xNew = xA * std::exp((std::log(xB) - std::log(xA)) * (lambda - lA) / (lB - lA));
        if (!(xNew >= kSmallestNormalDec)) return 1;
        r->x = xNew;
        if (probabilities(r) != 0) return 1;
        // Step test against the older point of the pair. Not on the first step: one point of
        // the first pair is the expansion's last trial, up to a factor of 3 away, and a start
        // close to the quantile would then pass the test after a step of almost nothing.
        const double scale = std::fabs(xNew) > r->tiny ? std::fabs(xNew) : r->tiny;
        if (k > 0 && std::fabs(xA - xNew) < scale * kStepTol) return 0;
        // secant on the last two iterates: B becomes A and the new point becomes B
        xA = xB;
        lA = lB;
        xB = xNew;
        lB = r->logLower - r->logUpper;
    }
    r->x = xNew;
    return 1;
}

int32_t upperQuantile(QVADDGammaReq *r) {
    const double q = r->probUpper;
    if (!(q > 0.0 && q < 1.0) || !(r->shape > 1e-9)) {
        r->x = kMissing;
        return 1;
    }
    QVADDRootReq root{};
    root.valueForm = 2;
    root.stepKind = 2;
    root.tolerance = kStepTol;
    root.closeTolerance = 1e-13;
    root.lowerLimit = 0.0;
    root.userData = r;
    root.startFn = &sfGammaQuantileStart;
    root.valueFn = &sfGammaQuantileObjective;
    r->logUpper = std::log(q);
    root.valuePtr = &r->logUpper;
    const int32_t st = sfRootFind(&root);
    const double target = sfLog1p(-q) - std::log(q);
    if (st == 0) return solveLogit(r, target, root.x, polishStep(r->shape));
    return solveLogit(r, target, quantileStart(r->shape, -sfProbit(q), sfLog1p(-q)),
                      firstStep(r->shape));
}

} // namespace

int32_t sfGammaQuantileStart(QVADDRootReq *root) {
    auto *r = static_cast<QVADDGammaReq *>(root->userData);
    const double a = r->shape;
    const double z = sfProbit(r->probUpper);
    double start = a - std::sqrt(a) * z;
    if (!(start > 1.0)) start = 1.0;
    double grow = 1.0 + (1.0 / a) / start;
    if (grow < 1.5) grow = 1.5;
    const double shrink = 1.0 / grow < 0.9 ? 1.0 / grow : 0.9;
    root->start = start;
    root->growFactor = grow;
    root->shrinkFactor = shrink;
    r->growFactor = grow;
    r->shrinkFactor = shrink;
    return 0;
}

int32_t sfGammaQuantileObjective(QVADDRootReq *root) {
    auto *r = static_cast<QVADDGammaReq *>(root->userData);
    r->x = root->x;
    if (probabilities(r) != 0) return 1;
    if (r->logLower > 0.0 || r->logUpper > 0.0) return 1;
    return 0;
}

int32_t sfLogGammaDensity(double x, double a, double *out) {
    if (x < 0.0 || !(a > 0.0)) return 1;
    if (isNaN(x) || (x == HUGE_VAL && a == HUGE_VAL)) {
        *out = kMissing;
        return 1;
    }
    if (x == 0.0) { // (also -0) the limit of x^(a-1) e^-x / Gamma(a) as x falls to 0
        *out = a > 1.0 ? -HUGE_VAL : (a == 1.0 ? 0.0 : HUGE_VAL);
        return 0;
    }
    if (x == HUGE_VAL || a == HUGE_VAL) { // the density vanishes at both ends
        *out = -HUGE_VAL;
        return 0;
    }
    const bool direct = a < 10.0 || std::fabs(x / a - 1.0) > 0.3;
    *out = direct ? (a - 1.0) * std::log(x) - x - logGammaOfShape(a) : 0.0;
    if (!direct && a >= kLargeShapeNearMode) {
        // (a - 1) log(x/a) + a - x as a log1pmx(d) - log1p(d), d = (x - a)/a with x - a exact:
        // the form below cancels two parts of size a |d| and keeps their rounding, a ulp of
        // a (84 at a shape of 1e18 a billion from the mode)
        const double d = (x - a) / a;
        *out = a * log1pmx(d) - sfLog1p(d) - 0.5 * std::log(a) - kHalfLogTwoPiDec -
               sfStirlingCorrection(a);
        return 0;
    }
    // the Stirling form near the mode, and at the top of the range where log Gamma(a) and
    // (a - 1) log x overflow together (it keeps them apart and reaches -inf)
    if (!direct || !std::isfinite(*out))
        *out = (((a - kHalfLogTwoPiDec) - x) + (a - 1.0) * std::log(x / a)) - 0.5 * std::log(a) -
               sfStirlingCorrection(a);
    return 0;
}

int32_t sfGammaDist(QVADDGammaReq *r) {
    const uint32_t flags = r->flags;
    if (flags == 0 || (flags & ~QVADD_GAMMA_ALL) != 0) return 1;
    const double tol = r->tolerance > kTolFloor ? r->tolerance : kTolFloor;
    r->tolerance = tol;
    const double tinyFloor = 2.225073858507202e-305 / tol;
    if (!(r->tiny >= tinyFloor)) r->tiny = tinyFloor;
    if ((flags & QVADD_GAMMA_QUANTILE_LOWER) != 0) return lowerQuantile(r);
    if ((flags & QVADD_GAMMA_QUANTILE_UPPER) != 0) return upperQuantile(r);
    if ((flags & QVADD_GAMMA_PROBS) != 0) {
        const int32_t st = probabilities(r);
        if (st != 0) return st;
    }
    if ((flags & QVADD_GAMMA_DENSITY) != 0) {
        double ld = 0.0;
        if (sfLogGammaDensity(r->x, r->shape, &ld) != 0) return 1;
        r->logDensity = ld;
    }
    return 0;
}
