// ParameterEstimates on a hand-made design: intercept, numeric x, a 2-level A with one
// aliased level, A*B with a numeric classification B, and D whose level labels are longer
// than its formatted texts; then spline coefficient rows, the dispersion and the power.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qvadd_basis.h"
#include "qvadd_hostdata.h"
#include "qvadd_instance.h"
#include "qvadd_setup.h"
#include "qvadd_tables.h"
#include "qvmissing.h"
#include "tests/common/ref_table.h"
#include "tests/tables/table_fixture.h"

namespace test_parameter_estimates {

namespace {

using tabletest::catalogue;
using tabletest::TableFixture;

// Tells the underscore missing code from an ordinary missing value by its bits; qvIsMissing alone
// is not used to tell the two apart in these tests.
bool underscore(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == QV_MISSING_UNDERSCORE_BITS;
}

// Statistics records per variable, and the level tables per effect.
std::map<const QVVariable *, QVVarStatsRecord> gStats;
// Each vector holds one level index per variable for each parameter row. In A*B, row 4 is the pair
// at positions 8 and 9, {1, 1}, which means a2 and 20.
std::map<const QVEffect *, std::vector<int32_t>> gLevels;

// Returns the address of the record in the map, not a copy, so a column link written by the table
// code can be read back through gStats. Map elements keep their address when others are added. A
// variable without a record gives null.
QVVarStatsRecord *statsGet(QVVarInfo *, const QVVariable *var, int64_t) {
    auto it = gStats.find(var);
    return it == gStats.end() ? nullptr : &it->second;
}
// An effect without an entry, such as the intercept, gives null. The pointer is valid until that
// effect's vector is replaced.
const int32_t *resultLevels(QVResultHandle *, const QVEffect *effect, int64_t) {
    auto it = gLevels.find(effect);
    return it == gLevels.end() ? nullptr : it->second.data();
}

// Owns the storage that v and levels point into, so a Var must stay where it is after makeVar: a
// copy would still point at the strings of the first one.
struct Var {
    QVVariable v{};
    QVLevels levels{};
    std::string texts; // formatted texts, labelWidth apart
    std::vector<std::string> classText, labelText;
    std::vector<QVLevelValue> values;
    std::u16string name;
};

// A classification variable: its formatted texts (classification column and level table)
// and its level-label texts, blank-padded to the widths given.
void makeVar(Var &x, const std::u16string &name, uint32_t kind, std::vector<std::string> texts,
             std::vector<std::string> labels, std::vector<double> numbers, uint64_t fw,
             uint64_t lw) {
    // Stored before v.name is set, because that pointer refers to this copy and not to the
    // parameter.
    x.name = name;
    x.v.kind = kind;
    x.v.name = x.name.c_str();
    x.v.nameLen = static_cast<int32_t>(name.size());
    x.v.formattedWidth = fw;
    x.v.labelWidth = lw;
    x.v.flags = QVVAR_CLASS;
    const size_t n = texts.size();
    // One blank block with a slot of lw characters per level. For D, with two levels and lw 10,
    // "d1" starts at 0 and "d2" at 10.
    x.texts.assign(n * lw, ' ');
    for (size_t i = 0; i < n; ++i) {
        // No terminator is copied; the blanks already there end the text. A text must not be
        // longer than lw, or it would run into the next slot.
        std::memcpy(&x.texts[i * lw], texts[i].data(), texts[i].size());
        // Both paddings subtract unsigned sizes, so a text longer than its width would wrap round
        // to a huge count instead of giving zero.
        x.classText.push_back(texts[i] + std::string(fw - texts[i].size(), ' '));
        x.labelText.push_back(labels[i] + std::string(lw - labels[i].size(), ' '));
    }
    // A second loop on purpose: growing the vectors can move their strings, and short strings keep
    // their characters inside the object. Pointers taken in the first loop could therefore dangle.
    for (size_t i = 0; i < n; ++i)
        x.values.push_back({numbers[i], x.classText[i].c_str(), x.labelText[i].c_str()});
    x.levels.levelCount = static_cast<int32_t>(n);
    // The width of a formatted text is fw, although the slots in texts lie lw apart.
    x.levels.textWidth = static_cast<int32_t>(fw);
    x.levels.texts = x.texts.data();
    x.levels.values = x.values.data();
    x.v.levels = &x.levels;
}

// Builds a complete small design by hand, so that each cell of the table can be worked out from
// SetUp. Tests change single values in it and then call build.
class ParameterEstimates : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        if (HasFatalFailure()) return;
        loadReport();
        // Both maps are globals keyed by addresses of fixture members. A later fixture may get the
        // same addresses, so entries from an earlier test must go.
        gStats.clear();
        gLevels.clear();
        makeVar(A, u"A", QVVAR_KIND_TEXT, {"a1", "a2"}, {"a1", "a2"}, {0, 1}, 3, 4);
        // The levels are deliberately not in numeric order: the rows must follow 10, 20, 5 as
        // given.
        makeVar(B, u"B", QVVAR_KIND_NUMERIC, {"10", "20", "5"}, {"10", "20", "5"}, {10, 20, 5}, 2,
                3);
        makeVar(D, u"D", QVVAR_KIND_TEXT, {"d1", "d2"}, {"longlabel1", "longlabel2"}, {0, 1}, 2,
                10);
        // x has no levels and no classification flag, and so gets no column of its own.
        X.v.kind = QVVAR_KIND_NUMERIC;
        // The positions matter: effect() picks variables by their index in this array, so 0 is A,
        // 1 is B and 2 is D.
        vars[0] = &A.v;
        vars[1] = &B.v;
        vars[2] = &D.v;
        vars[3] = &X.v;
        // Without a record here statsGet would return null for the variable.
        for (QVVariable *v : vars) gStats[v] = QVVarStatsRecord{};
        info.qvVarStatsGet = statsGet;
        design.stats = &info;
        design.variables = vars;
        design.variableCount = 4;
        engine->designRef = &design;
        engine->roleCounts[0] = 3;
        handleTable.qvResultLevels = resultLevels;
        handle.table = &handleTable;
        engine->resultHandle = &handle;
        engine->transcoder = host->transcoder;

