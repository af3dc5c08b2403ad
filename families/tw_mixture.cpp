// Tweedie density for 1.9 <= p < 2 by the moments of its Poisson mixture of gamma laws.
//
// The law of mean 1 and dispersion xi is the sum of N ~ Poisson(lam) gamma variables of shape
// g = (2 - p)/(p - 1) and scale 1/s0, lam = 1/(xi (2 - p)), s0 = lam g = 1/(xi (p - 1)), so that
// at y = 1
//   f(1; 1, xi) = E G(g N),  G(s) = s0^s e^(-s0) / Gamma(s),
// the gamma density of shape s at 1 (G(0) = 0 takes care of the atom). G is entire; around the
// mean shape s0, with T = g (N - lam),
//   G(s0 + T) = G(s0) (1 + T/s0) H(T),  H(t) = exp(t log s0 - log Gamma(1 + s0 + t)
//                                               + log Gamma(1 + s0)) = sum_k h_k t^k,
// whose coefficients come from the polygamma functions at 1 + s0, that is from the digamma
// function and the Hurwitz zeta function (bounded there, unlike those of 1/Gamma at a small
// s0). Then
//   f(1; 1, xi) = G(s0) sum_k h_k (mu_k + nu_k),  mu_k = E T^k,  nu_k = E T^(k+1) / s0,
// with the central moments of the scaled Poisson from its cumulants (all lam g^n):
//   nu_k = sum_{j<k} C(k, j) g^(k-j) mu_j,  mu_(k+1) = s0 nu_k,
// sums of positive terms in s0 and g alone. Nothing here is singular as p tends to 2 (g tends
// to 0 and the sum to 1, leaving the gamma density G(s0) of shape and rate 1/xi), and the
// terms of k fall off like (g (1 + |log s0|))^k / k! and (g s0)^(k/2): across 1.9 <= p < 2 and
// xi from 0.9 to 1e10 they are below 2^-56 of the sum within 33 terms, and never above 3.1
// (so the alternating h_k cancel at most a few bits). Where they have not converged within
// kMaxTerms, or grow too large (huge xi), the W series serves instead.
//
// The density alone sums doubles; its derivatives in xi and in p at fixed xi carry the partial
// derivatives in s0 and g along every step (value and two partials), with ds0/dxi = -s0/xi, ds0/dp = -s0/(p - 1) and
// dg/dp = -1/(p - 1)^2.
//
// Sources: Jorgensen (1997), The Theory of Dispersion Models, Chapman & Hall (the compound
// Poisson form); Abramowitz and Stegun (1964), 6.4 (the polygamma functions), 23.1.30 (the
// Euler-Maclaurin formula), 26.1 (moments from cumulants).
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvsf.h"

