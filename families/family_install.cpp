// Installation of the family and link callbacks: the forty slots of QVADDFamily from the
// distribution and link codes, the family flags the fitting code branches on, and the
// dispersion (or shape) search range.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "qvmissing.h"

namespace {

bool knownDist(uint32_t d) {
    return (d >= QVADD_DIST_NORMAL && d <= QVADD_DIST_NEG_BIN) || d == QVADD_DIST_TWEEDIE;
}
bool knownLink(uint32_t l) { return l >= QVADD_LINK_IDENTITY && l <= QVADD_LINK_RECIP_SQ; }

uint32_t defaultLink(uint32_t d) {
    switch (d) {
    case QVADD_DIST_NORMAL: return QVADD_LINK_IDENTITY;
    case QVADD_DIST_BINARY:
    case QVADD_DIST_BINOMIAL: return QVADD_LINK_LOGIT;
    case QVADD_DIST_POISSON:
    case QVADD_DIST_NEG_BIN:
    case QVADD_DIST_TWEEDIE: return QVADD_LINK_LOG;
    case QVADD_DIST_GAMMA: return QVADD_LINK_RECIP;
    case QVADD_DIST_INV_GAUSS: return QVADD_LINK_RECIP_SQ;
    default: return 0;
    }
}

// A usable number: neither a missing value (tested by bit pattern) nor any other NaN. The
// NaN test classifies the bits and never compares with the value.
bool isNumber(double x) { return !qvIsMissing(x) && !std::isnan(x); }

// ---- distribution slots ----

// One table per distribution: the slots it names are installed, the ones left out keep
// whatever the block held before. Designated initializers in slot order.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

constexpr QVADDObsFn kZeroObs = famZero;
constexpr QVADDVarianceFn kZeroVar = famZero;
constexpr QVADDVarianceFn kPassVar = famPassThrough;
constexpr QVADDLogLikConstFn kPassConst = famPassThrough;
constexpr QVADDFamily kNormalSlots = {
    .negLogLik = famNormalNegLogLik,
    .deviance = famNormalDeviance,
    .pearson = famNormalPearson,
    .negLogLikD1 = famNormalNegLogLikD1,
    .negLogLikD2 = famNormalNegLogLikD2,
    .negLogLikDScale = famNormalNegLogLikDScale,
    .negLogLikDScale2 = famNormalNegLogLikDScale2,
    .negLogLikDMuScale = famNormalNegLogLikDMuScale,
    .devianceD1 = famNormalDevianceD1,
    .devianceD2 = famNormalDevianceD2,
    .devianceD3 = kZeroObs,
    .devianceD4 = kZeroObs,
    .pearsonD1 = famNormalPearsonD1,
    .pearsonD2 = famNormalPearsonD2,
    .logLikConst = famNormalLogLikConst,
    .varianceScaled = famNormalVarianceScaled,
    .variance = famNormalVariance,
    .varianceD1 = kZeroVar,
    .varianceD2 = kZeroVar,
    .checkResponse = famCheckAny,
    .checkMean = famCheckAny,
    .checkMeanLimit = famCheckAny,
};
constexpr QVADDFamily kBinarySlots = {
    .negLogLik = famBinaryNegLogLik,
    .deviance = famBinaryDeviance,
    .pearson = famBinaryPearson,
    .negLogLikD1 = famBinaryNegLogLikD1,
    .negLogLikD2 = famBinaryNegLogLikD2,
    .devianceD1 = famBinaryDevianceD1,
    .devianceD2 = famBinaryDevianceD2,
    .devianceD3 = famBinaryDevianceD3,
    .devianceD4 = famBinaryDevianceD4,
    .pearsonD1 = famBinaryPearsonD1,
    .pearsonD2 = famBinaryPearsonD2,
    .logLikConst = kPassConst,
    .varianceScaled = famBinaryVarianceScaled,
    .variance = famBinaryVariance,
    .varianceD1 = famBinaryVarianceD1,
    .varianceD2 = famBinaryVarianceD2,
    .checkResponse = famCheckAny,
    .checkMean = famCheckOpenUnit,
    .checkMeanLimit = famCheckClosedUnit,
};
constexpr QVADDFamily kBinomialSlots = {
    .negLogLik = famBinomialNegLogLik,
    .deviance = famBinomialDeviance,
    .pearson = famBinomialPearson,
    .negLogLikD1 = famBinomialNegLogLikD1,
    .negLogLikD2 = famBinomialNegLogLikD2,
    .devianceD1 = famBinomialDevianceD1,
    .devianceD2 = famBinomialDevianceD2,
    .devianceD3 = famBinomialDevianceD3,
    .devianceD4 = famBinomialDevianceD4,
    .pearsonD1 = famBinomialPearsonD1,
    .pearsonD2 = famBinomialPearsonD2,
    .logLikConst = famBinomialLogLikConst,
    .varianceScaled = famBinomialVarianceScaled,
    .variance = famBinomialVariance,
    .varianceD1 = famBinomialVarianceD1,
    .varianceD2 = famBinomialVarianceD2,
    .checkResponse = famCheckAny,
    .checkMean = famCheckOpenUnit,
    .checkMeanLimit = famCheckClosedUnit,
};
constexpr QVADDFamily kPoissonSlots = {
    .negLogLik = famPoissonNegLogLik,
    .deviance = famPoissonDeviance,
    .pearson = famPoissonPearson,
    .negLogLikD1 = famPoissonNegLogLikD1,
    .negLogLikD2 = famPoissonNegLogLikD2,
    .devianceD1 = famPoissonDevianceD1,
    .devianceD2 = famPoissonDevianceD2,
    .devianceD3 = famPoissonDevianceD3,
    .devianceD4 = famPoissonDevianceD4,
    .pearsonD1 = famPoissonPearsonD1,
    .pearsonD2 = famPoissonPearsonD2,
    .logLikConst = famPoissonLogLikConst,
    .varianceScaled = famPoissonVarianceScaled,
    .variance = kPassVar,
    .varianceD1 = famPoissonVarianceD1,
    .varianceD2 = kZeroVar,
    .checkResponse = famCheckNonNegative,
    .checkMean = famCheckPositive,
    .checkMeanLimit = famCheckNonNegative,
};
constexpr QVADDFamily kGammaSlots = {
    .negLogLik = famGammaNegLogLik,
    .deviance = famGammaDeviance,
    .pearson = famGammaPearson,
    .negLogLikD1 = famGammaNegLogLikD1,
    .negLogLikD2 = famGammaNegLogLikD2,
    .negLogLikDScale = famGammaNegLogLikDScale,
    .negLogLikDScale2 = famGammaNegLogLikDScale2,
    .negLogLikDMuScale = famGammaNegLogLikDMuScale,
    .devianceD1 = famGammaDevianceD1,
    .devianceD2 = famGammaDevianceD2,
    .devianceD3 = famGammaDevianceD3,
    .devianceD4 = famGammaDevianceD4,
    .pearsonD1 = famGammaPearsonD1,
    .pearsonD2 = famGammaPearsonD2,
    .logLikConst = famGammaLogLikConst,
    .varianceScaled = famGammaVarianceScaled,
    .variance = famGammaVariance,
    .varianceD1 = famGammaVarianceD1,
    .varianceD2 = famGammaVarianceD2,
    .checkResponse = famCheckPositive,
    .checkMean = famCheckPositive,
    .checkMeanLimit = famCheckPositive,
};
constexpr QVADDFamily kInvGaussSlots = {
    .negLogLik = famInvGaussNegLogLik,
    .deviance = famInvGaussDeviance,
    .pearson = famInvGaussPearson,
    .negLogLikD1 = famInvGaussNegLogLikD1,
    .negLogLikD2 = famInvGaussNegLogLikD2,
    .negLogLikDScale = famInvGaussNegLogLikDScale,
    .negLogLikDScale2 = famInvGaussNegLogLikDScale2,
    .negLogLikDMuScale = famInvGaussNegLogLikDMuScale,
    .devianceD1 = famInvGaussDevianceD1,
    .devianceD2 = famInvGaussDevianceD2,
    .devianceD3 = famInvGaussDevianceD3,
    .devianceD4 = famInvGaussDevianceD4,
    .pearsonD1 = famInvGaussPearsonD1,
    .pearsonD2 = famInvGaussPearsonD2,
    .logLikConst = famInvGaussLogLikConst,
    .varianceScaled = famInvGaussVarianceScaled,
    .variance = famInvGaussVariance,
    .varianceD1 = famInvGaussVarianceD1,
    .varianceD2 = famInvGaussVarianceD2,
    .checkResponse = famCheckPositive,
    .checkMean = famCheckPositive,
    .checkMeanLimit = famCheckPositive,
};
constexpr QVADDFamily kNegBinSlots = {
    .negLogLik = famNegBinNegLogLik,
    .deviance = famNegBinDeviance,
    .pearson = famNegBinPearson,
    .negLogLikD1 = famNegBinNegLogLikD1,
    .negLogLikD2 = famNegBinNegLogLikD2,
    .negLogLikDScale = famNegBinNegLogLikDScale,
    .negLogLikDScale2 = famNegBinNegLogLikDScale2,
    .negLogLikDMuScale = famNegBinNegLogLikDMuScale,
    .devianceD1 = famNegBinDevianceD1,
    .devianceD2 = famNegBinDevianceD2,
    .devianceD3 = famNegBinDevianceD3,
    .devianceD4 = famNegBinDevianceD4,
    .pearsonD1 = famNegBinPearsonD1,
    .pearsonD2 = famNegBinPearsonD2,
    .logLikConst = famNegBinLogLikConst,
    .varianceScaled = famNegBinVarianceScaled,
    .variance = famNegBinVariance,
    .varianceD1 = famNegBinVarianceD1,
    .varianceD2 = famNegBinVarianceD2,
    .checkResponse = famCheckNonNegative,
    .checkMean = famCheckNonNegative,
    .checkMeanLimit = famCheckNonNegative,
};
// Distribution 9: the slots that stay null here have no Tweedie callback in the block; the
// Tweedie pass bodies call the power derivatives, the saddlepoint form and the Pearson term
// directly. The chained slots in the linear predictor reach the deviance derivatives.
constexpr QVADDFamily kTweedieSlots = {
    .negLogLik = famTweedieNegLogLik,
    .deviance = kZeroObs,
    .negLogLikD1 = famTweedieNegLogLikD1,
    .negLogLikD2 = kZeroObs,
    .negLogLikDScale = famTweedieNegLogLikDScale,
    .devianceD1 = famTweedieDevianceD1,
    .devianceD2 = famTweedieDevianceD2,
    .devianceD3 = famTweedieDevianceD3,
    .devianceD4 = famTweedieDevianceD4,
    .logLikConst = famTweedieLogLikConst,
    .varianceScaled = famTweedieVarianceScaled,
    .variance = famTweedieVariance,
    .checkResponse = famCheckNonNegative,
    .checkMean = famCheckNonNegative,
    .checkMeanLimit = famCheckNonNegative,
};
// ---- link slots ----

constexpr QVADDLinkFn kPassLink = famPassThrough;
constexpr QVADDLinkFn kZeroLink = famZero;
constexpr QVADDStartFn kPassStart = famPassThrough;

// The link slots by link code (1 to 8). Every derivative of exp(eta) in eta is the mean
// itself, so the log link's derivative slots pass the mean through.
constexpr QVADDFamily kLinkSlots[] = {
    {},
    {
        // Identity
        .link = kPassLink,
        .linkInverse = kPassLink,
        .linkInvD1 = famLinkIdentityInvD1,
        .linkInvD2 = kZeroLink,
        .linkInvD3 = kZeroLink,
        .linkInvD4 = kZeroLink,
        .startMean = kPassStart,
    },
    {
        // Logit
        .link = famLinkLogit,
        .linkInverse = famLinkLogitInverse,
        .linkInvD1 = famLinkLogitInvD1,
        .linkInvD2 = famLinkLogitInvD2,
        .linkInvD3 = famLinkLogitInvD3,
        .linkInvD4 = famLinkLogitInvD4,
        .startMean = famLinkLogitStart,
    },
    {
        // Probit
        .link = famLinkProbit,
        .linkInverse = famLinkProbitInverse,
        .linkInvD1 = famLinkProbitInvD1,
        .linkInvD2 = famLinkProbitInvD2,
        .linkInvD3 = famLinkProbitInvD3,
        .linkInvD4 = famLinkProbitInvD4,
        .startMean = famLinkProbitStart,
    },
    {
        // Log
        .link = famLinkLog,
        .linkInverse = famLinkLogInverse,
        .linkInvD1 = kPassLink,
        .linkInvD2 = kPassLink,
        .linkInvD3 = kPassLink,
        .linkInvD4 = kPassLink,
        .startMean = famLinkPositiveStart,
    },
    {
        // Cloglog
        .link = famLinkCloglog,
        .linkInverse = famLinkCloglogInverse,
        .linkInvD1 = famLinkCloglogInvD1,
        .linkInvD2 = famLinkCloglogInvD2,
        .linkInvD3 = famLinkCloglogInvD3,
        .linkInvD4 = famLinkCloglogInvD4,
        .startMean = famLinkCloglogStart,
    },
    {
        // Loglog
        .link = famLinkLoglog,
        .linkInverse = famLinkLoglogInverse,
        .linkInvD1 = famLinkLoglogInvD1,
        .linkInvD2 = famLinkLoglogInvD2,
        .linkInvD3 = famLinkLoglogInvD3,
        .linkInvD4 = famLinkLoglogInvD4,
        .startMean = famLinkLoglogStart,
    },
    {
        // Recip
        .link = famLinkRecip,
        .linkInverse = famLinkRecipInverse,
        .linkInvD1 = famLinkRecipInvD1,
        .linkInvD2 = famLinkRecipInvD2,
        .linkInvD3 = famLinkRecipInvD3,
        .linkInvD4 = famLinkRecipInvD4,
        .startMean = famLinkPositiveStart,
    },
    {
        // RecipSq
        .link = famLinkRecipSq,
        .linkInverse = famLinkRecipSqInverse,
        .linkInvD1 = famLinkRecipSqInvD1,
        .linkInvD2 = famLinkRecipSqInvD2,
        .linkInvD3 = famLinkRecipSqInvD3,
        .linkInvD4 = famLinkRecipSqInvD4,
        .startMean = famLinkPositiveStart,
    },
};

void installLink(QVADDFamily &f, uint32_t link) {
    if (!knownLink(link)) return; // no link slots
    const QVADDFamily &t = kLinkSlots[link];
    f.link = t.link;
    f.linkInverse = t.linkInverse;
    f.linkInvD1 = t.linkInvD1;
    f.linkInvD2 = t.linkInvD2;
    f.linkInvD3 = t.linkInvD3;
    f.linkInvD4 = t.linkInvD4;
    f.startMean = t.startMean;
}

#pragma GCC diagnostic pop

// The distribution step: the table's named slots into the block.
void installSlots(QVADDFamily &f, const QVADDFamily &t) {
#define QVADD_TAKE(slot)                                                                           \
    if (t.slot) f.slot = t.slot
    QVADD_TAKE(negLogLik);
    QVADD_TAKE(deviance);
    QVADD_TAKE(pearson);
    QVADD_TAKE(negLogLikD1);
    QVADD_TAKE(negLogLikD2);
    QVADD_TAKE(negLogLikDScale);
    QVADD_TAKE(negLogLikDScale2);
    QVADD_TAKE(negLogLikDMuScale);
    QVADD_TAKE(devianceD1);
    QVADD_TAKE(devianceD2);
    QVADD_TAKE(devianceD3);
    QVADD_TAKE(devianceD4);
    QVADD_TAKE(pearsonD1);
    QVADD_TAKE(pearsonD2);
    QVADD_TAKE(logLikConst);
    QVADD_TAKE(varianceScaled);
    QVADD_TAKE(variance);
    QVADD_TAKE(varianceD1);
    QVADD_TAKE(varianceD2);
    QVADD_TAKE(checkResponse);
    QVADD_TAKE(checkMean);
    QVADD_TAKE(checkMeanLimit);
#undef QVADD_TAKE
}

const QVADDFamily *distTable(uint32_t d) {
    switch (d) {
    case QVADD_DIST_NORMAL: return &kNormalSlots;
    case QVADD_DIST_BINARY: return &kBinarySlots;
    case QVADD_DIST_BINOMIAL: return &kBinomialSlots;
    case QVADD_DIST_POISSON: return &kPoissonSlots;
    case QVADD_DIST_GAMMA: return &kGammaSlots;
    case QVADD_DIST_INV_GAUSS: return &kInvGaussSlots;
    case QVADD_DIST_NEG_BIN: return &kNegBinSlots;
    case QVADD_DIST_TWEEDIE: return &kTweedieSlots;
    default: return nullptr;
    }
}

// ---- derivatives in the linear predictor (slots 20 to 25) ----

// The slots of one distribution under its canonical link or under the other links. A null
// entry leaves its slot as it is; logLikD2Scale replaces logLikD2 when the scale is
// estimated, devD3Identity and devD34Identity replace devD3 and devD34 under the identity
// link.
struct EtaSlots {
    QVADDEtaFn logLikD1, logLikD2, logLikD2Scale;
    QVADDEtaFn devD1, devD2, devD3, devD34;
    QVADDEtaFn devD3Identity, devD34Identity;
};

constexpr EtaSlots kNormalCanonEta = {famNormalCanonLogLikEtaD1,
                                      famNormalCanonLogLikEtaD2,
                                      famNormalCanonLogLikEtaD2Scale,
                                      famNormalCanonDevianceEtaD1,
                                      famNormalCanonDevianceEtaD2,
                                      famNormalCanonDevianceEtaD3,
                                      famNormalCanonDevianceEtaD34,
                                      nullptr,
                                      nullptr};
// The binary family counts any non-zero response as an event; its canonical first derivative
// does the same, so it agrees with the other binary callbacks.
constexpr EtaSlots kBinaryCanonEta = {famBinaryCanonLogLikEtaD1,
                                      famBinaryCanonLogLikEtaD2,
                                      nullptr,
                                      famBinaryCanonDevianceEtaD1,
                                      famBinaryCanonDevianceEtaD2,
                                      famBinaryCanonDevianceEtaD3,
                                      famBinaryCanonDevianceEtaD34,
                                      nullptr,
                                      nullptr};
constexpr EtaSlots kBinomialCanonEta = {famBinomialCanonLogLikEtaD1,
                                        famBinomialCanonLogLikEtaD2,
                                        nullptr,
                                        famBinomialCanonDevianceEtaD1,
                                        famBinomialCanonDevianceEtaD2,
                                        famBinomialCanonDevianceEtaD3,
                                        famBinomialCanonDevianceEtaD34,
                                        nullptr,
                                        nullptr};
constexpr EtaSlots kPoissonCanonEta = {famCanonLogLikEtaD1,
                                       famPoissonCanonLogLikEtaD2,
                                       nullptr,
                                       famPoissonCanonDevianceEtaD1,
                                       famPoissonCanonDevianceEtaD2,
                                       famPoissonCanonDevianceEtaD3,
                                       famPoissonCanonDevianceEtaD34,
                                       nullptr,
                                       nullptr};
constexpr EtaSlots kGammaCanonEta = {famGammaCanonLogLikEtaD1,
                                     famGammaCanonLogLikEtaD2,
                                     famGammaCanonLogLikEtaD2Scale,
                                     famGammaCanonDevianceEtaD1,
                                     famGammaCanonDevianceEtaD2,
                                     famGammaCanonDevianceEtaD3,
                                     famGammaCanonDevianceEtaD34,
                                     nullptr,
                                     nullptr};

// Under the other links the deviance derivatives go through the chain rule.
constexpr EtaSlots kBinaryEta = {famBinaryLogLikEtaD1, famBinaryLogLikEtaD2, nullptr,
                                 famChainEtaD1,        famChainEtaD2,        famChainEtaD3,
                                 famChainEtaD34,       famIdentityEtaD3,     famIdentityEtaD34};
constexpr EtaSlots kBinomialEta = {
    famBinomialLogLikEtaD1, famBinomialLogLikEtaD2, nullptr,
    famChainEtaD1,          famChainEtaD2,          famChainEtaD3,
    famChainEtaD34,         famIdentityEtaD3,       famIdentityEtaD34};
constexpr EtaSlots kPoissonEta = {famPoissonLogLikEtaD1, famPoissonLogLikEtaD2, nullptr,
                                  famChainEtaD1,         famChainEtaD2,         famChainEtaD3,
                                  famChainEtaD34,        famIdentityEtaD3,      famIdentityEtaD34};
constexpr EtaSlots kNormalEta = {famChainEtaD1,  famChainEtaD2, famChainEtaD2Scale,
                                 famChainEtaD1,  famChainEtaD2, famChainEtaD3,
                                 famChainEtaD34, nullptr,       nullptr};
// Gamma, inverse Gaussian, and the negative binomial with a fixed shape.
constexpr EtaSlots kScaleEta = {famChainEtaD1,  famChainEtaD2,    famChainEtaD2Scale,
                                famChainEtaD1,  famChainEtaD2,    famChainEtaD3,
                                famChainEtaD34, famIdentityEtaD3, famIdentityEtaD34};
// The negative binomial with its shape among the parameters.
constexpr EtaSlots kNegBinShapeEta = {famChainEtaD1,
                                      famChainEtaD2,
                                      famChainEtaD2Scale,
                                      famChainEtaD1,
                                      famChainEtaD2,
                                      famNegBinDevianceEtaD3Shape,
                                      famNegBinDevianceEtaD34Shape,
                                      famNegBinIdentityDevianceEtaD3Shape,
                                      famNegBinIdentityDevianceEtaD34Shape};
// Tweedie: the log-likelihood slots stay those of the distribution step.
constexpr EtaSlots kTweedieEta = {nullptr,        nullptr,          nullptr,
                                  famChainEtaD1,  famChainEtaD2,    famChainEtaD3,
                                  famChainEtaD34, famIdentityEtaD3, famIdentityEtaD34};

const EtaSlots *canonicalEta(uint32_t d) {
    switch (d) {
    case QVADD_DIST_NORMAL: return &kNormalCanonEta;
    case QVADD_DIST_BINARY: return &kBinaryCanonEta;
    case QVADD_DIST_BINOMIAL: return &kBinomialCanonEta;
    case QVADD_DIST_POISSON: return &kPoissonCanonEta;
    case QVADD_DIST_GAMMA: return &kGammaCanonEta;
    default: return nullptr;
    }
}

const EtaSlots *linkEta(uint32_t d, bool shapeInParms) {
    switch (d) {
    case QVADD_DIST_NORMAL: return &kNormalEta;
    case QVADD_DIST_BINARY: return &kBinaryEta;
    case QVADD_DIST_BINOMIAL: return &kBinomialEta;
    case QVADD_DIST_POISSON: return &kPoissonEta;
    case QVADD_DIST_GAMMA:
    case QVADD_DIST_INV_GAUSS: return &kScaleEta;
    case QVADD_DIST_NEG_BIN: return shapeInParms ? &kNegBinShapeEta : &kScaleEta;
    case QVADD_DIST_TWEEDIE: return &kTweedieEta;
    default: return nullptr;
    }
}

void take(QVADDEtaFn &slot, QVADDEtaFn fn) {
    if (fn) slot = fn;
}

void installEta(QVADDEngine &e, bool scaleEstimated) {
    const EtaSlots *t = e.canonicalLink ? canonicalEta(e.distCode) : nullptr;
    if (!t) t = linkEta(e.distCode, e.shapeInParms != 0);
    if (!t) return;
    const bool identity = e.linkCode == QVADD_LINK_IDENTITY;
    QVADDFamily &f = e.family;
    take(f.logLikEtaD1, t->logLikD1);
    take(f.logLikEtaD2, scaleEstimated && t->logLikD2Scale ? t->logLikD2Scale : t->logLikD2);
    take(f.devianceEtaD1, t->devD1);
    take(f.devianceEtaD2, t->devD2);
    take(f.devianceEtaD3, identity && t->devD3Identity ? t->devD3Identity : t->devD3);
    take(f.devianceEtaD34, identity && t->devD34Identity ? t->devD34Identity : t->devD34);
}

// ---- search range of the dispersion or shape ----

// The defaults of the bounds the user left out; a bound given is kept as given (a lower bound
// above the upper one, or one not above 0, takes the default).
// The default floor of a dispersion depends on the data: it stays missing here, and the fit
// sets it (qvaddDispersionFloor).
void fixScaleRange(QVADDEngine &e) {
    const bool gamma = e.distCode == QVADD_DIST_GAMMA;
    const bool dispersion = e.distCode == QVADD_DIST_NORMAL || e.distCode == QVADD_DIST_INV_GAUSS;
    e.scaleBoundsDefault = 0;
    if (!isNumber(e.scaleUpper)) {
        e.scaleUpper = gamma ? QVADD_GAMMA_SHAPE_CEILING : DBL_MAX;
        e.scaleBoundsDefault |= 2;
    }
    const double upper = e.scaleUpper;
    const double lower = e.scaleLower;
    if (e.distCode == QVADD_DIST_NEG_BIN) {
        // 0 itself is a valid lower bound of k.
        if (!isNumber(lower) || lower < 0.0 || lower > upper) {
            e.scaleLower = 0.0;
            e.scaleBoundsDefault |= 1;
        }
    } else if (!isNumber(lower) || lower <= 0.0 || lower > upper) {
        e.scaleLower =
            dispersion ? qvMissing() : std::min(gamma ? QVADD_GAMMA_SHAPE_FLOOR : 1e-8, upper);
        e.scaleBoundsDefault |= 1;
    }
    const double start = e.scaleStart;
    if (!qvIsMissing(start) &&
        (std::isnan(start) || start < e.scaleLower || start > e.scaleUpper)) {
        e.scaleStart = qvMissing();
    }
}

} // namespace

