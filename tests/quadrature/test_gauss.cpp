// Gauss rule set-ups and the quadrature driver: stored tables against 40-digit values and
// an independent long-double Newton iteration on the three-term recurrences, weight sums,
// exactness on polynomials, and the driver's call order and statuses.
#include <cmath>
#include <cstring>
#include <vector>

#include "qvconst.h"
#include "qvsf.h"
#include "tests/specfun/sf_test_util.h"

namespace test_gauss {

using namespace sftest;

namespace {

using SetUp = int32_t (*)(QVADDQuadRule *);
// The slot number is the rule kind used throughout, so kSetUps[kind] needs no offset; slot 0 is
// null and loops over kinds therefore start at 1.
const SetUp kSetUps[4] = {nullptr, &quadGaussLaguerre, &quadGaussLegendre, &quadGaussHermite};

// Legendre and Hermite rules are symmetric about 0, so just the non-negative nodes are stored: n =
// 4 gives 2 entries, n = 5 gives 3 with the node 0 last. Laguerre nodes have no mirror, so all n
// are stored.
int32_t stored(int kind, int n) { return kind == 1 ? n : (n + 1) / 2; }

// p_n(x), p_n'(x) and p_(n-1)(x) in long double (kind 1 Laguerre, 2 Legendre, 3 Hermite)
struct Poly {
    long double p, dp, pm1;
};
// Needs n >= 1, and x must not be 0 for Laguerre or +-1 for Legendre, because the derivative
// formulas divide by x and x^2 - 1. For Legendre n = 2 the recurrence gives (3x^2 - 1) / 2 and the
// derivative comes out as 3x.
Poly evalPoly(int kind, int n, long double x) {
    long double p0 = 1, p1 = kind == 1 ? 1 - x : (kind == 2 ? x : 2 * x);
    for (int k = 1; k < n; ++k) {
        long double p2;
        if (kind == 1)
            p2 = ((2 * k + 1 - x) * p1 - k * p0) / (k + 1);
        else if (kind == 2)
            p2 = ((2 * k + 1) * x * p1 - k * p0) / (k + 1);
        else
            p2 = 2 * x * p1 - 2 * k * p0;
        // Shifting the pair keeps p1 at degree k + 1 and p0 one degree below, so after the loop
        // they are p_n and p_(n-1), which the derivative formulas rely on.
        p0 = p1;
        p1 = p2;
    }
    long double dp;
    if (kind == 1)
        dp = n * (p1 - p0) / x;
    else if (kind == 2)
        dp = n * (x * p1 - p0) / (x * x - 1);
    else
        dp = 2 * n * p0;
    return {p1, dp, p0};
}

// Newton from the stored node; weight by the closed form; log-weight for kinds 1 and 3.
void referenceNode(int kind, int n, double start, long double *node, long double *weight) {
    long double x = start;
    // A start of 0 is the middle node of an odd Legendre or Hermite rule. It is a root by
    // symmetry, so it is kept as it is.
    if (x != 0) {
        for (int it = 0; it < 50; ++it) {
            const Poly q = evalPoly(kind, n, x);
            const long double dx = q.p / q.dp;
            x -= dx;
            // The threshold is finer than a 64-bit significand can resolve, so a step this small
            // no longer changes x; the cap of 50 ends the loop if rounding keeps the step larger.
            if (std::fabs(dx) <= std::fabs(x) * 1e-21L) break;
        }
    }
    // Evaluated again because the loop's last q belongs to x before its final step, while the
    // weight needs the polynomial at the finished node.
    const Poly q = evalPoly(kind, n, x);
    // For Laguerre n = 2 and x = 2 - sqrt(2), the derivative is x - 2, its square is 2, and
    // -log(2x) = -0.1583, the value pinned below.
    if (kind == 1)
        *weight = -logl(x * q.dp * q.dp);
    else if (kind == 2)
        *weight = 2 / ((1 - x * x) * q.dp * q.dp);
    else // log(2^(n-1) n! sqrt(pi) / (n^2 H_(n-1)^2))
        *weight = (n - 1) * logl(2.0L) + lgammal(n + 1.0L) +
                  0.5L * logl(3.14159265358979323846264338327950288L) -
                  logl((long double)n * n * q.pm1 * q.pm1);
    *node = x;
}

// Spacing of doubles at the size of r: frexp writes r as m * 2^e with m in [0.5, 1), so the
// spacing is 2^(e - 53); 1.0 has e = 1 and yields 2^-52. Zero is replaced by a tiny number, since
// frexp reports exponent 0 for it and the result would be a far too generous 2^-53.
double ulpOf(long double r) {
    int e = 0;
    std::frexp(static_cast<double>(r == 0 ? 1e-300L : r), &e);
    return std::ldexp(1.0, e - 53);
}

// Zeroed bytes give null pointers and zero counts, so a test sets just the fields it needs and can
// tell which ones a set-up wrote.
QVADDQuadRule cleared() {
    QVADDQuadRule r;
    std::memset(&r, 0, sizeof r);
    return r;
}

} // namespace

// The pinned values that fix the stored form.
TEST(QuadGaussTables, PinnedValues) {
    QVADDQuadRule r = cleared();
    r.n = 2;
    ASSERT_EQ(quadGaussHermite(&r), 0);
    EXPECT_EQ(r.nodes[0], 0.7071067811865476);
    // This is log(sqrt(pi) / 2): the two equal weights of the rule sum to sqrt(pi).
    EXPECT_EQ(r.logWeights[0], -0.12078223763524522);
    r.n = 3;
    ASSERT_EQ(quadGaussHermite(&r), 0);
    EXPECT_EQ(r.storedCount, 2);
    EXPECT_EQ(r.nodes[0], 1.224744871391589);
    EXPECT_EQ(r.nodes[1], 0.0);
    EXPECT_EQ(r.logWeights[0], -1.219394526303355);
    EXPECT_EQ(r.logWeights[1], 0.1668998348165357);
    // The Hermite weights live inside the rule itself, so a plain copy of the struct would leave
    // the copy's weights pointer aimed at the first object.
    EXPECT_EQ(r.weights, r.inlineWeights);
    // Compared bit for bit, so the set-up has to use sfExp; another exponential could differ in
    // the last place.
    EXPECT_EQ(r.inlineWeights[1], sfExp(0.1668998348165357));
    r.n = 100;
    ASSERT_EQ(quadGaussHermite(&r), 0);
    EXPECT_EQ(r.nodes[0], 13.40648733814491);
    EXPECT_EQ(r.logWeights[0], -180.12790349495435);

    QVADDQuadRule l = cleared();
    l.n = 2;
    l.storedCount = -7; // untouched by the Legendre set-up
    ASSERT_EQ(quadGaussLegendre(&l), 0);
    EXPECT_EQ(l.nodes[0], 0.5773502691896257);
    EXPECT_EQ(l.weights[0], 1.0);
    EXPECT_EQ(l.storedCount, -7);
    EXPECT_EQ(l.logWeights, nullptr);
    l.n = 3;
    ASSERT_EQ(quadGaussLegendre(&l), 0);
    EXPECT_EQ(l.nodes[0], 0.7745966692414834);
    EXPECT_EQ(l.nodes[1], 0.0);
    // 5/9 counts for both +x and -x and 8/9 once for the centre, which adds up to 2, the length of
    // [-1, 1].
    EXPECT_EQ(l.weights[0], 0.5555555555555556);
    EXPECT_EQ(l.weights[1], 0.8888888888888888);
    l.n = 100;
    ASSERT_EQ(quadGaussLegendre(&l), 0);
    EXPECT_EQ(l.nodes[0], 0.9997137267734413);
    EXPECT_EQ(l.weights[0], 0.0007346344905056717);

    QVADDQuadRule g = cleared();
    g.n = 2;
    ASSERT_EQ(quadGaussLaguerre(&g), 0);
    // The nodes are 2 + sqrt(2) and 2 - sqrt(2), largest first as in the other tables.
    EXPECT_EQ(g.nodes[0], 3.414213562373095);
    EXPECT_EQ(g.nodes[1], 0.585786437626905);
    EXPECT_EQ(g.logWeights[0], -1.921094357859461);
    EXPECT_EQ(g.logWeights[1], -0.15834718382037494);
    g.n = 100;
    ASSERT_EQ(quadGaussLaguerre(&g), 0);
    EXPECT_EQ(g.storedCount, 100);
    EXPECT_EQ(g.nodes[0], 374.9841128343427);
    EXPECT_EQ(g.logWeights[0], -371.8411875003666);
    // The first log-weight, about -372, gives a weight near 3e-162, still within the range of a
    // double, so no entry may have been flushed to zero.
    for (int i = 0; i < 100; ++i) {
        EXPECT_GT(g.inlineWeights[i], 0.0) << i;
        if (i > 0) {
            EXPECT_LT(g.nodes[i], g.nodes[i - 1]);
        }
    }
}

TEST(QuadGaussTables, BadCountClearsPointers) {
    for (int kind = 1; kind <= 3; ++kind) {
        // 1 and 101 lie just outside the accepted range 2 to 100.
        for (int n : {1, 101, 0, -5}) {
            QVADDQuadRule r = cleared();
            // A successful set-up first makes nodes and weights non-null, so finding them null
            // later shows that the failing call cleared them.
            r.n = 3;
            ASSERT_EQ(kSetUps[kind](&r), 0);
            r.n = n;
            r.storedCount = 42;
            EXPECT_EQ(kSetUps[kind](&r), 2) << kind << " " << n;
            EXPECT_EQ(r.nodes, nullptr);
            EXPECT_EQ(r.weights, nullptr);
            EXPECT_EQ(r.logWeights, nullptr);
            EXPECT_EQ(r.storedCount, 42);
        }
    }
}

// Stored nodes, weights (Legendre) and log-weights (Hermite, Laguerre) within 1 ulp of the
// 40-digit mpmath values.
TEST(QuadGaussTables, AgainstMpmath) {
    const auto rows = readTable("quad_gauss_ref.txt");
    // Without this floor an empty or truncated table would let the loop pass with little or
    // nothing checked.
    ASSERT_GT(rows.size(), 800u);
    for (const auto &row : rows) {
        const int kind = static_cast<int>(row[0]), n = static_cast<int>(row[1]),
                  i = static_cast<int>(row[2]);
        QVADDQuadRule r = cleared();
        r.n = n;
        ASSERT_EQ(kSetUps[kind](&r), 0);
        ASSERT_LT(i, stored(kind, n));
        EXPECT_LE(ulpError(r.nodes[i], row[3]), 1.0) << kind << " n=" << n << " i=" << i;
        if (kind == 2) {
            EXPECT_LE(ulpError(r.weights[i], row[4]), 1.0) << "n=" << n << " i=" << i;
        } else {
            // The reference column holds the plain weight, so its logarithm is taken in long
            // double to keep the reference finer than one double ulp.
            EXPECT_LE(ulpError(r.logWeights[i], logl(row[4])), 1.0)
                << kind << " n=" << n << " i=" << i;
            // the weight in use is exp of the rounded log-weight: |log w| half-ulps of it
            const double tol = (std::fabs(r.logWeights[i]) + 1.0) * 2.3e-16;
            // exp turns an absolute error in its argument into a relative error of its result; at
            // a log-weight of -180 the allowance is about 181 * 2.3e-16 = 4.2e-14.
            EXPECT_LE(relError(r.weights[i], row[4]), tol) << kind << " n=" << n << " i=" << i;
        }
    }
}

// Every one of the 594 tables against Newton on the recurrence in long double (64-bit
// significand, about 1e-18 relative after the recurrence): nodes within 1 ulp; weights
// within 1 ulp (log-weights: 1 ulp or 4e-17 absolute, for log-weights near 0).
TEST(QuadGaussTables, AllRulesAgainstLongDoubleNewton) {
    for (int kind = 1; kind <= 3; ++kind) {
        for (int n = 2; n <= 100; ++n) {
            QVADDQuadRule r = cleared();
            r.n = n;
            ASSERT_EQ(kSetUps[kind](&r), 0);
            const int s = stored(kind, n);
            for (int i = 0; i < s; ++i) {
                long double x, w;
                referenceNode(kind, n, r.nodes[i], &x, &w);
                // The difference is formed in long double, so it is not itself rounded to double;
                // a node at 0 has to match exactly.
                EXPECT_LE(std::fabs(r.nodes[i] - x), (x == 0 ? 0.0 : ulpOf(x)))
                    << kind << " n=" << n << " i=" << i;
                // Newton starts from the stored value, so a duplicated entry would pass the node
                // check twice. Strict decrease rules that out, and with the sign checks on the
                // last node it shows that every non-negative root is present once.
                if (i > 0) {
                    EXPECT_LT(r.nodes[i], r.nodes[i - 1]) << kind << " n=" << n;
                }
                const double v = kind == 2 ? r.weights[i] : r.logWeights[i];
                // The floor takes over when |log w| is below 0.25: at 0.1669 one ulp is 2.8e-17,
                // less than 4e-17, while at 0.3 it is 5.6e-17 and the ulp decides.
                const double tol = kind == 2 ? ulpOf(w) : std::fmax(ulpOf(w), 4e-17);
                EXPECT_LE(std::fabs(v - w), tol) << kind << " n=" << n << " i=" << i;
            }
            if (kind != 1 && (n & 1) == 1) {
                EXPECT_EQ(r.nodes[s - 1], 0.0) << kind << " n=" << n;
            }
            if (kind != 1 && (n & 1) == 0) {
                EXPECT_GT(r.nodes[s - 1], 0.0) << kind << " n=" << n;
            }
        }
    }
}

namespace {

// values[k] = c_k x^k for k = 0 .. m-1, c_k normalising the exact integral to 1 (or 0)
struct Monomials {
    int kind;
    // Kept as logarithms because the factors themselves can underflow: for Laguerre at k = 199,
    // 1/k! is about 1e-373.
    std::vector<double> logc;
};

// x^k c_k without overflow of x^k or underflow of c_k
double term(double x, int k, double logc) {
    // Handled apart because log(0) is minus infinity and 0 times it is NaN; here 0^0 counts as 1
    // and higher powers vanish.
    if (x == 0) return k == 0 ? std::exp(logc) : 0.0;
    const double v = std::exp(k * std::log(std::fabs(x)) + logc);
    // The logarithm was taken of |x|, so the sign of an odd power has to be put back.
    return (x < 0 && (k & 1)) ? -v : v;
}

// Integrand callback: it reads the abscissa from r->x and its own state from r->data, fills the m
// entries of r->values, and returns 0 so that the driver carries on.
int32_t monomials(QVADDQuadRule *r) {
    const auto *d = static_cast<const Monomials *>(r->data);
    for (int k = 0; k < r->m; ++k) r->values[k] = term(r->x, k, d->logc[k]);
    return 0;
}

} // namespace

// Weight sums (sqrt(pi), 2, 1) and exactness on every monomial of degree up to 2n - 1 for
// every n, through the driver's vector form. The tolerance is the rounding of the sum
// (n terms), of x^k (k relative errors of x) and, for Hermite and Laguerre, of the weight
// exp(log w) (|log w| half-ulps), each weighted by the size of its term.
TEST(QuadIntegrate, ExactOnPolynomialsForEveryRule) {
    for (int kind = 1; kind <= 3; ++kind) {
        for (int n = 2; n <= 100; ++n) {
            // Degrees 0 to 2n - 1 are the full range in which an n-point Gauss rule is exact, so n
            // = 100 tests 200 monomials in a single driver call.
            const int m = 2 * n;
            Monomials d{kind, std::vector<double>(m)};
            std::vector<double> exact(m);
            for (int k = 0; k < m; ++k) {
                // The integral of x^k exp(-x) over [0, inf) is k!, so dividing by Gamma(k + 1)
                // makes each exact value 1.
                if (kind == 1) {
                    d.logc[k] = -std::lgamma(k + 1.0);
                    exact[k] = 1.0;
                } else if (kind == 2) {
                    d.logc[k] = 0.0;
                    exact[k] = (k & 1) ? 0.0 : 2.0 / (k + 1);
                } else {
                    // For even k the integral of x^k exp(-x^2) over the real line is Gamma((k + 1)
                    // / 2); odd powers cancel by symmetry.
                    d.logc[k] = -std::lgamma((k + 1) * 0.5);
                    exact[k] = (k & 1) ? 0.0 : 1.0;
                }
            }
            // Results start at -1, so a driver that added to the old contents instead of clearing
            // them would be off by 1.
            std::vector<double> result(m, -1.0), values(m);
            QVADDQuadRule r = cleared();
            r.kind = kind;
            r.n = n;
            r.m = m;
            // These limits give midpoint 0 and half-length 1, so the Legendre nodes and weights
            // are used unscaled and the bound below can take them straight from the rule.
            r.a = -1.0;
            r.b = 1.0;
            r.result = result.data();
            r.values = values.data();
            r.integrand = &monomials;
            r.data = &d;
            ASSERT_EQ(quadIntegrate(&r), 0);
            // magnitude of the terms, with their relative error allowances
            const int s = stored(kind, n);
            for (int k = 0; k < m; ++k) {
                double bound = 0.0;
                for (int i = 0; i < s; ++i) {
                    const double t = std::fabs(r.weights[i] * term(r.nodes[i], k, d.logc[k]));
                    const double lw = kind == 2 ? 0.0 : std::fabs(r.logWeights[i]);
                    // A stored node other than 0 in a symmetric rule stands for two terms, hence
                    // the factor 2. The 1e-300 keeps the logarithm finite at node 0.
                    bound += (kind == 1 || r.nodes[i] == 0 ? 1 : 2) * t *
                             (lw + k * (std::fabs(std::log(std::fabs(r.nodes[i]) + 1e-300)) + 1) +
                              n + 4) *
                             1.2e-16;
                }
                // the normalising factor c_k = exp(-log Gamma(.)) carries |log c_k| half-ulps itself
                bound += std::fabs(exact[k]) * (std::fabs(d.logc[k]) + 1.0) * 2.3e-16;
                EXPECT_LE(std::fabs(result[k] - exact[k]), bound + 1e-300)
                    << "kind " << kind << " n=" << n << " k=" << k;
            }
            // Entry 0 was normalised by 1 / Gamma(1/2) for Hermite; multiplying it back recovers
            // the plain weight sum sqrt(pi).
            const double sum0 = kind == 3 ? result[0] * std::exp(std::lgamma(0.5)) : result[0];
            const double target = kind == 1 ? 1.0 : (kind == 2 ? 2.0 : std::sqrt(qv::kPi));
            EXPECT_NEAR(sum0, target, target * (n + 200) * 2.3e-16) << kind << " n=" << n;
        }
    }
}

namespace {

// State for the recording integrand. failOn is a call number counted from 1, with 0 for no
// failure; a null f means the constant 1, so the integral is then the weight sum.
struct Recorder {
    std::vector<double> xs;
    int failOn = 0;
    int32_t failStatus = 0;
    double (*f)(double) = nullptr;
};

int32_t recording(QVADDQuadRule *r) {
    auto *d = static_cast<Recorder *>(r->data);
    // Recorded before the failure test, so xs.size() is the number of the current call and
    // includes the one that fails.
    d->xs.push_back(r->x);
    if (d->failOn != 0 && static_cast<int>(d->xs.size()) == d->failOn) return d->failStatus;
    r->values[0] = d->f != nullptr ? d->f(r->x) : 1.0;
    return 0;
}

// The status 99 would come back through the driver if this were called, so an expected status
// other than 99 shows that it was not.
int32_t unusedIntegrand(QVADDQuadRule *) { return 99; }

} // namespace

TEST(QuadIntegrate, LegendreCallOrderAndResult) {
    Recorder d;
    d.f = [](double x) { return x * x; };
    double res = -1, val = 0;
    QVADDQuadRule r = cleared();
    r.kind = 2;
    r.n = 3;
    r.m = 1;
    r.a = 0.0;
    r.b = 2.0;
    r.result = &res;
    r.values = &val;
    r.integrand = &recording;
    r.data = &d;
    ASSERT_EQ(quadIntegrate(&r), 0);
    ASSERT_EQ(d.xs.size(), 3u);
    // Midpoint and half-length are both 1 here. The order is plus side, mirror, then the centre
    // node once at the end.
    EXPECT_EQ(d.xs[0], 0.7745966692414834 * 1.0 + 1.0);
    EXPECT_EQ(d.xs[1], 1.0 - 0.7745966692414834 * 1.0);
    EXPECT_EQ(d.xs[2], 1.0);
    // x^2 integrates to 8/3 over [0, 2], and three points are exact up to degree 5, so just
    // rounding is allowed for.
    EXPECT_NEAR(res, 8.0 / 3.0, 4 * 2.2e-16 * 8.0 / 3.0);

    // even n, the plus side of each stored node before its mirror, largest node first
    Recorder e;
    // Recorder e has no f, so the integrand is 1 and the result is the interval length 2.
    r.n = 4;
    r.a = -1;
    r.b = 1;
    r.data = &e;
    ASSERT_EQ(quadIntegrate(&r), 0);
    ASSERT_EQ(e.xs.size(), 4u);
    EXPECT_GT(e.xs[0], 0.0);
    // Exact negation holds because the midpoint is 0.
    EXPECT_EQ(e.xs[1], -e.xs[0]);
    EXPECT_GT(e.xs[0], e.xs[2]);
    EXPECT_EQ(e.xs[3], -e.xs[2]);
    EXPECT_NEAR(res, 2.0, 4.4e-16);
}

TEST(QuadIntegrate, HermiteAndLaguerreSmallRules) {
    Recorder d;
    double res = -1, val = 0;
    QVADDQuadRule r = cleared();
    r.kind = 3;
    r.n = 2;
    r.m = 1;
    r.result = &res;
    r.values = &val;
    r.integrand = &recording;
    r.data = &d;
    ASSERT_EQ(quadIntegrate(&r), 0);
    ASSERT_EQ(d.xs.size(), 2u);
    EXPECT_EQ(d.xs[0], 0.7071067811865476);
    EXPECT_EQ(d.xs[1], -0.7071067811865476);
    EXPECT_NEAR(res, std::sqrt(qv::kPi), 4 * 2.2e-16 * 1.78);

    // centre moves the abscissas
    Recorder h;
    r.data = &h;
    r.centre = 5.0;
    r.n = 3;
    ASSERT_EQ(quadIntegrate(&r), 0);
    ASSERT_EQ(h.xs.size(), 3u);
    EXPECT_EQ(h.xs[0], 5.0 + 1.224744871391589);
    EXPECT_EQ(h.xs[1], 5.0 - 1.224744871391589);
    EXPECT_EQ(h.xs[2], 5.0);

    struct Case {
        double shift;
        double (*f)(double);
    };
    // Both cases integrate to 1: the abscissa is x = t - shift for node t, so with shift 1 the
    // function x + 1 gives back t, and t exp(-t) integrates to 1 over [0, inf).
    const Case cases[] = {{0.0, [](double x) { return x; }},
                          {1.0, [](double x) { return x + 1.0; }}};
    for (const Case &c : cases) {
        Recorder g;
        g.f = c.f;
        QVADDQuadRule q = cleared();
        q.kind = 1;
        q.n = 5;
        q.m = 1;
        q.shift = c.shift;
        q.result = &res;
        q.values = &val;
        q.integrand = &recording;
        q.data = &g;
        ASSERT_EQ(quadIntegrate(&q), 0);
        ASSERT_EQ(g.xs.size(), 5u);
        EXPECT_EQ(g.xs[0], q.nodes[0] - c.shift);
        EXPECT_NEAR(res, 1.0, 8 * 2.2e-16) << c.shift;
    }
}

TEST(QuadIntegrate, StatusCodes) {
    double res = 5.0, val = 0, lv = 0;
    struct Case {
        const char *what;
        int32_t kind, n;
        bool plain, logForm, values, logValues, result;
        int32_t status;
    };
    // The first row also has a bad kind yet expects -1000, which fixes the order: the integrand
    // and value-vector pairing is checked before the kind.
    const Case cases[] = {
        {"both integrands, bad kind", 9, 3, true, true, true, false, true, -1000},
        {"both value vectors", 2, 3, true, false, true, true, true, -1000},
        {"plain integrand with log values", 2, 3, true, false, false, true, true, -1001},
        {"log integrand with plain values", 2, 3, false, true, true, false, true, -1001},
        {"kind 4", 4, 3, true, false, true, false, true, 1},
        {"kind 0", 0, 3, true, false, true, false, true, 1},
        {"n 101", 2, 101, true, false, true, false, true, 2},
        {"n 1 Hermite", 3, 1, true, false, true, false, true, 2},
        {"result null", 2, 3, true, false, true, false, false, 0},
        {"no integrand", 2, 3, false, false, true, false, true, 0},
        {"log form only", 1, 3, false, true, false, true, true, 0},
    };
    for (const Case &c : cases) {
        Recorder d;
        QVADDQuadRule r = cleared();
        r.kind = c.kind;
        r.n = c.n;
        r.m = 1;
        r.integrand = c.plain ? &recording : nullptr;
        r.logIntegrand = c.logForm ? &unusedIntegrand : nullptr;
        r.values = c.values ? &val : nullptr;
        r.logValues = c.logValues ? &lv : nullptr;
        r.result = c.result ? &res : nullptr;
        r.data = &d;
        res = 5.0;
        EXPECT_EQ(quadIntegrate(&r), c.status) << c.what;
        EXPECT_TRUE(d.xs.empty()) << c.what;
        EXPECT_EQ(res, 5.0) << c.what; // result untouched when nothing is computed
        if (c.status == 2) {
            EXPECT_EQ(r.nodes, nullptr) << c.what;
        }
    }
    // m < 1: nothing computed
    Recorder d;
    QVADDQuadRule r = cleared();
    r.kind = 2;
    r.n = 10;
    r.m = 0;
    r.integrand = &recording;
    r.values = &val;
    r.result = &res;
    r.data = &d;
    EXPECT_EQ(quadIntegrate(&r), 0);
    EXPECT_TRUE(d.xs.empty());
}

TEST(QuadIntegrate, IntegrandFailureStopsAtOnce) {
    for (int32_t kind = 1; kind <= 3; ++kind) {
        Recorder d;
        d.failOn = 3;
        d.failStatus = 7;
        double res = -1, val = 0;
        QVADDQuadRule r = cleared();
        r.kind = kind;
        r.n = 10;
        r.m = 1;
        // The half-length is 2, so a Legendre partial sum that had already been scaled would show
        // up as 4 * w0 instead of 2 * w0.
        r.a = 0;
        r.b = 4;
        r.result = &res;
        r.values = &val;
        r.integrand = &recording;
        r.data = &d;
        EXPECT_EQ(quadIntegrate(&r), 7) << kind;
        EXPECT_EQ(d.xs.size(), 3u) << kind;
        // the two completed calls are in the partial sum (Legendre: not yet times h)
        const double w0 = r.weights[0];
        // Two completed calls cover two separate nodes for Laguerre, but one mirrored pair sharing
        // a weight for the symmetric rules; the integrand is 1, so the weights alone make up the
        // sum.
        const double expect = kind == 1 ? w0 + r.weights[1] : 2 * w0;
        EXPECT_NEAR(res, expect, 4e-16 * expect) << kind;
    }
}

} // namespace test_gauss
