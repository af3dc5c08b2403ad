// Scoring on the in-process cluster: a coordinator with 2 data nodes against the local run,
// row for row; the coordinator runs only the set-up and writes no rows.
#include <cmath>

#include "../common/ref_table.h"
#include "pass_fixture.h"
#include "qvrefcluster.h"
#include "qvrefhost.h"

namespace test_scoring_cluster {

using namespace passtest;
using qvtest::near;

namespace {

// State of one node, created in attach and freed in detach. The engine keeps raw pointers into
// items and cov, so neither vector may be resized once those pointers are set.
struct Proc {
    Loaded data;
    std::vector<QVADDScoreItem> items;
    std::vector<double> cov;
};

struct ScoringCluster : enginetest::HostFixture {
    std::vector<Row> rows;
    // One value per model column: 2 parametric, then 3 and 2 for the two spline terms, 7 in all.
    std::vector<double> b = {0.4, 0.3, 0.1, -0.1, 0.05, 0.1, -0.2};
    const std::vector<uint32_t> codes = {1, 0, 0, 2, 3, 0, 0, 4, 0, 0, 5, 6, 7, 0, 0};

    void SetUp() override {
        HostFixture::SetUp();
        qvHostSetExtension(host, "qvreader", nullptr);
        // 23 rows do not divide evenly between two data nodes, so the slices differ in length.
        for (int32_t i = 0; i < 23; ++i) {
            Row r;
            r.parms = {1.0, std::sin(0.61 * i)};
            r.spline = {std::cos(0.5 * i), 0.05 * i, 0.4 * std::sin(1.7 * i), std::exp(-0.1 * i),
                        0.3 * std::cos(2.3 * i)};
            r.y = static_cast<double>(i); // carried: the row's number
            r.w = 1.0;
            rows.push_back(r);
        }
    }

