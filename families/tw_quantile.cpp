// Tweedie quantiles for p > 1: the lower-tail quantile (P(Y <= q) = prob) and the upper-tail
// quantile (P(Y > q) = prob) of the probability in the record's density field. Both solve on
// the log distribution or log survival function with the bracketing root finder from a
// start that mixes a Poisson and a gamma quantile, fall back to a bisection of their own,
// and check the result with one more evaluation.
//
// Accuracy choices: the root finder's logit tolerance is taken relative to the target's
// logit, and a root is accepted only when the smaller tail at it meets its own target to
// 1e-6 relatively (an absolute 1e-6 test is met by any point far in a tail); otherwise the
// bisection runs, for the upper quantile as for the lower. At p = 2 the gamma quantile is
// polished by Newton steps on the log of its smaller tail.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvmissing.h"
#include "qvsf.h"

namespace {

constexpr double kCheck = 1e-6;
// Term evaluations of the distribution function's integrals that one quantile may spend: a
// search whose every step needs an integral run to its count limit (far tails near p = 1 or
// 2) ends with the failure status instead of running for seconds.
constexpr int64_t kQuantileWork = 150000;

inline bool nearTwo(double p) { return std::fabs(2.0 - p) < 1.110223024625157e-15; }

// P(Y = 0) for 1 < p < 2.
double zeroMass(const QVADDTweedie *t) { return sfExp(famTweedieLogZeroMass(t)); }

// Distribution (QVADD_TW_CDF) or survival (QVADD_TW_SURVIVAL) function at y on a copy: true on success.
bool evaluateAt(const QVADDTweedie *t, double y, uint32_t flags, QVADDTweedie *copy) {
    *copy = *t;
    copy->y = y;
    copy->flags = flags;
    return famTweedieDensity(copy) == 0;
}

// Bisection between two ends whose objective values enclose the target, then the final
// check. upper selects the survival objective. 0 with *q, or the failure statuses of the
// caller's quantile.
uint32_t bisectionSearch(QVADDTweedie *t, QVADDRootReq *r, bool haveBracket, bool upper,
                         double *q) {
    const double target = r->target;
    const double prob = t->density;
    const double tolAbs = std::fmax(1.0, std::fabs(target)) * qv::kEpsilonDec;
    const uint32_t searchFail = upper ? 11u : 10u;
    const uint32_t checkFail = upper ? (std::fabs(t->p - 2.0) < 0.1 ? 18u : 17u)
                                     : (std::fabs(t->p - 2.0) < 0.1 ? 16u : 15u);
    double xl = 0.0, xr = 0.0, vl = 0.0, vr = 0.0;
    double point = 0.0;
    bool done = false;
    auto eval = [&](double x, double *v) -> bool {
        r->x = x;
        if (r->valueFn(r) != 0) return false;
        *v = std::fmin(*r->valuePtr, -qv::kEpsilonDec);
        return true;
    };
    if (haveBracket) {
        xl = std::fmin(r->xBelow, r->xAbove);
        xr = std::fmax(r->xBelow, r->xAbove);
        if (!eval(xl, &vl)) return searchFail;
        if (std::fabs(target - vl) < tolAbs) {
            point = xl;
            done = true;
        } else {
            if (!eval(xr, &vr)) return searchFail;
            if (std::fabs(target - vr) < tolAbs) {
                point = xr;
                done = true;
            }
        }
        // ends that do not enclose the target after all: grow a bracket from their midpoint
        if (!done && (vl - target) * (vr - target) > 0.0) haveBracket = false;
    }
    if (!done && !haveBracket) {
        r->start = 0.5 * (r->xBelow + r->xAbove);
        if (!(r->start > 0.0)) r->start = t->mu;
        if (!(r->growFactor > 1.0) || !(r->shrinkFactor > 0.0 && r->shrinkFactor < 1.0)) {
            r->growFactor = 1.5;
            r->shrinkFactor = 1.0 / 1.5;
        }
        *r->valuePtr = target;
        r->converged = 0;
        if (famTweedieQuantileBracket(r) != 0) return searchFail;
        if (r->converged != 0) {
            point = r->x;
            done = true;
        } else {
            xl = std::fmin(r->xBelow, r->xAbove);
            xr = std::fmax(r->xBelow, r->xAbove);
            vl = xl == r->xBelow ? r->valueBelow : r->valueAbove;
            vr = xl == r->xBelow ? r->valueAbove : r->valueBelow;
        }
    }
    if (!done) {
        int32_t i = 0;
        for (; i < 200; ++i) {
            const double xm = 0.5 * (xl + xr);
            double vm = 0.0;
            if (!eval(xm, &vm)) return searchFail;
            point = xm;
            if (std::fabs(target - vm) < tolAbs ||
                std::fabs(vm - target) < std::fabs(target) * 1e-9 ||
                xr - xl <= qv::kEpsilonDec * xr)
                break;
            if ((vl - target) * (vm - target) <= 0.0) {
                xr = xm;
                vr = vm;
            } else {
                xl = xm;
                vl = vm;
            }
        }
        if (i == 200) return searchFail;
    }
    QVADDTweedie c;
    const bool ok = evaluateAt(t, point, upper ? QVADD_TW_SURVIVAL : QVADD_TW_CDF, &c);
    if (upper) {
        if (!ok || std::fabs(c.survival - prob) > kCheck) return checkFail;
    } else if (!ok || (c.cdf < 0.1 && std::fabs(c.cdf - prob) > kCheck)) {
        return checkFail;
    }
    *q = point;
    return 0;
}

// Acceptance of a quantile found by the root finder or the nearly Poisson path: the solved
// tail within 1e-6 of prob, and the smaller of the two tails within 1e-6 of its own target
// relatively, so that a quantile far in either tail is not accepted on an absolute test that
// any point of that tail meets.
bool accepted(const QVADDTweedie *t, double q, bool upper) {
    const double prob = t->density;
    QVADDTweedie c;
    if (!evaluateAt(t, q, QVADD_TW_CDF | QVADD_TW_SURVIVAL, &c)) return false;
    const double solved = upper ? c.survival : c.cdf;
    const double other = upper ? c.cdf : c.survival;
    if (!(std::fabs(solved - prob) <= kCheck)) return false;
    if (prob <= 0.5) return std::fabs(solved - prob) <= kCheck * prob;
    const double rest = 1.0 - prob;
    return std::fabs(other - rest) <= kCheck * rest;
}

// The root finder's request for the quantile searches.
void prepareRoot(QVADDRootReq *r, QVADDTweedie *t, bool upper) {
    *r = QVADDRootReq{};
    r->valueForm = upper ? 2u : 1u;
    r->stepKind = 2;
    // 1e-7 on the logit scale, made relative to the target's logit so that a far tail is met
    // to about 1e-7 of its probability (the root finder floors it at 1.05e-8)
    const double prob = t->density;
    const double logit = std::fabs(std::log(prob) - std::log1p(-prob));
    r->tolerance = 1e-7 / std::fmax(1.0, logit);
    r->closeTolerance = 1e-9;
    r->valuePtr = &t->logDensity;
    r->lowerLimit = 0.0;
    r->userData = t;
    r->startFn = upper ? famTweedieQuantileStartUpper : famTweedieQuantileStartLower;
    r->valueFn = upper ? famTweedieSurvObjective : famTweedieCdfObjective;
}

// The root finder left two ends (the bracket or the last secant pair) worth starting from.
bool leftBracket(const QVADDRootReq *r) {
    return r->xBelow > 0.0 && r->xAbove > 0.0 && r->xBelow != r->xAbove &&
           std::isfinite(r->xBelow) && std::isfinite(r->xAbove);
}

// Quantile of the unit-scale gamma law of the given shape: the lower-tail quantile of prob
// (upper false) or the upper-tail quantile (upper true). The gamma function's own quantile
// (the other tail's when that one fails) is polished by Newton steps in log x on the log of
// the smaller tail, which carries the probability at full relative accuracy. 0, or 1.
uint32_t gammaQuantile(double prob, double shape, bool upper, double tolerance, double *x) {
    QVADDGammaReq g{};
    g.shape = shape;
    g.tolerance = tolerance;
    g.flags = upper ? QVADD_GAMMA_QUANTILE_UPPER : QVADD_GAMMA_QUANTILE_LOWER;
    if (upper)
        g.probUpper = prob;
    else
        g.probLower = prob;
    if (sfGammaDist(&g) != 0) {
        const double other = 1.0 - prob;
        if (!(other > 0.0 && other < 1.0)) return 1;
        g = QVADDGammaReq{};
        g.shape = shape;
        g.tolerance = tolerance;
        g.flags = upper ? QVADD_GAMMA_QUANTILE_LOWER : QVADD_GAMMA_QUANTILE_UPPER;
        if (upper)
            g.probLower = other;
        else
            g.probUpper = other;
        if (sfGammaDist(&g) != 0) return 1;
    }
    double q = g.x;
    if (!(q > 0.0) || !std::isfinite(q)) return q == 0.0 ? (*x = 0.0, 0u) : 1u;
    // the smaller tail and its target: P(G <= q) = prob is P(G > q) = 1 - prob
    const bool useLowerTail = upper ? prob > 0.5 : prob <= 0.5;
    const double target = std::log(upper == useLowerTail ? 1.0 - prob : prob);
    for (int32_t i = 0; i < 6; ++i) {
        QVADDGammaReq e{};
        e.flags = QVADD_GAMMA_PROBS | QVADD_GAMMA_DENSITY;
        e.x = q;
        e.shape = shape;
        e.tolerance = tolerance;
        if (sfGammaDist(&e) != 0) break;
        const double lt = useLowerTail ? e.logLower : e.logUpper;
        // d log tail / d log x = +-x f(x) / tail
        const double slope =
            (useLowerTail ? 1.0 : -1.0) * std::exp(std::log(q) + e.logDensity - lt);
        if (!(std::fabs(slope) > 0.0) || !std::isfinite(slope)) break;
        double step = -(lt - target) / slope;
        if (step > 0.5) step = 0.5;
        if (step < -0.5) step = -0.5;
        q *= std::exp(step);
        if (std::fabs(step) < 4e-16) break;
    }
    *x = q;
    return 0;
}

// Nearly Poisson (1 < p < 1.1 with a large dispersion): the quantile within the cluster of
// the Poisson count N whose probabilities bracket prob, as a gamma quantile.
uint32_t nearlyPoisson(QVADDTweedie *t, double prob, double *q) {
    const double p = t->p, mu = t->mu, phi = t->phi;
    QVADDPoissonReq pr{};
    pr.mean = -famTweedieLogZeroMass(t); // the Poisson mean of the number of summands
    pr.gammaTol = 1e-14;
    pr.code = QVADD_POISSON_QUANTILE_LOWER;
    pr.prob = prob;
    if (famPoissonFunctions(&pr) != 0) return 10;
    const int32_t n = pr.count;
    pr.code = QVADD_POISSON_PROB;
    pr.count = n;
    if (famPoissonFunctions(&pr) != 0) return 10;
    const double pn = sfExp(pr.logProb);
    if (n - 1 < 0) {
        *q = 0.0;
        return 0;
    }
    pr.code = QVADD_POISSON_CDF;
    pr.count = n - 1;
    if (famPoissonFunctions(&pr) != 0) return 10;
    const double F = sfExp(pr.logCdf);
    const double r = (prob - F) / pn;
    if (r >= 0.9999999894632878) {
        *q = phi * (n + 0.5);
    } else if (r < 1.053671212772351e-08) {
        *q = phi * (n - 0.5);
    } else {
        QVADDGammaReq g{};
        g.flags = QVADD_GAMMA_QUANTILE_LOWER;
        g.probLower = r;
        g.shape = -n * t->alpha;
        g.tolerance = 1e-12;
        if (sfGammaDist(&g) != 0) return 10;
        *q = g.x * (p - 1.0) * sfPow(mu, p - 1.0) * phi;
    }
    return 0;
}

} // namespace

