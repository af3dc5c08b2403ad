// Vector kernels and kernels on packed symmetric matrices (see qvmat_packed.h for the
// layout). The loops are plain and written so that the compiler vectorises them; only the
// in-place vector updates call BLAS, inside the floating-point guard.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "linalg/packed_blas.h"
#include "linalg/packed_block.h"
#include "linalg/packed_guard.h"
#include "packed_simd.h"
#include "qvadd_host.h"
#include "qvmat_packed.h"
#include "qvmissing.h"

namespace {

inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

// y += a x over n >= 3 elements through BLAS, under the guard.
void guardedDaxpy(int32_t n, double a, const double *x, double *y) {
    const int32_t one = 1;
    const uint32_t saved = qvpacked::guardEnter();
    daxpy_(&n, &a, x, &one, y, &one);
    qvpacked::guardLeave(saved);
}

// The rows of a rank-1 update: for each row r with x_r != 0, a_rj += (alpha x_r) x_j for
// j <= r. Kept out of line so that the guard's MXCSR accesses bracket all of its arithmetic.
__attribute__((always_inline)) inline void rank1RowsBody(const double *__restrict x, int32_t n,
                                                         double alpha, double *__restrict A) {
    double *row = A;
    for (int32_t r = 0; r < n; ++r) {
        const double xr = x[r];
        if (xr != 0.0) qvpacked::rowAddScaled(row, x, alpha * xr, r + 1);
        row += r + 1;
    }
}

__attribute__((noinline, target("avx2"))) void rank1RowsAvx2(const double *x, int32_t n,
                                                             double alpha, double *A) {
    rank1RowsBody(x, n, alpha, A);
}

__attribute__((noinline)) void rank1RowsBase(const double *x, int32_t n, double alpha, double *A) {
    rank1RowsBody(x, n, alpha, A);
}

__attribute__((noinline)) void rank1Rows(const double *x, int32_t n, double alpha, double *A) {
    if (qvpacked::cpuHasAvx2()) {
        rank1RowsAvx2(x, n, alpha, A);
    } else {
        rank1RowsBase(x, n, alpha, A);
    }
}

// The AVX2 form of a block update (see packed_block.h): a_ij = fma(f_ri, x_rj, a_ij) for the
// rows in order. Four rows of A at a time, eight columns per step, so that each loaded row
// entry serves four products and eight sums are in flight. The last step of each four rows
// holds their diagonal block: it runs at full width too, its lanes above the diagonal start
// from zero, carry the mirrored products and are never stored. Rows past the last four are
// updated one block row after another.
__attribute__((target("avx2,fma"))) inline __m256d fma4(__m256d f, const double *x, __m256d c) {
    return _mm256_fmadd_pd(f, _mm256_loadu_pd(x), c);
}

__attribute__((noinline, target("avx2,fma"))) void
blockRowsFma4(const double *__restrict X, int64_t ldx, int32_t rows, int32_t n,
              const double *__restrict w, double *__restrict F, double *__restrict A) {
    for (int32_t r = 0; r < rows; ++r) {
        const double *x = X + r * ldx;
        double *f = F + static_cast<int64_t>(r) * n;
        const __m256d vw = _mm256_set1_pd(w[r]);
        int32_t k = 0;
        for (; k + 4 <= n; k += 4)
            _mm256_storeu_pd(f + k, _mm256_mul_pd(vw, _mm256_loadu_pd(x + k)));
        for (; k < n; ++k) f[k] = w[r] * x[k];
    }
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        double *a0 = A + rowStart(i), *a1 = a0 + i + 1, *a2 = a1 + i + 2, *a3 = a2 + i + 3;
        int32_t j = 0;
        for (; j + 8 <= i + 1; j += 8) {
            __m256d c0 = _mm256_loadu_pd(a0 + j), d0 = _mm256_loadu_pd(a0 + j + 4);
            __m256d c1 = _mm256_loadu_pd(a1 + j), d1 = _mm256_loadu_pd(a1 + j + 4);
            __m256d c2 = _mm256_loadu_pd(a2 + j), d2 = _mm256_loadu_pd(a2 + j + 4);
            __m256d c3 = _mm256_loadu_pd(a3 + j), d3 = _mm256_loadu_pd(a3 + j + 4);
            for (int32_t r = 0; r < rows; ++r) {
                const double *f = F + static_cast<int64_t>(r) * n + i;
                const __m256d x = _mm256_loadu_pd(X + r * ldx + j);
                const __m256d y = _mm256_loadu_pd(X + r * ldx + j + 4);
                const __m256d f0 = _mm256_set1_pd(f[0]), f1 = _mm256_set1_pd(f[1]);
                const __m256d f2 = _mm256_set1_pd(f[2]), f3 = _mm256_set1_pd(f[3]);
                c0 = _mm256_fmadd_pd(f0, x, c0);
                d0 = _mm256_fmadd_pd(f0, y, d0);
                c1 = _mm256_fmadd_pd(f1, x, c1);
                d1 = _mm256_fmadd_pd(f1, y, d1);
                c2 = _mm256_fmadd_pd(f2, x, c2);
                d2 = _mm256_fmadd_pd(f2, y, d2);
                c3 = _mm256_fmadd_pd(f3, x, c3);
                d3 = _mm256_fmadd_pd(f3, y, d3);
            }
            _mm256_storeu_pd(a0 + j, c0);
            _mm256_storeu_pd(a0 + j + 4, d0);
            _mm256_storeu_pd(a1 + j, c1);
            _mm256_storeu_pd(a1 + j + 4, d1);
            _mm256_storeu_pd(a2 + j, c2);
            _mm256_storeu_pd(a2 + j + 4, d2);
            _mm256_storeu_pd(a3 + j, c3);
            _mm256_storeu_pd(a3 + j + 4, d3);
        }
        // What is left of these rows: columns j .. i + 3, with j = i - 4 or j = i (i is a
        // multiple of 4, j of 8). Columns i .. i + 3 are the diagonal block.
        const bool left = j < i;
        __m256d c0 = _mm256_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
        if (left) {
            c0 = _mm256_loadu_pd(a0 + j);
            c1 = _mm256_loadu_pd(a1 + j);
            c2 = _mm256_loadu_pd(a2 + j);
            c3 = _mm256_loadu_pd(a3 + j);
        }
        __m256d d0 = _mm256_setr_pd(a0[i], 0, 0, 0), d1 = _mm256_setr_pd(a1[i], a1[i + 1], 0, 0);
        __m256d d2 = _mm256_setr_pd(a2[i], a2[i + 1], a2[i + 2], 0), d3 = _mm256_loadu_pd(a3 + i);
        for (int32_t r = 0; r < rows; ++r) {
            const double *f = F + static_cast<int64_t>(r) * n + i;
            const __m256d f0 = _mm256_set1_pd(f[0]), f1 = _mm256_set1_pd(f[1]);
            const __m256d f2 = _mm256_set1_pd(f[2]), f3 = _mm256_set1_pd(f[3]);
            const __m256d y = _mm256_loadu_pd(X + r * ldx + i);
            if (left) {
                const __m256d x = _mm256_loadu_pd(X + r * ldx + j);
                c0 = _mm256_fmadd_pd(f0, x, c0);
                c1 = _mm256_fmadd_pd(f1, x, c1);
                c2 = _mm256_fmadd_pd(f2, x, c2);
                c3 = _mm256_fmadd_pd(f3, x, c3);
            }
            d0 = _mm256_fmadd_pd(f0, y, d0);
            d1 = _mm256_fmadd_pd(f1, y, d1);
            d2 = _mm256_fmadd_pd(f2, y, d2);
            d3 = _mm256_fmadd_pd(f3, y, d3);
        }
        if (left) {
            _mm256_storeu_pd(a0 + j, c0);
            _mm256_storeu_pd(a1 + j, c1);
            _mm256_storeu_pd(a2 + j, c2);
            _mm256_storeu_pd(a3 + j, c3);
        }
        std::memcpy(a0 + i, &d0, sizeof(double));
        std::memcpy(a1 + i, &d1, 2 * sizeof(double));
        std::memcpy(a2 + i, &d2, 3 * sizeof(double));
        _mm256_storeu_pd(a3 + i, d3);
    }
    for (; i < n; ++i) {
        double *a = A + rowStart(i);
        for (int32_t r = 0; r < rows; ++r) {
            const double *x = X + r * ldx;
            const double f = F[static_cast<int64_t>(r) * n + i];
            const __m256d vf = _mm256_set1_pd(f);
            int32_t j = 0;
            for (; j + 4 <= i + 1; j += 4)
                _mm256_storeu_pd(a + j, fma4(vf, x + j, _mm256_loadu_pd(a + j)));
            for (; j <= i; ++j) a[j] = std::fma(f, x[j], a[j]);
        }
    }
}

