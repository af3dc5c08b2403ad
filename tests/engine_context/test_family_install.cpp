// Family and link installation: the forty slots per distribution and link, the family
// flags, the dispersion (shape) search range, the route change of the Tweedie family with
// its note, and the refusal of codes that install nothing.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>

#include "qvadd_messages.h"
#include "qvmissing.h"
#include "tests/engine_context/engine_fixture.h"

namespace {

using ctxtest::EngineFixture;

constexpr uint32_t kTweedieNote = 0x86FFC829u;
constexpr uint32_t kUnknownFamily = 0x86FFC803u;

// The overloaded shared callbacks, one per calling form.
constexpr QVADDObsFn zeroObs = famZero;
constexpr QVADDLinkFn zeroLink = famZero;
constexpr QVADDVarianceFn zeroVar = famZero;
constexpr QVADDLinkFn passLink = famPassThrough;
constexpr QVADDVarianceFn passVar = famPassThrough;
constexpr QVADDStartFn passStart = famPassThrough;
constexpr QVADDLogLikConstFn passConst = famPassThrough;

// ---- the distribution columns of the installation table, transcribed slot by slot ----
// A slot the table does not name for a distribution stays null: the initializers below
// name only the installed slots.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

QVADDFamily distSlots(uint32_t d) {
    QVADDFamily f;
    std::memset(&f, 0, sizeof f);
    switch (d) {
    case 1:
        f = QVADDFamily{.negLogLik = famNormalNegLogLik,
                        .deviance = famNormalDeviance,
                        .pearson = famNormalPearson,
                        .negLogLikD1 = famNormalNegLogLikD1,
                        .negLogLikD2 = famNormalNegLogLikD2,
                        .negLogLikDScale = famNormalNegLogLikDScale,
                        .negLogLikDScale2 = famNormalNegLogLikDScale2,
                        .negLogLikDMuScale = famNormalNegLogLikDMuScale,
                        .devianceD1 = famNormalDevianceD1,
                        .devianceD2 = famNormalDevianceD2,
                        .devianceD3 = zeroObs,
                        .devianceD4 = zeroObs,
                        .pearsonD1 = famNormalPearsonD1,
                        .pearsonD2 = famNormalPearsonD2,
                        .logLikConst = famNormalLogLikConst,
                        .varianceScaled = famNormalVarianceScaled,
                        .variance = famNormalVariance,
                        .varianceD1 = zeroVar,
                        .varianceD2 = zeroVar,
                        .checkResponse = famCheckAny,
                        .checkMean = famCheckAny,
                        .checkMeanLimit = famCheckAny};
        break;
    case 2:
        f = QVADDFamily{.negLogLik = famBinaryNegLogLik,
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
                        .logLikConst = passConst,
                        .varianceScaled = famBinaryVarianceScaled,
                        .variance = famBinaryVariance,
                        .varianceD1 = famBinaryVarianceD1,
                        .varianceD2 = famBinaryVarianceD2,
                        .checkResponse = famCheckAny,
                        .checkMean = famCheckOpenUnit,
                        .checkMeanLimit = famCheckClosedUnit};
        break;
    case 3:
        f = QVADDFamily{.negLogLik = famBinomialNegLogLik,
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
                        .checkMeanLimit = famCheckClosedUnit};
        break;
    case 4:
        f = QVADDFamily{.negLogLik = famPoissonNegLogLik,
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
                        .variance = passVar,
                        .varianceD1 = famPoissonVarianceD1,
                        .varianceD2 = zeroVar,
                        .checkResponse = famCheckNonNegative,
                        .checkMean = famCheckPositive,
                        .checkMeanLimit = famCheckNonNegative};
        break;
    case 5:
        f = QVADDFamily{.negLogLik = famGammaNegLogLik,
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
                        .checkMeanLimit = famCheckPositive};
        break;
    case 6:
        f = QVADDFamily{.negLogLik = famInvGaussNegLogLik,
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
                        .checkMeanLimit = famCheckPositive};
        break;
    case 7:
        f = QVADDFamily{.negLogLik = famNegBinNegLogLik,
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
                        .checkMeanLimit = famCheckNonNegative};
        break;
    case 9:
        f = QVADDFamily{.negLogLik = famTweedieNegLogLik,
                        .deviance = zeroObs,
                        .negLogLikD1 = famTweedieNegLogLikD1,
                        .negLogLikD2 = zeroObs,
                        .negLogLikDScale = famTweedieNegLogLikDScale,
                        .logLikConst = famTweedieLogLikConst,
                        .varianceScaled = famTweedieVarianceScaled,
                        .variance = famTweedieVariance,
                        .checkResponse = famCheckNonNegative,
                        .checkMean = famCheckNonNegative,
                        .checkMeanLimit = famCheckNonNegative};
        break;
    default: break;
    }
    return f;
}
#pragma GCC diagnostic pop

// The link rows.
void linkSlots(QVADDFamily &f, uint32_t link) {
    switch (link) {
    case 1:
        f.link = passLink;
        f.linkInverse = passLink;
        f.linkInvD1 = famLinkIdentityInvD1;
        f.linkInvD2 = zeroLink;
        f.linkInvD3 = zeroLink;
        f.linkInvD4 = zeroLink;
        f.startMean = passStart;
        break;
    case 2:
        f.link = famLinkLogit;
        f.linkInverse = famLinkLogitInverse;
        f.linkInvD1 = famLinkLogitInvD1;
        f.linkInvD2 = famLinkLogitInvD2;
        f.linkInvD3 = famLinkLogitInvD3;
        f.linkInvD4 = famLinkLogitInvD4;
        f.startMean = famLinkLogitStart;
        break;
    case 3:
        f.link = famLinkProbit;
        f.linkInverse = famLinkProbitInverse;
        f.linkInvD1 = famLinkProbitInvD1;
        f.linkInvD2 = famLinkProbitInvD2;
        f.linkInvD3 = famLinkProbitInvD3;
        f.linkInvD4 = famLinkProbitInvD4;
        f.startMean = famLinkProbitStart;
        break;
    case 4:
        f.link = famLinkLog;
        f.linkInverse = famLinkLogInverse;
        f.linkInvD1 = passLink;
        f.linkInvD2 = passLink;
        f.linkInvD3 = passLink;
        f.linkInvD4 = passLink;
        f.startMean = famLinkPositiveStart;
        break;
    case 5:
        f.link = famLinkCloglog;
        f.linkInverse = famLinkCloglogInverse;
        f.linkInvD1 = famLinkCloglogInvD1;
        f.linkInvD2 = famLinkCloglogInvD2;
        f.linkInvD3 = famLinkCloglogInvD3;
        f.linkInvD4 = famLinkCloglogInvD4;
        f.startMean = famLinkCloglogStart;
        break;
    case 6:
        f.link = famLinkLoglog;
        f.linkInverse = famLinkLoglogInverse;
        f.linkInvD1 = famLinkLoglogInvD1;
        f.linkInvD2 = famLinkLoglogInvD2;
        f.linkInvD3 = famLinkLoglogInvD3;
        f.linkInvD4 = famLinkLoglogInvD4;
        f.startMean = famLinkLoglogStart;
        break;
    case 7:
        f.link = famLinkRecip;
        f.linkInverse = famLinkRecipInverse;
        f.linkInvD1 = famLinkRecipInvD1;
        f.linkInvD2 = famLinkRecipInvD2;
        f.linkInvD3 = famLinkRecipInvD3;
        f.linkInvD4 = famLinkRecipInvD4;
        f.startMean = famLinkPositiveStart;
        break;
    case 8:
        f.link = famLinkRecipSq;
        f.linkInverse = famLinkRecipSqInverse;
        f.linkInvD1 = famLinkRecipSqInvD1;
        f.linkInvD2 = famLinkRecipSqInvD2;
        f.linkInvD3 = famLinkRecipSqInvD3;
        f.linkInvD4 = famLinkRecipSqInvD4;
        f.startMean = famLinkPositiveStart;
        break;
    default: break;
    }
}

// The four eta-derivative slots of the canonical row of each distribution 1 to 5, with a
// fixed dispersion.
void canonicalEta(QVADDFamily &f, uint32_t d) {
    switch (d) {
    case 1:
        f.logLikEtaD1 = famNormalCanonLogLikEtaD1;
        f.logLikEtaD2 = famNormalCanonLogLikEtaD2;
        f.devianceEtaD1 = famNormalCanonDevianceEtaD1;
        f.devianceEtaD2 = famNormalCanonDevianceEtaD2;
        f.devianceEtaD3 = famNormalCanonDevianceEtaD3;
        f.devianceEtaD34 = famNormalCanonDevianceEtaD34;
        break;
    case 2:
        f.logLikEtaD1 = famBinaryCanonLogLikEtaD1;
        f.logLikEtaD2 = famBinaryCanonLogLikEtaD2;
        f.devianceEtaD1 = famBinaryCanonDevianceEtaD1;
        f.devianceEtaD2 = famBinaryCanonDevianceEtaD2;
        f.devianceEtaD3 = famBinaryCanonDevianceEtaD3;
        f.devianceEtaD34 = famBinaryCanonDevianceEtaD34;
        break;
    case 3:
        f.logLikEtaD1 = famBinomialCanonLogLikEtaD1;
        f.logLikEtaD2 = famBinomialCanonLogLikEtaD2;
        f.devianceEtaD1 = famBinomialCanonDevianceEtaD1;
        f.devianceEtaD2 = famBinomialCanonDevianceEtaD2;
        f.devianceEtaD3 = famBinomialCanonDevianceEtaD3;
        f.devianceEtaD34 = famBinomialCanonDevianceEtaD34;
        break;
    case 4:
        f.logLikEtaD1 = famCanonLogLikEtaD1;
        f.logLikEtaD2 = famPoissonCanonLogLikEtaD2;
        f.devianceEtaD1 = famPoissonCanonDevianceEtaD1;
        f.devianceEtaD2 = famPoissonCanonDevianceEtaD2;
        f.devianceEtaD3 = famPoissonCanonDevianceEtaD3;
        f.devianceEtaD34 = famPoissonCanonDevianceEtaD34;
        break;
    case 5:
        f.logLikEtaD1 = famGammaCanonLogLikEtaD1;
        f.logLikEtaD2 = famGammaCanonLogLikEtaD2;
        f.devianceEtaD1 = famGammaCanonDevianceEtaD1;
        f.devianceEtaD2 = famGammaCanonDevianceEtaD2;
        f.devianceEtaD3 = famGammaCanonDevianceEtaD3;
        f.devianceEtaD34 = famGammaCanonDevianceEtaD34;
        break;
    default: break;
    }
}

void expectSameSlots(const QVADDFamily &got, const QVADDFamily &want, const std::string &what) {
    uintptr_t g[40], w[40];
    static_assert(sizeof(QVADDFamily) == sizeof g);
    std::memcpy(g, &got, sizeof g);
    std::memcpy(w, &want, sizeof w);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(g[i], w[i]) << what << ": slot " << i;
}

class FamilyInstall : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        makeJournal();
    }
    int countMessages(uint32_t number) const {
        int n = 0;
        for (const auto &r : records())
            if (r.kind == qvhost::JournalRecordKind::Message && r.number == number) ++n;
        return n;
    }
};

