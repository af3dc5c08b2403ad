// The in-process cluster: processes on threads, the node callbacks over one barrier per
// collective call and per-pair mailboxes, exchange logs, failure detection and time-outs.
// One mutex guards the whole cluster's exchange state; the process that completes a barrier
// reads and writes the other processes' buffers while they wait on it.
#include "qvrefcluster.h"

#include "instance_registry.h"
#include "payload_hash.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

// As a peer this value is accepted for a receive, where it means whichever sender is next in turn;
// a send must name a rank.
constexpr uint32_t kAnyPeer = 0xFFFFFFFFu;
// The log's op numbers: 0 a task, 1 a transfer, and 2, 3 and 4 the broadcast, the sum to the
// coordinator and the sum to all, as the callbacks pass them to collective().
constexpr int32_t kOpTask = 0;
constexpr int32_t kOpTransfer = 1;

int64_t elementBytes(int32_t type) {
    switch (type) {
    case QVADD_NODE_INT32: return 4;
    case QVADD_NODE_BYTES: return 1;
    case QVADD_NODE_DOUBLE: return 8;
    // A size of 0 marks an unknown type; collective() takes it as an invalid call and fails the
    // cluster.
    default: return 0;
    }
}

uint64_t payloadHash(const void *data, uint64_t bytes) { return qvPayloadHash(data, bytes); }

struct Node;

// One collective call of a process waiting at the barrier.
struct Arrival {
    int32_t op = 0;
    int32_t type = 0;
    int64_t count = 0;
    // Borrowed from the calling process, which stays blocked in collective() while another thread
    // reads or writes it.
    void *buffer = nullptr;
};

// Starting lasts until the creation has succeeded or failed, Idle is between steps, and Running is
// inside one. Left is set in the middle of a step by the leave fault and is kept when the step
// ends. Gone follows once the instance is destroyed, and endThreads() waits for it before joining.
enum class State { Starting, Idle, Running, Left, Gone };

struct Node {
    QVClusterNode pub;
    QVCluster *cluster = nullptr;
    std::thread thread;
    QVClusterFault fault;
    // Guarded by the cluster's mutex.
    State state = State::Starting;
    bool quit = false;
    const QVClusterStep *step = nullptr; // set while a step is asked for and not yet taken
    bool busy = false;                   // a step is asked for or running
    bool attached = false;               // the attach hook ran
    QVStatus stepStatus = 0;
    QVStatus createStatus = 0;
    int64_t exchanges = 0;   // calls of slots 1 to 4
    int64_t collectives = 0; // barrier calls
    int64_t anyCursor = 0;   // last sender taken by a receive from any peer
    int32_t awaiting = -1;   // rank this process waits to receive from, -1 none
    std::vector<QVClusterLogEntry> log;
    std::vector<std::deque<std::vector<double>>> inbox; // per sender
};

std::string entryText(const QVClusterLogEntry &e) {
    char b[128];
    if (e.op == kOpTask) {
        std::snprintf(b, sizeof b, "task %d", e.type);
    } else if (e.op == kOpTransfer) {
        std::snprintf(b, sizeof b, "%s%d %s %lld #%08x", e.direction == 1 ? "send>" : "recv<",
                      e.peer, qvNodeTypeName(e.type), static_cast<long long>(e.count),
                      static_cast<unsigned>(e.direction == 1 ? e.hashIn : e.hashOut));
    } else if (e.done && e.status == 0) {
        // A result hash is shown just for a collective that ended well; a waiting or failed one
        // shows its input hash alone, because `hashOut` was not set.
        std::snprintf(b, sizeof b, "%s %s %lld #%08x>%08x", qvExchangeName(e.op),
                      qvNodeTypeName(e.type), static_cast<long long>(e.count),
                      static_cast<unsigned>(e.hashIn), static_cast<unsigned>(e.hashOut));
    } else {
        std::snprintf(b, sizeof b, "%s %s %lld #%08x", qvExchangeName(e.op), qvNodeTypeName(e.type),
                      static_cast<long long>(e.count), static_cast<unsigned>(e.hashIn));
    }
    std::string s = b;
    if (!e.done) s += " ..."; // still waiting
    if (e.skipped) s += " skipped";
    if (e.status != 0) {
        std::snprintf(b, sizeof b, " !%08X", e.status);
        s += b;
    }
    return s;
}

} // namespace

struct QVCluster {
    QVHost *host = nullptr;
    QVADDExtension *ext = nullptr;
    QVClusterConfig cfg;
    std::vector<std::unique_ptr<Node>> nodes;
    std::mutex m;
    std::condition_variable cv;
    // The barrier: the collective being gathered, who arrived, and how many completed.
    std::vector<Arrival> arrivals;
    std::vector<bool> arrived;
    int32_t arrivedCount = 0;
    // Released waiters recognise their own call by this count: each compares it with the number
    // its call had, so a wake-up for another reason does not end the wait.
    int64_t completed = 0;
    uint64_t resultHash = 0; // of the last completed collective's result (rank 0's buffer)
    // Failure, sticky.
    QVStatus failed = 0;
    std::string report;
    Clock::time_point lastProgress = Clock::now();
};

