// The design rows of the spline columns (task 6): every term's basis evaluated at the row's
// covariates and stored in the worker's design-row store, with the frequency-weighted column
// sums; and the centring of the stored rows by the weighted column means (task 7), which
// makes every term's columns sum to zero against the frequencies while keeping the penalty
// and the null space of the penalty exact.
//
// Source: Wood (2003), J. R. Statist. Soc. B 65(1), 95-114 (the basis of the reduced-rank
// spline at a point).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dense_blas.h"
#include "packed_simd.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvadd_points.h"
#include "qvadd_radial.h"
#include "qvmat_dense.h"
#include "qvmat_packed.h"
#include "qvmissing.h"
#include "qvreader.h"

namespace {

// Work of matQRApplyQ for a single row and k reflectors.
int64_t rowApplyWork(int32_t k) {
    if (k < 64) return 1;
    const int64_t nb = k < 512 ? 64 : 96;
    return nb * (1 + nb);
}

// Rows of task 6 evaluated together.
constexpr int32_t kDesignBlockRows = 32;

// Doubles of spline columns in a design row: nCols - nParmCols.
int64_t splineCols(const QVADDEngine *e) { return static_cast<int64_t>(e->nCols) - e->nParmCols; }

bool query(QVRowReader *r, int32_t code, void *out) {
    return r && r->table && r->table->qvRowQuery && r->table->qvRowQuery(r, code, out, 0) == QV_OK;
}

// The worker's design store for rows of `bytes`: the store of an earlier run emptied when its
// rows have that length (so that runs do not pile up stores in the row source), else a new
// store from the worker's row source (made when missing).
QVRowStore *designStore(QVADDWorker *w, uint64_t bytes, uint64_t expected) {
    QVADDEngine *e = w->engine;
    if (w->designStore) {
        QVRowReader *r = &w->designStore->reader;
        uint64_t have = 0;
        if (query(r, QVROWQ_ROW_BYTES, &have) && have == bytes && r->table->qvRowTruncate &&
            r->table->qvRowTruncate(r, 0) == QV_OK)
            return w->designStore;
        w->designStore = nullptr; // it stays with its source until the source goes
    }
    if (!w->rowSource) {
        auto *rx = reinterpret_cast<QVReaderExtension *>(e->readerExt);
        if (!rx || !rx->qvRowSourceCreate) return nullptr;
        w->rowSource = rx->qvRowSourceCreate(rx, 0);
        if (!w->rowSource) return nullptr;
    }
    const QVRowSourceTable *st = w->rowSource->table;
    if (!st || !st->qvRowStoreCreate) return nullptr;
    QVRowStoreDesc desc{};
    desc.rowBytes = bytes;
    desc.expectedRows = expected;
    desc.kind = e->mode == QVADD_MODE_DATA_NODE ? QVROWSTORE_KIND_DATA_NODE : QVROWSTORE_KIND_LOCAL;
    if (e->scoreOutput[0] && e->scoreOutput[1]) {
        desc.parm1 = e->scoreOutput[0];
        desc.parm2 = e->scoreOutput[1];
    }
    w->designStore = st->qvRowStoreCreate(w->rowSource, &desc);
    return w->designStore;
}

// A store that keeps fewer rows than it holds is cut to its keep limit.
void truncateToKept(QVRowStore *store) {
    QVRowReader *r = &store->reader;
    uint64_t kept = 0, rows = 0;
    if (query(r, QVROWQ_KEPT, &kept) && query(r, QVROWQ_ROWS, &rows) && kept != 0 && kept < rows &&
        r->table->qvRowTruncate)
        r->table->qvRowTruncate(r, kept);
}

// Radial values of a 1-D point x to n knots, eta |x - k|^(2p+1): for one covariate
// sqrt(r^2) is |x - k| exactly (the square root of a rounded square is the magnitude), so no
// square root is taken. Same products in the same order as the general loop, so the same
// bits; four knots at a time over GCC vector types (one AVX register, or two SSE2 ones).
__attribute__((always_inline)) inline void radialLineBody(const double *__restrict kn, int32_t n,
                                                          double x, double eta, int32_t p,
                                                          double *__restrict ev) {
    using qvpacked::V4;
    typedef int64_t I4 __attribute__((vector_size(32)));
    const V4 vx = {x, x, x, x}, ve = {eta, eta, eta, eta};
    const int64_t abs = INT64_MAX;
    const I4 noSign = {abs, abs, abs, abs};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        V4 k;
        QVPACKED_LOAD4(k, kn + i);
        const V4 a = reinterpret_cast<V4>(reinterpret_cast<I4>(vx - k) & noSign);
        const V4 r2 = a * a;
        V4 v = ve;
        for (int32_t j = 0; j < p; ++j) v *= r2;
        v *= a;
        QVPACKED_STORE4(ev + i, v);
    }
    for (; i < n; ++i) {
        const double a = std::fabs(x - kn[i]);
        const double r2 = a * a;
        double v = eta;
        for (int32_t j = 0; j < p; ++j) v *= r2;
        ev[i] = v * a;
    }
}

__attribute__((noinline, target("avx2"))) void radialLineAvx2(const double *kn, int32_t n, double x,
                                                              double eta, int32_t p, double *ev) {
    radialLineBody(kn, n, x, eta, p, ev);
}

__attribute__((noinline)) void radialLineBase(const double *kn, int32_t n, double x, double eta,
                                              int32_t p, double *ev) {
    radialLineBody(kn, n, x, eta, p, ev);
}

// Squared distances of a 2-D point x to n knots (coordinates interleaved), four knots at a
// time: u^2 + w^2 has the bits of the general loop's (0 + u^2) + w^2.
__attribute__((always_inline)) inline void
squaredPlaneBody(const double *__restrict kn, int32_t n, const double *x, double *__restrict r2) {
    using qvpacked::V4;
    const V4 x0 = {x[0], x[0], x[0], x[0]}, x1 = {x[1], x[1], x[1], x[1]};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        V4 a, b;
        QVPACKED_LOAD4(a, kn + 2 * i);
        QVPACKED_LOAD4(b, kn + 2 * i + 4);
        const V4 u = x0 - __builtin_shufflevector(a, b, 0, 2, 4, 6);
        const V4 w = x1 - __builtin_shufflevector(a, b, 1, 3, 5, 7);
        const V4 s = u * u + w * w;
        QVPACKED_STORE4(r2 + i, s);
    }
    for (; i < n; ++i) {
        const double u = x[0] - kn[2 * i], w = x[1] - kn[2 * i + 1];
        r2[i] = u * u + w * w;
    }
}

