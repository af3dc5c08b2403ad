// Tweedie density entry: argument statuses, the method rule, the Poisson and gamma cases,
// y = 0, and the factorised log density by the W and V series against R and mpmath.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "qvadd_tweedie.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_density {

namespace {

using twtest::near;

QVADDTweedie request(double y, double mu, double phi, double p, uint32_t flags = QVADD_TW_DENSITY) {
    return twtest::request(y, mu, phi, p, flags);
}

TEST(TweedieDensity, MatchesR) {
    const auto rows = twtest::readTable("tweedie_density_r.txt");
    ASSERT_EQ(rows.size(), 20u);
    for (const auto &row : rows) {
        const int kind = static_cast<int>(row[0]);
        SCOPED_TRACE(::testing::Message() << "kind " << kind << " y " << row[1] << " mu " << row[2]
                                          << " phi " << row[3] << " p " << row[4]);
        QVADDTweedie t = request(row[1], row[2], row[3], row[4]);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        if (kind == 1) {
            // dpois and the gamma density agree to a few ulps of the log.
            EXPECT_TRUE(near(t.logDensity, row[5], 1e-14, 1e-14));
            EXPECT_TRUE(near(t.density, std::exp(row[5]), 1e-13));
        } else if (kind == 2) {
            EXPECT_EQ(t.method, 5);
            EXPECT_TRUE(near(t.logDensity, row[5], 1e-14, 1e-14));
            EXPECT_TRUE(near(t.density, std::exp(row[5]), 1e-13));
        } else {
            // The W series in log form: 1e-12 relative plus its rounding, a few ulps of the
            // largest pieces of its terms and of log sum W (which the factor cancels).
            EXPECT_EQ(t.method, 1);
            const double j0 = std::fmax(1.0, 1.0 / ((2.0 - t.p) * t.xi));
            const double size =
                std::lgamma(-t.alpha * j0) + std::lgamma(1.0 + j0) + std::fabs(t.logSeriesW);
            const double abs = 8.0 * 2.220446049250313e-16 * size;
            EXPECT_TRUE(near(t.logDensity, row[5], 1e-12, abs));
            EXPECT_TRUE(near(t.density, std::exp(row[5]), 1e-12 + abs));
        }
    }
}

// The V series region against 60-digit sums: 1e-10 relative.
TEST(TweedieDensity, VSeriesMatchesMpmath) {
    const auto rows = twtest::readTable("tweedie_density_v_mp.txt");
    ASSERT_EQ(rows.size(), 6u);
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "y " << row[0] << " mu " << row[1] << " phi " << row[2] << " p " << row[3]);
        QVADDTweedie t = request(row[0], row[1], row[2], row[3]);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_EQ(t.method, 2);
        EXPECT_TRUE(near(t.logDensity, row[4], 1e-10, 1e-12));
    }
}

struct MethodCase {
    double p, xi;
    uint8_t noKernel;
    double h;
    int32_t method;
};

