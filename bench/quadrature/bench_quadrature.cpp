// Gauss quadrature driver, trapezoidal integration and the gamma distribution driver.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "qvsf.h"

namespace {

int32_t trivial(QVADDQuadRule *r) {
    r->values[0] = r->x;
    return 0;
}

// The Tweedie inversion's use: 100-point Gauss-Legendre, one component, trivial integrand.
// Items are integrand calls (nodes).
void BM_QuadIntegrateLegendre100(benchmark::State &state) {
    double res = 0, val = 0;
    QVADDQuadRule r;
    std::memset(&r, 0, sizeof r);
    r.kind = 2;
    r.n = 100;
    r.m = 1;
    r.result = &res;
    r.values = &val;
    r.integrand = &trivial;
    r.a = 0.0;
    r.b = 1.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quadIntegrate(&r));
        benchmark::DoNotOptimize(res);
        r.b += 1e-12;
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_QuadIntegrateLegendre100);

// Hermite and Laguerre set-ups compute their weights (sfExp per stored weight) per call.
void BM_QuadIntegrateLaguerre100(benchmark::State &state) {
    double res = 0, val = 0;
    QVADDQuadRule r;
    std::memset(&r, 0, sizeof r);
    r.kind = 1;
    r.n = 100;
    r.m = 1;
    r.result = &res;
    r.values = &val;
    r.integrand = &trivial;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quadIntegrate(&r));
        benchmark::DoNotOptimize(res);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_QuadIntegrateLaguerre100);

int32_t expMinus(double t, void *, double *v) {
    *v = std::exp(-t);
    return 0;
}

void BM_TrapezoidHalfLine(benchmark::State &state) {
    for (auto _ : state) {
        QVADDTrapezoidReq r;
        std::memset(&r, 0, sizeof r);
        r.kind = 2;
        r.centre = 1.0;
        r.step0 = 1.0;
        r.tolerance = 1e-12;
        r.maxHalvings = 30;
        r.integrand = &expMinus;
        double res = 0;
        benchmark::DoNotOptimize(quadTrapezoid(&r, &res));
        benchmark::DoNotOptimize(res);
    }
}
BENCHMARK(BM_TrapezoidHalfLine);

void BM_GammaDistLogProb(benchmark::State &state) {
    const double a = static_cast<double>(state.range(0));
    double x = a * 0.9;
    for (auto _ : state) {
        QVADDGammaReq r;
        std::memset(&r, 0, sizeof r);
        r.flags = QVADD_GAMMA_PROBS | QVADD_GAMMA_DENSITY;
        r.x = x;
        r.shape = a;
        benchmark::DoNotOptimize(sfGammaDist(&r));
        benchmark::DoNotOptimize(r.logLower);
        x += 1e-9;
    }
}
BENCHMARK(BM_GammaDistLogProb)->Arg(2)->Arg(50)->Arg(5000);

void BM_GammaDistLogProbByIntegral(benchmark::State &state) {
    for (auto _ : state) {
        QVADDGammaReq r;
        std::memset(&r, 0, sizeof r);
        r.x = 60.0;
        r.shape = 50.0;
        r.tolerance = 8.881784197001256e-16;
        benchmark::DoNotOptimize(sfGammaLogProbByIntegral(&r));
        benchmark::DoNotOptimize(r.logUpper);
    }
}
BENCHMARK(BM_GammaDistLogProbByIntegral);

void BM_GammaDistQuantile(benchmark::State &state) {
    const uint32_t flags = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        QVADDGammaReq r;
        std::memset(&r, 0, sizeof r);
        r.flags = flags;
        r.shape = 7.5;
        r.probLower = 0.3;
        r.probUpper = 1e-20;
        benchmark::DoNotOptimize(sfGammaDist(&r));
        benchmark::DoNotOptimize(r.x);
    }
}
BENCHMARK(BM_GammaDistQuantile)->Arg(QVADD_GAMMA_QUANTILE_LOWER)->Arg(QVADD_GAMMA_QUANTILE_UPPER);

} // namespace

BENCHMARK_MAIN();
