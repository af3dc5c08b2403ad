// Tweedie family (variance phi mu^p): the exact negative log-likelihood through the density
// entry, the saddlepoint (extended quasi-likelihood) form in closed form with its derivatives
// in mu, the scale and the power, the Pearson term, the variance and the data-only constant.
//
// The saddlepoint form is 0.5 log(2 pi s) + (p/2) log(y + c) + h/s with s = phi/w and h the
// half unit deviance h = y T1 + T2, T1 = (mu^(1-p) - y^(1-p))/(p - 1),
// T2 = (y^(2-p) - mu^(2-p))/(p - 2). Each quotient is taken as a difference of powers over
// (p - 1) or (p - 2) away from those points, and near them (|p - 1| or |p - 2| below
// kNearSingular) in the form m^(-a) (-expm1(-a D))/a with D = log y - log mu, which has the
// limit m^(-a) D at a = 0 and loses nothing to cancellation. The p derivatives follow the
// same split, so value and derivative stay accurate through p = 1 and p = 2.
//
// Source of the saddlepoint form: Nelder and Pregibon (1987), "An extended quasi-likelihood
// function", Biometrika 74(2), 221-232.
#include <cmath>
#include <cstdint>

#include "families/fam_internal.h"
#include "families/tw_internal.h"
#include "qvadd_row.h"
#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvmissing.h"

using namespace qvfam;

namespace {

using qvtw::quotient;
using qvtw::quotientDa;

constexpr double kNearSingular = 0.1; // |p - 1| or |p - 2| below: expm1 forms

bool invalidMean(double mu) { return qvIsMissing(mu) || std::isnan(mu); }

// Half unit deviance h and (when dhdp is given) its p derivative for y > 0, from the logs
// lm = log mu and ly = log y and y2p = y^(2-p). Non-finite results are the caller's to test.
double halfDeviance(double y, double p, double lm, double ly, double y2p, double *dhdp) {
    const double q = p - 1.0, r = p - 2.0;
    const double d = ly - lm;
    const double muq = std::exp(-q * lm); // mu^(1-p)
    const double mur = std::exp(-r * lm); // mu^(2-p)
    // y T1 = (y mu^(1-p) - y^(2-p))/(p - 1) = y mu^(1-p) quotient(q, D).
    double yt1, yt1p = 0.0;
    if (std::fabs(q) < kNearSingular) {
        const double a = muq * quotient(q, d);
        yt1 = y * a;
        if (dhdp) yt1p = y * (-lm * a + muq * quotientDa(q, d));
    } else {
        yt1 = (y * muq - y2p) / q;
        if (dhdp) yt1p = ((-lm * y * muq + ly * y2p) - yt1) / q;
    }
    // -T2 = (mu^(2-p) - y^(2-p))/(p - 2) = mu^(2-p) quotient(r, D).
    double b, bp = 0.0;
    if (std::fabs(r) < kNearSingular) {
        b = mur * quotient(r, d);
        if (dhdp) bp = -lm * b + mur * quotientDa(r, d);
    } else {
        b = (mur - y2p) / r;
        if (dhdp) bp = ((-lm * mur + ly * y2p) - b) / r;
    }
    if (dhdp) *dhdp = yt1p - bp;
    return yt1 - b;
}

} // namespace

// ---- exact form ------------------------------------------------------------------------

double famTweedieNegLogLik(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y;
    QVADDTweedie *t = obs->tweedie;
    if (invalidMean(mu) || !(y >= 0.0) || t == nullptr) return kMissing;
    t->y = y;
    t->phi = obs->scale * obs->invWeight;
    t->mu = mu;
    if (famTweedieDensity(t) != 0) return kMissing;
    return qvfam::orMissing(-t->logDensity);
}

