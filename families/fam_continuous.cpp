// Normal, gamma and inverse Gaussian families: the scale parameter carries the weight
// (phi/w for the dispersion, nu w for the gamma shape).
//
// Source: McCullagh and Nelder (1989), Generalized Linear Models, 2nd ed., Chapman & Hall,
// chapters 2 and 8 (normal, gamma and inverse Gaussian log-likelihoods and deviances).
#include <cmath>

#include "families/fam_internal.h"

using namespace qvfam;

namespace {

// The support of the gamma and inverse Gaussian families; the derivative callbacks of a
// row outside it return missing rather than read work fields negLogLik did not write.
inline bool outsideSupport(const QVADDObs *obs) { return !(obs->y > 0.0) || !(obs->mu > 0.0); }

// The logarithm of a dispersion or shape, which has the data's units: exact for every positive
// value (the floor of the floored logarithm, an absolute 1e-12 by default, made the likelihood
// of a normal response in small units linear in log phi); the floor guards 0 only.
double unitsLog(double x, double eps) { return x > 0.0 ? std::log(x) : famFloorLog(x, eps); }

} // namespace

// ---- normal (scale = dispersion phi, s = phi/w) --------------------------------------------

double famNormalNegLogLik(QVADDObs *obs) {
    // s is phi/w for this row and d the signed residual. The negLogLik derivative callbacks below
    // read s, d, 1/s and d*d/s from work instead of recomputing them, so this must run first on
    // the row, and again after y, mu, scale or invWeight changes. With y = 1, mu = 3, scale 4 and
    // invWeight 0.5: s = 2, d = 2, d*d/s = 2.
    const double s = obs->scale * obs->invWeight;
    const double d = obs->mu - obs->y;
    obs->work[0] = s;
    obs->work[1] = d;
    obs->work[2] = d * d;
    obs->work[3] = 1.0 / s;
    obs->work[4] = d * d / s;
    obs->var = 1.0;
    obs->unitDev = d * d;
    // The constant that depends on neither mu nor phi is left out and added by
    // famNormalLogLikConst. The numbers above give 0.5 * (2 + log 2) = 1.3466.
    return qvfam::orMissing(0.5 * (obs->work[4] + unitsLog(s, obs->logFloor)));
}

double famNormalNegLogLikD1(QVADDObs *obs) { return qvfam::orMissing(obs->work[1] * obs->work[3]); }
double famNormalNegLogLikD2(QVADDObs *obs) { return qvfam::orMissing(obs->work[3]); }
double famNormalNegLogLikDScale(QVADDObs *obs) {
    // ds/dphi is invWeight, hence that factor beside 1/s. The numbers in famNormalNegLogLik give
    // 0.5 * (1 - 2) * 0.5 * 0.5 = -0.125: the residual is larger than phi accounts for, so raising
    // phi lowers the negative log-likelihood.
    return qvfam::orMissing(0.5 * (1.0 - obs->work[4]) * obs->invWeight * obs->work[3]);
}
double famNormalNegLogLikDScale2(QVADDObs *obs) {
    // t is invWeight/s, which comes to 1/phi; the second derivative in phi carries its square.
    const double t = obs->invWeight * obs->work[3];
    return qvfam::orMissing((obs->work[4] - 0.5) * t * t);
}
double famNormalNegLogLikDMuScale(QVADDObs *obs) {
    // Derivative of d/s in phi: -d/s^2 times ds/dphi.
    return qvfam::orMissing(-obs->work[1] * obs->invWeight * obs->work[3] * obs->work[3]);
}

// The deviance and its derivatives use y, mu and invWeight alone, so they do not depend on
// famNormalNegLogLik having filled the work fields, and phi does not enter.
double famNormalDeviance(QVADDObs *obs) {
    const double r = obs->y - obs->mu;
    return qvfam::orMissing(r * r / obs->invWeight);
}
double famNormalDevianceD1(QVADDObs *obs) {
    return qvfam::orMissing(2.0 * (obs->mu - obs->y) / obs->invWeight);
}
double famNormalDevianceD2(QVADDObs *obs) { return qvfam::orMissing(2.0 / obs->invWeight); }

