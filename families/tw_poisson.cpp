// Poisson distribution functions on the log scale: log CDF and log survival at a count,
// log probability of a count, lower- and upper-tail quantiles, and the derivative of the
// log CDF in the mean. Counts 0 to 2 are done in closed form; larger counts go through the
// gamma distribution, P(X <= k) = P(G > lambda) for G of shape k + 1.
//
// Source: Abramowitz and Stegun (1964), Handbook of Mathematical Functions, 26.4.21 (the
// Poisson distribution function through the incomplete gamma ratio).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvmissing.h"
#include "qvsf.h"

namespace {

constexpr double kTieRel = 1.0536712127723511e-10;
constexpr double kProbitFloor = 1.053671212772351e-8;
constexpr double kProbitCeil = 0.9999999894632878;
constexpr double kMaxCount = 2147483647.0; // upper limit of the count searches

// log P(X > k) for k = 0, 1, 2 when lambda < 1: e^-lambda times the tail of the
// exponential series, which has no cancellation (1 - P(X <= k) would lose everything
// for small lambda).
double smallMeanLogSurv(double lambda, int32_t k) {
    // log of lambda^(k+1)/(k+1)! times 1 + lambda/(k+2) + lambda^2/((k+2)(k+3)) + ...
    double lead = (k + 1) * std::log(lambda);
    for (int32_t j = 2; j <= k + 1; ++j) lead -= std::log(static_cast<double>(j));
    double sum = 1.0;
    double term = 1.0;
    for (int32_t j = k + 2; j < k + 60; ++j) {
        term *= lambda / j;
        sum += term;
        if (term <= sum * 1e-17) break;
    }
    return lead + sfLog1p(sum - 1.0) - lambda;
}

// Log CDF and log survival at r->count.
uint32_t cdfAndSurv(QVADDPoissonReq *r) {
    const double lambda = r->mean;
    const int32_t k = r->count;
    if (!(lambda > 0.0) || k < 0) return 1;
    r->logSurv = qvMissing();
    if (k == 0) {
        r->logCdf = -lambda;
        r->logSurv = std::log(-sfExpm1(-lambda));
        return 0;
    }
    r->logCdf = qvMissing();
    if (k <= 2) {
        r->logCdf = (k == 1 ? sfLog1p(lambda) : sfLog1p(lambda * (1.0 + lambda * 0.5))) - lambda;
        // lambda^2 / 2 beyond the largest double: 1 + lambda + lambda^2 / 2 is lambda^2 / 2 to
        // far below an ulp, taken on the log scale
        if (k == 2 && !std::isfinite(r->logCdf) && std::isfinite(lambda))
            r->logCdf = (2.0 * std::log(lambda) - std::log(2.0)) - lambda;
        if (lambda < 1.0) {
            r->logSurv = smallMeanLogSurv(lambda, k);
            return 0;
        }
        // lambda >= 1: P(X <= 2) <= 5/(2e) < 0.92, so 1 - P keeps its digits.
        r->logSurv = sfLog1p(-std::exp(r->logCdf));
        return 0;
    }
    QVADDGammaReq g{};
    g.flags = QVADD_GAMMA_PROBS;
    g.x = lambda;
    g.shape = static_cast<double>(k) + 1.0;
    g.tolerance = r->gammaTol;
    const int32_t st = sfGammaDist(&g);
    r->logCdf = g.logUpper;
    r->logSurv = g.logLower;
    return static_cast<uint32_t>(st);
}

uint32_t logProb(QVADDPoissonReq *r) {
    double ld = 0.0;
    if (std::isnan(r->mean) || r->mean < 0.0 || r->count < 0) {
        r->logProb = qvMissing();
        return 1;
    }
    // The limits: a mean of 0 puts all mass on 0, an infinite mean none on any count (log 0
    // is the flag QVADD_TWEEDIE_LOG_ZERO).
    if (r->mean == 0.0 || r->mean == HUGE_VAL) {
        r->logProb = r->mean == 0.0 && r->count == 0 ? 0.0 : QVADD_TWEEDIE_LOG_ZERO;
        return 0;
    }
    const int32_t st = sfLogGammaDensity(r->mean, static_cast<double>(r->count) + 1.0, &ld);
    if (st != 0) {
        r->logProb = qvMissing();
        return static_cast<uint32_t>(st);
    }
    r->logProb = ld;
    return 0;
}

// Smallest count j with log P(X > j) <= logTarget (survival side) or log P(X <= j) >= logTarget
// (distribution side), by doubling from `start` and bisection on the counts, at most 64
// evaluations; -1 when the count lies beyond the searches' limit or an evaluation fails. The
// quantiles of a probability within 1e-6 of 1 are found this way from its complement, exact
// there, which the comparisons of p itself with P(X <= j) near 1 cannot resolve.
int32_t countOnTail(double lambda, double logTarget, bool survivalSide, double start) {
    auto meets = [&](int32_t j, bool *ok) {
        QVADDPoissonReq t{};
        t.mean = lambda;
        t.count = j;
        *ok = cdfAndSurv(&t) == 0 && !std::isnan(t.logCdf) && !std::isnan(t.logSurv);
        return survivalSide ? t.logSurv <= logTarget : t.logCdf >= logTarget;
    };
    bool ok = true;
    int64_t lo = -1; // largest count known not to meet the target
    int64_t hi = static_cast<int64_t>(start);
    for (;;) {
        if (meets(static_cast<int32_t>(hi), &ok)) break;
        if (!ok || hi >= static_cast<int64_t>(kMaxCount)) return -1;
        lo = hi;
        hi = std::min<int64_t>(2 * hi + 1, static_cast<int64_t>(kMaxCount));
    }
    if (!ok) return -1;
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (meets(static_cast<int32_t>(mid), &ok))
            hi = mid;
        else
            lo = mid;
        if (!ok) return -1;
    }
    return static_cast<int32_t>(hi);
}

