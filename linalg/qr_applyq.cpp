// Multiplication by the orthogonal factor of a Householder QR (storage of matQRFactor): few
// reflectors one at a time, many in blocks whose triangle T is formed afresh.
//
// Source: Schreiber and Van Loan (1989), "A storage-efficient WY representation for products of
// Householder transformations", SIAM J. Sci. Stat. Comput. 10(1), 53-57.
#include <cstdint>

#include "dense_blas.h"
#include "linalg/qr_internal.h"
#include "qvmat_dense.h"

using namespace qvdense;

namespace {

// v_a' v_b for a < b: V(b, a) (against the unit head of v_b) plus the rows below b.
inline double vdot(int32_t m, const double *V, int32_t ldv, int32_t a, int32_t b) {
    const double *va = V + a * ldv;
    const double *vb = V + b * ldv;
    double s = va[b];
    for (int32_t r = b + 1; r < m; ++r) s += va[r] * vb[r];
    return s;
}

} // namespace

// Builds the upper triangular T with H_0 ... H_(n-1) = I - V T V', column by column, for n from 1
// to 4; a larger n would be handled as 4. The diagonal of V is never read, because each head
// counts as 1, and T below its diagonal is left unwritten.
void matFormBlockReflectorUnblocked(int32_t m, int32_t n, const double *V, int32_t ldv,
                                    const double *tau, double *T, int32_t ldt) {
    T[0] = tau[0];
    if (n == 1) return;
    const double tau0 = tau[0], tau1 = tau[1];
    T[ldt + 1] = tau1;
    // A zero tau makes H_1 the identity, so its column of T is zero and the dot product is
    // skipped.
    if (tau1 == 0.0) {
        T[ldt] = 0.0;
    } else {
        // V(1, 0) meets the unit head of v_1; rows from 2 on exist only when m > 2. With m = 2,
        // V[1] = 0.5, tau0 = 1 and tau1 = 1.5, T(0, 1) is -0.75.
        double s = V[1];
        if (m > 2) s += dot(m - 2, V + 2, 1, V + ldv + 2, 1);
        T[ldt] = -tau0 * tau1 * s;
    }
    if (n == 2) return;
    const double tau2 = tau[2];
    T[2 * ldt + 2] = tau2;
    const double t00 = T[0], t01 = T[ldt], t11 = T[ldt + 1];
    if (n == 3) {
        if (tau2 == 0.0) {
            T[2 * ldt] = 0.0;
            T[2 * ldt + 1] = 0.0;
        } else {
            const double u0 = vdot(m, V, ldv, 0, 2), u1 = vdot(m, V, ldv, 1, 2);
            T[2 * ldt] = -tau2 * (t00 * u0 + t01 * u1);
            T[2 * ldt + 1] = -tau2 * (t11 * u1);
        }
        return;
    }
    const double tau3 = tau[3];
    T[3 * ldt + 3] = tau3;
    if (tau3 == 0.0) {
        T[3 * ldt + 2] = 0.0;
    } else {
        double s = V[2 * ldv + 3];
        if (m > 4) s += dot(m - 4, V + 2 * ldv + 4, 1, V + 3 * ldv + 4, 1);
        T[3 * ldt + 2] = -tau2 * tau3 * s;
    }
    // T(0..1, 2..3) := -T(0..1, 0..1) S T(2..3, 2..3), S(a, b) = v_a' v_b.
    const double s02 = vdot(m, V, ldv, 0, 2), s03 = vdot(m, V, ldv, 0, 3);
    const double s12 = vdot(m, V, ldv, 1, 2), s13 = vdot(m, V, ldv, 1, 3);
    const double p02 = t00 * s02 + t01 * s12, p03 = t00 * s03 + t01 * s13;
    const double p12 = t11 * s12, p13 = t11 * s13;
    const double t22 = tau2, t23 = T[3 * ldt + 2], t33 = tau3;
    // T(2..3, 2..3) is upper triangular, so column 2 needs only t22 while column 3 mixes both
    // columns of the product through t23 and t33.
    T[2 * ldt] = -(p02 * t22);
    T[3 * ldt] = -(p02 * t23 + p03 * t33);
    T[2 * ldt + 1] = -(p12 * t22);
    T[3 * ldt + 1] = -(p12 * t23 + p13 * t33);
}

