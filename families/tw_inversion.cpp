// Fourier inversion of the standardised Tweedie density (placeholder until built).
#include "qvadd_tweedie.h"

uint32_t famTweedieInversion(QVADDTweedie *) { return 1; }
uint32_t famTweedieInversionIntegrate(QVADDTweedie *) { return 1; }
int32_t famTweedieInversionIntegrand(QVADDQuadRule *) { return 1; }
double famTweedieInversionZeroNewton(QVADDTweedie *, double t0) { return t0; }
