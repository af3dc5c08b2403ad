// Poisson functions against R's ppois / dpois / qpois, and their edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvmissing.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_poisson {

namespace {

using twtest::near;

constexpr uint32_t kCdf = QVADD_POISSON_CDF;
constexpr uint32_t kProb = QVADD_POISSON_PROB;
constexpr uint32_t kLower = QVADD_POISSON_QUANTILE_LOWER;
constexpr uint32_t kUpper = QVADD_POISSON_QUANTILE_UPPER;
constexpr uint32_t kAll = QVADD_POISSON_ALL;

QVADDPoissonReq request(uint32_t code, double mean, int32_t count) {
    QVADDPoissonReq r{};
    r.code = code;
    r.mean = mean;
    r.count = count;
    return r;
}

// The CDF, probability and all-of-count requests over means from 1e-12 to 1e9 and counts across the mean +- 10 sd.
// Below lambda = 1e6 both the closed forms and the gamma path hold 1e-12 relative (1e-14
// absolute near 0). At lambda >= 1e6 the gamma distribution function loses about 1e-16
// lambda absolutely in its logarithms; those rows of the log CDF and survival are held to that
// bound, 2e-16 lambda. The log probability (the gamma density) holds 1e-12 everywhere.
TEST(PoissonFunctions, LogCdfSurvivalAndProbabilityMatchR) {
    const auto rows = twtest::readTable("tweedie_poisson.txt");
    ASSERT_GT(rows.size(), 60u);
    for (const auto &row : rows) {
        const double lambda = row[0];
        const int32_t k = static_cast<int32_t>(row[1]);
        SCOPED_TRACE(::testing::Message() << "lambda " << lambda << " k " << k);
        const double abs = lambda < 1e6 ? 1e-14 : 2e-16 * lambda;
        QVADDPoissonReq r = request(kCdf, lambda, k);
        ASSERT_EQ(famPoissonFunctions(&r), 0u);
        EXPECT_TRUE(near(r.logCdf, row[2], 1e-12, abs));
        EXPECT_TRUE(near(r.logSurv, row[3], 1e-12, abs));
        QVADDPoissonReq d = request(kProb, lambda, k);
        ASSERT_EQ(famPoissonFunctions(&d), 0u);
        // (the log probability is free of that loss: the gamma density near the mode of a large
        // shape is taken without the cancellation)
        EXPECT_TRUE(near(d.logProb, row[4], 1e-12, 1e-14));
        QVADDPoissonReq a = request(kAll, lambda, k);
        ASSERT_EQ(famPoissonFunctions(&a), 0u);
        EXPECT_EQ(a.logCdf, r.logCdf);
        EXPECT_EQ(a.logSurv, r.logSurv);
        EXPECT_EQ(a.logProb, d.logProb);
        // exp of a difference of two logs: relative error up to the sum of their absolute errors.
        const double ref = -std::exp(row[4] - row[2]);
        EXPECT_TRUE(
            near(a.dLogCdf, ref, 2e-12 * (std::fabs(row[4]) + std::fabs(row[2])) + 2.0 * abs));
    }
}

// Quantiles at probabilities halfway between two steps are exact: the lower tail against
// qpois(p), the upper tail against qpois(p, lower.tail = FALSE), tiny probabilities included.
TEST(PoissonFunctions, QuantilesMatchR) {
    const auto rows = twtest::readTable("tweedie_poisson_q.txt");
    ASSERT_GT(rows.size(), 50u);
    for (const auto &row : rows) {
        const double lambda = row[1];
        const double p = row[2];
        const int32_t q = static_cast<int32_t>(row[3]);
        SCOPED_TRACE(::testing::Message()
                     << "tail " << row[0] << " lambda " << lambda << " p " << p);
        QVADDPoissonReq r{};
        r.mean = lambda;
        if (row[0] == 0.0) {
            r.code = QVADD_POISSON_QUANTILE_LOWER;
            r.prob = p;
            ASSERT_EQ(famPoissonFunctions(&r), 0u);
            EXPECT_EQ(r.count, q);
            EXPECT_EQ(r.probCopy, p);
            EXPECT_TRUE(near(r.logitProb, std::log(p / (1.0 - p)), 1e-15, 1e-15));
        } else {
            r.code = QVADD_POISSON_QUANTILE_UPPER;
            r.probUpper = p;
            ASSERT_EQ(famPoissonFunctions(&r), 0u);
            EXPECT_EQ(r.count2, q);
        }
    }
}

TEST(PoissonFunctions, ClosedFormsAtSmallCounts) {
    // Count 0: log CDF -lambda, log survival log(1 - e^-lambda), exact for tiny means.
    QVADDPoissonReq r = request(kCdf, 1e-12, 0);
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_EQ(r.logCdf, -1e-12);
    EXPECT_TRUE(near(r.logSurv, std::log(1e-12) - 0.5e-12, 1e-15));
    // Count 1 with (1 + lambda) e^-lambda rounding to 1: log P(X > 1) = 2 log lambda - log 2
    // + log(1 + lambda/3 + ...) - lambda.
    r = request(kCdf, 1e-9, 1);
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_TRUE(near(r.logSurv, 2.0 * std::log(1e-9) - std::log(2.0) - 2e-9 / 3.0, 1e-15));
    // Code 16 at count 0: the derivative of log P(X <= 0) = -lambda is -1.
    r = request(kAll, 3.7, 0);
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_TRUE(near(r.dLogCdf, -1.0, 1e-15));
}

TEST(PoissonFunctions, LogProbabilityAtMeanZero) {
    QVADDPoissonReq r = request(kProb, 0.0, 0);
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_EQ(r.logProb, 0.0);
    // mean 0 or infinite: the limit log 0, by its flag, with status 0
    r = request(kProb, 0.0, 3);
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_EQ(r.logProb, QVADD_TWEEDIE_LOG_ZERO);
    r = request(kProb, 0.0, 45);
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_EQ(r.logProb, QVADD_TWEEDIE_LOG_ZERO);
    for (int32_t k : {0, 45}) {
        r = request(kProb, HUGE_VAL, k);
        ASSERT_EQ(famPoissonFunctions(&r), 0u);
        EXPECT_EQ(r.logProb, QVADD_TWEEDIE_LOG_ZERO);
    }
    r = request(kProb, 1.0, -1);
    EXPECT_EQ(famPoissonFunctions(&r), 1u);
    EXPECT_TRUE(qvIsMissing(r.logProb));
    r = request(kProb, std::nan(""), 2);
    EXPECT_EQ(famPoissonFunctions(&r), 1u);
    EXPECT_TRUE(qvIsMissing(r.logProb));
}

TEST(PoissonFunctions, QuantilesWithoutSearch) {
    const double lambda = 2.5;
    const double e = std::exp(-lambda);
    QVADDPoissonReq r{};
    r.code = QVADD_POISSON_QUANTILE_LOWER;
    r.mean = lambda;
    r.prob = 0.5 * e; // p <= e^-lambda
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.quantile, 0.0);
    // p slightly above F1 but within the relative tie tolerance gives 1.
    r = QVADDPoissonReq{};
    r.code = QVADD_POISSON_QUANTILE_LOWER;
    r.mean = lambda;
    r.prob = (1.0 + lambda) * e * (1.0 + 5e-11);
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_EQ(r.count, 1);
    // Upper tail at or above 1 - e^-lambda: 0.
    r = QVADDPoissonReq{};
    r.code = QVADD_POISSON_QUANTILE_UPPER;
    r.mean = lambda;
    r.probUpper = 1.0 - 0.5 * e;
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_EQ(r.count2, 0);
}