// ---- every slot, each distribution with its default link and a fixed dispersion ----

TEST_F(FamilyInstall, AllFortySlotsPerDistribution) {
    const uint32_t defaults[][2] = {{1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 7}, {6, 8}, {7, 4}, {9, 4}};
    for (const auto &dl : defaults) {
        std::memset(engine, 0, sizeof *engine);
        engine->pool = pool;
        engine->instance = instance;
        engine->distCode = dl[0];
        engine->scaleFixed = 1.0;
        engine->fitRoute = 1;
        qvaddSetFamilyCallbacks(engine);
        EXPECT_EQ(engine->linkCode, dl[1]) << dl[0];
        QVADDFamily want = distSlots(dl[0]);
        linkSlots(want, dl[1]);
        if (dl[0] == 2 || dl[0] == 3) want.startMean = famBinomialStart;
        if (dl[0] <= 5) {
            canonicalEta(want, dl[0]);
        } else if (dl[0] == 9) {
            want.devianceEtaD1 = famChainEtaD1;
            want.devianceEtaD2 = famChainEtaD2;
            want.devianceEtaD3 = famChainEtaD3;
            want.devianceEtaD34 = famChainEtaD34;
        } else {
            want.logLikEtaD1 = famChainEtaD1;
            want.logLikEtaD2 = famChainEtaD2;
            want.devianceEtaD1 = famChainEtaD1;
            want.devianceEtaD2 = famChainEtaD2;
            want.devianceEtaD3 = famChainEtaD3;
            want.devianceEtaD34 = famChainEtaD34;
        }
        expectSameSlots(engine->family, want, "distribution " + std::to_string(dl[0]));
    }
}

