// The optimizer's dense kernels: the Moré-Sorensen trust-region step against closed-form
// solutions of the subproblem, the sweep generalized inverse and the modified Cholesky factor
// against their defining identities.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/optimizer_internal.h"

namespace test_dense {

using namespace qvhost::optim;

namespace {

struct TrCase {
    const char *name;
    std::vector<double> h; // 2 x 2, row-major
    std::vector<double> g;
    double delta;
    double bestReduction; // of the exact solution (closed form)
    bool boundary;        // the exact solution lies on the boundary
};

} // namespace

TEST(OptimizerDense, TrustRegionStep) {
    const double s1 = std::sqrt(4.0 - 1.0 / 9.0);
    const TrCase cases[] = {
        // Interior Newton step (-1, -1): reduction -(g's + s'Hs/2) = 6 - 3 = 3.
        {"interior", {2, 0, 0, 4}, {2, 4}, 10, 3.0, false},
        // H = I, |g| = 5, delta 1: s = -g/5, reduction 5 - 1/2.
        {"boundary", {1, 0, 0, 1}, {3, 4}, 1, 4.5, true},
        // Indefinite: H = diag(-1, 2), g = (1, 1), delta 1. lambda solves
        // (1/(lambda-1))^2 + (1/(lambda+2))^2 = 1; found below by bisection.
        {"indefinite", {-1, 0, 0, 2}, {1, 1}, 1, -1, true},
        // Hard case: g orthogonal to the eigenvector of the negative eigenvalue.
        {"hard", {-2, 0, 0, 1}, {0, 1}, 2, 1.0 / 3 + s1 * s1 - 1.0 / 18, true},
    };
    for (TrCase c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bestReduction < 0) {
            double lo = 1.0 + 1e-12, hi = 100;
            for (int i = 0; i < 200; ++i) {
                double mid = 0.5 * (lo + hi);
                double a = 1 / (mid - 1), b = 1 / (mid + 2);
                (a * a + b * b > 1 ? lo : hi) = mid;
            }
            double lam = 0.5 * (lo + hi);
            double sa = -1 / (lam - 1), sb = -1 / (lam + 2);
            c.bestReduction = -(sa + sb + 0.5 * (-sa * sa + 2 * sb * sb));
        }
        std::vector<double> s(2), work(6), lwork(4);
        double lambda = 0;
        double pred = trustRegionStep(c.h.data(), c.g.data(), 2, c.delta, lambda, s.data(),
                                      work.data(), lwork.data());
        double norm = std::hypot(s[0], s[1]);
        double model =
            -(c.g[0] * s[0] + c.g[1] * s[1] +
              0.5 * (c.h[0] * s[0] * s[0] + 2 * c.h[1] * s[0] * s[1] + c.h[3] * s[1] * s[1]));
        EXPECT_NEAR(pred, model, 1e-12 * std::fabs(model));
        EXPECT_LE(norm, 1.1 * c.delta);
        if (c.boundary) {
            EXPECT_GE(norm, 0.9 * c.delta);
        }
        // The Moré-Sorensen stopping rule (|s| within 10% of delta) keeps at least
        // (1 - 0.1)^2 of the exact reduction; a step up to 10% longer may gain a little more.
        EXPECT_GE(pred, 0.81 * c.bestReduction);
        if (!c.boundary) {
            EXPECT_NEAR(pred, c.bestReduction, 1e-12);
        }
    }
}

TEST(OptimizerDense, SweepInverseAndAliasing) {
    const int n = 4;
    // Third column = first + second: aliased; the kept block's inverse is exact.
    std::vector<double> a = {4, 1, 5, 0.5, 1, 3, 4, 0.2, 5, 4, 9, 0.7, 0.5, 0.2, 0.7, 2};
    std::vector<double> w = a;
    unsigned char kept[n];
    sweepInverse(w.data(), n, 1e-10, kept);
    EXPECT_EQ(kept[0], 1);
    EXPECT_EQ(kept[1], 1);
    EXPECT_EQ(kept[2], 0);
    EXPECT_EQ(kept[3], 1);
    const int k[3] = {0, 1, 3};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int m = 0; m < 3; ++m) s += a[k[i] * n + k[m]] * w[k[m] * n + k[j]];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-13);
        }
    for (int j = 0; j < n; ++j) {
        EXPECT_EQ(w[2 * n + j], 0.0);
        EXPECT_EQ(w[j * n + 2], 0.0);
    }
}

TEST(OptimizerDense, ModifiedCholesky) {
    const int n = 3;
    // Positive definite: no change, L D L' = A.
    std::vector<double> pd = {4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2}, l(9);
    EXPECT_TRUE(modifiedCholesky(pd.data(), n, l.data()));
    auto ldl = [&](int i, int j) {
        double s = 0;
        for (int m = 0; m <= std::min(i, j); ++m) {
            double li = i == m ? 1.0 : l[i * n + m], lj = j == m ? 1.0 : l[j * n + m];
            s += li * l[m * n + m] * lj;
        }
        return s;
    };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) EXPECT_NEAR(ldl(i, j), pd[i * n + j], 1e-14);
    // Indefinite: L D L' = A + E with E diagonal and non-negative, D positive.
    std::vector<double> ind = {1, 2, 0, 2, 1, 0, 0, 0, -3};
    EXPECT_FALSE(modifiedCholesky(ind.data(), n, l.data()));
    for (int i = 0; i < n; ++i) {
        EXPECT_GT(l[i * n + i], 0.0);
        for (int j = 0; j < n; ++j) {
            double e = ldl(i, j) - ind[i * n + j];
            if (i == j) {
                EXPECT_GE(e, -1e-14);
            } else {
                EXPECT_NEAR(e, 0.0, 1e-14);
            }
        }
    }
}

} // namespace test_dense
