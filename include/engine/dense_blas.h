// Reference-form BLAS entry points used by the dense matrix routines: every argument by
// address, 32-bit integers, one-letter options. The BLAS in use is the sequential OpenBLAS,
// whose Fortran-named entry points read no hidden string lengths.
//
// The sequential OpenBLAS keeps the work buffers of its level-2 and level-3 routines in one
// table without a lock: two threads in such routines at once can be handed the same buffer
// and corrupt each other's results (dgemm on 8 threads disagrees with itself within
// milliseconds). Every level-2 and level-3 call therefore goes through the wrappers below,
// which hold one process-wide lock for the call; level-1 routines use no buffer and take no
// lock. Code on per-row paths, where workers would queue on the lock, uses its own loops.
#ifndef QVADD_LINALG_DENSE_BLAS_H
#define QVADD_LINALG_DENSE_BLAS_H

#include <cstdint>
#include <mutex>

extern "C" {
double dnrm2_(const int32_t *n, const double *x, const int32_t *incx);
double ddot_(const int32_t *n, const double *x, const int32_t *incx, const double *y,
             const int32_t *incy);
void dscal_(const int32_t *n, const double *a, double *x, const int32_t *incx);
void daxpy_(const int32_t *n, const double *a, const double *x, const int32_t *incx, double *y,
            const int32_t *incy);
void dcopy_(const int32_t *n, const double *x, const int32_t *incx, double *y, const int32_t *incy);
void dswap_(const int32_t *n, double *x, const int32_t *incx, double *y, const int32_t *incy);
void drot_(const int32_t *n, double *x, const int32_t *incx, double *y, const int32_t *incy,
           const double *c, const double *s);
int32_t idamax_(const int32_t *n, const double *x, const int32_t *incx);
void dgemv_(const char *trans, const int32_t *m, const int32_t *n, const double *alpha,
            const double *a, const int32_t *lda, const double *x, const int32_t *incx,
            const double *beta, double *y, const int32_t *incy);
void dger_(const int32_t *m, const int32_t *n, const double *alpha, const double *x,
           const int32_t *incx, const double *y, const int32_t *incy, double *a,
           const int32_t *lda);
void dsymv_(const char *uplo, const int32_t *n, const double *alpha, const double *a,
            const int32_t *lda, const double *x, const int32_t *incx, const double *beta, double *y,
            const int32_t *incy);
void dsyr2_(const char *uplo, const int32_t *n, const double *alpha, const double *x,
            const int32_t *incx, const double *y, const int32_t *incy, double *a,
            const int32_t *lda);
void dgemm_(const char *transa, const char *transb, const int32_t *m, const int32_t *n,
            const int32_t *k, const double *alpha, const double *a, const int32_t *lda,
            const double *b, const int32_t *ldb, const double *beta, double *c, const int32_t *ldc);
void dtrmm_(const char *side, const char *uplo, const char *transa, const char *diag,
            const int32_t *m, const int32_t *n, const double *alpha, const double *a,
            const int32_t *lda, double *b, const int32_t *ldb);
void dsymm_(const char *side, const char *uplo, const int32_t *m, const int32_t *n,
            const double *alpha, const double *a, const int32_t *lda, const double *b,
            const int32_t *ldb, const double *beta, double *c, const int32_t *ldc);
void dsyr2k_(const char *uplo, const char *trans, const int32_t *n, const int32_t *k,
             const double *alpha, const double *a, const int32_t *lda, const double *b,
             const int32_t *ldb, const double *beta, double *c, const int32_t *ldc);
void dspmv_(const char *uplo, const int32_t *n, const double *alpha, const double *ap,
            const double *x, const int32_t *incx, const double *beta, double *y,
            const int32_t *incy);
}

