// The penalty walk's helpers, the penalized working Hessian and its generalized inverse by
// the sweep, the penalty sum and the covariance step after an inner fit.
//
// Source: Wood (2006), Generalized Additive Models: An Introduction with R (the penalized
// Hessian and its inverse as the coefficients' covariance).
#include <cstring>

#include "dense_blas.h"
#include "qvadd_inner.h"
#include "qvmat_packed.h"

namespace {

// Packed lower triangles are stored by rows: entry (i, j) with j <= i sits at rowStart(i) + j, so
// row 3 starts at 6. rowStart(n) is also the length of a whole triangle of order n.
constexpr int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

QVJournal *journalOf(const QVADDEngine *e) { return e->instance ? e->instance->journal : nullptr; }

// Sweeps pivots 0 .. n-1 of the sweep's matrix from a fresh reset; nSwept and the zeroed rows
// and columns of refused pivots. The matrix is penHess of order >= n.
void sweepLeading(QVADDEngine *e, int32_t n) {
    matSweepReset(e->sweepA);
    (void)matSweepPivots(e->sweepA, 0, n);
    const uint8_t *flags = e->sweepA->state->flags;
    double *A = e->penHess;
    int32_t swept = 0;
    for (int32_t i = 0; i < n; ++i) {
        // A flag of '0' marks a refused pivot. Its row and column are zeroed so that the leading
        // block serves as a generalized inverse, in which that coefficient takes no part.
        if (flags[i] != '0') {
            ++swept;
            continue;
        }
        double *row = A + rowStart(i);
        std::memset(row, 0, static_cast<size_t>(i + 1) * sizeof(double));
        // The loop stops at n, so when the matrix has order n + 1 the border row keeps its entry
        // in column i.
        for (int32_t r = i + 1; r < n; ++r) A[rowStart(r) + i] = 0.0;
    }
    e->nSwept = swept;
}

} // namespace

void qvaddAddPenaltyBlock(double *H, const double *S, int32_t first, int32_t m, double alpha) {
    if (!H || !S || m <= 0 || alpha == 0.0) return;
    for (int32_t i = 0; i < m; ++i) {
        const int64_t r = static_cast<int64_t>(first) + i;
        // S starts at its own row 0 while its block sits on H's diagonal at first. With first = 2
        // and i = 1, r is 3 and row points at offset 6 + 2 = 8, the entry (3, 2).
        double *row = H + rowStart(r) + first;
        const double *s = S + rowStart(i);
        for (int32_t j = 0; j <= i; ++j) row[j] += alpha * s[j];
    }
}

void qvaddPenaltyGradient(const QVADDPenaltyTerm &t, const double *b, double *g, double alpha,
                          double *w) {
    if (!t.S || t.m <= 0 || alpha == 0.0) return;
    const int32_t inc = 1;
    const double one = 1.0, zero = 0.0;
    // w is overwritten with S b and needs room for t.m values. The factor 2 of the derivative of
    // b'Sb is not applied here: the caller puts it in alpha.
    qvdense::spmv(t.m, one, t.S, b + t.first, inc, zero, w, inc);
    for (int32_t i = 0; i < t.m; ++i) g[t.first + i] += alpha * w[i];
}

double qvaddPenaltyQuad(const QVADDPenaltyTerm &t, const double *b) {
    if (!t.S || t.m <= 0) return 0.0;
    return matPackedQuadForm(b + t.first, t.S, t.m, 1);
}

int64_t qvaddInnerWorkSize(int64_t K, int64_t Kp, int64_t M, bool gacv) {
    if (K < 0 || Kp < 0 || M < 0) return -1;
    // The sum is formed in 128 bits so that large counts end in -1 rather than overflow. K = 3, Kp
    // = 4, M = 2 gives 20 + 12 + 6 + 3 + 18 + 6 = 65, or 71 with gacv.
    const __int128 k = K, kp = Kp, m = M;
    const __int128 tri = k * (k + 1) / 2, pairs = m * (m + 1) / 2;
    // The derivative layout (qvaddDerivLayout), then its scratch of 3 triangles and 2K.
    __int128 n = kp * (m + pairs) + tri * m + tri + pairs + 3 * tri + 2 * k;
    if (gacv) n += 2 * k;
    if (n > static_cast<__int128>(INT64_MAX)) return -1;
    return static_cast<int64_t>(n);
}

QVStatus qvaddInnerSweepEnsure(QVADDEngine *e, int32_t n) {
    if (!e || !e->penHess || n < 1) return QVADD_STATUS_RESOURCE;
    QVADDSweep *s = e->sweepA;
    // A sweep holds the addresses of its matrix and flags, so it is reused only while the order
    // and both buffers are unchanged.
    if (s && s->state && s->state->n == n && s->state->request.matrix == e->penHess &&
        s->state->flags == reinterpret_cast<uint8_t *>(e->pivotFlags))
        return QV_OK;
    if (s) matSweepDestroy(s);
    e->sweepA = nullptr;
    QVADDSweepRequest r{};
    r.n = n;
    r.threads = e->threadCount;
    r.matrix = e->penHess;
    r.tolerance = e->sweepTol;
    r.flags = reinterpret_cast<uint8_t *>(e->pivotFlags);
    e->sweepA = matSweepCreate(&r, journalOf(e));
    return e->sweepA ? QV_OK : QVADD_STATUS_RESOURCE;
}

