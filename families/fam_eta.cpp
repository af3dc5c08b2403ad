// Derivatives in the linear predictor: the chain rule over the link's m1..m4, the closed
// forms of the canonical links, and the clamped log-likelihood callbacks of the binary,
// binomial and Poisson families under other links.
//
// Source: McCullagh and Nelder (1989), Generalized Linear Models, 2nd ed., Chapman & Hall,
// chapter 2 (the chain rule through the link; the canonical links' simplification).
#include <cmath>

#include "families/fam_internal.h"

using namespace qvfam;

// ---- chain rule -------------------------------------------------------------------------------

void famChainEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out, double) {
    // Slots 0 and 1 of the first and second order callbacks hold minus the derivative in eta: for
    // a negative log-likelihood term, the derivatives of the log-likelihood itself. The link
    // derivatives are evaluated from mu, not from eta.
    const QVADDFamily &f = engine->family;
    const double m1 = f.linkInvD1(obs->mu);
    const double f1 = f.taskTermD1(obs);
    out->etaDeriv[0] = -(f1 * m1);
    qvfam::missingEta(out);
}

void famChainEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out, double) {
    const QVADDFamily &f = engine->family;
    const double m1 = f.linkInvD1(obs->mu), m2 = f.linkInvD2(obs->mu);
    const double f1 = f.taskTermD1(obs); // before taskTermD2: the Pearson chain needs the order
    const double f2 = f.taskTermD2(obs);
    out->etaDeriv[0] = -(f1 * m1);
    // Second-order chain rule. With a log link at mu = 2, m1 = m2 = 2; a Poisson deviance with y =
    // 3 and unit weight has f1 = -1 and f2 = 1.5, so slot 0 is 2 and slot 1 is -(-2 + 6) = -4, the
    // values 2(y - mu) and -2 mu of the canonical form.
    out->etaDeriv[1] = -(f1 * m2 + f2 * m1 * m1);
    qvfam::missingEta(out);
}

void famChainEtaD2Scale(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                        double phi) {
    // Fills slots 0 and 1 and runs missingEta on them; slot 2 is written afterwards, which is why
    // missingEta is called a second time below.
    famChainEtaD2(engine, obs, out, phi);
    const QVADDFamily &f = engine->family;
    const double m1 = f.linkInvD1(obs->mu);
    // One factor m1, since the mixed derivative is taken once in eta and once in the scale
    // parameter. The negLogLikDMuScale callbacks of the normal, gamma and inverse Gaussian
    // families read work fields, so negLogLik must have run on this row.
    out->etaDeriv[2] = -(m1 * f.negLogLikDMuScale(obs));
    qvfam::missingEta(out);
}

void famChainEtaD3(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out, double) {
    const QVADDFamily &f = engine->family;
    const double mu = obs->mu;
    const double m1 = f.linkInvD1(mu), m2 = f.linkInvD2(mu), m3 = f.linkInvD3(mu);
    // Reads the deviance callbacks directly rather than the task term, so this and famChainEtaD34
    // serve the deviance whichever task term is set.
    const double d1 = f.devianceD1(obs), d2 = f.devianceD2(obs), d3 = f.devianceD3(obs);
    // The sign is plus, unlike the first two orders, and slot 0 now holds the third derivative. In
    // the Poisson example of famChainEtaD2, d3 = -1.5 and m3 = 2, giving (9 - 6) * 2 - 2 = 4,
    // which is 2 mu.
    out->etaDeriv[0] = (3.0 * d2 * m2 + d3 * m1 * m1) * m1 + d1 * m3;
    qvfam::missingEta(out);
}

void famChainEtaD34(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out, double) {
    const QVADDFamily &f = engine->family;
    const double mu = obs->mu;
    const double m1 = f.linkInvD1(mu), m2 = f.linkInvD2(mu), m3 = f.linkInvD3(mu),
                 m4 = f.linkInvD4(mu);
    const double d1 = f.devianceD1(obs), d2 = f.devianceD2(obs), d3 = f.devianceD3(obs),
                 d4 = f.devianceD4(obs);
    const double m1s = m1 * m1;
    // Third derivative, by the same formula as famChainEtaD3; the two must be changed together.
    out->etaDeriv[0] = (3.0 * d2 * m2 + d3 * m1s) * m1 + d1 * m3;
    // Fourth-order chain rule, with weights 1, 6, 3, 4 and 1. In the same Poisson example, d4 =
    // 2.25 and m4 = 2 give 36 - 72 + 18 + 24 - 2 = 4, again 2 mu.
    out->etaDeriv[1] =
        d4 * m1s * m1s + 6.0 * d3 * m1s * m2 + 3.0 * d2 * m2 * m2 + 4.0 * d2 * m1 * m3 + d1 * m4;
    qvfam::missingEta(out);
}

