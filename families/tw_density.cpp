// Tweedie density entry: argument checks, the Poisson case p = 1, the closed form at y = 0,
// the choice of method for the standardised density f(1; 1, xi), and the factorised log
// density log f(y; mu, phi) = log f(1; 1, xi) - log y - d(y, mu)/(2 phi).
//
// Sources: Jorgensen (1997), The Theory of Dispersion Models, Chapman & Hall; Dunn and Smyth
// (2005), Statistics and Computing 15(4), 267-280 (the factorised density).
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvmissing.h"
#include "qvsf.h"

namespace {

constexpr double kLogZero = QVADD_TWEEDIE_LOG_ZERO;
constexpr double kMaxCount = 2147483647.0;
constexpr double kMaxTolerance = 1e-3; // coarsest relative cut of the series and the inversion

// exp of a log density or probability; +inf at or above the overflow bound, so that a
// density never keeps the value of an earlier observation.
double densityOf(double logValue) { return logValue < qv::kExpHigh ? sfExp(logValue) : HUGE_VAL; }

// Power from which the tail of the tabulated density gives way to the model or the V series.
constexpr double kTailModelFrom = 2.01;
// Power below which the band's requests above 2 go to the inversion of the Laplace transform.
constexpr double kLaplaceBandTop = 2.1;

// The regions of the tabulated density that the method rule uses. Its tables from p = 4 to
// 10 (xi up to 0.9, 0.5, 0.3) stay unused: their interpolation error grows towards xi = 0
// and with p, to 1e-7 near p = 5 and 1e-6 near p = 10 in the log density (and 4e-3 in its p
// derivative), where the inversion's model and the V series hold it to about 1e-10; below
// p = 4 the tables hold it to about 1e-10 or better.
struct KernelRegion {
    double pFrom, pBelow, xiMax;
};
constexpr KernelRegion kKernelRegions[] = {
    {1.1, 1.2, 0.1}, {1.2, 1.3, 0.3}, {1.3, 1.4, 0.5}, {1.4, 1.5, 0.8}, {1.5, 4.0, 0.9},
};

// p = 1: the Poisson law of y/phi with mean mu/phi, on the lattice phi N.
int32_t poissonCase(QVADDTweedie *t) {
    const double phi = t->phi;
    double x = t->y / phi;
    const double lambda = t->mu / phi;
    QVADDPoissonReq r{};
    r.gammaTol = 1e-14;
    bool offLattice = false; // no mass at y: the density's derivatives are 0, not refused
    if ((t->flags & QVADD_TW_DENSITY) != 0) {
        const double k = std::floor(x + 0.5);
        if (std::fabs(k - x) > 1e-12) {
            // off the lattice: no mass here, and the other requests still to be answered
            t->density = 0.0;
            t->logDensity = kLogZero;
            offLattice = true;
        } else {
            if (!(k <= kMaxCount)) return 8; // (also y/phi not a number)
            r.code = QVADD_POISSON_PROB;
            r.count = static_cast<int32_t>(k);
            r.mean = lambda;
            if (famPoissonFunctions(&r) != 0) return 8;
            t->logDensity = r.logProb;
            t->density = densityOf(r.logProb);
        }
    }
    if ((t->flags & (QVADD_TW_CDF | QVADD_TW_SURVIVAL)) != 0) {
        const double k = std::floor(x + 0.5);
        if (std::fabs(k - x) < 1e-12) x = k;
        if (!(x <= kMaxCount)) return 8;
        r.code = QVADD_POISSON_CDF;
        r.count = static_cast<int32_t>(x);
        r.mean = lambda;
        if (famPoissonFunctions(&r) != 0) return 8;
        t->logCdf = r.logCdf;
        t->logSurvival = r.logSurv;
        t->cdf = sfExp(r.logCdf);
        t->survival = sfExp(r.logSurv);
    }
    if ((t->flags & QVADD_TW_QUANTILE_LOWER) != 0) {
        r.code = QVADD_POISSON_QUANTILE_LOWER;
        r.mean = lambda;
        r.prob = t->density;
        if (famPoissonFunctions(&r) != 0) return 10;
        t->quantileLower = r.count * phi;
    }
    if ((t->flags & QVADD_TW_QUANTILE_UPPER) != 0) {
        r.code = QVADD_POISSON_QUANTILE_UPPER;
        r.mean = lambda;
        r.probUpper = t->density;
        if (famPoissonFunctions(&r) != 0) return 11;
        t->quantileUpper = r.count2 * phi;
    }
    return (t->flags & QVADD_TW_DERIVS) != 0 && !offLattice ? 2 : 0;
}

// y = 0: P(Y = 0) = exp(-mu^(2-p)/(phi (2 - p))) for p < 2, and 0 beyond.
void zeroResponse(QVADDTweedie *t) {
    const double p = t->p;
    const uint32_t f = t->flags;
    if (p > 1.9999999894632878) {
        t->density = 0.0;
        t->logDensity = kLogZero;
        t->dLogDp = t->dLogDphi = t->dLogDmu = 0.0;
        t->dDensityDp = t->dDensityDmu = t->dDensityDphi = 0.0;
        return;
    }
    const double mu = t->mu, phi = t->phi;
    const double s = -famTweedieLogZeroMass(t);
    // A mass too small for the log range (s infinite) is log 0, by its flag.
    t->logDensity = -s > kLogZero ? -s : kLogZero;
    t->density = sfExp(-s);
    if ((f & QVADD_TW_D_P) != 0) {
        t->dLogDp = s * std::log(mu) - s / (2.0 - p);
        t->dDensityDp = t->density * t->dLogDp;
    }
    if ((f & QVADD_TW_D_PHI) != 0) {
        t->dLogDphi = s / phi;
        t->dDensityDphi = t->density * t->dLogDphi;
    }
    if ((f & QVADD_TW_D_MU) != 0) {
        t->dLogDmu = -sfPow(mu, 1.0 - p) / phi;
        t->dDensityDmu = t->density * t->dLogDmu;
    }
}

} // namespace