        effect(0, u"Intercept", 1, {}, {});
        effect(1, u"x", 1, {}, {});
        effect(2, u"A", 2, {0}, {0, 1});
        // Index pairs with B running fastest: {0,0}, {0,1}, {0,2}, {1,0} and so on, six rows for
        // the six parameters of A*B.
        std::vector<int32_t> ab;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j) ab.insert(ab.end(), {i, j});
        effect(3, u"A*B", 6, {0, 1}, ab);
        effect(4, u"D", 2, {2}, {0, 1});
        engine->effects = fx;
        // The five effects have 1 + 1 + 2 + 6 + 2 = 12 parameters, which is the length of the mask
        // below.
        engine->effectCount = 5;

        // 12 parameters; the second level of A (parameter 3) is aliased.
        std::strcpy(mask, "111011111111");
        engine->colMask = mask;
        const auto wald = qvtest::readTable("tables_wald.txt");
        // As used below, a row holds the estimate, the variance, the scale, the chi-square and its
        // probability. The tests read rows up to index 7.
        for (const auto &r : wald) waldRows.push_back(r);
        // Kept parameters in order; the first five take the oracle's unit-scale rows.
        est = {waldRows[0][0],
               waldRows[2][0],
               waldRows[3][0],
               0.0,
               2.0,
               waldRows[6][0],
               waldRows[7][0],
               1.0,
               1.0,
               1.0,
               1.0};
        // In step with est, one variance per kept parameter: 11 for 12 parameters. Index 3 has
        // 0.25, which gives a standard error of 0.5, and index 4 has a zero variance.
        var = {waldRows[0][1],
               waldRows[2][1],
               waldRows[3][1],
               0.25,
               0.0,
               waldRows[6][1],
               waldRows[7][1],
               1.0,
               1.0,
               1.0,
               1.0};
        // A packed lower triangle by rows, 11 * 12 / 2 = 66 values. The off-diagonal cells are
        // 0.01 and not 0, so that reading a wrong cell gives a wrong standard error instead of
        // passing for a zero variance.
        cov.assign(var.size() * (var.size() + 1) / 2, 0.01);
        // The diagonal of row i lies at i(i+1)/2 + i, so for i = 3 the variance 0.25 goes to
        // position 9.
        for (size_t i = 0; i < var.size(); ++i) cov[i * (i + 1) / 2 + i] = var[i];
        engine->estimates = est.data();
        engine->covariance = cov.data();
        engine->scaleFixed = qvMissing();
        engine->distCode = QVADD_DIST_POISSON; // Poisson: no scale
    }
    // Fills the host's effect and the engine's entry that refers to it, with names and indexes
    // kept in fixture arrays. Call it once per slot: effVars is appended to, not replaced.
    void effect(int i, const std::u16string &name, int32_t params, std::vector<int32_t> index,
                std::vector<int32_t> levels) {
        // Stored first, since the name pointers set below refer to this copy.
        effNames[i] = name;
        QVEffect &e = eff[i];
        e.nameLen = static_cast<int32_t>(name.size());
        e.name = effNames[i].c_str();
        e.paramCount = params;
        e.nVars = static_cast<int32_t>(index.size());
        // An effect without variables has no level rows; otherwise there is one for each
        // parameter.
        e.nLevelRows = index.empty() ? 0 : params;
        effIndex[i] = index;
        for (int32_t v : index) effVars[i].push_back(vars[v]);
        e.varIndex = effIndex[i].data();
        e.vars = effVars[i].data();
        // No entry is made for an effect without levels, so resultLevels answers null for it.
        if (!levels.empty()) gLevels[&e] = levels;
        fx[i] = QVADDEffect{};
        fx[i].effect = &e;
        fx[i].name = e.name;
        fx[i].nameLen = e.nameLen;
        fx[i].paramCount = params;
    }
    // Releases the table before returning, so the tests work on the snapshot alone and several
    // builds in one test do not add up. The check is non-fatal because a fatal one cannot be used
    // in a function that returns a value.
    QVReportTableView build() {
        QVTable *t = qvaddTableParameterEstimates(engine);
        EXPECT_NE(t, nullptr);
        QVReportTableView v = qvReportSnapshot(t);
        qvaddTableRelease(engine, &t);
        return v;
    }

    Var A, B, D, X;
    QVVariable *vars[4] = {};
    QVVarInfo info{};
    QVDesign design{};
    QVResultHandleTable handleTable{};
    QVResultHandle handle{};
    QVEffect eff[5] = {};
    std::u16string effNames[5];
    std::vector<int32_t> effIndex[5];
    std::vector<QVVariable *> effVars[5];
    QVADDEffect fx[5] = {};
    // Longer than the 12 columns need, so that a test can add spline columns.
    char mask[32] = {};
    std::vector<std::vector<double>> waldRows;
    std::vector<double> est, var, cov;
};