__attribute__((noinline, target("avx2"))) void squaredPlaneAvx2(const double *kn, int32_t n,
                                                                const double *x, double *r2) {
    squaredPlaneBody(kn, n, x, r2);
}

__attribute__((noinline)) void squaredPlaneBase(const double *kn, int32_t n, const double *x,
                                                double *r2) {
    squaredPlaneBody(kn, n, x, r2);
}

} // namespace

int32_t qvaddTermBasisSize(const QVADDTerm *t) {
    const QVADDSplineBasis *b = t->basis;
    return b->nEigen;
}

int64_t qvaddSplineRowWorkSize(const QVADDTerm *t) {
    const QVADDSplineBasis *b = t->basis;
    return static_cast<int64_t>(b->nKnots) + 5 * static_cast<int64_t>(qvaddTermBasisSize(t)) +
           b->nNull + t->nCovariates + rowApplyWork(b->nNull);
}

namespace {

// Radial values of the point x to knots [from, from + count) of the term, as the entries of E
// are formed, into ev[0 .. count).
void radialValues(const QVADDTerm *t, const double *x, int32_t from, int32_t count, double *ev) {
    const QVADDSplineBasis *b = t->basis;
    const int32_t d = t->nCovariates, m = t->penaltyOrder;
    const double eta = b->radialConst;
    const bool even = d % 2 == 0;
    const int32_t p = even ? m - d / 2 : m - (d + 1) / 2;
    const double *kn = b->knots + static_cast<int64_t>(from) * d;
    if (d == 1) {
        if (qvpacked::cpuHasAvx2())
            radialLineAvx2(kn, count, x[0], eta, p, ev);
        else
            radialLineBase(kn, count, x[0], eta, p, ev);
        return;
    }
    if (even) {
        // The squared distances first, then the values with their logarithms in blocks.
        if (d == 2) {
            if (qvpacked::cpuHasAvx2())
                squaredPlaneAvx2(kn, count, x, ev);
            else
                squaredPlaneBase(kn, count, x, ev);
        } else {
            for (int32_t i = 0; i < count; ++i, kn += d) ev[i] = qvaddSquaredDistance(x, kn, d);
        }
        qvaddRadialEvenBlock(ev, count, eta, p, ev);
        return;
    }
    for (int32_t i = 0; i < count; ++i, kn += d) {
        const double r2 = qvaddSquaredDistance(x, kn, d);
        double v = eta;
        for (int32_t k = 0; k < p; ++k) v *= r2;
        ev[i] = v * std::sqrt(r2);
    }
}

// From the K projected values z (overwritten): the null-space constraint, then the row's
// columns as qvaddSplineRowEval writes them. work: rowApplyWork(M) + d doubles.
void rowColumns(const QVADDTerm *t, const double *x, const double *means, double *qr, double *z,
                double *poly, double *work, int32_t *start, double *out) {
    const QVADDSplineBasis *b = t->basis;
    const int32_t d = t->nCovariates, m = t->penaltyOrder, M = b->nNull;
    const int32_t K = qvaddTermBasisSize(t);
    double *c = work;
    double *applyWork = c + d;
    matQRApplyQ('R', 'N', 1, K, M, qr, K, b->constraintTau, z, 1, applyWork);
    std::memcpy(out + (M - 1), z + M, sizeof(double) * static_cast<size_t>(K - M));
    // Polynomial columns of the centred point, without the constant.
    if (M > 1) {
        for (int32_t l = 0; l < d; ++l) c[l] = x[l] - means[l];
        qvaddPolyRow(c, d, m, poly, start);
        std::memcpy(out, poly + 1, sizeof(double) * static_cast<size_t>(M - 1));
    }
}

// Knots per piece of a block's radial values: the piece of every row of the block and the
// matching rows of the eigenvectors stay near the first-level cache, and the lane sums are
// loaded and stored once a piece (128 ran 2-4% faster than 64 on 2000 knots and 10 or 30
// columns; each lane's sum takes its terms in knot order either way).
constexpr int32_t kKnotPiece = 128;
// Knots per piece of a block's radial values for two or more covariates (64 and 256 ran no
// faster on 2000 knots and 30 columns).
constexpr int32_t kRadialPiece = 128;

} // namespace

void qvaddSplineRowEval(const QVADDTerm *t, const double *x, const double *means, double *qr,
                        double *work, int32_t *start, double *out) {
    const QVADDSplineBasis *b = t->basis;
    const int32_t n = b->nKnots, M = b->nNull;
    const int32_t K = qvaddTermBasisSize(t);
    double *ev = work;
    double *z = ev + n;
    double *poly = z + K;
    double *rest = poly + M;

    if (t->nCovariates >= 2) {
        // The block form's arithmetic for one point (its lane sums past the rest's work).
        double *acc = rest + t->nCovariates + rowApplyWork(M);
        const int32_t n4 = n & ~3;
        qvaddRadialRows(t, 1, x, 0, 0, n, ev, n);
        std::memset(acc, 0, sizeof(double) * 4 * static_cast<size_t>(K));
        qvaddRadialProjectAcc(n4, K, b->eigenVectors, n, ev, n, 1, acc);
        qvaddRadialProjectEnd(n - n4, K, b->eigenVectors + n4, n, ev + n4, n, 1, acc, z, K);
    } else {
        radialValues(t, x, 0, n, ev);
        // Projection on the kept eigenvectors (workers run this for every row at once: no
        // BLAS call, whose lock they would queue on).
        qvdense::gemvTransLocal(n, K, b->eigenVectors, n, ev, z);
    }
    // Then the null-space constraint.
    rowColumns(t, x, means, qr, z, poly, rest, start, out);
}

int64_t qvaddSplineBlockWorkSize(const QVADDTerm *t, int32_t rows) {
    const QVADDSplineBasis *b = t->basis;
    const int64_t K = qvaddTermBasisSize(t);
    const int64_t piece = std::max<int64_t>(std::max(kKnotPiece, kRadialPiece), 8);
    return rows * (piece + 9 * K) + b->nNull + t->nCovariates + rowApplyWork(b->nNull);
}

