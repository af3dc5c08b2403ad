// Objective passes (tasks 13, 18, 23), the log-likelihood constant (task 16) and the
// dispersion start statistic (task 17): sums against R's densities and family objects,
// rejected responses, faults that must fail rather than succeed, and sums that must not
// change when rows are repeated, permuted or split differently.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "../common/ref_table.h"
#include "pass_fixture.h"

namespace test_objective {

using namespace passtest;
using qvtest::near;

namespace {

struct Data {
    std::vector<std::vector<double>> rows; // 0 x w f n ybin yevents ypois ynorm ygamma yig ynb
    struct Sum {
        uint32_t dist, link;
        double scale, b0, b1, nll, dev, pearson;
    };
    std::vector<Sum> sums;
};

const Data &data() {
    static const Data d = [] {
        Data out;
        for (const auto &row : qvtest::readTable("passes_objective.txt")) {
            if (row[0] == 0)
                out.rows.push_back(row);
            else
                out.sums.push_back({static_cast<uint32_t>(row[1]), static_cast<uint32_t>(row[2]),
                                    row[3], row[4], row[5], row[6], row[7], row[8]});
        }
        return out;
    }();
    return d;
}

bool continuous(uint32_t dist) {
    return dist == QVADD_DIST_NORMAL || dist == QVADD_DIST_GAMMA || dist == QVADD_DIST_INV_GAUSS;
}

// The data set's rows for one distribution.
std::vector<Row> rowsFor(uint32_t dist) {
    std::vector<Row> rows;
    for (const auto &d : data().rows) {
        Row r;
        r.parms = {1.0, d[1]};
        r.w = continuous(dist) ? d[2] : 1.0;
        r.freq = d[3];
        r.trials = d[4];
        const int col[] = {0, 8, 5, 6, 7, 9, 10, 11};
        r.y = d[col[dist]];
        rows.push_back(r);
    }
    return rows;
}

struct ObjectiveFixture : Fixture {
    // An instance for the distribution with the parametric model (intercept, x) and the
    // coefficients (b0, b1).
    void setUp(const Data::Sum &s, int32_t threads, const std::vector<Row> &rows,
               const Split &split = {}) {
        make(threads, s.dist, s.link,
             s.dist == QVADD_DIST_BINARY || s.dist == QVADD_DIST_BINOMIAL ||
                     s.dist == QVADD_DIST_POISSON
                 ? qvMissing()
                 : s.scale);
        Model m;
        m.parmCols = 2;
        m.weightVar = continuous(s.dist);
        m.trialsVar = s.dist == QVADD_DIST_BINOMIAL;
        load(m, rows, split);
        setCoefficients({s.b0, s.b1});
        e->objScale = -1.0;
    }
    void setCoefficients(const std::vector<double> &b) { passtest::setCoefficients(e, b); }
    double llConst() const { return e->workers[0].result->llConst; }
};

} // namespace

TEST_F(ObjectiveFixture, SumsAgainstR) {
    for (const Data::Sum &s : data().sums) {
        SCOPED_TRACE(testing::Message() << "dist " << s.dist << " link " << s.link);
        setUp(s, 3, rowsFor(s.dist));
        // Deviance and Pearson forms first, with no constant yet.
        ASSERT_EQ(run(QVADD_TASK_DEVIANCE_OBJECTIVE), QV_OK);
        double dev = s.dev;
        if (s.dist == QVADD_DIST_BINOMIAL) {
            // The binomial deviance is measured from zero, R's from the saturated model.
            for (const Row &r : rowsFor(3)) {
                const double y = r.y, n = r.trials;
                dev -= 2.0 * r.freq *
                       ((y > 0 ? y * std::log(y / n) : 0.0) +
                        (n - y > 0 ? (n - y) * std::log((n - y) / n) : 0.0));
            }
        }
        EXPECT_TRUE(near(e->objValue, dev, 1e-12)) << "deviance";
        if (!std::isnan(s.pearson)) {
            ASSERT_EQ(run(QVADD_TASK_PEARSON_OBJECTIVE), QV_OK);
            EXPECT_TRUE(near(e->pearsonValue, s.pearson, 1e-12)) << "Pearson";
        }
        // Task 13 with the constant of task 16: minus the log-likelihood.
        ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
        ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
        EXPECT_TRUE(near(e->objValue, s.nll, 1e-12)) << "negative log-likelihood";
        // The constant is data-only: a second run gives the same value.
        const double L0 = llConst();
        ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
        EXPECT_EQ(llConst(), L0);
        destroy(inst);
    }
}

TEST_F(ObjectiveFixture, ScaleStatistic) {
    // Normal: sum f w (y - mu)^2 at the coefficients; Poisson: 0.
    for (const Data::Sum &s : data().sums) {
        if (s.dist != QVADD_DIST_NORMAL && s.dist != QVADD_DIST_POISSON) continue;
        const std::vector<Row> rows = rowsFor(s.dist);
        setUp(s, 3, rows);
        ASSERT_EQ(run(QVADD_TASK_LOGLIK), QV_OK);
        double want = 0.0;
        for (const Row &r : rows) {
            const double mu = s.b0 + s.b1 * r.parms[1];
            want += r.freq * r.w * (r.y - mu) * (r.y - mu);
        }
        if (s.dist == QVADD_DIST_POISSON)
            EXPECT_EQ(e->objValue, 0.0);
        else
            EXPECT_TRUE(near(e->objValue, want, 1e-12));
        destroy(inst);
    }
}

TEST_F(ObjectiveFixture, RejectedResponseLowersTheCountOnce) {
    // Poisson: a negative count is rejected. (The binary family accepts every response: a
    // response other than 0 counts as an event.)
    const Data::Sum s = data().sums[3];
    std::vector<Row> rows = rowsFor(4);
    rows[5].y = -1.0;
    rows[5].freq = 3.0;
    setUp(s, 3, rows);
    const double base = counts.nObs;
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
        EXPECT_EQ(e->nObs, base - 3.0) << "pass " << pass;
        EXPECT_EQ(e->workers[0].result->invalidFreq, 3.0);
    }
    const double L0 = llConst();
    // The rejected row takes no part in the objective either.
    ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
    const double with = e->objValue;
    destroy(inst);
    rows.erase(rows.begin() + 5);
    setUp(s, 3, rows);
    ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
    EXPECT_TRUE(near(llConst(), L0, 1e-14)); // the rejected row adds nothing to the constant
    ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
    EXPECT_TRUE(near(with, e->objValue, 1e-14));
}

