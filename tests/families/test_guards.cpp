// Rows that the range checks reject: no callback divides by zero or takes an invalid
// operation on them, and the results are the missing value where no value exists.
#include <cfenv>
#include <cmath>

#include "tests/families/fam_test_util.h"

namespace test_guards {

using namespace famtest;

namespace {

struct Rejected {
    uint32_t dist;
    double y, mu, scale, n;
};

// Runs every term and derivative callback of the family on the record, in the chain orders.
void runAll(const QVADDEngine &e, const Rejected &c) {
    const QVADDFamily &f = e.family;
    QVADDObs o = freshObs(c.y, c.mu, c.scale, 1.0, c.n);
    o.work[0] = o.work[1] = o.work[2] = o.work[3] = o.work[4] =
        0.0; // zero-filled like a pass's record
    volatile double sink = 0.0;
    sink = sink + f.negLogLik(&o) + f.negLogLikD1(&o) + f.negLogLikD2(&o);
    if (f.negLogLikDScale)
        sink = sink + f.negLogLikDScale(&o) + f.negLogLikDScale2(&o) + f.negLogLikDMuScale(&o);
    sink = sink + f.deviance(&o) + f.devianceD1(&o) + f.devianceD2(&o) + f.devianceD3(&o) +
           f.devianceD4(&o);
    sink = sink + f.pearson(&o) + f.pearsonD1(&o) + f.pearsonD2(&o);
    (void)sink;
}

TEST(Guards, RejectedRowsRaiseNoDivisionOrInvalid) {
    const Rejected cases[] = {
        {5, 0.0, 1.0, 2.0, 1},  {5, 1.0, 0.0, 2.0, 1}, {5, -1.0, -2.0, 2.0, 1},
        {6, 0.0, 1.0, 2.0, 1},  {6, 1.0, 0.0, 2.0, 1}, {6, -2.0, -1.0, 2.0, 1},
        {4, 2.0, 0.0, 1.0, 1},  {4, 0.0, 0.0, 1.0, 1}, {4, -1.0, -3.0, 1.0, 1},
        {2, 1.0, 0.0, 1.0, 1},  {2, 0.0, 1.0, 1.0, 1}, {2, 1.0, 1.5, 1.0, 1},
        {3, 2.0, 0.0, 1.0, 5},  {3, 2.0, 1.0, 1.0, 5}, {3, 2.0, 0.5, 1.0, 0},
        {3, 7.0, 0.5, 1.0, -1}, {7, 3.0, 0.0, 0.5, 1}, {7, -1.0, 2.0, 0.5, 1},
        {7, 2.0, -1.0, 0.5, 1},
    };
    for (const Rejected &c : cases) {
        QVADDEngine e;
        fillFamily(&e, c.dist, 0, true);
        SCOPED_TRACE(testing::Message()
                     << "dist " << c.dist << " y " << c.y << " mu " << c.mu << " n " << c.n);
        std::feclearexcept(FE_ALL_EXCEPT);
        runAll(e, c);
        EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO)) << "division by zero";
        EXPECT_FALSE(std::fetestexcept(FE_INVALID)) << "invalid operation";
    }
}

TEST(Guards, RejectedRowsGiveMissing) {
    QVADDEngine e;
    fillFamily(&e, 5, 0, true);
    QVADDObs o = freshObs(1.0, 0.0, 2.0, 1.0, 1.0);
    EXPECT_TRUE(missing(e.family.negLogLik(&o)));
    EXPECT_TRUE(missing(e.family.negLogLikD1(&o)));
    EXPECT_TRUE(missing(e.family.deviance(&o)));
    EXPECT_TRUE(missing(e.family.pearson(&o)));
    EXPECT_TRUE(missing(e.family.pearsonD1(&o)));
    fillFamily(&e, 4, 0, false);
    QVADDObs p = freshObs(2.0, 0.0, 1.0, 1.0, 1.0);
    EXPECT_TRUE(missing(e.family.devianceD3(&p)));
    fillFamily(&e, 2, 0, false);
    QVADDObs b = freshObs(1.0, 1.0, 1.0, 1.0, 1.0);
    EXPECT_TRUE(missing(e.family.negLogLikD1(&b)));
    EXPECT_TRUE(missing(e.family.pearson(&b)));
}

// log C(n, y) of an invalid row (trials <= 0, y outside [0, n], a missing member) is the
// missing value, never a log-gamma of a bad argument.
TEST(Guards, BinomialConstantOfInvalidRows) {
    struct C {
        double y, n;
    };
    const C bad[] = {{6.0, 5.0},  {1.0, 0.0},         {0.0, -2.0},
                     {-1.0, 5.0}, {qvMissing(), 5.0}, {2.0, qvMissing()}};
    for (const C &c : bad) {
        QVADDRowRecord row{};
        row.response = c.y;
        row.trials = c.n;
        row.weight = 1.0;
        row.freq = 1.0;
        double acc = 3.0;
        famBinomialLogLikConst(&acc, &row);
        EXPECT_TRUE(missing(acc)) << "y " << c.y << " n " << c.n;
    }
    QVADDRowRecord ok{};
    ok.response = 0.0;
    ok.trials = 4.0;
    ok.weight = 2.0;
    ok.freq = 3.0;
    double acc = 1.0;
    famBinomialLogLikConst(&acc, &ok);
    EXPECT_DOUBLE_EQ(acc, 1.0); // log C(4, 0) = 0
}

TEST(Guards, TaskTermTwins) {
    QVADDObs o = freshObs(1.5, 2.0, 1.0, 1.0, 1.0);
    QVADDObs p = o;
    EXPECT_EQ(famTaskTermOf(famNormalNegLogLik)(&o, 7.0), famNormalNegLogLik(&p));
    EXPECT_EQ(famTaskTermOf(famGammaDeviance)(&o, 0.0), famGammaDeviance(&p));
    EXPECT_EQ(famTaskTermOf(famNegBinPearson)(&o, 0.0), famNegBinPearson(&p));
    EXPECT_EQ(famTaskTermOf(famZero)(&o, 0.0), 0.0);
    EXPECT_EQ(famTaskTermOf(famNormalNegLogLikD1), nullptr);
}

} // namespace

} // namespace test_guards
