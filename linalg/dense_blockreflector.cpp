// Application of a block reflector H = I - V T V' (forward, column-wise storage) from either
// side, trimming zero rows of V and zero rows or columns of C before any product.
//
// Source: Schreiber and Van Loan (1989), SIAM J. Sci. Stat. Comput. 10(1), 53-57 (the compact
// WY form I - V T V').
#include <cstdint>

#include "dense_blas.h"
#include "qvmat_dense.h"

using namespace qvdense;

namespace {

// From this many columns on, the left-side application keeps C1' rather than C1 in its scratch.
constexpr int32_t kTransposedLayoutColumns = 5000;

// Number of leading rows of V (rows rv, k columns) that the reflectors reach: rows at and
// beyond the result are zero in every column. Never below k.
int32_t lastNonzeroRowOfV(int32_t rv, int32_t k, const double *V, int32_t ldv) {
    if (V[rv - 1] != 0.0 || V[(k - 1) * ldv + rv - 1] != 0.0) return rv;
    for (int32_t r = rv - 1; r >= k; --r) {
        for (int32_t j = 0; j < k; ++j) {
            if (V[j * ldv + r] != 0.0) return r + 1;
        }
    }
    return k;
}

// 1 + the last column of C(0..rows-1, 0..cols-1) holding a non-zero; 0 when all are zero.
int32_t lastNonzeroColumn(int32_t rows, int32_t cols, const double *C, int32_t ldc) {
    for (int32_t j = cols - 1; j >= 0; --j) {
        const double *c = C + j * ldc;
        for (int32_t i = 0; i < rows; ++i) {
            if (c[i] != 0.0) return j + 1;
        }
    }
    return 0;
}

// 1 + the largest row index holding a non-zero in C(0..rows-1, 0..cols-1); 0 when none.
int32_t lastNonzeroRow(int32_t rows, int32_t cols, const double *C, int32_t ldc) {
    int32_t last = -1;
    for (int32_t j = 0; j < cols && last < rows - 1; ++j) {
        const double *c = C + j * ldc;
        int32_t i = rows - 1;
        while (i > last && c[i] == 0.0) --i;
        if (i > last) last = i;
    }
    return last + 1;
}

} // namespace

void matApplyBlockReflector(char side, char trans, int32_t m, int32_t n, int32_t k, const double *V,
                            int32_t ldv, const double *T, int32_t ldt, double *C, int32_t ldc,
                            double *work) {
    const bool transposed = trans == 'T' || trans == 't';
    const char tr = transposed ? 'T' : 'N';
    double *W = work;
    if (side == 'L') {
        const int32_t lastv = lastNonzeroRowOfV(m, k, V, ldv);
        const int32_t lastc =
            C[(n - 1) * ldc + lastv - 1] != 0.0 ? n : lastNonzeroColumn(lastv, n, C, ldc);
        if (lastc == 0) return;
        if (lastc >= kTransposedLayoutColumns) {
            // W (lastc x k) := C1' V1 + C2' V2, then W T or W T', then C := C - V W'.
            const int32_t ldw = lastc;
            matTransposeBlockCopy(k, lastc, C, ldc, W, ldw);
            trmm('R', 'L', 'N', 'U', lastc, k, 1.0, V, ldv, W, ldw);
            if (lastv > k)
                gemm('T', 'N', lastc, k, lastv - k, 1.0, C + k, ldc, V + k, ldv, 1.0, W, ldw);
            trmm('R', 'U', transposed ? 'N' : 'T', 'N', lastc, k, 1.0, T, ldt, W, ldw);
            if (lastv > k)
                gemm('N', 'T', lastv - k, lastc, k, -1.0, V + k, ldv, W, ldw, 1.0, C + k, ldc);
            trmm('R', 'L', 'T', 'U', lastc, k, 1.0, V, ldv, W, ldw);
            for (int32_t j = 0; j < lastc; ++j) {
                double *c = C + j * ldc;
                for (int32_t i = 0; i < k; ++i) c[i] -= W[i * ldw + j];
            }
        } else {
            // W (k x lastc) := V1' C1 + V2' C2, then T W or T' W, then C := C - V W.
            const int32_t ldw = k;
            matCopy(k, lastc, C, ldc, W, ldw);
            trmm('L', 'L', 'T', 'U', k, lastc, 1.0, V, ldv, W, ldw);
            if (lastv > k)
                gemm('T', 'N', k, lastc, lastv - k, 1.0, V + k, ldv, C + k, ldc, 1.0, W, ldw);
            trmm('L', 'U', tr, 'N', k, lastc, 1.0, T, ldt, W, ldw);
            if (lastv > k)
                gemm('N', 'N', lastv - k, lastc, k, -1.0, V + k, ldv, W, ldw, 1.0, C + k, ldc);
            trmm('L', 'L', 'N', 'U', k, lastc, 1.0, V, ldv, W, ldw);
            matSubtract(k, lastc, W, ldw, C, ldc);
        }
    } else {
        const int32_t lastv = lastNonzeroRowOfV(n, k, V, ldv);
        const int32_t lastc = (C[m - 1] != 0.0 || C[(lastv - 1) * ldc + m - 1] != 0.0)
                                  ? m
                                  : lastNonzeroRow(m, lastv, C, ldc);
        if (lastc == 0) return;
        // W (lastc x k) := C1 V1 + C2 V2, then W T or W T', then C := C - W V'.
        const int32_t ldw = lastc;
        matCopy(lastc, k, C, ldc, W, ldw);
        trmm('R', 'L', 'N', 'U', lastc, k, 1.0, V, ldv, W, ldw);
        if (lastv > k)
            gemm('N', 'N', lastc, k, lastv - k, 1.0, C + k * ldc, ldc, V + k, ldv, 1.0, W, ldw);
        trmm('R', 'U', tr, 'N', lastc, k, 1.0, T, ldt, W, ldw);
        if (lastv > k)
            gemm('N', 'T', lastc, lastv - k, k, -1.0, W, ldw, V + k, ldv, 1.0, C + k * ldc, ldc);
        trmm('R', 'L', 'T', 'U', lastc, k, 1.0, V, ldv, W, ldw);
        matSubtract(lastc, k, W, ldw, C, ldc);
    }
}