// The method rule, table and band included (y = 1 so that xi = phi); with noKernel the band's
// requests take the mixture's moments (8) from 1.9 to 2, the W series (1) below 1.9 and the
// inversion of the Laplace transform (7) above 2 up to p = 2.1; without it a band wider than 0.1
// still interpolates below 1.9 (4).
TEST(TweedieDensity, MethodRule) {
    const MethodCase cases[] = {
        {2.0 + 1e-16, 1.0, 0, 0.08, 5},
        {1.95, 1e-3, 0, 0.08, 6},
        {1.95, 1e3, 0, 0.08, 8},
        {1.92, 2.0, 0, 0.08, 8},
        {1.85, 0.95, 0, 0.08, 1},
        {2.12, 1.0, 0, 0.08, 3},
        {2.12, 1.2, 0, 0.08, 2},
        {12.0, 0.01, 0, 0.08, 3},
        {12.0, 0.02, 0, 0.08, 2},
        {1.95, 1.0, 1, 0.08, 8},
        {1.95, 1e-3, 1, 0.08, 8},
        {1.89, 1.0, 1, 0.12, 1},
        {1.89, 1.0, 0, 0.12, 1},
        {1.92, 1.0, 1, 0.08, 1},
        {2.08, 1.0, 1, 0.08, 3},
        {2.08, 2.0, 1, 0.08, 2},
        {1.9, 5.0, 0, 0.08, 8},
        {2.1, 5.0, 0, 0.08, 2},
        {2.1, 0.95, 0, 0.08, 3},
        {2.1, 0.9, 0, 0.08, 6},
        {2.01, 13.0, 0, 0.08, 3},
        {2.01, 14.5, 0, 0.08, 2},
        {2.0099, 5.0, 0, 0.08, 7},
        {2.05, 0.9, 0, 0.08, 6},
        {2.0 + 1e-10, 0.95, 0, 0.08, 7},
        {2.005, 0.9, 0, 0.08, 6},
        {2.005, 1e4, 0, 0.08, 7},
        {1.1, 0.1, 0, 0.08, 6},
        {1.1, 0.11, 0, 0.08, 1},
        {1.0999, 0.01, 0, 0.08, 1},
        {1.2, 0.3, 0, 0.08, 6},
        {1.3, 0.5, 0, 0.08, 6},
        {1.4, 0.8, 0, 0.08, 6},
        {1.5, 0.9, 0, 0.08, 6},
        // the tables end at p = 4: beyond, the inversion's model and the V series
        {3.99, 0.9, 0, 0.08, 6},
        {4.0, 0.9, 0, 0.08, 2},
        {4.0, 0.07, 0, 0.08, 3},
        {5.0, 0.5, 0, 0.08, 2},
        {7.0, 0.02, 0, 0.08, 3},
        {9.99, 0.3, 0, 0.08, 2},
        {10.0, 0.3, 0, 0.08, 2},
        {1.6, 0.91, 0, 0.08, 1},
        {2.5, 0.91, 0, 0.08, 2},
        {1.95, 1.0, 1, 0.01, 1},
        {2.05, 1.0, 1, 0.01, 3},
        {2.05, 1.0, 1, 0.08, 7},
        {2.0799, 1e-3, 1, 0.08, 7},
        {2.0 + 1e-10, 1e8, 1, 0.08, 7},
        {2.005, 0.5, 1, 0.01, 7},
        {2.0999, 0.5, 1, 0.3, 7},
        {2.12, 1.0, 1, 0.3, 3},
        {2.12, 1.2, 1, 0.3, 2},
        {2.05, 0.5, 0, 0.3, 6},
        {2.2, 0.95, 0, 0.3, 2},
        // below p = 2 at xi > 0.9: the mixture's moments, up to the gamma density at p = 2
        {1.95, 0.9, 0, 0.08, 6},
        {1.9 - 1e-12, 5.0, 0, 0.08, 1},
        {2.0 - 2e-15, 1e8, 0, 0.08, 8},
        {1.999, 0.95, 1, 0.08, 8},
    };
    for (const MethodCase &c : cases) {
        QVADDTweedie t = request(1.0, 1.0, c.xi, c.p);
        t.xi = c.xi;
        t.noKernel = c.noKernel;
        t.bandHalfWidth = c.h;
        EXPECT_EQ(famTweedieMethod(&t), c.method)
            << "p " << c.p << " xi " << c.xi << " noKernel " << int(c.noKernel);
    }
    QVADDTweedie zero = request(0.0, 1.0, 1.0, 1.5);
    EXPECT_EQ(famTweedieMethod(&zero), 0);
}

// Beyond p = 2 at default settings, where the tables from p = 4 to 10 were off (by up to 7e-7
// in the log density, 7e-5 and 4e-3 relative in its phi and p derivatives) and jumped as much
// where they handed over, and where the inversion model's p derivative was off below a
// hundredth of its span (the last six rows): the log density within 1e-8 of the series and
// inversions at 50 digits (tests/data/tweedie_default_rule_mp.txt,
// tools/oracles/tweedie_mp_default_rule.py), its derivatives within 1e-5 relative; and no
// jump above 1e-8 where p passes 4 and 10.
TEST(TweedieDensity, DefaultRuleBeyondTwoMatchesMpmath) {
    const auto rows = twtest::readTable("tweedie_default_rule_mp.txt");
    ASSERT_EQ(rows.size(), 28u);
    std::vector<QVADDTweedie> got;
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "y " << r[0] << " mu " << r[1] << " phi " << r[2] << " p " << r[3]);
        QVADDTweedie t = twtest::request(r[0], r[1], r[2], r[3], 0xB);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_TRUE(r[3] < 4.0 || t.method != 6);
        EXPECT_TRUE(near(t.logDensity, r[4], 0.0, 1e-8));
        EXPECT_TRUE(near(t.dLogDphi, r[5], 1e-5));
        EXPECT_TRUE(near(t.dLogDp, r[6], 1e-5));
        got.push_back(t);
    }
    // rows 14 to 21: both sides of p = 4 at xi 0.02, 0.06, 0.6 (table | model or series), then
    // both sides of p = 10 at xi 0.01
    for (size_t k : {14u, 15u, 16u}) {
        EXPECT_EQ(got[k].method, 6) << k;
        EXPECT_NE(got[k + 3].method, 6) << k;
        EXPECT_TRUE(near(got[k].logDensity, got[k + 3].logDensity, 0.0, 1e-8)) << k;
    }
    EXPECT_TRUE(near(got[20].logDensity, got[21].logDensity, 0.0, 1e-8));
}