void famIdentityEtaD3(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out, double) {
    // Under the identity link m1 is 1 and the higher link derivatives are 0, so the chain rule
    // reduces to the derivative in mu.
    out->etaDeriv[0] = engine->family.devianceD3(obs);
    qvfam::missingEta(out);
}

void famIdentityEtaD34(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out, double) {
    const QVADDFamily &f = engine->family;
    out->etaDeriv[0] = f.devianceD3(obs);
    out->etaDeriv[1] = f.devianceD4(obs);
    qvfam::missingEta(out);
}

// ---- canonical log-likelihood shortcuts (phi: the dispersion as the pass holds it) --------------

void famNormalCanonLogLikEtaD1(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                               double phi) {
    // Same sign as the chain rule gives. phi is divided out here because the weight does not
    // include it.
    out->etaDeriv[0] = obs->weight * (obs->y - obs->mu) / phi;
    qvfam::missingEta(out);
}

void famNormalCanonLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                               double phi) {
    const double m1 = engine->family.linkInvD1(obs->mu);
    const double w = obs->weight;
    out->etaDeriv[0] = w * (obs->y - obs->mu) / phi;
    // The residual does not appear: under a canonical link the second derivative is free of y.
    out->etaDeriv[1] = -w * m1 / phi;
    qvfam::missingEta(out);
}

void famNormalCanonLogLikEtaD2Scale(const QVADDEngine *engine, QVADDObs *obs,
                                    QVADDWorkerResult *out, double phi) {
    // phi is used for slots 0 and 1. Slot 2 comes from negLogLikDMuScale, which works from the
    // row's own scale and work fields rather than from this argument.
    famNormalCanonLogLikEtaD2(engine, obs, out, phi);
    const double m1 = engine->family.linkInvD1(obs->mu);
    out->etaDeriv[2] = -(m1 * engine->family.negLogLikDMuScale(obs));
    qvfam::missingEta(out);
}

void famGammaCanonLogLikEtaD1(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                              double phi) {
    // The leading minus comes from eta = 1/mu, which falls as mu rises: a response above mu calls
    // for a smaller eta.
    out->etaDeriv[0] = -obs->weight * (obs->y - obs->mu) / phi;
    qvfam::missingEta(out);
}

void famGammaCanonLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                              double phi) {
    const double m1 = engine->family.linkInvD1(obs->mu);
    const double w = obs->weight;
    out->etaDeriv[0] = -w * (obs->y - obs->mu) / phi;
    // No minus sign here, because m1 = -mu^2 is already negative under the inverse link. With y =
    // 3, mu = 2, w = 1 and phi = 0.5, slot 0 is -2 and slot 1 is -4 / 0.5 = -8.
    out->etaDeriv[1] = w * m1 / phi;
    qvfam::missingEta(out);
}

void famGammaCanonLogLikEtaD2Scale(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                   double phi) {
    famGammaCanonLogLikEtaD2(engine, obs, out, phi);
    const double m1 = engine->family.linkInvD1(obs->mu);
    // The scale parameter of famGammaNegLogLikDMuScale is the shape nu, so with that callback slot
    // 2 is a derivative in nu, although slots 0 and 1 divide by the dispersion phi.
    out->etaDeriv[2] = -(m1 * engine->family.negLogLikDMuScale(obs));
    qvfam::missingEta(out);
}

void famCanonLogLikEtaD1(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out, double) {
    // The dispersion argument is ignored, which amounts to a dispersion of 1; the binary, binomial
    // and Poisson forms below do the same.
    out->etaDeriv[0] = obs->weight * (obs->y - obs->mu);
    qvfam::missingEta(out);
}

void famBinaryCanonLogLikEtaD1(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out, double) {
    // y goes through binaryEvent instead of entering the residual as a number; the deviance
    // versions branch on y != 0.0.
    out->etaDeriv[0] = obs->weight * (binaryEvent(obs->y) - obs->mu);
    qvfam::missingEta(out);
}

void famBinaryCanonLogLikEtaD2(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out, double) {
    const double w = obs->weight, mu = obs->mu;
    out->etaDeriv[0] = w * (binaryEvent(obs->y) - mu);
    // mu(1 - mu) is the derivative of the inverse logit, so it serves as both m1 and the variance.
    out->etaDeriv[1] = -w * mu * (1.0 - mu);
    qvfam::missingEta(out);
}

