// Fourier inversion of the standardised Tweedie density f(1; 1, xi) for p > 2 (method 3).
//
// f(1; 1, xi) = (1/pi) * integral over t in (0, inf) of Re exp(K(it) - it), K the cumulant
// function of the distribution with mean 1 and dispersion xi. The integral is cut at the
// zeros of the integrand; each zero-to-zero interval is integrated by Gauss-Legendre
// quadrature and the sequence of partial integrals is extrapolated by Sidi's W-algorithm
// with the reciprocal zeros as abscissae. The derivatives of log f in xi and in p (at fixed
// xi) of a direct inversion invert the integrand times dK/dxi and dK/dp on the same intervals,
// each sequence extrapolated on its own.
//
// For p >= 2.001 the inversion is run at a fixed set of xi once per power: the Chebyshev
// interpolant of g(xi) = log f(1; 1, xi) + 0.5 log xi in u = 2 sqrt(xi/X) - 1 over
// 0 < xi <= X, X = 0.15/(p - 2) (the method rule sends xi up to 0.14/(p - 2) here), is kept
// in the request record, so that every further request at the same power costs one
// evaluation of the interpolant. g is smooth in sqrt(xi) (it tends to -0.5 log(2 pi) as
// xi falls to 0), and 32 nodes hold it to about 1e-11 from p = 2.01 to 100. A model is used
// only when it is sound: every node value finite and its last two coefficients below
// kSoundTail; otherwise (powers close to 2, where X grows without bound) the power is
// marked as having none and every request inverts directly.
//
// Sources: Dunn and Smyth (2008), "Evaluation of Tweedie exponential dispersion model densities
// by Fourier inversion", Statistics and Computing 18(1), 73-86; Sidi (1988), "A user-friendly
// extrapolation method for oscillatory infinite integrals", Math. Comp. 51(183), 249-266.
#include <cmath>
#include <complex>
#include <cstdint>

#include "families/tw_internal.h"
#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvsf.h"