TEST_F(FamilyInstall, AllFortySlotsPerLink) {
    // The Poisson family under every link: the link rows, the non-canonical eta slots.
    for (uint32_t link = 1; link <= 8; ++link) {
        std::memset(engine, 0, sizeof *engine);
        engine->distCode = 4;
        engine->linkCode = link;
        engine->scaleFixed = qvMissing();
        engine->fitRoute = 0;
        qvaddSetFamilyCallbacks(engine);
        QVADDFamily want = distSlots(4);
        linkSlots(want, link);
        if (link == 4) {
            canonicalEta(want, 4);
        } else {
            want.logLikEtaD1 = famPoissonLogLikEtaD1;
            want.logLikEtaD2 = famPoissonLogLikEtaD2;
            want.devianceEtaD1 = famChainEtaD1;
            want.devianceEtaD2 = famChainEtaD2;
            want.devianceEtaD3 = link == 1 ? famIdentityEtaD3 : famChainEtaD3;
            want.devianceEtaD34 = link == 1 ? famIdentityEtaD34 : famChainEtaD34;
        }
        expectSameSlots(engine->family, want, "link " + std::to_string(link));
    }
}

// ---- the options table ----

const double M = qvDoubleOf(QV_MISSING_BITS);
const double MA = qvDoubleOf(QV_MISSING_A_BITS); // a letter missing value counts as missing

