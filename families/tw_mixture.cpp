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
// whose coefficients come from the polygamma functions at 1 + s0 (bounded there, unlike those
// of 1/Gamma at a small s0). Then
//   f(1; 1, xi) = G(s0) sum_k h_k (mu_k + nu_k),  mu_k = E T^k,  nu_k = E T^(k+1) / s0,
// with the central moments of the scaled Poisson from its cumulants (all lam g^n):
//   mu_n = s0 sum_{j<=n-2} C(n-1, j) g^(n-1-j) mu_j,  nu_k = sum_{j<k} C(k, j) g^(k-j) mu_j,
// a sum of positive terms in s0 and g alone. Nothing here is singular as p tends to 2 (g tends
// to 0 and the sum to 1, leaving the gamma density G(s0) of shape and rate 1/xi), and the
// terms of k fall off like (g (1 + |log s0|))^k / k! and (g s0)^(k/2): across 1.9 <= p < 2 and
// xi from 0.9 to 1e10 they are below 2^-56 of the sum within 33 terms, and never above 3.1
// (so the alternating h_k cancel at most a few bits). Where they have not converged within
// kMaxTerms, or grow too large (huge xi), the W series serves instead.
//
// The derivatives in xi and in p at fixed xi carry the partial derivatives in s0 and g along
// every step (value and two partials), with ds0/dxi = -s0/xi, ds0/dp = -s0/(p - 1) and
// dg/dp = -1/(p - 1)^2.
//
// Sources: Jorgensen (1997), The Theory of Dispersion Models, Chapman & Hall (the compound
// Poisson form); Abramowitz and Stegun (1964), 6.4 (the polygamma functions), 26.1 (moments
// from cumulants).
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvsf.h"

