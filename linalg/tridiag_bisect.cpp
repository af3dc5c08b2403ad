// Eigenvalues of a symmetric tridiagonal matrix in an index range by bisection on Sturm
// counts inside Gershgorin bounds, in the manner of EISPACK's TRIDIB: the fall-back of
// zeigen2 when its QL step fails.
//
// Indices count from 1 here as in TRIDIB: d[1..n], e[i] couples rows i-1 and i, e2[i] = e[i]^2
// or 0 at a split, e2[1] the order flag. rv4[1..n] and rv5[1..n] hold the bisection bounds.
//
// Source: Smith et al. (1976), Matrix Eigensystem Routines: EISPACK Guide, 2nd ed., LNCS 6,
// Springer (TRIDIB); Barth, Martin and Wilkinson (1967), "Calculation of the eigenvalues of a
// symmetric tridiagonal matrix by the method of bisection", Numer. Math. 9, 386-393.
#include <algorithm>
#include <cmath>

#include "qvconst.h"
#include "qvmat_packed.h"

namespace {

using qv::kHalfUlpDec;

constexpr double kStop = qv::kEpsilonDec; // bisection stop
// Every bisection loop ends after this many halvings: far more than the 2100 or so that any
// interval of doubles needs, so it only stops loops on non-finite data.
constexpr int32_t kMaxHalvings = 5000;

struct Tri {
    const double *d0;
    const double *e0;
    double *e20;
    double d(int32_t i) const { return d0[i - 1]; }
    double e(int32_t i) const { return e0[i - 1]; }
    double &e2(int32_t i) const { return e20[i - 1]; }
};

// Number of eigenvalues below x: rows p..q counted from s = p - 1.
int32_t sturmCount(const Tri &t, int32_t p, int32_t q, double x) {
    int32_t s = p - 1;
    double u = 1.0;
    for (int32_t i = p; i <= q; ++i) {
        const double v = u != 0.0 ? t.e2(i) / u : std::fabs(t.e(i)) / kHalfUlpDec;
        u = t.d(i) - x - v;
        if (u < 0.0) ++s;
    }
    return s;
}

// Searches [lo, hi] for a point with exactly `want` eigenvalues of the whole matrix below
// it. true with *x the point, false (unresolved) with *x the last midpoint.
bool boundarySearch(const Tri &t, int32_t n, double lo, double hi, int32_t want, double *x) {
    for (int32_t it = 0; it < kMaxHalvings; ++it) {
        *x = (lo + hi) * 0.5;
        const int32_t s = sturmCount(t, 1, n, *x);
        if (*x <= lo || *x >= hi) return false;
        if (s == want) return true;
        if (s < want) {
            lo = *x;
        } else {
            hi = *x;
        }
    }
    return false;
}

} // namespace