struct Case {
    const char *name;
    // in
    uint32_t dist, link;
    double scaleFixed, lower, upper, start;
    uint32_t fitRoute, criterion;
    double power;
    // out
    uint32_t linkOut;
    uint8_t canonical, hasScale, ubre, gaussId, shapeIn, twScale, twPower;
    uint32_t fitRouteOut;
    double lowerOut, upperOut, startOut;
    int notes;
    QVADDStartFn startMean;
    QVADDEtaFn logLikEtaD1, logLikEtaD2, devEtaD3, devEtaD34;
};

const Case kCases[] = {
    {"gamma default link, estimated, no bounds",
     5,
     0,
     M,
     M,
     M,
     M,
     1,
     1,
     M,
     7,
     1,
     1,
     0,
     0,
     0,
     0,
     0,
     1,
     1e-8,
     1e8,
     M,
     0,
     famLinkPositiveStart,
     famGammaCanonLogLikEtaD1,
     famGammaCanonLogLikEtaD2Scale,
     famGammaCanonDevianceEtaD3,
     famGammaCanonDevianceEtaD34},
    {"gamma upper above 1e8 clamped",
     5,
     7,
     M,
     2.0,
     5e8,
     3.0,
     1,
     1,
     M,
     7,
     1,
     1,
     0,
     0,
     0,
     0,
     0,
     1,
     2.0,
     1e8,
     3.0,
     0,
     famLinkPositiveStart,
     famGammaCanonLogLikEtaD1,
     famGammaCanonLogLikEtaD2Scale,
     famGammaCanonDevianceEtaD3,
     famGammaCanonDevianceEtaD34},
    {"gamma lower above upper",
     5,
     4,
     M,
     3.0,
     2.0,
     M,
     1,
     2,
     M,
     4,
     0,
     1,
     1,
     0,
     0,
     0,
     0,
     1,
     1e-8,
     2.0,
     M,
     0,
     famLinkPositiveStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famChainEtaD3,
     famChainEtaD34},
    {"negative binomial, estimated shape, outer route",
     7,
     0,
     M,
     M,
     M,
     M,
     0,
     1,
     M,
     4,
     0,
     1,
     0,
     0,
     1,
     0,
     0,
     0,
     0.0,
     DBL_MAX,
     M,
     0,
     famLinkPositiveStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famNegBinDevianceEtaD3Shape,
     famNegBinDevianceEtaD34Shape},
    {"negative binomial, estimated shape, performance route",
     7,
     0,
     M,
     -1.0,
     M,
     M,
     1,
     1,
     M,
     4,
     0,
     1,
     0,
     0,
     0,
     0,
     0,
     1,
     0.0,
     DBL_MAX,
     M,
     0,
     famLinkPositiveStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famChainEtaD3,
     famChainEtaD34},
    {"negative binomial identity link, shape among the parameters, lower 0 kept",
     7,
     1,
     M,
     0.0,
     10.0,
     4.0,
     0,
     1,
     M,
     1,
     0,
     1,
     0,
     0,
     1,
     0,
     0,
     0,
     0.0,
     10.0,
     4.0,
     0,
     passStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famNegBinIdentityDevianceEtaD3Shape,
     famNegBinIdentityDevianceEtaD34Shape},
    {"negative binomial, fixed shape: range untouched",
     7,
     4,
     2.0,
     -5.0,
     M,
     9.0,
     0,
     2,
     M,
     4,
     0,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     -5.0,
     M,
     9.0,
     0,
     famLinkPositiveStart,
     famChainEtaD1,
     famChainEtaD2,
     famChainEtaD3,
     famChainEtaD34},
    {"Tweedie outer route becomes performance iteration",
     9,
     0,
     M,
     M,
     M,
     M,
     0,
     1,
     M,
     4,
     0,
     1,
     0,
     0,
     0,
     1,
     1,
     1,
     1e-8,
     DBL_MAX,
     M,
     1,
     famLinkPositiveStart,
     nullptr,
     nullptr,
     famChainEtaD3,
     famChainEtaD34},
    {"Tweedie fixed power and dispersion, UBRE",
     9,
     1,
     1.5,
     M,
     M,
     M,
     2,
     2,
     1.6,
     1,
     0,
     1,
     1,
     0,
     0,
     0,
     0,
     2,
     M,
     M,
     M,
     0,
     passStart,
     nullptr,
     nullptr,
     famIdentityEtaD3,
     famIdentityEtaD34},
    {"normal with probit link: chain rule",
     1,
     3,
     M,
     M,
     M,
     M,
     0,
     1,
     M,
     3,
     0,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     1e-8,
     DBL_MAX,
     M,
     0,
     famLinkProbitStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famChainEtaD3,
     famChainEtaD34},
    {"normal default link under UBRE",
     1,
     0,
     M,
     M,
     M,
     M,
     0,
     2,
     M,
     1,
     1,
     1,
     1,
     1,
     0,
     0,
     0,
     0,
     1e-8,
     DBL_MAX,
     M,
     0,
     passStart,
     famNormalCanonLogLikEtaD1,
     famNormalCanonLogLikEtaD2Scale,
     famNormalCanonDevianceEtaD3,
     famNormalCanonDevianceEtaD34},
    {"normal identity given, fixed dispersion",
     1,
     1,
     2.0,
     M,
     M,
     M,
     0,
     1,
     M,
     1,
     1,
     1,
     0,
     1,
     0,
     0,
     0,
     0,
     M,
     M,
     M,
     0,
     passStart,
     famNormalCanonLogLikEtaD1,
     famNormalCanonLogLikEtaD2,
     famNormalCanonDevianceEtaD3,
     famNormalCanonDevianceEtaD34},
    {"normal start outside the bounds becomes missing",
     1,
     1,
     M,
     1.0,
     2.0,
     5.0,
     0,
     1,
     M,
     1,
     1,
     1,
     0,
     1,
     0,
     0,
     0,
     0,
     1.0,
     2.0,
     M,
     0,
     passStart,
     famNormalCanonLogLikEtaD1,
     famNormalCanonLogLikEtaD2Scale,
     famNormalCanonDevianceEtaD3,
     famNormalCanonDevianceEtaD34},
    {"normal start inside the bounds kept, letter-missing lower",
     1,
     1,
     M,
     MA,
     2.0,
     1.5,
     0,
     1,
     M,
     1,
     1,
     1,
     0,
     1,
     0,
     0,
     0,
     0,
     1e-8,
     2.0,
     1.5,
     0,
     passStart,
     famNormalCanonLogLikEtaD1,
     famNormalCanonLogLikEtaD2Scale,
     famNormalCanonDevianceEtaD3,
     famNormalCanonDevianceEtaD34},
    {"normal zero lower becomes 1e-8",
     1,
     1,
     M,
     0.0,
     M,
     M,
     0,
     1,
     M,
     1,
     1,
     1,
     0,
     1,
     0,
     0,
     0,
     0,
     1e-8,
     DBL_MAX,
     M,
     0,
     passStart,
     famNormalCanonLogLikEtaD1,
     famNormalCanonLogLikEtaD2Scale,
     famNormalCanonDevianceEtaD3,
     famNormalCanonDevianceEtaD34},
    {"binomial with log link keeps the binomial start",
     3,
     4,
     M,
     M,
     M,
     M,
     0,
     2,
     M,
     4,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     M,
     M,
     M,
     0,
     famBinomialStart,
     famBinomialLogLikEtaD1,
     famBinomialLogLikEtaD2,
     famChainEtaD3,
     famChainEtaD34},
    {"binary default link",
     2,
     0,
     M,
     M,
     M,
     M,
     0,
     1,
     M,
     2,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     M,
     M,
     M,
     0,
     famBinomialStart,
     famBinaryCanonLogLikEtaD1,
     famBinaryCanonLogLikEtaD2,
     famBinaryCanonDevianceEtaD3,
     famBinaryCanonDevianceEtaD34},
    {"binary identity link",
     2,
     1,
     M,
     M,
     M,
     M,
     0,
     1,
     M,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     M,
     M,
     M,
     0,
     famBinomialStart,
     famBinaryLogLikEtaD1,
     famBinaryLogLikEtaD2,
     famIdentityEtaD3,
     famIdentityEtaD34},
    {"Poisson has no scale: no range, no UBRE flag",
     4,
     0,
     M,
     M,
     M,
     7.0,
     0,
     2,
     M,
     4,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     M,
     M,
     7.0,
     0,
     famLinkPositiveStart,
     famCanonLogLikEtaD1,
     famPoissonCanonLogLikEtaD2,
     famPoissonCanonDevianceEtaD3,
     famPoissonCanonDevianceEtaD34},
    {"inverse Gaussian default link under UBRE",
     6,
     0,
     M,
     M,
     M,
     M,
     0,
     2,
     M,
     8,
     0,
     1,
     1,
     0,
     0,
     0,
     0,
     0,
     1e-8,
     DBL_MAX,
     M,
     0,
     famLinkPositiveStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famChainEtaD3,
     famChainEtaD34},
    {"inverse Gaussian identity link",
     6,
     1,
     0.5,
     M,
     M,
     M,
     0,
     1,
     M,
     1,
     0,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     M,
     M,
     M,
     0,
     passStart,
     famChainEtaD1,
     famChainEtaD2,
     famIdentityEtaD3,
     famIdentityEtaD34},
};