    // Every rank's output rows (rank order, worker order within a rank) and whether the
    // coordinator's workers hold stores.
    std::vector<std::vector<double>> runCluster(int32_t dataNodes, bool *coordinatorStores) {
        // With dataNodes = 0 rank 0 is the only node and scores the rows itself, which gives the
        // reference run.
        Model model;
        model.parmCols = 2;
        model.terms = {Model::Term{3, 2, 0.0, {}}, Model::Term{2, 1, 0.0, {}}};
        QVClusterConfig cfg;
        cfg.dataNodes = dataNodes;
        cfg.options = enginetest::defaultOptions(host, 2);
        cfg.options.distCode = QVADD_DIST_POISSON;
        cfg.options.linkCode = QVADD_LINK_LOG;
        cfg.timeoutMs = 10000;
        cfg.quiet = true;
        cfg.split = qvClusterSplitSlices(static_cast<int64_t>(rows.size()), dataNodes);
        cfg.attach = [&](QVClusterNode &n) -> QVStatus {
            QVADDEngine *e = n.instance->engine;
            if (!makeWorkPool(host, e)) return QVADD_STATUS_RESOURCE;
            auto *p = new Proc;
            n.user = p;
            std::vector<Row> mine;
            // A node without a row list still goes through loadInto with an empty set, so its
            // engine gets the model's layout too.
            if (n.rows)
                for (int64_t r : *n.rows) mine.push_back(rows[static_cast<size_t>(r)]);
            loadInto(e, p->data, model, mine);
            for (auto &basis : p->data.bases) basis.nKept = basis.nCols;
            p->data.desc.carryLayout = 1;
            // One double is carried per row, the row number in y, and it comes out as the first
            // value of the output row.
            e->rowBytes = 8;
            // Only the coordinator holds the fit and the request.
            const bool root = n.rank == 0;
            // The other ranks start from zeros, so their scores can match the local run only if
            // the coordinator's coefficients reach them.
            setCoefficients(e, root ? b : std::vector<double>(b.size(), 0.0));
            if (root) {
                const int32_t K = e->nCoef;
                // Packed lower triangle with the diagonal: 7 coefficients take 7 * 8 / 2 = 28
                // entries.
                p->cov.assign(static_cast<size_t>(K) * (K + 1) / 2, 0.0);
                for (int32_t i = 0; i < K; ++i)
                    for (int32_t j = 0; j <= i; ++j)
                        p->cov[qvaddPackedAt(i, j)] = i == j ? 0.02 : 0.004 * std::cos(i + 0.5 * j);
                e->covariance = p->cov.data();
                p->items.resize(codes.size());
                for (size_t i = 0; i < codes.size(); ++i) p->items[i].code = codes[i];
                e->scoreItems = p->items.data();
                e->scoreCount = static_cast<uint32_t>(codes.size());
                e->scoreKept = 1;
                e->scoreAlpha = 0.05;
            }
            return QV_OK;
        };
        cfg.detach = [](QVClusterNode &n) {
            QVADDEngine *e = n.instance->engine;
            auto *p = static_cast<Proc *>(n.user);
            // Clear only pointers that still lead into this Proc, and do it before the delete; a
            // pointer set to other storage in the meantime is left alone.
            if (e->covariance == p->cov.data()) e->covariance = nullptr;
            if (e->scoreItems == p->items.data()) e->scoreItems = nullptr;
            delete p;
        };
        QVStatus st = 0;
        QVCluster *c = qvClusterCreate(host, ext, cfg, &st);
        EXPECT_NE(c, nullptr) << std::hex << st;
        if (!c) return {};
        // Indexed by rank, coordinator included. Each node appends only to its own entry, so the
        // nodes share no vector while they run.
        std::vector<std::vector<std::vector<double>>> perRank(dataNodes + 1);
        std::vector<QVStatus> statuses;
        qvClusterRun(
            c,
            [&](QVClusterNode &n) -> QVStatus {
                QVADDEngine *e = n.instance->engine;
                const QVStatus s = qvaddStartTask(e, QVADD_TASK_SCORE);
                if (s != QV_OK) return s;
                // The test is on the mode, not the rank: in the local run rank 0 is no
                // coordinator, so it falls through to collect its rows and leaves the flag
                // untouched.
                if (n.mode == QVADD_MODE_COORDINATOR) {
                    *coordinatorStores = false;
                    for (int32_t w = 0; w < e->threadCount; ++w)
                        *coordinatorStores |= e->workers[w].outStore != nullptr;
                    return QV_OK;
                }
                // Rows must be copied out here, while the node's stores are still at hand; the
                // cluster is destroyed before the result is assembled.
                for (int32_t w = 0; w < e->threadCount; ++w)
                    for (auto &row : storeRows(e->workers[w].rowSource,
                                               e->outputStores ? e->outputStores[w] : nullptr))
                        perRank[n.rank].push_back(row);
                return QV_OK;
            },
            &statuses);
        for (size_t r = 0; r < statuses.size(); ++r) EXPECT_EQ(statuses[r], QV_OK) << r;
        EXPECT_EQ(qvClusterStatus(c), QV_OK) << qvClusterReport(c);
        qvClusterDestroy(c);
        std::vector<std::vector<double>> all;
        // The coordinator's entry is empty in a distributed run, so the result starts with the
        // rows of rank 1.
        for (auto &v : perRank) all.insert(all.end(), v.begin(), v.end());
        return all;
    }
};

} // namespace

TEST_F(ScoringCluster, TwoDataNodesScoreAsTheLocalRun) {
    bool unused = false;
    const auto local = runCluster(0, &unused);
    ASSERT_EQ(local.size(), rows.size());
    // Starts as true, so the check below passes only if the coordinator branch really ran and
    // found no store.
    bool coordinatorStores = true;
    const auto dist = runCluster(2, &coordinatorStores);
    EXPECT_FALSE(coordinatorStores);
    ASSERT_EQ(dist.size(), local.size());
    for (size_t i = 0; i < local.size(); ++i) {
        // The carried row number plus one value per item, 1 + 15 = 16; items with code 0 take a
        // column as well.
        ASSERT_EQ(dist[i].size(), 1 + codes.size());
        EXPECT_EQ(dist[i][0], static_cast<double>(i)); // in row order
        for (size_t k = 0; k < local[i].size(); ++k)
            EXPECT_TRUE(near(dist[i][k], local[i][k], 1e-12, 1e-14)) << i << " " << k;
    }
}

} // namespace test_scoring_cluster
