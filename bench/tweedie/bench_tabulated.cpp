// ns per evaluation of the tabulated standardised Tweedie density, in each vector build.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "families/tw_tabulated.h"
#include "qvadd_tweedie.h"

namespace {

// Arguments: build (1 two lanes, 2 four lanes), p * 1000, xi * 1000; xi moves a little each call.
void BM_TweedieTabulated(benchmark::State &state) {
    const int32_t build = static_cast<int32_t>(state.range(0));
    if (build == 2 && !twTabulatedHasAvx2()) {
        state.SkipWithError("processor without AVX2");
        return;
    }
    const double p = state.range(1) / 1000.0;
    const double xi = state.range(2) / 1000.0;
    QVADDTweedie t{};
    t.p = p;
    double sink = 0.0;
    int64_t i = 0;
    for (auto _ : state) {
        t.xi = xi * (1.0 + 1e-3 * static_cast<double>(i++ & 15));
        if (twTabulatedWithBuild(&t, build) != 0) state.SkipWithError("tabulated failed");
        sink += t.stdLogDensity;
    }
    benchmark::DoNotOptimize(sink);
    state.SetLabel(build == 2 ? "4-lane" : "2-lane");
}
BENCHMARK(BM_TweedieTabulated)
    ->Args({1, 1700, 500})
    ->Args({2, 1700, 500}) // region 4
    ->Args({1, 2500, 500})
    ->Args({2, 2500, 500}) // region 7
    ->Args({1, 1950, 2000})
    ->Args({2, 1950, 2000}) // tail
    ->Args({1, 8000, 100})
    ->Args({2, 8000, 100}); // region 11

} // namespace
