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
                    SCOPED_TRACE(testing::Message()
                                 << "dist " << c.dist << " link " << c.link << " "
                                 << (est ? "estimated" : "fixed") << " " << formName(f) << " "
                                 << kindName(k));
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
                    const double fd = centralDiff(*this, K, stepFor(theta[K]),
                                                  [&] { return familyObjective(); });
                    EXPECT_TRUE(near(gs, fd, 1e-6, 1e-12));
                    const Packed fh = familyHessian();
                    ASSERT_EQ(last, QV_OK);
                    EXPECT_TRUE(near(fh.grad[0], gs, 1e-13));
                    const double fd2 = centralDiff(*this, K, stepFor(theta[K]),
                                                   [&] { return familyGradient(); });
                    EXPECT_TRUE(near(fh.hess[0], fd2, 1e-6, 1e-12));
                    e->familyParmPass = 0;
                }
            }
        }
    }
}