bool qvaddInstallFamily(QVADDEngine *engine) {
    if (!engine) return false;
    QVADDEngine &e = *engine;
    QVADDFamily &f = e.family;
    const uint32_t d = e.distCode;
    const bool scaleEstimated = qvIsMissing(e.scaleFixed);
    const bool ubre = e.criterion == 2;
    bool rerouted = false;

    // Distribution step: slots, flags and the default link.
    if (const QVADDFamily *t = distTable(d)) installSlots(f, *t);
    if (knownDist(d)) {
        if (e.linkCode == QVADD_LINK_DEFAULT) e.linkCode = defaultLink(d);
        const bool hasScale = d == QVADD_DIST_NORMAL || d == QVADD_DIST_GAMMA ||
                              d == QVADD_DIST_INV_GAUSS || d == QVADD_DIST_NEG_BIN ||
                              d == QVADD_DIST_TWEEDIE;
        e.hasScale = hasScale ? 1 : 0;
        e.ubreUnitScale = (hasScale && d != QVADD_DIST_NEG_BIN && ubre) ? 1 : 0;
        e.canonicalLink = (d <= QVADD_DIST_GAMMA && e.linkCode == defaultLink(d)) ? 1 : 0;
        e.gaussianIdentity = (d == QVADD_DIST_NORMAL && e.linkCode == QVADD_LINK_IDENTITY) ? 1 : 0;
        e.shapeInParms = (d == QVADD_DIST_NEG_BIN && scaleEstimated && e.fitRoute == 0) ? 1 : 0;
    }
    if (d == QVADD_DIST_TWEEDIE) {
        if (e.fitRoute == 0) {
            e.fitRoute = 1;
            rerouted = true;
        }
        if (scaleEstimated) e.tweedieEstScale = 1;
        // An estimated power is fitted by likelihood with the dispersion, and the passes have
        // no Tweedie deviance: the moment estimate is the Pearson one at a fixed power.
        if (scaleEstimated &&
            (qvIsMissing(e.tweediePower) || e.scaleMethod == QVADD_SCALE_DEVIANCE))
            e.scaleMethod = QVADD_SCALE_LIKELIHOOD;
        if (qvIsMissing(e.tweediePower)) {
            e.tweedieEstPower = 1;
        } else if (e.tweediePower >= 2.0) {
            // From power 2 on the distribution lives on the positive numbers: a zero response
            // has no probability, so the passes leave such a row out as they do for the gamma
            // family. An estimated power may end below 2, where zeros carry the point mass.
            f.checkResponse = famCheckPositive;
        }
        e.tweedieSaddleShift = e.saddleShift;
    }

    // The negative-binomial k is no dispersion: it has no moment estimate.
    if (d == QVADD_DIST_NEG_BIN) e.scaleMethod = QVADD_SCALE_LIKELIHOOD;

    // Search range, only for an estimated dispersion or shape.
    if (scaleEstimated && e.hasScale) fixScaleRange(e);

    // Link step, by the final link code; binomial starting means take the binomial form.
    installLink(f, e.linkCode);
    if (d == QVADD_DIST_BINARY || d == QVADD_DIST_BINOMIAL) {
        f.startMean = famBinomialStart;
        // The links that reach 0 or 1 hold the mean inside (0, 1).
        switch (e.linkCode) {
        case QVADD_LINK_LOGIT: f.linkInverse = famLinkLogitInverseUnit; break;
        case QVADD_LINK_PROBIT: f.linkInverse = famLinkProbitInverseUnit; break;
        case QVADD_LINK_CLOGLOG: f.linkInverse = famLinkCloglogInverseUnit; break;
        case QVADD_LINK_LOGLOG: f.linkInverse = famLinkLoglogInverseUnit; break;
        default: break;
        }
    }
    // The Poisson mean must be positive: under the identity link a zero response starts at c.
    if (d == QVADD_DIST_POISSON && e.linkCode == QVADD_LINK_IDENTITY)
        f.startMean = famLinkPositiveStart;

    installEta(e, scaleEstimated);
    return rerouted;
}

bool qvaddFamilyKnown(const QVADDEngine *engine) {
    return engine && knownDist(engine->distCode) && knownLink(engine->linkCode);
}
