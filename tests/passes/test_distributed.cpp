// The passes in the distributed modes on the in-process cluster: a coordinator with 2 and 3
// data nodes gives the local results, with the same exchanges on every process; a node whose
// reader or set-up fails ends every process with a failure, never a wait.
#include <chrono>
#include <cmath>

#include "../common/ref_table.h"
#include "pass_fixture.h"
#include "qvrefcluster.h"

namespace test_distributed {

using namespace passtest;
using qvtest::near;

namespace {

// Poisson, log link, intercept and x; counts from a fixed pattern.
std::vector<Row> poissonRows(int32_t n) {
    std::vector<Row> rows(n);
    for (int32_t i = 0; i < n; ++i) {
        Row &r = rows[i];
        const double x = std::sin(0.61 * i);
        r.parms = {1.0, x};
        r.y = std::floor(2.0 + 1.5 * x + (i % 3));
        r.freq = 1.0 + (i % 2);
    }
    return rows;
}

struct Results {
    double loglik = 0, deviance = 0, pearson = 0, scaleStat = 0, nObs = 0;
    std::vector<double> cross;
    std::vector<char> mask;
    // Tasks 14, 15, 19 and 20: value, gradient and packed Hessian.
    double gradValue = 0, hessValue = 0;
    std::vector<double> grad, hessGrad, hess, pearsonGrad, pearsonHess;
};

struct Proc {
    Loaded data;
};

struct DistributedFixture : enginetest::HostFixture {
    Model model;
    std::vector<Row> rows = poissonRows(41);
    const std::vector<double> b = {0.4, 0.7};
    QVPool failingPool{};

    QVADDOptions options() {
        QVADDOptions o = enginetest::defaultOptions(host, 2);
        o.distCode = QVADD_DIST_POISSON;
        o.linkCode = QVADD_LINK_LOG;
        o.logFloor = 1e-12;
        return o;
    }

    QVClusterConfig config(int32_t dataNodes) {
        model.parmCols = 2;
        QVClusterConfig cfg;
        cfg.dataNodes = dataNodes;
        cfg.options = options();
        cfg.timeoutMs = 10000;
        cfg.quiet = true;
        cfg.split = qvClusterSplitSlices(static_cast<int64_t>(rows.size()), dataNodes);
        cfg.attach = [this](QVClusterNode &n) -> QVStatus {
            QVADDEngine *e = n.instance->engine;
            if (!makeWorkPool(host, e)) return QVADD_STATUS_RESOURCE;
            auto *p = new Proc;
            n.user = p;
            std::vector<Row> mine;
            if (n.rows)
                for (int64_t r : *n.rows) mine.push_back(rows[static_cast<size_t>(r)]);
            loadInto(e, p->data, model, mine);
            // Every process knows the number of observations of the whole data set.
            double total = 0.0;
            for (const Row &r : rows) total += r.freq;
            p->data.counts.nObs = e->nObs = total;
            return QV_OK;
        };
        cfg.detach = [](QVClusterNode &n) { delete static_cast<Proc *>(n.user); };
        return cfg;
    }

