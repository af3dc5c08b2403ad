// Derivatives of the inner fit's coefficients with respect to the log smoothing parameters,
// and the trace functions of the smoothing criteria.
#include "qvadd_inner.h"

QVADDDerivLayout qvaddDerivLayout(int64_t K, int64_t Kp, int64_t M) {
    QVADDDerivLayout l{};
    const int64_t pairs = M * (M + 1) / 2;
    const int64_t tri = K * (K + 1) / 2;
    l.d1 = 0;
    l.d2 = l.d1 + M * Kp;
    l.h1 = l.d2 + pairs * Kp;
    l.h2 = l.h1 + M * tri;
    l.scratch = l.h2 + pairs * tri;
    return l;
}

QVStatus qvaddCoefDerivatives(QVADDEngine *, int32_t) { return QVADD_STATUS_NOT_BUILT; }

double qvaddTraceQuadForm(const double *, const double *, const double *, int32_t, int32_t, int32_t,
                          double *) {
    return qvMissing();
}

double qvaddTraceDerivatives(const double *, const double *, const double *, const double *,
                             int32_t, int32_t, int32_t, int32_t, int32_t, double *) {
    return qvMissing();
}
