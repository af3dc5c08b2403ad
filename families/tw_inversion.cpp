// Fourier inversion of the standardised Tweedie density f(1; 1, xi) for p > 2 (method 3).
//
// f(1; 1, xi) = (1/pi) * integral over t in (0, inf) of Re exp(K(it) - it), K the cumulant
// function of the distribution with mean 1 and dispersion xi. The integral is cut at the
// zeros of the integrand; each zero-to-zero interval is integrated by Gauss-Legendre
// quadrature and the sequence of partial integrals is extrapolated by Sidi's W-algorithm
// with the reciprocal zeros as abscissae.
//
// For p >= 2.001 the inversion is run at three fixed xi only: a three-parameter model of
// log f(1; 1, xi) + 0.5 log xi in xi is laid through the three results and kept in the
// request record, so that every further request at the same power costs one closed-form
// evaluation. A model is stored (and its power recorded) only when it is sound: finite, and
// without a pole on the xi range it was fitted on. Otherwise the request falls back to a
// direct inversion.
#include <cmath>
#include <cstdint>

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
constexpr double kReuseStep = 0.0001; // a model serves powers within this distance
constexpr double kDpStep = 0.0001;    // power step of the second model
constexpr double kFitX1 = 1e-7;
// Spread of the three fitted values below which the curve is taken as flat (p = 3 makes it
// exactly constant, -0.5 log(2 pi)): the rational fit would divide rounding noise by noise.
constexpr double kFlatSpread = 1e-9;
// A fit that is not usable may still be replaced by the constant model when the three
// values agree to this much (relative 1e-4 in the density, well inside the model's error).
constexpr double kConstantFallbackSpread = 1e-4;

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

// Integral of the integrand over [a, b]: ten pieces of 100 Gauss-Legendre points each.
double intervalIntegral(QVADDTweedie *req, double a, double b) {
    double value = 0.0;
    double result = 0.0;
    QVADDQuadRule rule{};
    rule.kind = 2;
    rule.n = 100;
    rule.integrand = famTweedieInversionIntegrand;
    rule.m = 1;
    rule.result = &result;
    rule.values = &value;
    rule.data = req;
    const double h = (b - a) / kPieces;
    double lo = a;
    double sum = 0.0;
    for (int32_t i = 0; i < kPieces; ++i) {
        const double hi = lo + h;
        rule.a = lo;
        rule.b = hi;
        (void)quadIntegrate(&rule);
        sum += result;
        lo = hi;
    }
    return sum;
}

// The three inversions of a model at power p (alpha set to match) and the fit through them.
bool makeModel(const QVADDTweedie *req, double p, bool fromDensity, double m[3]) {
    const double x3 = 0.07 / (req->p - 2.0);
    const double x[3] = {kFitX1, (x3 + kFitX1) / 2.0, x3};
    double y[3];
    for (int32_t i = 0; i < 3; ++i) {
        QVADDTweedie copy = *req;
        copy.p = p;
        copy.alpha = (2.0 - p) / (1.0 - p);
        copy.xi = x[i];
        (void)famTweedieInversionIntegrate(&copy);
        y[i] = fromDensity ? std::log(std::sqrt(x[i]) * copy.stdDensity)
                           : 0.5 * std::log(x[i]) + copy.stdLogDensity;
    }
    return famTweedieInversionFit(x, y, m) == 0;
}

} // namespace

