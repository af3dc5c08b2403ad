// Derivatives of the Tweedie log density (placeholder until built).
#include "qvadd_tweedie.h"

uint32_t famTweedieDerivs(QVADDTweedie *) { return 1; }
uint32_t famTweedieDerivsNumeric(QVADDTweedie *) { return 1; }
