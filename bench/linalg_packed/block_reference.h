// The block kernels before fused multiply-adds (block_reference.cpp), the reference of the
// Hessian block benchmarks in bench_packed.cpp. AVX-512F code: the benchmarks skip them on
// processors without it.
#ifndef QVADD_BENCH_BLOCK_REFERENCE_H
#define QVADD_BENCH_BLOCK_REFERENCE_H

#include <cstdint>

namespace qvbenchref {

void blockRows(const double *X, int64_t ldx, int32_t rows, int32_t n, const double *w, double *F,
               double *A);
void axpyRows(double *y, const double *X, int64_t ldx, int32_t rows, int32_t n, const double *a);

} // namespace qvbenchref

#endif
