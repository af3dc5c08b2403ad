// The null-space constraint of every spline term and its penalty: T'delta = 0 imposed on the
// radial coefficients by a Householder QR of U'T (U the kept eigenvectors, all n of them at
// full rank), the QR factors kept for the design rows, and the penalty Q2' Lambda Q2 over the
// free coefficients, packed. The radial matrix E is released afterwards.
//
// Source: Wood (2003), J. R. Statist. Soc. B 65(1), 95-114 (the constraint T'U_k delta = 0
// absorbed by a QR factorization, the penalty on the free coefficients).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dense_blas.h"
#include "qvadd_host.h"
#include "qvadd_messages.h"
#include "qvadd_radial.h"
#include "qvmat_dense.h"
#include "qvmat_packed.h"

namespace {

struct TermShape {
    bool reduced; // k < n (the message of too small a basis names the dimension)
    int32_t M;
    int32_t K; // k' kept eigenpairs (n at full rank)
};

TermShape shapeOf(const QVADDTerm *t) {
    const QVADDSplineBasis *b = t->basis;
    return {qvaddTermDim(t) < b->nKnots, b->nNull, b->nEigen};
}

QVStatus tooFew(QVADDEngine *e, QVADDTerm *t, uint32_t number, int32_t count) {
    int32_t len = 0;
    const char *label = qvaddTermLabel(e, t, &len);
    qvaddMessageIssue(e, QVADD_SEV_ERROR, number, count, label ? len : 0, label ? label : "");
    if (e->status < QVADD_SEV_ERROR) e->status = QVADD_SEV_ERROR;
    return 1;
}

// Work of matQRApplyQ for a side-'R' product with m rows and k reflectors.
int64_t applyWork(int32_t m, int32_t k) {
    if (k < 64) return m;
    const int64_t nb = k < 512 ? 64 : 96;
    return nb * (m + nb);
}

// Work of matQRFactor for m x n.
int64_t factorWork(int32_t m, int32_t n) {
    const int64_t nb = std::min(m, n) < 1400 ? 32 : 96;
    return nb * (nb + n);
}

} // namespace

QVStatus qvaddSplineConstrainPenalty(QVADDEngine *e) {
    if (!e) return QVADD_STATUS_RESOURCE;
    const int32_t nt = e->termCount;

    // Checks and sizes, before anything is allocated.
    int64_t tauTotal = 0, gTotal = 0, square = 0, penTotal = 0, work = 1;
    for (int32_t i = 0; i < nt; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        const TermShape s = shapeOf(t);
        // A term whose kept columns do not exceed its null space has no penalized column.
        if (s.K <= s.M)
            return tooFew(e, t, s.reduced ? QVADD_MSG_DIM_TOO_SMALL : QVADD_MSG_TOO_FEW_KNOTS, s.K);
        tauTotal += s.M;
        const int64_t KM = static_cast<int64_t>(s.K) * s.M;
        gTotal += KM;
        square = std::max(square, static_cast<int64_t>(s.K) * s.K);
        const int64_t qp = s.K - s.M;
        penTotal += qp * (qp + 1) / 2;
        work = std::max({work, applyWork(s.K, s.M), factorWork(s.K, s.M)});
    }

    // Blocks. The factors and the penalties stay with the work pool.
    QVPool *pool = e->workPool;
    double *workArea = qvaddPoolArray<double>(pool, work);
    double *tauBlock = tauTotal > 0 ? qvaddPoolArray<double>(pool, tauTotal) : nullptr;
    double *gBlock = gTotal > 0 ? qvaddPoolArray<double>(pool, gTotal) : nullptr;
    double *S = square > 0 ? qvaddPoolArray<double>(pool, square) : nullptr;
    double *penBlock = penTotal > 0 ? qvaddPoolArray<double>(pool, penTotal) : nullptr;
    if (!workArea || (tauTotal > 0 && !tauBlock) || (gTotal > 0 && !gBlock) || (square > 0 && !S) ||
        (penTotal > 0 && !penBlock)) {
        qvaddPoolRelease(pool, workArea);
        qvaddPoolRelease(pool, tauBlock);
        qvaddPoolRelease(pool, gBlock);
        qvaddPoolRelease(pool, S);
        qvaddPoolRelease(pool, penBlock);
        return QVADD_STATUS_RESOURCE;
    }
    e->penaltyBlock = penBlock;

    // Per term.
    double *tau = tauBlock, *g = gBlock, *pen = penBlock;
    for (int32_t i = 0; i < nt; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        QVADDSplineBasis *b = t->basis;
        const TermShape s = shapeOf(t);
        const int32_t K = s.K, M = s.M, n = b->nKnots;
        b->constraintTau = tau;
        tau += M;
        // G = U'T: U is n x k' by columns, T is stored as the M x n matrix T'.
        double *qr = g;
        g += static_cast<int64_t>(K) * M;
        const double one = 1.0, zero = 0.0;
        qvdense::gemm('T', 'T', K, M, n, one, b->eigenVectors, n, b->polyMatrix, M, zero, qr, K);
        matQRFactor(K, M, qr, K, b->constraintTau, workArea);
        b->constraintQR = qr;

        std::memset(S, 0, sizeof(double) * static_cast<size_t>(K) * K);
        for (int32_t j = 0; j < K; ++j) S[static_cast<int64_t>(j) * K + j] = b->eigenValues[j];
        matQRApplyQ('R', 'N', K, K, M, qr, K, b->constraintTau, S, K, workArea);
        matQRApplyQ('L', 'T', K, K, M, qr, K, b->constraintTau, S, K, workArea);

        // The trailing block, packed by rows of its lower triangle. Q' A Q is symmetric up
        // to rounding; the mean of the two triangles keeps the penalty exactly symmetric. In
        // covariates scaled by 2^k the roughness of the same function is 2^(k (2m - d)) times
        // that in the data's units: the penalty is given in the data's units (an exact power
        // of two), so that the smoothing parameters are those of the data's units.
        const double units = std::ldexp(1.0, b->coordExp * (2 * t->penaltyOrder - t->nCovariates));
        b->usedPenalty = pen;
        for (int32_t r = M; r < K; ++r)
            for (int32_t c = M; c <= r; ++c) {
                const double lower = S[static_cast<int64_t>(c) * K + r];
                const double upper = S[static_cast<int64_t>(r) * K + c];
                *pen++ = 0.5 * (lower + upper) * units;
            }
        qvaddPoolRelease(pool, b->radialPacked);
    }

    // The scratch goes back to the pool.
    qvaddPoolRelease(pool, workArea);
    qvaddPoolRelease(pool, S);
    return QV_OK;
}
