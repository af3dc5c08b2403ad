// Shared helpers of the dense matrix tests: a deterministic generator, norms, explicit
// products, and the LAPACK routines used as oracles.
#ifndef QVADD_TESTS_DENSE_TEST_UTIL_H
#define QVADD_TESTS_DENSE_TEST_UTIL_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "dense_blas.h"

extern "C" {
// Fortran LAPACK; the trailing size_t arguments are the hidden lengths of the option letters.
void dgeqrf_(const int32_t *m, const int32_t *n, double *a, const int32_t *lda, double *tau,
             double *work, const int32_t *lwork, int32_t *info);
// No option letters here, so no hidden lengths follow; dormqr_ below takes two letters and
// therefore two trailing size_t arguments.
void dorgqr_(const int32_t *m, const int32_t *n, const int32_t *k, double *a, const int32_t *lda,
             const double *tau, double *work, const int32_t *lwork, int32_t *info);
void dormqr_(const char *side, const char *trans, const int32_t *m, const int32_t *n,
             const int32_t *k, const double *a, const int32_t *lda, const double *tau, double *c,
             const int32_t *ldc, double *work, const int32_t *lwork, int32_t *info, size_t, size_t);
void dlarft_(const char *direct, const char *storev, const int32_t *n, const int32_t *k,
             const double *v, const int32_t *ldv, const double *tau, double *t, const int32_t *ldt,
             size_t, size_t);
void dsteqr_(const char *compz, const int32_t *n, double *d, double *e, double *z,
             const int32_t *ldz, double *work, int32_t *info, size_t);
void dstedc_(const char *compz, const int32_t *n, double *d, double *e, double *z,
             const int32_t *ldz, double *work, const int32_t *lwork, int32_t *iwork,
             const int32_t *liwork, int32_t *info, size_t);
// Takes no letter and no z: it yields eigenvalues only, whereas dsteqr_ and dstedc_ can also
// return vectors.
void dsterf_(const int32_t *n, double *d, double *e, int32_t *info);
void dsytrd_(const char *uplo, const int32_t *n, double *a, const int32_t *lda, double *d,
             double *e, double *tau, double *work, const int32_t *lwork, int32_t *info, size_t);
void dsyevd_(const char *jobz, const char *uplo, const int32_t *n, double *a, const int32_t *lda,
             double *w, double *work, const int32_t *lwork, int32_t *iwork, const int32_t *liwork,
             int32_t *info, size_t, size_t);
void dsyev_(const char *jobz, const char *uplo, const int32_t *n, double *a, const int32_t *lda,
            double *w, double *work, const int32_t *lwork, int32_t *info, size_t, size_t);
}

namespace qvtest {

// The gap between 1 and the next double, twice the largest relative error of one rounding; the
// tests state their tolerances as multiples of it.
inline constexpr double kEps = std::numeric_limits<double>::epsilon(); // 2^-52

// splitmix64: reproducible on every platform, unlike the standard distributions.
class Rng {
public:
    // The seed is the whole state, so two generators with equal seeds give the same sequence.
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        // The state steps by an odd constant before it is mixed, so a seed of 0 works and the
        // state runs through all 2^64 values before repeating. Unsigned wraparound is intended.
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform on [-1, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0; }
    // Column-major with leading dimension ld >= rows. Rows beyond the block stay 0 and draw no
    // numbers, so the values do not depend on ld. With cols = 0 one column is still allocated.
    std::vector<double> matrix(int32_t rows, int32_t cols, int32_t ld) {
        std::vector<double> a(static_cast<size_t>(ld) * (cols > 0 ? cols : 1), 0.0);
        for (int32_t j = 0; j < cols; ++j)
            for (int32_t i = 0; i < rows; ++i) a[static_cast<size_t>(j) * ld + i] = uniform();
        return a;
    }

private:
    uint64_t s_;
};

// Frobenius norm of an m x n block, 0 if either size is 0. Where long double has a wider exponent
// range than double, the square of an entry such as 1e200 does not overflow.
inline double frob(int32_t m, int32_t n, const double *a, int32_t lda) {
    long double s = 0;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < m; ++i) {
            const long double v = a[static_cast<size_t>(j) * lda + i];
            s += v * v;
        }
    return static_cast<double>(std::sqrt(s));
}

// C (m x n) := op(A) op(B) in long double, plain loops (the reference product of the tests).
inline std::vector<double> mul(bool ta, bool tb, int32_t m, int32_t n, int32_t k, const double *A,
                               int32_t lda, const double *B, int32_t ldb) {
    // The result is stored without padding, at leading dimension m, whatever lda and ldb are.
    std::vector<double> C(static_cast<size_t>(m) * n);
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < m; ++i) {
            long double s = 0;
            for (int32_t p = 0; p < k; ++p) {
                // Element (i, p) of op(A): with ta it is A(p, i), so A then has k rows and m
                // columns. B is read the same way with its own flag.
                const double a =
                    ta ? A[static_cast<size_t>(i) * lda + p] : A[static_cast<size_t>(p) * lda + i];
                const double b =
                    tb ? B[static_cast<size_t>(p) * ldb + j] : B[static_cast<size_t>(j) * ldb + p];
                s += static_cast<long double>(a) * b;
            }
            // The sum is rounded to double once, here, which keeps the reference more exact than
            // the routines under test where long double is wider.
            C[static_cast<size_t>(j) * m + i] = static_cast<double>(s);
        }
    return C;
}

// max |A - B| over an m x n block.
inline double maxDiff(int32_t m, int32_t n, const double *A, int32_t lda, const double *B,
                      int32_t ldb) {
    double d = 0;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < m; ++i) {
            const double x = std::fabs(A[static_cast<size_t>(j) * lda + i] -
                                       B[static_cast<size_t>(j) * ldb + i]);
            if (!(x <= d)) d = x;
        }
    return d;
}

// C (m x n) := op(A) op(B) by BLAS dgemm, for products too large for the plain loops.
inline std::vector<double> mulBlas(bool ta, bool tb, int32_t m, int32_t n, int32_t k,
                                   const double *A, int32_t lda, const double *B, int32_t ldb) {
    // Same layout as mul(), so callers such as orthoError() can switch between the two.
    std::vector<double> C(static_cast<size_t>(m) * n, 0.0);
    qvdense::gemm(ta ? 'T' : 'N', tb ? 'T' : 'N', m, n, k, 1.0, A, lda, B, ldb, 0.0, C.data(), m);
    return C;
}

// || Q'Q - I ||_F for the m x n matrix Q (columns).
inline double orthoError(int32_t m, int32_t n, const double *Q, int32_t ldq) {
    // Chooses by the count of multiply-adds: 200 x 200 needs 8 million and takes the long double
    // loops, 300 x 300 needs 27 million and goes to BLAS. The cast comes first because m * n * n
    // can exceed 32 bits, as 2000^3 does.
    std::vector<double> G = static_cast<int64_t>(m) * n * n > 20000000
                                ? mulBlas(true, false, n, n, m, Q, ldq, Q, ldq)
                                : mul(true, false, n, n, m, Q, ldq, Q, ldq);
    // For orthonormal columns Q'Q is the identity, so what is left after this step is pure error.
    for (int32_t i = 0; i < n; ++i) G[static_cast<size_t>(i) * n + i] -= 1.0;
    return frob(n, n, G.data(), n);
}

} // namespace qvtest

#endif
