// Inversion of the Tweedie Laplace transform: the density for 2 < p < 2.01 at xi > 0.9 and its
// derivatives against mpmath, the hand-overs to the neighbouring methods, the band's lower
// quantile against the inverse of mpmath's distribution function, and bad arguments.
#include <gtest/gtest.h>

#include <cmath>

#include "qvadd_tweedie.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_laplace {

namespace {

using twtest::near;

// Against mpmath's inversion at 40 digits (checked there against the V series;
// tests/data/tweedie_near_two_mp.txt, tools/oracles/tweedie_mp_near_two.py), p from 2 + 1e-7 to
// 2.0099 and xi from 0.95 to 1e8 (the Talbot contour below xi = 2, the integral along the cut
// above): the log density within 1e-9, its phi and p derivatives within 1e-8 relative (plus
// 1e-10). The derivatives invert the transform's own derivatives: forward differences of the
// inverted density were off by up to 4e-5.
TEST(TweedieLaplace, DensityNearTwoMatchesMpmath) {
    const auto rows = twtest::readTable("tweedie_near_two_mp.txt");
    ASSERT_EQ(rows.size(), 35u);
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "y " << row[0] << " mu " << row[1] << " phi " << row[2] << " p " << row[3]);
        QVADDTweedie t = twtest::request(row[0], row[1], row[2], row[3], 0xB);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_EQ(t.method, 7);
        EXPECT_NEAR(t.logDensity, row[4], 1e-9);
        EXPECT_TRUE(near(t.dLogDphi, row[5], 1e-8, 1e-10));
        EXPECT_TRUE(near(t.dLogDp, row[6], 1e-8, 1e-10));
    }
}

// Where the method rule hands over to or from the inversion of the transform the log density
// moves by less than 1e-8 between neighbouring requests: at p = 2.01 to the inversion's model
// (xi up to 0.14/(p - 2) = 14) and the V series, at xi = 0.9 to the tabulated density, and at
// p = 2 to the gamma density.
TEST(TweedieLaplace, NoJumpWhereTheMethodsHandOver) {
    const double y = 1.3, mu = 1.3; // (mu = y: no deviance part)
    struct Case {
        double pLo, pHi, xiLo, xiHi;
        int32_t methodLo, methodHi;
    };
    const Case cases[] = {
        {2.01 - 1e-12, 2.01, 0.95, 0.95, 7, 3},
        {2.01 - 1e-12, 2.01, 5.0, 5.0, 7, 3},
        {2.01 - 1e-12, 2.01, 13.9, 13.9, 7, 3},
        {2.01 - 1e-12, 2.01, 40.0, 40.0, 7, 2},
        {2.0001, 2.0001, 0.9 - 1e-12, 0.9 + 1e-12, 6, 7},
        {2.005, 2.005, 0.9 - 1e-12, 0.9 + 1e-12, 6, 7},
        {2.0099, 2.0099, 0.9 - 1e-12, 0.9 + 1e-12, 6, 7},
        {2.0, 2.0 + 1e-12, 0.95, 0.95, 5, 7},
        {2.0, 2.0 + 1e-12, 30.0, 30.0, 5, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.pLo << " xi " << c.xiLo);
        QVADDTweedie lo =
            twtest::request(y, mu, c.xiLo / std::pow(y, c.pLo - 2.0), c.pLo, QVADD_TW_DENSITY);
        QVADDTweedie hi =
            twtest::request(y, mu, c.xiHi / std::pow(y, c.pHi - 2.0), c.pHi, QVADD_TW_DENSITY);
        ASSERT_EQ(famTweedieDensity(&lo), 0);
        ASSERT_EQ(famTweedieDensity(&hi), 0);
        EXPECT_EQ(lo.method, c.methodLo);
        EXPECT_EQ(hi.method, c.methodHi);
        EXPECT_NEAR(lo.logDensity, hi.logDensity, 1e-8);
    }
}

// The lower quantile of the band against the root of mpmath's distribution function
// (tests/data/tweedie_band_quantile_mp.txt, tools/oracles/tweedie_mp_band_laplace.py): 2e-6
// relative, the search's tolerance of 1e-7 in the logit of the probability over the slope of
// that logit in log y (0.1 in the first row, whose old answer 2.4e-10 was 5 times the true
// one).
TEST(TweedieLaplace, BandLowerQuantileMatchesMpmathInverse) {
    const auto rows = twtest::readTable("tweedie_band_quantile_mp.txt");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message() << "mu " << row[0] << " phi " << row[1] << " p " << row[2]
                                          << " prob " << row[3]);
        QVADDTweedie t{};
        t.mu = row[0];
        t.phi = row[1];
        t.p = row[2];
        t.density = row[3];
        t.flags = QVADD_TW_QUANTILE_LOWER;
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_TRUE(near(t.quantileLower, row[4], 2e-6));
    }
}

// Arguments no transform describes: failure statuses, nothing written.
TEST(TweedieLaplace, RefusesBadArguments) {
    struct Case {
        double y, mu, phi, p;
    };
    const Case cases[] = {{0.0, 1.0, 1.0, 2.05}, {1.0, -1.0, 1.0, 2.05}, {1.0, 1.0, 0.0, 2.05},
                          {1.0, 1.0, 1.0, 2.0},  {1.0, 1.0, 1.0, NAN},   {NAN, 1.0, 1.0, 1.95}};
    for (const Case &c : cases) {
        QVADDTweedie t = twtest::request(c.y, c.mu, c.phi, c.p, QVADD_TW_CDF);
        t.cdf = 0.25;
        EXPECT_EQ(famTweedieLaplaceCdf(&t), 8u) << c.y << " " << c.p;
        EXPECT_EQ(t.cdf, 0.25);
    }
    QVADDTweedie d = twtest::request(1.0, 1.0, 1.0, 1.95, QVADD_TW_DENSITY);
    d.xi = 1.0;
    EXPECT_EQ(famTweedieLaplaceDensity(&d), 1u); // p < 2: the tables and series serve there
    d.p = 2.005;
    d.xi = 0.0;
    EXPECT_EQ(famTweedieLaplaceDensity(&d), 1u);
}

} // namespace

} // namespace test_laplace
