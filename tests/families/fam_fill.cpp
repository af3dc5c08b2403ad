#include "tests/families/fam_fill.h"

#include <cstring>

#include "qvmissing.h"

namespace famtest {

namespace {

void fillLink(QVADDFamily &f, uint32_t link) {
  switch (link) {
    case 1:
      f.link = famPassThrough; f.linkInverse = famPassThrough; f.linkInvD1 = famLinkIdentityInvD1;
      f.linkInvD2 = famZero; f.linkInvD3 = famZero; f.linkInvD4 = famZero; f.startMean = famPassThrough;
      break;
    case 2:
      f.link = famLinkLogit; f.linkInverse = famLinkLogitInverse; f.linkInvD1 = famLinkLogitInvD1;
      f.linkInvD2 = famLinkLogitInvD2; f.linkInvD3 = famLinkLogitInvD3; f.linkInvD4 = famLinkLogitInvD4;
      f.startMean = famLinkLogitStart;
      break;
    case 3:
      f.link = famLinkProbit; f.linkInverse = famLinkProbitInverse; f.linkInvD1 = famLinkProbitInvD1;
      f.linkInvD2 = famLinkProbitInvD2; f.linkInvD3 = famLinkProbitInvD3; f.linkInvD4 = famLinkProbitInvD4;
      f.startMean = famLinkProbitStart;
      break;
    case 4:
      f.link = famLinkLog; f.linkInverse = famLinkLogInverse; f.linkInvD1 = famPassThrough;
      f.linkInvD2 = famPassThrough; f.linkInvD3 = famPassThrough; f.linkInvD4 = famPassThrough;
      f.startMean = famLinkPositiveStart;
      break;
    case 5:
      f.link = famLinkCloglog; f.linkInverse = famLinkCloglogInverse; f.linkInvD1 = famLinkCloglogInvD1;
      f.linkInvD2 = famLinkCloglogInvD2; f.linkInvD3 = famLinkCloglogInvD3; f.linkInvD4 = famLinkCloglogInvD4;
      f.startMean = famLinkCloglogStart;
      break;
    case 6:
      f.link = famLinkLoglog; f.linkInverse = famLinkLoglogInverse; f.linkInvD1 = famLinkLoglogInvD1;
      f.linkInvD2 = famLinkLoglogInvD2; f.linkInvD3 = famLinkLoglogInvD3; f.linkInvD4 = famLinkLoglogInvD4;
      f.startMean = famLinkLoglogStart;
      break;
    case 7:
      f.link = famLinkRecip; f.linkInverse = famLinkRecipInverse; f.linkInvD1 = famLinkRecipInvD1;
      f.linkInvD2 = famLinkRecipInvD2; f.linkInvD3 = famLinkRecipInvD3; f.linkInvD4 = famLinkRecipInvD4;
      f.startMean = famLinkPositiveStart;
      break;
    case 8:
      f.link = famLinkRecipSq; f.linkInverse = famLinkRecipSqInverse; f.linkInvD1 = famLinkRecipSqInvD1;
      f.linkInvD2 = famLinkRecipSqInvD2; f.linkInvD3 = famLinkRecipSqInvD3; f.linkInvD4 = famLinkRecipSqInvD4;
      f.startMean = famLinkPositiveStart;
      break;
    default:
      break;
  }
}

void fillDist(QVADDFamily &f, uint32_t dist) {
  switch (dist) {
    case 1:
      f.negLogLik = famNormalNegLogLik; f.deviance = famNormalDeviance; f.pearson = famNormalPearson;
      f.negLogLikD1 = famNormalNegLogLikD1; f.negLogLikD2 = famNormalNegLogLikD2;
      f.negLogLikDScale = famNormalNegLogLikDScale; f.negLogLikDScale2 = famNormalNegLogLikDScale2;
      f.negLogLikDMuScale = famNormalNegLogLikDMuScale;
      f.devianceD1 = famNormalDevianceD1; f.devianceD2 = famNormalDevianceD2; f.devianceD3 = famZero;
      f.devianceD4 = famZero; f.pearsonD1 = famNormalPearsonD1; f.pearsonD2 = famNormalPearsonD2;
      f.logLikConst = famNormalLogLikConst; f.varianceScaled = famNormalVarianceScaled;
      f.variance = famNormalVariance; f.varianceD1 = famZero; f.varianceD2 = famZero;
      f.checkResponse = famCheckAny; f.checkMean = famCheckAny; f.checkMeanLimit = famCheckAny;
      break;
    case 2:
      f.negLogLik = famBinaryNegLogLik; f.deviance = famBinaryDeviance; f.pearson = famBinaryPearson;
      f.negLogLikD1 = famBinaryNegLogLikD1; f.negLogLikD2 = famBinaryNegLogLikD2;
      f.devianceD1 = famBinaryDevianceD1; f.devianceD2 = famBinaryDevianceD2; f.devianceD3 = famBinaryDevianceD3;
      f.devianceD4 = famBinaryDevianceD4; f.pearsonD1 = famBinaryPearsonD1; f.pearsonD2 = famBinaryPearsonD2;
      f.logLikConst = famPassThrough; f.varianceScaled = famBinaryVarianceScaled; f.variance = famBinaryVariance;
      f.varianceD1 = famBinaryVarianceD1; f.varianceD2 = famBinaryVarianceD2;
      f.checkResponse = famCheckAny; f.checkMean = famCheckOpenUnit; f.checkMeanLimit = famCheckClosedUnit;
      break;
    case 3:
      f.negLogLik = famBinomialNegLogLik; f.deviance = famBinomialDeviance; f.pearson = famBinomialPearson;
      f.negLogLikD1 = famBinomialNegLogLikD1; f.negLogLikD2 = famBinomialNegLogLikD2;
      f.devianceD1 = famBinomialDevianceD1; f.devianceD2 = famBinomialDevianceD2;
      f.devianceD3 = famBinomialDevianceD3; f.devianceD4 = famBinomialDevianceD4;
      f.pearsonD1 = famBinomialPearsonD1; f.pearsonD2 = famBinomialPearsonD2;
      f.logLikConst = famBinomialLogLikConst; f.varianceScaled = famBinomialVarianceScaled;
      f.variance = famBinomialVariance; f.varianceD1 = famBinomialVarianceD1; f.varianceD2 = famBinomialVarianceD2;
      f.checkResponse = famCheckAny; f.checkMean = famCheckOpenUnit; f.checkMeanLimit = famCheckClosedUnit;
      break;
    case 4:
      f.negLogLik = famPoissonNegLogLik; f.deviance = famPoissonDeviance; f.pearson = famPoissonPearson;
      f.negLogLikD1 = famPoissonNegLogLikD1; f.negLogLikD2 = famPoissonNegLogLikD2;
      f.devianceD1 = famPoissonDevianceD1; f.devianceD2 = famPoissonDevianceD2;
      f.devianceD3 = famPoissonDevianceD3; f.devianceD4 = famPoissonDevianceD4;
      f.pearsonD1 = famPoissonPearsonD1; f.pearsonD2 = famPoissonPearsonD2;
      f.logLikConst = famPoissonLogLikConst; f.varianceScaled = famPoissonVarianceScaled;
      f.variance = famPassThrough; f.varianceD1 = famPoissonVarianceD1; f.varianceD2 = famZero;
      f.checkResponse = famCheckNonNegative; f.checkMean = famCheckPositive; f.checkMeanLimit = famCheckNonNegative;
      break;
    case 5:
      f.negLogLik = famGammaNegLogLik; f.deviance = famGammaDeviance; f.pearson = famGammaPearson;
      f.negLogLikD1 = famGammaNegLogLikD1; f.negLogLikD2 = famGammaNegLogLikD2;
      f.negLogLikDScale = famGammaNegLogLikDScale; f.negLogLikDScale2 = famGammaNegLogLikDScale2;
      f.negLogLikDMuScale = famGammaNegLogLikDMuScale;
      f.devianceD1 = famGammaDevianceD1; f.devianceD2 = famGammaDevianceD2; f.devianceD3 = famGammaDevianceD3;
      f.devianceD4 = famGammaDevianceD4; f.pearsonD1 = famGammaPearsonD1; f.pearsonD2 = famGammaPearsonD2;
      f.logLikConst = famGammaLogLikConst; f.varianceScaled = famGammaVarianceScaled; f.variance = famGammaVariance;
      f.varianceD1 = famGammaVarianceD1; f.varianceD2 = famGammaVarianceD2;
      f.checkResponse = famCheckPositive; f.checkMean = famCheckPositive; f.checkMeanLimit = famCheckPositive;
      break;
    case 6:
      f.negLogLik = famInvGaussNegLogLik; f.deviance = famInvGaussDeviance; f.pearson = famInvGaussPearson;
      f.negLogLikD1 = famInvGaussNegLogLikD1; f.negLogLikD2 = famInvGaussNegLogLikD2;
      f.negLogLikDScale = famInvGaussNegLogLikDScale; f.negLogLikDScale2 = famInvGaussNegLogLikDScale2;
      f.negLogLikDMuScale = famInvGaussNegLogLikDMuScale;
      f.devianceD1 = famInvGaussDevianceD1; f.devianceD2 = famInvGaussDevianceD2;
      f.devianceD3 = famInvGaussDevianceD3; f.devianceD4 = famInvGaussDevianceD4;
      f.pearsonD1 = famInvGaussPearsonD1; f.pearsonD2 = famInvGaussPearsonD2;
      f.logLikConst = famInvGaussLogLikConst; f.varianceScaled = famInvGaussVarianceScaled;
      f.variance = famInvGaussVariance; f.varianceD1 = famInvGaussVarianceD1; f.varianceD2 = famInvGaussVarianceD2;
      f.checkResponse = famCheckPositive; f.checkMean = famCheckPositive; f.checkMeanLimit = famCheckPositive;
      break;
    case 7:
      f.negLogLik = famNegBinNegLogLik; f.deviance = famNegBinDeviance; f.pearson = famNegBinPearson;
      f.negLogLikD1 = famNegBinNegLogLikD1; f.negLogLikD2 = famNegBinNegLogLikD2;
      f.negLogLikDScale = famNegBinNegLogLikDScale; f.negLogLikDScale2 = famNegBinNegLogLikDScale2;
      f.negLogLikDMuScale = famNegBinNegLogLikDMuScale;
      f.devianceD1 = famNegBinDevianceD1; f.devianceD2 = famNegBinDevianceD2; f.devianceD3 = famNegBinDevianceD3;
      f.devianceD4 = famNegBinDevianceD4; f.pearsonD1 = famNegBinPearsonD1; f.pearsonD2 = famNegBinPearsonD2;
      f.logLikConst = famNegBinLogLikConst; f.varianceScaled = famNegBinVarianceScaled;
      f.variance = famNegBinVariance; f.varianceD1 = famNegBinVarianceD1; f.varianceD2 = famNegBinVarianceD2;
      f.checkResponse = famCheckNonNegative; f.checkMean = famCheckNonNegative;
      f.checkMeanLimit = famCheckNonNegative;
      break;
    default:
      break;
  }
}

void fillEta(QVADDFamily &f, uint32_t dist, uint32_t link, bool canonical, bool scaleEstimated, bool shape) {
  if (canonical) {
    switch (dist) {
      case 1:
        f.logLikEtaD1 = famNormalCanonLogLikEtaD1;
        f.logLikEtaD2 = scaleEstimated ? famNormalCanonLogLikEtaD2Scale : famNormalCanonLogLikEtaD2;
        f.devianceEtaD1 = famNormalCanonDevianceEtaD1; f.devianceEtaD2 = famNormalCanonDevianceEtaD2;
        f.devianceEtaD3 = famNormalCanonDevianceEtaD3; f.devianceEtaD34 = famNormalCanonDevianceEtaD34;
        return;
      case 2:
        f.logLikEtaD1 = famBinaryCanonLogLikEtaD1; f.logLikEtaD2 = famBinaryCanonLogLikEtaD2;
        f.devianceEtaD1 = famBinaryCanonDevianceEtaD1; f.devianceEtaD2 = famBinaryCanonDevianceEtaD2;
        f.devianceEtaD3 = famBinaryCanonDevianceEtaD3; f.devianceEtaD34 = famBinaryCanonDevianceEtaD34;
        return;
      case 3:
        f.logLikEtaD1 = famBinomialCanonLogLikEtaD1; f.logLikEtaD2 = famBinomialCanonLogLikEtaD2;
        f.devianceEtaD1 = famBinomialCanonDevianceEtaD1; f.devianceEtaD2 = famBinomialCanonDevianceEtaD2;
        f.devianceEtaD3 = famBinomialCanonDevianceEtaD3; f.devianceEtaD34 = famBinomialCanonDevianceEtaD34;
        return;
      case 4:
        f.logLikEtaD1 = famCanonLogLikEtaD1; f.logLikEtaD2 = famPoissonCanonLogLikEtaD2;
        f.devianceEtaD1 = famPoissonCanonDevianceEtaD1; f.devianceEtaD2 = famPoissonCanonDevianceEtaD2;
        f.devianceEtaD3 = famPoissonCanonDevianceEtaD3; f.devianceEtaD34 = famPoissonCanonDevianceEtaD34;
        return;
      case 5:
        f.logLikEtaD1 = famGammaCanonLogLikEtaD1;
        f.logLikEtaD2 = scaleEstimated ? famGammaCanonLogLikEtaD2Scale : famGammaCanonLogLikEtaD2;
        f.devianceEtaD1 = famGammaCanonDevianceEtaD1; f.devianceEtaD2 = famGammaCanonDevianceEtaD2;
        f.devianceEtaD3 = famGammaCanonDevianceEtaD3; f.devianceEtaD34 = famGammaCanonDevianceEtaD34;
        return;
      default:
        break;
    }
  }
  f.devianceEtaD1 = famChainEtaD1;
  f.devianceEtaD2 = famChainEtaD2;
  if (dist == 7 && shape) {
    f.devianceEtaD3 = link == 1 ? famNegBinIdentityDevianceEtaD3Shape : famNegBinDevianceEtaD3Shape;
    f.devianceEtaD34 = link == 1 ? famNegBinIdentityDevianceEtaD34Shape : famNegBinDevianceEtaD34Shape;
  } else {
    f.devianceEtaD3 = link == 1 ? famIdentityEtaD3 : famChainEtaD3;
    f.devianceEtaD34 = link == 1 ? famIdentityEtaD34 : famChainEtaD34;
  }
  switch (dist) {
    case 2: f.logLikEtaD1 = famBinaryLogLikEtaD1; f.logLikEtaD2 = famBinaryLogLikEtaD2; break;
    case 3: f.logLikEtaD1 = famBinomialLogLikEtaD1; f.logLikEtaD2 = famBinomialLogLikEtaD2; break;
    case 4: f.logLikEtaD1 = famPoissonLogLikEtaD1; f.logLikEtaD2 = famPoissonLogLikEtaD2; break;
    default:
      f.logLikEtaD1 = famChainEtaD1;
      f.logLikEtaD2 = scaleEstimated ? famChainEtaD2Scale : famChainEtaD2;
      break;
  }
}

}  // namespace

void fillFamily(QVADDEngine *e, uint32_t dist, uint32_t link, bool scaleEstimated, bool shapeInParms) {
  std::memset(e, 0, sizeof *e);
  const uint32_t def = defaultLink(dist);
  e->distCode = dist;
  e->linkCode = link == 0 ? def : link;
  e->canonicalLink = dist >= 1 && dist <= 5 && e->linkCode == def;
  e->shapeInParms = shapeInParms;
  e->scaleFixed = scaleEstimated ? qvMissing() : 1.0;
  e->logFloor = 1e-10;
  e->startAdjust = 0.25;
  fillDist(e->family, dist);
  fillLink(e->family, e->linkCode);
  if (dist == 2 || dist == 3) e->family.startMean = famBinomialStart;
  fillEta(e->family, dist, e->linkCode, e->canonicalLink, scaleEstimated, shapeInParms);
}

void selectTask(QVADDEngine *e, int term) {
  QVADDFamily &f = e->family;
  if (term == 0) {
    f.taskTerm = famTaskTermOf(f.negLogLik);
    f.taskTermD1 = f.negLogLikD1;
    f.taskTermD2 = f.negLogLikD2;
  } else if (term == 1) {
    f.taskTerm = famTaskTermOf(f.deviance);
    f.taskTermD1 = f.devianceD1;
    f.taskTermD2 = f.devianceD2;
  } else {
    f.taskTerm = famTaskTermOf(f.pearson);
    f.taskTermD1 = f.pearsonD1;
    f.taskTermD2 = f.pearsonD2;
  }
}

}  // namespace famtest
