// The node callbacks called directly from cluster steps: element types and their sums,
// delivery of each collective, receives from any peer, bad calls, and blocks left unreceived.
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "cluster_fixture.h"

namespace test_exchange {

using namespace clustertest;

namespace {

// Runs small lambdas as cluster steps, called once on every process with that process's node, and
// checks what lands in the buffers and which status the run returns. make builds one coordinator,
// rank 0, plus dataNodes data nodes, so make(2) gives three processes. Steps reach the node
// callbacks through cb, and all processes have to enter the same collectives with the same element
// type, or the whole run fails. The last test instead replaces table entries in the attach hook
// and starts engine tasks, so that the exchange follows from the task and not from a direct call.
struct ClusterExchange : ClusterFixture {
    QVCluster *make(int32_t dataNodes, int64_t timeoutMs = 5000) {
        QVClusterConfig cfg;
        cfg.dataNodes = dataNodes;
        cfg.options = enginetest::defaultOptions(host, 1);
        cfg.timeoutMs = timeoutMs;
        cfg.quiet = true;
        QVStatus status = 0;
        QVCluster *c = qvClusterCreate(host, ext, cfg, &status);
        EXPECT_NE(c, nullptr) << std::hex << status;
        return c;
    }
};

QVADDHostCallbacks *cb(QVClusterNode &n) { return n.instance->callbacks; }

TEST_F(ClusterExchange, SumsWrapIntegersAndBytesAndDeliverWhereAsked) {
    QVCluster *c = make(2);
    ASSERT_NE(c, nullptr);
    struct Seen {
        int32_t i32[2];
        uint8_t u8[2];
        double root[2];
        double bcast[2];
    } seen[3] = {};
    ASSERT_EQ(
        qvClusterRun(c,
                     [&](QVClusterNode &n) -> QVStatus {
                         // Each process writes only its own element, so the steps share seen
                         // without a lock; the test reads it after the run has returned.
                         Seen &s = seen[n.rank];
                         // rank 0: INT32_MAX and 200; the nodes 1 and 100 each.
                         s.i32[0] = n.rank == 0 ? INT32_MAX : 1;
                         s.i32[1] = -n.rank;
                         s.u8[0] = n.rank == 0 ? 200 : 100;
                         // The bytes add up to 400 and 0 + 1 + 2 = 3. A carry out of the first
                         // byte into its neighbour would show as 4 here.
                         s.u8[1] = static_cast<uint8_t>(n.rank);
                         s.root[0] = 0.5 * n.rank;
                         // The two data nodes add up to 2e300, which is still a finite double.
                         s.root[1] = n.rank == 0 ? 0.0 : 1e300;
                         s.bcast[0] = n.rank == 0 ? 3.25 : -1.0;
                         // A broadcast done by adding into zeros would lose this sign, since -0.0
                         // + 0.0 is 0.0. The 7.0 elsewhere shows that the receivers' buffers are
                         // overwritten.
                         s.bcast[1] = n.rank == 0 ? -0.0 : 7.0;
                         // Statuses are ORed, so every process goes on through all five exchanges
                         // even after an error, and an error still leaves r nonzero.
                         QVStatus r = 0;
                         r |= cb(n)->qvNodeSumToAll(n.instance, s.i32, 2, QVADD_NODE_INT32);
                         r |= cb(n)->qvNodeSumToAll(n.instance, s.u8, 2, QVADD_NODE_BYTES);
                         r |= cb(n)->qvNodeSumToRoot(n.instance, s.root, 2, QVADD_NODE_DOUBLE);
                         r |= cb(n)->qvNodeBroadcast(n.instance, s.bcast, 2, QVADD_NODE_DOUBLE);
                         // Count 0 is a barrier and nothing else.
                         r |= cb(n)->qvNodeSumToAll(n.instance, nullptr, 0, QVADD_NODE_DOUBLE);
                         return r;
                     }),
        0u)
        << qvClusterReport(c);
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(seen[r].i32[0], INT32_MIN + 1); // INT32_MAX + 2, modulo 2^32
        EXPECT_EQ(seen[r].i32[1], -3);
        EXPECT_EQ(seen[r].u8[0], 144); // 400 modulo 256
        EXPECT_EQ(seen[r].u8[1], 3);
        EXPECT_EQ(seen[r].bcast[0], 3.25);
        // -0.0 == 0.0 holds, so only the sign bit can tell whether the value arrived unchanged.
        EXPECT_TRUE(std::signbit(seen[r].bcast[1]));
    }
    // Sum to the coordinator: rank order; the data nodes keep their own buffers.
    EXPECT_EQ(seen[0].root[0], 1.5);
    EXPECT_EQ(seen[0].root[1], 2e300);
    // Rank 1 put in 0.5 * 1 and must find it untouched, unlike after a sum to all.
    EXPECT_EQ(seen[1].root[0], 0.5);
    EXPECT_EQ(seen[2].root[1], 1e300);
    qvClusterDestroy(c);
}

// Receives from any peer take the data nodes in rank order, whichever sends first; the peer
// word then names the sender.
TEST_F(ClusterExchange, ReceivesFromAnyPeerTakeTheNodesInTurn) {
    QVCluster *c = make(3);
    ASSERT_NE(c, nullptr);
    // Only the coordinator's step writes senders and got; the data nodes send from locals.
    uint32_t senders[3] = {};
    double got[3] = {};
    ASSERT_EQ(qvClusterRun(c,
                           [&](QVClusterNode &n) -> QVStatus {
                               if (n.rank == 0) {
                                   QVStatus r = 0;
                                   for (int i = 0; i < 3; ++i) {
                                       // All ones asks for any peer. It is set again for each
                                       // receive because the call overwrites the word with the
                                       // sender's rank, and a leftover 1 would ask for rank 1 by
                                       // name.
                                       uint32_t peer = 0xFFFFFFFFu;
                                       // The last argument is the direction: 0 receives, 1 sends.
                                       r |= cb(n)->qvNodeTransfer(n.instance, &peer, &got[i], 1, 0);
                                       senders[i] = peer;
                                   }
                                   return r;
                               }
                               // Rank 3 sends first, rank 1 last.
                               std::this_thread::sleep_for(
                                   std::chrono::milliseconds(20 * (3 - n.rank)));
                               double v = 10.0 * n.rank;
                               uint32_t peer = 0;
                               return cb(n)->qvNodeTransfer(n.instance, &peer, &v, 1, 1);
                           }),
              0u)
        << qvClusterReport(c);
    for (int i = 0; i < 3; ++i) {
        // The sleeps are 0 ms for rank 3, 20 ms for rank 2 and 40 ms for rank 1, so taking blocks
        // as they arrive would tend to give 3, 2, 1 and not 1, 2, 3.
        EXPECT_EQ(senders[i], uint32_t(i + 1));
        EXPECT_EQ(got[i], 10.0 * (i + 1));
    }
    qvClusterDestroy(c);
}

// One wrong call and the status that the run and every single process must then return, including
// those that called correctly.
struct BadCall {
    const char *name;
    std::function<QVStatus(QVClusterNode &)> call; // made by rank 1; the others wait at a sum
    QVStatus expect;
};

TEST_F(ClusterExchange, BadCallsFailEveryProcess) {
    // Static storage lets the lambdas below use it without a capture. Only rank 1 passes it on,
    // and its contents do not matter.
    static double buffer[4];
    const BadCall cases[] = {
        {"unknown element type",
         [](QVClusterNode &n) { return cb(n)->qvNodeSumToAll(n.instance, buffer, 1, 7); },
         QV_CLUSTER_ERR_ARGUMENT},
        {"negative count",
         [](QVClusterNode &n) {
             return cb(n)->qvNodeSumToAll(n.instance, buffer, -1, QVADD_NODE_DOUBLE);
         },
         QV_CLUSTER_ERR_ARGUMENT},
        {"null buffer with a count",
         [](QVClusterNode &n) {
             return cb(n)->qvNodeSumToAll(n.instance, nullptr, 1, QVADD_NODE_DOUBLE);
         },
         QV_CLUSTER_ERR_ARGUMENT},
        {"another element type",
         [](QVClusterNode &n) {
             // The count agrees with the other processes' sum, so the element type is the only
             // difference.
             return cb(n)->qvNodeSumToAll(n.instance, buffer, 1, QVADD_NODE_INT32);
         },
         QV_CLUSTER_ERR_MISMATCH},
        {"another operation",
         [](QVClusterNode &n) {
             return cb(n)->qvNodeBroadcast(n.instance, buffer, 1, QVADD_NODE_DOUBLE);
         },
         QV_CLUSTER_ERR_MISMATCH},
        {"transfer to itself",
         [](QVClusterNode &n) {
             // The cases run as rank 1, so this names the caller.
             uint32_t peer = 1;
             return cb(n)->qvNodeTransfer(n.instance, &peer, buffer, 1, 1);
         },
         QV_CLUSTER_ERR_ARGUMENT},
        {"transfer to no such process",
         [](QVClusterNode &n) {
             // With two data nodes the ranks are 0 to 2.
             uint32_t peer = 9;
             return cb(n)->qvNodeTransfer(n.instance, &peer, buffer, 1, 1);
         },
         QV_CLUSTER_ERR_ARGUMENT},
        {"transfer in direction 2",
         [](QVClusterNode &n) {
             // Rank 0 is a valid peer, which leaves the direction as the only bad argument.
             uint32_t peer = 0;
             return cb(n)->qvNodeTransfer(n.instance, &peer, buffer, 1, 2);
         },
         QV_CLUSTER_ERR_ARGUMENT},
        {"a block sent and never received",
         [](QVClusterNode &n) {
             uint32_t peer = 0;
             // The coordinator never receives this block. Rank 1 then joins the same sum as the
             // others, so the unreceived block is all that can make the run fail.
             QVStatus s = cb(n)->qvNodeTransfer(n.instance, &peer, buffer, 2, 1);
             double x = 0;
             return s | cb(n)->qvNodeSumToAll(n.instance, &x, 1, QVADD_NODE_DOUBLE);
         },
         QV_CLUSTER_ERR_MISMATCH},
    };
    for (const BadCall &bc : cases) {
        SCOPED_TRACE(bc.name);
        // Each case needs a new cluster, because one that has failed stays failed.
        QVCluster *c = make(2, 2000);
        ASSERT_NE(c, nullptr);
        std::vector<QVStatus> statuses;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(qvClusterRun(
                      c,
                      [&](QVClusterNode &n) -> QVStatus {
                          if (n.rank == 1) return bc.call(n);
                          double x = 0;
                          return cb(n)->qvNodeSumToAll(n.instance, &x, 1, QVADD_NODE_DOUBLE);
                      },
                      &statuses),
                  bc.expect);
        // The bound lies below the 2000 ms time-out: a failure noticed only because the waiting
        // processes timed out would come too late.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        for (QVStatus s : statuses) EXPECT_EQ(s, bc.expect);
        EXPECT_FALSE(qvClusterReport(c).empty());
        qvClusterDestroy(c);
    }
}

// One local process: mode 0, no node callbacks, no runner override; steps still run.
TEST_F(ClusterExchange, ALocalClusterIsOneProcessInMode0) {
    QVCluster *c = make(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(qvClusterProcesses(c), 1);
    QVClusterNode *n = qvClusterNode(c, 0);
    EXPECT_EQ(n->mode, QVADD_MODE_LOCAL);
    EXPECT_EQ(n->instance->callbacks->qvTaskRunner, nullptr);
    EXPECT_EQ(n->instance->callbacks->qvNodeSumToAll, nullptr);
    // The only process returns 5, and the run hands that status back unchanged.
    EXPECT_EQ(qvClusterRun(c, [](QVClusterNode &) -> QVStatus { return 5; }), 5u);
    qvClusterDestroy(c);
}

} // namespace

namespace {

// Stand-ins for instance slots 12 and 13: each data node sends its rank to the peer named by
// the low word of the second argument; the coordinator receives one block from any peer.
std::atomic<int> g_packs{0};
// Holds the senders' ranks as doubles, in the order of receipt.
std::vector<double> g_received; // written by the coordinator's thread only

// The pointer argument carries a rank in its low 32 bits and is never dereferenced. The block sent
// is a single 0, since only the sender matters.
QVStatus packStandIn(QVADDInstance *inst, void *peerArg) {
    ++g_packs;
    uint32_t peer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peerArg));
    double mine = 0;
    return inst->callbacks->qvNodeTransfer(inst, &peer, &mine, 1, 1);
}

