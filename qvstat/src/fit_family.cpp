// The fit of the family's extra parameters (dispersion or shape, Tweedie power) with the
// coefficients held fixed.
#include "qvadd_inner.h"

int32_t qvaddFitFamilyParms(QVADDEngine *, int32_t) { return -1; }
