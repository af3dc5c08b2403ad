// Reduction of a dense symmetric matrix (lower triangle) to symmetric tridiagonal form: one
// stage with kept reflectors (panels + rank-2k updates), and two stages through a band of width
// nb (block reflectors, then bulge chasing) for eigenvalues only.
//
// Sources: Golub and Van Loan (1996), Matrix Computations, 3rd ed., section 8.3; Bischof, Lang
// and Sun (2000), "A framework for symmetric band reduction", ACM Trans. Math. Softw. 26(4),
// 581-601 (the two-stage reduction).
#include <cstdint>
#include <cstring>

#include "dense_blas.h"
#include "qvmat_dense.h"

using namespace qvdense;

namespace {

inline int32_t oneStageBlock(int32_t n) {
    if (n < 3600) return 32;
    if (n <= 5000) return 48;
    if (n < 14000) return 64;
    if (n < 20000) return 80;
    return 96;
}

} // namespace

void matSymTridiagonalize(int32_t n, double *A, int32_t lda, double *d, double *e, double *tau,
                          double *W) {
    if (n <= 0) return;
    auto a = [&](int32_t i, int32_t j) -> double * { return A + j * lda + i; };
    auto wp = [&](int32_t i, int32_t j) -> double * { return W + j * n + i; };
    const int32_t nb = oneStageBlock(n);
    const int32_t nx = nb * ((n - 1) / nb);
    // Blocked part: panels of nb columns, each followed by a rank-2nb update of the rest.
    for (int32_t i = 0; i < nx; i += nb) {
        for (int32_t j = i; j < i + nb; ++j) {
            const int32_t jj = j - i;
            if (jj > 0) {
                gemv('N', n - j, jj, -1.0, a(j, i), lda, wp(j, 0), n, 1.0, a(j, j), 1);
                gemv('N', n - j, jj, -1.0, wp(j, 0), n, a(j, i), lda, 1.0, a(j, j), 1);
            }
            const int32_t m = n - j - 1;
            matHouseholder(m, a(j + 1, j), tau + j);
            e[j] = *a(j + 1, j);
            *a(j + 1, j) = 1.0;
            symv('L', m, 1.0, a(j + 1, j + 1), lda, a(j + 1, j), 1, 0.0, wp(j + 1, jj), 1);
            if (jj > 0) {
                gemv('T', m, jj, 1.0, wp(j + 1, 0), n, a(j + 1, j), 1, 0.0, wp(0, jj), 1);
                gemv('N', m, jj, -1.0, a(j + 1, i), lda, wp(0, jj), 1, 1.0, wp(j + 1, jj), 1);
                gemv('T', m, jj, 1.0, a(j + 1, i), lda, a(j + 1, j), 1, 0.0, wp(0, jj), 1);
                gemv('N', m, jj, -1.0, wp(j + 1, 0), n, wp(0, jj), 1, 1.0, wp(j + 1, jj), 1);
            }
            scal(m, tau[j], wp(j + 1, jj), 1);
            const double alpha = -0.5 * tau[j] * dot(m, wp(j + 1, jj), 1, a(j + 1, j), 1);
            axpy(m, alpha, a(j + 1, j), 1, wp(j + 1, jj), 1);
        }
        syr2k('L', 'N', n - i - nb, nb, -1.0, a(i + nb, i), lda, wp(i + nb, 0), n, 1.0,
              a(i + nb, i + nb), lda);
        for (int32_t j = i; j < i + nb; ++j) {
            *a(j + 1, j) = e[j];
            d[j] = *a(j, j);
        }
    }
    // Unblocked part.
    for (int32_t i = nx; i < n - 1; ++i) {
        const int32_t m = n - i - 1;
        double taui;
        matHouseholder(m, a(i + 1, i), &taui);
        e[i] = *a(i + 1, i);
        if (taui != 0.0) {
            *a(i + 1, i) = 1.0;
            double *w = tau + i;
            symv('L', m, taui, a(i + 1, i + 1), lda, a(i + 1, i), 1, 0.0, w, 1);
            const double alpha = -0.5 * taui * dot(m, w, 1, a(i + 1, i), 1);
            axpy(m, alpha, a(i + 1, i), 1, w, 1);
            syr2('L', m, -1.0, a(i + 1, i), 1, w, 1, a(i + 1, i + 1), lda);
            *a(i + 1, i) = e[i];
        }
        d[i] = *a(i, i);
        tau[i] = taui;
    }
    d[n - 1] = *a(n - 1, n - 1);
}

