// The AVX-512F forms of the packed block update and the block axpy (see packed_block.h).
//
// The block update: a_ij = fma(f_ri, x_rj, a_ij) for r = 0, 1, ... in order, j <= i, with
// f_ri = w_r x_ri. The rows of A go in bands of eight (rows b0 .. b0 + 7, b0 a multiple of
// 8, the last band shorter); a band spans registers of eight columns 0 .. b0 + 7, the last of
// which holds the band's diagonal block. A tile of the band's rows by a few of its registers
// (at most kTileAcc accumulators) stays in registers while the block's rows stream past once,
// so each element of A is read and written once a block. In the diagonal register row k of
// the band takes lanes 0 .. k only: its loads, products and stores are masked, so no lane past
// a row's diagonal or past column n - 1 is read, computed or written.
#include <immintrin.h>

#include "linalg/packed_block.h"

namespace {

#define QVPB_WIDE __attribute__((target("avx512f")))

constexpr int kLanes = 8;
constexpr int kBand = 8;
// Accumulators of a tile: with its column registers and a broadcast they fit the 32 registers.
constexpr int kTileAcc = 24;
constexpr int kMaxRegs = 6;
// Registers of the block axpy's column panels.
constexpr int kAxpyRegs = 8;

inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

// The first len lanes (all eight from len 8 on, none at len 0 or below).
QVPB_WIDE inline __mmask8 firstLanes(int32_t len) {
    if (len >= kLanes) return static_cast<__mmask8>(0xFF);
    if (len <= 0) return static_cast<__mmask8>(0);
    return static_cast<__mmask8>((1u << len) - 1u);
}

// Rows b0 .. b0 + R - 1 of A over the C registers at columns j0, j0 + 8, ...; when diag is
// set the last register is the band's diagonal register (its column is b0).
template <int R, int C>
QVPB_WIDE __attribute__((always_inline)) inline void
tile(const double *__restrict X, int64_t ldx, int32_t rows, int32_t n, const double *__restrict F,
     double *__restrict A, int32_t b0, int32_t j0, bool diag) {
    constexpr int L = C - 1; // the last register
    const int32_t last = j0 + kLanes * L;
    double *a[R];
    __mmask8 m[R];
    __m512d acc[R][C];
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) {
        a[k] = A + rowStart(b0 + k);
        m[k] = diag ? firstLanes(k + 1) : static_cast<__mmask8>(0xFF);
#pragma GCC unroll 8
        for (int c = 0; c < L; ++c) acc[k][c] = _mm512_loadu_pd(a[k] + j0 + kLanes * c);
        acc[k][L] = _mm512_maskz_loadu_pd(m[k], a[k] + last);
    }
    // The columns of X the last register reads: the band's own (R of them) on the diagonal.
    const __mmask8 xm = diag ? firstLanes(R) : static_cast<__mmask8>(0xFF);
    for (int32_t r = 0; r < rows; ++r) {
        const double *x = X + r * ldx + j0;
        const double *f = F + static_cast<int64_t>(r) * n + b0;
        __m512d xv[C];
#pragma GCC unroll 8
        for (int c = 0; c < L; ++c) xv[c] = _mm512_loadu_pd(x + kLanes * c);
        xv[L] = _mm512_maskz_loadu_pd(xm, x + kLanes * L);
#pragma GCC unroll 8
        for (int k = 0; k < R; ++k) {
            const __m512d fk = _mm512_set1_pd(f[k]);
#pragma GCC unroll 8
            for (int c = 0; c < L; ++c) acc[k][c] = _mm512_fmadd_pd(fk, xv[c], acc[k][c]);
            acc[k][L] = _mm512_mask3_fmadd_pd(fk, xv[L], acc[k][L], xm);
        }
    }
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) {
#pragma GCC unroll 8
        for (int c = 0; c < L; ++c) _mm512_storeu_pd(a[k] + j0 + kLanes * c, acc[k][c]);
        _mm512_mask_storeu_pd(a[k] + last, m[k], acc[k][L]);
    }
}

