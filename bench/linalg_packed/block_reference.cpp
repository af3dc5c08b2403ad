// The packed block update and the block axpy as they were before they took fused
// multiply-adds: one product and one sum an element a row (AVX-512F rows of A four at a time
// in up to five registers; the axpy sixteen columns at a time in AVX2). Built without
// contraction; kept as the benchmarks' reference only.
#include <immintrin.h>

#include <cstdint>

#include "block_reference.h"
#include "packed_simd.h"

namespace {

#define QVPB_WIDE __attribute__((target("avx512f")))

constexpr int kLanes = 8;
constexpr int kMaxChunks = 5;

inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

// The lanes of a register at column c that lie before column end.
QVPB_WIDE inline __mmask8 lanesBefore(int32_t c, int32_t end) {
    const int32_t len = end - c;
    if (len >= kLanes) return static_cast<__mmask8>(0xFF);
    if (len <= 0) return static_cast<__mmask8>(0);
    return static_cast<__mmask8>((1u << len) - 1u);
}

// Rows i .. i + R - 1 of A over columns j0 .. j0 + 8 NC - 1, each row to its diagonal (the
// group's last column is i + R - 1). Only the last register can pass the group's last column
// or a row's diagonal: with i a multiple of 4 when R = 4, it starts at or before column i.
// Its lanes past the group's last column are masked (neither read from X nor computed); its
// lanes past a row's diagonal but within the group start from zero, carry the mirrored
// products and are never stored, as in the four-lane form.
template <int R, int NC>
QVPB_WIDE __attribute__((always_inline)) inline void
panel(const double *__restrict X, int64_t ldx, int32_t rows, int32_t n, const double *__restrict F,
      double *__restrict A, int32_t i, int32_t j0) {
    constexpr int L = NC - 1; // the last register
    const int32_t last = j0 + kLanes * L;
    double *a[R];
    __m512d acc[R][NC];
#pragma GCC unroll 4
    for (int k = 0; k < R; ++k) {
        a[k] = A + rowStart(i + k);
#pragma GCC unroll 8
        for (int c = 0; c < L; ++c) acc[k][c] = _mm512_loadu_pd(a[k] + j0 + kLanes * c);
        acc[k][L] = _mm512_maskz_loadu_pd(lanesBefore(last, i + k + 1), a[k] + last);
    }
    const __mmask8 xm = lanesBefore(last, i + R);
    for (int32_t r = 0; r < rows; ++r) {
        const double *x = X + r * ldx + j0;
        const double *f = F + static_cast<int64_t>(r) * n + i;
        __m512d xv[NC];
#pragma GCC unroll 8
        for (int c = 0; c < L; ++c) xv[c] = _mm512_loadu_pd(x + kLanes * c);
        xv[L] = _mm512_maskz_loadu_pd(xm, x + kLanes * L);
#pragma GCC unroll 4
        for (int k = 0; k < R; ++k) {
            const __m512d fk = _mm512_set1_pd(f[k]);
#pragma GCC unroll 8
            for (int c = 0; c < L; ++c)
                acc[k][c] = _mm512_add_pd(acc[k][c], _mm512_mul_pd(fk, xv[c]));
            acc[k][L] =
                _mm512_mask_add_pd(acc[k][L], xm, acc[k][L], _mm512_maskz_mul_pd(xm, fk, xv[L]));
        }
    }
#pragma GCC unroll 4
    for (int k = 0; k < R; ++k) {
#pragma GCC unroll 8
        for (int c = 0; c < L; ++c) _mm512_storeu_pd(a[k] + j0 + kLanes * c, acc[k][c]);
        _mm512_mask_storeu_pd(a[k] + last, lanesBefore(last, i + k + 1), acc[k][L]);
    }
}

// Rows i .. i + R - 1 of A, all their columns: panels of up to kMaxChunks registers.
template <int R>
QVPB_WIDE __attribute__((always_inline)) inline void group(const double *X, int64_t ldx,
                                                           int32_t rows, int32_t n, const double *F,
                                                           double *A, int32_t i) {
    const int32_t end = i + R;
    for (int32_t j0 = 0; j0 < end; j0 += kLanes * kMaxChunks) {
        const int32_t chunks = (end - j0 + kLanes - 1) / kLanes;
        switch (chunks < kMaxChunks ? chunks : kMaxChunks) {
        case 1: panel<R, 1>(X, ldx, rows, n, F, A, i, j0); break;
        case 2: panel<R, 2>(X, ldx, rows, n, F, A, i, j0); break;
        case 3: panel<R, 3>(X, ldx, rows, n, F, A, i, j0); break;
        case 4: panel<R, 4>(X, ldx, rows, n, F, A, i, j0); break;
        default: panel<R, kMaxChunks>(X, ldx, rows, n, F, A, i, j0); break;
        }
    }
}

} // namespace

namespace qvbenchref {

QVPB_WIDE __attribute__((noinline)) void blockRows(const double *X, int64_t ldx, int32_t rows,
                                                   int32_t n, const double *w, double *F,
                                                   double *A) {
    for (int32_t r = 0; r < rows; ++r) {
        const double *x = X + r * ldx;
        double *f = F + static_cast<int64_t>(r) * n;
        const __m512d vw = _mm512_set1_pd(w[r]);
        int32_t k = 0;
        for (; k + kLanes <= n; k += kLanes)
            _mm512_storeu_pd(f + k, _mm512_mul_pd(vw, _mm512_loadu_pd(x + k)));
        if (k < n) {
            const __mmask8 m = lanesBefore(k, n);
            _mm512_mask_storeu_pd(f + k, m,
                                  _mm512_maskz_mul_pd(m, vw, _mm512_maskz_loadu_pd(m, x + k)));
        }
    }
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) group<4>(X, ldx, rows, n, F, A, i);
    for (; i < n; ++i) group<1>(X, ldx, rows, n, F, A, i);
}

__attribute__((noinline, target("avx2"))) void axpyRows(double *y, const double *X, int64_t ldx,
                                                        int32_t rows, int32_t n, const double *a) {
    qvpacked::axpyBlockBody(y, X, ldx, rows, n, a);
}

} // namespace qvbenchref
