// Spline tables of one term on a hand-made basis: four knots in one covariate, three kept
// eigenpairs (from R's eigen), and the hand-over the term's flags select.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "qvadd_basis.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_tables.h"
#include "qvmissing.h"
#include "tests/common/ref_table.h"
#include "tests/tables/table_fixture.h"

namespace test_spline_tables {

namespace {

using tabletest::catalogue;
using tabletest::TableFixture;

// What one call of the host callback delivered. The name is held as its own string because the
// table is released after the hand-over, before the test looks at the record.
struct Received {
    int32_t code;
    bool table;
    std::string name;
};
// The callback is a plain function with no access to the fixture, so its records go into a global.
// It outlives a single test and must be cleared before each hand-over that is to be counted.
std::vector<Received> gReceived;
// A null object is a legal delivery and is recorded with table false and an empty name; taking its
// snapshot is avoided by the test on t.
QVStatus receive(QVADDInstance *, int32_t code, void *object, QVADDEngine *) {
    const auto *t = static_cast<QVTable *>(object);
    gReceived.push_back({code, t != nullptr, t ? qvReportSnapshot(t).name : std::string()});
    return 0;
}

// SetUp fills the arrays from the reference file, then hangs them on basis, basis on term, and the
// callback record on instance. The builders receive term directly, so a test varies a setting by
// assigning to term and calling the builder again.
class SplineTables : public TableFixture {
protected:
    // These size the member arrays and must agree with the indices in the reference file, which
    // are used unchecked.
    static constexpr int n = 4, k = 3;

    void SetUp() override {
        TableFixture::SetUp();
        if (HasFatalFailure()) return;
        loadReport();
        gReceived.clear();
        callbacks.qvResultReceive = receive;
        instance->callbacks = &callbacks;
        // The first field of a row says what it holds: 1 a radial entry (i, j, value), 2 an
        // eigenvalue (i, value), 3 an eigenvector entry (vector, position, value), 4 an entry of
        // the expected rank 3 matrix.
        for (const auto &r : qvtest::readTable("tables_penalty.txt")) {
            const int kind = static_cast<int>(r[0]);
            const int i = static_cast<int>(r[1]);
            if (kind == 1) radial[i][static_cast<int>(r[2])] = r[3];
            if (kind == 2) values[i] = r[2];
            // Eigenvectors lie one after another, n values each: vector 1, position 2 goes to
            // index 1 * 4 + 2 = 6.
            if (kind == 3) vectors[i * n + static_cast<int>(r[2])] = r[3];
            if (kind == 4) rankK[i][static_cast<int>(r[2])] = r[3];
        }
        // Packs the lower triangle by rows, 10 values for n = 4; entry (2, 1) lands at 2 * 3 / 2 +
        // 1 = 4. The full square in radial is kept as the expected result.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) packedE[i * (i + 1) / 2 + j] = radial[i][j];
        basis.nKnots = n;
        basis.knots = knots;
        basis.nNull = 1;
        basis.nEigen = k;
        // Two columns remain when the one null-space dimension is taken from the three pairs,
        // which is also the order of the packed matrix in used.
        basis.nCols = k - 1;
        basis.radialPacked = packedE;
        basis.eigenValues = values;
        basis.eigenVectors = vectors;
        basis.usedPenalty = used;
        term.nCovariates = 1;
        // Below the four knots, so the default setup is the reduced-rank one.
        term.basisDim = 3;
        term.defaultDim = 10;
        term.penaltyOrder = 2;
        term.maxKnots = 500;
        // A missing value stands for a setting that was not given; the details table then has no
        // row for it.
        term.fixedLambda = qvMissing();
        term.startLambda = qvMissing();
        term.lowerLambda = qvMissing();
        term.upperLambda = qvMissing();
        term.names = names;
        term.nameLens = lens;
        term.basis = &basis;
    }
    QVReportTableView take(QVTable *t) {
        EXPECT_NE(t, nullptr);
        QVReportTableView v = qvReportSnapshot(t);
        qvaddTableRelease(engine, &t);
        return v;
    }

