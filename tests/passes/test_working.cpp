// Working cross products (tasks 21, 22) against [X z]'W[X z] formed here from the
// reweighted least-squares formulas of each family and link; the column scaling (tasks 36,
// 37): the penalized working fit's fitted values are unchanged by it, the scaled columns'
// sums of squares are the total weight, a zero column and a row without a design row are
// left alone, a failed scaling pass leaves the scaled record clear.
#include <algorithm>
#include <cmath>

#include "../common/ref_table.h"
#include "pass_fixture.h"

namespace test_working {

using namespace passtest;
using qvtest::near;

namespace {

struct Family {
    uint32_t dist, link;
    double k; // negative-binomial k (fixed)
};

double invLink(uint32_t link, double eta) {
    switch (link) {
    case 1: return eta;
    case 2: return 1.0 / (1.0 + std::exp(-eta));
    case 4: return std::exp(eta);
    default: return NAN;
    }
}
double dMu(uint32_t link, double mu) {
    switch (link) {
    case 1: return 1.0;
    case 2: return mu * (1.0 - mu);
    case 4: return mu;
    default: return NAN;
    }
}
// Variance of one observation of unit weight (binomial: of the proportion of n trials).
double variance(const Family &f, double mu, double n) {
    switch (f.dist) {
    case 1: return 1.0;
    case 3: return mu * (1.0 - mu) / n;
    case 4: return mu;
    case 5: return mu * mu;
    case 7: return mu + f.k * mu * mu;
    default: return NAN;
    }
}

// Rows with dense (1, x), two spline terms of two and one columns, an offset, weights,
// frequencies and (binomial) trials.
std::vector<Row> rowsFor(const Family &f, int32_t n) {
    std::vector<Row> rows(n);
    for (int32_t i = 0; i < n; ++i) {
        Row &r = rows[i];
        const double x = std::sin(0.7 * i);
        r.parms = {1.0, x};
        r.spline = {0.1 * i - 1.0, std::cos(1.3 * i), std::exp(-0.05 * i)};
        r.offset = 0.1 * std::cos(0.4 * i);
        r.w = 0.5 + (i % 3) * 0.75;
        r.freq = 1.0 + (i % 2);
        r.trials = 3.0 + (i % 4);
        switch (f.dist) {
        case 1: r.y = 0.5 + x + 0.3 * std::cos(2.0 * i); break;
        case 3: r.y = std::floor(r.trials * (0.3 + 0.4 * (i % 5) / 4.0)); break;
        case 5: r.y = 0.5 + 0.1 * (i % 7) + std::fabs(x); break;
        default: r.y = std::floor(1.0 + 2.0 * std::fabs(x) + (i % 3)); break;
        }
    }
    return rows;
}

Model modelFor(const Family &f) {
    Model m;
    m.parmCols = 2;
    m.weightVar = true;
    m.offsetVar = true;
    m.trialsVar = f.dist == QVADD_DIST_BINOMIAL;
    m.terms = {Model::Term{2, 2, 0.0, {}}, Model::Term{1, 1, 0.0, {}}};
    return m;
}

// [X z]'W[X z] packed over the design rows X (by rows), at coefficients b.
std::vector<double> workingCross(const Family &f, const std::vector<Row> &rows,
                                 const std::vector<std::vector<double>> &X,
                                 const std::vector<double> &b, bool trials) {
    const int32_t K = static_cast<int32_t>(b.size());
    std::vector<std::vector<double>> Xz;
    std::vector<double> w;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        double eta = r.offset;
        for (int32_t j = 0; j < K; ++j) eta += X[i][j] * b[j];
        const double mu = invLink(f.link, eta);
        const double d = dMu(f.link, mu);
        const double y = trials ? r.y / r.trials : r.y;
        std::vector<double> xz = X[i];
        xz.push_back(eta - r.offset + (y - mu) / d);
        Xz.push_back(xz);
        w.push_back(r.w * r.freq * d * d / variance(f, mu, trials ? r.trials : 1.0));
    }
    return crossProduct(Xz, w, K + 1);
}

struct WorkingFixture : Fixture {
    void expectPacked(const std::vector<double> &want, double rel) {
        const std::vector<double> got = packed(want.size());
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k)
            EXPECT_TRUE(near(got[k], want[k], rel, 1e-13)) << k << ": " << got[k] << " " << want[k];
    }
};

