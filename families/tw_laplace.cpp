// Tweedie law by inversion of its Laplace transform
//   M(s) = E exp(-s Y) = exp(k ((1 + b s)^alpha - 1)),  b = (p - 1) phi mu^(p-1),
//   k = mu^(2-p) / (phi (2 - p)), alpha = (2 - p)/(1 - p),
// which is analytic off the cut s <= -1/b and tends to the atom P0 = exp(-k) for p < 2 (to 0
// for p > 2). Near p = 2 the series and the tables lose their accuracy, while M(s) stays a
// few complex logarithms and exponentials: k (1 + b s)^alpha - k is formed as k
// expm1(alpha log1p(b s)), exact as p tends to 2 (alpha k tends to -1/(phi (p - 1))).
//
// Three rules. The first two work on the transform tilted to the saddle point c of
// exp(c y) M(c), where the tilted law has mean y (c = ((mu/y)^(p-1) - 1)/b), normalised by
// M(c) so that no term over- or underflows:
// - a narrow law (xi = phi y^(p-2) at most 0.05, a tilted coefficient of variation below
//   0.23): the trapezoid rule on the vertical line Re s = c. Its error is the aliased copies
//   of the result at y -+ 2 pi/h (the step h is chosen so that they are below 1e-17 of it)
//   and the cut of the line where |M(c + i t)/M(c)| = |1 + i t b/(1 + b c)|^(-a) falls below
//   1e-17, a = mu^(2-p)/(phi (p - 1));
// - a wider law: the fixed Talbot contour (Abate and Valko) around the cut, with 24 points
//   (32 for xi < 1), the contour's radius at least 0.3 of the distance from the saddle point
//   to the branch point; about 1e-11 relative, 1e-9 at xi = 100 (the contour cancels about
//   log10 xi digits);
// - the density of a wide law beyond p = 2 (xi >= 2): the integral along the cut (cutRule),
//   exact to rounding.
// The distribution function is inverted from M(s)/s below the mean and the survival function
// from (1 - M(s))/s above it; the other as the complement. The density's derivatives in phi
// and p invert the transform's own derivatives on the same rule.
//
// Sources: Abate and Valko (2004), "Multi-precision Laplace transform inversion", Int. J.
// Numer. Meth. Engng 60, 979-993 (the fixed Talbot rule); Trefethen and Weideman (2014), "The
// exponentially convergent trapezoidal rule", SIAM Review 56(3), 385-458 (the rule on the
// line); Jorgensen (1997), The Theory of Dispersion Models, Chapman & Hall (the transform).
#include <cmath>
#include <complex>
#include <cstdint>

#include "families/tw_internal.h"
#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvsf.h"

