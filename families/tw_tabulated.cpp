// Tabulated standardised Tweedie density f(1; 1, xi): two-dimensional barycentric
// interpolation in p and xi between stored values on Chebyshev grids.
//
// Each region of p holds sqrt(xi) f(1; 1, xi, p) on 26 x 16 points (xi by p); the tail for p
// near 2 and large xi holds xi^(3-p) f(1; 1, xi, p) in the coordinate 1.8/xi - 1 on 25 x 15
// points. Both scalings make the stored function smooth and close to constant. The weighted
// column sums run in a 2-lane or 4-lane vector build chosen once from the processor.
//
// Source: Berrut and Trefethen (2004), "Barycentric Lagrange interpolation", SIAM Review 46(3),
// 501-517 (the second barycentric form on Chebyshev points).
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvsf.h"
#include "tw_tabulated.h"

namespace {

// Closer than this to a node, the basis is formed as a product without the division by
// (u - t_k), which would lose all accuracy at the node itself.
constexpr double kNodeGap = 1.053671212772351e-08;

struct Region {
    double a;      // p from
    double b;      // p below
    double width;  // b - a as written in the mapping
    double xiSpan; // xi from 0 to this bound
};

constexpr Region kRegions[12] = {
    {1.1, 1.2, 0.1, 0.1}, {1.2, 1.3, 0.1, 0.3}, {1.3, 1.4, 0.1, 0.5}, {1.4, 1.5, 0.1, 0.8},
    {1.5, 1.9, 0.4, 0.9}, {1.9, 2.0, 0.1, 0.9}, {2.0, 2.1, 0.1, 0.9}, {2.1, 3.0, 0.9, 0.9},
    {3.0, 4.0, 1.0, 0.9}, {4.0, 5.0, 1.0, 0.9}, {5.0, 7.0, 2.0, 0.5}, {7.0, 10.0, 3.0, 0.3},
};

// Barycentric basis values at x for the n (<= 26) nodes t with weights w. The node product is
// formed in four interleaved partial products to shorten the chain of dependent multiplies.
void basis(const double *t, const double *w, int32_t n, double x, double *out) {
    double d[28];
    bool onNode = false;
    for (int32_t k = 0; k < n; ++k) {
        d[k] = x - t[k];
        onNode = onNode || std::fabs(d[k]) < kNodeGap;
    }
    if (!onNode) {
        double q[4] = {1.0, 1.0, 1.0, 1.0};
        for (int32_t k = 0; k < n; ++k) q[k & 3] *= d[k];
        const double l = (q[0] * q[1]) * (q[2] * q[3]);
        for (int32_t k = 0; k < n; ++k) out[k] = l * w[k] / d[k];
        return;
    }
    for (int32_t k = 0; k < n; ++k) {
        double prod = 1.0;
        for (int32_t j = 0; j < n; ++j)
            if (j != k) prod *= d[j];
        out[k] = w[k] * prod;
    }
}

TwColumnSums pickBuild(int32_t build) {
    if (build == 1) return twColumnSumsSse2;
    if (build == 2) return twColumnSumsAvx2;
    static const TwColumnSums chosen = twTabulatedHasAvx2() ? twColumnSumsAvx2 : twColumnSumsSse2;
    return chosen;
}

// sum_j M_j(v) sum_i L_i(u) G[j][i] over a block of nv rows of nu values.
double interpolate(const double *block, const double *tu, const double *wu, int32_t nu,
                   const double *tv, const double *wv, int32_t nv, double u, double v,
                   TwColumnSums sums) {
    double lu[16];
    double mv[26];
    double acc[16];
    basis(tu, wu, nu, u, lu);
    basis(tv, wv, nv, v, mv);
    sums(block, nv, nu, mv, acc);
    double g[4] = {0.0, 0.0, 0.0, 0.0};
    for (int32_t i = 0; i < nu; ++i) g[i & 3] += lu[i] * acc[i];
    return (g[0] + g[1]) + (g[2] + g[3]);
}

} // namespace

uint32_t twTabulatedWithBuild(QVADDTweedie *t, int32_t build) {
    const double p = t->p;
    const double xi = t->xi;
    // A dispersion of zero or NaN (xi underflowed) has no finite density to interpolate.
    if (!(xi > 0.0)) return 1;
    const TwColumnSums sums = pickBuild(build);
    double density;
    if (p >= 1.9 && p <= 2.1 && xi > 0.9) {
        const double u = 2.0 * (p - 1.9) / 0.2 - 1.0;
        const double v = 1.8 / xi - 1.0;
        const double h = interpolate(tweedieGridTail, twNodes15, twWeights15, 15, twNodes25,
                                     twWeights25, 25, u, v, sums);
        density = h * sfPow(xi, p - 3.0);
        if (!(density >= qv::kSmallestNormalDec)) density = qv::kSmallestNormalDec;
    } else {
        int32_t r = -1;
        for (int32_t k = 0; k < 12; ++k) {
            if (p >= kRegions[k].a && p < kRegions[k].b) {
                r = k;
                break;
            }
        }
        if (r < 0) return 1;
        const Region &reg = kRegions[r];
        const double u = 2.0 * (p - reg.a) / reg.width - 1.0;
        const double v = 2.0 * xi / reg.xiSpan - 1.0;
        const double g = interpolate(tweedieGrid + r * 26 * 16, twNodes16, twWeights16, 16,
                                     twNodes26, twWeights26, 26, u, v, sums);
        density = g / std::sqrt(xi);
    }
    t->stdDensity = density;
    t->stdLogDensity = std::log(density);
    return 0;
}

uint32_t famTweedieTabulated(QVADDTweedie *t) { return twTabulatedWithBuild(t, 0); }
