// Robustness of the special functions and quadrature (qvsf.h, qvquad.h): hostile arguments
// from the fixed-seed generator, every call under the watchdog and a time bound; success
// implies finite results in range, failures give the documented value, and the identities
// hold: lower + upper = 1, the log form is the log of the plain form, quantiles are monotone
// in the probability. The generators reach shapes down to the smallest subnormal, probabilities
// next to the probit's ends, first steps far from the mass and tolerances below the attainable.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "qvsf.h"
#include "robust.h"

namespace test_specfun {

using namespace qvrobust;

namespace {

// A shape or point: specials, the whole positive range, or the range the functions are used in.
double shapeLike(Gen &g) {
    if (g.chance(0.15)) return g.special();
    if (g.chance(0.5)) return g.logUniformPositive();
    return g.logUniformPositive(-40.0, 100.0);
}

// Log tails close to each other, relative to the larger magnitude.
bool logNear(double a, double b, double rel) {
    if (a == b) return true;
    return std::fabs(a - b) <= rel * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

// The case text with the name of the check.
template <class C> auto tag(const char *name, C &ctx) {
    return [name, &ctx] { return std::string(name) + ": " + ctx(); };
}

} // namespace

TEST(RobustSpecfun, ElementaryAndNormal) {
    Gen g(2401);
    Tally t("elementary and normal");
    for (int64_t i = 0; i < cases(40000); ++i) {
        const double x = g.any(), y = g.any();
        auto ctx = [&] { return describe(x, y); };
        const bool nan = std::isnan(x) || std::isnan(y);
        const double e = t.call([&] { return sfExp(x); }, ctx);
        t.check(std::isnan(x) ? std::isnan(e) : e >= 0.0, tag("sfExp", ctx));
        uint32_t st = 9;
        const double p = t.call([&] { return sfPowChecked(x, y, &st); }, ctx);
        t.check(st <= 3 && (st == 0 || qvIsMissing(p) != 0), tag("sfPowChecked status", ctx));
        t.check(st != 0 || nan || !std::isnan(p), tag("sfPowChecked value", ctx));
        const double l1 = t.call([&] { return sfLog1p(x); }, ctx);
        t.check(!(x > -1.0 && x <= DBL_MAX) || std::isfinite(l1), tag("sfLog1p", ctx));
        const double em = t.call([&] { return sfExpm1(x); }, ctx);
        t.check(std::isnan(x) || em >= -1.0, tag("sfExpm1", ctx));
        const double lae = t.call([&] { return sfLogAddExp(x, y); }, ctx);
        t.check(nan || !std::isnan(lae) || (std::isinf(x) && std::isinf(y) && x != y),
                tag("sfLogAddExp", ctx));
        double ratio = 0;
        const int32_t ms = t.call([&] { return sfMillsRatio(x, &ratio); }, ctx);
        t.check(ms != 0 || std::isnan(x) || ratio >= 0.0, tag("sfMillsRatio", ctx));
        const double pn = t.call([&] { return sfProbNorm(x); }, ctx);
        t.check(std::isnan(x) || isProbability(pn), tag("sfProbNorm", ctx));
        double lo = 1, up = 1, ld = 1;
        const int32_t ls = t.call([&] { return sfLogProbNorm(x, &lo, &up, &ld); }, ctx);
        if (ls == 0 && !std::isnan(x)) {
            t.check(isLogProbability(lo) && isLogProbability(up), tag("sfLogProbNorm range", ctx));
            // the log form is the log of the plain form where the plain form is a normal number
            if (pn > 1e-300)
                t.check(logNear(lo, std::log(pn), 1e-13), tag("sfLogProbNorm log form", ctx));
        }
        const double q = g.probability();
        const double z = t.call([&] { return sfProbit(q); }, [&] { return describe(q); });
        t.check(!(q >= 0.0 && q <= 1.0) || (z >= -38.5 && z <= 8.3),
                [&] { return "sfProbit: " + describe(q, z); });
    }
}

TEST(RobustSpecfun, GammaFamily) {
    Gen g(2402);
    Tally t("gamma family");
    for (int64_t i = 0; i < cases(40000); ++i) {
        const double x = g.chance(0.7) ? g.any() : -std::floor(g.uniform(0, 200)) + g.any() * 1e-3;
        auto ctx = [&] { return describe(x); };
        if (std::isnan(x)) continue; // NaN in, NaN or a failure out: nothing to hold them to
        double v = 0;
        const int32_t st = t.call([&] { return sfGamma(x, &v); }, ctx);
        t.check(st == 0 ? std::isfinite(v) : qvIsMissing(v) != 0, tag("sfGamma", ctx));
        const double lg = t.call([&] { return sfLogGamma(x); }, ctx);
        t.check(!std::isnan(lg), tag("sfLogGamma", ctx));
        const int32_t ds = t.call([&] { return sfDigamma(x, &v); }, ctx);
        t.check(ds == 0 ? !std::isnan(v) : qvIsMissing(v) != 0, tag("sfDigamma", ctx));
        uint32_t flag = 0;
        const double tg = t.call([&] { return sfTrigamma(x, &flag); }, ctx);
        t.check(flag == 1 || !std::isnan(tg), tag("sfTrigamma", ctx));
        const double y = g.anyPositive();
        double dd = 0;
        const int32_t dst = t.call([&] { return sfDigammaDiff(x, y, &dd); }, ctx);
        t.check(dst != 0 || std::isnan(y) || !std::isnan(dd),
                [&] { return "sfDigammaDiff: " + describe(x, y); });
        const double lb = t.call([&] { return sfLogBeta(x, y); }, ctx);
        t.check(!(x > 0 && y > 0 && x <= DBL_MAX && y <= DBL_MAX) || !std::isnan(lb),
                [&] { return "sfLogBeta: " + describe(x, y); });
        double ans[4] = {0, 0, 0, 0};
        int32_t nz = 0, ierr = 0;
        const int32_t n = static_cast<int32_t>(g.integer(-1, 5)),
                      m = static_cast<int32_t>(g.integer(0, 4));
        t.call([&] { sfPolygamma(x, n, 1, m, ans, &nz, &ierr); }, ctx);
        if (ierr == 0 && m >= 1)
            for (int32_t k = 0; k < m; ++k)
                t.check(!std::isnan(ans[k]) || qvIsMissing(ans[k]) != 0,
                        [&] { return "sfPolygamma: " + describe(x, n, m, k); });
    }
}

// P + Q = 1 and both in [0, 1]; the log form of the request is the log of the plain ratio;
// failures of the ratio write -2, -2, 0; the chi-square upper tail is the ratio's or missing.
TEST(RobustSpecfun, IncompleteGammaAndItsLogForm) {
    Gen g(2403);
    Tally t("incomplete gamma", 1.0);
    for (int64_t i = 0; i < cases(20000); ++i) {
        const double a = shapeLike(g);
        const double x = g.chance(0.3) ? a * g.uniform(0.5, 1.5) : shapeLike(g);
        auto ctx = [&] { return describe(x, a); };
        double lo = 7, up = 7, d = 7;
        const int32_t st = t.call([&] { return sfIncGamma(x, a, &lo, &up, &d); }, ctx);
        if (st == 0) {
            // (the density may exceed DBL_MAX near x = 0 for a < 1: inf is its value)
            t.check(isProbability(lo) && isProbability(up) && std::fabs(lo + up - 1.0) <= 3e-16 &&
                        d >= 0.0,
                    tag("sfIncGamma", ctx));
        } else {
            t.check(lo == -2.0 && up == -2.0 && d == 0.0, tag("sfIncGamma failure", ctx));
        }
        const double cq = t.call([&] { return sfChiSqUpperProb(2 * x, 2 * a); }, ctx);
        t.check(isProbability(cq) || qvIsMissing(cq) != 0, tag("sfChiSqUpperProb", ctx));
        QVADDGammaReq r{};
        r.flags = QVADD_GAMMA_PROBS | QVADD_GAMMA_DENSITY;
        r.x = x;
        r.shape = a;
        r.tolerance = 1e-14;
        const int32_t gs = t.call([&] { return sfGammaDist(&r); }, ctx);
        if (gs != 0) continue;
        // the log density at x = 0 is the missing value unless a = 1
        t.check(isLogProbability(r.logLower) && isLogProbability(r.logUpper) &&
                    (!std::isnan(r.logDensity) || (x == 0.0 && qvIsMissing(r.logDensity) != 0)),
                tag("sfGammaDist", ctx));
        if (st == 0) {
            // the smaller tails agree to 1e-11 relative, plus the 2^-52 / tail that forming a
            // tail as 1 minus the other costs either of them
            const bool lowerSmaller = lo <= up;
            const double plain = lowerSmaller ? lo : up;
            const double logForm = lowerSmaller ? r.logLower : r.logUpper;
            if (plain > 1e-300)
                t.check(std::fabs(logForm - std::log(plain)) <=
                            1e-11 * std::fmax(1.0, std::fabs(logForm)) + 0x1p-52 / plain,
                        tag("log form", ctx));
        }
        QVADDGammaReq l{};
        l.x = x;
        l.shape = a;
        l.tolerance = 1e-14;
        const int32_t lst = t.call([&] { return sfGammaLogProb(&l); }, ctx);
        t.check(lst != 0 || (isLogProbability(l.logLower) && isLogProbability(l.logUpper)),
                tag("sfGammaLogProb", ctx));
        t.check(qvBitsOf(l.shape) == qvBitsOf(a), tag("sfGammaLogProb shape", ctx));
    }
}

// Quantiles: in range and monotone in the probability; the chi-square quantile is every p's
// in (0, 1 - 1e-13) and df in (0, 1e14) whose answer is a normal number.
TEST(RobustSpecfun, QuantilesAreMonotone) {
    Gen g(2404);
    Tally t("quantiles", 2.0);
    for (int64_t i = 0; i < cases(3000); ++i) {
        const double a = g.chance(0.1) ? g.special() : g.logUniformPositive(-20.0, 95.0);
        double p1 = g.probability(), p2 = g.probability();
        if (p1 > p2) std::swap(p1, p2);
        auto ctx = [&] { return describe(a, p1, p2); };
        QVADDGammaReq u1{}, u2{};
        u1.flags = u2.flags = QVADD_GAMMA_QUANTILE_UPPER;
        u1.shape = u2.shape = a;
        u1.probUpper = p1;
        u2.probUpper = p2;
        const int32_t s1 = t.call([&] { return sfGammaDist(&u1); }, ctx);
        const int32_t s2 = t.call([&] { return sfGammaDist(&u2); }, ctx);
        successInRange(t, s1 == 0, u1.x, DBL_MIN, DBL_MAX, ctx);
        failureMissing(t, s1 == 0, u1.x, ctx);
        if (s1 == 0 && s2 == 0) t.check(u1.x >= u2.x, tag("upper quantile order", ctx));
        QVADDGammaReq l1{}, l2{};
        l1.flags = l2.flags = QVADD_GAMMA_QUANTILE_LOWER;
        l1.shape = l2.shape = a;
        l1.probLower = p1;
        l2.probLower = p2;
        const int32_t t1 = t.call([&] { return sfGammaDist(&l1); }, ctx);
        const int32_t t2 = t.call([&] { return sfGammaDist(&l2); }, ctx);
        successInRange(t, t1 == 0, l1.x, 0.0, DBL_MAX, ctx);
        if (t1 == 0 && t2 == 0) t.check(l1.x <= l2.x, tag("lower quantile order", ctx));
        const double df = 2 * a;
        double c1 = -1, c2 = -1;
        const int32_t q1 = t.call([&] { return sfChiSqQuantile(p1, df, &c1); }, ctx);
        const int32_t q2 = t.call([&] { return sfChiSqQuantile(p2, df, &c2); }, ctx);
        successInRange(t, q1 == 0, c1, 0.0, DBL_MAX, ctx);
        t.check(q1 == 0 || c1 == -1.0, ctx); // untouched on failure
        // the Newton passes stop at 1e-7 q in P: the order of close probabilities is kept to that
        if (q1 == 0 && q2 == 0) t.check(c1 <= c2 * (1 + 1e-9), tag("chi-square order", ctx));
        // valid input is answered wherever the gamma driver has the quantile (a normal number)
        const bool valid = p1 > 0.0 && p1 < 0.9999999999999 && df > 0.0 && df < 1e14;
        if (valid) {
            QVADDGammaReq d{};
            d.shape = a;
            d.flags = p1 < 0.5 ? QVADD_GAMMA_QUANTILE_LOWER : QVADD_GAMMA_QUANTILE_UPPER;
            d.probLower = p1;
            d.probUpper = 1.0 - p1;
            const int32_t ds = t.call([&] { return sfGammaDist(&d); }, ctx);
            if (ds == 0 && d.x >= DBL_MIN && d.x < DBL_MAX / 2)
                t.check(q1 == 0, tag("chi-square answered", ctx));
        }
    }
}

// Non-central chi-square: P + Q = 1 in [0, 1] on success, ncp = 0 gives the central tails, and
// the work stays bounded (time) at any non-centrality.
TEST(RobustSpecfun, NoncentralChiSquare) {
    Gen g(2405);
    Tally t("non-central chi-square", 2.0);
    for (int64_t i = 0; i < cases(6000); ++i) {
        const double df = shapeLike(g), ncp = g.chance(0.1) ? 0.0 : shapeLike(g);
        const double x = g.chance(0.3) ? (df + ncp) * g.uniform(0.5, 1.5) : shapeLike(g);
        auto ctx = [&] { return describe(x, df, ncp); };
        double lo = 7, up = 7;
        const int32_t st = t.call([&] { return sfNoncentralChiSqProb(x, df, ncp, &lo, &up); }, ctx);
        if (st == 0)
            t.check(isProbability(lo) && isProbability(up) && lo + up == 1.0, tag("range", ctx));
        if (st == 0 && ncp == 0.0 && !std::isinf(x) && !std::isinf(df)) {
            const double q = sfChiSqUpperProb(x, df);
            t.check(q == up, tag("central", ctx));
        }
    }
}

// Subnormal df (halves that round, tails of a few subnormal steps): the upper tail is a
// probability, falls with x, rises with df, is not 0 below x = 0.5 (it is at least 0.52 df
// there), and is df/2^-990 times the tail at df 2^-990 (the ratio's own path where that tail is
// normal and x is not subnormal) to within one subnormal step and 1e-13 relative.
TEST(RobustSpecfun, ChiSquareAtSubnormalDf) {
    Gen g(2411);
    Tally t("chi-square subnormal df");
    const double ref = 0x1p-990;
    for (int64_t i = 0; i < cases(5000); ++i) {
        const double df = g.logUniformPositive(-1074.0, -1021.0);
        const double x = g.logUniformPositive(-1074.0, 8.0);
        auto ctx = [&] { return describe(x, df); };
        const double q = t.call([&] { return sfChiSqUpperProb(x, df); }, ctx);
        t.check(isProbability(q), tag("a probability", ctx));
        if (!isProbability(q)) continue;
        t.check(sfChiSqUpperProb(2.0 * x, df) <= q, tag("falls with x", ctx));
        if (df < 0x1p-1022) t.check(sfChiSqUpperProb(x, 2.0 * df) >= q, tag("rises with df", ctx));
        if (x <= 0.5) t.check(q > 0.0, tag("not 0 below x = 0.5", ctx));
        // (a subnormal x has its half rounded on the ratio's path: no reference there)
        const double atRef = sfChiSqUpperProb(x, ref);
        if (atRef < DBL_MIN || x < 2.0 * DBL_MIN) continue;
        // (a subnormal probability is formed on the subnormal grid: each product that lands
        // there rounds to a multiple of 2^-1074, so a few steps of it are its rounding)
        const double scaled = atRef * (df / ref);
        t.check(std::fabs(q - scaled) <= 8.0 * 0x1p-1074 + 1e-13 * scaled,
                tag("scales with df", ctx));
    }
}

TEST(RobustSpecfun, IncompleteBetaAndF) {
    Gen g(2406);
    Tally t("incomplete beta");
    for (int64_t i = 0; i < cases(20000); ++i) {
        const double x = g.chance(0.8) ? g.probability() : g.any();
        const double a = shapeLike(g), b = shapeLike(g);
        auto ctx = [&] { return describe(x, a, b); };
        double r = 7, d = 7;
        const int32_t st = t.call([&] { return sfIncBeta(x, a, b, &r, &d); }, ctx);
        // (the density may exceed DBL_MAX near an end for a shape below 1: inf is its value)
        if (st == 0) t.check(isProbability(r) && d >= 0.0, tag("sfIncBeta", ctx));
        if (st == -1) t.check(r == -1.0 && d == 0.0, tag("sfIncBeta failure", ctx));
        const double f = t.call([&] { return sfFUpperProb(x * 1e3, a, b); }, ctx);
        t.check(isProbability(f) || f == -1.0 || f == -2.0, tag("sfFUpperProb", ctx));
    }
}

namespace {

// Integrand of the quadrature cases: a double-exponential bump at c of width s.
struct Data {
    double c, s;
};
double bump(double x, void *u) {
    const auto *d = static_cast<const Data *>(u);
    return std::exp(-std::fabs(x - d->c) / (d->s > 0 ? d->s : 1.0));
}

} // namespace

// The integrators with hostile requests: success implies a finite result.
TEST(RobustSpecfun, Quadrature) {
    Gen g(2407);
    Tally t("quadrature", 2.0);
    for (int64_t i = 0; i < cases(1500); ++i) {
        Data dat{g.any(), g.anyPositive()};
        QVADDSeriesSum s{};
        s.mode = static_cast<uint32_t>(g.integer(1, 4));
        s.lower = g.chance(0.5) ? 0.0 : g.any();
        s.upper = g.chance(0.5) ? s.lower + g.anyPositive() : g.any();
        s.first = g.any();
        s.scale = g.any();
        s.tolerance = g.chance(0.5) ? 1e-10 : g.any();
        s.countLimit = g.chance(0.8) ? 20000 : g.badSize();
        s.termLimit = g.chance(0.8) ? 0 : g.badSize();
        s.userData = &dat;
        s.term = [](double x, void *u, double *v) -> uint32_t {
            *v = bump(x, u);
            return 0;
        };
        double res = 42;
        auto ctx = [&] {
            return describe(s.mode, s.lower, s.upper, s.first, s.scale, s.tolerance, s.countLimit,
                            s.termLimit, dat.c, dat.s);
        };
        const uint32_t st = t.call([&] { return sfSeriesSum(&s, &res); }, ctx);
        t.check(st == 0 ? std::isfinite(res) : res == 42.0, ctx);

        QVADDTrapezoidReq q{};
        q.kind = static_cast<int32_t>(g.integer(0, 4));
        q.lower = g.any();
        q.upper = g.any();
        q.centre = g.any();
        q.step0 = g.chance(0.5) ? 0.5 : g.any();
        q.tolerance = g.chance(0.5) ? 1e-10 : g.any();
        q.maxHalvings = static_cast<int32_t>(g.integer(-1, 20));
        q.rule = static_cast<int32_t>(g.integer(0, 1));
        q.userData = &dat;
        q.integrand = [](double x, void *u, double *v) -> int32_t {
            *v = bump(x, u);
            return 0;
        };
        double tr = 42;
        auto qctx = [&] {
            return describe(q.kind, q.lower, q.upper, q.centre, q.step0, q.tolerance,
                            q.maxHalvings);
        };
        const int32_t qs = t.call([&] { return quadTrapezoid(&q, &tr); }, qctx);
        t.check(qs == 0 ? std::isfinite(tr) : tr == 42.0, qctx);

        QVADDQuadRule rule{};
        rule.kind = static_cast<int32_t>(g.integer(0, 4));
        rule.n = g.chance(0.7) ? static_cast<int32_t>(g.integer(2, 100)) : g.badSize();
        const int32_t set = t.call(
            [&] {
                return rule.kind == 1   ? quadGaussLaguerre(&rule)
                       : rule.kind == 2 ? quadGaussLegendre(&rule)
                                        : quadGaussHermite(&rule);
            },
            [&] { return describe(rule.kind, rule.n); });
        t.check(set == 0 || set == 2, [&] { return describe(rule.kind, rule.n); });
    }
}

namespace {

// Shapes at the bottom of the range: the smallest subnormal, subnormals, the smallest normals.
double tinyShape(Gen &g) {
    switch (g.next() % 6) {
    case 0: return std::numeric_limits<double>::denorm_min();
    case 1: return DBL_MIN;
    case 2: return g.logUniformPositive(-1074.0, -1022.0);
    case 3: return g.logUniformPositive(-1022.0, -996.0);
    default: return g.logUniformPositive(-1074.0, -67.0);
    }
}

// log Q(a, x) for 0 < a < 1 and x >= 0.25 by Legendre's continued fraction of Gamma(a, x)
// (modified Lentz) in long double: log Q = log a + a log x - x + log F - log Gamma(1 + a), with
// no difference of near-equal terms (the series of the routine under test subtracts two).
long double logUpperByFraction(double a, double x) {
    const long double A = a, X = x, tiny = 1e-4000L;
    long double b = X + 1.0L - A, c = 1.0L / tiny, d = 1.0L / b, h = d;
    for (int i = 1; i < 100000; ++i) {
        const long double an = -i * (i - A);
        b += 2.0L;
        d = an * d + b;
        if (fabsl(d) < tiny) d = tiny;
        c = b + an / c;
        if (fabsl(c) < tiny) c = tiny;
        d = 1.0L / d;
        const long double del = d * c;
        h *= del;
        if (fabsl(del - 1.0L) < 1e-19L) break;
    }
    return logl(A) + A * logl(X) - X + logl(h) - lgammal(1.0L + A);
}

} // namespace

// Shapes down to the smallest subnormal: the log gamma density is -log x - x + log a there
// (log Gamma(a) = -log a - 0.577 a), its limit at x = 0 and -0; the incomplete beta ratio with
// both shapes tiny is b/(a + b) and the mirror I_(1-x)(b, a) the rest, and the mirror holds
// with one shape tiny.
TEST(RobustSpecfun, ShapesDownToTheSmallestSubnormal) {
    Gen g(2408);
    Tally t("subnormal shapes");
    for (int64_t i = 0; i < cases(20000); ++i) {
        const double a = g.chance(0.8) ? tinyShape(g) : shapeLike(g);
        const double x =
            g.chance(0.1) ? (g.chance(0.5) ? 0.0 : -0.0) : g.logUniformPositive(-60.0, 12.0);
        auto ctx = [&] { return describe(x, a); };
        double v = 7;
        const int32_t st = t.call([&] { return sfLogGammaDensity(x, a, &v); }, ctx);
        if (a > 0.0 && a <= DBL_MAX) {
            t.check(st == 0, tag("sfLogGammaDensity status", ctx));
            if (x == 0.0) {
                t.check(v == (a > 1.0 ? -HUGE_VAL : (a == 1.0 ? 0.0 : HUGE_VAL)),
                        tag("sfLogGammaDensity at 0", ctx));
                QVADDGammaReq r{};
                r.flags = QVADD_GAMMA_DENSITY;
                r.x = x;
                r.shape = a;
                t.call([&] { return sfGammaDist(&r); }, ctx);
                t.check(r.logDensity == v, tag("sfGammaDist density at 0", ctx));
            } else if (a <= 1e-300) {
                const long double lx = logl(x);
                const long double ref = (static_cast<long double>(a) - 1.0L) * lx - x + logl(a);
                const double scale =
                    std::fabs(static_cast<double>(lx)) + x + std::fabs(std::log(a)) + 1.0;
                t.check(std::fabs(v - static_cast<double>(ref)) <= 4 * DBL_EPSILON * scale,
                        tag("sfLogGammaDensity tiny shape", ctx));
            }
        }
        // the incomplete beta ratio at a point whose complement is exact
        const double xb = static_cast<double>(g.integer(1, (1 << 20) - 1)) * 0x1p-20;
        const double b = g.chance(0.6) ? tinyShape(g) : g.logUniformPositive(-1074.0, 10.0);
        auto bctx = [&] { return describe(xb, a, b); };
        if (!(a > 0.0 && a <= 1024.0)) continue;
        double r = 7, d = 7, m = 7, dm = 7;
        const int32_t s1 = t.call([&] { return sfIncBeta(xb, a, b, &r, &d); }, bctx);
        const int32_t s2 = t.call([&] { return sfIncBeta(1.0 - xb, b, a, &m, &dm); }, bctx);
        t.check(s1 == 0 && s2 == 0, tag("sfIncBeta status", bctx));
        if (s1 != 0 || s2 != 0) continue;
        if (a < 1e-20 && b < 1e-20) {
            const long double ref = static_cast<long double>(b) / (static_cast<long double>(a) + b);
            t.check(std::fabs(r - static_cast<double>(ref)) <= 4 * DBL_EPSILON * ref,
                    tag("sfIncBeta both shapes tiny", bctx));
        }
        t.check(std::fabs(r + m - 1.0) <= 1e-13, tag("sfIncBeta mirror", bctx));
    }
}

// Tiny shapes near and around x = 1, at loose and tight tolerances: log Q against the
// continued fraction in long double, within the tolerance (the upper fraction keeps to it) and
// a few ulps; sfIncGamma's plain Q within its 2^-50 / Q.
TEST(RobustSpecfun, TinyShapeUpperTails) {
    Gen g(2409);
    Tally t("tiny-shape tails");
    const double tols[] = {1e-10, 1e-6, 1e-14, 0.0};
    for (int64_t i = 0; i < cases(4000); ++i) {
        const double a = g.logUniformPositive(std::log2(1.1e-9), -10.0);
        const double x = g.chance(0.5)
                             ? 1.0 + (g.chance(0.5) ? 1 : -1) * g.logUniformPositive(-52, -3)
                             : g.uniform(0.25, 2.0);
        const double tol = tols[g.next() % 4];
        auto ctx = [&] { return describe(x, a, tol); };
        const double ref = static_cast<double>(logUpperByFraction(a, x));
        QVADDGammaReq r{};
        r.flags = QVADD_GAMMA_PROBS;
        r.x = x;
        r.shape = a;
        r.tolerance = tol;
        const int32_t st = t.call([&] { return sfGammaDist(&r); }, ctx);
        t.check(st == 0, tag("sfGammaDist status", ctx));
        const double eff = std::fmax(tol, 8.881784197001256e-16);
        if (st == 0)
            t.check(std::fabs(r.logUpper - ref) <= 1e-13 * std::fabs(ref) + 10 * eff, [&] {
                return "sfGammaDist log upper " + describe(r.logUpper, ref) + ": " + ctx();
            });
        double lo, up, de;
        if (t.call([&] { return sfIncGamma(x, a, &lo, &up, &de); }, ctx) == 0)
            t.check(std::fabs(up / std::exp(ref) - 1.0) <= 1e-14 + 0x1p-50 / up,
                    tag("sfIncGamma upper", ctx));
    }
}

// The probit is monotone, through its ends too: close pairs anywhere (adjacent doubles among
// them) keep their order to the rounding of the rational forms (a few ulps), and nothing lies
// beyond the end values.
TEST(RobustSpecfun, ProbitMonotone) {
    constexpr double kHigh = 7.941345326170997, kLow = -37.64030867301702;
    Gen g(2410);
    Tally t("probit order");
    for (int64_t i = 0; i < cases(20000); ++i) {
        double p1 = g.chance(0.2) ? g.logUniformPositive(-1074.0, -1020.0) : g.probability(0.0);
        if (!(p1 >= 0.0 && p1 <= 1.0)) continue;
        const int64_t k = g.integer(1, 64);
        double p2 = p1;
        for (int64_t j = 0; j < k; ++j) p2 = std::nextafter(p2, 2.0);
        if (p2 > 1.0) p2 = 1.0;
        const double z1 = t.call([&] { return sfProbit(p1); }, [&] { return describe(p1); });
        const double z2 = t.call([&] { return sfProbit(p2); }, [&] { return describe(p2); });
        t.check(z1 >= kLow && z1 <= kHigh && z2 >= kLow && z2 <= kHigh,
                [&] { return "probit beyond its ends: " + describe(p1, z1, p2, z2); });
        t.check(z1 <= z2 + 8 * DBL_EPSILON * std::fabs(z2),
                [&] { return "probit order: " + describe(p1, z1, p2, z2); });
    }
}

// Quadrature that must find the mass: a Gaussian bump far from the centre and first steps far
// larger than its width (the trapezoid over the real line), and damped oscillations over the
// half-line at tolerances at and below the attainable with a count limit of minutes (the
// series sum). Success implies the closed form to the accuracy the request can give.
TEST(RobustSpecfun, QuadratureFindsTheMass) {
    Gen g(2411);
    Tally t("quadrature mass", 2.0);
    for (int64_t i = 0; i < cases(1000); ++i) {
        // trapezoid
        struct Bump {
            double c, s;
        } bump{0.0, g.logUniformPositive(-10.0, 10.0)};
        bump.c = (g.chance(0.5) ? 1 : -1) * bump.s * g.logUniformPositive(-4.0, 5.0);
        QVADDTrapezoidReq q{};
        q.kind = 1;
        q.centre = 0.0;
        q.step0 = bump.s * g.logUniformPositive(-6.0, 40.0);
        const double qtols[] = {1e-10, 1e-6, 1e-14};
        q.tolerance = qtols[g.next() % 3];
        q.maxHalvings = static_cast<int32_t>(g.integer(1, 88));
        q.rule = static_cast<int32_t>(g.integer(0, 1));
        q.userData = &bump;
        q.integrand = [](double x, void *u, double *v) -> int32_t {
            const auto *b = static_cast<const Bump *>(u);
            const double z = (x - b->c) / b->s;
            *v = std::exp(-0.5 * z * z);
            return 0;
        };
        double tr = 42;
        auto qctx = [&] {
            return describe(bump.c, bump.s, q.step0, q.tolerance, q.rule, q.maxHalvings);
        };
        const int32_t qs = t.call([&] { return quadTrapezoid(&q, &tr); }, qctx);
        const double exact = bump.s * std::sqrt(2.0 * 3.141592653589793);
        t.check(qs == 0 ? std::fabs(tr - exact) <= 1e-3 * exact : tr == 42.0,
                [&] { return "quadTrapezoid " + describe(tr, exact) + ": " + qctx(); });

        // series sum: sin(w x + phi) e^(-x / L) over [0, inf)
        struct Wave {
            double w, phi, L;
        } wave{g.logUniformPositive(-3.0, 3.0), g.uniform(0.0, 6.283185307179586),
               g.logUniformPositive(-2.0, 10.0)};
        QVADDSeriesSum s{};
        s.mode = 2;
        s.lower = 0.0;
        s.first = g.logUniformPositive(-4.0, 4.0);
        s.scale = g.logUniformPositive(-4.0, 4.0);
        const double stols[] = {4.9406564584124654e-324, 1e-16, 1e-15, 1e-14, 1e-12, 1e-10, 1e-8};
        s.tolerance = stols[g.next() % 7];
        s.countLimit = 1375673862;
        s.userData = &wave;
        s.term = [](double x, void *u, double *v) -> uint32_t {
            const auto *w = static_cast<const Wave *>(u);
            *v = std::sin(w->w * x + w->phi) * std::exp(-x / w->L);
            return 0;
        };
        double res = 42;
        auto sctx = [&] {
            return describe(wave.w, wave.phi, wave.L, s.first, s.scale, s.tolerance);
        };
        const uint32_t ss = t.call([&] { return sfSeriesSum(&s, &res); }, sctx);
        const double k = 1.0 / wave.L;
        const double I =
            (wave.w * std::cos(wave.phi) + k * std::sin(wave.phi)) / (wave.w * wave.w + k * k);
        // the request's tolerance, or the rounding of the integral of |f| (at most L)
        const double bound =
            10.0 * (std::fmax(s.tolerance, 1e-15) * std::fabs(I) + 1e3 * DBL_EPSILON * wave.L);
        t.check(ss == 0 ? std::fabs(res - I) <= bound : res == 42.0,
                [&] { return "sfSeriesSum " + describe(ss, res, I) + ": " + sctx(); });
    }
}

// Shapes from 1e12 to 1e20 within a few standard deviations of the mode: the log density of
// sfLogGammaDensity against the one sfGammaDist's tail path gives with it (Temme's form, an
// independent computation), both finite; log B(a, b) with both arguments near the top of the
// range finite, negative and symmetric.
TEST(RobustSpecfun, HugeShapesAtTheMode) {
    Gen g(2417);
    Tally t("huge shapes at the mode");
    for (int64_t i = 0; i < cases(5000); ++i) {
        const double a = g.logUniformPositive(39.86, 66.44); // 1e12 .. 1e20
        const double x = a + g.uniform(-8.0, 8.0) * std::sqrt(a);
        auto ctx = [&] { return describe(x, a); };
        double v = 7;
        const int32_t st = t.call([&] { return sfLogGammaDensity(x, a, &v); }, ctx);
        QVADDGammaReq r{};
        r.flags = QVADD_GAMMA_PROBS;
        r.x = x;
        r.shape = a;
        const int32_t sg = t.call([&] { return sfGammaDist(&r); }, ctx);
        t.check(st == 0 && sg == 0 && std::isfinite(v),
                tag("sfLogGammaDensity near the mode", ctx));
        if (st == 0 && sg == 0)
            t.check(std::fabs(v - r.logDensity) <= 1e-9 * (1.0 + std::fabs(v)),
                    tag("sfLogGammaDensity against the tail path", ctx));
        const double p = g.logUniformPositive(996.0, 1023.9),
                     q = g.logUniformPositive(996.0, 1023.9);
        auto bctx = [&] { return describe(p, q); };
        // against Stirling's leading terms in long double, in the ratio R of the smaller to
        // the larger argument (the terms of order 1/q lie far below an ulp)
        const long double P = std::fmax(p, q), Q = std::fmin(p, q), R = Q / P, L1 = log1pl(R);
        const long double ref = Q * (logl(R) - L1) - P * L1 - 0.5L * logl(Q) + 0.5L * L1 +
                                0.5L * logl(2.0L * 3.14159265358979323846L);
        const double lb = sfLogBeta(p, q);
        const bool below = ref < -static_cast<long double>(DBL_MAX);
        t.check(below ? lb == -HUGE_VAL || lb <= -0.999999 * DBL_MAX
                      : std::fabs(static_cast<long double>(lb) - ref) <= 1e-12L * fabsl(ref),
                tag("sfLogBeta at the top", bctx));
        t.check(lb == sfLogBeta(q, p), tag("sfLogBeta symmetric", bctx));
    }
}

// Half-line sums whose first tail interval is 1e6 to 1e12 times the integrand's scale, and
// unextrapolated sums at tolerances down to the smallest subnormal with a count limit near
// 1e9: the integral, or a failure with the result untouched, within the time bound.
TEST(RobustSpecfun, LongFirstIntervalsAndUnextrapolatedTails) {
    Gen g(2419);
    Tally t("long first intervals");
    for (int64_t i = 0; i < cases(300); ++i) {
        struct Decay {
            double L;
            int k;
        } d{g.logUniformPositive(-6.0, 6.0), static_cast<int>(g.integer(0, 3))};
        QVADDSeriesSum s{};
        s.mode = 2;
        s.lower = 0.0;
        s.first = d.L * g.logUniformPositive(-3.0, 2.0);
        s.scale = d.L * g.logUniformPositive(19.9, 39.9); // 1e6 .. 1e12 scales
        s.tolerance = 1e-12;
        s.control2 = static_cast<uint32_t>(g.integer(0, 1));
        s.userData = &d;
        s.term = [](double x, void *u, double *v) -> uint32_t {
            const auto *w = static_cast<const Decay *>(u);
            *v = std::pow(x / w->L, w->k) * std::exp(-x / w->L);
            return 0;
        };
        double res = 42;
        auto ctx = [&] { return describe(d.L, d.k, s.first, s.scale); };
        const uint32_t st = t.call([&] { return sfSeriesSum(&s, &res); }, ctx);
        const double exact = d.L * std::tgamma(d.k + 1.0);
        t.check(st == 0 ? std::fabs(res - exact) <= 1e-9 * exact : res == 42.0, [&] {
            return "sfSeriesSum long first interval " + describe(st, res, exact) + ": " + ctx();
        });

        struct Wave {
            double w;
        } wave{g.logUniformPositive(-2.0, 2.0)};
        QVADDSeriesSum o{};
        o.mode = 2;
        o.lower = 0.0;
        o.first = 1.0;
        o.scale = 1.0;
        o.tolerance = g.chance(0.5) ? 2.2e-308 : 4.9406564584124654e-324;
        o.control1 = static_cast<uint32_t>(g.integer(1, 3));
        o.countLimit = 1000000000 + static_cast<int32_t>(g.integer(0, 1000000));
        o.userData = &wave;
        o.term = [](double x, void *u, double *v) -> uint32_t {
            const double w = static_cast<const Wave *>(u)->w;
            *v = std::sin(w * x) / (1.0 + x);
            return 0;
        };
        double r2 = 42;
        auto octx = [&] { return describe(wave.w, o.control1, o.tolerance); };
        const uint32_t so = t.call([&] { return sfSeriesSum(&o, &r2); }, octx);
        t.check(so == 0 ? std::isfinite(r2) : r2 == 42.0, tag("sfSeriesSum unextrapolated", octx));
    }
}

// The root finder on functions that are not a number above a random point: the root, or a
// failure, never a point where the function is not a number.
TEST(RobustSpecfun, RootFinderOnFunctionsNaNOnPartOfTheirRange) {
    Gen g(2423);
    Tally t("root finder with NaN");
    struct Fn {
        double cut, centre;
    };
    for (int64_t i = 0; i < cases(3000); ++i) {
        Fn f{g.uniform(-3.0, 3.0), g.uniform(-3.0, 3.0)};
        double slot = g.uniform(0.05, 0.95);
        const double target = slot;
        QVADDRootReq r{};
        r.valueForm = 0;
        r.stepKind = static_cast<uint32_t>(g.integer(1, 2));
        r.tolerance = g.chance(0.5) ? 1e-8 : 1e-12;
        r.closeTolerance = 1e-13;
        r.valuePtr = &slot;
        r.userData = &f;
        r.start = g.uniform(0.1, 5.0);
        r.growFactor = 2.0;
        r.shrinkFactor = 0.5;
        r.valueFn = [](QVADDRootReq *q) -> int32_t {
            const auto *fn = static_cast<const Fn *>(q->userData);
            *q->valuePtr = q->x <= fn->cut ? sfProbNorm(q->x - fn->centre)
                                           : std::numeric_limits<double>::quiet_NaN();
            return 0;
        };
        auto ctx = [&] { return describe(f.cut, f.centre, target, r.stepKind, r.start); };
        const int32_t st = t.call([&] { return sfRootFind(&r); }, ctx);
        t.check(st != 0 || (std::isfinite(r.x) && r.x <= f.cut), tag("sfRootFind NaN region", ctx));
    }
}

} // namespace test_specfun