// The last argument is the variance function V at mu here, V' for pearsonD1 and V'' for pearsonD2:
// 1, 0, 0 for the normal, mu^2, 2 mu, 2 for the gamma and mu^3, 3 mu^2, 6 mu for the inverse
// Gaussian. A change to one needs the matching change in the other two.
double famNormalPearson(QVADDObs *obs) {
    return qvfam::orMissing(pearsonTerm(obs, obs->y - obs->mu, 1.0));
}
double famNormalPearsonD1(QVADDObs *obs) { return qvfam::orMissing(qvfam::pearsonD1(obs, 0.0)); }
double famNormalPearsonD2(QVADDObs *obs) { return qvfam::orMissing(qvfam::pearsonD2(obs, 0.0)); }

// Accumulates into a log-likelihood, so its sign is opposite to that of negLogLik. It scales with
// freq but not with the weight, whose logarithm is already inside log s.
void famNormalLogLikConst(double *acc, const QVADDRowRecord *row) {
    *acc += -0.9189385332046728 * row->freq;
}

double famNormalVarianceScaled(double, double, const double *scale, const double *, double,
                               double) {
    // A null scale stands for unit dispersion, here and in the other two scaled variances.
    return qvfam::orMissing(scale ? *scale : 1.0);
}

// ---- gamma (scale = shape nu, a = nu w) -------------------------------------------------------

double famGammaNegLogLik(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    // The negated comparisons also catch NaN, which y <= 0.0 would let through.
    if (!(y > 0.0) || !(mu > 0.0)) return kMissing;
    // The scale is a shape here, so the weight multiplies it where it divides a dispersion: nu = 2
    // with invWeight 0.5 gives a = 4.
    const double a = obs->scale / obs->invWeight;
    const double q = y / mu;
    const double eps = obs->logFloor;
    obs->work[0] = a;
    obs->work[1] = q;
    obs->var = mu * mu;
    obs->unitDev = 2.0 * (q - 1.0 - famFloorLog(q, eps));
    const double t = a * q;
    // Fails for a zero, negative or NaN shape, and when y/mu underflows to 0. The work fields are
    // already written by then, so the shape derivatives test a again for themselves.
    if (!(t > 0.0)) return kMissing;
    // The log y term of the density is left to famGammaLogLikConst. With a = 4, y = 2 and mu = 1,
    // t = 8 and the result is log 6 + 8 - 4 log 8 = 1.474.
    return qvfam::orMissing(sfLogGamma(a) + t - a * unitsLog(t, eps));
}

double famGammaNegLogLikD1(QVADDObs *obs) {
    if (outsideSupport(obs)) return kMissing;
    return qvfam::orMissing(obs->work[0] * (1.0 - obs->work[1]) / obs->mu);
}
double famGammaNegLogLikD2(QVADDObs *obs) {
    if (outsideSupport(obs)) return kMissing;
    const double mu = obs->mu;
    // Negative once mu exceeds 2y, so this term is not convex in mu.
    return qvfam::orMissing(obs->work[0] * (2.0 * obs->work[1] - 1.0) / (mu * mu));
}
double famGammaNegLogLikDScale(QVADDObs *obs) {
    if (outsideSupport(obs)) return kMissing;
    const double a = obs->work[0], q = obs->work[1];
    if (!(a > 0.0)) return kMissing;
    double psi;
    sfDigamma(a, &psi);
    // The bracket is the derivative in a; da/dnu is w, hence the division by invWeight. The
    // derivative is in the shape nu, not in a dispersion.
    return qvfam::orMissing((psi + q - 1.0 - unitsLog(a * q, obs->logFloor)) / obs->invWeight);
}
double famGammaNegLogLikDScale2(QVADDObs *obs) {
    if (outsideSupport(obs)) return kMissing;
    const double a = obs->work[0];
    if (!(a > 0.0)) return kMissing;
    uint32_t flag;
    const double t = sfTrigamma(a, &flag);
    // A nonzero flag from sfTrigamma turns the row into a missing value. y and mu drop out of this
    // second derivative, which is that of logGamma(a) - a log a, times w squared.
    if (flag != 0) return kMissing;
    const double iw = obs->invWeight;
    return qvfam::orMissing((t - 1.0 / a) / (iw * iw));
}
double famGammaNegLogLikDMuScale(QVADDObs *obs) {
    if (outsideSupport(obs)) return kMissing;
    return qvfam::orMissing((1.0 - obs->work[1]) / (obs->mu * obs->invWeight));
}

