// SmoothingEstimates, SmoothingTests and Covariance on hand-made basis records and engine
// fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvadd_basis.h"
#include "qvadd_instance.h"
#include "qvadd_tables.h"
#include "qvmissing.h"
#include "tests/tables/table_fixture.h"

namespace test_smoothing_tables {

namespace {

using tabletest::catalogue;
using tabletest::TableFixture;

// Returning the names in table order lets one comparison with a literal list catch a missing,
// extra or misplaced column.
std::vector<std::string> names(const QVReportTableView &v) {
    std::vector<std::string> out;
    for (const auto &c : v.columns) out.push_back(c.name);
    return out;
}

// The engine works on raw pointers into this fixture: engine->terms is t, and each term points at
// its record in b and at its name arrays. A test can therefore change b or an engine field after
// SetUp and build again, and the next table shows the change. The arrays must stay members, since
// locals of SetUp would dangle by the time a test runs.
class SmoothingTables : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        // A fatal failure in the base SetUp ends only that function, so without this check the
        // code below would go on with an engine that may not exist.
        if (HasFatalFailure()) return;
        loadReport();
        // Term 1: x, 20 knots, default dimension 10, reduced to 10 pairs. Term 2: u v, 6
        // knots at full rank.
        b[0] = QVADDSplineBasis{};
        b[0].nKnots = 20;
        b[0].nEigen = 10;
        b[0].nCols = 9;
        b[0].edf = 4.25;
        b[0].lambda = 0.125;
        b[0].penaltyValue = 3.5;
        b[0].testDf = 5;
        b[0].testStat = 12.5;
        b[0].testPValue = 0.03;
        b[1].nKnots = 6;
        // With no eigenpairs here, a rank of 6 for this term can come only from its knot count.
        b[1].nEigen = 0;
        b[1].nCols = 5;
        b[1].edf = 2.0;
        b[1].lambda = 8.0;
        b[1].penaltyValue = 0.5;
        b[1].testDf = 2;
        b[1].testStat = qvMissing(); // a skipped test is shown as stored
        b[1].testPValue = qvMissing();
        for (int i = 0; i < 2; ++i) {
            t[i].basis = &b[i];
            // Both terms share this threshold. The rank tests move nKnots around 10 and leave the
            // dimension alone.
            t[i].defaultDim = 10;
        }
        t[0].nCovariates = 1;
        t[0].names = n1;
        t[0].nameLens = l1;
        t[1].nCovariates = 2;
        t[1].names = n2;
        t[1].nameLens = l2;
        engine->terms = t;
        engine->termCount = 2;
    }
    // The snapshot has to come before the release, because the tests read the view when the table
    // is already gone. The table is released here so that each call can build a fresh one from the
    // current engine fields.
    QVReportTableView take(QVTable *table) {
        EXPECT_NE(table, nullptr);
        QVReportTableView v = qvReportSnapshot(table);
        qvaddTableRelease(engine, &table);
        return v;
    }
    QVADDSplineBasis b[2] = {};
    QVADDTerm t[2] = {};
    const char *n1[1] = {"x"};
    int32_t l1[1] = {1};
    const char *n2[2] = {"u", "vw"};
    // Lengths are passed beside the names, one per covariate; they must be changed together with
    // n1 and n2.
    int32_t l2[2] = {1, 2};
};

// The factory check comes last on purpose: it shows that both builders turned back before creating
// anything, not merely that they returned null.
TEST_F(SmoothingTables, NoneWithoutTerms) {
    engine->termCount = 0;
    EXPECT_EQ(qvaddTableSmoothingEstimates(engine), nullptr);
    EXPECT_EQ(qvaddTableSmoothingTests(engine), nullptr);
    EXPECT_EQ(engine->tableFactory, nullptr); // not even the factory is made
}

TEST_F(SmoothingTables, EstimatesAndTheRankRule) {
    const QVReportTableView v = take(qvaddTableSmoothingEstimates(engine));
    EXPECT_EQ(v.label, catalogue(QVADD_MSG_TITLE_SMOOTHING_ESTIMATES));
    EXPECT_EQ(names(v), (std::vector<std::string>{"Component", "EDF", "SParameter", "Penalty",
                                                  "NParam", "Rank", "NKnots"}));
    EXPECT_EQ(v.column("Component")->label, catalogue(QVADD_MSG_COL_COMPONENT));
    EXPECT_EQ(v.column("Rank")->label, catalogue(QVADD_MSG_COL_RANK));
    // The column is as wide as its longest entry: 12 characters for "Spline(u vw)" against 9 for
    // "Spline(x)". Row 0 is therefore read through trimmed().
    EXPECT_EQ(v.column("Component")->width, std::string("Spline(u vw)").size());
    ASSERT_EQ(v.rowCount(), 2u);
    EXPECT_EQ(v.trimmed(0, "Component"), "Spline(x)");
    EXPECT_EQ(v.trimmed(1, "Component"), "Spline(u vw)");
    EXPECT_EQ(v.number(0, "EDF"), 4.25);
    EXPECT_EQ(v.number(0, "SParameter"), 0.125);
    EXPECT_EQ(v.number(0, "Penalty"), 3.5);
    EXPECT_EQ(v.integer(0, "NParam"), 9);
    EXPECT_EQ(v.integer(0, "Rank"), 10); // 20 knots above the default 10: the kept pairs
    EXPECT_EQ(v.integer(0, "NKnots"), 20);
    EXPECT_EQ(v.integer(1, "Rank"), 6); // 6 knots within the default: the knots
    EXPECT_EQ(v.integer(1, "NParam"), 5);
    // At the default dimension exactly, the knot count.
    b[0].nKnots = 10;
    EXPECT_EQ(take(qvaddTableSmoothingEstimates(engine)).integer(0, "Rank"), 10);
    // Eleven is the first knot count above the default of 10. With nEigen at 7, the three
    // candidates 11, 10 and 7 all differ, so the expected 7 can only be the number of kept pairs.
    b[0].nKnots = 11;
    b[0].nEigen = 7;
    EXPECT_EQ(take(qvaddTableSmoothingEstimates(engine)).integer(0, "Rank"), 7);
}

