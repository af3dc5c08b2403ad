// Column sums of the tabulated Tweedie density in two builds: SSE2 (2 lanes) and AVX2
// (4 lanes). Every column is an independent lane: its even rows and its odd rows are each
// accumulated in row order with a multiply followed by an add, and the two partial sums are
// added last. Both builds follow exactly this order, and neither the baseline nor the avx2
// target offers fused multiply-add (the project compiles in ISO mode, without contraction), so
// the two builds give identical bits.
#include <immintrin.h>

#include <cstdint>

#include "tw_tabulated.h"

void twColumnSumsSse2(const double *block, int32_t nRows, int32_t nCols, const double *m,
                      double *acc) {
    const int32_t nVec = nCols / 2;
    double partial[2][16];
    for (int32_t parity = 0; parity < 2; ++parity) {
        __m128d s[8];
        for (int32_t c = 0; c < nVec; ++c) s[c] = _mm_setzero_pd();
        double last = 0.0;
        for (int32_t j = parity; j < nRows; j += 2) {
            const double *row = block + j * nCols;
            const __m128d mj = _mm_set1_pd(m[j]);
            for (int32_t c = 0; c < nVec; ++c)
                s[c] = _mm_add_pd(s[c], _mm_mul_pd(mj, _mm_loadu_pd(row + 2 * c)));
            if (nCols & 1) last = last + m[j] * row[nCols - 1];
        }
        for (int32_t c = 0; c < nVec; ++c) _mm_storeu_pd(partial[parity] + 2 * c, s[c]);
        if (nCols & 1) partial[parity][nCols - 1] = last;
    }
    for (int32_t i = 0; i < nCols; ++i) acc[i] = partial[0][i] + partial[1][i];
}

__attribute__((target("avx2"))) void twColumnSumsAvx2(const double *block, int32_t nRows,
                                                      int32_t nCols, const double *m, double *acc) {
    __m256d even[4], odd[4];
    const int32_t nVec = nCols / 4;
    const int32_t rest = nCols - 4 * nVec;
    for (int32_t c = 0; c < nVec; ++c) even[c] = odd[c] = _mm256_setzero_pd();
    double re[3] = {0.0, 0.0, 0.0}, ro[3] = {0.0, 0.0, 0.0};
    int32_t j = 0;
    for (; j + 1 < nRows; j += 2) {
        const double *row0 = block + j * nCols;
        const double *row1 = row0 + nCols;
        const __m256d m0 = _mm256_set1_pd(m[j]);
        const __m256d m1 = _mm256_set1_pd(m[j + 1]);
        for (int32_t c = 0; c < nVec; ++c) {
            even[c] = _mm256_add_pd(even[c], _mm256_mul_pd(m0, _mm256_loadu_pd(row0 + 4 * c)));
            odd[c] = _mm256_add_pd(odd[c], _mm256_mul_pd(m1, _mm256_loadu_pd(row1 + 4 * c)));
        }
        for (int32_t k = 0; k < rest; ++k) {
            re[k] = re[k] + m[j] * row0[4 * nVec + k];
            ro[k] = ro[k] + m[j + 1] * row1[4 * nVec + k];
        }
    }
    if (j < nRows) { // an odd number of rows: the last one is even
        const double *row0 = block + j * nCols;
        const __m256d m0 = _mm256_set1_pd(m[j]);
        for (int32_t c = 0; c < nVec; ++c)
            even[c] = _mm256_add_pd(even[c], _mm256_mul_pd(m0, _mm256_loadu_pd(row0 + 4 * c)));
        for (int32_t k = 0; k < rest; ++k) re[k] = re[k] + m[j] * row0[4 * nVec + k];
    }
    for (int32_t c = 0; c < nVec; ++c)
        _mm256_storeu_pd(acc + 4 * c, _mm256_add_pd(even[c], odd[c]));
    for (int32_t k = 0; k < rest; ++k) acc[4 * nVec + k] = re[k] + ro[k];
}

bool twTabulatedHasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