const Family kFamilies[] = {
    {1, 1, 0.0}, // normal, identity
    {3, 2, 0.0}, // binomial events/trials, logit
    {4, 4, 0.0}, // Poisson, log
    {5, 4, 0.0}, // gamma, log
    {7, 4, 0.6}, // negative binomial, log, k fixed
};

} // namespace

TEST_F(WorkingFixture, Task22AgainstReweightedLeastSquares) {
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.dist * 10 + f.link);
        destroy(inst);
        make(3, f.dist, f.link,
             f.dist == QVADD_DIST_NEG_BIN
                 ? f.k
                 : (f.dist == QVADD_DIST_NORMAL || f.dist == QVADD_DIST_GAMMA ? 1.3 : qvMissing()));
        const std::vector<Row> rows = rowsFor(f, 37);
        load(modelFor(f), rows);
        const std::vector<double> b = {0.2, 0.3, 0.1, -0.2, 0.15};
        setCoefficients(e, b);
        std::vector<std::vector<double>> X;
        for (const Row &r : rows)
            X.push_back({r.parms[0], r.parms[1], r.spline[0], r.spline[1], r.spline[2]});
        ASSERT_EQ(run(22), 0u);
        expectPacked(workingCross(f, rows, X, b, f.dist == QVADD_DIST_BINOMIAL), 1e-12);
    }
}

// Tasks 21 and 22 at R's glm solutions of four families: X = (1, x1, x2), as three parametric
// columns (task 22) and as the intercept with a spline term of two columns (task 21), equal
// to R's crossprod(cbind(X, z) * sqrt(W)) with W and z formed by R's family functions.
TEST_F(WorkingFixture, Tasks21And22AgainstGlmAtItsSolution) {
    std::vector<std::vector<double>> data, fits;
    for (const auto &row : qvtest::readTable("passes_working.txt"))
        (row[0] == 0 ? data : fits).push_back(row);
    ASSERT_EQ(fits.size(), 4u);
    for (const auto &fit : fits) {
        const uint32_t dist = static_cast<uint32_t>(fit[1]);
        for (uint32_t code : {21u, 22u})
            for (int32_t workers : {1, 3}) {
                SCOPED_TRACE(testing::Message() << "dist " << dist << ", task " << code << ", "
                                                << workers << " workers");
                destroy(inst);
                make(workers, dist, static_cast<uint32_t>(fit[2]),
                     dist == QVADD_DIST_NORMAL || dist == QVADD_DIST_GAMMA ? 1.3 : qvMissing());
                ASSERT_FALSE(HasFatalFailure());
                std::vector<Row> rows;
                for (const auto &d : data) {
                    Row r;
                    r.parms = {1.0, d[1], d[2]};
                    if (code == 21) {
                        r.parms = {1.0};
                        r.spline = {d[1], d[2]};
                    }
                    r.w = d[3];
                    r.freq = d[4];
                    r.trials = d[5];
                    r.offset = dist == QVADD_DIST_NORMAL ? 0.0 : d[6];
                    r.y = dist == QVADD_DIST_NORMAL     ? d[7]
                          : dist == QVADD_DIST_POISSON  ? d[8]
                          : dist == QVADD_DIST_BINOMIAL ? d[9]
                                                        : d[10];
                    rows.push_back(r);
                }
                Model m;
                m.parmCols = code == 21 ? 1 : 3;
                if (code == 21) m.terms = {Model::Term{2, 1, 0.0, {}}};
                m.weightVar = m.offsetVar = true;
                m.trialsVar = dist == QVADD_DIST_BINOMIAL;
                load(m, rows);
                e->nParmActive = m.parmCols;
                e->nCoef = e->nParms = 3;
                setCoefficients(e, {fit[3], fit[4], fit[5]});
                ASSERT_EQ(run(code), 0u);
                const std::vector<double> want(fit.begin() + 6, fit.end());
                ASSERT_EQ(want.size(), 10u);
                const std::vector<double> got = packed(want.size());
                // The largest diagonal entry sets the scale of the entries that cancel.
                const double scale = std::max({want[0], want[2], want[5], want[9]});
                for (size_t k = 0; k < want.size(); ++k)
                    EXPECT_TRUE(near(got[k], want[k], 1e-12, 1e-13 * scale))
                        << k << ": " << got[k] << " " << want[k];
            }
    }
}

