// Tasks 2 to 5 on the in-process cluster: the coordinator places the knots, hands them to 2
// and 3 data nodes (a grid term is rebuilt there from the broadcast ranges), and receives the
// nodes' shares of E and T, which equal the local run's values exactly; the covariate means
// over the nodes' rows equal direct sums; a process whose task fails ends every process's
// task with a failure instead of leaving the others waiting in the sum; a data node whose
// knot hand-out fails at any of its allocations fails every process's hand-out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qvrefcluster.h"
#include "spline_fixture.h"

namespace test_distributed {

namespace {

struct Proc {
    passtest::Loaded data;
    std::vector<int32_t> rowPos = {1, 2}, covIdx = {0, 1};
    int32_t *covIdxPtr = covIdx.data();
    std::vector<QVADDTerm> terms;
    std::vector<QVADDSplineBasis> bases;
    std::vector<std::vector<double>> lists;
    uint32_t vars[2] = {1, 2};
    std::vector<double> E, T, means;
    double total = 0.0;
};

// Rows whose parametric values are (1, x1, x2); the 2-D term's covariates sit at positions 1
// and 2. Some rows are not usable, some have frequency 0 or 2.
std::vector<passtest::Row> meanRows(int32_t n) {
    std::vector<passtest::Row> rows(n);
    for (int32_t i = 0; i < n; ++i) {
        passtest::Row &r = rows[i];
        r.parms = {1.0, 4.0 * std::sin(0.37 * i) * std::sin(0.37 * i), std::cos(1.1 * i)};
        r.freq = i % 7 == 0 ? 0.0 : i % 3 == 0 ? 2.0 : 1.0;
        r.flags = i % 5 == 4 ? QVROW_RESPONSE_MISSING : 0u;
    }
    return rows;
}

struct Cluster : enginetest::HostFixture {
    splinetest::VarStats stats;
    std::vector<passtest::Row> rows = meanRows(41);
    int32_t failRank = -1;
    uint32_t failCode = 0;
    int64_t failAt = 1;

    QVClusterConfig config(int32_t dataNodes) {
        stats.set(1, 0.0, 4.0);
        stats.set(2, -1.0, 1.0);
        QVClusterConfig cfg;
        cfg.dataNodes = dataNodes;
        cfg.options = enginetest::defaultOptions(host, 3);
        cfg.options.seed = 5;
        cfg.timeoutMs = 10000;
        cfg.quiet = true;
        cfg.split = qvClusterSplitSlices(static_cast<int64_t>(rows.size()), dataNodes);
        // The failing process's failAt-th resource call after the task starts fails.
        cfg.beforeTask = [this](QVClusterNode &n, uint32_t code) -> QVStatus {
            if (n.rank == failRank && code == failCode) qvHostScopeFailAt(n.scope, failAt);
            return QV_OK;
        };
        // A failure that did not fire in the task is not carried into the next.
        cfg.afterTask = [this](QVClusterNode &n, uint32_t code, QVStatus status) -> QVStatus {
            if (n.rank == failRank && code == failCode) qvHostScopeFailAt(n.scope, 0);
            return status;
        };
        cfg.attach = [this](QVClusterNode &n) -> QVStatus {
            QVADDEngine *e = n.instance->engine;
            if (!passtest::makeWorkPool(host, e)) return 2;
            auto *p = new Proc;
            n.user = p;
            std::vector<passtest::Row> mine;
            if (n.rows)
                for (int64_t r : *n.rows) mine.push_back(rows[static_cast<size_t>(r)]);
            passtest::Model model;
            model.parmCols = 3;
            passtest::loadInto(e, p->data, model, mine);
            p->data.desc.covOffset = passtest::kParmOffset;
            e->nCovariates = 2;
            e->covMeans = qvaddPoolArray<double>(e->workPool, 2);
            e->varInfo = &stats.info;
            // A listed 2-D term, a term without basis, a 2-D grid, a listed 1-D term.
            p->terms.assign(4, QVADDTerm{});
            p->bases.assign(4, QVADDSplineBasis{});
            p->lists = {splinetest::randomKnots(40, 2, 3), {}, {}, {0.5, 1.5, 2.5, 3.5, 1.0}};
            for (size_t i = 0; i < p->lists[0].size(); i += 2) {
                p->lists[0][i] *= 4.0;
                p->lists[0][i + 1] = 2.0 * p->lists[0][i + 1] - 1.0;
            }
            const int32_t d[4] = {2, 1, 2, 1}, m[4] = {2, 2, 3, 2}, method[4] = {2, 2, 1, 2};
            const int32_t count[4] = {80, 0, 3, 5};
            for (int t = 0; t < 4; ++t) {
                QVADDTerm &r = p->terms[t];
                r.nCovariates = d[t];
                r.penaltyOrder = m[t];
                r.basisDim = t == 1 ? 0 : 4;
                r.knotMethod = method[t];
                r.knotCount = count[t];
                r.varNums = p->vars;
                r.knots = p->lists[t].empty() ? nullptr : p->lists[t].data();
            }
            p->terms[0].rowPos = p->rowPos.data();
            p->terms[0].covIndex = &p->covIdxPtr;
            e->terms = p->terms.data();
            e->termCount = 4;
            return QV_OK;
        };
        cfg.detach = [](QVClusterNode &n) { delete static_cast<Proc *>(n.user); };
        return cfg;
    }