    // The passes of a parametric start, as the fit runs them: the cross products and the
    // aliasing step, the constant, then the objective forms at the coefficients.
    QVStatus passes(QVClusterNode &n, Results *out) {
        QVADDEngine *e = n.instance->engine;
        QVStatus s = qvaddStartTask(e, QVADD_TASK_CROSS_START);
        if (s != QV_OK) return s;
        if ((s = qvaddMarkAliased(e)) != QV_OK) return s;
        if (n.mode == QVADD_MODE_LOCAL) {
            e->nCoef = e->nParms = 2;
            setCoefficients(e, b);
        }
        if ((s = qvaddStartTask(e, QVADD_TASK_LOGLIK_CONST)) != QV_OK) return s;
        // The coordinator's coefficients travel with every objective pass.
        if (n.rank == 0) std::copy(b.begin(), b.end(), e->coefficients);
        e->objScale = -1.0;
        if ((s = qvaddStartTask(e, QVADD_TASK_OBJECTIVE)) != QV_OK) return s;
        out->loglik = e->objValue;
        if ((s = qvaddStartTask(e, QVADD_TASK_DEVIANCE_OBJECTIVE)) != QV_OK) return s;
        out->deviance = e->objValue;
        if ((s = qvaddStartTask(e, QVADD_TASK_PEARSON_OBJECTIVE)) != QV_OK) return s;
        out->pearson = e->pearsonValue;
        if ((s = qvaddStartTask(e, QVADD_TASK_LOGLIK)) != QV_OK) return s;
        out->scaleStat = e->objValue;
        out->nObs = e->nObs;
        const QVADDWorkerResult *r0 = e->workers[0].result;
        out->cross.assign(r0->packed, r0->packed + e->packedColsAug);
        out->mask.assign(e->colMask, e->colMask + e->nCols);
        // The derivative passes; only the coordinator (and a local run) writes the records.
        const uint64_t K = static_cast<uint64_t>(e->nCoef);
        out->grad.assign(K, 0.0);
        out->hessGrad.assign(K, 0.0);
        out->hess.assign(K * (K + 1) / 2, 0.0);
        e->innerDim = K;
        e->innerPacked = K * (K + 1) / 2;
        e->gradOut = out->grad.data();
        if ((s = qvaddStartTask(e, QVADD_TASK_GRADIENT)) != QV_OK) return s;
        out->gradValue = e->objValue;
        e->gradOut = out->hessGrad.data();
        e->hessOut = out->hess.data();
        if ((s = qvaddStartTask(e, QVADD_TASK_HESSIAN)) != QV_OK) return s;
        out->hessValue = e->objValue;
        if ((s = qvaddStartTask(e, QVADD_TASK_PEARSON_HESSIAN)) != QV_OK) return s;
        if (n.mode != QVADD_MODE_DATA_NODE) {
            out->pearsonHess.assign(e->pearsonHess, e->pearsonHess + e->innerPacked);
            out->pearsonGrad.assign(e->pearsonGrad, e->pearsonGrad + K);
        }
        if ((s = qvaddStartTask(e, QVADD_TASK_PEARSON_GRADIENT)) != QV_OK) return s;
        if (n.mode != QVADD_MODE_DATA_NODE) {
            for (uint64_t k = 0; k < K; ++k)
                if (e->pearsonGrad[k] != out->pearsonGrad[k]) return 99;
        }
        e->gradOut = e->hessOut = nullptr;
        return QV_OK;
    }

