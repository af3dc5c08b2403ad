// Discrete quantile search over a stored step CDF (R's pbinom(., 50, 0.3)): modes 0 and 1,
// bisection and transformed secant, bracket rules, the sentinel of mode 1, round limits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qvadd_tweedie.h"
#include "qvmissing.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_qsearch {

namespace {

struct StepCdf {
    std::vector<double> cdf;     // P(X <= k), k = 0..50
    std::vector<double> logSurv; // log P(X > k)
    double logValue = 0.0;       // where mode 1 reads the objective's log probability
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
                SCOPED_TRACE(::testing::Message()
                             << "method " << method << " p " << p << " start " << start);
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
    s.prob = 1e-9; // below P(X <= 4)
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
    EXPECT_EQ(t.calls, 33); // the start and 32 rounds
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
    s.prob = qvMissing();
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
    EXPECT_EQ(s.probAtLower, 1e-15); // 0 clamped up
    EXPECT_EQ(s.clampCode, 0u);      // the last evaluation, at 10, was used as it was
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
    for (double x : {3.0, 17.0, 500.0, 990.0})
        EXPECT_TRUE(twtest::near(famLogLogScaleInverse(famLogLogScale(x, &s), &s), x, 1e-12));
}

// ---- every variant over stored step distribution functions ----------------------------

struct Fixture {
    const char *file;
    std::vector<double> cdf, logSurv;
};

Fixture loadFixture(const char *file) {
    Fixture f;
    f.file = file;
    for (const auto &row : twtest::readTable(file)) {
        f.cdf.push_back(row[1]);
        f.logSurv.push_back(row[2]);
    }
    return f;
}

struct Probe {
    const Fixture *f = nullptr;
    double logValue = 0.0;
    uint32_t mode = 0;
    int32_t calls = 0;
};

// One objective for every mode: prob is always the CDF (the short variant reads it whatever
// the mode); mode 0 leaves its own working value log CDF - log survival; mode 1 the log
// survival and mode 2 the log CDF behind logProbRef.
uint32_t fixtureObjective(QVADDQuantileSearch *s) {
    auto *pr = static_cast<Probe *>(s->userData);
    ++pr->calls;
    if (!(s->xInt >= 0.0) || s->xInt >= static_cast<double>(pr->f->cdf.size()))
        return 9; // outside the table
    const size_t k = static_cast<size_t>(s->xInt);
    const double cdf = pr->f->cdf[k], ls = pr->f->logSurv[k];
    s->prob = cdf;
    s->z = std::log(cdf) - ls;
    if (pr->mode == 1) pr->logValue = ls;
    if (pr->mode == 2) pr->logValue = std::log(cdf);
    return 0;
}

int32_t smallestReaching(const Fixture &f, double p) {
    for (size_t k = 0; k < f.cdf.size(); ++k)
        if (f.cdf[k] >= p) return static_cast<int32_t>(k);
    return -1;
}

// Every flag combination of the search (fullSearch, method, transformedSecant, ownScale,
// polish, mode, given bracket) from several starts, for targets midway between neighbouring
// CDF values (and exactly at CDF values in mode 0): the result is 0 and upper is the smallest
// k with F(k) >= target, lower either the same point or the one below it, whose value is
// below the target. The full variant expands only in modes 0 and 1: mode 2 without a bracket
// is refused (result 1).
TEST(QuantileSearch, EveryVariantFindsSmallestReachingPoint) {
    const Fixture fixtures[] = {loadFixture("tweedie_binom_cdf.txt"),
                                loadFixture("tweedie_qsearch_pois7.txt"),
                                loadFixture("tweedie_qsearch_pois120.txt")};
    int32_t searches = 0;
    for (const Fixture &f : fixtures) {
        const double top = static_cast<double>(f.cdf.size() - 1);
        std::vector<double> targets;
        std::vector<bool> exact;
        for (size_t k = 1; k < f.cdf.size(); k += 3) {
            if (f.cdf[k - 1] < 1e-13 || f.cdf[k] > 0.9999999) continue;
            targets.push_back(0.5 * (f.cdf[k - 1] + f.cdf[k]));
            exact.push_back(false);
            targets.push_back(f.cdf[k]);
            exact.push_back(true);
        }
        ASSERT_GE(targets.size(), 8u) << f.file;
        const double starts[] = {1.0, std::floor(top / 3.0), std::floor(top * 0.9)};
        for (uint8_t full : {0, 1})
            for (uint32_t method : {1u, 2u})
                for (uint8_t ts : {0, 1})
                    for (uint8_t own : {0, 1})
                        for (uint8_t polish : {0, 1})
                            for (uint32_t mode : {0u, 1u, 2u})
                                for (uint32_t given : {0u, 1u})
                                    for (size_t ti = 0; ti < targets.size(); ++ti) {
                                        if (exact[ti] && mode != 0) continue;
                                        for (double start : starts) {
                                            const double target = targets[ti];
                                            SCOPED_TRACE(::testing::Message()
                                                         << f.file << " full " << int(full)
                                                         << " method " << method << " ts "
                                                         << int(ts) << " own " << int(own)
                                                         << " polish " << int(polish) << " mode "
                                                         << mode << " given " << given << " target "
                                                         << target << " start " << start);
                                            Probe pr;
                                            pr.f = &f;
                                            pr.mode = mode;
                                            QVADDQuantileSearch s{};
                                            s.mode = mode;
                                            s.method = method;
                                            s.transformedSecant = ts;
                                            s.ownScale = own;
                                            s.polish = polish;
                                            s.fullSearch = full;
                                            s.bracketGiven = given;
                                            s.growth = 1.5;
                                            s.shrink = 0.5;
                                            s.lowerLimit = 0.0;
                                            s.upperLimit = top;
                                            s.start = start;
                                            s.userData = &pr;
                                            s.objective = fixtureObjective;
                                            s.prob = target;
                                            if (given) {
                                                s.lower = 0.0;
                                                s.upper = top;
                                            }
                                            // Mode 1 expands towards its target log survival probability.
                                            pr.logValue = std::log1p(-target);
                                            s.logProbRef = &pr.logValue;
                                            ++searches;
                                            const uint32_t rc = famDiscreteQuantileSearch(&s);
                                            if (full == 1 && mode == 2 && given == 0) {
                                                EXPECT_EQ(rc, 1u);
                                                continue;
                                            }
                                            EXPECT_EQ(rc, 0u);
                                            if (rc != 0) continue;
                                            const int32_t want = smallestReaching(f, target);
                                            EXPECT_EQ(s.upper, want);
                                            EXPECT_TRUE(s.lower == s.upper ||
                                                        s.lower == s.upper - 1.0)
                                                << s.lower << " " << s.upper;
                                            if (s.lower == s.upper - 1.0) {
                                                EXPECT_LT(f.cdf[static_cast<size_t>(s.lower)],
                                                          target);
                                            }
                                            EXPECT_LT(pr.calls, 120);
                                        }
                                    }
    }
    EXPECT_GT(searches, 10000);
}

// Mode 1 on tiny upper tails (lower-tail probabilities that round to 1): false position and
// the probability secant of the full variant compare working values and upper tails.
TEST(QuantileSearch, FullVariantRefinementsOnTinyUpperTails) {
    const Fixture f = loadFixture("tweedie_qsearch_pois120.txt");
    for (int32_t k : {190, 210, 240}) {
        const double target = 0.5 * (f.logSurv[k - 1] + f.logSurv[k]);
        for (uint8_t ts : {0, 1}) {
            for (uint8_t polish : {0, 1}) {
                SCOPED_TRACE(::testing::Message()
                             << "k " << k << " ts " << int(ts) << " polish " << int(polish));
                Probe pr;
                pr.f = &f;
                pr.mode = 1;
                pr.logValue = target;
                QVADDQuantileSearch s{};
                s.mode = 1;
                s.method = 2;
                s.transformedSecant = ts;
                s.polish = polish;
                s.fullSearch = 1;
                s.growth = 1.5;
                s.shrink = 0.5;
                s.upperLimit = 250.0;
                s.start = 100.0;
                s.userData = &pr;
                s.objective = fixtureObjective;
                s.logProbRef = &pr.logValue;
                ASSERT_EQ(famDiscreteQuantileSearch(&s), 0u);
                EXPECT_EQ(s.upper, k);
                EXPECT_EQ(s.lower, k - 1.0);
            }
        }
    }
}

struct Flat {
    double value;
    int32_t calls;
};
uint32_t flatObjective(QVADDQuantileSearch *s) {
    auto *fl = static_cast<Flat *>(s->userData);
    ++fl->calls;
    s->prob = fl->value;
    s->z = std::log(fl->value / (1.0 - fl->value));
    return 0;
}

// The short variant: a target above the value at the limit gives the round limit's failure;
// one below the value at lowerLimit ends there with result 0; its start is evaluated as
// truncated (no floor, no limits); a missing target and failing objectives are reported.
TEST(QuantileSearch, ShortVariantEdges) {
    Flat fl{0.25, 0};
    QVADDQuantileSearch s{};
    s.method = 1;
    s.growth = 2.0;
    s.shrink = 0.5;
    s.upperLimit = 1e6;
    s.start = 3.0;
    s.prob = 0.5;
    s.userData = &fl;
    s.objective = flatObjective;
    EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u);
    EXPECT_EQ(s.status, 1u);
    EXPECT_EQ(fl.calls, 33);