TEST_F(ParameterEstimates, ColumnsLabelsAndClassificationCells) {
    const QVReportTableView v = build();
    EXPECT_EQ(v.label, catalogue(QVADD_MSG_TITLE_PARAMETER_ESTIMATES));
    std::vector<std::string> names;
    for (const auto &c : v.columns) names.push_back(c.name);
    // One column for each classification variable used in an effect, in the order of the
    // variables, between Effect and Parameter. x has none.
    EXPECT_EQ(names, (std::vector<std::string>{"Effect", "A", "B", "D", "Parameter", "Estimate",
                                               "StdErr", "ChiSq", "ProbChisq", "DF"}));
    EXPECT_EQ(v.column("Effect")->label, catalogue(QVADD_MSG_COL_EFFECT));
    EXPECT_EQ(v.column("Parameter")->label, catalogue(QVADD_MSG_COL_PARAMETER));
    EXPECT_EQ(v.column("A")->type, uint32_t{QV_COL_TEXT});
    EXPECT_EQ(v.column("A")->width, 3u);
    EXPECT_EQ(v.column("A")->formatted, 1u);
    EXPECT_EQ(v.column("A")->displayWidth, 3);
    EXPECT_FALSE(v.column("A")->hasLabel);
    // A numeric classification variable keeps its numbers, so its column is a double and not
    // formatted text.
    EXPECT_EQ(v.column("B")->type, uint32_t{QV_COL_DOUBLE});
    EXPECT_EQ(v.column("Parameter")->formatted, 0u);
    EXPECT_EQ(v.column("Effect")->width, 9u);     // "Intercept"
    EXPECT_EQ(v.column("Parameter")->width, 10u); // "A*B" + two 3-unit level slots, + 1
    // Links into this table's columns, in the variables and their statistics records.
    EXPECT_NE(A.v.columnLink, nullptr);
    EXPECT_EQ(gStats[&A.v].columnLink, A.v.columnLink);
    EXPECT_EQ(X.v.columnLink, nullptr);

    ASSERT_EQ(v.rowCount(), 12u);
    struct Row {
        const char *effect, *parameter, *a;
        double b;
        const char *d;
    };
    // Stands for the B cell of rows whose effect does not contain B; text columns are blank in
    // that case.
    const double m = qvDoubleOf(QV_MISSING_UNDERSCORE_BITS);
    // In "A*B a1 10" the effect name is followed by one level text per variable. Both D rows read
    // "D lo" because their labels, longlabel1 and longlabel2, are cut to the formatted width 2;
    // only the D column tells them apart.
    const Row rows[] = {
        {"Intercept", "Intercept", "", m, ""},
        {"x", "x", "", m, ""},
        {"A", "A a1", "a1", m, ""},
        {"A", "A a2", "a2", m, ""},
        {"A*B", "A*B a1 10", "a1", 10, ""},
        {"A*B", "A*B a1 20", "a1", 20, ""},
        {"A*B", "A*B a1 5", "a1", 5, ""},
        {"A*B", "A*B a2 10", "a2", 10, ""},
        {"A*B", "A*B a2 20", "a2", 20, ""},
        {"A*B", "A*B a2 5", "a2", 5, ""},
        {"D", "D lo", "", m, "d1"},
        {"D", "D lo", "", m, "d2"},
    };
    for (size_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v.trimmed(i, "Effect"), rows[i].effect);
        // The label of D is cut to the space its formatted texts reserve.
        EXPECT_EQ(v.trimmed(i, "Parameter"), rows[i].parameter);
        EXPECT_EQ(v.trimmed(i, "A"), rows[i].a);
        EXPECT_EQ(v.trimmed(i, "D"), rows[i].d);
        // Compared by bits, so that an ordinary missing value in the cell would not pass.
        if (underscore(rows[i].b)) {
            EXPECT_TRUE(underscore(v.number(i, "B")));
        } else {
            EXPECT_EQ(v.number(i, "B"), rows[i].b);
        }
    }
}

