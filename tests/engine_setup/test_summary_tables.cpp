// The "ModelInfo" and "FitStatistics" tables, read back through the reference host's table
// service.
#include <cstring>
#include <string>
#include <vector>

#include "../engine_instance/test_support.h"
#include "qvadd_hostdata.h"
#include "qvadd_setup.h"
#include "qvadd_tables.h"
#include "qvrefreport.h"

namespace test_summary_tables {

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// The name is kept as a pointer, not copied, so it has to outlive the variable; the callers here
// pass string literals. nameLen counts UTF-16 units without the terminator: u"yield" gives 5.
QVVariable variable(const char16_t *name) {
    QVVariable v{};
    v.name = name;
    v.nameLen = static_cast<int32_t>(std::char_traits<char16_t>::length(name));
    return v;
}

// Fixture with one engine whose summary fields the tests set by hand. The variables are members
// because the engine only gets their addresses, which must stay valid until TearDown has cleared
// them.
struct Summary : enginetest::HostFixture {
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;
    QVVariable y = variable(u"yield"), n = variable(u"trials"), w = variable(u"wt"),
               o = variable(u"logExposure"), f = variable(u"count");

    // The base fixture goes first because create needs the options made from its host. The fields
    // set afterwards are the baseline that the tests change one by one.
    void SetUp() override {
        HostFixture::SetUp();
        inst = create(enginetest::defaultOptions(host, 1));
        ASSERT_NE(inst, nullptr);
        e = inst->engine;
        e->responseVar = &y;
        e->seedUsed = 12345;
        // The expected rows show how these codes read: 3 gives "Newton-Raphson" and 10 gives
        // "Quasi-Newton".
        e->fitSettings.technique = 3;
        e->smoothSettings.technique = 10;
        e->infoVariant = 1;
    }
    void TearDown() override {
        // These variables belong to the fixture or are unset, so the engine lets go of them before
        // destroy runs.
        e->responseVar = e->trialsVar = e->roleVarA = e->roleVarB = e->offsetVar = nullptr;
        destroy(inst);
        HostFixture::TearDown();
    }
    // Builds the table anew from the engine's current fields on each call, so a test can change a
    // field and call again. Each call also checks the table's name, label and column widths.
    Rows modelInfo() {
        QVTable *t = qvaddTableModelInfo(e);
        EXPECT_NE(t, nullptr);
        Rows rows;
        // EXPECT_NE lets the function run on, and an ASSERT cannot be used in a function that
        // returns a value, so a null table leaves here with no rows.
        if (!t) return rows;
        const QVReportTableView v = qvReportSnapshot(t);
        EXPECT_EQ(v.name, "ModelInfo");
        EXPECT_EQ(v.label, "Model Information");
        EXPECT_EQ(v.columns.size(), 2u);
        for (size_t r = 0; r < v.rowCount(); ++r)
            rows.emplace_back(v.trimmed(r, "Description"), v.trimmed(r, "Value"));
        // Each column is as wide as its longest text.
        size_t dw = 0, vw = 0;
        // With the five rows of ModelInfoWithoutSplineTerms the widths are 22 ("Optimization
        // Technique") and 14 ("Newton-Raphson").
        for (const auto &[d, val] : rows) {
            dw = std::max(dw, d.size());
            vw = std::max(vw, val.size());
        }
        EXPECT_EQ(v.column("Description")->declaredWidth, dw);
        EXPECT_EQ(v.column("Value")->declaredWidth, vw);
        EXPECT_FALSE(v.column("Value")->hasLabel);
        return rows;
    }
};

// Baseline: no data text, no extra variables and no terms, so those optional rows are absent
// instead of blank.
TEST_F(Summary, ModelInfoWithoutSplineTerms) {
    const Rows want = {{"Response Variable", "yield"},
                       {"Distribution", "Normal"},
                       {"Link Function", "Identity"},
                       {"Optimization Technique", "Newton-Raphson"},
                       {"Random Number Seed", "12345"}};
    EXPECT_EQ(modelInfo(), want);
}

TEST_F(Summary, ModelInfoVariableRows) {
    static const char kInfo[] = "WORK.CARS  ";
    e->infoText = kInfo;
    // The length, not the terminator, ends the text: 9 covers "WORK.CARS" and leaves out the two
    // trailing blanks.
    e->infoTextLen = 9;
    // A trials variable adds its own row and also changes the response row's text to "Response
    // Variable (Events)".
    e->trialsVar = &n;
    // The letters do not follow the row order: roleVarB fills the weight row and roleVarA the
    // frequency row, which comes after the offset.
    e->roleVarB = &w;
    e->offsetVar = &o;
    e->roleVarA = &f;
    // A non-zero count brings in the "Class Parameterization" row; infoVariant then picks its
    // text, 2 for "Reference" and 1 for "GLM".
    e->roleCounts[0] = 2;
    e->infoVariant = 2;
    e->distCode = QVADD_DIST_BINOMIAL;
    e->linkCode = QVADD_LINK_LOGIT;
    const Rows want = {{"Data", "WORK.CARS"},
                       {"Response Variable (Events)", "yield"},
                       {"Response Variable (Trials)", "trials"},
                       {"Weight Variable", "wt"},
                       {"Offset Variable", "logExposure"},
                       {"Frequency Variable", "count"},
                       {"Class Parameterization", "Reference"},
                       {"Distribution", "Binomial"},
                       {"Link Function", "Logit"},
                       {"Optimization Technique", "Newton-Raphson"},
                       {"Random Number Seed", "12345"}};
    EXPECT_EQ(modelInfo(), want);
    e->infoVariant = 1;
    // Row 6 is "Class Parameterization", after the data row and the five variable rows.
    EXPECT_EQ(modelInfo()[6].second, "GLM");
    // The text is the test's own static array, so it is detached before TearDown destroys the
    // instance.
    e->infoText = nullptr;
    e->infoTextLen = 0;
}

// Route rows: outer route 861, 862, 864, 863; performance route without 864; every
// smoothing parameter given: 864 only.
TEST_F(Summary, ModelInfoRouteAndTechniqueRows) {
    struct Case {
        int32_t terms, smoothEst;
        uint32_t route, technique;
        std::vector<std::string> rows; // descriptions after the link row
    };
    const Case cases[] = {
        {2,
         1,
         0,
         3,
         {"Fitting Method", "Smoothing Criterion", "Optimization Technique",
          "Smoothing Optimization Technique", "Random Number Seed"}},
        {2,
         1,
         1,
         3,
         {"Fitting Method", "Smoothing Criterion", "Smoothing Optimization Technique",
          "Random Number Seed"}},
        {2, 0, 1, 3, {"Optimization Technique", "Random Number Seed"}},
        {0, 0, 0, 5, {"Random Number Seed"}}, // a technique without text leaves its row out
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "terms " << c.terms << " route " << c.route);
        e->termCount = c.terms;
        e->nSmoothEst = c.smoothEst;
        e->fitRoute = c.route;
        e->fitSettings.technique = c.technique;
        const Rows rows = modelInfo();
        std::vector<std::string> after;
        // The first three rows (response, distribution, link) are the same in every case and are
        // skipped.
        for (size_t i = 3; i < rows.size(); ++i) after.push_back(rows[i].first);
        EXPECT_EQ(after, c.rows);
        // Only with estimated smoothing parameters is row 3 the fitting method. The seed row is
        // last, so the row before it is the smoothing technique, which keeps the 10 from SetUp.
        if (c.smoothEst > 0) {
            EXPECT_EQ(rows[3].second, c.route ? "Performance Iteration" : "Outer Iteration");
            EXPECT_EQ(rows[rows.size() - 2].second, "Quasi-Newton");
        }
    }
    // The test raised only the count and built no terms, so the count returns to 0 before the
    // instance is destroyed.
    e->termCount = 0;
}