int32_t famTweedieCdfObjective(QVADDRootReq *r) {
    QVADDTweedie *t = static_cast<QVADDTweedie *>(r->userData);
    if (t->cdfWork > kQuantileWork) return 1;
    QVADDTweedie c;
    const bool ok = evaluateAt(t, r->x, 0x10u, &c);
    t->cdfWork += c.cdfWork;
    if (!ok) return 1;
    famTweedieKeepModel(t, &c);
    *r->valuePtr = c.logCdf;
    return 0;
}

int32_t famTweedieSurvObjective(QVADDRootReq *r) {
    QVADDTweedie *t = static_cast<QVADDTweedie *>(r->userData);
    if (t->cdfWork > kQuantileWork) return 1;
    QVADDTweedie c;
    const bool ok = evaluateAt(t, r->x, 0x100u, &c);
    t->cdfWork += c.cdfWork;
    if (!ok) return 1;
    *r->valuePtr = c.logSurvival;
    return 0;
}

// Start of either quantile: the Poisson quantile of the p = 1 end and a gamma quantile, mixed
// linearly in p. The gamma law has the mean and variance of Y (at p = 2 it is Y's law), so
// that the start has the right spread when mu is far from 1. The bracket grows by
// 1 + sd/start, steps of about one standard deviation sd = sqrt(phi mu^p) of Y on the scale
// of the start (a coefficient of variation over the start would depend on the unit of y).
namespace {
int32_t quantileStart(QVADDRootReq *r, bool upper) {
    QVADDTweedie *t = static_cast<QVADDTweedie *>(r->userData);
    const double p = t->p, mu = t->mu, phi = t->phi, prob = t->density;
    double qP = 0.0;
    if (p < 2.0) {
        QVADDPoissonReq pr{};
        pr.mean = mu / phi;
        pr.gammaTol = 1e-14;
        if (upper) {
            pr.code = QVADD_POISSON_QUANTILE_UPPER;
            pr.probUpper = prob;
        } else {
            pr.code = QVADD_POISSON_QUANTILE_LOWER;
            pr.prob = prob;
        }
        if (famPoissonFunctions(&pr) != 0) return 1;
        qP = (upper ? pr.count2 : pr.count) * phi;
    }
    QVADDGammaReq g{};
    g.flags = upper ? QVADD_GAMMA_QUANTILE_UPPER : QVADD_GAMMA_QUANTILE_LOWER;
    if (upper)
        g.probUpper = prob;
    else
        g.probLower = prob;
    // the gamma law with Y's mean and variance (shape mu^(2-p)/phi, scale phi mu^(p-1)); at
    // p = 2 it is Y's own law
    const double shape = sfPow(mu, 2.0 - p) / phi;
    g.shape = shape;
    if (sfGammaDist(&g) != 0) return 1;
    const double qG = g.x * mu / shape;
    double start = (p > 1.0 && p < 2.0) ? (2.0 - p) * qP + (p - 1.0) * qG : qG;
    // a start of 0 never moves under the multiplicative bracket steps (below a mean of 1 the
    // floor shrinks with it: 1e-10 put the start of a law at 8e-13 a hundred times above it)
    if (!(start >= 1e-10 * std::fmin(1.0, mu))) start = 1e-10 * std::fmin(1.0, mu);
    r->start = start;
    const double sd = std::sqrt(sfPow(mu, p) * phi);
    if (upper) {
        double gr = sd / start + 1.0;
        gr = std::fmin(4.0, std::fmax(1.4, gr));
        r->growFactor = gr;
        r->shrinkFactor = 1.0 / gr;
    } else if (p >= 1.4) {
        const double gr = sd / start + 1.0;
        r->growFactor = gr;
        r->shrinkFactor = 1.0 / gr;
    } else {
        r->growFactor = 1.1;
        r->shrinkFactor = 0.9;
    }
    return 0;
}
// A spread far below the mean (coefficient of variation cv = sqrt(phi mu^(p-2)) at most 1e-7;
// the Poisson-gamma sum then has some 1e14 terms or more and the distribution function rises
// within a few hundred ulps of mu, where the searches cannot resolve it): the Cornish-Fisher
// expansion from the standard normal quantile z, with the skewness p cv and the excess
// kurtosis p (2p - 1) cv^2 of the law, mu (1 + cv w). What it leaves out is of relative order
// cv (p cv (1 + |z|))^3, below 1e-22 where p cv (1 + |z|) <= 1e-5; the lattice that a power
// within cv^2 of 1 leaves is finer than cv^2 <= 1e-14 relative. False (nothing written)
// outside that range. Where the searches fail on a wider law (fallback, cv up to 1e-3) it
// stands in when what it leaves out is below 1e-12 relative and, below p = 2, the atoms of the
// Poisson count are smeared over ten of their spacings or more (lambda (p - 1)/(2 - p) >= 100,
// the mean count over the gamma shape of one summand), so that no lattice shows.
bool narrowQuantile(QVADDTweedie *t, double prob, bool upper, double *q, bool fallback = false) {
    const double p = t->p, mu = t->mu;
    const double cv = std::exp(0.5 * (std::log(t->phi) + (p - 2.0) * std::log(mu)));
    if (!(cv <= (fallback ? 1e-3 : 1e-7)) || !(mu > 0.0 && mu <= DBL_MAX)) return false;
    const double lo = sfProbit(prob);
    const double z = upper ? -lo : lo;
    const double s = p * cv * (1.0 + std::fabs(z));
    if (fallback ? !(cv * s * s * s <= 1e-12) : !(s <= 1e-5)) return false;
    if (fallback && p < 2.0 && !(-famTweedieLogZeroMass(t) * (p - 1.0) / (2.0 - p) >= 100.0))
        return false;
    const double g1 = p * cv, g2 = p * (2.0 * p - 1.0) * cv * cv, z2 = z * z;
    const double w = z + (z2 - 1.0) * g1 / 6.0 + z * (z2 - 3.0) * g2 / 24.0 -
                     z * (2.0 * z2 - 5.0) * g1 * g1 / 36.0;
    *q = mu + mu * (cv * w);
    t->logDensity = std::log(prob);
    return std::isfinite(*q);
}

// A spread far above the mean at p > 2: the positive stable limit of the law
// (famTweedieStableLimit) where it holds below q or q lies below its scale c, the tilted law
// beyond. There the searches would take a second and more, with distribution functions that
// do not hold. False where it does not apply; otherwise true with *status 0 and *q, or the
// failure status (a solve that fails, a quantile beyond the largest double, a power above 8
// at such a spread: famTweedieStableBeyond).
bool heavySkewQuantile(QVADDTweedie *t, double prob, bool upper, double *q, uint32_t *status) {
    QVADDTweedieStable s{};
    const uint32_t fail = upper ? 11u : 10u;
    if (prob > 0.0 && prob < 1.0 && famTweedieStableBeyond(t->p, t->mu, t->phi, nullptr) != 0) {
        *status = fail;
        return true;
    }
    if (!(prob > 0.0 && prob < 1.0) || famTweedieStableLimit(t->p, t->mu, t->phi, &s) == 0)
        return false;
    double logS = 0.0;
    int32_t evaluations = 0;
    if (famTweedieStableQuantile(s.a, prob, upper ? 1 : 0, &logS, &evaluations) != 0) {
        *status = fail;
        return true;
    }
    double logQ = s.logC + logS;
    if (famTweedieStableHolds(&s, t->p, t->mu, logQ) == 0 && logQ >= s.logC) {
        // a far upper quantile where the tilt acts: the root of the tilted law's upper tail,
        // searched from the stable one's (the tilt thins that tail)
        const double target = std::log(upper ? prob : 1.0 - prob);
        if (famTweedieTiltedQuantile(&s, target, s.logC + logS, &logQ, &evaluations) != 0) {
            *status = fail;
            return true;
        }
    }
    if (!(logQ < qv::kExpHigh)) {
        *status = fail;
        return true;
    }
    *q = std::exp(logQ);
    t->logDensity = std::log(prob);
    *status = 0;
    return true;
}

} // namespace

