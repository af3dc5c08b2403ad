// The toy task on the cluster against the same task in one local process: bitwise equal
// sums, counts, byte histograms and united keys, whatever the split and the arrival order.
#include <algorithm>
#include <cmath>
#include <random>

#include "cluster_fixture.h"

namespace test_toy {

using namespace clustertest;

namespace {

// Independent oracle of the toy's results: plain loops over the whole data set.
Outcome direct(const toy::Data &d) {
    Outcome o;
    o.sums.assign(static_cast<size_t>(d.k), 0.0);
    o.histogram.assign(toy::kHistogram, 0);
    for (int64_t r = 0; r < d.rows(); ++r) {
        for (int32_t j = 0; j < d.k; ++j) o.sums[j] += d.x[r * d.k + j] * d.b[j];
        ++o.histogram[static_cast<int64_t>(d.keys[r]) % toy::kHistogram];
    }
    o.totalRows = static_cast<int32_t>(d.rows());
    o.keys = d.keys;
    std::sort(o.keys.begin(), o.keys.end());
    o.keys.erase(std::unique(o.keys.begin(), o.keys.end()), o.keys.end());
    return o;
}

void expectSame(const Outcome &a, const Outcome &b) {
    EXPECT_TRUE(sameBits(a.sums, b.sums));
    EXPECT_EQ(a.totalRows, b.totalRows);
    EXPECT_EQ(a.histogram, b.histogram);
    EXPECT_TRUE(sameBits(a.keys, b.keys));
}

struct SplitCase {
    const char *name;
    int32_t dataNodes;
    int64_t rows;
    // Rank of each row; empty: contiguous slices.
    std::vector<int32_t> (*assign)(int64_t rows);
};

// Data node 2 of 3 holds no rows; the others take rows at random.
std::vector<int32_t> node2Empty(int64_t rows) {
    std::mt19937 rng(5);
    std::vector<int32_t> ranks;
    for (int64_t i = 0; i < rows; ++i) ranks.push_back(rng() % 2 ? 1 : 3);
    return ranks;
}

// Rows interleaved over three data nodes.
std::vector<int32_t> interleaved(int64_t rows) {
    std::vector<int32_t> ranks;
    for (int64_t i = 0; i < rows; ++i) ranks.push_back(static_cast<int32_t>(1 + i % 3));
    return ranks;
}

using ClusterToy = ClusterFixture;

// Values whose sums depend on their order: the cluster with one worker per data node must
// add in exactly the order of a local run whose workers hold the data nodes' rows.
TEST_F(ClusterToy, OrderSensitiveSumsEqualTheLocalMirror) {
    const SplitCase cases[] = {
        {"two nodes, slices", 2, 301, nullptr},
        {"three nodes, slices", 3, 301, nullptr},
        {"three nodes, fewer rows than nodes", 3, 2, nullptr},
        {"three nodes, node 2 empty", 3, 250, node2Empty},
        {"three nodes, interleaved", 3, 250, interleaved},
    };
    for (const SplitCase &sc : cases) {
        SCOPED_TRACE(sc.name);
        const toy::Data data = makeData(sc.rows, 5, false, 11);
        toy::Setup setup;
        setup.data = &data;
        QVClusterConfig cfg = toy::config(host, sc.dataNodes, 1, &setup);
        cfg.split = sc.assign ? qvClusterSplitAssign(sc.assign(sc.rows), sc.dataNodes + 1)
                              : qvClusterSplitSlices(sc.rows, sc.dataNodes);
        const Outcome cluster = runToy(cfg);
        const Outcome local = runMirror(data, cfg.split);
        expectSame(cluster, local);
        // The counts, histogram and keys are exact: they also equal the direct loops.
        const Outcome oracle = direct(data);
        EXPECT_EQ(cluster.totalRows, oracle.totalRows);
        EXPECT_EQ(cluster.histogram, oracle.histogram);
        EXPECT_TRUE(sameBits(cluster.keys, oracle.keys));
    }
    // The data has teeth: adding the same partial sums in another order changes bits.
    const toy::Data data = makeData(301, 5, false, 11);
    const QVClusterSplit split = qvClusterSplitSlices(301, 3);
    bool differs = false;
    for (int32_t j = 0; j < data.k; ++j) {
        double part[3] = {0, 0, 0};
        for (int p = 0; p < 3; ++p)
            for (int64_t r : split.rows[p + 1]) part[p] += data.x[r * data.k + j] * data.b[j];
        differs |= (part[0] + part[1]) + part[2] != part[0] + (part[1] + part[2]);
    }
    EXPECT_TRUE(differs) << "the data sums alike in every order";
}

// Exactly summable values: any number of data nodes and workers per node gives the direct
// loops' numbers bit for bit, and so the same as a local run on 1 or 3 workers.
TEST_F(ClusterToy, ExactSumsEqualLocalRunsOnAnySplit) {
    const toy::Data data = makeData(400, 7, true, 3);
    const Outcome oracle = direct(data);
    for (int32_t workers : {1, 3}) {
        toy::Setup setup;
        setup.data = &data;
        QVClusterConfig cfg = toy::config(host, 0, workers, &setup);
        cfg.split = qvClusterSplitSlices(data.rows(), 0);
        SCOPED_TRACE(testing::Message() << "local, " << workers << " workers");
        expectSame(runToy(cfg), oracle);
    }
    for (int32_t nodes : {2, 3}) {
        for (bool emptyNode : {false, true}) {
            toy::Setup setup;
            setup.data = &data;
            QVClusterConfig cfg = toy::config(host, nodes, 2, &setup);
            cfg.split = emptyNode ? qvClusterSplitAssign(node2Empty(data.rows()), nodes + 1)
                                  : qvClusterSplitSlices(data.rows(), nodes);
            if (emptyNode && nodes == 2) // node 3 does not exist: its rows are dropped
                continue;
            SCOPED_TRACE(testing::Message() << nodes << " data nodes, 2 workers each"
                                            << (emptyNode ? ", node 2 empty" : ""));
            expectSame(runToy(cfg), oracle);
        }
    }
}

// Processes arriving in random orders (random sleeps before every exchange) give the same
// bits and the same exchange logs run after run; within a run every process logs the same
// collectives, and the broadcasts and sums to all hand every process the same buffer.
TEST_F(ClusterToy, ResultsAndLogsDoNotDependOnArrivalOrder) {
    const toy::Data data = makeData(200, 6, false, 21);
    std::vector<std::vector<QVClusterLogEntry>> firstLogs;
    Outcome first;
    for (uint32_t run = 0; run < 4; ++run) {
        toy::Setup setup;
        setup.data = &data;
        setup.jitterMs = 3;
        setup.seed = run + 1;
        QVClusterConfig cfg = toy::config(host, 3, 2, &setup);
        cfg.split = qvClusterSplitSlices(data.rows(), 3);
        QVCluster *c = qvClusterCreate(host, ext, cfg);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(toy::runBoth(c), 0u) << qvClusterReport(c);
        Outcome out;
        out.sums = toy::stateOf(*qvClusterNode(c, 0))->sums;
        out.keys = toy::stateOf(*qvClusterNode(c, 0))->keys;
        std::vector<std::vector<QVClusterLogEntry>> logs;
        for (int32_t r = 0; r < 4; ++r) logs.push_back(qvClusterLog(c, r));
        qvClusterDestroy(c);

        for (int32_t r = 1; r < 4; ++r) {
            std::vector<const QVClusterLogEntry *> a, b;
            for (const auto &e : logs[0])
                if (e.op >= 2 || e.op == 0) a.push_back(&e);
            for (const auto &e : logs[r])
                if (e.op >= 2 || e.op == 0) b.push_back(&e);
            ASSERT_EQ(a.size(), b.size()) << "rank " << r;
            for (size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i]->op, b[i]->op);
                EXPECT_EQ(a[i]->type, b[i]->type);
                EXPECT_EQ(a[i]->count, b[i]->count);
                if (a[i]->op == 2 || a[i]->op == 4) {
                    EXPECT_EQ(a[i]->hashOut, b[i]->hashOut);
                }
            }
        }
        if (run == 0) {
            first = out;
            firstLogs = logs;
            continue;
        }
        EXPECT_TRUE(sameBits(out.sums, first.sums)) << "run " << run;
        EXPECT_TRUE(sameBits(out.keys, first.keys)) << "run " << run;
        for (int32_t r = 0; r < 4; ++r) {
            ASSERT_EQ(logs[r].size(), firstLogs[r].size());
            for (size_t i = 0; i < logs[r].size(); ++i) {
                EXPECT_EQ(logs[r][i].hashIn, firstLogs[r][i].hashIn) << r << " " << i;
                EXPECT_EQ(logs[r][i].hashOut, firstLogs[r][i].hashOut) << r << " " << i;
                EXPECT_EQ(logs[r][i].peer, firstLogs[r][i].peer) << r << " " << i;
            }
        }
    }
}

