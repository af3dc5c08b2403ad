// The performance route on given designs: whole fits against mgcv's performance iteration on
// the same design and penalties (paraPen) for five families (the negative binomial with k fixed); the loop's stopping rules, the
// start values of the search, the paths without estimated smoothing parameters, family and
// pass failures, interrupts and a failure-injection sweep.
#include <cfloat>
#include <cmath>

#include "../common/oracle_fits.h"
#include "../common/ref_table.h"
#include "../common/settings.h"
#include "../passes/two_term_fit.h"
#include "perf_fixture.h"
#include "qvadd_inner.h"
#include "qvadd_perf.h"
#include "qvadd_tables.h"
#include "qvmat_packed.h"
#include "qvmissing.h"
#include "qvrefhost.h"

namespace test_perf_fit {

using namespace perftest;

namespace {

struct OracleFit : qvtest::OracleFitRows {
    double deviance = 0, edf1 = 0, edf2 = 0;
};

// The fixed field is a dispersion or the negative-binomial k.
std::vector<OracleFit> oracleFits() {
    std::vector<OracleFit> fits;
    for (const qvtest::OracleFitRows &r : qvtest::readOracleFits("perf_fit_r.txt")) {
        OracleFit f;
        static_cast<qvtest::OracleFitRows &>(f) = r;
        f.deviance = r.results[0];
        f.edf1 = r.results[1];
        f.edf2 = r.results[2];
        fits.push_back(f);
    }
    return fits;
}

// m: the binomial trials, or the negative-binomial k.
double unitDeviance(uint32_t dist, double y, double mu, double m) {
    auto ylogy = [](double a, double b) { return a > 0.0 ? a * std::log(a / b) : 0.0; };
    switch (dist) {
    case 1: return (y - mu) * (y - mu);
    case 3: return 2.0 * (ylogy(y, m * mu) + ylogy(m - y, m * (1.0 - mu)));
    case 4: return 2.0 * (ylogy(y, mu) - (y - mu));
    case 5: return 2.0 * (-std::log(y / mu) + (y - mu) / mu);
    case 7: return 2.0 * (ylogy(y, mu) - (y + 1.0 / m) * std::log((1.0 + m * y) / (1.0 + m * mu)));
    default: return NAN;
    }
}

struct PerfFitTest : Fixture {
    // An instance on the performance route for the family, with `threads` workers.
    void makeRoute(uint32_t dist, uint32_t link, int32_t threads = 2, uint32_t criterion = 0,
                   double scaleFixed = qvMissing()) {
        QVADDOptions o = enginetest::defaultOptions(host, threads);
        o.distCode = dist;
        o.linkCode = link;
        o.fitRoute = 1;
        o.criterion = criterion;
        o.scaleFixed = scaleFixed;
        o.logFloor = 1e-12;
        inst = create(o);
        ASSERT_NE(inst, nullptr);
        e = inst->engine;
        ASSERT_TRUE(passtest::makeWorkPool(host, e));
        // A host that gives no optimizer settings leaves them missing: the defaults.
        qvtest::settingsMissing(e, true);
    }
    // Loads the oracle's rows: 2 parametric columns, two terms of 5 penalized columns.
    void loadFit(const OracleFit &f, bool estimated = true, double lambda = 1.0) {
        loadTwoTermFit(f, estimated, lambda);
    }
    // A sweep over penHess for a check after the route destroyed its own.
    bool makeSweepFor(int32_t K) {
        QVADDSweepRequest req{};
        req.n = K + 1;
        req.threads = 1;
        req.matrix = e->penHess;
        req.flags = reinterpret_cast<uint8_t *>(e->pivotFlags);
        req.pool = e->workPool;
        e->sweepA = matSweepCreate(&req, nullptr);
        return e->sweepA != nullptr;
    }
    std::vector<double> fitted(const OracleFit &f) const {
        std::vector<double> mu;
        for (const auto &row : f.x) {
            double eta = 0.0;
            for (size_t c = 0; c < row.size(); ++c) eta += row[c] * e->coefficients[c];
            mu.push_back(qvtest::oracleInverseLink(f.link, eta));
        }
        return mu;
    }
};

TEST_F(PerfFitTest, FitsAgreeWithMgcvPerformanceIteration) {
    for (const OracleFit &f : oracleFits()) {
        SCOPED_TRACE(::testing::Message() << "dist " << f.dist);
        makeRoute(f.dist, f.link, 2, f.criterion, f.fixed);
        if (HasFatalFailure()) return;
        loadFit(f);
        // The criterion's minimum to 1e-10 in the gradient, as magic's Newton steps find it.
        e->smoothSettings.absgconv = 1e-10;
        e->smoothSettings.gconv = 1e-12;
        const QVStatus s = qvaddFitPerformance(e);
        EXPECT_EQ(s, QV_OK);
        EXPECT_GT(e->innerResult.status, 0) << "loop status; search " << e->smoothResult.status;
        const std::vector<double> mu = fitted(f);
        // Fitted values relative to themselves, or to a tenth of the largest where the
        // Gaussian fit passes near zero.
        double top = 0.0;
        for (double v : f.fitted) top = std::max(top, std::fabs(v));
        double dev = 0.0, worst = 0.0;
        for (size_t i = 0; i < mu.size(); ++i) {
            const double m = f.dist == QVADD_DIST_BINOMIAL  ? f.trials[i]
                             : f.dist == QVADD_DIST_NEG_BIN ? f.fixed
                                                            : 1.0;
            dev += unitDeviance(f.dist, f.y[i], mu[i], m);
            worst = std::max(worst, std::fabs(mu[i] - f.fitted[i]) /
                                        std::max(std::fabs(f.fitted[i]), 0.1 * top));
        }
        EXPECT_LE(std::fabs(dev - f.deviance) / f.deviance, 1e-6) << dev << " " << f.deviance;
        EXPECT_LE(worst, 1e-4);
        EXPECT_NEAR(bases[0].edf, f.edf1, 0.01);
        EXPECT_NEAR(bases[1].edf, f.edf2, 0.01);
        destroy(inst);
        e = nullptr;
    }
}

// Without estimated smoothing parameters the Poisson model takes one inner fit (path D),
// the negative binomial the loop at fixed smoothing parameters (path F).
TEST_F(PerfFitTest, FixedSmoothingParametersTakeTheInnerFit) {
    OracleFit f;
    for (const OracleFit &g : oracleFits())
        if (g.dist == QVADD_DIST_POISSON) f = g;
    const auto ref = qvtest::readTable<double>("perf_fixed_r.txt");
    ASSERT_EQ(ref.size(), f.y.size() + 1);
    makeRoute(4, 4);
    ASSERT_FALSE(HasFatalFailure());
    loadFit(f, false);
    termRecords[0].fixedLambda = 1.0;
    termRecords[1].fixedLambda = 2.0;
    e->nSmoothEst = 0;
    // The inner fit to 1e-10 in the gradient, as far as mgcv's IRLS goes.
    e->fitSettings.absgconv = 1e-10;
    e->fitSettings.gconv = 1e-12;
    EXPECT_EQ(qvaddFitPerformance(e), QV_OK);
    EXPECT_EQ(e->nSmooth, 0);
    EXPECT_EQ(e->optimizers[QVADD_OPT_SMOOTH], nullptr) << "no smoothing search";
    const std::vector<double> mu = fitted(f);
    double dev = 0.0, worst = 0.0;
    for (size_t i = 0; i < mu.size(); ++i) {
        dev += unitDeviance(4, f.y[i], mu[i], 1.0);
        worst = std::max(worst, std::fabs(mu[i] - ref[i][0]) / ref[i][0]);
    }
    EXPECT_LE(worst, 1e-7);
    EXPECT_LE(std::fabs(dev - ref.back()[0]) / ref.back()[0], 1e-9);
}

TEST_F(PerfFitTest, NegativeBinomialWithFixedSmoothingRunsTheLoop) {
    OracleFit f;
    for (const OracleFit &g : oracleFits())
        if (g.dist == QVADD_DIST_POISSON) f = g;
    makeRoute(7, 4);
    ASSERT_FALSE(HasFatalFailure());
    loadFit(f, false);
    e->nSmoothEst = 0;
    const QVStatus s = qvaddFitPerformance(e);
    EXPECT_EQ(s, QV_OK);
    EXPECT_GE(e->innerResult.iterations, 2);
    EXPECT_GT(e->innerResult.status, 0);
    // The loop ended at its fixed point: the working model at the final coefficients gives
    // them back.
    const int32_t K = e->nCoef;
    const std::vector<double> b(e->coefficients, e->coefficients + K);
    ASSERT_EQ(qvaddRunTask(e, QVADD_TASK_CROSS_WORK_B), QV_OK);
    ASSERT_EQ(qvaddPenalizedHessian(e, K), 0);
    ASSERT_TRUE(makeSweepFor(K));
    qvaddPenalizedInverse(e, K);
    const double *v = e->workers[0].result->packed + static_cast<int64_t>(K) * (K + 1) / 2;
    for (int32_t i = 0; i < K; ++i) {
        double bi = 0.0;
        for (int32_t j = 0; j < K; ++j) {
            const int32_t r = std::max(i, j), c = std::min(i, j);
            bi += e->penHess[static_cast<int64_t>(r) * (r + 1) / 2 + c] * v[j];
        }
        EXPECT_NEAR(bi, b[i], 1e-5 * (1.0 + std::fabs(b[i]))) << i;
    }
    // Poisson rows: the shape goes to its bound 0, the Poisson limit.
    EXPECT_GE(e->coefficients[K], 0.0) << "the shape";
    EXPECT_LT(e->coefficients[K], 0.05) << "the shape";
}

// A host task runner that fails one task code, or sets the engine's waiting interrupt when it
// runs that code.
uint32_t g_failCode = 0;
bool g_interruptInstead = false;
bool g_familyOnly = false;
QVStatus failingRunner(QVADDInstance *instance, uint32_t code) {
    if (code == g_failCode && (!g_familyOnly || instance->engine->familyParmPass)) {
        if (!g_interruptInstead) return 0x86FFC8EEu;
        instance->engine->interrupted = 1;
    }
    return qvaddRunTaskLocal(instance, code);
}

int messages(QVJournal *journal, uint32_t number, int32_t severity) {
    int n = 0;
    for (const auto &r : qvhost::qvJournalRecords(journal))
        n += r.kind == qvhost::JournalRecordKind::Message && r.number == number &&
             static_cast<int32_t>(r.severity) == severity;
    return n;
}

struct PerfRouteTest : PerfFitTest {
    OracleFit poisson;
    void SetUp() override {
        PerfFitTest::SetUp();
        for (const OracleFit &f : oracleFits())
            if (f.dist == QVADD_DIST_POISSON) poisson = f;
        g_failCode = 0;
        g_interruptInstead = false;
        g_familyOnly = false;
    }
    void open() {
        makeRoute(4, 4);
        if (HasFatalFailure()) return;
        loadFit(poisson);
    }
};

TEST_F(PerfRouteTest, IterationLimitOfOne) {
    open();
    ASSERT_FALSE(HasFatalFailure());
    e->fitSettings.maxIter = 1.0;
    EXPECT_EQ(qvaddFitPerformance(e), QV_OK);
    EXPECT_EQ(e->innerResult.status, 3);
    EXPECT_EQ(e->innerResult.iterations, 1);
    EXPECT_EQ(messages(inst->journal, QVADD_MSG_PERF_NOT_CONVERGED_1, 3), 1);
}

TEST_F(PerfRouteTest, FailedWorkingPass) {
    open();
    ASSERT_FALSE(HasFatalFailure());
    g_failCode = QVADD_TASK_CROSS_WORK_B;
    inst->callbacks->qvTaskRunner = failingRunner;
    EXPECT_EQ(qvaddFitPerformance(e), 0x86FFC8EEu);
    EXPECT_EQ(e->fitStatus, 0x86FFC801u);
    EXPECT_EQ(messages(inst->journal, 0x86FFC82Au, 4), 1);
    EXPECT_EQ(e->sweepA, nullptr);
    inst->callbacks->qvTaskRunner = nullptr;
}

TEST_F(PerfRouteTest, FailedLogLikelihoodPassEndsTheLoopWithTables) {
    open();
    ASSERT_FALSE(HasFatalFailure());
    g_failCode = QVADD_TASK_OBJECTIVE;
    inst->callbacks->qvTaskRunner = failingRunner;
    (void)qvaddFitPerformance(e);
    EXPECT_EQ(e->innerResult.status, -3);
    EXPECT_EQ(e->innerResult.iterations, 1);
    EXPECT_EQ(e->fitStatus, 0u);
    EXPECT_EQ(messages(inst->journal, QVADD_MSG_FINAL_LOGLIK_FAILED, 4), 1);
    // The summary was made from the last state.
    EXPECT_GT(bases[0].edf, 0.0);
    inst->callbacks->qvTaskRunner = nullptr;
}

TEST_F(PerfRouteTest, InterruptAtTheSearch) {
    open();
    ASSERT_FALSE(HasFatalFailure());
    g_failCode = QVADD_TASK_CROSS_WORK_B;
    g_interruptInstead = true;
    inst->callbacks->qvTaskRunner = failingRunner;
    (void)qvaddFitPerformance(e);
    EXPECT_EQ(e->innerResult.status, -1);
    EXPECT_LT(e->smoothResult.status, 0);
    EXPECT_EQ(e->interruptReg, nullptr);
    EXPECT_GT(bases[0].edf, 0.0);
    inst->callbacks->qvTaskRunner = nullptr;
}

// A failing family-parameter fit resets the dispersion to 1 and warns once, at the end.
TEST_F(PerfRouteTest, FailedFamilyStepResetsTheDispersion) {
    OracleFit gamma;
    for (const OracleFit &f : oracleFits())
        if (f.dist == QVADD_DIST_GAMMA) gamma = f;
    makeRoute(5, 4);
    ASSERT_FALSE(HasFatalFailure());
    loadFit(gamma);
    g_failCode = QVADD_TASK_GRADIENT;
    g_familyOnly = true;
    inst->callbacks->qvTaskRunner = failingRunner;
    EXPECT_EQ(qvaddFitPerformance(e), QV_OK);
    EXPECT_EQ(e->coefficients[e->nCoef], 1.0);
    EXPECT_EQ(messages(inst->journal, QVADD_MSG_SCALE_RESET, 2), 1);
    EXPECT_EQ(messages(inst->journal, QVADD_MSG_POWER_RESET, 2), 0);
    inst->callbacks->qvTaskRunner = nullptr;
}

// The moment estimate of the dispersion: deviance over n - tr(X'WX P^-), which for the
// gamma family's shape parameter is stored as its reciprocal, and none when no residual
// degrees of freedom are left.
TEST_F(PerfRouteTest, MomentDispersion) {
    OracleFit gamma;
    for (const OracleFit &f : oracleFits())
        if (f.dist == QVADD_DIST_GAMMA) gamma = f;
    makeRoute(5, 4);
    ASSERT_FALSE(HasFatalFailure());
    loadFit(gamma);
    ASSERT_EQ(qvaddFitPerformance(e), QV_OK);
    const int32_t K = e->nCoef;
    ASSERT_EQ(qvaddRunTask(e, QVADD_TASK_CROSS_WORK_B), QV_OK);
    ASSERT_EQ(qvaddPenalizedHessian(e, K), 0);
    ASSERT_TRUE(makeSweepFor(K));
    qvaddPenalizedInverse(e, K);
    const double T = matPackedTraceProduct(e->workers[0].result->packed, e->penHess, K);
    double dev = 0.0;
    const std::vector<double> mu = fitted(gamma);
    for (size_t i = 0; i < mu.size(); ++i) dev += unitDeviance(5, gamma.y[i], mu[i], 1.0);
    e->scaleMethod = QVADD_SCALE_DEVIANCE;
    ASSERT_EQ(qvaddDispersion(e), 0);
    EXPECT_NEAR(e->coefficients[K], (e->nObs - T) / dev, 1e-10 * (e->nObs - T) / dev);
    const double n = e->nObs;
    e->coefficients[K] = 0.5;
    e->nObs = T;
    EXPECT_EQ(qvaddDispersion(e), -1);
    e->nObs = T - 1.0;
    EXPECT_EQ(qvaddDispersion(e), -1);
    EXPECT_EQ(e->coefficients[K], 0.5);
    e->nObs = n;
    e->scaleMethod = QVADD_SCALE_LIKELIHOOD;
    EXPECT_EQ(qvaddDispersion(e), 0) << "nothing to do";
    EXPECT_EQ(e->coefficients[K], 0.5);
    matSweepDestroy(e->sweepA);
    e->sweepA = nullptr;
}

TEST_F(PerfRouteTest, SecondRunOnTheSameInstanceGivesTheSameFit) {
    open();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(qvaddFitPerformance(e), QV_OK);
    const std::vector<double> first(e->coefficients, e->coefficients + e->nCoef);
    const std::vector<double> rho(e->rho, e->rho + 2);
    ASSERT_EQ(qvaddFitPerformance(e), QV_OK);
    for (int32_t i = 0; i < e->nCoef; ++i) EXPECT_EQ(e->coefficients[i], first[i]) << i;
    EXPECT_EQ(e->rho[0], rho[0]);
    EXPECT_EQ(e->rho[1], rho[1]);
}

// Every resource call of the route made to fail in turn: a failed run reports 2 with
// fitStatus 2, or a failing pass's status with fitStatus 0x86FFC801, and nothing is left live.
TEST_F(PerfRouteTest, FailureInjectionSweep) {
    int64_t fired = 0;
    for (int64_t n = 1; n < 400; ++n) {
        open();
        ASSERT_FALSE(HasFatalFailure());
        const int64_t before = qvHostFailures(host);
        qvHostFailAtAny(host, n);
        const QVStatus s = qvaddFitPerformance(e);
        qvHostFailAtAny(host, 0);
        const bool hit = qvHostFailures(host) > before;
        if (hit) {
            ++fired;
            if (s == QVADD_STATUS_RESOURCE) {
                EXPECT_EQ(e->fitStatus, QVADD_STATUS_RESOURCE) << n;
            } else if (s != QV_OK) {
                EXPECT_EQ(e->fitStatus, 0x86FFC801u) << n;
            }
        }
        destroy(inst);
        e = nullptr;
        EXPECT_EQ(qvHostLiveTotal(host), baseline) << "left alive after failure " << n;
        if (!hit) break;
    }
    EXPECT_GT(fired, 5);
}

} // namespace

} // namespace test_perf_fit