    QVStatus steps(QVClusterNode &n) {
        QVADDEngine *e = n.instance->engine;
        auto *p = static_cast<Proc *>(n.user);
        if (n.mode != QVADD_MODE_DATA_NODE) {
            int32_t index = 0;
            for (int t = 0; t < 4; ++t) {
                p->terms[t].basis = &p->bases[t];
                if (p->terms[t].basisDim == 0) continue;
                if (QVStatus s = qvaddSplineTermConstants(e, &p->terms[t])) return s;
                if (QVStatus s = qvaddSplineKnots(e, &p->terms[t], &index)) return s;
            }
        }
        for (uint32_t code :
             {QVADD_TASK_KNOTS, QVADD_TASK_KERNEL, QVADD_TASK_POLY, QVADD_TASK_MEANS})
            if (QVStatus s = qvaddStartTask(e, code)) return s;
        p->means.assign(e->covMeans, e->covMeans + 2);
        p->total = e->totalWeight;
        if (n.rank == 0)
            for (int t = 0; t < 4; ++t) {
                const QVADDSplineBasis &b = *p->terms[t].basis;
                const int64_t nk = b.nKnots;
                if (b.radialPacked)
                    p->E.insert(p->E.end(), b.radialPacked, b.radialPacked + nk * (nk + 1) / 2);
                if (b.polyMatrix)
                    p->T.insert(p->T.end(), b.polyMatrix, b.polyMatrix + nk * b.nNull);
            }
        return QV_OK;
    }

    struct Run {
        std::vector<double> E, T;               // the coordinator's
        std::vector<std::vector<double>> means; // every process's means and total
        std::vector<QVStatus> statuses;
        QVStatus cluster = 0; // the cluster's own failure (a timeout)
        int64_t injected = 0; // failures that fired in the failing rank
    };