TEST_F(ParameterEstimates, StatisticsAgainstR) {
    const QVReportTableView v = build();
    const double chiTol = 1e-13; // the bound the chi-square tests hold the function to
    // Parameter rows 0, 1, 2 and 5, 6 take oracle rows 0, 2, 3, 6, 7 (unit scale).
    const std::pair<int, int> checks[] = {{0, 0}, {1, 2}, {2, 3}, {6, 6}, {7, 7}};
    // The first number is the table row, the second the oracle row. After the aliased parameter 3
    // a table row is one ahead of its place among the kept values: row 6 reads est[5] and the
    // variance at position 5 * 6 / 2 + 5 = 20.
    for (auto [row, ref] : checks) {
        SCOPED_TRACE(row);
        const auto &r = waldRows[ref];
        EXPECT_EQ(v.number(row, "Estimate"), r[0]);
        EXPECT_TRUE(qvtest::near(v.number(row, "StdErr"), std::sqrt(r[1]), 1e-15));
        EXPECT_TRUE(qvtest::near(v.number(row, "ChiSq"), r[3], 4e-16));
        EXPECT_TRUE(qvtest::near(v.number(row, "ProbChisq"), r[4], chiTol, 1e-300));
        EXPECT_EQ(v.integer(row, "DF"), 1);
    }
    // Parameter 3: aliased. Estimate 0, three missing values, DF 0; the walk does not advance.
    EXPECT_EQ(v.number(3, "Estimate"), 0.0);
    for (const char *c : {"StdErr", "ChiSq", "ProbChisq"}) EXPECT_TRUE(qvIsMissing(v.number(3, c)));
    EXPECT_EQ(v.integer(3, "DF"), 0);
    // Parameter 4: estimate 0 with se 0.5: ChiSq 0, probability 1.
    EXPECT_EQ(v.number(4, "Estimate"), 0.0);
    // This also proves that the aliased row used up no estimate: had the walk moved on, the row
    // would show est[4], which is 2.0 with a zero variance.
    EXPECT_EQ(v.number(4, "StdErr"), 0.5);
    EXPECT_EQ(v.number(4, "ChiSq"), 0.0);
    EXPECT_EQ(v.number(4, "ProbChisq"), 1.0);
    // Parameter 5: zero variance: the estimate, three missing values, DF 0.
    EXPECT_EQ(v.number(5, "Estimate"), 2.0);
    for (const char *c : {"StdErr", "ChiSq", "ProbChisq"}) EXPECT_TRUE(qvIsMissing(v.number(5, c)));
    EXPECT_EQ(v.integer(5, "DF"), 0);
}

