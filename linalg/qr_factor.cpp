// Blocked Householder QR in the storage of a standard DGEQRF: panels factored recursively in
// compact WY form (Elmroth-Gustavson), leaves of at most 4 columns unrolled, trailing columns
// updated by level-3 block-reflector products.
//
// Sources: Elmroth and Gustavson (2000), "Applying recursion to serial and parallel QR
// factorization leads to better performance", IBM J. Res. Develop. 44(4), 605-624; Schreiber
// and Van Loan (1989), "A storage-efficient WY representation for products of Householder
// transformations", SIAM J. Sci. Stat. Comput. 10(1), 53-57.
#include <cstdint>

#include "dense_blas.h"
#include "linalg/qr_internal.h"
#include "qvmat_dense.h"

using namespace qvdense;

namespace {

inline double &at(double *A, int32_t lda, int32_t i, int32_t j) { return A[j * lda + i]; }

// Tail sum of v_a' v_b for a < b over rows r > b (the unit head of v_b multiplies A(b, a)).
inline double vdot(int32_t m, const double *A, int32_t lda, int32_t a, int32_t b) {
    double s = A[a * lda + b];
    const double *va = A + a * lda;
    const double *vb = A + b * lda;
    for (int32_t r = b + 1; r < m; ++r) s += va[r] * vb[r];
    return s;
}

// Applies the first two reflectors (V = (v_0, v_1), triangle T(0..1, 0..1)) transposed to
// column c of the panel: a := a - V T' V' a.
inline void applyTwo(int32_t m, double *A, int32_t lda, const double *T, int32_t ldt, int32_t c) {
    double *a = A + c * lda;
    const double *v0 = A;
    const double *v1 = A + lda;
    double w0 = a[0] + v0[1] * a[1];
    double w1 = a[1];
    for (int32_t r = 2; r < m; ++r) {
        w0 += v0[r] * a[r];
        w1 += v1[r] * a[r];
    }
    // w := T' w
    const double t00 = T[0], t01 = T[ldt], t11 = T[ldt + 1];
    const double u0 = t00 * w0;
    const double u1 = t01 * w0 + t11 * w1;
    a[0] -= u0;
    a[1] = a[1] - v0[1] * u0 - u1;
    for (int32_t r = 2; r < m; ++r) a[r] = a[r] - v0[r] * u0 - v1[r] * u1;
}

} // namespace

void matQRFactorUnblocked(int32_t m, int32_t n, int32_t wantT, double *A, int32_t lda, double *T,
                          int32_t ldt) {
    // Reflector 0.
    matHouseholder(m, A, &at(T, ldt, 0, 0));
    if (n == 1) return;
    const double tau0 = at(T, ldt, 0, 0);
    {
        // Column 1 receives H_0.
        double *a1 = A + lda;
        const double s = a1[0] + dot(m - 1, A + 1, 1, a1 + 1, 1);
        const double mu = -s * tau0;
        a1[0] += mu;
        axpy(m - 1, mu, A + 1, 1, a1 + 1, 1);
    }
    matHouseholder(m - 1, &at(A, lda, 1, 1), &at(T, ldt, 1, 1));
    const double tau1 = at(T, ldt, 1, 1);
    if (wantT == 1 || n > 2) {
        double s = at(A, lda, 1, 0);
        if (m > 2) s += dot(m - 2, A + 2, 1, A + lda + 2, 1);
        at(T, ldt, 0, 1) = -tau0 * tau1 * s;
    }
    if (n == 2) return;
    // Columns 2 and 3 receive the first two reflectors at once.
    applyTwo(m, A, lda, T, ldt, 2);
    if (n == 4) applyTwo(m, A, lda, T, ldt, 3);
    matHouseholder(m - 2, &at(A, lda, 2, 2), &at(T, ldt, 2, 2));
    const double tau2 = at(T, ldt, 2, 2);
    const double t00 = at(T, ldt, 0, 0), t01 = at(T, ldt, 0, 1), t11 = at(T, ldt, 1, 1);
    if (n == 3) {
        if (wantT == 1) {
            const double u0 = vdot(m, A, lda, 0, 2);
            const double u1 = vdot(m, A, lda, 1, 2);
            at(T, ldt, 0, 2) = -tau2 * (t00 * u0 + t01 * u1);
            at(T, ldt, 1, 2) = -tau2 * (t11 * u1);
        }
        return;
    }
    {
        // Column 3 receives H_2.
        double *a3 = A + 3 * lda;
        const double *v2 = A + 2 * lda;
        const double s = a3[2] + dot(m - 3, v2 + 3, 1, a3 + 3, 1);
        const double mu = -s * tau2;
        a3[2] += mu;
        axpy(m - 3, mu, v2 + 3, 1, a3 + 3, 1);
    }
    matHouseholder(m - 3, &at(A, lda, 3, 3), &at(T, ldt, 3, 3));
    const double tau3 = at(T, ldt, 3, 3);
    {
        double s = at(A, lda, 3, 2);
        if (m > 4) s += dot(m - 4, A + 2 * lda + 4, 1, A + 3 * lda + 4, 1);
        at(T, ldt, 2, 3) = -tau2 * tau3 * s;
    }
    if (wantT == 1) {
        // T(0..1, 2..3) := -T(0..1, 0..1) S T(2..3, 2..3), S(a, b) = v_a' v_b.
        const double s02 = vdot(m, A, lda, 0, 2), s03 = vdot(m, A, lda, 0, 3);
        const double s12 = vdot(m, A, lda, 1, 2), s13 = vdot(m, A, lda, 1, 3);
        // P = T(0..1, 0..1) S
        const double p02 = t00 * s02 + t01 * s12, p03 = t00 * s03 + t01 * s13;
        const double p12 = t11 * s12, p13 = t11 * s13;
        const double t22 = tau2, t23 = at(T, ldt, 2, 3), t33 = tau3;
        at(T, ldt, 0, 2) = -(p02 * t22);
        at(T, ldt, 0, 3) = -(p02 * t23 + p03 * t33);
        at(T, ldt, 1, 2) = -(p12 * t22);
        at(T, ldt, 1, 3) = -(p12 * t23 + p13 * t33);
    }
}

