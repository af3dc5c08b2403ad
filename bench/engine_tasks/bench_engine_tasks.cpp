// Latency of one task round (go posts, bodies, one wait over all done events, status fold,
// merge step) with empty bodies on 1 to 8 workers, back to back as a fit runs them, against
// the reference host. The
// fitting code runs thousands of such rounds per fit, so this is the runner's fixed cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iterator>

#include "host_internal.h"
#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvrefhost.h"
#include "tests/engine_instance/test_support.h"

namespace {

QVStatus emptyBody(QVADDWorker *) { return 0; }
QVStatus emptyMerge(QVADDEngine *, QVStatus) { return 0; }

// The workers' go polls compared: none (the host's wait alone), polls of twice the previous
// gap within 10-200 us, 10-50 us and 5-20 us (the engine's default) spinning, then yielding
// after 2 us, and within 10-200 us yielding between all looks.
struct PollCase {
    const char *name;
    QVADDGoPoll poll;
};
const PollCase kPollCases[] = {
    {"none", {0, 0, 0}},
    {"spin10_200us", {10000, 200000, 0}},
    {"spin10_50us", {10000, 50000, 0}},
    {"spin5_20us", {5000, 20000, 0}},
    {"yield10_200us", {10000, 200000, 1}},
};

void BM_EmptyTaskRound(benchmark::State &state) {
    const QVADDGoPoll engineDefault = qvaddSetGoPoll(kPollCases[state.range(1)].poll);
    QVHost *host = qvHostCreate();
    qvHostSetExtension(host, "qvreader", enginetest::standInLoad);
    qvHostSetExtension(host, "qvkeyed", enginetest::standInLoad);
    qvextent(host);
    QVADDExtension *ext = qvadd(host, nullptr);
    QVADDOptions o;
    std::memset(&o, 0, sizeof o);
    o.threads = static_cast<int32_t>(state.range(0));
    o.distCode = 1;
    o.gamma = qvMissing();
    o.hostContext = qvHostContext(host);
    QVADDInstance *inst = ext->qvaddInstanceCreate(ext, &o, nullptr, nullptr);
    if (!inst) {
        state.SkipWithError("instance creation failed");
        qvaddSetGoPoll(engineDefault);
        return;
    }
    QVADDTaskTable table{};
    table.entries[QVADD_TASK_MEANS] = QVADDTaskEntry{nullptr, emptyBody, emptyMerge, 0, {}};
    inst->engine->taskTable = &table;
    qvaddRunTask(inst->engine, QVADD_TASK_MEANS); // makes the workers' pools
    int64_t failures = 0;
    for (auto _ : state) failures += qvaddRunTask(inst->engine, QVADD_TASK_MEANS) != 0;
    if (failures) state.SkipWithError("a task failed");
    state.SetLabel(kPollCases[state.range(1)].name);
    state.SetItemsProcessed(state.iterations());
    inst->table->qvaddInstanceDestroy(&inst);
    ext->qvaddExtensionDestroy(ext);
    qvHostDestroy(host);
    qvaddSetGoPoll(engineDefault);
}

void pollArgs(benchmark::internal::Benchmark *b) {
    b->ArgNames({"workers", "poll"});
    for (int64_t p = 0; p < int64_t(std::size(kPollCases)); ++p)
        for (int64_t w = 1; w <= 8; ++w) b->Args({w, p});
}
BENCHMARK(BM_EmptyTaskRound)->Apply(pollArgs)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
