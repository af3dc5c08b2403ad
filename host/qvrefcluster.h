// An in-process cluster for the engine's distributed modes: one coordinator (mode 1) and D
// data nodes (mode 2), each a "process" with its own thread, message journal, engine instance
// (and so its own pools and workers) and accounting scope, exchanging through the node
// callbacks of QVADDHostCallbacks (slots 1 to 4). With D = 0 the cluster is one local process
// (mode 0), so that the same harness runs both sides of a "local equals distributed" test.
//
// Exchanges:
// - Broadcast, sum to the coordinator and sum to all meet at one barrier per call. The
//   process that completes the barrier does the work, summing in rank order (rank 0 first),
//   so that results are bitwise the same whatever order the processes arrive in. Sum to the
//   coordinator includes the coordinator's own buffer (the callers zero it). Element types:
//   0 32-bit integers, 1 bytes (both summed modulo their width), 4 doubles. Counts are 64-bit;
//   the work goes in chunks of at most `chunkElements` elements.
// - Transfer (slot 1) is point to point: a send copies the block into the receiver's mailbox
//   and returns; a receive waits for the next block from its peer and writes the sender into
//   the peer word. A receive from peer 0xFFFFFFFF takes the other processes in turn, in rank
//   order, so that the coordinator unites the data nodes' blocks in the same order every run.
// - Every call is logged per process (slot, element type, count, hashes of the buffer as passed
//   in and as handed back). Processes whose calls differ in slot, type or count, a receive of
//   another count than was sent, a process that ends its step or leaves while others still
//   exchange, blocks sent and never received, and a wait longer than `timeoutMs` fail the
//   cluster: every process's exchange fails at once, every process's step reports the status,
//   and the logs are printed side by side. A failed cluster stays failed; destroy it.
//
// The engine's node callbacks report a status, but the engine does not read it: the cluster's
// own step statuses are what a caller checks.
#ifndef QVREFCLUSTER_H
#define QVREFCLUSTER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qvadd.h"
#include "qvadd_instance.h"
#include "qvhost.h"
#include "qvrefhost.h"

// Statuses of the cluster (host status range).
#define QV_CLUSTER_ERR_MISMATCH 0x803FC040u // the processes' exchanges differ
#define QV_CLUSTER_ERR_TIMEOUT  0x803FC041u // a wait ran out of time
#define QV_CLUSTER_ERR_LEFT     0x803FC042u // a process left the cluster
#define QV_CLUSTER_ERR_EARLY    0x803FC043u // a process ended its step while others exchange
#define QV_CLUSTER_ERR_ARGUMENT 0x803FC044u // a bad element type, count, buffer, peer or call
#define QV_CLUSTER_ERR_CREATE   0x803FC045u // a process could not be made

// The rows of a data set that each process holds: per rank, row numbers in input order.
struct QVClusterSplit {
    std::vector<std::vector<int64_t>> rows;
};
// Contiguous slices over the data nodes (ranks 1..D; with coordinatorRows over ranks 0..D),
// part k of c holding floor(n/c) rows, one more when k < n mod c. dataNodes 0: all to rank 0.
QVClusterSplit qvClusterSplitSlices(int64_t nRows, int32_t dataNodes, bool coordinatorRows = false);
// Row i to process rankOfRow[i]; ranks outside 0..processes-1 drop the row.
QVClusterSplit qvClusterSplitAssign(const std::vector<int32_t> &rankOfRow, int32_t processes);

struct QVCluster;

// One process as the hooks and steps see it.
struct QVClusterNode {
    int32_t rank = 0;  // 0 the coordinator (or the local process), 1..D the data nodes
    uint32_t mode = 0; // QVADD_MODE_*
    QVADDInstance *instance = nullptr;
    QVJournal *journal = nullptr;               // the process's message target "nodeJnl"
    QVHostScope *scope = nullptr;               // its accounting scope (failure injection)
    const std::vector<int64_t> *rows = nullptr; // rows of the data set it holds
    QVCluster *cluster = nullptr;
    void *user = nullptr; // free for the hooks
};

