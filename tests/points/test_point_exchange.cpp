// Distinct points across processes on the in-process cluster: after task 1 every data node
// sends its lists (slot 12) and the coordinator unites them once per data node (slot 13), so
// that its lists are the distinct points of all rows; a data node without rows sends counts of
// 0 and empty messages.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "points_fixture.h"
#include "qvrefcluster.h"

namespace test_point_exchange {

using namespace passtest;
using namespace pointtest;

namespace {

struct Proc {
    Loaded data;
    PointModel pm;
};

struct PointCluster : enginetest::HostFixture {
    std::vector<Row> rows;
    std::mutex loading; // the row fixture keeps its model shape in globals

    void SetUp() override {
        HostFixture::SetUp();
        qvHostSetExtension(host, "qvkeyed", nullptr);
        std::mt19937_64 rng(21);
        std::uniform_int_distribution<int> a(0, 6), b(0, 11);
        for (int i = 0; i < 300; ++i) rows.push_back(pointRow(a(rng), 0.25 * a(rng), b(rng) - 5.0));
        for (size_t i = 0; i < rows.size(); i += 7) rows[i].flags = 1;
    }

    QVClusterConfig config(int32_t dataNodes, const QVClusterSplit &split) {
        QVClusterConfig cfg;
        cfg.dataNodes = dataNodes;
        cfg.options = enginetest::defaultOptions(host, 3);
        cfg.timeoutMs = 10000;
        cfg.quiet = true;
        cfg.split = split;
        cfg.attach = [this](QVClusterNode &n) -> QVStatus {
            QVADDEngine *e = n.instance->engine;
            if (!makeWorkPool(host, e)) return 2;
            auto *p = new Proc;
            n.user = p;
            std::vector<Row> mine;
            if (n.rows)
                for (int64_t r : *n.rows) mine.push_back(rows[static_cast<size_t>(r)]);
            std::lock_guard<std::mutex> lk(loading);
            loadInto(e, p->data, pointRowsModel(), mine);
            p->pm.install(e, p->data, 7);
            return QV_OK;
        };
        cfg.detach = [](QVClusterNode &n) { delete static_cast<Proc *>(n.user); };
        return cfg;
    }

    // Runs task 1 everywhere and returns the coordinator's lists of both terms.
    std::vector<std::vector<Point>> run(int32_t dataNodes, const QVClusterSplit &split) {
        QVStatus st = 0;
        QVCluster *c = qvClusterCreate(host, ext, config(dataNodes, split), &st);
        EXPECT_NE(c, nullptr) << std::hex << st;
        if (!c) return {};
        std::vector<std::vector<Point>> lists;
        std::vector<uint32_t> counts;
        const QVStatus s = qvClusterRun(c, [&](QVClusterNode &n) {
            QVADDEngine *e = n.instance->engine;
            const QVStatus r = qvaddStartTask(e, QVADD_TASK_POINTS);
            if (n.rank == 0 && r == QV_OK) {
                lists = {listOf(e, 1, 2), listOf(e, 0, 1)};
                counts = {qvaddPointCount(e, 1), qvaddPointCount(e, 0)};
            }
            return r;
        });
        EXPECT_EQ(s, QV_OK) << qvClusterReport(c);
        if (lists.size() == 2) {
            EXPECT_EQ(counts[0], lists[0].size());
            EXPECT_EQ(counts[1], lists[1].size());
        }
        qvClusterDestroy(c);
        return lists;
    }
};

TEST_F(PointCluster, CoordinatorHoldsTheUnionOverTheDataNodes) {
    const std::set<Point> a = expectedPoints(rows, 0, false);
    const std::set<Point> b = expectedPoints(rows, 1, false);
    const std::vector<std::vector<Point>> expect = {std::vector<Point>(a.begin(), a.end()),
                                                    std::vector<Point>(b.begin(), b.end())};
    for (int32_t nodes : {2, 3}) {
        SCOPED_TRACE(nodes);
        EXPECT_EQ(run(nodes, qvClusterSplitSlices(static_cast<int64_t>(rows.size()), nodes)),
                  expect);
        // Rows dealt at random, the last data node holding none.
        std::mt19937_64 rng(nodes);
        std::uniform_int_distribution<int32_t> to(1, nodes - 1);
        std::vector<int32_t> rank(rows.size());
        for (auto &r : rank) r = to(rng);
        EXPECT_EQ(run(nodes, qvClusterSplitAssign(rank, nodes + 1)), expect);
    }
}

} // namespace

} // namespace test_point_exchange
