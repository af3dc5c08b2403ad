// Helpers of the packed-kernel tests: fixtures, dense expansion, BLAS and LAPACK oracles.
#ifndef QVADD_TESTS_LINALG_PACKED_UTIL_H
#define QVADD_TESTS_LINALG_PACKED_UTIL_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
// These Fortran routines take every argument by address, orders and increments included. The
// packed lower triangle by rows used here has the same element order as LAPACK's packed upper
// triangle by columns, so it goes to them with uplo "U".
void dspmv_(const char *uplo, const int32_t *n, const double *alpha, const double *ap,
            const double *x, const int32_t *incx, const double *beta, double *y,
            const int32_t *incy);
void dspr_(const char *uplo, const int32_t *n, const double *alpha, const double *x,
           const int32_t *incx, double *ap);
void dpptrf_(const char *uplo, const int32_t *n, double *ap, int32_t *info);
void dpptrs_(const char *uplo, const int32_t *n, const int32_t *nrhs, const double *ap, double *b,
             const int32_t *ldb, int32_t *info);
void dpptri_(const char *uplo, const int32_t *n, double *ap, int32_t *info);
void dspev_(const char *jobz, const char *uplo, const int32_t *n, double *ap, double *w, double *z,
            const int32_t *ldz, double *work, int32_t *info);
void dspevd_(const char *jobz, const char *uplo, const int32_t *n, double *ap, double *w, double *z,
             const int32_t *ldz, double *work, const int32_t *lwork, int32_t *iwork,
             const int32_t *liwork, int32_t *info);
void dstev_(const char *jobz, const int32_t *n, double *d, double *e, double *z, const int32_t *ldz,
            double *work, int32_t *info);
}

namespace ptest {

// Rows 0 to i-1 hold 1 + 2 + ... + i elements, so row i starts here: rs(3) = 6 and element (3, 1)
// sits at 7. The 64-bit argument keeps the product from overflowing for 32-bit orders.
inline int64_t rs(int64_t i) { return i * (i + 1) / 2; }
inline int64_t packedSize(int64_t n) { return n * (n + 1) / 2; }

// Full n x n (row-major) from packed symmetric.
inline std::vector<double> expand(const std::vector<double> &p, int32_t n) {
    std::vector<double> f(static_cast<size_t>(n) * n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) f[i * n + j] = f[j * n + i] = p[rs(i) + j];
    return f;
}

// Full lower-triangular n x n from a packed factor.
inline std::vector<double> expandLower(const std::vector<double> &p, int32_t n) {
    // The zero fill matters, since the loop writes only j <= i and the strict upper triangle must
    // read as 0.
    std::vector<double> f(static_cast<size_t>(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) f[i * n + j] = p[rs(i) + j];
    return f;
}

// Draws advance the caller's generator, so the order of calls decides the data a seed gives.
inline std::vector<double> uniform(std::mt19937_64 &g, size_t count, double lo, double hi) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(count);
    for (double &x : v) x = u(g);
    return v;
}

// Packed symmetric positive definite matrix B B' / n + shift I.
inline std::vector<double> spd(std::mt19937_64 &g, int32_t n, double shift) {
    // B B' alone is only sure to be semidefinite; a positive shift raises every eigenvalue by that
    // amount.
    std::vector<double> b = uniform(g, static_cast<size_t>(n) * n, -1.0, 1.0);
    std::vector<double> p(packedSize(n));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int32_t k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k];
            p[rs(i) + j] = s / n + (i == j ? shift : 0.0);
        }
    return p;
}

// Comparing bits tells -0.0 from 0.0 and lets identical NaNs match, which == does not.
inline uint64_t bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Distance in units in the last place between two finite doubles of the same sign.
inline int64_t ulpDistance(double a, double b) {
    if (a == b) return 0;
    auto key = [](double x) {
        int64_t k;
        std::memcpy(&k, &x, sizeof k);
        // Negative doubles have integer patterns that grow with magnitude; the subtraction
        // reverses them, so -0.0 maps to 0 and the smallest negative subnormal to -1.
        return k < 0 ? INT64_MIN - k : k;
    };
    // With equal signs the keys lie on one side of zero, so the difference cannot overflow.
    const int64_t d = key(a) - key(b);
    return d < 0 ? -d : d;
}

} // namespace ptest

#endif
