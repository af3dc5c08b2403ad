// ns per observation of the Tweedie log density with its derivatives through the entry, one
// record reused across observations as the passes do (y varies a little per observation).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"

namespace {

const char *methodName(int32_t m) {
    switch (m) {
    case 1: return "W series";
    case 2: return "V series";
    case 3: return "inversion";
    case 4: return "band";
    case 5: return "gamma";
    case 6: return "tabulated";
    case 7: return "Laplace";
    case 8: return "mixture";
    default: return "other";
    }
}

// Arguments: p * 1000, xi * 1000 (at y = 1.3; phi fixed so that phi 1.3^(p-2) = xi), flags,
// noKernel (1: never the tabulated density, so small xi goes to the W series or the inversion).
void BM_TweedieDensityDerivs(benchmark::State &state) {
    const double p = state.range(0) / 1000.0;
    const double xi = state.range(1) / 1000.0;
    const uint32_t flags = static_cast<uint32_t>(state.range(2));
    QVADDTweedie t{};
    t.p = p;
    t.flags = flags;
    t.noKernel = static_cast<uint8_t>(state.range(3));
    const double phi = xi / std::pow(1.3, p - 2.0);
    double sink = 0.0;
    int64_t i = 0;
    for (auto _ : state) {
        t.y = 1.3 + 1e-3 * static_cast<double>(i++ & 15);
        t.mu = 1.1;
        t.phi = phi;
        if (famTweedieDensity(&t) != 0) {
            state.SkipWithError("density failed");
            break;
        }
        sink += t.logDensity + t.dLogDmu + t.dLogDphi + t.dLogDp;
    }
    benchmark::DoNotOptimize(sink);
    state.SetLabel(methodName(t.method));
}

void densityArgs(benchmark::internal::Benchmark *b) {
    for (const int64_t flags : {15, 5})
        for (const int64_t p : {1200, 1500, 1800, 2500, 3500})
            for (const int64_t xi : {50, 1000, 20000})
                for (const int64_t noKernel : {0, 1})
                    if (noKernel == 0 || xi == 50) b->Args({p, xi, flags, noKernel});
}
BENCHMARK(BM_TweedieDensityDerivs)->Apply(densityArgs);

// Below p = 2 at xi > 0.9 (the mixture's moments and their derivatives), against the tabulated
// density with its difference quotients at xi 0.5.
BENCHMARK(BM_TweedieDensityDerivs)
    ->Args({1950, 500, 15, 0})
    ->Args({1950, 2000, 15, 0})
    ->Args({1999, 100000, 15, 0});

// Direct inversions (directInversion set, noKernel): arguments p * 1000, xi * 1e4 (at y = mu =
// 1.3e4, far from 1), flags (1 the density alone, 15 with its derivatives).
void BM_TweedieDirectInversion(benchmark::State &state) {
    const double p = state.range(0) / 1000.0;
    const double xi = state.range(1) / 1e4;
    QVADDTweedie t{};
    t.p = p;
    t.flags = static_cast<uint32_t>(state.range(2));
    t.noKernel = 1;
    t.directInversion = 1;
    t.bandHalfWidth = 1e-4;
    const double y = 1.3e4;
    const double phi = xi / std::pow(y, p - 2.0);
    double sink = 0.0;
    for (auto _ : state) {
        t.y = t.mu = y;
        t.phi = phi;
        if (famTweedieDensity(&t) != 0) {
            state.SkipWithError("density failed");
            break;
        }
        sink += t.logDensity + t.dLogDphi + t.dLogDp;
    }
    benchmark::DoNotOptimize(sink);
    state.SetLabel(methodName(t.method));
}
BENCHMARK(BM_TweedieDirectInversion)
    ->ArgsProduct({{2050, 3000, 10000}, {10, 1000}, {1, 15}})
    ->Args({2001, 20000, 1})
    ->Args({2001, 20000, 15});

// The band (noKernel): the copy at 2 + h by the V series (xi 3) and by the inversion (xi 0.5);
// above 2 the inversion of the Laplace transform (the rule on the line at xi 0.005, the Talbot
// contour at 0.5, the integral along the cut at 3).
BENCHMARK(BM_TweedieDensityDerivs)
    ->Args({1950, 3000, 15, 1})
    ->Args({1950, 500, 15, 1})
    ->Args({1950, 500, 5, 1})
    ->Args({2050, 5, 15, 1})
    ->Args({2050, 500, 15, 1})
    ->Args({2050, 3000, 15, 1})
    ->Args({2050, 500, 5, 1});

} // namespace