// xi = phi y^(p-2) on the log scale (a power of y that under- or overflows on its own may
// still give a representable xi), alpha and the probability of zero.
void famTweediePrepare(QVADDTweedie *t) {
    const double p = t->p;
    t->xi = t->y != 0.0 ? std::exp(std::log(t->phi) + (p - 2.0) * std::log(t->y)) : t->phi;
    t->alpha = (2.0 - p) / (1.0 - p);
    if (p < 2.0) {
        const double e = -1.0 / ((2.0 - p) * t->xi);
        t->zeroProb = e < qv::kExpLow ? 0.0 : sfExp(e);
    }
}

double famTweedieLogZeroMass(const QVADDTweedie *t) {
    const double p = t->p;
    return -sfPow(t->mu, 2.0 - p) / (t->phi * (2.0 - p));
}

int32_t famTweedieMethod(const QVADDTweedie *t) {
    const double p = t->p;
    const double xi = t->xi;
    const double h = t->bandHalfWidth;
    if (t->y == 0.0) return 0;
    if (std::fabs(p - 2.0) < 1.110223024625157e-15) return 5;
    if (t->noKernel == 0) {
        // Beyond p = 2 the tail table's error (1e-5 to 1e-4 in the log density) is far above
        // the other methods, which hold the density to about 1e-10 there: from p = 2.01 the
        // inversion's model and the V series, below it (where the model is not sound and the
        // V series needs xi > 14) the inversion of the Laplace transform
        if (p > 2.0 && p < kTailModelFrom && xi > 0.9) return 7;
        // Below p = 2 likewise (the tail table was off by 1e-5 there): the moments of the
        // Poisson mixture of gamma laws, which take the gamma density's limit at p = 2
        if (p >= 1.9 && p < 2.0 && xi > 0.9) return 8;
        if (p >= kTailModelFrom && p <= 2.1 && xi > 0.9) return xi > 0.14 / (p - 2.0) ? 2 : 3;
        for (const KernelRegion &r : kKernelRegions)
            if (p >= r.pFrom && p < r.pBelow && xi <= r.xiMax) return 6;
        if (p >= 1.9 && p <= 2.1) return 6;
    }
    if (p <= 2.0000000000000004 - h) return 1;
    // The band's interpolation in p is off by up to 1e-3 (its end values are exact, its middle
    // is not). Above 2 the inversion of the Laplace transform holds there to about 1e-10 for
    // every xi, and beyond 2.1 (a half-width above 0.1) the V series and the inversion do;
    // below 2 the moments of the Poisson mixture hold to about 1e-13 for every xi from 1.9 on
    // (the W series where they do not settle), and below 1.9 the W series does, as it does
    // there outside a band (a band wider than 0.1 was off by 1.4e-3 at p 1.895, xi 100).
    // Without noKernel only powers below 1.9 come here. famTweedieBand stays for its callers.
    if (p < 1.9999999999999998 + h) {
        if (p < 2.0) return p >= 1.9 ? 8 : 1;
        if (p < kLaplaceBandTop) return 7;
    }
    if (p > 2.0 && xi > 0.14 / (p - 2.0)) return 2;
    return 3;
}

