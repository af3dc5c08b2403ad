// Poisson family: no scale parameter, the weight multiplies every term.
//
// Source: McCullagh and Nelder (1989), Generalized Linear Models, 2nd ed., Chapman & Hall,
// chapter 6.
#include <cmath>

#include "families/fam_internal.h"

using namespace qvfam;

double famPoissonNegLogLik(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y;
    const double w0 = 1.0 / obs->invWeight;
    obs->work[0] = w0;
    obs->var = mu;
    if (!(mu > 0.0) || !(y >= 0.0)) return kMissing;
    return qvfam::orMissing(w0 * (mu - y * famFloorLog(mu, obs->logFloor)));
}

// The derivative callbacks divide by mu: for mu <= 0 (rejected by the mean check) they
// return missing.
double famPoissonNegLogLikD1(QVADDObs *obs) {
    const double mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    return qvfam::orMissing(obs->work[0] * (1.0 - obs->y / mu));
}
double famPoissonNegLogLikD2(QVADDObs *obs) {
    const double mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    return qvfam::orMissing(obs->work[0] * obs->y / (mu * mu));
}

// For y = 0 the first product is 0: the floored logarithm of 0 is finite.
double famPoissonDeviance(QVADDObs *obs) {
    return famPoissonDevianceTerm(obs->y, obs->mu, obs->logFloor, obs->invWeight);
}
double famPoissonDevianceD1(QVADDObs *obs) {
    const double mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    return qvfam::orMissing(2.0 * (1.0 - obs->y / mu) / obs->invWeight);
}
double famPoissonDevianceD2(QVADDObs *obs) {
    const double mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    return qvfam::orMissing(2.0 * obs->y / (mu * mu) / obs->invWeight);
}
double famPoissonDevianceD3(QVADDObs *obs) {
    const double mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    return qvfam::orMissing(-4.0 * obs->y / (mu * mu * mu) / obs->invWeight);
}
double famPoissonDevianceD4(QVADDObs *obs) {
    const double mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    const double m2 = mu * mu;
    return qvfam::orMissing(12.0 * obs->y / (m2 * m2) / obs->invWeight);
}

double famPoissonPearson(QVADDObs *obs) {
    return qvfam::orMissing(pearsonTerm(obs, obs->y - obs->mu, obs->mu));
}
double famPoissonPearsonD1(QVADDObs *obs) { return qvfam::orMissing(qvfam::pearsonD1(obs, 1.0)); }
double famPoissonPearsonD2(QVADDObs *obs) { return qvfam::orMissing(qvfam::pearsonD2(obs, 0.0)); }

void famPoissonLogLikConst(double *acc, const QVADDRowRecord *row) {
    const double y = row->response;
    if (y >= 0.0) *acc += -sfLogGamma(y + 1.0) * row->freq * row->weight;
}

// max(mu, floor); a NaN mean comes back unchanged.
double famPoissonVarianceScaled(double mu, double, const double *, const double *, double,
                                double floor) {
    return qvfam::orMissing(mu < floor ? floor : mu);
}
