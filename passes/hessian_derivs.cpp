// Derivative passes of the working Hessian (tasks 27, 28): over the usable rows, the first
// derivatives of the data part of the penalized Hessian in the log smoothing parameters
// (with the pair vectors (dH/drho_j) b_l, or with the negative-binomial k as row and column K)
// and the traces tr(C H_jl) of its second derivatives with a given symmetric C; their set-ups,
// which send the coefficients, the coefficient derivatives and C to the data nodes, and their
// merge.
//
// Source: Wood (2008), J. R. Statist. Soc. B 70(3), 495-518 (the derivatives of X'WX in the log
// smoothing parameters).
#include <cstring>

#include "dense_blas.h"
#include "passes/row_eval.h"
#include "qvadd_family.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvmat_packed.h"
#include "qvmissing.h"

namespace {

constexpr uint64_t kMaxMergeCount = 2147483647; // 2^31 - 1

// a b, or UINT64_MAX when the product does not fit.
uint64_t mul(uint64_t a, uint64_t b) {
    uint64_t p = 0;
    return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}
uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t tri(uint64_t n) { return n % 2 == 0 ? mul(n / 2, n + 1) : mul(n, (n + 1) / 2); }

// A count of 0 behind the barrier of a fit held at the bound (QVADDEngine.zeroFloor): its
// weight t/mu^2 changes with rho by terms of order 1/t^2 times changes of mu of order t, whose
// product the derivatives of H take within order t of 0 (H^-1 x x' H^-1 falls as the square of
// the weight) and rounding does not: the row's weight counts as fixed in rho.
inline bool behindBarrier(const QVADDEngine *e, const QVADDRowRecord &rec) {
    return e->zeroBarrier && rec.response == 0.0;
}

struct Dims {
    uint64_t K, M, P; // coefficients, smoothing parameters, pairs
    bool shape;       // k among the parameters
};

Dims dims(const QVADDEngine *e) {
    Dims d;
    d.K = static_cast<uint64_t>(e->nCoef > 0 ? e->nCoef : 0);
    d.M = static_cast<uint64_t>(e->nSmooth > 0 ? e->nSmooth : 0);
    d.P = tri(d.M);
    d.shape = e->shapeInParms != 0;
    return d;
}

} // namespace

uint64_t qvaddTraceMatrixAt(const QVADDEngine *e) {
    const Dims d = dims(e);
    const uint64_t Kp = static_cast<uint64_t>(e->innerDim);
    return add(mul(add(d.M, d.P), Kp), mul(d.M, tri(d.K)));
}

uint64_t qvaddTask27Length(const QVADDEngine *e, uint32_t code) {
    const Dims d = dims(e);
    if (code == QVADD_TASK_FAMILY_HESSIAN) return d.P;
    if (d.shape) return mul(d.M, tri(d.K + 1));
    return add(mul(d.K, d.P), mul(d.M, tri(d.K)));
}

