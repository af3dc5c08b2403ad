// The column scaling and the derivative passes of the working Hessian on the in-process
// cluster: a coordinator with 2 and 3 data nodes gives the local factors, penalties,
// working cross products and derivative sums with the same exchanges on every process; the
// coordinator counts its spline columns from the term records; a node whose column sums
// fail ends every process without an exchange of the vector.
#include <cmath>

#include "../common/ref_table.h"
#include "pass_fixture.h"
#include "qvrefcluster.h"

namespace test_working_distributed {

using namespace passtest;
using qvtest::near;

namespace {

// The rows depend on i alone, so every run sees the same data. The sine is at least -1, so y is at
// least floor(0.5) = 0, a valid count for the Poisson fit; row 0 has x = 0 and y = 2.
std::vector<Row> clusterRows(int32_t n) {
    std::vector<Row> rows(n);
    for (int32_t i = 0; i < n; ++i) {
        Row &r = rows[i];
        const double x = std::sin(0.61 * i);
        r.parms = {1.0, x};
        r.spline = {std::cos(0.5 * i), 0.05 * i, 4.0 * std::sin(1.7 * i), std::exp(-0.1 * i),
                    0.3 * std::cos(2.3 * i)};
        r.y = std::floor(2.0 + 1.5 * x + (i % 3));
        r.freq = 1.0 + (i % 2);
    }
    return rows;
}

// Storage behind one process's engine. The engine keeps pointers into it, so it lives from attach
// until detach deletes it.
struct Proc {
    Loaded data;
    std::vector<double> work;
};

// Copies of one process's results, taken as the passes run. A failing pass leaves the later
// members empty; cross also stays empty on a data node.
struct Out {
    std::vector<double> factors, pen0, pen1, cross, h27, h28;
    int32_t splineCols = 0;
    uint8_t scaled = 0;
};

struct WorkingCluster : enginetest::HostFixture {
    Model model;
    std::vector<Row> rows = clusterRows(37);
    // K is the 2 parametric columns plus 3 and 2 spline columns; M is one smoothing parameter for
    // each of the two terms.
    const int32_t K = 7, M = 2;
    std::vector<double> b = {0.4, 0.3, 0.1, -0.1, 0.05, 0.1, -0.2};
    // The default matches no rank, so no store is told to fail.
    int32_t failRank = -1;

    // The attach callback captures this fixture and reads model, rows, b and failRank when it
    // runs, so they must be set before the cluster is created and outlive it.
    QVClusterConfig config(int32_t dataNodes) {
        model.parmCols = 2;
        // A reduced-rank term of three columns (k' = 4 < n) and a full-rank one of two (n = 3,
        // all three eigenpairs kept).
        model.terms = {Model::Term{3, 2, 0.0, {2.0, 0.5, 1.5}},
                       Model::Term{2, 1, 0.0, {1.0, 0.3, 0.8}}};
        QVClusterConfig cfg;
        cfg.dataNodes = dataNodes;
        cfg.options = enginetest::defaultOptions(host, 2);
        cfg.options.distCode = QVADD_DIST_POISSON;
        cfg.options.linkCode = QVADD_LINK_LOG;
        cfg.options.logFloor = 1e-12;
        cfg.timeoutMs = 10000;
        cfg.quiet = true;
        cfg.split = qvClusterSplitSlices(static_cast<int64_t>(rows.size()), dataNodes);
        cfg.attach = [this](QVClusterNode &n) -> QVStatus {
            QVADDEngine *e = n.instance->engine;
            if (!makeWorkPool(host, e)) return QVADD_STATUS_RESOURCE;
            auto *p = new Proc;
            n.user = p;
            std::vector<Row> mine;
            // A process without a row list still loads the model, with no rows.
            if (n.rows)
                for (int64_t r : *n.rows) mine.push_back(rows[static_cast<size_t>(r)]);
            loadInto(e, p->data, model, mine);
            p->data.bases[0].nKnots = 10;
            p->data.bases[0].nEigen = 4;
            p->data.bases[1].nKnots = 3;
            p->data.bases[1].nEigen = 3;
            // Summed over all rows and not just this process's share, so every process scales to
            // the same target: 19 rows of frequency 1 and 18 of frequency 2 give 55.
            double total = 0.0;
            for (const Row &r : rows) total += r.freq;
            e->totalWeight = total;
            if (n.rank == failRank)
                for (auto &st : p->data.stores) st->plan.failAt = 0;
            // The derivative work area (the vectors, the first derivatives' triangles, task
            // 28's C) and coefficients; only the coordinator's hold values.
            const int32_t P = M * (M + 1) / 2;
            const size_t tk = static_cast<size_t>(K) * (K + 1) / 2;
            // With K = 7, M = 2, P = 3 and tk = 28 this is 7 * 5 + 28 * 3 = 119 doubles. Other
            // ranks keep zeros, so a pass that summed with a data node's own values would not
            // match the local run.
            p->work.assign(static_cast<size_t>(K) * (M + P) + tk * (M + 1), 0.0);
            if (n.rank == 0)
                for (size_t i = 0; i < p->work.size(); ++i)
                    p->work[i] = 0.2 * std::sin(1.3 * static_cast<double>(i) + 0.2);
            // The engine borrows the vector's buffer; resizing work after this would leave it with
            // a dangling pointer.
            e->work = p->work.data();
            e->workSize = p->work.size();
            e->innerDim = static_cast<uint64_t>(K);
            e->nSmooth = M;
            e->fitSettings.technique = 2;
            setCoefficients(e, n.rank == 0 ? b : std::vector<double>(b.size(), 0.0));
            return QV_OK;
        };
        cfg.detach = [](QVClusterNode &n) { delete static_cast<Proc *>(n.user); };
        return cfg;
    }

