// Tweedie distribution function P(Y <= y) and survival function P(Y > y): the closed form at
// y = 0, the gamma law at p = 2, the Poisson-gamma sum for 1 < p < 2, the inversion of the
// Laplace transform across the band around p = 2 (tw_laplace.cpp), the integral of the
// density (by sfSeriesSum), and the inversion integral of the characteristic function, with
// fall-backs from one integral to the next. The derivatives of the distribution function are
// differences on record copies.
//
// Accuracy choices:
// - the smaller tail is always computed directly and the larger one as its complement (the
//   Poisson-gamma sum sums both tails; the density integral integrates the other tail too
//   when the complement falls below 0.01);
// - the inversion integral is Gil-Pelaez with the atom at zero taken out of the integrand
//   (P0 sin(s y/mu)/s, whose integral is P0 pi/2) and P0 added back in full;
// - the lower density integral runs on x = y' t^k, which makes the gamma singularity at 0 of
//   the first Poisson-gamma term smooth for 1 < p < 2.
//
// Sources: Dunn and Smyth (2008), Statistics and Computing 18(1), 73-86; Gil-Pelaez (1951),
// "Note on the inversion theorem", Biometrika 38(3/4), 481-482.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvmissing.h"
#include "qvsf.h"

namespace {

constexpr double kLogZero = QVADD_TWEEDIE_LOG_ZERO;
constexpr double kTermTiny = 2.2250738585072018e-307;
constexpr double kOffset = 1.053671212772351e-08; // constant added to the inversion terms
constexpr double kNoExponent = -2147483647.0;
constexpr int32_t kNoExponentI = -2147483647;
// Work one distribution function may spend on its integrals and sums (term evaluations,
// counting each term of a density's W series): a call beyond it (a density integral whose
// densities sum 1e5 terms each, near p = 1) fails instead of running for seconds.
constexpr int64_t kCdfWork = 150000;

// log(1 - P), the log of zero when P rounds to 1.
double log1m(double P) { return -P < -0.9999999999999998 ? kLogZero : sfLog1p(-P); }

double expOf(double L) { return L < qv::kExpHigh ? sfExp(L) : HUGE_VAL; }

// Puts the caller's y, mu, phi back (with xi, alpha, zeroProb) on every return of the
// rescaled paths.
struct RestoreScale {
    QVADDTweedie *t;
    double y, mu, phi;
    ~RestoreScale() {
        t->y = y;
        t->mu = mu;
        t->phi = phi;
        famTweediePrepare(t);
    }
};

// ---- the density integral ---------------------------------------------------------------

// Lower integral over (0, y']: x = y' t^k, k >= 1 chosen so that the gamma singularity
// x^(shape - 1) of the first Poisson-gamma term at 0 becomes smooth in t.
struct LowerMap {
    QVADDTweedie *t;
    double y, k;
};

uint32_t lowerTerm(double u, void *data, double *value) {
    const LowerMap *m = static_cast<const LowerMap *>(data);
    if (!(u > 0.0)) {
        *value = 0.0;
        return 0;
    }
    const double tk1 = m->k == 1.0 ? 1.0 : std::pow(u, m->k - 1.0);
    const double x = m->y * tk1 * u;
    double v = 0.0;
    const uint32_t st = famTweedieCdfDensityTerm(x, m->t, &v);
    *value = v * m->y * m->k * tk1;
    return st;
}

uint32_t upperTerm(double u, void *data, double *value) {
    return famTweedieCdfDensityTerm(u, static_cast<QVADDTweedie *>(data), value);
}

// First point of the upper integral: the mean, or one decay length past y'. The tail decays
// like exp(-x mu'^(1-p) / (phi' (p - 1))); y' + phi' would put the first piece far beyond
// where the density lives when phi' is large (a small mu' after rescaling), and no adaptive
// rule then finds the narrow part near y'.
double firstUpperPoint(const QVADDTweedie *t) {
    const double p = t->p, mu = t->mu, phi = t->phi, y = t->y;
    const double decay = phi * (p - 1.0) * std::pow(mu, p - 1.0);
    const double scale = std::fmin(5.0, std::fmax(0.1, phi * std::pow(mu, p)));
    return std::fmax(mu, y + std::fmin(phi, std::fmax(scale, decay)));
}

// The density integral on the rescaled record. lower selects (0, y'] or [y', inf).
// 0 with logCdf and logSurvival written, or a failure status.
uint32_t densityIntegral(QVADDTweedie *t, bool lower) {
    const double p = t->p, y = t->y, mu = t->mu, phi = t->phi;
    QVADDSeriesSum &rq = t->cdfSeries;
    rq = QVADDSeriesSum{};
    rq.tolerance = (p < 2.08 && t->xi > 6.0) ? 1e-9 : 1e-12;
    const double v = phi * std::pow(mu, p);
    rq.scale = std::fmin(5.0, std::fmax(0.1, v));
    rq.termLimit = 30;
    rq.control1 = 0;
    rq.control2 = 1;
    rq.scaled = 1;
    rq.base = 2.718281828459045;
    rq.exponent = kNoExponentI;
    rq.exponentPrev = kNoExponentI;
    rq.userData = t;
    double S = 0.0;
    uint32_t st;
    // Far in a tail the log density is large in magnitude, and its rounding (a few ulps of
    // |log f|) is relative noise in the integrand that no quadrature can go below: the
    // tolerance is kept above that noise (it matters only where the probability is
    // exp(-1e3) or smaller).
    {
        const double at = lower ? std::fmin(0.5 * y, mu) : firstUpperPoint(t);
        QVADDTweedie c = *t;
        c.y = at;
        c.flags = QVADD_TW_DENSITY;
        if (at > kTermTiny && famTweedieDensity(&c) == 0 && c.logDensity > kLogZero) {
            const double noise = 64.0 * 2.220446049250313e-16 * std::fabs(c.logDensity);
            if (noise > rq.tolerance) rq.tolerance = std::fmin(noise, 1e-3);
        }
    }
    if (lower) {
        rq.mode = 3;
        rq.lower = 0.0;
        LowerMap m{t, y, p < 2.0 ? std::fmax(1.0, (p - 1.0) / (2.0 - p)) : 1.0};
        if (m.k > 64.0) m.k = 64.0;
        // the integral runs over t in [0, 1]; its first point maps to y'/2, or to mu' when the
        // mean lies further down (the body of the density is there)
        rq.upper = 1.0;
        rq.first = std::pow(std::fmin(0.5, mu / y), 1.0 / m.k);
        rq.userData = &m;
        rq.term = lowerTerm;
        st = sfSeriesSum(&rq, &S);
    } else {
        rq.mode = 2;
        rq.lower = y;
        rq.first = firstUpperPoint(t);
        rq.term = upperTerm;
        st = sfSeriesSum(&rq, &S);
    }
    t->cdfWork += rq.evaluations;
    if (st != 0) return st;
    const double E = rq.exponent;
    const double logS = S > 0.0 ? std::log(S) + (rq.exponent == kNoExponentI ? 0.0 : E) : kLogZero;
    if (lower) {
        double lc = std::fmin(0.0, logS);
        if (p < 2.0) lc = sfLogAddExp(lc, famTweedieLogZeroMass(t));
        t->logCdf = std::fmin(0.0, lc);
        t->logSurvival = log1m(std::exp(t->logCdf));
    } else {
        t->logSurvival = std::fmin(0.0, logS);
        t->logCdf = log1m(std::exp(t->logSurvival));
    }
    return 0;
}

// ---- the inversion integral -------------------------------------------------------------

uint32_t inversionTerm(double s, void *data, double *value) {
    return famTweedieCdfInversionTerm(s, static_cast<QVADDTweedie *>(data), value);
}

// The same with the offset's bump kOffset e^-s moved to the integral's own scale, kOffset x
// e^(-s x) with x = y/mu (the same integral): from a first point 1/x far from 1 the quadrature
// would not see a bump at s of order 1.
uint32_t scaledOffsetTerm(double s, void *data, double *value) {
    QVADDTweedie *t = static_cast<QVADDTweedie *>(data);
    const uint32_t st = famTweedieCdfInversionTerm(s, t, value);
    const double x = t->y / t->mu;
    *value += kOffset * (x * std::exp(-s * x) - std::exp(-s));
    return st;
}

// The inversion integral over s from first, the tail intervals starting at length scale:
// 0 with cdf and logCdf, or 8.
uint32_t inversionSum(QVADDTweedie *t, double first, double scale, QVADDSeriesTermFn term) {
    QVADDSeriesSum rq{};
    rq.mode = 2;
    rq.tolerance = 1e-11;
    rq.first = first;
    rq.scale = scale;
    rq.termLimit = 20;
    // at most 2e6 evaluations, and no more than the call's bound of cost leaves
    const int64_t left = kCdfWork - t->cdfWork;
    if (left <= 0) return 8;
    rq.countLimit = static_cast<int32_t>(std::min<int64_t>(2000000, left));
    rq.scaled = 0;
    rq.userData = t;
    rq.term = term;
    double S = 0.0;
    const uint32_t st = sfSeriesSum(&rq, &S);
    t->cdfWork += rq.evaluations;
    if (st != 0) return 8;
    double F = (S - kOffset) / qv::kPi;
    // Gil-Pelaez with the atom taken out of the integrand: the integral gives F - P0
    if (t->p < 2.0) F += std::exp(famTweedieLogZeroMass(t));
    t->cdf = std::fmin(1.0, std::fmax(0.0, F));
    t->logCdf = t->cdf > 0.0 ? std::log(t->cdf) : kLogZero;
    return 0;
}

// F(y) by the inversion integral on the record as it stands: 0 with cdf and logCdf, or 8.
uint32_t inversionIntegral(QVADDTweedie *t) {
    const double y = t->y;
    if (y < kOffset) {
        t->cdf = 0.0;
        t->logCdf = kLogZero;
        if (t->p < 2.0) {
            t->logCdf = famTweedieLogZeroMass(t);
            t->cdf = sfExp(t->logCdf);
        }
        return 0;
    }
    return inversionSum(t, 1.0 / y, t->phi, inversionTerm);
}

// p > 10. The integrand depends on y, mu and phi only through x = y/mu and the dispersion
// k = phi mu^(p-2) of Y/mu; the rescaled record's first point 1/y' and the cut y' < 1e-8
// stand for x only when the variance is moderate. Where the rescaling left no finite record
// or that cut (a mean far below the spread: most mass lies far below mu, and F(y) at y' <
// 1e-8 can be near 1), the integral runs on Y/mu itself from s = 1/x, where sin(s x) starts to
// turn; F is 0 there only when the bound F(y) <= exp(-d(y, mu)/(2 phi)) (y < mu) underflows.
// The survival function is 1 - F on this path. 0, or 8.
uint32_t largePowerCdf(QVADDTweedie *t, double y, double mu, double phi) {
    uint32_t st;
    if (t->y >= kOffset && t->phi > 0.0 && t->phi <= DBL_MAX && t->mu > 0.0) {
        st = inversionIntegral(t);
    } else {
        QVADDTweedie u = *t;
        u.y = y;
        u.mu = mu;
        u.phi = phi;
        u.flags = 0;
        const bool negligible =
            y < mu && famTweedieDeviance(&u) == 0 && u.devianceLogFactor < qv::kExpLow;
        const double x = y / mu;
        const double k = std::exp((t->p - 2.0) * std::log(mu) + std::log(phi));
        if (negligible || !(x > 0.0)) {
            t->cdf = 0.0;
            t->logCdf = kLogZero;
            st = 0;
        } else if (!(k <= DBL_MAX) || !(x <= DBL_MAX)) {
            return 8;
        } else {
            u.y = x;
            u.mu = 1.0;
            u.phi = k;
            famTweediePrepare(&u);
            st = inversionSum(&u, 1.0 / x, 1.0 / x, scaledOffsetTerm);
            t->cdf = u.cdf;
            t->logCdf = u.logCdf;
        }
    }
    if (st != 0) return st;
    t->logSurvival = log1m(t->cdf);
    t->survival = expOf(t->logSurvival);
    return 0;
}

// p > 2, y' far below the mean: the density falls to 0 faster than any power at 0, and over
// (0, y'] it grows like exp(L'(y') (x - y')) with a slope L' so steep that no adaptive rule
// resolves the sliver below y' that carries the integral. There the integral is f(y')/L'(y')
// to a relative error of about L''/L'^2, far below what a log probability under -100 needs.
// 0 with logCdf, logSurvival, cdf, survival; 1 when the estimate does not apply.
uint32_t leftTailEstimate(QVADDTweedie *t) {
    if (!(t->p > 2.0) || !(t->y < t->mu)) return 1;
    const double y = t->y, h = 1e-6 * y;
    QVADDTweedie a = *t, b = *t;
    a.y = y;
    a.flags = QVADD_TW_DENSITY;
    b.y = y - h;
    b.flags = QVADD_TW_DENSITY;
    if (famTweedieDensity(&a) != 0 || famTweedieDensity(&b) != 0) return 1;
    const double slope = (a.logDensity - b.logDensity) / h;
    if (!(slope * y > 50.0)) return 1;
    const double lc = a.logDensity - std::log(slope);
    if (!(lc < -100.0)) return 1;
    t->logCdf = lc;
    t->cdf = expOf(lc);
    t->logSurvival = log1m(t->cdf);
    t->survival = expOf(t->logSurvival);
    return 0;
}

// Cantelli's inequality on the rescaled record (variance 1): F(y') >= d^2/(1 + d^2) above the
// mean and 1 - F(y') >= d^2/(1 + d^2) below it, d = y' - mu'. An integral that missed the mass
// (a law far narrower than its distance from 0, whose sliver next to y' no rule saw, gave F = 0
// three standard deviations above the mean) breaks it; such a value is a failure.
bool withinCantelli(const QVADDTweedie *t) {
    const double d = t->y - t->mu, b = d * d / (1.0 + d * d) - 1e-9;
    return d > 0.0 ? t->cdf >= b : t->survival >= b;
}

// ---- the Poisson-gamma sum ----------------------------------------------------------------

// 1 < p < 2 on the rescaled record: P(N < seriesLow) + sum over the W series' indices of
// P(N = n) P(G_n <= y), G_n gamma of shape -n alpha and scale phi (p - 1) mu^(p-1). The
// survival function is summed in the same pass from the upper gamma tails and P(N >
// seriesHigh), so that a small survival probability keeps its relative accuracy instead of
// being 1 minus a distribution function near 1.
uint32_t poissonGammaSum(QVADDTweedie *t) {
    const double p = t->p, y = t->y, mu = t->mu, phi = t->phi;
    const double lambda = -famTweedieLogZeroMass(t);
    const double x = y * std::pow(mu, 1.0 - p) / (phi * (p - 1.0));
    QVADDPoissonReq pr{};
    pr.mean = lambda;
    pr.gammaTol = 1e-14;
    pr.code = QVADD_POISSON_CDF;
    pr.count = t->seriesLow - 1;
    if (famPoissonFunctions(&pr) != 0) return 8;
    double L = pr.logCdf;
    pr.code = QVADD_POISSON_CDF;
    pr.count = t->seriesHigh;
    if (famPoissonFunctions(&pr) != 0) return 8;
    double U = pr.logSurv;
    t->cdfWork += t->seriesHigh - t->seriesLow + 1;
    for (int32_t n = t->seriesLow; n <= t->seriesHigh; ++n) {
        pr.code = QVADD_POISSON_PROB;
        pr.count = n;
        if (famPoissonFunctions(&pr) != 0) return 8;
        QVADDGammaReq g{};
        g.flags = QVADD_TW_DENSITY;
        g.x = x;
        g.shape = -n * t->alpha;
        g.tolerance = 1e-12;
        if (sfGammaDist(&g) != 0) return 8;
        L = sfLogAddExp(L, pr.logProb + g.logLower);
        U = sfLogAddExp(U, pr.logProb + g.logUpper);
        if (n == 2147483647) break;
    }
    t->logCdf = std::fmin(0.0, L);
    t->cdf = sfExp(t->logCdf);
    // the smaller tail from its own sum, the larger as its complement
    if (t->cdf < 0.5) {
        t->logSurvival = log1m(t->cdf);
    } else {
        t->logSurvival = std::fmin(0.0, U);
        t->logCdf = log1m(sfExp(t->logSurvival));
        t->cdf = sfExp(t->logCdf);
    }
    t->survival = sfExp(t->logSurvival);
    return 0;
}

// The index range of the W series at the record's p and xi (xi does not change under the
// rescaling), from the series run on a copy: the record's own range is that of the last W
// series it ran, which need not be this call's (the tabulated density and the band leave it
// alone). false on the series' asymptotic path (xi so small that the largest term's index
// passes 2^30), which keeps no range.
bool seriesRange(QVADDTweedie *t) {
    const double m = 1.0 / ((2.0 - t->p) * t->xi) + 0.5;
    if (!(m < 1073741823.0)) return false;
    QVADDTweedie c = *t;
    (void)famTweedieSeriesW(&c);
    if (!(c.seriesLow >= 1 && c.seriesHigh >= c.seriesLow && c.seriesHigh - c.seriesLow < 20000))
        return false;
    t->seriesLow = c.seriesLow;
    t->seriesHigh = c.seriesHigh;
    return true;
}

} // namespace