    fl = Flat{0.75, 0};
    s = QVADDQuantileSearch{};
    s.method = 2;
    s.growth = 1.5;
    s.shrink = 0.5;
    s.lowerLimit = 4.0;
    s.upperLimit = 100.0;
    s.start = 37.6;
    s.prob = 0.5;
    s.userData = &fl;
    s.objective = flatObjective;
    EXPECT_EQ(famDiscreteQuantileSearch(&s), 0u);
    EXPECT_EQ(s.lower, 4.0);
    EXPECT_EQ(s.upper, 4.0);

    // The first evaluation is at trunc(start) with x = start itself.
    struct Seen {
        static uint32_t objective(QVADDQuantileSearch *s) {
            auto *v = static_cast<double *>(s->userData);
            if (v[0] == 0.0) {
                v[1] = s->x;
                v[2] = s->xInt;
            }
            v[0] += 1.0;
            s->prob = 0.5;
            return 0;
        }
    };
    double seen[3] = {0.0, 0.0, 0.0};
    s = QVADDQuantileSearch{};
    s.method = 1;
    s.growth = 1.5;
    s.shrink = 0.5;
    s.upperLimit = 100.0;
    s.start = 7.9;
    s.prob = 0.5;
    s.userData = seen;
    s.objective = Seen::objective;
    EXPECT_EQ(famDiscreteQuantileSearch(&s), 0u); // the first value matches
    EXPECT_EQ(seen[1], 7.9);
    EXPECT_EQ(seen[2], 7.0);
    EXPECT_EQ(s.lower, 7.9);
    EXPECT_EQ(s.upper, 7.9);

