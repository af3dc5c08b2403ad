// Inversion of the Tweedie Laplace transform: the density for 2 < p < 2.01 at xi > 0.9, and for 2
// < p < 2.08 with noKernel set, and its derivatives against mpmath, the hand-overs to the neighbouring methods, the band's lower
// quantile against the inverse of mpmath's distribution function, and bad arguments.
#include <gtest/gtest.h>

#include <cmath>

#include "qvadd_tweedie.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_laplace {

namespace {

using twtest::near;

// Against mpmath, the log density within 1e-9, its phi and p derivatives within 1e-8 relative
// (plus 1e-10), in two tables:
// - the default settings (tests/data/tweedie_near_two_mp.txt, tools/oracles/tweedie_mp_near_two.py:
//   mpmath's inversion at 40 digits, checked there against the V series), p from 2 + 1e-7 to
//   2.0099 and xi from 0.95 to 1e8 (the Talbot contour below xi = 2, the integral along the cut
//   above). The derivatives invert the transform's own derivatives: forward differences of the
//   inverted density were off by up to 4e-5;
// - a request that never takes the tabulated density (noKernel) in the band above 2
//   (tests/data/tweedie_band_strict_mp.txt, tools/oracles/tweedie_mp_band_strict.py: the Talbot
//   rule from xi = 0.03, the Fourier integral below), p from 2 + 1e-6 to 2.0799999, xi from 1e-3
//   to 1e8 (the rule on the line too; seen 5e-11 and 1.5e-9). The band's quadratic in p was off
//   by 1e-6 at xi 1, 5e-5 at xi 10 and 1e-3 at xi 1e8.
TEST(TweedieLaplace, DensityNearTwoMatchesMpmath) {
    struct Table {
        const char *file;
        size_t rows;
        uint8_t noKernel;
    };
    for (const Table &tab :
         {Table{"tweedie_near_two_mp.txt", 35, 0}, Table{"tweedie_band_strict_mp.txt", 63, 1}}) {
        const auto rows = twtest::readTable(tab.file);
        ASSERT_EQ(rows.size(), tab.rows) << tab.file;
        for (const auto &row : rows) {
            SCOPED_TRACE(::testing::Message() << tab.file << ": y " << row[0] << " mu " << row[1]
                                              << " phi " << row[2] << " p " << row[3]);
            QVADDTweedie t = twtest::request(row[0], row[1], row[2], row[3], 0xB, tab.noKernel);
            ASSERT_EQ(famTweedieDensity(&t), 0);
            EXPECT_EQ(t.method, 7);
            EXPECT_NEAR(t.logDensity, row[4], 1e-9);
            EXPECT_TRUE(near(t.dLogDphi, row[5], 1e-8, 1e-10));
            EXPECT_TRUE(near(t.dLogDp, row[6], 1e-8, 1e-10));
        }
    }
}

// Where the method rule hands over to or from the inversion of the transform the log density
// moves by less than 1e-8 between neighbouring requests: at p = 2.01 to the inversion's model
// (xi up to 0.14/(p - 2) = 14) and the V series, at xi = 0.9 to the tabulated density, and at
// p = 2 to the gamma density; with noKernel set, at the band's ends p = 2 and p = 2.08 (to the
// inversion's model and the V series) for every xi.
TEST(TweedieLaplace, NoJumpWhereTheMethodsHandOver) {
    const double y = 1.3, mu = 1.3; // (mu = y: no deviance part)
    struct Case {
        double pLo, pHi, xiLo, xiHi;
        int32_t methodLo, methodHi;
        uint8_t noKernel = 0;
    };
    const Case cases[] = {
        {2.0, 2.0 + 1e-12, 1e-3, 1e-3, 5, 7, 1},
        {2.0, 2.0 + 1e-12, 0.5, 0.5, 5, 7, 1},
        {2.0, 2.0 + 1e-12, 1e8, 1e8, 5, 7, 1},
        {2.08 - 1e-12, 2.08, 1e-3, 1e-3, 7, 3, 1},
        {2.08 - 1e-12, 2.08, 0.03, 0.03, 7, 3, 1},
        {2.08 - 1e-12, 2.08, 0.5, 0.5, 7, 3, 1},
        {2.08 - 1e-12, 2.08, 1.7, 1.7, 7, 3, 1},
        {2.08 - 1e-12, 2.08, 10.0, 10.0, 7, 2, 1},
        {2.08 - 1e-12, 2.08, 1e8, 1e8, 7, 2, 1},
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
        SCOPED_TRACE(::testing::Message()
                     << "p " << c.pLo << " xi " << c.xiLo << " noKernel " << int(c.noKernel));
        QVADDTweedie lo = twtest::request(y, mu, c.xiLo / std::pow(y, c.pLo - 2.0), c.pLo,
                                          QVADD_TW_DENSITY, c.noKernel);
        QVADDTweedie hi = twtest::request(y, mu, c.xiHi / std::pow(y, c.pHi - 2.0), c.pHi,
                                          QVADD_TW_DENSITY, c.noKernel);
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