uint32_t famTweedieStdDensity(QVADDTweedie *t) {
    switch (t->method) {
    case 0: return 0;
    case 1: return famTweedieSeriesW(t);
    case 2: {
        famTweediePrepare(t);
        const double start = 1.0 / (t->xi * (t->p - 2.0)) + 0.5;
        const int32_t k0 =
            start < kMaxCount ? static_cast<int32_t>(start) : static_cast<int32_t>(kMaxCount);
        double logAbs = 0.0;
        int32_t sign = 1;
        if (famTweedieSeriesV(t, k0, &logAbs, &sign) != 0) return 1;
        const double l = logAbs + 1.0 / (t->xi * (1.0 - t->p) * (2.0 - t->p));
        t->stdLogDensity = sign >= 0 ? l - qv::kLogPi : kLogZero;
        t->stdDensity = densityOf(t->stdLogDensity);
        return 0;
    }
    case 5: {
        const double a = 1.0 / t->xi;
        double ld = 0.0;
        if (sfLogGammaDensity(a, a, &ld) != 0) return 1;
        t->stdLogDensity = ld - std::log(t->xi);
        t->stdDensity = densityOf(t->stdLogDensity);
        return 0;
    }
    case 3: return famTweedieInversion(t);
    case 4: return famTweedieBand(t);
    case 6: return famTweedieTabulated(t);
    case 7: return famTweedieLaplaceDensity(t);
    case 8:
        // (a sum that does not settle, at huge xi: the W series, whose derivatives follow)
        if (famTweedieMixtureDensity(t) == 0) return 0;
        t->method = 1;
        return famTweedieSeriesW(t);
    default: return 1;
    }
}

namespace {

bool within(double x, double lo, double hi) { return x >= lo && x <= hi; }

// What the flags asked for, as numbers in range: status 0 only then. A field that is not (a
// NaN or an infinity that some path let through at the ends of the range) turns the call
// into the failure of that field's step, never a success with a wrong value.
int32_t checked(const QVADDTweedie *t, int32_t st) {
    if (st != 0) return st;
    const uint32_t f = t->flags;
    if ((f & QVADD_TW_DENSITY) != 0 &&
        !(std::isfinite(t->logDensity) && within(t->density, 0.0, HUGE_VAL)))
        return 1;
    if ((f & QVADD_TW_CDF) != 0 && !(within(t->cdf, 0.0, 1.0) && t->logCdf <= 0.0)) return 8;
    if ((f & QVADD_TW_SURVIVAL) != 0 && !(within(t->survival, 0.0, 1.0) && t->logSurvival <= 0.0))
        return 8;
    if ((f & QVADD_TW_QUANTILE_LOWER) != 0 && !within(t->quantileLower, 0.0, DBL_MAX)) return 10;
    if ((f & QVADD_TW_QUANTILE_UPPER) != 0 && !within(t->quantileUpper, 0.0, DBL_MAX)) return 11;
    return 0;
}

int32_t densityEntry(QVADDTweedie *t);

// A failed distribution function (status 8) leaves the missing value in the fields of the
// distribution it was asked for, not the zeros of a step it never finished. (Argument
// statuses write nothing; status 2 keeps the density it found.)
void missingDistribution(QVADDTweedie *t) {
    const double m = qvMissing();
    const uint32_t f = t->flags;
    if ((f & QVADD_TW_CDF) != 0) t->cdf = t->logCdf = m;
    if ((f & QVADD_TW_CDF_D_PHI) != 0) t->cdfDphi = m;
    if ((f & QVADD_TW_CDF_D_MU) != 0) t->cdfDmu = m;
    if ((f & QVADD_TW_CDF_D_P) != 0) t->cdfDp = m;
    if ((f & QVADD_TW_SURVIVAL) != 0) t->survival = t->logSurvival = m;
}

} // namespace

