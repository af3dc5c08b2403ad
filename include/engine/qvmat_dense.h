// Dense column-major matrix routines of the engine: building blocks, Householder QR and the
// application of its Q, block reflectors, and the dense symmetric eigen solvers.
//
// Conventions: element (i, j) of an array with leading dimension ld is at offset j*ld + i,
// indices from 0; sizes, leading dimensions and strides are 32-bit signed integers; option
// letters are single characters. Every scratch array comes from the caller; no routine
// allocates, and apart from the quick returns of matQRApplyQ none checks its arguments.
// Element offsets are formed in 32-bit arithmetic, so no array may exceed 2^31 - 1 elements.
#ifndef QVMAT_DENSE_H
#define QVMAT_DENSE_H

#include <cstdint>

// ---- Building blocks -------------------------------------------------------------------

// B(i, j) := A(i, j) for i < m, j < n (no overlap).
void matCopy(int32_t m, int32_t n, const double *A, int32_t lda, double *B, int32_t ldb);
// B(j, i) := A(i, j) for i < m, j < n; B is n x m.
void matTransposeBlockCopy(int32_t m, int32_t n, const double *A, int32_t lda, double *B,
                           int32_t ldb);
// Leading n x n block of A := identity.
void matSetIdentity(int32_t n, double *A, int32_t lda);
// C(i, j) := C(i, j) - A(i, j) for i < m, j < n.
void matSubtract(int32_t m, int32_t n, const double *A, int32_t lda, double *C, int32_t ldc);
// sqrt(a^2 + b^2) without overflow.
double matHypot(double a, double b);
// Plane rotation that annihilates g: f := r >= 0, g := 0; (0, 0) gives c = 1, s = 0.
void matGivens(double &f, double &g, double &c, double &s);
// Householder reflector H = I - tau v v' mapping x (n contiguous doubles) to (beta, 0):
// x(0) := beta, x(1..n-1) := v(1..n-1), *tau := tau. A vector of tiny scale (tail norm at or
// below 5.010420900022431e-293 and not below half an ulp of x(0)) is reflected in a scaled copy,
// so the backward error stays of the order of eps for any finite x; a tail below that is 0.
void matHouseholder(int32_t n, double *x, double *tau);
// C := H C (*side == 'L') or C H (otherwise), H = I - tau v v', v(0) stored explicitly;
// work holds n doubles (side "L") or m doubles (otherwise).
void matApplyReflector(const char *side, int32_t m, int32_t n, const double *v, int32_t incv,
                       double tau, double *C, int32_t ldc, double *work);
// A := H A H on the lower triangle of a symmetric n x n matrix; w is n doubles of scratch.
void matTridiagonalizePanel(int32_t n, const double *v, double tau, double *A, int32_t lda,
                            double *w);
// Applies the plane rotations (c(k), s(k)) to rows (side 'L') or columns of A, forward ('F')
// or backward.
void matApplyRotations(char side, char direct, int32_t m, int32_t n, const double *c,
                       const double *s, double *A, int32_t lda);
// index(0..len1+len2-1) lists the elements of two sorted runs of a in ascending order.
void matMergeIndex(int32_t len1, int32_t len2, const double *a, int32_t stride1, int32_t stride2,
                   int32_t *index);

// ---- Block reflectors ------------------------------------------------------------------

// C := H C ('L','N'), H' C ('L','T'), C H ('R','N') or C H' ('R','T') with H = I - V T V';
// work holds k * n (side 'L') or k * m doubles.
void matApplyBlockReflector(char side, char trans, int32_t m, int32_t n, int32_t k, const double *V,
                            int32_t ldv, const double *T, int32_t ldt, double *C, int32_t ldc,
                            double *work);

// ---- Householder QR --------------------------------------------------------------------

// A = Q R in place (R on and above the diagonal, reflector vectors below it), tau(0..min(m,n)-1);
// work holds nb * (nb + n) doubles, nb = 32 below min(m, n) = 1400 and 96 from there on.
void matQRFactor(int32_t m, int32_t n, double *A, int32_t lda, double *tau, double *work);
// As matQRFactor with block size nb and no tau: T (nb x nb, leading dimension nb) receives the
// whole triangle of the last panel; work holds max(jb (n - i - jb), nl nr) doubles per panel.
void matQRFactorT(int32_t m, int32_t n, int32_t nb, double *A, int32_t lda, double *T,
                  double *work);
// Recursive panel factorization (m >= n); T is n x n; wantT = 0 forms only the diagonal of T
// where the recursion does not need the rest.
void matQRFactorRecursive(int32_t m, int32_t n, int32_t wantT, double *A, int32_t lda, double *T,
                          int32_t ldt, double *work);
// Unrolled panel factorization for 1 <= n <= 4 (m >= n), no scratch.
void matQRFactorUnblocked(int32_t m, int32_t n, int32_t wantT, double *A, int32_t lda, double *T,
                          int32_t ldt);

// ---- Application of Q ------------------------------------------------------------------