namespace {

// The pass's preparation: the summed length fits the merge, the derivative arrays are there,
// the result vector (summed length plus the g part) is had; then the row evaluation.
QVStatus derivBegin(QVADDWorker *w, QVADDRowEval *ev, QVADDRowForm form, uint64_t *length) {
    const QVADDEngine *e = w->engine;
    const Dims d = dims(e);
    const uint64_t n = qvaddTask27Length(e, w->code);
    *length = n;
    if (n > kMaxMergeCount) return QVADD_STATUS_RESOURCE;
    const uint64_t Kp = d.K + (d.shape ? 1 : 0);
    const bool second = w->code == QVADD_TASK_FAMILY_HESSIAN;
    const uint64_t vectors = second ? d.M + d.P : d.M;
    // Task 28 also reads C after the vectors and the first derivatives' triangles.
    const uint64_t need = second ? add(qvaddTraceMatrixAt(e), tri(d.K)) : mul(vectors, Kp);
    if (d.M > 0 && (!e->work || e->workSize < need || e->innerDim != Kp))
        return QVADD_STATUS_RESOURCE;
    if (qvaddScratchEnsure(w, n + d.M) != QV_OK) return QVADD_STATUS_RESOURCE;
    return qvaddRowEvalBegin(w, ev, form);
}

// Rows wait in a block for the packed updates of the derivative matrices: X (kQVADDRowBlock
// rows of K), the kernel's scratch and `count` weight vectors of kQVADDRowBlock, past the
// first `used` doubles of the result vector. Each matrix still sums its rows in order.
struct DerivBlock {
    double *x = nullptr, *f = nullptr, *wts = nullptr;
    int32_t K = 0, count = 0, rows = 0;
    bool ensure(QVADDWorker *w, uint64_t used, int32_t k, int32_t c) {
        K = k;
        count = c;
        const uint64_t B = kQVADDRowBlock;
        if (qvaddScratchEnsure(w, used + B * (2 * static_cast<uint64_t>(k) + c)) != QV_OK)
            return false;
        x = w->scratch + used;
        f = x + B * k;
        wts = f + B * k;
        return true;
    }
    // The row x with weight a for matrix j in wts[j], 0 (left out) where a is missing.
    double *add(const double *row) {
        std::memcpy(x + rows * static_cast<int64_t>(K), row, sizeof(double) * size_t(K));
        return wts + rows;
    }
    void weight(double *slot, int32_t j, double a) const {
        slot[j * kQVADDRowBlock] = qvIsMissing(a) ? 0.0 : a;
    }
    // Into matrix j at H + j stride.
    void flush(double *H, uint64_t stride) {
        for (int32_t j = 0; j < count; ++j)
            matPackedBlockUpdate(x, K, rows, K, wts + j * kQVADDRowBlock, f, H + j * stride);
        rows = 0;
    }
};

QVStatus task27(QVADDWorker *w, QVADDRowForm form) {
    QVADDRowEval ev;
    uint64_t n = 0;
    const QVStatus s = derivBegin(w, &ev, form, &n);
    if (s != QV_OK || !ev.rows) return s;
    QVADDEngine *e = w->engine;
    const QVADDFamily &f = e->family;
    QVADDWorkerResult *r = w->result;
    const int32_t K = ev.K;
    const int32_t M = e->nSmooth > 0 ? e->nSmooth : 0;
    const uint64_t tk = tri(static_cast<uint64_t>(K));
    DerivBlock blk;
    if (!blk.ensure(w, n + static_cast<uint64_t>(M), K, M)) return QVADD_STATUS_RESOURCE;
    const double *D1 = e->work;
    double *T = w->scratch;
    double *H1 = T + static_cast<uint64_t>(K) * tri(static_cast<uint64_t>(M));
    double *g = w->scratch + n;
    const bool pairs = e->fitSettings.technique >= 2 && e->fitSettings.technique <= 4;
    ev.view = true;
    const double *const &x = ev.x; // the current row, read in place where it can be
    QVADDObs &obs = ev.obs;
    const double phi = e->distCode == QVADD_DIST_GAMMA ? 1.0 / obs.scale : obs.scale;
    const QVStatus read = qvaddRowEvalEach(w, &ev, [&](const QVADDRowRecord &rec) {
        r->etaDeriv[0] = 0.0;
        f.devianceEtaD3(e, &obs, r, phi);
        const double h3 = behindBarrier(e, rec) ? 0.0 : r->etaDeriv[0] * rec.freq;
        for (int32_t j = 0; j < M; ++j) g[j] = qvdense::dot(K, x, 1, D1 + int64_t{j} * K, 1);
        if (pairs) {
            double *t = T;
            for (int32_t j = 0; j < M; ++j)
                for (int32_t l = 0; l <= j; ++l, t += K)
                    qvdense::axpy(K, h3 * g[j] * g[l], x, 1, t, 1);
        }
        // A row with a missing entry stays out of the matrices, as in a rank-1 update.
        if (M == 0 || K == 0 || qvaddAnyMissing(x, K)) return;
        double *slot = blk.add(x);
        for (int32_t j = 0; j < M; ++j) blk.weight(slot, j, h3 * g[j]);
        if (++blk.rows == kQVADDRowBlock) blk.flush(H1, tk);
    });
    if (blk.rows > 0) blk.flush(H1, tk);
    return read;
}

QVStatus task27Shape(QVADDWorker *w, QVADDRowForm form) {
    QVADDRowEval ev;
    uint64_t n = 0;
    const QVStatus s = derivBegin(w, &ev, form, &n);
    if (s != QV_OK || !ev.rows) return s;
    QVADDEngine *e = w->engine;
    const QVADDFamily &f = e->family;
    const int32_t K = ev.K;
    const int32_t M = e->nSmooth > 0 ? e->nSmooth : 0;
    const uint64_t tk1 = tri(static_cast<uint64_t>(K) + 1);
    const uint64_t tk = tri(static_cast<uint64_t>(K));
    const double *D1 = e->work;
    double *H1 = w->scratch;
    double *g = w->scratch + n;
    ev.view = true;
    const double *const &x = ev.x; // the current row, read in place where it can be
    QVADDObs &obs = ev.obs;
    // k is the coefficient vector's element K.
    obs.scale = e->coefficients[K];
    return qvaddRowEvalEach(w, &ev, [&](const QVADDRowRecord &rec) {
        if (M == 0) return;
        qvdense::gemvTransLocal(K, M, D1, K + 1, x, g);
        const double fq = rec.freq;
        for (int32_t j = 0; j < M; ++j) {
            famNegBinShapeDerivs(&obs, &f, g[j], D1[int64_t{j} * (K + 1) + K]);
            const double c1 = obs.work[1] * fq, c2 = obs.work[2] * fq, c3 = obs.work[3] * fq;
            double *Hj = H1 + j * tk1;
            matPackedRank1Update(x, K, c1, Hj);
            matAxpyInPlace(Hj + tk, x, K, c2);
            Hj[tk + K] += c3;
        }
    });
}

// The second derivatives of X'WX enter the criterion only as tr(C H_jl), with C = E - E H E
// (E the penalized Hessian's inverse, H the deviance Hessian): tr(C x x') = x'Cx, so each row
// adds its weight w_jl times that one quadratic form to P sums, where forming the P packed
// matrices took P rank-1 updates a row.
QVStatus task28(QVADDWorker *w, QVADDRowForm form) {
    QVADDRowEval ev;
    uint64_t n = 0;
    const QVStatus s = derivBegin(w, &ev, form, &n);
    if (s != QV_OK || !ev.rows) return s;
    QVADDEngine *e = w->engine;
    const QVADDFamily &f = e->family;
    QVADDWorkerResult *r = w->result;
    const int32_t K = ev.K;
    const int32_t M = e->nSmooth > 0 ? e->nSmooth : 0;
    const int64_t Kp = static_cast<int64_t>(e->innerDim);
    const int32_t P = static_cast<int32_t>(tri(static_cast<uint64_t>(M)));
    // After the sums: the M + P products of the row with the coefficient derivatives, the
    // product C x, and C unpacked (symmetric: its rows are its columns).
    const uint64_t used = n + static_cast<uint64_t>(M + P) + static_cast<uint64_t>(K);
    if (qvaddScratchEnsure(w, used + static_cast<uint64_t>(K) * static_cast<uint64_t>(K)) != QV_OK)
        return QVADD_STATUS_RESOURCE;
    const double *D1 = e->work; // D1 then D2: K' apart, M + P vectors
    double *sums = w->scratch;
    double *g = w->scratch + n;
    double *y = g + M + P;
    double *C = w->scratch + used;
    {
        const double *Cp = e->work + qvaddTraceMatrixAt(e);
        for (int64_t i = 0; i < K; ++i)
            for (int64_t j = 0; j <= i; ++j) C[i * K + j] = C[j * K + i] = Cp[i * (i + 1) / 2 + j];
    }
    ev.view = true;
    const double *const &x = ev.x; // the current row, read in place where it can be
    QVADDObs &obs = ev.obs;
    if (e->shapeInParms) obs.scale = e->coefficients[K];
    const double phi = e->distCode == QVADD_DIST_GAMMA ? 1.0 / obs.scale : obs.scale;
    return qvaddRowEvalEach(w, &ev, [&](const QVADDRowRecord &rec) {
        r->etaDeriv[0] = 0.0;
        r->etaDeriv[1] = 0.0;
        f.devianceEtaD34(e, &obs, r, phi);
        const bool barrier = behindBarrier(e, rec);
        const double a3 = barrier ? 0.0 : rec.freq * r->etaDeriv[0];
        const double a4 = barrier ? 0.0 : rec.freq * r->etaDeriv[1];
        // A row with a missing entry stays out of the sums, as out of a rank-1 update.
        if (M == 0 || K == 0 || qvaddAnyMissing(x, K)) return;
        qvdense::gemvTransLocal(K, K, C, K, x, y);
        const double q = matDot(x, y, K);
        qvdense::gemvTransLocal(K, M + P, D1, Kp, x, g);
        const double *u = g + M;
        int32_t at = 0;
        for (int32_t j = 0; j < M; ++j)
            for (int32_t l = 0; l <= j; ++l, ++at) {
                const double wt = a4 * g[j] * g[l] + a3 * u[at];
                if (!qvIsMissing(wt)) sums[at] += wt * q;
            }
    });
}

} // namespace