namespace {

// ---- the registry of instances (the callbacks receive only the instance) ----

QVInstanceRegistry<Node> g_nodes;

Node *nodeOf(const QVADDInstance *instance) { return g_nodes.find(instance); }

int32_t processes(const QVCluster *c) { return static_cast<int32_t>(c->nodes.size()); }

std::chrono::milliseconds timeout(const QVCluster *c) {
    // A time-out of zero or less becomes 1 ms, so that the waits still end.
    return std::chrono::milliseconds(c->cfg.timeoutMs > 0 ? c->cfg.timeoutMs : 1);
}

int64_t chunkOf(const QVCluster *c) {
    // A chunk size outside 1 to INT32_MAX falls back to INT32_MAX, so the divisor in the chunk
    // count is positive.
    return c->cfg.chunkElements > 0 && c->cfg.chunkElements <= INT32_MAX ? c->cfg.chunkElements
                                                                         : INT32_MAX;
}

std::string logTextLocked(QVCluster *c) {
    const int32_t p = processes(c);
    constexpr size_t kWidth = 38;
    // Row i holds the i-th logged call of every rank. The rows are not points in time: ranks that
    // have logged different numbers of tasks or transfers drift apart, and shorter logs leave
    // blank cells.
    size_t rows = 0;
    for (const auto &n : c->nodes) rows = std::max(rows, n->log.size());
    std::string out = "   # ";
    for (int32_t r = 0; r < p; ++r) {
        char h[64];
        std::snprintf(h, sizeof h, "| rank %d %s", r,
                      c->nodes[r]->pub.mode == QVADD_MODE_COORDINATOR ? "coordinator"
                      : c->nodes[r]->pub.mode == QVADD_MODE_DATA_NODE ? "data node"
                                                                      : "local");
        std::string cell = h;
        cell.resize(kWidth + 2, ' ');
        out += cell;
    }
    out += "\n";
    for (size_t i = 0; i < rows; ++i) {
        char idx[24];
        std::snprintf(idx, sizeof idx, "%4zu ", i + 1);
        out += idx;
        for (int32_t r = 0; r < p; ++r) {
            const auto &log = c->nodes[r]->log;
            std::string cell = "| " + (i < log.size() ? entryText(log[i]) : std::string());
            // Cells are padded or cut to 40 characters, so a long entry cannot shift the columns
            // after it.
            cell.resize(kWidth + 2, ' ');
            out += cell;
        }
        out += "\n";
    }
    return out;
}

// Fails the cluster once: every wait wakes and every later exchange fails with `status`.
void failLocked(QVCluster *c, QVStatus status, const std::string &why) {
    // The first failure wins. Errors that follow from it, such as other ranks running into their
    // own time-outs, change neither the status nor the report.
    if (c->failed != 0) return;
    c->failed = status;
    char head[64];
    std::snprintf(head, sizeof head, "in-process cluster failed (%08X): ", status);
    // The log is rendered before any waiter wakes, while the calls still open have `done` false.
    // The report therefore shows with " ..." where each rank was stuck.
    c->report = head + why + "\n" + logTextLocked(c);
    if (!c->cfg.quiet) std::fprintf(stderr, "%s", c->report.c_str());
    c->cv.notify_all();
}

std::string rankList(const std::vector<int32_t> &ranks) {
    std::string s;
    for (int32_t r : ranks) s += (s.empty() ? "" : ", ") + std::to_string(r);
    return s;
}

// Why a process that is not running a step cannot take part in an exchange.
bool absentLocked(QVCluster *c, Node *who, const char *while_) {
    // A running process may still come, so nothing happens. In any other state the cluster is
    // failed here, and callers need only leave their wait when this returns true.
    if (who->state == State::Running) return false;
    const bool left = who->state == State::Left || who->state == State::Gone;
    char b[200];
    std::snprintf(b, sizeof b, "rank %d %s after %lld exchanges while %s", who->pub.rank,
                  left ? "left the cluster" : "ended its step",
                  static_cast<long long>(who->exchanges), while_);
    failLocked(c, left ? QV_CLUSTER_ERR_LEFT : QV_CLUSTER_ERR_EARLY, b);
    return true;
}

// Checks, when a process takes part in or waits at the barrier, that every other process can
// still come. True when the cluster failed.
bool barrierBlockedLocked(QVCluster *c) {
    for (auto &n : c->nodes) {
        // Ranks that have arrived are waiting inside the call and need no check. The caller has
        // marked its own arrival first, so it does not test itself.
        if (c->arrived[n->pub.rank]) continue;
        char b[96];
        std::snprintf(b, sizeof b, "others wait at collective %lld",
                      static_cast<long long>(c->completed + 1));
        if (absentLocked(c, n.get(), b)) return true;
    }
    return false;
}

template <class T> void sumInto(T *acc, const T *add, int64_t n) {
    // The cast brings the sum back to T after the promotion to int, so bytes wrap: 200 + 100 is
    // stored as 44.
    for (int64_t i = 0; i < n; ++i) acc[i] = static_cast<T>(acc[i] + add[i]);
}

// Adds every other rank's chunk into rank 0's, rank after rank, so that the association is
// ((b0 + b1) + b2) + ... whoever arrived last.
void sumRanks(QVCluster *c, int32_t type, int64_t offset, int64_t n) {
    const int64_t bytes = elementBytes(type);
    auto at = [&](int32_t r) {
        return static_cast<unsigned char *>(c->arrivals[r].buffer) + offset * bytes;
    };
    // Floating-point addition is not associative, so summing in order of arrival could change the
    // last bits from run to run. The fixed rank order gives the same result whichever thread does
    // the work.
    for (int32_t r = 1; r < processes(c); ++r) {
        switch (type) {
        case QVADD_NODE_INT32:
            // INT32 elements are added as unsigned, where overflow wraps by definition; a signed
            // overflow would be undefined.
            sumInto(reinterpret_cast<uint32_t *>(at(0)), reinterpret_cast<uint32_t *>(at(r)), n);
            break;
        case QVADD_NODE_BYTES: sumInto(at(0), at(r), n); break;
        default:
            sumInto(reinterpret_cast<double *>(at(0)), reinterpret_cast<double *>(at(r)), n);
            break;
        }
    }
}

// Completes the barrier: checks that the calls agree, then does the work in chunks.
void completeLocked(QVCluster *c) {
    // Runs on the thread of the last process to arrive, with the mutex held and all the others
    // waiting, which is what permits it to touch their buffers. Every call is compared with rank
    // 0's before any buffer changes, so a mismatch leaves the data as it was.
    const Arrival &a0 = c->arrivals[0];
    for (int32_t r = 1; r < processes(c); ++r) {
        const Arrival &a = c->arrivals[r];
        if (a.op != a0.op || a.type != a0.type || a.count != a0.count) {
            char b[200];
            std::snprintf(b, sizeof b,
                          "collective %lld differs: rank 0 calls %s %s %lld, rank %d calls %s "
                          "%s %lld",
                          static_cast<long long>(c->completed + 1), qvExchangeName(a0.op),
                          qvNodeTypeName(a0.type), static_cast<long long>(a0.count), r,
                          qvExchangeName(a.op), qvNodeTypeName(a.type),
                          static_cast<long long>(a.count));
            failLocked(c, QV_CLUSTER_ERR_MISMATCH, b);
            return;
        }
    }
    const int64_t bytes = elementBytes(a0.type);
    const int64_t chunk = chunkOf(c);
    // With a count of 10 and a chunk of 4 the offsets are 0, 4 and 8 with lengths 4, 4 and 2. A
    // count of 0 skips the loop but still completes the barrier.
    for (int64_t off = 0; off < a0.count; off += chunk) {
        const int64_t n = std::min(chunk, a0.count - off);
        // Op 2 copies rank 0's data without a sum, op 3 sums into rank 0 and stops there, and op 4
        // does both, so that every rank gets the sum.
        if (a0.op != 2) sumRanks(c, a0.type, off, n);
        if (a0.op == 3) continue;
        const auto *src = static_cast<const unsigned char *>(c->arrivals[0].buffer) + off * bytes;
        for (int32_t r = 1; r < processes(c); ++r)
            std::memcpy(static_cast<unsigned char *>(c->arrivals[r].buffer) + off * bytes, src,
                        static_cast<size_t>(n * bytes));
    }
    // Every process holds the same result but the data nodes after a sum to the coordinator,
    // which keep their own buffers: one hash serves the logs of all.
    c->resultHash = payloadHash(c->arrivals[0].buffer, static_cast<uint64_t>(a0.count * bytes));
    // The barrier is cleared before the waiters wake, since a fast one may arrive at the next
    // collective while others are still waking. That next one cannot complete without the slow
    // ranks, so `resultHash` stays unchanged until they have read it.
    std::fill(c->arrived.begin(), c->arrived.end(), false);
    c->arrivedCount = 0;
    ++c->completed;
    c->lastProgress = Clock::now();
    c->cv.notify_all();
}

// Ends a logged call with its status.
QVStatus finish(Node *n, size_t at, QVStatus status) {
    n->log[at].status = status;
    n->log[at].done = true;
    return status;
}

// The common head of every exchange: logs the call and applies the process's faults.
// Returns true when the call ends here with *status.
bool enterExchange(QVCluster *c, Node *n, std::unique_lock<std::mutex> &lk,
                   const QVClusterLogEntry &entry, size_t *index, QVStatus *status) {
    // The call is logged before the faults are applied, so skipped, stalled and failed calls
    // appear in the report as well.
    n->log.push_back(entry);
    *index = n->log.size() - 1;
    // Exchanges count from 1, so a fault set for exchange 0 does not fire. Transfers and
    // collectives share this count; tasks are not in it.
    const int64_t k = ++n->exchanges;
    if (n->fault.stallAtExchange == k && n->fault.stallMs > 0) {
        // The stall sleeps without the mutex, so the other processes go on and may reach their
        // time-outs meanwhile. The cluster can thus have failed by the time the lock is taken
        // again, which the check at the end catches.
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(n->fault.stallMs));
        lk.lock();
    }
    // A skipped call reports success without arriving at the barrier or touching a mailbox.
    // `collectives` does not grow either, so the next collective of this process takes the number
    // of the one it skipped.
    if (n->fault.skipExchange == k) {
        n->log[*index].skipped = true;
        n->log[*index].done = true;
        *status = 0;
        return true;
    }
    if (n->fault.leaveAtExchange == k) {
        // The state is set before the cluster fails so that the thread ends after this step.
        // Control then falls through to the check of `failed`, which ends the call with the
        // cluster's status.
        n->state = State::Left;
        char b[96];
        std::snprintf(b, sizeof b, "rank %d left the cluster at its exchange %lld", n->pub.rank,
                      static_cast<long long>(k));
        failLocked(c, QV_CLUSTER_ERR_LEFT, b);
    }
    if (c->failed != 0) {
        *status = finish(n, *index, c->failed);
        return true;
    }
    return false;
}

