// Tabulated standardised Tweedie density (placeholder until built).
#include "qvadd_tweedie.h"

uint32_t famTweedieTabulated(QVADDTweedie *) { return 1; }