    s = QVADDQuantileSearch{};
    s.method = 1;
    s.upperLimit = 100.0;
    s.start = 5.0;
    s.prob = qvMissing();
    s.objective = flatObjective;
    s.userData = &fl;
    EXPECT_EQ(famQuantileBracket(&s), 12345677u);
    EXPECT_EQ(s.status, 12345677u);
    EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u);
    s.prob = 0.5;
    s.start = 101.0;
    EXPECT_EQ(famDiscreteQuantileSearch(&s), 12345679u);
    EXPECT_EQ(s.x, 100.0);
    struct Failing {
        static uint32_t objective(QVADDQuantileSearch *) { return 4; }
    };
    for (uint32_t method : {1u, 2u}) {
        s = QVADDQuantileSearch{};
        s.method = method;
        s.growth = 1.5;
        s.upperLimit = 100.0;
        s.start = 5.0;
        s.prob = 0.5;
        s.objective = Failing::objective;
        EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u);
        EXPECT_EQ(s.status, 0u);
    }
    s.method = 3;
    s.objective = flatObjective;
    s.userData = &fl;
    s.bracketGiven = 1;
    s.lower = 1.0;
    s.upper = 9.0;
    EXPECT_EQ(famDiscreteQuantileSearch(&s), 1u); // unknown method
}