bool sameBits(double a, double b) { return qvBitsOf(a) == qvBitsOf(b); }

TEST_F(FamilyInstall, OptionsTable) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::memset(engine, 0, sizeof *engine);
        engine->pool = pool;
        engine->instance = instance;
        qvhost::qvJournalClear(journal);
        engine->distCode = c.dist;
        engine->linkCode = c.link;
        engine->scaleFixed = c.scaleFixed;
        engine->scaleLower = c.lower;
        engine->scaleUpper = c.upper;
        engine->scaleStart = c.start;
        engine->fitRoute = c.fitRoute;
        engine->criterion = c.criterion;
        engine->tweediePower = c.power;
        engine->saddleShift = 0.125;
        engine->scaleMethod = 1;

        qvaddSetFamilyCallbacks(engine);

        EXPECT_EQ(engine->linkCode, c.linkOut);
        EXPECT_EQ(engine->canonicalLink, c.canonical);
        EXPECT_EQ(engine->hasScale, c.hasScale);
        EXPECT_EQ(engine->ubreUnitScale, c.ubre);
        EXPECT_EQ(engine->gaussianIdentity, c.gaussId);
        EXPECT_EQ(engine->shapeInParms, c.shapeIn);
        EXPECT_EQ(engine->tweedieEstScale, c.twScale);
        EXPECT_EQ(engine->tweedieEstPower, c.twPower);
        EXPECT_EQ(engine->fitRoute, c.fitRouteOut);
        EXPECT_TRUE(sameBits(engine->scaleLower, c.lowerOut)) << engine->scaleLower;
        EXPECT_TRUE(sameBits(engine->scaleUpper, c.upperOut)) << engine->scaleUpper;
        EXPECT_TRUE(sameBits(engine->scaleStart, c.startOut)) << engine->scaleStart;
        EXPECT_EQ(countMessages(kTweedieNote), c.notes);
        EXPECT_EQ(engine->family.startMean, c.startMean);
        EXPECT_EQ(engine->family.logLikEtaD1, c.logLikEtaD1);
        EXPECT_EQ(engine->family.logLikEtaD2, c.logLikEtaD2);
        EXPECT_EQ(engine->family.devianceEtaD3, c.devEtaD3);
        EXPECT_EQ(engine->family.devianceEtaD34, c.devEtaD34);
        // Tweedie: the moment estimate is switched off for an estimated dispersion, and the
        // saddlepoint shift is copied; no other family touches either.
        const bool tweedieEst = c.dist == 9 && qvIsMissing(c.scaleFixed);
        EXPECT_EQ(engine->scaleMethod, tweedieEst ? 0u : 1u);
        EXPECT_EQ(engine->tweedieSaddleShift, c.dist == 9 ? 0.125 : 0.0);
        if (c.notes) {
            EXPECT_EQ(records()[0].severity, 2);
            EXPECT_EQ(engine->status, 2);
        }
    }
}

