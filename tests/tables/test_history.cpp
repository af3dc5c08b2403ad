// Iteration histories: the columns each kind of fit gets, the rows in column order, missing
// gradients, the performance column, and the retry after a failed column add.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvadd_tables.h"
#include "qvmissing.h"
#include "tests/tables/table_fixture.h"

namespace test_history {

namespace {

using tabletest::catalogue;
using tabletest::TableFixture;

// The text of this message serves as a column name as well as a label, so the tests look the
// column up through catalogue.
constexpr uint32_t kDispersion = QVADD_MSG_DISPERSION;
constexpr uint32_t kPower = QVADD_MSG_POWER;

// Keeps the column order, so comparing the result with a list checks names, count and order at
// once.
std::vector<std::string> names(const QVReportTableView &v) {
    std::vector<std::string> out;
    for (const auto &c : v.columns) out.push_back(c.name);
    return out;
}

// Sets up an engine that is allowed to make histories and holds the parameter and gradient arrays
// it points to.
class History : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so this one has to
        // stop by itself before it uses the engine.
        if (HasFatalFailure()) return;
        loadReport();
        // The bit that allows history tables; without it the builders leave the fields null, as
        // the last test shows.
        engine->flags = 0x80;
        // A missing value means that the dispersion is not fixed.
        engine->scaleFixed = qvMissing();
    }
    // A fit with nCoef coefficients, nOptParms optimized parameters and the given values.
    void fit(int32_t nCoef, int64_t nOptParms, std::vector<double> parms,
             std::vector<double> grad) {
        engine->nCoef = nCoef;
        engine->nOptParms = nOptParms;
        // The engine gets bare pointers, so the values are kept in fixture members that live as
        // long as the test.
        coef = std::move(parms);
        gradient = std::move(grad);
        // Taken after the moves above, because a move assignment can replace the vector's storage.
        // A later fit call makes the earlier pointers stale in the same way, and so sets them
        // anew.
        engine->coefficients = coef.data();
        // An empty list must become a real null, the sign for "no gradient"; data() of an empty
        // vector need not be null.
        engine->optGradient = gradient.empty() ? nullptr : gradient.data();
    }
    // Takes a new snapshot on each call, so call it after the rows of interest have been written.
    QVReportTableView lik() const { return qvReportSnapshot(engine->likHist); }
    std::vector<double> coef, gradient;
};

