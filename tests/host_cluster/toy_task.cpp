/*
 * Supplies two engine tasks whose results a test can read back per process. attach builds a State
 * for a node, points the engine at the shared task table and registers the State by engine,
 * because the task functions receive only an instance, engine or worker and must look it up.
 * Set-up obtains the coefficients, each body fills its own worker's slot, and the merge folds the
 * slots and exchanges them through the host callbacks. Failed exchanges are recorded in the State,
 * mostly without stopping the task. attach must precede any task run, and detach ends the State's
 * life.
 */
#include "toy_task.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../engine_instance/test_support.h"

namespace toy {

namespace {

std::mutex g_mutex;
// Holds borrowed pointers: the State belongs to node.user and detach deletes it. The mutex guards
// the map only, not the fields of a State.
std::map<const QVADDEngine *, State *> g_states;

State *stateOfEngine(const QVADDEngine *e) {
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_states.find(e);
    return it == g_states.end() ? nullptr : it->second;
}

QVADDHostCallbacks *callbacksOf(State *s) { return s->node->instance->callbacks; }

bool slips(const State *s) { return s->slips.rank == s->node->rank; }

// Keeps the first failure and its time; later failures do not overwrite them.
void note(State *s, QVStatus status) {
    if (status == 0 || s->exchangeStatus != 0) return;
    s->exchangeStatus = status;
    s->failedAt = std::chrono::steady_clock::now();
}

// Steps a linear congruential generator and takes its upper bits modulo jitterMs + 1, so both 0
// and jitterMs can occur. Seed 1 steps to 1103527590, whose upper bits are 16838; with jitterMs 5
// that sleeps 16838 % 6 = 2 ms.
void jitter(State *s) {
    if (s->jitterMs <= 0) return;
    s->seed = s->seed * 1103515245u + 12345u;
    const uint32_t ms = (s->seed >> 16) % static_cast<uint32_t>(s->jitterMs + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Task 8.
QVStatus sumSetup(QVADDInstance *instance) {
    State *s = stateOfEngine(instance->engine);
    if (!s) return 2;
    note(s, callbacksOf(s)->qvNodeBroadcast(instance, s->b.data(),
                                            static_cast<int64_t>(s->b.size()), QVADD_NODE_DOUBLE));
    return 0;
}

QVStatus sumBody(QVADDWorker *w) {
    State *s = stateOfEngine(w->engine);
    if (!s) return 2;
    const size_t i = static_cast<size_t>(w->index);
    const int32_t k = s->data->k;
    // Each worker writes only its own slot, so the bodies need no lock. The index must lie below
    // the thread count that attach sized the slots with.
    std::vector<double> &acc = s->partial[i];
    std::fill(acc.begin(), acc.end(), 0.0);
    int32_t n = 0;
    // Explicit lists may be fewer than the workers; a worker without one leaves zero sums and a
    // zero count.
    if (i < s->workerRows.size())
        for (int64_t r : s->workerRows[i]) {
            const double *x = &s->data->x[static_cast<size_t>(r * k)];
            for (int32_t j = 0; j < k; ++j) acc[j] += x[j] * s->b[j];
            ++n;
        }
    s->partialCount[i] = n;
    return 0;
}

QVStatus sumMerge(QVADDEngine *e, QVStatus) {
    State *s = stateOfEngine(e);
    if (!s) return 2;
    const int32_t k = s->data->k;
    std::vector<double> sums(static_cast<size_t>(k), 0.0);
    int32_t count = 0;
    uint8_t hist[kHistogram] = {};
    for (size_t w = 0; w < s->partial.size(); ++w) {
        // Adding in worker order, not finishing order, keeps the floating-point result independent
        // of thread timing.
        if (w == 0)
            sums = s->partial[0];
        else
            for (int32_t j = 0; j < k; ++j) sums[j] += s->partial[w][j];
        count += s->partialCount[w];
    }
    // Keys are truncated, so 6.7 lands in bin 6 % 4 = 2. They must not be negative, since the
    // remainder is the index. The byte counters wrap at 256.
    for (int64_t r : *s->node->rows)
        ++hist[static_cast<int64_t>(s->data->keys[static_cast<size_t>(r)]) % kHistogram];
    if (s->node->mode == QVADD_MODE_LOCAL) {
        s->sums = sums;
        s->totalRows = count;
        std::copy(hist, hist + kHistogram, s->histogram);
        return 0;
    }
    if (slips(s) && s->slips.skipMerge) return 0;
    QVADDInstance *inst = s->node->instance;
    QVADDHostCallbacks *cb = callbacksOf(s);
    const bool coordinator = s->node->mode == QVADD_MODE_COORDINATOR;
    int32_t flag = 0;
    jitter(s);
    note(s, cb->qvNodeSumToAll(inst, &flag, 1, QVADD_NODE_INT32));
    // Each process contributes 0, so a non-zero total ends the merge before any sums are sent.
    if (flag != 0) return static_cast<QVStatus>(-1);
    // The sum is made in place, so the coordinator clears its own part first and ends with the
    // other processes' sums alone. Its count and histogram are cleared below for the same reason.
    if (coordinator) std::fill(sums.begin(), sums.end(), 0.0);
    const int64_t n = k + (slips(s) ? s->slips.countDelta : 0);
    jitter(s);
    note(s, cb->qvNodeSumToRoot(inst, sums.data(), n, QVADD_NODE_DOUBLE));
    if (coordinator) {
        s->sums = sums;
        count = 0;
        std::fill(hist, hist + kHistogram, 0);
    }
    jitter(s);
    note(s, cb->qvNodeSumToAll(inst, &count, 1, QVADD_NODE_INT32));
    jitter(s);
    note(s, cb->qvNodeSumToAll(inst, hist, kHistogram, QVADD_NODE_BYTES));
    s->totalRows = count;
    std::copy(hist, hist + kHistogram, s->histogram);
    return 0;
}

// Task 9.
std::vector<double> localKeys(const State *s) {
    std::vector<double> keys;
    for (int64_t r : *s->node->rows) keys.push_back(s->data->keys[static_cast<size_t>(r)]);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

QVStatus keysMerge(QVADDEngine *e, QVStatus) {
    State *s = stateOfEngine(e);
    if (!s) return 2;
    if (s->node->mode == QVADD_MODE_LOCAL) {
        s->keys = localKeys(s);
        return 0;
    }
    QVADDInstance *inst = s->node->instance;
    QVADDHostCallbacks *cb = callbacksOf(s);
    if (s->node->mode == QVADD_MODE_DATA_NODE) {
        std::vector<double> keys = localKeys(s);
        // The count is taken before the slip lengthens the block: 3 keys with extraKeys 2 announce
        // 3 and send 5.
        double c = static_cast<double>(keys.size());
        if (slips(s)) keys.resize(keys.size() + static_cast<size_t>(s->slips.extraKeys), 0.0);
        uint32_t peer = 0;
        jitter(s);
        note(s, cb->qvNodeTransfer(inst, &peer, &c, 1, 1));
        note(s, cb->qvNodeTransfer(inst, &peer, keys.data(), keys.size(), 1));
        return 0;
    }
    s->keys.clear();
    // Starts at 1 because the coordinator sends no block to itself; 3 processes give two rounds.
    for (int32_t d = 1; d < qvClusterProcesses(s->node->cluster); ++d) {
        // Both transfers share this variable, so what the first leaves in it selects the partner
        // of the second.
        uint32_t peer = 0xFFFFFFFFu;
        double c = 0;
        const QVStatus st = cb->qvNodeTransfer(inst, &peer, &c, 1, 0);
        note(s, st);
        // Without a count the block cannot be sized, so this failure ends the merge, while a
        // failed block is only noted.
        if (st != 0) return st;
        std::vector<double> block(static_cast<size_t>(c));
        note(s, cb->qvNodeTransfer(inst, &peer, block.data(), block.size(), 0));
        std::vector<double> united;
        // Both inputs must be sorted, which localKeys ensures, and the output may not overlap
        // them. {1, 3} and {2, 3} give {1, 2, 3}, whatever order the blocks arrive in.
        std::set_union(s->keys.begin(), s->keys.end(), block.begin(), block.end(),
                       std::back_inserter(united));
        s->keys.swap(united);
    }
    return 0;
}

QVADDTaskTable makeTable() {
    QVADDTaskTable t = *qvaddDefaultTaskTable();
    t.entries[kSumTask] = QVADDTaskEntry{sumSetup, sumBody, sumMerge, 0, {}};
    t.entries[kKeysTask] = QVADDTaskEntry{nullptr, nullptr, keysMerge, 0, {}};
    return t;
}

// Has static storage because engines keep its address.
const QVADDTaskTable kTable = makeTable();

// Part `k` of `c` of a range of n items by the share rule.
std::pair<size_t, size_t> share(size_t n, size_t c, size_t k) {
    // The first `extra` parts get one item more: 10 items in 4 parts give (0,3), (3,3), (6,2),
    // (8,2) as start and length. c must not be 0.
    const size_t base = n / c, extra = n % c;
    return {k * base + std::min(k, extra), base + (k < extra ? 1 : 0)};
}

} // namespace

QVStatus attach(QVClusterNode &node, const Setup &setup) {
    auto *s = new State();
    s->data = setup.data;
    s->node = &node;
    s->slips = setup.slips;
    s->jitterMs = setup.jitterMs;
    s->seed = setup.seed * 7919u + 977u * static_cast<uint32_t>(node.rank + 1);
    QVADDEngine *e = node.instance->engine;
    const size_t workers = static_cast<size_t>(e->threadCount);
    if (node.mode == QVADD_MODE_LOCAL && !setup.mode0Workers.empty()) {
        s->workerRows = setup.mode0Workers;
    } else {
        s->workerRows.resize(workers);
        for (size_t w = 0; w < workers; ++w) {
            auto [start, len] = share(node.rows->size(), workers, w);
            s->workerRows[w].assign(node.rows->begin() + static_cast<ptrdiff_t>(start),
                                    node.rows->begin() + static_cast<ptrdiff_t>(start + len));
        }
    }
    s->partial.assign(workers, std::vector<double>(static_cast<size_t>(setup.data->k), 0.0));
    s->partialCount.assign(workers, 0);
    // Only the coordinator (and a local process) knows the coefficients; the data nodes
    // receive them in the set-up.
    if (node.mode == QVADD_MODE_DATA_NODE)
        s->b.assign(setup.data->b.size(), 0.0);
    else
        s->b = setup.data->b;
    node.user = s;
    e->taskTable = &kTable;
    // Registered last, so a lookup cannot find a half-filled State.
    std::lock_guard<std::mutex> lk(g_mutex);
    g_states[e] = s;
    return 0;
}

void detach(QVClusterNode &node) {
    auto *s = static_cast<State *>(node.user);
    {
        // The entry goes before the State is deleted, so no lookup can return a freed pointer.
        std::lock_guard<std::mutex> lk(g_mutex);
        if (node.instance) g_states.erase(node.instance->engine);
    }
    delete s;
    node.user = nullptr;
}

State *stateOf(QVClusterNode &node) { return static_cast<State *>(node.user); }

QVStatus runBoth(QVCluster *cluster, std::vector<QVStatus> *statuses) {
    return qvClusterRun(
        cluster,
        [](QVClusterNode &node) -> QVStatus {
            QVADDEngine *e = node.instance->engine;
            if (QVStatus s = qvaddStartTask(e, kSumTask)) return s;
            return qvaddStartTask(e, kKeysTask);
        },
        statuses);
}

QVClusterConfig config(QVHost *host, int32_t dataNodes, int32_t workers, const Setup *setup) {
    QVClusterConfig cfg;
    cfg.dataNodes = dataNodes;
    cfg.options = enginetest::defaultOptions(host, workers);
    // Captures the pointer, not a copy, so the Setup must outlive every attach call.
    cfg.attach = [setup](QVClusterNode &node) { return attach(node, *setup); };
    cfg.detach = detach;
    return cfg;
}

} // namespace toy
