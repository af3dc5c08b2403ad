// The polynomial rows of task 4 in their monomial order, T from several workers, and the
// frequency-weighted covariate means of task 5 against direct sums.
#include <gtest/gtest.h>

#include <cmath>

#include "spline_fixture.h"

namespace test_poly_means {

namespace {

using splinetest::TermSpec;

// Monomials as exponent tuples, in the order the rows hold them.
std::vector<std::vector<int>> orderOf(int d, int m) {
    // Within a degree the first covariate's exponent falls first, so xy (1, 1) comes before y² (0,
    // 2), and lower degrees come before higher ones.
    if (d == 2 && m == 3) return {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {1, 1}, {0, 2}};
    if (d == 2 && m == 4)
        return {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {1, 1}, {0, 2}, {3, 0}, {2, 1}, {1, 2}, {0, 3}};
    if (d == 3 && m == 3)
        return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0},
                {1, 1, 0}, {1, 0, 1}, {0, 2, 0}, {0, 1, 1}, {0, 0, 2}};
    // Order 1 leaves only the constant, written as d zero exponents.
    if (m == 1) return {std::vector<int>(d, 0)};
    // A pair not listed above gives an empty list, and a loop over it checks nothing, so a new
    // case needs its own table here.
    return {};
}

TEST(PolyRow, MonomialOrderTable) {
    struct Case {
        int d, m;
    } cases[] = {{2, 3}, {2, 4}, {3, 3}, {1, 1}, {3, 1}};
    // Distinct primes give each monomial its own value, so swapped columns show: for m = 4, x²y is
    // 12 and xy² is 18.
    const double x[3] = {2.0, 3.0, 5.0};
    for (const Case &c : cases) {
        const auto order = orderOf(c.d, c.m);
        // The row buffer below is sized from the table, so the count must agree before
        // qvaddPolyRow writes into it.
        ASSERT_EQ(static_cast<int64_t>(order.size()), qvaddNullSpaceSize(c.m, c.d));
        // No expected value is negative, so an entry left unwritten keeps its -1 and fails.
        std::vector<double> row(order.size(), -1.0);
        int32_t start[3];
        qvaddPolyRow(x, c.d, c.m, row.data(), start);
        for (size_t i = 0; i < order.size(); ++i) {
            double want = 1.0;
            for (int j = 0; j < c.d; ++j) want *= std::pow(x[j], order[i][j]);
            // Exact equality is possible because the values are small integers, 27 at most.
            EXPECT_EQ(row[i], want) << "d " << c.d << " m " << c.m << " monomial " << i;
        }
    }
}

struct Poly : splinetest::Fixture {};