TEST_F(FamilyInstall, TweedieRouteChangeWithoutJournal) {
    instance->journal = nullptr;
    engine->distCode = 9;
    engine->scaleFixed = M;
    engine->tweediePower = M;
    qvaddSetFamilyCallbacks(engine);
    EXPECT_EQ(engine->fitRoute, 1u);
    EXPECT_EQ(engine->status, 0);
    instance->journal = journal;
    EXPECT_TRUE(records().empty());
}

// ---- codes that install nothing ----

struct Unknown {
    uint32_t dist, link;
    bool distSlots, linkSlots;
};

TEST_F(FamilyInstall, UnknownCodesInstallNothingAndAreRefused) {
    const Unknown cases[] = {
        {0, 0, false, false}, {8, 2, false, true},  {10, 4, false, true},
        {1, 9, true, false},  {4, 12, true, false},
    };
    for (const Unknown &u : cases) {
        SCOPED_TRACE(testing::Message() << "dist " << u.dist << " link " << u.link);
        std::memset(engine, 0, sizeof *engine);
        engine->pool = pool;
        engine->instance = instance;
        qvhost::qvJournalClear(journal);
        engine->distCode = u.dist;
        engine->linkCode = u.link;
        engine->scaleFixed = M;
        engine->scaleLower = M;
        qvaddSetFamilyCallbacks(engine);
        EXPECT_EQ(engine->linkCode, u.link); // no default for an unknown distribution
        EXPECT_EQ(engine->family.negLogLik != nullptr, u.distSlots);
        EXPECT_EQ(engine->family.link != nullptr, u.linkSlots);
        EXPECT_EQ(engine->family.linkInverse != nullptr, u.linkSlots);
        if (!u.distSlots) {
            // An unknown distribution sets no flag and leaves the range as given.
            EXPECT_EQ(engine->canonicalLink | engine->hasScale | engine->gaussianIdentity, 0);
            EXPECT_TRUE(qvIsMissing(engine->scaleLower));
        } else {
            EXPECT_EQ(engine->canonicalLink, 0); // an unknown link is never the canonical one
        }
        // The engine refuses to go on with them: an error message and a status.
        EXPECT_EQ(qvaddCheckFamily(engine), QV_ERR_BAD_ATTRIBUTE);
        EXPECT_EQ(countMessages(kUnknownFamily), 1);
        EXPECT_EQ(engine->status, 4);
    }
}

