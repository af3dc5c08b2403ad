#include "linalg/dense_blas.h"

#include "linalg/packed_simd.h"

namespace qvdense {

std::mutex &blasLock() {
    static std::mutex lock;
    return lock;
}

namespace {

using qvpacked::V4;

// No vector value crosses a function boundary (the ABI differs with and without AVX).
#define QVDENSE_MADD(acc, p, xv)                                                                   \
    do {                                                                                           \
        V4 a_;                                                                                     \
        QVPACKED_LOAD4(a_, (p));                                                                   \
        (acc) += a_ * (xv);                                                                        \
    } while (0)
#define QVDENSE_LANES(out, s, t)                                                                   \
    do {                                                                                           \
        const V4 u_ = (s) + (t);                                                                   \
        (out) = (u_[0] + u_[1]) + (u_[2] + u_[3]);                                                 \
    } while (0)

// Column j of y: lanes i mod 8 summed apart, then the tail in order.
__attribute__((always_inline)) inline void gemvTransBody(int32_t n, int32_t k, const double *a,
                                                         int64_t lda, const double *x, double *y) {
    const int32_t n8 = n & ~7;
    int32_t j = 0;
    for (; j + 4 <= k; j += 4) {
        const double *a0 = a + j * lda, *a1 = a0 + lda, *a2 = a1 + lda, *a3 = a2 + lda;
        V4 s0 = {0, 0, 0, 0}, t0 = s0, s1 = s0, t1 = s0, s2 = s0, t2 = s0, s3 = s0, t3 = s0;
        for (int32_t i = 0; i < n8; i += 8) {
            V4 xa, xb;
            QVPACKED_LOAD4(xa, x + i);
            QVPACKED_LOAD4(xb, x + i + 4);
            QVDENSE_MADD(s0, a0 + i, xa);
            QVDENSE_MADD(t0, a0 + i + 4, xb);
            QVDENSE_MADD(s1, a1 + i, xa);
            QVDENSE_MADD(t1, a1 + i + 4, xb);
            QVDENSE_MADD(s2, a2 + i, xa);
            QVDENSE_MADD(t2, a2 + i + 4, xb);
            QVDENSE_MADD(s3, a3 + i, xa);
            QVDENSE_MADD(t3, a3 + i + 4, xb);
        }
        double y0, y1, y2, y3;
        QVDENSE_LANES(y0, s0, t0);
        QVDENSE_LANES(y1, s1, t1);
        QVDENSE_LANES(y2, s2, t2);
        QVDENSE_LANES(y3, s3, t3);
        for (int32_t i = n8; i < n; ++i) {
            const double xi = x[i];
            y0 += a0[i] * xi;
            y1 += a1[i] * xi;
            y2 += a2[i] * xi;
            y3 += a3[i] * xi;
        }
        y[j] = y0;
        y[j + 1] = y1;
        y[j + 2] = y2;
        y[j + 3] = y3;
    }
    for (; j < k; ++j) {
        const double *aj = a + j * lda;
        V4 s = {0, 0, 0, 0}, t = s;
        for (int32_t i = 0; i < n8; i += 8) {
            V4 xa, xb;
            QVPACKED_LOAD4(xa, x + i);
            QVPACKED_LOAD4(xb, x + i + 4);
            QVDENSE_MADD(s, aj + i, xa);
            QVDENSE_MADD(t, aj + i + 4, xb);
        }
        double v;
        QVDENSE_LANES(v, s, t);
        for (int32_t i = n8; i < n; ++i) v += aj[i] * x[i];
        y[j] = v;
    }
}

__attribute__((noinline, target("avx2"))) void
gemvTransAvx2(int32_t n, int32_t k, const double *a, int64_t lda, const double *x, double *y) {
    gemvTransBody(n, k, a, lda, x, y);
}

__attribute__((noinline)) void gemvTransBase(int32_t n, int32_t k, const double *a, int64_t lda,
                                             const double *x, double *y) {
    gemvTransBody(n, k, a, lda, x, y);
}

} // namespace

void gemvTransLocal(int32_t n, int32_t k, const double *a, int64_t lda, const double *x,
                    double *y) {
    if (qvpacked::cpuHasAvx2())
        gemvTransAvx2(n, k, a, lda, x, y);
    else
        gemvTransBase(n, k, a, lda, x, y);
}

} // namespace qvdense