// Lays the model through the three points. A flat curve (or one whose rational fit fails
// while the values agree closely) gets the constant model B = C = 0 at y2, which
// reproduces the middle point.
uint32_t famTweedieInversionFit(const double x[3], const double y[3], double model[3]) {
    for (int32_t i = 0; i < 3; ++i)
        if (!std::isfinite(y[i])) return 1;
    const double spread = std::fmax(std::fabs(y[0] - y[1]),
                                    std::fmax(std::fabs(y[0] - y[2]), std::fabs(y[1] - y[2])));
    if (spread <= kFlatSpread) {
        model[0] = y[1];
        model[1] = 0.0;
        model[2] = 0.0;
        return 0;
    }
    if (y[0] != y[1] && y[0] != y[2]) {
        const double s12 = (x[0] - x[1]) / (y[0] - y[1]);
        const double s13 = (x[0] - x[2]) / (y[0] - y[2]);
        const double ratio = s12 / s13;
        const double c = (1.0 - ratio) / (x[2] * ratio - x[1]);
        const double b = (-1.0 - c * x[0]) * (1.0 + c * x[1]) / (s12 * c);
        const double a = y[1] - b / (1.0 + c * x[1]);
        // 1 + C x is linear and 1 at x = 0: no pole on (0, x3] exactly when it is positive at x3.
        if (std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && 1.0 + c * x[2] > 0.0 &&
            1.0 + c * x[0] > 0.0) {
            model[0] = a;
            model[1] = b;
            model[2] = c;
            return 0;
        }
    }
    if (spread <= kConstantFallbackSpread) {
        model[0] = y[1];
        model[1] = 0.0;
        model[2] = 0.0;
        return 0;
    }
    return 1;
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

uint32_t famTweedieInversionIntegrate(QVADDTweedie *req) {
    const double tau = req->tolerance > 0.0 ? req->tolerance : kDefaultTol;
    double X[kMaxIntervals];
    double M[kMaxIntervals];
    double N[kMaxIntervals];
    double F = 0.0;
    double W = 0.0;     // W_k of the last completed step
    double Wprev = 0.0; // W_(k-1)
    double a = 0.0;
    double b = famTweedieInversionZeroNewton(req, 0.0);
    for (int32_t k = 0; k < kMaxIntervals; ++k) {
        // A Newton search that wandered (not finite, or not beyond the previous zero) would
        // give an empty or reversed interval; step on by the asymptotic zero spacing instead.
        if (!(b > a) || !std::isfinite(b)) b = a + qv::kPi;
        X[k] = 1.0 / b;
        const double S = intervalIntegral(req, a, b);
        F += S;
        if (!(std::fabs(S) >= kTinyInterval)) break; // W stays W_(k-1)
        N[k] = 1.0 / S;
        M[k] = F / S;
        bool overflow = false;
        for (int32_t j = k - 1; j >= 0; --j) {
            const double d = X[j] - X[k];
            const double lim = std::fmin(std::fabs(d), 0.99) * kOverflowGuard;
            if (0.1 * std::fmax(std::fabs(M[j]), std::fabs(M[j + 1])) > lim ||
                0.1 * std::fmax(std::fabs(N[j]), std::fabs(N[j + 1])) > lim) {
                overflow = true;
                break;
            }
            M[j] = (M[j] - M[j + 1]) / d;
            N[j] = (N[j] - N[j + 1]) / d;
        }
        if (overflow) break; // W stays W_(k-1)
        const double Wk = M[0] / N[0];
        if (k >= 2 && (std::fabs(Wk - W) + std::fabs(Wk - Wprev)) / std::fabs(Wk) < tau) {
            W = Wk;
            break;
        }
        Wprev = W;
        W = Wk;
        if (k + 1 < kMaxIntervals) {
            a = b;
            b = famTweedieInversionZeroNewton(req, a);
        }
    }
    req->stdDensity = W / qv::kPi;
    req->stdLogDensity = std::log(req->stdDensity);
    return 0;
}

uint32_t famTweedieInversion(QVADDTweedie *req) {
    const double p = req->p;
    if (p >= kModelPower && req->directInversion == 0) {
        // A model exists only once one was made at some power of the model path; a record
        // that never made one cannot keep it.
        const bool haveModel = req->fitPower >= kModelPower;
        bool useModel = true;
        if ((std::fabs(p - req->fitPower) > kReuseStep && req->keepInversionFit == 0) ||
            !haveModel) {
            double m[3];
            if (makeModel(req, p, false, m)) {
                req->fitA = m[0];
                req->fitB = m[1];
                req->fitC = m[2];
                req->fitPower = p;
            } else {
                useModel = false;
            }
        }
        if ((req->flags & 8u) != 0 && req->fitDpPower != p) {
            double m[3];
            if (makeModel(req, p + kDpStep, true, m)) {
                req->fitDpA = m[0];
                req->fitDpB = m[1];
                req->fitDpC = m[2];
                req->fitDpPower = p;
            }
        }
        const double den = 1.0 + req->fitC * req->xi;
        if (useModel && den > 0.0) {
            req->stdLogDensity = req->fitA - 0.5 * std::log(req->xi) + req->fitB / den;
            req->stdDensity = sfExp(req->stdLogDensity);
            return 0;
        }
        // No sound model for this request (none could be made, or xi lies at or beyond the
        // pole of a model made for a smaller range): invert directly.
    }
    (void)famTweedieInversionIntegrate(req);
    req->stdLogDensity = std::log(req->stdDensity);
    return 0;
}