// The AVX2 form of the block axpy (product and sum rounded apart).
__attribute__((noinline, target("avx2"))) void axpyRowsAvx2Body(double *y, const double *X,
                                                                int64_t ldx, int32_t rows,
                                                                int32_t n, const double *a) {
    qvpacked::axpyBlockBody(y, X, ldx, rows, n, a);
}

} // namespace

namespace qvpacked {

bool cpuHasAvx2Fma() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
    }();
    return has;
}

void blockRowsAvx2(const double *X, int64_t ldx, int32_t rows, int32_t n, const double *w,
                   double *F, double *A) {
    blockRowsFma4(X, ldx, rows, n, w, F, A);
}

void axpyRowsAvx2(double *y, const double *X, int64_t ldx, int32_t rows, int32_t n,
                  const double *a) {
    axpyRowsAvx2Body(y, X, ldx, rows, n, a);
}

// The plain forms: one std::fma an element a row for the packed update, one product and one
// sum for the axpy, the rows in order.
__attribute__((noinline)) void blockRowsPortable(const double *X, int64_t ldx, int32_t rows,
                                                 int32_t n, const double *w, double *F, double *A) {
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t k = 0; k < n; ++k) F[static_cast<int64_t>(r) * n + k] = w[r] * X[r * ldx + k];
    for (int32_t i = 0; i < n; ++i) {
        double *a = A + rowStart(i);
        for (int32_t r = 0; r < rows; ++r) {
            const double *x = X + r * ldx;
            const double f = F[static_cast<int64_t>(r) * n + i];
            for (int32_t j = 0; j <= i; ++j) a[j] = std::fma(f, x[j], a[j]);
        }
    }
}

