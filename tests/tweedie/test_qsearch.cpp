// Discrete quantile search over a stored step CDF (R's pbinom(., 50, 0.3)): modes 0 and 1,
// bisection and transformed secant, bracket rules, the sentinel of mode 1, round limits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qvadd_tweedie.h"
#include "tests/tweedie/tw_test_util.h"

namespace {

struct StepCdf {
  std::vector<double> cdf;      // P(X <= k), k = 0..50
  std::vector<double> logSurv;  // log P(X > k)
  double logValue = 0.0;        // where mode 1 reads the objective's log probability
  int32_t calls = 0;
};

StepCdf &table() {
  static StepCdf t = [] {
    StepCdf s;
    for (const auto &row : twtest::readTable("tweedie_binom_cdf.txt")) {
      s.cdf.push_back(row[1]);
      s.logSurv.push_back(row[2]);
    }
    return s;
  }();
  return t;
}

int32_t clampIndex(double x) {
  const int32_t k = static_cast<int32_t>(x);
  return k < 0 ? 0 : (k > 50 ? 50 : k);
}

// Mode 0 with its own working value: the logit of the CDF.
uint32_t cdfObjective(QVADDQuantileSearch *s) {
  auto *t = static_cast<StepCdf *>(s->userData);
  ++t->calls;
  const double p = t->cdf[clampIndex(s->xInt)];
  s->prob = p;
  s->z = std::log(p / (1.0 - p));
  return 0;
}

// Mode 1: the log survival probability behind logProbRef.
uint32_t survObjective(QVADDQuantileSearch *s) {
  auto *t = static_cast<StepCdf *>(s->userData);
  ++t->calls;
  const int32_t k = clampIndex(s->xInt);
  t->logValue = k == 50 ? -745.0 : t->logSurv[k];
  s->prob = std::exp(t->logValue);
  return 0;
}

// The reference answer: the smallest k with P(X <= k) >= p.
int32_t smallestReaching(const StepCdf &t, double p) {
  for (int32_t k = 0; k <= 50; ++k)
    if (t.cdf[k] >= p) return k;
  return 50;
}

QVADDQuantileSearch baseRecord(StepCdf &t, double start) {
  QVADDQuantileSearch s{};
  s.method = 2;
  s.transformedSecant = 1;
  s.ownScale = 1;
  s.fullSearch = 1;
  s.growth = 1.5;
  s.shrink = 0.5;
  s.lowerLimit = 0.0;
  s.upperLimit = 50.0;
  s.userData = &t;
  s.objective = cdfObjective;
  s.start = start;
  return s;
}

// Mode 0, secant and bisection, from starts below and above the answer: the upper end of
// the bracket is the smallest count reaching p.
TEST(QuantileSearch, ModeZeroFindsSmallestReachingCount) {
  StepCdf &t = table();
  const double probs[] = {0.003, 0.05, 0.2, 0.45, 0.5, 0.7, 0.9, 0.99, 0.999999};
  const double starts[] = {1.0, 7.0, 15.0, 30.0, 49.0};
  for (uint32_t method : {1u, 2u}) {
    for (double p : probs) {
      for (double start : starts) {
        SCOPED_TRACE(::testing::Message() << "method " << method << " p " << p << " start " << start);
        QVADDQuantileSearch s = baseRecord(t, start);
        s.method = method;
        s.mode = 0;
        s.prob = p;
        t.calls = 0;
        ASSERT_EQ(famDiscreteQuantileSearch(&s), 0u);
        EXPECT_EQ(s.status, 0u);
        const int32_t want = smallestReaching(t, p);
        EXPECT_EQ(s.upper, want);
        if (s.lower != s.upper) {
          EXPECT_EQ(s.upper - s.lower, 1.0);
        }
        EXPECT_LT(t.calls, 40);
      }
    }
  }
}

// Mode 1 on log survival probabilities, tiny ones included.
TEST(QuantileSearch, ModeOneOnLogSurvival) {
  StepCdf &t = table();
  for (int32_t k : {3, 10, 15, 20, 30, 40}) {
    // Halfway (on the log scale) between P(X > k - 1) and P(X > k): answer k.
    const double target = 0.5 * (t.logSurv[k - 1] + t.logSurv[k]);
    for (double start : {2.0, 14.0, 45.0}) {
      SCOPED_TRACE(::testing::Message() << "k " << k << " start " << start);
      QVADDQuantileSearch s = baseRecord(t, start);
      s.mode = 1;
      t.logValue = target;
      s.logProbRef = &t.logValue;
      s.objective = survObjective;
      ASSERT_EQ(famDiscreteQuantileSearch(&s), 0u);
      EXPECT_EQ(s.upper, k);
    }
  }
}

// An end whose log probability is exactly 0 (survival 1) carries the sentinel working value,
// which the bisection removes before the secant runs.
TEST(QuantileSearch, SentinelEndIsBisectedAway) {
  StepCdf &t = table();
  struct Sentinel {
    static uint32_t objective(QVADDQuantileSearch *s) {
      auto *tt = static_cast<StepCdf *>(s->userData);
      const int32_t k = clampIndex(s->xInt);
      tt->logValue = k < 5 ? 0.0 : tt->logSurv[k];
      return 0;
    }
  };
  const double target = 0.5 * (t.logSurv[11] + t.logSurv[12]);
  QVADDQuantileSearch s = baseRecord(t, 1.0);
  s.mode = 1;
  t.logValue = target;
  s.logProbRef = &t.logValue;
  s.objective = Sentinel::objective;
  ASSERT_EQ(famDiscreteQuantileSearch(&s), 0u);
  EXPECT_EQ(s.upper, 12.0);
  EXPECT_GT(s.zLower, -1.3407807929943e154);
}

TEST(QuantileSearch, FirstPointMatchingTargetEndsAtOnce) {
  StepCdf &t = table();
  QVADDQuantileSearch s = baseRecord(t, 14.6);
  s.mode = 0;
  s.prob = t.cdf[14];
  ASSERT_EQ(famDiscreteQuantileSearch(&s), 0u);
  EXPECT_EQ(s.lower, 14.6);
  EXPECT_EQ(s.upper, 14.6);
  EXPECT_EQ(s.xInt, 14.6);
}

TEST(QuantileSearch, DownwardExpansionStopsAtLowerLimit) {
  StepCdf &t = table();
  QVADDQuantileSearch s = baseRecord(t, 20.0);
  s.mode = 0;
  s.lowerLimit = 4.0;
  s.prob = 1e-9;  // below P(X <= 4)
  ASSERT_EQ(famDiscreteQuantileSearch(&s), 0u);
  EXPECT_EQ(s.lower, 4.0);
  EXPECT_EQ(s.upper, 4.0);
}

// An objective that never reaches the target: the expansion gives up after 32 rounds.
TEST(QuantileSearch, ExpansionRoundLimit) {
  struct Flat {
    static uint32_t objective(QVADDQuantileSearch *s) {
      ++static_cast<StepCdf *>(s->userData)->calls;
      s->prob = 0.25;
      s->z = std::log(1.0 / 3.0);
      return 0;
    }
  };
  StepCdf &t = table();
  QVADDQuantileSearch s = baseRecord(t, 1.0);
  s.mode = 0;
  s.prob = 0.5;
  s.upperLimit = 1e12;
  s.objective = Flat::objective;
  t.calls = 0;
  EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u);
  EXPECT_EQ(s.status, 1u);
  EXPECT_EQ(t.calls, 33);  // the start and 32 rounds
}