// Criterion 0 shows what the default picks: GCV with a scale parameter except for the
// negative binomial, else UBRE; the FitStatistics row follows the same rule.
TEST_F(Summary, CriterionTexts) {
    // The first two fields bring the "Smoothing Criterion" row into ModelInfo, while nTermsActive
    // brings the criterion row into FitStatistics; both tables are compared in each case.
    e->termCount = 1;
    e->nSmoothEst = 1;
    e->nTermsActive = 1;
    struct Case {
        uint32_t criterion;
        uint8_t hasScale;
        uint32_t dist;
        const char *info, *fit;
    };
    const Case cases[] = {
        {0, 1, 1, "GCV", "GCV Score"},   {0, 0, 4, "UBRE", "UBRE Score"},
        {0, 1, 7, "UBRE", "UBRE Score"}, {1, 0, 4, "GCV", "GCV Score"},
        {2, 1, 1, "UBRE", "UBRE Score"}, {3, 1, 7, "GACV", "GACV Score"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "criterion " << c.criterion << " dist " << c.dist);
        e->criterion = c.criterion;
        e->hasScale = c.hasScale;
        e->distCode = c.dist;
        const Rows rows = modelInfo();
        // Guards the reads of rows[4] below, since a shorter table would be indexed past its end.
        ASSERT_GE(rows.size(), 5u);
        EXPECT_EQ(rows[4].first, "Smoothing Criterion");
        EXPECT_EQ(rows[4].second, c.info);
        QVTable *t = qvaddTableFitStatistics(e);
        ASSERT_NE(t, nullptr);
        const QVReportTableView v = qvReportSnapshot(t);
        ASSERT_EQ(v.rowCount(), 8u);
        EXPECT_EQ(v.trimmed(7, "Description"), c.fit);
    }
    e->termCount = 0;
}