void matSymTridiagonalizeBlocked(int32_t n, double *A, int32_t lda, int32_t nb, double *d,
                                 double *e, double *work) {
    if (n <= 0) return;
    auto a = [&](int32_t i, int32_t j) -> double * { return A + j * lda + i; };
    // Stage 1: band of width nb (ldab = nb + 1).
    double *AB = work;
    {
        const int32_t ldab = nb + 1;
        const int32_t pn0 = n - nb > 0 ? n - nb : 0;
        const int32_t pk0 = pn0 < nb ? pn0 : nb;
        // T, W, S1 and S2 follow the band; they are dead once the band is re-laid below. The panel
        // factorization's scratch may run from W on into S1, which is free at that time.
        double *T = AB + static_cast<int64_t>(n) * ldab;
        double *Wm = T + nb * nb;
        double *S1 = Wm + pn0 * pk0;
        double *S2 = S1 + nb * nb;
        std::memset(AB, 0, sizeof(double) * static_cast<size_t>(n) * ldab);
        std::memset(T, 0, sizeof(double) * static_cast<size_t>(nb) * nb);
        auto toBand = [&](int32_t j, int32_t count) {
            std::memcpy(AB + j * ldab, a(j, j), sizeof(double) * count);
        };
        for (int32_t i = 0; i < n - nb; i += nb) {
            const int32_t pn = n - nb - i;
            const int32_t pk = pn < nb ? pn : nb;
            double *V = a(i + nb, i);
            matQRFactorT(pn, nb, nb, V, lda, T, Wm);
            for (int32_t j = i; j < i + pk; ++j) {
                const int32_t jj = j - i;
                const int32_t below = n - 1 - j;
                toBand(j, (below < nb ? below : nb) + 1);
                for (int32_t r = 0; r < jj; ++r) *a(i + nb + r, j) = 0.0;
                *a(i + nb + jj, j) = 1.0;
            }
            double *A22 = a(i + nb, i + nb);
            gemm('N', 'N', pn, pk, pk, 1.0, V, lda, T, nb, 0.0, S2, pn);
            symm('L', 'L', pn, pk, 1.0, A22, lda, S2, pn, 0.0, Wm, pn);
            gemm('T', 'N', pk, pk, pn, 0.5, S2, pn, Wm, pn, 0.0, S1, nb);
            gemm('N', 'N', pn, pk, pk, -1.0, V, lda, S1, nb, 1.0, Wm, pn);
            syr2k('L', 'N', pn, pk, -1.0, V, lda, Wm, pn, 1.0, A22, lda);
        }
        for (int32_t j = n - nb > 0 ? n - nb : 0; j < n; ++j) toBand(j, n - j);
    }
    // Re-lay the band with room for the bulge: ldab = 2 nb + 1.
    const int32_t ldab = 2 * nb + 1;
    for (int32_t j = n - 1; j >= 0; --j) {
        double *dst = AB + static_cast<int64_t>(j) * ldab;
        const double *src = AB + static_cast<int64_t>(j) * (nb + 1);
        std::memmove(dst, src, sizeof(double) * (nb + 1));
        std::memset(dst + nb + 1, 0, sizeof(double) * nb);
    }
    // Stage 2: chase the band down to tridiagonal form. The band read as a column-major matrix
    // with leading dimension ldab - 1 holds entry (r, c) at c (ldab - 1) + r.
    const int32_t ldm = ldab - 1;
    auto band = [&](int32_t r, int32_t c) -> double * {
        return AB + static_cast<int64_t>(c) * ldm + r;
    };
    double *v = AB + static_cast<int64_t>(n) * ldab;
    double *scratch = v + nb;
    v[0] = 1.0;
    for (int32_t i = 0; i + 2 < n; ++i) {
        int32_t m = nb < n - 1 - i ? nb : n - 1 - i;
        double tau;
        matHouseholder(m, band(i + 1, i), &tau);
        copy(m - 1, band(i + 2, i), 1, v + 1, 1);
        if (tau != 0.0) matTridiagonalizePanel(m, v, tau, band(i + 1, i + 1), ldm, scratch);
        for (int32_t j = i + 1; j < n - nb; j += nb) {
            const int32_t mb = nb < n - nb - j ? nb : n - nb - j;
            if (tau != 0.0) {
                const char r = 'R';
                matApplyReflector(&r, mb, m, v, 1, tau, band(j + nb, j), ldm, scratch);
            }
            matHouseholder(mb, band(j + nb, j), &tau);
            copy(mb - 1, band(j + nb + 1, j), 1, v + 1, 1);
            for (int32_t t = 1; t < mb; ++t) *band(j + nb + t, j) = 0.0;
            if (tau != 0.0) {
                const char l = 'L';
                matApplyReflector(&l, mb, m - 1, v, 1, tau, band(j + nb, j + 1), ldm, scratch);
                matTridiagonalizePanel(mb, v, tau, band(j + nb, j + nb), ldm, scratch);
            }
            m = mb;
        }
    }
    for (int32_t i = 0; i + 1 < n; ++i) {
        d[i] = *band(i, i);
        e[i] = *band(i + 1, i);
    }
    d[n - 1] = *band(n - 1, n - 1);
}
