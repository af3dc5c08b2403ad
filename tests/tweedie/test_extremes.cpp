// The Tweedie entry at extreme and awkward valid arguments: every call gives a value that is
// a number (log 0 by its flag) or a failure status, far lower tails of p > 2 against a
// saddlepoint quadrature by mpmath, and quantile searches that end.
#include <gtest/gtest.h>

#include <cmath>

#include "qvadd_tweedie.h"
#include "qvmissing.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_extremes {

namespace {

using twtest::near;
using twtest::readTable;
using twtest::request;

constexpr double kLogZero = QVADD_TWEEDIE_LOG_ZERO;

// A density call: status 0 with a finite log density (the flag of log 0 counts), or a
// failure; never +inf or NaN with status 0.
TEST(TweedieExtremes, DensityIsANumberOrAFailure) {
    struct Case {
        double y, p, mu, phi;
        bool zero; // the log density is the flag of log 0 (the density underflows)
    };
    const Case cases[] = {
        {4.76e-14, 7.13, 3.27e-67, 2.43e-12, true},
        {1.88e-5, 31.95, 1.2e-87, 2.06e83, true},
        {100.0, 100.0, 1.46e102, 1.13e-167, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "y " << c.y << " p " << c.p << " mu " << c.mu);
        QVADDTweedie t = request(c.y, c.mu, c.phi, c.p, 0x1);
        const int32_t st = famTweedieDensity(&t);
        ASSERT_EQ(st, 0);
        EXPECT_TRUE(std::isfinite(t.logDensity)) << t.logDensity;
        EXPECT_TRUE(std::isfinite(t.density)) << t.density;
        if (c.zero) {
            EXPECT_EQ(t.logDensity, kLogZero);
            EXPECT_EQ(t.density, 0.0);
        }
    }
    // y = 100 with p = 100: the deviance is 2 y^(2-p)/((1-p)(2-p)) to a part in 1e-190 and
    // the log density is the standardised one less log y, the deviance term being 9e-34.
    QVADDTweedie t = request(100.0, 1.46e102, 1.13e-167, 100.0, 0x1);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    const double dev = 2.0 * std::pow(100.0, -98.0) / (99.0 * 98.0);
    EXPECT_TRUE(near(t.deviance, dev, 1e-12));
    EXPECT_TRUE(near(t.logDensity, t.stdLogDensity - std::log(100.0), 1e-15));
}

// Arguments at the ends of the range where a path let a NaN or an infinity through: the
// flag of log 0 for a mass at zero below the log range, and a failure status (never a
// success) where the distribution function is no number.
TEST(TweedieExtremes, EndsOfTheRangeGiveLogZeroOrAFailure) {
    QVADDTweedie z =
        request(0.0, 3.485737541690615e228, 1.6067509890023895e-83, 1.0000599197894799, 0x9);
    ASSERT_EQ(famTweedieDensity(&z), 0);
    EXPECT_EQ(z.logDensity, kLogZero);
    EXPECT_EQ(z.density, 0.0);
    struct Case {
        double y, p, mu, phi;
        uint32_t flags;
    };
    const Case cases[] = {
        {6.8276430315473538e145, 1.0000008993871292, 4.6845077835053434e162, 1.5686291162396321e285,
         60},
        {63.022210716073026, 1.0001692852659188, 1.3182122658036101e277, 1.6246270164730153e176,
         283},
        {4.9406564584124654e-324, 1.1932776738528155, 3.0764101210479967e282,
         1.4539515750260947e202, 279},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "y " << c.y << " p " << c.p << " flags " << c.flags);
        QVADDTweedie t = request(c.y, c.mu, c.phi, c.p, c.flags);
        t.density = 0.5;
        if (famTweedieDensity(&t) != 0) continue;
        if ((c.flags & QVADD_TW_CDF) != 0) {
            EXPECT_GE(t.cdf, 0.0);
            EXPECT_LE(t.cdf, 1.0);
        }
        if ((c.flags & QVADD_TW_SURVIVAL) != 0) {
            EXPECT_GE(t.survival, 0.0);
            EXPECT_LE(t.survival, 1.0);
        }
        if ((c.flags & QVADD_TW_DENSITY) != 0) {
            EXPECT_TRUE(std::isfinite(t.logDensity));
        }
    }
}