int32_t matSymTriBisect(int32_t n, int32_t m, double eps1, double *tri, double *w, int32_t *ind,
                        double *rv) {
    const Tri t{tri, tri + n, tri + 2 * static_cast<int64_t>(n)};
    double *rv4 = rv - 1;     // rv4[1..n]
    double *rv5 = rv + n - 1; // rv5[1..n]
    double *W = w - 1;        // W[1..]
    int32_t *IND = ind - 1;

    int32_t m11, m22;
    if (m >= 1) {
        m11 = n - m + 1;
        m22 = n;
    } else {
        m11 = 1;
        m22 = -m;
    }
    // Splitting.
    t.e2(1) = 0.0;
    for (int32_t i = 2; i <= n; ++i)
        if (std::fabs(t.e(i)) <= kHalfUlpDec * (std::fabs(t.d(i - 1)) + std::fabs(t.d(i))))
            t.e2(i) = 0.0;
    // Whole-matrix Gershgorin bounds.
    double xu = t.d(1), x0 = t.d(1);
    for (int32_t i = 1; i <= n; ++i) {
        const double left = i == 1 ? 0.0 : std::fabs(t.e(i));
        const double right = i == n ? 0.0 : std::fabs(t.e(i + 1));
        xu = std::min(xu, t.d(i) - left - right);
        x0 = std::max(x0, t.d(i) + left + right);
    }
    const double delta = n * kHalfUlpDec * std::max(std::fabs(xu), std::fabs(x0));
    double t1 = xu - delta;
    double t2 = x0 + delta;
    // Lower and upper boundaries of the index range; eigenvalues that cannot be told apart
    // at a boundary are all taken in.
    if (m11 > 1) {
        double x;
        if (boundarySearch(t, n, t1, t2, m11 - 1, &x)) {
            t1 = x;
        } else {
            t1 = x - delta;
            m11 = sturmCount(t, 1, n, t1) + 1;
        }
    }
    if (m22 < n) {
        double x;
        if (boundarySearch(t, n, t1, t2, m22, &x)) {
            t2 = x;
        } else {
            t2 = x + delta;
            m22 = sturmCount(t, 1, n, t2);
        }
    }
    const int32_t M = m22 - m11 + 1;
    if (M < 1) return 0;

    int32_t r = 0, tag = 0, q = 0;
    while (r < M && q < n) {
        ++tag;
        const int32_t p = q + 1;
        q = p;
        while (q < n && t.e2(q + 1) != 0.0) ++q;
        int32_t m1, m2;
        if (p == q) {
            // A block of one row.
            if (!(t1 <= t.d(p) && t.d(p) <= t2)) continue;
            m1 = m2 = p;
            rv5[p] = t.d(p);
        } else {
            double bxu = t.d(p), bx0 = t.d(p);
            for (int32_t i = p; i <= q; ++i) {
                const double left = i == p ? 0.0 : std::fabs(t.e(i));
                const double right = i == n ? 0.0 : std::fabs(t.e(i + 1));
                bxu = std::min(bxu, t.d(i) - left - right);
                bx0 = std::max(bx0, t.d(i) + left + right);
            }
            const double x1 = kHalfUlpDec * std::max(std::fabs(bxu), std::fabs(bx0));
            const double tol = eps1 > 0.0 ? eps1 : x1;
            const double rows = q - p + 1;
            const double lb = std::max(t1, bxu - rows * x1);
            const double ub = std::min(t2, bx0 + rows * x1);
            m1 = sturmCount(t, p, q, lb) + 1;
            m2 = sturmCount(t, p, q, ub);
            if (m1 > m2) continue;
            for (int32_t i = m1; i <= m2; ++i) {
                rv5[i] = ub;
                rv4[i] = lb;
            }
            double upper = ub;
            for (int32_t kk = m2; kk >= m1; --kk) {
                double lower = lb;
                for (int32_t i = kk; i >= m1; --i) {
                    if (rv4[i] > lb) {
                        lower = rv4[i];
                        break;
                    }
                }
                upper = std::min(upper, rv5[kk]);
                double x = (lower + upper) * 0.5;
                for (int32_t it = 0; it < kMaxHalvings; ++it) {
                    if (upper - lower <= kStop * (std::fabs(lower) + std::fabs(upper)) + tol) break;
                    const int32_t s = sturmCount(t, p, q, x);
                    if (s >= kk) {
                        upper = x;
                    } else {
                        lower = x;
                        if (s < m1) {
                            rv4[m1] = x;
                        } else {
                            rv4[s + 1] = x;
                            rv5[s] = std::min(rv5[s], x);
                        }
                    }
                    x = (lower + upper) * 0.5;
                }
                // An interval that holds 0 gives exactly 0.0, never a tiny number of either sign
                // (also when a midpoint fell on 0 itself and became an end).
                rv5[kk] = (lower <= 0.0 && upper >= 0.0) ? 0.0 : x;
            }
        }
        // Merge rv5[m1..m2] into W[1..r], ascending; a new value goes after every entry not
        // above it.
        const int32_t old = r;
        r += m2 - m1 + 1;
        int32_t j = 1, kk = m1;
        for (int32_t l = 1; l <= r; ++l) {
            if (j <= old) {
                if (kk > m2) break;
                if (rv5[kk] >= W[l]) {
                    ++j;
                    continue;
                }
                for (int32_t i = l + old - j; i >= l; --i) {
                    W[i + 1] = W[i];
                    IND[i + 1] = IND[i];
                }
            }
            W[l] = rv5[kk];
            IND[l] = tag;
            ++kk;
        }
    }
    if (m >= 1) {
        std::reverse(w, w + M);
        std::reverse(ind, ind + M);
        t.e2(1) = 2.0;
    }
    return M;
}
