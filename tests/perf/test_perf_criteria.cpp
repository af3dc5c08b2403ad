// Smoothing criteria of the working model: GCV and UBRE against mgcv's scores of the same
// weighted Gaussian model with the same design and penalties at fixed smoothing parameters,
// GACV against its closed form over mgcv's deviance and edf; gradients and Hessians against
// central differences of the value and gradient functions; the failure statuses; the
// optimizer thunks.
#include <cmath>
#include <functional>

#include "../common/ref_table.h"
#include "perf_fixture.h"
#include "qvadd_perf.h"
#include "qvmat_packed.h"
#include "qvmissing.h"

namespace test_perf_criteria {

using namespace perftest;

namespace {

using CritFn = QVStatus (*)(QVADDEngine *);
struct Crit {
    const char *name;
    CritFn value, gradient, hessian;
};
const Crit kCrits[3] = {
    {"GCV", qvaddPerfGcvObjective, qvaddPerfGcvGradient, qvaddPerfGcvHessian},
    {"UBRE", qvaddPerfUbreObjective, qvaddPerfUbreGradient, qvaddPerfUbreHessian},
    {"GACV", qvaddPerfGacvObjective, qvaddPerfGacvGradient, qvaddPerfGacvHessian},
};

struct CriteriaTest : Fixture {
    // Value at rho, or NaN on a failed evaluation.
    double value(CritFn f, const std::vector<double> &r) {
        setRho(r);
        return f(e) == 0 ? e->criterionValue : NAN;
    }
    std::vector<double> gradient(CritFn f, const std::vector<double> &r) {
        setRho(r);
        std::vector<double> g(M() + 1, -777.0);
        e->critGradOut = g.data();
        e->critHessOut = nullptr;
        EXPECT_EQ(f(e), 0);
        e->critGradOut = nullptr;
        return g;
    }
};

double relErr(double a, double b, double scale) { return std::fabs(a - b) / scale; }

TEST_F(CriteriaTest, ValuesAgreeWithMgcvOnTheSameDesignAndPenalties) {
    prepare(oracleModel());
    if (IsSkipped() || HasFatalFailure()) return;
    const auto rows = qvtest::readTable<double>("perf_criteria_r.txt");
    const int32_t n = static_cast<int32_t>(rows[0][0]);
    const size_t first = static_cast<size_t>(n) + 4;
    ASSERT_GT(rows.size(), first);
    for (size_t c = first; c < rows.size(); ++c) {
        const std::vector<double> &r = rows[c];
        SCOPED_TRACE(c);
        termRecords[2].fixedLambda = std::exp(r[2]);
        e->ridge = r[3];
        e->gamma = r[4];
        e->ubreScale = r[5];
        const double gcv = r[6], ubre = r[7], dev = r[8], edf = r[9];
        EXPECT_LE(relErr(value(qvaddPerfGcvObjective, {r[0], r[1]}), gcv, std::fabs(gcv)), 1e-10);
        EXPECT_LE(relErr(value(qvaddPerfUbreObjective, {r[0], r[1]}), ubre, std::fabs(ubre)),
                  1e-10);
        const double gacv = dev / n * (1.0 + 2.0 * r[4] * edf / (n - edf));
        EXPECT_LE(relErr(value(qvaddPerfGacvObjective, {r[0], r[1]}), gacv, gacv), 1e-10);
        if (r[4] == 1.0 && r[5] == 1.0) {
            // UBRE with unit scale and gamma: R/n - 1 + 2T/n
            const double closed = dev / n - 1.0 + 2.0 * edf / n;
            EXPECT_LE(
                relErr(value(qvaddPerfUbreObjective, {r[0], r[1]}), closed, std::fabs(closed)),
                1e-10);
        }
    }
}

// Gradient against central differences of the value; Hessian against central differences of
// the gradient; errors relative to the largest entry. One fixed term, ridge 0.05, gamma 1.4,
// s2 = 1.3.
struct DerivCase {
    int32_t crit;
    int32_t M;
};
struct DerivativeTest : CriteriaTest, ::testing::WithParamInterface<DerivCase> {};

TEST_P(DerivativeTest, GradientAndHessianAgreeWithDifferences) {
    const DerivCase dc = GetParam();
    const Crit &c = kCrits[dc.crit];
    prepare(randomModel(60, dc.M, 11 + dc.M));
    if (IsSkipped() || HasFatalFailure()) return;
    e->ridge = 0.05;
    e->gamma = 1.4;
    e->ubreScale = 1.3;
    const int32_t M = dc.M;
    std::vector<double> r0(M);
    for (int32_t j = 0; j < M; ++j) r0[j] = 0.8 - 0.9 * j;

    std::vector<double> g = gradient(c.gradient, r0);
    EXPECT_EQ(g[M], -777.0) << "an entry past the estimated terms was written";
    setRho(r0);
    std::vector<double> g2(M + 1, 0.0), H(M * (M + 1) / 2 + 1, -777.0);
    e->critGradOut = g2.data();
    e->critHessOut = H.data();
    ASSERT_EQ(c.hessian(e), 0);
    e->critGradOut = e->critHessOut = nullptr;
    EXPECT_EQ(H[M * (M + 1) / 2], -777.0);

    const double h = 1e-4;
    double gScale = 0.0, hScale = 0.0;
    for (int32_t j = 0; j < M; ++j) gScale = std::max(gScale, std::fabs(g[j]));
    for (int32_t j = 0; j < M * (M + 1) / 2; ++j) hScale = std::max(hScale, std::fabs(H[j]));
    ASSERT_GT(gScale, 0.0);
    ASSERT_GT(hScale, 0.0);
    for (int32_t j = 0; j < M; ++j) {
        std::vector<double> up = r0, dn = r0;
        up[j] += h;
        dn[j] -= h;
        const double fd = (value(c.value, up) - value(c.value, dn)) / (2 * h);
        EXPECT_LE(relErr(g[j], fd, gScale), 1e-6) << c.name << " gradient " << j;
        EXPECT_EQ(g2[j], g[j]) << "the Hessian form writes the same gradient";
        const std::vector<double> gu = gradient(c.gradient, up), gd = gradient(c.gradient, dn);
        for (int32_t k = 0; k <= j; ++k) {
            const double fdh = (gu[k] - gd[k]) / (2 * h);
            EXPECT_LE(relErr(H[j * (j + 1) / 2 + k], fdh, hScale), 1e-6)
                << c.name << " Hessian " << j << "," << k;
        }
    }
}

std::vector<DerivCase> derivCases() {
    std::vector<DerivCase> v;
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t m = 1; m <= 3; ++m) v.push_back({c, m});
    return v;
}
INSTANTIATE_TEST_SUITE_P(CriterionByM, DerivativeTest, ::testing::ValuesIn(derivCases()),
                         [](const ::testing::TestParamInfo<DerivCase> &i) {
                             return std::string(kCrits[i.param.crit].name) + "_M" +
                                    std::to_string(i.param.M);
                         });

// A response far from 0 (here a shift of 1e6, as a response in small units gives a log mean
// far from 0) makes c, b'v and t'v each about 1e12 times R: the value must still move with the
// smoothing parameters as its gradient says over steps of 1e-6, the size of a search's last
// steps, where R's direct form scatters by more than the change. The working model's own
// coefficients are those at the start point, as the loop's are.
TEST_F(CriteriaTest, SmallStepsMoveTheValueAsTheGradientSays) {
    WorkingModel m = randomModel(60, 2, 29);
    for (double &y : m.y) y += 1e6;
    prepare(m);
    if (IsSkipped() || HasFatalFailure()) return;
    e->gamma = 1.4;
    e->ubreScale = 1.3;
    const int32_t K = e->nCoef;
    const std::vector<double> r0 = {0.4, -0.6};
    ASSERT_FALSE(std::isnan(value(kCrits[0].value, r0)));
    for (int32_t i = 0; i < K; ++i) e->coefficients[i] = e->work[i];
    for (const Crit &c : kCrits) {
        SCOPED_TRACE(c.name);
        const double f0 = value(c.value, r0);
        const std::vector<double> g = gradient(c.gradient, r0);
        for (int32_t j = 0; j < 2; ++j) {
            std::vector<double> r1 = r0;
            r1[j] += 1e-6;
            const double change = value(c.value, r1) - f0, want = g[j] * 1e-6;
            ASSERT_NE(want, 0.0);
            EXPECT_LE(std::fabs(change - want), 1e-3 * std::fabs(want))
                << j << ": " << change << " against " << want;
        }
    }
}

// A working model whose second column is the intercept but for 1e-9 of noise: the sweep leaves
// one of them out. Coefficients of the fit before that hold a value on the left-out column (its
// aliasing need not be this search's) must give the value they give with that entry at 0.
TEST_F(CriteriaTest, TheValueDoesNotDependOnCoefficientsOfLeftOutColumns) {
    WorkingModel m = randomModel(60, 2, 31);
    for (size_t i = 0; i < m.x.size(); ++i) m.x[i][1] = m.x[i][0] + 1e-9 * std::sin(i + 1.0);
    prepare(m);
    if (IsSkipped() || HasFatalFailure()) return;
    const int32_t K = e->nCoef;
    const std::vector<double> r0 = {0.4, -0.6};
    ASSERT_FALSE(std::isnan(value(kCrits[0].value, r0)));
    int32_t out = -1;
    for (int32_t i = 0; i < K && out < 0; ++i)
        if (e->penHess[i * (i + 1) / 2 + i] == 0.0) out = i;
    ASSERT_GE(out, 0) << "no column was left out";
    for (int32_t i = 0; i < K; ++i) e->coefficients[i] = e->work[i] + 0.01 * i;
    for (const Crit &c : kCrits) {
        SCOPED_TRACE(c.name);
        e->coefficients[out] = 0.0;
        const double want = value(c.value, r0);
        e->coefficients[out] = 0.7;
        EXPECT_NEAR(value(c.value, r0), want, 1e-10 * std::fabs(want));
    }
}

TEST_F(CriteriaTest, ZeroDenominatorsStoreTheMissingValue) {
    prepare(randomModel(40, 2, 5));
    if (IsSkipped() || HasFatalFailure()) return;
    const std::vector<double> r{0.3, -0.2};
    // T = tr(M P^-) as the evaluation forms it; the GCV denominator vanishes when n is
    // gamma T exactly, the GACV one when n is T.
    setRho(r);
    ASSERT_EQ(qvaddPerfUbreObjective(e), 0);
    const double T = matPackedTraceProduct(e->workers[0].result->packed, e->penHess, e->nCoef);
    ASSERT_GT(T, 0.0);
    const double n = e->nObs;
    e->gamma = 1.25;
    e->nObs = e->gamma * T;
    setRho(r);
    EXPECT_EQ(qvaddPerfGcvObjective(e), -1);
    EXPECT_TRUE(qvIsMissing(e->criterionValue));
    std::vector<double> g(3, -777.0);
    e->critGradOut = g.data();
    EXPECT_EQ(qvaddPerfGcvGradient(e), -1);
    EXPECT_EQ(g[0], -777.0) << "no derivative after a missing value";
    e->critGradOut = nullptr;
    e->gamma = 1.0;
    e->nObs = T;
    EXPECT_EQ(qvaddPerfGacvObjective(e), -1);
    EXPECT_TRUE(qvIsMissing(e->criterionValue));
    // UBRE has no zero test.
    EXPECT_EQ(qvaddPerfUbreObjective(e), 0);
    e->nObs = n;
}

TEST_F(CriteriaTest, LargeLogSmoothingParametersFail) {
    prepare(randomModel(40, 2, 6));
    if (IsSkipped() || HasFatalFailure()) return;
    for (const Crit &c : kCrits) {
        SCOPED_TRACE(c.name);
        setRho({0.0, 709.782712893384});
        EXPECT_EQ(c.value(e), -1);
        EXPECT_TRUE(qvIsMissing(e->criterionValue));
        // Below the limit the value is made, but lambda = e^709.5 > 8.988465674311578e+307
        // is too large for a derivative: 1 after the value is stored.
        setRho({709.5, 0.0});
        std::vector<double> g(3, 0.0), H(3, 0.0);
        e->critGradOut = g.data();
        e->critHessOut = H.data();
        const QVStatus sv = c.value(e);
        const QVStatus sg = c.gradient(e);
        const double stored = e->criterionValue;
        const QVStatus sh = c.hessian(e);
        e->critGradOut = e->critHessOut = nullptr;
        EXPECT_EQ(sv, 0);
        EXPECT_EQ(sg, 1);
        EXPECT_EQ(sh, 1);
        EXPECT_FALSE(qvIsMissing(stored));
    }
}

TEST_F(CriteriaTest, PackedSymvReadsRowsAndColumnsInPlace) {
    // P packed 4 by 4 with P[i][j] = 10 i + j (i >= j); y[i] = sum_t P[i, 1+t] x[1+t], t < 2.
    std::vector<double> P;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j <= i; ++j) P.push_back(10.0 * i + j);
    auto at = [](int i, int j) { return i >= j ? 10.0 * i + j : 10.0 * j + i; };
    const double x[4] = {100.0, 2.0, -3.0, 100.0};
    double y[4];
    qvaddPackedSymv(x, P.data(), y, 4, 1, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(y[i], at(i, 1) * 2.0 + at(i, 2) * -3.0) << i;
}

// The thunks copy the value to the optimizer, count the calls and report a failure as 1.
TEST_F(CriteriaTest, ThunksCallTheSlotsAndCount) {
    prepare(randomModel(40, 2, 7));
    if (IsSkipped() || HasFatalFailure()) return;
    QVOptimizerOptions options{};
    options.user = e;
    QVOptimizerPoint point{};
    double grad[2] = {0, 0};
    point.gradient = grad;
    double hess[3] = {0, 0, 0};
    QVOptimizerHessian hessian{};
    hessian.packed = hess;
    QVOptimizerIteration iteration{};
    iteration.objective = &iteration.currentObjective;
    QVOptimizer o{};
    o.options = &options;
    o.point = &point;
    o.iteration = &iteration;
    o.hessian = &hessian;
    e->critObjective = qvaddPerfGcvObjective;
    e->critGradient = qvaddPerfGcvGradient;
    e->critHessian = qvaddPerfGcvHessian;
    e->smoothResult = QVOptResult{};
    setRho({0.1, 0.2});
    EXPECT_EQ(qvaddCriterionObjective(&o), 0);
    EXPECT_EQ(point.objective, e->criterionValue);
    EXPECT_EQ(iteration.currentObjective, e->criterionValue);
    EXPECT_EQ(grad[0], 0.0);
    EXPECT_EQ(qvaddCriterionGradient(&o), 0);
    EXPECT_NE(grad[0], 0.0);
    EXPECT_EQ(hess[0], 0.0);
    EXPECT_EQ(qvaddCriterionHessian(&o), 0);
    EXPECT_NE(hess[0], 0.0);
    EXPECT_EQ(iteration.evaluations, 3);
    EXPECT_EQ(e->smoothResult.objCalls, 3);
    EXPECT_EQ(e->smoothResult.gradCalls, 2);
    EXPECT_EQ(e->smoothResult.hessCalls, 1);
    EXPECT_EQ(e->smoothResult.sinceHist, 3);
    setRho({0.1, 800.0});
    EXPECT_EQ(qvaddCriterionObjective(&o), 1);
    EXPECT_TRUE(qvIsMissing(point.objective));
    e->critHessian = nullptr;
    EXPECT_EQ(qvaddCriterionHessian(&o), 1);
    e->smoothResult.sinceHist = 0;
    iteration.iterations = 2.0;
    EXPECT_EQ(qvaddSmoothingHistRecord(&o), 0);
    EXPECT_EQ(e->smoothResult.iterations, 2);
    EXPECT_EQ(e->smoothResult.evaluations, 5);
}

} // namespace

} // namespace test_perf_criteria