// The first two bands in one tile: rows 0 .. 7 over the register at column 0 (their diagonal
// register) and rows 8 .. 8 + R - 1 over the registers at columns 0 and 8 (the second their
// diagonal register): 8 + 2 R accumulators, where each band alone would have too few to hide
// the latency of the sums.
template <int R>
QVPB_WIDE __attribute__((always_inline)) inline void
lowTile(const double *__restrict X, int64_t ldx, int32_t rows, int32_t n,
        const double *__restrict F, double *__restrict A) {
    double *a0[kBand], *a1[R];
    __m512d acc0[kBand], acc1[R][2];
#pragma GCC unroll 8
    for (int k = 0; k < kBand; ++k) {
        a0[k] = A + rowStart(k);
        acc0[k] = _mm512_maskz_loadu_pd(firstLanes(k + 1), a0[k]);
    }
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) {
        a1[k] = A + rowStart(kBand + k);
        acc1[k][0] = _mm512_loadu_pd(a1[k]);
        acc1[k][1] = _mm512_maskz_loadu_pd(firstLanes(k + 1), a1[k] + kLanes);
    }
    const __mmask8 xm = firstLanes(R);
    for (int32_t r = 0; r < rows; ++r) {
        const double *x = X + r * ldx;
        const double *f = F + static_cast<int64_t>(r) * n;
        const __m512d x0 = _mm512_loadu_pd(x);
        const __m512d x1 = _mm512_maskz_loadu_pd(xm, x + kLanes);
#pragma GCC unroll 8
        for (int k = 0; k < kBand; ++k)
            acc0[k] = _mm512_fmadd_pd(_mm512_set1_pd(f[k]), x0, acc0[k]);
#pragma GCC unroll 8
        for (int k = 0; k < R; ++k) {
            const __m512d fk = _mm512_set1_pd(f[kBand + k]);
            acc1[k][0] = _mm512_fmadd_pd(fk, x0, acc1[k][0]);
            acc1[k][1] = _mm512_mask3_fmadd_pd(fk, x1, acc1[k][1], xm);
        }
    }
#pragma GCC unroll 8
    for (int k = 0; k < kBand; ++k) _mm512_mask_storeu_pd(a0[k], firstLanes(k + 1), acc0[k]);
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) {
        _mm512_storeu_pd(a1[k], acc1[k][0]);
        _mm512_mask_storeu_pd(a1[k] + kLanes, firstLanes(k + 1), acc1[k][1]);
    }
}

// A band of R rows from b0: its b0 / 8 + 1 registers in tiles of near-equal width, each at
// most kTileAcc / R (and kMaxRegs) registers wide.
template <int R>
QVPB_WIDE __attribute__((always_inline)) inline void band(const double *X, int64_t ldx,
                                                          int32_t rows, int32_t n, const double *F,
                                                          double *A, int32_t b0) {
    constexpr int kWide = kTileAcc / R < kMaxRegs ? kTileAcc / R : kMaxRegs;
    const int32_t regs = b0 / kLanes + 1;
    const int32_t tiles = (regs + kWide - 1) / kWide;
    int32_t done = 0;
    for (int32_t t = 0; t < tiles; ++t) {
        const int32_t c = (regs - done + (tiles - t) - 1) / (tiles - t);
        const int32_t j0 = kLanes * done;
        const bool diag = done + c == regs;
        switch (c) {
        case 1: tile<R, 1>(X, ldx, rows, n, F, A, b0, j0, diag); break;
        case 2: tile<R, 2>(X, ldx, rows, n, F, A, b0, j0, diag); break;
        case 3: tile<R, 3>(X, ldx, rows, n, F, A, b0, j0, diag); break;
        case 4:
            if constexpr (kWide >= 4) tile<R, 4>(X, ldx, rows, n, F, A, b0, j0, diag);
            break;
        case 5:
            if constexpr (kWide >= 5) tile<R, 5>(X, ldx, rows, n, F, A, b0, j0, diag);
            break;
        default:
            if constexpr (kWide >= 6) tile<R, 6>(X, ldx, rows, n, F, A, b0, j0, diag);
            break;
        }
        done += c;
    }
}