    QVADDHostCallbacks callbacks{};
    double knots[n] = {0, 1, 2.5, 4};
    double radial[n][n] = {}, rankK[n][n] = {};
    double packedE[n * (n + 1) / 2] = {};
    double values[k] = {}, vectors[k * n] = {};
    // Packed by rows: 2.0 and 3.0 are the diagonal, -0.5 the single off-diagonal value.
    double used[3] = {2.0, -0.5, 3.0}; // order k - M = 2
    // The second name is unused while nCovariates is 1; the knots test reaches it by raising the
    // count on a copy of term.
    const char *names[2] = {"x", "z"};
    int32_t lens[2] = {1, 1};
    QVADDSplineBasis basis{};
    QVADDTerm term{};
};

// Optional rows depend on the value. The basis dimension is shown from 0 upwards and left out at
// -1; a lower bound of 0 or -1 and an upper bound of DBL_MAX or missing leave their rows out; the
// fixed and starting values drop out when missing. The other four rows appear in every case, and
// the remaining ones keep their relative order.
TEST_F(SplineTables, DetailsRowsFollowTheSettings) {
    struct Case {
        const char *what;
        double fixed, lower, upper, start;
        int32_t basisDim;
        std::vector<uint32_t> rows;
        std::vector<double> values;
    };
    const double miss = qvMissing();
    const Case cases[] = {
        {"every setting",
         0.5,
         0.1,
         100,
         1.0,
         3,
         {QVADD_MSG_ROW_N_VARIABLES, QVADD_MSG_ROW_BASIS_DIM, QVADD_MSG_ROW_FIXED_LAMBDA,
          QVADD_MSG_ROW_LAMBDA_LOWER, QVADD_MSG_ROW_LAMBDA_UPPER, QVADD_MSG_ROW_LAMBDA_START,
          QVADD_MSG_ROW_DEFAULT_DIM, QVADD_MSG_ROW_PENALTY_ORDER, QVADD_MSG_ROW_MAX_KNOTS},
         {1, 3, 0.5, 0.1, 100, 1.0, 10, 2, 500}},
        {"missing settings, bounds 0 and DBL_MAX, negative dimension",
         miss,
         0.0,
         DBL_MAX,
         miss,
         -1,
         {QVADD_MSG_ROW_N_VARIABLES, QVADD_MSG_ROW_DEFAULT_DIM, QVADD_MSG_ROW_PENALTY_ORDER,
          QVADD_MSG_ROW_MAX_KNOTS},
         {1, 10, 2, 500}},
        {"negative lower bound, dimension 0",
         miss,
         -1.0,
         miss,
         2.0,
         0,
         {QVADD_MSG_ROW_N_VARIABLES, QVADD_MSG_ROW_BASIS_DIM, QVADD_MSG_ROW_LAMBDA_START,
          QVADD_MSG_ROW_DEFAULT_DIM, QVADD_MSG_ROW_PENALTY_ORDER, QVADD_MSG_ROW_MAX_KNOTS},
         {1, 0, 2.0, 10, 2, 500}},
    };
    // The description column is sized for the longest of the nine possible texts, not for the rows
    // present, so one expected width serves all three cases.
    size_t width = 0;
    for (uint32_t m :
         {QVADD_MSG_ROW_N_VARIABLES, QVADD_MSG_ROW_BASIS_DIM, QVADD_MSG_ROW_FIXED_LAMBDA,
          QVADD_MSG_ROW_LAMBDA_LOWER, QVADD_MSG_ROW_LAMBDA_UPPER, QVADD_MSG_ROW_LAMBDA_START,
          QVADD_MSG_ROW_DEFAULT_DIM, QVADD_MSG_ROW_PENALTY_ORDER, QVADD_MSG_ROW_MAX_KNOTS})
        width = std::max(width, catalogue(m).size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        term.fixedLambda = c.fixed;
        term.lowerLambda = c.lower;
        term.upperLambda = c.upper;
        term.startLambda = c.start;
        term.basisDim = c.basisDim;
        const QVReportTableView v = take(qvaddTableSplineDetails(engine, &term));
        EXPECT_EQ(v.label, "Spline Details for x");
        ASSERT_EQ(v.columns.size(), 2u);
        EXPECT_EQ(v.columns[0].name, "Description");
        EXPECT_FALSE(v.columns[0].hasLabel);
        EXPECT_EQ(v.columns[0].width, width);
        EXPECT_EQ(v.columns[1].name, "Value");
        // The count must be fatal on mismatch, since the loop below indexes rows by the expected
        // list.
        ASSERT_EQ(v.rowCount(), c.rows.size());
        for (size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(v.trimmed(i, "Description"), catalogue(c.rows[i]));
            EXPECT_EQ(v.number(i, "Value"), c.values[i]);
        }
    }
}

TEST_F(SplineTables, KnotsColumnsAndLabels) {
    QVReportTableView v = take(qvaddTableSplineKnots(engine, &term));
    EXPECT_EQ(v.label, "Spline Knots for x");
    ASSERT_EQ(v.columns.size(), 2u);
    EXPECT_EQ(v.columns[0].name, "KnotNumber");
    EXPECT_EQ(v.columns[0].label, catalogue(QVADD_MSG_COL_KNOT_NUMBER));
    EXPECT_EQ(v.columns[1].name, "x");
    EXPECT_EQ(v.columns[1].label, "x");
    ASSERT_EQ(v.rowCount(), 4u);
    for (int j = 0; j < n; ++j) {
        EXPECT_EQ(v.number(j, "KnotNumber"), j + 1);
        EXPECT_EQ(v.number(j, "x"), knots[j]);
    }
    // Two covariates: knot by knot, coordinates in covariate order.
    QVADDSplineBasis b2{};
    // Coordinates are interleaved by knot: (0.5, -1) is the first and (1.5, 2) the second, so the
    // second knot starts at index 2.
    double k2[] = {0.5, -1, 1.5, 2};
    b2.nKnots = 2;
    b2.knots = k2;
    // The copy shares the name and length arrays with term; just the covariate count and the basis
    // are replaced.
    QVADDTerm t2 = term;
    t2.nCovariates = 2;
    t2.basis = &b2;
    v = take(qvaddTableSplineKnots(engine, &t2));
    EXPECT_EQ(v.label, "Spline Knots for x z");
    ASSERT_EQ(v.columns.size(), 3u);
    EXPECT_EQ(v.columns[2].name, "z");
    EXPECT_EQ(v.columns[2].label, "z");
    ASSERT_EQ(v.rowCount(), 2u);
    EXPECT_EQ(v.number(1, "KnotNumber"), 2);
    EXPECT_EQ(v.number(1, "x"), 1.5);
    EXPECT_EQ(v.number(1, "z"), 2);
}

// A non-negative basisDim decides, otherwise defaultDim does, and the result is compared with the
// knot count 4. From 4 upwards the table shows the stored radial matrix; at 3 it is rebuilt from
// the three eigenpairs. The basis holds those pairs in every case, so their presence alone must
// not select the reconstruction.
TEST_F(SplineTables, PenaltyFullRankIsEAndReducedRankIsTheReconstruction) {
    struct Case {
        const char *what;
        int32_t basisDim, defaultDim;
        bool reduced;
    };
    const Case cases[] = {{"dimension = n", 4, 10, false},
                          {"dimension above n", 9, 10, false},
                          {"default dimension above n", -1, 10, false},
                          {"dimension 3 < n", 3, 10, true},
                          {"default dimension 3 < n", -1, 3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        term.basisDim = c.basisDim;
        term.defaultDim = c.defaultDim;
        const QVReportTableView v = take(qvaddTableSplinePenalty(engine, &term));
        EXPECT_EQ(v.label, "Spline Penalty Matrix for x");
        ASSERT_EQ(v.columns.size(), 4u);
        ASSERT_EQ(v.rowCount(), 4u);
        for (int i = 0; i < n; ++i)
            for (int l = 0; l < n; ++l) {
                const std::string col = "_Col" + std::to_string(l + 1);
                EXPECT_FALSE(v.column(col)->hasLabel);
                if (c.reduced) {
                    // Three products of O(1) terms: a few ulps of the largest entry.
                    EXPECT_TRUE(qvtest::near(v.number(i, col), rankK[i][l], 1e-12, 1e-14))
                        << i << "," << l;
                } else {
                    // Exact equality holds here because the entries are only unpacked, without
                    // arithmetic; the upper triangle is read from its mirror entry.
                    EXPECT_EQ(v.number(i, col), radial[i][l]) << i << "," << l;
                }
            }
    }
}

TEST_F(SplineTables, PenaltyWithoutScratchLeavesNoTable) {
    int32_t len = 0;
    ASSERT_NE(qvaddTermLabel(engine, &term, &len), nullptr); // the label is made beforehand
    // SetUp leaves the dimension at 3, so this is the reduced path. Had the label not been made
    // already, the failing block could have been the label's and the scratch failure would go
    // untested.
    qvHostFailAt(host, QVHostResource::Block, 1);
    EXPECT_EQ(qvaddTableSplinePenalty(engine, &term), nullptr);
    EXPECT_EQ(liveTables(), 0);
}

// The eigenvalues form a single column named "_Col0", while the columns of the two matrix tables
// count from "_Col1".
TEST_F(SplineTables, EigenTables) {
    QVReportTableView v = take(qvaddTableSplineEigVal(engine, &term));
    EXPECT_EQ(v.label, "Spline Eigenvalues for x");
    ASSERT_EQ(v.columns.size(), 1u);
    EXPECT_EQ(v.columns[0].name, "_Col0");
    ASSERT_EQ(v.rowCount(), 3u);
    for (int j = 0; j < k; ++j) EXPECT_EQ(v.number(j, "_Col0"), values[j]);

    v = take(qvaddTableSplineEigVec(engine, &term));
    EXPECT_EQ(v.label, "Spline Eigenvectors for x");
    ASSERT_EQ(v.columns.size(), 3u);
    ASSERT_EQ(v.rowCount(), 4u);
    // Each stored vector becomes a column: row 2 of "_Col2" is vectors[1 * 4 + 2].
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(v.number(i, "_Col" + std::to_string(j + 1)), vectors[j * n + i]);

    v = take(qvaddTableSplineUsedPenalty(engine, &term));
    EXPECT_EQ(v.label, "Penalty Matrix Used for x");
    ASSERT_EQ(v.columns.size(), 2u);
    ASSERT_EQ(v.rowCount(), 2u);
    EXPECT_EQ(v.number(0, "_Col1"), 2.0);
    // The single packed value -0.5 has to show up on both sides of the diagonal.
    EXPECT_EQ(v.number(0, "_Col2"), -0.5);
    EXPECT_EQ(v.number(1, "_Col1"), -0.5);
    EXPECT_EQ(v.number(1, "_Col2"), 3.0);
}

// Each term is handed over twice, before and after the constraint, and the cases list the codes
// expected in each phase. Codes 18 to 22 belong to the first call and 23 to the second. A nonzero
// flag word brings the details table even if no other table of that phase is chosen, flags 0 bring
// nothing, and at basis dimension 0 the details are all that is left.
TEST_F(SplineTables, FlagsChooseTheTablesHandedOver) {
    struct Case {
        const char *what;
        uint32_t flags;
        int32_t basisDim;
        std::vector<int32_t> before, after;
    };
    const Case cases[] = {
        {"every flag", 0xFFFFFFFFu, 3, {18, 19, 20, 21, 22}, {23}},
        {"every flag, basis dimension 0", 0xFFFFFFFFu, 0, {18}, {}},
        {"no flag", 0, 3, {}, {}},
        {"knots and eigenvalues", 0x24, 3, {18, 19, 21}, {}},
        {"used penalty only", 0x200, -1, {18}, {23}},
    };
    // Ordered by code, so that code 18 is entry 0 and code 23 entry 5.
    const char *names[] = {"SplineDetails", "SplineKnots",  "SplinePenalty",
                           "SplineEigVal",  "SplineEigVec", "SplineUsedPenalty"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        term.tableFlags = c.flags;
        term.basisDim = c.basisDim;
        for (bool constrained : {false, true}) {
            gReceived.clear();
            qvaddSplineTablesHandOver(engine, &term, constrained);
            const std::vector<int32_t> &want = constrained ? c.after : c.before;
            // Fatal on mismatch, because the loop reads gReceived by the expected positions.
            ASSERT_EQ(gReceived.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(gReceived[i].code, want[i]);
                EXPECT_TRUE(gReceived[i].table);
                EXPECT_EQ(gReceived[i].name, names[want[i] - 18]);
            }
            EXPECT_EQ(liveTables(), 0); // released after the hand-over
        }
    }
    // A builder that fails still hands over its (null) table.
    gReceived.clear();
    term.tableFlags = 0x4;
    term.basisDim = 3;
    // The first column made belongs to the details table, which comes first. The failure strikes
    // once: that table arrives as null, and the next one is still built and delivered.
    failColumnAt(1);
    qvaddSplineTablesHandOver(engine, &term, false);
    ASSERT_EQ(gReceived.size(), 2u);
    EXPECT_FALSE(gReceived[0].table);
    EXPECT_TRUE(gReceived[1].table);
}

} // namespace

} // namespace test_spline_tables
