// Cost per observation of the family callbacks as a log-likelihood pass calls them through
// the family table: mean from eta, then the objective term (negLogLik), the gradient term
// (negLogLik + logLikEtaD1) or the Hessian term (negLogLik + logLikEtaD2), for each
// distribution with its canonical (default) link and for the negative binomial at small
// and moderate k', plus the (eta, k) third-derivative tensor of the joint negative-binomial
// fit. Counter per_obs is the time per observation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qvadd_engine.h"
#include "qvadd_family.h"
#include "tests/families/fam_fill.h"

namespace {

constexpr int kObs = 4096;

struct Data {
    std::vector<double> eta, y;
};

// Deterministic responses that fit the distribution, with a linear predictor around its mean.
Data makeData(uint32_t dist) {
    Data d;
    d.eta.resize(kObs);
    d.y.resize(kObs);
    uint64_t s = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < kObs; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(s >> 11) * 0x1p-53;
        double mu;
        switch (dist) {
        case 1:
            mu = 3.0 * u - 1.0;
            d.eta[i] = mu;
            d.y[i] = mu + (u - 0.5);
            break;
        case 2:
            d.eta[i] = 4.0 * u - 2.0;
            d.y[i] = u < 0.5 ? 1.0 : 0.0;
            break;
        case 3:
            d.eta[i] = 4.0 * u - 2.0;
            d.y[i] = std::floor(10.0 * u);
            break;
        case 5:
            mu = 0.5 + 2.0 * u;
            d.eta[i] = 1.0 / mu;
            d.y[i] = mu * (0.5 + u);
            break;
        case 6:
            mu = 0.5 + 2.0 * u;
            d.eta[i] = 1.0 / (mu * mu);
            d.y[i] = mu * (0.5 + u);
            break;
        default:
            d.eta[i] = 2.0 * u;
            d.y[i] = std::floor(8.0 * u * u * 6.0);
            break; // counts 0..47
        }
    }
    return d;
}

// kind 0 objective, 1 gradient, 2 Hessian, 3 (eta, k) tensor (negative binomial only).
void runPass(benchmark::State &state, uint32_t dist, double scale, int kind) {
    QVADDEngine e;
    const bool shape = kind == 3;
    famtest::fillFamily(&e, dist, 0, false, shape);
    famtest::selectTask(&e, 0); // the log-likelihood pass: taskTerm = negLogLik
    const QVADDFamily &f = e.family;
    const Data d = makeData(dist);
    QVADDObs o;
    std::memset(&o, 0, sizeof o);
    o.scale = scale;
    o.invWeight = 1.0;
    o.weight = 1.0;
    o.trials = 10.0;
    o.logFloor = 1e-10;
    QVADDWorkerResult out{};
    const double phi = dist == QVADD_DIST_GAMMA ? 1.0 / scale : scale;
    for (auto _ : state) {
        double acc = 0.0;
        for (int i = 0; i < kObs; ++i) {
            o.mu = f.linkInverse(d.eta[i]);
            o.y = d.y[i];
            acc += f.negLogLik(&o);
            if (kind == 1) {
                f.logLikEtaD1(&e, &o, &out, phi);
                acc += out.etaDeriv[0];
            } else if (kind == 2) {
                f.logLikEtaD2(&e, &o, &out, phi);
                acc += out.etaDeriv[0] + out.etaDeriv[1];
            } else if (kind == 3) {
                famNegBinShapeDerivs(&o, &f, 0.3, 0.7);
                acc += o.work[1] + o.work[2] + o.work[3];
            }
        }
        benchmark::DoNotOptimize(acc);
    }
    // seconds per observation (printed with its SI prefix: 25n = 25 ns)
    state.counters["per_obs"] = benchmark::Counter(
        kObs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Normal(benchmark::State &s) { runPass(s, 1, 1.5, static_cast<int>(s.range(0))); }
void BM_Binary(benchmark::State &s) { runPass(s, 2, 1.0, static_cast<int>(s.range(0))); }
void BM_Binomial(benchmark::State &s) { runPass(s, 3, 1.0, static_cast<int>(s.range(0))); }
void BM_Poisson(benchmark::State &s) { runPass(s, 4, 1.0, static_cast<int>(s.range(0))); }
void BM_Gamma(benchmark::State &s) { runPass(s, 5, 2.5, static_cast<int>(s.range(0))); }
void BM_InvGauss(benchmark::State &s) { runPass(s, 6, 0.8, static_cast<int>(s.range(0))); }
void BM_NegBin_k1e4(benchmark::State &s) { runPass(s, 7, 1e-4, static_cast<int>(s.range(0))); }
void BM_NegBin_k05(benchmark::State &s) { runPass(s, 7, 0.5, static_cast<int>(s.range(0))); }

} // namespace

// Argument: 0 objective, 1 gradient, 2 Hessian term; 3 the (eta, k) tensor.
BENCHMARK(BM_Normal)->DenseRange(0, 2);
BENCHMARK(BM_Binary)->DenseRange(0, 2);
BENCHMARK(BM_Binomial)->DenseRange(0, 2);
BENCHMARK(BM_Poisson)->DenseRange(0, 2);
BENCHMARK(BM_Gamma)->DenseRange(0, 2);
BENCHMARK(BM_InvGauss)->DenseRange(0, 2);
BENCHMARK(BM_NegBin_k1e4)->DenseRange(0, 3);
BENCHMARK(BM_NegBin_k05)->DenseRange(0, 3);

BENCHMARK_MAIN();