uint32_t famTweedieCdfDensityTerm(double x, QVADDTweedie *t, double *value) {
    double L = kLogZero;
    uint32_t st = 0;
    // the call's bound of cost: its densities' series terms so far
    if (t->cdfWork > kCdfWork) {
        *value = 0.0;
        return 1;
    }
    if (x > kTermTiny) {
        QVADDTweedie c = *t;
        c.y = x;
        c.flags = QVADD_TW_DENSITY;
        // The integral takes the inversion's model even where the record asks for direct
        // inversions: it holds them to 1e-11, and an inversion per term (a millisecond each)
        // made one distribution function cost seconds.
        c.directInversion = 0;
        st = static_cast<uint32_t>(famTweedieDensity(&c));
        t->cdfWork += c.method == 1 ? 1 + static_cast<int64_t>(c.seriesHigh) - c.seriesLow : 1;
        L = c.logDensity;
        if (st == 0) {
            famTweedieKeepModel(t, &c);
        } else {
            L = kLogZero;
        }
    }
    int32_t &E = t->cdfSeries.exponent;
    if (L > E) {
        if (L < -2147483647.0 || L > 2147483647.0) {
            *value = 0.0;
            return 1;
        }
        E = static_cast<int32_t>(L);
    }
    *value = E == kNoExponentI && L <= kNoExponent ? 0.0 : std::exp(L - E);
    return st;
}