// A tiny upper-tail probability still gets its count; with a small mean the survival steps
// at counts 0 to 2 are compared on their accurate values (1 - P would round to 0).
TEST(PoissonFunctions, TinyUpperTailProbabilities) {
    QVADDPoissonReq r{};
    r.code = QVADD_POISSON_QUANTILE_UPPER;
    r.mean = 1e-6;
    r.probUpper = 1e-300;
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    // P(X > q) ~ lambda^(q+1)/(q+1)!: the first q with it below 1e-300 is 47 (1e-288/48! ~ 8e-350).
    QVADDPoissonReq c = request(kCdf, 1e-6, r.count2);
    ASSERT_EQ(famPoissonFunctions(&c), 0u);
    EXPECT_LE(c.logSurv, std::log(1e-300));
    c = request(kCdf, 1e-6, r.count2 - 1);
    ASSERT_EQ(famPoissonFunctions(&c), 0u);
    EXPECT_GT(c.logSurv, std::log(1e-300));
    // Between S1 and S2 at a small mean: S1 ~ lambda^2/2 = 5e-13, S2 ~ 1.7e-19.
    r = QVADDPoissonReq{};
    r.code = QVADD_POISSON_QUANTILE_UPPER;
    r.mean = 1e-6;
    r.probUpper = 1e-15;
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_EQ(r.count2, 2);
}

// The tie rule of the lower-tail quantile: a probability within the search's relative
// closeness of P(X <= q - 1) gives q - 1; one clearly above it gives q.
TEST(PoissonFunctions, LowerQuantileTieRule) {
    const double lambda = 84.9;
    QVADDPoissonReq c = request(kCdf, lambda, 90);
    ASSERT_EQ(famPoissonFunctions(&c), 0u);
    const double f90 = std::exp(c.logCdf);
    QVADDPoissonReq r{};
    r.code = QVADD_POISSON_QUANTILE_LOWER;
    r.mean = lambda;
    r.prob = f90;
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_EQ(r.count, 90);
    r = QVADDPoissonReq{};
    r.code = QVADD_POISSON_QUANTILE_LOWER;
    r.mean = lambda;
    r.prob = f90 * (1.0 + 1e-13);
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_EQ(r.count, 90);
    r = QVADDPoissonReq{};
    r.code = QVADD_POISSON_QUANTILE_LOWER;
    r.mean = lambda;
    r.prob = f90 * (1.0 + 1e-6);
    ASSERT_EQ(famPoissonFunctions(&r), 0u);
    EXPECT_EQ(r.count, 91);
}