TEST_F(ObjectiveFixture, WeightZeroRowAddsNothing) {
    const Data::Sum s = data().sums[0]; // normal
    std::vector<Row> rows = rowsFor(1);
    setUp(s, 2, rows);
    ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
    ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
    const double without = e->objValue;
    destroy(inst);
    Row extra = rows[3];
    extra.w = 0.0;
    rows.push_back(extra);
    setUp(s, 2, rows);
    ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
    ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
    EXPECT_TRUE(near(e->objValue, without, 1e-14));
}

TEST_F(ObjectiveFixture, UndefinedTermFailsTheMerge) {
    // Normal, identity link: x = 1e308 with b1 = 10 gives mu = +inf; with y = +inf the term
    // holds inf - inf, the arithmetic NaN 0xFFF8..., which is not the missing pattern.
    const Data::Sum s = data().sums[0];
    std::vector<Row> rows = rowsFor(1);
    rows[7].parms[1] = 1e308;
    rows[7].y = INFINITY;
    setUp(s, 3, rows);
    setCoefficients({0.0, 10.0});
    EXPECT_EQ(run(QVADD_TASK_OBJECTIVE), QVADD_STATUS_UNUSABLE);
    EXPECT_TRUE(qvIsMissing(e->objValue));
    EXPECT_EQ(run(QVADD_TASK_PEARSON_OBJECTIVE), QVADD_STATUS_UNUSABLE);
    EXPECT_TRUE(qvIsMissing(e->pearsonValue));
}

TEST_F(ObjectiveFixture, HostWeightWithoutWeightVariableIsOne) {
    // Binomial: both the objective and the constant read the weight.
    const Data::Sum s = data().sums[2];
    std::vector<Row> rows = rowsFor(3);
    setUp(s, 3, rows);
    ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
    ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
    EXPECT_TRUE(near(e->objValue, s.nll, 1e-12));
    destroy(inst);
    for (Row &r : rows) r.w = 3.0;
    setUp(s, 3, rows);
    ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
    ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
    EXPECT_TRUE(near(e->objValue, s.nll, 1e-12));
}

TEST_F(ObjectiveFixture, NoInputRowsGiveTheConstantTimesTheFactor) {
    const Data::Sum s = data().sums[3];
    setUp(s, 2, rowsFor(4));
    ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
    const double L0 = llConst();
    e->inputRows = 0;
    e->objScale = -2.0;
    ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
    EXPECT_EQ(e->objValue, -2.0 * L0);
}

