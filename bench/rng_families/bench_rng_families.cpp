// Nanoseconds per draw of every generator family but RDRAND (raw output, the default uniform and
// the 53-bit closed-open form) and of the gamma, beta and discrete variates.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "qvnr_families.h"

namespace {

struct Fam {
    const char *name;
    qvnrinitfn init;
};
const Fam kFams[] = {
    {"XOR64", qvnrxor64init},       {"XOR128", qvnrxor128init},   {"XOR1024", qvnrxor1024init},
    {"XOR4096", qvnrxor4096init},   {"XORGENS", qvnrxorgensinit}, {"FRY2X64", qvnrfry2x64init},
    {"FRY2X32", qvnrfry2x32init},   {"FRY4X64", qvnrfry4x64init}, {"SUBKEY32", qvnrsubkey32init},
    {"SUBKEY64", qvnrsubkey64init}, {"LEHMER", qvnrlehmerinit},   {"PCG64I", qvnrpcg64iinit},
    {"PCG32I", qvnrpcg32iinit},     {"MH3", qvnrmh3init},         {"MT64", qvnrmt64init},
    {"MTHYBRID", qvnrmthybridinit},
};

struct Bound {
    qvnrgen g{};
    alignas(8) uint8_t state[QVNR_STATE_AREA]{};
    explicit Bound(qvnrinitfn init) {
        init(&g, 0);
        if (g.outbits > 0) g.seed64(state, 12345);
        if (g.stream64) g.stream64(state, 3);
    }
};

void BM_Uniform(benchmark::State &st) {
    Bound b(kFams[st.range(0)].init);
    const int form = static_cast<int>(st.range(1));
    qvnruniformfn fn =
        form == 0 ? b.g.uniform : (b.g.uniform53co ? b.g.uniform53co : b.g.uniform32co);
    st.SetLabel(std::string(kFams[st.range(0)].name) + (form == 0 ? " uniform" : " 53co/32co"));
    double acc = 0;
    for (auto _ : st) acc += fn(b.state);
    benchmark::DoNotOptimize(acc);
    st.SetItemsProcessed(st.iterations());
}

void BM_Next64(benchmark::State &st) {
    Bound b(kFams[st.range(0)].init);
    st.SetLabel(kFams[st.range(0)].name);
    uint64_t acc = 0;
    for (auto _ : st) acc += b.g.next64(b.state);
    benchmark::DoNotOptimize(acc);
}

void familyArgs(benchmark::internal::Benchmark *b) {
    for (int i = 0; i < static_cast<int>(std::size(kFams)); ++i) {
        b->Args({i, 0});
        b->Args({i, 1});
    }
}
void familyOnly(benchmark::internal::Benchmark *b) {
    for (int i = 0; i < static_cast<int>(std::size(kFams)); ++i) b->Args({i});
}

std::unique_ptr<qvnrstream> stream() {
    auto s = std::make_unique<qvnrstream>();
    std::memset(s.get(), 0, sizeof *s);
    qvnrmthybridinit(&s->embedded, 0);
    s->embedded.seed32(s->statearea, 4242);
    s->state = s->statearea;
    s->uniformfn = s->embedded.uniform;
    s->caches.gamshape = s->caches.binp = s->caches.poimean = -3.141592653589793;
    s->caches.binn = -2147483647;
    return s;
}

template <typename F> void variate(benchmark::State &st, F f) {
    auto s = stream();
    double acc = 0;
    for (auto _ : st) acc += f(s.get());
    benchmark::DoNotOptimize(acc);
}

void BM_Gamma03(benchmark::State &st) {
    variate(st, [](qvnrstream *s) { return qvnrvgamma(s, 0.3); });
}
void BM_Gamma5(benchmark::State &st) {
    variate(st, [](qvnrstream *s) { return qvnrvgamma(s, 5.0); });
}
void BM_Beta23(benchmark::State &st) {
    variate(st, [](qvnrstream *s) { return qvnrvbeta(s, 2.0, 3.0); });
}
void BM_BetaBC(benchmark::State &st) {
    variate(st, [](qvnrstream *s) { return qvnrvbeta(s, 0.5, 3.0); });
}
void BM_T5(benchmark::State &st) {
    variate(st, [](qvnrstream *s) { return qvnrvt(s, 5.0); });
}
void BM_Poisson7(benchmark::State &st) {
    variate(st, [](qvnrstream *s) { return qvnrvpoisson(s, 7.5); });
}
void BM_Poisson50(benchmark::State &st) {
    variate(st, [](qvnrstream *s) { return qvnrvpoisson(s, 50.5); });
}
void BM_Poisson200(benchmark::State &st) {
    variate(st, [](qvnrstream *s) { return qvnrvpoisson(s, 200.0); });
}
void BM_Binomial(benchmark::State &st) {
    variate(st, [](qvnrstream *s) { return qvnrvbinomial(s, 100, 0.3); });
}
void BM_NegBin(benchmark::State &st) {
    variate(st, [](qvnrstream *s) { return qvnrvnegbinomial(s, 0.4, 2.5); });
}
void BM_Geometric(benchmark::State &st) {
    variate(st, [](qvnrstream *s) { return qvnrvgeometric(s, 0.2); });
}

} // namespace

BENCHMARK(BM_Uniform)->Apply(familyArgs);
BENCHMARK(BM_Next64)->Apply(familyOnly);
BENCHMARK(BM_Gamma03);
BENCHMARK(BM_Gamma5);
BENCHMARK(BM_Beta23);
BENCHMARK(BM_BetaBC);
BENCHMARK(BM_T5);
BENCHMARK(BM_Poisson7);
BENCHMARK(BM_Poisson50);
BENCHMARK(BM_Poisson200);
BENCHMARK(BM_Binomial);
BENCHMARK(BM_NegBin);
BENCHMARK(BM_Geometric);
BENCHMARK_MAIN();
