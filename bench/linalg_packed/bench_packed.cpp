// Packed rank-1 update against BLAS dspr; the sweep's full inversion (inline and on the
// thread team) against LAPACK dpptrf + dpptri on the same packed matrix; zeigen2 on
// thin-plate radial matrices against LAPACK dspev and dspevd.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "block_reference.h"
#include "linalg/packed_block.h"
#include "qvadd.h"
#include "qvmat_packed.h"
#include "qvrefhost.h"

extern "C" {
void dspmv_(const char *uplo, const int32_t *n, const double *alpha, const double *ap,
            const double *x, const int32_t *incx, const double *beta, double *y,
            const int32_t *incy);
void dspr_(const char *uplo, const int32_t *n, const double *alpha, const double *x,
           const int32_t *incx, double *ap);
void dpptrf_(const char *uplo, const int32_t *n, double *ap, int32_t *info);
void dpptri_(const char *uplo, const int32_t *n, double *ap, int32_t *info);
void dspev_(const char *jobz, const char *uplo, const int32_t *n, double *ap, double *w, double *z,
            const int32_t *ldz, double *work, int32_t *info);
void dspevd_(const char *jobz, const char *uplo, const int32_t *n, double *ap, double *w, double *z,
             const int32_t *ldz, double *work, const int32_t *lwork, int32_t *iwork,
             const int32_t *liwork, int32_t *info);
}

namespace {

int64_t packedSize(int64_t n) { return n * (n + 1) / 2; }

std::vector<double> randomVector(size_t n, uint64_t seed, double lo, double hi) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(n);
    for (double &x : v) x = u(g);
    return v;
}

// Diagonally dominant packed matrix: positive definite, well conditioned.
std::vector<double> spd(int32_t n) {
    std::vector<double> a = randomVector(packedSize(n), 7, -1.0, 1.0);
    for (int32_t i = 0; i < n; ++i) a[packedSize(i) + i] = 2.0 * n;
    return a;
}

QVHost *benchHost() {
    static QVHost *host = [] {
        QVHost *h = qvHostCreate();
        qvextent(h);
        return h;
    }();
    return host;
}

