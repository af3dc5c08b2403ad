// Tweedie quantiles (placeholder until built).
#include "qvadd_tweedie.h"

uint32_t famTweedieQuantileLower(QVADDTweedie *) { return 10; }
uint32_t famTweedieQuantileUpper(QVADDTweedie *) { return 11; }
int32_t famTweedieCdfObjective(QVADDRootReq *) { return 1; }
int32_t famTweedieSurvObjective(QVADDRootReq *) { return 1; }
int32_t famTweedieQuantileStartLower(QVADDRootReq *) { return 1; }
int32_t famTweedieQuantileStartUpper(QVADDRootReq *) { return 1; }
int32_t famTweedieQuantileBracket(QVADDRootReq *) { return 1; }
