// Branch fixtures of the gamma, beta and discrete variates on scripted uniforms: the
// method each parameter selects, the values of the closed-form branches, the number of
// uniforms consumed, parameter checks, caches, the vector rule and the bounded loops.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "tests/common/sanitizer.h"
#include "var_util.h"

namespace test_variates_branches {

using rng2::drawn;
using rng2::isStdMissing;
using rng2::scripted;

namespace {

TEST(VariateBranches, PoissonMethodsAndUniforms) {
    struct Case {
        double m;
        int method;
        size_t uniforms;
    } cases[] = {{0, 1, 1},    {7, 1, 1},  {7.5, 0, 1}, {8.5, 1, 2},
                 {84.9, 1, 2}, {85, 2, 2}, {3, 1, 1}};
    for (const Case &c : cases) {
        auto s = scripted({0.3, 0.6});
        const double x = qvnrvpoisson(s.get(), c.m);
        EXPECT_EQ(s->caches.poimethod, c.method) << c.m;
        EXPECT_EQ(drawn(), c.uniforms) << c.m;
        EXPECT_EQ(x, std::floor(x));
        EXPECT_GE(x, 0.0);
    }
    // Mean 0 gives 0; the normal approximation is clamped at 0.
    auto s = scripted({0.99});
    EXPECT_EQ(qvnrvpoisson(s.get(), 0.0), 0.0);
    auto t = scripted({1e-300, 0.5});
    EXPECT_EQ(qvnrvpoisson(t.get(), 85.0), 0.0);
    // Method 0 inverts from 0: u below e^-m gives 0, just above gives 1.
    auto u = scripted({std::exp(-7.5) * 0.999, std::exp(-7.5) * 1.001});
    EXPECT_EQ(qvnrvpoisson(u.get(), 7.5), 0.0);
    EXPECT_EQ(qvnrvpoisson(u.get(), 7.5), 1.0);
}

TEST(VariateBranches, BinomialBranches) {
    auto s = scripted({0.4});
    qvnrvbinomial(s.get(), 300, 0.5);
    EXPECT_EQ(drawn(), 1u);
    auto t = scripted({0.4, 0.3});
    const double x = qvnrvbinomial(t.get(), 301, 0.5);
    EXPECT_EQ(drawn(), 2u);
    const double want =
        std::trunc((0.5 + 150.5) + std::sqrt(std::log(0.4) * -2.0) *
                                       std::cos(6.283185307179586 * 0.3) * std::sqrt(0.5 * 150.5));
    EXPECT_EQ(x, want);
    auto e = scripted({0.999, 0.999});
    EXPECT_EQ(qvnrvbinomial(e.get(), 40, 0.0), 0.0);
    EXPECT_EQ(qvnrvbinomial(e.get(), 40, 1.0), 40.0);
    EXPECT_EQ(drawn(), 2u);
    // Trials below 0 or a probability outside [0, 1]: missing, nothing drawn.
    auto m = scripted({});
    EXPECT_TRUE(isStdMissing(qvnrvbinomial(m.get(), -2000, 3.0)));
    EXPECT_EQ(drawn(), 0u);
}

TEST(VariateBranches, GeometricBranches) {
    auto s = scripted({});
    EXPECT_EQ(qvnrvgeometric(s.get(), 1.0), 1.0);
    EXPECT_EQ(drawn(), 0u);
    auto t = scripted({0.25});
    EXPECT_EQ(qvnrvgeometric(t.get(), 0.0005), std::ceil(std::log(0.25) / std::log1p(-0.0005)));
    EXPECT_EQ(drawn(), 1u);
    auto u = scripted({0.9, 0.8, 0.3});
    EXPECT_EQ(qvnrvgeometric(u.get(), 0.5), 3.0);
    EXPECT_EQ(drawn(), 3u);
    // p at the smallest subnormals: the draw, log(u) / log1p(-p), lies beyond DBL_MAX (the
    // missing value, one draw taken); at 1e-300 it is a finite count
    for (double p : {4.94e-324, 1e-320}) {
        auto v = scripted({0.25});
        EXPECT_TRUE(isStdMissing(qvnrvgeometric(v.get(), p))) << p;
    }
    auto w = scripted({0.25});
    EXPECT_EQ(qvnrvgeometric(w.get(), 1e-300), std::ceil(std::log(0.25) / -1e-300));
}

TEST(VariateBranches, GammaChiSquareAndT) {
    auto s = scripted({0.25});
    EXPECT_EQ(qvnrvgamma(s.get(), 1.0), -std::log(0.25));
    EXPECT_EQ(drawn(), 1u);
    auto z = scripted({});
    EXPECT_TRUE(isStdMissing(qvnrvgamma(z.get(), 0.0)));
    EXPECT_TRUE(isStdMissing(qvnrverlang(z.get(), 0)));
    EXPECT_TRUE(isStdMissing(qvnrverlang(z.get(), -3)));
    EXPECT_TRUE(isStdMissing(qvnrvgamma(z.get(), -2.0)));
    EXPECT_EQ(drawn(), 0u);
    // Shape 0.3: whole part 0, three uniforms per trial; an accepting first trial.
    auto f = scripted({0.1, 0.5, 0.01});
    const double split = 0.5 / (0.606530659712633 * 0.3 + 0.5);
    ASSERT_LE(0.1, split);
    const double y = std::pow(0.5, 1.0 / 0.3) * 0.5;
    EXPECT_NEAR(qvnrvgamma(f.get(), 0.3), y, 1e-15);
    EXPECT_EQ(drawn(), 3u);
    EXPECT_EQ(f->caches.gamint, 0);
    // A negative shape has no distribution: nothing drawn.
    auto g = scripted({0.1, 0.5, 0.01});
    EXPECT_TRUE(isStdMissing(qvnrvgamma(g.get(), -2.7)));
    EXPECT_EQ(drawn(), 0u);
    auto c = scripted({0.25, 0.75, 0.625});
    EXPECT_EQ(qvnrvchisquare(c.get(), 2.0), -2.0 * std::log(0.25));
    EXPECT_TRUE(isStdMissing(qvnrvchisquare(c.get(), 0.0)));
    EXPECT_TRUE(isStdMissing(qvnrvchisquare(c.get(), -1.0)));
    EXPECT_TRUE(isStdMissing(qvnrvt(c.get(), 0.09)));
    EXPECT_EQ(drawn(), 1u);
    EXPECT_TRUE(std::isfinite(qvnrvt(c.get(), 0.1)));
    // A uniform of 0 (a generator that gave only zeros) keeps the logarithm finite.
    auto zero = scripted({0.0});
    EXPECT_EQ(qvnrvgamma(zero.get(), 1.0), 1074.0 * std::log(2.0));
}

TEST(VariateBranches, BetaRegimesAndF) {
    auto s = scripted({0.36, 0.36, 0.36, 0.36});
    EXPECT_EQ(qvnrvbeta(s.get(), 1.0, 1.0), 0.36);
    EXPECT_NEAR(qvnrvbeta(s.get(), 0.5, 1.0), 0.36 * 0.36, 1e-16);
    EXPECT_NEAR(qvnrvbeta(s.get(), 1.0, 2.0), 1.0 - 0.6, 1e-16);
    EXPECT_NEAR(qvnrvf(s.get(), 2.0, 2.0), 0.36 / 0.64, 1e-15);
    EXPECT_EQ(drawn(), 4u);
    auto m = scripted({});
    EXPECT_TRUE(isStdMissing(qvnrvbeta(m.get(), -1.0, 2.0)));
    EXPECT_TRUE(isStdMissing(qvnrvbeta(m.get(), 3.0, 0.0)));
    EXPECT_TRUE(isStdMissing(qvnrvbeta(m.get(), -0.5, 0.5)));
    EXPECT_TRUE(isStdMissing(qvnrvf(m.get(), 0.0, 2.0)));
    EXPECT_TRUE(isStdMissing(qvnrvf(m.get(), 2.0, -1.0)));
    EXPECT_EQ(drawn(), 0u);
    // Words of each regime.
    struct Case {
        double a, b;
        double w0, w1;
    } cases[] = {{2, 3, 2, 3}, {3, 2, 2, 3}, {0.5, 3, 3, 0.5}, {3, 0.4, 3, 0.4}};
    for (const Case &c : cases) {
        auto t = scripted({});
        t->caches.betaw[0] = t->caches.betaw[1] = -1;
        const double x = qvnrvbeta(t.get(), c.a, c.b);
        EXPECT_GE(x, 0.0);
        EXPECT_LE(x, 1.0);
        EXPECT_EQ(t->caches.betaw[0], c.w0);
        EXPECT_EQ(t->caches.betaw[1], c.w1);
        EXPECT_EQ(drawn() % 2, 0u);
    }
    auto sw = scripted({});
    qvnrvbeta(sw.get(), 0.5, 0.5);
    EXPECT_EQ(sw->caches.betaw[0], 0.5); // t = 1/(1 + 1) for a = b = 1/2
    // Beta(2, 3) and F(4, 6) share one set-up.
    auto sh = scripted({});
    qvnrvbeta(sh.get(), 2.0, 3.0);
    sh->caches.betaw[2] = 12345.0; // a repeated key reads the stored words
    qvnrvf(sh.get(), 4.0, 6.0);
    EXPECT_EQ(sh->caches.betaw[2], 12345.0);
    // F at x = 1: beta(1, 0.5) of a tiny uniform is 1 - u^2 = 1; the largest double.
    auto one = scripted({1e-200});
    EXPECT_EQ(qvnrvf(one.get(), 2.0, 1.0), DBL_MAX);
}

TEST(VariateBranches, SmallDiscreteSlots) {
    auto h = scripted({});
    EXPECT_EQ(qvnrvhypergeometric(h.get(), 10, 10, 3), 3.0);
    EXPECT_EQ(drawn(), 3u);
    EXPECT_EQ(qvnrvhypergeometric(h.get(), 10, 0, 4), 0.0);
    EXPECT_EQ(drawn(), 7u);
    for (auto p : {std::array<int, 3>{0, 0, 0}, {10, 11, 3}, {10, 2, 11}})
        EXPECT_TRUE(isStdMissing(qvnrvhypergeometric(h.get(), p[0], p[1], p[2])));
    EXPECT_TRUE(isStdMissing(qvnrvhypergeometric(h.get(), 10, -1, 5))); // no draw
    EXPECT_EQ(drawn(), 7u);

    const double probs[3] = {0.2, 0.3, 0.1};
    auto t = scripted({0.2, 0.5, 0.6, 0.7, 0.1, 0.01});
    EXPECT_EQ(qvnrvtable(t.get(), 3, probs), 1.0);
    EXPECT_EQ(qvnrvtable(t.get(), 3, probs), 2.0);
    EXPECT_EQ(qvnrvtable(t.get(), 3, probs), 3.0);
    EXPECT_EQ(qvnrvtable(t.get(), 3, probs), 4.0);
    EXPECT_EQ(qvnrvtable(t.get(), 0, probs), 1.0);
    EXPECT_EQ(drawn(), 5u);

    auto b = scripted({0.3, 0.3});
    EXPECT_EQ(qvnrvbernoulli(b.get(), 0.0), 0.0);
    EXPECT_EQ(qvnrvbernoulli(b.get(), 1.0), 1.0);
    EXPECT_TRUE(isStdMissing(qvnrvbernoulli(b.get(), 1.5)));
    EXPECT_EQ(drawn(), 2u);

    auto n = scripted({});
    EXPECT_EQ(qvnrvnegbinomial(n.get(), 1.0, 2.0), 0.0);
    for (auto pr : {std::array<double, 2>{0.0, 2.0}, {1.2, 2.0}, {0.5, 0.0}})
        EXPECT_TRUE(isStdMissing(qvnrvnegbinomial(n.get(), pr[0], pr[1])));
    EXPECT_EQ(drawn(), 0u);
}

TEST(VariateBranches, VectorRuleAndCaches) {
    auto a = rng2::seeded(qvnrpcg64iinit, 99), b = rng2::seeded(qvnrpcg64iinit, 99);
    double out[7];
    a->out = out;
    a->n = 0;
    EXPECT_EQ(qvnrvgammavec(a.get(), 2.5), 1);
    a->n = 7;
    a->out = nullptr;
    EXPECT_EQ(qvnrvpoissonvec(a.get(), 3.0), 1);
    EXPECT_EQ(std::memcmp(a->statearea, b->statearea, 16), 0); // nothing drawn
    a->out = out;
    struct V {
        int32_t (*vec)(qvnrstream *);
        double (*one)(qvnrstream *);
    };
    const V vs[] = {
        {[](qvnrstream *s) { return qvnrvgammavec(s, 2.5); },
         [](qvnrstream *s) { return qvnrvgamma(s, 2.5); }},
        {[](qvnrstream *s) { return qvnrvtvec(s, 3.0); },
         [](qvnrstream *s) { return qvnrvt(s, 3.0); }},
        {[](qvnrstream *s) { return qvnrvbetavec(s, 0.5, 3.0); },
         [](qvnrstream *s) { return qvnrvbeta(s, 0.5, 3.0); }},
        {[](qvnrstream *s) { return qvnrvfvec(s, 3.0, 5.0); },
         [](qvnrstream *s) { return qvnrvf(s, 3.0, 5.0); }},
        {[](qvnrstream *s) { return qvnrvchisquarevec(s, 3.0); },
         [](qvnrstream *s) { return qvnrvchisquare(s, 3.0); }},
        {[](qvnrstream *s) { return qvnrverlangvec(s, 4); },
         [](qvnrstream *s) { return qvnrverlang(s, 4); }},
        {[](qvnrstream *s) { return qvnrvpoissonvec(s, 12.5); },
         [](qvnrstream *s) { return qvnrvpoisson(s, 12.5); }},
        {[](qvnrstream *s) { return qvnrvbinomialvec(s, 30, 0.7); },
         [](qvnrstream *s) { return qvnrvbinomial(s, 30, 0.7); }},
        {[](qvnrstream *s) { return qvnrvnegbinomialvec(s, 0.4, 2.5); },
         [](qvnrstream *s) { return qvnrvnegbinomial(s, 0.4, 2.5); }},
        {[](qvnrstream *s) { return qvnrvgeometricvec(s, 0.3); },
         [](qvnrstream *s) { return qvnrvgeometric(s, 0.3); }},
        {[](qvnrstream *s) { return qvnrvhypergeometricvec(s, 20, 7, 5); },
         [](qvnrstream *s) { return qvnrvhypergeometric(s, 20, 7, 5); }},
        {[](qvnrstream *s) { return qvnrvbernoullivec(s, 0.3); },
         [](qvnrstream *s) { return qvnrvbernoulli(s, 0.3); }},
        {[](qvnrstream *s) {
             static const double p[2] = {0.25, 0.5};
             return qvnrvtablevec(s, 2, p);
         },
         [](qvnrstream *s) {
             static const double p[2] = {0.25, 0.5};
             return qvnrvtable(s, 2, p);
         }},
    };
    for (size_t k = 0; k < std::size(vs); ++k) {
        EXPECT_EQ(vs[k].vec(a.get()), 0) << k;
        for (int i = 0; i < 7; ++i) ASSERT_EQ(out[i], vs[k].one(b.get())) << k << " " << i;
        ASSERT_EQ(std::memcmp(a->statearea, b->statearea, 16), 0);
        ASSERT_EQ(std::memcmp(&a->caches, &b->caches, sizeof a->caches), 0) << k;
    }
    // A failing check fills every element with the missing value and draws nothing.
    EXPECT_EQ(qvnrvbernoullivec(a.get(), 1.5), 0);
    for (double x : out) EXPECT_TRUE(isStdMissing(x));
    EXPECT_EQ(std::memcmp(a->statearea, b->statearea, 16), 0);
    // Chi-square 4, t 4, Erlang 2 and gamma 2 share one gamma set-up.
    qvnrvchisquare(a.get(), 4.0);
    EXPECT_EQ(a->caches.gamshape, 2.0);
    qvnrvt(a.get(), 4.0);
    qvnrverlang(a.get(), 2);
    EXPECT_EQ(a->caches.gamshape, 2.0);
}

// A number, or the standard missing value (itself a NaN pattern); never another NaN.
bool defined(double x) { return !std::isnan(x) || isStdMissing(x); }

TEST(VariateBranches, DegenerateSourcesEndTheirLoops) {
    // A source whose uniform never satisfies the geometric count: bounded, the missing value.
    auto s = scripted(std::vector<double>(QVNR_MAX_REJECTIONS + 10, 0.9));
    EXPECT_TRUE(isStdMissing(qvnrvgeometric(s.get(), 0.5)));
    EXPECT_EQ(drawn(), static_cast<size_t>(QVNR_MAX_REJECTIONS));
    auto z = scripted(std::vector<double>(4, 0.0));
    // LEHMER at its fixed point (a state written to 0): every uniform is the missing value
    // after its bounded redraws. The binomial's normal branch then runs all its rejections, each
    // with two full runs of redraws: optimised code ends them quickly, code under a sanitizer
    // takes minutes per call, so there the rounds are one and the binomial takes its inversion
    // branch (n of 300 or less).
    auto l = rng2::seeded(qvnrlehmerinit, 1);
    std::memset(l->state, 0, 4);
    const int rounds = qvtest::kSanitized ? 1 : 3;
    const int32_t trials = qvtest::kSanitized ? 100 : 1000;
    for (int i = 0; i < rounds; ++i) {
        EXPECT_TRUE(defined(qvnrvgamma(l.get(), 0.5)));
        EXPECT_TRUE(defined(qvnrvbeta(l.get(), 2.0, 3.0)));
        EXPECT_TRUE(defined(qvnrvpoisson(l.get(), 100.0)));
        EXPECT_TRUE(defined(qvnrvbinomial(l.get(), trials, 0.5)));
        EXPECT_TRUE(defined(qvnrvf(l.get(), 3.0, 4.0)));
    }
    (void)z;
}

// Every variate refuses parameters outside its domain before it draws anything.
TEST(VariateBranches, InvalidParametersGiveTheMissingValueWithoutADraw) {
    const double nan = std::nan(""), inf = HUGE_VAL;
    static double a, b;
    static int32_t i1, i2, i3;
    const auto set = [](double x, double y = 0.0, int32_t p = 0, int32_t q = 0, int32_t r = 0) {
        a = x;
        b = y;
        i1 = p;
        i2 = q;
        i3 = r;
    };
    struct Case {
        const char *what;
        double x, y;
        int32_t p, q, r;
        double (*draw)(qvnrstream *);
    };
    const Case cases[] = {
        {"beta(1, -3.27e7)", 1.0, -3.27e7, 0, 0, 0,
         [](qvnrstream *s) { return qvnrvbeta(s, a, b); }},
        {"beta(-1, 1)", -1.0, 1.0, 0, 0, 0, [](qvnrstream *s) { return qvnrvbeta(s, a, b); }},
        {"beta(NaN, 2)", nan, 2.0, 0, 0, 0, [](qvnrstream *s) { return qvnrvbeta(s, a, b); }},
        {"gamma(-18.1)", -18.1, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvgamma(s, a); }},
        {"gamma(0)", 0.0, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvgamma(s, a); }},
        {"gamma(-1.41e201)", -1.41e201, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvgamma(s, a); }},
        {"gamma(inf)", inf, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvgamma(s, a); }},
        {"erlang(-5)", 0, 0, -5, 0, 0, [](qvnrstream *s) { return qvnrverlang(s, i1); }},
        {"erlang(0)", 0, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrverlang(s, i1); }},
        {"chisquare(NaN)", nan, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvchisquare(s, a); }},
        {"t(NaN)", nan, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvt(s, a); }},
        {"f(NaN, 2)", nan, 2.0, 0, 0, 0, [](qvnrstream *s) { return qvnrvf(s, a, b); }},
        {"f(1, inf)", 1.0, inf, 0, 0, 0, [](qvnrstream *s) { return qvnrvf(s, a, b); }},
        {"geometric(8e288)", 8e288, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvgeometric(s, a); }},
        {"geometric(NaN)", nan, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvgeometric(s, a); }},
        {"binomial(95, -1.76)", -1.76, 0, 95, 0, 0,
         [](qvnrstream *s) { return qvnrvbinomial(s, i1, a); }},
        {"binomial(95, 1.5)", 1.5, 0, 95, 0, 0,
         [](qvnrstream *s) { return qvnrvbinomial(s, i1, a); }},
        {"binomial(95, NaN)", nan, 0, 95, 0, 0,
         [](qvnrstream *s) { return qvnrvbinomial(s, i1, a); }},
        {"binomial(-3, 0.5)", 0.5, 0, -3, 0, 0,
         [](qvnrstream *s) { return qvnrvbinomial(s, i1, a); }},
        {"bernoulli(NaN)", nan, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvbernoulli(s, a); }},
        {"hypergeometric(10, -1, 3)", 0, 0, 10, -1, 3,
         [](qvnrstream *s) { return qvnrvhypergeometric(s, i1, i2, i3); }},
        {"hypergeometric(10, 3, -1)", 0, 0, 10, 3, -1,
         [](qvnrstream *s) { return qvnrvhypergeometric(s, i1, i2, i3); }},
        {"poisson(inf)", inf, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvpoisson(s, a); }},
        {"poisson(NaN)", nan, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvpoisson(s, a); }},
        {"negbinomial(NaN, 2)", nan, 2.0, 0, 0, 0,
         [](qvnrstream *s) { return qvnrvnegbinomial(s, a, b); }},
        {"weibull(1, NaN)", 1.0, nan, 0, 0, 0, [](qvnrstream *s) { return qvnrvweibull(s, a, b); }},
        {"weibull(NaN, 1)", nan, 1.0, 0, 0, 0, [](qvnrstream *s) { return qvnrvweibull(s, a, b); }},
        {"weibull(1, inf)", 1.0, inf, 0, 0, 0, [](qvnrstream *s) { return qvnrvweibull(s, a, b); }},
        {"triangular(NaN)", nan, 0, 0, 0, 0, [](qvnrstream *s) { return qvnrvtriangular(s, a); }},
    };
    for (const Case &c : cases) {
        auto s = scripted({0.5, 0.5, 0.5, 0.5});
        set(c.x, c.y, c.p, c.q, c.r);
        EXPECT_TRUE(isStdMissing(c.draw(s.get()))) << c.what;
        EXPECT_EQ(drawn(), 0u) << c.what;
    }
    // The vector form of an invalid shape fills missing values at once.
    auto s = scripted({});
    double out[20];
    s->out = out;
    s->n = 20;
    EXPECT_EQ(qvnrvgammavec(s.get(), -1.41e201), 0);
    for (double v : out) EXPECT_TRUE(isStdMissing(v));
    EXPECT_EQ(drawn(), 0u);
}