__attribute__((noinline)) void axpyRowsPortable(double *y, const double *X, int64_t ldx,
                                                int32_t rows, int32_t n, const double *a) {
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t j = 0; j < n; ++j) y[j] = y[j] + a[r] * X[r * ldx + j];
}

} // namespace qvpacked

// ---- Vector kernels --------------------------------------------------------------------

namespace {

// matDot's four partial sums as the lanes of one AVX register: lane j takes the products
// k = j mod 4 in order, the rest go to lane 0, and the lanes are joined as matDot joins them
// (the same bits).
__attribute__((noinline, target("avx2"))) double dotAvx2(const double *x, const double *y,
                                                         int64_t n) {
    using qvpacked::V4;
    V4 s = {0.0, 0.0, 0.0, 0.0};
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        V4 a, b;
        QVPACKED_LOAD4(a, x + k);
        QVPACKED_LOAD4(b, y + k);
        s = s + a * b;
    }
    double s0 = s[0];
    for (; k < n; ++k) s0 += x[k] * y[k];
    return (s0 + s[1]) + (s[2] + s[3]);
}

} // namespace

double matDot(const double *x, const double *y, int64_t n) {
    // The rows of the passes (tens of columns) in one register where AVX2 runs.
    if (n >= 16 && qvpacked::cpuHasAvx2()) return dotAvx2(x, y, n);
    // Four partial sums: the loop vectorises without reassociation by the compiler.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += x[k] * y[k];
        s1 += x[k + 1] * y[k + 1];
        s2 += x[k + 2] * y[k + 2];
        s3 += x[k + 3] * y[k + 3];
    }
    for (; k < n; ++k) s0 += x[k] * y[k];
    return (s0 + s1) + (s2 + s3);
}

