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
    // A binary event at mu = 1 has a Pearson term of 0/0; a binomial count over a zero divisor
    // and a mean outside [0, 1] have no derivatives.
    fillFamily(&e, 2, 0, false);
    QVADDObs b = freshObs(1.0, 1.0, 1.0, 1.0, 1.0);
    EXPECT_TRUE(missing(e.family.pearson(&b)));
    QVADDObs b2 = freshObs(1.0, 1.5, 1.0, 1.0, 1.0);
    EXPECT_TRUE(missing(e.family.devianceD1(&b2)));
    fillFamily(&e, 3, 0, false);
    QVADDObs c = freshObs(2.0, 1.0, 1.0, 1.0, 5.0);
    EXPECT_TRUE(missing(e.family.devianceD1(&c)));
    QVADDObs c2 = freshObs(2.0, -0.5, 1.0, 1.0, 5.0);
    EXPECT_TRUE(missing(e.family.devianceD2(&c2)));
}

// At the ends of [0, 1] the binary and binomial derivatives exist wherever no count is divided
// by 0: -2/mu, 2/mu^2, -4/mu^3, 12/mu^4 for an event (and the mirror images in 1 - mu for a
// non-event), each times the weight; the binomial's -2y/mu + 2(n - y)/(1 - mu) and its
// derivatives with the term of a zero count left out. Closed forms at mu = 0 and 1.
TEST(Guards, DerivativesAtTheEndsOfTheUnitInterval) {
    struct C {
        uint32_t dist;
        double y, mu, w, n;
        double nll1, nll2, d1, d2, d3, d4;
    };
    const C cases[] = {
        {2, 1.0, 1.0, 2.0, 1.0, -2.0, 2.0, -4.0, 4.0, -8.0, 24.0},
        {2, 0.0, 0.0, 2.0, 1.0, 2.0, 2.0, 4.0, 4.0, 8.0, 24.0},
        {2, 3.0, 1.0, 1.0, 1.0, -1.0, 1.0, -2.0, 2.0, -4.0, 12.0}, // any non-zero is an event
        {3, 5.0, 1.0, 1.0, 5.0, -5.0, 5.0, -10.0, 10.0, -20.0, 60.0},
        {3, 0.0, 0.0, 0.5, 4.0, 2.0, 2.0, 4.0, 4.0, 8.0, 24.0},
    };
    for (const C &c : cases) {
        QVADDEngine e;
        fillFamily(&e, c.dist, 0, false);
        SCOPED_TRACE(testing::Message() << "dist " << c.dist << " y " << c.y << " mu " << c.mu);
        QVADDObs o = freshObs(c.y, c.mu, 1.0, c.w, c.n);
        std::feclearexcept(FE_ALL_EXCEPT);
        (void)e.family.negLogLik(&o); // keeps the weight in the work fields
        EXPECT_EQ(e.family.negLogLikD1(&o), c.nll1);
        EXPECT_EQ(e.family.negLogLikD2(&o), c.nll2);
        EXPECT_EQ(e.family.devianceD1(&o), c.d1);
        EXPECT_EQ(e.family.devianceD2(&o), c.d2);
        EXPECT_EQ(e.family.devianceD3(&o), c.d3);
        EXPECT_EQ(e.family.devianceD4(&o), c.d4);
        EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO | FE_INVALID));
    }
}

// The binary and binomial means under the links on (0, 1) stay in [eps, 1 - eps]: the link's
// own value inside, eps or 1 - eps where it reaches an end; the same links of another family
// keep their own inverse.
TEST(Guards, UnitMeansStayInsideTheInterval) {
    const double eps = 0x1p-52;
    struct C {
        uint32_t link;
        double eta, mu; // mu: the closed form, or 0 for "the link's own inverse"
    };
    const C cases[] = {
        {2, 40.0, 1.0 - eps},    {2, -40.0, eps}, {2, 3.0, 0.0},  {2, -30.0, 0.0},
        {3, 9.0, 1.0 - eps},     {3, -9.0, eps},  {3, 8.0, 0.0},  {3, -8.0, 0.0},
        {5, 4.0, 1.0 - eps},     {5, -40.0, eps}, {5, 3.5, 0.0},  {5, -35.0, 0.0},
        {6, 40.0, 1.0 - eps},    {6, -4.0, eps},  {6, -3.5, 0.0}, {6, 35.0, 0.0},
        {5, 800.0, qvMissing()},
    };
    for (uint32_t dist : {2u, 3u}) {
        for (const C &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "dist " << dist << " link " << c.link << " eta " << c.eta);
            QVADDEngine e, other;
            fillFamily(&e, dist, c.link, false);
            fillFamily(&other, 1, c.link, true);
            const double own = other.family.linkInverse(c.eta);
            const double mu = e.family.linkInverse(c.eta);
            if (missing(c.mu)) {
                EXPECT_TRUE(missing(mu));
            } else if (c.mu == 0.0) {
                ASSERT_TRUE(own > eps && own < 1.0 - eps) << own;
                EXPECT_EQ(mu, own);
            } else {
                EXPECT_EQ(mu, c.mu);
                EXPECT_TRUE(own <= eps || own >= 1.0 - eps) << own;
            }
        }
    }
}

// log C(n, y) of a row without one (y outside [0, n], a missing member) adds nothing, and the
// sum of the other rows stays; n = y = 0 adds log C(0, 0) = 0.
TEST(Guards, BinomialConstantOfInvalidRows) {
    struct C {
        double y, n;
    };
    const C bad[] = {{6.0, 5.0}, {1.0, 0.0},         {0.0, -2.0},       {-1.0, 5.0},
                     {0.0, 0.0}, {qvMissing(), 5.0}, {2.0, qvMissing()}};
    for (const C &c : bad) {
        QVADDRowRecord row{};
        row.response = c.y;
        row.trials = c.n;
        row.weight = 1.0;
        row.freq = 1.0;
        double acc = 3.0;
        famBinomialLogLikConst(&acc, &row);
        EXPECT_EQ(acc, 3.0) << "y " << c.y << " n " << c.n;
    }
    QVADDRowRecord ok{};
    ok.response = 0.0;
    ok.trials = 4.0;
    ok.weight = 2.0;
    ok.freq = 3.0;
    double acc = 1.0;
    famBinomialLogLikConst(&acc, &ok);
    EXPECT_DOUBLE_EQ(acc, 1.0); // log C(4, 0) = 0
    ok.response = 1.0;
    famBinomialLogLikConst(&acc, &ok);
    EXPECT_DOUBLE_EQ(acc, 1.0 + 6.0 * std::log(4.0)); // freq 3 times weight 2 times log 4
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
