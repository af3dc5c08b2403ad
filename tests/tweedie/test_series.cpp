// Tweedie W and V series against high-precision mpmath sums and mgcv's ldTweedie.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qvadd_tweedie.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_series {

namespace {

using twtest::near;

// A record prepared the way the density entry prepares it for y = 1, mu = 1, phi = xi.
QVADDTweedie prepared(double p, double xi, double tolerance = 0.0) {
    QVADDTweedie t{};
    t.y = 1.0;
    t.mu = 1.0;
    t.phi = xi;
    t.p = p;
    t.xi = xi;
    t.tolerance = tolerance;
    t.alpha = (2.0 - p) / (1.0 - p);
    if (p < 2.0) t.zeroProb = std::exp(-1.0 / ((2.0 - p) * xi));
    return t;
}

double vStdLog(QVADDTweedie &t) {
    const int32_t k0 = static_cast<int32_t>(1.0 / (t.xi * (t.p - 2.0)) + 0.5);
    double s = 0.0;
    int32_t sign = 0;
    EXPECT_EQ(famTweedieSeriesV(&t, k0, &s, &sign), 0u);
    EXPECT_EQ(sign, 1);
    return s + 1.0 / (t.xi * (1.0 - t.p) * (2.0 - t.p)) - 1.1447298858494002;
}

// Rounding bound of the log-form sum: each log term is a sum of pieces as large as
// lgamma(-alpha j0) + lgamma(1 + j0) + j0 |slope| (j0 the largest term's index), and log f
// subtracts 1/((p - 1)(2 - p) xi) from log sum W; a few ulps of those sizes.
double wRoundingBound(const QVADDTweedie &t) {
    const double p = t.p, xi = t.xi, a = t.alpha;
    const double j0 = std::fmax(1.0, 1.0 / ((2.0 - p) * xi));
    const double slope = a * std::log(p - 1.0) - std::log(2.0 - p) - (1.0 - a) * std::log(xi);
    const double size = std::lgamma(-a * j0) + std::lgamma(1.0 + j0) + j0 * std::fabs(slope) +
                        std::fabs(t.logSeriesW);
    return 8.0 * std::numeric_limits<double>::epsilon() * size;
}

// 1e-12 relative plus the rounding bound above.
TEST(TweedieSeries, WSeriesMatchesMpmath) {
    const auto rows = twtest::readTable("tweedie_series_w_mp.txt");
    ASSERT_EQ(rows.size(), 48u);
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message() << "p " << row[0] << " xi " << row[1]);
        QVADDTweedie t = prepared(row[0], row[1]);
        ASSERT_EQ(famTweedieSeriesW(&t), 0u);
        const double abs = wRoundingBound(t);
        EXPECT_TRUE(near(t.stdLogDensity, row[2], 1e-12, abs));
        EXPECT_TRUE(near(t.stdDensity, std::exp(row[2]), 1e-12 + abs));
        EXPECT_GE(t.seriesLow, 1);
        EXPECT_LE(t.seriesLow, t.seriesHigh);
    }
}

// mgcv sums the same series in doubles; where its own rounding is small (xi >= 0.5) it agrees
// to 1e-12 relative.
TEST(TweedieSeries, WSeriesMatchesMgcv) {
    const auto rows = twtest::readTable("tweedie_series_w_mgcv.txt");
    int32_t used = 0;
    for (const auto &row : rows) {
        if (row[1] < 0.5) continue;
        ++used;
        SCOPED_TRACE(::testing::Message() << "p " << row[0] << " xi " << row[1]);
        QVADDTweedie t = prepared(row[0], row[1]);
        ASSERT_EQ(famTweedieSeriesW(&t), 0u);
        EXPECT_TRUE(near(t.stdLogDensity, row[2], 1e-12, 1e-15));
    }
    EXPECT_EQ(used, 30);
}

TEST(TweedieSeries, WSeriesCutAndIndices) {
    // Large xi: the largest term is the first, nothing is added below it.
    QVADDTweedie t = prepared(1.5, 100.0);
    ASSERT_EQ(famTweedieSeriesW(&t), 0u);
    EXPECT_EQ(t.seriesLow, 1);
    // A cut of 1e-8 keeps fewer terms than the default 2^-53 and changes the value by less
    // than about 1e-8 relative.
    QVADDTweedie fine = prepared(1.3, 0.01);
    QVADDTweedie coarse = prepared(1.3, 0.01, 1e-8);
    ASSERT_EQ(famTweedieSeriesW(&fine), 0u);
    ASSERT_EQ(famTweedieSeriesW(&coarse), 0u);
    EXPECT_LT(coarse.seriesHigh - coarse.seriesLow, fine.seriesHigh - fine.seriesLow);
    EXPECT_TRUE(near(coarse.logSeriesW, fine.logSeriesW, 0.0, 1e-7));
    QVADDTweedie negTol = prepared(1.3, 0.01, -1.0);
    ASSERT_EQ(famTweedieSeriesW(&negTol), 0u);
    EXPECT_EQ(negTol.logSeriesW, fine.logSeriesW);
    // p = 1.05, xi = 1e-3: log sum W = 21055.16643273911 by the 40-digit sum of
    // tools/oracles/tweedie_mp_series.py (w_series minus its factor), to the sum's rounding.
    QVADDTweedie m = prepared(1.05, 1e-3);
    ASSERT_EQ(famTweedieSeriesW(&m), 0u);
    EXPECT_TRUE(near(m.logSeriesW, 21055.16643273911, 0.0, 1e-9));
}