double matDotStrided(const double *x, int64_t stride, const double *y, int64_t n) {
    double s = 0.0;
    for (int64_t k = 0; k < n; ++k) s += x[k * stride] * y[k];
    return s;
}

double matSum(const double *x, int32_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += x[k];
        s1 += x[k + 1];
        s2 += x[k + 2];
        s3 += x[k + 3];
    }
    for (; k < n; ++k) s0 += x[k];
    return (s0 + s1) + (s2 + s3);
}

void matVectorAdd(double *z, const double *x, const double *y, int64_t n) {
    for (int64_t k = 0; k < n; ++k) z[k] = x[k] + y[k];
}

void matVectorMul(double *z, const double *x, const double *y, int32_t n) {
    for (int32_t k = 0; k < n; ++k) z[k] = x[k] * y[k];
}

void matScale(double *y, const double *x, int32_t n, double a) {
    for (int32_t k = 0; k < n; ++k) y[k] = a * x[k];
}

void matAxpy(double *z, const double *y, const double *x, int32_t n, double a) {
    if (n <= 0) return;
    if (z != y) {
        if (a == 0.0) {
            std::memmove(z, y, static_cast<size_t>(n) * sizeof(double));
        } else {
            for (int32_t k = 0; k < n; ++k) z[k] = y[k] + a * x[k];
        }
        return;
    }
    if (a == 0.0) return;
    if (n <= 2) {
        for (int32_t k = 0; k < n; ++k) z[k] = a * x[k] + z[k];
        return;
    }
    guardedDaxpy(n, a, x, z);
}

void matXpy(double *z, const double *y, const double *x, int32_t n) {
    if (n <= 0) return;
    if (z != y) {
        for (int32_t k = 0; k < n; ++k) z[k] = y[k] + x[k];
        return;
    }
    if (n <= 2) {
        for (int32_t k = 0; k < n; ++k) z[k] = z[k] + x[k];
        return;
    }
    guardedDaxpy(n, 1.0, x, z);
}

void matAxpyInPlace(double *y, const double *x, int32_t n, double a) {
    if (n <= 0 || a == 0.0) return;
    if (n <= 2) {
        for (int32_t k = 0; k < n; ++k) y[k] = a * x[k] + y[k];
        return;
    }
    guardedDaxpy(n, a, x, y);
}

void matCopyToStrided(double *out, int32_t stride, const double *x, int32_t n) {
    for (int32_t k = 0; k < n; ++k) out[static_cast<int64_t>(k) * stride] = x[k];
}

void matTransposeCopy(const double *in, double *out, int32_t r, int32_t c) {
    for (int32_t i = 0; i < r; ++i) {
        const double *src = in + static_cast<int64_t>(i) * c;
        for (int32_t j = 0; j < c; ++j) out[static_cast<int64_t>(j) * r + i] = src[j];
    }
}

// ---- Packed kernels --------------------------------------------------------------------

double matPackedRowDot(const double *row, int64_t i, const double *x, int64_t n) {
    if (n <= 0) return 0.0;
    const int64_t last = i < n - 1 ? i : n - 1;
    double s = matDot(row, x, last + 1);
    // Down column i: (i+1, i) lies i+1 past (i, i); (j+1, i) lies j+1 past (j, i).
    const double *p = row + i;
    for (int64_t j = i + 1; j < n; ++j) {
        p += j;
        s += *p * x[j];
    }
    return s;
}

