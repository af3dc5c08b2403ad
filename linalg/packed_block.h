// The forms of matPackedBlockUpdate's and matAxpyBlock's arithmetic (without their
// floating-point guard), chosen at run time: portable, AVX2 (four lanes; the block update with
// FMA) and AVX-512F (eight lanes, masked at the row ends). Every form sums each element over
// the block's rows in order, the block update with one fused multiply-add a row (its factors
// f_ri = w_r x_ri rounded first), the axpy with one product and one sum, so all of them give
// the same bits. Declared here for the dispatch and for the tests that run each form on its
// own.
#ifndef QVADD_LINALG_PACKED_BLOCK_H
#define QVADD_LINALG_PACKED_BLOCK_H

#include <cstdint>

namespace qvpacked {

// True when the processor runs the AVX-512F forms; tested once.
bool cpuHasAvx512();
// True when the processor runs the AVX2 form of the block update (AVX2 and FMA); tested once.
bool cpuHasAvx2Fma();

void blockRowsPortable(const double *X, int64_t ldx, int32_t rows, int32_t n, const double *w,
                       double *F, double *A);
void blockRowsAvx2(const double *X, int64_t ldx, int32_t rows, int32_t n, const double *w,
                   double *F, double *A);
void blockRowsAvx512(const double *X, int64_t ldx, int32_t rows, int32_t n, const double *w,
                     double *F, double *A);

void axpyRowsPortable(double *y, const double *X, int64_t ldx, int32_t rows, int32_t n,
                      const double *a);
void axpyRowsAvx2(double *y, const double *X, int64_t ldx, int32_t rows, int32_t n,
                  const double *a);
void axpyRowsAvx512(double *y, const double *X, int64_t ldx, int32_t rows, int32_t n,
                    const double *a);

} // namespace qvpacked

#endif
