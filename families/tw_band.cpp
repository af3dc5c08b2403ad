// Band around p = 2: the log density at p = 2 - h and p = 2 + h by the ordinary methods and
// at p = 2 by the gamma density, interpolated quadratically in p at fixed y, mu and phi. The
// method rule sends only the band's powers below 2 here, and only without noKernel; with it,
// and above 2, the mixture's moments, the W series or the inversion of the Laplace transform
// give the density itself.
//
// Source: Dunn and Smyth (2005), Statistics and Computing 15(4), 267-280 (the series near p =
// 2, where they converge slowly, are bridged by interpolation in p).
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvsf.h"

namespace {

// Moves a copy to power p: xi on the log scale (as the entry does), alpha, the probability of
// zero; density only.
void moveCopy(QVADDTweedie *c, double p) {
    c->p = p;
    famTweediePrepare(c);
    c->flags = QVADD_TW_DENSITY;
}

// log f(y; mu, phi) of a moved copy by its own method; 1 on a failure (or when the copy would
// come back to the band, which only a half-width below the rounding of 2 could cause).
uint32_t logDensityOf(QVADDTweedie *c, double logY, double *out) {
    c->method = famTweedieMethod(c);
    if (c->method == 4 || c->method == 0) return 1;
    if (famTweedieDeviance(c) != 0) return 1;
    if (famTweedieStdDensity(c) != 0) return 1;
    *out = c->stdLogDensity + c->devianceLogFactor - logY;
    return 0;
}

} // namespace

uint32_t famTweedieBand(QVADDTweedie *t) {
    const double h = t->bandHalfWidth;
    const double y = t->y;
    const double phi = t->phi;
    if (!(h > 0.0) || !(y > 0.0) || !(phi > 0.0)) return 1;
    const double pLo = 2.0 - h;
    const double pHi = 2.0 + h;
    const double logY = std::log(y);

    QVADDTweedie hi = *t;
    QVADDTweedie lo = *t;
    moveCopy(&hi, pHi);
    moveCopy(&lo, pLo);
    double lLo = 0.0, lHi = 0.0;
    if (logDensityOf(&lo, logY, &lLo) != 0) return 1;
    if (logDensityOf(&hi, logY, &lHi) != 0) return 1;

    // The deviance parts of the two end values, before the copy at 2 + h moves to 2, and their
    // standardised parts.
    const double dLoNode = lo.devianceLogFactor, dHiNode = hi.devianceLogFactor;
    const double sLo = lo.stdLogDensity, sHi = hi.stdLogDensity;

    // The gamma point: shape 1/phi, mean mu.
    hi.p = 2.0;
    famTweedieDeviance(&hi);
    const double a = 1.0 / phi;
    double v = 0.0;
    if (sfLogGammaDensity(a, a, &v) != 0) return 1;
    const double s2 = v + std::log(a);
    const double l2 = v + hi.devianceLogFactor + std::log(a) - logY;

    // An inversion at 2 + h made its model in xi on the copy: keep it (with its power) in the
    // record, so that the following observations at this power reuse it instead of making it
    // again from its inversions each time.
    if (hi.method == 3) {
        famTweedieKeepModel(t, &hi);
    }

    // Lagrange form on the nodes as represented, so that Q reproduces its end values.
    const double p = t->p;
    const double dLo = (pLo - 2.0) * (pLo - pHi);
    const double d2 = (2.0 - pLo) * (2.0 - pHi);
    const double dHi = (pHi - pLo) * (pHi - 2.0);
    const double wLo = (p - 2.0) * (p - pHi) / dLo;
    const double w2 = (p - pLo) * (p - pHi) / d2;
    const double wHi = (p - pLo) * (p - 2.0) / dHi;
    const double q = lLo * wLo + l2 * w2 + lHi * wHi;
    // The quadratic carries the deviance part -d/(2 phi) of the log density along, though it
    // is known exactly at p: its error there is e. Where that alone moves the density by more
    // than a factor e (a small phi, y far from mu: the end values are then of order d/phi and
    // the quadratic's extrapolation to the middle meaningless, even positive), only the
    // standardised part is interpolated and the exact deviance part added.
    const double devAt2 = hi.devianceLogFactor;
    const double e = dLoNode * wLo + devAt2 * w2 + dHiNode * wHi - t->devianceLogFactor;
    const bool standardisedOnly = !(std::fabs(e) <= 1.0);
    t->stdLogDensity =
        standardisedOnly ? sLo * wLo + s2 * w2 + sHi * wHi : q + logY - t->devianceLogFactor;
    if (t->stdLogDensity < qv::kExpHigh) t->stdDensity = sfExp(t->stdLogDensity);
    if ((t->flags & QVADD_TW_D_P) != 0) {
        const double vLo = (2.0 * p - 2.0 - pHi) / dLo, v2 = (2.0 * p - pLo - pHi) / d2,
                     vHi = (2.0 * p - pLo - 2.0) / dHi;
        t->dStdLogDp = standardisedOnly
                           ? sLo * vLo + s2 * v2 + sHi * vHi
                           : lLo * vLo + l2 * v2 + lHi * vHi + 0.5 * t->devianceDp / phi;
        t->dStdDensityDp = t->dStdLogDp * t->stdDensity;
    }
    return 0;
}
