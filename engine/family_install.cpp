// Installation of the family and link callbacks: the forty slots of QVADDFamily from the
// distribution and link codes, the family flags the fitting code branches on, and the
// dispersion (or shape) search range.
#include <cfloat>
#include <cmath>

#include "qvadd_engine.h"
#include "qvadd_messages.h"
#include "qvmissing.h"

namespace {

enum Dist : uint32_t {
    kNormal = 1,
    kBinary = 2,
    kBinomial = 3,
    kPoisson = 4,
    kGamma = 5,
    kInvGauss = 6,
    kNegBin = 7,
    kTweedie = 9,
};

enum Link : uint32_t {
    kIdentity = 1,
    kLogit = 2,
    kProbit = 3,
    kLog = 4,
    kCloglog = 5,
    kLoglog = 6,
    kRecip = 7,
    kRecipSq = 8,
};

// The Tweedie callbacks that the objective passes and the fitting code call through the
// family block are built, so distribution 9 passes qvaddCheckFamily.
constexpr bool kTweedieBuilt = true;

bool knownDist(uint32_t d) { return (d >= kNormal && d <= kNegBin) || d == kTweedie; }
bool knownLink(uint32_t l) { return l >= kIdentity && l <= kRecipSq; }

uint32_t defaultLink(uint32_t d) {
    switch (d) {
    case kNormal: return kIdentity;
    case kBinary:
    case kBinomial: return kLogit;
    case kPoisson:
    case kNegBin:
    case kTweedie: return kLog;
    case kGamma: return kRecip;
    case kInvGauss: return kRecipSq;
    default: return 0;
    }
}

// A usable number: neither a missing value (tested by bit pattern) nor any other NaN. The
// NaN test classifies the bits and never compares with the value.
bool isNumber(double x) { return !qvIsMissing(x) && !std::isnan(x); }

// ---- distribution slots ----

void installNormal(QVADDFamily &f) {
    f.negLogLik = famNormalNegLogLik;
    f.deviance = famNormalDeviance;
    f.pearson = famNormalPearson;
    f.negLogLikD1 = famNormalNegLogLikD1;
    f.negLogLikD2 = famNormalNegLogLikD2;
    f.negLogLikDScale = famNormalNegLogLikDScale;
    f.negLogLikDScale2 = famNormalNegLogLikDScale2;
    f.negLogLikDMuScale = famNormalNegLogLikDMuScale;
    f.devianceD1 = famNormalDevianceD1;
    f.devianceD2 = famNormalDevianceD2;
    f.devianceD3 = famZero;
    f.devianceD4 = famZero;
    f.pearsonD1 = famNormalPearsonD1;
    f.pearsonD2 = famNormalPearsonD2;
    f.logLikConst = famNormalLogLikConst;
    f.varianceScaled = famNormalVarianceScaled;
    f.variance = famNormalVariance;
    f.varianceD1 = famZero;
    f.varianceD2 = famZero;
    f.checkResponse = famCheckAny;
    f.checkMean = famCheckAny;
    f.checkMeanLimit = famCheckAny;
}

void installBinary(QVADDFamily &f) {
    f.negLogLik = famBinaryNegLogLik;
    f.deviance = famBinaryDeviance;
    f.pearson = famBinaryPearson;
    f.negLogLikD1 = famBinaryNegLogLikD1;
    f.negLogLikD2 = famBinaryNegLogLikD2;
    f.devianceD1 = famBinaryDevianceD1;
    f.devianceD2 = famBinaryDevianceD2;
    f.devianceD3 = famBinaryDevianceD3;
    f.devianceD4 = famBinaryDevianceD4;
    f.pearsonD1 = famBinaryPearsonD1;
    f.pearsonD2 = famBinaryPearsonD2;
    f.logLikConst = famPassThrough;
    f.varianceScaled = famBinaryVarianceScaled;
    f.variance = famBinaryVariance;
    f.varianceD1 = famBinaryVarianceD1;
    f.varianceD2 = famBinaryVarianceD2;
    f.checkResponse = famCheckAny;
    f.checkMean = famCheckOpenUnit;
    f.checkMeanLimit = famCheckClosedUnit;
}

void installBinomial(QVADDFamily &f) {
    f.negLogLik = famBinomialNegLogLik;
    f.deviance = famBinomialDeviance;
    f.pearson = famBinomialPearson;
    f.negLogLikD1 = famBinomialNegLogLikD1;
    f.negLogLikD2 = famBinomialNegLogLikD2;
    f.devianceD1 = famBinomialDevianceD1;
    f.devianceD2 = famBinomialDevianceD2;
    f.devianceD3 = famBinomialDevianceD3;
    f.devianceD4 = famBinomialDevianceD4;
    f.pearsonD1 = famBinomialPearsonD1;
    f.pearsonD2 = famBinomialPearsonD2;
    f.logLikConst = famBinomialLogLikConst;
    f.varianceScaled = famBinomialVarianceScaled;
    f.variance = famBinomialVariance;
    f.varianceD1 = famBinomialVarianceD1;
    f.varianceD2 = famBinomialVarianceD2;
    f.checkResponse = famCheckAny;
    f.checkMean = famCheckOpenUnit;
    f.checkMeanLimit = famCheckClosedUnit;
}

void installPoisson(QVADDFamily &f) {
    f.negLogLik = famPoissonNegLogLik;
    f.deviance = famPoissonDeviance;
    f.pearson = famPoissonPearson;
    f.negLogLikD1 = famPoissonNegLogLikD1;
    f.negLogLikD2 = famPoissonNegLogLikD2;
    f.devianceD1 = famPoissonDevianceD1;
    f.devianceD2 = famPoissonDevianceD2;
    f.devianceD3 = famPoissonDevianceD3;
    f.devianceD4 = famPoissonDevianceD4;
    f.pearsonD1 = famPoissonPearsonD1;
    f.pearsonD2 = famPoissonPearsonD2;
    f.logLikConst = famPoissonLogLikConst;
    f.varianceScaled = famPoissonVarianceScaled;
    f.variance = famPassThrough;
    f.varianceD1 = famPoissonVarianceD1;
    f.varianceD2 = famZero;
    f.checkResponse = famCheckNonNegative;
    f.checkMean = famCheckPositive;
    f.checkMeanLimit = famCheckNonNegative;
}

void installGamma(QVADDFamily &f) {
    f.negLogLik = famGammaNegLogLik;
    f.deviance = famGammaDeviance;
    f.pearson = famGammaPearson;
    f.negLogLikD1 = famGammaNegLogLikD1;
    f.negLogLikD2 = famGammaNegLogLikD2;
    f.negLogLikDScale = famGammaNegLogLikDScale;
    f.negLogLikDScale2 = famGammaNegLogLikDScale2;
    f.negLogLikDMuScale = famGammaNegLogLikDMuScale;
    f.devianceD1 = famGammaDevianceD1;
    f.devianceD2 = famGammaDevianceD2;
    f.devianceD3 = famGammaDevianceD3;
    f.devianceD4 = famGammaDevianceD4;
    f.pearsonD1 = famGammaPearsonD1;
    f.pearsonD2 = famGammaPearsonD2;
    f.logLikConst = famGammaLogLikConst;
    f.varianceScaled = famGammaVarianceScaled;
    f.variance = famGammaVariance;
    f.varianceD1 = famGammaVarianceD1;
    f.varianceD2 = famGammaVarianceD2;
    f.checkResponse = famCheckPositive;
    f.checkMean = famCheckPositive;
    f.checkMeanLimit = famCheckPositive;
}

void installInvGauss(QVADDFamily &f) {
    f.negLogLik = famInvGaussNegLogLik;
    f.deviance = famInvGaussDeviance;
    f.pearson = famInvGaussPearson;
    f.negLogLikD1 = famInvGaussNegLogLikD1;
    f.negLogLikD2 = famInvGaussNegLogLikD2;
    f.negLogLikDScale = famInvGaussNegLogLikDScale;
    f.negLogLikDScale2 = famInvGaussNegLogLikDScale2;
    f.negLogLikDMuScale = famInvGaussNegLogLikDMuScale;
    f.devianceD1 = famInvGaussDevianceD1;
    f.devianceD2 = famInvGaussDevianceD2;
    f.devianceD3 = famInvGaussDevianceD3;
    f.devianceD4 = famInvGaussDevianceD4;
    f.pearsonD1 = famInvGaussPearsonD1;
    f.pearsonD2 = famInvGaussPearsonD2;
    f.logLikConst = famInvGaussLogLikConst;
    f.varianceScaled = famInvGaussVarianceScaled;
    f.variance = famInvGaussVariance;
    f.varianceD1 = famInvGaussVarianceD1;
    f.varianceD2 = famInvGaussVarianceD2;
    f.checkResponse = famCheckPositive;
    f.checkMean = famCheckPositive;
    f.checkMeanLimit = famCheckPositive;
}

void installNegBin(QVADDFamily &f) {
    f.negLogLik = famNegBinNegLogLik;
    f.deviance = famNegBinDeviance;
    f.pearson = famNegBinPearson;
    f.negLogLikD1 = famNegBinNegLogLikD1;
    f.negLogLikD2 = famNegBinNegLogLikD2;
    f.negLogLikDScale = famNegBinNegLogLikDScale;
    f.negLogLikDScale2 = famNegBinNegLogLikDScale2;
    f.negLogLikDMuScale = famNegBinNegLogLikDMuScale;
    f.devianceD1 = famNegBinDevianceD1;
    f.devianceD2 = famNegBinDevianceD2;
    f.devianceD3 = famNegBinDevianceD3;
    f.devianceD4 = famNegBinDevianceD4;
    f.pearsonD1 = famNegBinPearsonD1;
    f.pearsonD2 = famNegBinPearsonD2;
    f.logLikConst = famNegBinLogLikConst;
    f.varianceScaled = famNegBinVarianceScaled;
    f.variance = famNegBinVariance;
    f.varianceD1 = famNegBinVarianceD1;
    f.varianceD2 = famNegBinVarianceD2;
    f.checkResponse = famCheckNonNegative;
    f.checkMean = famCheckNonNegative;
    f.checkMeanLimit = famCheckNonNegative;
}

// Distribution 9: the slots that stay null here have no Tweedie callback in the block; the
// Tweedie pass bodies call the power derivatives, the saddlepoint form and the Pearson term
// directly.
void installTweedie(QVADDFamily &f) {
    f.negLogLik = famTweedieNegLogLik;
    f.negLogLikD1 = famTweedieNegLogLikD1;
    f.negLogLikDScale = famTweedieNegLogLikDScale;
    f.logLikConst = famTweedieLogLikConst;
    f.varianceScaled = famTweedieVarianceScaled;
    f.variance = famTweedieVariance;
    f.deviance = famZero;
    f.negLogLikD2 = famZero;
    f.checkResponse = famCheckNonNegative;
    f.checkMean = famCheckNonNegative;
    f.checkMeanLimit = famCheckNonNegative;
}

// ---- link slots ----

void installLink(QVADDFamily &f, uint32_t link) {
    switch (link) {
    case kIdentity:
        f.link = famPassThrough;
        f.linkInverse = famPassThrough;
        f.linkInvD1 = famLinkIdentityInvD1;
        f.linkInvD2 = famZero;
        f.linkInvD3 = famZero;
        f.linkInvD4 = famZero;
        f.startMean = famPassThrough;
        break;
    case kLogit:
        f.link = famLinkLogit;
        f.linkInverse = famLinkLogitInverse;
        f.linkInvD1 = famLinkLogitInvD1;
        f.linkInvD2 = famLinkLogitInvD2;
        f.linkInvD3 = famLinkLogitInvD3;
        f.linkInvD4 = famLinkLogitInvD4;
        f.startMean = famLinkLogitStart;
        break;
    case kProbit:
        f.link = famLinkProbit;
        f.linkInverse = famLinkProbitInverse;
        f.linkInvD1 = famLinkProbitInvD1;
        f.linkInvD2 = famLinkProbitInvD2;
        f.linkInvD3 = famLinkProbitInvD3;
        f.linkInvD4 = famLinkProbitInvD4;
        f.startMean = famLinkProbitStart;
        break;
    case kLog:
        // Every derivative of exp(eta) in eta is the mean itself.
        f.link = famLinkLog;
        f.linkInverse = famLinkLogInverse;
        f.linkInvD1 = famPassThrough;
        f.linkInvD2 = famPassThrough;
        f.linkInvD3 = famPassThrough;
        f.linkInvD4 = famPassThrough;
        f.startMean = famLinkPositiveStart;
        break;
    case kCloglog:
        f.link = famLinkCloglog;
        f.linkInverse = famLinkCloglogInverse;
        f.linkInvD1 = famLinkCloglogInvD1;
        f.linkInvD2 = famLinkCloglogInvD2;
        f.linkInvD3 = famLinkCloglogInvD3;
        f.linkInvD4 = famLinkCloglogInvD4;
        f.startMean = famLinkCloglogStart;
        break;
    case kLoglog:
        f.link = famLinkLoglog;
        f.linkInverse = famLinkLoglogInverse;
        f.linkInvD1 = famLinkLoglogInvD1;
        f.linkInvD2 = famLinkLoglogInvD2;
        f.linkInvD3 = famLinkLoglogInvD3;
        f.linkInvD4 = famLinkLoglogInvD4;
        f.startMean = famLinkLoglogStart;
        break;
    case kRecip:
        f.link = famLinkRecip;
        f.linkInverse = famLinkRecipInverse;
        f.linkInvD1 = famLinkRecipInvD1;
        f.linkInvD2 = famLinkRecipInvD2;
        f.linkInvD3 = famLinkRecipInvD3;
        f.linkInvD4 = famLinkRecipInvD4;
        f.startMean = famLinkPositiveStart;
        break;
    case kRecipSq:
        f.link = famLinkRecipSq;
        f.linkInverse = famLinkRecipSqInverse;
        f.linkInvD1 = famLinkRecipSqInvD1;
        f.linkInvD2 = famLinkRecipSqInvD2;
        f.linkInvD3 = famLinkRecipSqInvD3;
        f.linkInvD4 = famLinkRecipSqInvD4;
        f.startMean = famLinkPositiveStart;
        break;
    default: break; // no link slots
    }
}

// ---- derivatives in the linear predictor (slots 20 to 25) ----

void installEta(QVADDEngine &e, bool scaleEstimated) {
    QVADDFamily &f = e.family;
    const uint32_t d = e.distCode;
    const bool identity = e.linkCode == kIdentity;
    if (e.canonicalLink) {
        switch (d) {
        case kNormal:
            f.logLikEtaD1 = famNormalCanonLogLikEtaD1;
            f.logLikEtaD2 =
                scaleEstimated ? famNormalCanonLogLikEtaD2Scale : famNormalCanonLogLikEtaD2;
            f.devianceEtaD1 = famNormalCanonDevianceEtaD1;
            f.devianceEtaD2 = famNormalCanonDevianceEtaD2;
            f.devianceEtaD3 = famNormalCanonDevianceEtaD3;
            f.devianceEtaD34 = famNormalCanonDevianceEtaD34;
            return;
        case kBinary:
            // The binary family counts any non-zero response as an event; its canonical
            // first derivative does the same, so it agrees with the other binary callbacks.
            f.logLikEtaD1 = famBinaryCanonLogLikEtaD1;
            f.logLikEtaD2 = famBinaryCanonLogLikEtaD2;
            f.devianceEtaD1 = famBinaryCanonDevianceEtaD1;
            f.devianceEtaD2 = famBinaryCanonDevianceEtaD2;
            f.devianceEtaD3 = famBinaryCanonDevianceEtaD3;
            f.devianceEtaD34 = famBinaryCanonDevianceEtaD34;
            return;
        case kBinomial:
            f.logLikEtaD1 = famBinomialCanonLogLikEtaD1;
            f.logLikEtaD2 = famBinomialCanonLogLikEtaD2;
            f.devianceEtaD1 = famBinomialCanonDevianceEtaD1;
            f.devianceEtaD2 = famBinomialCanonDevianceEtaD2;
            f.devianceEtaD3 = famBinomialCanonDevianceEtaD3;
            f.devianceEtaD34 = famBinomialCanonDevianceEtaD34;
            return;
        case kPoisson:
            f.logLikEtaD1 = famCanonLogLikEtaD1;
            f.logLikEtaD2 = famPoissonCanonLogLikEtaD2;
            f.devianceEtaD1 = famPoissonCanonDevianceEtaD1;
            f.devianceEtaD2 = famPoissonCanonDevianceEtaD2;
            f.devianceEtaD3 = famPoissonCanonDevianceEtaD3;
            f.devianceEtaD34 = famPoissonCanonDevianceEtaD34;
            return;
        case kGamma:
            f.logLikEtaD1 = famGammaCanonLogLikEtaD1;
            f.logLikEtaD2 =
                scaleEstimated ? famGammaCanonLogLikEtaD2Scale : famGammaCanonLogLikEtaD2;
            f.devianceEtaD1 = famGammaCanonDevianceEtaD1;
            f.devianceEtaD2 = famGammaCanonDevianceEtaD2;
            f.devianceEtaD3 = famGammaCanonDevianceEtaD3;
            f.devianceEtaD34 = famGammaCanonDevianceEtaD34;
            return;
        default: break;
        }
    }
    switch (d) {
    case kBinary:
    case kBinomial:
    case kPoisson:
        if (d == kBinary) {
            f.logLikEtaD1 = famBinaryLogLikEtaD1;
            f.logLikEtaD2 = famBinaryLogLikEtaD2;
        } else if (d == kBinomial) {
            f.logLikEtaD1 = famBinomialLogLikEtaD1;
            f.logLikEtaD2 = famBinomialLogLikEtaD2;
        } else {
            f.logLikEtaD1 = famPoissonLogLikEtaD1;
            f.logLikEtaD2 = famPoissonLogLikEtaD2;
        }
        f.devianceEtaD1 = famChainEtaD1;
        f.devianceEtaD2 = famChainEtaD2;
        f.devianceEtaD3 = identity ? famIdentityEtaD3 : famChainEtaD3;
        f.devianceEtaD34 = identity ? famIdentityEtaD34 : famChainEtaD34;
        break;
    case kNormal:
    case kGamma:
    case kInvGauss:
    case kNegBin:
        f.logLikEtaD1 = famChainEtaD1;
        f.logLikEtaD2 = scaleEstimated ? famChainEtaD2Scale : famChainEtaD2;
        f.devianceEtaD1 = famChainEtaD1;
        f.devianceEtaD2 = famChainEtaD2;
        if (d == kNegBin && e.shapeInParms) {
            f.devianceEtaD3 =
                identity ? famNegBinIdentityDevianceEtaD3Shape : famNegBinDevianceEtaD3Shape;
            f.devianceEtaD34 =
                identity ? famNegBinIdentityDevianceEtaD34Shape : famNegBinDevianceEtaD34Shape;
        } else if (d == kNormal) {
            f.devianceEtaD3 = famChainEtaD3;
            f.devianceEtaD34 = famChainEtaD34;
        } else {
            f.devianceEtaD3 = identity ? famIdentityEtaD3 : famChainEtaD3;
            f.devianceEtaD34 = identity ? famIdentityEtaD34 : famChainEtaD34;
        }
        break;
    case kTweedie:
        f.devianceEtaD1 = famChainEtaD1;
        f.devianceEtaD2 = famChainEtaD2;
        f.devianceEtaD3 = identity ? famIdentityEtaD3 : famChainEtaD3;
        f.devianceEtaD34 = identity ? famIdentityEtaD34 : famChainEtaD34;
        break;
    default: break;
    }
}

// ---- search range of the dispersion or shape ----

void fixScaleRange(QVADDEngine &e) {
    if (!isNumber(e.scaleUpper)) e.scaleUpper = DBL_MAX;
    const double upper = e.scaleUpper;
    const double lower = e.scaleLower;
    if (e.distCode == kNegBin) {
        // 0 itself is a valid lower bound of k.
        if (!isNumber(lower) || lower < 0.0 || lower > upper) e.scaleLower = 0.0;
    } else {
        if (!isNumber(lower) || lower <= 0.0 || lower > upper) e.scaleLower = 1e-8;
    }
    if (e.distCode == kGamma && (e.scaleUpper > 1e8 || e.scaleLower > e.scaleUpper))
        e.scaleUpper = 1e8;
    const double start = e.scaleStart;
    if (!qvIsMissing(start) &&
        (std::isnan(start) || start < e.scaleLower || start > e.scaleUpper)) {
        e.scaleStart = qvMissing();
    }
}

} // namespace