    // Runs the tasks in dependency order on one process: column sums give the factors, the next
    // task scales with them, then the working pass and the two derivative passes use the scaled
    // columns. The first failing status is returned at once, so no later task starts on that
    // process.
    static QVStatus passes(QVClusterNode &n, Out *out) {
        QVADDEngine *e = n.instance->engine;
        auto *p = static_cast<Proc *>(n.user);
        QVStatus s = qvaddStartTask(e, QVADD_TASK_COLUMN_SUMS);
        if (s != QV_OK) return s;
        const QVADDWorkerResult *r0 = e->workers[0].result;
        out->splineCols = r0->splineCols;
        out->factors.assign(r0->colVec, r0->colVec + r0->splineCols);
        if ((s = qvaddStartTask(e, QVADD_TASK_COLUMN_CROSS)) != QV_OK) return s;
        out->scaled = e->splineScaled;
        out->pen0 = p->data.penalties[0];
        out->pen1 = p->data.penalties[1];
        // The coordinator's coefficients travel with the working pass's set-up.
        if ((s = qvaddStartTask(e, QVADD_TASK_CROSS_WORK_B)) != QV_OK) return s;
        // 36 is 8 * 9 / 2, the packed triangle over the K = 7 columns and the working response.
        if (n.mode != QVADD_MODE_DATA_NODE)
            out->cross.assign(e->workers[0].result->packed, e->workers[0].result->packed + 36);
        for (uint32_t code : {27u, 28u}) {
            if ((s = qvaddStartTask(e, code)) != QV_OK) return s;
            const uint64_t len = qvaddTask27Length(e, code);
            (code == 27 ? out->h27 : out->h28)
                .assign(e->workers[0].scratch, e->workers[0].scratch + len);
        }
        return QV_OK;
    }