// The common body of the three collectives. A process records its arrival under the mutex; the
// last one does the work in completeLocked(), and the others wait until the completed count passes
// their own call, the cluster fails or their time runs out.
QVStatus collective(QVADDInstance *instance, int32_t op, void *buffer, int64_t count,
                    int32_t type) {
    Node *n = nodeOf(instance);
    if (!n) return QV_CLUSTER_ERR_ARGUMENT;
    QVCluster *c = n->cluster;
    const int64_t bytes = elementBytes(type);
    const bool valid = bytes > 0 && count >= 0 && (count == 0 || buffer);
    QVClusterLogEntry entry;
    entry.op = op;
    entry.type = type;
    entry.count = count;
    // The input is hashed before the arrival is recorded, because from then on another thread may
    // overwrite the buffer. It also keeps the hashing of large buffers outside the mutex.
    entry.hashIn = valid ? payloadHash(buffer, static_cast<uint64_t>(count * bytes)) : 0;
    // Rounds up: 10 elements in chunks of 4 give (10 + 3) / 4 = 3.
    entry.chunks = valid && count > 0 ? (count + chunkOf(c) - 1) / chunkOf(c) : 0;

    std::unique_lock<std::mutex> lk(c->m);
    size_t at = 0;
    QVStatus status = 0;
    if (enterExchange(c, n, lk, entry, &at, &status)) return status;
    const int32_t rank = n->pub.rank;
    if (!valid) {
        char b[128];
        std::snprintf(b, sizeof b, "rank %d calls %s with type %d, count %lld, buffer %s", rank,
                      qvExchangeName(op), type, static_cast<long long>(count),
                      buffer ? "given" : "null");
        // An invalid call fails the whole cluster, not just this process, since the others would
        // otherwise wait for an arrival that does not come.
        failLocked(c, QV_CLUSTER_ERR_ARGUMENT, b);
        return finish(n, at, c->failed);
    }
    // The zero-based number of this collective. The first call gets 0 and is over once `completed`
    // is 1, hence the test `completed > mine`.
    const int64_t mine = n->collectives++;
    c->arrivals[rank] = Arrival{op, type, count, buffer};
    c->arrived[rank] = true;
    ++c->arrivedCount;
    if (c->arrivedCount == processes(c))
        completeLocked(c);
    else
        barrierBlockedLocked(c);
    // The deadline is fixed once, on arrival. Wake-ups for other ranks' progress do not extend it.
    const auto deadline = Clock::now() + timeout(c);
    while (c->completed <= mine && c->failed == 0) {
        // A time-out can coincide with the completion or a failure, so both are tested again under
        // the lock before the missing ranks are blamed.
        if (c->cv.wait_until(lk, deadline) == std::cv_status::timeout && c->completed <= mine &&
            c->failed == 0) {
            std::vector<int32_t> missing;
            for (int32_t r = 0; r < processes(c); ++r)
                if (!c->arrived[r]) missing.push_back(r);
            char b[200];
            std::snprintf(b, sizeof b,
                          "time-out after %lld ms: rank %d waits at collective %lld for ranks %s",
                          static_cast<long long>(c->cfg.timeoutMs), rank,
                          static_cast<long long>(mine + 1), rankList(missing).c_str());
            failLocked(c, QV_CLUSTER_ERR_TIMEOUT, b);
        }
    }
    // Completion is tested before failure: if the cluster fails after this collective was
    // completed but before this thread woke, the data is already in place and the call still
    // succeeds.
    if (c->completed > mine) {
        n->log[at].hashOut = op == 3 && rank != 0 ? n->log[at].hashIn : c->resultHash;
        return finish(n, at, 0);
    }
    return finish(n, at, c->failed);
}