uint32_t famTweedieCdfInversionTerm(double s, QVADDTweedie *t, double *value) {
    const double p = t->p, mu = t->mu, y = t->y, alpha = t->alpha;
    const double k = t->phi / sfPow(mu, 2.0 - p);
    const double z = (1.0 - p) * s * k;
    const double a = std::atan(z);
    const double c = 1.0 / std::sqrt(1.0 + z * z);
    const double r = std::pow(c, alpha);
    t->inversionScratchA = a;
    t->inversionScratchB = c;
    t->inversionScratchC = r;
    const double x = y / mu;
    double v;
    if (s > kOffset) {
        const double A = (std::cos(alpha * a) / r - 1.0) / (k * (2.0 - p));
        const double B = std::sin(alpha * a) / (k * (2.0 - p) * r);
        v = std::exp(A) * (std::sin(B) - std::sin(B - s * x)) / s;
        // The atom at zero keeps |phi(s)| from decaying (exp(A) tends to P0 = exp(-mu^(2-p) /
        // (phi (2-p))) = exp(-1/(k (2-p)))): take out its part P0 sin(s x)/s, whose integral
        // P0 pi/2 the caller adds back with the other half of the atom.
        if (p < 2.0) v -= std::exp(-1.0 / (k * (2.0 - p))) * std::sin(s * x) / s;
    } else {
        v = x;
        if (p < 2.0) v -= std::exp(-1.0 / (k * (2.0 - p))) * x;
    }
    v += kOffset * std::exp(-s);
    *value = v;
    return 0;
}

