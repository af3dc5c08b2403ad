// Gauss-Hermite, Gauss-Legendre and Gauss-Laguerre rule set-ups and the quadrature driver.
//
// Source: Abramowitz and Stegun (1964), Handbook of Mathematical Functions, 25.4
// (Gauss-Legendre, Gauss-Laguerre and Gauss-Hermite rules).
#include <cstdint>

#include "qvmat_packed.h"
#include "qvsf.h"
#include "specfun/quad_internal.h"

namespace {

// Integrates a vector-valued callback with an n-point Gauss rule taken from constant tables. A
// set-up function points the request at its rule's nodes and weights and can also be called by
// itself; quadIntegrate picks one by kind. The driver then puts each abscissa in r->x, calls the
// integrand, and adds the m entries of r->values, times the weight, to r->result. Everything
// travels through the one request, so the callback must refill r->values on every call.
inline bool badCount(int32_t n) { return n < 2 || n > 100; }

// Nulls the pointers so that a request refused for its n cannot go on using the tables of an
// earlier set-up.
inline int32_t clearTables(QVADDQuadRule *r) {
    r->nodes = nullptr;
    r->weights = nullptr;
    r->logWeights = nullptr;
    return 2;
}

inline void accumulate(QVADDQuadRule *r, double w) {
    double *res = r->result;
    const double *v = r->values;
    for (int32_t j = 0; j < r->m; ++j) res[j] = res[j] + w * v[j];
}

} // namespace

int32_t quadGaussHermite(QVADDQuadRule *r) {
    const int32_t n = r->n;
    if (badCount(n)) return clearTables(r);
    const int32_t off = qvquad::kHalfOffset[n];
    r->nodes = qvquad::kHermiteNodes + off;
    r->logWeights = qvquad::kHermiteLogWeights + off;
    r->storedCount = (n + 1) / 2;
    r->weights = r->inlineWeights;
    // The table holds logarithms, so plain weights are built in the request's inlineWeights;
    // another Hermite or Laguerre set-up on the same request overwrites them.
    for (int32_t i = 0; i < r->storedCount; ++i) r->inlineWeights[i] = sfExp(r->logWeights[i]);
    return 0;
}

int32_t quadGaussLegendre(QVADDQuadRule *r) {
    const int32_t n = r->n;
    if (badCount(n)) return clearTables(r);
    const int32_t off = qvquad::kHalfOffset[n];
    r->nodes = qvquad::kLegendreNodes + off;
    r->weights = qvquad::kLegendreWeights + off;
    return 0;
}

int32_t quadGaussLaguerre(QVADDQuadRule *r) {
    const int32_t n = r->n;
    if (badCount(n)) return clearTables(r);
    // These nodes have no mirror symmetry, so all n are stored and the full offsets apply.
    const int32_t off = qvquad::kFullOffset[n];
    r->nodes = qvquad::kLaguerreNodes + off;
    r->logWeights = qvquad::kLaguerreLogWeights + off;
    r->storedCount = n;
    r->weights = r->inlineWeights;
    for (int32_t i = 0; i < n; ++i) r->inlineWeights[i] = sfExp(r->logWeights[i]);
    return 0;
}

int32_t quadIntegrate(QVADDQuadRule *r) {
    if ((r->integrand != nullptr && r->logIntegrand != nullptr) ||
        (r->values != nullptr && r->logValues != nullptr))
        return -1000;
    // Callback and output vector must be of the same form, both plain or both logarithmic.
    if ((r->integrand != nullptr && r->logValues != nullptr) ||
        (r->logIntegrand != nullptr && r->values != nullptr))
        return -1001;
    int32_t st;
    switch (r->kind) {
    case 1: st = quadGaussLaguerre(r); break;
    case 2: st = quadGaussLegendre(r); break;
    case 3: st = quadGaussHermite(r); break;
    default: return 1;
    }
    if (st != 0) return st;
    if (r->nodes == nullptr || r->weights == nullptr) return 1000;
    // Only the plain form integrates; a log-form request (or one without vectors) ends here.
    if (r->values == nullptr || r->result == nullptr || r->m < 1 || r->integrand == nullptr)
        return 0;

    const int32_t m = r->m;
    for (int32_t j = 0; j < m; ++j) r->result[j] = 0.0;
    const double *nodes = r->nodes;
    const double *w = r->weights;
    const QVADDQuadIntegrand f = r->integrand;
    const int32_t n = r->n;

    if (r->kind == 1) {
        for (int32_t i = 0; i < n; ++i) {
            r->x = nodes[i] - r->shift;
            // A nonzero callback status is passed on unchanged, leaving a partial sum in
            // r->result.
            if ((st = f(r)) != 0) return st;
            accumulate(r, w[i]);
        }
        return 0;
    }
    // Only half of a symmetric rule is stored: n = 5 has 3 entries, two of them mirrored and one
    // zero, giving 5 evaluations.
    const int32_t half = (n + 1) / 2;
    if (r->kind == 2) {
        // Maps [-1, 1] onto [a, b]: a = 2, b = 6 give h = 2, c = 4, so node 0.5 is evaluated at 5
        // and 3.
        const double h = (r->b - r->a) * 0.5;
        const double c = 0.5 * (r->b + r->a);
        for (int32_t i = 0; i < half; ++i) {
            r->x = nodes[i] * h + c;
            if ((st = f(r)) != 0) return st;
            accumulate(r, w[i]);
            if (nodes[i] != 0.0) {
                r->x = c - nodes[i] * h;
                if ((st = f(r)) != 0) return st;
                accumulate(r, w[i]);
            }
        }
        // The factor dx/dt = h is applied once, after the sum; with b < a it is negative and flips
        // the sign.
        matScale(r->result, r->result, m, h);
        return 0;
    }
    for (int32_t i = 0; i < half; ++i) {
        r->x = r->centre + nodes[i];
        if ((st = f(r)) != 0) return st;
        accumulate(r, w[i]);
        // A zero node is its own mirror image and must not count twice.
        if (nodes[i] != 0.0) {
            r->x = r->centre - nodes[i];
            if ((st = f(r)) != 0) return st;
            accumulate(r, w[i]);
        }
    }
    return 0;
}
