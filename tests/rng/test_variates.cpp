// Variates: exact fixtures from a scripted uniform source, the vector rule, and
// Kolmogorov-Smirnov tests against closed-form distribution functions that are first
// checked against R (tests/data/rng_cdf.txt, tools/oracles/rng_cdf.R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "data.h"
#include "qvmissing.h"
#include "qvnr.h"

namespace test_variates {

namespace {

// Replays chosen uniforms through one global script, so a test can predict a variate to the last
// bit and count the draws it took. Scripted streams all read that script, and building another one
// replaces it and restarts the count. Seeded streams run the real generator instead and serve the
// comparisons of vector with scalar calls, reseeding and the distribution tests. Vector calls take
// their buffer and length from the stream's out and n, which must be set first. The closed-form
// distribution functions are checked against stored reference rows and also judge the large
// samples.
struct Script {
    std::vector<double> values;
    size_t at = 0;
};
Script gU;

// Past the end of the script it returns 0.5 and still counts, so a variate that draws too often
// shows up in gU.at.
double scriptedUniform(void *) {
    double v = gU.at < gU.values.size() ? gU.values[gU.at] : 0.5;
    ++gU.at;
    return v;
}

// A zero-filled stream whose uniform source is the script.
std::unique_ptr<qvnrstream> scriptedStream(std::vector<double> u) {
    auto s = std::make_unique<qvnrstream>();
    std::memset(s.get(), 0, sizeof *s);
    // The stream was just zeroed, so this must run before a test calls through s->variates. The
    // script is set afterwards, so it is the source in use whatever the install leaves there.
    qvnrvariatesinstall(s.get());
    s->uniformfn = scriptedUniform;
    // The state points into the stream itself, so the stream must stay at its heap address; moving
    // the unique_ptr does not disturb it.
    s->state = s->statearea;
    gU.values = std::move(u);
    gU.at = 0;
    return s;
}

// A stream opened on MTHYBRID with a given seed (no host: no setting, no messages).
std::unique_ptr<qvnrstream> seededStream(double seed) {
    auto s = std::make_unique<qvnrstream>();
    std::memset(s.get(), 0, sizeof *s);
    s->dseed = seed;
    EXPECT_EQ(qvnrstreamopen(s.get()), 0);
    // The seed goes in as a double and is held as an unsigned integer, so the seeds used here are
    // non-negative whole numbers.
    EXPECT_EQ(s->seed, static_cast<uint64_t>(seed));
    return s;
}

// Compares bits, so a NaN with a different pattern does not pass as the missing value.
bool isStdMissing(double x) { return qvBitsOf(x) == QV_MISSING_BITS; }

TEST(Variates, PolarNormalPairAndRejections) {
    // (0.95, 0.95) lies outside the disc, (0.5, 0.5) is its centre: both are redrawn.
    auto s = scriptedStream({0.95, 0.95, 0.5, 0.5, 0.75, 0.625});
    // A uniform u maps to 2u - 1: 0.75 gives 0.5 and 0.625 gives 0.25, so q = 0.3125 lies inside
    // the unit disc.
    const double x1 = 0.5, x2 = 0.25, q = x1 * x1 + x2 * x2;
    const double f = std::sqrt((std::log(q) * -2.0) / q);
    EXPECT_EQ(s->variates.normal(s.get()), x1 * f);
    EXPECT_EQ(gU.at, 6u);
    EXPECT_EQ(s->caches.normhave, 1);
    // The second normal of the pair comes from the cache: the count stays at 6 and the pending
    // flag is cleared.
    EXPECT_EQ(s->variates.normal(s.get()), x2 * f);
    EXPECT_EQ(gU.at, 6u);
    EXPECT_EQ(s->caches.normhave, 0);
}

TEST(Variates, LognormalUsesThePendingNormal) {
    auto s = scriptedStream({0.75, 0.625});
    const double q = 0.25 + 0.0625, f = std::sqrt((std::log(q) * -2.0) / q);
    // Called only for its side effect: it uses both uniforms and leaves 0.25 * f pending for the
    // lognormal.
    s->variates.normal(s.get());
    EXPECT_NEAR(s->variates.lognormal(s.get()), std::exp(0.25 * f), 1e-15 * std::exp(0.25 * f));
    EXPECT_EQ(gU.at, 2u);
}

// The last pair is accepted: measured from 0.5 its offsets are 0.375 and 0.125, and their ratio is
// 3. The pair before it has 0.5 second, which makes the denominator zero.
TEST(Variates, CauchyRejectsOutsideTheDiscAndAZeroDenominator) {
    auto s = scriptedStream({0.999, 0.999, 0.625, 0.5, 0.875, 0.625});
    EXPECT_EQ(s->variates.cauchy(s.get()), 3.0);
    EXPECT_EQ(gU.at, 6u);
}

TEST(Variates, RejectionLoopsEndOnAStuckSource) {
    // An empty script yields 0.5 for ever: the polar pair has no direction and the Cauchy
    // denominator is zero on every draw, so both give up with the missing value as soon as
    // their first rejected pair comes round again (two pairs each).
    auto s = scriptedStream({});
    EXPECT_TRUE(isStdMissing(s->variates.normal(s.get())));
    EXPECT_EQ(s->caches.normhave, 0);
    EXPECT_TRUE(isStdMissing(s->variates.cauchy(s.get())));
    EXPECT_EQ(gU.at, 8u);
    // A source that cycles through rejected pairs longer than one pair ends the same way.
    auto c = scriptedStream({0.95, 0.95, 0.99, 0.01, 0.95, 0.95});
    EXPECT_TRUE(isStdMissing(c->variates.normal(c.get())));
    EXPECT_EQ(gU.at, 6u);
}

TEST(Variates, TriangularWeibullExponentialUniform) {
    auto s = scriptedStream({0.0625, 0.5, 0.3, 0.3, 0.2, 0.2, 0.4, 0.7});
    // Below the mode the result is sqrt(mode * u): sqrt(0.25 * 0.0625) = 0.125. Above it, as on
    // the next line, it is 1 - sqrt((1 - mode) * (1 - u)).
    EXPECT_EQ(s->variates.triangular(s.get(), 0.25), 0.125);
    EXPECT_EQ(s->variates.triangular(s.get(), 0.25), 1.0 - std::sqrt(0.75 - 0.5 * 0.75));
    // Modes 0 and 1 are valid ends of the range, each leaving a single branch of the formula.
    EXPECT_EQ(s->variates.triangular(s.get(), 0.0), 1.0 - std::sqrt(1.0 - 0.3));
    EXPECT_EQ(s->variates.triangular(s.get(), 1.0), std::sqrt(0.3));
    EXPECT_EQ(s->variates.weibull(s.get(), 1.0, 2.0), 2.0 * (0.0 - std::log(0.2)));
    EXPECT_EQ(s->variates.exponential(s.get()), 0.0 - std::log(0.2));
    const double w = s->variates.weibull(s.get(), 2.0, 3.0);
    // The expected value takes a square root where the general form raises to the power 1/shape,
    // so a rounding difference is allowed.
    EXPECT_NEAR(w, 3.0 * std::sqrt(-std::log(0.4)), 4e-16 * w);
    EXPECT_EQ(s->variates.uniform(s.get()), 0.7);
    // Eight results from eight uniforms: each of these variates takes exactly one draw.
    EXPECT_EQ(gU.at, 8u);
}

TEST(Variates, FailedChecksGiveTheMissingValueWithoutADraw) {
    auto s = scriptedStream({0.5});
    EXPECT_TRUE(isStdMissing(s->variates.triangular(s.get(), -0.1)));
    EXPECT_TRUE(isStdMissing(s->variates.triangular(s.get(), 1.1)));
    EXPECT_TRUE(isStdMissing(s->variates.weibull(s.get(), 0.0, 1.0)));
    EXPECT_TRUE(isStdMissing(s->variates.weibull(s.get(), 1.0, -1.0)));
    EXPECT_EQ(gU.at, 0u);
    double out[4] = {1, 2, 3, 4};
    s->out = out;
    s->n = 4;
    // Bad parameters still return 0, because the output is filled, here with missing values. A
    // return of 1 is for a null output or a count below one.
    EXPECT_EQ(s->variates.weibullvec(s.get(), 0.0, 1.0), 0);
    for (double v : out) EXPECT_TRUE(isStdMissing(v));
    EXPECT_EQ(gU.at, 0u);
}

TEST(Variates, VectorFormWithNullOutputOrNoCountDrawsNothing) {
    auto s = scriptedStream({0.5, 0.5});
    using V = std::function<int32_t(qvnrstream *)>;
    const V vecs[] = {
        [](qvnrstream *x) { return x->variates.normalvec(x); },
        [](qvnrstream *x) { return x->variates.lognormalvec(x); },
        [](qvnrstream *x) { return x->variates.cauchyvec(x); },
        [](qvnrstream *x) { return x->variates.exponentialvec(x); },
        [](qvnrstream *x) { return x->variates.uniformvec(x); },
        [](qvnrstream *x) { return x->variates.weibullvec(x, 1.0, 1.0); },
        [](qvnrstream *x) { return x->variates.triangularvec(x, 0.5); },
        [](qvnrstream *x) { return x->variates.gammavec(x, 2.0); },
    };
    double out[2];
    for (const V &v : vecs) {
        // Each form is tried with a null buffer and a valid count, then with a valid buffer and
        // counts of 0 and -5.
        s->out = nullptr;
        s->n = 2;
        EXPECT_EQ(v(s.get()), 1);
        s->out = out;
        s->n = 0;
        EXPECT_EQ(v(s.get()), 1);
        s->n = -5;
        EXPECT_EQ(v(s.get()), 1);
    }
    EXPECT_EQ(gU.at, 0u);
}

TEST(Variates, VectorFormEqualsRepeatedScalarCalls) {
    struct Pair {
        const char *name;
        std::function<double(qvnrstream *)> one;
        std::function<int32_t(qvnrstream *)> vec;
    };
    const Pair pairs[] = {
        {"normal", [](qvnrstream *x) { return x->variates.normal(x); },
         [](qvnrstream *x) { return x->variates.normalvec(x); }},
        {"lognormal", [](qvnrstream *x) { return x->variates.lognormal(x); },
         [](qvnrstream *x) { return x->variates.lognormalvec(x); }},
        {"cauchy", [](qvnrstream *x) { return x->variates.cauchy(x); },
         [](qvnrstream *x) { return x->variates.cauchyvec(x); }},
        {"exponential", [](qvnrstream *x) { return x->variates.exponential(x); },
         [](qvnrstream *x) { return x->variates.exponentialvec(x); }},
        {"uniform", [](qvnrstream *x) { return x->variates.uniform(x); },
         [](qvnrstream *x) { return x->variates.uniformvec(x); }},
        {"weibull", [](qvnrstream *x) { return x->variates.weibull(x, 1.5, 0.5); },
         [](qvnrstream *x) { return x->variates.weibullvec(x, 1.5, 0.5); }},
        {"triangular", [](qvnrstream *x) { return x->variates.triangular(x, 0.3); },
         [](qvnrstream *x) { return x->variates.triangularvec(x, 0.3); }},
    };
    for (const Pair &p : pairs) {
        // Two streams with equal seeds start in the same state, so one can run the vector form
        // while the other repeats the scalar call.
        auto a = seededStream(777), b = seededStream(777);
        std::vector<double> out(101);
        a->out = out.data();
        // An odd count makes the normal forms stop in the middle of a pair, so the pending flag
        // compared below is really exercised.
        a->n = 101;
        ASSERT_EQ(p.vec(a.get()), 0) << p.name;
        for (int i = 0; i < 101; ++i)
            ASSERT_EQ(qvBitsOf(out[i]), qvBitsOf(p.one(b.get()))) << p.name << " " << i;
        // Equal values are not enough: the generator state must match too, or the next call on the
        // two streams would diverge.
        EXPECT_EQ(std::memcmp(a->statearea, b->statearea, sizeof a->statearea), 0) << p.name;
        EXPECT_EQ(a->caches.normhave, b->caches.normhave) << p.name;
    }
}

// Three normals need two accepted pairs, so the second half of the last pair must survive the
// vector call.
TEST(Variates, NormalVectorOfThreeLeavesTheFourthPending) {
    auto a = seededStream(4242), b = seededStream(4242);
    double out[3];
    a->out = out;
    a->n = 3;
    ASSERT_EQ(a->variates.normalvec(a.get()), 0);
    EXPECT_EQ(a->caches.normhave, 1);
    double ref[4];
    for (double &r : ref) r = b->variates.normal(b.get());
    EXPECT_EQ(out[0], ref[0]);
    EXPECT_EQ(out[1], ref[1]);
    EXPECT_EQ(out[2], ref[2]);
    uint8_t before[QVNR_STATE_AREA];
    std::memcpy(before, a->statearea, sizeof before);
    EXPECT_EQ(a->variates.normal(a.get()), ref[3]);
    EXPECT_EQ(std::memcmp(before, a->statearea, sizeof before), 0); // nothing drawn
}

TEST(Variates, ReseedingReproducesTheSequenceAndDropsThePendingValue) {
    auto s = seededStream(12345);
    std::vector<double> first;
    // Five is odd, so a sixth normal is pending when the stream is reseeded. If it were kept, the
    // replay below would start with it.
    for (int i = 0; i < 5; ++i) first.push_back(s->variates.normal(s.get()));
    EXPECT_EQ(s->caches.normhave, 1);
    // Dirties the parameter caches so that the checks below can tell a real reset from values that
    // were never touched.
    s->caches.gamshape = 7.0;
    s->caches.binn = 3;
    ASSERT_EQ(qvnrstreamseed(s.get()), 0u);
    EXPECT_EQ(s->caches.normhave, 0);
    EXPECT_EQ(qvBitsOf(s->caches.gamshape), 0xC00921FB54442D18ull);
    EXPECT_EQ(qvBitsOf(s->caches.binp), 0xC00921FB54442D18ull);
    EXPECT_EQ(qvBitsOf(s->caches.poimean), 0xC00921FB54442D18ull);
    EXPECT_EQ(static_cast<uint32_t>(s->caches.binn), 0x80000001u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s->variates.normal(s.get()), first[i]);
}

// ---- Kolmogorov-Smirnov against closed-form distribution functions ----

double pnorm(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double pcauchy(double x) { return 0.5 + std::atan(x) / M_PI; }
// expm1 keeps the digits that 1 - exp(-x) would lose to cancellation at small x.
double pexp(double x) { return x <= 0 ? 0.0 : -std::expm1(-x); }
double pweibull(double x, double a, double b) {
    return x <= 0 ? 0.0 : -std::expm1(-std::pow(x / b, a));
}

TEST(Cdf, ClosedFormsAgreeWithR) {
    auto rows = rngtest::readData("rng_cdf.txt");
    // Guards against a short or empty data file, with which the loop would pass without checking
    // much.
    ASSERT_GT(rows.size(), 60u);
    for (const auto &r : rows) {
        const double a = std::stod(r[1]), b = std::stod(r[2]), x = std::stod(r[3]),
                     want = std::stod(r[4]);
        double got;
        if (r[0] == "pnorm")
            got = pnorm(x);
        else if (r[0] == "pcauchy")
            got = pcauchy(x);
        else if (r[0] == "pexp")
            got = pexp(x);
        else
            got = pweibull(x, a, b);
        // erfc, atan, expm1 and pow are accurate to a few ulps; the rounding of the argument
        // (x / sqrt 2, x / b) is amplified in a tail by about x^2 (normal) or a |log F| (Weibull).
        const double amp = 1.0 + x * x + (want > 0 ? std::fabs(std::log(want)) : 0.0);
        // The tolerance is relative to the expected value; the tiny constant keeps it above zero
        // when that value is 0. For a normal at x = 2, amp is about 5, allowing about 5e-15.
        EXPECT_NEAR(got, want, 1e-15 * amp * want + 1e-300) << r[0] << " " << x;
    }
}

// Takes the sample by value because it sorts it. The result is the largest gap between the
// empirical steps and cdf.
double ksStatistic(std::vector<double> x, const std::function<double(double)> &cdf) {
    std::sort(x.begin(), x.end());
    const double n = static_cast<double>(x.size());
    double d = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double f = cdf(x[i]);
        // The empirical function jumps at each point, so both sides of the step are measured. For
        // a uniform sample {0.2, 0.6} the gaps are 0.3 and 0.2, then 0.4 and 0.1, giving 0.4.
        d = std::max({d, (i + 1) / n - f, f - i / n});
    }
    return d;
}

// The vec call and cdf of a case must carry the same parameters, since nothing else ties them
// together.
struct KsCase {
    const char *name;
    double seed;
    std::function<int32_t(qvnrstream *)> vec;
    std::function<double(double)> cdf;
};

TEST(Variates, KolmogorovSmirnov) {
    const int n = 200000;
    const KsCase cases[] = {
        {"normal", 12345, [](qvnrstream *s) { return s->variates.normalvec(s); }, pnorm},
        {"exponential", 271828, [](qvnrstream *s) { return s->variates.exponentialvec(s); }, pexp},
        {"cauchy", 314159, [](qvnrstream *s) { return s->variates.cauchyvec(s); }, pcauchy},
        {"weibull", 8192 * 5, [](qvnrstream *s) { return s->variates.weibullvec(s, 1.7, 2.5); },
         [](double x) { return pweibull(x, 1.7, 2.5); }},
        {"lognormal", 99, [](qvnrstream *s) { return s->variates.lognormalvec(s); },
         [](double x) { return x <= 0 ? 0.0 : pnorm(std::log(x)); }},
        {"uniform", 5, [](qvnrstream *s) { return s->variates.uniformvec(s); },
         [](double x) { return x; }},
        {"triangular", 6, [](qvnrstream *s) { return s->variates.triangularvec(s, 0.3); },
         [](double x) { return x <= 0.3 ? x * x / 0.3 : 1.0 - (1.0 - x) * (1.0 - x) / 0.7; }},
    };
    for (const KsCase &c : cases) {
        auto s = seededStream(c.seed);
        std::vector<double> x(n);
        s->out = x.data();
        s->n = n;
        ASSERT_EQ(c.vec(s.get()), 0);
        const double d = ksStatistic(x, c.cdf);
        // With n = 200000 the bound requires d below about 0.0045. A correct sampler exceeds it
        // with probability near 2 * exp(-8), about 0.0007, and the fixed seeds make the outcome
        // repeatable.
        EXPECT_LT(d * std::sqrt(static_cast<double>(n)), 2.0) << c.name;
    }
}

} // namespace

} // namespace test_variates