TEST_F(Poly, TheSameMatrixFromOneThreeAndEightWorkers) {
    std::vector<std::vector<double>> results;
    for (int w : {1, 3, 8}) {
        makeEngine(w);
        TermSpec a, none, b;
        a.d = 2, a.m = 4, a.knots = splinetest::randomKnots(29, 2, 5);
        // The term with k = 0 sits between two real ones: it must get no matrix, and the term
        // after it must still get its own.
        none.k = 0;
        b.d = 1, b.m = 1, b.knots = {0.5, 1.5, 2.5};
        setTerms({a, none, b});
        ASSERT_EQ(task(QVADD_TASK_POLY), 0u);
        EXPECT_EQ(bases[1].polyMatrix, nullptr);
        // Copied out before destroy, since the comparison across worker counts runs after each
        // instance is gone. The 10 columns are the 1 + 2 + 3 + 4 monomials of degrees 0 to 3.
        std::vector<double> r(bases[0].polyMatrix, bases[0].polyMatrix + 29 * 10);
        // m = 1: every row is the single value 1.
        EXPECT_EQ(std::vector<double>(bases[2].polyMatrix, bases[2].polyMatrix + 3),
                  std::vector<double>(3, 1.0));
        results.push_back(r);
        destroy(inst);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
    // Row 7 is the polynomial row of knot 7.
    const auto x = splinetest::randomKnots(29, 2, 5);
    const auto order = orderOf(2, 4);
    // Rows are contiguous, so row 7 starts at 70, and knot 7 has its two coordinates at x[14] and
    // x[15].
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_DOUBLE_EQ(results[0][7 * 10 + i],
                         std::pow(x[14], order[i][0]) * std::pow(x[15], order[i][1]));
}

struct Means : splinetest::Fixture {
    // Rows whose parametric values are (1, x1, x2): the covariates sit at row positions 1, 2.
    void load(const std::vector<passtest::Row> &rows) {
        passtest::Model m;
        m.parmCols = 3;
        passtest::Fixture::load(m, rows);
        TermSpec s;
        s.d = 2;
        s.m = 2;
        setTerms({s});
        rowPos[0] = {1, 2};
        // The pointer is taken after the assignment above, which may reallocate the vector's
        // storage.
        terms[0].rowPos = rowPos[0].data();
        desc.covOffset = passtest::kParmOffset;
        e->nCovariates = 2;
        // Both arrays come from the engine's pool, so makeEngine has to run before load.
        e->covMeans = qvaddPoolArray<double>(e->workPool, 2);
        e->rowOffsets = qvaddPoolArray<int32_t>(e->workPool, 2);
    }
};

TEST_F(Means, FrequencyWeightedOverUsableRows) {
    for (int w : {1, 3}) {
        makeEngine(w);
        std::vector<passtest::Row> rows;
        double s1 = 0, s2 = 0, f = 0;
        for (int i = 0; i < 20; ++i) {
            passtest::Row r;
            const double x1 = 0.5 * i, x2 = 10.0 - i * i * 0.1;
            r.parms = {1.0, x1, x2};
            // The test for 5 wins over the test for 3, so row 15 weighs 0 and not 2. Rows 3, 10
            // and 17 are flagged missing, which leaves a total weight of 18.
            r.freq = i % 5 == 0 ? 0.0 : i % 3 == 0 ? 2.0 : 1.0;
            r.flags = i % 7 == 3 ? QVROW_RESPONSE_MISSING : 0u;
            if (r.flags == 0) {
                s1 += r.freq * x1;
                s2 += r.freq * x2;
                f += r.freq;
            }
            rows.push_back(r);
        }
        load(rows);
        ASSERT_EQ(task(QVADD_TASK_MEANS), 0u);
        EXPECT_DOUBLE_EQ(e->totalWeight, f);
        // The tolerance is relative to the mean, leaving room for rounding when the workers' sums
        // are added in another order.
        EXPECT_NEAR(e->covMeans[0], s1 / f, 1e-14 * std::fabs(s1 / f));
        EXPECT_NEAR(e->covMeans[1], s2 / f, 1e-14 * std::fabs(s2 / f));
        destroy(inst);
    }
}

TEST_F(Means, NoUsableFrequencyLeavesZeroMeans) {
    makeEngine(2);
    passtest::Row r;
    r.parms = {1.0, 3.0, 4.0};
    r.freq = 0.0;
    load({r, r});
    ASSERT_EQ(task(QVADD_TASK_MEANS), 0u);
    EXPECT_EQ(e->totalWeight, 0.0);
    // A plain division would give 0/0, a NaN, which fails this equality.
    EXPECT_EQ(e->covMeans[0], 0.0);
    EXPECT_EQ(e->covMeans[1], 0.0);
}

// Every resource call of tasks 3, 4 and 5 failing in turn (1 and 3 workers): the task returns 2
// and leaves no matrix, and the same task run again gives the clean run's values; the sweep
// ends where no injected failure fires.
TEST_F(Means, EveryFailedResourceCallOfTasks3To5GivesResult2) {
    std::vector<passtest::Row> rows;
    for (int i = 0; i < 30; ++i) {
        passtest::Row r;
        r.parms = {1.0, 0.3 * i, std::sin(0.7 * i)};
        r.freq = 1.0 + i % 2;
        rows.push_back(r);
    }
    // Reads the current engine's result for a task; an empty vector stands for a matrix that was
    // not made. The means always yield two numbers, so the emptiness check below leaves them out.
    auto values = [&](uint32_t code) {
        if (code == QVADD_TASK_MEANS) return std::vector<double>{e->covMeans[0], e->covMeans[1]};
        const QVADDSplineBasis &b = bases[0];
        if (code == QVADD_TASK_KERNEL) return b.radialPacked ? radial(0) : std::vector<double>{};
        return b.polyMatrix ? std::vector<double>(b.polyMatrix, b.polyMatrix + b.nKnots * b.nNull)
                            : std::vector<double>{};
    };
    for (uint32_t code : {QVADD_TASK_KERNEL, QVADD_TASK_POLY, QVADD_TASK_MEANS})
        for (int w : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "task " << code << ", " << w << " workers");
            std::vector<double> clean;
            for (int64_t n = 1;; ++n) {
                SCOPED_TRACE(testing::Message() << "failing call " << n);
                makeEngine(w);
                load(rows);
                // 12 knots of two coordinates fill the 24 doubles. They are set up before the
                // failure is armed, so it strikes the task and not the preparation.
                bases[0].nKnots = 12;
                bases[0].knots = qvaddPoolArray<double>(e->workPool, 24);
                for (int i = 0; i < 24; ++i) bases[0].knots[i] = std::cos(1.3 * i);
                const int64_t fired = qvHostFailures(host);
                qvHostFailAtAny(host, n);
                const QVStatus s = task(code);
                // Disarmed before the task runs again, so that the retry meets no injected
                // failure.
                qvHostFailAtAny(host, 0);
                // An unchanged count means the task finished without reaching call n, so it must
                // have succeeded and the sweep is complete.
                if (qvHostFailures(host) == fired) {
                    ASSERT_EQ(s, 0u);
                    // Ending at n = 1 would mean that no failure was ever tried.
                    ASSERT_GT(n, 1) << "no resource call to fail";
                    destroy(inst);
                    break;
                }
                EXPECT_EQ(s, QVADD_STATUS_RESOURCE);
                if (code != QVADD_TASK_MEANS) {
                    EXPECT_TRUE(values(code).empty());
                }
                ASSERT_EQ(task(code), 0u);
                // The reference is the retry after the first failure; retries after later failures
                // must equal it exactly.
                if (clean.empty()) {
                    clean = values(code);
                    ASSERT_FALSE(clean.empty());
                }
                EXPECT_EQ(values(code), clean);
                destroy(inst);
                // Bounds the otherwise endless loop: a task that still hits an injected failure at
                // n = 60 fails the test.
                ASSERT_LT(n, 60);
            }
        }
}

} // namespace

} // namespace test_poly_means