// T12 of two consecutive reflector groups: the left group (nl vectors, triangle T11 at T) and the
// right group (nr vectors below the left group's rows, triangle T22 at T(nl, nl)).
void qvQRMergeTriangle(int32_t m, int32_t nl, int32_t nr, const double *V, int32_t ldv, double *T,
                       int32_t ldt) {
    const int32_t n = nl + nr;
    double *T12 = T + nl * ldt;
    matTransposeBlockCopy(nr, nl, V + nl, ldv, T12, ldt);
    trmm('R', 'L', 'N', 'U', nl, nr, 1.0, V + nl * ldv + nl, ldv, T12, ldt);
    if (m > n) gemm('T', 'N', nl, nr, m - n, 1.0, V + n, ldv, V + nl * ldv + n, ldv, 1.0, T12, ldt);
    trmm('L', 'U', 'N', 'N', nl, nr, -1.0, T, ldt, T12, ldt);
    trmm('R', 'U', 'N', 'N', nl, nr, 1.0, T + nl * ldt + nl, ldt, T12, ldt);
}

void matQRFactorRecursive(int32_t m, int32_t n, int32_t wantT, double *A, int32_t lda, double *T,
                          int32_t ldt, double *work) {
    if (n <= 4) {
        matQRFactorUnblocked(m, n, wantT, A, lda, T, ldt);
        return;
    }
    const int32_t nl = qvQRSplitLeft(n);
    const int32_t nr = n - nl;
    matQRFactorRecursive(m, nl, 1, A, lda, T, ldt, work);
    matApplyBlockReflector('L', 'T', m, nr, nl, A, lda, T, ldt, A + nl * lda, lda, work);
    matQRFactorRecursive(m - nl, nr, wantT, A + nl * lda + nl, lda, T + nl * ldt + nl, ldt, work);
    if (wantT == 1) qvQRMergeTriangle(m, nl, nr, A, lda, T, ldt);
}

void matQRFactor(int32_t m, int32_t n, double *A, int32_t lda, double *tau, double *work) {
    const int32_t k = m < n ? m : n;
    if (k <= 0) return;
    const int32_t nb = k < 1400 ? 32 : 96;
    for (int32_t i = 0; i < k; i += nb) {
        const int32_t jb = k - i < nb ? k - i : nb;
        double *T = work;
        double *W = work + jb * jb;
        const int32_t trailing = i + jb < n ? 1 : 0;
        double *Ai = A + i * lda + i;
        matQRFactorRecursive(m - i, jb, trailing, Ai, lda, T, jb, W);
        for (int32_t c = 0; c < jb; ++c) tau[i + c] = T[c * jb + c];
        if (i + jb < n)
            matApplyBlockReflector('L', 'T', m - i, n - i - jb, jb, Ai, lda, T, jb, Ai + jb * lda,
                                   lda, W);
    }
}

void matQRFactorT(int32_t m, int32_t n, int32_t nb, double *A, int32_t lda, double *T,
                  double *work) {
    const int32_t k = m < n ? m : n;
    if (k <= 0) return;
    for (int32_t i = 0; i < k; i += nb) {
        const int32_t jb = k - i < nb ? k - i : nb;
        double *Ai = A + i * lda + i;
        matQRFactorRecursive(m - i, jb, 1, Ai, lda, T, nb, work);
        if (i + jb < n)
            matApplyBlockReflector('L', 'T', m - i, n - i - jb, jb, Ai, lda, T, nb, Ai + jb * lda,
                                   lda, work);
    }
}
