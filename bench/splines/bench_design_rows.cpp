// The per-row work of the design rows (task 6): one term's q columns at a point, in ns per
// row, for n knots in {100, 500, 2000} and kept dimension k in {10, 50} (d = 2, m = 2, M = 3),
// against the reference run of the same n with the radial values alone, so that the share of
// the projection on the eigenvectors and the null-space reflectors can be read off; and the
// same columns formed for blocks of 32 points at once (the form task 6 takes) against the
// one-point form, for d = 1 and d = 2; and for d = 1 the look-up table against the radial
// values, and the table's fill against the radial values at its points.
#include <benchmark/benchmark.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvadd_basis.h"
#include "qvadd_instance.h"
#include "dense_blas.h"
#include "qvadd_radial.h"
#include "qvmat_dense.h"

namespace {

std::vector<double> uniform(int64_t n, uint64_t seed) {
    std::vector<double> x(static_cast<size_t>(n));
    uint64_t s = seed;
    for (double &v : x) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<double>(s >> 11) * 0x1.0p-53;
    }
    return x;
}

struct Term {
    QVADDTerm term{};
    QVADDSplineBasis basis{};
    std::vector<double> knots, vectors, qr, tau, work, out;
    std::vector<int32_t> start;
    Term(int32_t n, int32_t k, int32_t d = 2) {
        const int32_t M = d + 1;
        term.nCovariates = d;
        term.penaltyOrder = 2;
        term.basisDim = k;
        term.defaultDim = k;
        term.basis = &basis;
        knots = uniform(static_cast<int64_t>(n) * d, 3);
        vectors = uniform(static_cast<int64_t>(n) * k, 5);
        qr = uniform(static_cast<int64_t>(k) * M, 7);
        tau.assign(static_cast<size_t>(M), 1.2);
        qvaddRadialConstant(2, d, &basis.radialConst);
        basis.nKnots = n;
        basis.knots = knots.data();
        basis.nNull = M;
        basis.nEigen = k;
        basis.nCols = k - 1;
        basis.eigenVectors = vectors.data();
        basis.constraintQR = qr.data();
        basis.constraintTau = tau.data();
        work.assign(static_cast<size_t>(qvaddSplineRowWorkSize(&term)), 0.0);
        out.assign(static_cast<size_t>(k), 0.0);
        start.assign(static_cast<size_t>(d), 0);
    }
};