namespace {

// The block form from the radial values (every term, any point).
void directBlock(const QVADDTerm *t, int32_t rows, const double *x, int64_t ldx,
                 const double *means, double *qr, double *work, int32_t *start, double *out,
                 int64_t ldo) {
    const QVADDSplineBasis *b = t->basis;
    const int32_t n = b->nKnots, K = qvaddTermBasisSize(t);
    double *ev = work;                                          // rows x kKnotPiece radial values
    double *acc = ev + rows * static_cast<int64_t>(kKnotPiece); // rows K 8 lane sums
    double *z = acc + rows * static_cast<int64_t>(K) * 8;       // rows x K projections
    double *poly = z + rows * static_cast<int64_t>(K);
    double *rest = poly + b->nNull;
    if (t->nCovariates >= 2) {
        // The values of every row a piece of the knots at a time, their lane sums (4 a row
        // and column) continued piece after piece: each row's projection has the bits of the
        // one-point form.
        const int32_t n4 = n & ~3;
        std::memset(acc, 0, sizeof(double) * static_cast<size_t>(rows) * K * 4);
        for (int32_t i0 = 0; i0 < n4; i0 += kRadialPiece) {
            const int32_t c = std::min(kRadialPiece, n4 - i0);
            qvaddRadialPieceAcc(t, rows, x, ldx, i0, c, b->eigenVectors + i0, n, ev, acc);
        }
        qvaddRadialRows(t, rows, x, ldx, n4, n - n4, ev, 4);
        qvaddRadialProjectEnd(n - n4, K, b->eigenVectors + n4, n, ev, 4, rows, acc, z, K);
    } else {
        // The radial values of every row, a piece of the knots at a time, go straight into
        // the lane sums of the projection: each row's projection has gemvTransLocal's bits.
        const int32_t n8 = n & ~7;
        std::memset(acc, 0, sizeof(double) * static_cast<size_t>(rows) * K * 8);
        for (int32_t i0 = 0; i0 < n8; i0 += kKnotPiece) {
            const int32_t c = std::min(kKnotPiece, n8 - i0);
            for (int32_t r = 0; r < rows; ++r) radialValues(t, x + r * ldx, i0, c, ev + r * c);
            qvdense::gemvTransLocalBlockAcc(c, K, b->eigenVectors + i0, n, ev, c, rows, acc);
        }
        const int32_t tail = n - n8;
        for (int32_t r = 0; r < rows; ++r) radialValues(t, x + r * ldx, n8, tail, ev + r * 8);
        qvdense::gemvTransLocalBlockEnd(tail, K, b->eigenVectors + n8, n, ev, 8, rows, acc, z, K);
    }
    for (int32_t r = 0; r < rows; ++r)
        rowColumns(t, x + r * ldx, means, qr, z + r * static_cast<int64_t>(K), poly, rest, start,
                   out + r * ldo);
}

// Highest degree of a table: the monomial coefficients on [-1, 1] of a polynomial of degree
// p at Chebyshev points grow like (1 + sqrt 2)^p, and so does the rounding of its evaluation.
constexpr int32_t kLineMaxDegree = 7;

// The interval of x among the breaks (largest s < breaks - 1 with at[s] <= x), or -1 outside
// them: the cell of x gives a short range to search.
inline int32_t lineInterval(const QVADDLineTable *lt, double x) {
    const double *at = lt->at;
    const int32_t last = lt->breaks - 1;
    if (!(x >= at[0] && x <= at[last])) return -1;
    const double u = (x - at[0]) * lt->cellScale;
    const int32_t k = u < lt->cells ? static_cast<int32_t>(u) : lt->cells - 1;
    int32_t lo = lt->cell[k], hi = lt->cell[k + 1];
    lo = lo > 0 ? lo - 1 : 0;
    hi = hi + 1 < last ? hi + 1 : last - 1;
    if (x < at[lo]) lo = 0;
    if (x >= at[hi + 1]) hi = last - 1;
    while (lo < hi) {
        const int32_t c = (lo + hi + 1) >> 1;
        if (at[c] <= x)
            lo = c;
        else
            hi = c - 1;
    }
    return lo;
}

// The q columns at x of interval s by Horner's rule in the interval's coordinate.
inline void lineRow(const QVADDLineTable *lt, int32_t s, double x, double *out) {
    const double u = (x - lt->mid[s]) * lt->invHalf[s];
    const int32_t q = lt->cols, p = lt->degree;
    const double *c = lt->coef + static_cast<int64_t>(s) * (p + 1) * q;
    for (int32_t j = 0; j < q; ++j) out[j] = c[j];
    for (int32_t l = 1; l <= p; ++l) {
        c += q;
        for (int32_t j = 0; j < q; ++j) out[j] = out[j] * u + c[j];
    }
}

// Solves the Vandermonde system of the nodes t (p + 1 of them, columns the powers from p down
// to 0) for q right-hand sides (f: node after node, q values each) in long double with
// partial pivoting; the coefficients into coef (power after power, q each). False when the
// nodes do not give a regular system.
bool vandermondeSolve(int32_t p, const double *t, int32_t q, const double *f, double *coef,
                      long double *a, long double *rhs) {
    const int32_t n = p + 1;
    for (int32_t j = 0; j < n; ++j) {
        long double v = 1.0L;
        for (int32_t l = p; l >= 0; --l) {
            a[j * n + l] = v;
            v *= t[j];
        }
        for (int32_t c = 0; c < q; ++c) rhs[j * q + c] = f[j * q + c];
    }
    for (int32_t l = 0; l < n; ++l) {
        int32_t piv = l;
        for (int32_t j = l + 1; j < n; ++j)
            if (std::fabs(a[j * n + l]) > std::fabs(a[piv * n + l])) piv = j;
        if (!(a[piv * n + l] != 0.0L)) return false;
        if (piv != l) {
            for (int32_t c = 0; c < n; ++c) std::swap(a[l * n + c], a[piv * n + c]);
            for (int32_t c = 0; c < q; ++c) std::swap(rhs[l * q + c], rhs[piv * q + c]);
        }
        for (int32_t j = l + 1; j < n; ++j) {
            const long double g = a[j * n + l] / a[l * n + l];
            if (g == 0.0L) continue;
            for (int32_t c = l; c < n; ++c) a[j * n + c] -= g * a[l * n + c];
            for (int32_t c = 0; c < q; ++c) rhs[j * q + c] -= g * rhs[l * q + c];
        }
    }
    for (int32_t l = n - 1; l >= 0; --l)
        for (int32_t c = 0; c < q; ++c) {
            long double v = rhs[l * q + c];
            for (int32_t j = l + 1; j < n; ++j) v -= a[l * n + j] * rhs[j * q + c];
            rhs[l * q + c] = v / a[l * n + l];
        }
    for (int32_t l = 0; l < n; ++l)
        for (int32_t c = 0; c < q; ++c) {
            const double v = static_cast<double>(rhs[l * q + c]);
            if (!std::isfinite(v)) return false;
            coef[l * q + c] = v;
        }
    return true;
}

// Rows [0, g) of a group by the table (at: each row's interval): Horner's rule four columns
// at a time in vector registers, the rest one at a time; the same products and sums, in the
// same order, as lineRow.
__attribute__((always_inline)) inline void lineRowsBody(const QVADDLineTable *lt, int32_t g,
                                                        const int32_t *at, const double *x,
                                                        int64_t ldx, double *out, int64_t ldo) {
    using qvpacked::V4;
    const int32_t q = lt->cols, p = lt->degree, q4 = q & ~3;
    const int64_t stride = static_cast<int64_t>(p + 1) * q;
    for (int32_t r = 0; r < g; ++r) {
        const int32_t s = at[r];
        if (s < 0) continue;
        const double u = (x[r * ldx] - lt->mid[s]) * lt->invHalf[s];
        const double *c = lt->coef + s * stride;
        double *o = out + r * ldo;
        const V4 uv = {u, u, u, u};
        int32_t j = 0;
        for (; j < q4; j += 4) {
            V4 acc, cl;
            QVPACKED_LOAD4(acc, c + j);
            for (int32_t l = 1; l <= p; ++l) {
                QVPACKED_LOAD4(cl, c + static_cast<int64_t>(l) * q + j);
                acc = acc * uv + cl;
            }
            QVPACKED_STORE4(o + j, acc);
        }
        for (; j < q; ++j) {
            double v = c[j];
            for (int32_t l = 1; l <= p; ++l) v = v * u + c[static_cast<int64_t>(l) * q + j];
            o[j] = v;
        }
    }
}

__attribute__((noinline, target("avx2"))) void lineRowsAvx2(const QVADDLineTable *lt, int32_t g,
                                                            const int32_t *at, const double *x,
                                                            int64_t ldx, double *out, int64_t ldo) {
    lineRowsBody(lt, g, at, x, ldx, out, ldo);
}

__attribute__((noinline)) void lineRowsBase(const QVADDLineTable *lt, int32_t g, const int32_t *at,
                                            const double *x, int64_t ldx, double *out,
                                            int64_t ldo) {
    lineRowsBody(lt, g, at, x, ldx, out, ldo);
}

} // namespace

