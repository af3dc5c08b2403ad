// Band around p = 2: the log density at p = 2 - h and p = 2 + h by the ordinary methods and
// at p = 2 by the gamma density, interpolated quadratically in p at fixed y, mu and phi.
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
    c->flags = 1;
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

    // The gamma point: shape 1/phi, mean mu.
    hi.p = 2.0;
    famTweedieDeviance(&hi);
    const double a = 1.0 / phi;
    double v = 0.0;
    if (sfLogGammaDensity(a, a, &v) != 0) return 1;
    const double l2 = v + hi.devianceLogFactor + std::log(a) - logY;

    // An inversion at 2 + h made its model in xi on the copy: keep it (with its power) in the
    // record, so that the following observations at this power reuse it instead of making it
    // again from three inversions each time.
    if (hi.method == 3) {
        t->fitPower = hi.fitPower;
        t->fitA = hi.fitA;
        t->fitB = hi.fitB;
        t->fitC = hi.fitC;
    }

    // Lagrange form on the nodes as represented, so that Q reproduces its end values.
    const double p = t->p;
    const double dLo = (pLo - 2.0) * (pLo - pHi);
    const double d2 = (2.0 - pLo) * (2.0 - pHi);
    const double dHi = (pHi - pLo) * (pHi - 2.0);
    const double q = lLo * ((p - 2.0) * (p - pHi) / dLo) + l2 * ((p - pLo) * (p - pHi) / d2) +
                     lHi * ((p - pLo) * (p - 2.0) / dHi);
    t->stdLogDensity = q + logY - t->devianceLogFactor;
    if (t->stdLogDensity < qv::kExpHigh) t->stdDensity = sfExp(t->stdLogDensity);
    if ((t->flags & 0x8u) != 0) {
        const double dq = lLo * ((2.0 * p - 2.0 - pHi) / dLo) + l2 * ((2.0 * p - pLo - pHi) / d2) +
                          lHi * ((2.0 * p - pLo - 2.0) / dHi);
        t->dStdLogDp = dq + 0.5 * t->devianceDp / phi;
        t->dStdDensityDp = t->dStdLogDp * t->stdDensity;
    }
    return 0;
}
