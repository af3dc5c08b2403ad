// The forms of matPackedBlockUpdate's arithmetic (without its floating-point guard), chosen at
// run time: portable, AVX2 (four lanes) and AVX-512F (eight lanes, masked at the row ends).
// Every form sums each element over the block's rows in order, one product and one sum a
// row, so all of them give the same bits. Declared here for the dispatch and for the tests
// that run each form on its own.
#ifndef QVADD_LINALG_PACKED_BLOCK_H
#define QVADD_LINALG_PACKED_BLOCK_H

#include <cstdint>

namespace qvpacked {

// True when the processor runs the AVX-512F form; tested once.
bool cpuHasAvx512();

void blockRowsPortable(const double *X, int64_t ldx, int32_t rows, int32_t n, const double *w,
                       double *F, double *A);
void blockRowsAvx2(const double *X, int64_t ldx, int32_t rows, int32_t n, const double *w,
                   double *F, double *A);
void blockRowsAvx512(const double *X, int64_t ldx, int32_t rows, int32_t n, const double *w,
                     double *F, double *A);

} // namespace qvpacked

#endif