void qvaddSplineBlockEval(const QVADDTerm *t, int32_t rows, const double *x, int64_t ldx,
                          const double *means, double *qr, double *work, int32_t *start,
                          double *out, int64_t ldo) {
    const QVADDLineTable *lt = t->basis->lineTable;
    if (!lt || means[0] != lt->mean) {
        directBlock(t, rows, x, ldx, means, qr, work, start, out, ldo);
        return;
    }
    // The intervals of a group of rows first, their coefficients asked for from memory
    // (a term's table outgrows the caches), then the rows' values.
    constexpr int32_t kGroup = 32;
    const int64_t bytes = static_cast<int64_t>(lt->degree + 1) * lt->cols * 8;
    int32_t at[kGroup];
    const bool avx2 = qvpacked::cpuHasAvx2();
    for (int32_t r0 = 0; r0 < rows; r0 += kGroup) {
        const int32_t g = std::min(kGroup, rows - r0);
        for (int32_t r = 0; r < g; ++r) {
            const int32_t s = lineInterval(lt, x[(r0 + r) * ldx]);
            at[r] = s >= 0 && lt->invHalf[s] != 0.0 ? s : -1;
            if (at[r] < 0) continue;
            const char *c = reinterpret_cast<const char *>(
                lt->coef + static_cast<int64_t>(s) * (lt->degree + 1) * lt->cols);
            for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b);
        }
        if (avx2)
            lineRowsAvx2(lt, g, at, x + r0 * ldx, ldx, out + r0 * ldo, ldo);
        else
            lineRowsBase(lt, g, at, x + r0 * ldx, ldx, out + r0 * ldo, ldo);
        for (int32_t r = 0; r < g; ++r) {
            const int64_t i = r0 + r;
            if (at[r] < 0)
                directBlock(t, 1, x + i * ldx, ldx, means, qr, work, start, out + i * ldo, ldo);
        }
    }
}

bool qvaddLineTableRow(const QVADDLineTable *lt, double x, double *out) {
    const int32_t s = lineInterval(lt, x);
    if (s < 0 || lt->invHalf[s] == 0.0) return false;
    lineRow(lt, s, x, out);
    return true;
}