TEST(PoissonFunctions, BadInputsGiveStatusOne) {
    struct Case {
        uint32_t code;
        double mean;
        int32_t count;
        double prob;
        double probUpper;
    };
    const Case cases[] = {
        // codes that name no request (3 and 5 are sums of two, 17 one past the last)
        {0, 1.0, 1, 0.5, 0.5},      {3, 1.0, 1, 0.5, 0.5},
        {5, 1.0, 1, 0.5, 0.5},      {17, 1.0, 1, 0.5, 0.5},
        {kCdf, 0.0, 1, 0.5, 0.5},   {kCdf, -1.0, 1, 0.5, 0.5},
        {kCdf, 1.0, -1, 0.5, 0.5},  {kCdf, std::nan(""), 3, 0.5, 0.5},
        {kLower, 1.0, 0, 0.0, 0.5}, {kLower, 1.0, 0, 1.0, 0.5},
        {kLower, 0.0, 0, 0.5, 0.5}, {kLower, 1.0, 0, std::nan(""), 0.5},
        {kUpper, 1.0, 0, 0.5, 0.0}, {kUpper, 1.0, 0, 0.5, 1.0},
        {kUpper, 0.0, 0, 0.5, 0.5}, {kUpper, 1.0, 0, 0.5, std::nan("")},
        {kAll, 0.0, 2, 0.5, 0.5},   {kAll, 1.0, -1, 0.5, 0.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "code " << c.code << " mean " << c.mean << " count " << c.count);
        QVADDPoissonReq r{};
        r.code = c.code;
        r.mean = c.mean;
        r.count = c.count;
        r.prob = c.prob;
        r.probUpper = c.probUpper;
        EXPECT_EQ(famPoissonFunctions(&r), 1u);
        if (c.code == kCdf) {
            EXPECT_EQ(r.logCdf, 0.0); // nothing written
            EXPECT_EQ(r.logSurv, 0.0);
        }
        if (c.code == kLower) {
            EXPECT_EQ(r.count, 0);
        }
        if (c.code == kUpper) {
            EXPECT_EQ(r.count2, 0);
        }
    }
}

// With lambda = 4e9 the quantiles lie beyond the largest count: both searches fail instead
// of returning the limit.
TEST(PoissonFunctions, MeanBeyondCountRangeFails) {
    QVADDPoissonReq r{};
    r.code = QVADD_POISSON_QUANTILE_LOWER;
    r.mean = 4e9;
    r.prob = 0.5;
    EXPECT_EQ(famPoissonFunctions(&r), 1u);
    r = QVADDPoissonReq{};
    r.code = QVADD_POISSON_QUANTILE_UPPER;
    r.mean = 4e9;
    r.probUpper = 0.5;
    EXPECT_EQ(famPoissonFunctions(&r), 1u);
}

} // namespace

// Means so large that lambda^2 / 2 overflows, at small counts, and quantiles of
// probabilities within 1e-10 of 1 (where a tie with P(X <= j) at a relative tolerance of
// 1e-10 would take every count), against tests/data/numerics_rows_mp.txt
// (tools/oracles/numerics_rows_mp.py, mpmath).
TEST(PoissonFunctions, HugeMeansAndProbabilitiesNearOne) {
    const char *file = "numerics_rows_mp.txt";
    for (const auto &row : qvtest::rowsOfKind(file, "pcdf")) {
        const int32_t k = static_cast<int32_t>(row[0]);
        const double lambda = static_cast<double>(row[1]);
        SCOPED_TRACE(::testing::Message() << "lambda " << lambda << " k " << k);
        for (uint32_t code : {kCdf, kAll}) {
            QVADDPoissonReq r = request(code, lambda, k);
            ASSERT_EQ(famPoissonFunctions(&r), 0u);
            EXPECT_TRUE(near(r.logCdf, static_cast<double>(row[2]), 1e-15));
            EXPECT_EQ(r.logSurv, 0.0);
        }
    }
    for (const auto &row : qvtest::rowsOfKind(file, "pql")) {
        QVADDPoissonReq r = request(kLower, static_cast<double>(row[0]), 0);
        r.prob = static_cast<double>(row[1]);
        ASSERT_EQ(famPoissonFunctions(&r), 0u) << row[0] << " " << row[1];
        EXPECT_EQ(r.count, static_cast<int32_t>(row[2])) << "lambda " << row[0] << " p " << row[1];
    }
    for (const auto &row : qvtest::rowsOfKind(file, "pqu")) {
        QVADDPoissonReq r = request(kUpper, static_cast<double>(row[0]), 0);
        r.probUpper = static_cast<double>(row[1]);
        ASSERT_EQ(famPoissonFunctions(&r), 0u) << row[0] << " " << row[1];
        EXPECT_EQ(r.count2, static_cast<int32_t>(row[2])) << "lambda " << row[0] << " q " << row[1];
    }
}

} // namespace test_poisson