int32_t famTweedieDensity(QVADDTweedie *t) {
    const int32_t st = checked(t, densityEntry(t));
    if (st == 8) missingDistribution(t);
    return st;
}

namespace {

int32_t densityEntry(QVADDTweedie *t) {
    if (t->bandHalfWidth == 0.0) t->bandHalfWidth = 0.08;
    t->cdfWork = 0; // this call's own work
    // A cut coarser than kMaxTolerance leaves the series a term or two and the inversion a
    // single interval (a tolerance of 4 gave a density of +inf): it is taken as that bound.
    if (t->tolerance > kMaxTolerance) t->tolerance = kMaxTolerance;
    const double p = t->p, phi = t->phi, mu = t->mu, y = t->y;
    // Ordered comparisons written so that a NaN fails them.
    if (!(p >= 1.0)) return 3;
    if (!(phi > 0.0)) return 4;
    if (!(mu > 0.0)) return 5;
    if (!(y >= 0.0)) return 1;
    if (y > qv::kSmallestNormalDec && std::log(phi) + (p - 2.0) * std::log(y) > qv::kExpHigh)
        return 19;
    if (p == 1.0) return poissonCase(t);

    famTweediePrepare(t);
    const uint32_t flags = t->flags;
    if ((flags & QVADD_TW_VALUES) != 0) {
        t->method = famTweedieMethod(t);
        if (t->method != 0) {
            // A standardised dispersion below the smallest double: no method represents it.
            if (!(t->xi > 0.0)) return 1;
            if (famTweedieDeviance(t) != 0) return 1;
        }
        if (t->method == 0) {
            zeroResponse(t);
        } else {
            if (famTweedieStdDensity(t) != 0) return 1;
            t->logDensity = t->stdLogDensity - std::log(y) + t->devianceLogFactor;
            // A log density below the flag of log 0 is log 0; one that is not a number, or
            // infinite, is no result.
            if (t->logDensity < kLogZero) t->logDensity = kLogZero;
            if (!std::isfinite(t->logDensity)) return 1;
            t->density = densityOf(t->logDensity);
            if ((flags & QVADD_TW_DERIVS) != 0 && famTweedieDerivs(t) != 0) return 2;
        }
        if ((flags & (QVADD_TW_CDF | QVADD_TW_CDF_DERIVS | QVADD_TW_SURVIVAL)) != 0) {
            const uint32_t s = famTweedieCdf(t);
            if (s != 0) return static_cast<int32_t>(s);
        }
    }
    if ((flags & QVADD_TW_QUANTILE_LOWER) != 0) {
        const uint32_t s = famTweedieQuantileLower(t);
        if (s != 0) return static_cast<int32_t>(s);
    }
    if ((flags & QVADD_TW_QUANTILE_UPPER) != 0) {
        const uint32_t s = famTweedieQuantileUpper(t);
        if (s != 0) return static_cast<int32_t>(s);
    }
    if ((flags & QVADD_TW_CDF_DERIVS) != 0) return famTweedieCdfDerivs(t);
    return 0;
}

} // namespace
