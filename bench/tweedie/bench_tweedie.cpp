// ns per observation of the Tweedie log density by series and closed forms, and of the
// Poisson functions with their quantile search.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"

namespace {

// Arguments: p * 1000, xi * 1000 (y = 1.3, phi chosen so that phi y^(p-2) = xi).
void BM_TweedieLogDensity(benchmark::State &state) {
    const double p = state.range(0) / 1000.0;
    const double xi = state.range(1) / 1000.0;
    const double y = 1.3;
    QVADDTweedie t{};
    t.p = p;
    t.flags = QVADD_TW_DENSITY;
    const double phi = xi / std::pow(y, p - 2.0);
    double sink = 0.0;
    int64_t i = 0;
    for (auto _ : state) {
        t.y = y;
        t.mu = 1.0 + 1e-3 * static_cast<double>(i++ & 15);
        t.phi = phi;
        if (famTweedieDensity(&t) != 0) state.SkipWithError("density failed");
        sink += t.logDensity;
    }
    benchmark::DoNotOptimize(sink);
    state.SetLabel(t.method == 1   ? "W series"
                   : t.method == 2 ? "V series"
                   : t.method == 5 ? "gamma"
                   : t.method == 6 ? "tabulated"
                   : t.method == 8 ? "mixture"
                                   : "other");
}
// W series (outside the tabulated regions): small, middle and large xi.
BENCHMARK(BM_TweedieLogDensity)
    ->Args({1050, 10})
    ->Args({1050, 1000})
    ->Args({1200, 500})
    ->Args({1500, 1000})
    ->Args({1500, 20000})
    ->Args({1800, 1000})
    ->Args({1800, 100000})
    ->Args({1050, 1})
    // V series and gamma.
    ->Args({2500, 1000})
    ->Args({2500, 50000})
    ->Args({3500, 1000})
    ->Args({3500, 8000})
    ->Args({12000, 20})
    ->Args({2000, 500})
    // Below p = 2 at xi > 0.9 the mixture's moments (their count falls as p nears 2), against
    // the tabulated density at xi 0.5 and the W series at p = 1.8 above.
    ->Args({1950, 500})
    ->Args({1900, 1000})
    ->Args({1950, 1000})
    ->Args({1950, 100000})
    ->Args({1999, 1000})
    ->Args({1999, 100000000});

// The standardised density f(1; 1, xi) below p = 2 by the tail table it replaced (0) and by the
// mixture's moments (1), called directly: the ratio of the two is the cost of the change.
// Arguments: method, p * 1000, xi * 1000.
void BM_TweedieStdBelowTwo(benchmark::State &state) {
    const bool mixture = state.range(0) == 1;
    QVADDTweedie t{};
    t.p = state.range(1) / 1000.0;
    const double xi = state.range(2) / 1000.0;
    double sink = 0.0;
    int64_t i = 0;
    for (auto _ : state) {
        t.xi = xi * (1.0 + 1e-3 * static_cast<double>(i++ & 15));
        const uint32_t s = mixture ? famTweedieMixtureDensity(&t) : famTweedieTabulated(&t);
        if (s != 0) state.SkipWithError("density failed");
        sink += t.stdLogDensity;
    }
    benchmark::DoNotOptimize(sink);
    state.SetLabel(mixture ? "mixture" : "tail table");
}
BENCHMARK(BM_TweedieStdBelowTwo)
    ->Args({0, 1900, 1000})
    ->Args({1, 1900, 1000})
    ->Args({0, 1950, 2000})
    ->Args({1, 1950, 2000})
    ->Args({0, 1999, 100000})
    ->Args({1, 1999, 100000});

void BM_PoissonLogCdf(benchmark::State &state) {
    QVADDPoissonReq r{};
    const double lambda = state.range(0) / 10.0;
    int64_t i = 0;
    double sink = 0.0;
    for (auto _ : state) {
        r.code = QVADD_POISSON_CDF;
        r.mean = lambda;
        r.count = static_cast<int32_t>(lambda) + static_cast<int32_t>(i++ & 7);
        famPoissonFunctions(&r);
        sink += r.logCdf;
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_PoissonLogCdf)->Arg(25)->Arg(849)->Arg(10000000);

void BM_PoissonQuantile(benchmark::State &state) {
    const double lambda = state.range(0) / 10.0;
    int64_t i = 0;
    double sink = 0.0;
    for (auto _ : state) {
        QVADDPoissonReq r{};
        r.code = QVADD_POISSON_QUANTILE_LOWER;
        r.mean = lambda;
        r.prob = 0.3 + 0.01 * static_cast<double>(i++ & 31);
        famPoissonFunctions(&r);
        sink += r.count;
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_PoissonQuantile)->Arg(25)->Arg(849)->Arg(10000000);

} // namespace

BENCHMARK_MAIN();
