// The penalty walk's helpers, the penalized working Hessian and its generalized inverse by
// the sweep, the penalty sum and the covariance step after an inner fit.
#include "qvadd_inner.h"

void qvaddAddPenaltyBlock(double *H, const double *S, int32_t first, int32_t m, double alpha) {
    if (!H || !S || m <= 0 || alpha == 0.0) return;
    for (int32_t i = 0; i < m; ++i) {
        const int64_t r = static_cast<int64_t>(first) + i;
        double *row = H + r * (r + 1) / 2 + first;
        const double *s = S + static_cast<int64_t>(i) * (i + 1) / 2;
        for (int32_t j = 0; j <= i; ++j) row[j] += alpha * s[j];
    }
}

int64_t qvaddInnerWorkSize(int64_t K, int64_t Kp, int64_t M, bool gacv) {
    if (K < 0 || Kp < 0 || M < 0) return -1;
    const __int128 k = K, kp = Kp, m = M;
    const __int128 tri = k * (k + 1) / 2;
    __int128 n = 3 * tri + 2 * k + (kp + tri) * (m + m * (m + 1) / 2);
    if (gacv) n += 2 * k;
    if (n > static_cast<__int128>(INT64_MAX)) return -1;
    return static_cast<int64_t>(n);
}

double qvaddPenaltySum(QVADDEngine *) { return qvMissing(); }

int32_t qvaddPenalizedHessian(QVADDEngine *, int32_t) { return 1; }

void qvaddPenalizedInverse(QVADDEngine *, int32_t) {}

QVStatus qvaddCovariance(QVADDEngine *) { return QVADD_STATUS_NOT_BUILT; }
