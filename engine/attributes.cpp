// The small instance operations: set and get attribute, the timer, prepared results and the
// scoring request.
#include <cfloat>
#include <cstring>

#include "qvadd_basis.h"
#include "qvadd_host.h"
#include "qvadd_messages.h"
#include "qvadd_passes.h"
#include "qvadd_setup.h"
#include "qvmissing.h"

namespace {

QVADDEngine *engineOf(QVADDInstance *instance) { return instance ? instance->engine : nullptr; }

int32_t termColumns(const QVADDEngine *e, int32_t i) {
    const QVADDSplineBasis *b = qvaddTermBasis(e, i);
    return b ? b->nCols : 0;
}

int32_t termRecords(const QVADDEngine *e) {
    return e->termCount > 0 && (e->terms || e->termCopy) ? e->termCount : 0;
}

// Code 21: one pair (edf, p-value) per term in the work-pool scratch, which grows only when
// the term count does. Null when the block cannot be had.
double *edfPairs(QVADDEngine *e) {
    const int32_t n = termRecords(e);
    const int64_t need = 2 * static_cast<int64_t>(n);
    if (need > e->scratchCap) {
        qvaddPoolRelease(e->workPool, e->scratch);
        e->scratchCap = 0;
        e->scratch = qvaddPoolArray<double>(e->workPool, need);
        if (!e->scratch) return nullptr;
        e->scratchCap = need;
    }
    for (int32_t i = 0; i < n; ++i) {
        const QVADDSplineBasis *b = qvaddTermBasis(e, i);
        e->scratch[2 * i] = b ? b->edf : qvMissing();
        e->scratch[2 * i + 1] = b ? b->testPValue : qvMissing();
    }
    return e->scratch;
}

double workerLimit(const QVADDEngine *e, bool high) {
    if (!e->workers || e->threadCount < 1 || !e->workers[0].result) return qvMissing();
    const double v = high ? e->workers[0].result->limitHigh : e->workers[0].result->limitLow;
    // A plot pass that produced no limit leaves the largest double there.
    return v == DBL_MAX || v == -DBL_MAX ? qvMissing() : v;
}

} // namespace

QVADDSplineBasis *qvaddTermBasis(const QVADDEngine *e, int32_t i) {
    if (!e || i < 0 || i >= e->termCount) return nullptr;
    if (e->terms && e->terms[i].basis) return e->terms[i].basis;
    if (e->termCopy && e->termCopy[i].basis) return e->termCopy[i].basis;
    return nullptr;
}

QVStatus qvaddInstanceSetAttr(QVADDInstance *instance, int32_t code, void *value) {
    QVADDEngine *e = engineOf(instance);
    if (!e) return QVADD_STATUS_NO_ENGINE;
    if (!value) return QV_ERR_BAD_ATTRIBUTE;
    switch (code) {
    case 6: std::memcpy(&e->nodeCount, value, sizeof(uint32_t)); return QV_OK;
    case 7: std::memcpy(&e->nodeIndex, value, sizeof(uint32_t)); return QV_OK;
    case 13: e->resultHandle = value; return QV_OK;
    case 14: e->model = static_cast<QVADDModelDesc *>(value); return QV_OK;
    default: return QV_ERR_BAD_ATTRIBUTE;
    }
}

