// Reference-form BLAS entry points used by the packed kernels: every argument by address,
// 32-bit integers. The BLAS in use is the sequential OpenBLAS.
#ifndef QVADD_LINALG_PACKED_BLAS_H
#define QVADD_LINALG_PACKED_BLAS_H

#include <cstdint>

extern "C" {
void daxpy_(const int32_t *n, const double *a, const double *x, const int32_t *incx, double *y,
            const int32_t *incy);
}

#endif