namespace qvdense {

// The lock of every level-2 and level-3 BLAS call in the process.
std::mutex &blasLock();

// Thin by-value wrappers so that call sites read like the BLAS calls they make.
inline double nrm2(int32_t n, const double *x, int32_t incx) { return dnrm2_(&n, x, &incx); }
inline double dot(int32_t n, const double *x, int32_t incx, const double *y, int32_t incy) {
    return ddot_(&n, x, &incx, y, &incy);
}
inline void scal(int32_t n, double a, double *x, int32_t incx) { dscal_(&n, &a, x, &incx); }
inline void axpy(int32_t n, double a, const double *x, int32_t incx, double *y, int32_t incy) {
    daxpy_(&n, &a, x, &incx, y, &incy);
}
inline void copy(int32_t n, const double *x, int32_t incx, double *y, int32_t incy) {
    dcopy_(&n, x, &incx, y, &incy);
}
inline void swap(int32_t n, double *x, int32_t incx, double *y, int32_t incy) {
    dswap_(&n, x, &incx, y, &incy);
}
inline void rot(int32_t n, double *x, int32_t incx, double *y, int32_t incy, double c, double s) {
    drot_(&n, x, &incx, y, &incy, &c, &s);
}
inline int32_t iamax(int32_t n, const double *x, int32_t incx) { return idamax_(&n, x, &incx); }
inline void gemv(char trans, int32_t m, int32_t n, double alpha, const double *a, int32_t lda,
                 const double *x, int32_t incx, double beta, double *y, int32_t incy) {
    std::lock_guard<std::mutex> hold(blasLock());
    dgemv_(&trans, &m, &n, &alpha, a, &lda, x, &incx, &beta, y, &incy);
}
inline void ger(int32_t m, int32_t n, double alpha, const double *x, int32_t incx, const double *y,
                int32_t incy, double *a, int32_t lda) {
    std::lock_guard<std::mutex> hold(blasLock());
    dger_(&m, &n, &alpha, x, &incx, y, &incy, a, &lda);
}
inline void symv(char uplo, int32_t n, double alpha, const double *a, int32_t lda, const double *x,
                 int32_t incx, double beta, double *y, int32_t incy) {
    std::lock_guard<std::mutex> hold(blasLock());
    dsymv_(&uplo, &n, &alpha, a, &lda, x, &incx, &beta, y, &incy);
}
inline void syr2(char uplo, int32_t n, double alpha, const double *x, int32_t incx, const double *y,
                 int32_t incy, double *a, int32_t lda) {
    std::lock_guard<std::mutex> hold(blasLock());
    dsyr2_(&uplo, &n, &alpha, x, &incx, y, &incy, a, &lda);
}
inline void gemm(char ta, char tb, int32_t m, int32_t n, int32_t k, double alpha, const double *a,
                 int32_t lda, const double *b, int32_t ldb, double beta, double *c, int32_t ldc) {
    std::lock_guard<std::mutex> hold(blasLock());
    dgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}
inline void trmm(char side, char uplo, char ta, char diag, int32_t m, int32_t n, double alpha,
                 const double *a, int32_t lda, double *b, int32_t ldb) {
    std::lock_guard<std::mutex> hold(blasLock());
    dtrmm_(&side, &uplo, &ta, &diag, &m, &n, &alpha, a, &lda, b, &ldb);
}
inline void symm(char side, char uplo, int32_t m, int32_t n, double alpha, const double *a,
                 int32_t lda, const double *b, int32_t ldb, double beta, double *c, int32_t ldc) {
    std::lock_guard<std::mutex> hold(blasLock());
    dsymm_(&side, &uplo, &m, &n, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}
inline void syr2k(char uplo, char trans, int32_t n, int32_t k, double alpha, const double *a,
                  int32_t lda, const double *b, int32_t ldb, double beta, double *c, int32_t ldc) {
    std::lock_guard<std::mutex> hold(blasLock());
    dsyr2k_(&uplo, &trans, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}

// y = alpha A x + beta y for a packed symmetric A (upper triangle by columns).
inline void spmv(int32_t n, double alpha, const double *ap, const double *x, int32_t incx,
                 double beta, double *y, int32_t incy) {
    std::lock_guard<std::mutex> hold(blasLock());
    const char uplo = 'U';
    dspmv_(&uplo, &n, &alpha, ap, x, &incx, &beta, y, &incy);
}

// y = A' x for a column-major n x k matrix A with leading dimension lda, without BLAS: for
// per-row paths that many workers run at once. Four columns share each pass over x, eight
// partial sums per column over GCC vector types; the same bits with or without AVX2.
void gemvTransLocal(int32_t n, int32_t k, const double *a, int64_t lda, const double *x, double *y);

// gemvTransLocal for many rows x_r = x + r ldx at once, in two steps that give each y_r the
// bits gemvTransLocal(n, k, a, lda, x_r, y_r) gives. Acc takes knots [0, c) (c a multiple
// of 8; called for consecutive pieces of [0, n & ~7), a and x advanced to the piece) into
// acc, rows k 8 doubles cleared before the first piece; End adds the lanes and the last
// n mod 8 knots (a and x advanced to them) and writes y_r = y + r ldy. No BLAS, no lock.
void gemvTransLocalBlockAcc(int32_t c, int32_t k, const double *a, int64_t lda, const double *x,
                            int64_t ldx, int32_t rows, double *acc);
void gemvTransLocalBlockEnd(int32_t tail, int32_t k, const double *a, int64_t lda, const double *x,
                            int64_t ldx, int32_t rows, const double *acc, double *y, int64_t ldy);

} // namespace qvdense

#endif
