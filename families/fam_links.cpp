// The eight links: g(mu), its inverse, the first four derivatives of the inverse written
// as functions of mu, and the starting means.
//
// Source: McCullagh and Nelder (1989), Generalized Linear Models, 2nd ed., Chapman & Hall,
// chapter 2 and section 4.3 (the links and their inverses).
#include <cfloat>
#include <cmath>

#include "families/fam_internal.h"

using namespace qvfam;

namespace {

constexpr double kInvSqrt2Pi = 0.3989422804014327;

// Starting mean of the links on (0, 1): the response per trial when it lies strictly
// inside (eps, 1 - eps), else (y + c)/(n + 2c) when that does, else missing.
inline double unitStart(double y, double eps, const double *trials, double c) {
    double n = 1.0;
    if (trials) {
        n = *trials;
        if (!(n > 0.0)) return kMissing; // no trials: nothing to divide by
    }
    const double p = trials ? y / n : y;
    if (p > eps && p < 1.0 - eps) return p;
    const double p2 = (y + c) / (n + 2.0 * c);
    if (p2 > eps && p2 < 1.0 - eps) return p2;
    return kMissing;
}

// phi(sfProbit(mu)) and the quantile.
inline double probitDensity(double mu, double *q) {
    *q = sfProbit(mu);
    const double e = guardedExp(-0.5 * *q * *q);
    return e * kInvSqrt2Pi;
}

// The mean of the binary and binomial families held in [eps, 1 - eps].
inline double unitClamp(double mu) {
    constexpr double lo = qv::kEpsilon, hi = 1.0 - qv::kEpsilon;
    if (mu < lo) return lo;
    if (mu > hi) return hi;
    return mu; // missing passes through
}

} // namespace

// ---- logit ------------------------------------------------------------------------------
double famLinkLogit(double mu) {
    if (!(mu > 0.0 && mu < 1.0)) return kMissing;
    return qvfam::orMissing(famLogLinear12(mu / (1.0 - mu)));
}

double famLinkLogitInverse(double eta) {
    if (eta <= 0.0) {
        const double e = guardedExp(eta);
        return qvfam::orMissing(e / (1.0 + e));
    }
    const double e = guardedExp(-eta);
    return qvfam::orMissing(1.0 / (1.0 + e));
}

double famLinkLogitInvD1(double mu) { return qvfam::orMissing(mu * (1.0 - mu)); }
double famLinkLogitInvD2(double mu) { return qvfam::orMissing(mu * (1.0 - mu) * (1.0 - 2.0 * mu)); }
double famLinkLogitInvD3(double mu) {
    return qvfam::orMissing(mu * (1.0 - mu) * (1.0 - 6.0 * mu + 6.0 * mu * mu));
}
double famLinkLogitInvD4(double mu) {
    return qvfam::orMissing(mu * (1.0 - mu) *
                            (1.0 - 14.0 * mu + 36.0 * mu * mu - 24.0 * mu * mu * mu));
}

// ---- probit -----------------------------------------------------------------------------
double famLinkProbit(double mu) {
    if (!(mu > 0.0 && mu < 1.0)) return kMissing;
    return qvfam::orMissing(sfProbit(mu));
}

double famLinkProbitInverse(double eta) { return qvfam::orMissing(sfProbNorm(eta)); }

double famLinkProbitInvD1(double mu) {
    double q;
    return qvfam::orMissing(probitDensity(mu, &q));
}
double famLinkProbitInvD2(double mu) {
    double q;
    const double d = probitDensity(mu, &q);
    return qvfam::orMissing(-q * d);
}
double famLinkProbitInvD3(double mu) {
    double q;
    const double d = probitDensity(mu, &q);
    return qvfam::orMissing((q * q - 1.0) * d);
}
double famLinkProbitInvD4(double mu) {
    double q;
    const double d = probitDensity(mu, &q);
    return qvfam::orMissing((3.0 - q * q) * q * d);
}

// ---- log --------------------------------------------------------------------------------
double famLinkLog(double mu) { return qvfam::orMissing(famLogLinear12(mu)); }
double famLinkLogInverse(double eta) { return qvfam::orMissing(guardedExp(eta)); }

