// zeigen2: all eigenvalues (descending) of a packed symmetric matrix and the eigenvectors of
// the largest k, by Householder tridiagonalization (as EISPACK's TRED3), implicit QL for the
// eigenvalues (as IMTQLV) with bisection as the fall-back, inverse iteration (as TINVIT),
// back-transformation (as TRBAK3), canonical bases for clusters and a sign clean-up. Vectors
// that miss the residual or orthogonality bound (inverse iteration on strongly graded rows)
// are reported by 95 rather than delivered as a success.
//
// Work area of 9n doubles: d, e, e2 at [0, 3n); block tags (int32) at [3n, 4n); step
// scratch from 4n on (see the individual steps).
//
// Source: Smith, Boyle, Dongarra, Garbow, Ikebe, Klema and Moler (1976), Matrix Eigensystem
// Routines: EISPACK Guide, 2nd ed., Lecture Notes in Computer Science 6, Springer (TRED3,
// IMTQLV, TRIDIB, TINVIT).
#include <atomic>
#include <cmath>
#include <cstring>

#include "qvconst.h"
#include "linalg/eigen_internal.h"
#include "qvmat_packed.h"

namespace {

using qv::kHalfUlpDec;
using qv::kSmallestNormalDec;

constexpr double kSplitSmall = qv::kSqrtSmallestNormal;
constexpr double kIdleRelative = 1.053671212772351e-08;
// Accuracy checked before the vectors are delivered, in units of n eps: the residual of the
// tridiagonal pairs relative to the largest |entry|, and the orthogonality of the vectors.
constexpr double kResidualBound = 250.0;
constexpr double kOrthogonalityBound = 500.0;

inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

// Test seam: when set, the QL step reports failure so that the bisection fall-back runs.
std::atomic<bool> g_forceQLFailure{false};

} // namespace

void matZeigen2ForceQLFailure(bool on) { g_forceQLFailure.store(on, std::memory_order_relaxed); }

void matPackedTridiagonalize(int32_t n, double *a, double *work) {
    double *d = work;
    double *e = work + n;
    double *e2 = work + 2 * static_cast<int64_t>(n);
    for (int32_t i = n - 1; i >= 0; --i) {
        double *row = a + rowStart(i);
        double h = 0.0;
        double scale = 0.0;
        for (int32_t j = 0; j < i; ++j) {
            d[j] = row[j];
            scale += std::fabs(d[j]);
        }
        if (i == 0 || scale <= kSmallestNormalDec) {
            e[i] = 0.0;
            e2[i] = 0.0;
            d[i] = row[i];
            row[i] = 0.0;
            continue;
        }
        double *u = d; // the row's reflection vector, scaled
        double *p = e; // work vector
        for (int32_t j = 0; j < i; ++j) {
            u[j] /= scale;
            h += u[j] * u[j];
        }
        e2[i] = scale * scale * h;
        double f = u[i - 1];
        const double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h -= f * g;
        u[i - 1] = f - g;
        row[i - 1] = scale * u[i - 1];
        if (i >= 2) {
            // p = B u / h over the leading i x i block, and the reduced block.
            f = 0.0;
            for (int32_t j = 0; j < i; ++j) {
                p[j] = matPackedRowDot(a + rowStart(j), j, u, i) / h;
                f += p[j] * u[j];
            }
            const double hh = f / (h + h);
            for (int32_t j = 0; j < i; ++j) {
                p[j] -= hh * u[j];
                double *rj = a + rowStart(j);
                matAxpyInPlace(rj, p, j + 1, -u[j]);
                matAxpyInPlace(rj, u, j + 1, -p[j]);
            }
        }
        d[i] = row[i];
        row[i] = scale * std::sqrt(h);
    }
}

