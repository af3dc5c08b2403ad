// Wall time of the inner penalized fit at fixed smoothing parameters for a Poisson model of
// n = 1e5 rows and K = 40 or 200 coefficients (intercept, x, and four penalized terms of
// about (K - 2)/4 columns) on 2 workers; and the coefficient-derivative step at flag 2 (M = 4).
// The same design and penalties are fitted by mgcv's gam with sp given in
// bench/inner/gam_time.R; the ratio of the wall times is the figure of merit.
//
// Reference in the same process: one deviance Hessian pass (task 25) over the same rows, so
// that the fit and the derivative step read as a number of passes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_host.h"
#include "qvadd_inner.h"
#include "qvadd_instance.h"
#include "qvadd_passes.h"
#include "qvrefhost.h"
#include "bench/common/engine_bench.h"
#include "tests/engine_instance/test_support.h"

namespace {

constexpr int64_t kRows = 100000;
constexpr int64_t kBlock = 512;
constexpr int32_t kTerms = 4;

// A reader over rows held in memory, handed out block by block.
struct Reader {
    QVRowStore store{};
    std::vector<double> data;
    uint64_t rowBytes = 0;
    uint64_t rows = 0;
    uint64_t at = 0;
};
QVStatus query(QVRowReader *r, int32_t code, void *out, int64_t) {
    auto *rd = reinterpret_cast<Reader *>(r);
    switch (code) {
    case QVROWQ_ROW_BYTES: *static_cast<uint64_t *>(out) = rd->rowBytes; return QV_OK;
    case QVROWQ_BLOCK:
        *static_cast<char **>(out) =
            reinterpret_cast<char *>(rd->data.data()) + rd->at * rd->rowBytes;
        return QV_OK;
    case QVROWQ_FLAGS: *static_cast<uint32_t *>(out) = QVROWF_MOVING_BLOCK; return QV_OK;
    default: *static_cast<uint64_t *>(out) = rd->rows; return QV_OK;
    }
}
int64_t readBlock(QVRowReader *r, uint64_t consumed) {
    auto *rd = reinterpret_cast<Reader *>(r);
    if (consumed >= rd->rows) return 0;
    rd->at = consumed;
    return static_cast<int64_t>(rd->rows - consumed < kBlock ? rd->rows - consumed : kBlock);
}
const QVRowReaderTable kTable = {query, readBlock, nullptr, nullptr};

// The design, as bench/inner/gam_time.R builds it: x and the spline columns are closed forms
// of the row index i = 1..n, y a deterministic count around exp(eta).
double xOf(int64_t i) { return -1.0 + 2.0 * static_cast<double>(i - 1) / (kRows - 1); }
double colOf(int64_t i, int32_t j) {
    return std::sin(0.37 * static_cast<double>(i) + 1.3 * j) +
           0.5 * std::cos(0.0007 * static_cast<double>(i) * j);
}

struct Setup : benchcommon::EngineBench {
    std::vector<Reader> inputs, stores;
    std::vector<QVADDTerm> terms;
    std::vector<QVADDSplineBasis> bases;
    std::vector<std::vector<double>> penalties;
    std::vector<double> rho;
    int32_t K = 0;