    Results runCluster(int32_t dataNodes, std::vector<std::vector<QVClusterLogEntry>> *logs) {
        QVStatus st = 0;
        QVCluster *c = qvClusterCreate(host, ext, config(dataNodes), &st);
        EXPECT_NE(c, nullptr) << std::hex << st;
        if (!c) return {};
        Results coordinator;
        std::vector<QVStatus> statuses;
        const QVStatus s = qvClusterRun(
            c,
            [&](QVClusterNode &n) {
                Results mine;
                const QVStatus r = passes(n, &mine);
                if (n.rank == 0) coordinator = mine;
                return r;
            },
            &statuses);
        EXPECT_EQ(s, QV_OK) << qvClusterReport(c);
        if (logs)
            for (int32_t r = 0; r < qvClusterProcesses(c); ++r) logs->push_back(qvClusterLog(c, r));
        qvClusterDestroy(c);
        return coordinator;
    }
};

} // namespace

TEST_F(DistributedFixture, CoordinatorWithDataNodesGivesTheLocalResults) {
    const Results local = runCluster(0, nullptr);
    ASSERT_FALSE(local.cross.empty());
    ASSERT_GT(local.loglik, 0.0);
    ASSERT_GT(local.pearson, 0.0);
    ASSERT_GT(local.nObs, 41.0);
    ASSERT_GT(local.hess.at(0), 0.0); // X'WX with the factor -1
    ASSERT_GT(local.pearsonHess.at(0), 0.0);
    for (int32_t nodes : {2, 3}) {
        SCOPED_TRACE(nodes);
        std::vector<std::vector<QVClusterLogEntry>> logs;
        const Results dist = runCluster(nodes, &logs);
        EXPECT_TRUE(near(dist.loglik, local.loglik, 1e-12));
        EXPECT_TRUE(near(dist.deviance, local.deviance, 1e-12));
        EXPECT_TRUE(near(dist.pearson, local.pearson, 1e-12));
        EXPECT_TRUE(near(dist.scaleStat, local.scaleStat, 1e-12, 1e-300));
        EXPECT_EQ(dist.nObs, local.nObs);
        EXPECT_EQ(dist.mask, local.mask);
        EXPECT_TRUE(near(dist.gradValue, local.loglik, 1e-12));
        EXPECT_TRUE(near(dist.hessValue, local.loglik, 1e-12));
        const auto same = [](const std::vector<double> &a, const std::vector<double> &b) {
            EXPECT_EQ(a.size(), b.size());
            for (size_t k = 0; k < a.size() && k < b.size(); ++k)
                EXPECT_TRUE(near(a[k], b[k], 1e-12, 1e-13)) << k;
        };
        same(dist.grad, local.grad);
        same(dist.hessGrad, local.grad);
        same(dist.hess, local.hess);
        same(dist.pearsonGrad, local.pearsonGrad);
        same(dist.pearsonHess, local.pearsonHess);
        ASSERT_EQ(dist.cross.size(), local.cross.size());
        for (size_t k = 0; k < local.cross.size(); ++k)
            EXPECT_TRUE(near(dist.cross[k], local.cross[k], 1e-12)) << k;
        // The same exchanges, in the same order, with the same counts on every process.
        ASSERT_EQ(logs.size(), static_cast<size_t>(nodes + 1));
        for (size_t r = 1; r < logs.size(); ++r) {
            ASSERT_EQ(logs[r].size(), logs[0].size()) << "rank " << r;
            for (size_t k = 0; k < logs[0].size(); ++k) {
                EXPECT_EQ(logs[r][k].op, logs[0][k].op) << r << " " << k;
                EXPECT_EQ(logs[r][k].type, logs[0][k].type) << r << " " << k;
                EXPECT_EQ(logs[r][k].count, logs[0][k].count) << r << " " << k;
            }
        }
    }
}

TEST_F(DistributedFixture, AFailingNodeFailsEveryProcessWithoutWaiting) {
    failingPool.qvPoolAlloc = [](QVPool *, uint64_t, uint32_t) -> void * { return nullptr; };
    failingPool.qvPoolFree = [](QVPool *, void *) {};
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind == 0 ? "reader" : kind == 1 ? "set-up memory" : "Hessian reader");
        QVClusterConfig cfg = config(3);
        QVStatus st = 0;
        QVCluster *c = qvClusterCreate(host, ext, cfg, &st);
        ASSERT_NE(c, nullptr);
        // Rank 2 (a data node) fails: its reader at the first block, or its memory during
        // the task-16 set-up.
        QVClusterNode *bad = qvClusterNode(c, 2);
        auto *p = static_cast<Proc *>(bad->user);
        if (kind == 0)
            for (auto &rd : p->data.inputs) rd->plan.failAt = 0;
        std::vector<double> grad(2), hess(3);
        std::vector<QVStatus> statuses;
        const auto start = std::chrono::steady_clock::now();
        qvClusterRun(
            c,
            [&](QVClusterNode &n) -> QVStatus {
                QVADDEngine *e = n.instance->engine;
                QVStatus s = qvaddStartTask(e, QVADD_TASK_CROSS_START);
                if (s != QV_OK) return s;
                if ((s = qvaddMarkAliased(e)) != QV_OK) return s;
                QVPool *kept = e->workPool;
                if (n.rank == 2 && kind == 1) e->workPool = &failingPool;
                s = qvaddStartTask(e, QVADD_TASK_LOGLIK_CONST);
                e->workPool = kept;
                if (kind != 2) return s;
                if (s != QV_OK) return s;
                // A data node's reader fails in the Hessian pass: the vector merge's flag
                // ends the pass on every process.
                if (n.rank == 2)
                    for (auto &rd : p->data.inputs) rd->plan.failAt = 0;
                e->innerDim = 2;
                e->innerPacked = 3;
                e->gradOut = grad.data();
                e->hessOut = hess.data();
                if (n.rank == 0) setCoefficients(e, b);
                s = qvaddStartTask(e, QVADD_TASK_HESSIAN);
                e->gradOut = e->hessOut = nullptr;
                return s;
            },
            &statuses);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        EXPECT_EQ(qvClusterStatus(c), QV_OK) << qvClusterReport(c); // no time-out, no mismatch
        EXPECT_LT(ms, cfg.timeoutMs);
        ASSERT_EQ(statuses.size(), 4u);
        // In a pass the coordinator reports the failure (and the failing node its reader);
        // the other data nodes' merges return 0.
        for (size_t r = 0; r < statuses.size(); ++r) {
            if (kind == 2 && (r == 1 || r == 3))
                EXPECT_EQ(statuses[r], QV_OK) << "rank " << r;
            else
                EXPECT_NE(statuses[r], QV_OK) << "rank " << r;
        }
        qvClusterDestroy(c);
    }
}