TEST_F(Summary, LinkTextsRunBackwardsAtFourToSix) {
    const char *want[] = {
        "Identity", "Logit",      "Probit",           "Log", "Complementary log-log",
        "Log-log",  "Reciprocal", "Reciprocal square"};
    for (uint32_t link = QVADD_LINK_IDENTITY; link <= QVADD_LINK_RECIP_SQ; ++link) {
        e->linkCode = link;
        // Row 2 is the link row. Codes start at 1 and the array at 0, so link 5 is checked against
        // want[4], "Complementary log-log".
        EXPECT_EQ(modelInfo()[2].second, want[link - 1]) << link;
    }
    e->linkCode = QVADD_LINK_IDENTITY;
}

TEST_F(Summary, FitStatisticsRows) {
    e->penLogLik = -10.5;
    e->penalty = 1.5;
    e->edfTotal = 4.25;
    e->residualDf = 95.75;
    e->aic = 29.5;
    e->aicc = 30.0;
    e->bic = 40.0;
    e->criterionFinal = 0.75;
    e->hasScale = 0;
    e->distCode = QVADD_DIST_POISSON;
    e->termCount = 2;
    const char *names[] = {"Penalized Log Likelihood",     "Roughness Penalty",
                           "Effective Degrees of Freedom", "Effective Degrees of Freedom for Error",
                           "AIC (smaller is better)",      "AICC (smaller is better)",
                           "BIC (smaller is better)",      "UBRE Score"};
    // Each value is a sum of powers of two and therefore exact in a double, which lets the loop
    // compare with EXPECT_EQ.
    const double values[] = {-10.5, 1.5, 4.25, 95.75, 29.5, 30.0, 40.0, 0.75};
    // termCount stays 2 in both rounds, so it is nTermsActive alone that decides whether the
    // eighth row, the criterion score, appears.
    for (int32_t active : {0, 2}) {
        e->nTermsActive = active;
        QVTable *t = qvaddTableFitStatistics(e);
        ASSERT_NE(t, nullptr);
        const QVReportTableView v = qvReportSnapshot(t);
        EXPECT_EQ(v.label, "Fit Statistics");
        const size_t rows = active ? 8 : 7;
        ASSERT_EQ(v.rowCount(), rows);
        size_t width = 0;
        for (size_t r = 0; r < rows; ++r) {
            EXPECT_EQ(v.trimmed(r, "Description"), names[r]);
            EXPECT_EQ(v.number(r, "Value"), values[r]);
            width = std::max(width, std::strlen(names[r]));
        }
        // The longest description, "Effective Degrees of Freedom for Error" with 38 characters, is
        // among the first seven rows, so the width is the same in both rounds.
        EXPECT_EQ(v.column("Description")->declaredWidth, width);
        EXPECT_EQ(v.column("Value")->type, static_cast<uint32_t>(QV_COL_DOUBLE));
    }
    e->termCount = 0;
}

TEST_F(Summary, NoReportSiblingNoTables) {
    // The pointer is kept and put back at the end so that TearDown destroys the engine in the
    // state create left it in.
    auto *report = e->reportExt;
    e->reportExt = nullptr;
    EXPECT_EQ(qvaddTableModelInfo(e), nullptr);
    EXPECT_EQ(qvaddTableFitStatistics(e), nullptr);
    e->reportExt = report;
}

} // namespace

} // namespace test_summary_tables
