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

// Observation i of a run: y near 1.3, mu 1.1, phi fixed.
void observe(QVADDTweedie *t, int64_t i, double phi) {
    t->y = 1.3 + 1e-3 * static_cast<double>(i & 15);
    t->mu = 1.1;
    t->phi = phi;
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
        observe(&t, i++, phi);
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

// The band's powers under noKernel: below 2 the mixture's moments; above 2 the inversion of the
// Laplace transform (the rule on the line at xi 0.005, the Talbot contour at 0.5, the integral
// along the cut at 3).
BENCHMARK(BM_TweedieDensityDerivs)
    ->Args({1950, 3000, 15, 1})
    ->Args({1950, 500, 15, 1})
    ->Args({1950, 500, 5, 1})
    ->Args({2050, 5, 15, 1})
    ->Args({2050, 500, 15, 1})
    ->Args({2050, 3000, 15, 1})
    ->Args({2050, 500, 5, 1});

// The band's powers below 2 under noKernel, the entry's steps after its checks: arguments p *
// 1000, xi * 1000 (y = 1.3, mu = 1.1), flags, and 1 for the band's interpolation in p (the
// method the rule took before the mixture's moments), 0 for the method the rule takes.
void BM_TweedieStrictBandBelowTwo(benchmark::State &state) {
    const double p = state.range(0) / 1000.0;
    const double xi = state.range(1) / 1000.0;
    const bool band = state.range(3) != 0;
    QVADDTweedie t{};
    t.p = p;
    t.flags = static_cast<uint32_t>(state.range(2));
    t.noKernel = 1;
    t.bandHalfWidth = 0.08;
    const double phi = xi / std::pow(1.3, p - 2.0);
    double sink = 0.0;
    int64_t i = 0;
    for (auto _ : state) {
        observe(&t, i++, phi);
        famTweediePrepare(&t);
        t.method = band ? 4 : famTweedieMethod(&t);
        if (famTweedieDeviance(&t) != 0 || famTweedieStdDensity(&t) != 0) {
            state.SkipWithError("density failed");
            break;
        }
        t.logDensity = t.stdLogDensity - std::log(t.y) + t.devianceLogFactor;
        t.density = std::exp(t.logDensity);
        if ((t.flags & QVADD_TW_DERIVS) != 0 && famTweedieDerivs(&t) != 0) {
            state.SkipWithError("derivatives failed");
            break;
        }
        sink += t.logDensity + t.dLogDmu + t.dLogDphi + t.dLogDp;
    }
    benchmark::DoNotOptimize(sink);
    state.SetLabel(methodName(t.method));
}
BENCHMARK(BM_TweedieStrictBandBelowTwo)
    ->ArgsProduct({{1950, 1999}, {5, 500, 3000}, {1, 15}, {1, 0}});

} // namespace