TEST_F(History, LikelihoodColumnsByKindOfFit) {
    const std::string disp = catalogue(kDispersion);
    const std::string power = catalogue(kPower);
    const std::vector<std::string> head = {"Iteration", "Evaluations", "Objective", "ObjChange",
                                           "MaxGradient"};
    struct Case {
        const char *what;
        int32_t nCoef;
        int64_t nOptParms;
        uint8_t hasScale;
        bool scaleFixed;
        uint8_t estPower;
        std::vector<std::string> tail;
    };
    // The tail follows from the counts. With 2 coefficients and 4 optimized parameters, the two
    // extra ones are dispersion and power. With 3 and 3 there is no room for a dispersion, so the
    // column is absent although hasScale is 1 and nothing is fixed. Each value column has a
    // gradient column, in the same order.
    const Case cases[] = {
        {"normal parametric fit: K = nOptParms - 1 and the dispersion",
         3,
         4,
         1,
         false,
         0,
         {"Parm1", "Parm2", "Parm3", disp, "Gradient1", "Gradient2", "Gradient3",
          "DispersionGradient"}},
        {"Tweedie with dispersion and power",
         2,
         4,
         1,
         false,
         1,
         {"Parm1", "Parm2", disp, power, "Gradient1", "Gradient2", "DispersionGradient",
          "PowerGradient"}},
        {"smooth-route inner fit of a normal model: coefficients only",
         3,
         3,
         1,
         false,
         0,
         {"Parm1", "Parm2", "Parm3", "Gradient1", "Gradient2", "Gradient3"}},
        {"fixed dispersion", 2, 2, 1, true, 0, {"Parm1", "Parm2", "Gradient1", "Gradient2"}},
        {"Poisson", 1, 1, 0, false, 0, {"Parm1", "Gradient1"}},
        {"Tweedie power alone (fixed dispersion)",
         1,
         2,
         1,
         true,
         1,
         {"Parm1", power, "Gradient1", "PowerGradient"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An existing table is kept and not made again, so without this release each later case
        // would see the columns of the first.
        qvaddTableRelease(engine, &engine->likHist);
        engine->hasScale = c.hasScale;
        // Any value that is not missing marks the dispersion as fixed; the number itself does not
        // show in the columns.
        engine->scaleFixed = c.scaleFixed ? 2.0 : qvMissing();
        engine->tweedieEstPower = c.estPower;
        // The gradient is null here, yet the gradient columns are expected: the layout depends on
        // the counts, not on whether a gradient is at hand.
        fit(c.nCoef, c.nOptParms, std::vector<double>(c.nOptParms, 0.0), {});
        qvaddTableLikelihoodHist(engine);
        ASSERT_NE(engine->likHist, nullptr);
        std::vector<std::string> want = head;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        const QVReportTableView v = lik();
        EXPECT_EQ(names(v), want);
        EXPECT_EQ(v.label, catalogue(0x86FFC832u));
        // Generated and message-named columns carry their name as label.
        for (const auto &col : v.columns)
            if (col.name.rfind("Parm", 0) == 0 || col.name == disp || col.name == power) {
                EXPECT_EQ(col.label, col.name);
            }
        EXPECT_EQ(v.column("Iteration")->label, catalogue(0x86FFC883u));
        EXPECT_EQ(v.column("Iteration")->type, uint32_t{QV_COL_INTEGER});
    }
}

TEST_F(History, TweedieRowShowsDispersionThenPowerEachWithItsGradient) {
    engine->hasScale = 1;
    engine->tweedieEstPower = 1;
    // Coefficients come first, then dispersion, then power, and the gradient has the same layout.
    // So 2.25 and 0.03 belong to the dispersion, 1.6 and 0.04 to the power. All values differ, so
    // a swapped cell shows up.
    fit(2, 4, {0.5, -1.5, 2.25, 1.6}, {0.01, 0.02, 0.03, 0.04});
    engine->iterCount = 7;
    engine->optEvalCount = 0;
    engine->optObjective = 123.5;
    engine->optObjChange = -0.25;
    engine->optMaxGrad = 0.04;
    qvaddTableLikelihoodHist(engine);
    // The row goes into the table made by the call before it; with no table this call does
    // nothing.
    qvaddTableLikelihoodHistRow(engine);
    const QVReportTableView v = lik();
    ASSERT_EQ(v.rowCount(), 1u);
    EXPECT_EQ(v.integer(0, "Iteration"), 7);
    // A count of zero is written as 0, not as a missing value.
    EXPECT_EQ(v.integer(0, "Evaluations"), 0);
    EXPECT_EQ(v.number(0, "Objective"), 123.5);
    EXPECT_EQ(v.number(0, "ObjChange"), -0.25);
    EXPECT_EQ(v.number(0, "MaxGradient"), 0.04);
    EXPECT_EQ(v.number(0, "Parm1"), 0.5);
    EXPECT_EQ(v.number(0, "Parm2"), -1.5);
    EXPECT_EQ(v.number(0, catalogue(kDispersion)), 2.25);
    EXPECT_EQ(v.number(0, catalogue(kPower)), 1.6);
    EXPECT_EQ(v.number(0, "Gradient1"), 0.01);
    EXPECT_EQ(v.number(0, "Gradient2"), 0.02);
    EXPECT_EQ(v.number(0, "DispersionGradient"), 0.03);
    EXPECT_EQ(v.number(0, "PowerGradient"), 0.04);
}

// Without a gradient the parameter cells are still filled and each gradient cell is missing, the
// one for the dispersion included.
TEST_F(History, NullGradientGivesMissingCells) {
    engine->hasScale = 1;
    fit(2, 3, {1.0, 2.0, 3.0}, {});
    engine->optObjChange = qvMissing();
    qvaddTableLikelihoodHist(engine);
    qvaddTableLikelihoodHistRow(engine);
    const QVReportTableView v = lik();
    ASSERT_EQ(v.rowCount(), 1u);
    EXPECT_EQ(v.number(0, catalogue(kDispersion)), 3.0);
    for (const char *g : {"Gradient1", "Gradient2", "DispersionGradient"})
        EXPECT_TRUE(qvIsMissing(v.number(0, g))) << g;
    EXPECT_TRUE(qvIsMissing(v.number(0, "ObjChange")));
}

TEST_F(History, SmoothingHistWithAndWithoutPerfIteration) {
    std::vector<double> rho = {0.5, -2.0}, grad = {1e-3, -2e-3};
    engine->nSmooth = 2;
    engine->smoothParms = rho.data();
    engine->smoothGradient = grad.data();
    engine->iterCount = 4;
    engine->smoothIter = 2;
    engine->smoothEvalCount = 5;
    engine->smoothObjective = 1.25;
    engine->smoothObjChange = -0.5;
    engine->smoothMaxGrad = 2e-3;
    // Both layouts run on the same engine values, so the only expected difference is the leading
    // PerfIteration column.
    for (uint8_t perf : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(perf ? "performance" : "outer");
        qvaddTableRelease(engine, &engine->smoothHist);
        qvaddTableSmoothingHist(engine, perf);
        qvaddTableSmoothingHistRow(engine, perf);
        // The second row is written without a gradient right after one that had it. The gradient
        // cells must be set to missing explicitly, since a row buffer keeps its contents and the
        // old -2e-3 would otherwise appear again in Gradient2.
        engine->smoothGradient = nullptr;
        qvaddTableSmoothingHistRow(engine, perf);
        // Put back for the second pass of the loop, whose first row needs a gradient.
        engine->smoothGradient = grad.data();
        const QVReportTableView v = qvReportSnapshot(engine->smoothHist);
        std::vector<std::string> want = {"Iteration", "Evaluations", "Objective",
                                         "ObjChange", "MaxGradient", "Parm1",
                                         "Parm2",     "Gradient1",   "Gradient2"};
        if (perf) want.insert(want.begin(), "PerfIteration");
        EXPECT_EQ(names(v), want);
        EXPECT_EQ(v.label, catalogue(0x86FFC833u));
        ASSERT_EQ(v.rowCount(), 2u);
        if (perf) {
            // With the performance column on, iterCount (4) goes there, while Iteration shows
            // smoothIter (2) in both layouts.
            EXPECT_EQ(v.integer(0, "PerfIteration"), 4);
            EXPECT_EQ(v.column("PerfIteration")->label, catalogue(QVADD_MSG_ROUTE_PERFORMANCE));
        }
        EXPECT_EQ(v.integer(0, "Iteration"), 2);
        EXPECT_EQ(v.integer(0, "Evaluations"), 5);
        EXPECT_EQ(v.number(0, "Objective"), 1.25);
        EXPECT_EQ(v.number(0, "Parm2"), -2.0);
        EXPECT_EQ(v.number(0, "Gradient1"), 1e-3);
        EXPECT_TRUE(qvIsMissing(v.number(1, "Gradient2")));
        EXPECT_EQ(v.number(1, "Parm1"), 0.5);
    }
}

TEST_F(History, FailedColumnLeavesFieldNullAndTheNextCallRetries) {
    engine->hasScale = 1;
    fit(2, 3, {1.0, 2.0, 3.0}, {0.1, 0.2, 0.3});
    // The first five columns are the fixed ones and Parm1 is the sixth, so the seventh add is
    // Parm2 and the failure hits a table that is already half built.
    failColumnAt(7); // "Parm2"
    qvaddTableLikelihoodHist(engine);
    EXPECT_EQ(engine->likHist, nullptr);
    EXPECT_EQ(liveTables(), 0);
    qvaddTableLikelihoodHistRow(engine); // nothing to write to
    // The arranged failure happens once. Because the field is null again, this call starts from
    // the beginning and succeeds.
    qvaddTableLikelihoodHist(engine);
    ASSERT_NE(engine->likHist, nullptr);
    qvaddTableLikelihoodHistRow(engine);
    // One row only: the row call made while there was no table left nothing behind.
    EXPECT_EQ(lik().rowCount(), 1u);
    EXPECT_EQ(liveTables(), 1);

    engine->nSmooth = 1;
    // Arms a new failure, this time on the very first column, which is PerfIteration in the
    // performance layout.
    failColumnAt(1);
    qvaddTableSmoothingHist(engine, 1);
    EXPECT_EQ(engine->smoothHist, nullptr);
    qvaddTableSmoothingHist(engine, 1);
    EXPECT_NE(engine->smoothHist, nullptr);
}

TEST_F(History, OnlyWithTheHistoryFlagAndTablesOnAndOnce) {
    fit(1, 1, {1.0}, {0.0});
    engine->flags = 0;
    qvaddTableLikelihoodHist(engine);
    qvaddTableSmoothingHist(engine, 0);
    EXPECT_EQ(engine->likHist, nullptr);
    EXPECT_EQ(engine->smoothHist, nullptr);
    engine->flags = 0x80;
    // The history bit is set again here, so noTables alone must be what stops the table.
    engine->noTables = 1;
    qvaddTableLikelihoodHist(engine);
    EXPECT_EQ(engine->likHist, nullptr);
    engine->noTables = 0;
    qvaddTableLikelihoodHist(engine);
    QVTable *first = engine->likHist;
    ASSERT_NE(first, nullptr);
    qvaddTableLikelihoodHist(engine); // a kept table is not made again
    // The same pointer together with a live count of 1 shows that no second table was made,
    // neither stored nor leaked.
    EXPECT_EQ(engine->likHist, first);
    EXPECT_EQ(liveTables(), 1);
}

} // namespace

} // namespace test_history