int32_t famTweedieQuantileStartLower(QVADDRootReq *r) { return quantileStart(r, false); }
int32_t famTweedieQuantileStartUpper(QVADDRootReq *r) { return quantileStart(r, true); }

int32_t famTweedieQuantileBracket(QVADDRootReq *r) {
    const double target = *r->valuePtr;
    if (qvIsMissing(target) || std::isnan(target)) return 1;
    if (r->start < r->lowerLimit) return 2;
    r->target = target;
    const bool rising = r->valueForm != 2;
    const double tolAbs = std::fmax(1.0, std::fabs(target)) * r->tolerance;
    int32_t evaluations = 0;
    auto eval = [&](double x, double *v) -> bool {
        r->x = x;
        ++evaluations;
        if (r->valueFn(r) != 0) return false;
        *v = std::fmin(*r->valuePtr, -qv::kEpsilonDec);
        return true;
    };
    r->converged = 0;
    double x = r->start, v = 0.0;
    if (!eval(x, &v)) return 1;
    if (std::fabs(target - v) < tolAbs) {
        r->converged = 1;
        return 0;
    }
    // below the target: larger x when rising, smaller when falling; above: the other way
    const bool below = v < target;
    const double factor = below == rising ? r->growFactor : r->shrinkFactor;
    for (;;) {
        if (evaluations >= 100) return 3;
        const double xPrev = x, vPrev = v;
        x *= factor;
        if (!eval(x, &v)) return 1;
        if (std::fabs(target - v) < tolAbs) {
            r->converged = 1;
            return 0;
        }
        if (below ? v >= target : v <= target) {
            if (below) {
                r->xBelow = xPrev;
                r->valueBelow = vPrev;
                r->xAbove = x;
                r->valueAbove = v;
            } else {
                r->xAbove = xPrev;
                r->valueAbove = vPrev;
                r->xBelow = x;
                r->valueBelow = v;
            }
            return 0;
        }
    }
}

