// Binary and binomial events/trials families: no scale parameter, the weight multiplies
// every term. A binary response is an event whenever it is non-zero, in every callback.
//
// Source: McCullagh and Nelder (1989), Generalized Linear Models, 2nd ed., Chapman & Hall,
// chapter 4.
#include <cmath>

#include "families/fam_internal.h"

using namespace qvfam;

namespace {

// The divisor of the binary derivatives: mu for an event, 1 - mu otherwise. They exist at
// both ends of [0, 1] where it is not 0 (an event at mu = 1); outside [0, 1] (rows the mean
// check rejects) and where it is 0 they return missing.
inline double binaryDivisor(double y, double mu) {
    if (!(mu >= 0.0 && mu <= 1.0)) return 0.0;
    return y == 0.0 ? 1.0 - mu : mu;
}

// The binomial derivatives divide y by powers of mu and n - y by powers of 1 - mu. A count of
// 0 contributes 0 at any mean; a count over a divisor of 0, or a mean outside [0, 1], leaves no
// value.
inline bool binomialUndefined(double mu, double y, double n) {
    if (!(mu >= 0.0 && mu <= 1.0)) return true;
    return (mu == 0.0 && y != 0.0) || (mu == 1.0 && n - y != 0.0);
}
inline double over(double count, double d) { return count == 0.0 ? 0.0 : count / d; }

} // namespace

// ---- binary -------------------------------------------------------------------------------------

double famBinaryNegLogLik(QVADDObs *obs) {
    const double mu = obs->mu, eps = obs->logFloor;
    const double w0 = 1.0 / obs->invWeight;
    obs->work[0] = w0;
    obs->var = mu * (1.0 - mu);
    return qvfam::orMissing(obs->y == 0.0 ? -w0 * famFloorLog(1.0 - mu, eps)
                                          : -w0 * famFloorLog(mu, eps));
}

double famBinaryNegLogLikD1(QVADDObs *obs) {
    const double d = binaryDivisor(obs->y, obs->mu);
    if (!(d > 0.0)) return kMissing;
    return qvfam::orMissing(obs->y == 0.0 ? obs->work[0] / d : -obs->work[0] / d);
}
double famBinaryNegLogLikD2(QVADDObs *obs) {
    const double d = binaryDivisor(obs->y, obs->mu);
    if (!(d > 0.0)) return kMissing;
    return qvfam::orMissing(obs->work[0] / (d * d));
}

double famBinaryDeviance(QVADDObs *obs) {
    const double mu = obs->mu, eps = obs->logFloor;
    const double l = obs->y == 0.0 ? famFloorLog(1.0 - mu, eps) : famFloorLog(mu, eps);
    return qvfam::orMissing(-2.0 * l / obs->invWeight);
}

// y == 0: derivatives of -2 log(1 - mu); an event: of -2 log(mu).
double famBinaryDevianceD1(QVADDObs *obs) {
    const double d = binaryDivisor(obs->y, obs->mu);
    if (!(d > 0.0)) return kMissing;
    return qvfam::orMissing((obs->y == 0.0 ? 2.0 / d : -2.0 / d) / obs->invWeight);
}
double famBinaryDevianceD2(QVADDObs *obs) {
    const double d = binaryDivisor(obs->y, obs->mu);
    if (!(d > 0.0)) return kMissing;
    return qvfam::orMissing(2.0 / (d * d) / obs->invWeight);
}
double famBinaryDevianceD3(QVADDObs *obs) {
    const double d = binaryDivisor(obs->y, obs->mu);
    if (!(d > 0.0)) return kMissing;
    if (obs->y == 0.0) return qvfam::orMissing(4.0 / (d * d * d) / obs->invWeight);
    return qvfam::orMissing(-4.0 / (d * d * d) / obs->invWeight);
}
double famBinaryDevianceD4(QVADDObs *obs) {
    const double d = binaryDivisor(obs->y, obs->mu);
    if (!(d > 0.0)) return kMissing;
    const double d2 = d * d;
    return qvfam::orMissing(12.0 / (d2 * d2) / obs->invWeight);
}

double famBinaryPearson(QVADDObs *obs) {
    const double mu = obs->mu;
    return qvfam::orMissing(pearsonTerm(obs, binaryEvent(obs->y) - mu, mu * (1.0 - mu)));
}
double famBinaryPearsonD1(QVADDObs *obs) {
    return qvfam::orMissing(qvfam::pearsonD1(obs, 1.0 - 2.0 * obs->mu));
}
double famBinaryPearsonD2(QVADDObs *obs) { return qvfam::orMissing(qvfam::pearsonD2(obs, -2.0)); }

double famBinaryVarianceScaled(double mu, double, const double *, const double *, double, double) {
    return qvfam::orMissing(mu * (1.0 - mu));
}
double famBinaryVariance(double mu, double) { return qvfam::orMissing(mu * (1.0 - mu)); }
double famBinaryVarianceD1(double mu, double) { return qvfam::orMissing(1.0 - 2.0 * mu); }
double famBinaryVarianceD2(double, double) { return qvfam::orMissing(-2.0); }