QVStatus cbBroadcast(QVADDInstance *i, void *b, int64_t n, int32_t t) {
    return collective(i, 2, b, n, t);
}
QVStatus cbSumToRoot(QVADDInstance *i, void *b, int64_t n, int32_t t) {
    return collective(i, 3, b, n, t);
}
QVStatus cbSumToAll(QVADDInstance *i, void *b, int64_t n, int32_t t) {
    return collective(i, 4, b, n, t);
}

// Direction 1 sends and 0 receives. A send copies its block into the receiver's mailbox and
// returns without waiting; a receive blocks until the mailbox of its sender holds a block. Each
// pair of ranks has its own queue, so blocks from one sender are taken in the order they were
// sent.
QVStatus cbTransfer(QVADDInstance *instance, uint32_t *peer, double *buffer, uint64_t count,
                    int32_t direction) {
    Node *n = nodeOf(instance);
    if (!n) return QV_CLUSTER_ERR_ARGUMENT;
    QVCluster *c = n->cluster;
    const int32_t rank = n->pub.rank;
    const int32_t p = processes(c);
    // The bound of 2^60 elements keeps `count * 8` within 64 bits and the count within the signed
    // field of the log.
    const bool sizeOk = count <= (uint64_t(1) << 60) && (count == 0 || buffer);
    QVClusterLogEntry entry;
    entry.op = kOpTransfer;
    entry.type = QVADD_NODE_DOUBLE;
    entry.count = static_cast<int64_t>(count);
    entry.direction = direction;
    entry.peer = peer ? static_cast<int32_t>(*peer) : -1;
    if (direction == 1 && sizeOk) entry.hashIn = payloadHash(buffer, count * 8);

    std::unique_lock<std::mutex> lk(c->m);
    size_t at = 0;
    QVStatus status = 0;
    if (enterExchange(c, n, lk, entry, &at, &status)) return status;
    const uint32_t want = peer ? *peer : kAnyPeer - 1;
    const bool peerOk = peer && ((want < uint32_t(p) && want != uint32_t(rank)) ||
                                 (direction == 0 && want == kAnyPeer));
    if (!sizeOk || !peerOk || (direction != 0 && direction != 1) || p < 2) {
        char b[160];
        std::snprintf(b, sizeof b,
                      "rank %d calls transfer with peer %lld, direction %d, count %llu", rank,
                      peer ? static_cast<long long>(*peer) : -1LL, direction,
                      static_cast<unsigned long long>(count));
        failLocked(c, QV_CLUSTER_ERR_ARGUMENT, b);
        return finish(n, at, c->failed);
    }

    if (direction == 1) {
        Node *to = c->nodes[want].get();
        // A receiver that has merely ended its step is not refused here; the block then stays in
        // its mailbox, and qvClusterRun() reports it when the step is over.
        if (to->state == State::Left || to->state == State::Gone) {
            absentLocked(c, to, "a block is sent to it");
            return finish(n, at, c->failed);
        }
        to->inbox[rank].emplace_back(buffer, buffer + count);
        c->lastProgress = Clock::now();
        c->cv.notify_all();
        return finish(n, at, 0);
    }

    // Receive: from the named peer, or the next process in rank order after the last one a
    // receive from any peer took.
    int32_t from = static_cast<int32_t>(want);
    if (want == kAnyPeer) {
        from = static_cast<int32_t>(n->anyCursor);
        // The turn passes over the receiver itself. With three processes and a cursor of 0, rank 0
        // takes from 1, then 2, then 1 again. The turn is fixed before waiting, so a block ready
        // from another rank does not overtake it, and the order does not depend on thread timing.
        do from = (from + 1) % p;
        while (from == rank);
        n->anyCursor = from;
    }
    n->log[at].peer = from;
    Node *src = c->nodes[from].get();
    auto &queue = n->inbox[from];
    const auto deadline = Clock::now() + timeout(c);
    // Tells stepEndedLocked() whom this process waits for, so that a sender ending its step
    // without sending fails the cluster at once instead of after the time-out.
    n->awaiting = from;
    while (queue.empty() && c->failed == 0) {
        char b[96];
        std::snprintf(b, sizeof b, "rank %d waits for its block", rank);
        // Reached just while the queue is empty, so blocks sent before the sender ended its step
        // are still delivered.
        if (absentLocked(c, src, b)) break;
        if (c->cv.wait_until(lk, deadline) == std::cv_status::timeout && queue.empty() &&
            c->failed == 0) {
            std::snprintf(b, sizeof b,
                          "time-out after %lld ms: rank %d waits for a block from rank %d",
                          static_cast<long long>(c->cfg.timeoutMs), rank, from);
            failLocked(c, QV_CLUSTER_ERR_TIMEOUT, b);
        }
    }
    n->awaiting = -1;
    // A failure takes precedence even if a block has arrived in the meantime; the block then stays
    // in the queue.
    if (c->failed != 0) return finish(n, at, c->failed);
    std::vector<double> block = std::move(queue.front());
    queue.pop_front();
    // The count must match the sent block exactly. On a mismatch the cluster fails before anything
    // is written to the caller's buffer.
    if (block.size() != count) {
        char b[160];
        std::snprintf(b, sizeof b, "rank %d receives %llu doubles from rank %d, which sent %zu",
                      rank, static_cast<unsigned long long>(count), from, block.size());
        failLocked(c, QV_CLUSTER_ERR_MISMATCH, b);
        return finish(n, at, c->failed);
    }
    if (count > 0) std::memcpy(buffer, block.data(), count * 8);
    *peer = static_cast<uint32_t>(from);
    n->log[at].hashOut = payloadHash(buffer, count * 8);
    c->lastProgress = Clock::now();
    return finish(n, at, 0);
}