namespace {

constexpr double kHalfPi = 0.5 * qv::kPi;             // 1.5707963267948966
constexpr double kSlopeFloor = 1.053671212772351e-08; // |g'| below this: no Newton step
constexpr double kNewtonTol = 1e-12;
constexpr int32_t kNewtonSteps = 10;
constexpr int32_t kMaxIntervals = 100;
constexpr int32_t kPieces = 10;
constexpr double kTinyInterval = 1e-15;
constexpr double kOverflowGuard = 8.988465674311578e305; // largest double / 200
constexpr double kDefaultTol = 1e-10;
constexpr double kModelPower = 2.001; // the model path starts here
constexpr int32_t kTerms = QVADD_TWEEDIE_MODEL_TERMS;
// The model's node inversions: one Gauss-Legendre rule per zero-to-zero interval of the
// integrand, which is smooth there (the request's own inversion takes ten of 100 points)
constexpr int32_t kNodePieces = 1;
constexpr int32_t kNodePoints = 40;
constexpr double kSpan = 0.15;       // the model's xi range is (0, kSpan/(p - 2)]
constexpr double kSoundTail = 1e-10; // |last two coefficients| of a sound model at most
// Power step of the two models of the p derivative: 1e-3, or 1e-3 (p - 2) nearer to 2, so
// that the central difference's truncation (h^2/6 of the third derivative) stays near 1e-7
// while the models' error of about 1e-11 contributes 1e-8.
inline double dpStep(double p) { return 1e-3 * std::fmin(1.0, p - 2.0); }

// The phase g(t) = c sin(alpha A)/P - t of the integrand and its derivative in t.
struct Phase {
    double p, xi, alpha, c, q; // q = (1 - p) xi
};

inline Phase phaseOf(const QVADDTweedie *t) {
    Phase ph;
    ph.p = t->p;
    ph.xi = t->xi;
    ph.alpha = t->alpha;
    ph.c = 1.0 / ((2.0 - t->p) * t->xi);
    ph.q = (1.0 - t->p) * t->xi;
    return ph;
}

inline double phase(const Phase &ph, double t) {
    const double a = ph.q * t;
    const double A = std::atan(a);
    const double r = 1.0 / std::sqrt(1.0 + a * a);
    const double P = sfPow(r, ph.alpha);
    return ph.c * std::sin(ph.alpha * A) / P - t;
}

inline double phaseSlope(const Phase &ph, double t) {
    const double a = ph.q * t;
    const double A = std::atan(a);
    const double r = 1.0 / std::sqrt(1.0 + a * a);
    const double e = 1.0 / (1.0 - ph.p);
    return std::cos(A * e) / sfPow(r, e) - 1.0;
}

// Integrals of the m components of an integrand over [a, b]: `pieces` pieces of `points`
// Gauss-Legendre points each (ten of 100 for a request's own inversion).
void intervalIntegrals(QVADDTweedie *req, double a, double b, int32_t pieces, int32_t points,
                       QVADDQuadIntegrand integrand, int32_t m, double *sum) {
    double value[3] = {0.0, 0.0, 0.0};
    double result[3] = {0.0, 0.0, 0.0};
    QVADDQuadRule rule{};
    rule.kind = 2;
    rule.n = points;
    rule.integrand = integrand;
    rule.m = m;
    rule.result = result;
    rule.values = value;
    rule.data = req;
    const double h = (b - a) / pieces;
    double lo = a;
    for (int32_t c = 0; c < m; ++c) sum[c] = 0.0;
    for (int32_t i = 0; i < pieces; ++i) {
        const double hi = lo + h;
        rule.a = lo;
        rule.b = hi;
        (void)quadIntegrate(&rule);
        for (int32_t c = 0; c < m; ++c) sum[c] += result[c];
        lo = hi;
    }
}

double intervalIntegral(QVADDTweedie *req, double a, double b, int32_t pieces = kPieces,
                        int32_t points = 100) {
    double sum = 0.0;
    intervalIntegrals(req, a, b, pieces, points, famTweedieInversionIntegrand, 1, &sum);
    return sum;
}

// Sidi's W-algorithm on the partial integrals F_k = S_0 + ... + S_k, with the interval
// integrals S_k as remainder estimates and the reciprocal zeros X_k as abscissae.
struct SidiW {
    double M[kMaxIntervals];
    double N[kMaxIntervals];
    double F = 0.0;
    double W = 0.0;     // W_k of the last completed step
    double Wprev = 0.0; // W_(k-1)
    // Adds interval k and writes the new estimate; false when the interval is negligible or
    // the recursion would overflow (W then stays W_(k-1)).
    bool add(const double *X, int32_t k, double S, double *next) {
        F += S;
        if (!(std::fabs(S) >= kTinyInterval)) return false;
        N[k] = 1.0 / S;
        M[k] = F / S;
        for (int32_t j = k - 1; j >= 0; --j) {
            const double d = X[j] - X[k];
            const double lim = std::fmin(std::fabs(d), 0.99) * kOverflowGuard;
            if (0.1 * std::fmax(std::fabs(M[j]), std::fabs(M[j + 1])) > lim ||
                0.1 * std::fmax(std::fabs(N[j]), std::fabs(N[j + 1])) > lim)
                return false;
            M[j] = (M[j] - M[j + 1]) / d;
            N[j] = (N[j] - N[j + 1]) / d;
        }
        *next = M[0] / N[0];
        return true;
    }
    double change(double next) const { return std::fabs(next - W) + std::fabs(next - Wprev); }
    void accept(double next) {
        Wprev = W;
        W = next;
    }
};

uint32_t integrate(QVADDTweedie *req, int32_t pieces, int32_t points);

// The model at power p over (0, span]: direct inversions at the Chebyshev nodes and the
// coefficients through them. False when it is not sound.
bool makeModel(const QVADDTweedie *req, double p, double span, double coef[kTerms]) {
    double g[kTerms];
    for (int32_t k = 0; k < kTerms; ++k) {
        const double u = std::cos(qv::kPi * (k + 0.5) / kTerms);
        const double s = 0.5 * (u + 1.0);
        QVADDTweedie copy = *req;
        copy.p = p;
        copy.alpha = (2.0 - p) / (1.0 - p);
        copy.xi = span * s * s;
        copy.tolerance = 0.0; // the model serves every later request: the default accuracy
        (void)integrate(&copy, kNodePieces, kNodePoints);
        g[k] = copy.stdLogDensity + 0.5 * std::log(copy.xi);
        if (!std::isfinite(g[k])) return false;
    }
    for (int32_t j = 0; j < kTerms; ++j) {
        double sum = 0.0;
        for (int32_t k = 0; k < kTerms; ++k)
            sum += g[k] * std::cos(qv::kPi * j * (k + 0.5) / kTerms);
        coef[j] = 2.0 * sum / kTerms;
    }
    coef[0] *= 0.5;
    return std::fabs(coef[kTerms - 1]) + std::fabs(coef[kTerms - 2]) <= kSoundTail;
}

// The interpolant and its derivative in u at u (Clenshaw's recurrence for both).
void evaluateModel(const double coef[kTerms], double u, double *value, double *dValue) {
    double b1 = 0.0, b2 = 0.0, d1 = 0.0, d2 = 0.0;
    for (int32_t j = kTerms - 1; j >= 1; --j) {
        const double b0 = 2.0 * u * b1 - b2 + coef[j];
        const double e0 = 2.0 * u * d1 - d2 + 2.0 * b1;
        b2 = b1;
        b1 = b0;
        d2 = d1;
        d1 = e0;
    }
    *value = u * b1 - b2 + coef[0];
    *dValue = u * d1 - d2 + b1;
}

// Whether the record's model serves a request at its power: made there (or kept), sound.
bool modelServes(const QVADDTweedie *t) {
    if (!(t->fitPower >= kModelPower) || !(t->fitSpan > 0.0)) return false;
    return t->p == t->fitPower || t->keepInversionFit != 0;
}

} // namespace

