// Tweedie distribution function: y = 0, the Poisson and gamma ends against R, the
// Poisson-gamma sum, the density and inversion integrals against mpmath, the band and its
// edges, the derivatives, and the statuses of bad input.
#include <gtest/gtest.h>

#include <cmath>

#include "qvadd_tweedie.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_cdf {

namespace {

using twtest::near;

QVADDTweedie request(double y, double mu, double phi, double p,
                     uint32_t flags = QVADD_TW_DENSITY | QVADD_TW_CDF, uint8_t noKernel = 0) {
    return twtest::request(y, mu, phi, p, flags, noKernel);
}

// p = 1 (ppois) and p = 2 (pgamma): both logs to 1e-12 relative (1e-15 absolute for logs
// near 0, a probability near 1).
TEST(TweedieCdf, PoissonAndGammaMatchR) {
    const auto rows = twtest::readTable("tweedie_cdf_r.txt");
    ASSERT_EQ(rows.size(), 11u);
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "y " << row[0] << " mu " << row[1] << " phi " << row[2] << " p " << row[3]);
        QVADDTweedie t = request(row[0], row[1], row[2], row[3], 0x110);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_TRUE(near(t.logCdf, row[4], 1e-12, 1e-15));
        EXPECT_TRUE(near(t.logSurvival, row[5], 1e-12, 1e-15));
        EXPECT_TRUE(near(t.cdf, std::exp(row[4]), 1e-12, 1e-300));
        EXPECT_TRUE(near(t.survival, std::exp(row[5]), 1e-12, 1e-300));
    }
}

// 1 < p < 2 against the 40-digit compound sum (1e-9 relative in both tails), p > 2 against
// quadrature of the density (1e-8). Each row runs with the strict settings (the Fourier
// inversion integrating at every point, no tabulated density) and the production ones. For
// 1 < p < 2 both use the Poisson-gamma sum; for p > 2 the production densities come from the
// inversion's three-point model in xi (good to about 1e-6), which the density integral
// follows: 2e-5 there. The rows within the band 1.92 < p < 2.08 take the inversion of the
// Laplace transform under both settings.
TEST(TweedieCdf, MatchesMpmath) {
    const auto rows = twtest::readTable("tweedie_cdf_mp.txt");
    ASSERT_GE(rows.size(), 20u);
    for (const auto &row : rows) {
        for (int strict = 1; strict >= 0; --strict) {
            SCOPED_TRACE(::testing::Message() << "y " << row[0] << " mu " << row[1] << " phi "
                                              << row[2] << " p " << row[3] << " strict " << strict);
            QVADDTweedie t =
                request(row[0], row[1], row[2], row[3], 0x11, static_cast<uint8_t>(strict));
            t.directInversion = static_cast<uint8_t>(strict);
            ASSERT_EQ(famTweedieDensity(&t), 0);
            const double tol = row[3] < 2.0 ? 1e-9 : (strict == 0 ? 2e-5 : 1e-8);
            EXPECT_TRUE(near(t.cdf, std::exp(row[4]), tol));
            EXPECT_TRUE(near(t.logCdf, row[4], tol, tol));
            if (row[3] <= 10.0) {
                EXPECT_TRUE(near(t.survival, std::exp(row[5]), tol));
                EXPECT_TRUE(near(t.logSurvival, row[5], tol, tol));
            }
            // the caller's parameters are back after the rescaled computation
            EXPECT_EQ(t.y, row[0]);
            EXPECT_EQ(t.mu, row[1]);
            EXPECT_EQ(t.phi, row[2]);
            EXPECT_TRUE(near(t.xi, row[2] * std::pow(row[0], row[3] - 2.0), 1e-15));
        }
    }
}

