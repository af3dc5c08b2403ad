// Protocol slips on one process fail every process within the time-out, with the exchange
// logs printed side by side.
#include <chrono>

#include "cluster_fixture.h"

namespace test_failures {

using namespace clustertest;

namespace {

constexpr int64_t kTimeoutMs = 1500;
constexpr int64_t kSlackMs = 1000;

struct FailureCase {
    const char *name;
    QVClusterFault fault;
    toy::Slips slips;
    QVStatus expect;
    bool allSeeIt;    // every process's own exchange reports the failure
    int64_t detectMs; // the failure shows by then (ms after the start)
};

// Exchanges of a data node in the toy: 1 broadcast (set-up), 2 flag to all, 3 sums to the
// coordinator, 4 count to all, 5 histogram to all, 6 and 7 its key count and key block.
const FailureCase kCases[] = {
    {"a data node skips its flag exchange",
     {2, 0, 2, 0, 0, 0},
     {},
     QV_CLUSTER_ERR_MISMATCH,
     true,
     kSlackMs},
    {"a data node sums one element too few",
     {},
     {1, -1, false, 0},
     QV_CLUSTER_ERR_MISMATCH,
     true,
     kSlackMs},
    {"a data node leaves at its sums", {1, 0, 0, 3, 0, 0}, {}, QV_CLUSTER_ERR_LEFT, true, kSlackMs},
    {"a data node ends its step without merging",
     {},
     {3, 0, true, 0},
     QV_CLUSTER_ERR_EARLY,
     false,
     kSlackMs},
    {"a data node's key block is longer than announced",
     {},
     {2, 0, false, 1},
     QV_CLUSTER_ERR_MISMATCH,
     false,
     kSlackMs},
    {"a data node stalls past the time-out",
     {3, 0, 0, 0, 2, kTimeoutMs * 3 / 2},
     {},
     QV_CLUSTER_ERR_TIMEOUT,
     false,
     kTimeoutMs + kSlackMs},
};

using ClusterFailures = ClusterFixture;

TEST_F(ClusterFailures, OneSlipFailsEveryProcessWithBothLogs) {
    const toy::Data data = makeData(120, 4, false, 2);
    for (const FailureCase &fc : kCases) {
        SCOPED_TRACE(fc.name);
        toy::Setup setup;
        setup.data = &data;
        setup.slips = fc.slips;
        QVClusterConfig cfg = toy::config(host, 3, 2, &setup);
        cfg.split = qvClusterSplitSlices(data.rows(), 3);
        cfg.timeoutMs = kTimeoutMs;
        cfg.quiet = true;
        if (fc.fault.rank > 0) cfg.faults.push_back(fc.fault);
        QVCluster *c = qvClusterCreate(host, ext, cfg);
        ASSERT_NE(c, nullptr);

        const auto start = std::chrono::steady_clock::now();
        std::vector<QVStatus> statuses;
        const QVStatus status = toy::runBoth(c, &statuses);
        const auto ms = [&](std::chrono::steady_clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
        };
        const int64_t elapsed = ms(std::chrono::steady_clock::now());

        EXPECT_EQ(status, fc.expect);
        EXPECT_EQ(qvClusterStatus(c), fc.expect);
        ASSERT_EQ(statuses.size(), 4u);
        for (QVStatus s : statuses) EXPECT_EQ(s, fc.expect);
        // The run ends once the slowest process is back: the stalled one sleeps past the
        // time-out; every other case ends well within it.
        EXPECT_LE(elapsed, std::max(fc.detectMs, fc.fault.stallMs) + kSlackMs);
        for (int32_t r = 0; r < 4; ++r) {
            // The process that left has freed its state on its own thread.
            if (r == fc.fault.rank || r == fc.slips.rank) continue;
            const toy::State *s = toy::stateOf(*qvClusterNode(c, r));
            if (fc.allSeeIt) {
                EXPECT_EQ(s->exchangeStatus, fc.expect) << "rank " << r;
            }
            if (s->exchangeStatus != 0) {
                EXPECT_LE(ms(s->failedAt), fc.detectMs) << "rank " << r;
            }
        }

        // The report names the failure and shows every process's log, one column each.
        const std::string report = qvClusterReport(c);
        EXPECT_NE(report.find("in-process cluster failed"), std::string::npos);
        for (const char *head : {"| rank 0 coordinator", "| rank 1 data node", "| rank 2 data node",
                                 "| rank 3 data node"})
            EXPECT_NE(report.find(head), std::string::npos) << head << "\n" << report;
        const size_t firstRow = report.find("\n   1 ");
        ASSERT_NE(firstRow, std::string::npos) << report;
        const std::string row =
            report.substr(firstRow + 1, report.find('\n', firstRow + 1) - firstRow);
        size_t tasks = 0;
        for (size_t at = row.find("| task 8"); at != std::string::npos;
             at = row.find("| task 8", at + 1))
            ++tasks;
        EXPECT_EQ(tasks, 4u) << report;
        qvClusterDestroy(c);
    }
}

// A failed cluster stays failed: the next step fails at once on every process.
TEST_F(ClusterFailures, AFailedClusterStaysFailed) {
    const toy::Data data = makeData(40, 3, false, 4);
    toy::Setup setup;
    setup.data = &data;
    setup.slips = {1, -1, false, 0};
    QVClusterConfig cfg = toy::config(host, 2, 1, &setup);
    cfg.split = qvClusterSplitSlices(data.rows(), 2);
    cfg.quiet = true;
    QVCluster *c = qvClusterCreate(host, ext, cfg);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(toy::runBoth(c), QV_CLUSTER_ERR_MISMATCH);
    std::vector<QVStatus> statuses;
    EXPECT_EQ(toy::runBoth(c, &statuses), QV_CLUSTER_ERR_MISMATCH);
    for (QVStatus s : statuses) EXPECT_EQ(s, QV_CLUSTER_ERR_MISMATCH);
    qvClusterDestroy(c);
}

} // namespace

} // namespace test_failures