// The deviance callbacks test the support themselves: they may be called on rows whose
// negLogLik was not.
// Within a few ulps of y = mu the two terms cancel to rounding, which can leave a negative
// value of order 1e-16 of the weight where the deviance is of order (y/mu - 1)^2: it is 0.
double famGammaDeviance(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    if (!(y > 0.0) || !(mu > 0.0)) return kMissing;
    // (y - mu)/mu rather than y/mu - 1: the subtraction is exact when y is close to mu, so the
    // small difference keeps its digits. With y = 2, mu = 1 and invWeight 0.5 the deviance is 2 *
    // (1 - 0.6931) / 0.5 = 1.227.
    const double d = 2.0 * ((y - mu) / mu - famFloorLog(y / mu, obs->logFloor)) / obs->invWeight;
    // A NaN fails d < 0.0 and so reaches orMissing instead of becoming 0.
    return qvfam::orMissing(d < 0.0 ? 0.0 : d);
}
double famGammaDevianceD1(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    // Testing mu is enough in the four derivatives: y enters them linearly, with no log y and no
    // division by y.
    if (!(mu > 0.0)) return kMissing;
    return qvfam::orMissing(2.0 * (1.0 - y / mu) / mu / obs->invWeight);
}
double famGammaDevianceD2(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    return qvfam::orMissing(2.0 * (2.0 * y / mu - 1.0) / (mu * mu) / obs->invWeight);
}
double famGammaDevianceD3(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    return qvfam::orMissing(-4.0 * (3.0 * y / mu - 1.0) / (mu * mu * mu) / obs->invWeight);
}
double famGammaDevianceD4(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    const double m2 = mu * mu;
    return qvfam::orMissing(12.0 * (4.0 * y / mu - 1.0) / (m2 * m2) / obs->invWeight);
}

double famGammaPearson(QVADDObs *obs) {
    return qvfam::orMissing(pearsonTerm(obs, obs->y - obs->mu, obs->mu * obs->mu));
}
double famGammaPearsonD1(QVADDObs *obs) {
    return qvfam::orMissing(qvfam::pearsonD1(obs, 2.0 * obs->mu));
}
double famGammaPearsonD2(QVADDObs *obs) { return qvfam::orMissing(qvfam::pearsonD2(obs, 2.0)); }

void famGammaLogLikConst(double *acc, const QVADDRowRecord *row) {
    const double y = row->response;
    // A response outside the support, or NaN, adds nothing here; famGammaNegLogLik returns missing
    // for such a y.
    if (y > 0.0) *acc -= famLogLinear12(y) * row->freq;
}

double famGammaVarianceScaled(double mu, double, const double *scale, const double *, double,
                              double) {
    // *scale multiplies mu^2, so it acts as a dispersion, whereas obs->scale in famGammaNegLogLik
    // is the shape.
    return qvfam::orMissing(scale ? mu * mu * *scale : mu * mu);
}
double famGammaVariance(double mu, double) { return qvfam::orMissing(mu * mu); }
double famGammaVarianceD1(double mu, double) { return qvfam::orMissing(2.0 * mu); }
double famGammaVarianceD2(double, double) { return qvfam::orMissing(2.0); }

// ---- inverse Gaussian (scale = dispersion phi, s = phi/w) ---------------------------------------

double famInvGaussNegLogLik(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    if (!(y > 0.0) || !(mu > 0.0)) return kMissing;
    // Refreshes weight from invWeight, which the normal and gamma versions do not do.
    obs->weight = 1.0 / obs->invWeight;
    const double s = obs->scale * obs->invWeight;
    const double rel = (y - mu) / mu;
    obs->work[0] = s;
    obs->work[1] = rel;
    obs->work[2] = 1.0 / (mu * mu);
    // y * s is the denominator of the quadratic term and is reused by the phi derivatives. With y
    // = 2, mu = 1, phi = 0.5 and invWeight 1: s = 0.5, rel = 1, y * s = 1, and the result is 0.5 *
    // (1 + log 0.5) = 0.1534.
    obs->work[3] = y * s;
    obs->var = mu * mu * mu;
    obs->unitDev = rel * rel / y;
    return qvfam::orMissing(0.5 * (rel * rel / obs->work[3] + unitsLog(s, obs->logFloor)));
}