double famTweedieNegLogLikD1(QVADDObs *obs) {
    return qvfam::orMissing(obs->tweedie ? -obs->tweedie->dLogDmu : kMissing);
}
double famTweedieNegLogLikDScale(QVADDObs *obs) {
    return qvfam::orMissing(obs->tweedie ? -obs->tweedie->dLogDphi * obs->invWeight : kMissing);
}
double famTweedieNegLogLikDPower(QVADDObs *obs) {
    return qvfam::orMissing(obs->tweedie ? -obs->tweedie->dLogDp : kMissing);
}

// ---- saddlepoint form --------------------------------------------------------------------
// Work fields: [0] s = phi/w, [1] mu^-p (y/mu when powerIsTwo), [2] y^(2-p) (0 when y = 0 or
// powerIsTwo), [3] h/s, [4] 0.5 log(y + c), [5] log mu, [6] log y (0 when y = 0).
//
// y + c <= 0 (a zero response without a shift) makes (p/2) log(y + c) minus infinity: the
// form has no finite value there and gives the missing value, as does a response of 0 at
// p >= 2 (h infinite) and any other non-finite result.

double famTweedieSaddleNegLogLik(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, p = obs->power;
    if (invalidMean(mu) || !(y >= 0.0)) return kMissing;
    if (!(mu > 0.0)) return kMissing;
    const double lm = std::log(mu);
    if (!(p * lm > qv::kExpLow)) return kMissing; // mu^-p would overflow
    const double s = obs->scale * obs->invWeight;
    const double yc = y + obs->yShift;
    if (!(s > 0.0) || !(yc > 0.0)) return kMissing;
    obs->work[0] = s;
    obs->work[4] = 0.5 * std::log(yc);
    obs->work[5] = lm;
    double h;
    if (obs->powerIsTwo) {
        if (!(y > 0.0)) return kMissing;
        const double ratio = y / mu;
        obs->work[1] = ratio;
        obs->work[2] = 0.0;
        obs->work[6] = std::log(y);
        h = ratio - 1.0 - std::log(ratio);
    } else {
        uint32_t st = 0;
        const double mup = sfPowChecked(mu, -p, &st);
        if (st != 0) return kMissing;
        obs->work[1] = mup;
        if (y == 0.0) {
            // y^(2-p) = 0 for p < 2: h = mu^(2-p)/(2-p); infinite for p >= 2.
            if (!(p < 2.0)) return kMissing;
            obs->work[2] = 0.0;
            obs->work[6] = 0.0;
            h = std::exp((2.0 - p) * lm) / (2.0 - p);
        } else {
            const double y2p = sfPowChecked(y, 2.0 - p, &st);
            if (st != 0) return kMissing;
            obs->work[2] = y2p;
            const double ly = std::log(y);
            obs->work[6] = ly;
            h = halfDeviance(y, p, lm, ly, y2p, nullptr);
        }
    }
    obs->work[3] = h / s;
    const double v = obs->work[3] + 0.5 * std::log(s) + qv::kHalfLogTwoPiDec + p * obs->work[4];
    return qvfam::orMissing(std::isfinite(v) ? v : kMissing);
}

double famTweedieSaddleD1(QVADDObs *obs) {
    const double mu = obs->mu, s = obs->work[0];
    if (obs->powerIsTwo) return qvfam::orMissing((1.0 - obs->work[1]) / (mu * s));
    return qvfam::orMissing(obs->work[1] * (mu - obs->y) / s);
}

double famTweedieSaddleDScale(QVADDObs *obs) {
    return qvfam::orMissing((0.5 - obs->work[3]) / obs->scale);
}

// d/dp of the saddlepoint form: (dh/dp)/s + 0.5 log(y + c). With powerIsTwo the derivative is
// taken at p = 2 itself (the limit of the expm1 forms), from the logs left by the form.
double famTweedieSaddleDPower(QVADDObs *obs) {
    const double y = obs->y, s = obs->work[0], lm = obs->work[5];
    const double p = obs->powerIsTwo ? 2.0 : obs->power;
    double dhdp;
    if (y == 0.0) {
        // h = mu^(2-p)/(2-p): dh/dp = h (1/(2-p) - log mu).
        const double h = obs->work[3] * s;
        dhdp = h * (1.0 / (2.0 - p) - lm);
    } else {
        const double y2p = obs->powerIsTwo ? 1.0 : obs->work[2];
        halfDeviance(y, p, lm, obs->work[6], y2p, &dhdp);
    }
    const double v = dhdp / s + obs->work[4];
    return qvfam::orMissing(std::isfinite(v) ? v : kMissing);
}

