// Band around p = 2 (placeholder until built).
#include "qvadd_tweedie.h"

uint32_t famTweedieBand(QVADDTweedie *) { return 1; }