namespace {

// The record of a term's table with its breaks, cells and the sizes of its parts (the
// intervals' mid points, inverse half widths and coefficients left for lineTableFill), from
// the pool; *table stays null for a term that has no table. 0 or 2.
QVStatus lineTablePlan(QVPool *pool, const QVADDTerm *t, double mean, double lo, double hi,
                       QVADDLineTable **table) {
    *table = nullptr;
    const QVADDSplineBasis *b = t ? t->basis : nullptr;
    if (!b || t->nCovariates != 1 || !b->knots || !b->eigenVectors || !b->constraintQR ||
        !b->constraintTau || b->nKnots < 1)
        return QV_OK;
    const int32_t m = t->penaltyOrder, p = 2 * m - 1, n = b->nKnots, M = b->nNull;
    const int32_t K = qvaddTermBasisSize(t), q = b->nCols;
    if (m < 1 || p > kLineMaxDegree || M < 1 || K <= M || q != K - 1 || K > n) return QV_OK;
    for (int32_t i = 0; i < n; ++i)
        if (!std::isfinite(b->knots[i])) return QV_OK;

    // The breaks: the range's low end below the knots, the distinct knots, the high end.
    auto *br = qvaddPoolArrayUninit<double>(pool, static_cast<uint64_t>(n) + 2);
    if (!br) return QVADD_STATUS_RESOURCE;
    int32_t nb = 0;
    if (std::isfinite(lo) && lo < *std::min_element(b->knots, b->knots + n)) br[nb++] = lo;
    std::memcpy(br + nb, b->knots, sizeof(double) * static_cast<size_t>(n));
    std::sort(br + nb, br + nb + n);
    nb = static_cast<int32_t>(std::unique(br, br + nb + n) - br);
    if (std::isfinite(hi) && hi > br[nb - 1]) br[nb++] = hi;
    if (nb < 2) {
        qvaddPoolRelease(pool, br);
        return QV_OK;
    }
    const int32_t ni = nb - 1;

    // The table in one block: the record, the breaks, mid points, inverse half widths and
    // coefficients, then the cells.
    const int64_t cells = std::min<int64_t>(4 * static_cast<int64_t>(ni), int64_t{1} << 22);
    const int64_t coefs = static_cast<int64_t>(ni) * (p + 1) * q;
    const uint64_t head = (sizeof(QVADDLineTable) + 7) / 8 * 8;
    const uint64_t bytes = head + 8 * static_cast<uint64_t>(nb + 2 * ni + coefs) +
                           4 * static_cast<uint64_t>(cells + 1);
    // Not zero-filled: the breaks and cells are written here and every interval's mid point,
    // inverse half width and coefficients by lineTableFill, so that the first writes of the
    // coefficients (most of the block) fall on the workers that fill them.
    auto *mem = qvaddPoolArrayUninit<char>(pool, bytes);
    if (!mem) {
        qvaddPoolRelease(pool, br);
        return QVADD_STATUS_RESOURCE;
    }
    std::memset(mem, 0, head);
    auto *lt = reinterpret_cast<QVADDLineTable *>(mem);
    lt->breaks = nb;
    lt->degree = p;
    lt->cols = q;
    lt->cells = static_cast<int32_t>(cells);
    lt->mean = mean;
    lt->at = reinterpret_cast<double *>(mem + head);
    lt->mid = lt->at + nb;
    lt->invHalf = lt->mid + ni;
    lt->coef = lt->invHalf + ni;
    lt->cell = reinterpret_cast<int32_t *>(lt->coef + coefs);
    std::memcpy(lt->at, br, sizeof(double) * static_cast<size_t>(nb));
    const double span = br[nb - 1] - br[0];
    lt->cellScale = std::isfinite(span) && span > 0.0 ? static_cast<double>(cells) / span : 0.0;
    if (!std::isfinite(lt->cellScale)) lt->cellScale = 0.0;
    int32_t s = 0;
    for (int64_t k = 0; k <= cells; ++k) {
        const double y =
            lt->cellScale > 0.0 ? br[0] + static_cast<double>(k) / lt->cellScale : br[0];
        while (s < ni - 1 && br[s + 1] <= y) ++s;
        lt->cell[k] = s;
    }
    qvaddPoolRelease(pool, br);
    *table = lt;
    return QV_OK;
}

// The rows of P increasing points (vals: q each) of a term whose Lanczos products need no E
// (qvaddRadialLineUsable): the projections of all points from the sorted knots in one pair of
// sweeps (qvaddRadialLineProject, O((n + P) K m^2) against O(P n K) for the radial values),
// then each row's constraint and polynomial columns. work: the block form's of one row.
// False (nothing written) for any other term, or when its scratch cannot be had.
bool lineSweepRows(QVPool *pool, const QVADDTerm *t, int64_t P, const double *pts, double mean,
                   double *qr, double *work, int32_t *start, double *vals) {
    if (!qvaddRadialLineUsable(t)) return false;
    const QVADDSplineBasis *b = t->basis;
    const int32_t n = b->nKnots, K = qvaddTermBasisSize(t), q = b->nCols, m = t->penaltyOrder;
    const int64_t doubles = n + P * K + 4 * static_cast<int64_t>(m) * K;
    auto *y = qvaddPoolArrayUninit<double>(pool, static_cast<uint64_t>(doubles));
    auto *order = qvaddPoolArrayUninit<int32_t>(pool, static_cast<uint64_t>(n));
    if (!y || !order) {
        qvaddPoolRelease(pool, y);
        qvaddPoolRelease(pool, order);
        return false;
    }
    double *z = y + n, *sweep = z + P * K;
    qvaddRadialLineSort(b->knots, n, y, order);
    qvaddRadialLineProject(y, order, n, m, b->radialConst, b->eigenVectors, K, pts, P, z, sweep);
    double *poly = work, *rest = poly + b->nNull;
    for (int64_t i = 0; i < P; ++i)
        rowColumns(t, pts + i, &mean, qr, z + i * K, poly, rest, start, vals + i * q);
    qvaddPoolRelease(pool, y);
    qvaddPoolRelease(pool, order);
    return true;
}

// Intervals [s0, s1) of a planned table: the Chebyshev points of each interval, both ends
// among them, their rows as qvaddSplineBlockEval forms them (every row's bits apart from the
// rows beside it; by lineSweepRows where it applies), the interval's mid point, inverse half width and coefficients. An
// interval too narrow for distinct points, or whose system is not regular, is evaluated
// directly. Scratch from the pool. 0 or 2.
QVStatus lineTableFill(QVPool *pool, const QVADDTerm *t, QVADDLineTable *lt, int32_t s0,
                       int32_t s1) {
    if (s1 <= s0) return QV_OK;
    const QVADDSplineBasis *b = t->basis;
    const int32_t p = lt->degree, q = lt->cols, M = b->nNull;
    const int32_t K = qvaddTermBasisSize(t);
    constexpr int32_t R = 32;
    const int32_t ni = s1 - s0;
    // Interval s0 + u holds points u p .. u p + p, the last the next interval's first.
    const int64_t P = static_cast<int64_t>(ni) * p + 1;
    const int64_t work = qvaddSplineBlockWorkSize(t, R);
    const int64_t KM = static_cast<int64_t>(K) * M;
    const int64_t tmpDoubles = P + P * q + work + KM + (p + 1);
    const int64_t tmpLong = (p + 1) * (p + 1) + (p + 1) * static_cast<int64_t>(q);
    auto *tmp = qvaddPoolArrayUninit<double>(pool, static_cast<uint64_t>(tmpDoubles));
    auto *tmpL = qvaddPoolArrayUninit<long double>(pool, static_cast<uint64_t>(tmpLong));
    auto *start = qvaddPoolArray<int32_t>(pool, 1);
    const auto done = [&](QVStatus status) {
        qvaddPoolRelease(pool, tmp);
        qvaddPoolRelease(pool, tmpL);
        qvaddPoolRelease(pool, start);
        return status;
    };
    if (!tmp || !tmpL || !start) return done(QVADD_STATUS_RESOURCE);
    double *pts = tmp, *vals = pts + P;
    double *blockWork = vals + P * q, *qr = blockWork + work, *nodes = qr + KM;
    const double *br = lt->at;
    const double kPi = 3.14159265358979323846;
    for (int32_t s = s0; s < s1; ++s) {
        const double a = br[s], c = br[s + 1];
        const double mid = 0.5 * a + 0.5 * c, half = 0.5 * c - 0.5 * a;
        double *x = pts + static_cast<int64_t>(s - s0) * p;
        x[0] = a;
        for (int32_t j = 1; j < p; ++j) x[j] = mid - half * std::cos(kPi * j / p);
    }
    pts[P - 1] = br[s1];
    std::memcpy(qr, b->constraintQR, sizeof(double) * static_cast<size_t>(KM));
    const double mean = lt->mean;
    if (!lineSweepRows(pool, t, P, pts, mean, qr, blockWork, start, vals))
        for (int64_t i = 0; i < P; i += R) {
            const int32_t rows = static_cast<int32_t>(std::min<int64_t>(R, P - i));
            directBlock(t, rows, pts + i, 1, &mean, qr, blockWork, start, vals + i * q, q);
        }
    for (int32_t s = s0; s < s1; ++s) {
        const double a = br[s], c = br[s + 1];
        const double mid = 0.5 * a + 0.5 * c, half = 0.5 * c - 0.5 * a;
        const double inv = 1.0 / half;
        const int64_t u = s - s0;
        const double *x = pts + u * p;
        // The nodes as the look-up forms them.
        bool ok = half > 0.0 && std::isfinite(inv);
        for (int32_t j = 0; ok && j <= p; ++j) {
            nodes[j] = (x[j] - mid) * inv;
            if (j > 0 && !(x[j] > x[j - 1])) ok = false;
        }
        double *coef = lt->coef + static_cast<int64_t>(s) * (p + 1) * q;
        if (ok)
            ok = vandermondeSolve(p, nodes, q, vals + u * p * q, coef, tmpL,
                                  tmpL + (p + 1) * (p + 1));
        // An interval evaluated directly keeps no coefficients (none is read there).
        if (!ok) std::memset(coef, 0, sizeof(double) * static_cast<size_t>(p + 1) * q);
        lt->mid[s] = mid;
        lt->invHalf[s] = ok ? inv : 0.0;
    }
    return done(QV_OK);
}

// The tables of the engine's terms, for a round of task 26: worker j fills its share of every
// table's intervals.
struct TableWork {
    QVADDEngine *e;
};

QVStatus fillShares(QVADDWorker *w, void *arg) {
    QVADDEngine *e = static_cast<TableWork *>(arg)->e;
    for (int32_t i = 0; i < e->termCount; ++i) {
        const QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t) || !t->basis->lineTable) continue;
        QVADDLineTable *lt = t->basis->lineTable;
        int64_t s = 0, c = 0;
        qvaddShareRange(lt->breaks - 1, e->threadCount, w->index, &s, &c);
        const QVStatus st =
            lineTableFill(w->pool, t, lt, static_cast<int32_t>(s), static_cast<int32_t>(s + c));
        if (st != QV_OK) return st;
    }
    return QV_OK;
}

} // namespace