double famInvGaussNegLogLikD1(QVADDObs *obs) {
    if (outsideSupport(obs)) return kMissing;
    // y cancels when rel^2/(y s) is differentiated in mu, leaving -(y - mu)/(mu^3 s).
    return qvfam::orMissing(-obs->work[2] * obs->work[1] / obs->work[0]);
}
double famInvGaussNegLogLikD2(QVADDObs *obs) {
    if (outsideSupport(obs)) return kMissing;
    const double im2 = obs->work[2];
    // Changes sign at mu = 1.5 y and is negative above it.
    return qvfam::orMissing(im2 * im2 * (3.0 * obs->y - 2.0 * obs->mu) / obs->work[0]);
}
double famInvGaussNegLogLikDScale(QVADDObs *obs) {
    if (outsideSupport(obs)) return kMissing;
    const double s = obs->work[0], rel = obs->work[1], ys = obs->work[3];
    // work[3] already holds one factor s, so ys * s is y s^2; the other phi derivative divides by
    // y s^3 in the same way.
    return qvfam::orMissing(0.5 * obs->invWeight * (1.0 / s - rel * rel / (ys * s)));
}
double famInvGaussNegLogLikDScale2(QVADDObs *obs) {
    if (outsideSupport(obs)) return kMissing;
    const double s = obs->work[0], rel = obs->work[1], ys = obs->work[3];
    const double iw = obs->invWeight;
    return qvfam::orMissing(iw * iw * (rel * rel / (ys * (s * s)) - 1.0 / (2.0 * s * s)));
}
double famInvGaussNegLogLikDMuScale(QVADDObs *obs) {
    if (outsideSupport(obs)) return kMissing;
    const double s = obs->work[0];
    return qvfam::orMissing(obs->work[1] * obs->work[2] * obs->invWeight / (s * s));
}

double famInvGaussDeviance(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    if (!(y > 0.0) || !(mu > 0.0)) return kMissing;
    const double r = y - mu;
    return qvfam::orMissing(r * r / (obs->invWeight * y * mu * mu));
}
double famInvGaussDevianceD1(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    // y is gone from the denominator after the first differentiation, so unlike the deviance
    // itself the derivatives need a positive mu alone.
    if (!(mu > 0.0)) return kMissing;
    return qvfam::orMissing(-2.0 * (y - mu) / (mu * mu * mu) / obs->invWeight);
}
double famInvGaussDevianceD2(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    const double m2 = mu * mu;
    return qvfam::orMissing((6.0 * y - 4.0 * mu) / (m2 * m2) / obs->invWeight);
}
double famInvGaussDevianceD3(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    const double m2 = mu * mu;
    return qvfam::orMissing(-12.0 * (2.0 * y - mu) / (m2 * m2 * mu) / obs->invWeight);
}
double famInvGaussDevianceD4(QVADDObs *obs) {
    const double y = obs->y, mu = obs->mu;
    if (!(mu > 0.0)) return kMissing;
    const double m2 = mu * mu;
    return qvfam::orMissing(24.0 * (5.0 * y - 2.0 * mu) / (m2 * m2 * m2) / obs->invWeight);
}

double famInvGaussPearson(QVADDObs *obs) {
    const double mu = obs->mu;
    return qvfam::orMissing(pearsonTerm(obs, obs->y - mu, mu * mu * mu));
}
double famInvGaussPearsonD1(QVADDObs *obs) {
    return qvfam::orMissing(qvfam::pearsonD1(obs, 3.0 * obs->mu * obs->mu));
}
double famInvGaussPearsonD2(QVADDObs *obs) {
    return qvfam::orMissing(qvfam::pearsonD2(obs, 6.0 * obs->mu));
}

void famInvGaussLogLikConst(double *acc, const QVADDRowRecord *row) {
    const double y = row->response;
    // The -1.5 log y of the density is added here because famInvGaussNegLogLik leaves it out.
    if (y > 0.0) *acc += (-0.9189385332046728 - 1.5 * famLogLinear12(y)) * row->freq;
}

double famInvGaussVarianceScaled(double mu, double, const double *scale, const double *, double,
                                 double) {
    const double v = mu * mu * mu;
    return qvfam::orMissing(scale ? v * *scale : v);
}
double famInvGaussVariance(double mu, double) { return qvfam::orMissing(mu * mu * mu); }
double famInvGaussVarianceD1(double mu, double) { return qvfam::orMissing(3.0 * mu * mu); }
double famInvGaussVarianceD2(double mu, double) { return qvfam::orMissing(6.0 * mu); }