// growth 2 from 1: upper = 2^r after round r; a crossing first reached in round 31 is a
// success, one in round 32 a failure.
TEST(QuantileSearch, BracketInRound32IsFailure) {
  struct Step {
    static uint32_t objective(QVADDQuantileSearch *s) {
      const double edge = *static_cast<double *>(s->userData);
      s->prob = s->xInt >= edge ? 0.75 : 0.25;
      s->z = std::log(s->prob / (1.0 - s->prob));
      return 0;
    }
  };
  for (int32_t round : {31, 32}) {
    double edge = std::ldexp(1.0, round);
    QVADDQuantileSearch s{};
    s.mode = 0;
    s.method = 1;
    s.fullSearch = 1;
    s.transformedSecant = 1;
    s.ownScale = 1;
    s.growth = 2.0;
    s.shrink = 0.5;
    s.upperLimit = 1e15;
    s.start = 1.0;
    s.prob = 0.5;
    s.userData = &edge;
    s.objective = Step::objective;
    const uint32_t rc = famDiscreteQuantileSearch(&s);
    SCOPED_TRACE(round);
    if (round == 31) {
      EXPECT_EQ(s.upper - s.lower, 1.0);
      EXPECT_EQ(s.upper, edge);
    } else {
      EXPECT_EQ(rc, 1u);
      EXPECT_EQ(s.status, 1u);
    }
  }
}

