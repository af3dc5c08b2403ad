// Rows per second of the starting cross products (task 10), the objective pass (task 13) and
// the Hessian pass (task 15) for K design columns over n = 1e6 rows, on 1 and 8 workers,
// against BLAS dspr over the same rows in the same process (the reference of the per-row
// cost of a packed rank-one update); and the Tweedie spline gradient (phi and p estimated)
// with the exact density and with the saddlepoint form, in time per row.
//
// The readers hand out one block of generated rows again and again (the arithmetic per row
// is the same as over distinct rows), so that a million rows of 200 columns need no 1.6 GB
// store. The deviance Hessian pass of a Poisson log-link fit, its rows a block at a time,
// against the same pass through the per-row callbacks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "host_internal.h"
#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_family.h"
#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvadd_passes.h"
#include "qvrefhost.h"
#include "bench/common/engine_bench.h"
#include "tests/engine_instance/test_support.h"

extern "C" void dspr_(const char *uplo, const int32_t *n, const double *alpha, const double *x,
                      const int32_t *incx, double *ap, size_t uploLen);
extern "C" void dspmv_(const char *uplo, const int32_t *n, const double *alpha, const double *ap,
                       const double *x, const int32_t *incx, const double *beta, double *y,
                       const int32_t *incy, size_t uploLen);
extern "C" double ddot_(const int32_t *n, const double *x, const int32_t *incx, const double *y,
                        const int32_t *incy);

namespace {

constexpr int64_t kRows = 1000000;
constexpr int64_t kBlock = 512;

// A reader of `rows` rows whose every block is the same generated block.
struct Reader {
    QVRowStore store{};
    std::vector<char> block;
    uint64_t rowBytes = 0;
    uint64_t rows = 0;
};
QVStatus query(QVRowReader *r, int32_t code, void *out, int64_t) {
    auto *rd = reinterpret_cast<Reader *>(r);
    switch (code) {
    case QVROWQ_ROW_BYTES: *static_cast<uint64_t *>(out) = rd->rowBytes; return QV_OK;
    case QVROWQ_BLOCK: *static_cast<char **>(out) = rd->block.data(); return QV_OK;
    case QVROWQ_FLAGS: *static_cast<uint32_t *>(out) = 0; return QV_OK;
    default: *static_cast<uint64_t *>(out) = rd->rows; return QV_OK;
    }
}
int64_t readBlock(QVRowReader *r, uint64_t consumed) {
    auto *rd = reinterpret_cast<Reader *>(r);
    if (consumed >= rd->rows) return 0;
    return static_cast<int64_t>(rd->rows - consumed < kBlock ? rd->rows - consumed : kBlock);
}
const QVRowReaderTable kTable = {query, readBlock, nullptr, nullptr};

// Input rows: y, w, trials, offset, freq, flags, then the two parametric columns.

double value(int64_t r, int64_t j) { return std::sin(0.37 * static_cast<double>(r) + 1.3 * j); }

// An engine of T workers whose model has K columns: intercept and x, then K - 2 spline
// columns, every column kept; Poisson with the log link.
struct Setup : benchcommon::EngineBench {
    std::vector<Reader> inputs, stores;
    QVADDTerm term{};
    QVADDSplineBasis basis{};
    std::vector<double> coef;

    std::vector<double> grad, hess;