// The largest mean gives a finite count (the normal form's root does not overflow).
TEST(VariateBranches, PoissonAtTheTopOfTheRangeIsFinite) {
    auto s = scripted({0.3, 0.2, 0.9, 0.6});
    for (int k = 0; k < 2; ++k) {
        const double x = qvnrvpoisson(s.get(), DBL_MAX);
        EXPECT_TRUE(std::isfinite(x)) << x;
        EXPECT_GT(x, 1e308);
    }
}

// Hypergeometric: a large sample costs the smallest of R, n, N - R and N - n uniforms;
// samples up to 2^20 draw n uniforms as before.
TEST(VariateBranches, HypergeometricCostsTheSmallestSide) {
    struct Case {
        int32_t N, R, n;
        size_t draws;
        double atLeast, atMost;
    };
    const Case cases[] = {
        {1457395632, 8, 498919493, 8, 0, 8},
        {1457395632, 1457395600, 498919493, 32, 498919493 - 32, 498919493},
        {1457395632, 700000000, 1457395620, 12, 700000000 - 12, 700000000},
        {1000, 30, 500, 500, 0, 30},
        {2000000, 600000, 1048576, 1048576, 0, 600000},
    };
    for (const Case &c : cases) {
        auto s = scripted(std::vector<double>(c.draws + 5, 0.25));
        const double x = qvnrvhypergeometric(s.get(), c.N, c.R, c.n);
        EXPECT_EQ(drawn(), c.draws) << c.N << " " << c.R << " " << c.n;
        EXPECT_GE(x, c.atLeast);
        EXPECT_LE(x, c.atMost);
    }
    // A seeded stream: the mean of the small-R form matches R n / N.
    auto g = rng2::seeded(qvnrmt64init, 12345);
    double sum = 0.0;
    const int reps = 20000;
    for (int i = 0; i < reps; ++i) sum += qvnrvhypergeometric(g.get(), 1457395632, 8, 498919493);
    const double mean = 8.0 * 498919493.0 / 1457395632.0;
    const double sd = std::sqrt(mean * (1.0 - 498919493.0 / 1457395632.0) / reps);
    EXPECT_NEAR(sum / reps, mean, 5.0 * sd);
}

} // namespace

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Sample mean and variance of n draws, and the processor time they took.
struct Moments {
    double mean, var, seconds;
};
template <typename F> Moments moments(int n, F draw) {
    const double t0 = cpuSeconds();
    double s = 0.0, s2 = 0.0;
    std::vector<double> x(static_cast<size_t>(n));
    for (double &v : x) {
        v = draw();
        s += v;
    }
    const double mean = s / n;
    for (double v : x) s2 += (v - mean) * (v - mean);
    return {mean, s2 / (n - 1), cpuSeconds() - t0};
}

} // namespace