QVStatus qvaddLineTableMake(QVPool *pool, const QVADDTerm *t, double mean, double lo, double hi,
                            QVADDLineTable **table) {
    QVStatus s = lineTablePlan(pool, t, mean, lo, hi, table);
    if (s != QV_OK || !*table) return s;
    s = lineTableFill(pool, t, *table, 0, (*table)->breaks - 1);
    if (s != QV_OK) {
        qvaddPoolRelease(pool, *table);
        *table = nullptr;
    }
    return s;
}

QVStatus qvaddLineTablesMake(QVADDEngine *e) {
    bool any = false;
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        QVADDSplineBasis *b = t->basis;
        b->lineTable = nullptr; // an earlier run's table goes with the work pool
        if (t->nCovariates != 1 || !e->covMeans || !t->covIndex || !*t->covIndex) continue;
        // The table in the basis's units, as the rows are formed.
        double lo = 0.0, hi = 0.0;
        qvaddCovariateRange(e, t->varNums ? t->varNums[0] : QVADD_NO_VARIABLE, &lo, &hi);
        const double u = qvaddCoordScale(b);
        const QVStatus s = lineTablePlan(e->workPool, t, e->covMeans[(*t->covIndex)[0]] * u, lo * u,
                                         hi * u, &b->lineTable);
        if (s != QV_OK) return s;
        any = any || b->lineTable;
    }
    if (!any) return QV_OK;
    // The intervals on the workers (with the bits of one walk over them).
    TableWork work{e};
    if (e->workers && e->threadCount > 1) return qvaddRunOnWorkers(e, fillShares, &work);
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t) || !t->basis->lineTable) continue;
        QVADDLineTable *lt = t->basis->lineTable;
        const QVStatus s = lineTableFill(e->workPool, t, lt, 0, lt->breaks - 1);
        if (s != QV_OK) return s;
    }
    return QV_OK;
}

// ---- task 6 ----

QVStatus qvaddTask6Setup(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_RESOURCE;
    if (e->mode != QVADD_MODE_COORDINATOR && e->mode != QVADD_MODE_DATA_NODE) return QV_OK;
    const bool node = e->mode == QVADD_MODE_DATA_NODE;
    QVADDHostCallbacks *cb = instance->callbacks;
    // Tested broadcasts go through the callback itself so that their status is seen.
    const auto tested = [&](void *buffer, int64_t count, int32_t type) -> bool {
        if (!cb || !cb->qvNodeBroadcast) return false;
        return cb->qvNodeBroadcast(instance, buffer, count, type) == QV_OK;
    };
    qvaddNodeBroadcast(e, &e->nCols, 1, QVADD_NODE_INT32);
    qvaddNodeBroadcast(e, &e->nColsPlus1, 1, QVADD_NODE_INT32);
    double v = static_cast<double>(e->packedCols);
    qvaddNodeBroadcast(e, &v, 1, QVADD_NODE_DOUBLE);
    if (node) e->packedCols = static_cast<int64_t>(v);
    v = static_cast<double>(e->packedColsAug);
    qvaddNodeBroadcast(e, &v, 1, QVADD_NODE_DOUBLE);
    if (node) e->packedColsAug = static_cast<int64_t>(v);
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        QVADDSplineBasis *b = t->basis;
        v = static_cast<double>(b->nEigen);
        qvaddNodeBroadcast(e, &v, 1, QVADD_NODE_DOUBLE);
        if (node) {
            if (!(v >= 0.0 && v <= b->nKnots)) return QVADD_STATUS_RESOURCE;
            b->nEigen = static_cast<int32_t>(v);
        }
        if (!tested(&b->nCols, 1, QVADD_NODE_INT32)) return QVADD_STATUS_RESOURCE;
        const int32_t K = qvaddTermBasisSize(t), M = b->nNull;
        if (K < 1 || M < 1 || K <= M) return QVADD_STATUS_RESOURCE;
        const int64_t KM = static_cast<int64_t>(K) * M;
        const int64_t nk = static_cast<int64_t>(b->nKnots) * b->nEigen;
        if (node) {
            if (8.0 * (static_cast<double>(M) + static_cast<double>(KM) + static_cast<double>(nk)) >
                18446744073709551616.0)
                return QVADD_STATUS_RESOURCE;
            double *a = qvaddPoolArray<double>(e->workPool, M + KM + nk);
            if (!a) return QVADD_STATUS_RESOURCE;
            b->constraintTau = a;
            b->constraintQR = a + M;
            b->eigenVectors = a + M + KM;
        }
        if (!tested(b->constraintQR, KM, QVADD_NODE_DOUBLE)) return QVADD_STATUS_RESOURCE;
        if (!tested(b->constraintTau, M, QVADD_NODE_DOUBLE)) return QVADD_STATUS_RESOURCE;
        if (!tested(b->eigenVectors, nk, QVADD_NODE_DOUBLE)) return QVADD_STATUS_RESOURCE;
    }
    // The look-up tables once every process holds the bases (a local run makes them before
    // the task).
    return qvaddLineTablesMake(e);
}