TEST_F(FamilyInstall, KnownCodesPassTheCheck) {
    for (uint32_t d : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
        for (uint32_t link = 0; link <= 8; ++link) {
            std::memset(engine, 0, sizeof *engine);
            engine->pool = pool;
            engine->instance = instance;
            engine->distCode = d;
            engine->linkCode = link;
            engine->scaleFixed = 1.0;
            qvaddSetFamilyCallbacks(engine);
            EXPECT_EQ(qvaddCheckFamily(engine), 0u) << d << " " << link;
            EXPECT_EQ(engine->status, 0);
        }
    }
    EXPECT_EQ(countMessages(kUnknownFamily), 0);
    EXPECT_EQ(qvaddCheckFamily(nullptr), QVADD_STATUS_NO_ENGINE);
}

} // namespace

namespace {

// Distribution 9 is accepted once installed: the block carries the exact-form callbacks
// the objective passes call through it, with every link.
TEST_F(FamilyInstall, TweedieAcceptedWithItsCallbacks) {
    for (uint32_t link = 0; link <= 8; ++link) {
        SCOPED_TRACE(link);
        std::memset(engine, 0, sizeof *engine);
        engine->pool = pool;
        engine->instance = instance;
        engine->distCode = 9;
        engine->linkCode = link;
        engine->fitRoute = 1;
        engine->scaleFixed = 1.0;
        engine->tweediePower = 1.5;
        qvaddSetFamilyCallbacks(engine);
        const QVADDFamily &f = engine->family;
        EXPECT_EQ(f.negLogLik, &famTweedieNegLogLik);
        EXPECT_EQ(f.negLogLikD1, &famTweedieNegLogLikD1);
        EXPECT_EQ(f.negLogLikDScale, &famTweedieNegLogLikDScale);
        EXPECT_EQ(f.logLikConst, &famTweedieLogLikConst);
        EXPECT_EQ(f.varianceScaled, &famTweedieVarianceScaled);
        EXPECT_EQ(f.variance, &famTweedieVariance);
        EXPECT_EQ(f.deviance, zeroObs);
        EXPECT_EQ(f.negLogLikD2, zeroObs);
        // No Tweedie callback for these slots: the pass bodies call the rest directly.
        EXPECT_EQ(f.pearson, nullptr);
        EXPECT_EQ(f.negLogLikDScale2, nullptr);
        EXPECT_EQ(f.devianceD1, nullptr);
        EXPECT_EQ(f.varianceD1, nullptr);
        EXPECT_EQ(f.devianceEtaD1, &famChainEtaD1);
        EXPECT_EQ(f.devianceEtaD2, &famChainEtaD2);
        const bool identity = engine->linkCode == 1;
        EXPECT_EQ(f.devianceEtaD3, identity ? &famIdentityEtaD3 : &famChainEtaD3);
        EXPECT_EQ(f.devianceEtaD34, identity ? &famIdentityEtaD34 : &famChainEtaD34);
        EXPECT_EQ(qvaddCheckFamily(engine), 0u);
        EXPECT_EQ(engine->status, 0);
    }
    EXPECT_EQ(countMessages(kUnknownFamily), 0);
}

} // namespace