QVStatus cbRunTask(QVADDInstance *instance, uint32_t code) {
    Node *n = nodeOf(instance);
    if (!n || !instance->table || !instance->table->qvaddRunTaskLocal)
        return QV_CLUSTER_ERR_ARGUMENT;
    QVCluster *c = n->cluster;
    {
        // The lock covers the log entry alone. The task below may itself call exchanges, which
        // take the same non-recursive mutex.
        std::lock_guard<std::mutex> lk(c->m);
        QVClusterLogEntry e;
        e.op = kOpTask;
        e.type = static_cast<int32_t>(code);
        e.done = true;
        n->log.push_back(e);
    }
    if (c->cfg.beforeTask)
        if (QVStatus s = c->cfg.beforeTask(n->pub, code)) return s;
    QVStatus s = instance->table->qvaddRunTaskLocal(instance, code);
    // After the distinct points (task 1) every data node sends its points to the coordinator,
    // which unites them once per data node, before anything places knots.
    if (s == QV_OK && code == QVADD_TASK_POINTS) {
        QVADDInstanceTable *t = instance->table;
        if (n->pub.mode == QVADD_MODE_DATA_NODE) {
            s = t->qvaddPackPoints ? t->qvaddPackPoints(instance, nullptr) // peer 0
                                   : QV_CLUSTER_ERR_ARGUMENT;
        } else {
            // One receive for each data node: with four processes the coordinator receives three
            // times. The first failure stops the loop.
            for (int32_t k = 1; k < processes(c) && s == QV_OK; ++k)
                s = t->qvaddReceivePoints ? t->qvaddReceivePoints(instance, nullptr)
                                          : QV_CLUSTER_ERR_ARGUMENT;
        }
    }
    // The hook sees the status of the task and the point exchange together, and what it returns
    // replaces that status.
    if (c->cfg.afterTask) s = c->cfg.afterTask(n->pub, code, s);
    return s;
}

// A process's step ended: nobody may still wait for it.
void stepEndedLocked(QVCluster *c, Node *n) {
    // Left is kept, so that later checks say the process left the cluster rather than ended its
    // step.
    if (n->state == State::Running) n->state = State::Idle;
    if (c->failed != 0) return;
    // Others are gathered at a collective this process did not join. Its state is no longer
    // Running, so the check fails the cluster now and the waiters need not sit out their time-out.
    if (c->arrivedCount > 0 && !c->arrived[n->pub.rank]) {
        barrierBlockedLocked(c);
        return;
    }
    for (auto &other : c->nodes) {
        // A block already in the mailbox satisfies the waiting receiver, which has just not woken
        // yet, so that case is no failure.
        if (other->awaiting == n->pub.rank && other->inbox[n->pub.rank].empty()) {
            char b[96];
            std::snprintf(b, sizeof b, "rank %d waits for its block", other->pub.rank);
            absentLocked(c, n, b);
            return;
        }
    }
}

