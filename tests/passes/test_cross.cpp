// Starting cross products (tasks 8 to 12) against X' diag(w) X formed directly, the three
// row callbacks of task 8 on classification effects, the working response and weight of
// task 8 against the IRLS formulas, and the aliasing step against R's pivoted QR.
#include <cmath>

#include "../common/ref_table.h"
#include "pass_fixture.h"

namespace test_cross {

using namespace passtest;
using qvtest::near;

namespace {

struct CrossFixture : Fixture {
    // Compares worker 0's merged array with the direct cross products.
    void expectPacked(const std::vector<double> &want, double rel = 1e-13) {
        const std::vector<double> got = packed(want.size());
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k)
            EXPECT_TRUE(near(got[k], want[k], rel, 1e-14)) << k;
    }
};

// Rows of a model with two dense parametric columns (intercept, x) and two spline terms of
// two and one columns.
std::vector<Row> splineRows(int32_t n) {
    std::vector<Row> rows(n);
    for (int32_t i = 0; i < n; ++i) {
        Row &r = rows[i];
        r.y = std::cos(0.3 * i);
        r.w = 0.5 + (i % 4);
        r.freq = 1.0 + (i % 3);
        r.parms = {1.0, std::sin(1.1 * i)};
        r.spline = {0.2 * i - 1.0, std::exp(-0.1 * i), std::cos(2.1 * i)};
    }
    return rows;
}

Model splineModel() {
    Model m;
    m.parmCols = 2;
    m.weightVar = true;
    m.terms = {Model::Term{2, 2, 0.0, {}}, Model::Term{0, 1, 0.0, {}}, Model::Term{1, 1, 0.0, {}}};
    return m;
}

} // namespace

TEST_F(CrossFixture, Tasks9To12AgainstDirectCrossProducts) {
    const std::vector<Row> rows = splineRows(31);
    for (uint32_t code : {9u, 10u, 11u, 12u}) {
        SCOPED_TRACE(code);
        make(3, 1, 1, 1.0);
        Model m = splineModel();
        if (code == 9 || code == 11) m.parmCols = 1;
        load(m, rows);
        const bool frequencyOnly = code >= 11;
        if (code == 12) {
            // Column 1 (x) and the second spline column aliased.
            e->colMask[1] = '0';
            e->colMask[3] = '0';
            e->colMap[1] = -1;
            e->nParmActive = 1;
            e->nCoef = 3;
        }
        std::vector<std::vector<double>> X;
        std::vector<double> w;
        for (const Row &r : rows) {
            std::vector<double> x;
            if (m.parmCols == 1) {
                x = {1.0};
            } else if (code == 12) {
                x = {r.parms[0]};
            } else {
                x = r.parms;
            }
            if (code == 12) {
                x.push_back(r.spline[0]);
                x.push_back(r.spline[2]);
            } else {
                x.insert(x.end(), r.spline.begin(), r.spline.end());
            }
            X.push_back(x);
            w.push_back(frequencyOnly ? r.freq : r.w * r.freq);
        }
        ASSERT_EQ(run(code), QV_OK);
        expectPacked(crossProduct(X, w, static_cast<int32_t>(X[0].size())));
        destroy(inst);
    }
}

TEST_F(CrossFixture, Tasks11And12WeighByFrequencyAlone) {
    // Weight 5 and frequency 2 add twice the outer product.
    for (uint32_t code : {11u, 12u}) {
        make(1, 1, 1, 1.0);
        Model m = splineModel();
        if (code == 11) m.parmCols = 1;
        Row r;
        r.w = 5.0;
        r.freq = 2.0;
        r.parms = {1.0, 3.0};
        r.spline = {2.0, -1.0, 0.5};
        load(m, {r});
        ASSERT_EQ(run(code), QV_OK);
        const std::vector<double> x = code == 11 ? std::vector<double>{1.0, 2.0, -1.0, 0.5}
                                                 : std::vector<double>{1.0, 3.0, 2.0, -1.0, 0.5};
        expectPacked(crossProduct({x}, {2.0}, static_cast<int32_t>(x.size())), 0.0);
        destroy(inst);
    }
}