namespace {

// The column parts of rows i0 .. i0 + len - 1: element (j, i) for i < j lies in row j, so
// row j adds its entries i0 .. min(j, i0 + len) - 1 to the band's sums, each sum taking its
// j in increasing order, as one row's walk down its column does.
__attribute__((always_inline)) inline void bandColumnsBody(const double *__restrict A, int64_t n,
                                                           const double *__restrict x, int64_t i0,
                                                           int32_t len, double *__restrict acc) {
    for (int64_t j = i0 + 1; j < n; ++j) {
        const int64_t width = j - i0 < len ? j - i0 : len;
        qvpacked::rowAddScaled(acc, A + rowStart(j) + i0, x[j], static_cast<int32_t>(width));
    }
}

__attribute__((noinline, target("avx2"))) void
bandColumnsAvx2(const double *A, int64_t n, const double *x, int64_t i0, int32_t len, double *acc) {
    bandColumnsBody(A, n, x, i0, len, acc);
}

__attribute__((noinline)) void bandColumnsBase(const double *A, int64_t n, const double *x,
                                               int64_t i0, int32_t len, double *acc) {
    bandColumnsBody(A, n, x, i0, len, acc);
}

// Row i gives y_i its row part, summed as matDot sums it (four lanes, the rest in the first),
// and adds a_ij x_i to every earlier y_j: each y_j takes those in increasing i after its own
// row part, as matPackedRowDot walks down column j.
__attribute__((always_inline)) inline void
symvBody(const double *__restrict A, int64_t n, const double *__restrict x, double *__restrict y) {
    using qvpacked::V4;
    const double *row = A;
    for (int64_t i = 0; i < n; row += i + 1, ++i) {
        const double xi = x[i];
        const V4 vxi = {xi, xi, xi, xi};
        V4 s = {0.0, 0.0, 0.0, 0.0};
        int64_t k = 0;
        for (; k + 4 <= i; k += 4) {
            V4 a, b, c;
            QVPACKED_LOAD4(a, row + k);
            QVPACKED_LOAD4(b, x + k);
            QVPACKED_LOAD4(c, y + k);
            s = s + a * b;
            c = c + a * vxi;
            QVPACKED_STORE4(y + k, c);
        }
        double s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
        if (k + 4 == i + 1) {
            // The last four of the row part hold the diagonal: lanes of the sums, no update.
            s0 += row[k] * x[k];
            s1 += row[k + 1] * x[k + 1];
            s2 += row[k + 2] * x[k + 2];
            s3 += row[k + 3] * x[k + 3];
            for (int64_t j = k; j < i; ++j) y[j] += row[j] * xi;
        } else {
            for (int64_t j = k; j <= i; ++j) {
                s0 += row[j] * x[j];
                if (j < i) y[j] += row[j] * xi;
            }
        }
        y[i] = (s0 + s1) + (s2 + s3);
    }
}

__attribute__((noinline, target("avx2"))) void symvAvx2(const double *A, int64_t n, const double *x,
                                                        double *y) {
    symvBody(A, n, x, y);
}

__attribute__((noinline)) void symvBase(const double *A, int64_t n, const double *x, double *y) {
    symvBody(A, n, x, y);
}

} // namespace

void matPackedSymv(const double *A, int64_t n, const double *x, double *y) {
    if (n <= 0) return;
    if (qvpacked::cpuHasAvx2())
        symvAvx2(A, n, x, y);
    else
        symvBase(A, n, x, y);
}

void matPackedRowsProduct(const double *A, int64_t n, const double *x, int64_t s, int64_t count,
                          double *y) {
    // Bands of 256 rows: their sums stay in the first-level cache while the band's column
    // parts stream past once.
    constexpr int64_t kBand = 256;
    for (int64_t b = 0; b < count; b += kBand) {
        const int32_t len = static_cast<int32_t>(count - b < kBand ? count - b : kBand);
        const int64_t i0 = s + b;
        for (int32_t k = 0; k < len; ++k) y[b + k] = matDot(A + rowStart(i0 + k), x, i0 + k + 1);
        if (qvpacked::cpuHasAvx2())
            bandColumnsAvx2(A, n, x, i0, len, y + b);
        else
            bandColumnsBase(A, n, x, i0, len, y + b);
    }
}

