// The robustness helpers themselves: the generator reaches every class of hostile argument and
// repeats itself for a seed; a failing check fails the test with its case; a slow call fails.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <ctime>
#include <set>

#include "robust.h"

namespace test_framework {

using namespace qvrobust;

TEST(RobustGen, ReachesEverySpecialAndTheWholeRange) {
    Gen g(1);
    std::set<uint64_t> seen;
    bool subnormal = false, huge = false, negative = false, positive = false;
    for (int i = 0; i < 20000; ++i) {
        seen.insert(qvBitsOf(g.special()));
        const double x = g.logUniform();
        subnormal |= x != 0.0 && std::fabs(x) < DBL_MIN;
        huge |= std::fabs(x) > 1e300;
        negative |= x < 0.0;
        positive |= x > 0.0;
    }
    EXPECT_EQ(seen.size(), specialValues().size());
    EXPECT_TRUE(seen.count(qvBitsOf(qvMissing())));
    EXPECT_TRUE(subnormal && huge && negative && positive);
}

TEST(RobustGen, SameSeedSameCases) {
    Gen a(42), b(42), c(43);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const double x = a.any(), y = b.any(), z = c.any();
        EXPECT_EQ(qvBitsOf(x), qvBitsOf(y));
        differs |= qvBitsOf(x) != qvBitsOf(z);
    }
    EXPECT_TRUE(differs);
}

TEST(RobustGen, ProbabilitiesReachBothEnds) {
    Gen g(7);
    bool nearZero = false, nearOne = false;
    for (int i = 0; i < 10000; ++i) {
        const double p = g.probability(0.0);
        ASSERT_TRUE(p >= 0.0 && p < 1.0) << p;
        nearZero |= p < 1e-300;
        nearOne |= p > 1.0 - 1e-15;
    }
    EXPECT_TRUE(nearZero && nearOne);
}

TEST(RobustTally, FailingCheckFailsTheTestWithItsCase) {
    EXPECT_NONFATAL_FAILURE(
        {
            Tally t("demo");
            successInRange(t, true, std::nan(""), 0.0, 1.0, [] { return describe(1.5, -2); });
        },
        "1.5, -2");
    EXPECT_NONFATAL_FAILURE(
        {
            Tally t("demo");
            failureMissing(t, false, 0.0, [] { return std::string("case"); });
        },
        "instead of the missing value");
}

TEST(RobustTally, FailedCallsAreNotChecked) {
    Tally t("quiet");
    successInRange(t, false, std::nan(""), 0.0, 1.0, [] { return std::string(); });
    failureMissing(t, true, 0.5, [] { return std::string(); });
    EXPECT_EQ(t.failures(), 0);
}

TEST(RobustTally, SlowCallFails) {
    EXPECT_NONFATAL_FAILURE(
        {
            Tally t("slow", 0.001 / timeBound(1.0));
            // 20 ms of the thread's own work, counted on its own clock: the bound is on
            // processor time, and a loaded machine may give the thread less than 1 ms of
            // any wall-clock span.
            t.call(
                [] {
                    auto cpu = [] {
                        timespec ts{};
                        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                        return static_cast<double>(ts.tv_sec) +
                               1e-9 * static_cast<double>(ts.tv_nsec);
                    };
                    const double end = cpu() + 0.020;
                    volatile double x = 1.0;
                    while (cpu() < end) x = x * 1.0000001;
                },
                [] { return std::string("busy"); });
        },
        "busy");
}

} // namespace test_framework