namespace {

// The tilted law's upper tail at y >= c, the lower one its complement (at least about 0.3
// there); 8 with missing values where it has none (or `fail`).
uint32_t tiltedCdf(QVADDTweedie *t, const QVADDTweedieStable &st, bool fail = false) {
    double upper = 0.0;
    if (fail || famTweedieTiltedLogSurvival(&st, t->y, &upper) != 0) {
        t->cdf = t->survival = t->logCdf = t->logSurvival = qvMissing();
        return 8;
    }
    t->logSurvival = upper;
    t->survival = sfExp(upper);
    t->logCdf = log1m(t->survival);
    t->cdf = sfExp(t->logCdf);
    return 0;
}

} // namespace

// Across the band the Poisson-gamma sum needs ever more terms and the densities lose their
// accuracy, while the Laplace transform stays closed: F and 1 - F by its inversion.
uint32_t famTweedieCdfBand(QVADDTweedie *t) { return famTweedieLaplaceCdf(t); }

uint32_t famTweedieCdf(QVADDTweedie *t) {
    const double p = t->p;
    // 1. y = 0: the mass at zero of the same call (none from p = 2 on).
    if (t->y == 0.0) {
        if (p >= 2.0) {
            t->cdf = 0.0;
            t->logCdf = kLogZero;
            t->survival = 1.0;
            t->logSurvival = 0.0;
            return 0;
        }
        t->cdf = t->density;
        t->logCdf = t->logDensity;
        if (-t->density < -0.9999999999999998) return 8;
        t->logSurvival = sfLog1p(-t->density);
        t->survival = 1.0 - t->cdf;
        return 0;
    }
    // 2. gamma law of shape 1/phi at y/(mu phi).
    if (std::fabs(2.0 - p) < 1.110223024625157e-15) {
        QVADDGammaReq g{};
        g.flags = QVADD_TW_DENSITY;
        g.x = t->y / (t->mu * t->phi);
        g.shape = 1.0 / t->phi;
        g.tolerance = 1e-14;
        if (sfGammaDist(&g) != 0) return 8;
        t->logCdf = std::fmin(0.0, g.logLower);
        t->logSurvival = std::fmin(0.0, g.logUpper);
        t->cdf = sfExp(t->logCdf);
        t->survival = sfExp(t->logSurvival);
        return 0;
    }
    // A spread far above the mean at p > 2: the positive stable limit where it holds at y
    // (the integrals below lose the mass there and gave 0 far inside it), and below its scale
    // c, where the tilt moves neither tail by more than d1 + d1^(1/a) relative; beyond those
    // the tilted law. Above p = 8 the tilted law's upper tail only (famTweedieStableBeyond).
    if (QVADDTweedieStable st{}; famTweedieStableLimit(p, t->mu, t->phi, &st) != 0) {
        const double logY = std::log(t->y);
        if (famTweedieStableHolds(&st, p, t->mu, logY) != 0 || logY < st.logC) {
            double lower = 0.0, upper = 0.0;
            if (famTweedieStableLogTail(st.a, logY - st.logC, 0, &lower) != 0 && lower != -HUGE_VAL)
                return 8;
            if (famTweedieStableLogTail(st.a, logY - st.logC, 1, &upper) != 0) return 8;
            t->logCdf = std::fmax(lower, kLogZero);
            t->logSurvival = upper;
            t->cdf = sfExp(lower);
            t->survival = sfExp(upper);
            return 0;
        }
        return tiltedCdf(t, st);
    }
    if (QVADDTweedieStable st{}; famTweedieStableBeyond(p, t->mu, t->phi, &st) != 0)
        return std::log(t->y) >= st.logC ? tiltedCdf(t, st) : tiltedCdf(t, st, true);
    // 3. rescale to unit variance; xi, alpha and lambda do not change.
    RestoreScale keep{t, t->y, t->mu, t->phi};
    const double s = 1.0 / std::sqrt(t->phi * std::pow(t->mu, p));
    t->y *= s;
    t->mu *= s;
    t->phi *= std::pow(s, 2.0 - p);
    famTweediePrepare(t);
    if (std::fabs(2.0 - p) < t->bandHalfWidth - qv::kEpsilonDec) return famTweedieCdfBand(t);
    // 1 < p < 2: the Poisson-gamma sum also where the density is tabulated (the sum is exact
    // to its tolerance; an integral over the interpolated density is not, and is slow)
    if (p < 2.0 && seriesRange(t)) return poissonGammaSum(t);
    if (p > 10.0) return largePowerCdf(t, keep.y, keep.mu, keep.phi);
    if (t->y < qv::kSmallestNormalDec) {
        if (p < 2.0) {
            t->logCdf = famTweedieLogZeroMass(t);
            t->cdf = sfExp(t->logCdf);
        } else {
            t->cdf = 0.0;
            t->logCdf = kLogZero;
        }
        // the survival function as the complement, so that the two add up to 1
        t->logSurvival = log1m(t->cdf);
        t->survival = expOf(t->logSurvival);
        return 0;
    }
    const bool lowerFirst = t->mu > t->y && t->phi < 1.0;
    bool done = densityIntegral(t, lowerFirst) == 0;
    bool usedLower = lowerFirst;
    if (!done) {
        done = densityIntegral(t, !lowerFirst) == 0;
        usedLower = !lowerFirst;
    }
    if (done) {
        // A complement below 0.01 has lost digits to the subtraction from 1: integrate that
        // tail too and keep it when the integral succeeds.
        const double complement = usedLower ? t->logSurvival : t->logCdf;
        if (complement < std::log(0.01)) {
            const double lc = t->logCdf, ls = t->logSurvival;
            // A complement within a thousand tolerances of 0 is the first integral's
            // rounding, not a value: far in the lower tail of p > 2 the estimate from the
            // density gives it; otherwise only the direct integral does, or nothing.
            const bool noise = complement < std::log(1e3 * t->cdfSeries.tolerance);
            if (noise && !usedLower && leftTailEstimate(t) == 0) return 0;
            if (densityIntegral(t, !usedLower) != 0) {
                if (noise) return 8;
                t->logCdf = lc;
                t->logSurvival = ls;
            } else if (usedLower) {
                // the larger tail as the complement of the smaller one, which is now direct
                t->logCdf = log1m(std::exp(t->logSurvival));
            } else {
                t->logSurvival = log1m(std::exp(t->logCdf));
            }
        }
        t->survival = expOf(t->logSurvival);
        t->cdf = expOf(t->logCdf);
        return withinCantelli(t) ? 0 : 8;
    }
    if (leftTailEstimate(t) == 0) return 0;
    // the inversion integral gives F alone: the survival function is its complement
    const auto complement = [t] {
        t->logSurvival = log1m(t->cdf);
        t->survival = expOf(t->logSurvival);
        return withinCantelli(t) ? 0u : 8u;
    };
    if (inversionIntegral(t) == 0) return complement();
    const double ys = t->y, ms = t->mu, ps = t->phi;
    t->y = keep.y;
    t->mu = keep.mu;
    t->phi = keep.phi;
    famTweediePrepare(t);
    // (the cut y < 1.05e-8 that gives F = 0 belongs to the rescaled record: on the caller's
    // scale it would put F = 0 far above the mean of a law whose scale is below it)
    const uint32_t st = t->y < kOffset ? 8u : inversionIntegral(t);
    t->y = ys;
    t->mu = ms;
    t->phi = ps;
    return st == 0 ? complement() : 8;
}

