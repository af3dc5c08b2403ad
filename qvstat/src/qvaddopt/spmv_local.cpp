// The packed symmetric product y = alpha A x of the working model's criteria and traces, with
// the bits that the sequential OpenBLAS's dspmv gives on processors with AVX2 (its Haswell and
// Zen kernels), on every processor and without the BLAS lock: per column j, first the dot of
// column j above the diagonal with x[0..j) (blocks of 16 in four 4-lane accumulators of fused
// multiply-adds, the accumulators' halves added, then the four, then the two lanes; the rest
// one by one, multiplied and added apart), added to y[j] times alpha; then y[0..j] += alpha
// x[j] times column j (blocks of 16 fused, the rest apart).
//
// The AVX2 form uses the processor's fused multiply-add, the other std::fma lane by lane; the
// file is built without contraction (CMakeLists.txt), so nothing else is fused.
#include <immintrin.h>

#include <cmath>

#include "packed_simd.h"
#include "qvadd_inner.h"

namespace {

namespace wide {

__attribute__((target("avx2,fma"))) double dot(int32_t n, const double *x, const double *y) {
    const int32_t n1 = n & ~15;
    double s = 0.0;
    if (n1 > 0) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (int32_t i = 0; i < n1; i += 16) {
            a0 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i), a0);
            a1 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i + 4), _mm256_loadu_pd(y + i + 4), a1);
            a2 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i + 8), _mm256_loadu_pd(y + i + 8), a2);
            a3 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i + 12), _mm256_loadu_pd(y + i + 12), a3);
        }
        const __m128d h0 = _mm_add_pd(_mm256_castpd256_pd128(a0), _mm256_extractf128_pd(a0, 1));
        const __m128d h1 = _mm_add_pd(_mm256_castpd256_pd128(a1), _mm256_extractf128_pd(a1, 1));
        const __m128d h2 = _mm_add_pd(_mm256_castpd256_pd128(a2), _mm256_extractf128_pd(a2, 1));
        const __m128d h3 = _mm_add_pd(_mm256_castpd256_pd128(a3), _mm256_extractf128_pd(a3, 1));
        const __m128d h = _mm_add_pd(_mm_add_pd(h0, h1), _mm_add_pd(h2, h3));
        s = _mm_cvtsd_f64(_mm_hadd_pd(h, h));
    }
    for (int32_t i = n1; i < n; ++i) s = s + y[i] * x[i];
    return s;
}

__attribute__((target("avx2,fma"))) void axpy(int32_t n, double a, const double *x, double *y) {
    const int32_t n1 = n & ~15;
    const __m256d va = _mm256_set1_pd(a);
    for (int32_t i = 0; i < n1; i += 4)
        _mm256_storeu_pd(y + i,
                         _mm256_fmadd_pd(_mm256_loadu_pd(x + i), va, _mm256_loadu_pd(y + i)));
    for (int32_t i = n1; i < n; ++i) y[i] = y[i] + a * x[i];
}

} // namespace wide

namespace base {

double dot(int32_t n, const double *x, const double *y) {
    const int32_t n1 = n & ~15;
    double s = 0.0;
    if (n1 > 0) {
        double a[16] = {};
        for (int32_t i = 0; i < n1; i += 16)
            for (int32_t l = 0; l < 16; ++l) a[l] = std::fma(x[i + l], y[i + l], a[l]);
        // Accumulator k holds lanes 4k .. 4k + 3: its halves added, lane by lane.
        double h[4][2];
        for (int32_t k = 0; k < 4; ++k) {
            h[k][0] = a[4 * k] + a[4 * k + 2];
            h[k][1] = a[4 * k + 1] + a[4 * k + 3];
        }
        const double l0 = (h[0][0] + h[1][0]) + (h[2][0] + h[3][0]);
        const double l1 = (h[0][1] + h[1][1]) + (h[2][1] + h[3][1]);
        s = l0 + l1;
    }
    for (int32_t i = n1; i < n; ++i) s = s + y[i] * x[i];
    return s;
}

void axpy(int32_t n, double a, const double *x, double *y) {
    const int32_t n1 = n & ~15;
    for (int32_t i = 0; i < n1; ++i) y[i] = std::fma(x[i], a, y[i]);
    for (int32_t i = n1; i < n; ++i) y[i] = y[i] + a * x[i];
}

} // namespace base

template <double (*Dot)(int32_t, const double *, const double *),
          void (*Axpy)(int32_t, double, const double *, double *)>
void product(int32_t n, double alpha, const double *a, const double *x, double *y) {
    for (int32_t i = 0; i < n; ++i) y[i] = 0.0;
    for (int32_t j = 0; j < n; ++j) {
        if (j > 0) y[j] = y[j] + alpha * Dot(j, a, x);
        Axpy(j + 1, alpha * x[j], a, y);
        a += j + 1;
    }
}

} // namespace

void qvaddSpmvLocal(int32_t n, double alpha, const double *ap, const double *x, double *y,
                    bool portable) {
    if (n < 1) return;
    // cpuHasAvx2 has initialised the processor's feature flags.
    if (!portable && qvpacked::cpuHasAvx2() && __builtin_cpu_supports("fma") != 0)
        product<wide::dot, wide::axpy>(n, alpha, ap, x, y);
    else
        product<base::dot, base::axpy>(n, alpha, ap, x, y);
}