// ---- binomial events/trials (n = trials) --------------------------------------------------------

double famBinomialNegLogLik(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, n = obs->trials, eps = obs->logFloor;
    const double w0 = 1.0 / obs->invWeight;
    obs->work[0] = w0;
    obs->var = n > 0.0 ? mu * (1.0 - mu) / n : kMissing;
    return qvfam::orMissing(-w0 *
                            (y * famFloorLog(mu, eps) + (n - y) * famFloorLog(1.0 - mu, eps)));
}

double famBinomialNegLogLikD1(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, n = obs->trials;
    if (binomialUndefined(mu, y, n)) return kMissing;
    return qvfam::orMissing(obs->work[0] * (-over(y, mu) + over(n - y, 1.0 - mu)));
}
double famBinomialNegLogLikD2(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, n = obs->trials;
    if (binomialUndefined(mu, y, n)) return kMissing;
    const double d = 1.0 - mu;
    return qvfam::orMissing(obs->work[0] * (over(y, mu * mu) + over(n - y, d * d)));
}

// Measured from zero, not from the saturated model.
double famBinomialDeviance(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, n = obs->trials, eps = obs->logFloor;
    return qvfam::orMissing(
        -2.0 * (y * famFloorLog(mu, eps) + (n - y) * famFloorLog(1.0 - mu, eps)) / obs->invWeight);
}
double famBinomialDevianceD1(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, n = obs->trials;
    if (binomialUndefined(mu, y, n)) return kMissing;
    return qvfam::orMissing(2.0 * (-over(y, mu) + over(n - y, 1.0 - mu)) / obs->invWeight);
}
double famBinomialDevianceD2(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, n = obs->trials;
    if (binomialUndefined(mu, y, n)) return kMissing;
    const double d = 1.0 - mu;
    return qvfam::orMissing(2.0 * (over(y, mu * mu) + over(n - y, d * d)) / obs->invWeight);
}
double famBinomialDevianceD3(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, n = obs->trials;
    if (binomialUndefined(mu, y, n)) return kMissing;
    const double d = 1.0 - mu;
    return qvfam::orMissing(2.0 * (over(-2.0 * y, mu * mu * mu) + over(2.0 * (n - y), d * d * d)) /
                            obs->invWeight);
}
double famBinomialDevianceD4(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, n = obs->trials;
    if (binomialUndefined(mu, y, n)) return kMissing;
    const double m2 = mu * mu, d = 1.0 - mu, d2 = d * d;
    return qvfam::orMissing(2.0 * (over(6.0 * y, m2 * m2) + over(6.0 * (n - y), d2 * d2)) /
                            obs->invWeight);
}

double famBinomialPearson(QVADDObs *obs) {
    const double mu = obs->mu, n = obs->trials;
    if (!(n > 0.0)) {
        obs->work[2] = 0.0; // the Pearson derivatives then return missing as well
        return kMissing;
    }
    return qvfam::orMissing(pearsonTerm(obs, obs->y / n - mu, mu * (1.0 - mu) / n));
}
// Rows without trials were rejected by the Pearson term; test before dividing by n.
double famBinomialPearsonD1(QVADDObs *obs) {
    const double n = obs->trials;
    return qvfam::orMissing(n > 0.0 ? qvfam::pearsonD1(obs, (1.0 - 2.0 * obs->mu) / n) : kMissing);
}
double famBinomialPearsonD2(QVADDObs *obs) {
    const double n = obs->trials;
    return qvfam::orMissing(n > 0.0 ? qvfam::pearsonD2(obs, -2.0 / n) : kMissing);
}

// A row without log C(n, y) (y outside [0, n], a missing member) adds nothing: the sum of
// the other rows stays. n = y = 0 adds 0.
void famBinomialLogLikConst(double *acc, const QVADDRowRecord *row) {
    const double n = row->trials, y = row->response;
    // log C(n, y) needs 0 <= y <= n: the log-gamma arguments are then >= 1.
    if (!(y >= 0.0) || !(y <= n) || qvIsMissing(row->freq) || qvIsMissing(row->weight)) return;
    *acc += (sfLogGamma(n + 1.0) - sfLogGamma(y + 1.0) - sfLogGamma(n - y + 1.0)) * row->freq *
            row->weight;
}

double famBinomialVarianceScaled(double mu, double, const double *, const double *trials, double,
                                 double) {
    if (qvIsMissing(mu)) return kMissing;
    if (!trials) return qvfam::orMissing(mu * (1.0 - mu));
    const double n = *trials;
    if (qvIsMissing(n)) return kMissing;
    if (n <= 0.0) return qvfam::orMissing(0.0);
    return qvfam::orMissing(mu * (1.0 - mu) / n);
}
double famBinomialVariance(double mu, double n) { return qvfam::orMissing(mu * (1.0 - mu) / n); }
double famBinomialVarianceD1(double mu, double n) { return qvfam::orMissing((1.0 - 2.0 * mu) / n); }
double famBinomialVarianceD2(double, double n) { return qvfam::orMissing(-2.0 / n); }