namespace {

using Complex = std::complex<double>;

constexpr double kLogZero = QVADD_TWEEDIE_LOG_ZERO;
constexpr double kNarrowXi = 0.05;    // largest xi of the rule on the line
constexpr double kWideXi = 2.0;       // smallest xi of the density by the integral along the cut
constexpr int32_t kLinePoints = 6000; // more points than this: the Talbot contour instead
constexpr double kLogCut = 39.1439465808987777; // -log(1e-17)

struct Law {
    double b, alpha, k, logP0; // logP0 = -k for p < 2, log 0 beyond
    bool atom;
    bool derivs; // also the derivatives in phi and p (a law of mean 1 only)
    double p, phi;
};

// The rule's sums: the result, and those of the derivatives in phi and p when asked for.
struct Sums {
    double v = 0.0, dPhi = 0.0, dP = 0.0;
    void add(Complex term, const Complex *d, double w) {
        v += w * term.real();
        if (d != nullptr) {
            dPhi += w * (term * d[0]).real();
            dP += w * (term * d[1]).real();
        }
    }
};

// The log of the result, and the derivatives of that log in phi and p.
struct Result {
    double log = NAN, dPhi = 0.0, dP = 0.0;
};

// log(1 + w) and exp(z) - 1 without the cancellation at small arguments.
Complex log1pC(Complex w) {
    const double x = w.real(), y = w.imag();
    if (std::abs(w) < 0.5)
        return {0.5 * std::log1p(2.0 * x + x * x + y * y), std::atan2(y, 1.0 + x)};
    return std::log(1.0 + w);
}

Complex expm1C(Complex z) {
    const double h = std::sin(0.5 * z.imag());
    return {std::expm1(z.real()) * std::cos(z.imag()) - 2.0 * h * h,
            std::exp(z.real()) * std::sin(z.imag())};
}

Complex logTransform(const Law &l, Complex s) { return l.k * expm1C(l.alpha * log1pC(l.b * s)); }
double logTransform(const Law &l, double s) {
    return l.k * std::expm1(l.alpha * std::log1p(l.b * s));
}

// expm1(x) - x e^x = -sum_{n>=2} (n - 1) x^n / n!, by its series below |x| = 0.5 (the two
// cancel to x^2/2 there; 24 terms leave a remainder below 1e-20 relative).
Complex expm1MinusXExp(Complex x) {
    if (std::abs(x) >= 0.5) return expm1C(x) - x * std::exp(x);
    Complex sum = 0.0, xn = x; // x^n / (n - 1)! after the first step
    for (int32_t n = 2; n < 26; ++n) {
        xn *= x / static_cast<double>(n - 1);
        sum -= xn * (static_cast<double>(n - 1) / n);
    }
    return sum;
}

// d log M / d phi and d log M / d p at s for the law of mean 1 (k = 1/(phi (2 - p)),
// b = (p - 1) phi): with x = alpha log(1 + b s) and q = b s/(1 + b s),
//   d/dphi = -log M/phi + k alpha e^x q/phi,
//   d/dp = k [expm1(x) - x e^x/(p - 1)]/(2 - p) + k alpha e^x q/(p - 1),
// the bracket formed as expm1(x) - x e^x + x e^x (p - 2)/(p - 1), both of order (p - 2)^2, so
// that the quotient by (2 - p) keeps its digits as p tends to 2.
void logTransformDerivs(const Law &l, Complex s, Complex lm, Complex *d) {
    const Complex x = l.alpha * log1pC(l.b * s);
    const Complex ex = std::exp(x);
    const Complex q = l.b * s / (1.0 + l.b * s);
    const Complex tail = l.k * l.alpha * ex * q;
    d[0] = (tail - lm) / l.phi;
    const Complex bracket = expm1MinusXExp(x) + x * ex * ((l.p - 2.0) / (l.p - 1.0));
    d[1] = l.k * bracket / (2.0 - l.p) + tail / (l.p - 1.0);
}

// M(s) - P0 over M(c), as exp(lm - L0) (1 - P0/M(s)).
Complex continuousPart(const Law &l, Complex lm, double L0) {
    const Complex v = std::exp(lm - L0);
    return l.atom ? v * -expm1C(l.logP0 - lm) : v;
}

enum class Kind { Density, Lower, Upper };

// The rule on the line Re s = c: log of the result, or NaN when it would take too many points.
// The law tilted by c has mean m, standard deviation sd and scale bt = b/(1 + b c); the copies
// that the step h aliases onto y lie 2 pi/h away, where the tilted law (its normal body, its
// exponential tail) and, for F and 1 - F, the factor exp(-|c| 2 pi/h) leave below 1e-17 of
// the result. The line ends where |1 + i t bt|^(-a) falls below 1e-17.
Result lineRule(const Law &l, Kind kind, double y, double c, double p, double mu, double phi,
                double a) {
    const double L0 = logTransform(l, c);
    const double bt = l.b / (1.0 + l.b * c);
    const double m = mu * std::pow(1.0 + l.b * c, -1.0 / (p - 1.0));
    const double sd = std::sqrt(phi * std::pow(m, p));
    double reach = kLogCut * bt + std::fabs(y - m) + 12.0 * sd;
    if (kind != Kind::Density) {
        const double bound = std::fabs(c * y + L0); // the log of the result is about -bound
        reach = std::fmax(reach, (kLogCut + bound) / std::fabs(c));
    }
    const double h = 2.0 * qv::kPi / reach;
    const double top = 1.5 * std::sqrt(std::expm1(2.0 * kLogCut / a)) / bt;
    Result out;
    if (!(top / h < kLinePoints)) return out;
    const int32_t n = static_cast<int32_t>(top / h) + 1;
    Sums sum;
    Complex d[2];
    for (int32_t j = 0; j <= n; ++j) {
        const double t = j * h;
        const Complex s(c, t);
        const Complex lm = logTransform(l, s);
        Complex v = continuousPart(l, lm, L0) * Complex(std::cos(t * y), std::sin(t * y));
        if (kind != Kind::Density) v /= s;
        if (l.derivs) logTransformDerivs(l, s, lm, d);
        sum.add(v, l.derivs ? d : nullptr, j == 0 ? 0.5 : 1.0);
    }
    if (kind == Kind::Upper) sum.v = -sum.v;
    if (!(sum.v > 0.0) || !std::isfinite(sum.v)) return out;
    out.log = c * y + L0 + std::log(sum.v * h / qv::kPi);
    out.dPhi = sum.dPhi / sum.v;
    out.dP = sum.dP / sum.v;
    return out;
}

// The fixed Talbot rule on the transform shifted by c.
Result talbotRule(const Law &l, Kind kind, double y, double c, int32_t m, double radius) {
    const double L0 = logTransform(l, c);
    const double r = std::fmax(0.4 * m / y, radius);
    Complex d[2];
    const auto term = [&](Complex z) { // the shifted transform at z, times exp(z y)
        const Complex s = z + c;
        const Complex lm = logTransform(l, s);
        Complex v;
        if (kind == Kind::Upper) {
            v = (std::exp(-L0) - std::exp(lm - L0)) / s;
        } else {
            v = kind == Kind::Lower ? std::exp(lm - L0) / s : continuousPart(l, lm, L0);
        }
        if (l.derivs) logTransformDerivs(l, s, lm, d);
        return std::exp(z * y) * v;
    };
    Sums sum;
    const Complex *dp = l.derivs ? d : nullptr;
    const Complex first = term(Complex(r, 0.0));
    sum.add(first, dp, 0.5);
    for (int32_t j = 1; j < m; ++j) {
        const double th = j * qv::kPi / m;
        const double cot = std::cos(th) / std::sin(th);
        const Complex z(r * th * cot, r * th);
        const double sigma = th + (th * cot - 1.0) * cot;
        const Complex v = term(z) * Complex(1.0, sigma);
        sum.add(v, dp, 1.0);
    }
    Result out;
    if (!(sum.v > 0.0) || !std::isfinite(sum.v)) return out;
    out.log = c * y + L0 + std::log(sum.v * r / m);
    out.dPhi = sum.dPhi / sum.v;
    out.dP = sum.dP / sum.v;
    return out;
}

// The density at 1 of the law of mean 1, dispersion phi (>= 2) and power p > 2 by the integral
// along the cut: the transform's jump across s = -u, u > 1/b, is exp(Z) with w = b u - 1,
// X = alpha (log w + i pi) and Z = k expm1(X), so that
//   f(1) = 1/(pi b) e^(-1/b) int_0^inf e^(-w/b) J(w) dw,  J = -Im exp(Z) (positive; k < 0),
// which the Talbot contour can only reach through a cancellation of log10 phi digits. On
// w = b e^x the integrand falls like e^((1 - a) x) below (a = 1/(phi (p - 1)) <= 1/2) and
// faster than exponentially above, and it is analytic in a strip: the trapezoid rule with
// step 0.2 from 1e-17 of it to 45 b is exact to rounding. The derivatives differentiate J
// in k and alpha at fixed w and the factor e^(-(1 + w)/b)/b in b.
Result cutRule(const Law &l) {
    const double a = -l.k * l.alpha;
    const double logB = std::log(l.b);
    const double lo = -(kLogCut + 5.0) / (1.0 - a), hi = std::log(45.0), step = 0.2;
    const int32_t n = static_cast<int32_t>((hi - lo) / step) + 1;
    const double pa = qv::kPi * l.alpha;
    double sum = 0.0, sumPhi = 0.0, sumP = 0.0;
    for (int32_t j = 0; j <= n; ++j) {
        const double x = lo + j * step;
        const double w = l.b * std::exp(x);
        const Complex X(l.alpha * (logB + x), pa);
        const Complex Z = l.k * expm1C(X);
        const Complex eZ = std::exp(Z);
        const double weight = (j == 0 || j == n ? 0.5 : 1.0) * w * std::exp(-w / l.b);
        const double J = -eZ.imag();
        sum += weight * J;
        if (l.derivs) {
            // d Z/d phi = -Z/phi; d Z/d p = k [expm1(X) - X e^X/(p - 1)]/(2 - p)
            const Complex zPhi = -Z / l.phi;
            const Complex bracket =
                expm1MinusXExp(X) + X * std::exp(X) * ((l.p - 2.0) / (l.p - 1.0));
            const Complex zP = l.k * bracket / (2.0 - l.p);
            const double grow = (1.0 + w) / l.b; // d/db of -(1 + w)/b, times b
            sumPhi += weight * (-(eZ * zPhi).imag() + J * grow / l.phi);
            sumP += weight * (-(eZ * zP).imag() + J * grow / (l.p - 1.0));
        }
    }
    Result out;
    if (!(sum > 0.0) || !std::isfinite(sum)) return out;
    out.log = std::log(sum * step / (qv::kPi * l.b)) - 1.0 / l.b;
    out.dPhi = sumPhi / sum - 1.0 / l.phi;
    out.dP = sumP / sum - 1.0 / (l.p - 1.0);
    return out;
}

// log of the density's continuous part (Density), of F (Lower) or of 1 - F (Upper) at y > 0,
// with the derivatives of that log in phi and p when asked for (mu = 1 then).
Result invert(double y, double mu, double phi, double p, Kind kind, bool derivs = false) {
    Law l{};
    l.derivs = derivs;
    l.p = p;
    l.phi = phi;
    l.b = (p - 1.0) * phi * std::pow(mu, p - 1.0);
    l.alpha = (2.0 - p) / (1.0 - p);
    l.k = std::exp((2.0 - p) * std::log(mu)) / (phi * (2.0 - p));
    l.atom = p < 2.0;
    l.logP0 = l.atom ? -l.k : kLogZero;
    if (!(l.b > 0.0 && std::isfinite(l.b) && std::isfinite(l.k))) return {};
    const double ratio = std::pow(mu / y, p - 1.0);
    const double saddle = (ratio - 1.0) / l.b;
    const double xi = std::exp(std::log(phi) + (p - 2.0) * std::log(y));
    if (!std::isfinite(saddle) || !(xi > 0.0)) return {};
    Result out;
    if (kind == Kind::Density && y == 1.0 && mu == 1.0 && p > 2.0 && phi >= kWideXi)
        return cutRule(l);
    // the line needs a continuous part that decays along it: an atom below 1e-20 of M(c)
    if (xi <= kNarrowXi && !(l.atom && l.logP0 - logTransform(l, saddle) > -46.0)) {
        const double sd = std::sqrt(xi) * y;
        double c = saddle;
        if (kind == Kind::Lower && c < 1.0 / sd) c = 1.0 / sd;
        if (kind == Kind::Upper && c > -1.0 / sd) c = -std::fmin(1.0 / sd, 0.5 / l.b);
        const double a = std::exp((2.0 - p) * std::log(mu)) / (phi * (p - 1.0));
        out = lineRule(l, kind, y, c, p, mu, phi, a);
    }
    if (std::isnan(out.log))
        out = talbotRule(l, kind, y, saddle, xi < 1.0 ? 32 : 24, 0.3 * ratio / l.b);
    return out;
}

// log(1 - e^L) for L <= 0, log 0 at L = 0.
double log1m(double L) {
    if (!(L < 0.0)) return kLogZero;
    return L > -0.6931471805599453 ? std::log(-std::expm1(L)) : std::log1p(-std::exp(L));
}

} // namespace