QVStatus qvaddInstanceGetAttr(QVADDInstance *instance, int32_t code, void *buffer, int64_t *size) {
    QVADDEngine *e = engineOf(instance);
    if (!e) return QVADD_STATUS_NO_ENGINE;
    const bool sizeQuery = size && *size == 0 && !buffer;
    if (!buffer && !sizeQuery) return QV_ERR_BAD_ATTRIBUTE;

    // The value, copied from here.
    union {
        void *pointer;
        double number;
        int32_t i32;
    } value;
    std::memset(&value, 0, sizeof value);
    int64_t length = 8;
    switch (code) {
    case 0: value.pointer = e->channel; break;
    case 1:
        value.i32 = e->status;
        length = 4;
        break;
    case 15: value.pointer = e->outputStores; break;
    case 16: value.pointer = e->termCols; break;
    case 17: value.pointer = e->designStores; break;
    case 18: value.number = workerLimit(e, false); break;
    case 19: value.number = workerLimit(e, true); break;
    case 20: value.number = e->timeBasis; break;
    case 21:
        value.pointer = edfPairs(e);
        if (!value.pointer) return QVADD_MSG_OUT_OF_MEMORY;
        break;
    default: length = 0; break;
    }

    if (sizeQuery) {
        *size = length;
        return QV_OK;
    }
    if (length == 0) return QV_ERR_BAD_ATTRIBUTE;
    if (size && length > *size) {
        *size = length;
        return QV_ERR_BUFFER_SMALL;
    }
    std::memcpy(buffer, &value, static_cast<size_t>(length));
    return QV_OK;
}

QVStatus qvaddInstanceTimer(QVADDInstance *instance) {
    QVADDEngine *e = engineOf(instance);
    if (!e) return QVADD_STATUS_NO_ENGINE;
    const double start = qvaddClockSeconds(e->clock);
    const double end = qvaddClockSeconds(e->clock);
    e->timeTimer += end - start;
    return QV_OK;
}

QVStatus qvaddPrepareResults(QVADDInstance *instance) {
    QVADDEngine *e = engineOf(instance);
    if (!e) return QVADD_STATUS_NO_ENGINE;
    // 1. The workers' design-row stores, in worker order (instance pool).
    if (e->mode == QVADD_MODE_LOCAL || e->mode == QVADD_MODE_DATA_NODE) {
        qvaddPoolRelease(e->pool, e->designStores);
        const int32_t n = e->workers ? e->threadCount : 0;
        if (n > 0) {
            e->designStores = qvaddPoolArray<QVRowStore *>(e->pool, n);
            if (!e->designStores) return QVADD_MSG_OUT_OF_MEMORY;
            for (int32_t i = 0; i < n; ++i) e->designStores[i] = e->workers[i].designStore;
        }
    }
    // 2. One column count per term (work pool): it is written per term, so it is sized so.
    qvaddPoolRelease(e->workPool, e->termCols);
    const int32_t terms = termRecords(e);
    if (terms > 0) {
        e->termCols = qvaddPoolArray<int32_t>(e->workPool, terms);
        if (!e->termCols) return QVADD_MSG_OUT_OF_MEMORY;
        for (int32_t i = 0; i < terms; ++i) e->termCols[i] = termColumns(e, i);
    }
    return QV_OK;
}

QVStatus qvaddInstanceScore(QVADDInstance *instance, void *request) {
    QVADDEngine *e = engineOf(instance);
    if (!e) return QVADD_STATUS_NO_ENGINE;
    const auto *r = static_cast<const QVADDScoreRequest *>(request);
    // Refused before anything is stored: a request the pass would write past.
    if (!r || (r->count > 0 && !r->items) || !qvaddScoreRequestFits(e, r->items, r->count, r->kept))
        return QV_ERR_BAD_ATTRIBUTE;

    const double start = qvaddClockSeconds(e->clock);
    e->scoreAlpha = r->alpha;
    e->scoreCount = r->count;
    e->scoreKept = r->kept;
    qvaddPoolRelease(e->pool, e->scoreItems);
    if (r->count > 0) {
        e->scoreItems = qvaddPoolArray<QVADDScoreItem>(e->pool, r->count);
        if (!e->scoreItems) return QVADD_MSG_OUT_OF_MEMORY;
        for (uint32_t i = 0; i < r->count; ++i) {
            e->scoreItems[i].code = r->items[i].code;
            e->scoreItems[i].term = r->items[i].term;
        }
    }

    const double taskStart = qvaddClockSeconds(e->clock);
    const QVStatus status = qvaddStartTask(e, QVADD_TASK_SCORE);
    e->timePasses += qvaddClockSeconds(e->clock) - taskStart;
    e->timeScore += qvaddClockSeconds(e->clock) - start;
    return status;
}
