// Dot products of one vector with several rows: matDot's sums, four rows at a time where
// AVX2 runs, so that the rows share the loads of the vector and their sums overlap.
#include "packed_simd.h"
#include "qvmat_packed.h"

namespace {

using qvpacked::V4;

// Four rows against y: each row's lanes and tail as dotAvx2 takes them (lane j the products
// k = j mod 4 in order, the tail into lane 0, the lanes joined the same way): the same bits.
__attribute__((noinline, target("avx2"))) void dotRows4Avx2(const double *const *x, const double *y,
                                                            int64_t n, double *out) {
    V4 s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
    const double *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        V4 b, a0, a1, a2, a3;
        QVPACKED_LOAD4(b, y + k);
        QVPACKED_LOAD4(a0, x0 + k);
        QVPACKED_LOAD4(a1, x1 + k);
        QVPACKED_LOAD4(a2, x2 + k);
        QVPACKED_LOAD4(a3, x3 + k);
        s0 = s0 + a0 * b;
        s1 = s1 + a1 * b;
        s2 = s2 + a2 * b;
        s3 = s3 + a3 * b;
    }
    const V4 *s[4] = {&s0, &s1, &s2, &s3};
    for (int r = 0; r < 4; ++r) {
        const V4 &v = *s[r];
        double t = v[0];
        for (int64_t j = k; j < n; ++j) t += x[r][j] * y[j];
        out[r] = (t + v[1]) + (v[2] + v[3]);
    }
}

} // namespace

void matDotRows(const double *const *x, const double *y, int64_t n, int32_t count, double *out) {
    int32_t i = 0;
    // matDot takes AVX2 from 16 elements on; below, or without it, its own loop.
    if (n >= 16 && qvpacked::cpuHasAvx2())
        for (; i + 4 <= count; i += 4) dotRows4Avx2(x + i, y, n, out + i);
    for (; i < count; ++i) out[i] = matDot(x[i], y, n);
}