int32_t matSymTriQL(int32_t n, double *tri, double *w, int32_t *ind, double *rv) {
    const double *d = tri;
    const double *e = tri + n;
    double *e2 = tri + 2 * static_cast<int64_t>(n);
    for (int32_t i = 0; i < n; ++i) w[i] = d[i];
    for (int32_t i = 1; i < n; ++i) rv[i - 1] = e[i];
    rv[n - 1] = 0.0;
    e2[0] = 0.0;
    int32_t last = -1;
    int32_t tag = 0;
    if (g_forceQLFailure.load(std::memory_order_relaxed)) return -1;
    for (int32_t l = 0; l < n; ++l) {
        int32_t j = 0;
        int32_t m = l;
        bool idleAccepted = false;
        for (;;) {
            bool existing = false;
            if (idleAccepted) {
                m = l;
            } else {
                for (m = l;; ++m) {
                    if (m == n - 1) break;
                    const double r = std::fabs(rv[m]);
                    if (r <= kHalfUlpDec * (std::fabs(w[m]) + std::fabs(w[m + 1])) ||
                        r <= kSplitSmall)
                        break;
                    if (e2[m + 1] == 0.0) {
                        existing = true;
                        break;
                    }
                }
            }
            if (existing) {
                last = m;
                ++tag;
            } else if (m > last) {
                if (m < n - 1) e2[m + 1] = 0.0;
                last = m;
                ++tag;
            }
            if (m == l) break;
            ++j;
            if (j == 51) return -(l + 1);
            // One implicit QL sweep with the shift from the 2 x 2 block at the top.
            double p = w[l];
            double g = (w[l + 1] - p) / (2.0 * rv[l]);
            double r = std::fabs(g) > 1.0 ? std::fabs(g) * std::sqrt(1.0 + (1.0 / g) * (1.0 / g))
                                          : std::sqrt(g * g + 1.0);
            g = w[m] - p + rv[l] / (g + (g < 0.0 ? -r : r));
            double s = 1.0, c = 1.0;
            p = 0.0;
            for (int32_t i = m - 1; i >= l; --i) {
                const double f = s * rv[i];
                const double b = c * rv[i];
                if (std::fabs(f) >= std::fabs(g)) {
                    const double t = std::fabs(f) <= kSmallestNormalDec ? 0.0 : g / f;
                    const double v = std::sqrt(t * t + 1.0);
                    r = f * v;
                    s = 1.0 / v;
                    c = t * s;
                } else {
                    const double t = std::fabs(g) <= kSmallestNormalDec ? 0.0 : f / g;
                    const double v = std::sqrt(t * t + 1.0);
                    c = 1.0 / v;
                    r = g * v;
                    s = t * c;
                }
                rv[i + 1] = r;
                g = w[i + 1] - p;
                r = (w[i] - g) * s + 2.0 * c * b;
                p = s * r;
                w[i + 1] = g + p;
                g = c * r - b;
            }
            const bool idle =
                std::fabs(p) <= kSmallestNormalDec && std::fabs(rv[l] - g) <= kSmallestNormalDec;
            w[l] -= p;
            rv[l] = g;
            rv[m] = 0.0;
            if (!idle) continue;
            const double wl = std::fabs(w[l]);
            if (std::fabs(rv[l]) <= kSplitSmall ||
                (wl <= kHalfUlpDec && std::fabs(rv[l]) <= kIdleRelative * wl)) {
                idleAccepted = true;
                continue;
            }
            return -(l + 1);
        }
        // Place w[l] among the converged values, descending; ties keep their order.
        const double p = w[l];
        int32_t i = l;
        while (i > 0 && w[i - 1] < p) {
            w[i] = w[i - 1];
            ind[i] = ind[i - 1];
            --i;
        }
        w[i] = p;
        ind[i] = tag;
        e2[0] = 2.0;
    }
    return 0;
}

void matPackedTridiagBackTransform(int32_t n, int32_t k, const double *a, double *z) {
    for (int32_t i = 1; i < n; ++i) {
        const double *row = a + rowStart(i);
        const double h = row[i];
        // Every row the reduction reflected (scale above kSmallestNormalDec) holds a non-zero h: skipping
        // any of them pairs the vectors with the wrong eigenvalues.
        if (h == 0.0) continue;
        if (std::fabs(h) > kSplitSmall) {
            for (int32_t j = 0; j < k; ++j) {
                double *zj = z + static_cast<int64_t>(j) * n;
                const double s = matDot(row, zj, i) / (-h) / h;
                matAxpy(zj, zj, row, i, s);
            }
            continue;
        }
        // A row of tiny scale: 1/h^2 would overflow, so the row and h are taken times 2^q
        // (exact), which leaves the reflection as it is.
        int32_t q = 0;
        std::frexp(h, &q);
        q = -q;
        const double hs = std::ldexp(h, q);
        for (int32_t j = 0; j < k; ++j) {
            double *zj = z + static_cast<int64_t>(j) * n;
            double dot = 0.0;
            for (int32_t c = 0; c < i; ++c) dot += std::ldexp(row[c], q) * zj[c];
            const double s = dot / (-hs) / hs;
            for (int32_t c = 0; c < i; ++c) zj[c] += s * std::ldexp(row[c], q);
        }
    }
}