// y over the C registers from column j0 (the last masked at column n): y_j = y_j + a_r x_rj
// for the rows in order, the product and the sum rounded apart as in the other forms (a
// Hessian pass's gradient is then the gradient pass's, to the bit).
template <int C>
QVPB_WIDE __attribute__((always_inline)) inline void
axpyPanel(double *__restrict y, const double *__restrict X, int64_t ldx, int32_t rows, int32_t n,
          const double *__restrict a, int32_t j0) {
    constexpr int L = C - 1;
    const int32_t last = j0 + kLanes * L;
    const __mmask8 m = firstLanes(n - last);
    __m512d acc[C];
#pragma GCC unroll 8
    for (int c = 0; c < L; ++c) acc[c] = _mm512_loadu_pd(y + j0 + kLanes * c);
    acc[L] = _mm512_maskz_loadu_pd(m, y + last);
    for (int32_t r = 0; r < rows; ++r) {
        const double *x = X + r * ldx + j0;
        const __m512d ar = _mm512_set1_pd(a[r]);
#pragma GCC unroll 8
        for (int c = 0; c < L; ++c)
            acc[c] = _mm512_add_pd(acc[c], _mm512_mul_pd(ar, _mm512_loadu_pd(x + kLanes * c)));
        acc[L] = _mm512_mask_add_pd(
            acc[L], m, acc[L],
            _mm512_maskz_mul_pd(m, ar, _mm512_maskz_loadu_pd(m, x + kLanes * L)));
    }
#pragma GCC unroll 8
    for (int c = 0; c < L; ++c) _mm512_storeu_pd(y + j0 + kLanes * c, acc[c]);
    _mm512_mask_storeu_pd(y + last, m, acc[L]);
}

} // namespace

namespace qvpacked {

bool cpuHasAvx512() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return has;
}

QVPB_WIDE __attribute__((noinline)) void blockRowsAvx512(const double *X, int64_t ldx, int32_t rows,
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
            const __mmask8 m = firstLanes(n - k);
            _mm512_mask_storeu_pd(f + k, m,
                                  _mm512_maskz_mul_pd(m, vw, _mm512_maskz_loadu_pd(m, x + k)));
        }
    }
    int32_t b0 = 0;
    if (n > kBand) {
        switch (n - kBand < kBand ? n - kBand : kBand) {
        case 1: lowTile<1>(X, ldx, rows, n, F, A); break;
        case 2: lowTile<2>(X, ldx, rows, n, F, A); break;
        case 3: lowTile<3>(X, ldx, rows, n, F, A); break;
        case 4: lowTile<4>(X, ldx, rows, n, F, A); break;
        case 5: lowTile<5>(X, ldx, rows, n, F, A); break;
        case 6: lowTile<6>(X, ldx, rows, n, F, A); break;
        case 7: lowTile<7>(X, ldx, rows, n, F, A); break;
        default: lowTile<kBand>(X, ldx, rows, n, F, A); break;
        }
        b0 = 2 * kBand;
    }
    for (; b0 < n; b0 += kBand) {
        switch (n - b0 < kBand ? n - b0 : kBand) {
        case 1: band<1>(X, ldx, rows, n, F, A, b0); break;
        case 2: band<2>(X, ldx, rows, n, F, A, b0); break;
        case 3: band<3>(X, ldx, rows, n, F, A, b0); break;
        case 4: band<4>(X, ldx, rows, n, F, A, b0); break;
        case 5: band<5>(X, ldx, rows, n, F, A, b0); break;
        case 6: band<6>(X, ldx, rows, n, F, A, b0); break;
        case 7: band<7>(X, ldx, rows, n, F, A, b0); break;
        default: band<kBand>(X, ldx, rows, n, F, A, b0); break;
        }
    }
}

QVPB_WIDE __attribute__((noinline)) void axpyRowsAvx512(double *y, const double *X, int64_t ldx,
                                                        int32_t rows, int32_t n, const double *a) {
    for (int32_t j0 = 0; j0 < n; j0 += kLanes * kAxpyRegs) {
        const int32_t regs = (n - j0 + kLanes - 1) / kLanes;
        switch (regs < kAxpyRegs ? regs : kAxpyRegs) {
        case 1: axpyPanel<1>(y, X, ldx, rows, n, a, j0); break;
        case 2: axpyPanel<2>(y, X, ldx, rows, n, a, j0); break;
        case 3: axpyPanel<3>(y, X, ldx, rows, n, a, j0); break;
        case 4: axpyPanel<4>(y, X, ldx, rows, n, a, j0); break;
        case 5: axpyPanel<5>(y, X, ldx, rows, n, a, j0); break;
        case 6: axpyPanel<6>(y, X, ldx, rows, n, a, j0); break;
        case 7: axpyPanel<7>(y, X, ldx, rows, n, a, j0); break;
        default: axpyPanel<kAxpyRegs>(y, X, ldx, rows, n, a, j0); break;
        }
    }
}

} // namespace qvpacked
