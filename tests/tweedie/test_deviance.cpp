// Tweedie unit deviance against the 50-digit mpmath closed form, and its edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "families/tw_internal.h"
#include "qvadd_tweedie.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_deviance {

namespace {

using twtest::near;

QVADDTweedie record(double y, double mu, double p, double phi, uint32_t flags) {
    QVADDTweedie t{};
    t.y = y;
    t.mu = mu;
    t.p = p;
    t.phi = phi;
    t.flags = flags;
    return t;
}

// The value holds 1e-12 relative for every power, close to 1 and 2 included (the expm1
// form does not cancel there). When y is close to mu the two terms cancel against each
// other: the bound adds 1e-15 of their size, 2 y |log(y/mu)| max(y, mu)^(1-p).
// The p derivative, differentiated in the same form, holds 1e-12 relative with the same
// cancellation bound times the size of the logarithms; the mu derivative 1e-13.
TEST(TweedieDeviance, MatchesMpmath) {
    const auto rows = twtest::readTable("tweedie_deviance.txt");
    ASSERT_GT(rows.size(), 100u);
    for (const auto &row : rows) {
        const double y = row[0], mu = row[1], p = row[2];
        SCOPED_TRACE(::testing::Message() << "y " << y << " mu " << mu << " p " << p);
        QVADDTweedie t = record(y, mu, p, 0.7, 0xF);
        ASSERT_EQ(famTweedieDeviance(&t), 0u);
        const double size = 2.0 * y * std::fabs(std::log(y / mu)) *
                            std::fmax(std::pow(y, 1.0 - p), std::pow(mu, 1.0 - p));
        EXPECT_TRUE(near(t.deviance, row[3], 1e-12, 1e-15 * size));
        EXPECT_TRUE(near(t.devianceLogFactor, -row[3] / 1.4, 1e-12, 1e-15 * size));
        EXPECT_TRUE(near(t.devianceFactor, std::exp(-row[3] / 1.4), 1e-12, 1e-15 * size));
        EXPECT_TRUE(near(t.devianceDp, row[4], 1e-12,
                         1e-15 * size * (1.0 + std::fabs(std::log(y)) + std::fabs(std::log(mu)))));
        EXPECT_TRUE(near(t.devianceFactorDp, -0.5 * row[4] / 0.7 * std::exp(-row[3] / 1.4), 1e-12,
                         1e-15 * size * (1.0 + std::fabs(std::log(y)) + std::fabs(std::log(mu)))));
        EXPECT_TRUE(near(t.devianceDmu, row[5], 1e-13, 1e-300));
        EXPECT_TRUE(near(t.devianceFactorDmu, -0.5 * row[5] / 0.7 * std::exp(-row[3] / 1.4), 1e-12,
                         1e-300));
        EXPECT_TRUE(near(t.devianceFactorDphi, std::exp(-row[3] / 1.4) * 0.5 * row[3] / 0.49, 1e-12,
                         1e-15 * size));
    }
}

TEST(TweedieDeviance, ClosedFormsAtKnownPowers) {
    QVADDTweedie t = record(2.0, 1.0, 1.5, 1.0, 0);
    ASSERT_EQ(famTweedieDeviance(&t), 0u);
    EXPECT_TRUE(near(t.deviance, 12.0 - 8.0 * std::sqrt(2.0), 4e-15));
    t = record(2.0, 1.0, 3.0, 1.0, 0);
    ASSERT_EQ(famTweedieDeviance(&t), 0u);
    EXPECT_TRUE(near(t.deviance, 0.5, 4e-16));
    // Either side of the series switch near p = 1: the Poisson deviance to O(p - 1).
    for (double p : {1.0, 1.0 + 2e-8, 1.0 + 2e-7}) {
        t = record(2.0, 1.0, p, 1.0, 0);
        ASSERT_EQ(famTweedieDeviance(&t), 0u);
        EXPECT_TRUE(near(t.deviance, 4.0 * std::log(2.0) - 2.0, 1e-6)) << p;
    }
    for (double p : {2.0, 2.0 + 1e-8, 2.0 - 1e-8}) {
        t = record(2.0, 1.0, p, 1.0, 0);
        ASSERT_EQ(famTweedieDeviance(&t), 0u);
        EXPECT_TRUE(near(t.deviance, 2.0 - 2.0 * std::log(2.0), 1e-7)) << p;
    }
    // The mu derivative 2 mu^(-p) (mu - y).
    t = record(3.0, 1.5, 2.7, 1.0, 4);
    ASSERT_EQ(famTweedieDeviance(&t), 0u);
    EXPECT_TRUE(near(t.devianceDmu, 2.0 * std::pow(1.5, -2.7) * (1.5 - 3.0), 1e-14));
}

// Only the requested derivatives are written.
TEST(TweedieDeviance, RequestBitsSelectOutputs) {
    QVADDTweedie t = record(2.0, 1.0, 1.5, 1.0, 0);
    t.devianceDp = 9.0;
    t.devianceDmu = 9.0;
    t.devianceFactorDphi = 9.0;
    ASSERT_EQ(famTweedieDeviance(&t), 0u);
    EXPECT_EQ(t.devianceDp, 9.0);
    EXPECT_EQ(t.devianceDmu, 9.0);
    EXPECT_EQ(t.devianceFactorDphi, 9.0);
}

TEST(TweedieDeviance, PowerBelowOneLeavesRecordUnchanged) {
    for (double p : {0.9, std::nan("")}) {
        QVADDTweedie t = record(2.0, 1.0, p, 1.0, 0xF);
        QVADDTweedie before = t;
        EXPECT_EQ(famTweedieDeviance(&t), 1u);
        EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
    }
}

// A power of y beyond the double range is capped, not overflowed.
TEST(TweedieDeviance, TinyResponseIsCapped) {
    QVADDTweedie t = record(1e-300, 1.0, 4.5, 1.0, 0xF);
    ASSERT_EQ(famTweedieDeviance(&t), 0u);
    EXPECT_TRUE(std::isfinite(t.deviance));
    EXPECT_GT(t.deviance, 1e150);
    EXPECT_EQ(t.devianceFactor, 0.0);
}

} // namespace

// The one pair of quotients that the unit deviance and the saddlepoint form share, against
// mpmath on both sides of |a d| = 0.1. Both rest on sfExpm1 (80 ulps outside 0.01): the
// quotient to 96 ulps; its a-derivative by the series below |a d| = 0.1 to 8 ulps (about 6
// from the rounding of the sum), and above it by the closed form, whose two terms cancel to a
// twentieth at 0.1, to 20 times the error of sfExpm1 (2048 ulps).
TEST(TweedieDeviance, QuotientsAgainstMpmath) {
    constexpr double kUlp = 2.220446049250313e-16;
    int n = 0;
    for (const auto &r : twtest::readTable("tweedie_quotient_mp.txt")) {
        ++n;
        SCOPED_TRACE(testing::Message() << "a " << r[0] << " d " << r[1]);
        const double series = std::fabs(r[0] * r[1]) < 0.1 ? 8.0 : 2048.0;
        EXPECT_TRUE(twtest::near(qvtw::quotient(r[0], r[1]), r[2], 96 * kUlp));
        EXPECT_TRUE(twtest::near(qvtw::quotientDa(r[0], r[1]), r[3], series * kUlp));
    }
    EXPECT_GE(n, 130);
}

} // namespace test_deviance
