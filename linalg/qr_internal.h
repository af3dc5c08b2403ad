// Helpers shared by the QR factorization and the application of its Q.
#ifndef QVADD_LINALG_QR_INTERNAL_H
#define QVADD_LINALG_QR_INTERNAL_H

#include <cstdint>

// Forms T12 = T(0..nl-1, nl..nl+nr-1) of the block-reflector triangle of an m-row panel V of
// nl + nr vectors from the triangles T11 and T22 already in T.
void qvQRMergeTriangle(int32_t m, int32_t nl, int32_t nr, const double *V, int32_t ldv, double *T,
                       int32_t ldt);

// Left part of the recursive split of n columns: a multiple of 4 near n/2.
inline int32_t qvQRSplitLeft(int32_t n) {
    const int32_t q = static_cast<int32_t>(static_cast<double>(n) * 0.25 + 1.0);
    return 4 * (q / 2);
}

#endif