// Parameters whose draws once cost in proportion to them (sequential hypergeometric sampling
// of a billion items, GB rejections that never accepted at a shape of 2.4e17 or 1.8e308): each
// row in well under a second, with the sample moments of the exact law (mean within 5
// standard errors, variance within 5 of its own, the fourth moment taken as normal).
TEST(VariateBranches, HugeParametersAreBoundedAndExact) {
    auto s = rng2::seeded(qvnrmt64init, 20261216);
    const int n = 2000;
    struct Hyper {
        int32_t N, R, k;
    };
    for (const Hyper &h :
         {Hyper{2000000000, 1000000000, 1000000000}, Hyper{2147483647, 3000000, 2000000000},
          Hyper{1999999999, 1500000000, 4000000}}) {
        SCOPED_TRACE(testing::Message() << "N " << h.N << " R " << h.R << " n " << h.k);
        const double N = h.N, R = h.R, k = h.k;
        const double mean = k * R / N, var = k * (R / N) * ((N - R) / N) * ((N - k) / (N - 1.0));
        const Moments m = moments(n, [&] { return qvnrvhypergeometric(s.get(), h.N, h.R, h.k); });
        EXPECT_LT(m.seconds, qvtest::kSanitized ? 10.0 : 1.0);
        EXPECT_NEAR(m.mean, mean, 5.0 * std::sqrt(var / n));
        EXPECT_NEAR(m.var, var, 5.0 * var * std::sqrt(2.0 / n));
    }
    for (double a : {2.4e17, 4294967297.0, 3e13}) {
        SCOPED_TRACE(testing::Message() << "shape " << a);
        const Moments m = moments(n, [&] { return qvnrvgamma(s.get(), a); });
        EXPECT_LT(m.seconds, qvtest::kSanitized ? 10.0 : 1.0);
        EXPECT_NEAR(m.mean, a, 5.0 * std::sqrt(a / n));
        EXPECT_NEAR(m.var, a, 5.0 * a * std::sqrt(2.0 / n));
    }
    // the largest shape: the spread lies below the rounding of a, every draw is a itself
    s->n = 1000;
    std::vector<double> out(1000);
    s->out = out.data();
    const double t0 = cpuSeconds();
    EXPECT_EQ(qvnrvgammavec(s.get(), 1.7e308), 0);
    EXPECT_LT(cpuSeconds() - t0, 1.0);
    for (double v : out) ASSERT_EQ(v, 1.7e308);
}

} // namespace test_variates_branches
