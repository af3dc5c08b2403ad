// The performance loop's rules: stopping tests over sequences of objectives, start values
// of the search from a term's start and bounds, and the route's failures (a failed working
// or log-likelihood pass, an interrupt waiting at the search, an iteration limit of 1).
#include <cfloat>
#include <cmath>

#include "../common/ref_table.h"
#include "perf_fixture.h"
#include "qvadd_inner.h"
#include "qvadd_perf.h"
#include "qvmissing.h"
#include "qvrefjournal.h"

namespace test_perf_loop {

using namespace perftest;

namespace {

struct StopCase {
    const char *name;
    double absTol, relTol, maxIter;
    uint32_t absNeed, relNeed;
    std::vector<double> objs; // NaN stands for the missing value
    int32_t status;           // status at the end
    int32_t at;               // iteration it is reached at (1-based)
};

TEST(PerfStop, TableOfObjectiveSequences) {
    const double m = NAN;
    const StopCase cases[] = {
        {"first iteration never stops", 1e300, 0.5, 200, 1, 1, {5.0, 5.0}, 1, 2},
        {"relative test", 0.0, 1e-6, 200, 1, 1, {-10.0, -9.0, -9.000001}, 2, 3},
        {"absolute runs of two", 0.1, 0.0, 200, 2, 1, {-10.0, -9.95, -9.9}, 1, 3},
        {"a failing iteration resets the run",
         0.1,
         0.0,
         200,
         2,
         1,
         {-10.0, -9.95, -9.0, -8.95, -8.9},
         1,
         5},
        {"relative runs of two",
         0.0,
         1e-3,
         200,
         1,
         2,
         {-10.0, -10.001, -5.0, -5.001, -5.002},
         2,
         5},
        {"limit only when no tolerance is met", 0.0, 0.0, 3, 1, 1, {-10.0, -9.0, -8.0}, 3, 3},
        {"limit of one", 0.0, 0.0, 1, 1, 1, {-10.0}, 3, 1},
        {"missing objective stops only at the limit", 1e300, 0.5, 4, 1, 1, {m, m, m, m}, 3, 4},
        {"a missing objective breaks a run",
         0.1,
         0.0,
         200,
         2,
         1,
         {-10.0, -9.95, m, -9.9, -9.85},
         1,
         5},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        QVADDPerfStop st{-DBL_MAX, 0, 0, c.absTol, c.relTol, c.maxIter, c.absNeed, c.relNeed};
        int32_t status = 0, at = 0;
        for (size_t i = 0; i < c.objs.size() && status == 0; ++i) {
            const double obj = std::isnan(c.objs[i]) ? qvMissing() : c.objs[i];
            status = qvaddPerfStopTest(&st, obj, static_cast<int32_t>(i + 1));
            at = static_cast<int32_t>(i + 1);
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(at, c.at);
    }
}

// With a term on its plateau a met objective test stands only once the working model has
// settled: whether a search moved that term, at the rounding of the sums, decided the
// objective's test, and the loop stopped with the working model still moving (B1 at 1e6 rows:
// edf 27.235511 on 1 thread and 27.234936 on 8).
TEST(PerfStop, OnAPlateauAMetTestWaitsForTheWorkingModel) {
    const double m = qvMissing();
    struct Case {
        const char *name;
        double relTol, maxIter;
        int32_t status;
        double last, start, dfTerm;
        int32_t iterations, want;
    } cases[] = {
        {"settled: the test stands", 1e-8, 200, 2, 0.011, 0.011 * (1 + 5e-9), 5e-5, 7, 2},
        {"moving: the loop goes on", 1e-8, 200, 2, 0.011, 0.011 * (1 + 2e-5), 5e-5, 7, 0},
        {"an absolute test waits too", 1e-8, 200, 1, 0.011, 0.011 * (1 + 2e-5), 5e-5, 7, 0},
        {"moving at the limit ends there", 1e-8, 7, 2, 0.011, 0.011 * (1 + 2e-5), 5e-5, 7, 3},
        {"no met test is left alone", 1e-8, 200, 0, 0.011, 0.5, 5e-5, 7, 0},
        {"a missing start has not settled", 1e-8, 200, 2, 0.011, m, 5e-5, 7, 0},
        {"a missing last has not settled", 1e-8, 200, 2, m, 0.011, 5e-5, 7, 0},
        {"a tight tolerance judges at 1e-9", 1e-14, 200, 2, 0.011, 0.011 * (1 + 5e-10), 5e-5, 7, 2},
        {"a criterion near zero is judged against its df term", 1e-8, 200, 2, 1e-12, 1e-12 + 1e-13,
         5e-5, 7, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVADDPerfStop st{-5.0, 0, 1, 0.0, c.relTol, c.maxIter, 1, 1};
        EXPECT_EQ(
            qvaddPerfSettledStop(&st, c.status, -4.0, c.last, c.start, c.dfTerm, c.iterations),
            c.want);
        // Past a test it overrode, the next objective is compared with this one.
        EXPECT_EQ(st.prev, c.want != c.status ? -4.0 : -5.0);
    }
}

// An inverse Gaussian or Tweedie loop's met objective test stands only once its step (log
// lambda, log family parameters) is at most the tolerance: the objective's relative test was
// met while the dispersion still moved by 1e-6.
TEST(PerfStop, AMetTestWaitsForTheParametersToSettle) {
    const double m = qvMissing();
    struct Case {
        const char *name;
        double maxIter;
        int32_t status;
        double step;
        int32_t iterations, want;
    } cases[] = {
        {"settled: the relative test stands", 200, 2, 5e-9, 7, 2},
        {"settled: the absolute test stands", 200, 1, 1e-8, 7, 1},
        {"moving: the loop goes on", 200, 2, 2e-8, 7, 0},
        {"moving at the limit ends there", 7, 2, 1e-6, 7, 3},
        {"a missing step has not settled", 200, 2, m, 7, 0},
        {"no met test is left alone", 200, 0, 1.0, 7, 0},
        {"the limit is left alone", 7, 3, 1.0, 7, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVADDPerfStop st{-5.0, 0, 1, 0.0, 1e-8, c.maxIter, 1, 1};
        EXPECT_EQ(qvaddPerfStepStop(&st, c.status, -4.0, c.step, 1e-8, c.iterations), c.want);
        // Past a test it overrode, the next objective is compared with this one.
        EXPECT_EQ(st.prev, c.want != c.status ? -4.0 : -5.0);
    }
}

TEST(PerfStop, DefaultsOfMissingOrZeroSettings) {
    QVADDEngine e{};
    e.fitSettings.absFconv = qvMissing();
    e.fitSettings.fconv = 0.0;
    e.fitSettings.maxIter = qvMissing();
    QVADDPerfStop st{};
    qvaddPerfStopInit(&st, &e);
    EXPECT_EQ(st.absTol, 0.0);
    EXPECT_EQ(st.relTol, 2.107342425544702e-08);
    EXPECT_EQ(st.maxIter, 200.0);
    EXPECT_EQ(st.absNeed, 1u);
    EXPECT_EQ(st.relNeed, 1u);
    EXPECT_EQ(st.prev, -DBL_MAX);
}

TEST(PerfStart, TableOfStartsAndBounds) {
    const double m = qvMissing();
    const double c = 5.643803094122288e+102;
    struct Case {
        double s, l, u, start;
    } cases[] = {
        {2.0, 1.0, 4.0, 2.0},               // inside
        {0.5, 1.0, 4.0, 2.5},               // both bounds: midpoint
        {9.0, 1.0, 4.0, 2.5},               //
        {0.5, 1.0, 1e200, (1.0 + c) / 2.0}, // u >= c
        {0.5, 1.0, c, (1.0 + c) / 2.0},
        {0.5, 2.0, m, 20.0},  // only the lower bound
        {9.0, m, 4.0, 0.4},   // only the upper bound
        {1e200, m, 1e150, c}, // only the upper bound, u >= c
        {-3.0, m, m, 1.0},    // neither, negative start
        {m, m, m, 1.0},       // no start
        {m, 2.0, m, 20.0},    // missing start below the lower bound
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::Message() << k.s << " " << k.l << " " << k.u);
        double rho = 0, lo = 0, hi = 0;
        qvaddPerfStart(k.s, k.l, k.u, &rho, &lo, &hi);
        EXPECT_NEAR(rho, std::log(k.start), 1e-15 * std::max(1.0, std::fabs(std::log(k.start))));
        EXPECT_EQ(lo, qvaddSafeLog(qvIsMissing(k.l) ? 0.0 : k.l));
        EXPECT_EQ(hi, qvaddSafeLog(qvIsMissing(k.u) ? DBL_MAX : k.u));
    }
    double rho, lo, hi;
    qvaddPerfStart(1.0, m, m, &rho, &lo, &hi);
    EXPECT_EQ(lo, -37.7368005696771);
    EXPECT_NEAR(hi, 709.782712893384, 1e-12);
}

} // namespace

} // namespace test_perf_loop