QVStatus setAttr(QVADDInstance *inst, int32_t code, uint32_t value) {
    if (!inst->table->qvaddInstanceSetAttr) return QV_CLUSTER_ERR_ARGUMENT;
    return inst->table->qvaddInstanceSetAttr(inst, code, &value);
}

// Makes the process's journal and instance and sets its callbacks. 0 or a status.
QVStatus createProcess(QVCluster *c, Node *n) {
    QVHost *host = c->host;
    QVJournalDesc jd{};
    jd.capacity = 0xFA000;
    jd.flags = 1;
    jd.parent = c->cfg.options.hostContext;
    n->pub.journal =
        host->qvJournalCreate ? host->qvJournalCreate(host, &jd, nullptr, "nodeJnl") : nullptr;
    if (!n->pub.journal) return QV_ERR_MEMORY;
    QVADDOptions o = c->cfg.options;
    o.mode = n->pub.mode;
    o.channel = n->pub.mode == QVADD_MODE_LOCAL ? nullptr : n;
    QVStatus status = 0;
    n->pub.instance = c->ext->qvaddInstanceCreate(c->ext, &o, n->pub.journal, &status);
    // A missing instance counts as a failure even when the engine left the status at 0.
    if (!n->pub.instance) return status != 0 ? status : QV_CLUSTER_ERR_CREATE;
    // The callbacks are given just the instance, so it must be registered before the engine can
    // call one of them.
    g_nodes.add(n->pub.instance, n);
    if (n->pub.mode != QVADD_MODE_LOCAL) {
        QVADDHostCallbacks *cb = n->pub.instance->callbacks;
        cb->qvTaskRunner = cbRunTask;
        cb->qvNodeTransfer = cbTransfer;
        cb->qvNodeBroadcast = cbBroadcast;
        cb->qvNodeSumToRoot = cbSumToRoot;
        cb->qvNodeSumToAll = cbSumToAll;
        const uint32_t dataNodes = static_cast<uint32_t>(processes(c) - 1);
        if (QVStatus s = setAttr(n->pub.instance, 6, dataNodes)) return s;
        // Data nodes are numbered from 0 without the coordinator: rank 3 passes 2.
        if (n->pub.mode == QVADD_MODE_DATA_NODE)
            if (QVStatus s = setAttr(n->pub.instance, 7, static_cast<uint32_t>(n->pub.rank - 1)))
                return s;
    }
    // Set before the hook runs, so destroyProcess() calls `detach` even when `attach` returns an
    // error or is not set.
    n->attached = true;
    return c->cfg.attach ? c->cfg.attach(n->pub) : QV_OK;
}

void destroyProcess(QVCluster *c, Node *n) {
    // Tears down in the reverse order of the creation: the hook while the instance still exists,
    // then the registry entry, the instance, and last the journal the instance was created with.
    // The null checks let it finish a process whose creation stopped halfway.
    if (n->attached && c->cfg.detach) c->cfg.detach(n->pub);
    n->attached = false;
    if (n->pub.instance) {
        g_nodes.remove(n->pub.instance);
        QVADDInstance *inst = n->pub.instance;
        if (inst->table && inst->table->qvaddInstanceDestroy)
            inst->table->qvaddInstanceDestroy(&inst);
        n->pub.instance = nullptr;
    }
    if (n->pub.journal && n->pub.journal->qvJournalDestroy)
        n->pub.journal->qvJournalDestroy(n->pub.journal);
    n->pub.journal = nullptr;
}

void processMain(QVCluster *c, Node *n) {
    // The body of a process's thread. The instance is created, used and destroyed on this one
    // thread, inside the process's own host scope; the fault on resource calls is armed before the
    // creation so that it can hit there too.
    qvHostScopeEnter(n->pub.scope);
    if (n->fault.failResourceCall > 0) qvHostScopeFailAt(n->pub.scope, n->fault.failResourceCall);
    const QVStatus created = createProcess(c, n);
    {
        std::lock_guard<std::mutex> lk(c->m);
        n->createStatus = created;
        // Set after a failed creation as well, since qvClusterCreate() waits for the end of
        // Starting and then reads `createStatus`. In that case the loop below is skipped and the
        // thread goes straight to the cleanup.
        n->state = State::Idle;
        c->cv.notify_all();
    }
    std::unique_lock<std::mutex> lk(c->m);
    while (created == QV_OK) {
        c->cv.wait(lk, [&] { return n->quit || n->step; });
        // A pending step is run even if `quit` is set; the thread ends when it wakes with no step
        // to take.
        if (!n->step) break;
        const QVClusterStep *step = n->step;
        // Clearing the pointer makes the step run once. The step object belongs to the caller of
        // qvClusterRun(), which does not return before `busy` is false here.
        n->step = nullptr;
        // The step runs without the mutex, because its exchanges take it themselves.
        lk.unlock();
        const QVStatus s = (*step)(n->pub);
        lk.lock();
        n->stepStatus = s;
        n->busy = false;
        const bool left = n->state == State::Left;
        stepEndedLocked(c, n);
        c->lastProgress = Clock::now();
        c->cv.notify_all();
        if (left) break; // a process that left ends its thread
    }
    // The destruction runs unlocked: the detach hook and the engine are outside code that may come
    // back to the cluster and need the mutex.
    lk.unlock();
    destroyProcess(c, n);
    qvHostScopeFailAt(n->pub.scope, 0);
    qvHostScopeEnter(nullptr);
    lk.lock();
    // Gone comes after all other work on the node; the threads are joined once every process has
    // reached it.
    n->state = State::Gone;
    c->cv.notify_all();
}