TEST_F(CrossFixture, Task8NormalIdentityIsTheAugmentedCrossProduct) {
    // Normal, identity link: mu0 = y, so z = y (less the offset) and w = weight x frequency.
    make(3, 1, 1, 1.0);
    Model m;
    m.parmCols = 3;
    m.weightVar = true;
    m.offsetVar = true;
    std::vector<Row> rows(29);
    std::vector<std::vector<double>> X;
    std::vector<double> w;
    for (int32_t i = 0; i < 29; ++i) {
        Row &r = rows[i];
        r.y = 2.0 + std::sin(0.7 * i);
        r.offset = 0.1 * i;
        r.w = 1.0 + (i % 3);
        r.freq = 1.0 + (i % 2);
        r.parms = {1.0, 0.3 * i, std::cos(i)};
        X.push_back({1.0, 0.3 * i, std::cos(i), r.y - r.offset});
        w.push_back(r.w * r.freq);
    }
    load(m, rows);
    ASSERT_EQ(run(QVADD_TASK_CROSS_START), QV_OK);
    expectPacked(crossProduct(X, w, 4));
}

TEST_F(CrossFixture, RowCallbacksAgreeOnClassificationEffects) {
    // Intercept, A (3 levels, level -1 in some rows), x (continuous), B (2 levels).
    std::vector<QVADDEffect> effects(4);
    effects[0].paramCount = 1;
    effects[1].paramCount = 3;
    effects[2].paramCount = 1;
    effects[3].paramCount = 2;
    std::vector<Row> rows(40);
    for (int32_t i = 0; i < 40; ++i) {
        Row &r = rows[i];
        r.y = 1.0 + 0.5 * std::sin(0.9 * i) + (i % 3);
        r.w = 1.0 + (i % 2);
        r.freq = 1.0 + (i % 4 == 0);
        const int32_t a = i % 7 == 3 ? -1 : i % 3;
        const double x = std::cos(0.37 * i);
        const int32_t b = i % 2;
        r.levels = {{1.0, 0, 0}, {1.0, a, 0}, {x, 0, 0}, {1.0, b, 0}};
        r.parms = {1.0, a == 0 ? 1.0 : 0.0, a == 1 ? 1.0 : 0.0, a == 2 ? 1.0 : 0.0,
                   x,   b == 0 ? 1.0 : 0.0, b == 1 ? 1.0 : 0.0};
    }
    std::vector<std::vector<double>> results;
    for (int variant = 0; variant < 3; ++variant) {
        make(3, 4, 4, qvMissing()); // Poisson, log link: a non-trivial working weight
        Model m;
        m.parmCols = 7;
        m.weightVar = true;
        m.effects = effects;
        m.sparse = variant == 0;
        m.classRows = variant == 1;
        load(m, rows);
        ASSERT_EQ(run(QVADD_TASK_CROSS_START), QV_OK);
        results.push_back(packed(static_cast<uint64_t>(e->packedColsAug)));
        destroy(inst);
    }
    for (size_t k = 0; k < results[0].size(); ++k) {
        EXPECT_TRUE(near(results[0][k], results[2][k], 1e-14, 1e-15)) << "class vs mixed " << k;
        EXPECT_TRUE(near(results[1][k], results[2][k], 1e-14, 1e-15)) << "dense vs mixed " << k;
    }
    // Rows with A at level -1 add nothing to A's columns: column 1's diagonal counts only the
    // rows at level 0.
    EXPECT_GT(results[2][2], 0.0);
}

