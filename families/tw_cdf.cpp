// Tweedie distribution function (placeholder until built).
#include "qvadd_tweedie.h"

uint32_t famTweedieCdf(QVADDTweedie *) { return 8; }
uint32_t famTweedieCdfBand(QVADDTweedie *) { return 8; }
uint32_t famTweedieCdfDensityTerm(double, QVADDTweedie *, double *) { return 1; }
uint32_t famTweedieCdfInversionTerm(double, QVADDTweedie *, double *) { return 1; }
int32_t famTweedieCdfDerivs(QVADDTweedie *) { return 12; }
