// ns per call of the per-observation special functions beside glibc's counterparts.
// Arguments are typical of the data passes: linear predictors for exp and the normal
// CDF, shapes / counts for log-gamma and digamma, probabilities for the probit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "qvsf.h"

namespace {

constexpr int kN = 4096;

std::vector<double> makeArgs(double lo, double hi) {
    std::vector<double> v(kN);
    uint64_t s = 88172645463325252ull;
    for (int i = 0; i < kN; ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        v[i] = lo + (hi - lo) * static_cast<double>(s >> 11) * 0x1p-53;
    }
    return v;
}

template <typename F> void run(benchmark::State &state, const std::vector<double> &args, F f) {
    for (auto _ : state) {
        double acc = 0;
        for (double x : args) acc += f(x);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(args.size()));
}

const std::vector<double> kEta = makeArgs(-20.0, 20.0);    // linear predictors
const std::vector<double> kShape = makeArgs(0.05, 200.0);  // shapes, y + k
const std::vector<double> kZ = makeArgs(-8.0, 8.0);        // standardised values
const std::vector<double> kP = makeArgs(1e-6, 1.0 - 1e-6); // probabilities

void BM_sfExp(benchmark::State &s) {
    run(s, kEta, [](double x) { return sfExp(x); });
}
void BM_glibc_exp(benchmark::State &s) {
    run(s, kEta, [](double x) { return std::exp(x); });
}
void BM_sfLogGamma(benchmark::State &s) {
    run(s, kShape, [](double x) { return sfLogGamma(x); });
}
void BM_glibc_lgamma_r(benchmark::State &s) {
    run(s, kShape, [](double x) {
        int sign;
        return lgamma_r(x, &sign);
    });
}
void BM_sfDigamma(benchmark::State &s) {
    run(s, kShape, [](double x) {
        double r;
        sfDigamma(x, &r);
        return r;
    });
}
void BM_sfDigammaDiff(benchmark::State &s) {
    run(s, kShape, [](double x) {
        double r;
        sfDigammaDiff(x + 3.0, x, &r);
        return r;
    });
}
void BM_sfTrigamma(benchmark::State &s) {
    run(s, kShape, [](double x) {
        uint32_t f;
        return sfTrigamma(x, &f);
    });
}
void BM_sfProbNorm(benchmark::State &s) {
    run(s, kZ, [](double x) { return sfProbNorm(x); });
}
void BM_glibc_erfc(benchmark::State &s) {
    run(s, kZ, [](double x) { return 0.5 * std::erfc(-x * 0.7071067811865476); });
}
void BM_sfLogProbNorm(benchmark::State &s) {
    run(s, kZ, [](double x) {
        double lo, up, ld;
        sfLogProbNorm(x, &lo, &up, &ld);
        return lo + up;
    });
}
void BM_sfProbit(benchmark::State &s) {
    run(s, kP, [](double x) { return sfProbit(x); });
}

// the negative-binomial use: order 2, one member, at y + k
void BM_sfPolygamma_n2(benchmark::State &s) {
    run(s, kShape, [](double x) {
        double v;
        int32_t nz, ierr;
        sfPolygamma(x, 2, 1, 1, &v, &nz, &ierr);
        return v;
    });
}
// chi-square p-values: shapes df/2 for df in 1..40 at statistics around df
const std::vector<double> kChiShape = makeArgs(0.5, 20.0);
void BM_sfIncGamma(benchmark::State &s) {
    run(s, kChiShape, [](double a) {
        double lo, up, d;
        sfIncGamma(a * 1.3, a, &lo, &up, &d);
        return up;
    });
}
void BM_glibc_lgamma_for_scale(benchmark::State &s) {
    run(s, kChiShape, [](double a) {
        int sign;
        return lgamma_r(a, &sign);
    });
}

// Logarithms of squared distances, as the radial functions take them: a block of 64 at a
// time (the pieces of the design rows), one at a time, and glibc's log over the same values.
const std::vector<double> kR2 = [] {
    std::vector<double> v = makeArgs(-14.0, 1.0);
    for (double &x : v) x = std::exp(x);
    return v;
}();
void logBlocks(benchmark::State &s, void (*f)(const double *, int64_t, double *)) {
    std::vector<double> out(64);
    for (auto _ : s) {
        for (size_t i = 0; i < kR2.size(); i += 64) f(kR2.data() + i, 64, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    s.SetItemsProcessed(s.iterations() * static_cast<int64_t>(kR2.size()));
}
void BM_sfLogBlock64(benchmark::State &s) { logBlocks(s, sfLogBlock); }
void BM_sfLogBlockBase64(benchmark::State &s) { logBlocks(s, sfLogBlockBase); }
void BM_glibc_log64(benchmark::State &s) {
    std::vector<double> out(64);
    for (auto _ : s) {
        for (size_t i = 0; i < kR2.size(); i += 64)
            for (size_t j = 0; j < 64; ++j) out[j] = std::log(kR2[i + j]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    s.SetItemsProcessed(s.iterations() * static_cast<int64_t>(kR2.size()));
}
void BM_sfLog(benchmark::State &s) {
    run(s, kR2, [](double x) { return sfLog(x); });
}
void BM_glibc_log(benchmark::State &s) {
    run(s, kR2, [](double x) { return std::log(x); });
}

} // namespace

BENCHMARK(BM_sfLogBlock64);
BENCHMARK(BM_sfLogBlockBase64);
BENCHMARK(BM_glibc_log64);
BENCHMARK(BM_sfLog);
BENCHMARK(BM_glibc_log);
BENCHMARK(BM_sfExp);
BENCHMARK(BM_glibc_exp);
BENCHMARK(BM_sfLogGamma);
BENCHMARK(BM_glibc_lgamma_r);
BENCHMARK(BM_sfDigamma);
BENCHMARK(BM_sfDigammaDiff);
BENCHMARK(BM_sfTrigamma);
BENCHMARK(BM_sfProbNorm);
BENCHMARK(BM_glibc_erfc);
BENCHMARK(BM_sfLogProbNorm);
BENCHMARK(BM_sfProbit);
BENCHMARK(BM_sfPolygamma_n2);
BENCHMARK(BM_sfIncGamma);
BENCHMARK(BM_glibc_lgamma_for_scale);

BENCHMARK_MAIN();