void famBinomialCanonLogLikEtaD1(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                 double) {
    // y is a count and mu a probability, so the residual is taken against trials * mu. With y = 3,
    // 10 trials, mu = 0.2 and w = 1 it is 3 - 2 = 1.
    out->etaDeriv[0] = obs->weight * (obs->y - obs->trials * obs->mu);
    qvfam::missingEta(out);
}

void famBinomialCanonLogLikEtaD2(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                 double) {
    const double w = obs->weight, mu = obs->mu, n = obs->trials;
    out->etaDeriv[0] = w * (obs->y - n * mu);
    out->etaDeriv[1] = -w * n * mu * (1.0 - mu);
    qvfam::missingEta(out);
}

void famPoissonCanonLogLikEtaD2(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                double) {
    const double w = obs->weight, mu = obs->mu;
    out->etaDeriv[0] = w * (obs->y - mu);
    // Under the log link m1 equals mu, which is also the Poisson variance.
    out->etaDeriv[1] = -w * mu;
    qvfam::missingEta(out);
}

// ---- canonical deviance shortcuts (minus the first two derivatives, plus the third and
// fourth; in the third and fourth 2w is 2/invWeight) --------------------------------------------

void famNormalCanonDevianceEtaD1(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                 double) {
    // Twice the log-likelihood version and without phi, since the deviance is unscaled.
    out->etaDeriv[0] = 2.0 * obs->weight * (obs->y - obs->mu);
    qvfam::missingEta(out);
}
void famNormalCanonDevianceEtaD2(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                 double) {
    out->etaDeriv[0] = 2.0 * obs->weight * (obs->y - obs->mu);
    out->etaDeriv[1] = -2.0 * obs->weight;
    qvfam::missingEta(out);
}
void famNormalCanonDevianceEtaD3(const QVADDEngine *, QVADDObs *, QVADDWorkerResult *out, double) {
    // The deviance is quadratic in eta under the identity link, so its third and fourth
    // derivatives vanish whatever the row holds.
    out->etaDeriv[0] = 0.0;
    qvfam::missingEta(out);
}
void famNormalCanonDevianceEtaD34(const QVADDEngine *, QVADDObs *, QVADDWorkerResult *out, double) {
    out->etaDeriv[0] = 0.0;
    out->etaDeriv[1] = 0.0;
    qvfam::missingEta(out);
}

void famGammaCanonDevianceEtaD1(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                double) {
    out->etaDeriv[0] = -2.0 * obs->weight * (obs->y - obs->mu);
    qvfam::missingEta(out);
}
void famGammaCanonDevianceEtaD2(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                double) {
    const double w = obs->weight, mu = obs->mu;
    out->etaDeriv[0] = -2.0 * w * (obs->y - mu);
    // Two factors of mu, from |m1| = mu^2 under the inverse link.
    out->etaDeriv[1] = -2.0 * w * mu * mu;
    qvfam::missingEta(out);
}
void famGammaCanonDevianceEtaD3(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                double) {
    const double w2 = 2.0 / obs->invWeight, mu = obs->mu;
    // Differentiating 2w mu^2 in eta with dmu/deta = -mu^2 gives -4w mu^3, written here as -2 * w2
    // * mu^3. The next order picks up -3 mu and becomes 6 * w2 * mu^4.
    out->etaDeriv[0] = -2.0 * w2 * mu * mu * mu;
    qvfam::missingEta(out);
}
void famGammaCanonDevianceEtaD34(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                 double) {
    const double w2 = 2.0 / obs->invWeight, mu = obs->mu, m2 = mu * mu;
    out->etaDeriv[0] = -2.0 * w2 * m2 * mu;
    out->etaDeriv[1] = 6.0 * w2 * m2 * m2;
    qvfam::missingEta(out);
}

