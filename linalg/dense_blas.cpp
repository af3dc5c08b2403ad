/*
 * Computes products of a transposed column-major matrix with vectors, y[j] = sum over i of a[i + j
 * lda] x[i], on the calling thread. gemvTransLocal does this for one vector in a single call. The
 * block pair does it for many vectors stored as rows: gemvTransLocalBlockAcc adds successive
 * chunks of entries into accumulators owned by the caller, and gemvTransLocalBlockEnd folds those
 * and adds the tail. Both routes keep eight partial sums per column and fold them in the same
 * order, so chunking leaves the order of additions unchanged. A CPU check picks the AVX2 or the
 * baseline build of each kernel.
 */
#include "dense_blas.h"

#include "packed_simd.h"

namespace qvdense {

// The mutex is constructed on the first call, which C++ makes safe when threads race to it, and
// every caller gets the same one. The kernels below do not take it.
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
// Folds eight lane sums into one double in a fixed order. With s = {1, 2, 3, 4} and t = {5, 6, 7,
// 8}, u_ is {6, 8, 10, 12} and the result is 14 + 22 = 36. Floating-point addition is not
// associative, so another order could change the last bits.
#define QVDENSE_LANES(out, s, t)                                                                   \
    do {                                                                                           \
        const V4 u_ = (s) + (t);                                                                   \
        (out) = (u_[0] + u_[1]) + (u_[2] + u_[3]);                                                 \
    } while (0)

// Column j of y: lanes i mod 8 summed apart, then the tail in order.
__attribute__((always_inline)) inline void gemvTransBody(int32_t n, int32_t k, const double *a,
                                                         int64_t lda, const double *x, double *y) {
    // Rounds n down to a multiple of 8: n = 21 gives 16, leaving entries 16 to 20 for the tail
    // loops.
    const int32_t n8 = n & ~7;
    int32_t j = 0;
    // Four columns share each load of x. With k = 6, columns 0 to 3 go here and 4 and 5 go to the
    // single-column loop.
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
        // The tail joins only after the lanes are folded, as in gemvTransLocalBlockEnd; moving it
        // earlier would change the rounding.
        for (int32_t i = n8; i < n; ++i) {
            const double xi = x[i];
            y0 += a0[i] * xi;
            y1 += a1[i] * xi;
            y2 += a2[i] * xi;
            y3 += a3[i] * xi;
        }
        // y is overwritten, not added to; for n = 0 it receives zeros.
        y[j] = y0;
        y[j + 1] = y1;
        y[j + 2] = y2;
        y[j + 3] = y3;
    }
    // Leftover columns repeat the same sequence of additions, so a column's sum does not depend on
    // which loop handles it.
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

// The always_inline body is compiled again here with AVX2 enabled, so this may run only after
// cpuHasAvx2 has said yes.
__attribute__((noinline, target("avx2"))) void
gemvTransAvx2(int32_t n, int32_t k, const double *a, int64_t lda, const double *x, double *y) {
    gemvTransBody(n, k, a, lda, x, y);
}

__attribute__((noinline)) void gemvTransBase(int32_t n, int32_t k, const double *a, int64_t lda,
                                             const double *x, double *y) {
    gemvTransBody(n, k, a, lda, x, y);
}

// Knots [0, c) of gemvTransLocal for many rows at once: for row r and column j the lanes
// i mod 8 of the column's sums continue in acc[(r k + j) 8 ..], two rows by three columns at
// a time so that each loaded entry serves two or three products.
__attribute__((always_inline)) inline void blockAccBody(int32_t c, int32_t k,
                                                        const double *__restrict a, int64_t lda,
                                                        const double *__restrict x, int64_t ldx,
                                                        int32_t rows, double *__restrict acc) {
    // Handles one row and one column, for whatever the two-by-three kernel leaves over. The cast
    // makes the accumulator index 64-bit before r * k can overflow. acc must not overlap a or x,
    // because the pointers are declared __restrict.
    const auto one = [&](int32_t r, int32_t j) {
        double *q = acc + (static_cast<int64_t>(r) * k + j) * 8;
        const double *aj = a + j * lda, *xr = x + r * ldx;
        V4 s, t;
        QVPACKED_LOAD4(s, q);
        QVPACKED_LOAD4(t, q + 4);
        // Each step reads eight entries, so c must be a multiple of 8; c = 12 would read up to
        // entry 15.
        for (int32_t i = 0; i < c; i += 8) {
            V4 xa, xb;
            QVPACKED_LOAD4(xa, xr + i);
            QVPACKED_LOAD4(xb, xr + i + 4);
            QVDENSE_MADD(s, aj + i, xa);
            QVDENSE_MADD(t, aj + i + 4, xb);
        }
        QVPACKED_STORE4(q, s);
        QVPACKED_STORE4(q + 4, t);
    };
    int32_t r = 0;
    for (; r + 2 <= rows; r += 2) {
        const double *x0 = x + r * ldx, *x1 = x0 + ldx;
        int32_t j = 0;
        for (; j + 3 <= k; j += 3) {
            const double *a0 = a + j * lda, *a1 = a0 + lda, *a2 = a1 + lda;
            // q1 is the same column's accumulators one row further on. With k = 6, r = 2 and j =
            // 3, q0 is at (12 + 3) * 8 = 120 and q1 at 168.
            double *q0 = acc + (static_cast<int64_t>(r) * k + j) * 8, *q1 = q0 + 8 * k;
            // The first digit is the row within the pair, the second the column; s holds lanes 0
            // to 3 and t lanes 4 to 7.
            V4 s00, t00, s01, t01, s02, t02, s10, t10, s11, t11, s12, t12;
            QVPACKED_LOAD4(s00, q0);
            QVPACKED_LOAD4(t00, q0 + 4);
            QVPACKED_LOAD4(s01, q0 + 8);
            QVPACKED_LOAD4(t01, q0 + 12);
            QVPACKED_LOAD4(s02, q0 + 16);
            QVPACKED_LOAD4(t02, q0 + 20);
            QVPACKED_LOAD4(s10, q1);
            QVPACKED_LOAD4(t10, q1 + 4);
            QVPACKED_LOAD4(s11, q1 + 8);
            QVPACKED_LOAD4(t11, q1 + 12);
            QVPACKED_LOAD4(s12, q1 + 16);
            QVPACKED_LOAD4(t12, q1 + 20);
            for (int32_t i = 0; i < c; i += 8) {
                V4 u0, v0, u1, v1, e;
                QVPACKED_LOAD4(u0, x0 + i);
                QVPACKED_LOAD4(u1, x1 + i);
                QVPACKED_LOAD4(e, a0 + i);
                s00 += e * u0;
                s10 += e * u1;
                QVPACKED_LOAD4(e, a1 + i);
                s01 += e * u0;
                s11 += e * u1;
                QVPACKED_LOAD4(e, a2 + i);
                s02 += e * u0;
                s12 += e * u1;
                QVPACKED_LOAD4(v0, x0 + i + 4);
                QVPACKED_LOAD4(v1, x1 + i + 4);
                QVPACKED_LOAD4(e, a0 + i + 4);
                t00 += e * v0;
                t10 += e * v1;
                QVPACKED_LOAD4(e, a1 + i + 4);
                t01 += e * v0;
                t11 += e * v1;
                QVPACKED_LOAD4(e, a2 + i + 4);
                t02 += e * v0;
                t12 += e * v1;
            }
            // The lanes go back unfolded so that the next chunk can continue them.
            QVPACKED_STORE4(q0, s00);
            QVPACKED_STORE4(q0 + 4, t00);
            QVPACKED_STORE4(q0 + 8, s01);
            QVPACKED_STORE4(q0 + 12, t01);
            QVPACKED_STORE4(q0 + 16, s02);
            QVPACKED_STORE4(q0 + 20, t02);
            QVPACKED_STORE4(q1, s10);
            QVPACKED_STORE4(q1 + 4, t10);
            QVPACKED_STORE4(q1 + 8, s11);
            QVPACKED_STORE4(q1 + 12, t11);
            QVPACKED_STORE4(q1 + 16, s12);
            QVPACKED_STORE4(q1 + 20, t12);
        }
        // With k = 5 and rows = 3, columns 3 and 4 of the row pair come here, and row 2 is done
        // wholly by the last loop.
        for (; j < k; ++j) {
            one(r, j);
            one(r + 1, j);
        }
    }
    for (; r < rows; ++r)
        for (int32_t j = 0; j < k; ++j) one(r, j);
}

__attribute__((noinline, target("avx2"))) void blockAccAvx2(int32_t c, int32_t k, const double *a,
                                                            int64_t lda, const double *x,
                                                            int64_t ldx, int32_t rows,
                                                            double *acc) {
    blockAccBody(c, k, a, lda, x, ldx, rows, acc);
}

__attribute__((noinline)) void blockAccBase(int32_t c, int32_t k, const double *a, int64_t lda,
                                            const double *x, int64_t ldx, int32_t rows,
                                            double *acc) {
    blockAccBody(c, k, a, lda, x, ldx, rows, acc);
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

namespace qvdense {

void gemvTransLocalBlockAcc(int32_t c, int32_t k, const double *a, int64_t lda, const double *x,
                            int64_t ldx, int32_t rows, double *acc) {
    // An empty chunk leaves acc untouched. Nothing here clears acc, so the caller must zero its
    // rows * k * 8 doubles before the first chunk.
    if (c <= 0 || k <= 0 || rows <= 0) return;
    if (qvpacked::cpuHasAvx2())
        blockAccAvx2(c, k, a, lda, x, ldx, rows, acc);
    else
        blockAccBase(c, k, a, lda, x, ldx, rows, acc);
}

// Here a and x point at the first tail entry, not at entry 0. For n = 21, chunks covering 16
// entries are followed by this call with a + 16, x + 16 and tail = 5.
void gemvTransLocalBlockEnd(int32_t tail, int32_t k, const double *a, int64_t lda, const double *x,
                            int64_t ldx, int32_t rows, const double *acc, double *y, int64_t ldy) {
    for (int32_t r = 0; r < rows; ++r) {
        const double *xr = x + r * ldx;
        for (int32_t j = 0; j < k; ++j) {
            const double *q = acc + (static_cast<int64_t>(r) * k + j) * 8;
            V4 s, t;
            QVPACKED_LOAD4(s, q);
            QVPACKED_LOAD4(t, q + 4);
            double v;
            // Folding happens once, after the last chunk; folding per chunk would give a different
            // order of additions from gemvTransLocal.
            QVDENSE_LANES(v, s, t);
            const double *aj = a + j * lda;
            for (int32_t i = 0; i < tail; ++i) v += aj[i] * xr[i];
            // The k results of row r are contiguous, starting at y + r * ldy.
            y[r * ldy + j] = v;
        }
    }
}

} // namespace qvdense