void famTweedieKeepModel(QVADDTweedie *to, const QVADDTweedie *from) {
    to->fitPower = from->fitPower;
    to->fitSpan = from->fitSpan;
    for (int32_t j = 0; j < kTerms; ++j) to->fitCoef[j] = from->fitCoef[j];
}

uint32_t famTweedieModelValue(const QVADDTweedie *t, const double *coef, double *logValue,
                              double *dLogDxi) {
    const double xi = t->xi;
    if (!modelServes(t) || !(xi > 0.0 && xi <= t->fitSpan)) return 1;
    const double r = std::sqrt(xi / t->fitSpan);
    double g = 0.0, dg = 0.0;
    evaluateModel(coef, 2.0 * r - 1.0, &g, &dg);
    *logValue = g - 0.5 * std::log(xi);
    // du/dxi = 1/sqrt(xi X)
    if (dLogDxi != nullptr) *dLogDxi = dg / std::sqrt(xi * t->fitSpan) - 0.5 / xi;
    return 0;
}

uint32_t famTweedieInversionDpModels(QVADDTweedie *t) {
    const double p = t->p;
    t->fitDpPower = p;
    t->fitDpStep = 0.0;
    if (!modelServes(t) || t->fitPower != p) return 1;
    const double h = dpStep(p);
    if (!(p - h >= kModelPower)) return 1;
    if (!makeModel(t, p - h, t->fitSpan, t->fitDpLo) ||
        !makeModel(t, p + h, t->fitSpan, t->fitDpHi))
        return 1;
    t->fitDpStep = h;
    return 0;
}

int32_t famTweedieInversionIntegrand(QVADDQuadRule *rule) {
    const QVADDTweedie *req = static_cast<const QVADDTweedie *>(rule->data);
    const double alpha = req->alpha;
    const double xi = req->xi;
    const double t = rule->x;
    const double c = 1.0 / ((2.0 - req->p) * xi);
    const double a = (1.0 - req->p) * xi * t;
    const double A = std::atan(a);
    const double r = 1.0 / std::sqrt(1.0 + a * a);
    const double P = sfPow(r, alpha);
    const double s = alpha * A;
    rule->values[0] = sfExp(c * (std::cos(s) / P - 1.0)) * std::cos(c * std::sin(s) / P - t);
    return 0;
}

double famTweedieInversionZeroNewton(QVADDTweedie *req, double t0) {
    const Phase ph = phaseOf(req);
    double target;
    double t;
    if (t0 == 0.0) {
        target = -kHalfPi;
        t = kHalfPi;
        if (std::fabs(phaseSlope(ph, t)) < kSlopeFloor)
            t = std::cbrt(qv::kTwoPi / (ph.p * ph.xi * ph.xi));
    } else {
        target = phase(ph, t0) - qv::kPi;
        t = t0;
    }
    for (int32_t step = 0; step < kNewtonSteps; ++step) {
        const double r = target - phase(ph, t);
        const double d = phaseSlope(ph, t);
        t += std::fabs(d) < kSlopeFloor ? 1.0 : r / d;
        if (std::fabs(r) <= kNewtonTol) break;
    }
    return t;
}

uint32_t famTweedieInversionIntegrate(QVADDTweedie *req) { return integrate(req, kPieces, 100); }