void qvaddInnerSweepRelease(QVADDEngine *e) {
    if (!e || !e->sweepA) return;
    matSweepDestroy(e->sweepA);
    e->sweepA = nullptr;
}

double qvaddPenaltySum(QVADDEngine *e) {
    double sum = 0.0;
    const double *b = e ? e->coefficients : nullptr;
    if (!b) return qvMissing();
    qvaddPenaltyWalk(e, [&](const QVADDPenaltyTerm &t) {
        // One missing lambda makes the whole sum missing, not just that term's share.
        if (qvIsMissing(t.lambda)) {
            sum = qvMissing();
            return false;
        }
        if (t.lambda != 0.0) sum += t.lambda * qvaddPenaltyQuad(t, b);
        return true;
    });
    return sum;
}

int32_t qvaddPenalizedHessian(QVADDEngine *e, int32_t n) {
    if (!e || n < 0 || !e->penHess || !e->workers || !e->workers[0].result ||
        !e->workers[0].result->packed)
        return 1;
    // Copies n + 1 rows: the triangle of order n and the border row that holds the working model's
    // right-hand side. For n = 3 that is 6 + 4 = 10 doubles, so penHess must have order n + 1 at
    // least.
    std::memcpy(e->penHess, e->workers[0].result->packed,
                static_cast<size_t>(rowStart(n + 1)) * sizeof(double));
    int32_t status = 0;
    qvaddPenaltyWalk(e, [&](const QVADDPenaltyTerm &t) {
        // Beyond this bound exp(rho) overflows a double. The negated comparison also refuses a
        // NaN. On this return penHess may hold only some of the penalties.
        if (t.estimated && !(t.rho < 709.782712893384)) {
            status = 1;
            return false;
        }
        qvaddAddPenaltyBlock(e->penHess, t.S, t.first, t.m, t.lambda);
        return true;
    });
    if (status) return status;
    if (e->ridge > 0.0)
        for (int32_t i = 0; i < n; ++i) e->penHess[rowStart(i) + i] += e->ridge;
    return 0;
}

QVStatus qvaddPenalizedInverse(QVADDEngine *e, int32_t n) {
    if (!e || n < 0) return QVADD_STATUS_RESOURCE;
    // The order includes the border row, but only the first n pivots are swept. Refused pivots
    // still give QV_OK; nSwept tells how many were accepted.
    if (qvaddInnerSweepEnsure(e, n + 1) != QV_OK) return QVADD_STATUS_RESOURCE;
    sweepLeading(e, n);
    return QV_OK;
}

QVStatus qvaddInnerStrip(QVADDEngine *e) {
    const int32_t Kp = static_cast<int32_t>(e->innerDim);
    if (!e->hessOut || Kp < 1) return QVADD_STATUS_RESOURCE;
    // The copy must come before the walk below: the inverse is that of the penalized Hessian,
    // while hessOut then loses its penalties.
    std::memcpy(e->penHess, e->hessOut, static_cast<size_t>(rowStart(Kp)) * sizeof(double));
    if (qvaddInnerSweepEnsure(e, Kp) != QV_OK) return QVADD_STATUS_RESOURCE;
    sweepLeading(e, Kp);

    const double *b = e->coefficients;
    double *w = e->work;
    qvaddPenaltyWalk(e, [&](const QVADDPenaltyTerm &t) {
        if (qvIsMissing(t.lambda) || t.lambda == 0.0) return true;
        // The value loses lambda b'Sb, so the gradient loses 2 lambda S b and the Hessian 2 lambda
        // S. With S = 1, b = 2 and lambda = 3 these are 12, 12 and 6.
        e->objValue -= t.lambda * qvaddPenaltyQuad(t, b);
        if (e->gradOut) qvaddPenaltyGradient(t, b, e->gradOut, -2.0 * t.lambda, w);
        qvaddAddPenaltyBlock(e->hessOut, t.S, t.first, t.m, -2.0 * t.lambda);
        return true;
    });
    if (e->ridge > 0.0)
        for (int32_t i = 0; i < e->nCoef; ++i) e->hessOut[rowStart(i) + i] -= 2.0 * e->ridge;
    return QV_OK;
}

QVStatus qvaddInnerPass(QVADDEngine *e, uint32_t code) {
    const double start = qvaddClockSeconds(e->clock);
    const QVStatus s = qvaddStartTask(e, code);
    const double elapsed = qvaddClockSeconds(e->clock) - start;
    // A failed pass is timed too; a missing clock reading leaves the total as it was.
    if (!qvIsMissing(elapsed)) e->timePasses += elapsed;
    return s;
}

QVStatus qvaddCovariance(QVADDEngine *e) {
    if (!e || !e->penHess || !e->work) return QVADD_STATUS_RESOURCE;
    const QVStatus s = qvaddInnerStrip(e);
    if (s != QV_OK) return s;
    if (e->criterion == 3) return qvaddInnerPass(e, QVADD_TASK_PEARSON_OBJECTIVE);
    return QV_OK;
}