void famBinaryCanonDevianceEtaD1(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                 double) {
    const double w = obs->weight, mu = obs->mu;
    // Both branches are 2w(event - mu): at mu = 0.25 and w = 1 they give 1.5 for a nonzero y and
    // -0.5 for zero.
    out->etaDeriv[0] = obs->y != 0.0 ? 2.0 * w * (1.0 - mu) : -2.0 * w * mu;
    qvfam::missingEta(out);
}
void famBinaryCanonDevianceEtaD2(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                 double) {
    const double w = obs->weight, mu = obs->mu;
    out->etaDeriv[0] = obs->y != 0.0 ? 2.0 * w * (1.0 - mu) : -2.0 * w * mu;
    out->etaDeriv[1] = -2.0 * w * mu * (1.0 - mu);
    qvfam::missingEta(out);
}
void famBinaryCanonDevianceEtaD3(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                 double) {
    const double w2 = 2.0 / obs->invWeight, mu = obs->mu;
    // Derivative in eta of 2w mu(1 - mu). It is 0 at mu = 0.5 and changes sign there.
    out->etaDeriv[0] = w2 * mu * (1.0 - mu) * (1.0 - 2.0 * mu);
    qvfam::missingEta(out);
}
void famBinaryCanonDevianceEtaD34(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                  double) {
    const double w2 = 2.0 / obs->invWeight, mu = obs->mu, m2 = mu * mu;
    out->etaDeriv[0] = w2 * mu * (1.0 - mu) * (1.0 - 2.0 * mu);
    // Expanded form of mu(1 - mu)(1 - 6 mu + 6 mu^2). At mu = 0.5 the bracket is 0.5 - 1.75 + 1.5
    // - 0.375 = -0.125.
    out->etaDeriv[1] = w2 * (mu - 7.0 * m2 + 12.0 * m2 * mu - 6.0 * m2 * m2);
    qvfam::missingEta(out);
}

void famBinomialCanonDevianceEtaD1(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                   double) {
    out->etaDeriv[0] = 2.0 * obs->weight * (obs->y - obs->trials * obs->mu);
    qvfam::missingEta(out);
}
void famBinomialCanonDevianceEtaD2(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                   double) {
    const double w = obs->weight, mu = obs->mu, n = obs->trials;
    out->etaDeriv[0] = 2.0 * w * (obs->y - n * mu);
    // The binary form times the number of trials; the same factor n carries into the third and
    // fourth derivatives.
    out->etaDeriv[1] = -2.0 * w * n * mu * (1.0 - mu);
    qvfam::missingEta(out);
}
void famBinomialCanonDevianceEtaD3(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                   double) {
    const double w2 = 2.0 / obs->invWeight, mu = obs->mu, n = obs->trials;
    out->etaDeriv[0] = w2 * n * mu * (1.0 - mu) * (1.0 - 2.0 * mu);
    qvfam::missingEta(out);
}
void famBinomialCanonDevianceEtaD34(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                    double) {
    const double w2 = 2.0 / obs->invWeight, mu = obs->mu, n = obs->trials, m2 = mu * mu;
    out->etaDeriv[0] = w2 * n * mu * (1.0 - mu) * (1.0 - 2.0 * mu);
    out->etaDeriv[1] = w2 * n * (mu - 7.0 * m2 + 12.0 * m2 * mu - 6.0 * m2 * m2);
    qvfam::missingEta(out);
}

void famPoissonCanonDevianceEtaD1(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                  double) {
    out->etaDeriv[0] = 2.0 * obs->weight * (obs->y - obs->mu);
    qvfam::missingEta(out);
}
void famPoissonCanonDevianceEtaD2(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                  double) {
    // One call writes both slots through the pointers, in the order first, second.
    famPoissonCanonDevianceD12(obs->y, obs->mu, obs->weight, &out->etaDeriv[0], &out->etaDeriv[1]);
    qvfam::missingEta(out);
}
void famPoissonCanonDevianceEtaD3(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                  double) {
    // mu = exp(eta) is its own derivative, so the third and fourth orders both equal 2w mu.
    out->etaDeriv[0] = 2.0 / obs->invWeight * obs->mu;
    qvfam::missingEta(out);
}
void famPoissonCanonDevianceEtaD34(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                   double) {
    const double v = 2.0 / obs->invWeight * obs->mu;
    out->etaDeriv[0] = v;
    out->etaDeriv[1] = v;
    qvfam::missingEta(out);
}

// ---- clamped log-likelihood callbacks under non-canonical links ----------------------------------

namespace {

// mu clamped into [eps, 1 - eps]; a NaN passes through.
inline double clampUnit(double mu, double eps) {
    // With eps = 0.01, 0.995 becomes 0.99 and 0.001 becomes 0.01, so neither mc nor 1 - mc is 0 in
    // the divisions below.
    if (mu > 1.0 - eps) return 1.0 - eps;
    return mu < eps ? eps : mu;
}

} // namespace

void famBinaryLogLikEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                          double) {
    // The link derivative is taken at the unclamped mu; the clamp applies just to the values that
    // are divided by. The other callbacks of this section split them the same way.
    const double m1 = engine->family.linkInvD1(obs->mu);
    const double mc = clampUnit(obs->mu, obs->logFloor), w = obs->weight;
    // Derivative in mu of w log mu for a nonzero y and of w log(1 - mu) for zero. At mu = 0.25 and
    // w = 1 that is 4 or -1.3333.
    const double t = obs->y != 0.0 ? w / mc : -w / (1.0 - mc);
    out->etaDeriv[0] = t * m1;
    qvfam::missingEta(out);
}

void famBinaryLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                          double) {
    const QVADDFamily &f = engine->family;
    const double m1 = f.linkInvD1(obs->mu), m2 = f.linkInvD2(obs->mu);
    const double mc = clampUnit(obs->mu, obs->logFloor), w = obs->weight;
    if (obs->y != 0.0) {
        const double t = w / mc;
        out->etaDeriv[0] = t * m1;
        // t/mc is w/mc^2, so the first term is the second derivative in mu times m1^2, and t * m2
        // is the curvature of the link.
        out->etaDeriv[1] = -(t / mc) * m1 * m1 + t * m2;
    } else {
        const double t = -w / (1.0 - mc);
        out->etaDeriv[0] = t * m1;
        // The sign is plus because t is already negative for a positive weight: t/(1 - mc) is
        // -w/(1 - mc)^2.
        out->etaDeriv[1] = (t / (1.0 - mc)) * m1 * m1 + t * m2;
    }
    qvfam::missingEta(out);
}

void famBinomialLogLikEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                            double) {
    const double m1 = engine->family.linkInvD1(obs->mu);
    const double mc = clampUnit(obs->mu, obs->logFloor), w = obs->weight, y = obs->y,
                 n = obs->trials;
    // Successes pull mu up and the n - y failures pull it down. With y = 3, n = 10, mu = 0.2 and w
    // = 1, t = 15 - 8.75 = 6.25; a logit m1 of 0.16 turns that into 1, as in
    // famBinomialCanonLogLikEtaD1.
    const double t = w * (y / mc - (n - y) / (1.0 - mc));
    out->etaDeriv[0] = t * m1;
    qvfam::missingEta(out);
}

void famBinomialLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                            double) {
    const QVADDFamily &f = engine->family;
    const double m1 = f.linkInvD1(obs->mu), m2 = f.linkInvD2(obs->mu);
    const double mc = clampUnit(obs->mu, obs->logFloor), w = obs->weight, y = obs->y,
                 n = obs->trials;
    const double d = 1.0 - mc;
    const double t = w * (y / mc - (n - y) / d);
    out->etaDeriv[0] = t * m1;
    // Continuing that example with a logit m2 of 0.096: -(75 + 10.9375) * 0.0256 + 6.25 * 0.096 =
    // -1.6, the canonical value -n mu(1 - mu). Under other links the second derivative keeps its
    // dependence on y.
    out->etaDeriv[1] = -w * (y / (mc * mc) + (n - y) / (d * d)) * m1 * m1 + t * m2;
    qvfam::missingEta(out);
}

void famPoissonLogLikEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                           double) {
    const double m1 = engine->family.linkInvD1(obs->mu);
    // Floored from below alone, as a Poisson mean has no upper limit; a NaN fails the comparison
    // and stays NaN.
    const double mf = obs->mu < obs->logFloor ? obs->logFloor : obs->mu;
    out->etaDeriv[0] = obs->weight * (obs->y / mf - 1.0) * m1;
    qvfam::missingEta(out);
}

void famPoissonLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                           double) {
    const QVADDFamily &f = engine->family;
    const double m1 = f.linkInvD1(obs->mu), m2 = f.linkInvD2(obs->mu);
    const double mf = obs->mu < obs->logFloor ? obs->logFloor : obs->mu;
    const double w = obs->weight;
    const double t = w * (obs->y / mf - 1.0);
    out->etaDeriv[0] = t * m1;
    // For y = 0 the first term vanishes and -w * m2 remains. With a log link, y = 3, mu = 2 and w
    // = 1: t = 0.5, slot 0 is 1 and slot 1 is -0.75 * 4 + 0.5 * 2 = -2, which is the canonical -w
    // * mu.
    out->etaDeriv[1] = -w * (obs->y / (mf * mf)) * m1 * m1 + t * m2;
    qvfam::missingEta(out);
}