TEST_F(WorkingFixture, Task21TakesSplineColumnsAfterEveryParametricColumn) {
    // Two parametric columns with the second aliased: the intercept alone is kept, and the
    // spline columns (the second of them aliased too) come after both mask characters.
    const Family f{4, 4, 0.0};
    make(2, f.dist, f.link, qvMissing());
    const std::vector<Row> rows = rowsFor(f, 29);
    load(modelFor(f), rows);
    e->colMask[1] = '0';
    e->colMap[1] = -1;
    e->colMask[3] = '0';
    e->nParmActive = 1;
    e->nCoef = e->nParms = 3;
    const std::vector<double> b = {0.4, 0.2, -0.3};
    setCoefficients(e, b);
    std::vector<std::vector<double>> X;
    for (const Row &r : rows) X.push_back({1.0, r.spline[0], r.spline[2]});
    ASSERT_EQ(run(21), 0u);
    expectPacked(workingCross(f, rows, X, b, false), 1e-12);
    // Everything kept: the spline part is copied whole.
    load(modelFor(f), rows);
    e->colMask[1] = '0';
    e->colMap[1] = -1;
    e->nParmActive = 1;
    e->nCoef = e->nParms = 4;
    const std::vector<double> b4 = {0.4, 0.2, 0.1, -0.3};
    setCoefficients(e, b4);
    X.clear();
    for (const Row &r : rows) X.push_back({1.0, r.spline[0], r.spline[1], r.spline[2]});
    // Only the spline mask matters here, and it is all '1'.
    ASSERT_EQ(run(21), 0u);
    expectPacked(workingCross(f, rows, X, b4, false), 1e-12);
}

TEST_F(WorkingFixture, RowsWithoutAUsableDerivativeAddNothing) {
    const Family f{4, 4, 0.0};
    std::vector<Row> rows = rowsFor(f, 20);
    const std::vector<Row> plain = rows;
    // dmu/deta = mu = e^-400 lies below 1.491668147e-154; e^800 is not a finite mean.
    Row tiny = rows[3];
    tiny.offset = -400.0;
    Row huge = rows[4];
    huge.offset = 800.0;
    rows.push_back(tiny);
    rows.push_back(huge);
    const std::vector<double> b = {0.2, 0.3, 0.1, -0.2, 0.15};
    std::vector<std::vector<double>> X;
    for (const Row &r : plain)
        X.push_back({r.parms[0], r.parms[1], r.spline[0], r.spline[1], r.spline[2]});
    make(2, f.dist, f.link, qvMissing());
    load(modelFor(f), rows);
    setCoefficients(e, b);
    ASSERT_EQ(run(22), 0u);
    expectPacked(workingCross(f, plain, X, b, false), 1e-12);
}

TEST_F(WorkingFixture, MergeRefusesAnUnaddressableSize) {
    make(2, 4, 4, qvMissing());
    load(modelFor({4, 4, 0.0}), rowsFor({4, 4, 0.0}, 5));
    // (K+1)(K+2)/2 above 2^31 - 1 for K = 65535: refused before any summing.
    e->nCoef = 65535;
    EXPECT_EQ(qvaddTask21Merge(e, 0), 2u);
}

// ---- scaling ----