namespace {

uint32_t integrate(QVADDTweedie *req, int32_t pieces, int32_t points) {
    const double tau = req->tolerance > 0.0 ? req->tolerance : kDefaultTol;
    double X[kMaxIntervals];
    SidiW w;
    double a = 0.0;
    double b = famTweedieInversionZeroNewton(req, 0.0);
    for (int32_t k = 0; k < kMaxIntervals; ++k) {
        // A Newton search that wandered (not finite, or not beyond the previous zero) would
        // give an empty or reversed interval; step on by the asymptotic zero spacing instead.
        if (!(b > a) || !std::isfinite(b)) b = a + qv::kPi;
        X[k] = 1.0 / b;
        double Wk = 0.0;
        if (!w.add(X, k, intervalIntegral(req, a, b, pieces, points), &Wk)) break;
        if (k >= 2 && w.change(Wk) / std::fabs(Wk) < tau) {
            w.W = Wk;
            break;
        }
        w.accept(Wk);
        if (k + 1 < kMaxIntervals) {
            a = b;
            b = famTweedieInversionZeroNewton(req, a);
        }
    }
    req->stdDensity = w.W / qv::kPi;
    req->stdLogDensity = std::log(req->stdDensity);
    return 0;
}

// The density's integrand and those of its derivatives in xi and in p at fixed xi: Re of
// exp(K - i t) times 1, dK/dxi and dK/dp, K = log M(-i t) the cumulant function at i t.
int32_t derivIntegrand(QVADDQuadRule *rule) {
    const QVADDTweedie *req = static_cast<const QVADDTweedie *>(rule->data);
    std::complex<double> k[3];
    qvtw::logTransformMeanOne(req->p, req->xi, std::complex<double>(0.0, -rule->x), k);
    const std::complex<double> e = std::exp(k[0] - std::complex<double>(0.0, rule->x));
    rule->values[0] = e.real();
    rule->values[1] = (e * k[1]).real();
    rule->values[2] = (e * k[2]).real();
    return 0;
}

} // namespace

uint32_t qvtw::inversionDerivs(QVADDTweedie *req, double *dXi, double *dP) {
    const double tau = req->tolerance > 0.0 ? req->tolerance : kDefaultTol;
    double X[kMaxIntervals];
    SidiW w[3];
    double a = 0.0;
    double b = famTweedieInversionZeroNewton(req, 0.0);
    for (int32_t k = 0; k < kMaxIntervals; ++k) {
        if (!(b > a) || !std::isfinite(b)) b = a + qv::kPi;
        X[k] = 1.0 / b;
        double S[3], next[3];
        // ten pieces of 40 points (one rule of 40 lost 3e-6 on the wide first interval of a
        // law near p = 2 with a large xi)
        intervalIntegrals(req, a, b, kPieces, kNodePoints, derivIntegrand, 3, S);
        bool added = true;
        for (int32_t c = 0; c < 3 && added; ++c) added = w[c].add(X, k, S[c], &next[c]);
        if (!added) break;
        // Each sequence settled to tau of the density: the derivatives of log f to tau.
        const double scale = tau * std::fabs(next[0]);
        if (k >= 2 && w[0].change(next[0]) < scale && w[1].change(next[1]) < scale &&
            w[2].change(next[2]) < scale) {
            for (int32_t c = 0; c < 3; ++c) w[c].W = next[c];
            break;
        }
        for (int32_t c = 0; c < 3; ++c) w[c].accept(next[c]);
        if (k + 1 < kMaxIntervals) {
            a = b;
            b = famTweedieInversionZeroNewton(req, a);
        }
    }
    const double f = w[0].W;
    if (!(f > 0.0) || !std::isfinite(w[1].W / f) || !std::isfinite(w[2].W / f)) return 1;
    *dXi = w[1].W / f;
    *dP = w[2].W / f;
    return 0;
}

uint32_t famTweedieInversion(QVADDTweedie *req) {
    const double p = req->p;
    if (p >= kModelPower && req->directInversion == 0) {
        const bool haveModel = req->fitPower >= kModelPower;
        if (!haveModel || (p != req->fitPower && req->keepInversionFit == 0)) {
            // A model at this power, or the mark that none is sound here (span 0), so that
            // the power's later requests do not try again.
            const double span = kSpan / (p - 2.0);
            req->fitPower = p;
            req->fitSpan = makeModel(req, p, span, req->fitCoef) ? span : 0.0;
        }
        if ((req->flags & QVADD_TW_D_P) != 0 && req->fitDpPower != p)
            (void)famTweedieInversionDpModels(req);
        double l = 0.0;
        if (famTweedieModelValue(req, req->fitCoef, &l, nullptr) == 0) {
            req->stdLogDensity = l;
            req->stdDensity = sfExp(l);
            return 0;
        }
        // No sound model for this request (none at this power, or xi beyond the span of a
        // kept model): invert directly.
    }
    (void)famTweedieInversionIntegrate(req);
    req->stdLogDensity = std::log(req->stdDensity);
    return 0;
}