// Faults injected into one process. Exchange numbers count the process's calls of slots 1 to
// 4 from 1.
struct QVClusterFault {
    int32_t rank = 0;
    int64_t failResourceCall = 0; // the n-th resource-making call of the process fails
    int64_t skipExchange = 0;     // the process returns 0 from its n-th exchange, taking no part
    int64_t leaveAtExchange = 0;  // the process leaves at its n-th exchange; its thread ends
    int64_t stallAtExchange = 0;  // the process sleeps stallMs before its n-th exchange
    int64_t stallMs = 0;
};

// An entry of a process's exchange log. op is the callback slot (1 transfer, 2 broadcast,
// 3 sum to the coordinator, 4 sum to all) or 0 for a task started through the runner override
// (type then holds the task code).
struct QVClusterLogEntry {
    int32_t op = 0;
    int32_t type = 0;
    int64_t count = 0;
    uint64_t hashIn = 0;    // hash of the buffer's bytes as passed in
    uint64_t hashOut = 0;   // as handed back
    int32_t peer = -1;      // transfer: the other process
    int32_t direction = -1; // transfer: 1 send, 0 receive
    int64_t chunks = 0;
    QVStatus status = 0;
    bool skipped = false;
    bool done = false; // the call returned
};

using QVClusterStep = std::function<QVStatus(QVClusterNode &)>;

struct QVClusterConfig {
    int32_t dataNodes = 2;
    // Options of every instance; mode and channel are set per process.
    QVADDOptions options{};
    int64_t timeoutMs = 30000;
    int64_t chunkElements = INT32_MAX;
    QVClusterSplit split; // rows per rank; ranks beyond it hold none
    // On the process's thread after its instance exists and the callbacks are set (a status
    // other than 0 fails the creation), and before its instance is destroyed.
    QVClusterStep attach;
    std::function<void(QVClusterNode &)> detach;
    // Around every task that the runner override starts (modes 1 and 2): before (a status
    // other than 0 is returned instead of running it) and after (returns the task's status).
    std::function<QVStatus(QVClusterNode &, uint32_t code)> beforeTask;
    std::function<QVStatus(QVClusterNode &, uint32_t code, QVStatus status)> afterTask;
    std::vector<QVClusterFault> faults;
    bool quiet = false; // keep the failure report off stderr
};

// Makes the processes and their instances (each on its own thread, in its own scope), sets the
// node callbacks, the runner override and attributes 6 and 7 (data nodes; their indices run
// from 0). Null on failure, with everything made released and *status set.
QVCluster *qvClusterCreate(QVHost *host, QVADDExtension *ext, const QVClusterConfig &config,
                           QVStatus *status = nullptr);
// Runs `step` on every process that is still in the cluster, at once, and waits for all of
// them. Returns 0 when every step returned 0 and the cluster did not fail; statuses (when
// given) receives each rank's status (the cluster's failure status for all when it failed).
QVStatus qvClusterRun(QVCluster *cluster, const QVClusterStep &step,
                      std::vector<QVStatus> *statuses = nullptr);
// Destroys every instance on its own thread, ends the threads and frees the cluster.
void qvClusterDestroy(QVCluster *cluster);

int32_t qvClusterProcesses(const QVCluster *cluster);
QVClusterNode *qvClusterNode(QVCluster *cluster, int32_t rank);
// The failure status (0 while the cluster works) and its report (headline and the logs side
// by side).
QVStatus qvClusterStatus(QVCluster *cluster);
std::string qvClusterReport(QVCluster *cluster);
// A process's exchange log so far, and all logs side by side.
std::vector<QVClusterLogEntry> qvClusterLog(QVCluster *cluster, int32_t rank);
std::string qvClusterLogText(QVCluster *cluster);

#endif