// Spline columns that are zero in the first data node's rows only: that node's own cross
// products alias one penalized column of the first term and the whole second term, the summed
// ones nothing. After the task-16 set-up every process holds the coordinator's decision: the
// same mask, the full penalties and both smoothing parameters to estimate.
TEST_F(DistributedFixture, DataNodesTakeTheCoordinatorsAliasing) {
    const std::vector<double> pen0 = {2.0, 0.5, 3.0}, pen1 = {1.0, -0.25, 4.0};
    model.terms = {Model::Term{3, 2, qvMissing(), pen0}, Model::Term{2, 1, qvMissing(), pen1}};
    for (size_t i = 0; i < rows.size(); ++i) {
        const double t = 0.37 * static_cast<double>(i);
        rows[i].spline = {std::sin(t), std::cos(1.3 * t), std::sin(2.9 * t + 0.4),
                          std::cos(0.7 * t + 1.0), t * t / 100.0};
    }
    QVClusterConfig cfg = config(2);
    // rows of the first data node (rank 1)
    for (int64_t r : cfg.split.rows[1]) {
        std::vector<double> &s = rows[static_cast<size_t>(r)].spline;
        s[2] = s[3] = s[4] = 0.0;
    }
    struct Seen {
        std::string mask;
        int32_t skipped[2] = {0, 0}, penKept[2] = {0, 0}, nSmooth = -1;
        std::vector<double> penalty[2];
    };
    std::vector<Seen> seen(3), own(3);
    const auto record = [](const QVADDEngine *e, Seen *out) {
        out->mask.assign(e->colMask, e->colMask + e->nCols);
        out->nSmooth = e->nSmoothEst;
        for (int32_t t = 0; t < 2; ++t) {
            const QVADDSplineBasis &b = *e->terms[t].basis;
            out->skipped[t] = b.skipped;
            out->penKept[t] = b.nPenKept;
            const int32_t n = b.skipped ? 0 : b.nPenKept * (b.nPenKept + 1) / 2;
            out->penalty[t].assign(b.usedPenalty, b.usedPenalty + n);
        }
    };
    QVStatus st = 0;
    QVCluster *c = qvClusterCreate(host, ext, cfg, &st);
    ASSERT_NE(c, nullptr) << std::hex << st;
    // Two runs on the same model: each repeats the aliasing on every process, and each
    // task-16 set-up gives the data nodes the coordinator's decision again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        seen.assign(3, Seen{});
        own.assign(3, Seen{});
        ASSERT_EQ(qvClusterRun(c,
                               [&](QVClusterNode &n) -> QVStatus {
                                   QVADDEngine *e = n.instance->engine;
                                   QVStatus s = qvaddStartTask(e, QVADD_TASK_CROSS);
                                   if (s != QV_OK) return s;
                                   if ((s = qvaddMarkAliased(e)) != QV_OK) return s;
                                   record(e, &own[static_cast<size_t>(n.rank)]);
                                   if ((s = qvaddStartTask(e, QVADD_TASK_LOGLIK_CONST)) != QV_OK)
                                       return s;
                                   record(e, &seen[static_cast<size_t>(n.rank)]);
                                   EXPECT_EQ(e->nSmooth, 2) << "rank " << n.rank;
                                   return QV_OK;
                               }),
                  QV_OK)
            << qvClusterReport(c);
        // The first node's own rows did alias (the case is what it claims to be).
        EXPECT_EQ(own[1].skipped[1], 1);
        EXPECT_EQ(own[1].penKept[0], 1);
        EXPECT_EQ(own[0].mask, std::string(7, '1'));
        for (size_t r = 0; r < seen.size(); ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(seen[r].mask, std::string(7, '1'));
            EXPECT_EQ(seen[r].nSmooth, 2);
            EXPECT_EQ(seen[r].skipped[0], 0);
            EXPECT_EQ(seen[r].skipped[1], 0);
            EXPECT_EQ(seen[r].penalty[0], pen0);
            EXPECT_EQ(seen[r].penalty[1], pen1);
        }
    }
    qvClusterDestroy(c);
}

TEST_F(DistributedFixture, ASecondSetUpExchangesOnlyTheTwoFlags) {
    QVStatus st = 0;
    QVCluster *c = qvClusterCreate(host, ext, config(2), &st);
    ASSERT_NE(c, nullptr);
    size_t mark = 0;
    double nObs[2] = {0, 0};
    ASSERT_EQ(qvClusterRun(c,
                           [&](QVClusterNode &n) -> QVStatus {
                               Results r;
                               return passes(n, &r);
                           }),
              QV_OK)
        << qvClusterReport(c);
    mark = qvClusterLog(c, 0).size();
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(qvClusterRun(c,
                               [&](QVClusterNode &n) -> QVStatus {
                                   QVADDEngine *e = n.instance->engine;
                                   const QVStatus s = qvaddStartTask(e, QVADD_TASK_LOGLIK_CONST);
                                   if (n.rank == 0) nObs[run] = e->nObs;
                                   return s;
                               }),
                  QV_OK)
            << qvClusterReport(c);
    }
    // Per run: the set-up's sum of the done flags and broadcast of the verdict, then the
    // merge's failure flag, the constant and the rejected frequency.
    std::vector<int32_t> ops;
    const std::vector<QVClusterLogEntry> log = qvClusterLog(c, 0);
    for (size_t k = mark; k < log.size(); ++k)
        if (log[k].op != 0) ops.push_back(log[k].op);
    EXPECT_EQ(ops, (std::vector<int32_t>{3, 2, 4, 3, 4, 3, 2, 4, 3, 4}));
    EXPECT_EQ(nObs[0], nObs[1]);
    qvClusterDestroy(c);
}

} // namespace test_distributed