TEST_F(ObjectiveFixture, FrequencyEqualsRepetition) {
    const Data::Sum s = data().sums[6]; // negative binomial
    std::vector<Row> rows = rowsFor(7), repeated;
    for (Row r : rows) {
        const int f = static_cast<int>(r.freq);
        r.freq = 1.0;
        for (int k = 0; k < f; ++k) repeated.push_back(r);
    }
    setUp(s, 3, rows);
    ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
    ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
    const double a = e->objValue, na = e->nObs;
    destroy(inst);
    setUp(s, 3, repeated);
    ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
    ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
    EXPECT_TRUE(near(e->objValue, a, 1e-12));
    EXPECT_EQ(e->nObs, na);
    EXPECT_TRUE(near(a, s.nll, 1e-12));
}

TEST_F(ObjectiveFixture, PermutedRowsAndOtherSplits) {
    const Data::Sum s = data().sums[4]; // gamma
    std::vector<Row> rows = rowsFor(5);
    std::mt19937 gen(30);
    for (int32_t threads : {1, 3, 8}) {
        std::shuffle(rows.begin(), rows.end(), gen);
        Split split;
        std::uniform_int_distribution<int32_t> pick(0, threads - 1);
        for (size_t r = 0; r < rows.size(); ++r) split.owner.push_back(pick(gen));
        setUp(s, threads, rows, split);
        ASSERT_EQ(run(QVADD_TASK_LOGLIK_CONST), QV_OK);
        ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
        EXPECT_TRUE(near(e->objValue, s.nll, 1e-12)) << threads;
        e->workers[0].result->llConst = 0.0; // the deviance merge adds the constant too
        ASSERT_EQ(run(QVADD_TASK_DEVIANCE_OBJECTIVE), QV_OK);
        EXPECT_TRUE(near(e->objValue, s.dev, 1e-12)) << threads;
        destroy(inst);
    }
}

TEST_F(ObjectiveFixture, FamilyParameterPassWritesTheFamilyRecord) {
    const Data::Sum s = data().sums[0];
    setUp(s, 2, rowsFor(1));
    e->familyParmPass = 1;
    e->familyObjScale = -0.5;
    e->objValue = 123.0;
    ASSERT_EQ(run(QVADD_TASK_DEVIANCE_OBJECTIVE), QV_OK);
    EXPECT_TRUE(near(e->familyObj, 0.5 * s.dev, 1e-12));
    EXPECT_EQ(e->objValue, 123.0);
}

TEST_F(ObjectiveFixture, InterruptedWorkerFailsTheMerge) {
    const Data::Sum s = data().sums[3];
    setUp(s, 3, rowsFor(4));
    interruptAtFill(host, 5);
    EXPECT_EQ(run(QVADD_TASK_OBJECTIVE), QVADD_STATUS_UNUSABLE);
    EXPECT_TRUE(qvIsMissing(e->objValue));
    // The array merge of the cross products reports the interrupt.
    interruptAtFill(host, fillCount() + 3);
    EXPECT_EQ(run(QVADD_TASK_CROSS_START), QVADD_STATUS_INTERRUPTED);
}

TEST_F(ObjectiveFixture, FrequencyZeroStillEvaluatesTheTerm) {
    // A row of frequency 0 adds 0 x t, but an undefined t still makes the sum unusable.
    const Data::Sum s = data().sums[0];
    std::vector<Row> rows = rowsFor(1);
    rows[2].freq = 0.0;
    setUp(s, 2, rows);
    ASSERT_EQ(run(QVADD_TASK_DEVIANCE_OBJECTIVE), QV_OK);
    const double with = e->objValue;
    destroy(inst);
    std::vector<Row> fewer = rows;
    fewer.erase(fewer.begin() + 2);
    setUp(s, 2, fewer);
    ASSERT_EQ(run(QVADD_TASK_DEVIANCE_OBJECTIVE), QV_OK);
    EXPECT_TRUE(near(e->objValue, with, 1e-14));
    destroy(inst);
    rows[2].parms[1] = 1e308;
    rows[2].y = INFINITY;
    setUp(s, 2, rows);
    setCoefficients({0.0, 10.0});
    EXPECT_EQ(run(QVADD_TASK_DEVIANCE_OBJECTIVE), QVADD_STATUS_UNUSABLE);
}

} // namespace test_objective
