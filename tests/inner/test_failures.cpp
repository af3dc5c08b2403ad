// Failures of the inner fit: a Hessian request that leaves no Hessian, every allocation
// failing in turn, an interrupt in the middle of the run; and the GACV work area with the
// start evaluation and the default technique.
#include <cmath>

#include "../common/ref_table.h"
#include "inner_fixture.h"
#include "qvrefhost.h"

namespace test_failures {

using namespace innertest;
using qvtest::near;

namespace {

struct Failures : InnerFixture {
    QVOptimizerOps ops{};
    const QVOptimizerOps *realOps = nullptr;
    // The inner optimizer with a copy of its operations that the test can change.
    QVOptimizer *hook() {
        QVOptimizer *o = qvaddOptimizerEnsure(e, QVADD_OPT_INNER);
        EXPECT_NE(o, nullptr);
        realOps = o->ops;
        ops = *o->ops;
        o->ops = &ops;
        return o;
    }
    void unhook() {
        if (realOps) e->optimizers[QVADD_OPT_INNER]->ops = realOps;
        realOps = nullptr;
    }
    void TearDown() override {
        if (e && realOps) unhook();
        if (e && e->jumpArea) qvaddPoolRelease(e->pool, e->jumpArea);
        InnerFixture::TearDown();
    }
    void model() {
        const OracleFit &f = oracle().fits[0];
        setUpModel(f.dist, f.link, f.sp[0], f.sp[1]);
    }
};

QVThread *g_self = nullptr;
int32_t (*g_run)(QVOptimizer *) = nullptr;
int32_t interruptedRun(QVOptimizer *o) {
    qvHostInterrupt(g_self, 9);
    return g_run(o);
}
int32_t hessianThatLeavesNothing(QVOptimizer *) { return 0; }

} // namespace

TEST_F(Failures, HessianRequestThatLeavesNothingGives2) {
    model();
    if (HasFatalFailure()) return;
    e->fitSettings.technique = 10; // quasi-Newton: no Hessian callback during the run
    QVOptimizer *o = hook();
    ops.qvOptimizerComputeHessian = hessianThatLeavesNothing;
    ops.qvOptimizerHessianAt = hessianThatLeavesNothing;
    (void)o;
    EXPECT_EQ(fit(0, 1), 2);
    EXPECT_EQ(e->sweepA, nullptr);
    // Directly: no Hessian at hand.
    e->hessOut = nullptr;
    EXPECT_EQ(qvaddCovariance(e), 2u);
    EXPECT_EQ(qvaddCoefDerivatives(e, 1), 2u);
}

TEST_F(Failures, EveryAllocationFailingInTurn) {
    model();
    if (HasFatalFailure()) return;
    ASSERT_EQ(fit(0, 1), 0);
    const std::vector<double> want = coef();
    int fired = 0;
    for (int64_t n = 1; n < 400; ++n) {
        model();
        if (HasFatalFailure()) return;
        const int64_t before = qvHostFailures(host);
        qvHostFailAtAny(host, n);
        const int32_t r = fit(0, 1);
        qvHostFailAtAny(host, 0);
        if (qvHostFailures(host) == before) {
            EXPECT_EQ(r, 0) << n;
            break;
        }
        ++fired;
        // The fit's own blocks give 2; a failed pass inside the run fails the optimizer (-1);
        // a resource with a fall-back (the sweep's thread team) leaves the fit as it was.
        EXPECT_TRUE(r == 2 || r == -1 || r == 0) << n << ": " << r;
        if (r == 0) {
            for (int i = 0; i < K; ++i) EXPECT_TRUE(near(e->coefficients[i], want[i], 1e-12)) << n;
        }
        EXPECT_EQ(e->sweepA, nullptr) << n;
        destroy(inst);
        EXPECT_EQ(qvHostLiveTotal(host), baseline) << n << ": nothing left live";
    }
    EXPECT_GT(fired, 5);
}

TEST_F(Failures, InterruptDuringTheRunGivesMinusOneThenTheFitAsFresh) {
    model();
    if (HasFatalFailure()) return;
    ASSERT_EQ(fit(0, 1), 0);
    const std::vector<double> fresh = coef();

    model();
    if (HasFatalFailure()) return;
    e->jumpArea = qvaddPoolZero(e->pool, 16);
    g_self = host->qvThreadCurrent(host);
    QVOptimizer *o = hook();
    g_run = realOps->qvOptimizerRun;
    ops.qvOptimizerRun = interruptedRun;
    (void)o;
    const QVStatus s = qvaddWithInterrupt(e, true, [&] { return fit(0, 1); });
    EXPECT_EQ(static_cast<int32_t>(s), -1);
    EXPECT_EQ(e->interruptReg, nullptr);
    EXPECT_EQ(e->abortDepth, 0);
    EXPECT_NE(e->sweepA, nullptr) << "kept for the next fit";
    unhook();
    ASSERT_EQ(qvaddWithInterrupt(e, true, [&] { return fit(0, 1); }), 0u);
    EXPECT_EQ(e->sweepA, nullptr);
    const std::vector<double> again = coef();
    for (int i = 0; i < K; ++i) EXPECT_TRUE(near(again[i], fresh[i], 1e-12, 1e-14)) << i;
}

TEST_F(Failures, GacvWorkAreaWithStartDerivativesAndDefaultTechnique) {
    setUpModel(4, 4, qvMissing(), qvMissing(), {std::log(0.7), std::log(2.0)});
    if (HasFatalFailure()) return;
    e->criterion = 3;
    e->fitSettings.technique = 0;
    e->startDerivs = 1;
    ASSERT_EQ(fit(2, 0), 0) << e->innerResult.status;
    const int64_t K = e->nCoef, M = 2;
    // b_j, b_jk, H_j, C and the traces, then 3 triangles and 2K of scratch, and 2K for GACV.
    EXPECT_EQ(static_cast<int64_t>(e->workSize), K * (M + M * (M + 1) / 2) +
                                                     K * (K + 1) / 2 * (M + 1) + M * (M + 1) / 2 +
                                                     3 * K * (K + 1) / 2 + 2 * K + 2 * K);
    EXPECT_NE(e->pearsonHess, nullptr);
    EXPECT_FALSE(qvIsMissing(e->pearsonValue));
}

TEST(InnerSizes, WorkAreaInSixtyFourBits) {
    // K = 20000 and M = 10 need about 2.8e9 doubles: more than a 32-bit count holds.
    const int64_t n = qvaddInnerWorkSize(20000, 20000, 10, false);
    EXPECT_EQ(n, int64_t{20000} * 65 + int64_t{200010000} * 11 + 55 + int64_t{600030000} + 40000);
    EXPECT_GT(n, int64_t{INT32_MAX});
    EXPECT_EQ(qvaddInnerWorkSize(int64_t{1} << 40, int64_t{1} << 40, 1000, true), -1);
}

} // namespace test_failures
