// Integral of a term callback (placeholder until built).
#include "qvsf.h"

uint32_t sfSeriesSum(QVADDSeriesSum *, double *) { return 2; }
