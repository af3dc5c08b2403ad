// Derivatives of the Tweedie log density in phi, mu and p.
//
// log f = stdLogDensity - log y + devianceLogFactor with devianceLogFactor = -d(y, mu)/(2 phi),
// so each derivative is that of the standardised log density log f(1; 1, xi), xi = phi y^(p-2),
// plus that of the deviance term. The mu derivative is the deviance part alone. The phi and
// p parts of the standardised density come from second series (W and V series), the
// derivative of the inversion's cached model, closed forms (gamma), the inversion of the
// Laplace or Fourier transform's own derivatives (methods 7 and 8, direct inversion), or
// differences on stepped copies of the record (tabulated density, band).
//
// Source: Dunn and Smyth (2005), "Series evaluation of Tweedie exponential dispersion model
// densities", Statistics and Computing 15(4), 267-280 (the factorised density whose parts are
// differentiated).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "families/tw_internal.h"
#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvsf.h"

namespace {

constexpr double kClamp = 5.643803094122288e102; // cube root of the largest double
// xi at and below which the W derivative is that of the normal limit.
constexpr double kAsymptoticXi = 1e-4;
// Relative phi step of the forward differences, 2^-17 (near the cube root of the double
// epsilon): truncation error about 4e-6 relative, and function values accurate to 1e-11
// contribute about 1e-6.
constexpr double kPhiStep = 7.62939453125e-06;
// Relative p step of the forward differences (series and tabulated values).
constexpr double kPowerStep = 1e-5;
// Relative p step of the central difference between two direct inversions, whose values
// carry the extrapolation's noise of about 1e-10.
constexpr double kInversionPowerStep = 1e-4;
// Fraction of the inversion model's span below which its p derivative comes from the direct
// inversion of the transform's derivatives rather than from the stepped models.
constexpr double kModelDpFrom = 0.01;
// Cut of the derivative series below its largest term (natural log units).
constexpr double kWDerivCut = 40.0;
// Terms on each side of the largest term of the derivative series at most; the terms fall
// off like a normal curve of width sqrt((p - 1) j0), so only the asymptotic region (which
// never loops) could come near this bound.
constexpr int64_t kMaxWTerms = 20000000;
constexpr double kLogRescale = 600.0;
// The V series' derivative sums: terms within exp(-kVCut) = 1e-20 of the largest, at most
// kMaxVTerms on each side of the start.
constexpr double kVCut = 46.0;
constexpr int64_t kMaxVTerms = 1000000;

struct DevianceParts {
    double phi, p, mu;
};

DevianceParts devianceParts(const QVADDTweedie *t) {
    const double phi = t->phi;
    return {0.5 * t->deviance / (phi * phi), -0.5 * t->devianceDp / phi,
            -0.5 * t->devianceDmu / phi};
}

void muRule(QVADDTweedie *t, const DevianceParts &d) {
    t->dLogDmu = d.mu;
    t->dDensityDmu = t->density * d.mu;
}

// True, with the mu derivative written where it is asked for, when neither the phi nor the p
// derivative is: the mu part comes from the deviance alone, with no work on the density.
bool muPartOnly(QVADDTweedie *t, const DevianceParts &d) {
    if ((t->flags & (QVADD_TW_D_PHI | QVADD_TW_D_P)) != 0) return false;
    if ((t->flags & QVADD_TW_D_MU) != 0) muRule(t, d);
    return true;
}

void phiRule(QVADDTweedie *t, const DevianceParts &d) {
    t->dLogDphi = t->dStdLogDphi + d.phi;
    t->dDensityDphi = t->density * t->dLogDphi;
}

void powerRule(QVADDTweedie *t, const DevianceParts &d) {
    t->dLogDp = t->dStdLogDp + d.p;
    t->dDensityDp = t->density * t->dLogDp;
}

void clampAll(QVADDTweedie *t) {
    t->dLogDphi = std::clamp(t->dLogDphi, -kClamp, kClamp);
    t->dLogDp = std::clamp(t->dLogDp, -kClamp, kClamp);
    t->dLogDmu = std::clamp(t->dLogDmu, -kClamp, kClamp);
}

// Moves a copy to (phi, p): xi on the log scale (as the entry does), alpha, the probability
// of zero, and a density-only request so that the copy computes no derivatives of its own.
void moveCopy(QVADDTweedie *c, double phi, double p) {
    c->phi = phi;
    c->p = p;
    famTweediePrepare(c);
    c->flags = QVADD_TW_DENSITY;
}

// Standardised density of a moved copy by the given method. The deviance is evaluated on
// the copy as well: the band method refers its standardised density to the copy's own
// deviance factor.
uint32_t evaluateCopy(QVADDTweedie *c, int32_t method) {
    c->method = method;
    if (method != 0 && famTweedieDeviance(c) != 0) return 1;
    return famTweedieStdDensity(c);
}

// log y, 0 for a zero response (whose xi is phi).
double logY(const QVADDTweedie *t) { return t->y > 0.0 ? std::log(t->y) : 0.0; }

// A copy of t stepped by `step` in phi (inPhi) or in p, kept on t's own method so that the
// difference quotient never spans the jump between two methods: the forward copy when the
// method rule keeps t's method there, else the backward copy when it does, else the forward
// copy evaluated by t's method (valid there too; only the choice of method changes at a
// boundary). *taken receives the signed step as represented.
uint32_t steppedCopy(const QVADDTweedie *t, bool inPhi, double step, QVADDTweedie *c,
                     double *taken) {
    for (int32_t side = 0; side <= 2; ++side) {
        const double s = side == 1 ? -step : step;
        *c = *t;
        // A step in p holds xi = phi y^(p - 2) (phi moves with it), so that the quotient is
        // the partial at fixed xi, free of the response's units.
        const double phi = inPhi ? t->phi + s : t->phi * std::exp(-s * logY(t));
        const double p = inPhi ? t->p : t->p + s;
        moveCopy(c, phi, p);
        if (!inPhi) c->xi = t->xi;
        if (side == 2 || famTweedieMethod(c) == t->method) {
            *taken = inPhi ? phi - t->phi : p - t->p;
            if (!(*taken != 0.0)) return 1;
            return evaluateCopy(c, t->method);
        }
    }
    return 1;
}

// psi(a) - log a without the cancellation of the two for large a (the asymptotic series,
// accurate to rounding for a >= 10); 1 when the digamma function fails.
uint32_t digammaMinusLog(double a, double *out) {
    if (a >= 10.0) {
        const double r = 1.0 / (a * a);
        // -1/(2a) - sum B_2k/(2k a^2k), k = 1..7
        const double s =
            r * (1.0 / 12 -
                 r * (1.0 / 120 -
                      r * (1.0 / 252 -
                           r * (1.0 / 240 - r * (1.0 / 132 - r * (691.0 / 32760 - r / 12.0))))));
        *out = -0.5 / a - s;
        return 0;
    }
    double psi = 0.0;
    if (sfDigamma(a, &psi) != 0) return 1;
    *out = psi - std::log(a);
    return 0;
}

// Method 1, bit 2: the derivative in xi of log f(1; 1, xi) from the series of j W_j. With
// R = sum j W_j / sum W_j and m = 1/((2 - p) xi),
//   d stdLogDensity / d xi = (1/(2-p) - 1/(1-p))/xi^2 + R (alpha - 1)/xi = (R - m)/((1 - p) xi);
// R - m is summed directly as sum (j - m) W_j / sum W_j (the two terms of the first form
// cancel to a relative 1/xi, and R from two separately rounded log sums would lose
// |log sum W| ulps). Writes logSeriesWD.
double wSeriesDxi(QVADDTweedie *t) {
    const double p = t->p;
    const double xi = t->xi;
    const double alpha = t->alpha;
    const double lxi = std::log(xi);
    const double m = 1.0 / ((2.0 - p) * xi);
    const double start = m + 0.5;
    if (start >= qvtw::kAsymptoticIndex || xi <= kAsymptoticXi) {
        // The normal limit of the W series, log f = -(log xi + log 2 pi)/2 + c1 xi + c2 xi^2 + ...
        // (|c2| below 0.015 for 1 < p < 2): its derivative -1/(2 xi) + c1 is within 4 |c2| xi^2
        // (6e-10 at the switch) of the true one relative. Below the switch the series' derivative
        // is worse: the terms' logs are of size j0 log j0 and carry that many ulps, which the
        // centred sum turns into a relative error from 1e-9 near xi = 1e-4 to 1e-5 near 1e-7. The
        // W series itself takes the same limit where its index would reach 1073741823.
        const double c1 = p * (2.0 * p - 1.0) / 8.0 - 5.0 * p * p / 24.0;
        const double dxi = -0.5 / xi + c1;
        const double r = m + (1.0 - p) * xi * dxi;
        t->logSeriesWD = t->logSeriesW + std::log(r);
        return dxi;
    }
    const double slope = alpha * std::log(p - 1.0) - std::log(2.0 - p) - (1.0 - alpha) * lxi;
    auto w = [&](double j) { return j * slope - sfLogGamma(1.0 + j) - sfLogGamma(-alpha * j); };
    int64_t j0 = static_cast<int64_t>(start);
    if (j0 < 1) j0 = 1;
    const double dj0 = static_cast<double>(j0);
    double ref = w(dj0);
    const double threshold = ref + std::log(dj0) - kWDerivCut;
    // Sums of e_j, j e_j and (j - m) e_j with e_j = exp(w_j - ref).
    double s0 = 1.0, sj = dj0, sd = dj0 - m;
    auto add = [&](double j, double v) {
        if (v > ref + kLogRescale) {
            const double f = std::exp(ref - v);
            s0 *= f;
            sj *= f;
            sd *= f;
            ref = v;
        }
        const double e = std::exp(v - ref);
        s0 += e;
        sj += j * e;
        sd += (j - m) * e;
    };
    for (int64_t j = j0 - 1; j >= 1 && j0 - j <= kMaxWTerms; --j) {
        const double dj = static_cast<double>(j);
        const double v = w(dj);
        if (!(v + std::log(dj) > threshold)) break;
        add(dj, v);
    }
    for (int64_t j = j0 + 1; j - j0 <= kMaxWTerms && j < 2147483647; ++j) {
        const double dj = static_cast<double>(j);
        const double v = w(dj);
        if (!(v + std::log(dj) > threshold)) break;
        add(dj, v);
    }
    t->logSeriesWD = ref + std::log(sj);
    return (sd / s0) / ((1.0 - p) * xi);
}

uint32_t wSeriesDerivs(QVADDTweedie *t, const DevianceParts &d) {
    const uint32_t f = t->flags;
    const double p = t->p;
    if (muPartOnly(t, d)) return 0;
    t->alpha = (2.0 - p) / (1.0 - p);
    if (std::fabs(1.0 - p) < qvtw::kSeriesBand || std::fabs(2.0 - p) < qvtw::kSeriesBand) return 2;
    const double dxi = wSeriesDxi(t);
    if ((f & QVADD_TW_D_PHI) != 0) {
        t->dStdLogDphi = dxi * (t->xi / t->phi);
        t->dStdDensityDphi = t->dStdLogDphi * t->stdDensity;
        phiRule(t, d);
    }
    if ((f & QVADD_TW_D_P) != 0) {
        // The partial in p at fixed xi by a central difference (the forward one of the same
        // step is off by up to 1e-4 relative near p = 1, where log f curves strongly in p;
        // one-sided when a power p -+ h would leave the W series' range (1, 2)), plus the xi
        // part xi log y d/dxi in closed form. Differenced at fixed phi instead, the step's
        // error grew with log y's third power: in units of 1e-8 it moved the maximum of a
        // log-likelihood in p by 6e-6.
        const double hp = kPowerStep * p;
        const bool up = p + hp < 2.0;
        const bool down = p - hp > 1.0;
        const double ly = logY(t);
        QVADDTweedie hi = *t;
        QVADDTweedie lo = *t;
        const auto atXi = [&](QVADDTweedie *c, double q) {
            moveCopy(c, t->phi * std::exp((p - q) * ly), q);
            c->xi = t->xi;
        };
        atXi(&hi, up ? p + hp : p);
        atXi(&lo, down ? p - hp : p);
        if (up) famTweedieSeriesW(&hi);
        if (down) famTweedieSeriesW(&lo);
        const double span = hi.p - lo.p;
        if (span > 0.0) {
            const double chain = dxi * t->xi * ly;
            t->dStdLogDp = (hi.stdLogDensity - lo.stdLogDensity) / span + chain;
            t->dStdDensityDp = (hi.stdDensity - lo.stdDensity) / span + t->stdDensity * chain;
        }
        powerRule(t, d);
    }
    if ((f & QVADD_TW_D_MU) != 0) muRule(t, d);
    return 0;
}

// Whether the inversion just evaluated the record by its cached model (the same test the
// inversion makes): otherwise the model fields describe another power, or none, and the
// derivatives come from stepped direct inversions.
bool inversionUsedModel(const QVADDTweedie *t) {
    if (!(t->p >= 2.001) || t->directInversion != 0) return false;
    double l = 0.0;
    return famTweedieModelValue(t, t->fitCoef, &l, nullptr) == 0;
}

uint32_t directInversionDerivs(QVADDTweedie *t, const DevianceParts &d);

// Method 3 by the cached model: the xi derivative of the model, and the p derivative from
// the models at p -+ h (at the same xi) plus the xi part xi log y d/dxi.
uint32_t modelDerivs(QVADDTweedie *t, const DevianceParts &d) {
    const uint32_t f = t->flags;
    const double p = t->p;
    const double xi = t->xi;
    if ((f & (QVADD_TW_D_PHI | QVADD_TW_D_P)) != 0) {
        double l = 0.0, dxi = 0.0;
        if (famTweedieModelValue(t, t->fitCoef, &l, &dxi) != 0) return 1;
        t->dStdLogDphi = (xi / t->phi) * dxi;
        t->dStdDensityDphi = t->dStdLogDphi * t->stdDensity;
        if ((f & QVADD_TW_D_P) != 0) {
            // Below a hundredth of the span the difference of the two stepped models (each
            // good to about 1e-10) was off by up to 4e-7 against a p partial that falls to 0
            // with xi (1.7e-5 relative at y 1.05, p 16.85, xi 4e-8): there the direct
            // inversion of the transform's derivatives, about a millisecond a request.
            if (xi < kModelDpFrom * t->fitSpan) return directInversionDerivs(t, d);
            // The stepped models are made once per power (on demand when the evaluation ran
            // without bit 8); with none sound here, difference direct inversions instead.
            if (t->fitDpPower != p) (void)famTweedieInversionDpModels(t);
            if (!(t->fitDpStep > 0.0) || t->fitPower != p) return directInversionDerivs(t, d);
            double lo = 0.0, hi = 0.0;
            if (famTweedieModelValue(t, t->fitDpLo, &lo, nullptr) != 0 ||
                famTweedieModelValue(t, t->fitDpHi, &hi, nullptr) != 0)
                return 1;
            const double span = (p + t->fitDpStep) - (p - t->fitDpStep);
            t->dStdLogDp = (hi - lo) / span + xi * std::log(t->y) * dxi;
            t->dStdDensityDp = t->stdDensity * t->dStdLogDp;
        }
    }
    if ((f & QVADD_TW_D_PHI) != 0) phiRule(t, d);
    if ((f & QVADD_TW_D_P) != 0) powerRule(t, d);
    if ((f & QVADD_TW_D_MU) != 0) muRule(t, d);
    return 0;
}

// Method 4: the band leaves dStdLogDp as the total p derivative of its interpolant (it
// interpolates at fixed y, mu and phi), so only the phi part is stepped, and only for bit 2.
uint32_t bandDerivs(QVADDTweedie *t, const DevianceParts &d) {
    const uint32_t f = t->flags;
    if ((f & QVADD_TW_D_PHI) != 0) {
        QVADDTweedie c;
        double taken = 0.0;
        const uint32_t s = steppedCopy(t, true, kPhiStep * t->phi, &c, &taken);
        if (s != 0) return s;
        t->dStdDensityDphi = (c.stdDensity - t->stdDensity) / taken;
        t->dStdLogDphi = (c.stdLogDensity - t->stdLogDensity) / taken;
        phiRule(t, d);
    }
    if ((f & QVADD_TW_D_P) != 0) powerRule(t, d);
    if ((f & QVADD_TW_D_MU) != 0) muRule(t, d);
    return 0;
}

// The partial derivative in p, at fixed xi, of log f(1; 1, xi) at p = 2. Expanding the
// cumulant function of the standardised law in e = p - 2,
//   K(s) = -log(1 - xi s)/xi + e (s/(1 - xi s) - (L^2/2 - L)/xi) + O(e^2), L = log(1 - xi s),
// and inverting term by term (L e^K and L^2 e^K are shape derivatives of the gamma transform,
// s e^K/(1 - xi s) the y derivative of the gamma density of shape a + 1, which vanishes at
// y = 1) gives, with a = 1/xi and l = log a - psi(a),
//   d/dp log f(1; 1, xi) = -a (l^2/2 + l - psi'(a)/2).
// For large a the O(1/a) parts of l and psi'(a)/2 cancel: l - psi'(a)/2 is then summed from
// its asymptotic series (Bernoulli numbers B_2k), accurate to rounding for a >= 20.
uint32_t gammaPowerPartial(double a, double l, double *out) {
    double lessHalfTrigamma;
    if (a >= 20.0) {
        static constexpr double kB[] = {1.0 / 6,  -1.0 / 30,     1.0 / 42, -1.0 / 30,
                                        5.0 / 66, -691.0 / 2730, 7.0 / 6};
        const double r = 1.0 / a;
        double s = -0.25 * r * r;
        double pk = r * r; // a^-2k
        for (int32_t k = 1; k <= 7; ++k) {
            s += kB[k - 1] * (pk / (2.0 * k) - 0.5 * pk * r);
            pk *= r * r;
        }
        lessHalfTrigamma = s;
    } else {
        uint32_t pole = 0;
        const double tg = sfTrigamma(a, &pole);
        if (pole != 0) return 1;
        lessHalfTrigamma = l - 0.5 * tg;
    }
    *out = -a * (0.5 * l * l + lessHalfTrigamma);
    return 0;
}

// Method 5 (p = 2): log f(1; 1, xi) is the gamma log density of shape 1/xi at 1/xi times
// 1/xi, whose xi derivative is H = a^2 (psi(a) - log a), a = 1/xi. The p derivative is the
// xi part H xi log y plus the partial derivative in p at fixed xi (the standardised density
// depends on p directly, not only through xi).
void gammaDerivs(QVADDTweedie *t, const DevianceParts &d) {
    const uint32_t f = t->flags;
    const double xi = t->xi;
    const double a = 1.0 / xi;
    double dm = 0.0;
    if ((f & (QVADD_TW_D_PHI | QVADD_TW_D_P)) != 0 && digammaMinusLog(a, &dm) == 0) {
        const double h = a * a * dm;
        const double density = t->stdDensity > 0.0 ? sfExp(t->stdLogDensity) : 0.0;
        const double ly = std::log(t->y);
        const double e = (t->p - 2.0) * ly;
        const double q = e < qv::kExpHigh ? std::exp(e) : 0.0;
        t->dStdDensityDphi = density * h * q;
        t->dStdLogDphi = h * q;
        double partial = 0.0;
        if ((f & QVADD_TW_D_P) != 0 && gammaPowerPartial(a, -dm, &partial) == 0) {
            t->dStdLogDp = h * xi * ly + partial;
            t->dStdDensityDp = density * t->dStdLogDp;
        }
    }
    if ((f & QVADD_TW_D_PHI) != 0) phiRule(t, d);
    if ((f & QVADD_TW_D_P) != 0) powerRule(t, d);
    if ((f & QVADD_TW_D_MU) != 0) muRule(t, d);
}

// From the derivatives of log f(1; 1, xi) in xi and in p at fixed xi: xi = phi y^(p-2) moves
// with phi (d xi/d phi = xi/phi) and with p (d xi/dp = xi log y).
void xiRule(QVADDTweedie *t, const DevianceParts &d, double dXi, double dP) {
    const uint32_t f = t->flags;
    const double xi = t->xi;
    t->dStdLogDphi = dXi * xi / t->phi;
    t->dStdDensityDphi = t->stdDensity * t->dStdLogDphi;
    t->dStdLogDp = dP + dXi * xi * std::log(t->y);
    t->dStdDensityDp = t->stdDensity * t->dStdLogDp;
    if ((f & QVADD_TW_D_PHI) != 0) phiRule(t, d);
    if ((f & QVADD_TW_D_P) != 0) powerRule(t, d);
    if ((f & QVADD_TW_D_MU) != 0) muRule(t, d);
}

// Methods 7 and 8: the inversion's (the mixture's) own derivatives in xi and in p at fixed xi.
uint32_t laplaceDerivs(QVADDTweedie *t, const DevianceParts &d) {
    if (muPartOnly(t, d)) return 0; // no inversion
    double dXi = 0.0, dP = 0.0;
    const uint32_t s = t->method == 8 ? famTweedieMixtureDerivs(t, &dXi, &dP)
                                      : famTweedieLaplaceDerivs(t, &dXi, &dP);
    if (s != 0) return 2;
    xiRule(t, d, dXi, dP);
    return 0;
}

// Method 3 inverted directly: the Fourier inversion of the transform's own derivatives in xi
// and in p at fixed xi, on the density's own intervals. Differences of direct inversions at
// fixed phi (their noise of about 1e-10 over a step of 1e-4 p) were off by up to 1e-4
// relative, and by far more for a response far from 1, whose xi moves with p by xi log y;
// when the inversion of the derivatives fails, differences at fixed xi.
uint32_t directInversionDerivs(QVADDTweedie *t, const DevianceParts &d) {
    if (muPartOnly(t, d)) return 0;
    double dXi = 0.0, dP = 0.0;
    if (!(t->p > 2.0) || qvtw::inversionDerivs(t, &dXi, &dP) != 0)
        return famTweedieDerivsNumeric(t) != 0 ? 2 : 0;
    xiRule(t, d, dXi, dP);
    return 0;
}

// Method 2: log f(1; 1, xi) = log sum_k V_k + 1/(xi h) - log pi, h = (1 - p)(2 - p), with
// log |V_k| = log Gamma(1 + alpha k) - log k! + k s + log |sin(k pi alpha)| and
// s = (alpha - 1) log xi + alpha log(p - 1) - log(p - 2), so that
//   d/dxi = (alpha - 1)/xi sum k V_k / sum V_k - 1/(xi^2 h),
//   d/dp (fixed xi) = sum g_k V_k / sum V_k - (2p - 3)/(xi h^2),
//   g_k = k [a psi(1 + alpha k) + a log xi + a log(p - 1) + alpha/(p - 1) - 1/(p - 2)
//            + pi a cot(k pi alpha)],  a = d alpha/dp = 1/(1 - p)^2,
// the three sums over the terms within 1e-20 of the largest, scaled by it. Differences of the
// series (whose alternating terms leave it about 1e-9 near xi = 0.14/(p - 2)) over steps of
// 7.6e-6 phi and 1e-5 p were off by up to 5e-5 and 7e-3 relative there, and unlike the sums
// they varied with the last bits of xi, that is with the response's units.
uint32_t vSeriesDerivs(QVADDTweedie *t, const DevianceParts &d) {
    const uint32_t f = t->flags;
    if (muPartOnly(t, d)) return 0;
    const double p = t->p, xi = t->xi;
    const double alpha = (2.0 - p) / (1.0 - p);
    const double a = 1.0 / ((1.0 - p) * (1.0 - p));
    const double lxi = std::log(xi), lp1 = std::log(p - 1.0);
    const double slope = (alpha - 1.0) * lxi + alpha * lp1 - std::log(p - 2.0);
    const double dSlope = a * (lxi + lp1) + alpha / (p - 1.0) - 1.0 / (p - 2.0);
    const auto base = [&](double k) {
        return sfLogGamma(1.0 + alpha * k) - sfLogGamma(1.0 + k) + k * slope;
    };
    const double start = 1.0 / (xi * (p - 2.0)) + 0.5;
    const int64_t k0 = start < 2.0 ? 1 : static_cast<int64_t>(std::fmin(start, 1e9));
    // The largest term's magnitude: the terms rise to about k0 and fall beyond it.
    double top = base(static_cast<double>(k0));
    int64_t hi = k0;
    while (hi - k0 < kMaxVTerms) {
        const double b = base(static_cast<double>(hi + 1));
        if (b > top) top = b;
        if (!(b > top - kVCut)) break;
        ++hi;
    }
    int64_t lo = k0;
    while (lo > 1 && k0 - lo < kMaxVTerms) {
        const double b = base(static_cast<double>(lo - 1));
        if (b > top) top = b;
        if (!(b > top - kVCut)) break;
        --lo;
    }
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    for (int64_t k = lo; k <= hi; ++k) {
        const double dk = static_cast<double>(k);
        const double arg = dk * qv::kPi * alpha;
        const double sn = std::sin(arg);
        if (sn == 0.0) continue;
        double psi = 0.0;
        if (sfDigamma(1.0 + alpha * dk, &psi) != 0) return 2;
        // V_k / exp(top): (-1)^k sin(-k pi alpha) |...| = (-1)^(k+1) sin(k pi alpha) |...|
        const double v = ((k % 2 == 0) ? -sn : sn) * std::exp(base(dk) - top);
        const double g = dk * (a * psi + dSlope + qv::kPi * a * std::cos(arg) / sn);
        s0 += v;
        s1 += dk * v;
        s2 += g * v;
    }
    if (!(s0 > 0.0)) return famTweedieDerivsNumeric(t) != 0 ? 2 : 0;
    const double h = (1.0 - p) * (2.0 - p);
    const double dXi = (alpha - 1.0) / xi * (s1 / s0) - 1.0 / (xi * xi * h);
    const double dP = s2 / s0 - (2.0 * p - 3.0) / (xi * h * h);
    xiRule(t, d, dXi, dP);
    // The phi derivative is written with bit 8 alone too, as on the difference path.
    if ((f & QVADD_TW_D_PHI) == 0) phiRule(t, d);
    return 0;
}

} // namespace