double normalLimit(double p, double xi) {
    return -0.5 * std::log(2.0 * M_PI * xi) + xi * (p * (2.0 * p - 1.0) / 8.0 - 5.0 * p * p / 24.0);
}

// The normal limit with its Edgeworth term is checked against the 40-digit sums at
// xi = 1e-3, where the neglected O(xi^2) is about 1e-6.
TEST(TweedieSeries, NormalLimitMatchesSeriesAtSmallXi) {
    for (const auto &row : twtest::readTable("tweedie_series_w_mp.txt")) {
        if (row[1] != 1e-3) continue;
        EXPECT_TRUE(near(normalLimit(row[0], row[1]), row[2], 0.0, 3e-6)) << row[0];
    }
}

// Very small xi: the largest term's index passes 2^30 - 1 and the series is replaced by the
// normal limit; the value is consistent with log sum W and the indices stay valid.
TEST(TweedieSeries, WSeriesAsymptoticPath) {
    for (double p : {1.05, 1.5, 1.9}) {
        const double xi = 1e-10;
        QVADDTweedie t = prepared(p, xi);
        ASSERT_EQ(famTweedieSeriesW(&t), 0u);
        EXPECT_TRUE(near(t.stdLogDensity, normalLimit(p, xi), 1e-14)) << p;
        EXPECT_TRUE(near(t.stdDensity, std::exp(normalLimit(p, xi)), 1e-13)) << p;
        EXPECT_TRUE(
            near(t.logSeriesW, normalLimit(p, xi) + 1.0 / ((p - 1.0) * (2.0 - p) * xi), 1e-15))
            << p;
        EXPECT_GT(t.seriesLow, 1000000000);
        EXPECT_EQ(t.seriesLow, t.seriesHigh);
        // The summed series at xi = 1e-6 agrees with the limit to its own rounding.
        QVADDTweedie s = prepared(p, 1e-6);
        ASSERT_EQ(famTweedieSeriesW(&s), 0u);
        EXPECT_TRUE(near(s.stdLogDensity, normalLimit(p, 1e-6), 0.0, 1e-11 + wRoundingBound(s)))
            << p;
    }
}

// The V series against a 60-digit sum: 1e-10 relative (the alternating terms cancel).
TEST(TweedieSeries, VSeriesMatchesMpmath) {
    const auto rows = twtest::readTable("tweedie_series_v_mp.txt");
    ASSERT_EQ(rows.size(), 23u);
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message() << "p " << row[0] << " xi " << row[1]);
        QVADDTweedie t = prepared(row[0], row[1]);
        EXPECT_TRUE(near(vStdLog(t), row[2], 1e-10, 1e-12));
    }
}

TEST(TweedieSeries, VSeriesTermsAndStart) {
    QVADDTweedie t = prepared(3.0, 2.0);
    // p = 3: alpha = (2 - 3)/(1 - 3) = 1/2; term 1 is
    // Gamma(1.5)/1! xi^(-1/2) 2^(1/2) (1)^-1 (-1) sin(-pi/2) = Gamma(1.5) (positive).
    double l = 0.0;
    int32_t sign = 0;
    ASSERT_EQ(famTweedieSeriesTermV(&t, 1.0, &l, &sign), 0u);
    EXPECT_EQ(sign, 1);
    EXPECT_TRUE(
        near(l, std::lgamma(1.5) - 0.5 * std::log(2.0) + 0.5 * std::log(2.0), 1e-14, 1e-15));
    EXPECT_TRUE(near(famTweedieSeriesLogTermV(&t, 1.0), l, 1e-14, 1e-15));
    // Term 3: Gamma(2.5)/3! (2/xi)^(3/2) (-1)^3 sin(-3 pi/2) = -Gamma(2.5)/6 at xi = 2.
    ASSERT_EQ(famTweedieSeriesTermV(&t, 3.0, &l, &sign), 0u);
    EXPECT_EQ(sign, -1);
    EXPECT_TRUE(near(l, std::lgamma(2.5) - std::log(6.0), 1e-14, 1e-15));
    // Starts of 0 or below begin at k = 1 and give the same sum.
    double a = 0.0, b = 0.0;
    int32_t sa = 0, sb = 0;
    ASSERT_EQ(famTweedieSeriesV(&t, 0, &a, &sa), 0u);
    ASSERT_EQ(famTweedieSeriesV(&t, -5, &b, &sb), 0u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(sa, sb);
}

} // namespace

} // namespace test_series