void matEigenvectorCleanup(int32_t n, int32_t k, double *z) {
    const double small = static_cast<double>(n) * 1.110223024625157e-14;
    for (int32_t j = 0; j < k; ++j) {
        double *x = z + static_cast<int64_t>(j) * n;
        for (int32_t i = 0; i < n; ++i)
            if (std::fabs(x[i]) <= small) x[i] = 0.0;
        const double s = matSum(x, n);
        bool negate;
        if (std::fabs(s) >= kIdleRelative) {
            negate = s < 0.0;
        } else {
            double best = 0.0, pick = 0.0;
            for (int32_t i = 0; i < n; ++i) {
                if (std::fabs(x[i]) > best + kIdleRelative) {
                    best = std::fabs(x[i]);
                    pick = x[i];
                }
            }
            negate = pick < 0.0;
        }
        if (negate)
            for (int32_t i = 0; i < n; ++i) x[i] = -x[i];
    }
}

namespace {

// Largest |T y_j - w_j y_j| over the k vectors of the tridiagonal (d, e) in y.
double tridiagResidual(int32_t n, int32_t k, const double *tri, const double *w, const double *y) {
    const double *d = tri;
    const double *e = tri + n;
    double worst = 0.0;
    for (int32_t j = 0; j < k; ++j) {
        const double *x = y + static_cast<int64_t>(j) * n;
        for (int32_t i = 0; i < n; ++i) {
            double s = (d[i] - w[j]) * x[i];
            if (i > 0) s += e[i] * x[i - 1];
            if (i + 1 < n) s += e[i + 1] * x[i + 1];
            worst = std::fmax(worst, std::fabs(s));
        }
    }
    return worst;
}

// Largest |z_i'z_j - delta_ij| over the k vectors.
double orthogonalityLoss(int32_t n, int32_t k, const double *z) {
    double worst = 0.0;
    for (int32_t j = 0; j < k; ++j) {
        const double *zj = z + static_cast<int64_t>(j) * n;
        for (int32_t l = 0; l <= j; ++l) {
            const double dot = matDot(zj, z + static_cast<int64_t>(l) * n, n);
            worst = std::fmax(worst, std::fabs(dot - (l == j ? 1.0 : 0.0)));
        }
    }
    return worst;
}

int32_t zeigen2InRange(int32_t n, double *a, double *w, int32_t k, double *z, double *work,
                       double big) {
    const int64_t nn = n;
    int32_t *ind = reinterpret_cast<int32_t *>(work + 3 * nn);
    matPackedTridiagonalize(n, a, work);
    std::memcpy(work + 5 * nn, work, static_cast<size_t>(3 * nn) * sizeof(double));
    int32_t result = 0;
    if (matSymTriQL(n, work, w, ind, work + 4 * nn) != 0) {
        result = -1;
        std::memcpy(work, work + 5 * nn, static_cast<size_t>(3 * nn) * sizeof(double));
        if (matSymTriBisect(n, n, 0.0, work, w, ind, work + 4 * nn) < n) return 98;
    }
    if (k == 0) return result;
    result += matSymTriInverseIteration(n, k, work, w, ind, z, work + 4 * nn);
    // Inverse iteration can lose accuracy on strongly graded matrices (rows many orders of
    // magnitude apart): pairs that miss the bounds are reported, not delivered as accurate.
    const double eps = static_cast<double>(n) * qv::kEpsilon;
    const double resT = tridiagResidual(n, k, work, w, z);
    const bool inaccurate = resT > kResidualBound * eps * big;
    matPackedTridiagBackTransform(n, k, a, z);
    if (k > 1 && matEigenvectorClusters(n, k, work, w, z, work + 4 * nn) != 0) return 97;
    if ((result == 0 || result == -1) &&
        (inaccurate || orthogonalityLoss(n, k, z) > kOrthogonalityBound * eps))
        return 95;
    matEigenvectorCleanup(n, k, z);
    return result;
}

} // namespace

int32_t zeigen2(int32_t n, double *a, double *w, int32_t k, double *z, double *work) {
    if (n < 1 || k < 0 || k > n || a == nullptr || w == nullptr || work == nullptr ||
        (k >= 1 && z == nullptr)) {
        return 99;
    }
    // Non-finite input has no eigen decomposition, and would keep the iterations going.
    const int64_t elements = rowStart(n);
    double big = 0.0;
    for (int64_t p = 0; p < elements; ++p) {
        if (!std::isfinite(a[p])) return 99;
        big = std::fmax(big, std::fabs(a[p]));
    }
    // Entries of extreme size are brought into the safe range by a power of two (the vectors
    // do not change; the eigenvalues are scaled back).
    const int32_t s = qvEigenScaleExponent(big);
    if (s != 0) qvEigenScaleBy(static_cast<int32_t>(elements), a, 1, s);
    const int32_t r = zeigen2InRange(n, a, w, k, z, work, std::ldexp(big, s));
    if (r == 98) return r;
    return qvEigenUnscale(n, w, s) ? r : 96;
}