namespace {

constexpr int32_t kMaxTerms = 40;
constexpr double kLargestTerm = 16.0; // larger terms would cancel more than 4 bits
constexpr double kConverged = 0x1p-56;
constexpr int32_t kZetaShift = 12; // terms of the Hurwitz zeta summed before its tail

// A value with its partial derivatives in s0 (a) and g (b).
struct Jet {
    double v = 0.0, a = 0.0, b = 0.0;
};
Jet operator+(Jet x, Jet y) { return {x.v + y.v, x.a + y.a, x.b + y.b}; }
Jet operator*(Jet x, Jet y) { return {x.v * y.v, x.a * y.v + x.v * y.a, x.b * y.v + x.v * y.b}; }
Jet operator*(double c, Jet x) { return {c * x.v, c * x.a, c * x.b}; }

// A number with the given value and partials, as the sum needs it: a double (the value alone)
// or a Jet.
template <class T> T seed(double v, double a, double b);
template <> double seed<double>(double v, double, double) { return v; }
template <> Jet seed<Jet>(double v, double a, double b) { return {v, a, b}; }
double valueOf(double x) { return x; }
double valueOf(const Jet &x) { return x.v; }
double logOnePlus(double x) { return std::log1p(x); }
Jet logOnePlus(const Jet &x) { return {std::log1p(x.v), x.a / (1.0 + x.v), x.b / (1.0 + x.v)}; }

// zeta[j] = zeta(j, x) = sum_{n>=0} (x + n)^-j for j = 2..top and 1 <= x < 3: kZetaShift terms
// directly and the rest by the Euler-Maclaurin formula at a = x + kZetaShift >= 13,
//   a^(1-j)/(j-1) + a^-j/2 + sum_{k=1..6} B_2k/(2k)! j (j+1)...(j+2k-2) a^(-j-2k+1),
// whose first omitted term is below 1e-16 of zeta(2, x) and falls with j (psi^(j-1)(x) =
// (-1)^j (j-1)! zeta(j, x)).
void hurwitzZeta(double x, int32_t top, double *zeta) {
    constexpr double kBernoulli[6] = {1.0 / 12.0,       -1.0 / 720.0,     1.0 / 30240.0,
                                      -1.0 / 1209600.0, 1.0 / 47900160.0, -691.0 / 1307674368000.0};
    double r[kZetaShift], pw[kZetaShift];
    for (int32_t n = 0; n < kZetaShift; ++n) {
        r[n] = 1.0 / (x + n);
        pw[n] = r[n];
    }
    const double a = x + kZetaShift, ra = 1.0 / a, ra2 = ra * ra;
    double aPow = ra; // a^-j
    for (int32_t j = 2; j <= top; ++j) {
        double sum = 0.0;
        for (int32_t n = kZetaShift - 1; n >= 0; --n) {
            pw[n] *= r[n];
            sum += pw[n];
        }
        aPow *= ra;
        double tail = 0.0, rising = j, raPow = ra; // j (j+1)...(j+2k-2) and a^(1-2k)
        for (int32_t k = 0; k < 6; ++k) {
            tail += kBernoulli[k] * rising * raPow;
            rising *= (j + 2.0 * k + 1.0) * (j + 2.0 * k + 2.0);
            raPow *= ra2;
        }
        zeta[j] = sum + aPow * (a / (j - 1.0) + 0.5 + tail);
    }
}

// log f(1; 1, xi) (as a T: with its partials in s0 and g for a Jet); NaN when the sum does not
// converge in range.
template <class T> T mixture(double p, double xi) {
    T nan = seed<T>(NAN, NAN, NAN);
    const double s0 = 1.0 / (xi * (p - 1.0));
    const double g = (2.0 - p) / (p - 1.0);
    if (!(s0 > 0.0) || !std::isfinite(s0) || !(g > 0.0)) return nan;
    const double x = 1.0 + s0;
    double zeta[kMaxTerms + 2];
    hurwitzZeta(x, kMaxTerms + 1, zeta);
    double psi = 0.0;
    if (sfDigamma(x, &psi) != 0) return nan;
    // log H(t) = sum_j c_j t^j: c_1 = log s0 - psi(x), c_j = -psi^(j-1)(x)/j! = (-1)^(j+1)
    // zeta(j, x)/j, with their s0 partials 1/s0 - zeta(2, x) and (-1)^j zeta(j + 1, x)
    T c[kMaxTerms + 1];
    c[1] = seed<T>(std::log(s0) - psi, 1.0 / s0 - zeta[2], 0.0);
    for (int32_t j = 2; j <= kMaxTerms; ++j) {
        const double sign = j % 2 == 0 ? -1.0 : 1.0; // (-1)^(j+1)
        c[j] = seed<T>(sign * zeta[j] / j, -sign * zeta[j + 1], 0.0);
    }
    T gp[kMaxTerms + 1]; // powers of g
    gp[0] = seed<T>(1.0, 0.0, 0.0);
    const T gj = seed<T>(g, 0.0, 1.0), s0j = seed<T>(s0, 1.0, 0.0);
    for (int32_t k = 1; k <= kMaxTerms; ++k) gp[k] = gp[k - 1] * gj;
    double binom[kMaxTerms + 1] = {1.0}; // row k of the binomial coefficients
    T mu[kMaxTerms + 1], h[kMaxTerms + 1];
    mu[0] = seed<T>(1.0, 0.0, 0.0);
    mu[1] = seed<T>(0.0, 0.0, 0.0);
    h[0] = mu[0];
    T sum = mu[1];
    double largest = 0.0, previous = HUGE_VAL;
    bool converged = false;
    for (int32_t k = 1; k <= kMaxTerms && !converged; ++k) {
        for (int32_t j = k; j > 0; --j) binom[j] += binom[j - 1];
        T nu = mu[1]; // nu_k = E T^(k+1)/s0 = mu_(k+1)/s0
        for (int32_t j = 0; j < k; ++j) nu = nu + binom[j] * (gp[k - j] * mu[j]);
        T hk = mu[1];
        for (int32_t j = 1; j <= k; ++j) hk = hk + static_cast<double>(j) * (c[j] * h[k - j]);
        h[k] = (1.0 / k) * hk;
        const T term = h[k] * (mu[k] + nu);
        if (k < kMaxTerms) mu[k + 1] = s0j * nu;
        sum = sum + term;
        const double tv = valueOf(term);
        largest = std::fmax(largest, std::fabs(tv));
        const double scale = kConverged * std::fabs(1.0 + valueOf(sum));
        converged = k > 2 && std::fabs(tv) <= scale && std::fabs(previous) <= scale;
        previous = tv;
    }
    if (!converged || !(largest <= kLargestTerm) || !(1.0 + valueOf(sum) > 0.0)) return nan;
    // log G(s0) = s0 log s0 - s0 - log Gamma(s0), the gamma log density of shape and rate s0 at
    // 1; its s0 partial log s0 - psi(s0) = c_1 + 1/s0
    double logG = 0.0;
    if (sfLogGammaDensity(s0, s0, &logG) != 0) return nan;
    logG += std::log(s0);
    return seed<T>(logG, valueOf(c[1]) + 1.0 / s0, 0.0) + logOnePlus(sum);
}

} // namespace

uint32_t famTweedieMixtureDensity(QVADDTweedie *t) {
    const double p = t->p, xi = t->xi;
    if (!(p >= 1.9 && p < 2.0) || !(xi > 0.0)) return 1;
    const double l = mixture<double>(p, xi);
    if (!std::isfinite(l)) return 1;
    t->stdLogDensity = l;
    t->stdDensity = l < qv::kExpHigh ? sfExp(l) : HUGE_VAL;
    return 0;
}

uint32_t famTweedieMixtureDerivs(const QVADDTweedie *t, double *dXi, double *dP) {
    const double p = t->p, xi = t->xi;
    if (!(p >= 1.9 && p < 2.0) || !(xi > 0.0)) return 1;
    const Jet m = mixture<Jet>(p, xi);
    if (!std::isfinite(m.v) || !std::isfinite(m.a) || !std::isfinite(m.b)) return 1;
    const double s0 = 1.0 / (xi * (p - 1.0));
    *dXi = -m.a * s0 / xi;
    *dP = -m.a * s0 / (p - 1.0) - m.b / ((p - 1.0) * (p - 1.0));
    return 0;
}
