// Tasks 2 to 4 on the in-process cluster: the coordinator places the knots, hands them to 2
// and 3 data nodes (a grid term is rebuilt there from the broadcast ranges), and receives the
// nodes' shares of E and T, which equal the local run's values exactly.
#include <gtest/gtest.h>

#include <cstring>

#include "qvrefcluster.h"
#include "spline_fixture.h"

namespace {

struct Proc {
    std::vector<QVADDTerm> terms;
    std::vector<QVADDSplineBasis> bases;
    std::vector<std::vector<double>> lists;
    uint32_t vars[2] = {1, 2};
    std::vector<double> E, T;
};

struct Cluster : enginetest::HostFixture {
    splinetest::VarStats stats;

    QVClusterConfig config(int32_t dataNodes) {
        stats.set(1, 0.0, 4.0);
        stats.set(2, -1.0, 1.0);
        QVClusterConfig cfg;
        cfg.dataNodes = dataNodes;
        cfg.options = enginetest::defaultOptions(host, 3);
        cfg.options.seed = 5;
        cfg.timeoutMs = 10000;
        cfg.quiet = true;
        cfg.split = qvClusterSplitSlices(0, dataNodes);
        cfg.attach = [this](QVClusterNode &n) -> QVStatus {
            QVADDEngine *e = n.instance->engine;
            if (!passtest::makeWorkPool(host, e)) return 2;
            auto *p = new Proc;
            n.user = p;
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
        for (uint32_t code : {QVADD_TASK_KNOTS, QVADD_TASK_KERNEL, QVADD_TASK_POLY})
            if (QVStatus s = qvaddStartTask(e, code)) return s;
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

    void run(int32_t dataNodes, std::vector<double> *E, std::vector<double> *T) {
        QVStatus st = 0;
        QVCluster *c = qvClusterCreate(host, ext, config(dataNodes), &st);
        ASSERT_NE(c, nullptr) << std::hex << st;
        std::vector<QVStatus> statuses;
        const QVStatus s = qvClusterRun(
            c,
            [&](QVClusterNode &n) {
                const QVStatus r = steps(n);
                if (n.rank == 0) {
                    *E = static_cast<Proc *>(n.user)->E;
                    *T = static_cast<Proc *>(n.user)->T;
                }
                return r;
            },
            &statuses);
        EXPECT_EQ(s, QV_OK) << qvClusterReport(c);
        for (QVStatus r : statuses) EXPECT_EQ(r, QV_OK);
        qvClusterDestroy(c);
    }
};

TEST_F(Cluster, RadialAndPolynomialMatricesAsInTheLocalRun) {
    std::vector<double> E0, T0;
    run(0, &E0, &T0);
    // 40 listed, a grid of 5 x 5, 5 listed.
    ASSERT_EQ(E0.size(), 40u * 41 / 2 + 25u * 26 / 2 + 5u * 6 / 2);
    ASSERT_EQ(T0.size(), 40u * 3 + 25u * 6 + 5u * 2);
    for (int nodes : {2, 3}) {
        SCOPED_TRACE(testing::Message() << nodes << " data nodes");
        std::vector<double> E, T;
        run(nodes, &E, &T);
        ASSERT_EQ(E.size(), E0.size());
        ASSERT_EQ(T.size(), T0.size());
        // Equal values; a zero's sign may differ, since the coordinator adds the nodes'
        // shares to zeros (0 + -0 is +0).
        EXPECT_EQ(E, E0);
        EXPECT_EQ(T, T0);
    }
}

} // namespace