// Waits for `done` at most a time-out; a process stuck beyond it (in the engine's creation or
// destruction) cannot be cleaned up, so the program ends with the report instead of hanging.
template <class Done>
void waitOrEnd(QVCluster *c, std::unique_lock<std::mutex> &lk, Done done, const char *what) {
    // The condition is tested once more when the time runs out, so a process that finishes just at
    // the deadline still counts.
    if (c->cv.wait_until(lk, Clock::now() + timeout(c), done)) return;
    std::fprintf(stderr, "%s\nin-process cluster: %s did not end within %lld ms\n",
                 c->report.c_str(), what, static_cast<long long>(c->cfg.timeoutMs));
    std::abort();
}

void endThreads(QVCluster *c) {
    {
        std::unique_lock<std::mutex> lk(c->m);
        for (auto &n : c->nodes) n->quit = true;
        c->cv.notify_all();
        // Waiting for Gone first puts a time limit on the cleanup, which a plain join would not
        // have.
        waitOrEnd(
            c, lk,
            [&] {
                for (auto &n : c->nodes)
                    if (n->state != State::Gone) return false;
                return true;
            },
            "the destruction of a process");
    }
    for (auto &n : c->nodes)
        if (n->thread.joinable()) n->thread.join();
    for (auto &n : c->nodes) {
        // The thread uses its scope until its end, so the scope is destroyed after the join.
        qvHostScopeDestroy(n->pub.scope);
        n->pub.scope = nullptr;
    }
}

} // namespace

QVClusterSplit qvClusterSplitSlices(int64_t nRows, int32_t dataNodes, bool coordinatorRows) {
    QVClusterSplit split;
    const int32_t procs = dataNodes > 0 ? dataNodes + 1 : 1;
    split.rows.resize(static_cast<size_t>(procs));
    const int32_t first = dataNodes > 0 && !coordinatorRows ? 1 : 0;
    const int64_t parts = procs - first;
    const int64_t base = nRows / parts, extra = nRows % parts;
    for (int64_t k = 0; k < parts; ++k) {
        // The first `extra` slices get one row more, and `min(k, extra)` shifts the later starts
        // by the rows already given out. 10 rows on 3 data nodes without coordinator rows give
        // base 3 and extra 1: rank 1 gets rows 0 to 3, rank 2 gets 4 to 6 and rank 3 gets 7 to 9.
        const int64_t start = k * base + std::min(k, extra);
        const int64_t len = base + (k < extra ? 1 : 0);
        auto &rows = split.rows[static_cast<size_t>(first + k)];
        for (int64_t i = 0; i < len; ++i) rows.push_back(start + i);
    }
    return split;
}

QVClusterSplit qvClusterSplitAssign(const std::vector<int32_t> &rankOfRow, int32_t procs) {
    QVClusterSplit split;
    split.rows.resize(static_cast<size_t>(std::max(procs, 1)));
    // A row whose rank lies outside 0 to procs - 1 goes to no process. The rows of each rank come
    // out in ascending order.
    for (size_t i = 0; i < rankOfRow.size(); ++i)
        if (rankOfRow[i] >= 0 && rankOfRow[i] < procs)
            split.rows[static_cast<size_t>(rankOfRow[i])].push_back(static_cast<int64_t>(i));
    return split;
}

QVCluster *qvClusterCreate(QVHost *host, QVADDExtension *ext, const QVClusterConfig &config,
                           QVStatus *status) {
    if (status) *status = 0;
    if (!host || !ext || !ext->qvaddInstanceCreate || config.dataNodes < 0) {
        if (status) *status = QV_CLUSTER_ERR_ARGUMENT;
        return nullptr;
    }
    auto *c = new QVCluster();
    c->host = host;
    c->ext = ext;
    c->cfg = config;
    const int32_t p = config.dataNodes + 1;
    c->arrivals.resize(static_cast<size_t>(p));
    c->arrived.assign(static_cast<size_t>(p), false);
    static const std::vector<int64_t> kNoRows;
    for (int32_t r = 0; r < p; ++r) {
        auto n = std::make_unique<Node>();
        n->cluster = c;
        n->pub.cluster = c;
        n->pub.rank = r;
        n->pub.mode = config.dataNodes == 0 ? QVADD_MODE_LOCAL
                      : r == 0              ? QVADD_MODE_COORDINATOR
                                            : QVADD_MODE_DATA_NODE;
        // The pointer goes into the cluster's own copy of the configuration, not the caller's, so
        // it lasts as long as the cluster. Ranks beyond the split share one empty list.
        n->pub.rows =
            static_cast<size_t>(r) < config.split.rows.size() ? &c->cfg.split.rows[r] : &kNoRows;
        n->inbox.resize(static_cast<size_t>(p));
        // If several faults name the same rank, the last one in the list applies.
        for (const QVClusterFault &f : config.faults)
            if (f.rank == r) n->fault = f;
        n->pub.scope = qvHostScopeCreate(host);
        c->nodes.push_back(std::move(n));
    }
    // The threads start after all nodes are in place, because the creation reads the size of the
    // node list, which must not grow any more by then.
    for (auto &n : c->nodes) n->thread = std::thread(processMain, c, n.get());

    // Wait until every process made its instance (or failed to).
    std::string why;
    QVStatus failed = 0;
    {
        std::unique_lock<std::mutex> lk(c->m);
        waitOrEnd(
            c, lk,
            [&] {
                for (auto &n : c->nodes)
                    if (n->state == State::Starting) return false;
                return true;
            },
            "the creation of a process");
        for (auto &n : c->nodes) {
            // The first failure in rank order gives the message; one failed process is enough to
            // give up the whole cluster.
            if (n->createStatus == 0 || failed) continue;
            failed = QV_CLUSTER_ERR_CREATE;
            char b[96];
            std::snprintf(b, sizeof b, "in-process cluster: rank %d was not made (status %08X)\n",
                          n->pub.rank, n->createStatus);
            why = b;
        }
    }
    if (failed) {
        if (!config.quiet) std::fprintf(stderr, "%s", why.c_str());
        // Called after the block above has released the mutex, which endThreads() takes itself.
        // The processes that were made are destroyed here too.
        endThreads(c);
        delete c;
        if (status) *status = failed;
        return nullptr;
    }
    return c;
}

