// ns per observation of the Tweedie family callbacks: the saddlepoint form with its three
// derivatives, and the exact form (density entry) with its derivatives, at p = 1.5.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "qvadd_family.h"
#include "qvadd_tweedie.h"

namespace {

QVADDObs benchObs(double p) {
    QVADDObs o;
    std::memset(&o, 0, sizeof o);
    o.scale = 1.3;
    o.invWeight = 1.0;
    o.weight = 1.0;
    o.logFloor = 1e-300;
    o.power = p;
    o.yShift = 0.125;
    return o;
}

// Argument: p * 1000 (1500 general branch; 1950 and 1001 the expm1 forms near 2 and 1).
void BM_TweedieSaddleWithDerivs(benchmark::State &state) {
    QVADDObs o = benchObs(state.range(0) / 1000.0);
    double sink = 0.0;
    int64_t i = 0;
    for (auto _ : state) {
        o.y = 0.5 + 0.25 * static_cast<double>(i & 7);
        o.mu = 1.0 + 1e-3 * static_cast<double>(i++ & 15);
        sink += famTweedieSaddleNegLogLik(&o);
        sink += famTweedieSaddleD1(&o) + famTweedieSaddleDScale(&o) + famTweedieSaddleDPower(&o);
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_TweedieSaddleWithDerivs)->Arg(1500)->Arg(1950)->Arg(1001)->Arg(2500);

// Argument: request bits (1 value only; 15 value and the three derivatives). The dispersion
// keeps xi = phi y^(p-2) above 0.9, in the W series region.
void BM_TweedieExactP15(benchmark::State &state) {
    QVADDObs o = benchObs(1.5);
    o.scale = 3.0;
    QVADDTweedie t{};
    t.p = 1.5;
    t.flags = static_cast<uint32_t>(state.range(0));
    o.tweedie = &t;
    double sink = 0.0;
    int64_t i = 0;
    for (auto _ : state) {
        o.y = 0.5 + 0.25 * static_cast<double>(i & 7);
        o.mu = 1.0 + 1e-3 * static_cast<double>(i++ & 15);
        sink += famTweedieNegLogLik(&o);
        if (t.flags & QVADD_TW_DERIVS)
            sink += famTweedieNegLogLikD1(&o) + famTweedieNegLogLikDScale(&o) +
                    famTweedieNegLogLikDPower(&o);
    }
    benchmark::DoNotOptimize(sink);
    if (std::isnan(sink)) state.SkipWithError("missing value");
}
BENCHMARK(BM_TweedieExactP15)->Arg(QVADD_TW_DENSITY)->Arg(QVADD_TW_DENSITY | QVADD_TW_DERIVS);

} // namespace