// Probabilities clamped at 0.999999999 and 1e-15 on both sides of the crossing: the secant
// meets equal working values and still closes the bracket (short variant and the full
// variant's probability secant, which also takes the clamped point as a new end).
TEST(QuantileSearch, ClampedStepsCloseTheBracket) {
    struct Steep {
        static uint32_t objective(QVADDQuantileSearch *s) {
            s->prob = s->xInt < 300.0 ? 0.0 : (s->xInt < 301.0 ? 0.4 : 1.0);
            return 0;
        }
    };
    for (uint8_t full : {0, 1}) {
        for (double target : {0.2, 0.7}) {
            SCOPED_TRACE(::testing::Message() << "full " << int(full) << " target " << target);
            QVADDQuantileSearch s{};
            s.method = 2;
            s.transformedSecant = 1;
            s.fullSearch = full;
            s.growth = 1.5;
            s.shrink = 0.5;
            s.upperLimit = 5000.0;
            s.start = 2.0;
            s.prob = target;
            s.objective = Steep::objective;
            ASSERT_EQ(famDiscreteQuantileSearch(&s), 0u);
            EXPECT_EQ(s.upper, target < 0.4 ? 300.0 : 301.0);
            EXPECT_EQ(s.lower, s.upper - 1.0);
        }
    }
}

// False position stops as soon as an end stays in place: far fewer than 32 rounds on a long
// bracket, and the answer is still the smallest reaching point.
TEST(QuantileSearch, FalsePositionStopsWhenAnEndStalls) {
    const Fixture f = loadFixture("tweedie_qsearch_pois120.txt");
    Probe pr;
    pr.f = &f;
    QVADDQuantileSearch s{};
    s.method = 2;
    s.fullSearch = 1;
    s.bracketGiven = 1;
    s.lower = 0.0;
    s.upper = 250.0;
    s.upperLimit = 250.0;
    const double target = 0.5 * (f.cdf[131] + f.cdf[132]);
    s.prob = target;
    s.userData = &pr;
    s.objective = fixtureObjective;
    ASSERT_EQ(famDiscreteQuantileSearch(&s), 0u);
    EXPECT_EQ(s.upper, 132.0);
    EXPECT_EQ(s.lower, 131.0);
    EXPECT_LT(pr.calls, 25);
}

// The integer walk down from above onto a point whose value equals the target exactly: that
// point reaches the target, so it is the result; the walk collapses both ends onto it.
TEST(QuantileSearch, DownwardWalkEndsAtSmallestReachingPoint) {
    const Fixture f = loadFixture("tweedie_qsearch_pois7.txt");
    for (int32_t k : {3, 7, 12}) {
        SCOPED_TRACE(k);
        Probe pr;
        pr.f = &f;
        QVADDQuantileSearch s{};
        s.mode = 0;
        s.ownScale = 1;
        s.tol = 1e-8;
        s.upperLimit = 40.0;
        s.userData = &pr;
        s.objective = fixtureObjective;
        s.target = f.cdf[k];
        s.zTarget = std::log(f.cdf[k]) - f.logSurv[k];
        s.x = k + 3.0;
        s.z = std::log(f.cdf[k + 3]) - f.logSurv[k + 3];
        ASSERT_EQ(famQuantileWalk(&s), 0u);
        EXPECT_EQ(s.upper, k);
        EXPECT_EQ(s.lower, k);
    }
}

} // namespace

} // namespace test_qsearch