uint32_t famTweedieQuantileLower(QVADDTweedie *t) {
    const double prob = t->density, p = t->p, mu = t->mu, phi = t->phi;
    uint32_t st = 0;
    t->cdfWork = 0;
    if (prob == 0.0) {
        t->quantileLower = 0.0;
        return 0;
    }
    if (phi > 50.0 * std::sqrt(p - 1.0) && p < 1.1 && prob > 0.0 && prob < 1.0) {
        double q = 0.0;
        const uint32_t st = nearlyPoisson(t, prob, &q);
        if (st != 0) return st;
        if (q == 0.0 || accepted(t, q, false)) {
            t->quantileLower = q;
            return 0;
        }
        QVADDRootReq r{};
        r.valueForm = 1;
        r.stepKind = 2;
        r.tolerance = qv::kEpsilonDec;
        r.growFactor = 1.05;
        r.shrinkFactor = 0.9523809523809523;
        r.valuePtr = &t->logDensity;
        r.userData = t;
        r.valueFn = famTweedieCdfObjective;
        r.xBelow = 0.9523809523809523 * q;
        r.xAbove = 1.05 * q;
        t->logDensity = std::log(prob);
        r.target = t->logDensity;
        const uint32_t bs = bisectionSearch(t, &r, false, false, &q);
        if (bs != 0) {
            if (bs == 10) t->quantileLower = qvMissing();
            return bs;
        }
        t->quantileLower = q;
        return 0;
    }
    if (!(prob > 0.0 && prob < 1.0)) return 10;
    if (nearTwo(p)) {
        double x = 0.0;
        if (gammaQuantile(prob, 1.0 / phi, false, 1e-14, &x) != 0) return 10;
        t->quantileLower = x * mu * phi;
        return 0;
    }
    if (p < 2.0 && zeroMass(t) > prob) {
        t->quantileLower = 0.0;
        return 0;
    }
    if (double q = 0.0; narrowQuantile(t, prob, false, &q)) {
        t->quantileLower = q;
        return 0;
    }
    if (double q = 0.0; heavySkewQuantile(t, prob, false, &q, &st)) {
        t->quantileLower = st == 0 ? q : qvMissing();
        return st;
    }
    t->logDensity = std::log(prob);
    QVADDRootReq r;
    prepareRoot(&r, t, false);
    const int32_t rs = sfRootFind(&r);
    if (rs == 0 && accepted(t, r.x, false)) {
        t->quantileLower = r.x;
        return 0;
    }
    r.target = std::log(prob);
    r.tolerance = qv::kEpsilonDec;
    double q = 0.0;
    const uint32_t bs = bisectionSearch(t, &r, leftBracket(&r), false, &q);
    if (bs != 0 && narrowQuantile(t, prob, false, &q, true)) {
        t->quantileLower = q;
        return 0;
    }
    if (bs != 0) {
        if (bs == 10) t->quantileLower = qvMissing();
        return bs;
    }
    t->quantileLower = q;
    return 0;
}