// Central differences (one-sided where the step would leave the parameter's domain). The
// distribution function carries errors near its integration tolerance (about 1e-12
// relative), so a relative step of 1e-8 would leave derivative errors near 1e-4; steps near
// the cube root of that noise give errors near 1e-8.
int32_t famTweedieCdfDerivs(QVADDTweedie *t) {
    struct Step {
        uint32_t bit;
        int32_t status;
        int which; // 0 p, 1 phi, 2 mu
    };
    constexpr Step kSteps[] = {
        {QVADD_TW_CDF_D_P, 12, 0}, {QVADD_TW_CDF_D_PHI, 13, 1}, {QVADD_TW_CDF_D_MU, 14, 2}};
    for (const Step &st : kSteps) {
        if ((t->flags & st.bit) == 0) continue;
        const double base = st.which == 0 ? t->p : (st.which == 1 ? t->phi : t->mu);
        const double h = 1e-4 * base;
        auto evalAt = [&](double v, double *cdf) -> bool {
            QVADDTweedie c = *t;
            c.flags = QVADD_TW_CDF;
            if (st.which == 0)
                c.p = v;
            else if (st.which == 1)
                c.phi = v;
            else
                c.mu = v;
            if (famTweedieDensity(&c) != 0) return false;
            *cdf = c.cdf;
            return true;
        };
        double up = 0.0, down = 0.0;
        if (!evalAt(base + h, &up)) return st.status;
        // p = 1 is the Poisson law: the step down may not reach it; p = 2 is smooth through the
        // band, so differences across it are central as elsewhere.
        const bool oneSided = st.which == 0 && base - h <= 1.0;
        double d;
        if (oneSided) {
            d = (up - t->cdf) / h;
        } else {
            if (!evalAt(base - h, &down)) return st.status;
            d = (up - down) / (2.0 * h);
        }
        if (st.which == 0)
            t->cdfDp = d;
        else if (st.which == 1)
            t->cdfDphi = d;
        else
            t->cdfDmu = d;
    }
    return 0;
}