// Small chunks: the sums go in ceil(count / chunk) pieces and give the same numbers.
TEST_F(ClusterToy, ChunkedSumsGiveTheSameNumbers) {
    const toy::Data data = makeData(90, 8, false, 8);
    toy::Setup setup;
    setup.data = &data;
    QVClusterConfig cfg = toy::config(host, 2, 1, &setup);
    cfg.split = qvClusterSplitSlices(data.rows(), 2);
    cfg.chunkElements = 3;
    QVCluster *c = qvClusterCreate(host, ext, cfg);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(toy::runBoth(c), 0u) << qvClusterReport(c);
    const std::vector<double> sums = toy::stateOf(*qvClusterNode(c, 0))->sums;
    int sumRoots = 0;
    for (const QVClusterLogEntry &e : qvClusterLog(c, 1)) {
        if (e.op == 3) {
            EXPECT_EQ(e.chunks, 3); // 8 doubles in chunks of 3
            ++sumRoots;
        }
        if (e.op == 4 && e.type == QVADD_NODE_BYTES) {
            EXPECT_EQ(e.chunks, 2);
        }
    }
    EXPECT_EQ(sumRoots, 1);
    qvClusterDestroy(c);
    EXPECT_TRUE(sameBits(sums, runMirror(data, cfg.split).sums));
}

} // namespace

} // namespace test_toy
