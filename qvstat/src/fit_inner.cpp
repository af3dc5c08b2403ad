// The inner penalized fit: the coefficients at fixed smoothing parameters by one optimizer
// run whose callbacks add the smoothing penalty and the ridge to each data pass.
#include "qvadd_inner.h"

int32_t qvaddFitInner(QVADDEngine *, int32_t) {
    return static_cast<int32_t>(QVADD_STATUS_NOT_BUILT);
}
int32_t qvaddInnerObjective(QVOptimizer *) { return 1; }
int32_t qvaddInnerGradient(QVOptimizer *) { return 1; }
int32_t qvaddInnerHessian(QVOptimizer *) { return 1; }
int32_t qvaddInnerHistRecord(QVOptimizer *) { return 0; }
