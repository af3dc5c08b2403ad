// Dense symmetric eigen driver (scaling, reduction to tridiagonal form, tridiagonal solve,
// back-transformation) and the root-free QL/QR iteration for tridiagonal eigenvalues only.
//
// Source: Golub and Van Loan (1996), Matrix Computations, 3rd ed., section 8.3 (reduction, the
// symmetric QR step and the root-free variant).
#include <cmath>
#include <cfloat>
#include <cstdint>

#include "qvconst.h"
#include "dense_blas.h"
#include "linalg/eigen_internal.h"
#include "qvmat_dense.h"

using namespace qvdense;

namespace {

using qv::kQuarterUlpDec;

constexpr double kScaleMax = qv::kSqrtDblMax;
constexpr double kScaleMin = qv::kHalfUlpDec;
// Upper scaling threshold of the root-free iteration, which works on squares of the entries:
// 2^508, so that the squared shifts and their sums stay finite. (At 1.34e154 the squares of
// shifted diagonal entries overflow and the iteration never converges.)
constexpr double kValuesScaleMax = 8.379879956214120e152;

} // namespace

namespace {

// Cuts the matrix at negligible couplings, scales each block, squares its off-diagonals and runs
// shifted QL or QR sweeps whose inner loops need no square roots. d ends as the ascending
// eigenvalues; e is used up, as it holds squares and zeros afterwards. A positive return counts
// the couplings still nonzero when the sweep budget, shared by all blocks, ran out.
int32_t symEigenTriValues(int32_t n, double *d, double *e) {
    const int32_t budget = 30 * n;
    int32_t jtot = 0;
    int32_t l1 = 0;
    while (l1 < n) {
        int32_t m = n - 1;
        for (int32_t i = l1; i < n - 1; ++i) {
            // The two roots are taken separately because the product d[i] * d[i + 1] could
            // overflow or underflow. With <= a zero coupling splits even between zero diagonal
            // entries, so a block of two or more rows has only nonzero couplings and the divisions
            // by anorm below do not meet a zero.
            if (std::fabs(e[i]) <=
                std::sqrt(std::fabs(d[i])) * kQuarterUlpDec * std::sqrt(std::fabs(d[i + 1]))) {
                e[i] = 0.0;
                m = i;
                break;
            }
        }
        int32_t l = l1;
        const int32_t lsv = l, lendsv = m;
        int32_t lend = m;
        l1 = m + 1;
        if (lend == l) continue;
        double anorm = 0.0;
        for (int32_t i = l; i <= lend; ++i) {
            double r = std::fabs(d[i]);
            if (i > l) r += std::fabs(e[i - 1]);
            if (i < lend) r += std::fabs(e[i]);
            if (r > anorm || std::isnan(r)) anorm = r;
        }
        int32_t iscale = 0;
        if (anorm > kValuesScaleMax) {
            iscale = 1;
            const double f = kValuesScaleMax / anorm;
            for (int32_t i = l; i <= lend; ++i) d[i] *= f;
            for (int32_t i = l; i < lend; ++i) e[i] *= f;
        } else if (anorm < kScaleMin) {
            iscale = 2;
            const double f = kScaleMin / anorm;
            for (int32_t i = l; i <= lend; ++i) d[i] *= f;
            for (int32_t i = l; i < lend; ++i) e[i] *= f;
        }
        // From here on e holds squares for this block. The scaling therefore has to come first,
        // the tests below compare with kEigenEps2, and a coupling needs a sqrt before it is used
        // as such.
        for (int32_t i = l; i < lend; ++i) e[i] = e[i] * e[i];
        // Work starts at the end with the smaller diagonal entry. With d[l] = 9 and d[lend] = 1
        // the ends trade places, lend < l, and the QR form runs from the bottom; otherwise the QL
        // form runs from the top.
        if (std::fabs(d[lend]) < std::fabs(d[l])) {
            lend = lsv;
            l = lendsv;
        }
        if (lend >= l) {
            // QL form on squared off-diagonal entries.
            for (;;) {
                // mm becomes the last row of the piece that starts at l and has no negligible
                // coupling; this pass changes only rows l..mm.
                int32_t mm = lend;
                for (int32_t j = l; j < lend; ++j) {
                    if (std::fabs(e[j]) <= kEigenEps2 * std::fabs(d[j] * d[j + 1])) {
                        e[j] = 0.0;
                        mm = j;
                        break;
                    }
                }
                double p = d[l];
                if (mm == l) {
                    d[l] = p;
                    ++l;
                    if (l <= lend) continue;
                    break;
                }
                if (mm == l + 1) {
                    const double rte = std::sqrt(e[l]);
                    double rt1, rt2;
                    qvEigenValues2x2(d[l], rte, d[l + 1], rt1, rt2);
                    d[l] = rt1;
                    d[l + 1] = rt2;
                    e[l] = 0.0;
                    l += 2;
                    if (l <= lend) continue;
                    break;
                }
                if (jtot == budget) break;
                ++jtot;
                double rte = std::sqrt(e[l]);
                // sigma is the eigenvalue of the 2x2 piece at l that is nearer to d[l]. Giving r
                // the sign of g avoids cancellation. For d[l] = 1, d[l + 1] = 3 and e[l] = 1, g =
                // 1, r = 1.414 and sigma = 1 - 1 / 2.414 = 0.586, which is the root 2 - 1.414.
                double g = (d[l + 1] - p) / (2.0 * rte);
                double r = matHypot(g, 1.0);
                const double sigma = g >= 0.0 ? p - rte / (g + r) : p - rte / (g - r);
                double c = 1.0, s = 0.0;
                double gamma = d[mm] - sigma;
                p = gamma * gamma;
                for (int32_t i = mm - 1; i >= l; --i) {
                    const double bb = e[i];
                    r = p + bb;
                    if (i < mm - 1) e[i + 1] = s * r;
                    const double oldc = c;
                    // c and s are the squared cosine and sine of the rotation, so they add up to 1
                    // and no root is taken.
                    c = p / r;
                    s = bb / r;
                    const double oldgam = gamma;
                    const double t = d[i] + oldgam;
                    gamma = c * (t - sigma) - oldgam;
                    // The new d[i + 1] plus the new gamma equals the old d[i] plus the old gamma,
                    // so a sweep keeps the sum of the diagonal up to rounding.
                    d[i + 1] = t - gamma;
                    // c is zero when p was zero, for example when the shift equals d[mm]. The
                    // quotient would then be 0 / 0, so p is formed from the previous squared
                    // cosine instead.
                    p = c != 0.0 ? (gamma * gamma) / c : oldc * bb;
                }
                e[l] = s * p;
                d[l] = sigma + gamma;
            }
        } else {
            // QR form from the bottom row up.
            for (;;) {
                // Mirror image of the QL search: e[j - 1] couples rows j - 1 and j, and mm becomes
                // the top row of the active piece mm..l.
                int32_t mm = lend;
                for (int32_t j = l; j > lend; --j) {
                    if (std::fabs(e[j - 1]) <= kEigenEps2 * std::fabs(d[j] * d[j - 1])) {
                        e[j - 1] = 0.0;
                        mm = j;
                        break;
                    }
                }
                double p = d[l];
                if (mm == l) {
                    d[l] = p;
                    --l;
                    if (l >= lend) continue;
                    break;
                }
                if (mm == l - 1) {
                    const double rte = std::sqrt(e[l - 1]);
                    double rt1, rt2;
                    qvEigenValues2x2(d[l], rte, d[l - 1], rt1, rt2);
                    d[l] = rt1;
                    d[l - 1] = rt2;
                    e[l - 1] = 0.0;
                    l -= 2;
                    if (l >= lend) continue;
                    break;
                }
                if (jtot == budget) break;
                ++jtot;
                double rte = std::sqrt(e[l - 1]);
                double g = (d[l - 1] - p) / (2.0 * rte);
                double r = matHypot(g, 1.0);
                const double sigma = g >= 0.0 ? p - rte / (g + r) : p - rte / (g - r);
                double c = 1.0, s = 0.0;
                double gamma = d[mm] - sigma;
                p = gamma * gamma;
                for (int32_t i = mm; i <= l - 1; ++i) {
                    const double bb = e[i];
                    r = p + bb;
                    if (i > mm) e[i - 1] = s * r;
                    const double oldc = c;
                    c = p / r;
                    s = bb / r;
                    const double oldgam = gamma;
                    const double t = d[i + 1] + oldgam;
                    gamma = c * (t - sigma) - oldgam;
                    d[i] = t - gamma;
                    p = c != 0.0 ? (gamma * gamma) / c : oldc * bb;
                }
                e[l - 1] = s * p;
                d[l] = sigma + gamma;
            }
        }
        // l and lend have moved by now, so the saved bounds lsv..lendsv give the block's rows.
        // Only d is scaled back, because e is no longer used for its size.
        if (iscale == 1) {
            const double f = anorm / kValuesScaleMax;
            for (int32_t i = lsv; i <= lendsv; ++i) d[i] *= f;
        } else if (iscale == 2) {
            const double f = anorm / kScaleMin;
            for (int32_t i = lsv; i <= lendsv; ++i) d[i] *= f;
        }
        if (jtot >= budget) break;
    }
    if (jtot == budget && n > 0) {
        int32_t count = 0;
        for (int32_t i = 0; i + 1 < n; ++i)
            if (e[i] != 0.0) ++count;
        return count;
    }
    qvEigenSortAscending(n, d, nullptr, 0);
    return 0;
}

} // namespace