TEST_F(ParameterEstimates, ScaleFactor) {
    // Two coefficients and, directly after them, the scale. The third value counts only when
    // nParms is 3; with nParms 2 it is outside the parameters.
    double coef[3] = {0.1, 0.2, 4.0};
    struct Case {
        const char *what;
        uint32_t dist;
        uint8_t hasScale;
        int32_t activeTerms;
        double fixed;
        int32_t nParms; // nCoef is 2
        double s;       // the factor of the variances; NaN: missing standard errors
    };
    const double miss = qvMissing();
    // For gamma the factor is one over the shape: a fixed 2 gives 0.5 and an estimated 4 gives
    // 0.25, but without active terms it is 1. For normal it is the dispersion itself. With no
    // dispersion to be found, or with a fixed 0, standard errors are missing.
    const Case cases[] = {
        {"gamma, fixed shape 2, active terms", 5, 1, 1, 2.0, 2, 0.5},
        {"gamma, estimated shape 4, active terms", 5, 1, 1, miss, 3, 0.25},
        {"gamma without active terms", 5, 1, 0, miss, 3, 1.0},
        {"negative binomial", 7, 1, 1, miss, 3, 1.0},
        {"normal, estimated dispersion 4", 1, 1, 1, miss, 3, 4.0},
        {"normal, dispersion not among the parameters", 1, 1, 1, miss, 2, NAN},
        {"Poisson", 4, 0, 1, miss, 2, 1.0},
        {"fixed dispersion 0", 1, 1, 1, 0.0, 2, NAN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        engine->distCode = c.dist;
        engine->hasScale = c.hasScale;
        engine->nTermsActive = c.activeTerms;
        engine->scaleFixed = c.fixed;
        engine->coefficients = coef;
        engine->nCoef = 2;
        engine->nParms = c.nParms;
        const QVReportTableView v = build();
        if (std::isnan(c.s)) {
            EXPECT_TRUE(qvIsMissing(v.number(0, "StdErr")));
            EXPECT_EQ(v.integer(0, "DF"), 0);
        } else {
            // A factor on the variance enters the standard error as its root: 0.25 halves it and 4
            // doubles it.
            EXPECT_TRUE(
                qvtest::near(v.number(0, "StdErr"), std::sqrt(var[0]) * std::sqrt(c.s), 1e-15));
        }
    }
    // A huge variance: se = sqrt(v) sqrt(s), not the largest double (oracle row 5).
    const auto &r = waldRows[5];
    est[0] = r[0];
    // The engine points at these same arrays, so writing in place is enough. Position 0 of the
    // triangle is the variance of the first parameter.
    var[0] = cov[0] = r[1];
    engine->distCode = QVADD_DIST_NORMAL;
    engine->hasScale = 1;
    engine->nTermsActive = 1;
    engine->scaleFixed = r[2];
    const QVReportTableView v = build();
    // The square of 1e155 is 1e310, beyond the largest double. Multiplying variance and scale
    // first would overflow, so the roots have to be taken before the product.
    EXPECT_TRUE(qvtest::near(v.number(0, "StdErr"), 1e155, 1e-15));
    EXPECT_TRUE(qvtest::near(v.number(0, "ChiSq"), r[3], 1e-14));
    EXPECT_TRUE(qvtest::near(v.number(0, "ProbChisq"), r[4], 1e-13));
}

TEST_F(ParameterEstimates, SplineDispersionAndPowerRows) {
    // One spline term in z with two basis columns, which follow the 12 effect parameters as
    // columns 12 and 13.
    QVADDSplineBasis basis{};
    basis.nCols = 2;
    const char *zname[] = {"z"};
    int32_t zlen[] = {1};
    QVADDTerm term{};
    term.nCovariates = 1;
    term.names = zname;
    term.nameLens = zlen;
    term.basis = &basis;
    engine->terms = &term;
    engine->termCountOpt = 1;
    engine->flags = 0x1000;
    // Fourteen columns, twelve of them kept, so est needs one value more than SetUp gave it.
    std::strcpy(mask, "11101111111110"); // spline columns 12 kept, 13 aliased
    est.push_back(-0.75);
    // push_back may have moved the array, so the pointer is set again.
    engine->estimates = est.data();
    engine->distCode = QVADD_DIST_TWEEDIE;
    engine->hasScale = 1;
    engine->scaleFixed = 1.5;
    engine->scaleEstimate = 1.5;
    engine->scaleStdErr = qvMissing();
    engine->scaleDf = qvMissing();
    engine->powerEstimate = 1.6;
    engine->powerStdErr = 0.05;
    engine->powerDf = 1.9;
    const QVReportTableView v = build();
    // 12 effect rows, 2 spline rows, then one for the dispersion and one for the power.
    ASSERT_EQ(v.rowCount(), 16u);
    EXPECT_EQ(v.trimmed(12, "Effect"), "Spline(z)_1");
    EXPECT_EQ(v.trimmed(12, "Parameter"), "Spline(z)_1");
    EXPECT_EQ(v.number(12, "Estimate"), -0.75);
    // A kept spline column has no standard error but still DF 1, unlike the zero-variance
    // parameter, whose DF is 0.
    EXPECT_TRUE(qvIsMissing(v.number(12, "StdErr")));
    EXPECT_EQ(v.integer(12, "DF"), 1);
    EXPECT_TRUE(underscore(v.number(12, "B")));
    EXPECT_EQ(v.trimmed(13, "Parameter"), "Spline(z)_2");
    EXPECT_EQ(v.number(13, "Estimate"), 0.0);
    EXPECT_EQ(v.integer(13, "DF"), 0);
    const std::string disp = catalogue(QVADD_MSG_DISPERSION), power = catalogue(QVADD_MSG_POWER);
    EXPECT_EQ(v.trimmed(14, "Effect"), disp);
    EXPECT_EQ(v.trimmed(14, "Parameter"), disp);
    EXPECT_EQ(v.number(14, "Estimate"), 1.5);
    // The scale rows have no test, which is marked by the underscore code and not by the ordinary
    // missing value.
    EXPECT_TRUE(underscore(v.number(14, "ChiSq")));
    EXPECT_TRUE(underscore(v.number(14, "ProbChisq")));
    EXPECT_EQ(v.integer(14, "DF"), 0); // a missing DF truncates to 0
    EXPECT_EQ(v.trimmed(15, "Parameter"), power);
    EXPECT_EQ(v.number(15, "StdErr"), 0.05);
    // The DF of 1.9 is cut to 1, not rounded to 2.
    EXPECT_EQ(v.integer(15, "DF"), 1);
    // The spline name has 11 characters, more than the 9 of "Intercept", so the width must take
    // the spline rows into account. It may be larger still if a scale name is longer.
    EXPECT_GE(v.column("Effect")->width, std::string("Spline(z)_2").size());
}

TEST_F(ParameterEstimates, LinksClearedOnASecondBuild) {
    build();
    // The table behind this link has already been released by build, so the link is only compared
    // with null and must not be followed.
    ASSERT_NE(D.v.columnLink, nullptr);
    ASSERT_NE(gStats[&D.v].columnLink, nullptr);
    // D is the effect at index 4, so a count of 4 leaves it out although its entry is still in fx.
    engine->effectCount = 4; // D's effect is gone
    const QVReportTableView v = build();
    EXPECT_EQ(v.column("D"), nullptr);
    // Clearing matters because the old link refers to a column of the first, released table.
    EXPECT_EQ(D.v.columnLink, nullptr);
    EXPECT_EQ(gStats[&D.v].columnLink, nullptr);
    // The labels were built once and are kept.
    EXPECT_TRUE(fx[2].labelsBuilt);
}

TEST_F(ParameterEstimates, LevelIndexOutsideTheLevelsGivesEmptyCells) {
    // Replaced before the first build, since labels are built once and then kept. Index 7 belongs
    // to the second parameter of A, which is table row 3.
    gLevels[&eff[2]] = {0, 7};    // level 7 of a 2-level A
    const int32_t map[] = {0, 5}; // level row 5 of an effect with 2 level rows
    // The field is not const, hence the cast; the array itself is const and must not be written
    // through it. It has to live until build has returned.
    fx[4].levelRowMap = const_cast<int32_t *>(map);
    const QVReportTableView v = build();
    // With no usable level only the effect name remains, and the classification cell stays blank;
    // the row itself is still written.
    EXPECT_EQ(v.trimmed(3, "Parameter"), "A");
    EXPECT_EQ(v.trimmed(3, "A"), "");
    EXPECT_EQ(v.trimmed(11, "Parameter"), "D");
    EXPECT_EQ(v.trimmed(11, "D"), "");
    // The first map entry is in range, so the bad second one must not affect its row.
    EXPECT_EQ(v.trimmed(10, "D"), "d1");
}

TEST_F(ParameterEstimates, NoFactoryOrNoMemory) {
    // Kept so that it can be put back: the memory case below needs a working report, or it would
    // return null for the first reason again.
    QVReportExtension *ext = engine->reportExt;
    engine->reportExt = nullptr;
    EXPECT_EQ(qvaddTableParameterEstimates(engine), nullptr);
    engine->reportExt = ext;
    // Makes the first block allocation fail, so the null must come from lack of memory, and the
    // live count shows that no table is left over.
    qvHostFailAt(host, QVHostResource::Block, 1);
    EXPECT_EQ(qvaddTableParameterEstimates(engine), nullptr);
    EXPECT_EQ(liveTables(), 0);
}

} // namespace

} // namespace test_parameter_estimates
