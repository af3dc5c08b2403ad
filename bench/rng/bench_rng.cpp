// Cost of the random-number library's hot draws on MTHYBRID: 32-bit raw outputs, uniform
// doubles (through the descriptor, slot 18 and the vector slot 38) and normal draws.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qvnr.h"

namespace {

std::unique_ptr<qvnrstream> openStream() {
    auto s = std::make_unique<qvnrstream>();
    std::memset(s.get(), 0, sizeof *s);
    s->dseed = 12345.0;
    qvnrstreamopen(s.get());
    return s;
}

void BM_Next32(benchmark::State &state) {
    auto s = openStream();
    qvnrnext32fn next = s->gen->next32;
    uint32_t acc = 0;
    for (auto _ : state) acc ^= next(s->state);
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Next32);

void BM_UniformDescriptor(benchmark::State &state) {
    auto s = openStream();
    qvnruniformfn u = s->gen->uniform;
    double acc = 0;
    for (auto _ : state) acc += u(s->state);
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniformDescriptor);

void BM_UniformSlot18(benchmark::State &state) {
    auto s = openStream();
    double acc = 0;
    for (auto _ : state) acc += s->variates.uniform(s.get());
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniformSlot18);

void BM_UniformVectorSlot38(benchmark::State &state) {
    auto s = openStream();
    std::vector<double> out(4096);
    s->out = out.data();
    s->n = static_cast<int64_t>(out.size());
    for (auto _ : state) {
        s->variates.uniformvec(s.get());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_UniformVectorSlot38);

void BM_NormalSlot13(benchmark::State &state) {
    auto s = openStream();
    double acc = 0;
    for (auto _ : state) acc += s->variates.normal(s.get());
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NormalSlot13);

void BM_NormalVectorSlot33(benchmark::State &state) {
    auto s = openStream();
    std::vector<double> out(4096);
    s->out = out.data();
    s->n = static_cast<int64_t>(out.size());
    for (auto _ : state) {
        s->variates.normalvec(s.get());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_NormalVectorSlot33);

} // namespace

BENCHMARK_MAIN();