// C := Q C ('L','N'), Q' C ('L','T'), C Q ('R','N') or C Q' ('R','T') for the Q of k reflectors
// stored by matQRFactor in A. Work: n (side 'L') or m doubles when k < 64, else
// nb (n + nb) or nb (m + nb) doubles (nb = 64 below k = 512, else 96).
void matQRApplyQ(char side, char trans, int32_t m, int32_t n, int32_t k, double *A, int32_t lda,
                 const double *tau, double *C, int32_t ldc, double *work);
// The n x n triangle T of the block reflector of the n reflectors stored in V (m x n, m >= n).
void matFormBlockReflector(int32_t m, int32_t n, const double *V, int32_t ldv, const double *tau,
                           double *T, int32_t ldt);
// The same for n <= 4.
void matFormBlockReflectorUnblocked(int32_t m, int32_t n, const double *V, int32_t ldv,
                                    const double *tau, double *T, int32_t ldt);

// ---- Symmetric tridiagonal eigen solver ------------------------------------------------

// All eigenpairs of the symmetric tridiagonal matrix (d, e): d := eigenvalues ascending, e
// destroyed, Z (n x n, leading dimension n) := eigenvectors. work: 2n - 1 doubles for n <= 25,
// else n^2 + 4n; iwork: 5n + 3 ints for n > 25 (unread otherwise). Returns 0; 10 when a block
// failed, an entry is not finite or an eigenvalue lies outside the range of doubles; for n <= 25
// the result of matSymEigenTriQL. The eigen solvers below scale input whose largest entry lies
// beyond 2^450 or below 2^-450 in magnitude by a power of two and scale the eigenvalues back.
int32_t matSymEigenTri(int32_t n, double *d, double *e, double *Z, double *work, int32_t *iwork);
// Implicit QL/QR with Wilkinson shifts; Z (n columns at ldz) := eigenvectors; work: 2n - 1
// doubles. Returns 0 (d ascending) or, when 30 n sweeps did not suffice, the number of
// off-diagonal entries left non-zero (d unsorted); n when an entry is not finite or an
// eigenvalue lies outside the range of doubles.
int32_t matSymEigenTriQL(int32_t n, double *d, double *e, double *Z, int32_t ldz, double *work);
// Divide and conquer on (d, e) of order n; Q (n x n at ldq) must be zero outside the pieces'
// diagonal blocks on entry (the identity serves). work: n^2 + 4n doubles; iwork: 5n + 3 ints.
// Returns 0, or 10 when a piece or a merge failed.
int32_t matSymEigenTriMerge(int32_t n, double *d, double *e, double *Q, int32_t ldq, double *work,
                            int32_t *iwork);
// One merge's secular equation (K >= 1 poles dlamda, weights w, rho > 0) and eigenvector update
// into the first K columns of Q (n x n at ldq) from the compressed old vectors q2. Returns 0, or
// 10 when a root failed to converge.
int32_t matSymEigenTriSecular(int32_t K, int32_t n, int32_t n1, double *d, double *Q, int32_t ldq,
                              double rho, const double *dlamda, const double *q2,
                              const int32_t *indx, const int32_t *ctot, double *w, double *s);
// Eigenvalues only (root-free QL/QR): d := eigenvalues ascending, e destroyed. Returns 0, or
// the number of off-diagonal entries left non-zero when 30 n sweeps did not suffice; n when an
// entry is not finite or an eigenvalue lies outside the range of doubles.
int32_t matSymEigenTriValues(int32_t n, double *d, double *e);

// ---- Dense symmetric tridiagonal reduction ---------------------------------------------

// One stage, lower triangle: Q' A Q = tridiagonal (d, e) with Q = H_0 ... H_(n-2) kept in A below
// the sub-diagonal and tau (n doubles of space); W: n x nb doubles at leading dimension n
// (nb = 32 below n = 3600, up to 96 from n = 20000 on).
void matSymTridiagonalize(int32_t n, double *A, int32_t lda, double *d, double *e, double *tau,
                          double *W);
// Two stages through a band of width nb; A destroyed, no reflectors kept. work: at least
// max(n (nb + 1) + 2 nb^2 + 2 (n - nb) nb, n (2 nb + 1) + 2 nb) doubles.
void matSymTridiagonalizeBlocked(int32_t n, double *A, int32_t lda, int32_t nb, double *d,
                                 double *e, double *work);

// ---- Dense symmetric eigen driver ------------------------------------------------------

// All eigenvalues (ascending, into w) and with jobz 'V' all eigenvectors (into A's columns) of
// the symmetric matrix whose lower triangle A holds. Work with 'V': 2n + n^2 +
// max(n^2 + 4n, nb (n + nb)) doubles (nb = 64, or 96 from n = 513 on), work2 5n + 3 ints;
// with 'N': 2n + 32 n doubles up to n = 2000, beyond that n + the two-stage reduction's work
// (other letters: 2n + nb n, nb the one-stage block size).
// Returns 0, or 10 when the tridiagonal eigenproblem failed, an entry of the lower triangle is
// not finite or an eigenvalue lies outside the range of doubles.
int32_t matSymEigen(char jobz, int32_t n, double *A, int32_t lda, double *w, double *work,
                    int32_t *work2);

#endif