    // Runs the passes on every process and returns rank 0's copy, partial if a pass failed. Only
    // rank 0 assigns the shared result, so the processes do not write over each other. Logs are
    // appended in rank order and must be copied before the cluster is destroyed.
    Out runCluster(int32_t dataNodes, std::vector<std::vector<QVClusterLogEntry>> *logs,
                   std::vector<QVStatus> *statuses = nullptr) {
        QVStatus st = 0;
        QVCluster *c = qvClusterCreate(host, ext, config(dataNodes), &st);
        EXPECT_NE(c, nullptr) << std::hex << st;
        if (!c) return {};
        Out coordinator;
        std::vector<QVStatus> local;
        qvClusterRun(
            c,
            [&](QVClusterNode &n) {
                Out mine;
                const QVStatus r = passes(n, &mine);
                if (n.rank == 0) coordinator = mine;
                return r;
            },
            statuses ? statuses : &local);
        // The cluster itself must end well even when the passes fail; those failures are reported
        // through statuses.
        EXPECT_EQ(qvClusterStatus(c), QV_OK) << qvClusterReport(c);
        if (logs)
            for (int32_t r = 0; r < qvClusterProcesses(c); ++r) logs->push_back(qvClusterLog(c, r));
        qvClusterDestroy(c);
        return coordinator;
    }
};

// Splitting the rows changes the order of summation, so values agree to rounding and not bit for
// bit.
void same(const std::vector<double> &a, const std::vector<double> &b, const char *what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t k = 0; k < a.size(); ++k)
        EXPECT_TRUE(near(a[k], b[k], 1e-12, 1e-13)) << what << " " << k;
}

} // namespace

TEST_F(WorkingCluster, CoordinatorWithDataNodesGivesTheLocalResults) {
    std::vector<QVStatus> statuses;
    const Out local = runCluster(0, nullptr, &statuses);
    ASSERT_EQ(statuses.at(0), QV_OK);
    ASSERT_EQ(local.factors.size(), 5u);
    ASSERT_EQ(local.scaled, 1);
    // Two empty vectors would compare equal later, so the reference must hold something.
    ASSERT_FALSE(local.h27.empty());
    for (int32_t nodes : {2, 3}) {
        SCOPED_TRACE(nodes);
        std::vector<std::vector<QVClusterLogEntry>> logs;
        statuses.clear();
        const Out dist = runCluster(nodes, &logs, &statuses);
        for (size_t r = 0; r < statuses.size(); ++r) EXPECT_EQ(statuses[r], QV_OK) << r;
        // The coordinator's count from the terms: (k' - 1) + (n - 1) = sum of nCols.
        EXPECT_EQ(dist.splineCols, 5);
        EXPECT_EQ(dist.scaled, 1);
        same(dist.factors, local.factors, "factors");
        same(dist.pen0, local.pen0, "penalty 0");
        same(dist.pen1, local.pen1, "penalty 1");
        same(dist.cross, local.cross, "cross products");
        same(dist.h27, local.h27, "task 27");
        same(dist.h28, local.h28, "task 28");
        ASSERT_EQ(logs.size(), static_cast<size_t>(nodes + 1));
        // Rank 0 is the reference: each exchange must have the same kind and length at the same
        // position on every process.
        for (size_t r = 1; r < logs.size(); ++r) {
            ASSERT_EQ(logs[r].size(), logs[0].size()) << "rank " << r;
            for (size_t k = 0; k < logs[0].size(); ++k) {
                EXPECT_EQ(logs[r][k].op, logs[0][k].op) << r << " " << k;
                EXPECT_EQ(logs[r][k].count, logs[0][k].count) << r << " " << k;
            }
        }
    }
}

TEST_F(WorkingCluster, AFailedNodeKeepsEveryProcessOutOfTheVectorExchange) {
    // With three data nodes the ranks are 0 to 3, so a data node fails while the coordinator and
    // two others do not.
    failRank = 2;
    std::vector<std::vector<QVClusterLogEntry>> logs;
    std::vector<QVStatus> statuses;
    const Out dist = runCluster(3, &logs, &statuses);
    ASSERT_EQ(statuses.size(), 4u);
    for (size_t r = 0; r < statuses.size(); ++r) EXPECT_NE(statuses[r], QV_OK) << r;
    // One exchange per process: the summed flag; no vector follows it.
    for (size_t r = 0; r < logs.size(); ++r) {
        int32_t ops = 0;
        // Entries whose op is 0 are not counted as exchanges.
        for (const QVClusterLogEntry &l : logs[r]) ops += l.op != 0 ? 1 : 0;
        EXPECT_EQ(ops, 1) << "rank " << r;
    }
}

} // namespace test_working_distributed
