// sfRootFind: scenarios with counting callbacks.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "qvconst.h"
#include "qvsf.h"
#include "sf_test_util.h"

namespace test_rootfind {

using namespace sftest;

double qvsfMissingForTests();

namespace {

struct Problem {
    double (*f)(double x, const Problem &p);
    double shape = 1; // for the gamma tails
    double start = 1; // set by the start callback
    double grow = 2, shrink = 0.5;
    int startCalls = 0, valueCalls = 0;
    int failAt = -1; // value call that returns an error
    double slot = 0;
    std::vector<double> xs; // every trial point
};

int32_t startCb(QVADDRootReq *r) {
    auto *p = static_cast<Problem *>(r->userData);
    ++p->startCalls;
    r->start = p->start;
    r->growFactor = p->grow;
    r->shrinkFactor = p->shrink;
    return 0;
}

int32_t valueCb(QVADDRootReq *r) {
    auto *p = static_cast<Problem *>(r->userData);
    ++p->valueCalls;
    p->xs.push_back(r->x);
    if (p->valueCalls == p->failAt) return 5;
    *r->valuePtr = p->f(r->x, *p);
    return 0;
}

double normalCdf(double x, const Problem &) { return sfProbNorm(x); }
double expLogLower(double x, const Problem &) { return std::log(-std::expm1(-x)); } // form 1
double expLogUpper(double x, const Problem &) { return -x; }                        // form 2
double gammaLogUpper(double x, const Problem &p) {
    double lo, up, d;
    if (sfIncGamma(x, p.shape, &lo, &up, &d) != 0) return qvsfMissingForTests();
    return std::log(up);
}
double gammaLogLower(double x, const Problem &p) {
    double lo, up, d;
    sfIncGamma(x, p.shape, &lo, &up, &d);
    return std::log(lo);
}
double constantLow(double, const Problem &) { return 0.1; }
double alwaysOne(double, const Problem &) { return 1.0; }

QVADDRootReq makeReq(Problem &p, uint32_t form, uint32_t kind, double target, bool withStart,
                     bool bisect) {
    QVADDRootReq r;
    std::memset(&r, 0, sizeof r);
    r.valueForm = form;
    r.stepKind = kind;
    r.tolerance = 0; // raised to the floor
    r.closeTolerance = 1e-12;
    p.slot = target;
    r.valuePtr = &p.slot;
    r.userData = &p;
    r.startFn = withStart ? &startCb : nullptr;
    r.valueFn = &valueCb;
    r.bisect = bisect ? 1 : 0;
    r.start = p.start;
    r.growFactor = p.grow;
    r.shrinkFactor = p.shrink;
    r.lowerLimit = -1e300;
    return r;
}

} // namespace

double qvsfMissingForTests() { return qvMissing(); }

// The normal quantile through sfProbNorm (form 0, real line): |Phi(x) - p| <= 1.1e-8 p.
TEST(SfRootFind, NormalQuantile) {
    for (bool bisect : {false, true}) {
        for (double target : {1e-7, 0.001, 0.025, 0.3, 0.5, 0.7, 0.975, 0.999999}) {
            Problem p;
            p.f = normalCdf;
            QVADDRootReq r = makeReq(p, 0, 1, target, true, bisect);
            ASSERT_EQ(sfRootFind(&r), 0) << target << " bisect " << bisect;
            EXPECT_EQ(r.tolerance, qv::kSqrtHalfUlpDec);
            EXPECT_EQ(p.startCalls, 1);
            EXPECT_LE(p.valueCalls, 120) << target;
            EXPECT_LE(std::fabs(sfProbNorm(r.x) - target), 1.1e-8 * target)
                << target << " x=" << r.x;
            // in x that is 1.1e-8 p / phi(x)
            const double z = sfProbit(target);
            const double phi = std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI);
            EXPECT_NEAR(r.x, z, 1.2e-8 * target / phi + 1e-9) << target;
            EXPECT_EQ(r.target, target);
        }
    }
}

// Forms 1 and 2 on exponential and gamma tails, steps in log x; bisection on and off.
TEST(SfRootFind, LogTailForms) {
    struct Case {
        double (*f)(double, const Problem &);
        uint32_t form;
        double shape, target;
        double root; // closed form or quantile reference
    };
    const Case cases[] = {
        {expLogLower, 1, 1, std::log(0.3), -std::log1p(-0.3)},
        {expLogLower, 1, 1, std::log(1e-9), -std::log1p(-1e-9)},
        {expLogUpper, 2, 1, std::log(1e-5), -std::log(1e-5)},
        {expLogUpper, 2, 1, std::log(0.9), -std::log(0.9)},
        {gammaLogUpper, 2, 3, std::log(1e-3), 11.228872242412663},  // qgamma(1e-3, 3, lower=FALSE)
        {gammaLogLower, 1, 3, std::log(0.01), 0.43604516507829316}, // qgamma(0.01, 3)
        {gammaLogUpper, 2, 0.5, std::log(1e-20),
         43.580866713454903}, // qgamma(1e-20, 0.5, lower=FALSE)
    };
    for (bool bisect : {false, true}) {
        for (const Case &c : cases) {
            Problem p;
            p.f = c.f;
            p.shape = c.shape;
            QVADDRootReq r = makeReq(p, c.form, 2, c.target, true, bisect);
            ASSERT_EQ(sfRootFind(&r), 0) << c.form << " " << c.target << " bisect " << bisect;
            EXPECT_LE(p.valueCalls, 120);
            // the value test (or the step test) on the logit scale: about 1e-8 relative in x
            EXPECT_NEAR(r.x, c.root, 2e-7 * c.root)
                << c.form << " " << c.target << " bisect " << bisect;
        }
    }
}