// Records the rank that the transfer wrote into peer and drops the value received.
QVStatus receiveStandIn(QVADDInstance *inst, void *) {
    uint32_t peer = 0xFFFFFFFFu;
    double v = 0;
    const QVStatus s = inst->callbacks->qvNodeTransfer(inst, &peer, &v, 1, 0);
    g_received.push_back(peer);
    return s;
}

// A copy of the default table with the points entry emptied, so none of that entry's own functions
// run. The engines keep a pointer to it, hence the static storage.
const QVADDTaskTable kPointsTable = [] {
    QVADDTaskTable t = *qvaddDefaultTaskTable();
    t.entries[QVADD_TASK_POINTS] = QVADDTaskEntry{nullptr, nullptr, nullptr, 0, {}};
    return t;
}();

} // namespace

// The runner override follows task 1 with the point exchange (slot 12 on every data node,
// slot 13 on the coordinator once per data node) and calls the hooks around every task.
TEST_F(ClusterExchange, TaskOneIsFollowedByThePointExchange) {
    // The counters are globals, so an earlier run in the same program, such as a repeat, would
    // otherwise add to them.
    g_packs = 0;
    g_received.clear();
    // Atomic because the hooks run for several processes at once; captured by reference, so both
    // must outlive the cluster.
    std::atomic<int> before{0}, after{0};
    QVClusterConfig cfg;
    cfg.dataNodes = 3;
    cfg.options = enginetest::defaultOptions(host, 2);
    cfg.quiet = true;
    cfg.attach = [](QVClusterNode &n) -> QVStatus {
        n.instance->engine->taskTable = &kPointsTable;
        n.instance->table->qvaddPackPoints = packStandIn;
        n.instance->table->qvaddReceivePoints = receiveStandIn;
        return 0;
    };
    cfg.beforeTask = [&](QVClusterNode &, uint32_t code) -> QVStatus {
        ++before;
        // A nonzero status here stops the task and becomes its result, without a call to
        // afterTask.
        return code == 30 ? 99u : 0u; // refuse task 30
    };
    cfg.afterTask = [&](QVClusterNode &, uint32_t code, QVStatus s) -> QVStatus {
        ++after;
        // The hook's return value replaces the task's status. Had the refused task 30 come through
        // here, it would end as 1099 and not 99.
        return code == QVADD_TASK_POINTS ? s : s + 1000;
    };
    QVCluster *c = qvClusterCreate(host, ext, cfg);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(qvClusterRun(c,
                           [](QVClusterNode &n) {
                               return qvaddStartTask(n.instance->engine, QVADD_TASK_POINTS);
                           }),
              0u)
        << qvClusterReport(c);
    EXPECT_EQ(g_packs.load(), 3);
    // One receive per data node, each from any peer, takes them in rank order.
    EXPECT_EQ(g_received, (std::vector<double>{1, 2, 3}));
    std::vector<QVStatus> statuses;
    qvClusterRun(
        c, [](QVClusterNode &n) { return qvaddStartTask(n.instance->engine, 30); }, &statuses);
    for (QVStatus s : statuses) EXPECT_EQ(s, 99u);
    // Four processes start two tasks each, 4 * 2 = 8; only task 1 gets as far as afterTask, 4
    // times.
    EXPECT_EQ(before.load(), 8);
    EXPECT_EQ(after.load(), 4);
    qvClusterDestroy(c);
}

} // namespace test_exchange