// Above p = 10 the inversion integral alone; the survival function is its complement.
TEST(TweedieCdf, LargePowerUsesInversionOnly) {
    QVADDTweedie t = request(1.2, 0.9, 0.1, 12.0, 0x10);
    t.survival = -7.0;
    t.logSurvival = -9.0;
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_TRUE(near(t.cdf, 0.94520965792309339, 1e-8));
    EXPECT_TRUE(near(t.survival, 1.0 - t.cdf, 1e-15));
    EXPECT_TRUE(near(t.logSurvival, std::log1p(-t.cdf), 1e-15));
}

// p > 10 with the mean far below the spread (the response rescaled to unit variance lies
// below 1e-8, or the rescaled dispersion overflows): most of the mass lies far below mu and
// F(y) can be near 1 there (it once came back 0, with a survival of 0), against mpmath's
// inverse Laplace transform to 1e-9 absolute, the integral's accuracy.
TEST(TweedieCdf, LargePowerFarBelowTheSpreadAgainstMpmath) {
    int n = 0;
    for (const auto &r : twtest::readTable("tweedie_cdf_largepower_mp.txt")) {
        ++n;
        SCOPED_TRACE(testing::Message()
                     << "y " << r[0] << " mu " << r[1] << " phi " << r[2] << " p " << r[3]);
        QVADDTweedie t = request(r[0], r[1], r[2], r[3], 0x11f);
        t.tolerance = 1e-8;
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_NEAR(t.cdf, r[4], 1e-9);
        EXPECT_NEAR(t.cdf + t.survival, 1.0, 1e-15);
    }
    EXPECT_GE(n, 4);
}

// y = 0: the mass at zero for p < 2 (closed form exp(-mu^(2-p)/(phi (2-p)))), none from 2 on.
TEST(TweedieCdf, ZeroResponse) {
    QVADDTweedie t = request(0.0, 2.0, 1.0, 1.5, 0x10);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    const double p0 = std::exp(-2.0 * std::sqrt(2.0));
    EXPECT_TRUE(near(t.cdf, p0, 1e-14));
    EXPECT_TRUE(near(t.logCdf, -2.0 * std::sqrt(2.0), 1e-14));
    EXPECT_TRUE(near(t.survival, 1.0 - p0, 1e-14));
    EXPECT_TRUE(near(t.logSurvival, std::log1p(-p0), 1e-14));
    for (double p : {2.0, 3.0}) {
        QVADDTweedie u = request(0.0, 2.0, 1.0, p, 0x10);
        ASSERT_EQ(famTweedieDensity(&u), 0);
        EXPECT_EQ(u.cdf, 0.0);
        EXPECT_EQ(u.logCdf, QVADD_TWEEDIE_LOG_ZERO);
        EXPECT_EQ(u.survival, 1.0);
        EXPECT_EQ(u.logSurvival, 0.0);
    }
    // a mass at zero that rounds to 1 has no finite log survival: status 8
    QVADDTweedie v = request(0.0, 2.0, 1.0, 1.5, 0x10);
    v.density = 1.0;
    v.logDensity = 0.0;
    EXPECT_EQ(famTweedieCdf(&v), 8u);
}

// A positive y too small to add anything to the mass at zero gives that mass as the
// distribution function (the inversion path included, which once returned 0 there).
TEST(TweedieCdf, TinyResponseGivesZeroMass) {
    for (uint8_t noKernel = 0; noKernel <= 1; ++noKernel) {
        SCOPED_TRACE(::testing::Message() << "noKernel " << int(noKernel));
        QVADDTweedie t = request(1e-300, 2.0, 1.0, 1.5, 0x10, noKernel);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_TRUE(near(t.cdf, std::exp(-2.0 * std::sqrt(2.0)), 1e-13));
    }
}

// p > 2 far below the mean, where the density integral cannot resolve the sliver under y:
// the tail estimate f(y)/L'(y) keeps the log distribution function finite and below the
// bound log(y f(y)) (the density rises on (0, y]), and the survival function at 1.
TEST(TweedieCdf, FarLeftTailAbovePowerTwo) {
    QVADDTweedie t = request(4.44e-8, 3.0, 0.5, 2.5, 0x111, 1);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_LT(t.logDensity, -1e4);
    EXPECT_LE(t.logCdf, t.logDensity + std::log(t.y));
    EXPECT_GT(t.logCdf, t.logDensity - 40.0);
    EXPECT_EQ(t.cdf, 0.0);
    EXPECT_EQ(t.survival, 1.0);
}