void qvaddSetFamilyCallbacks(QVADDEngine *engine) {
    if (!engine) return;
    QVADDEngine &e = *engine;
    QVADDFamily &f = e.family;
    const uint32_t d = e.distCode;
    const bool scaleEstimated = qvIsMissing(e.scaleFixed);
    const bool ubre = e.criterion == 2;

    // Distribution step: slots, flags and the default link.
    switch (d) {
    case kNormal: installNormal(f); break;
    case kBinary: installBinary(f); break;
    case kBinomial: installBinomial(f); break;
    case kPoisson: installPoisson(f); break;
    case kGamma: installGamma(f); break;
    case kInvGauss: installInvGauss(f); break;
    case kNegBin: installNegBin(f); break;
    case kTweedie: installTweedie(f); break;
    default: break;
    }
    if (knownDist(d)) {
        if (e.linkCode == 0) e.linkCode = defaultLink(d);
        const bool hasScale =
            d == kNormal || d == kGamma || d == kInvGauss || d == kNegBin || d == kTweedie;
        e.hasScale = hasScale ? 1 : 0;
        e.ubreUnitScale = (hasScale && d != kNegBin && ubre) ? 1 : 0;
        e.canonicalLink = (d <= kGamma && e.linkCode == defaultLink(d)) ? 1 : 0;
        e.gaussianIdentity = (d == kNormal && e.linkCode == kIdentity) ? 1 : 0;
        e.shapeInParms = (d == kNegBin && scaleEstimated && e.fitRoute == 0) ? 1 : 0;
    }
    if (d == kTweedie) {
        if (e.fitRoute == 0) {
            e.fitRoute = 1;
            qvaddMessageIssue(engine, QVADD_SEV_NOTE, QVADD_MSG_TWEEDIE_PERFORMANCE);
        }
        if (scaleEstimated) {
            e.tweedieEstScale = 1;
            e.scaleMethod = 0;
        }
        if (qvIsMissing(e.tweediePower)) e.tweedieEstPower = 1;
        e.tweedieSaddleShift = e.saddleShift;
    }

    // Search range, only for an estimated dispersion or shape.
    if (scaleEstimated && e.hasScale) fixScaleRange(e);

    // Link step, by the final link code; binomial starting means take the binomial form.
    installLink(f, e.linkCode);
    if (d == kBinary || d == kBinomial) f.startMean = famBinomialStart;

    installEta(e, scaleEstimated);
}

QVStatus qvaddCheckFamily(QVADDEngine *engine) {
    if (!engine) return QVADD_STATUS_NO_ENGINE;
    const bool ok = knownDist(engine->distCode) && knownLink(engine->linkCode) &&
                    (engine->distCode != kTweedie || kTweedieBuilt);
    if (ok) return 0;
    qvaddMessageIssue(engine, QVADD_SEV_ERROR, QVADD_MSG_UNKNOWN_FAMILY);
    return QV_ERR_BAD_ATTRIBUTE;
}
