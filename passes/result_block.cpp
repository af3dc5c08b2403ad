// The worker's result block and its buffers, the per-worker result vector and its size per
// task code, the shares of an index range, and the non-finite test of a row's values.
#include <cstring>

#include "qvadd_host.h"
#include "qvadd_passes.h"

namespace {

void *allocZero(QVPool *pool, uint64_t bytes) {
    return pool && pool->qvPoolAlloc ? pool->qvPoolAlloc(pool, bytes, QV_ALLOC_ZERO) : nullptr;
}

void release(QVPool *pool, void *block) {
    if (block && pool && pool->qvPoolFree) pool->qvPoolFree(pool, block);
}

// A double buffer of at least n elements, its first n cleared; `cap` is its capacity.
QVStatus ensureDoubles(QVPool *pool, double *&buffer, uint64_t &cap, uint64_t n) {
    if (buffer && cap >= n) {
        if (n > 0) std::memset(buffer, 0, n * sizeof(double));
        return QV_OK;
    }
    release(pool, buffer);
    buffer = nullptr;
    cap = 0;
    const uint64_t want = n > 0 ? n : 1;
    if (want > UINT64_MAX / sizeof(double)) return QVADD_STATUS_RESOURCE;
    buffer = static_cast<double *>(allocZero(pool, want * sizeof(double)));
    if (!buffer) return QVADD_STATUS_RESOURCE;
    cap = want;
    return QV_OK;
}

} // namespace

bool qvaddAnyNotFinite(const double *x, int64_t n) {
    // Branch-free over blocks of four: the test sits in every accumulation of a row.
    constexpr uint64_t kExp = 0x7FF0000000000000ull;
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const uint64_t a = qvBitsOf(x[k]) & kExp, b = qvBitsOf(x[k + 1]) & kExp;
        const uint64_t c = qvBitsOf(x[k + 2]) & kExp, d = qvBitsOf(x[k + 3]) & kExp;
        if ((a == kExp) | (b == kExp) | (c == kExp) | (d == kExp)) return true;
    }
    for (; k < n; ++k)
        if (qvaddNotFinite(x[k])) return true;
    return false;
}

QVStatus qvaddWorkerResultEnsure(QVADDWorker *w) {
    if (!w) return QVADD_STATUS_RESOURCE;
    if (w->result) return QV_OK;
    auto *r = static_cast<QVADDWorkerResult *>(allocZero(w->pool, sizeof(QVADDWorkerResult)));
    if (!r) return QVADD_STATUS_RESOURCE;
    // No plot-data call has set the limits yet.
    r->limitLow = qvMissing();
    r->limitHigh = qvMissing();
    w->result = r;
    return QV_OK;
}

QVStatus qvaddResultRowEnsure(QVADDWorker *w, int64_t n) {
    QVADDWorkerResult *r = w ? w->result : nullptr;
    if (!r) return QVADD_STATUS_RESOURCE;
    // The row's capacity is kept in front of it, so that a later model with more columns
    // grows it instead of writing past it.
    const uint64_t need = static_cast<uint64_t>(n > 0 ? n : 1);
    if (r->row && reinterpret_cast<const uint64_t *>(r->row)[-1] >= need) return QV_OK;
    if (r->row) release(w->pool, r->row - 1);
    r->row = nullptr;
    auto *block = static_cast<double *>(allocZero(w->pool, (need + 1) * sizeof(double)));
    if (!block) return QVADD_STATUS_RESOURCE;
    std::memcpy(block, &need, sizeof need);
    r->row = block + 1;
    return QV_OK;
}

QVStatus qvaddResultPackedEnsure(QVADDWorker *w, uint64_t n) {
    QVADDWorkerResult *r = w ? w->result : nullptr;
    if (!r) return QVADD_STATUS_RESOURCE;
    return ensureDoubles(w->pool, r->packed, r->packedCap, n);
}

QVStatus qvaddResultEffectsEnsure(QVADDWorker *w) {
    QVADDWorkerResult *r = w ? w->result : nullptr;
    if (!r || !w->engine) return QVADD_STATUS_RESOURCE;
    if (r->effectLevels) return QV_OK;
    const int32_t n = w->engine->nEffects > 0 ? w->engine->nEffects : 1;
    r->effectLevels = static_cast<QVADDEffectLevel *>(
        allocZero(w->pool, static_cast<uint64_t>(n) * sizeof(QVADDEffectLevel)));
    return r->effectLevels ? QV_OK : QVADD_STATUS_RESOURCE;
}

QVStatus qvaddScratchEnsure(QVADDWorker *w, uint64_t n) {
    if (!w) return QVADD_STATUS_RESOURCE;
    return ensureDoubles(w->pool, w->scratch, w->scratchCap, n);
}

uint64_t qvaddScratchSize(const QVADDEngine *e, uint32_t code) {
    const uint64_t K = static_cast<uint64_t>(e->nCoef > 0 ? e->nCoef : 0);
    // The parameters never number fewer than the coefficients they extend.
    const uint64_t P = e->nParms > e->nCoef ? static_cast<uint64_t>(e->nParms) : K;
    const uint64_t M = static_cast<uint64_t>(e->nSmooth > 0 ? e->nSmooth : 0);
    const uint64_t s = e->shapeInParms ? 1 : 0;
    const auto tri = [](uint64_t n) { return n * (n + 1) / 2; };
    switch (code) {
    case QVADD_TASK_OBJECTIVE: return qvaddCountsUnitEnds(e) || qvaddCountsZeroEnds(e) ? 2 : 1;
    case QVADD_TASK_LOGLIK:
    case QVADD_TASK_PEARSON_OBJECTIVE:
    case QVADD_TASK_DEVIANCE_OBJECTIVE: return 1;
    case QVADD_TASK_GRADIENT:
    case QVADD_TASK_DEVIANCE_GRADIENT:
        if (e->termCount != 0 && e->nTermsActive != 0 && e->distCode == QVADD_DIST_TWEEDIE)
            return 1 + e->tweedieEstScale + e->tweedieEstPower;
        return e->familyParmPass ? 2 : P + 1;
    case QVADD_TASK_HESSIAN:
    case QVADD_TASK_DEVIANCE_HESSIAN: return e->familyParmPass ? 3 : 1 + P + tri(P);
    case QVADD_TASK_PEARSON_GRADIENT:
        // The Tweedie bodies serve task 19 with their own layouts (1 + P entries without
        // spline terms, at most 3 with them).
        if (e->distCode == QVADD_DIST_TWEEDIE) return 1 + (K + s > P ? K + s : P);
        return 1 + K + s;
    case QVADD_TASK_PEARSON_HESSIAN: return 1 + K + tri(K);
    case QVADD_TASK_FAMILY_TERMS:
    case QVADD_TASK_FAMILY_HESSIAN: {
        // The summed length and the M sums after it; saturated rather than wrapped.
        const uint64_t n = qvaddTask27Length(e, code);
        return n > UINT64_MAX - M ? UINT64_MAX : n + M;
    }
    default: return 0;
    }
}

void qvaddShareRange(int64_t n, int64_t c, int64_t k, int64_t *start, int64_t *count) {
    if (c < 1 || k < 0 || k >= c || n <= 0) {
        *start = 0;
        *count = 0;
        return;
    }
    const int64_t base = n / c, extra = n % c;
    *count = base + (k < extra ? 1 : 0);
    *start = k * base + (k < extra ? k : extra);
}