TEST_F(CrossFixture, Task8WorkingResponseAndWeight) {
    // One row, intercept only: the packed array is [w, w z, w z^2].
    struct C {
        uint32_t dist, link;
        double y, trials;
        bool trialsVar;
        double wantMu0; // the starting mean (NaN: the family's startMean)
    };
    const C cases[] = {
        {4, 4, 3.0, 1.0, false, NAN},  // Poisson, log
        {4, 1, 0.0, 1.0, false, 1.0},  // Poisson, identity, y = 0: mu0 = 1
        {7, 1, 0.0, 1.0, false, 1.0},  // negative binomial, identity, y = 0
        {5, 4, 2.5, 1.0, false, NAN},  // gamma, log
        {2, 2, 1.0, 1.0, false, NAN},  // binary, logit
        {3, 2, 3.0, 8.0, true, NAN},   // binomial events/trials, logit
        {1, 1, -1.5, 1.0, false, NAN}, // normal, identity
    };
    for (const C &c : cases) {
        SCOPED_TRACE(testing::Message() << "dist " << c.dist << " link " << c.link);
        make(1, c.dist, c.link, c.dist == QVADD_DIST_NEG_BIN ? 0.5 : qvMissing());
        Model m;
        m.parmCols = 1;
        m.trialsVar = c.trialsVar;
        Row r;
        r.y = c.y;
        r.trials = c.trials;
        r.parms = {1.0};
        load(m, {r});
        ASSERT_EQ(run(QVADD_TASK_CROSS_START), QV_OK);
        const std::vector<double> A = packed(3);
        const QVADDFamily &f = e->family;
        const double mu =
            std::isnan(c.wantMu0)
                ? f.startMean(c.y, e->logFloor, c.trialsVar ? &c.trials : nullptr, 0.25)
                : c.wantMu0;
        // IRLS: d = dmu/deta, V the variance function, z = g(mu) + (y' - mu)/d, w = d^2/V.
        double eta = 0, d = 0, V = 0;
        switch (c.link) {
        case 1: eta = mu, d = 1.0; break;
        case 2: eta = std::log(mu / (1 - mu)), d = mu * (1 - mu); break;
        case 4: eta = std::log(mu), d = mu; break;
        }
        switch (c.dist) {
        case 1: V = 1.0; break;
        case 2: V = mu * (1 - mu); break;
        case 3: V = mu * (1 - mu) / c.trials; break;
        case 4: V = mu; break;
        case 5: V = mu * mu; break;
        case 7: V = mu + mu * mu; break; // the start takes k = 1
        }
        const double yy = c.trialsVar ? c.y / c.trials : c.y;
        const double z = eta + (yy - mu) / d, w = d * d / V;
        EXPECT_TRUE(near(A[0], w, 1e-14)) << "w";
        EXPECT_TRUE(near(A[1] / A[0], z, 1e-14, 1e-15)) << "z";
        EXPECT_TRUE(near(A[2], w * z * z, 1e-13, 1e-15)) << "w z^2";
        destroy(inst);
    }
}

// ---- aliasing ----

namespace {

struct AliasCase {
    int32_t n = 0, p = 0, q = 0, rank = 0;
    std::vector<std::vector<double>> X;
    std::vector<double> w;
    std::vector<int32_t> kept;
};

std::vector<AliasCase> aliasCases() {
    std::vector<AliasCase> cases;
    for (const auto &row : qvtest::readTable("passes_alias.txt")) {
        const int kind = static_cast<int>(row[0]);
        const size_t k = static_cast<size_t>(row[1]) - 1;
        if (cases.size() <= k) cases.resize(k + 1);
        AliasCase &c = cases[k];
        if (kind == 2) {
            c.n = static_cast<int32_t>(row[2]);
            c.p = static_cast<int32_t>(row[3]);
            c.q = static_cast<int32_t>(row[4]);
        } else if (kind == 3) {
            c.w.push_back(row[2]);
            c.X.emplace_back(row.begin() + 3, row.end());
        } else if (kind == 4) {
            c.rank = static_cast<int32_t>(row[2]);
            for (size_t j = 3; j < row.size(); ++j) c.kept.push_back(static_cast<int32_t>(row[j]));
        }
    }
    return cases;
}

} // namespace

// Two terms with estimated smoothing parameters, the second all zeros (skipped): the count of
// estimated parameters is the set-up's less the skipped term, however often the step runs.
TEST_F(CrossFixture, RepeatedAliasingCountsASkippedTermOnce) {
    make(2, 1, 1, 1.0);
    Model m;
    m.parmCols = 2;
    m.terms = {Model::Term{2, 1, qvMissing(), {1.0, 0.5, 2.0}},
               Model::Term{2, 1, qvMissing(), {1.0, 0.0, 1.0}}};
    std::vector<Row> rows = splineRows(23);
    for (Row &r : rows) r.spline = {r.spline[0], r.spline[1], 0.0, 0.0};
    load(m, rows);
    ASSERT_EQ(e->nSmoothEst, 2);
    for (int call = 0; call < 3; ++call) {
        ASSERT_EQ(run(QVADD_TASK_CROSS), QV_OK);
        ASSERT_EQ(qvaddMarkAliased(e), QV_OK);
        EXPECT_EQ(bases[1].skipped, 1) << call;
        EXPECT_EQ(bases[0].skipped, 0) << call;
        EXPECT_EQ(e->nTermsActive, 1) << call;
        EXPECT_EQ(e->nSmoothEst, 1) << call;
    }
    destroy(inst);
}

