// A toy task run through the engine's task table on an in-process cluster, exercising every
// node callback the way the row passes do: task 8 broadcasts a coefficient vector in its
// set-up, sums x[j] * b[j] over each worker's rows in its bodies, and in its merge sums the
// workers in order and then exchanges (flag to all, partial sums to the coordinator, row count
// and a byte histogram to all); task 9 sends each data node's sorted distinct keys (a block of
// variable length) to the coordinator, which unites them.
#ifndef TEST_HOST_CLUSTER_TOY_TASK_H
#define TEST_HOST_CLUSTER_TOY_TASK_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "qvrefcluster.h"

namespace toy {

inline constexpr uint32_t kSumTask = 8;
inline constexpr uint32_t kKeysTask = 9;
inline constexpr int kHistogram = 4;

// The data set, shared read-only by every process.
struct Data {
    int32_t k = 0;            // columns
    std::vector<double> x;    // n rows of k doubles
    std::vector<double> keys; // one key per row
    std::vector<double> b;    // coefficients, known to the coordinator (and mode 0)
    int64_t rows() const { return k ? static_cast<int64_t>(x.size()) / k : 0; }
};

// Protocol slips a test can ask of one process.
struct Slips {
    int32_t rank = -1;
    int64_t countDelta = 0; // its sum to the coordinator passes count + delta (delta < 0)
    bool skipMerge = false; // its merge of task 8 exchanges nothing
    int64_t extraKeys = 0;  // its key block carries this many doubles more than announced
};

// One process's toy state; attach() makes it, detach() frees it.
struct State {
    const Data *data = nullptr;
    QVClusterNode *node = nullptr;
    std::vector<std::vector<int64_t>> workerRows; // rows per worker
    std::vector<std::vector<double>> partial;     // per worker, k sums
    std::vector<int32_t> partialCount;            // per worker, rows summed
    std::vector<double> b;                        // the coefficients this process uses
    Slips slips;
    int32_t jitterMs = 0;
    uint32_t seed = 1; // of the jitter
    // Results.
    std::vector<double> sums; // the coordinator's (mode 0: the process's) k sums
    int32_t totalRows = 0;    // on every process
    uint8_t histogram[kHistogram] = {};
    std::vector<double> keys;    // the coordinator's (mode 0: the process's) united keys
    QVStatus exchangeStatus = 0; // first non-zero exchange status seen
    std::chrono::steady_clock::time_point failedAt{}; // when it was seen
};

// Worker rows: the process's rows split over its workers by the share rule, or, when given,
// the explicit lists (mode 0 mirroring a cluster, one list per worker).
struct Setup {
    const Data *data = nullptr;
    std::vector<std::vector<int64_t>> mode0Workers;
    Slips slips;
    int32_t jitterMs = 0; // every process sleeps 0..jitterMs before each exchange of its merges
    uint32_t seed = 1;    // of the sleeps
};

// Hooks for QVClusterConfig.attach / detach: installs the toy task table on the engine.
QVStatus attach(QVClusterNode &node, const Setup &setup);
void detach(QVClusterNode &node);
State *stateOf(QVClusterNode &node);

// Runs task 8 then task 9 on every process; 0 or the cluster's status.
QVStatus runBoth(QVCluster *cluster, std::vector<QVStatus> *statuses = nullptr);

// A cluster config for the toy: options for `workers` threads, the hooks bound to `setup`.
QVClusterConfig config(QVHost *host, int32_t dataNodes, int32_t workers, const Setup *setup);

} // namespace toy

#endif
