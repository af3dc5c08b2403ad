// Tweedie quantiles at the ends of their range (near p = 1 and 2 with tiny means and
// dispersions, and a lower tail just above p = 2), each against one log density of the W
// series in the same run: read the ratio of their times, and the CPU time per call.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "qvadd_tweedie.h"

namespace {

struct QuantileCase {
    double p, mu, phi, prob;
    uint32_t flags;
};

const QuantileCase kCases[] = {
    {1.0523703330654415, 6.8461485397043811e-81, 8.3130407354392876e-86, 9.1278833763349281e-11,
     0x200},
    {1.9999999946176843, 5.3720670140290842e-13, 2.0245057053372582e-13, 0.64633507900958687,
     0x200},
    {1.0000000003633054, 8.2771917492761519e-13, 5.0278053095234707e-20, 0.072967446830513261,
     0x400},
    {2.0061709271504058, 3.4967342012530045, 10.002433084996184, 0.056227353012335501, 0x200},
};

// Argument: the case's index.
void BM_TweedieQuantile(benchmark::State &state) {
    const QuantileCase &c = kCases[state.range(0)];
    double sink = 0.0;
    int32_t status = 0;
    for (auto _ : state) {
        QVADDTweedie t{};
        t.mu = c.mu;
        t.phi = c.phi;
        t.p = c.p;
        t.density = c.prob;
        t.flags = c.flags;
        status = famTweedieDensity(&t); // a failure status within the bound of cost counts too
        sink += c.flags == 0x200 ? t.quantileLower : t.quantileUpper;
    }
    benchmark::DoNotOptimize(sink);
    state.counters["status"] = status;
}
BENCHMARK(BM_TweedieQuantile)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The reference: one log density by the W series (p = 1.5, xi = 1).
void BM_TweedieQuantileReference(benchmark::State &state) {
    QVADDTweedie t{};
    t.p = 1.5;
    t.flags = QVADD_TW_DENSITY;
    t.noKernel = 1;
    double sink = 0.0;
    for (auto _ : state) {
        t.y = 1.0;
        t.mu = 1.0;
        t.phi = 1.0;
        if (famTweedieDensity(&t) != 0) state.SkipWithError("density failed");
        sink += t.logDensity;
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_TweedieQuantileReference)->Unit(benchmark::kMillisecond);

} // namespace