TEST(TweedieDensity, ZeroResponse) {
    QVADDTweedie t = request(0.0, 2.0, 1.0, 1.5, 0xF);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_EQ(t.method, 0);
    const double s = 2.0 * std::sqrt(2.0); // mu^(2-p)/(phi (2-p)) = sqrt 2 / 0.5
    EXPECT_TRUE(near(t.logDensity, -s, 1e-15));
    EXPECT_TRUE(near(t.density, std::exp(-s), 1e-15));
    EXPECT_TRUE(near(t.dLogDp, s * std::log(2.0) - s / 0.5, 1e-14));
    EXPECT_TRUE(near(t.dLogDphi, s, 1e-15));
    EXPECT_TRUE(near(t.dLogDmu, -std::pow(2.0, -0.5), 1e-15));
    EXPECT_TRUE(near(t.dDensityDmu, t.density * t.dLogDmu, 1e-15));
    t = request(0.0, 2.0, 1.0, 2.5, 0xF);
    t.dLogDmu = 7.0;
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_EQ(t.density, 0.0);
    EXPECT_EQ(t.logDensity, QVADD_TWEEDIE_LOG_ZERO);
    EXPECT_EQ(t.dLogDmu, 0.0);
}

TEST(TweedieDensity, PoissonCase) {
    // y/phi within 1e-12 of 3: the Poisson probability of 3 at mean mu/phi.
    QVADDTweedie t = request(3.0 + 5e-13, 2.0, 1.0, 1.0);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_TRUE(near(t.logDensity, 3.0 * std::log(2.0) - 2.0 - std::log(6.0), 1e-14));
    // Off the lattice: density 0, status 0 even with derivatives asked for.
    t = request(3.1, 2.0, 1.0, 1.0, 0xF);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_EQ(t.density, 0.0);
    EXPECT_EQ(t.logDensity, QVADD_TWEEDIE_LOG_ZERO);
    // On the lattice with a derivative: status 2, density written.
    t = request(3.0, 2.0, 1.0, 1.0, 0x5);
    EXPECT_EQ(famTweedieDensity(&t), 2);
    EXPECT_TRUE(near(t.logDensity, 3.0 * std::log(2.0) - 2.0 - std::log(6.0), 1e-14));
    // Distribution function and quantiles at p = 1 (R: ppois(2, 1.25), qpois(0.6, 1.25) = 1,
    // qpois(0.1, 1.25, lower.tail = FALSE) = 3; phi = 2 scales counts to 2 N).
    t = request(4.0, 2.5, 2.0, 1.0, 0x110);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_TRUE(near(t.cdf, std::exp(-1.25) * (1.0 + 1.25 + 1.25 * 1.25 / 2.0), 1e-14));
    EXPECT_TRUE(near(t.survival, 1.0 - t.cdf, 1e-14));
    t = request(0.0, 2.5, 2.0, 1.0, 0x600);
    t.density = 0.6;
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_EQ(t.quantileLower, 2.0);
    t = request(0.0, 2.5, 2.0, 1.0, 0x400);
    t.density = 0.1;
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_EQ(t.quantileUpper, 6.0);
}