// Far in the lower tail of p > 2 (log F from -37 to -3288) with the direct inversion and no
// kernel, the distribution function against mpmath; the saddlepoint form the oracle
// integrates is exact to about xi in log f, which bounds the allowed error.
TEST(TweedieExtremes, LowerTailBeyondTwoAgainstSaddlepointQuadrature) {
    int rows = 0;
    for (const auto &r : readTable("tweedie_lowertail_sp.txt")) {
        const double y = r[0], mu = r[1], phi = r[2], p = r[3], xi = r[4];
        SCOPED_TRACE(testing::Message() << "y " << y << " p " << p << " mu " << mu);
        for (uint32_t flags : {0x11u}) {
            QVADDTweedie t = request(y, mu, phi, p, flags, 1);
            t.tolerance = 1e-8;
            t.directInversion = 1;
            const int32_t st = famTweedieDensity(&t);
            ASSERT_EQ(st, 0) << flags;
            EXPECT_TRUE(near(t.logDensity, r[6], 0.0, 10.0 * xi)) << flags;
            // and the tail estimate's own error, a part in 1e6 of log F
            EXPECT_TRUE(near(t.logCdf, r[5], 1e-6, 10.0 * xi)) << flags;
            EXPECT_GE(t.cdf, 0.0);
            EXPECT_LT(t.cdf, 1e-15);
        }
        ++rows;
    }
    EXPECT_EQ(rows, 3);
}

// Valid arguments near p = 2 get values: the distribution function with the survival
// function and the derivatives, and the upper quantile.
TEST(TweedieExtremes, NearTwoGivesValues) {
    struct Cdf {
        double y, p, mu, phi;
    };
    for (const Cdf &c : {Cdf{0.0818, 2.00006, 13.4, 3.85}, Cdf{1.07, 2.109, 0.043, 2.02}}) {
        SCOPED_TRACE(testing::Message() << "y " << c.y << " p " << c.p);
        QVADDTweedie t = request(c.y, c.mu, c.phi, c.p, 0x11F);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_GT(t.cdf, 0.0);
        EXPECT_LT(t.cdf, 1.0);
        EXPECT_TRUE(near(t.cdf + t.survival, 1.0, 1e-12));
    }
    struct Quantile {
        double prob, p, mu, phi;
    };
    for (const Quantile &q :
         {Quantile{0.315, 2.171, 1.69, 1.52}, Quantile{0.606, 2.135, 15.89, 1.33}}) {
        SCOPED_TRACE(testing::Message() << "prob " << q.prob << " p " << q.p);
        QVADDTweedie t = request(1.0, q.mu, q.phi, q.p, 0x400);
        t.density = q.prob;
        ASSERT_EQ(famTweedieDensity(&t), 0);
        // the upper tail at the quantile is the probability asked for
        QVADDTweedie c = request(t.quantileUpper, q.mu, q.phi, q.p, 0x110);
        ASSERT_EQ(famTweedieDensity(&c), 0);
        EXPECT_TRUE(near(c.survival, q.prob, 1e-6));
    }
}