    Setup(int32_t k, int32_t T, bool estimated) : K(k) {
        open(T, 4, true);
        if (!e) return;
        QVPoolDesc pd{};
        e->workPool = host->qvPoolCreate(host, &pd, nullptr, nullptr);
        const int32_t S = K - 2;
        // Term t has S/4 columns, one more for the first S mod 4 terms.
        std::vector<int32_t> qs(kTerms), first(kTerms + 1, 0);
        for (int32_t t = 0; t < kTerms; ++t) {
            qs[t] = S / kTerms + (t < S % kTerms ? 1 : 0);
            first[t + 1] = first[t] + qs[t];
        }
        std::vector<int32_t> termOf(S);
        for (int32_t t = 0; t < kTerms; ++t)
            for (int32_t j = first[t]; j < first[t + 1]; ++j) termOf[j] = j - first[t];
        inputs.resize(T);
        stores.resize(T);
        for (int32_t w = 0; w < T; ++w) {
            int64_t start = 0, count = 0;
            qvaddShareRange(kRows, T, w, &start, &count);
            Reader &in = inputs[w];
            in.store.reader.table = &kTable;
            in.rowBytes = 64;
            in.rows = static_cast<uint64_t>(count);
            in.data.assign(static_cast<size_t>(count) * 8, 0.0);
            Reader &st = stores[w];
            st.store.reader.table = &kTable;
            st.rowBytes = static_cast<uint64_t>(8 * (1 + S));
            st.rows = in.rows;
            st.data.assign(static_cast<size_t>(count) * (1 + S), 0.0);
            for (int64_t r = 0; r < count; ++r) {
                const int64_t i = start + r + 1;
                double *v = in.data.data() + 8 * r;
                double *s = st.data.data() + (1 + S) * r;
                double eta = 0.3 + 0.5 * xOf(i);
                for (int32_t j = 0; j < S; ++j) {
                    s[1 + j] = colOf(i, j + 1);
                    eta += 0.2 * s[1 + j] / (1 + termOf[j]);
                }
                const double u = std::fmod(static_cast<double>(i) * 0.6180339887498949, 1.0);
                v[0] = std::floor(std::exp(eta) + u);
                v[1] = v[2] = v[4] = 1.0;
                v[6] = 1.0;
                v[7] = xOf(i);
            }
            readers.push_back(&in.store.reader);
        }
        describe(kRows);
        e->startAdjust = 0.25;
        // Four terms, penalty of term t: the second-difference matrix D'D plus 0.01 I.
        terms.assign(kTerms, QVADDTerm{});
        bases.assign(kTerms, QVADDSplineBasis{});
        penalties.resize(kTerms);
        for (int32_t t = 0; t < kTerms; ++t) {
            const int32_t q = qs[t];
            std::vector<double> &P = penalties[t];
            P.assign(static_cast<size_t>(q) * (q + 1) / 2, 0.0);
            for (int32_t a = 0; a + 2 < q; ++a) {
                const int32_t idx[3] = {a, a + 1, a + 2};
                const double d[3] = {1.0, -2.0, 1.0};
                for (int u = 0; u < 3; ++u)
                    for (int v = 0; v <= u; ++v)
                        P[idx[u] * (idx[u] + 1) / 2 + idx[v]] += d[u] * d[v];
            }
            for (int32_t a = 0; a < q; ++a) P[a * (a + 3) / 2] += 0.01;
            terms[t].basisDim = estimated ? -5 : 5;
            terms[t].fixedLambda = estimated ? qvMissing() : 0.5 * (t + 1);
            terms[t].basis = &bases[t];
            bases[t].nCols = bases[t].nPenKept = bases[t].nKept = q;
            bases[t].nNull = 1;
            bases[t].usedPenalty = P.data();
            rho.push_back(std::log(0.5 * (t + 1)));
        }
        e->terms = terms.data();
        e->termCount = kTerms;
        e->nTermsActive = kTerms;
        e->nSmooth = e->nSmoothEst = estimated ? kTerms : 0;
        rho.push_back(0.0);
        e->rho = rho.data();
        keepColumns(K);
        e->fitSettings.technique = 2;
        e->fitSettings.maxIter = 200;
        e->fitSettings.fconv = qvMissing();
        e->fitSettings.gconv = 1e-10;
        e->fitRoute = estimated ? 0 : 1;
        for (int32_t w = 0; w < T; ++w) {
            e->workers[w].inputReader = readers[w];
            e->workers[w].designStore = &stores[w].store;
        }
    }
    ~Setup() {
        if (e) {
            e->terms = nullptr;
            e->rho = nullptr;
        }
    }
};

void BM_InnerFit(benchmark::State &state) {
    Setup s(static_cast<int32_t>(state.range(0)), 2, false);
    if (!s.e) {
        state.SkipWithError("no instance");
        return;
    }
    for (auto _ : state) {
        const int32_t r = qvaddFitInner(s.e, 0);
        if (r != 0) {
            state.SkipWithError("inner fit failed");
            return;
        }
    }
    state.counters["iterations"] = s.e->innerResult.iterations;
    state.counters["hessians"] = s.e->innerResult.hessCalls;
    state.counters["objectives"] = s.e->innerResult.objCalls;
    // The deviance at the fit, to compare with gam_time.R's on the same design.
    state.counters["deviance"] = s.e->objValue;
}

void BM_HessianPass(benchmark::State &state) {
    Setup s(static_cast<int32_t>(state.range(0)), 2, false);
    if (!s.e || qvaddFitInner(s.e, 0) != 0) {
        state.SkipWithError("no fit");
        return;
    }
    const int64_t K = s.K;
    std::vector<double> g(K + 1), h(K * (K + 1) / 2 + 1);
    s.e->gradOut = g.data();
    s.e->hessOut = h.data();
    s.e->objScale = -1.0;
    for (auto _ : state)
        if (qvaddRunTask(s.e, QVADD_TASK_DEVIANCE_HESSIAN) != 0) state.SkipWithError("pass failed");
}

void BM_CoefDerivatives(benchmark::State &state) {
    Setup s(static_cast<int32_t>(state.range(0)), 2, true);
    if (!s.e || qvaddFitInner(s.e, 2) != 0) {
        state.SkipWithError("no fit");
        return;
    }
    // The fit's Hessian at the solution with the penalty, restored before each step.
    const int64_t K = s.K, tk = K * (K + 1) / 2;
    std::vector<double> hess(s.e->hessOut, s.e->hessOut + tk), keep(tk), grad(K);
    qvaddPenaltyWalk(s.e, [&](const QVADDPenaltyTerm &t) {
        qvaddAddPenaltyBlock(hess.data(), t.S, t.first, t.m, 2.0 * t.lambda);
        return true;
    });
    s.e->hessOut = keep.data();
    s.e->gradOut = grad.data();
    if (qvaddInnerSweepEnsure(s.e, static_cast<int32_t>(K)) != 0) {
        state.SkipWithError("no sweep");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(hess.begin(), hess.end(), keep.begin());
        state.ResumeTiming();
        if (qvaddCoefDerivatives(s.e, 2) != 0) state.SkipWithError("derivatives failed");
    }
    qvaddInnerSweepRelease(s.e);
}

} // namespace

BENCHMARK(BM_InnerFit)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HessianPass)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CoefDerivatives)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