// The inversion integrand with the atom at zero taken out decays like the continuous part
// (|v| ~ s^(alpha - 1)); the atom's own oscillation P0 sin(s y/mu)/s would not. The integrand
// at small s tends to (y/mu)(1 - P0) plus the offset constant.
TEST(TweedieCdf, InversionTermWithoutAtom) {
    QVADDTweedie t = request(1.5, 2.0, 1.0, 1.5, 0x10);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    QVADDTweedie c = t;
    const double p0 = std::exp(-2.0 * std::sqrt(2.0)); // P(Y = 0) at mu 2, phi 1, p 1.5
    double v = 0.0;
    ASSERT_EQ(famTweedieCdfInversionTerm(1e-9, &c, &v), 0u);
    EXPECT_TRUE(near(v, 0.75 * (1.0 - p0) + 1.053671212772351e-08 * std::exp(-1e-9), 1e-12));
    for (double s : {1e4, 3e4 + 0.7, 1e5 + 0.3}) {
        ASSERT_EQ(famTweedieCdfInversionTerm(s, &c, &v), 0u);
        EXPECT_LT(std::fabs(v), 50.0 / (s * s)) << "s " << s;
    }
}

// The band 1.92 < p < 2.08 against mpmath's inversion of the Laplace transform (checked there
// against the compound Poisson-gamma sum and the gamma law): the tail computed directly (F
// below the mean, 1 - F above it) within 1e-9 in its log (the largest error is 5.8e-10), the
// other as its complement within 1e-9 of the direct tail. 508 rows span narrow and wide laws
// with tails down to 1e-117, on both sides of p = 2 down to |p - 2| = 5.4e-9; in the lower
// tail of wide laws near p = 2 (F(1e-10) = 0.0613 at p = 2.00617) the interpolation in p
// between the band's edges that stood here was 20% off.
TEST(TweedieCdf, BandMatchesLaplaceInversionMpmath) {
    const auto rows = twtest::readTable("tweedie_band_laplace_mp.txt");
    ASSERT_EQ(rows.size(), 508u);
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "y " << row[0] << " mu " << row[1] << " phi " << row[2] << " p " << row[3]);
        QVADDTweedie t = request(row[0], row[1], row[2], row[3], 0x110);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        const bool lower = row[0] < row[1];
        const double want = lower ? row[4] : row[5], got = lower ? t.logCdf : t.logSurvival;
        EXPECT_NEAR(got, want, 1e-9);
        EXPECT_NEAR(lower ? t.survival : t.cdf, std::exp(lower ? row[5] : row[4]),
                    1e-9 * std::exp(want));
    }
}

// Continuity across the band edges 2 - h, 2 and 2 + h: values a hair either side agree to
// the integration tolerance.
TEST(TweedieCdf, ContinuousAcrossBandEdges) {
    struct Case {
        double y, mu, phi, edge;
    };
    const Case cases[] = {
        {1.4, 1.0, 0.5, 1.92}, {0.6, 1.0, 0.5, 2.0}, {1.7, 1.2, 0.8, 2.0}, {1.0, 1.0, 0.3, 2.08}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "y " << c.y << " edge " << c.edge);
        double values[3];
        const double ps[3] = {c.edge - 1e-9, c.edge, c.edge + 1e-9};
        for (int i = 0; i < 3; ++i) {
            QVADDTweedie t = request(c.y, c.mu, c.phi, ps[i], 0x10, 1);
            t.directInversion = 1;
            ASSERT_EQ(famTweedieDensity(&t), 0);
            values[i] = t.cdf;
        }
        EXPECT_TRUE(near(values[0], values[1], 1e-8));
        EXPECT_TRUE(near(values[2], values[1], 1e-8));
    }
}

