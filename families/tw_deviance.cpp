// Tweedie unit deviance d(y, mu) = 2 (y T1 + T2) with T1 = (y^(1-p) - mu^(1-p))/(1 - p) and
// T2 = (mu^(2-p) - y^(2-p))/(2 - p), its derivatives in p and mu, and the factor
// exp(-d/(2 phi)) that carries the standardised density from mean y to mean mu.
//
// The two quotients are evaluated as mu^(-q) (-expm1(-q D))/q and mu^(-s) expm1(-s D)/s with
// D = log y - log mu, q = p - 1, s = p - 2: accurate for every power, including the
// neighbourhoods of p = 1 and p = 2 where the plain difference of powers cancels. Their
// p derivatives are differentiated in the same form.
//
// Source: Jorgensen (1997), The Theory of Dispersion Models, Chapman & Hall (the Tweedie unit
// deviance); Dunn and Smyth (2005), Statistics and Computing 15(4), 267-280.
#include <cmath>
#include <cstdint>

#include "families/tw_internal.h"
#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvsf.h"

namespace {

using qvtw::quotient;
using qvtw::quotientDa;

// d(y, mu) = 2 (y^(2-p)/((1-p)(2-p)) - y mu^(1-p)/(1-p) + mu^(2-p)/(2-p)), p not 1 or 2,
// from the logarithms of the terms' magnitudes: exact in its exponent however far the powers
// lie outside the double range. A log factor below the range is the flag of log 0 (the
// density is 0 in doubles). Derivatives are not given on this path.
uint32_t logScaleDeviance(QVADDTweedie *t, double ly, double lm) {
    const double p = t->p;
    if ((t->flags & QVADD_TW_DERIVS) != 0) return 1;
    const double a = 1.0 - p, b = 2.0 - p;
    const double L[3] = {b * ly - std::log(std::fabs(a * b)), ly + a * lm - std::log(std::fabs(a)),
                         b * lm - std::log(std::fabs(b))};
    const double sign[3] = {a * b > 0.0 ? 1.0 : -1.0, a > 0.0 ? -1.0 : 1.0, b > 0.0 ? 1.0 : -1.0};
    const double M = std::fmax(L[0], std::fmax(L[1], L[2]));
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) sum += sign[i] * std::exp(L[i] - M);
    // The largest term's rounding: a sum below it is not resolved.
    if (!(sum > 8.0 * qv::kEpsilon) || !std::isfinite(M)) return 1;
    const double logHalfOverPhi = std::log(sum) + M - std::log(t->phi);
    t->deviance = logHalfOverPhi + std::log(2.0 * t->phi) < qv::kExpHigh
                      ? std::exp(logHalfOverPhi + std::log(2.0 * t->phi))
                      : HUGE_VAL;
    t->devianceLogFactor = logHalfOverPhi < std::log(-QVADD_TWEEDIE_LOG_ZERO)
                               ? -std::exp(logHalfOverPhi)
                               : QVADD_TWEEDIE_LOG_ZERO;
    t->devianceFactor = sfExp(t->devianceLogFactor);
    return 0;
}

} // namespace

uint32_t famTweedieDeviance(QVADDTweedie *t) {
    const double p = t->p;
    if (!(p >= 1.0)) return 1;
    const double y = t->y;
    const double mu = t->mu;
    const double ly = std::log(y);
    const double lm = std::log(mu);
    const double q = p - 1.0;
    const double s = p - 2.0;
    const double d = ly - lm;

    // First term and its p derivative.
    double t1, t1p;
    if (std::fabs(q) < qvtw::kSeriesBand) {
        t1 = std::exp(-q * lm) * quotient(q, d);
        t1p = -lm * t1 + std::exp(-q * lm) * quotientDa(q, d);
    } else {
        const double l = std::log(q);
        const double ea = -q * lm - l;
        const double eb = -q * ly - l;
        // Powers beyond the double range (a tiny y or mu) are capped at -qv::kSquareCap, as -y^(1-p)/(p-1).
        const double a = ea > qv::kExpHigh ? -qv::kSquareCap : -std::exp(ea);
        const double b = eb > qv::kExpHigh ? -qv::kSquareCap : -std::exp(eb);
        if (ea > qv::kExpHigh || eb > qv::kExpHigh) {
            t1 = b - a;
        } else {
            t1 = std::exp(-q * lm) * quotient(q, d);
        }
        if (ea > qv::kExpHigh || eb > qv::kExpHigh) {
            t1p = t1 / (1.0 - p) + a * lm - b * ly;
        } else {
            t1p = -lm * t1 + std::exp(-q * lm) * quotientDa(q, d);
        }
    }

    // Second term and its p derivative.
    double t2, t2p;
    if (std::fabs(s) < qvtw::kSeriesBand) {
        t2 = -std::exp(-s * lm) * quotient(s, d);
        t2p = -lm * t2 - std::exp(-s * lm) * quotientDa(s, d);
    } else {
        const double l2 = std::log(std::fabs(s));
        const double em = -(s * lm + l2);
        const double ey = -(s * ly + l2);
        const double sign = s > 0.0 ? -1.0 : 1.0;
        // kappa(m) = m^(2-p)/(2-p); beyond the double range it is capped like the first term.
        const double km = em > qv::kExpHigh ? sign * qv::kSquareCap : sign * std::exp(em);
        const double ky = ey > qv::kExpHigh ? sign * qv::kSquareCap : sign * std::exp(ey);
        if (em > qv::kExpHigh || ey > qv::kExpHigh) {
            t2 = km - ky;
        } else {
            t2 = -std::exp(-s * lm) * quotient(s, d);
        }
        if (em > qv::kExpHigh || ey > qv::kExpHigh) {
            t2p = t2 / (2.0 - p) + ly * ky - lm * km;
        } else {
            t2p = -lm * t2 - std::exp(-s * lm) * quotientDa(s, d);
        }
    }

    t->deviance = 2.0 * (y * t1 + t2);
    // A deviance is never below 0: a negative or undefined one came from powers that passed
    // the double range (capped, or 0 times an infinity). The three terms are then summed
    // relative to the largest on the log scale; what is not resolved even so is a failure.
    if (!(t->deviance >= 0.0)) return logScaleDeviance(t, ly, lm);
    t->devianceLogFactor = -(0.5 * t->deviance) / t->phi;
    t->devianceFactor =
        sfExp(t->devianceLogFactor < qv::kExpHigh ? t->devianceLogFactor : qv::kExpHigh);
    if ((t->flags & QVADD_TW_D_P) != 0) {
        t->devianceDp = 2.0 * (y * t1p + t2p);
        t->devianceFactorDp = (-0.5 * t->devianceDp / t->phi) * t->devianceFactor;
    }
    if ((t->flags & QVADD_TW_D_MU) != 0) {
        // 2 (y dT1/dmu + dT2/dmu) = 2 mu^(-p) (mu - y), taken in this form: the sum cancels
        // when y is close to mu.
        t->devianceDmu = 2.0 * sfPow(mu, -p) * (mu - y);
        t->devianceFactorDmu = (-0.5 * t->devianceDmu / t->phi) * t->devianceFactor;
    }
    if ((t->flags & QVADD_TW_D_PHI) != 0)
        t->devianceFactorDphi = t->devianceFactor * (0.5 * t->deviance) / (t->phi * t->phi);
    return 0;
}