void matPackedRowExpand(double *out, const double *row, int32_t i, int32_t n) {
    if (n <= 0) return;
    const int32_t last = i < n - 1 ? i : n - 1;
    for (int32_t j = 0; j <= last; ++j) out[j] = row[j];
    const double *p = row + i;
    for (int32_t j = i + 1; j < n; ++j) {
        p += j;
        out[j] = *p;
    }
}

double matPackedColumnDot(const double *diag, int32_t i, const double *x, int32_t n) {
    if (i >= n) return 0.0;
    double s = diag[0] * x[i];
    const double *p = diag;
    for (int32_t j = i + 1; j < n; ++j) {
        p += j;
        s += *p * x[j];
    }
    return s;
}

double matPackedRowsDot(const double *rowA, int32_t i, const double *rowB, int32_t j, int32_t n) {
    if (n <= 0) return 0.0;
    // Make row i the one with the smaller index; the product is symmetric in the two rows.
    if (j < i) {
        const double *t = rowA;
        rowA = rowB;
        rowB = t;
        const int32_t u = i;
        i = j;
        j = u;
    }
    // Along both rows up to the smaller index.
    const int32_t both = (i < n - 1 ? i : n - 1) + 1;
    double s = matDot(rowA, rowB, both);
    if (i + 1 >= n) return s;
    // Row j onwards while walking down column i.
    const double *pa = rowA + i;
    const int32_t alongEnd = j < n - 1 ? j : n - 1;
    for (int32_t c = i + 1; c <= alongEnd; ++c) {
        pa += c;
        s += *pa * rowB[c];
    }
    // Down both columns.
    const double *pb = rowB + j;
    for (int32_t c = j + 1; c < n; ++c) {
        pa += c;
        pb += c;
        s += *pa * *pb;
    }
    return s;
}

double matPackedTraceProduct(const double *A, const double *B, int32_t n) {
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const int64_t r = rowStart(i);
        const double off = matDot(A + r, B + r, i);
        s += 2.0 * off + A[r + i] * B[r + i];
    }
    return s;
}

double matPackedQuadForm(const double *x, const double *A, int32_t n, int32_t stride) {
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double *row = A + rowStart(i);
        const double xi = x[static_cast<int64_t>(i) * stride];
        double t = 0.0;
        for (int32_t j = 0; j < i; ++j) t += row[j] * x[static_cast<int64_t>(j) * stride];
        s += xi * (2.0 * t + row[i] * xi);
    }
    return s;
}

double matPackedBilinearForm(const double *x, const double *y, const double *A, int32_t n) {
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        if (x[i] == 0.0) continue;
        s += x[i] * matPackedRowDot(A + rowStart(i), i, y, n);
    }
    return s;
}

int32_t matPackedRank1Update(const double *x, int32_t n, double alpha, double *A) {
    if (n > 0 && qvaddAnyMissing(x, n)) return 0;
    if (qvIsMissing(alpha)) return 0;
    if (alpha == 0.0) return 0;
    if (n < 1) return 1;
    if (n < 3) {
        // Rows of one or two elements are updated inline, outside any guard.
        rank1Rows(x, n, alpha, A);
        return 1;
    }
    // One guard covers the whole update.
    const uint32_t saved = qvpacked::guardEnter();
    rank1Rows(x, n, alpha, A);
    qvpacked::guardLeave(saved);
    return 1;
}