// Given bracket: the caller's target in value, both ends evaluated first.
TEST(SfRootFind, GivenBracket) {
    Problem p;
    p.f = normalCdf;
    QVADDRootReq r = makeReq(p, 0, 1, 0.0, false, false);
    r.givenBracket = 1;
    r.value = 0.8;
    r.xBelow = -1.0;
    r.xAbove = 3.0;
    ASSERT_EQ(sfRootFind(&r), 0);
    ASSERT_GE(p.xs.size(), 2u);
    EXPECT_EQ(p.xs[0], -1.0);
    EXPECT_EQ(p.xs[1], 3.0);
    EXPECT_LE(std::fabs(sfProbNorm(r.x) - 0.8), 1.1e-8 * 0.8);
}

// Targets whose logit is 0 (a probability of 1/2, a log tail of log 1/2): the end tests
// are scaled by max(1, |logit target|), so they stay reachable; the searches converge.
TEST(SfRootFind, TargetWithLogitZero) {
    Problem p;
    p.f = normalCdf;
    QVADDRootReq r = makeReq(p, 0, 1, 0.0, false, true);
    r.givenBracket = 1;
    r.value = 0.5;
    r.xBelow = -3.0;
    r.xAbove = 2.0;
    ASSERT_EQ(sfRootFind(&r), 0);
    EXPECT_NEAR(r.x, 0.0, 1e-7);
    for (bool bisect : {false, true}) {
        Problem q;
        q.f = expLogUpper;
        QVADDRootReq s = makeReq(q, 2, 2, std::log(0.5), false, bisect);
        s.start = 10.0;
        s.growFactor = 3.0;
        s.shrinkFactor = 1.0 / 3.0;
        ASSERT_EQ(sfRootFind(&s), 0) << bisect;
        EXPECT_EQ(s.logitTarget, 0.0);
        EXPECT_NEAR(s.x, std::log(2.0), 2e-8) << bisect;
    }
}

TEST(SfRootFind, FailuresAndStatuses) {
    // a probability target outside (0, 1) is refused before any call
    for (double t : {0.0, 1.0, -0.5, 2.0}) {
        Problem p;
        p.f = normalCdf;
        QVADDRootReq r = makeReq(p, 0, 1, t, true, false);
        r.status = 77;
        EXPECT_EQ(sfRootFind(&r), 1) << t;
        EXPECT_EQ(p.valueCalls + p.startCalls, 0) << t;
        EXPECT_EQ(r.status, 77);
    }
    { // no bracket within 70 expansion steps: status 1, the last bracket left behind
        Problem p;
        p.f = constantLow;
        QVADDRootReq r = makeReq(p, 0, 2, 0.5, false, false);
        r.start = 1.0;
        r.growFactor = 2.0;
        r.shrinkFactor = 0.5;
        EXPECT_EQ(sfRootFind(&r), 1);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(p.valueCalls, 71);
        EXPECT_EQ(r.xBelow, std::ldexp(1.0, 69));
        EXPECT_EQ(r.xAbove, std::ldexp(1.0, 70));
        EXPECT_EQ(r.valueBelow, 0.1);
        EXPECT_EQ(r.valueAbove, 0.1);
        EXPECT_EQ(r.converged, 0);
    }
    { // a bracket found exactly on the 70th step fails the same way
        Problem p;
        p.f = normalCdf;
        QVADDRootReq r = makeReq(p, 0, 1, 0.9, false, false);
        r.start = std::ldexp(1.3, -70); // Phi(0.65) < 0.9 < Phi(1.3): brackets on step 70
        r.growFactor = 2.0;
        r.shrinkFactor = 0.5;
        EXPECT_EQ(sfRootFind(&r), 1);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(p.valueCalls, 71);
    }
    { // missing target, start below the lower limit
        Problem p;
        p.f = normalCdf;
        QVADDRootReq r = makeReq(p, 0, 2, qvsfMissingForTests(), false, false);
        EXPECT_EQ(sfRootFind(&r), 1);
        EXPECT_EQ(r.status, 12345677);
        QVADDRootReq s = makeReq(p, 0, 2, 0.3, false, false);
        s.lowerLimit = 5.0;
        s.start = 1.0;
        EXPECT_EQ(sfRootFind(&s), 1);
        EXPECT_EQ(s.status, 12345677);
        EXPECT_EQ(p.valueCalls, 0);
    }
    { // a failing callback ends the search at once with status unchanged
        Problem p;
        p.f = normalCdf;
        p.failAt = 3;
        QVADDRootReq r = makeReq(p, 0, 1, 0.99, true, false);
        r.status = 55;
        EXPECT_EQ(sfRootFind(&r), 1);
        EXPECT_EQ(p.valueCalls, 3);
        EXPECT_EQ(r.status, 55);
    }
    { // null slot, unknown form
        Problem p;
        p.f = normalCdf;
        QVADDRootReq r = makeReq(p, 0, 1, 0.3, true, false);
        r.valuePtr = nullptr;
        EXPECT_EQ(sfRootFind(&r), 1);
        QVADDRootReq s = makeReq(p, 3, 1, 0.3, true, false);
        EXPECT_EQ(sfRootFind(&s), 1);
        EXPECT_EQ(p.valueCalls + p.startCalls, 0);
    }
}

