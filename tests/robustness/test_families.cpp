// Robustness of the family callbacks, the Tweedie library and the random numbers: every
// installed slot of every distribution and link, the Tweedie entry with flag combinations,
// every generator seeded from special values and every variate with bad parameters, each call
// under the watchdog. A value is a number or the standard missing value (never another NaN);
// success implies a finite result in range; uniforms lie in (0, 1); a stream seeded again
// repeats itself.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "qvadd_engine.h"
#include "qvadd_setup.h"
#include "qvadd_family.h"
#include "qvadd_row.h"
#include "qvadd_tweedie.h"
#include "qvnr.h"
#include "qvnr_families.h"
#include "robust.h"

namespace test_families {

using namespace qvrobust;

namespace {

bool defined(double v) { return !std::isnan(v) || qvIsMissing(v); }

// The case text with the name of the check.
template <class C> auto tag(const char *name, C &ctx) {
    return [name, &ctx] { return std::string(name) + ": " + ctx(); };
}

// Data reach the callbacks as numbers or missing values, never as other NaNs.
double data(double x) { return std::isnan(x) && !qvIsMissing(x) ? qvMissing() : x; }

void install(QVADDEngine &e, uint32_t dist, uint32_t link, bool scaleEstimated) {
    std::memset(&e, 0, sizeof e);
    e.distCode = dist;
    e.linkCode = link;
    e.scaleFixed = scaleEstimated ? qvMissing() : 1.0;
    e.fitRoute = dist == QVADD_DIST_NEG_BIN && scaleEstimated ? 0 : 1;
    e.logFloor = 1e-10;
    e.startAdjust = 0.25;
    qvaddSetFamilyCallbacks(&e);
}

TEST(RobustFamilies, EveryInstalledSlotGivesANumberOrTheMissingValue) {
    Gen g(2501);
    Tally t("family slots");
    const int64_t n = cases(60);
    for (uint32_t dist : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) {
        for (uint32_t link = QVADD_LINK_IDENTITY; link <= QVADD_LINK_RECIP_SQ; ++link) {
            for (bool est : {false, true}) {
                QVADDEngine e;
                install(e, dist, link, est);
                QVADDFamily &f = e.family;
                for (int64_t i = 0; i < n; ++i) {
                    QVADDTweedie tw{};
                    tw.p = g.chance(0.3) ? 2.0 + g.logUniform(-47.0, 3.0)
                                         : 1.0 + g.logUniformPositive(-30.0, 6.0);
                    QVADDObs o{};
                    o.y = data(g.any());
                    o.mu = data(g.any());
                    o.scale = data(g.anyPositive());
                    o.weight = data(g.anyPositive());
                    o.invWeight = 1.0 / o.weight;
                    o.trials = g.chance(0.5) ? std::floor(g.uniform(0.0, 50.0)) : data(g.any());
                    o.logFloor = 1e-10;
                    o.power = tw.p;
                    o.tweedie = &tw;
                    for (double &w : o.work) w = qvMissing();
                    const auto ctx = [&] {
                        return describe(dist, link, est, o.y, o.mu, o.scale, o.weight, o.trials,
                                        tw.p);
                    };
                    const QVADDObsFn obs[] = {
                        f.negLogLik,   f.deviance,        f.pearson,          f.negLogLikD1,
                        f.negLogLikD2, f.negLogLikDScale, f.negLogLikDScale2, f.negLogLikDMuScale,
                        f.devianceD1,  f.devianceD2,      f.devianceD3,       f.devianceD4,
                        f.pearsonD1,   f.pearsonD2};
                    for (QVADDObsFn fn : obs) {
                        if (!fn) continue;
                        const double v = t.call([&] { return fn(&o); }, ctx);
                        t.check(defined(v),
                                [&] { return "slot gives " + describe(v) + ": " + ctx(); });
                        // a deviance is never negative (for a positive weight)
                        if (fn == f.deviance && dist != QVADD_DIST_BINARY &&
                            dist != QVADD_DIST_BINOMIAL && o.weight > 0.0 && o.weight <= DBL_MAX &&
                            f.checkResponse && f.checkResponse(o.y) && f.checkMean(o.mu) &&
                            o.scale > 0.0 && o.scale <= DBL_MAX)
                            t.check(qvIsMissing(v) || v >= 0.0,
                                    [&] { return "deviance " + describe(v) + ": " + ctx(); });
                    }
                    const double x = data(g.any());
                    for (QVADDLinkFn fn : {f.link, f.linkInverse, f.linkInvD1, f.linkInvD2,
                                           f.linkInvD3, f.linkInvD4}) {
                        if (!fn) continue;
                        const double v = t.call([&] { return fn(x); }, ctx);
                        t.check(defined(v),
                                [&] { return "link gives " + describe(v, x) + ": " + ctx(); });
                    }
                    for (QVADDVarianceFn fn : {f.variance, f.varianceD1, f.varianceD2}) {
                        if (!fn) continue;
                        const double v = t.call([&] { return fn(o.mu, o.trials); }, ctx);
                        t.check(defined(v),
                                [&] { return "variance gives " + describe(v) + ": " + ctx(); });
                    }
                    if (f.startMean) {
                        const double y0 = g.chance(0.3) ? 0.0 : o.y;
                        const double v =
                            f.startMean(y0, 1e-10, g.chance(0.5) ? &o.trials : nullptr, 0.25);
                        t.check(defined(v),
                                [&] { return "start gives " + describe(v) + ": " + ctx(); });
                        // a zero count starts missing or at a mean the family accepts
                        if (!qvIsMissing(v) && y0 == 0.0 &&
                            (dist == QVADD_DIST_POISSON || dist == QVADD_DIST_NEG_BIN ||
                             dist == QVADD_DIST_TWEEDIE))
                            t.check(f.checkMean(v) != 0, [&] {
                                return "start " + describe(v) + " out of range: " + ctx();
                            });
                    }
                }
            }
        }
    }
}

// The Tweedie entry: random flag combinations over the whole argument range; success implies
// finite values in range for every field the flags ask for, a failed distribution function the
// missing value in its fields, and a tolerance above the coarsest usable one that one's
// density. The first records are the ends where y / phi is not a number (infinite y and phi
// at p = 1 and beyond).
TEST(RobustFamilies, TweedieEntryEveryFlagCombination) {
    Gen g(2502);
    Tally t("tweedie", 1.0);
    const int64_t n = cases(1500);
    const double inf = HUGE_VAL;
    const double ends[][4] = {{inf, 1.0, 1.0, inf}, {inf, 1.5, 1.0, inf}, {inf, 2.5, 1.0, inf},
                              {inf, 1.0, inf, inf}, {0.0, 1.0, 1.0, inf}, {1.0, 1.0, inf, 1.0}};
    const int64_t nEnds = static_cast<int64_t>(std::size(ends));
    for (int64_t i = -nEnds; i < n; ++i) {
        QVADDTweedie r{};
        if (i < 0) {
            const double *e = ends[i + nEnds];
            r.y = e[0];
            r.p = e[1];
            r.mu = e[2];
            r.phi = e[3];
            r.flags = (i & 1) != 0 ? QVADD_TW_DENSITY : QVADD_TW_VALUES;
            const int32_t st = famTweedieDensity(&r);
            t.check(st != 0 || (std::isfinite(r.logDensity) && r.density >= 0.0), [&] {
                return "end " + describe(e[0], e[1], e[2], e[3], r.flags, 0.0) + " status 0 with " +
                       describe(r.logDensity);
            });
            continue;
        }
        const uint32_t flags = i < 0x800 ? static_cast<uint32_t>(i) & 0x7FFu
                                         : static_cast<uint32_t>(g.next() & 0x7FFu);
        r.flags = flags == 0 ? 1u : flags;
        // powers near 1 and 2 (within 1e-2 to 1e-14) and far beyond 2 among them
        switch (g.next() % 9) {
        case 8: r.p = 1.0; break; // the Poisson case, y on and off the lattice phi N
        case 0: r.p = g.special(); break;
        case 1: r.p = 1.0 + g.logUniformPositive(-47.0, -6.0); break;
        case 2: r.p = 2.0 + g.logUniform(-47.0, -6.0); break;
        case 3: r.p = g.uniform(2.0, 12.0); break;
        case 4:
        case 5: r.p = g.uniform(1.0, 3.0); break;
        default: r.p = 1.0 + g.logUniformPositive(-40.0, 7.0); break;
        }
        r.y = g.chance(0.1) ? 0.0 : g.anyPositive(0.1);
        r.mu = g.anyPositive(0.1);
        r.phi = g.anyPositive(0.1);
        // the quantile flags read their probability from the density field
        r.density = g.probability();
        r.noKernel = static_cast<uint8_t>(g.chance(0.3));
        r.directInversion = static_cast<uint8_t>(g.chance(0.2));
        // tolerances from the default to far above 1
        if (g.chance(0.15)) r.tolerance = g.logUniformPositive(-60.0, 10.0);
        if (r.p == 1.0 && g.chance(0.5)) r.y = r.phi * std::floor(g.uniform(0.0, 50.0));
        const QVADDTweedie in = r;
        const auto ctx = [&] { return describe(in.y, in.p, in.mu, in.phi, in.flags, in.density); };
        const int32_t st = t.call([&] { return famTweedieDensity(&r); }, ctx);
        const bool ok = st == 0;
        if ((r.flags & QVADD_TW_DENSITY) != 0) {
            successInRange(t, ok, r.logDensity, -DBL_MAX, DBL_MAX, ctx);
            // a density beyond the largest double is +inf by the entry's contract, with its
            // log above log DBL_MAX
            if (ok && r.density == HUGE_VAL)
                t.check(r.logDensity >= 709.78, [&] { return "density +inf " + ctx(); });
            else
                successInRange(t, ok, r.density, 0.0, HUGE_VAL, [&] { return "density " + ctx(); });
        }
        if ((r.flags & QVADD_TW_CDF) != 0) successInRange(t, ok, r.cdf, 0.0, 1.0, ctx);
        // both tails asked and given: they add up to 1
        if (ok &&
            (r.flags & (QVADD_TW_CDF | QVADD_TW_SURVIVAL)) == (QVADD_TW_CDF | QVADD_TW_SURVIVAL) &&
            (r.flags & (QVADD_TW_QUANTILE_LOWER | QVADD_TW_QUANTILE_UPPER)) == 0 && r.y > 0.0)
            t.check(std::fabs(r.cdf + r.survival - 1.0) <= 1e-6, [&] {
                return "cdf + survival = " + describe(r.cdf + r.survival) + ": " + ctx();
            });
        if ((r.flags & QVADD_TW_SURVIVAL) != 0) successInRange(t, ok, r.survival, 0.0, 1.0, ctx);
        if ((r.flags & QVADD_TW_QUANTILE_LOWER) != 0)
            successInRange(t, ok, r.quantileLower, 0.0, DBL_MAX, ctx);
        if ((r.flags & QVADD_TW_QUANTILE_UPPER) != 0)
            successInRange(t, ok, r.quantileUpper, 0.0, DBL_MAX, ctx);
        if (st == 8) {
            // a failed distribution function leaves the missing value in what it was asked
            const uint32_t f = r.flags;
            const bool missing =
                ((f & QVADD_TW_CDF) == 0 || (qvIsMissing(r.cdf) && qvIsMissing(r.logCdf))) &&
                ((f & QVADD_TW_SURVIVAL) == 0 ||
                 (qvIsMissing(r.survival) && qvIsMissing(r.logSurvival))) &&
                ((f & QVADD_TW_CDF_D_P) == 0 || qvIsMissing(r.cdfDp));
            t.check(missing, [&] { return "status 8 without the missing value: " + ctx(); });
        } else if (ok && in.tolerance > 1.0 && (in.flags & QVADD_TW_DENSITY) != 0) {
            // a cut coarser than any method can use is that coarsest cut (1e-3): the density
            // agrees with the one at 1e-3 (a tolerance of 4 once gave +inf)
            QVADDTweedie c = in;
            c.tolerance = 1e-3;
            if (famTweedieDensity(&c) == 0)
                t.check(std::fabs(c.logDensity - r.logDensity) <=
                            1e-9 * (1.0 + std::fabs(c.logDensity)),
                        [&] {
                            return "tolerance " + describe(in.tolerance) + " log density " +
                                   describe(r.logDensity) + " against " + describe(c.logDensity) +
                                   " at 1e-3: " + ctx();
                        });
        }
    }
}

// Below p = 2 at xi > 0.9 (up to 3e13): the mixture's moments answer or refuse (the W series
// then serves), and where the W series, an independent sum, holds its digits (lam =
// 1/(xi (2 - p)) below 1e4: its terms' logs carry about lam ulps) the two agree within 1e-9 in
// the log density; the xi derivative agrees with a central difference of the moments' own
// values (step 1e-5 xi) within 1e-6 relative.
TEST(RobustFamilies, TweedieBelowTwoMomentsAgainstWSeries) {
    Gen g(2511);
    Tally t("tweedie below 2");
    for (int64_t i = 0; i < cases(3000); ++i) {
        QVADDTweedie r{};
        r.p = g.chance(0.4) ? 2.0 - g.logUniformPositive(-50.0, -3.33) : g.uniform(1.9, 2.0);
        r.xi = 0.9 * std::exp2(g.uniform(0.0, 45.0));
        const auto ctx = [&] { return describe(r.p, r.xi); };
        if (t.call([&] { return famTweedieMixtureDensity(&r); }, ctx) != 0) continue;
        const double lam = 1.0 / (r.xi * (2.0 - r.p));
        t.check(std::isfinite(r.stdLogDensity), tag("mixture log density finite", ctx));
        if (lam < 1e4) {
            QVADDTweedie w = r;
            w.alpha = (2.0 - r.p) / (1.0 - r.p);
            famTweedieSeriesW(&w);
            t.check(std::fabs(w.stdLogDensity - r.stdLogDensity) <= 1e-9,
                    tag("mixture against the W series", ctx));
        }
        double dXi = 0.0, dP = 0.0;
        if (t.call([&] { return famTweedieMixtureDerivs(&r, &dXi, &dP); }, ctx) != 0) {
            t.check(false, tag("mixture derivatives refused where its density is not", ctx));
            continue;
        }
        QVADDTweedie lo = r, hi = r;
        lo.xi = r.xi * (1.0 - 1e-5);
        hi.xi = r.xi * (1.0 + 1e-5);
        if (famTweedieMixtureDensity(&lo) != 0 || famTweedieMixtureDensity(&hi) != 0) continue;
        const double central = (hi.stdLogDensity - lo.stdLogDensity) / (hi.xi - lo.xi);
        t.check(std::isfinite(dP) &&
                    std::fabs(dXi - central) <= 1e-6 * std::fabs(dXi) + 1e-9 / r.xi,
                tag("mixture xi derivative against a central difference", ctx));
    }
}

// Poisson functions at means up to the top of the range with small counts, and quantiles of
// probabilities within 1e-16 of 1: finite log probabilities that are not above 0, and
// quantiles that do not fall as the probability rises.
TEST(RobustFamilies, PoissonAtHugeMeansAndNearOne) {
    Gen g(2509);
    Tally t("poisson ends");
    for (int64_t i = 0; i < cases(3000); ++i) {
        const double mean =
            g.chance(0.5) ? g.logUniformPositive(400.0, 1023.9) : g.logUniformPositive(-20.0, 12.0);
        const int32_t k = static_cast<int32_t>(g.chance(0.7) ? g.integer(0, 5) : g.integer(0, 400));
        auto ctx = [&] { return describe(mean, k); };
        for (uint32_t code : {QVADD_POISSON_CDF, QVADD_POISSON_ALL}) {
            QVADDPoissonReq r{};
            r.code = code;
            r.mean = mean;
            r.count = k;
            const uint32_t st = t.call([&] { return famPoissonFunctions(&r); }, ctx);
            t.check(st != 0 || (std::isfinite(r.logCdf) && r.logCdf <= 0.0 &&
                                std::isfinite(r.logSurv) && r.logSurv <= 0.0),
                    tag("Poisson log CDF and survival", ctx));
        }
        if (mean > 1e6) continue;
        const double tail = g.logUniformPositive(-53.0, -10.0); // 1 - p from 1e-16 to 1e-3
        const double p1 = 1.0 - tail, p2 = 1.0 - 0.5 * tail;
        auto qctx = [&] { return describe(mean, tail); };
        int32_t lower[2] = {-1, -1}, upper[2] = {-1, -1};
        for (int j = 0; j < 2; ++j) {
            QVADDPoissonReq r{};
            r.code = QVADD_POISSON_QUANTILE_LOWER;
            r.mean = mean;
            r.prob = j == 0 ? p1 : p2;
            if (t.call([&] { return famPoissonFunctions(&r); }, qctx) == 0) lower[j] = r.count;
            QVADDPoissonReq u{};
            u.code = QVADD_POISSON_QUANTILE_UPPER;
            u.mean = mean;
            u.probUpper = j == 0 ? 1.0 - p1 : 1.0 - p2; // a tiny upper tail: a large count
            if (t.call([&] { return famPoissonFunctions(&u); }, qctx) == 0) upper[j] = u.count2;
        }
        t.check(lower[0] < 0 || lower[1] < 0 || lower[0] <= lower[1],
                tag("Poisson lower quantile near 1 monotone", qctx));
        t.check(upper[0] < 0 || upper[1] < 0 || upper[0] <= upper[1],
                tag("Poisson upper quantile of a tiny tail monotone", qctx));
        t.check(lower[0] < 0 || upper[0] < 0 || std::abs(lower[0] - upper[0]) <= 1,
                tag("Poisson quantile near 1 against its complement", qctx));
        QVADDPoissonReq n{};
        n.code = QVADD_POISSON_QUANTILE_UPPER;
        n.mean = mean;
        n.probUpper = p1; // an upper tail near 1: a small count
        if (t.call([&] { return famPoissonFunctions(&n); }, qctx) == 0 && mean < 20.0)
            t.check(n.count2 <= static_cast<int32_t>(mean) + 1,
                    tag("Poisson upper quantile near 1 at or below the mean", qctx));
    }
}

struct Family {
    const char *name;
    qvnrinitfn init;
};

const Family kFamilies[] = {
    {"XOR64", qvnrxor64init},       {"XOR128", qvnrxor128init},   {"XOR1024", qvnrxor1024init},
    {"XOR4096", qvnrxor4096init},   {"XORGENS", qvnrxorgensinit}, {"FRY2X64", qvnrfry2x64init},
    {"FRY2X32", qvnrfry2x32init},   {"FRY4X64", qvnrfry4x64init}, {"SUBKEY32", qvnrsubkey32init},
    {"SUBKEY64", qvnrsubkey64init}, {"LEHMER", qvnrlehmerinit},   {"PCG64I", qvnrpcg64iinit},
    {"PCG32I", qvnrpcg32iinit},     {"MH3", qvnrmh3init},         {"MT64", qvnrmt64init},
};

std::unique_ptr<qvnrstream> stream(qvnrinitfn init, double seed, double key) {
    auto s = std::make_unique<qvnrstream>();
    std::memset(s.get(), 0, sizeof *s);
    init(&s->embedded, 0);
    s->gen = &s->embedded;
    s->state = s->statearea;
    s->uniformfn = s->embedded.uniform;
    s->embedded.seeddouble(s->state, seed);
    s->embedded.streamdouble(s->state, key);
    s->caches.gamshape = s->caches.binp = s->caches.poimean = -3.141592653589793;
    s->caches.binn = -2147483647;
    return s;
}

// Every generator seeded from special and random values (a seed that maps to 0 is the
// automatic one and is left out: it differs by design): uniforms in (0, 1) or the missing
// value of a stuck state, and a second stream seeded the same repeats the first.
TEST(RobustFamilies, GeneratorsSeededFromSpecialValues) {
    Gen g(2503);
    Tally t("generators");
    std::vector<double> seeds = specialValues();
    for (int i = 0; i < 20; ++i) seeds.push_back(std::floor(g.logUniformPositive(0.0, 70.0)));
    // seeds that are not whole numbers map to whole ones
    for (int i = 0; i < 10; ++i) seeds.push_back(g.logUniformPositive(-20.0, 70.0));
    for (const Family &fam : kFamilies) {
        for (double seed : seeds) {
            if (qvIsMissing(seed) || !(seed >= 1.0)) continue;
            const double key = g.chance(0.5) ? 1.0 : std::floor(g.logUniformPositive(0.0, 40.0));
            auto a = stream(fam.init, seed, key), b = stream(fam.init, seed, key);
            const auto ctx = [&] { return describe(fam.name, seed, key); };
            for (int k = 0; k < 50; ++k) {
                const double u = t.call([&] { return a->uniformfn(a->state); }, ctx);
                const double v = b->uniformfn(b->state);
                t.check(qvBitsOf(u) == qvBitsOf(v), [&] { return "not repeated: " + ctx(); });
                t.check((u > 0.0 && u < 1.0) || qvIsMissing(u),
                        [&] { return "uniform " + describe(u) + ": " + ctx(); });
            }
        }
    }
}

// Streams opened the way the engine opens them, on every family, with whole, fractional and
// tiny seeds and no stream number: uniforms in (0, 1) (or the missing value of a stuck
// generator), and the polar variates a number or the missing value, in time.
TEST(RobustFamilies, OpenedStreamsDraw) {
    Gen g(2505);
    Tally t("opened streams");
    for (const Family &fam : kFamilies) {
        for (int i = 0; i < 6; ++i) {
            const double seed = i == 0 ? 0.5 : g.logUniformPositive(-30.0, 64.0);
            auto s = std::make_unique<qvnrstream>();
            std::memset(s.get(), 0, sizeof *s);
            s->method = fam.name;
            s->dseed = seed;
            const auto ctx = [&] { return describe(fam.name, seed); };
            if (qvnrstreamopen(s.get()) != 0) continue;
            qvnrstream *st = s.get();
            std::vector<double> out(256);
            st->n = static_cast<int64_t>(out.size());
            st->out = out.data();
            for (int k = 0; k < 20; ++k) {
                const double u = t.call([&] { return st->variates.uniform(st); }, ctx);
                t.check((u > 0.0 && u < 1.0) || qvIsMissing(u),
                        [&] { return "uniform " + describe(u) + ": " + ctx(); });
                for (double v : {t.call([&] { return st->variates.normal(st); }, ctx),
                                 t.call([&] { return st->variates.cauchy(st); }, ctx),
                                 t.call([&] { return st->variates.lognormal(st); }, ctx)})
                    t.check(defined(v), [&] { return "variate " + describe(v) + ": " + ctx(); });
            }
            t.call([&] { return st->variates.normalvec(st); }, ctx);
            for (double v : out)
                t.check(std::isfinite(v) || qvIsMissing(v),
                        [&] { return "normalvec " + describe(v) + ": " + ctx(); });
        }
    }
}

// Every variate with hostile parameters: a number or the standard missing value, in time.
TEST(RobustFamilies, VariatesWithBadParameters) {
    Gen g(2504);
    Tally t("variates");
    auto s = stream(qvnrmt64init, 12345.0, 1.0);
    qvnrstream *st = s.get();
    const int64_t n = cases(400);
    for (int64_t i = 0; i < n; ++i) {
        const double a = g.any(0.3), b = g.any(0.3);
        const int32_t k1 =
            g.chance(0.3) ? g.badSize() : static_cast<int32_t>(g.integer(-5, 2000000000));
        const int32_t k2 =
            g.chance(0.3) ? g.badSize() : static_cast<int32_t>(g.integer(-5, 2000000000));
        const int32_t k3 = static_cast<int32_t>(g.integer(-5, 2000000000));
        // populations up to 2^31 - 1 with samples and successes on every scale, and shapes
        // up to the largest double
        const int32_t N =
            static_cast<int32_t>(g.chance(0.5) ? g.integer(1, 2147483647) : g.integer(1, 4000000));
        const int32_t R = static_cast<int32_t>(g.integer(0, N)),
                      m = static_cast<int32_t>(g.integer(0, N));
        const double shape = g.chance(0.5) ? g.logUniformPositive(-1074.0, 1024.0) : a;
        const auto ctx = [&] { return describe(a, b, k1, k2, k3, N, R, m, shape); };
        const double vals[] = {
            t.call([&] { return qvnrvbeta(st, a, b); }, ctx),
            t.call([&] { return qvnrvgamma(st, a); }, ctx),
            t.call([&] { return qvnrverlang(st, k1 % 1000); }, ctx),
            t.call([&] { return qvnrvchisquare(st, a); }, ctx),
            t.call([&] { return qvnrvt(st, a); }, ctx),
            t.call([&] { return qvnrvf(st, a, b); }, ctx),
            t.call([&] { return qvnrvgeometric(st, a); }, ctx),
            t.call([&] { return qvnrvbinomial(st, k1, a); }, ctx),
            t.call([&] { return qvnrvnegbinomial(st, a, b); }, ctx),
            t.call([&] { return qvnrvbernoulli(st, a); }, ctx),
            t.call([&] { return qvnrvhypergeometric(st, k3 % 4000000, k1, k2); }, ctx),
            t.call([&] { return qvnrvhypergeometric(st, N, R, m); }, ctx),
            t.call([&] { return qvnrvgamma(st, shape); }, ctx),
            t.call([&] { return qvnrvchisquare(st, shape); }, ctx),
            t.call([&] { return qvnrvpoisson(st, a); }, ctx),
            t.call([&] { return qvnrvweibull(st, a, b); }, ctx),
            t.call([&] { return qvnrvtriangular(st, a); }, ctx),
            t.call([&] { return qvnrvnormal(st); }, ctx),
            t.call([&] { return qvnrvexponential(st); }, ctx),
            t.call([&] { return qvnrvcauchy(st); }, ctx),
        };
        for (size_t j = 0; j < sizeof vals / sizeof vals[0]; ++j)
            t.check(defined(vals[j]),
                    [&] { return "variate " + describe(j, vals[j]) + ": " + ctx(); });
    }
}

} // namespace

} // namespace test_families