namespace {

constexpr int32_t kMaxTerms = 40;
constexpr double kLargestTerm = 16.0; // larger terms would cancel more than 4 bits
constexpr double kConverged = 0x1p-56;

// A value with its partial derivatives in s0 (a) and g (b).
struct Jet {
    double v = 0.0, a = 0.0, b = 0.0;
};
Jet operator+(Jet x, Jet y) { return {x.v + y.v, x.a + y.a, x.b + y.b}; }
Jet operator*(Jet x, Jet y) { return {x.v * y.v, x.a * y.v + x.v * y.a, x.b * y.v + x.v * y.b}; }
Jet operator*(double c, Jet x) { return {c * x.v, c * x.a, c * x.b}; }

struct Mixture {
    double logDensity = NAN, dS0 = 0.0, dG = 0.0; // log f(1; 1, xi) and its partials in s0, g
};

// log f(1; 1, xi) and its partials; logDensity NaN when the sum does not converge in range.
Mixture mixture(double p, double xi) {
    Mixture out;
    const double s0 = 1.0 / (xi * (p - 1.0));
    const double g = (2.0 - p) / (p - 1.0);
    if (!(s0 > 0.0) || !std::isfinite(s0) || !(g > 0.0)) return out;
    // ps[k] = (-1)^(k+1) psi^(k)(1 + s0)/k!, k = 0..kMaxTerms (one more for the s0 partials)
    double ps[kMaxTerms + 1];
    int32_t nz = 0, ierr = 0;
    sfPolygamma(1.0 + s0, 0, 1, kMaxTerms + 1, ps, &nz, &ierr);
    if (ierr != 0) return out;
    // log H(t) = sum_j c_j t^j: c_1 = log s0 - psi(1 + s0), c_j = -psi^(j-1)(1 + s0)/j!
    Jet c[kMaxTerms + 1];
    c[1] = {std::log(s0) + ps[0], 1.0 / s0 - ps[1], 0.0};
    for (int32_t j = 2; j <= kMaxTerms; ++j) {
        const double sign = j % 2 == 0 ? -1.0 : 1.0; // (-1)^(j+1)
        c[j] = {sign * ps[j - 1] / j, -sign * ps[j], 0.0};
    }
    // powers of g and the binomial coefficients, row by row
    Jet gp[kMaxTerms + 2];
    gp[0] = {1.0, 0.0, 0.0};
    for (int32_t k = 1; k <= kMaxTerms + 1; ++k) gp[k] = gp[k - 1] * Jet{g, 0.0, 1.0};
    double binom[kMaxTerms + 1] = {1.0}; // row n - 1 while mu_n is formed
    const Jet s0j{s0, 1.0, 0.0};
    Jet mu[kMaxTerms + 1], h[kMaxTerms + 1];
    mu[0] = {1.0, 0.0, 0.0};
    h[0] = {1.0, 0.0, 0.0};
    Jet sum{};
    double largest = 0.0, previous = HUGE_VAL;
    bool converged = false;
    for (int32_t k = 1; k <= kMaxTerms && !converged; ++k) {
        // binom holds row k - 1: mu_k from it, then row k for nu_k
        Jet m{};
        for (int32_t j = 0; j <= k - 2; ++j) m = m + binom[j] * (gp[k - 1 - j] * mu[j]);
        mu[k] = s0j * m;
        for (int32_t j = k; j > 0; --j) binom[j] += binom[j - 1];
        Jet nu{};
        for (int32_t j = 0; j < k; ++j) nu = nu + binom[j] * (gp[k - j] * mu[j]);
        Jet hk{};
        for (int32_t j = 1; j <= k; ++j) hk = hk + static_cast<double>(j) * (c[j] * h[k - j]);
        h[k] = (1.0 / k) * hk;
        const Jet term = h[k] * (mu[k] + nu);
        sum = sum + term;
        largest = std::fmax(largest, std::fabs(term.v));
        const double scale = kConverged * std::fabs(1.0 + sum.v);
        converged = k > 2 && std::fabs(term.v) <= scale && std::fabs(previous) <= scale;
        previous = term.v;
    }
    if (!converged || !(largest <= kLargestTerm) || !(1.0 + sum.v > 0.0)) return out;
    // log G(s0) = s0 log s0 - s0 - log Gamma(s0), the gamma log density of shape and rate s0 at
    // 1; its s0 partial log s0 - psi(s0) = log s0 - psi(1 + s0) + 1/s0
    double logG = 0.0;
    if (sfLogGammaDensity(s0, s0, &logG) != 0) return out;
    logG += std::log(s0);
    const double onePlus = 1.0 + sum.v;
    out.logDensity = logG + std::log1p(sum.v);
    out.dS0 = c[1].v + 1.0 / s0 + sum.a / onePlus;
    out.dG = sum.b / onePlus;
    return out;
}

} // namespace

uint32_t famTweedieMixtureDensity(QVADDTweedie *t) {
    const double p = t->p, xi = t->xi;
    if (!(p >= 1.9 && p < 2.0) || !(xi > 0.0)) return 1;
    const Mixture m = mixture(p, xi);
    if (!std::isfinite(m.logDensity)) return 1;
    t->stdLogDensity = m.logDensity;
    t->stdDensity = m.logDensity < qv::kExpHigh ? sfExp(m.logDensity) : HUGE_VAL;
    return 0;
}

uint32_t famTweedieMixtureDerivs(const QVADDTweedie *t, double *dXi, double *dP) {
    const double p = t->p, xi = t->xi;
    if (!(p >= 1.9 && p < 2.0) || !(xi > 0.0)) return 1;
    const Mixture m = mixture(p, xi);
    if (!std::isfinite(m.logDensity) || !std::isfinite(m.dS0) || !std::isfinite(m.dG)) return 1;
    const double s0 = 1.0 / (xi * (p - 1.0));
    *dXi = -m.dS0 * s0 / xi;
    *dP = -m.dS0 * s0 / (p - 1.0) - m.dG / ((p - 1.0) * (p - 1.0));
    return 0;
}