TEST_F(CrossFixture, AliasedColumnsMatchPivotedQR) {
    const std::vector<AliasCase> cases = aliasCases();
    ASSERT_EQ(cases.size(), 5u);
    for (size_t k = 0; k < cases.size(); ++k) {
        const AliasCase &c = cases[k];
        SCOPED_TRACE(k + 1);
        make(3, 1, 1, 1.0);
        Model m;
        m.parmCols = c.q;
        m.weightVar = true;
        const int32_t s = c.p - c.q;
        // The spline columns form one term; penalized columns follow the first nNull - 1.
        std::vector<double> penalty;
        if (s > 0) {
            const int32_t nPen = s - 1;
            for (int32_t i = 0; i < nPen; ++i)
                for (int32_t j = 0; j <= i; ++j) penalty.push_back(10.0 * i + j + 1.0);
            m.terms = {Model::Term{s, 2, qvMissing(), penalty}};
        }
        std::vector<Row> rows(c.n);
        for (int32_t r = 0; r < c.n; ++r) {
            rows[r].w = c.w[r];
            rows[r].y = 1.0 + r;
            rows[r].parms.assign(c.X[r].begin(), c.X[r].begin() + c.q);
            rows[r].spline.assign(c.X[r].begin() + c.q, c.X[r].end());
        }
        load(m, rows);
        ASSERT_EQ(run(s > 0 ? QVADD_TASK_CROSS : QVADD_TASK_CROSS_START), QV_OK);
        ASSERT_EQ(qvaddMarkAliased(e), QV_OK);
        int32_t keptParm = 0;
        for (int32_t j = 0; j < c.p; ++j) {
            // Column 0 is kept whatever the design says.
            const char want = j == 0 || c.kept[j] ? '1' : '0';
            EXPECT_EQ(e->colMask[j], want) << "column " << j;
            if (j < c.q && want == '1') {
                EXPECT_EQ(e->colMap[j], keptParm) << "colMap " << j;
                ++keptParm;
            } else if (j < c.q) {
                EXPECT_EQ(e->colMap[j], -1) << "colMap " << j;
            }
        }
        EXPECT_EQ(e->nParmActive, keptParm);
        if (s == 0) {
            destroy(inst);
            continue;
        }
        const QVADDSplineBasis &b = bases[0];
        int32_t aliasedPen = 0;
        for (int32_t j = 1; j < s; ++j) aliasedPen += c.kept[c.q + j] ? 0 : 1;
        const int32_t aliased = aliasedPen + (c.kept[c.q] ? 0 : 1);
        EXPECT_EQ(b.nAliased, aliased);
        EXPECT_EQ(b.nAliasedPen, aliasedPen);
        EXPECT_EQ(b.nKept, s - aliased);
        if (aliased == s) {
            // The whole term: skipped, out of the active terms and of the estimated smoothing
            // parameters.
            EXPECT_EQ(b.skipped, 1);
            EXPECT_EQ(e->nTermsActive, 0);
            EXPECT_EQ(e->nSmoothEst, 0);
            EXPECT_EQ(b.nUnpenKept + b.nPenKept + b.nKept, 0);
        } else {
            EXPECT_EQ(b.skipped, 0);
            EXPECT_EQ(e->nTermsActive, 1);
            EXPECT_EQ(e->nSmoothEst, 1);
            ASSERT_EQ(aliasedPen, 1);
            // One aliased penalized column: the penalty is one order smaller and keeps the
            // order of the remaining elements.
            EXPECT_EQ(b.fullPenalty, penalties[0].data());
            const int32_t nPen = s - 1;
            std::vector<double> want;
            for (int32_t i = 0; i < nPen; ++i) {
                if (!c.kept[c.q + 1 + i]) continue;
                for (int32_t j = 0; j <= i; ++j)
                    if (c.kept[c.q + 1 + j]) want.push_back(10.0 * i + j + 1.0);
            }
            ASSERT_EQ(b.nPenKept, nPen - 1);
            ASSERT_EQ(want.size(), static_cast<size_t>(b.nPenKept * (b.nPenKept + 1) / 2));
            for (size_t t = 0; t < want.size(); ++t) EXPECT_EQ(b.usedPenalty[t], want[t]) << t;
        }
        destroy(inst);
    }
}

} // namespace test_cross