void matFormBlockReflector(int32_t m, int32_t n, const double *V, int32_t ldv, const double *tau,
                           double *T, int32_t ldt) {
    if (n <= 4) {
        matFormBlockReflectorUnblocked(m, n, V, ldv, tau, T, ldt);
        return;
    }
    // For n > 4 the split leaves both parts non-empty: n = 5 gives 4 + 1, n = 64 gives 32 + 32.
    const int32_t nl = qvQRSplitLeft(n);
    const int32_t nr = n - nl;
    matFormBlockReflector(m, nl, V, ldv, tau, T, ldt);
    // The right group's vectors are zero above row nl, so it is a smaller problem starting at
    // V(nl, nl). Both diagonal triangles must be complete before the merge, which reads them.
    matFormBlockReflector(m - nl, nr, V + nl * ldv + nl, ldv, tau + nl, T + nl * ldt + nl, ldt);
    qvQRMergeTriangle(m, nl, nr, V, ldv, T, ldt);
}

void matQRApplyQ(char side, char trans, int32_t m, int32_t n, int32_t k, double *A, int32_t lda,
                 const double *tau, double *C, int32_t ldc, double *work) {
    const bool left = side == 'L';
    const bool notran = !(trans == 'T' || trans == 't');
    if (left) {
        if (k > m || lda < m) return;
    } else {
        if (k > n || lda < n) return;
    }
    if (m <= 0 || n <= 0 || k <= 0) return;
    // Since nb is 64 below k = 512, only k < 64 takes the one-at-a-time path.
    const int32_t nb = k < 512 ? 64 : 96;
    // Increasing order for Q'C and CQ, decreasing for QC and CQ'.
    const bool increasing = left != notran;
    if (k < nb) {
        const char sideLetter = left ? 'L' : 'R';
        for (int32_t s = 0; s < k; ++s) {
            const int32_t j = increasing ? s : k - 1 - s;
            double *ajj = A + j * lda + j;
            // The diagonal of A holds an entry of R, while the reflector needs its unit head
            // there. It is swapped in for the call and put back afterwards, so A must be writable
            // on this path.
            const double saved = *ajj;
            *ajj = 1.0;
            if (left) {
                // Each H_j is symmetric, so trans matters here only through the order; v_j is zero
                // above row j, which leaves the earlier rows of C alone.
                matApplyReflector(&sideLetter, m - j, n, ajj, 1, tau[j], C + j, ldc, work);
            } else {
                matApplyReflector(&sideLetter, m, n - j, ajj, 1, tau[j], C + j * ldc, ldc, work);
            }
            *ajj = saved;
        }
        return;
    }
    // The front of work is scratch for the block product and T follows it, so work needs nb * (n +
    // nb) doubles on the left, nb * (m + nb) on the right.
    double *T = work + (left ? nb * n : m * nb);
    const char tr = notran ? 'N' : 'T';
    // Rounds up: k = 130 with nb = 64 gives 3 blocks, the last holding 2 reflectors. Decreasing
    // order starts with that short block at i = 128.
    const int32_t nblocks = (k - 1) / nb + 1;
    for (int32_t b = 0; b < nblocks; ++b) {
        const int32_t i = (increasing ? b : nblocks - 1 - b) * nb;
        const int32_t ib = k - i < nb ? k - i : nb;
        const int32_t mi = left ? m - i : n - i;
        const double *Vi = A + i * lda + i;
        matFormBlockReflector(mi, ib, Vi, lda, tau + i, T, ib);
        if (left) {
            matApplyBlockReflector('L', tr, m - i, n, ib, Vi, lda, T, ib, C + i, ldc, work);
        } else {
            matApplyBlockReflector('R', tr, m, n - i, ib, Vi, lda, T, ib, C + i * ldc, ldc, work);
        }
    }
}