namespace {

// Normal, identity: two parametric columns, a term of three columns (nNull 2: columns 1, 2
// penalized) and a term of two columns (nNull 1) whose first column is 0 in every row.
Model scaleModel() {
    Model m;
    m.parmCols = 2;
    m.weightVar = true;
    m.terms = {Model::Term{3, 2, 0.0, {2.0, 0.5, 1.5}}, Model::Term{2, 1, 0.0, {1.0, 0.3, 0.8}}};
    return m;
}

std::vector<Row> scaleRows(int32_t n) {
    std::vector<Row> rows(n);
    for (int32_t i = 0; i < n; ++i) {
        Row &r = rows[i];
        r.parms = {1.0, std::sin(0.9 * i)};
        r.spline = {3.0 * std::cos(0.5 * i), 0.01 * i, 40.0 * std::sin(1.7 * i), 0.0,
                    std::exp(-0.2 * i)};
        r.y = std::cos(0.3 * i) + 0.2 * i / n;
        r.w = 0.5 + (i % 3);
    }
    return rows;
}

// The penalty over the K columns from the terms' packed penalties.
std::vector<double> embedPenalty(const QVADDEngine *e) {
    const int32_t K = e->nCoef;
    std::vector<double> S(static_cast<size_t>(K) * K, 0.0);
    int32_t first = e->nParmCols;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDSplineBasis &b = *e->terms[t].basis;
        const int32_t p0 = first + b.nNull - 1, np = b.nCols - b.nNull + 1;
        for (int32_t i = 0; i < np; ++i)
            for (int32_t l = 0; l <= i; ++l) {
                const double v = b.usedPenalty[i * (i + 1) / 2 + l];
                S[(p0 + i) * K + p0 + l] = S[(p0 + l) * K + p0 + i] = v;
            }
        first += b.nCols;
    }
    return S;
}

// Solves (A + lambda S) b = c, A and c from the packed augmented cross products.
std::vector<double> penalizedSolve(const std::vector<double> &P, const std::vector<double> &S,
                                   int32_t K, double lambda) {
    std::vector<double> M(static_cast<size_t>(K) * (K + 1));
    for (int32_t i = 0; i < K; ++i) {
        for (int32_t l = 0; l < K; ++l) {
            const int32_t a = i > l ? i : l, c = i > l ? l : i;
            M[i * (K + 1) + l] = P[a * (a + 1) / 2 + c] + lambda * S[i * K + l];
        }
        M[i * (K + 1) + K] = P[K * (K + 1) / 2 + i];
    }
    for (int32_t c = 0; c < K; ++c) {
        int32_t piv = c;
        for (int32_t r = c + 1; r < K; ++r)
            if (std::fabs(M[r * (K + 1) + c]) > std::fabs(M[piv * (K + 1) + c])) piv = r;
        for (int32_t j = 0; j <= K; ++j) std::swap(M[c * (K + 1) + j], M[piv * (K + 1) + j]);
        for (int32_t r = c + 1; r < K; ++r) {
            const double m = M[r * (K + 1) + c] / M[c * (K + 1) + c];
            for (int32_t j = c; j <= K; ++j) M[r * (K + 1) + j] -= m * M[c * (K + 1) + j];
        }
    }
    std::vector<double> b(K);
    for (int32_t r = K - 1; r >= 0; --r) {
        double s = M[r * (K + 1) + K];
        for (int32_t j = r + 1; j < K; ++j) s -= M[r * (K + 1) + j] * b[j];
        b[r] = s / M[r * (K + 1) + r];
    }
    return b;
}

// The design rows as the stores hold them now (spline part), with the parametric part.
std::vector<std::vector<double>> storedRows(const Loaded &d, const std::vector<Row> &rows,
                                            const Split &split, int32_t threads) {
    std::vector<std::vector<double>> X;
    std::vector<size_t> at(threads, 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        const int32_t k = split.owner[r];
        const Reader &st = *d.stores[k];
        const double *row =
            reinterpret_cast<const double *>(st.data.data() + at[k]++ * st.rowBytes);
        std::vector<double> x = rows[r].parms;
        for (int32_t j = 0; j < d.model.splineCols(); ++j) x.push_back(row[1 + j]);
        X.push_back(x);
    }
    return X;
}

struct ScaleFixture : Fixture {
    std::vector<Row> rows = scaleRows(23);
    Split split;