// Points of d coordinates, `rows` at a time: the one-point form point after point (block 0)
// or the block form; ns per point either way.
void designRows(benchmark::State &state, bool block) {
    const int32_t n = static_cast<int32_t>(state.range(0)),
                  k = static_cast<int32_t>(state.range(1));
    const int32_t d = static_cast<int32_t>(state.range(2));
    constexpr int32_t rows = 32;
    Term t(n, k, d);
    const auto points = uniform(static_cast<int64_t>(d) * 1024, 11);
    const double means[3] = {0.5, 0.5, 0.5};
    std::vector<double> work(static_cast<size_t>(qvaddSplineBlockWorkSize(&t.term, rows)));
    std::vector<double> out(static_cast<size_t>(rows) * k);
    int64_t i = 0;
    for (auto _ : state) {
        const double *x = &points[static_cast<size_t>(d) * rows * (i++ & 31)];
        if (block) {
            qvaddSplineBlockEval(&t.term, rows, x, d, means, t.qr.data(), work.data(),
                                 t.start.data(), out.data(), k);
        } else {
            for (int32_t r = 0; r < rows; ++r)
                qvaddSplineRowEval(&t.term, x + r * d, means, t.qr.data(), t.work.data(),
                                   t.start.data(), out.data() + r * k);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_row"] =
        benchmark::Counter(static_cast<double>(state.iterations() * rows),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_DesignRowsOneByOne(benchmark::State &state) { designRows(state, false); }

// Squared distances of a 2-D point to n knots (interleaved), four at a time: the form task 6
// took before.
__attribute__((target("avx2"))) void squaredPlane(const double *kn, int32_t n, const double *x,
                                                  double *r2) {
    typedef double V4 __attribute__((vector_size(32)));
    const V4 x0 = {x[0], x[0], x[0], x[0]}, x1 = {x[1], x[1], x[1], x[1]};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        V4 a, b;
        std::memcpy(&a, kn + 2 * i, sizeof(V4));
        std::memcpy(&b, kn + 2 * i + 4, sizeof(V4));
        const V4 u = x0 - __builtin_shufflevector(a, b, 0, 2, 4, 6);
        const V4 w = x1 - __builtin_shufflevector(a, b, 1, 3, 5, 7);
        const V4 q = u * u + w * w;
        std::memcpy(r2 + i, &q, sizeof(V4));
    }
    for (; i < n; ++i) {
        const double u = x[0] - kn[2 * i], w = x[1] - kn[2 * i + 1];
        r2[i] = u * u + w * w;
    }
}

// The reference for terms of two or more covariates: the rows as task 6 formed them before its
// kernel of fused multiply-adds (squared distances, the correctly rounded block logarithm, the
// 8-lane projection of separate multiplies and adds, then the same constraint and polynomial
// columns), blocks of 32 points; against BM_DesignRowsBlock32 of the same arguments.
void BM_DesignRowsBlock32Before(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0)),
                  k = static_cast<int32_t>(state.range(1));
    const int32_t d = static_cast<int32_t>(state.range(2));
    constexpr int32_t rows = 32, piece = 128;
    Term t(n, k, d);
    const int32_t M = t.basis.nNull, p = 2 - d / 2;
    const auto points = uniform(static_cast<int64_t>(d) * 1024, 11);
    const double means[3] = {0.5, 0.5, 0.5};
    std::vector<double> ev(static_cast<size_t>(rows) * piece),
        acc(static_cast<size_t>(rows) * k * 8), z(static_cast<size_t>(rows) * k),
        apply(static_cast<size_t>(k) + 64 * 65), poly(8), c(3);
    std::vector<double> out(static_cast<size_t>(rows) * k);
    int32_t start[3] = {0, 0, 0};
    const int32_t n8 = n & ~7;
    const auto radial = [&](const double *x, int32_t from, int32_t count, double *e) {
        const double *kn = t.knots.data() + static_cast<int64_t>(from) * d;
        if (d == 2)
            squaredPlane(kn, count, x, e);
        else
            for (int32_t i = 0; i < count; ++i) e[i] = qvaddSquaredDistance(x, kn + i * d, d);
        if (d % 2 == 0) {
            qvaddRadialEvenBlock(e, count, t.basis.radialConst, p, e);
        } else {
            for (int32_t i = 0; i < count; ++i)
                e[i] = qvaddRadialEntry(e[i], t.basis.radialConst, 2, d);
        }
    };
    int64_t it = 0;
    for (auto _ : state) {
        const double *x = &points[static_cast<size_t>(d) * rows * (it++ & 31)];
        std::fill(acc.begin(), acc.end(), 0.0);
        for (int32_t i0 = 0; i0 < n8; i0 += piece) {
            const int32_t cnt = std::min(piece, n8 - i0);
            for (int32_t r = 0; r < rows; ++r) radial(x + r * d, i0, cnt, ev.data() + r * cnt);
            qvdense::gemvTransLocalBlockAcc(cnt, k, t.vectors.data() + i0, n, ev.data(), cnt, rows,
                                            acc.data());
        }
        for (int32_t r = 0; r < rows; ++r) radial(x + r * d, n8, n - n8, ev.data() + r * 8);
        qvdense::gemvTransLocalBlockEnd(n - n8, k, t.vectors.data() + n8, n, ev.data(), 8, rows,
                                        acc.data(), z.data(), k);
        for (int32_t r = 0; r < rows; ++r) {
            double *zr = z.data() + r * k, *o = out.data() + r * k;
            matQRApplyQ('R', 'N', 1, k, M, t.qr.data(), k, t.tau.data(), zr, 1, apply.data());
            std::copy(zr + M, zr + k, o + (M - 1));
            for (int32_t l = 0; l < d; ++l) c[l] = x[r * d + l] - means[l];
            qvaddPolyRow(c.data(), d, 2, poly.data(), start);
            std::copy(poly.data() + 1, poly.data() + M, o);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_row"] =
        benchmark::Counter(static_cast<double>(state.iterations() * rows),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_DesignRowsBlock32(benchmark::State &state) { designRows(state, true); }

void BM_DesignRow(benchmark::State &state) {
    Term t(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
    const auto points = uniform(2 * 1024, 11);
    const double means[2] = {0.5, 0.5};
    int64_t i = 0;
    for (auto _ : state) {
        const double *x = &points[2 * (i++ & 1023)];
        qvaddSplineRowEval(&t.term, x, means, t.qr.data(), t.work.data(), t.start.data(),
                           t.out.data());
        benchmark::DoNotOptimize(t.out.data());
    }
    state.counters["ns_per_row"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Reference: the radial values to the n knots alone.
void BM_RadialOnly(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    Term t(n, 10);
    const auto points = uniform(2 * 1024, 11);
    int64_t i = 0;
    for (auto _ : state) {
        const double *x = &points[2 * (i++ & 1023)];
        for (int32_t j = 0; j < n; ++j) {
            const double a = x[0] - t.knots[2 * j], b = x[1] - t.knots[2 * j + 1];
            t.work[j] = qvaddRadialEntry(a * a + b * b, t.basis.radialConst, 2, 2);
        }
        benchmark::DoNotOptimize(t.work.data());
    }
    state.counters["ns_per_row"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A pool of the C heap for the look-up table.
void *heapAlloc(QVPool *, uint64_t size, uint32_t) { return std::calloc(1, size); }
void heapFree(QVPool *, void *block) { std::free(block); }

// One covariate, blocks of 32 points: the look-up table (1) against the radial values
// projected on the eigenvectors (0), n knots and kept dimension k (m = 2), in ns per point.
void BM_DesignRowsLine(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0)),
                  k = static_cast<int32_t>(state.range(1));
    constexpr int32_t rows = 32;
    Term t(n, k, 1);
    const double mean = 0.5;
    QVPool pool{};
    pool.qvPoolAlloc = heapAlloc;
    pool.qvPoolFree = heapFree;
    QVADDLineTable *table = nullptr;
    if (state.range(2) != 0 &&
        (qvaddLineTableMake(&pool, &t.term, mean, 0.0, 1.0, &table) != QV_OK || !table)) {
        state.SkipWithError("no table");
        return;
    }
    t.basis.lineTable = table;
    // Points spread over the range, so that the rows meet every interval's coefficients.
    const auto points = uniform(rows * 4096, 13);
    std::vector<double> work(static_cast<size_t>(qvaddSplineBlockWorkSize(&t.term, rows)));
    std::vector<double> out(static_cast<size_t>(rows) * k);
    int64_t i = 0;
    for (auto _ : state) {
        const double *x = &points[static_cast<size_t>(rows) * (i++ & 4095)];
        qvaddSplineBlockEval(&t.term, rows, x, 1, &mean, t.qr.data(), work.data(), t.start.data(),
                             out.data(), k);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_row"] =
        benchmark::Counter(static_cast<double>(state.iterations() * rows),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    std::free(table);
}

// One covariate: the table's fill, qvaddLineTableMake over n knots in [0, 1) (1), against
// the block form's rows at its 3 (n - 1) + 1 Chebyshev points (0), the fill's work before the
// sweeps of 512 knots or more (m = 2, kept dimension k), in ms per table.
void BM_LineTableFill(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0)),
                  k = static_cast<int32_t>(state.range(1));
    Term t(n, k, 1);
    const double mean = 0.5;
    QVPool pool{};
    pool.qvPoolAlloc = heapAlloc;
    pool.qvPoolFree = heapFree;
    std::vector<double> pts(static_cast<size_t>(3) * (n - 1) + 1);
    for (size_t i = 0; i < pts.size(); ++i)
        pts[i] = static_cast<double>(i) / static_cast<double>(pts.size() - 1);
    constexpr int32_t rows = 32;
    std::vector<double> work(static_cast<size_t>(qvaddSplineBlockWorkSize(&t.term, rows)));
    std::vector<double> out(pts.size() * static_cast<size_t>(k));
    for (auto _ : state) {
        if (state.range(2) != 0) {
            QVADDLineTable *table = nullptr;
            if (qvaddLineTableMake(&pool, &t.term, mean, 0.0, 1.0, &table) != QV_OK || !table) {
                state.SkipWithError("no table");
                return;
            }
            benchmark::DoNotOptimize(table->coef);
            std::free(table);
        } else {
            for (size_t i = 0; i < pts.size(); i += rows) {
                const auto r = static_cast<int32_t>(std::min<size_t>(rows, pts.size() - i));
                qvaddSplineBlockEval(&t.term, r, pts.data() + i, 1, &mean, t.qr.data(), work.data(),
                                     t.start.data(), out.data() + i * k, k);
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
}

BENCHMARK(BM_DesignRow)->ArgsProduct({{100, 500, 2000}, {10, 50}});
BENCHMARK(BM_RadialOnly)->Arg(100)->Arg(500)->Arg(2000);
BENCHMARK(BM_DesignRowsOneByOne)->ArgsProduct({{500, 2000}, {10, 30}, {1, 2}});
BENCHMARK(BM_DesignRowsBlock32)->ArgsProduct({{500, 2000}, {10, 30}, {1, 2, 3}});
BENCHMARK(BM_DesignRowsBlock32Before)->ArgsProduct({{500, 2000}, {10, 30}, {2, 3}});
BENCHMARK(BM_DesignRowsLine)->ArgsProduct({{500, 2000}, {10, 30}, {0, 1}});
BENCHMARK(BM_LineTableFill)->ArgsProduct({{2000}, {10}, {0, 1}})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