void famLinkLogInverseBlock(const double *eta, double *mu, int64_t n) {
    // Inside [kExpLow, kExpHigh] guardedExp is sfExp, which is finite there; the rest (a
    // NaN, and arguments beyond, which sfExp would raise on) take the scalar inverse.
    constexpr int64_t kChunk = 64;
    double in[kChunk];
    for (int64_t i = 0; i < n; i += kChunk) {
        const int64_t m = n - i < kChunk ? n - i : kChunk;
        bool plain = true;
        for (int64_t k = 0; k < m; ++k) {
            const double x = eta[i + k];
            const bool inside = x >= qv::kExpLow && x <= qv::kExpHigh;
            in[k] = inside ? x : 0.0;
            plain = plain && inside;
        }
        sfExpBlock(in, mu + i, m);
        if (!plain)
            for (int64_t k = 0; k < m; ++k)
                if (!(eta[i + k] >= qv::kExpLow && eta[i + k] <= qv::kExpHigh))
                    mu[i + k] = famLinkLogInverse(eta[i + k]);
    }
}

// ---- complementary log-log ----------------------------------------------------------------
// log(1 - mu) and 1 - exp(-e) go through log1p and expm1 so that means near 0 keep their
// relative accuracy.
double famLinkCloglog(double mu) {
    if (!(mu > 0.0 && mu < 1.0)) return kMissing;
    return qvfam::orMissing(std::log(-sfLog1p(-mu)));
}

double famLinkCloglogInverse(double eta) {
    const double e1 = guardedExp(eta);
    if (qvIsMissing(e1)) return kMissing;
    return qvfam::orMissing(-sfExpm1(-e1));
}

// The derivatives are 0 at mu = 1 (and beyond, where no logarithm exists).
double famLinkCloglogInvD1(double mu) {
    if (!(mu < 1.0)) return qvfam::orMissing(0.0);
    const double l = sfLog1p(-mu);
    return qvfam::orMissing(-(1.0 - mu) * l);
}
double famLinkCloglogInvD2(double mu) {
    if (!(mu < 1.0)) return qvfam::orMissing(0.0);
    const double l = sfLog1p(-mu);
    return qvfam::orMissing(-(1.0 - mu) * l * (1.0 + l));
}
double famLinkCloglogInvD3(double mu) {
    if (!(mu < 1.0)) return qvfam::orMissing(0.0);
    const double l = sfLog1p(-mu);
    return qvfam::orMissing(-(1.0 - mu) * l * ((1.0 + l) * (1.0 + l) + l));
}
double famLinkCloglogInvD4(double mu) {
    if (!(mu < 1.0)) return qvfam::orMissing(0.0);
    const double l = sfLog1p(-mu);
    const double u = 1.0 + l;
    return qvfam::orMissing(-(1.0 - mu) * l * (u * u * u + l * (3.0 * l + 4.0)));
}

// ---- log-log ------------------------------------------------------------------------------
double famLinkLoglog(double mu) {
    if (!(mu > 0.0 && mu < 1.0)) return kMissing;
    return qvfam::orMissing(-std::log(-std::log(mu)));
}

double famLinkLoglogInverse(double eta) {
    const double e1 = guardedExp(-eta);
    if (qvIsMissing(e1)) return kMissing;
    return qvfam::orMissing(guardedExp(-e1));
}

// The derivatives are 0 at mu = 0 (and below, where no logarithm exists).
double famLinkLoglogInvD1(double mu) {
    if (!(mu > 0.0)) return qvfam::orMissing(0.0);
    const double l = std::log(mu);
    return qvfam::orMissing(-mu * l);
}
double famLinkLoglogInvD2(double mu) {
    if (!(mu > 0.0)) return qvfam::orMissing(0.0);
    const double l = std::log(mu);
    return qvfam::orMissing(mu * l * (1.0 + l));
}
double famLinkLoglogInvD3(double mu) {
    if (!(mu > 0.0)) return qvfam::orMissing(0.0);
    const double l = std::log(mu);
    return qvfam::orMissing(-mu * l * ((1.0 + l) * (1.0 + l) + l));
}
double famLinkLoglogInvD4(double mu) {
    if (!(mu > 0.0)) return qvfam::orMissing(0.0);
    const double l = std::log(mu);
    const double u = 1.0 + l;
    return qvfam::orMissing(mu * l * (u * u * u + l * (3.0 * l + 4.0)));
}