QVStatus qvaddTask27Smooth(QVADDWorker *w) { return task27(w, QVADDRowForm::General); }
QVStatus qvaddTask27SmoothIntercept(QVADDWorker *w) { return task27(w, QVADDRowForm::Intercept); }
QVStatus qvaddTask27SmoothShape(QVADDWorker *w) { return task27Shape(w, QVADDRowForm::General); }
QVStatus qvaddTask27SmoothInterceptShape(QVADDWorker *w) {
    return task27Shape(w, QVADDRowForm::Intercept);
}
QVStatus qvaddTask28Smooth(QVADDWorker *w) { return task28(w, QVADDRowForm::General); }
QVStatus qvaddTask28SmoothIntercept(QVADDWorker *w) { return task28(w, QVADDRowForm::Intercept); }

QVStatus qvaddSendParms(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_RESOURCE;
    if (e->mode != QVADD_MODE_COORDINATOR && e->mode != QVADD_MODE_DATA_NODE) return QV_OK;
    const Dims d = dims(e);
    const int64_t Kp = static_cast<int64_t>(e->innerDim);
    qvaddNodeBroadcast(e, e->coefficients, e->coefficients ? Kp : 0, QVADD_NODE_DOUBLE);
    qvaddNodeBroadcast(e, e->work, e->work ? Kp * static_cast<int64_t>(d.M) : 0, QVADD_NODE_DOUBLE);
    // The barrier as the coordinator holds it now (task 28 follows with the same).
    int32_t barrier = qvaddBarrierFlags(e);
    qvaddNodeBroadcast(e, &barrier, 1, QVADD_NODE_INT32);
    qvaddReceiveBarrier(e, barrier);
    return QV_OK;
}