// A quantile whose distribution function sums a Poisson-gamma series of hundreds of
// thousands of terms (a huge Poisson mean) ends: with a value, or with a failure status and
// no value.
TEST(TweedieExtremes, QuantileSearchNearTwoWithAHugeMeanEnds) {
    QVADDTweedie t = request(1.0, 1.47e24, 1.93e-6, 1.99999929, 0x200);
    t.density = 0.296;
    const int32_t st = famTweedieDensity(&t);
    if (st == 0) {
        EXPECT_TRUE(std::isfinite(t.quantileLower));
        EXPECT_GT(t.quantileLower, 0.0);
    } else {
        EXPECT_FALSE(std::isfinite(t.quantileLower) && t.quantileLower > 0.0);
    }
    // The distribution function at p = 1.92 there goes past the series (387,000 terms) to the
    // density integral, which agrees with the full series to 1e-7.
    QVADDTweedie c = request(1.4689065170288089e24, 1.47e24, 1.93e-6, 1.92, 0x10);
    ASSERT_EQ(famTweedieDensity(&c), 0);
    EXPECT_TRUE(near(c.logCdf, -14.85985585, 1e-7));
}

} // namespace

// Requests whose every step needs an integral run to its limits (direct inversion under the
// distribution function beyond p = 2, quantiles near p = 1 and 2, a response 1e14 standard
// deviations above the mean near p = 1): each ends within its bound of cost with a value or a
// failure status with the missing value (they ran for 3 to over 30 seconds).
TEST(TweedieExtremes, CallsOfBoundedCostEndWithAValueOrAFailure) {
    struct Case {
        double y, p, mu, phi;
        uint32_t flags;
        uint8_t noKernel, direct;
        double prob;
    };
    const Case cases[] = {
        {0.054841808555774342, 4.0552094316381933, 10.118252670624834, 0.028196859652422114, 0x111,
         1, 1, 0.0},
        {0.01036754056445748, 4.024747776469674, 0.13371071405150203, 0.88496243941931108, 0xef, 1,
         1, 0.0},
        {3.5995118419129102, 2.140117307971682, 8.1397668760177222, 0.57265846099486284, 0xef, 1, 1,
         0.0},
        {1.0, 1.0523703330654415, 6.8461485397043811e-81, 8.3130407354392876e-86, 0x200, 0, 0,
         9.1278833763349281e-11},
        {1.0, 1.9999999946176843, 5.3720670140290842e-13, 2.0245057053372582e-13, 0x200, 0, 0,
         0.64633507900958687},
        {1.0, 1.0000000003633054, 8.2771917492761519e-13, 5.0278053095234707e-20, 0x400, 0, 0,
         0.072967446830513261},
        {1.1178547411261043e54, 1.0000000000001201, 5.5675507556360665e48, 5.0247257397665938e30,
         0xe1, 0, 0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "y " << c.y << " p " << c.p << " flags " << c.flags);
        QVADDTweedie t = twtest::request(c.y, c.mu, c.phi, c.p, c.flags, c.noKernel);
        t.directInversion = c.direct;
        t.density = c.prob;
        const int32_t st = famTweedieDensity(&t);
        const bool lower = (c.flags & QVADD_TW_QUANTILE_LOWER) != 0,
                   upper = (c.flags & QVADD_TW_QUANTILE_UPPER) != 0;
        if (st == 0) {
            EXPECT_TRUE(t.cdf >= 0.0 && t.cdf <= 1.0);
            EXPECT_TRUE(!lower || t.quantileLower >= 0.0);
            EXPECT_TRUE(!upper || t.quantileUpper >= 0.0);
        } else {
            // every field asked holds the missing value, none a zero that reads as a result
            EXPECT_TRUE(!lower || qvIsMissing(t.quantileLower));
            EXPECT_TRUE(!upper || qvIsMissing(t.quantileUpper));
            if (st == 8) {
                EXPECT_TRUE((c.flags & QVADD_TW_CDF) == 0 || qvIsMissing(t.cdf));
                EXPECT_TRUE((c.flags & QVADD_TW_CDF_D_PHI) == 0 || qvIsMissing(t.cdfDphi));
                EXPECT_TRUE((c.flags & QVADD_TW_CDF_D_MU) == 0 || qvIsMissing(t.cdfDmu));
                EXPECT_TRUE((c.flags & QVADD_TW_CDF_D_P) == 0 || qvIsMissing(t.cdfDp));
            }
        }
    }
}

} // namespace test_extremes