    Run run(int32_t dataNodes) {
        Run out;
        QVStatus st = 0;
        QVCluster *c = qvClusterCreate(host, ext, config(dataNodes), &st);
        EXPECT_NE(c, nullptr) << std::hex << st;
        if (!c) return out;
        out.means.resize(static_cast<size_t>(dataNodes) + 1);
        qvClusterRun(
            c,
            [&](QVClusterNode &n) {
                const QVStatus r = steps(n);
                auto *p = static_cast<Proc *>(n.user);
                if (n.rank == 0) {
                    out.E = p->E;
                    out.T = p->T;
                }
                if (r == QV_OK) {
                    out.means[n.rank] = p->means;
                    out.means[n.rank].push_back(p->total);
                }
                if (n.rank == failRank) out.injected = qvHostScopeFailures(n.scope);
                return r;
            },
            &out.statuses);
        out.cluster = qvClusterStatus(c);
        if (out.cluster != QV_OK) ADD_FAILURE() << qvClusterReport(c);
        qvClusterDestroy(c);
        return out;
    }
};

TEST_F(Cluster, RadialAndPolynomialMatricesAsInTheLocalRun) {
    const Run local = run(0);
    ASSERT_EQ(local.statuses, std::vector<QVStatus>{QV_OK});
    // 40 listed, a grid of 5 x 5, 5 listed.
    ASSERT_EQ(local.E.size(), 40u * 41 / 2 + 25u * 26 / 2 + 5u * 6 / 2);
    ASSERT_EQ(local.T.size(), 40u * 3 + 25u * 6 + 5u * 2);
    for (int nodes : {2, 3}) {
        SCOPED_TRACE(testing::Message() << nodes << " data nodes");
        const Run r = run(nodes);
        for (QVStatus s : r.statuses) EXPECT_EQ(s, QV_OK);
        // Equal values; a zero's sign may differ, since the coordinator adds the nodes'
        // shares to zeros (0 + -0 is +0).
        EXPECT_EQ(r.E, local.E);
        EXPECT_EQ(r.T, local.T);
    }
}

TEST_F(Cluster, CovariateMeansOverEveryNodesRows) {
    // Direct frequency-weighted sums over the usable rows.
    double s1 = 0.0, s2 = 0.0, f = 0.0;
    for (const passtest::Row &r : rows) {
        if (r.flags != 0) continue;
        s1 += r.freq * r.parms[1];
        s2 += r.freq * r.parms[2];
        f += r.freq;
    }
    const std::vector<double> want = {s1 / f, s2 / f, f};
    for (int nodes : {0, 2, 3}) {
        SCOPED_TRACE(testing::Message() << nodes << " data nodes");
        const Run r = run(nodes);
        // Every process ends with the same means and total.
        for (size_t k = 0; k < r.statuses.size(); ++k) {
            ASSERT_EQ(r.statuses[k], QV_OK) << "rank " << k;
            ASSERT_EQ(r.means[k].size(), 3u);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(r.means[k][i], want[i], 1e-14 * std::fabs(want[i])) << k << " " << i;
        }
    }
}

TEST_F(Cluster, AFailingProcessFailsEveryProcessInsteadOfAWait) {
    struct Case {
        uint32_t code;
        int32_t rank;
    } cases[] = {{QVADD_TASK_KERNEL, 2}, {QVADD_TASK_POLY, 2}, {QVADD_TASK_MEANS, 2},
                 {QVADD_TASK_KERNEL, 0}, {QVADD_TASK_POLY, 0}, {QVADD_TASK_MEANS, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "task " << c.code << " failing on rank " << c.rank);
        failCode = c.code;
        failRank = c.rank;
        const Run r = run(3);
        EXPECT_EQ(r.cluster, QV_OK);
        EXPECT_EQ(r.injected, 1);
        ASSERT_EQ(r.statuses.size(), 4u);
        for (size_t k = 0; k < r.statuses.size(); ++k)
            EXPECT_EQ(r.statuses[k], static_cast<int32_t>(k) == c.rank ? QVADD_STATUS_RESOURCE
                                                                       : QVADD_STATUS_UNUSABLE)
                << "rank " << k;
    }
}

// Every allocation of a data node's task-2 set-up (records, grid ranges, knot arrays, the
// grid rebuilt from the ranges) failing in turn: every process's task 2 fails, none waits.
TEST_F(Cluster, AKnotHandOutFailingOnADataNodeFailsEveryProcess) {
    failCode = QVADD_TASK_KNOTS;
    failRank = 2;
    int64_t fired = 0;
    for (failAt = 1; failAt < 40; ++failAt) {
        SCOPED_TRACE(testing::Message() << "allocation " << failAt);
        const Run r = run(3);
        EXPECT_EQ(r.cluster, QV_OK);
        if (r.injected == 0) break; // past the set-up's allocations: the run went through
        ++fired;
        ASSERT_EQ(r.statuses.size(), 4u);
        for (size_t k = 0; k < r.statuses.size(); ++k)
            EXPECT_EQ(r.statuses[k], QVADD_STATUS_RESOURCE) << "rank " << k;
    }
    EXPECT_GE(fired, 4); // records, ranges and at least the knots of two terms
    EXPECT_LT(failAt, 40);
}

} // namespace

} // namespace test_distributed