// Derivatives of the distribution function against mpmath differentiation of the compound
// sum (and of the gamma law at p = 2): 1e-7 relative (plus 1e-10 absolute). Central
// differences with relative steps of 1e-4, near the cube root of the noise of the
// distribution function (about 1e-12): errors near 1e-8. Forward differences with steps of
// 1e-8 (phi, mu) and 1e-5 (p) are off by up to 1e-5 on these rows.
TEST(TweedieCdf, DerivativesMatchMpmath) {
    const auto rows = twtest::readTable("tweedie_cdf_derivs_mp.txt");
    ASSERT_EQ(rows.size(), 5u);
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "y " << row[0] << " mu " << row[1] << " phi " << row[2] << " p " << row[3]);
        QVADDTweedie t = request(row[0], row[1], row[2], row[3], 0xF0, 1);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        if (row[3] != 2.0) {
            EXPECT_TRUE(near(t.cdfDp, row[4], 1e-7, 1e-10));
        }
        EXPECT_TRUE(near(t.cdfDphi, row[5], 1e-7, 1e-10));
        EXPECT_TRUE(near(t.cdfDmu, row[6], 1e-7, 1e-10));
    }
}

// The density-integral term: the running exponent follows the largest log density seen and
// every value comes back relative to it; points at or below the smallest normal give 0.
TEST(TweedieCdf, DensityTermExponentScaling) {
    QVADDTweedie t = request(1.5, 1.0, 1.0, 3.0, 0x10, 1);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    t.cdfSeries = QVADDSeriesSum{};
    t.cdfSeries.exponent = -2147483647;
    double v = 0.0;
    QVADDTweedie d = request(1.0, 1.0, 1.0, 3.0, 0x1, 1);
    ASSERT_EQ(famTweedieDensity(&d), 0);
    ASSERT_EQ(famTweedieCdfDensityTerm(1.0, &t, &v), 0u);
    const int32_t e1 = static_cast<int32_t>(d.logDensity);
    EXPECT_EQ(t.cdfSeries.exponent, e1);
    EXPECT_TRUE(near(v, std::exp(d.logDensity - e1), 1e-14));
    QVADDTweedie d2 = request(0.05, 1.0, 1.0, 3.0, 0x1, 1);
    ASSERT_EQ(famTweedieDensity(&d2), 0);
    ASSERT_EQ(famTweedieCdfDensityTerm(0.05, &t, &v), 0u);
    EXPECT_EQ(t.cdfSeries.exponent, e1); // a smaller log density leaves it
    EXPECT_TRUE(near(v, std::exp(d2.logDensity - e1), 1e-13));
    ASSERT_EQ(famTweedieCdfDensityTerm(1e-308, &t, &v), 0u);
    EXPECT_EQ(v, 0.0);
}

// Bad parameters: the entry's statuses, with the distribution outputs untouched.
TEST(TweedieCdf, BadInputKeepsOutputs) {
    struct Case {
        double y, mu, phi, p;
        int32_t status;
    };
    const Case cases[] = {{1.0, 1.0, 1.0, 0.99, 3},
                          {1.0, 1.0, 0.0, 1.5, 4},
                          {1.0, 0.0, 1.0, 1.5, 5},
                          {1.0, 1.0, -1.0, 3.0, 4}};
    for (const Case &c : cases) {
        QVADDTweedie t = request(c.y, c.mu, c.phi, c.p, 0xF0);
        t.cdf = 0.25;
        t.survival = 0.75;
        t.cdfDp = 3.0;
        EXPECT_EQ(famTweedieDensity(&t), c.status);
        EXPECT_EQ(t.cdf, 0.25);
        EXPECT_EQ(t.survival, 0.75);
        EXPECT_EQ(t.cdfDp, 3.0);
    }
}

} // namespace

} // namespace test_cdf
