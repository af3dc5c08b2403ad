// Gradient and Hessian passes (tasks 14, 15, 19, 20, 24, 25): over families and links, the
// three objective forms, the three row forms and the family-parameter bodies, with the
// dispersion fixed or estimated, every gradient is the central difference of its objective
// pass and every Hessian the central difference of its gradient pass (both triangles);
// R's glm gives the Hessian of canonical links at its solution; the layout of the result
// vector; faults that must fail the merge rather than lose a row.
#include <algorithm>
#include <cmath>

#include "../common/ref_table.h"
#include "deriv_fixture.h"

namespace test_derivs {

using namespace passtest;
using qvtest::near;

namespace {

const FamilyCase kFamilies[] = {
    {1, 1, 1.7, {1.0, 2.0, 0.5, -0.3}},  // normal, identity
    {1, 4, 0.8, {0.3, 0.5, 0.2, -0.1}},  // normal, log
    {2, 2, 1.0, {-0.2, 1.1, 0.4, -0.5}}, // binary, logit
    {2, 3, 1.0, {-0.1, 0.6, 0.3, -0.2}}, // binary, probit
    {2, 5, 1.0, {-0.3, 0.5, 0.2, -0.2}}, // binary, complementary log-log
    {3, 2, 1.0, {-0.2, 1.1, 0.4, -0.5}}, // binomial events/trials, logit
    {4, 4, 1.0, {0.3, 0.8, 0.2, -0.3}},  // Poisson, log
    {4, 1, 1.0, {3.0, 0.8, 0.3, -0.4}},  // Poisson, identity
    {5, 7, 2.5, {1.0, 0.2, 0.1, -0.1}},  // gamma, inverse
    {5, 4, 2.5, {0.3, 0.8, 0.2, -0.3}},  // gamma, log
    {6, 8, 0.6, {1.0, 0.2, 0.1, -0.1}},  // inverse Gaussian, inverse square
    {7, 4, 0.4, {0.3, 0.8, 0.2, -0.3}},  // negative binomial, log
};

const char *formName(Form f) {
    return f == Form::Parametric ? "parametric" : f == Form::Intercept ? "intercept" : "general";
}
const char *kindName(Kind k) {
    return k == Kind::LogLik ? "log-likelihood" : k == Kind::Pearson ? "Pearson" : "deviance";
}

// |got - ref| within rel of max(|ref|, 1e-3 of the largest reference): the derivatives near
// zero are held to the scale of the vector they belong to.
::testing::AssertionResult closeTo(double got, double ref, double scale, double rel) {
    return near(got, ref, rel, rel * 1e-3 * scale);
}

double maxAbs(const std::vector<double> &v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

double stepFor(double v) { return 1e-3 * std::max(1.0, std::fabs(v)); }

struct Derivs : DerivFixture {
    // Gradient of the objective form against differences of the objective pass, over the
    // first n parameters.
    void checkGradient(Kind k, const std::vector<double> &g, int32_t n) {
        std::vector<double> fd(static_cast<size_t>(n));
        for (int32_t p = 0; p < n; ++p)
            fd[p] = centralDiff(*this, p, stepFor(theta[p]), [&] { return objective(k); });
        const double scale = maxAbs(fd);
        for (int32_t p = 0; p < n; ++p) EXPECT_TRUE(closeTo(g[p], fd[p], scale, 1e-6)) << "G " << p;
    }
    // Packed Hessian over m parameters against differences of the gradient pass (m entries),
    // both H(i, p) and H(p, i) from the differences in p and in i.
    void checkHessian(Kind k, const Packed &h, uint64_t m, uint64_t gradLen) {
        std::vector<std::vector<double>> J(m);
        double scale = 0.0;
        for (uint64_t p = 0; p < m; ++p) {
            J[p].assign(m, 0.0);
            for (uint64_t i = 0; i < m; ++i) {
                const int32_t pp = static_cast<int32_t>(p);
                J[p][i] = centralDiff(*this, pp, stepFor(theta[pp]),
                                      [&] { return gradient(k, gradLen)[i]; });
                scale = std::max(scale, std::fabs(J[p][i]));
            }
        }
        for (uint64_t i = 0; i < m; ++i)
            for (uint64_t j = 0; j <= i; ++j) {
                const double hij = h.hess[tri(i) + j];
                EXPECT_TRUE(closeTo(hij, J[j][i], scale, 1e-6)) << "H " << i << "," << j;
                EXPECT_TRUE(closeTo(hij, J[i][j], scale, 1e-6)) << "H' " << i << "," << j;
            }
    }
};

} // namespace

TEST_F(Derivs, GradientAndHessianAreDifferencesOfTheirPasses) {
    for (const FamilyCase &c : kFamilies) {
        for (bool est : {false, true}) {
            if (est && !c.hasScale()) continue;
            for (Form f : {Form::Parametric, Form::Intercept, Form::General}) {
                setUp(c, est, f);
                ASSERT_FALSE(HasFatalFailure());
                const bool shape = e->shapeInParms != 0;
                const bool spline = f != Form::Parametric;
                for (Kind k : {Kind::LogLik, Kind::Pearson, Kind::Deviance}) {
                    SCOPED_TRACE(testing::Message() << "dist " << c.dist << " link " << c.link
                                                    << " " << (est ? "estimated" : "fixed") << " "
                                                    << formName(f) << " " << kindName(k));
                    // The dispersion or shape derivative of the form, where the passes give
                    // one that belongs to the form's own objective.
                    const bool withS = k == Kind::LogLik ? est : k == Kind::Pearson && shape;
                    const uint64_t gm = static_cast<uint64_t>(K) + (k == Kind::LogLik && est);
                    const std::vector<double> g = gradient(k, gm);
                    ASSERT_EQ(last, QV_OK);
                    const double v = objective(k);
                    ASSERT_EQ(last, QV_OK);
                    checkGradient(k, g, K + (withS && (spline || k == Kind::LogLik)));
                    if (k == Kind::Pearson && shape && !spline) {
                        EXPECT_EQ(g[K], 0.0);
                    }
                    // The Hessian pass repeats value and gradient.
                    const uint64_t hm = k == Kind::LogLik ? gm : static_cast<uint64_t>(K);
                    const Packed h = hessian(k, hm);
                    ASSERT_EQ(last, QV_OK);
                    EXPECT_TRUE(near(h.value, v, 1e-13));
                    for (uint64_t i = 0; i < hm; ++i)
                        EXPECT_TRUE(near(h.grad[i], g[i], 1e-13, 1e-13)) << i;
                    checkHessian(k, h, hm, k == Kind::Pearson ? 0 : hm);
                }
                if (est && spline) {
                    // The family-parameter bodies: V, G_s and H_ss in the scale alone, chosen
                    // by familyParmPass whatever scaleInParms says.
                    SCOPED_TRACE(testing::Message() << "dist " << c.dist << " link " << c.link
                                                    << " family form " << formName(f));
                    e->scaleInParms = 0;
                    const double gs = familyGradient();
                    ASSERT_EQ(last, QV_OK);
                    EXPECT_TRUE(near(e->familyObj, familyObjective(), 1e-13));
                    // The worker vector of task 14 is (V, G_s).
                    EXPECT_EQ(e->workers[0].scratch[1], gs);
                    const double fd =
                        centralDiff(*this, K, stepFor(theta[K]), [&] { return familyObjective(); });
                    EXPECT_TRUE(near(gs, fd, 1e-6, 1e-12));
                    const Packed fh = familyHessian();
                    ASSERT_EQ(last, QV_OK);
                    EXPECT_TRUE(near(fh.grad[0], gs, 1e-13));
                    const double fd2 =
                        centralDiff(*this, K, stepFor(theta[K]), [&] { return familyGradient(); });
                    EXPECT_TRUE(near(fh.hess[0], fd2, 1e-6, 1e-12));
                    e->familyParmPass = 0;
                }
            }
        }
    }
}

TEST_F(Derivs, HessianOfCanonicalLinksAtTheGlmSolution) {
    std::vector<std::vector<double>> data;
    std::vector<std::vector<double>> fits;
    for (const auto &row : qvtest::readTable("passes_glm.txt"))
        (row[0] == 0 ? data : fits).push_back(row);
    ASSERT_EQ(fits.size(), 3u);
    for (const auto &fit : fits) {
        const uint32_t dist = static_cast<uint32_t>(fit[1]);
        SCOPED_TRACE(testing::Message() << "dist " << dist);
        destroy(inst);
        make(3, dist, static_cast<uint32_t>(fit[2]), dist == QVADD_DIST_GAMMA ? 1.0 : qvMissing());
        ASSERT_FALSE(HasFatalFailure());
        std::vector<Row> rows;
        for (const auto &d : data) {
            Row r;
            r.parms = {1.0, d[1], d[2]};
            r.w = d[3];
            r.freq = d[4];
            r.trials = d[5];
            r.offset = d[6];
            r.y = dist == QVADD_DIST_POISSON ? d[7] : dist == QVADD_DIST_BINOMIAL ? d[8] : d[9];
            rows.push_back(r);
        }
        Model m;
        m.parmCols = 3;
        m.weightVar = m.offsetVar = m.trialsVar = true;
        load(m, rows);
        setCoefficients(e, {fit[3], fit[4], fit[5]});
        std::vector<double> g(3), h(6);
        e->gradOut = g.data();
        e->hessOut = h.data();
        e->innerDim = 3;
        e->innerPacked = 6;
        e->objScale = -1.0;
        ASSERT_EQ(run(QVADD_TASK_HESSIAN), QV_OK);
        for (int k = 0; k < 6; ++k) EXPECT_TRUE(near(h[k], fit[6 + k], 1e-10)) << k;
        // The score vanishes at the solution, on the scale of the information.
        ASSERT_EQ(run(QVADD_TASK_GRADIENT), QV_OK);
        for (int j = 0; j < 3; ++j) EXPECT_LT(std::fabs(g[j]), 1e-8 * h[tri(j) + j]) << j;
    }
}

namespace {

// Eta callbacks that spoil the second derivative of the row of weight kMarkWeight.
constexpr double kMarkWeight = 1.2345;
QVADDEtaFn g_inner = nullptr;
double g_spoilWith = 0.0;
void spoiledEtaD2(const QVADDEngine *e, QVADDObs *obs, QVADDWorkerResult *out, double phi) {
    g_inner(e, obs, out, phi);
    if (obs->weight == kMarkWeight) out->etaDeriv[1] = g_spoilWith;
}

} // namespace

TEST_F(Derivs, SecondDerivativeOfOneRow) {
    // Poisson, log link: a missing d2 on one row fails the merge and leaves the record's
    // arrays as they were; a d2 of 0 keeps the row's gradient and drops it from the Hessian.
    const FamilyCase &c = kFamilies[6];
    setUp(c, false, Form::General, 3);
    std::vector<Row> base = rows;
    std::vector<Row> marked = base;
    marked[7].w = kMarkWeight;
    loadRows(marked);
    g_inner = e->family.logLikEtaD2;
    e->family.logLikEtaD2 = spoiledEtaD2;
    const Packed whole = hessian(Kind::LogLik, K);
    ASSERT_EQ(last, QV_OK);

    g_spoilWith = qvMissing();
    const Packed missing = hessian(Kind::LogLik, K);
    EXPECT_EQ(last, QVADD_STATUS_UNUSABLE);
    EXPECT_TRUE(qvIsMissing(e->objValue));
    for (double v : missing.grad) EXPECT_EQ(v, -7.0);
    for (double v : missing.hess) EXPECT_EQ(v, -7.0);
    g_spoilWith = NAN; // an arithmetic NaN counts alike
    hessian(Kind::LogLik, K);
    EXPECT_EQ(last, QVADD_STATUS_UNUSABLE);

    g_spoilWith = 0.0;
    const Packed zero = hessian(Kind::LogLik, K);
    ASSERT_EQ(last, QV_OK);
    EXPECT_EQ(zero.value, whole.value);
    EXPECT_EQ(zero.grad, whole.grad);
    std::vector<Row> without = marked;
    without.erase(without.begin() + 7);
    loadRows(without);
    const Packed less = hessian(Kind::LogLik, K);
    ASSERT_EQ(last, QV_OK);
    EXPECT_NE(less.grad, whole.grad);
    for (size_t k = 0; k < less.hess.size(); ++k)
        EXPECT_TRUE(near(zero.hess[k], less.hess[k], 1e-13)) << k;
    e->family.logLikEtaD2 = g_inner;
}

TEST_F(Derivs, LayoutOfTheResultVector) {
    // Normal, log link (chained callbacks): the dispersion fixed, or estimated and left out
    // of the inner fit (innerDim = K), gives the same value, K gradient entries and the K x K
    // Hessian from entry 1 + K; estimated and in the fit puts G_s at 1 + K and the Hessian
    // over K + 1 from 2 + K.
    const FamilyCase &c = kFamilies[1];
    setUp(c, false, Form::General, 2);
    const Packed fixed = hessian(Kind::LogLik, K);
    ASSERT_EQ(last, QV_OK);
    const double *s0 = e->workers[0].scratch;
    for (int32_t j = 0; j < K; ++j) EXPECT_EQ(s0[1 + j], fixed.grad[j]);
    for (uint64_t k = 0; k < tri(K); ++k) EXPECT_EQ(s0[1 + K + k], fixed.hess[k]);

    setUp(c, true, Form::General, 2);
    const Packed outside = hessian(Kind::LogLik, K);
    ASSERT_EQ(last, QV_OK);
    EXPECT_EQ(outside.value, fixed.value);
    EXPECT_EQ(outside.grad, fixed.grad);
    EXPECT_EQ(outside.hess, fixed.hess);
    EXPECT_EQ(hessBuf[tri(K)], -7.0); // nothing written past the K x K block

    const Packed inside = hessian(Kind::LogLik, K + 1);
    ASSERT_EQ(last, QV_OK);
    s0 = e->workers[0].scratch;
    EXPECT_EQ(s0[1 + K], inside.grad[K]);
    for (uint64_t k = 0; k < tri(K + 1); ++k) EXPECT_EQ(s0[2 + K + k], inside.hess[k]);
    for (uint64_t k = 0; k < tri(K); ++k) EXPECT_EQ(inside.hess[k], fixed.hess[k]);
    EXPECT_NE(inside.hess[tri(K) + K], 0.0); // H(K, K)

    // A gradient merge of m = K ignores G_s and leaves the entry past it alone.
    const std::vector<double> g = gradient(Kind::LogLik, K);
    ASSERT_EQ(last, QV_OK);
    EXPECT_EQ(g, fixed.grad);
    EXPECT_EQ(gradBuf[K], -7.0);
    // innerDim outside K .. nParms: the merge cannot read the bodies' layout.
    hessian(Kind::LogLik, K - 1);
    EXPECT_EQ(last, QVADD_STATUS_UNUSABLE);
    hessian(Kind::LogLik, K + 2);
    EXPECT_EQ(last, QVADD_STATUS_UNUSABLE);
    gradient(Kind::LogLik, K + 2);
    EXPECT_EQ(last, QVADD_STATUS_UNUSABLE);
}

TEST_F(Derivs, NegativeBinomialShapeAmongTheParameters) {
    // Task 15: the shape is parameter K, packed row K holds the mixed terms and then H(K, K)
    // (the differences of the main test check their values). Task 20 forms no shape terms
    // and places its K x K Hessian at 1 + K.
    const FamilyCase &c = kFamilies[11];
    setUp(c, true, Form::General, 2);
    ASSERT_EQ(e->shapeInParms, 1);
    const Packed h = hessian(Kind::LogLik, K + 1);
    ASSERT_EQ(last, QV_OK);
    for (int32_t j = 0; j <= K; ++j) EXPECT_NE(h.hess[tri(K) + j], 0.0) << j;
    const Packed p = hessian(Kind::Pearson, K);
    ASSERT_EQ(last, QV_OK);
    const double *s0 = e->workers[0].scratch;
    for (uint64_t k = 0; k < tri(K); ++k) EXPECT_EQ(-s0[1 + K + k], p.hess[k]);
    for (int32_t j = 0; j < K; ++j) EXPECT_EQ(-s0[1 + j], p.grad[j]);
}

TEST_F(Derivs, OneMissingEntryAnywhereFailsTheMerge) {
    // Normal, log link, dispersion in the fit: after a pass, one worker's vector is spoiled
    // at one place and the merge run again.
    const FamilyCase &c = kFamilies[1];
    setUp(c, true, Form::General, 3);
    const uint64_t m = K + 1;
    const uint64_t n = 1 + m + tri(m);
    for (uint64_t at : {uint64_t{0}, uint64_t{1}, m, m + 1, n - 1}) {
        SCOPED_TRACE(at);
        hessian(Kind::LogLik, m);
        ASSERT_EQ(last, QV_OK);
        const std::vector<double> h = hessBuf;
        e->workers[2].scratch[at] = qvMissing();
        EXPECT_EQ(qvaddTaskHessianMerge(e, QV_OK), QVADD_STATUS_UNUSABLE);
        EXPECT_TRUE(qvIsMissing(e->objValue));
        EXPECT_EQ(hessBuf, h);
        for (uint64_t k = 0; k < n; ++k) EXPECT_TRUE(qvIsMissing(e->workers[0].scratch[k]));
    }
    // The gradient merge reads 1 + m entries: a spoiled entry past them is not read.
    gradient(Kind::LogLik, K);
    ASSERT_EQ(last, QV_OK);
    const std::vector<double> g = gradBuf;
    e->workers[1].scratch[1 + K] = qvMissing();
    EXPECT_EQ(qvaddTaskGradientMerge(e, QV_OK), QV_OK);
    e->workers[1].scratch[K] = qvMissing();
    EXPECT_EQ(qvaddTaskGradientMerge(e, QV_OK), QVADD_STATUS_UNUSABLE);
    // A failed pass fails the merge whatever the vectors hold.
    gradient(Kind::LogLik, K);
    EXPECT_EQ(qvaddTaskGradientMerge(e, 1), QVADD_STATUS_UNUSABLE);
    EXPECT_EQ(gradBuf, g);
}

TEST_F(Derivs, PearsonArraysOnFailure) {
    // Task 19 and 20 merges: missing value and arrays on failure; the arrays are made once.
    const FamilyCase &c = kFamilies[9]; // gamma, log
    setUp(c, false, Form::Parametric, 2);
    hessian(Kind::Pearson, K);
    ASSERT_EQ(last, QV_OK);
    const double *grad = e->pearsonGrad, *hess = e->pearsonHess;
    EXPECT_GT(e->pearsonValue, 0.0);
    e->workers[1].scratch[3] = NAN;
    EXPECT_EQ(qvaddTask20Merge(e, QV_OK), QVADD_STATUS_UNUSABLE);
    EXPECT_TRUE(qvIsMissing(e->pearsonValue));
    for (int32_t j = 0; j < K; ++j) EXPECT_TRUE(qvIsMissing(grad[j]));
    for (uint64_t k = 0; k < tri(K); ++k) EXPECT_TRUE(qvIsMissing(hess[k]));
    gradient(Kind::Pearson, K);
    ASSERT_EQ(last, QV_OK);
    EXPECT_EQ(e->pearsonGrad, grad);
    EXPECT_EQ(qvaddTask19Merge(e, 1), QVADD_STATUS_UNUSABLE);
    for (int32_t j = 0; j < K; ++j) EXPECT_TRUE(qvIsMissing(grad[j]));
    // No memory for the arrays: 2, nothing summed.
    QVPool *kept = e->workPool;
    QVPool empty{};
    empty.qvPoolAlloc = [](QVPool *, uint64_t, uint32_t) -> void * { return nullptr; };
    e->workPool = &empty;
    e->pearsonGrad = nullptr;
    EXPECT_EQ(qvaddTask19Merge(e, QV_OK), QVADD_STATUS_RESOURCE);
    e->pearsonHess = nullptr;
    EXPECT_EQ(qvaddTask20Merge(e, QV_OK), QVADD_STATUS_RESOURCE);
    e->workPool = kept;
}

TEST_F(Derivs, HostWeightWithoutWeightVariable) {
    // Binomial: with no weight variable a host weight of 3 is read as 1.
    const FamilyCase &c = kFamilies[5];
    setUp(c, false, Form::General, 2);
    std::vector<Row> r = rows;
    for (Row &row : r) row.w = 1.0;
    Model m;
    m.parmCols = 2;
    m.offsetVar = m.trialsVar = true;
    m.terms = {{2, 1, 0.0, {}}};
    load(m, r);
    const Packed one = hessian(Kind::LogLik, K);
    ASSERT_EQ(last, QV_OK);
    for (Row &row : r) row.w = 3.0;
    load(m, r);
    const Packed three = hessian(Kind::LogLik, K);
    ASSERT_EQ(last, QV_OK);
    EXPECT_EQ(three.value, one.value);
    EXPECT_EQ(three.grad, one.grad);
    EXPECT_EQ(three.hess, one.hess);
}

TEST_F(Derivs, TweedieHasNoHessianPass) {
    // Distribution 9: every Hessian body returns 2 at once (the family has no second
    // derivative slots) and the merge fails.
    QVADDOptions o = enginetest::defaultOptions(host, 2);
    o.distCode = QVADD_DIST_TWEEDIE;
    o.linkCode = QVADD_LINK_LOG;
    o.scaleFixed = 1.0;
    o.tweediePower = 1.5;
    o.logFloor = 1e-12;
    inst = create(o);
    ASSERT_NE(inst, nullptr);
    e = inst->engine;
    ASSERT_TRUE(makeWorkPool(host, e));
    form = Form::General;
    std::vector<Row> r(10);
    for (int i = 0; i < 10; ++i) {
        r[i].parms = {1.0, 0.1 * i};
        r[i].spline = {std::sin(i), std::cos(i)};
        r[i].y = i % 3;
    }
    loadRows(r);
    theta = {0.1, 0.2, 0.1, 0.1};
    setCoefficients(e, theta);
    for (Kind k : {Kind::LogLik, Kind::Pearson, Kind::Deviance}) {
        hessian(k, K);
        EXPECT_EQ(last, QVADD_STATUS_UNUSABLE);
    }
    for (QVADDTaskBodyFn body :
         {qvaddTaskHessianParametric, qvaddTaskHessianSmooth, qvaddTaskHessianSmoothIntercept,
          qvaddTaskHessianSmoothScale, qvaddTaskHessianSmoothInterceptScale})
        EXPECT_EQ(body(&e->workers[0]), QVADD_STATUS_RESOURCE);
}

TEST_F(Derivs, FrequencyRepetitionAndWorkers) {
    // Gamma, inverse link, shape estimated: frequency f equals the row repeated f times; one
    // worker and eight give the same sums.
    const FamilyCase &c = kFamilies[8];
    setUp(c, true, Form::General, 1);
    const std::vector<Row> base = rows;
    const Packed one = hessian(Kind::LogLik, K + 1);
    ASSERT_EQ(last, QV_OK);
    std::vector<Row> repeated;
    for (Row row : base) {
        const int f = static_cast<int>(row.freq);
        row.freq = 1.0;
        for (int k = 0; k < f; ++k) repeated.push_back(row);
    }
    loadRows(repeated);
    const Packed rep = hessian(Kind::LogLik, K + 1);
    ASSERT_EQ(last, QV_OK);
    destroy(inst);
    make(8, c.dist, c.link, qvMissing());
    ASSERT_FALSE(HasFatalFailure());
    loadRows(base);
    setCoefficients(e, theta);
    const Packed eight = hessian(Kind::LogLik, K + 1);
    ASSERT_EQ(last, QV_OK);
    for (const Packed *p : {&rep, &eight}) {
        EXPECT_TRUE(near(p->value, one.value, 1e-12));
        for (size_t k = 0; k < one.grad.size(); ++k)
            EXPECT_TRUE(near(p->grad[k], one.grad[k], 1e-12, 1e-12)) << k;
        for (size_t k = 0; k < one.hess.size(); ++k)
            EXPECT_TRUE(near(p->hess[k], one.hess[k], 1e-12, 1e-12)) << k;
    }
}

TEST_F(Derivs, InterruptedWorkerFailsTheVectorMerges) {
    const FamilyCase &c = kFamilies[6]; // Poisson, log
    setUp(c, false, Form::General, 3);
    for (Kind k : {Kind::LogLik, Kind::Pearson}) {
        SCOPED_TRACE(kindName(k));
        interruptAtFill(host, fillCount() + 5);
        gradient(k, K);
        EXPECT_EQ(last, QVADD_STATUS_UNUSABLE);
        interruptAtFill(host, fillCount() + 4);
        const Packed h = hessian(k, K);
        EXPECT_EQ(last, QVADD_STATUS_UNUSABLE);
        if (k == Kind::LogLik) {
            EXPECT_TRUE(qvIsMissing(e->objValue));
            for (double v : h.hess) EXPECT_EQ(v, -7.0);
        } else {
            EXPECT_TRUE(qvIsMissing(e->pearsonValue));
            for (double v : h.hess) EXPECT_TRUE(qvIsMissing(v));
        }
        interruptAtFill(host, 0);
    }
}

} // namespace test_derivs