QVStatus qvaddTask6Basis(QVADDWorker *w) {
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    QVADDEngine *e = w->engine;
    const int64_t S = splineCols(e);
    if (S < 0) return QVADD_STATUS_RESOURCE;
    const int32_t nt = e->termCount;

    // Sizes: column sums, the means of every term, the largest block work, the block's
    // points (every term's coordinates per row), its rows and their frequencies, the
    // worker's copy of every term's QR factors.
    constexpr int32_t R = kDesignBlockRows;
    int64_t dSum = 0, work = 0, qrSum = 0;
    int32_t dMax = 1;
    for (int32_t i = 0; i < nt; ++i) {
        const QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        dSum += t->nCovariates;
        dMax = std::max(dMax, t->nCovariates);
        work = std::max(work, qvaddSplineBlockWorkSize(t, R));
        qrSum += static_cast<int64_t>(qvaddTermBasisSize(t)) * t->basis->nNull;
    }
    const uint64_t need = static_cast<uint64_t>(S + dSum + work + R * dSum + R * (1 + S) + R);
    // Task 3 through the scratch (the distributed modes) leaves every worker its share of the
    // packed radial matrices there (16 MB for each 2000-knot term, over the workers); no
    // later pass needs more than O(p^2), so a scratch far beyond this task's need goes back.
    if (w->scratch && w->scratchCap > 2 * need + (uint64_t{1} << 20)) {
        qvaddPoolRelease(w->pool, w->scratch);
        w->scratch = nullptr;
        w->scratchCap = 0;
    }
    if (qvaddScratchEnsure(w, need) != QV_OK) return QVADD_STATUS_RESOURCE;
    double *sums = w->scratch;
    double *means = sums + S;
    double *blockWork = means + dSum;
    double *points = blockWork + work; // R rows of dSum coordinates
    double *rows = points + R * dSum;  // R design rows of 1 + S doubles
    double *freqs = rows + R * (1 + S);

    QVADDWorkerResult *r = w->result;
    r->splineCols = static_cast<int32_t>(S);
    qvaddPoolRelease(w->pool, w->designRow);
    w->designRow = qvaddPoolArray<double>(w->pool, 1 + S);
    qvaddPoolRelease(w->pool, r->basisWork);
    r->basisWork = qrSum > 0 ? qvaddPoolArray<double>(w->pool, qrSum) : nullptr;
    auto *start = qvaddPoolArray<int32_t>(w->pool, dMax);
    auto *unitScale = qvaddPoolArray<double>(w->pool, nt > 0 ? nt : 1);
    auto *covAt = qvaddPoolArray<int64_t>(w->pool, dSum > 0 ? dSum : 1);
    const auto releaseRowWork = [&] {
        qvaddPoolRelease(w->pool, start);
        qvaddPoolRelease(w->pool, unitScale);
        qvaddPoolRelease(w->pool, covAt);
    };
    if (!w->designRow || (qrSum > 0 && !r->basisWork) || !start || !unitScale || !covAt) {
        releaseRowWork();
        return QVADD_STATUS_RESOURCE;
    }
    for (int32_t i = 0; i < nt; ++i) unitScale[i] = qvaddCoordScale(qvaddTermAt(e, i)->basis);
    // Each term's covariates' offsets in the input row, in the order of a block's points.
    for (int32_t i = 0, at = 0; i < nt; ++i) {
        const QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        for (int32_t j = 0; j < t->nCovariates; ++j) covAt[at++] = qvaddCovariateOffset(e, t, j);
    }
    uint64_t expected = 0;
    query(static_cast<QVRowReader *>(w->inputReader), QVROWQ_TOTAL, &expected);
    QVRowStore *store = designStore(w, 8 * static_cast<uint64_t>(1 + S), expected);
    if (!store || !store->reader.table || !store->reader.table->qvRowAppend) {
        releaseRowWork();
        return QVADD_STATUS_RESOURCE;
    }
    {
        double *qr = r->basisWork, *mu = means;
        for (int32_t i = 0; i < nt; ++i) {
            const QVADDTerm *t = qvaddTermAt(e, i);
            if (!qvaddTermHasBasis(t)) continue;
            const int64_t KM = static_cast<int64_t>(qvaddTermBasisSize(t)) * t->basis->nNull;
            std::memcpy(qr, t->basis->constraintQR, sizeof(double) * static_cast<size_t>(KM));
            qr += KM;
            const int32_t *idx = *t->covIndex;
            const double u = qvaddCoordScale(t->basis);
            for (int32_t j = 0; j < t->nCovariates; ++j) *mu++ = e->covMeans[idx[j]] * u;
        }
    }

    QVADDRowCursor cursor;
    if (qvaddRowCursorOpen(w, &cursor, false) != QV_OK) {
        releaseRowWork();
        return 1;
    }
    QVRowReader *out = &store->reader;
    bool appendFailed = false;
    // Rows wait in a block of R: each term's columns of the block's evaluated rows are formed
    // together, then the rows go to the sums and the store in their order. A row of the block
    // that is missing is marked by a missing first entry; a frequency of 0 marks a row that
    // the sums leave out (flags other than 0).
    const double miss = qvMissing();
    int32_t held = 0;
    const auto flush = [&] {
        int32_t first = 0; // the evaluated rows are formed in runs between missing rows
        const auto formRun = [&](int32_t from, int32_t to) {
            if (to <= from) return;
            double *qr = r->basisWork;
            const double *mu = means;
            int64_t col = 1, at = 0;
            for (int32_t i = 0; i < nt; ++i) {
                const QVADDTerm *t = qvaddTermAt(e, i);
                if (!qvaddTermHasBasis(t)) continue;
                const int32_t d = t->nCovariates;
                qvaddSplineBlockEval(t, to - from, points + from * dSum + at, dSum, mu, qr,
                                     blockWork, start, rows + from * (1 + S) + col, 1 + S);
                col += t->basis->nCols;
                at += d;
                qr += static_cast<int64_t>(qvaddTermBasisSize(t)) * t->basis->nNull;
                mu += d;
            }
        };
        for (int32_t k = 0; k < held; ++k) {
            if (qvIsMissing(rows[k * (1 + S)])) {
                formRun(first, k);
                first = k + 1;
            }
        }
        formRun(first, held);
        // The column sums over each run of rows that count, a row after another as before.
        for (int32_t k = 0; k < held;) {
            if (qvIsMissing(freqs[k])) {
                ++k;
                continue;
            }
            int32_t end = k + 1;
            while (end < held && !qvIsMissing(freqs[end])) ++end;
            matAxpyBlock(sums, rows + k * (1 + S) + 1, 1 + S, end - k, static_cast<int32_t>(S),
                         freqs + k);
            k = end;
        }
        for (int32_t k = 0; k < held; ++k)
            if (out->table->qvRowAppend(out, rows + k * (1 + S)) != QV_OK) appendFailed = true;
        held = 0;
    };
    const QVStatus s = qvaddForEachRow(
        w, &cursor, nullptr, [](const QVADDRowRecord &) { return true; },
        [&](const QVADDRowRecord &rec) {
            double *row = rows + held * (1 + S);
            if (rec.flags & QVROW_SPLINE_MISSING) {
                for (int64_t j = 0; j <= S; ++j) row[j] = miss;
                freqs[held] = miss;
            } else {
                row[0] = 1.0;
                // Each term's covariates in the basis's units (times a power of two).
                double *pt = points + held * dSum;
                const int64_t *at = covAt;
                for (int32_t i = 0; i < nt; ++i) {
                    const QVADDTerm *t = qvaddTermAt(e, i);
                    if (!qvaddTermHasBasis(t)) continue;
                    const double u = unitScale[i];
                    for (int32_t j = 0; j < t->nCovariates; ++j) {
                        double v = 0.0;
                        std::memcpy(&v, cursor.inputRow + *at++, sizeof(double));
                        *pt++ = v * u;
                    }
                }
                freqs[held] = rec.flags == 0 ? rec.freq : miss;
            }
            if (++held == R) flush();
        });
    if (held > 0) flush();
    releaseRowWork();
    if (s != QV_OK) return s;
    if (appendFailed) return QVADD_STATUS_RESOURCE;
    truncateToKept(store);
    return QV_OK;
}