constexpr double kNearOne = 0.999999; // from here the quantiles work on the complement

// Start value of the quantile searches from the normal approximation of sqrt(X), whose
// standard deviation is 1/2: the quantile (sqrt(lambda) + z/2)^2, kept inside the search's
// limits so that a mean near the largest count still starts a search.
double startValue(double lambda, double tail) {
    double v = tail < kProbitCeil ? tail : kProbitCeil;
    if (v < kProbitFloor) v = kProbitFloor;
    const double z = sfProbit(v);
    const double s = std::sqrt(lambda) - 0.5 * z;
    const double q = s > 0.0 ? s * s + 0.5 : 1.0;
    return q < kMaxCount ? q : kMaxCount;
}

// The count of a quantile value: its floor when within 1e-12 of it, else its ceiling.
int32_t roundQuantile(double q) {
    const double f = std::floor(q);
    if (std::fabs(q - f) < 1e-12) return static_cast<int32_t>(f);
    return static_cast<int32_t>(std::ceil(q));
}

void prepareSearch(QVADDQuantileSearch *s, QVADDPoissonReq *r, double start) {
    s->method = 2;
    s->fullSearch = 1;
    s->transformedSecant = 1;
    s->ownScale = 1;
    s->bracketGiven = 0;
    s->growth = 1.5;
    s->shrink = 0.5;
    s->lowerLimit = 0.0;
    s->upperLimit = 2147483647.0;
    s->userData = r;
    s->start = start;
}

uint32_t lowerQuantile(QVADDPoissonReq *r) {
    const double lambda = r->mean;
    const double p = r->prob;
    if (!(lambda > 0.0) || !(p > 0.0) || !(p < 1.0)) return 1;
    r->probCopy = p;
    r->logitProb = std::log(p / (1.0 - p));
    if (p > kNearOne) {
        // P(X <= j) >= p as P(X > j) <= 1 - p, a tie within the relative tolerance of 1 - p
        const double logTarget = std::log(1.0 - p) + kTieRel;
        const int32_t j = countOnTail(lambda, logTarget, true, startValue(lambda, 1.0 - p));
        if (j < 0) return 1;
        r->quantile = j;
        r->count = j;
        return 0;
    }
    const double e = std::exp(-lambda);
    const double f[3] = {e, (1.0 + lambda) * e, (1.0 + lambda + lambda * lambda * 0.5) * e};
    int32_t q = -1;
    for (int32_t j = 0; j < 3 && q < 0; ++j) {
        const double m = p > f[j] ? p : f[j];
        if (std::fabs(p - f[j]) <= kTieRel * m) q = j;
    }
    if (q < 0) {
        for (int32_t j = 0; j < 3 && q < 0; ++j)
            if (p <= f[j]) q = j;
    }
    if (q >= 0) {
        r->quantile = q;
        r->count = q;
        return 0;
    }
    QVADDQuantileSearch s{};
    prepareSearch(&s, r, startValue(lambda, 1.0 - p));
    s.mode = 0;
    s.prob = p;
    s.tol = 1e-11;
    s.objective = famPoissonCdfObjective;
    if (famDiscreteQuantileSearch(&s) != 0) return 1;
    const double x = s.upper;
    r->quantile = x;
    double last = s.prob;
    if (last > p) {
        r->count = static_cast<int32_t>(x - 1.0);
        if (r->count >= 0 && lambda > 0.0 && cdfAndSurv(r) == 0) last = std::exp(r->logCdf);
        // A tie with the step below: relative to p, since an absolute 1e-12 would take the
        // step below for every p under 1e-12.
        if (std::fabs(last - p) < 1e-12 * p) r->quantile = x - 1.0;
    }
    r->count = roundQuantile(r->quantile);
    return 0;
}