void qvtw::logTransformMeanOne(double p, double xi, Complex s, Complex out[3]) {
    Law l{};
    l.p = p;
    l.phi = xi;
    l.b = (p - 1.0) * xi;
    l.alpha = (2.0 - p) / (1.0 - p);
    l.k = 1.0 / (xi * (2.0 - p));
    out[0] = logTransform(l, s);
    logTransformDerivs(l, s, out[0], out + 1);
}

uint32_t famTweedieLaplaceCdf(QVADDTweedie *t) {
    const double y = t->y, mu = t->mu, phi = t->phi, p = t->p;
    if (!(y > 0.0) || !(mu > 0.0) || !(phi > 0.0) || !(p > 1.0) || p == 2.0) return 8;
    const bool lower = y < mu;
    const double L = invert(y, mu, phi, p, lower ? Kind::Lower : Kind::Upper).log;
    if (!std::isfinite(L)) return 8;
    const double direct = std::fmin(0.0, L);
    const double other = log1m(direct);
    t->logCdf = lower ? direct : std::fmax(other, kLogZero);
    t->logSurvival = lower ? std::fmax(other, kLogZero) : direct;
    if (t->logCdf < kLogZero) t->logCdf = kLogZero;
    if (t->logSurvival < kLogZero) t->logSurvival = kLogZero;
    t->cdf = sfExp(t->logCdf);
    t->survival = sfExp(t->logSurvival);
    return 0;
}

uint32_t famTweedieLaplaceDensity(QVADDTweedie *t) {
    const double p = t->p, xi = t->xi;
    if (!(xi > 0.0) || !(p > 2.0)) return 1;
    // f(1; 1, xi): the law of mean 1 and dispersion xi at 1
    const double L = invert(1.0, 1.0, xi, p, Kind::Density).log;
    if (!std::isfinite(L)) return 1;
    t->stdLogDensity = L;
    t->stdDensity = L < qv::kExpHigh ? sfExp(L) : HUGE_VAL;
    return 0;
}

uint32_t famTweedieLaplaceDerivs(const QVADDTweedie *t, double *dXi, double *dP) {
    const double p = t->p, xi = t->xi;
    if (!(xi > 0.0) || !(p > 2.0)) return 1;
    const Result r = invert(1.0, 1.0, xi, p, Kind::Density, true);
    if (!std::isfinite(r.log) || !std::isfinite(r.dPhi) || !std::isfinite(r.dP)) return 1;
    *dXi = r.dPhi;
    *dP = r.dP;
    return 0;
}