QVStatus qvaddTask6Merge(QVADDEngine *e, QVStatus) {
    const int64_t S = splineCols(e);
    if (S < 0) return QVADD_STATUS_RESOURCE;
    double *sums = nullptr;
    if (e->mode == QVADD_MODE_COORDINATOR) {
        sums = S > 0 ? qvaddPoolArray<double>(e->workPool, S) : nullptr;
        if (S > 0 && !sums) return QVADD_STATUS_RESOURCE;
        qvaddNodeSumToRoot(e, sums, S, QVADD_NODE_DOUBLE);
    } else {
        double *s0 = e->workers[0].scratch;
        for (int32_t w = 1; w < e->threadCount; ++w) matVectorAdd(s0, s0, e->workers[w].scratch, S);
        if (e->mode == QVADD_MODE_DATA_NODE) {
            qvaddNodeSumToRoot(e, s0, S, QVADD_NODE_DOUBLE);
            return QV_OK;
        }
        sums = S > 0 ? qvaddPoolArray<double>(e->workPool, S) : nullptr;
        if (S > 0 && !sums) return QVADD_STATUS_RESOURCE;
        if (S > 0) std::memcpy(sums, s0, sizeof(double) * static_cast<size_t>(S));
    }
    double *at = sums;
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        t->basis->colSums = at;
        at += t->basis->nCols;
    }
    return QV_OK;
}

// ---- task 7 ----

QVStatus qvaddTask7Setup(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_RESOURCE;
    if (e->mode != QVADD_MODE_COORDINATOR && e->mode != QVADD_MODE_DATA_NODE) return QV_OK;
    int64_t total = 0;
    QVADDSplineBasis *first = nullptr;
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        if (!first) first = t->basis;
        total += t->basis->nCols + 2;
    }
    if (total == 0) return QV_OK;
    if (e->mode == QVADD_MODE_COORDINATOR) {
        qvaddNodeBroadcast(e, first->reflector, total, QVADD_NODE_DOUBLE);
        return QV_OK;
    }
    double *block = qvaddPoolArray<double>(e->workPool, total);
    if (!block) return QVADD_STATUS_RESOURCE;
    qvaddNodeBroadcast(e, block, total, QVADD_NODE_DOUBLE);
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        QVADDSplineBasis *b = t->basis;
        b->reflector = block;
        b->reflectorTau = block + b->nCols + 1;
        t->q = b->nCols;
        block += b->nCols + 2;
    }
    return QV_OK;
}

QVStatus qvaddTask7Constrain(QVADDWorker *w) {
    QVADDEngine *e = w->engine;
    if (e->inputRows == 0) return QV_OK;
    // The store alone is read, block by block as it hands its rows out: a row whose first
    // entry is missing is a row of flag bit 1 (every entry missing), which stays as it is.
    QVRowReader *store = w->designStore ? &w->designStore->reader : nullptr;
    if (!w->inputReader) return QV_OK; // this worker holds no rows
    if (!store || !store->table || !store->table->qvRowReadBlock) return 1;
    uint32_t flags = 0;
    uint64_t bytes = 0;
    char *block = nullptr;
    if (!query(store, QVROWQ_FLAGS, &flags) || !query(store, QVROWQ_ROW_BYTES, &bytes)) return 1;
    if (!(flags & QVROWF_MOVING_BLOCK) && !query(store, QVROWQ_BLOCK, &block)) return 1;
    const int32_t nt = e->termCount;
    uint64_t consumed = 0;
    for (;;) {
        const int64_t rows = store->table->qvRowReadBlock(store, consumed);
        if (rows == 0) return QV_OK;
        if (rows < 0) return 1;
        if ((flags & QVROWF_MOVING_BLOCK) && !query(store, QVROWQ_BLOCK, &block)) return 1;
        if (!block) return 1;
        for (int64_t k = 0; k < rows; ++k) {
            double *x = reinterpret_cast<double *>(block + static_cast<uint64_t>(k) * bytes);
            if (qvIsMissing(x[0])) continue;
            ++x;
            for (int32_t i = 0; i < nt; ++i) {
                const QVADDTerm *t = qvaddTermAt(e, i);
                if (!qvaddTermHasBasis(t)) continue;
                const double *mean = t->basis->reflector + 1;
                const int32_t q = t->q;
                for (int32_t j = 0; j < q; ++j) x[j] -= mean[j];
                x += q;
            }
        }
        consumed += static_cast<uint64_t>(rows);
    }
}