uint32_t upperQuantile(QVADDPoissonReq *r) {
    const double lambda = r->mean;
    const double pu = r->probUpper;
    if (!(lambda > 0.0) || !(pu > 0.0) || !(pu < 1.0)) return 1;
    if (pu > kNearOne) {
        // P(X > j) <= pU as P(X <= j) >= 1 - pU, a tie within the relative tolerance of 1 - pU
        const double logTarget = std::log(1.0 - pu) - kTieRel;
        const int32_t j = countOnTail(lambda, logTarget, false, startValue(lambda, pu));
        if (j < 0) return 1;
        r->count2 = j;
        return 0;
    }
    // Survival probabilities at counts 0 to 2 from their accurate logarithms, so that tiny
    // upper-tail probabilities at small means compare correctly.
    double sj[3];
    for (int32_t j = 0; j < 3; ++j) {
        QVADDPoissonReq t{};
        t.mean = lambda;
        t.count = j;
        cdfAndSurv(&t);
        sj[j] = std::exp(t.logSurv);
    }
    for (int32_t j = 0; j < 3; ++j) {
        const double m = pu > sj[j] ? pu : sj[j];
        if (std::fabs(pu - sj[j]) <= kTieRel * m) {
            r->count2 = j;
            r->count = j;
            r->quantile = j;
            return 0;
        }
    }
    for (int32_t j = 0; j < 3; ++j) {
        if (pu >= sj[j]) {
            r->count2 = j;
            return 0;
        }
    }
    // The search runs on log pU, so even the tiniest probabilities get their count.
    r->logSurv = std::log(pu);
    QVADDQuantileSearch s{};
    prepareSearch(&s, r, startValue(lambda, pu));
    s.mode = 1;
    s.logProbRef = &r->logSurv;
    s.tol = 0.0;
    s.objective = famPoissonSurvObjective;
    if (famDiscreteQuantileSearch(&s) != 0) return 1;
    r->count2 = roundQuantile(s.upper);
    return 0;
}

uint32_t allOfCount(QVADDPoissonReq *r) {
    r->dLogCdf = qvMissing();
    const uint32_t st2 = logProb(r);
    if (st2 != 0) return st2;
    const uint32_t st1 = cdfAndSurv(r);
    if (st1 != 0) return st1;
    const double d = r->logProb - r->logCdf;
    if (!(d < qv::kExpHigh)) return 1;
    r->dLogCdf = -std::exp(d);
    return 0;
}

uint32_t objectiveCommon(QVADDQuantileSearch *s) {
    auto *r = static_cast<QVADDPoissonReq *>(s->userData);
    r->count = static_cast<int32_t>(s->xInt);
    if (!(r->mean > 0.0) || r->count < 0) return 1;
    if (cdfAndSurv(r) != 0) return 1;
    s->z = r->logCdf - r->logSurv;
    return 0;
}

} // namespace

uint32_t famPoissonCdfObjective(QVADDQuantileSearch *s) {
    if (objectiveCommon(s) != 0) return 1;
    s->prob = std::exp(static_cast<QVADDPoissonReq *>(s->userData)->logCdf);
    return 0;
}

uint32_t famPoissonSurvObjective(QVADDQuantileSearch *s) {
    if (objectiveCommon(s) != 0) return 1;
    s->prob = std::exp(static_cast<QVADDPoissonReq *>(s->userData)->logSurv);
    return 0;
}

uint32_t famPoissonFunctions(QVADDPoissonReq *r) {
    switch (r->code) {
    case QVADD_POISSON_CDF: return cdfAndSurv(r);
    case QVADD_POISSON_PROB: return logProb(r);
    case QVADD_POISSON_QUANTILE_LOWER: return lowerQuantile(r);
    case QVADD_POISSON_QUANTILE_UPPER: return upperQuantile(r);
    case QVADD_POISSON_ALL: return allOfCount(r);
    default: return 1;
    }
}