    void setUpScale(int32_t threads) {
        destroy(inst);
        make(threads, 1, 1, 1.0);
        split.owner.clear();
        for (size_t r = 0; r < rows.size(); ++r)
            split.owner.push_back(static_cast<int32_t>(r % threads));
        load(scaleModel(), rows, split, BlockPlan{4, true}, BlockPlan{4, true});
        setCoefficients(e, std::vector<double>(7, 0.0));
        double total = 0.0;
        for (const Row &r : rows) total += r.flags == 0 ? r.freq : 0.0;
        e->totalWeight = total;
    }

    // Fitted values of the penalized working fit at lambda = 0.7 from the current stores.
    std::vector<double> fitted() {
        EXPECT_EQ(run(22), 0u);
        const std::vector<double> P = packed(36);
        const std::vector<double> b = penalizedSolve(P, embedPenalty(e), 7, 0.7);
        std::vector<double> f;
        for (const std::vector<double> &x : storedRows(*this, rows, split, e->threadCount)) {
            double eta = 0.0;
            for (int32_t j = 0; j < 7; ++j) eta += x[j] * b[j];
            f.push_back(eta);
        }
        return f;
    }
};

} // namespace

TEST_F(ScaleFixture, FitUnchangedAndColumnsScaledToTheTotalWeight) {
    for (int32_t threads : {1, 3}) {
        SCOPED_TRACE(threads);
        setUpScale(threads);
        const std::vector<double> before = fitted();
        ASSERT_EQ(run(36), 0u);
        const std::vector<double> factors(e->workers[0].result->colVec,
                                          e->workers[0].result->colVec + 5);
        ASSERT_EQ(run(37), 0u);
        EXPECT_EQ(e->splineScaled, 1);
        const std::vector<double> after = fitted();
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_TRUE(near(after[i], before[i], 1e-10, 1e-10)) << i;
        // Sum of squares of every scaled column: the total weight; the zero column keeps 1.
        const auto X = storedRows(*this, rows, split, threads);
        for (int32_t j = 0; j < 5; ++j) {
            double ss = 0.0;
            for (const auto &x : X) ss += x[2 + j] * x[2 + j];
            if (j == 3) {
                EXPECT_EQ(factors[j], 1.0);
                EXPECT_EQ(ss, 0.0);
            } else {
                EXPECT_TRUE(near(ss, e->totalWeight, 1e-13, 0.0)) << j;
            }
        }
        // The zero column's penalty row and column are unchanged.
        EXPECT_EQ(penalties[1][0], 1.0);
        EXPECT_EQ(penalties[1][1], 0.3 * factors[4]);
    }
}

TEST_F(ScaleFixture, RowWithoutDesignRowKeepsItsMissingValues) {
    rows[5].flags = 2;
    rows[5].spline.assign(5, qvMissing());
    rows[6].flags = 1; // not usable, but its design row is there: scaled
    setUpScale(2);
    ASSERT_EQ(run(36), 0u);
    ASSERT_EQ(run(37), 0u);
    const auto X = storedRows(*this, rows, split, 2);
    for (int32_t j = 0; j < 5; ++j) {
        EXPECT_EQ(qvBitsOf(X[5][2 + j]), qvBitsOf(qvMissing())) << j;
        EXPECT_EQ(X[6][2 + j], rows[6].spline[j] * e->workers[0].result->colVec[j]) << j;
    }
}

TEST_F(ScaleFixture, FailedScalingPassLeavesTheRecordClear) {
    make(2, 1, 1, 1.0);
    load(scaleModel(), rows, {}, BlockPlan{1000, false, 0}, BlockPlan{1000, false, 0});
    e->totalWeight = 23.0;
    // Task 36 fails: no factors, nothing scaled.
    EXPECT_NE(run(36), 0u);
    EXPECT_EQ(e->splineScaled, 0);
    // Task 36 succeeds, task 37's store read fails: the run gets the failure, no record.
    load(scaleModel(), rows);
    e->totalWeight = 23.0;
    ASSERT_EQ(run(36), 0u);
    load(scaleModel(), rows, {}, BlockPlan{1000, false, 0}, BlockPlan{1000, false, 0});
    e->workers[0].result->splineCols = 5;
    EXPECT_NE(run(37), 0u);
    EXPECT_EQ(e->splineScaled, 0);
    EXPECT_EQ(penalties[0][0], 2.0);
}

} // namespace test_working