QVStatus qvClusterRun(QVCluster *c, const QVClusterStep &step, std::vector<QVStatus> *statuses) {
    if (!c || !step) return QV_CLUSTER_ERR_ARGUMENT;
    std::unique_lock<std::mutex> lk(c->m);
    std::vector<Node *> running;
    for (auto &n : c->nodes) {
        // Processes that left in an earlier step are passed over; their status below is
        // QV_CLUSTER_ERR_LEFT, which makes the overall status nonzero.
        if (n->state != State::Idle) continue;
        n->stepStatus = 0;
        n->state = State::Running;
        n->step = &step;
        n->busy = true;
        running.push_back(n.get());
    }
    c->lastProgress = Clock::now();
    c->cv.notify_all();
    auto allDone = [&] {
        for (Node *n : running)
            if (n->busy) return false;
        return true;
    };
    // The wait ends a time-out after the last sign of progress (an exchange, a step ended).
    bool timedOut = false;
    while (!allDone()) {
        // Computed anew in every round, since exchanges and ended steps move `lastProgress`. A
        // long step is thus allowed as long as something happens within each time-out.
        const auto deadline = c->lastProgress + timeout(c);
        if (c->cv.wait_until(lk, deadline) == std::cv_status::timeout && !allDone() &&
            Clock::now() >= c->lastProgress + timeout(c)) {
            if (timedOut) {
                // A process that does not come back even after the cluster failed would hang
                // the destroy: end the program with the report rather than hang.
                std::fprintf(stderr, "%s\nin-process cluster: a process did not end its step\n",
                             c->report.c_str());
                std::abort();
            }
            std::vector<int32_t> busy;
            for (Node *n : running)
                if (n->state == State::Running) busy.push_back(n->pub.rank);
            char b[160];
            std::snprintf(b, sizeof b, "time-out after %lld ms: ranks %s did not end their step",
                          static_cast<long long>(c->cfg.timeoutMs), rankList(busy).c_str());
            failLocked(c, QV_CLUSTER_ERR_TIMEOUT, b);
            timedOut = true;
            // After the failure the processes get one more time-out to come back from their waits
            // before the program is ended.
            c->lastProgress = Clock::now();
        }
    }
    // Nothing may be left over after a step: blocks sent and never received.
    if (c->failed == 0) {
        // A leftover block would be taken by the first receive of the next step, so it fails the
        // cluster now.
        for (auto &n : c->nodes)
            for (size_t from = 0; from < n->inbox.size(); ++from)
                if (!n->inbox[from].empty() && c->failed == 0) {
                    char b[128];
                    std::snprintf(b, sizeof b,
                                  "rank %zu sent %zu blocks that rank %d never received", from,
                                  n->inbox[from].size(), n->pub.rank);
                    failLocked(c, QV_CLUSTER_ERR_MISMATCH, b);
                }
    }
    QVStatus overall = c->failed;
    if (statuses) statuses->assign(c->nodes.size(), c->failed);
    for (auto &n : c->nodes) {
        const bool ran = std::find(running.begin(), running.end(), n.get()) != running.end();
        // A cluster failure overrides the processes' own results, so every rank reports the same
        // status. Otherwise the overall status is the first nonzero one in rank order.
        QVStatus s = c->failed != 0 ? c->failed : ran ? n->stepStatus : QV_CLUSTER_ERR_LEFT;
        if (statuses) (*statuses)[static_cast<size_t>(n->pub.rank)] = s;
        if (overall == 0) overall = s;
    }
    return overall;
}

void qvClusterDestroy(QVCluster *c) {
    if (!c) return;
    endThreads(c);
    delete c;
}

int32_t qvClusterProcesses(const QVCluster *c) { return c ? processes(c) : 0; }

QVClusterNode *qvClusterNode(QVCluster *c, int32_t rank) {
    if (!c || rank < 0 || rank >= processes(c)) return nullptr;
    // Points into the cluster, so it is invalid after qvClusterDestroy().
    return &c->nodes[static_cast<size_t>(rank)]->pub;
}

QVStatus qvClusterStatus(QVCluster *c) {
    if (!c) return QV_CLUSTER_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(c->m);
    return c->failed;
}

std::string qvClusterReport(QVCluster *c) {
    if (!c) return {};
    std::lock_guard<std::mutex> lk(c->m);
    return c->report;
}

std::vector<QVClusterLogEntry> qvClusterLog(QVCluster *c, int32_t rank) {
    if (!c || rank < 0 || rank >= processes(c)) return {};
    std::lock_guard<std::mutex> lk(c->m);
    // Returns a copy made under the lock, since the process's thread may be adding to its log.
    return c->nodes[static_cast<size_t>(rank)]->log;
}

std::string qvClusterLogText(QVCluster *c) {
    if (!c) return {};
    std::lock_guard<std::mutex> lk(c->m);
    return logTextLocked(c);
}