void matPackedBlockUpdate(const double *X, int64_t ldx, int32_t rows, int32_t n, const double *w,
                          double *F, double *A) {
    if (rows < 1 || n < 1) return;
    // One guard covers the whole block, the products w_r x_ri too.
    const uint32_t saved = qvpacked::guardEnter();
    if (qvpacked::cpuHasAvx512())
        qvpacked::blockRowsAvx512(X, ldx, rows, n, w, F, A);
    else if (qvpacked::cpuHasAvx2Fma())
        qvpacked::blockRowsAvx2(X, ldx, rows, n, w, F, A);
    else
        qvpacked::blockRowsPortable(X, ldx, rows, n, w, F, A);
    qvpacked::guardLeave(saved);
}

void matAxpyBlock(double *y, const double *X, int64_t ldx, int32_t rows, int32_t n,
                  const double *a) {
    if (rows < 1 || n < 1) return;
    const uint32_t saved = qvpacked::guardEnter();
    if (qvpacked::cpuHasAvx512())
        qvpacked::axpyRowsAvx512(y, X, ldx, rows, n, a);
    else if (qvpacked::cpuHasAvx2())
        qvpacked::axpyRowsAvx2(y, X, ldx, rows, n, a);
    else
        qvpacked::axpyRowsPortable(y, X, ldx, rows, n, a);
    qvpacked::guardLeave(saved);
}

void matPackedProduct(const double *L, double *B, int32_t n, double *W) {
    if (n <= 0) return;
    const int64_t nn = n;
    // Phase one: row i of W = sum over k >= i of l_ki times row k of the full B.
    for (int64_t i = 0; i < nn; ++i) {
        double *wi = W + i * nn;
        for (int64_t c = 0; c < nn; ++c) wi[c] = 0.0;
        const double *lki = L + rowStart(i) + i; // (i, i), then down column i
        for (int64_t k = i; k < nn; ++k) {
            if (k > i) lki += k;
            const double f = *lki;
            const double *bk = B + rowStart(k);
            for (int64_t c = 0; c <= k; ++c) wi[c] += f * bk[c];
            const double *p = bk + k;
            for (int64_t c = k + 1; c < nn; ++c) {
                p += c;
                wi[c] += f * *p;
            }
        }
    }
    // Phase two: (L'BL)_ij = sum over k >= j of W[i n + k] l_kj.
    for (int32_t i = 0; i < n; ++i) {
        double *bi = B + rowStart(i);
        const double *wi = W + static_cast<int64_t>(i) * nn;
        for (int32_t j = 0; j <= i; ++j) bi[j] = matPackedColumnDot(L + rowStart(j) + j, j, wi, n);
    }
}

bool matPackedCholeskySolve(double *A, int32_t n, double *b, double rel) {
    for (int32_t i = 0; i < n; ++i) {
        // The pivot against its own diagonal: the test does not depend on the columns' scales.
        const double own = A[rowStart(i) + i];
        if (!(own > 0.0) || !std::isfinite(own)) return false;
        matPackedCholeskyRow(i, A, rel * own);
        if (!(A[rowStart(i) + i] > 0.0)) return false;
    }
    // L y = b, then L' x = y.
    for (int32_t i = 0; i < n; ++i) {
        const double *row = A + rowStart(i);
        b[i] = (b[i] - matDot(row, b, i)) / row[i];
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        double v = b[i];
        for (int32_t j = i + 1; j < n; ++j) v -= A[rowStart(j) + i] * b[j];
        b[i] = v / A[rowStart(i) + i];
    }
    return true;
}

void matPackedCholeskyRow(int32_t i, double *A, double tol) {
    double *ri = A + rowStart(i);
    for (int32_t j = 0; j <= i; ++j) {
        const double *rj = A + rowStart(j);
        const double s = ri[j] - matDot(rj, ri, j);
        if (j < i) {
            const double ljj = rj[j];
            ri[j] = ljj != 0.0 ? s / ljj : 0.0;
        } else {
            ri[i] = (s > tol || std::isnan(s)) ? std::sqrt(s) : 0.0;
        }
    }
}