uint32_t famTweedieQuantileUpper(QVADDTweedie *t) {
    const double prob = t->density, p = t->p, mu = t->mu, phi = t->phi;
    uint32_t st = 0;
    t->cdfWork = 0;
    if (prob == 1.0) {
        t->quantileUpper = 0.0;
        return 0;
    }
    if (nearTwo(p)) {
        double x = 0.0;
        if (gammaQuantile(prob, 1.0 / phi, true, 1e-14, &x) != 0) return 11;
        t->quantileUpper = x * mu * phi;
        return 0;
    }
    // the range test comes before the mass at zero, which a probability above 1 would pass
    if (!(prob > 0.0 && prob < 1.0)) return 11;
    if (p < 2.0 && zeroMass(t) > 1.0 - prob) {
        t->quantileUpper = 0.0;
        return 0;
    }
    if (double q = 0.0; narrowQuantile(t, prob, true, &q)) {
        t->quantileUpper = q;
        return 0;
    }
    if (double q = 0.0; heavySkewQuantile(t, prob, true, &q, &st)) {
        t->quantileUpper = st == 0 ? q : qvMissing();
        return st;
    }
    t->logDensity = std::log(prob);
    QVADDRootReq r;
    prepareRoot(&r, t, true);
    const int32_t rs = sfRootFind(&r);
    if (rs == 0 && accepted(t, r.x, true)) {
        t->quantileUpper = r.x;
        return 0;
    }
    // the root finder failed or its root failed the check: the bisection as for the lower
    // quantile
    r.target = std::log(prob);
    r.tolerance = qv::kEpsilonDec;
    double q = 0.0;
    const uint32_t bs = bisectionSearch(t, &r, leftBracket(&r), true, &q);
    if (bs != 0 && narrowQuantile(t, prob, true, &q, true)) {
        t->quantileUpper = q;
        return 0;
    }
    if (bs != 0) {
        if (bs == 11) t->quantileUpper = qvMissing();
        return bs;
    }
    t->quantileUpper = q;
    return 0;
}