// ---- unit deviance derivatives ------------------------------------------------------------
// The mu-derivatives of w d(y, mu), d the unit deviance 2 (y T1 + T2), in closed form for every
// power: d' = 2 mu^-p (mu - y), and each further derivative of mu^-p (mu - y) is
// mu^-(p+k) times a line in mu and y, so nothing cancels but the (1 - p) mu + c y factors.

namespace {

// mu^-p w, or false when the mean or the power leaves no number (the factors below it keep the
// power's sign and magnitude: infinities are values, NaNs are not).
bool devianceScale(const QVADDObs *obs, double *m) {
    const double mu = obs->mu, p = obs->power;
    if (invalidMean(mu) || !(mu > 0.0) || !(obs->y >= 0.0) || !(p >= 1.0)) return false;
    *m = sfPow(mu, -p) / obs->invWeight;
    return !std::isnan(*m);
}

} // namespace

double famTweedieDevianceD1(QVADDObs *obs) {
    double m;
    if (!devianceScale(obs, &m)) return kMissing;
    return qvfam::orMissing(2.0 * m * (obs->mu - obs->y));
}
double famTweedieDevianceD2(QVADDObs *obs) {
    double m;
    if (!devianceScale(obs, &m)) return kMissing;
    const double mu = obs->mu, p = obs->power;
    return qvfam::orMissing(2.0 * (m / mu) * ((1.0 - p) * mu + p * obs->y));
}
double famTweedieDevianceD3(QVADDObs *obs) {
    double m;
    if (!devianceScale(obs, &m)) return kMissing;
    const double mu = obs->mu, p = obs->power;
    return qvfam::orMissing(-2.0 * p * (m / mu / mu) * ((1.0 - p) * mu + (p + 1.0) * obs->y));
}
double famTweedieDevianceD4(QVADDObs *obs) {
    double m;
    if (!devianceScale(obs, &m)) return kMissing;
    const double mu = obs->mu, p = obs->power;
    return qvfam::orMissing(2.0 * p * (p + 1.0) * (m / mu / mu / mu) *
                            ((1.0 - p) * mu + (p + 2.0) * obs->y));
}

// ---- other callbacks ---------------------------------------------------------------------

double famTweediePearson(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, p = obs->power;
    if (invalidMean(mu) || !(mu > 0.0)) return kMissing;
    if (!(p * std::log(mu) > qv::kExpLow)) return kMissing;
    const double r = y - mu;
    if (!(std::fabs(r) < qv::kSquareCap)) return kMissing; // the square would overflow
    uint32_t st = 0;
    const double t = sfPowChecked(mu, -p, &st);
    if (st != 0) return kMissing;
    return qvfam::orMissing(t * obs->weight * r * r);
}

void famTweedieLogLikConst(double *acc, const QVADDRowRecord *row) {
    if (row->response == 0.0) *acc += row->freq;
}

double famTweedieVariance(double mu, double p) {
    if (invalidMean(mu)) return kMissing;
    uint32_t st = 0;
    const double v = sfPowChecked(mu, p, &st);
    return qvfam::orMissing(st != 0 ? kMissing : v);
}

double famTweedieVarianceScaled(double mu, double, const double *phi, const double *, double p,
                                double floor) {
    if (invalidMean(mu)) return kMissing;
    if (floor >= mu) return qvfam::orMissing(floor);
    uint32_t st = 0;
    const double v = sfPowChecked(mu, p, &st);
    if (st != 0) return kMissing;
    return qvfam::orMissing(phi ? v * *phi : v);
}