// The root-free iteration on (d, e) brought into the safe range; n when an entry is not finite or
// an eigenvalue lies outside the range of doubles.
int32_t matSymEigenTriValues(int32_t n, double *d, double *e) {
    double big = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double a = std::fabs(d[i]);
        const double b = i + 1 < n ? std::fabs(e[i]) : 0.0;
        // Written as a negated <= so that NaN, for which the comparison is false, is refused
        // together with infinity.
        if (!(a <= DBL_MAX) || !(b <= DBL_MAX)) return n;
        big = std::fmax(big, std::fmax(a, b));
    }
    const int32_t s = qvEigenScaleExponent(big);
    if (s != 0) {
        qvEigenScaleBy(n, d, 1, s);
        qvEigenScaleBy(n - 1, e, 1, s);
    }
    const int32_t r = symEigenTriValues(n, d, e);
    // This also runs after a failed iteration, so d is back in the caller's scale either way. An
    // overflow found here replaces the count in r.
    if (!qvEigenUnscale(n, d, s)) return n;
    return r;
}

namespace {

int32_t symEigen(char jobz, int32_t n, double *A, int32_t lda, double *w, double *work,
                 int32_t *work2) {
    const bool wantV = jobz == 'V';
    if (n == 1) {
        w[0] = A[0];
        if (wantV) A[0] = 1.0;
        return 0;
    }
    double anrm = 0.0;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = j; i < n; ++i) {
            const double t = std::fabs(A[j * lda + i]);
            if (t > anrm || std::isnan(t)) anrm = t;
        }
    // Only a true zero matrix takes the shortcut; a NaN entry goes on and fails as non-convergence
    // instead of passing for a zero matrix.
    if (anrm == 0.0 || n <= 0) {
        for (int32_t i = 0; i < n; ++i) w[i] = 0.0;
        if (wantV)
            for (int32_t i = 0; i < n; ++i) A[i * lda + i] = 1.0;
        return 0;
    }
    double sigma = 1.0;
    bool scaled = false;
    if (anrm < kScaleMin) {
        sigma = kScaleMin / anrm;
        scaled = true;
    } else if (anrm > kScaleMax) {
        sigma = kScaleMax / anrm;
        scaled = true;
    }
    if (scaled)
        for (int32_t j = 0; j < n; ++j) scal(n - j, sigma, A + j * lda + j, 1);
    double *e = work;
    // The two-stage reduction keeps no reflectors for a back-transformation, so it serves 'N'
    // only. With no tau to store, its workspace can start at work + n. The band width is 32 for n
    // = 2001, 48 for n = 2400 and 64 for n = 4481.
    if (jobz == 'N' && n > 2000) {
        const int32_t nb = n < 2400 ? 32 : (n <= 4480 ? 48 : 64);
        matSymTridiagonalizeBlocked(n, A, lda, nb, w, e, work + n);
    } else {
        matSymTridiagonalize(n, A, lda, w, e, work + n, work + 2 * n);
    }
    if (!wantV) {
        if (matSymEigenTriValues(n, w, e) > 0) return 10;
    } else {
        // Z overlays the panel scratch W of the reduction, which is finished with by now. The
        // reflector factors at work + n must stay untouched until matQRApplyQ has used them.
        double *Z = work + 2 * n;
        double *rest = Z + n * n;
        if (matSymEigenTri(n, w, e, Z, rest, work2) != 0) return 10;
        // Reflector j acts on rows j + 1 and below, so row 0 of Z stays as it is and both A and Z
        // are entered one row down. The resulting eigenvectors of the dense matrix then replace A.
        matQRApplyQ('L', 'N', n - 1, n, n - 1, A + 1, lda, work + n, Z + 1, n, rest);
        matCopy(n, n, Z, n, A, lda);
    }
    // Only the eigenvalues follow the factor; sigma * A has the same eigenvectors as A.
    if (scaled) scal(n, 1.0 / sigma, w, 1);
    return 0;
}

} // namespace

// The driver on the lower triangle brought into the safe range; 10 when an entry is not finite or
// an eigenvalue lies outside the range of doubles.
int32_t matSymEigen(char jobz, int32_t n, double *A, int32_t lda, double *w, double *work,
                    int32_t *work2) {
    double big = 0.0;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = j; i < n; ++i) {
            const double t = std::fabs(A[j * lda + i]);
            if (!(t <= DBL_MAX)) return 10;
            big = std::fmax(big, t);
        }
    const int32_t s = qvEigenScaleExponent(big);
    if (s != 0)
        for (int32_t j = 0; j < n; ++j) qvEigenScaleBy(n - j, A + j * lda + j, 1, s);
    const int32_t r = symEigen(jobz, n, A, lda, w, work, work2);
    // On failure w is left without the scaling undone, so its contents are not eigenvalues of the
    // caller's matrix.
    if (r != 0) return r;
    return qvEigenUnscale(n, w, s) ? 0 : 10;
}
