// Row updates of the packed kernels and the sweep, written over GCC vector types so that
// they run four doubles at a time (two SSE2 registers, or one AVX register in the variants
// built for processors that have AVX2). Each element is updated by the same two roundings
// whatever the width, so every variant gives the same bits.
//
// The variant is chosen by an ordinary run-time test (cpuHasAvx2), not by an ifunc
// resolver: resolvers run before the sanitizer runtimes are up.
#ifndef QVADD_LINALG_PACKED_SIMD_H
#define QVADD_LINALG_PACKED_SIMD_H

#include <cstdint>
#include <cstring>

namespace qvpacked {

typedef double V4 __attribute__((vector_size(32)));

// True when the processor runs AVX2 code; tested once.
inline bool cpuHasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// Four doubles through memory: no vector value crosses a function boundary.
#define QVPACKED_LOAD4(v, p)  std::memcpy(&(v), (p), sizeof(V4))
#define QVPACKED_STORE4(p, v) std::memcpy((p), &(v), sizeof(V4))

// y[j] += f x[j] for j < len.
__attribute__((always_inline)) inline void
rowAddScaled(double *__restrict y, const double *__restrict x, double f, int32_t len) {
    const V4 vf = {f, f, f, f};
    int32_t j = 0;
    for (; j + 8 <= len; j += 8) {
        V4 a, b, c, d;
        QVPACKED_LOAD4(a, y + j);
        QVPACKED_LOAD4(b, y + j + 4);
        QVPACKED_LOAD4(c, x + j);
        QVPACKED_LOAD4(d, x + j + 4);
        a = a + vf * c;
        b = b + vf * d;
        QVPACKED_STORE4(y + j, a);
        QVPACKED_STORE4(y + j + 4, b);
    }
    if (j + 4 <= len) {
        V4 a, c;
        QVPACKED_LOAD4(a, y + j);
        QVPACKED_LOAD4(c, x + j);
        a = a + vf * c;
        QVPACKED_STORE4(y + j, a);
        j += 4;
    }
    for (; j < len; ++j) y[j] += f * x[j];
}

// y[j] -= m x[j] for j < len.
__attribute__((always_inline)) inline void
rowSubScaled(double *__restrict y, const double *__restrict x, double m, int32_t len) {
    const V4 vm = {m, m, m, m};
    int32_t j = 0;
    for (; j + 8 <= len; j += 8) {
        V4 a, b, c, d;
        QVPACKED_LOAD4(a, y + j);
        QVPACKED_LOAD4(b, y + j + 4);
        QVPACKED_LOAD4(c, x + j);
        QVPACKED_LOAD4(d, x + j + 4);
        a = a - vm * c;
        b = b - vm * d;
        QVPACKED_STORE4(y + j, a);
        QVPACKED_STORE4(y + j + 4, b);
    }
    if (j + 4 <= len) {
        V4 a, c;
        QVPACKED_LOAD4(a, y + j);
        QVPACKED_LOAD4(c, x + j);
        a = a - vm * c;
        QVPACKED_STORE4(y + j, a);
        j += 4;
    }
    for (; j < len; ++j) y[j] -= m * x[j];
}

// y_j += a_r x_rj for r < rows in order, j < n: sixteen columns at a time held in registers.
__attribute__((always_inline)) inline void axpyBlockBody(double *__restrict y,
                                                         const double *__restrict X, int64_t ldx,
                                                         int32_t rows, int32_t n,
                                                         const double *__restrict a) {
    int32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        V4 c0, c1, c2, c3;
        QVPACKED_LOAD4(c0, y + j);
        QVPACKED_LOAD4(c1, y + j + 4);
        QVPACKED_LOAD4(c2, y + j + 8);
        QVPACKED_LOAD4(c3, y + j + 12);
        for (int32_t r = 0; r < rows; ++r) {
            const double *x = X + r * ldx + j;
            const V4 f = {a[r], a[r], a[r], a[r]};
            V4 x0, x1, x2, x3;
            QVPACKED_LOAD4(x0, x);
            QVPACKED_LOAD4(x1, x + 4);
            QVPACKED_LOAD4(x2, x + 8);
            QVPACKED_LOAD4(x3, x + 12);
            c0 = c0 + f * x0;
            c1 = c1 + f * x1;
            c2 = c2 + f * x2;
            c3 = c3 + f * x3;
        }
        QVPACKED_STORE4(y + j, c0);
        QVPACKED_STORE4(y + j + 4, c1);
        QVPACKED_STORE4(y + j + 8, c2);
        QVPACKED_STORE4(y + j + 12, c3);
    }
    for (; j + 4 <= n; j += 4) {
        V4 c;
        QVPACKED_LOAD4(c, y + j);
        for (int32_t r = 0; r < rows; ++r) {
            const V4 f = {a[r], a[r], a[r], a[r]};
            V4 x;
            QVPACKED_LOAD4(x, X + r * ldx + j);
            c = c + f * x;
        }
        QVPACKED_STORE4(y + j, c);
    }
    for (; j < n; ++j) {
        double c = y[j];
        for (int32_t r = 0; r < rows; ++r) c = c + a[r] * X[r * ldx + j];
        y[j] = c;
    }
}

} // namespace qvpacked

#endif
