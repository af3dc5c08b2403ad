// ns of one Fourier inversion of the standardised Tweedie density, and of one evaluation of
// the cached model that serves every further request at the same power.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "qvadd_tweedie.h"

namespace {

QVADDTweedie stdRequest(double p, double xi) {
    QVADDTweedie t{};
    t.p = p;
    t.xi = xi;
    t.alpha = (2.0 - p) / (1.0 - p);
    return t;
}

// Arguments: p * 1000, xi * 1e6.
void BM_TweedieInversionIntegrate(benchmark::State &state) {
    QVADDTweedie t = stdRequest(state.range(0) / 1000.0, state.range(1) / 1e6);
    double sink = 0.0;
    for (auto _ : state) {
        (void)famTweedieInversionIntegrate(&t);
        sink += t.stdLogDensity;
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_TweedieInversionIntegrate)
    ->Args({2500, 500000})
    ->Args({3500, 600000})
    ->Args({12000, 5000});

// The model is made before timing; each request moves xi a little inside the domain.
void BM_TweedieInversionModel(benchmark::State &state) {
    const double p = state.range(0) / 1000.0;
    QVADDTweedie t = stdRequest(p, 0.001);
    (void)famTweedieInversion(&t);
    const double x3 = 0.07 / (p - 2.0);
    double sink = 0.0;
    int64_t i = 0;
    for (auto _ : state) {
        t.xi = x3 * (0.05 + 0.01 * static_cast<double>(i++ & 63));
        (void)famTweedieInversion(&t);
        sink += t.stdLogDensity;
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_TweedieInversionModel)->Arg(3500)->Arg(12000);

} // namespace
