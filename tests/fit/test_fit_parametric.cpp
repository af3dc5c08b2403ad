// Parametric fits run end to end through the reference host.
#include <cmath>

#include "fit_fixture.h"
#include "qvadd_fit.h"
#include "qvadd_tables.h"
#include "qvmissing.h"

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
        EXPECT_EQ(qvaddFit(e), QVADD_STATUS_NOT_BUILT) << "the smooth routes " << route;
    }
    e->termCount = 0;
    e->nTermsActive = 0;
}

} // namespace
