// quadTrapezoid: closed-form integrals, the scaled mode against mpmath, failures, range
// limits, missing values and the point budget.
#include <cmath>
#include <cstring>
#include <vector>

#include "qvconst.h"
#include "qvsf.h"
#include "tests/specfun/sf_test_util.h"

namespace test_trapezoid {

using namespace sftest;

namespace {

using qv::kPi;

struct Fn {
    explicit Fn(double (*fn)(double)) : f(fn) {}
    double (*f)(double);
    int calls = 0;
    int failAt = 0;    // call number that returns status 3
    int missingAt = 0; // call number that returns the missing value
    std::vector<double> ts;
};

int32_t plain(double t, void *u, double *v) {
    auto *d = static_cast<Fn *>(u);
    ++d->calls;
    d->ts.push_back(t);
    if (d->calls == d->failAt) return 3;
    *v = d->calls == d->missingAt ? qvMissing() : d->f(t);
    return 0;
}

QVADDTrapezoidReq request(int32_t kind, double A, double B, double centre, double h, double eps,
                          Fn *fn) {
    QVADDTrapezoidReq r;
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    r.lower = A;
    r.upper = B;
    r.centre = centre;
    r.step0 = h;
    r.tolerance = eps;
    r.maxHalvings = 30;
    r.rule = 0;
    r.userData = fn;
    r.integrand = &plain;
    return r;
}

struct Closed {
    const char *what;
    int32_t kind;
    double A, B, centre, h;
    double (*f)(double);
    double exact;
};

const Closed kClosed[] = {
    {"exp(-t) on [0, inf)", 2, 0.0, 0.0, 1.0, 1.0, [](double t) { return std::exp(-t); }, 1.0},
    {"exp(-t^2) on R", 1, 0.0, 0.0, 0.0, 0.5, [](double t) { return std::exp(-t * t); },
     std::sqrt(kPi)},
    {"t^(-1/2) on [0, 1]", 3, 0.0, 1.0, 0.5, 1.0, [](double t) { return 1.0 / std::sqrt(t); }, 2.0},
    {"sin on [0, pi]", 3, 0.0, kPi, kPi / 2, 1.0, [](double t) { return std::sin(t); }, 2.0},
    {"exp(-t) on [3, inf), centre 5", 2, 3.0, 0.0, 5.0, 0.5, [](double t) { return std::exp(-t); },
     std::exp(-3.0)},
};

// The integral of a Gaussian bump exp(-z^2/2), z = (x - c)/s, over the real line by rule 0.
int32_t bumpByRuleZero(double c, double s, double step0, double tol, int32_t maxHalvings,
                       double *v) {
    struct Bump {
        double c, s;
    } bump{c, s};
    QVADDTrapezoidReq r{};
    r.kind = 1;
    r.step0 = step0;
    r.tolerance = tol;
    r.maxHalvings = maxHalvings;
    r.rule = 0;
    r.userData = &bump;
    r.integrand = [](double x, void *u, double *out) -> int32_t {
        const auto *b = static_cast<const Bump *>(u);
        const double z = (x - b->c) / b->s;
        *out = std::exp(-0.5 * z * z);
        return 0;
    };
    return quadTrapezoid(&r, v);
}

} // namespace

TEST(QuadTrapezoid, ClosedFormsWithinTenTimesTolerance) {
    for (const double eps : {1e-8, 1e-12}) {
        for (const int32_t rule : {0, 1}) {
            for (const Closed &c : kClosed) {
                Fn fn(c.f);
                QVADDTrapezoidReq r = request(c.kind, c.A, c.B, c.centre, c.h, eps, &fn);
                r.rule = rule;
                double res = -1;
                ASSERT_EQ(quadTrapezoid(&r, &res), 0) << c.what << " eps " << eps;
                EXPECT_LE(std::fabs(res - c.exact), 10 * eps * c.exact)
                    << c.what << " eps " << eps << " rule " << rule;
                EXPECT_GE(r.halvings, 1);
                EXPECT_LT(r.relChange, 1.0);
                EXPECT_EQ(r.estimate, res);
                EXPECT_GT(r.countUp, 2);
                EXPECT_GT(r.countDown, 2);
                if (c.kind == 3) {
                    EXPECT_EQ(r.width, c.B - c.A);
                }
            }
        }
    }
}

TEST(QuadTrapezoid, CentreImages) {
    Fn fn([](double t) { return std::exp(-t); });
    // kind 2 with the centre at A: c = h
    QVADDTrapezoidReq r = request(2, 2.0, 0.0, 2.0, 0.75, 1e-10, &fn);
    double res = 0;
    ASSERT_EQ(quadTrapezoid(&r, &res), 0);
    EXPECT_EQ(r.centre, 0.75);
    EXPECT_EQ(fn.ts[0], 2.0 + 0.75);
    EXPECT_NEAR(res, std::exp(-2.0), 1e-9 * std::exp(-2.0));
    // kind 3 with the centre at B (within 1.05e-8 |B|): c = 1, the midpoint
    Fn g([](double t) { return std::sin(t); });
    r = request(3, 0.0, kPi, kPi * (1 - 1e-9), 1.0, 1e-10, &g);
    ASSERT_EQ(quadTrapezoid(&r, &res), 0);
    EXPECT_EQ(r.centre, 1.0);
    EXPECT_EQ(g.ts[0], kPi / 2);
    // kind 3 centre 3/4 of the way: c = 3
    Fn h([](double t) { return std::sin(t); });
    r = request(3, 0.0, 4.0, 3.0, 1.0, 1e-10, &h);
    ASSERT_EQ(quadTrapezoid(&r, &res), 0);
    EXPECT_EQ(r.centre, 3.0);
    EXPECT_NEAR(res, 1 - std::cos(4.0), 1e-9);
}

// Scaled mode with the gamma integrand: log of the integral of t^(a-1) e^-t over
// [x, inf) as K + log S against mpmath, within 1e-10 relative on the log scale.
TEST(QuadTrapezoid, ScaledModeAgainstMpmath) {
    const auto rows = readTable("quad_trapezoid_mp.txt");
    ASSERT_EQ(rows.size(), 24u);
    for (const auto &row : rows) {
        const double a = static_cast<double>(row[0]), x = static_cast<double>(row[1]);
        QVADDGammaReq g;
        std::memset(&g, 0, sizeof g);
        g.shape = a;
        g.shapeLessOne = a - 1;
        QVADDTrapezoidReq r;
        std::memset(&r, 0, sizeof r);
        g.trapezoidReq = &r;
        r.kind = 2;
        r.lower = x;
        r.tolerance = 1e-14;
        r.step0 = 1.0 / std::log(a);
        r.centre = std::fmax(a - 1, x * (1 + 1 / a));
        r.rule = 1;
        r.maxHalvings = 30;
        r.strictLimits = 1;
        r.scaled = 1;
        r.scaleBase = 2.718281828459045;
        r.exponent = r.sumExponent = -2147483647;
        r.userData = &g;
        r.integrand = &sfGammaIntegrand;
        double S = 0;
        ASSERT_EQ(quadTrapezoid(&r, &S), 0) << a << " " << x;
        const double v = r.exponent + std::log(S);
        const double ref = static_cast<double>(row[2]);
        EXPECT_LE(std::fabs(v - ref), 1e-10 * std::fmax(1.0, std::fabs(ref)))
            << a << " " << x << " " << v << " " << ref;
        EXPECT_GT(r.exponent, -2147483647);
        EXPECT_EQ(r.invLogBase, 1.0);
    }
}

TEST(QuadTrapezoid, Failures) {
    auto expE = [](double t) { return std::exp(-t); };
    struct Case {
        const char *what;
        double (*f)(double);
        int failAt, missingAt, maxHalvings, strict;
        double A, eps;
    };
    const Case cases[] = {
        {"no halving allowed", +expE, 0, 0, 0, 0, 0.0, 1e-10},
        {"centre value 0", [](double) { return 0.0; }, 0, 0, 30, 0, 0.0, 1e-10},
        {"centre value below 1/(eps DBL_MAX)", [](double) { return 1e-300; }, 0, 0, 30, 0, 0.0,
         1e-10},
        {"callback fails at the centre", +expE, 1, 0, 30, 0, 0.0, 1e-10},
        {"callback fails in the first pass", +expE, 5, 0, 30, 0, 0.0, 1e-10},
        {"callback fails in a halving pass", +expE, 80, 0, 30, 0, 0.0, 1e-10},
        {"missing at the centre", +expE, 0, 1, 30, 0, 0.0, 1e-10},
        {"missing at the first point upwards", +expE, 0, 2, 30, 0, 0.0, 1e-10},
        {"running sum overflows", [](double) { return 1e153; }, 0, 0, 30, 0, 0.0, 1e-10},
        {"non-negligible value at a limit, strict", [](double) { return 1.0; }, 0, 0, 30, 1, 1e16,
         1e-10},
        {"too many halvings", [](double t) { return std::exp(-t) * (1 + 0.5 * std::sin(1e4 * t)); },
         0, 0, 1, 0, 0.0, 1e-14},
        {"tolerance 0", +expE, 0, 0, 30, 0, 0.0, 0.0},
    };
    for (const Case &c : cases) {
        Fn fn(c.f);
        fn.failAt = c.failAt;
        fn.missingAt = c.missingAt;
        QVADDTrapezoidReq r = request(2, c.A, 0.0, c.A + 1.0, 1.0, c.eps, &fn);
        r.maxHalvings = c.maxHalvings;
        r.strictLimits = c.strict;
        double res = 12345.0;
        EXPECT_EQ(quadTrapezoid(&r, &res), 1) << c.what;
        EXPECT_EQ(res, 12345.0) << c.what;
    }
    // overflow flag set by the sum
    Fn big([](double) { return 1e153; });
    QVADDTrapezoidReq r = request(2, 0.0, 0.0, 1.0, 1.0, 1e-10, &big);
    double res = 0;
    EXPECT_EQ(quadTrapezoid(&r, &res), 1);
    EXPECT_EQ(r.overflow, 1);
    // a bad step or kind fails before any call
    Fn none([](double) { return 1.0; });
    r = request(2, 0.0, 0.0, 1.0, 0.0, 1e-10, &none);
    EXPECT_EQ(quadTrapezoid(&r, &res), 1);
    r = request(4, 0.0, 0.0, 1.0, 1.0, 1e-10, &none);
    EXPECT_EQ(quadTrapezoid(&r, &res), 1);
    EXPECT_EQ(none.calls, 0);
    // a first step so small that no direction reaches negligible terms within its points: the
    // sum has not started converging (it would be 4e-135 of an integral of 1)
    for (double h : {2e-139, 1e-10}) {
        Fn e(+expE);
        r = request(2, 0.0, 0.0, 1.0, h, 1e-10, &e);
        r.maxHalvings = 30;
        res = 12345.0;
        EXPECT_EQ(quadTrapezoid(&r, &res), 1) << h;
        EXPECT_EQ(res, 12345.0) << h;
    }
}

// A missing value after the first point of a direction stands for the value before it.
TEST(QuadTrapezoid, MissingValueReusesThePreviousPoint) {
    Fn ref([](double t) { return std::exp(-t); });
    QVADDTrapezoidReq r = request(2, 0.0, 0.0, 1.0, 1.0, 1e-10, &ref);
    r.maxHalvings = 0; // first pass only: the estimate is left in the request
    double res = 0;
    EXPECT_EQ(quadTrapezoid(&r, &res), 1);
    const double full = r.estimate;
    ASSERT_GT(ref.ts.size(), 4u);
    // third call: the second point upwards, u = c e^(2h); its stand-in is the first point's
    Fn miss([](double t) { return std::exp(-t); });
    miss.missingAt = 3;
    QVADDTrapezoidReq m = request(2, 0.0, 0.0, 1.0, 1.0, 1e-10, &miss);
    m.maxHalvings = 0;
    EXPECT_EQ(quadTrapezoid(&m, &res), 1);
    const double u1 = std::exp(1.0), u2 = std::exp(2.0);
    const double v1 = u1 * std::exp(-u1), v2 = u2 * std::exp(-u2);
    EXPECT_NEAR(m.estimate, full + (v1 - v2) * 1.0, 1e-15);
    EXPECT_EQ(miss.calls, ref.calls);
}

// A point that falls on the lower limit: negligible values count 0; a value that is not
// negligible fails with strict limits and counts 0 without.
TEST(QuadTrapezoid, LimitPoints) {
    auto f = [](double t) { return std::exp(-(t - 1e16)); };
    Fn one(f);
    QVADDTrapezoidReq r = request(2, 1e16, 0.0, 1e16 + 8, 1.0, 1e-10, &one);
    r.strictLimits = 1;
    r.maxHalvings = 5;
    double res = 0;
    EXPECT_EQ(quadTrapezoid(&r, &res), 1);
    EXPECT_EQ(r.limitHit, 1);
    EXPECT_EQ(r.limitPoint, 1e16);
    EXPECT_GT(r.valueBeforeLimit, 0.1); // a weighted value u f with u of order 1
    // the same without strict limits runs on; the value at the limit is 0
    Fn one2(f);
    QVADDTrapezoidReq s = request(2, 1e16, 0.0, 1e16 + 8, 1.0, 1e-10, &one2);
    s.maxHalvings = 1;
    (void)quadTrapezoid(&s, &res);
    EXPECT_EQ(s.limitHit, 1);
    for (double t : one2.ts) EXPECT_GT(t, 1e16); // the integrand never sees the limit
    // exp(-t) on [0, inf) with a step so coarse that the downward walk reaches u = 0 only
    // after its values are negligible: no failure even with strict limits
    Fn e([](double t) { return std::exp(-t); });
    QVADDTrapezoidReq q = request(2, 0.0, 0.0, 1.0, 1.0, 1e-12, &e);
    q.strictLimits = 1;
    EXPECT_EQ(quadTrapezoid(&q, &res), 0);
    EXPECT_NEAR(res, 1.0, 1e-11);
}

// With marker 1234567 the passes must agree to eps^(3/4) instead of sqrt(eps).
TEST(QuadTrapezoid, MarkerTightensConvergence) {
    auto f = [](double t) { return std::sin(t); };
    Fn a(f), b(f);
    QVADDTrapezoidReq r = request(3, 0.0, 0.0, kPi / 2, 2.0, 1e-8, &a);
    r.upper = kPi;
    r.rule = 1;
    QVADDTrapezoidReq m = request(3, 0.0, 0.0, kPi / 2, 2.0, 1e-8, &b);
    m.upper = kPi;
    m.rule = 1;
    m.marker = 1234567;
    double x = 0, y = 0;
    ASSERT_EQ(quadTrapezoid(&r, &x), 0);
    ASSERT_EQ(quadTrapezoid(&m, &y), 0);
    EXPECT_LT(r.relChange, 1e-4);
    EXPECT_LT(m.relChange, 1e-6);
    EXPECT_GT(r.relChange, 1e-6); // accepted under sqrt(eps), refused under eps^(3/4)
    EXPECT_GT(m.halvings, r.halvings);
    EXPECT_NEAR(y, 2.0, 1e-10);
}

// The point budget: after each halving pass the per-direction counts double; the pass
// fails when the running budget of a direction, as it stood before the pass's doubled count
// was added (first-pass count plus the doubled counts of the earlier passes), exceeds
// max(32767, pointLimit). Pass k (k = 1, 2, ...) therefore fails when (2^k - 1) n0 > limit,
// n0 the first pass's count, and each pass evaluates (count + 1) midpoints per direction.
TEST(QuadTrapezoid, PointBudgetIsPinned) {
    auto f = [](double t) { return std::exp(-t * t); };
    for (const int32_t limitField : {0, 100000}) {
        Fn probe(f);
        QVADDTrapezoidReq p = request(1, 0.0, 0.0, 0.0, 0.5, 1e-12, &probe);
        p.maxHalvings = 0;
        double res = 0;
        EXPECT_EQ(quadTrapezoid(&p, &res), 1);
        const int64_t up0 = p.countUp, down0 = p.countDown;
        ASSERT_GT(up0, 2);
        ASSERT_EQ(up0, down0); // symmetric integrand and centre
        const int64_t limit = limitField > 32767 ? limitField : 32767;

        Fn fn(f);
        QVADDTrapezoidReq r = request(1, 0.0, 0.0, 0.0, 0.5, 1e-12, &fn);
        r.rule = 2; // never converges
        r.maxHalvings = 1000;
        r.pointLimit = limitField;
        EXPECT_EQ(quadTrapezoid(&r, &res), 1);
        int k = 1;
        while (((int64_t{1} << k) - 1) * up0 <= limit) ++k;
        EXPECT_EQ(r.halvings, k) << limitField;
        EXPECT_EQ(r.countUp, ((int64_t{1} << k) - 1) * up0) << limitField;
        // evaluations: the centre, the first pass, and (2^(j-1) n0 + 1) per direction in pass j
        int64_t calls = 1 + up0 + down0;
        for (int j = 1; j <= k; ++j) calls += 2 * ((int64_t{1} << (j - 1)) * up0 + 1);
        EXPECT_EQ(fn.calls, calls) << limitField;
    }
}

// Scaling with rule 1 compares log_b(estimate) + exponent between passes relative to its
// own size: an integral of 1 (log 0) never passes that test, and stopNearZero ends it.
TEST(QuadTrapezoid, StopNearZeroOnTheLogScale) {
    for (const int32_t stop : {0, 1}) {
        Fn fn([](double t) { return std::exp(-t); });
        QVADDTrapezoidReq r = request(2, 0.0, 0.0, 1.0, 1.0, 1e-10, &fn);
        r.rule = 1;
        r.scaled = 1;
        r.scaleBase = 2.718281828459045;
        r.stopNearZero = stop;
        r.maxHalvings = 8;
        double res = 0;
        const int32_t st = quadTrapezoid(&r, &res);
        if (stop != 0) {
            EXPECT_EQ(st, 0);
            EXPECT_NEAR(res, 1.0, 1e-9);
            EXPECT_EQ(r.exponent, 0);
        } else {
            EXPECT_EQ(st, 1);
            EXPECT_EQ(r.halvings, 9);
        }
    }
}

// The whole real line with a first step far larger than the mass: the grid sees only tails
// (the centre value 2e-16, every other point 0), halves its estimate pass by pass and used to
// take 5.24e-11 for convergence under rule 0's absolute floor. Now every pass must see the
// integrand at the size the grid saw it, so that request fails within the point budget; steps
// that see the mass converge. The integral is sqrt(pi / 7.9276).
TEST(QuadTrapezoid, FirstStepThatSeesOnlyTheTails) {
    struct Case {
        double step0;
        int32_t rule;
        int32_t status;
    };
    const Case cases[] = {{1e8, 0, 1},  {1e8, 1, 1},  {1e4, 0, 1}, {3e3, 1, 1},
                          {30.0, 0, 0}, {30.0, 1, 0}, {0.5, 0, 0}, {0.5, 1, 0}};
    const double exact = std::sqrt(kPi / 7.9276);
    for (const Case &c : cases) {
        Fn fn([](double t) { return std::exp(-7.9276 * (t + 2.1351) * (t + 2.1351)); });
        QVADDTrapezoidReq r = request(1, 0.0, 0.0, 0.0, c.step0, 1e-10, &fn);
        r.maxHalvings = 88;
        r.rule = c.rule;
        double v = 42;
        EXPECT_EQ(quadTrapezoid(&r, &v), c.status) << c.step0 << " " << c.rule;
        if (c.status == 0)
            EXPECT_LE(relError(v, exact), 1e-12) << c.step0 << " " << c.rule;
        else
            EXPECT_EQ(v, 42.0) << c.step0 << " " << c.rule;
        EXPECT_LE(fn.calls, 3 * 32768 + 64) << c.step0 << " " << c.rule;
    }
}

// A Gaussian bump that sits midway between a grid point and a midpoint of one pass: the grid
// and the midpoints see the same sum there, and the two estimates agreed by that symmetry
// alone (3e-13 for 0.106; 54.8 for 58.3). The closed form s sqrt(2 pi), or a failure.
TEST(QuadTrapezoid, MassMidwayBetweenAGridPointAndAMidpoint) {
    struct Case {
        double c, s, step0, tol;
        int32_t maxHalvings;
    };
    const Case cases[] = {
        {0.96473897600575453, 0.042193730421889855, 20.579239198835968, 1e-14, 62},
        {-27.639825588256201, 23.277242447385142, 3535.9732924813993, 1e-6, 46},
    };
    for (const Case &c : cases) {
        double v = 42;
        const double exact = c.s * std::sqrt(2.0 * kPi);
        ASSERT_EQ(bumpByRuleZero(c.c, c.s, c.step0, c.tol, c.maxHalvings, &v), 0) << c.c;
        EXPECT_LE(relError(v, exact), 10.0 * std::sqrt(c.tol)) << c.c;
    }
}

// A grid whose points have not met the mass yet: its estimates are far below rule 0's absolute
// tolerance and agree within it (1.9e-10 for 1504.6, 6.4e-8 for 2.15, 8.2e-14 for 0.0027), which
// was taken for convergence. The absolute tolerance now waits until the grid and the midpoints
// see the integrand at the same size. The closed form s sqrt(2 pi).
TEST(QuadTrapezoid, AbsoluteToleranceWaitsForTheMass) {
    struct Case {
        double c, s, step0;
        int32_t maxHalvings, status;
    };
    // (the second has too few halvings left to reach the mass: a failure)
    const Case cases[] = {
        {4841.9286381408629, 600.23673428892084, 19293.541913946905, 33, 0},
        {26.897913509516229, 0.85868543327447866, 21.553391173159188, 3, 1},
        {0.023208514455495217, 0.0010601787305292135, 0.030972999430564693, 83, 0},
    };
    for (const Case &c : cases) {
        double v = 42;
        const double exact = c.s * std::sqrt(2.0 * kPi);
        ASSERT_EQ(bumpByRuleZero(c.c, c.s, c.step0, 1e-6, c.maxHalvings, &v), c.status) << c.c;
        if (c.status == 0)
            EXPECT_LE(relError(v, exact), 1e-12) << c.c;
        else
            EXPECT_EQ(v, 42.0) << c.c;
    }
}

} // namespace test_trapezoid
