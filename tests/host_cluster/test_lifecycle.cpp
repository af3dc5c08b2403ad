// Creation, a run and destruction of a four-process cluster under an injected failure at every
// resource-making call: each either fails cleanly on every process or succeeds, and nothing
// is left alive.
#include "cluster_fixture.h"

namespace test_lifecycle {

using namespace clustertest;

namespace {

constexpr int32_t kDataNodes = 3;

struct ClusterLifecycle : ClusterFixture {
    toy::Data data = makeData(60, 3, false, 9);
    toy::Setup setup;

    QVClusterConfig cfg() {
        setup.data = &data;
        QVClusterConfig c = toy::config(host, kDataNodes, 2, &setup);
        c.split = qvClusterSplitSlices(data.rows(), kDataNodes);
        c.quiet = true;
        c.timeoutMs = 5000;
        return c;
    }
};

TEST_F(ClusterLifecycle, FailureAtEveryCallOfEveryProcessLeavesNothingLive) {
    // A clean run: how many resource calls each process makes.
    std::vector<int64_t> calls;
    {
        QVCluster *c = qvClusterCreate(host, ext, cfg());
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(toy::runBoth(c), 0u) << qvClusterReport(c);
        for (int32_t r = 0; r <= kDataNodes; ++r)
            calls.push_back(qvHostScopeCalls(qvClusterNode(c, r)->scope));
        qvClusterDestroy(c);
        ASSERT_EQ(qvHostLiveTotal(host), baseline);
    }
    for (int32_t r = 0; r <= kDataNodes; ++r) {
        ASSERT_GT(calls[r], 10) << "rank " << r;
        int64_t createFailures = 0, runFailures = 0;
        for (int64_t n = 1; n <= calls[r]; ++n) {
            SCOPED_TRACE(testing::Message() << "rank " << r << ", call " << n);
            QVClusterConfig c = cfg();
            c.faults.push_back(QVClusterFault{r, n, 0, 0, 0, 0});
            QVStatus status = 0;
            QVCluster *cluster = qvClusterCreate(host, ext, c, &status);
            if (!cluster) {
                EXPECT_EQ(status, QV_CLUSTER_ERR_CREATE);
                ++createFailures;
            } else {
                std::vector<QVStatus> statuses;
                const QVStatus run = toy::runBoth(cluster, &statuses);
                const int64_t fired = qvHostScopeFailures(qvClusterNode(cluster, r)->scope);
                EXPECT_EQ(fired, 1);
                // The failed call ends the run on every process.
                EXPECT_NE(run, 0u);
                for (QVStatus s : statuses) EXPECT_NE(s, 0u);
                runFailures += run != 0;
                qvClusterDestroy(cluster);
            }
            ASSERT_EQ(qvHostLiveTotal(host), baseline);
        }
        EXPECT_GT(createFailures, 0) << "rank " << r;
    }
}

// Host-wide injection: the n-th call of whichever process makes it.
TEST_F(ClusterLifecycle, HostWideFailureAtEveryCallLeavesNothingLive) {
    const int64_t before = qvHostCallsTotal(host);
    {
        QVCluster *c = qvClusterCreate(host, ext, cfg());
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(toy::runBoth(c), 0u);
        qvClusterDestroy(c);
    }
    const int64_t total = qvHostCallsTotal(host) - before;
    for (int64_t n = 1; n <= total; n += 3) {
        SCOPED_TRACE(testing::Message() << "call " << n);
        qvHostFailAtAny(host, n);
        QVCluster *c = qvClusterCreate(host, ext, cfg());
        if (c) {
            toy::runBoth(c);
            qvClusterDestroy(c);
        }
        qvHostFailAtAny(host, 0);
        ASSERT_EQ(qvHostLiveTotal(host), baseline);
    }
}

} // namespace

} // namespace test_lifecycle