TEST(SfRootFind, StartAndOrientation) {
    { // a start that meets the value test returns after one call
        Problem p;
        p.f = expLogUpper;
        QVADDRootReq r = makeReq(p, 2, 2, -3.0, false, false);
        r.start = 3.0;
        ASSERT_EQ(sfRootFind(&r), 0);
        EXPECT_EQ(p.valueCalls, 1);
        EXPECT_EQ(r.x, 3.0);
        EXPECT_EQ(r.converged, 1);
    }
    { // real line with F(0) above the target: the search runs on the negative side
        Problem p;
        p.f = normalCdf;
        p.start = 1.0;
        QVADDRootReq r = makeReq(p, 0, 1, 0.01, true, false);
        ASSERT_EQ(sfRootFind(&r), 0);
        ASSERT_GE(p.xs.size(), 2u);
        EXPECT_EQ(p.xs[0], 0.0);
        EXPECT_EQ(p.xs[1], -1.0);
        EXPECT_EQ(r.start, -1.0);
        EXPECT_EQ(r.growFactor, 0.5); // swapped
        EXPECT_EQ(r.shrinkFactor, 2.0);
        EXPECT_LT(r.x, 0.0);
    }
    { // form 2 with a value below the target at the start: shrink towards the root
        Problem p;
        p.f = expLogUpper;
        QVADDRootReq r = makeReq(p, 2, 2, std::log(0.5), false, false);
        r.start = 16.0;
        r.growFactor = 2.0;
        r.shrinkFactor = 0.5;
        ASSERT_EQ(sfRootFind(&r), 0);
        ASSERT_GE(p.xs.size(), 2u);
        EXPECT_EQ(p.xs[1], 8.0);
        EXPECT_NEAR(r.x, std::log(2.0), 1e-7);
    }
    { // a value of exactly 1 is clamped to 0.999999999 (finite logit)
        Problem p;
        p.f = alwaysOne;
        QVADDRootReq r = makeReq(p, 0, 2, 0.5, false, false);
        r.start = 1.0;
        EXPECT_EQ(sfRootFind(&r), 1);
        EXPECT_EQ(r.value, 0.999999999);
        EXPECT_TRUE(std::isfinite(r.logit));
    }
}

// A log-step secant step that wants to grow x by more than e^5 is cut to e^5: a given
// bracket [1, 2] far below a target at x = 100 (form 2, F(x) = -x).
TEST(SfRootFind, LogStepCappedAtE5) {
    Problem p;
    p.f = expLogUpper;
    QVADDRootReq r = makeReq(p, 2, 2, 0.0, false, false);
    r.givenBracket = 1;
    r.value = -100.0;
    r.xBelow = 1.0;
    r.xAbove = 2.0;
    ASSERT_EQ(sfRootFind(&r), 0);
    ASSERT_GE(p.xs.size(), 3u);
    EXPECT_EQ(p.xs[2], 1.0 * sfExp(5.0));
    EXPECT_NEAR(r.x, 100.0, 1e-6);
}

// The step test of the log-x secant compares the step in log x with the tolerance itself, not
// with x: against x it passed any step below 1e-8 x, so for x > 10 the search stopped after a
// step of up to 1e-8 x in log x. Exponential upper tails of mean m (log Q = -x/m), the
// quantile m log(1/q) in closed form; the closeness test is off.
TEST(SfRootFind, LogStepTestIsRelative) {
    for (double mean : {1.0, 1e3, 1e5, 1e9}) {
        for (double q : {1e-6, 0.3, 0.9}) {
            Problem p;
            p.f = [](double x, const Problem &pr) { return -x / pr.shape; };
            p.shape = mean;
            p.start = mean * 0.2;
            p.grow = 1.5;
            p.shrink = 1 / 1.5;
            QVADDRootReq r = makeReq(p, 2, 2, std::log(q), true, false);
            r.closeTolerance = 0;
            r.lowerLimit = 0;
            ASSERT_EQ(sfRootFind(&r), 0) << mean << " " << q;
            EXPECT_LE(relError(r.x, mean * std::log(1 / q)), 1e-9) << mean << " " << q;
        }
    }
}

} // namespace test_rootfind
