// Gamma distribution of unit scale: log tail probabilities, log density and the two
// quantiles, all carried in logarithms.
#include <cmath>
#include <cstdint>

#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

constexpr double kBig = 1.3407807929943e+154;
constexpr double kTolFloor = 8.881784197001256e-16;
constexpr double kStepTol = 1.053671212772351e-08;

inline double log1mExp(double L) {
    const double e = std::exp(L);
    return e == 1.0 ? -kBig : sfLog1p(-e);
}

// Log probabilities (and the density they imply) at r->x.
int32_t probabilities(QVADDGammaReq *r) {
    const double x = r->x, a = r->shape;
    if (x < 0.0 || !(a > 1e-9) || isNaN(x)) return 1;
    if (x == 0.0) {
        r->logLower = -kDblMax;
        r->logUpper = 0.0;
        r->logDensity = a > 1.0 ? -kDblMax : (a == 1.0 ? 0.0 : kDblMax);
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
        const double L = S == -1.0 ? -kBig : sfLog1p(S);
        r->logUpper = (a - 1.0) * lx + ((L - lg) - x);
        r->logLower = log1mExp(r->logUpper);
        if (k >= 99) return sfGammaLogProbByIntegral(r);
    }
    if (r->logLower > 0.0 || r->logUpper > 0.0) return 1;
    return 0;
}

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
    r->x = x0;
    r->growFactor = grow;
    r->shrinkFactor = shrink;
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
        if (std::fabs(lB - lA) <= span * kMinNormalPlus) {
            r->x = xA;
            return 0;
        }
        xNew = xA * std::exp((std::log(xB) - std::log(xA)) * (lambda - lA) / (lB - lA));
        if (!(xNew >= kMinNormalPlus)) return 1;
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
    r->x = st == 0 ? root.x : kMissing;
    return st;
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
    if (x == 0.0) {
        *out = a == 1.0 ? 0.0 : kMissing;
        return 0;
    }
    if (a < 10.0 || std::fabs(x / a - 1.0) > 0.3) {
        *out = (a - 1.0) * std::log(x) - x - sfLogGamma(a);
    } else {
        *out = (((a - kLogSqrt2Pi) - x) + (a - 1.0) * std::log(x / a)) - 0.5 * std::log(a) -
               sfStirlingCorrection(a);
    }
    return 0;
}

int32_t sfGammaDist(QVADDGammaReq *r) {
    const uint32_t flags = r->flags;
    if (flags == 0 || flags > 15) return 1;
    const double tol = r->tolerance > kTolFloor ? r->tolerance : kTolFloor;
    r->tolerance = tol;
    const double tinyFloor = 2.225073858507202e-305 / tol;
    if (!(r->tiny >= tinyFloor)) r->tiny = tinyFloor;
    if ((flags & 4) != 0) return lowerQuantile(r);
    if ((flags & 8) != 0) return upperQuantile(r);
    if ((flags & 1) != 0) {
        const int32_t st = probabilities(r);
        if (st != 0) return st;
    }
    if ((flags & 2) != 0) {
        double ld = 0.0;
        if (sfLogGammaDensity(r->x, r->shape, &ld) != 0) return 1;
        r->logDensity = ld;
    }
    return 0;
}
