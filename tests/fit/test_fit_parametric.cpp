// Parametric fits run end to end through the reference host.
#include <cmath>
#include <map>
#include <string>

#include "../common/ref_table.h"
#include "fit_fixture.h"
#include "fit_oracle.h"
#include "qvadd_fit.h"
#include "qvadd_tables.h"
#include "qvmissing.h"

namespace test_fit_parametric {

using namespace fittest;

namespace {

using ParametricFit = FitFixture;

QVRefTable line() {
    QVRefTable t;
    t.addNumbers("y", {1.1, 1.9, 3.2, 3.9, 5.1, 6.2, 6.8, 8.1});
    t.addNumbers("x", {1, 2, 3, 4, 5, 6, 7, 8});
    return t;
}

QVRefModelSpec lineSpec() {
    QVRefModelSpec s;
    s.response = "y";
    s.effects = {"x"};
    return s;
}

TEST_F(ParametricFit, NoUsableObservationFailsBeforeTheOptimizer) {
    // Poisson rejects negative responses: task 16 removes every row.
    configure(4, 4);
    QVRefTable t;
    t.addNumbers("y", {-1, -2, -3, -1});
    t.addNumbers("x", {1, 2, 3, 4});
    ASSERT_TRUE(open(t, lineSpec()));
    EXPECT_EQ(run(), 2u);
    EXPECT_EQ(enginetest::errorMessages(inst->journal, QVADD_MSG_NO_USABLE_OBS), 1);
    // Its text says why, not just its number.
    bool said = false;
    for (const auto &r : qvhost::qvJournalRecords(inst->journal))
        if (r.kind == qvhost::JournalRecordKind::Message && r.number == QVADD_MSG_NO_USABLE_OBS)
            said = qvhost::toUtf8(r.text).find("No usable observation") != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_EQ(e->innerResult.objCalls, 0) << "the optimizer did not run";
    EXPECT_EQ(table(QVADD_RESULT_CONVERGENCE), nullptr);
    const QVReportTableView *fs = table(QVADD_RESULT_FIT_STATISTICS);
    ASSERT_NE(fs, nullptr);
    for (size_t r = 0; r < fs->rowCount(); ++r) {
        const double v = fs->number(r, "Value");
        EXPECT_TRUE(!std::isnan(v) || qvIsMissing(v)) << "row " << r << " shows NaN";
    }
}

TEST_F(ParametricFit, RouteWithoutSplineBasisIsParametric) {
    configure(1, 1);
    ASSERT_TRUE(open(line(), lineSpec()));
    ASSERT_EQ(run(), 0u);
    // Terms whose basis dimension is 0 leave no active spline term: route 1 for any fitRoute.
    for (uint32_t route : {0u, 1u}) {
        e->fitRoute = route;
        e->termCount = 1;
        e->nTermsActive = 0;
        e->innerResult.objCalls = 0;
        EXPECT_EQ(qvaddFit(e), 0u) << route;
        EXPECT_GT(e->innerResult.objCalls, 0) << route;
        e->nTermsActive = 1;
        if (route == 0) {
            // The outer route refuses it too, without a fit status (no final pass failed).
            EXPECT_EQ(qvaddFit(e), QVADD_STATUS_RESOURCE) << "the outer route";
            EXPECT_EQ(e->fitStatus, 0u);
        } else {
            // The performance route refuses a term count without term records.
            EXPECT_EQ(qvaddFit(e), QVADD_STATUS_RESOURCE) << "the performance route";
            EXPECT_EQ(e->fitStatus, QVADD_STATUS_RESOURCE);
            e->fitStatus = 0;
        }
    }
    e->termCount = 0;
    e->nTermsActive = 0;
}

// The family-parameter row of the statistics step on a small fixture.
TEST(FamilyRow, Cases) {
    QVOptimizerHessianSettings hs{};
    char flags[] = "10";
    hs.flags = flags;
    hs.flagsValid = 1;
    QVOptimizer o{};
    o.hessianSettings = &hs;
    struct Case {
        const char *what;
        double v;
        int32_t i;
        bool valid;
        double se, df; // se missing: the standard missing value
    };
    const double m = qvMissing();
    const Case cases[] = {
        {"valid with positive variance", 0.25, 0, true, 0.5, 1},
        {"flagged '0' with zero variance", 0.0, 1, true, m, 0},
        {"flagged '0' with positive variance but invalid", 0.25, 1, false, 0.0, 0},
        {"free with zero variance", 0.0, 0, true, 0.0, 0},
        {"a negative dispersion with positive variance", 0.25, 0, false, 0.0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        double se = 7, df = 7;
        qvaddFamilyRow(&o, c.v, c.i, c.valid, &se, &df);
        if (qvIsMissing(c.se))
            EXPECT_TRUE(qvIsMissing(se));
        else
            EXPECT_EQ(se, c.se);
        EXPECT_EQ(df, c.df);
    }
    hs.flagsValid = 0; // flags of an older request say nothing
    double se = 7, df = 7;
    qvaddFamilyRow(&o, 0.0, 1, true, &se, &df);
    EXPECT_EQ(se, 0.0);
}

// AICC where n - 1 - k is not above 1: the penalty 2k(k + 2) of n = k + 2. The normal model
// with a slope has k = 3; its log-likelihood is -n/2 (log(2 pi RSS/n) + 1).
TEST_F(ParametricFit, AiccAtSmallN) {
    for (int n : {5, 4}) {
        SCOPED_TRACE(n);
        std::vector<double> x, y;
        for (int i = 0; i < n; ++i) {
            x.push_back(i);
            y.push_back(1.0 + 0.5 * i + (i % 2 ? 0.3 : -0.2));
        }
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int i = 0; i < n; ++i) {
            sx += x[i];
            sy += y[i];
            sxx += x[i] * x[i];
            sxy += x[i] * y[i];
        }
        const double b1 = (n * sxy - sx * sy) / (n * sxx - sx * sx), b0 = (sy - b1 * sx) / n;
        double rss = 0;
        for (int i = 0; i < n; ++i) rss += (y[i] - b0 - b1 * x[i]) * (y[i] - b0 - b1 * x[i]);
        const double LL = -0.5 * n * (std::log(2 * M_PI * rss / n) + 1);
        QVRefTable t;
        t.addNumbers("y", y).addNumbers("x", x);
        configure(1, 1);
        ASSERT_TRUE(open(t, lineSpec()));
        ASSERT_EQ(run(), 0u);
        const double k = 3;
        EXPECT_EQ(e->edfTotal, k);
        EXPECT_PRED3(relNear, e->penLogLik, LL, 1e-8);
        EXPECT_NEAR(e->aicc, -2 * e->penLogLik + 2 * k * (k + 2), 1e-12 * std::fabs(e->aicc));
        EXPECT_EQ(e->residualDf, n - k);
        close();
    }
}

// Every resource call of a run made to fail in turn: the run ends with a status (0 when only
// something it can go without failed, else 2), the engine keeps no dangling state, and
// nothing is left alive once the instance is gone.
TEST_F(ParametricFit, FailureSweep) {
    const Oracle::Fit &fit = oracle().fits.at("gamma");
    const QVRefTable t = oracle().sets.at(fit.set).table();
    const QVRefModelSpec s = specFor(fit.set);
    configure(fit.dist, fit.link);
    ASSERT_TRUE(open(t, s));
    tighten();
    const int64_t before = qvHostCallsTotal(host);
    ASSERT_EQ(run(), 0u);
    const int64_t calls = qvHostCallsTotal(host) - before;
    close();
    ASSERT_GT(calls, 0);
    int failedRuns = 0, afterTables = 0;
    for (int64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        configure(fit.dist, fit.link);
        ASSERT_TRUE(open(t, s));
        tighten();
        qvHostFailAtAny(host, n);
        const int64_t fired = qvHostFailures(host);
        const QVStatus st = run();
        qvHostFailAtAny(host, 0);
        const bool hit = qvHostFailures(host) > fired;
        EXPECT_TRUE(st == 0u || st == 2u) << std::hex << st;
        if (st != 0) {
            ++failedRuns;
            EXPECT_TRUE(hit);
        }
        if (st == 0 && e->innerResult.status >= 1 && e->innerResult.status <= 9) {
            // A run that converged all the same: its estimates are R's.
            for (int32_t j = 0; j < fit.nParms; ++j)
                EXPECT_PRED3(relNear, e->coefficients[j], fit.est[j], 1e-6) << j;
        }
        // A failure after the optimizer run (the covariance) still handed the tables over.
        if (st == 2 && table(QVADD_RESULT_CONVERGENCE)) ++afterTables;
        close();
    }
    EXPECT_GT(failedRuns, 0);
    EXPECT_GT(afterTables, 0);
}

} // namespace

} // namespace test_fit_parametric