// The form follows from nParms against nCoef: equal counts (12 and 12) give the chi-square
// columns, while one or two extra parameters (13 or 14 against 12) give the F columns. Names and
// labels switch together; the statistic and its p-value are the stored ones in either form.
TEST_F(SmoothingTables, ChiSquareOrFForm) {
    struct Case {
        const char *what;
        int32_t nParms, nCoef;
        const char *stat, *prob;
        uint32_t statLabel, probLabel;
    };
    const Case cases[] = {
        {"Poisson: coefficients only", 12, 12, "ChiSq", "ProbChiSq", QVADD_MSG_COL_CHISQ,
         QVADD_MSG_COL_PROB_CHISQ},
        {"normal with dispersion", 13, 12, "FValue", "ProbF", QVADD_MSG_COL_F_VALUE,
         QVADD_MSG_COL_PROB_F},
        {"Tweedie with dispersion and power", 14, 12, "FValue", "ProbF", QVADD_MSG_COL_F_VALUE,
         QVADD_MSG_COL_PROB_F},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        engine->nParms = c.nParms;
        engine->nCoef = c.nCoef;
        const QVReportTableView v = take(qvaddTableSmoothingTests(engine));
        EXPECT_EQ(v.label, catalogue(QVADD_MSG_TITLE_SMOOTHING_TESTS));
        EXPECT_EQ(names(v), (std::vector<std::string>{"Component", "EDF", "EDF2", c.stat, c.prob}));
        EXPECT_EQ(v.column(c.stat)->label, catalogue(c.statLabel));
        EXPECT_EQ(v.column(c.prob)->label, catalogue(c.probLabel));
        ASSERT_EQ(v.rowCount(), 2u);
        // EDF2 is filled from testDf, which is 5 here, and not from edf, which is 4.25.
        EXPECT_EQ(v.number(0, "EDF2"), 5);
        EXPECT_EQ(v.number(0, c.stat), 12.5);
        EXPECT_EQ(v.number(0, c.prob), 0.03);
        EXPECT_TRUE(qvIsMissing(v.number(1, c.stat)));
        EXPECT_TRUE(qvIsMissing(v.number(1, c.prob)));
    }
}

TEST_F(SmoothingTables, CovarianceZeroAtAliasedColumnsSymmetricElsewhere) {
    // Kept columns 0, 2, 3 of four; their covariance packed by rows.
    double cov[6] = {4.0, 0.5, 9.0, -1.0, 2.0, 16.0};
    // One character per design column: '0' at index 1 marks the aliased column, and the three '1'
    // entries give the order in which the packed rows are used.
    char mask[] = "1011";
    // This counts the aliased column too, so the table is 4 by 4 although cov holds just the 3 * 4
    // / 2 = 6 entries of the kept columns.
    engine->nCols = 4;
    // The inputs are set one at a time so that each null result has a single cause.
    EXPECT_EQ(qvaddTableCovariance(engine), nullptr); // no covariance yet
    engine->covariance = cov;
    EXPECT_EQ(qvaddTableCovariance(engine), nullptr); // no mask yet
    engine->colMask = mask;
    const QVReportTableView v = take(qvaddTableCovariance(engine));
    EXPECT_EQ(v.label, catalogue(QVADD_MSG_TITLE_COVARIANCE));
    EXPECT_EQ(names(v), (std::vector<std::string>{"_Col1", "_Col2", "_Col3", "_Col4"}));
    ASSERT_EQ(v.rowCount(), 4u);
    // Table position (3, 2) is kept position (2, 1), packed at 2 * 3 / 2 + 1 = 4, which is 2.0.
    // Row 1 and column 1 stay zero, the diagonal included.
    const double want[4][4] = {
        {4.0, 0, 0.5, -1.0}, {0, 0, 0, 0}, {0.5, 0, 9.0, 2.0}, {-1.0, 0, 2.0, 16.0}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(v.number(i, "_Col" + std::to_string(j + 1)), want[i][j]) << i << "," << j;
}

TEST_F(SmoothingTables, FailedColumnLeavesNoTable) {
    // The estimates table has seven columns, so failing at the fourth stops the builder with a
    // table already partly made.
    failColumnAt(4);
    EXPECT_EQ(qvaddTableSmoothingEstimates(engine), nullptr);
    // The caller got null and has nothing to release, so the builder itself must have dropped the
    // partial table.
    EXPECT_EQ(liveTables(), 0);
}

} // namespace

} // namespace test_smoothing_tables