uint32_t famTweedieDerivsNumeric(QVADDTweedie *t) {
    const uint32_t f = t->flags;
    const DevianceParts d = devianceParts(t);
    if (muPartOnly(t, d)) return 0;
    // A direct inversion stays direct on its copies (the model path would answer with the
    // model, whose error is far above a difference quotient's step).
    QVADDTweedie base = *t;
    if (t->method == 3) base.directInversion = 1;

    QVADDTweedie c;
    double taken = 0.0;
    uint32_t s = steppedCopy(&base, true, kPhiStep * t->phi, &c, &taken);
    if (s != 0) return s;
    {
        // Central where both steps keep the method (the step is near the cube root of the
        // epsilon for that): the p derivative takes its xi part from this quotient, and the
        // forward one's 4e-6 moved the power's maximum by 1e-7.
        QVADDTweedie lo;
        double takenLo = 0.0;
        const bool central = taken > 0.0 &&
                             steppedCopy(&base, true, -kPhiStep * t->phi, &lo, &takenLo) == 0 &&
                             takenLo < 0.0;
        const QVADDTweedie &from = central ? lo : *t;
        const double span = central ? taken - takenLo : taken;
        t->dStdDensityDphi = (c.stdDensity - from.stdDensity) / span;
        t->dStdLogDphi = (c.stdLogDensity - from.stdLogDensity) / span;
    }
    phiRule(t, d);

    if ((f & QVADD_TW_D_P) != 0) {
        const double p = t->p;
        if (t->method == 3 && p - kInversionPowerStep * p > 2.0) {
            // Two inversions at p -+ h and the same xi: a central difference, so that the step
            // can be large against the inversions' noise while its error stays of second
            // order, plus the xi part xi log y d/dxi from the phi quotient.
            QVADDTweedie lo = base;
            QVADDTweedie hi = base;
            const double h = kInversionPowerStep * p;
            const double ly = logY(t);
            moveCopy(&lo, t->phi * std::exp(h * ly), p - h);
            moveCopy(&hi, t->phi * std::exp(-h * ly), p + h);
            lo.xi = hi.xi = t->xi;
            s = evaluateCopy(&lo, 3);
            if (s != 0) return s;
            s = evaluateCopy(&hi, 3);
            if (s != 0) return s;
            const double span = hi.p - lo.p;
            const double chain = t->dStdLogDphi * t->phi * ly;
            t->dStdDensityDp = (hi.stdDensity - lo.stdDensity) / span + t->stdDensity * chain;
            t->dStdLogDp = (hi.stdLogDensity - lo.stdLogDensity) / span + chain;
        } else {
            // The partial at fixed xi (centrally where a step each way is had), plus the xi
            // part xi log y d/dxi from the phi quotient (xi d/dxi = phi d/dphi). Differenced
            // forward at fixed phi, the step's error grew with log y squared: in units of 1e-8
            // it moved the maximum of a log-likelihood in p by 6e-6.
            const double h = kPowerStep * p;
            QVADDTweedie lo;
            double takenLo = 0.0;
            s = steppedCopy(&base, false, h, &c, &taken);
            if (s != 0) return s;
            const bool central =
                taken > 0.0 && steppedCopy(&base, false, -h, &lo, &takenLo) == 0 && takenLo < 0.0;
            const double chain = t->dStdLogDphi * t->phi * logY(t);
            if (central) {
                const double span = taken - takenLo;
                t->dStdDensityDp = (c.stdDensity - lo.stdDensity) / span + t->stdDensity * chain;
                t->dStdLogDp = (c.stdLogDensity - lo.stdLogDensity) / span + chain;
            } else {
                t->dStdDensityDp = (c.stdDensity - t->stdDensity) / taken + t->stdDensity * chain;
                t->dStdLogDp = (c.stdLogDensity - t->stdLogDensity) / taken + chain;
            }
        }
        powerRule(t, d);
    }
    if ((f & QVADD_TW_D_MU) != 0) muRule(t, d);
    return 0;
}

uint32_t famTweedieDerivs(QVADDTweedie *t) {
    const DevianceParts d = devianceParts(t);
    uint32_t status = 0;
    switch (t->method) {
    case 1:
        status = wSeriesDerivs(t, d);
        // Powers too close to 1 or 2 for the W derivative: nothing written, nothing clamped.
        if (status == 2) return 2;
        break;
    case 3: status = inversionUsedModel(t) ? modelDerivs(t, d) : directInversionDerivs(t, d); break;
    case 4: status = bandDerivs(t, d); break;
    case 2: status = vSeriesDerivs(t, d); break;
    case 5: gammaDerivs(t, d); break;
    case 7:
    case 8: status = laplaceDerivs(t, d); break;
    default: status = famTweedieDerivsNumeric(t); break;
    }
    clampAll(t);
    return status;
}