QVStatus qvaddSendHessian(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_RESOURCE;
    if (e->mode != QVADD_MODE_COORDINATOR && e->mode != QVADD_MODE_DATA_NODE) return QV_OK;
    const Dims d = dims(e);
    const double count = static_cast<double>(e->innerDim) * static_cast<double>(d.M) *
                         (static_cast<double>(d.M) + 1.0) / 2.0;
    if (8.0 * count > 18446744073709551616.0) return QVADD_STATUS_RESOURCE;
    const int64_t Kp = static_cast<int64_t>(e->innerDim);
    const int64_t n = Kp * static_cast<int64_t>(d.P);
    qvaddNodeBroadcast(e, e->work ? e->work + Kp * static_cast<int64_t>(d.M) : nullptr,
                       e->work ? n : 0, QVADD_NODE_DOUBLE);
    const uint64_t at = qvaddTraceMatrixAt(e);
    const bool room = e->work && e->workSize >= add(at, tri(d.K));
    qvaddNodeBroadcast(e, room ? e->work + at : nullptr, room ? static_cast<int64_t>(tri(d.K)) : 0,
                       QVADD_NODE_DOUBLE);
    return QV_OK;
}

QVStatus qvaddTask27Merge(QVADDEngine *e, QVStatus status) {
    if (!e || !e->workers || e->threadCount < 1) return QVADD_STATUS_RESOURCE;
    const uint32_t code = e->workers[0].code;
    const uint64_t n = qvaddTask27Length(e, code);
    if (n > kMaxMergeCount) return QVADD_STATUS_RESOURCE;
    const Dims d = dims(e);
    const auto len = static_cast<int64_t>(n);
    QVADDWorker *w0 = &e->workers[0];
    // The likelihood's k-derivatives of task 27 and the negative log-likelihood's of task 28
    // are of opposite sign: both become derivatives of -2 log L.
    const double factor = code == QVADD_TASK_FAMILY_HESSIAN ? 2.0 : -2.0;
    if (e->mode == QVADD_MODE_COORDINATOR) {
        // Every process first learns whether one failed, so that none waits in an exchange
        // that a failed process skips.
        const bool ready = status == QV_OK && qvaddWorkerEnsurePools(w0) == QV_OK &&
                           qvaddScratchEnsure(w0, n + d.M) == QV_OK;
        if (qvaddNodeFlagSum(e, ready ? 0 : 1) != 0)
            return status != QV_OK ? status : QVADD_STATUS_RESOURCE;
        qvaddNodeSumToRoot(e, w0->scratch, len, QVADD_NODE_DOUBLE);
        return QV_OK;
    }
    bool failed = status != QV_OK;
    for (int32_t i = 0; i < e->threadCount; ++i)
        if (!e->workers[i].scratch || e->workers[i].scratchCap < n) failed = true;
    if (!failed) {
        for (int32_t i = 1; i < e->threadCount; ++i)
            qvaddAddChunked(w0->scratch, e->workers[i].scratch, len);
        if (d.shape)
            for (int64_t k = 0; k < len; ++k) w0->scratch[k] *= factor;
    }
    if (e->mode == QVADD_MODE_DATA_NODE) {
        if (qvaddNodeFlagSum(e, failed ? 1 : 0) != 0)
            return status != QV_OK ? status : QVADD_STATUS_RESOURCE;
        qvaddNodeSumToRoot(e, w0->scratch, len, QVADD_NODE_DOUBLE);
    }
    if (!failed) return QV_OK;
    return status != QV_OK ? status : QVADD_STATUS_RESOURCE;
}