// ---- reciprocal ---------------------------------------------------------------------------
double famLinkRecip(double mu) { return qvfam::orMissing(mu == 0.0 ? kMissing : 1.0 / mu); }
double famLinkRecipInverse(double eta) {
    return qvfam::orMissing(eta == 0.0 ? kMissing : 1.0 / eta);
}
double famLinkRecipInvD1(double mu) { return qvfam::orMissing(-mu * mu); }
double famLinkRecipInvD2(double mu) { return qvfam::orMissing(2.0 * mu * mu * mu); }
double famLinkRecipInvD3(double mu) { return qvfam::orMissing(-6.0 * (mu * mu) * (mu * mu)); }
double famLinkRecipInvD4(double mu) { return qvfam::orMissing(24.0 * (mu * mu) * (mu * mu) * mu); }

// ---- reciprocal square ----------------------------------------------------------------------
double famLinkRecipSq(double mu) {
    return qvfam::orMissing(mu == 0.0 ? kMissing : 1.0 / (mu * mu));
}
double famLinkRecipSqInverse(double eta) {
    return qvfam::orMissing(eta > 0.0 ? 1.0 / std::sqrt(eta) : kMissing);
}
double famLinkRecipSqInvD1(double mu) { return qvfam::orMissing(-0.5 * mu * mu * mu); }
double famLinkRecipSqInvD2(double mu) {
    const double m2 = mu * mu;
    return qvfam::orMissing(0.75 * m2 * m2 * mu);
}
double famLinkRecipSqInvD3(double mu) {
    const double m2 = mu * mu;
    return qvfam::orMissing(-1.875 * m2 * m2 * m2 * mu);
}
double famLinkRecipSqInvD4(double mu) {
    const double m2 = mu * mu;
    return qvfam::orMissing(6.5625 * (m2 * m2) * (m2 * m2) * mu);
}

// ---- means of the binary and binomial families ------------------------------------------------
// In double precision the logit reaches 1 for eta above 36.7, the probit for eta above 8.3, the
// complementary log-log for eta above 3.7, and each reaches 0 (or a mean whose powers underflow)
// at the other end, where the binary and binomial derivatives divide by 0. These inverses hold
// the mean in [eps, 1 - eps] (eps the machine epsilon), as R's binomial family does; inside
// that range the mean is the link's own.
double famLinkLogitInverseUnit(double eta) { return unitClamp(famLinkLogitInverse(eta)); }
double famLinkProbitInverseUnit(double eta) { return unitClamp(famLinkProbitInverse(eta)); }
double famLinkCloglogInverseUnit(double eta) { return unitClamp(famLinkCloglogInverse(eta)); }
double famLinkLoglogInverseUnit(double eta) { return unitClamp(famLinkLoglogInverse(eta)); }

// ---- starting means -------------------------------------------------------------------------
double famLinkLogitStart(double y, double eps, const double *trials, double c) {
    return qvfam::orMissing(unitStart(y, eps, trials, c));
}
double famLinkProbitStart(double y, double eps, const double *trials, double c) {
    return qvfam::orMissing(unitStart(y, eps, trials, c));
}
double famLinkCloglogStart(double y, double eps, const double *trials, double c) {
    return qvfam::orMissing(unitStart(y, eps, trials, c));
}
double famLinkLoglogStart(double y, double eps, const double *trials, double c) {
    return qvfam::orMissing(unitStart(y, eps, trials, c));
}
double famBinomialStart(double y, double eps, const double *trials, double c) {
    return qvfam::orMissing(unitStart(y, eps, trials, c));
}

// The links on (0, inf) take only a positive finite start: a response of 0 starts at
// c/(n + c) (or c), and trials or a constant c that put that at or below 0 leave no start.
double famLinkPositiveStart(double y, double, const double *trials, double c) {
    double s = c;
    if (trials) {
        const double n = *trials;
        if (y > 0.0) return qvfam::orMissing(n > 0.0 ? y / n : kMissing);
        s = c / (n + c);
    } else if (y > 0.0) {
        return qvfam::orMissing(y);
    }
    return s > 0.0 && s <= DBL_MAX ? s : kMissing;
}
