// The task-3 kernel in ns per packed entry, generic against wide form on the same knots, task 3
// over four 2000-knot terms through the merge against in place, and
// the three eigen routes on 2-D radial matrices (order 2, random knots) for n in {500, 1000,
// 2000} and k in {10, 50, 200}. The dense route and zeigen2 decompose fully, so their time
// does not depend on k; the Lanczos route includes its check for missed eigenvalues. Read the
// Lanczos time against the dense time of the same n in the same run. And the Lanczos product
// of one covariate from the packed matrix against from the sorted knots.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvadd_radial.h"
#include "qvmat_packed.h"
#include "qvrefhost.h"
#include "tests/engine_instance/test_support.h"

namespace {

std::vector<double> randomKnots(int32_t n, int32_t d, uint64_t seed) {
    std::vector<double> x(static_cast<size_t>(n) * d);
    uint64_t s = seed;
    for (double &v : x) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<double>(s >> 11) * 0x1.0p-53;
    }
    return x;
}

void radialFill(benchmark::State &state, bool wide) {
    const int32_t n = 2000;
    const int32_t d = static_cast<int32_t>(state.range(0));
    const int32_t m = 2;
    const auto x = randomKnots(n, d, 7);
    double c = 0.0;
    qvaddRadialConstant(m, d, &c);
    const uint64_t N = static_cast<uint64_t>(n) * (n + 1) / 2;
    std::vector<double> out(N);
    QVADDRadialFill fill = wide ? qvaddRadialFillWide() : qvaddRadialFillGeneric;
    if (!fill) {
        state.SkipWithError("no wide form on this processor");
        return;
    }
    for (auto _ : state) {
        fill(x.data(), n, d, m, c, 0, N, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(N));
    state.counters["ns_per_entry"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(N),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_RadialGeneric(benchmark::State &s) { radialFill(s, false); }
void BM_RadialWide(benchmark::State &s) { radialFill(s, true); }
BENCHMARK(BM_RadialGeneric)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadialWide)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// The Lanczos product E q of one covariate (m = 2, n random knots): from the packed matrix
// (0, matPackedSymv) against from the sorted knots (1, qvaddRadialLineProduct), in us.
void BM_RadialProduct(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    const auto x = randomKnots(n, 1, 9), q = randomKnots(n, 1, 10);
    double c = 0.0;
    qvaddRadialConstant(2, 1, &c);
    std::vector<double> w(static_cast<size_t>(n)), y(static_cast<size_t>(n)),
        work(2 * static_cast<size_t>(n));
    std::vector<int32_t> order(static_cast<size_t>(n));
    std::vector<double> E;
    if (state.range(1) == 0) {
        E.resize(qvaddRadialPackedCount(n));
        qvaddRadialFillGeneric(x.data(), n, 1, 2, c, 0, E.size(), E.data());
    } else {
        qvaddRadialLineSort(x.data(), n, y.data(), order.data());
    }
    for (auto _ : state) {
        if (state.range(1) == 0)
            matPackedSymv(E.data(), n, q.data(), w.data());
        else
            qvaddRadialLineProduct(y.data(), order.data(), n, 2, c, q.data(), w.data(),
                                   work.data());
        benchmark::DoNotOptimize(w.data());
    }
}
BENCHMARK(BM_RadialProduct)->ArgsProduct({{512, 2000}, {0, 1}})->Unit(benchmark::kMicrosecond);

// An instance with `workers` workers and a work pool, through the reference host.
struct Instance {
    QVHost *host = nullptr;
    QVADDExtension *ext = nullptr;
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;

    explicit Instance(int32_t workers) {
        host = qvHostCreate();
        qvHostSetExtension(host, "qvreader", enginetest::standInLoad);
        qvHostSetExtension(host, "qvkeyed", enginetest::standInLoad);
        qvextent(host);
        ext = qvadd(host, nullptr);
        QVADDOptions o;
        std::memset(&o, 0, sizeof o);
        o.threads = workers;
        o.distCode = 1;
        o.seed = 4711;
        o.gamma = qvMissing();
        o.hostContext = qvHostContext(host);
        inst = ext->qvaddInstanceCreate(ext, &o, nullptr, nullptr);
        if (!inst) return;
        e = inst->engine;
        QVPoolDesc pd{};
        e->workPool = host->qvPoolCreate(host, &pd, nullptr, nullptr);
    }
    ~Instance() {
        if (inst) inst->table->qvaddInstanceDestroy(&inst);
        if (ext) ext->qvaddExtensionDestroy(ext);
        if (host) qvHostDestroy(host);
    }
    // Term t of order 2 in d covariates with kept dimension k and n random knots.
    void term(QVADDTerm &term, QVADDSplineBasis &basis, uint32_t *vars, int32_t d, int32_t k,
              int32_t n, uint64_t seed) {
        term.nCovariates = d;
        term.penaltyOrder = 2;
        term.basisDim = k;
        term.varNums = vars;
        term.basis = &basis;
        qvaddSplineTermConstants(e, &term);
        const auto x = randomKnots(n, d, seed);
        basis.nKnots = n;
        basis.knots = qvaddPoolArray<double>(e->workPool, static_cast<int64_t>(d) * n);
        std::memcpy(basis.knots, x.data(), sizeof(double) * x.size());
    }
};

// One instance with one 2-D term of n random knots, its radial matrix made by task 3.
struct Setup : Instance {
    QVADDTerm t{};
    QVADDSplineBasis basis{};
    uint32_t vars[2] = {1, 2};
    bool ok = false;

    Setup(int32_t n, int32_t k) : Instance(1) {
        if (!e) return;
        term(t, basis, vars, 2, k, n, 11);
        e->terms = &t;
        e->termCount = 1;
        if (qvaddRunTask(e, QVADD_TASK_KERNEL) != 0) return;
        basis.eigenValues = qvaddPoolArray<double>(e->workPool, k + static_cast<int64_t>(k) * n);
        basis.eigenVectors = basis.eigenValues + k;
        ok = basis.radialPacked && basis.eigenValues;
    }
};

// Task 3 as a fit runs it: four 1-D terms of 2000 knots (B1 of the mgcv comparison) on w
// workers, the matrices freed after each round, the way before (each worker's share into its
// zero-filled scratch, the merge's zero-filled matrices and the copy) against the matrices
// made ahead and written in place. Read in-place against merged at the same w in one run.
struct RadialTerms : Instance {
    QVADDTerm terms[4]{};
    QVADDSplineBasis bases[4]{};
    uint32_t vars[4] = {1, 2, 3, 4};
    bool ok = false;

    explicit RadialTerms(int32_t workers) : Instance(workers) {
        if (!e) return;
        for (int t = 0; t < 4; ++t) term(terms[t], bases[t], &vars[t], 1, 10, 2000, 21 + t);
        e->terms = terms;
        e->termCount = 4;
        ok = true;
    }
    void release() {
        for (QVADDSplineBasis &b : bases) qvaddPoolRelease(e->workPool, b.radialPacked);
    }
};

void radialTask(benchmark::State &state, bool inPlace) {
    RadialTerms s(static_cast<int32_t>(state.range(0)));
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        bool good = !inPlace || qvaddRadialPrepare(s.e) == 0;
        good = good && qvaddRunTask(s.e, QVADD_TASK_KERNEL) == 0;
        s.e->radialInPlace = 0;
        if (!good) {
            state.SkipWithError("task 3 failed");
            break;
        }
        benchmark::DoNotOptimize(s.bases[3].radialPacked);
        s.release();
    }
}
void BM_RadialTaskMerged(benchmark::State &s) { radialTask(s, false); }
void BM_RadialTaskInPlace(benchmark::State &s) { radialTask(s, true); }
BENCHMARK(BM_RadialTaskMerged)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RadialTaskInPlace)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void route(benchmark::State &state, uint32_t method) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const int32_t k = static_cast<int32_t>(state.range(1));
    Setup s(n, k);
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    s.e->eigenMethod = method;
    int64_t failed = 0;
    for (auto _ : state) failed += qvaddSplineEigen(s.e) != 0;
    int32_t steps = 0, check = 0;
    qvaddLanczosSteps(&steps, &check);
    state.counters["failed"] = static_cast<double>(failed);
    if (method == 4) {
        state.counters["steps"] = steps;
        state.counters["check_steps"] = check;
    }
}
void BM_EigenLanczos(benchmark::State &s) { route(s, 4); }
void BM_EigenDense(benchmark::State &s) { route(s, 2); }
void BM_EigenZeigen2(benchmark::State &s) { route(s, 3); }
BENCHMARK(BM_EigenLanczos)
    ->ArgsProduct({{500, 1000, 2000}, {10, 50, 200}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2);
BENCHMARK(BM_EigenDense)
    ->ArgsProduct({{500, 1000, 2000}, {10}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2);
BENCHMARK(BM_EigenZeigen2)
    ->ArgsProduct({{500, 1000, 2000}, {10}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2);

} // namespace

BENCHMARK_MAIN();