TEST(QuantileSearch, EntryFailures) {
  StepCdf &t = table();
  QVADDQuantileSearch s = baseRecord(t, -1.0);
  s.prob = 0.5;
  EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u);
  s = baseRecord(t, 51.0);
  s.prob = 0.5;
  EXPECT_EQ(famDiscreteQuantileSearch(&s), 12345679u);
  EXPECT_EQ(s.x, 50.0);
  s = baseRecord(t, 5.0);
  s.prob = std::bit_cast<double>(0xFFFFD10000000000ull);
  EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u);
  EXPECT_EQ(s.status, 12345677u);
  s = baseRecord(t, 5.0);
  s.mode = 2;
  s.prob = 0.5;
  EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u);
  s = baseRecord(t, 5.0);
  s.method = 7;
  s.prob = 0.5;
  EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u);
  struct Failing {
    static uint32_t objective(QVADDQuantileSearch *) { return 3; }
  };
  s = baseRecord(t, 5.0);
  s.prob = 0.5;
  s.objective = Failing::objective;
  EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u);
  EXPECT_EQ(s.status, 0u);
}

// Mode 0 on the search's own logit: probabilities beyond [1e-15, 0.999999999] are clamped
// and the clamp is reported; bisection still finds the crossing.
TEST(QuantileSearch, ClampedProbabilities) {
  struct Steep {
    static uint32_t objective(QVADDQuantileSearch *s) {
      s->prob = s->xInt < 10.0 ? 0.0 : (s->xInt < 20.0 ? 0.4 : 1.0);
      return 0;
    }
  };
  StepCdf &t = table();
  QVADDQuantileSearch s = baseRecord(t, 30.0);
  s.method = 1;
  s.ownScale = 0;
  s.upperLimit = 1000.0;
  s.prob = 0.2;
  s.objective = Steep::objective;
  ASSERT_EQ(famDiscreteQuantileSearch(&s), 0u);
  EXPECT_EQ(s.upper, 10.0);
  EXPECT_EQ(s.lower, 9.0);
  EXPECT_EQ(s.probAtLower, 1e-15);  // 0 clamped up
  EXPECT_EQ(s.clampCode, 0u);       // the last evaluation, at 10, was used as it was
  s = baseRecord(t, 1.0);
  s.method = 1;
  s.ownScale = 0;
  s.upperLimit = 1000.0;
  s.prob = 0.7;
  s.objective = Steep::objective;
  ASSERT_EQ(famDiscreteQuantileSearch(&s), 0u);
  EXPECT_EQ(s.upper, 20.0);
  EXPECT_EQ(s.probAtUpper, 0.999999999);
}

// The short variant and the other method-2 refinements are not part of this build: they
// fail instead of answering.
TEST(QuantileSearch, OtherVariantsFail) {
  StepCdf &t = table();
  QVADDQuantileSearch s = baseRecord(t, 5.0);
  s.prob = 0.5;
  s.fullSearch = 0;
  EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u);
  s = baseRecord(t, 5.0);
  s.prob = 0.5;
  s.transformedSecant = 0;
  EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u);
}

TEST(QuantileSearch, GivenBracket) {
  StepCdf &t = table();
  QVADDQuantileSearch s = baseRecord(t, 0.0);
  s.bracketGiven = 1;
  s.lower = 2.0;
  s.upper = 40.0;
  s.prob = 0.6;
  ASSERT_EQ(famDiscreteQuantileSearch(&s), 0u);
  EXPECT_EQ(s.upper, smallestReaching(t, 0.6));
}

TEST(QuantileSearch, DefaultTransforms) {
  QVADDQuantileSearch s{};
  s.lowerLimit = 3.0;
  s.upperLimit = 1000.0;
  EXPECT_EQ(famLogLogScale(2.0, &s), -INFINITY);
  EXPECT_EQ(famLogLogScale(1002.0, &s), INFINITY);
  EXPECT_EQ(famLogLogScaleInverse(-800.0, &s), 2.0);
  for (double x : {3.0, 17.0, 500.0, 990.0}) EXPECT_TRUE(twtest::near(famLogLogScaleInverse(famLogLogScale(x, &s), &s), x, 1e-12));
}

}  // namespace