    // realStores: the host's own row stores (passes that write rows), else a stand-in.
    Setup(int32_t K, int32_t T, uint32_t dist = 4, int64_t nRows = kRows, bool realStores = false) {
        open(T, dist, !realStores);
        if (!e) return;
        const int32_t S = K - 2;
        inputs.resize(T);
        stores.resize(T);
        for (int32_t k = 0; k < T; ++k) {
            int64_t start = 0, count = 0;
            qvaddShareRange(nRows, T, k, &start, &count);
            Reader &in = inputs[k];
            in.store.reader.table = &kTable;
            in.rowBytes = 64;
            in.rows = static_cast<uint64_t>(count);
            in.block.assign(static_cast<size_t>(kBlock * 64), 0);
            Reader &st = stores[k];
            st.store.reader.table = &kTable;
            st.rowBytes = static_cast<uint64_t>(8 * (1 + S));
            st.rows = in.rows;
            st.block.assign(static_cast<size_t>(kBlock) * st.rowBytes, 0);
            for (int64_t r = 0; r < kBlock; ++r) {
                auto *v = reinterpret_cast<double *>(in.block.data() + 64 * r);
                const double x = value(r, 0);
                v[0] = std::floor(3.0 * (1.5 + x)); // a count
                v[1] = v[2] = v[4] = 1.0;
                v[6] = 1.0;
                v[7] = x;
                auto *s = reinterpret_cast<double *>(st.block.data() + st.rowBytes * r);
                for (int32_t j = 0; j < S; ++j) s[1 + j] = 0.1 * value(r, j + 1);
            }
            readers.push_back(&in.store.reader);
        }
        describe(nRows);
        e->startAdjust = 0.25;
        term.basisDim = 5;
        term.basis = &basis;
        basis.nCols = S;
        basis.nNull = 1;
        e->terms = &term;
        e->termCount = 1;
        e->nTermsActive = 1;
        keepColumns(K);
        coef.assign(static_cast<size_t>(K + 2), 0.01);
        e->coefficients = coef.data();
        e->objScale = -1.0;
        // The coefficient record of the inner fit.
        e->innerDim = static_cast<uint64_t>(K);
        e->innerPacked = static_cast<uint64_t>(K) * (K + 1) / 2;
        grad.assign(e->innerDim, 0.0);
        hess.assign(e->innerPacked, 0.0);
        e->gradOut = grad.data();
        e->hessOut = hess.data();
        for (int32_t k = 0; k < T; ++k) {
            e->workers[k].inputReader = readers[k];
            e->workers[k].designStore = &stores[k].store;
        }
    }
    ~Setup() {
        if (e) {
            // The arrays above belong to this set-up, not to the engine's pools.
            e->coefficients = nullptr;
            e->covariance = nullptr;
            e->scoreItems = nullptr;
        }
    }
};

void runTask(benchmark::State &state, uint32_t code) {
    const int32_t K = static_cast<int32_t>(state.range(0));
    const int32_t T = static_cast<int32_t>(state.range(1));
    Setup s(K, T);
    if (!s.e) {
        state.SkipWithError("instance creation failed");
        return;
    }
    if (qvaddRunTask(s.e, code) != QV_OK) { // makes the buffers
        state.SkipWithError("the task failed");
        return;
    }
    for (auto _ : state)
        if (qvaddRunTask(s.e, code) != QV_OK) state.SkipWithError("the task failed");
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Task10(benchmark::State &state) { runTask(state, QVADD_TASK_CROSS); }
void BM_Task13(benchmark::State &state) { runTask(state, QVADD_TASK_OBJECTIVE); }
void BM_Task15(benchmark::State &state) { runTask(state, QVADD_TASK_HESSIAN); }

// The deviance Hessian pass (task 25) of a Poisson log-link fit over 2e5 rows of K columns on
// one worker, its rows a block at a time and through the per-row callbacks (the pass given
// an eta callback of its own, which it does not recognise): five rounds of the two in turn,
// the best time of each and their ratio (per_row_over_block).
void perRowEtaD2(const QVADDEngine *e, QVADDObs *obs, QVADDWorkerResult *out, double phi) {
    famPoissonCanonDevianceEtaD2(e, obs, out, phi);
}
void BM_Task25BlockAndPerRow(benchmark::State &state) {
    const int32_t K = static_cast<int32_t>(state.range(0));
    constexpr int64_t kN = 200000;
    Setup s(K, 1, 4, kN);
    if (!s.e) {
        state.SkipWithError("instance creation failed");
        return;
    }
    const QVADDEtaFn own = s.e->family.devianceEtaD2;
    const auto once = [&](bool block) {
        s.e->family.devianceEtaD2 = block ? own : perRowEtaD2;
        const auto t0 = std::chrono::steady_clock::now();
        const QVStatus st = qvaddRunTask(s.e, QVADD_TASK_DEVIANCE_HESSIAN);
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        return st == QV_OK ? d.count() : -1.0;
    };
    if (once(true) < 0.0 || once(false) < 0.0) { // makes the buffers
        state.SkipWithError("the task failed");
        return;
    }
    double best[2] = {1e300, 1e300};
    for (auto _ : state)
        for (int round = 0; round < 5; ++round)
            for (int v = 0; v < 2; ++v) best[v] = std::min(best[v], once(v == 0));
    s.e->family.devianceEtaD2 = own;
    state.counters["block_ns_per_row"] = 1e9 * best[0] / kN;
    state.counters["per_row_ns_per_row"] = 1e9 * best[1] / kN;
    state.counters["per_row_over_block"] = best[1] / best[0];
}

// The Tweedie spline gradient of the family-parameter fit over 1e5 rows (p = 1.5 estimated,
// phi = 1.2 estimated), one worker; state.range(0): 1 exact density, 0 saddlepoint form.
void BM_TweedieGradient(benchmark::State &state) {
    constexpr int64_t n = 100000;
    Setup s(4, 1, 9, n);
    if (!s.e) {
        state.SkipWithError("instance creation failed");
        return;
    }
    QVADDEngine *e = s.e;
    e->tweedieEstScale = e->tweedieEstPower = 1;
    e->scaleFixed = e->tweediePower = qvMissing();
    e->tweedieExact = state.range(0) != 0 ? 1 : 0;
    e->tweedieSaddleShift = 1.0 / 6.0;
    e->scaleMethod = QVADD_SCALE_LIKELIHOOD;
    e->nParms = 6;
    s.coef[4] = 1.2;
    s.coef[5] = 1.5;
    double fg[2] = {0, 0};
    e->familyParmPass = 1;
    e->familyGradOut = fg;
    e->familyDim = 2;
    e->familyObjScale = -1.0;
    if (qvaddRunTask(e, QVADD_TASK_GRADIENT) != QV_OK) {
        state.SkipWithError("the task failed");
        return;
    }
    for (auto _ : state)
        if (qvaddRunTask(e, QVADD_TASK_GRADIENT) != QV_OK) state.SkipWithError("the task failed");
    state.SetItemsProcessed(state.iterations() * n);
    // Seconds per row of the real time (the calling thread only waits for the worker).
    state.counters["per_row"] =
        benchmark::Counter(static_cast<double>(state.iterations() * n),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The reference: dspr over the same rows (x = intercept, x, spline columns) with the same
// weight, one thread.
void BM_Dspr(benchmark::State &state) {
    const int32_t K = static_cast<int32_t>(state.range(0));
    std::vector<double> rows(static_cast<size_t>(kBlock) * K);
    for (int64_t r = 0; r < kBlock; ++r) {
        double *x = &rows[static_cast<size_t>(r) * K];
        x[0] = 1.0;
        x[1] = value(r, 0);
        for (int32_t j = 2; j < K; ++j) x[j] = 0.1 * value(r, j - 1);
    }
    std::vector<double> A(static_cast<size_t>(K) * (K + 1) / 2, 0.0);
    const int32_t one = 1;
    const double w = 1.0;
    for (auto _ : state) {
        for (int64_t r = 0; r < kRows; ++r)
            dspr_("U", &K, &w, &rows[static_cast<size_t>(r % kBlock) * K], &one, A.data(), 1);
        benchmark::DoNotOptimize(A.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void shapes(benchmark::internal::Benchmark *b) {
    for (int64_t K : {10, 50, 200})
        for (int64_t T : {1, 8}) b->Args({K, T});
}
void hessianShapes(benchmark::internal::Benchmark *b) {
    for (int64_t K : {10, 38, 100, 200})
        for (int64_t T : {1, 8}) b->Args({K, T});
}

BENCHMARK(BM_Dspr)->Arg(10)->Arg(38)->Arg(50)->Arg(100)->Arg(200)->Iterations(1)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_Task15)
    ->Apply(hessianShapes)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TweedieGradient)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Task25BlockAndPerRow)
    ->Arg(38)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Task10)->Apply(shapes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Task13)->Apply(shapes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Tasks 27 and 28 over 2e4 rows for K in {20, 100, 200} and M in {1, 4, 10}, on 1 and 8
// workers; the reference is M (task 27) or M(M+1)/2 (task 28) dspr calls of order K per row
// over the same rows (BM_DsprTimes).
constexpr int64_t kDerivRows = 20000;

void runDerivTask(benchmark::State &state, uint32_t code) {
    const int32_t K = static_cast<int32_t>(state.range(0));
    const int32_t M = static_cast<int32_t>(state.range(1));
    const int32_t T = static_cast<int32_t>(state.range(2));
    Setup s(K, T, 4, kDerivRows);
    if (!s.e) {
        state.SkipWithError("instance creation failed");
        return;
    }
    QVADDEngine *e = s.e;
    const int32_t P = M * (M + 1) / 2;
    std::vector<double> work(static_cast<size_t>(K) * (M + P));
    for (size_t i = 0; i < work.size(); ++i)
        work[i] = 0.01 * std::sin(0.7 * static_cast<double>(i));
    e->work = work.data();
    e->workSize = work.size();
    e->nSmooth = M;
    e->fitSettings.technique = 2;
    if (qvaddRunTask(e, code) != QV_OK) {
        state.SkipWithError("the task failed");
        return;
    }
    for (auto _ : state)
        if (qvaddRunTask(e, code) != QV_OK) state.SkipWithError("the task failed");
    state.SetItemsProcessed(state.iterations() * kDerivRows);
    e->work = nullptr;
}

void BM_Task27(benchmark::State &state) { runDerivTask(state, QVADD_TASK_FAMILY_TERMS); }
void BM_Task28(benchmark::State &state) { runDerivTask(state, QVADD_TASK_FAMILY_HESSIAN); }

// range(1) dspr calls of order range(0) per row over kDerivRows rows, one thread.
void BM_DsprTimes(benchmark::State &state) {
    const int32_t K = static_cast<int32_t>(state.range(0));
    const int32_t calls = static_cast<int32_t>(state.range(1));
    std::vector<double> rows(static_cast<size_t>(kBlock) * K);
    for (int64_t r = 0; r < kBlock; ++r) {
        double *x = &rows[static_cast<size_t>(r) * K];
        x[0] = 1.0;
        x[1] = value(r, 0);
        for (int32_t j = 2; j < K; ++j) x[j] = 0.1 * value(r, j - 1);
    }
    std::vector<double> A(static_cast<size_t>(calls) * K * (K + 1) / 2, 0.0);
    const int32_t one = 1;
    const int64_t tk = static_cast<int64_t>(K) * (K + 1) / 2;
    for (auto _ : state) {
        for (int64_t r = 0; r < kDerivRows; ++r) {
            const double *x = &rows[static_cast<size_t>(r % kBlock) * K];
            for (int32_t c = 0; c < calls; ++c) {
                const double w = 1.0 + 0.001 * c;
                dspr_("U", &K, &w, x, &one, A.data() + c * tk, 1);
            }
        }
        benchmark::DoNotOptimize(A.data());
    }
    state.SetItemsProcessed(state.iterations() * kDerivRows);
}

void derivShapes(benchmark::internal::Benchmark *b) {
    for (int64_t K : {20, 100, 200})
        for (int64_t M : {1, 4, 10})
            for (int64_t T : {1, 8}) b->Args({K, M, T});
}
void dsprTimesShapes(benchmark::internal::Benchmark *b) {
    for (int64_t K : {20, 100, 200})
        for (int64_t c : {1, 4, 10, 55}) b->Args({K, c});
}

BENCHMARK(BM_DsprTimes)->Apply(dsprTimesShapes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Task27)
    ->Apply(derivShapes)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Task28)
    ->Apply(derivShapes)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Scoring (task 29) with items 1, 2 and 7 and the per-term columns of the one spline term,
// over 1e6 rows for K in {20, 100} on 1 and 8 workers; the reference is one thread's packed
// quadratic form (dspmv and ddot) and linear predictor (ddot) per row (BM_ScoreReference).
void BM_Task29(benchmark::State &state) {
    const int32_t K = static_cast<int32_t>(state.range(0));
    const int32_t T = static_cast<int32_t>(state.range(1));
    Setup s(K, T, 4, kRows, true);
    if (!s.e) {
        state.SkipWithError("instance creation failed");
        return;
    }
    QVADDEngine *e = s.e;
    s.basis.nKept = K - 2;
    std::vector<double> cov(static_cast<size_t>(K) * (K + 1) / 2);
    for (size_t i = 0; i < cov.size(); ++i) cov[i] = 1e-4 * std::cos(0.3 * static_cast<double>(i));
    for (int32_t i = 0; i < K; ++i) cov[static_cast<size_t>(i) * (i + 3) / 2] = 1e-2;
    e->covariance = cov.data();
    std::vector<QVADDScoreItem> items(5);
    items[0].code = QVADD_SCORE_XBETA;
    items[2].code = QVADD_SCORE_PRED;
    items[3].code = QVADD_SCORE_STDXB;
    e->scoreItems = items.data();
    e->scoreCount = 5;
    e->scoreKept = 1;
    e->scoreAlpha = 0.05;
    for (auto _ : state)
        if (qvaddRunTask(e, QVADD_TASK_SCORE) != QV_OK) state.SkipWithError("the task failed");
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ScoreReference(benchmark::State &state) {
    const int32_t K = static_cast<int32_t>(state.range(0));
    std::vector<double> rows(static_cast<size_t>(kBlock) * K), b(K, 0.01), y(K);
    for (int64_t r = 0; r < kBlock; ++r) {
        double *x = &rows[static_cast<size_t>(r) * K];
        x[0] = 1.0;
        x[1] = value(r, 0);
        for (int32_t j = 2; j < K; ++j) x[j] = 0.1 * value(r, j - 1);
    }
    std::vector<double> C(static_cast<size_t>(K) * (K + 1) / 2, 1e-4);
    const int32_t one = 1;
    const double alpha = 1.0, beta = 0.0;
    double sum = 0.0;
    for (auto _ : state) {
        for (int64_t r = 0; r < kRows; ++r) {
            const double *x = &rows[static_cast<size_t>(r % kBlock) * K];
            dspmv_("U", &K, &alpha, C.data(), x, &one, &beta, y.data(), &one, 1);
            sum += ddot_(&K, x, &one, y.data(), &one) + ddot_(&K, x, &one, b.data(), &one);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void scoreShapes(benchmark::internal::Benchmark *b) {
    for (int64_t K : {20, 100})
        for (int64_t T : {1, 8}) b->Args({K, T});
}

BENCHMARK(BM_ScoreReference)->Arg(20)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Task29)
    ->Apply(scoreShapes)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