TEST(TweedieDensity, ArgumentStatusesWriteNothing) {
    struct Case {
        double y, mu, phi, p;
        int32_t status;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {1.0, 1.0, 1.0, 0.99, 3},   {1.0, 1.0, 0.0, 1.5, 4}, {1.0, 0.0, 1.0, 1.5, 5},
        {1e300, 1.0, 1.0, 4.5, 19}, {1.0, 1.0, 1.0, nan, 3}, {1.0, 1.0, nan, 1.5, 4},
        {1.0, nan, 1.0, 1.5, 5},    {nan, 1.0, 1.0, 1.5, 1}, {-1.0, 1.0, 1.0, 1.5, 1},
    };
    for (const Case &c : cases) {
        QVADDTweedie t = request(c.y, c.mu, c.phi, c.p, 0xF);
        t.bandHalfWidth = 0.08;
        t.density = 0.25;
        QVADDTweedie before = t;
        EXPECT_EQ(famTweedieDensity(&t), c.status)
            << c.y << " " << c.mu << " " << c.phi << " " << c.p;
        EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
    }
    // The band half-width 0 becomes 0.08 even on a rejected request.
    QVADDTweedie t = request(1.0, 1.0, 1.0, 0.5);
    EXPECT_EQ(famTweedieDensity(&t), 3);
    EXPECT_EQ(t.bandHalfWidth, 0.08);
}

// xi from log phi + (p - 2) log y: y^(2-p) underflows to 0 on its own here (1e-600), while
// xi = 1e-300 * 1e600 = 1e300 is representable.
TEST(TweedieDensity, XiOnTheLogScale) {
    QVADDTweedie t = request(1e200, 1e200, 1e-300, 5.0);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_TRUE(near(t.xi, 1e300, 1e-12));
    EXPECT_EQ(t.method, 2);
    EXPECT_TRUE(std::isfinite(t.logDensity));
}

// A log density at or above the overflow bound stores +inf, never the last density.
TEST(TweedieDensity, HugeDensityIsNotStale) {
    QVADDTweedie g = request(1e-320, 1e-320, 1e-3, 2.0);
    g.density = 0.5;
    ASSERT_EQ(famTweedieDensity(&g), 0);
    EXPECT_GT(g.logDensity, 709.8);
    EXPECT_EQ(g.density, HUGE_VAL);
}

} // namespace

// p = 1 off the lattice phi N still answers the distribution function (P(N <= floor(y/phi)));
// y/phi not a number (y and phi infinite) is a failure, not a cast of a NaN; a tolerance above
// 1 is taken at its bound and gives the density. References: tests/data/numerics_rows_mp.txt
// (tools/oracles/numerics_rows_mp.py, mpmath).
TEST(TweedieDensity, PowerOneOffTheLatticeAndUnusableTolerances) {
    const char *file = "numerics_rows_mp.txt";
    for (const auto &row : qvtest::rowsOfKind(file, "tw1")) {
        const double y = static_cast<double>(row[0]), mu = static_cast<double>(row[1]),
                     phi = static_cast<double>(row[2]), cdf = static_cast<double>(row[3]);
        QVADDTweedie t = request(y, mu, phi, 1.0, 0x111);
        ASSERT_EQ(famTweedieDensity(&t), 0) << y;
        EXPECT_EQ(t.density, 0.0) << y;
        EXPECT_TRUE(near(t.cdf, cdf, 1e-14)) << y;
        EXPECT_TRUE(near(t.survival, 1.0 - cdf, 1e-13)) << y;
    }
    const double inf = HUGE_VAL;
    QVADDTweedie t = request(inf, 1.0, inf, 1.0, 0x1);
    EXPECT_NE(famTweedieDensity(&t), 0);
    t = request(inf, 1.0, inf, 1.0, 0x110);
    EXPECT_NE(famTweedieDensity(&t), 0);
    for (const auto &row : qvtest::rowsOfKind(file, "twd")) {
        for (double tol : {4.37, 1.0, 0.5}) {
            QVADDTweedie u =
                twtest::request(static_cast<double>(row[0]), static_cast<double>(row[2]),
                                static_cast<double>(row[3]), static_cast<double>(row[1]), 0x11f, 1);
            u.tolerance = tol;
            u.directInversion = 1;
            ASSERT_EQ(famTweedieDensity(&u), 0) << tol;
            // the bound of the tolerance, 1e-3 relative
            EXPECT_TRUE(near(u.density, static_cast<double>(row[4]), 1e-3)) << tol;
        }
    }
}

} // namespace test_density