void BM_Rank1Update(benchmark::State &state) {
    const int32_t p = static_cast<int32_t>(state.range(0));
    std::vector<double> A(packedSize(p), 0.0);
    const std::vector<double> x = randomVector(p, 1, -1.0, 1.0);
    for (auto _ : state) {
        matPackedRank1Update(x.data(), p, 1e-3, A.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * packedSize(p));
}

// A block of 32 rows into a packed X'WX (p columns): one rank-1 update per row (the reference)
// against the block kernel (as dispatched, and its AVX2 and portable forms called directly),
// and the weighted column sums likewise; items are the packed elements updated per row.
void crossBlock(benchmark::State &state, int form) {
    const int32_t p = static_cast<int32_t>(state.range(0));
    constexpr int32_t rows = 32;
    std::vector<double> A(packedSize(p), 0.0), y(static_cast<size_t>(p), 0.0);
    const std::vector<double> X = randomVector(rows * p, 1, -1.0, 1.0);
    const std::vector<double> w = randomVector(rows, 2, 0.0, 1e-3);
    std::vector<double> F(static_cast<size_t>(rows) * p);
    for (auto _ : state) {
        switch (form) {
        case 0:
            for (int32_t r = 0; r < rows; ++r) matPackedRank1Update(&X[r * p], p, w[r], A.data());
            break;
        case 1: matPackedBlockUpdate(X.data(), p, rows, p, w.data(), F.data(), A.data()); break;
        case 4: qvpacked::blockRowsAvx2(X.data(), p, rows, p, w.data(), F.data(), A.data()); break;
        case 5:
            qvpacked::blockRowsPortable(X.data(), p, rows, p, w.data(), F.data(), A.data());
            break;
        case 2:
            for (int32_t r = 0; r < rows; ++r) matAxpyInPlace(y.data(), &X[r * p], p, w[r]);
            break;
        default: matAxpyBlock(y.data(), X.data(), p, rows, p, w.data()); break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * rows * (form < 2 || form > 3 ? packedSize(p) : p));
}
void BM_Rank1UpdatesOf32Rows(benchmark::State &state) { crossBlock(state, 0); }
void BM_BlockUpdateOf32Rows(benchmark::State &state) { crossBlock(state, 1); }
void BM_BlockUpdateAvx2Of32Rows(benchmark::State &state) { crossBlock(state, 4); }
void BM_BlockUpdatePortableOf32Rows(benchmark::State &state) { crossBlock(state, 5); }
void BM_AxpyOf32Rows(benchmark::State &state) { crossBlock(state, 2); }
void BM_AxpyBlockOf32Rows(benchmark::State &state) { crossBlock(state, 3); }

// The cross product of one block of rows as the Hessian pass forms it: the packed update of
// X'WX (matPackedBlockUpdate) and the weighted column sums (matAxpyBlock), K columns and a
// block of 32 or 64 rows, against the two kernels as they were before fused multiply-adds
// (block_reference.cpp) in the same run; items are the packed elements updated per row.
// form 0: the reference kernels; 1: the engine's, as dispatched; 2: the engine's AVX2 forms.
void hessianBlock(benchmark::State &state, int form) {
    const int32_t K = static_cast<int32_t>(state.range(0));
    const int32_t rows = static_cast<int32_t>(state.range(1));
    if (form == 2 && !qvpacked::cpuHasAvx2Fma()) {
        state.SkipWithError("no AVX2 with FMA");
        return;
    }
    // The reference kernels are AVX-512F code.
    if (form == 0 && !qvpacked::cpuHasAvx512()) {
        state.SkipWithError("no AVX-512F");
        return;
    }
    std::vector<double> H(packedSize(K), 0.0), G(static_cast<size_t>(K), 0.0);
    const std::vector<double> X = randomVector(static_cast<size_t>(rows) * K, 1, -1.0, 1.0);
    const std::vector<double> wPack = randomVector(rows, 2, 0.0, 1e-3);
    const std::vector<double> wVec = randomVector(rows, 3, -1e-3, 1e-3);
    std::vector<double> F(static_cast<size_t>(rows) * K);
    for (auto _ : state) {
        switch (form) {
        case 0:
            qvbenchref::axpyRows(G.data(), X.data(), K, rows, K, wVec.data());
            qvbenchref::blockRows(X.data(), K, rows, K, wPack.data(), F.data(), H.data());
            break;
        case 1:
            matAxpyBlock(G.data(), X.data(), K, rows, K, wVec.data());
            matPackedBlockUpdate(X.data(), K, rows, K, wPack.data(), F.data(), H.data());
            break;
        default:
            qvpacked::axpyRowsAvx2(G.data(), X.data(), K, rows, K, wVec.data());
            qvpacked::blockRowsAvx2(X.data(), K, rows, K, wPack.data(), F.data(), H.data());
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * rows * packedSize(K));
}
void BM_HessianBlockReference(benchmark::State &state) { hessianBlock(state, 0); }
void BM_HessianBlock(benchmark::State &state) { hessianBlock(state, 1); }
void BM_HessianBlockAvx2(benchmark::State &state) { hessianBlock(state, 2); }

void hessianSizes(benchmark::internal::Benchmark *b) {
    for (int64_t rows : {32, 64})
        for (int64_t K : {10, 37, 64, 100}) b->Args({K, rows});
}

// E q over a packed matrix of order n on one thread: the rows' own dot products a band at a
// time, as a worker forms its slice (form 0), in one walk along the rows, as the Lanczos route
// forms it on the calling thread (form 2), against BLAS dspmv (form 1); items are the
// matrix's packed elements.
void packedProduct(benchmark::State &state, int form) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const std::vector<double> A = randomVector(packedSize(n), 3, -1.0, 1.0);
    const std::vector<double> x = randomVector(n, 4, -1.0, 1.0);
    std::vector<double> y(n);
    const double one = 1.0, zero = 0.0;
    const int32_t inc = 1;
    for (auto _ : state) {
        if (form == 0)
            matPackedRowsProduct(A.data(), n, x.data(), 0, n, y.data());
        else if (form == 2)
            matPackedSymv(A.data(), n, x.data(), y.data());
        else
            dspmv_("U", &n, &one, A.data(), x.data(), &inc, &zero, y.data(), &inc);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * packedSize(n));
}
void BM_PackedRowsProduct(benchmark::State &state) { packedProduct(state, 0); }
void BM_PackedDspmv(benchmark::State &state) { packedProduct(state, 1); }
void BM_PackedSymv(benchmark::State &state) { packedProduct(state, 2); }

void BM_Dspr(benchmark::State &state) {
    const int32_t p = static_cast<int32_t>(state.range(0));
    std::vector<double> A(packedSize(p), 0.0);
    const std::vector<double> x = randomVector(p, 1, -1.0, 1.0);
    const double alpha = 1e-3;
    const int32_t one = 1;
    for (auto _ : state) {
        dspr_("U", &p, &alpha, x.data(), &one, A.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * packedSize(p));
}

// Full inversion by the sweep: refill, reset, sweep every pivot, one step at a time or as
// one run (matSweepPivots, panels of delayed updates). Forced: threads = 0 is inline, else
// that many threads whatever n is. By the rule: the sweep's own choice for n with `threads`
// as the engine's thread count, with the row updates on the team or inline as the sweep's
// timings decide (one step at a time) or as the panel's size decides (runs).
void sweepInverse(benchmark::State &state, bool forced, bool runs) {
    benchHost();
    const int32_t n = static_cast<int32_t>(state.range(0));
    const int32_t threads = static_cast<int32_t>(state.range(1));
    const std::vector<double> A0 = spd(n);
    std::vector<double> A = A0;
    QVADDSweepRequest r{};
    r.n = n;
    r.threads = threads;
    r.threadsExplicit = forced ? 1 : 0;
    r.matrix = A.data();
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    if (s == nullptr) {
        state.SkipWithError("sweep creation failed");
        return;
    }
    for (auto _ : state) {
        std::copy(A0.begin(), A0.end(), A.begin());
        matSweepReset(s);
        if (runs) {
            matSweepPivots(s, 0, n);
        } else {
            for (int32_t k = 0; k < n; ++k) matSweepPivot(s, k);
        }
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = s->state->threadCount;
    if (runs && s->state->choice.adaptive != 0 && s->state->panel != nullptr) {
        // The panels' times (steps and delayed updates) per element and step of the
        // delayed updates, and the way taken last.
        const QVADDSweepChoice &c = s->state->panel->choice;
        state.counters["team_ps"] = c.teamNs * 1e3;
        state.counters["inline_ps"] = c.inlineNs * 1e3;
        state.counters["inline"] = c.useInline;
    } else if (s->state->choice.adaptive != 0) {
        // The rows' update times per step the sweep measured, and the way it took last.
        state.counters["team_us"] = s->state->choice.teamNs * 1e-3;
        state.counters["inline_us"] = s->state->choice.inlineNs * 1e-3;
        state.counters["inline"] = s->state->choice.useInline;
    }
    matSweepDestroy(s);
}
void BM_SweepInverse(benchmark::State &state) { sweepInverse(state, true, false); }
void BM_SweepInverseByRule(benchmark::State &state) { sweepInverse(state, false, false); }
void BM_SweepRunInverse(benchmark::State &state) { sweepInverse(state, true, true); }
void BM_SweepRunInverseByRule(benchmark::State &state) { sweepInverse(state, false, true); }

void BM_LapackInverse(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const std::vector<double> A0 = spd(n);
    std::vector<double> A = A0;
    for (auto _ : state) {
        std::copy(A0.begin(), A0.end(), A.begin());
        int32_t info = 0;
        dpptrf_("U", &n, A.data(), &info);
        dpptri_("U", &n, A.data(), &info);
        benchmark::ClobberMemory();
    }
}

// The host part of one team round: make an event, post it, wait for it, destroy it.
void BM_HostEventRound(benchmark::State &state) {
    QVHost *host = benchHost();
    QVEventDesc desc{};
    for (auto _ : state) {
        QVEvent *e = host->qvEventCreate(host, &desc, 0, 0);
        e->qvEventPost(e, 0);
        QVEvent *events[1] = {e};
        int32_t index = 0;
        QVThread *t = host->qvThreadCurrent(host);
        t->qvThreadWait(t, 1, events, &index, 1, -1);
        e->qvEventDestroy(e);
    }
}

// Thin-plate radial matrix eta(r) = r^2 log r over n random knots in the unit square.
std::vector<double> thinPlateRandom(int32_t n) {
    const std::vector<double> xy = randomVector(2 * static_cast<size_t>(n), 11, 0.0, 1.0);
    std::vector<double> a(packedSize(n));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            const double dx = xy[2 * i] - xy[2 * j], dy = xy[2 * i + 1] - xy[2 * j + 1];
            const double r2 = dx * dx + dy * dy;
            a[packedSize(i) + j] = r2 > 0.0 ? 0.5 * r2 * std::log(r2) : 0.0;
        }
    return a;
}

void BM_Zeigen2(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const std::vector<double> A0 = thinPlateRandom(n);
    std::vector<double> a(A0.size()), w(n), z(static_cast<size_t>(n) * n),
        work(9 * static_cast<size_t>(n));
    for (auto _ : state) {
        std::copy(A0.begin(), A0.end(), a.begin());
        const int32_t rc = zeigen2(n, a.data(), w.data(), n, z.data(), work.data());
        if (rc > 0) state.SkipWithError("zeigen2 failed");
        benchmark::ClobberMemory();
    }
}

void BM_Dspev(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const std::vector<double> A0 = thinPlateRandom(n);
    std::vector<double> a(A0.size()), w(n), z(static_cast<size_t>(n) * n),
        work(3 * static_cast<size_t>(n));
    for (auto _ : state) {
        std::copy(A0.begin(), A0.end(), a.begin());
        int32_t info = 0;
        dspev_("V", "U", &n, a.data(), w.data(), z.data(), &n, work.data(), &info);
        benchmark::ClobberMemory();
    }
}

void BM_Dspevd(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const std::vector<double> A0 = thinPlateRandom(n);
    const int32_t lwork = 1 + 6 * n + n * n, liwork = 3 + 5 * n;
    std::vector<double> a(A0.size()), w(n), z(static_cast<size_t>(n) * n), work(lwork);
    std::vector<int32_t> iwork(liwork);
    for (auto _ : state) {
        std::copy(A0.begin(), A0.end(), a.begin());
        int32_t info = 0;
        dspevd_("V", "U", &n, a.data(), w.data(), z.data(), &n, work.data(), &lwork, iwork.data(),
                &liwork, &info);
        benchmark::ClobberMemory();
    }
}

void sweepArgs(benchmark::internal::Benchmark *b) {
    for (int64_t n : {50, 199, 200, 400, 1000, 2000})
        for (int64_t t = 0; t <= 8; ++t) b->Args({n, t});
}
void ruleArgs(benchmark::internal::Benchmark *b) {
    for (int64_t n : {199, 200, 400, 1000, 2000}) b->Args({n, 8});
}

} // namespace

BENCHMARK(BM_HostEventRound);
BENCHMARK(BM_Rank1Update)->Arg(5)->Arg(20)->Arg(50)->Arg(100);
BENCHMARK(BM_Rank1UpdatesOf32Rows)->Arg(10)->Arg(37)->Arg(100);
BENCHMARK(BM_BlockUpdateOf32Rows)->Arg(10)->Arg(37)->Arg(100);
BENCHMARK(BM_BlockUpdateAvx2Of32Rows)->Arg(10)->Arg(37)->Arg(100);
BENCHMARK(BM_BlockUpdatePortableOf32Rows)->Arg(10)->Arg(37)->Arg(100);
BENCHMARK(BM_AxpyOf32Rows)->Arg(10)->Arg(37)->Arg(100);
BENCHMARK(BM_AxpyBlockOf32Rows)->Arg(10)->Arg(37)->Arg(100);
BENCHMARK(BM_HessianBlockReference)->Apply(hessianSizes);
BENCHMARK(BM_HessianBlock)->Apply(hessianSizes);
BENCHMARK(BM_HessianBlockAvx2)->Apply(hessianSizes);
BENCHMARK(BM_PackedRowsProduct)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackedDspmv)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackedSymv)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dspr)->Arg(5)->Arg(20)->Arg(50)->Arg(100);
BENCHMARK(BM_SweepInverse)->Apply(sweepArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepInverseByRule)->Apply(ruleArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepRunInverse)->Apply(sweepArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepRunInverseByRule)->Apply(ruleArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LapackInverse)
    ->Arg(50)
    ->Arg(199)
    ->Arg(200)
    ->Arg(400)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Zeigen2)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dspev)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dspevd)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
