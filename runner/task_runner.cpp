// The task runner: runs one numbered task on the engine's workers (set-up in the
// distributed modes, the per-thread bodies, the fold of the workers' statuses) and then
// the merge step on the calling thread.
#include <thread>

#include "qvadd_engine.h"
#include "qvadd_family.h"
#include "qvadd_host.h"
#include "qvadd_messages.h"
#include "qvadd_instance.h"

namespace {

bool inList(uint32_t code, std::initializer_list<uint32_t> codes) {
    for (uint32_t c : codes)
        if (c == code) return true;
    return false;
}

bool take(QVEvent *event, uint32_t *value) {
    return event && event->qvEventTake && event->qvEventTake(event, value) != 0;
}

void resetEvent(QVEvent *event) {
    if (event && event->qvEventReset) event->qvEventReset(event);
}

// A worker's report: 2 and 7 stand as they are, any other non-zero value is unexpected.
QVStatus foldValue(QVStatus status, uint32_t value) {
    if (value == 0) return status;
    return value == QVADD_STATUS_RESOURCE || value == QVADD_STATUS_INTERRUPTED ? value
                                                                               : QV_ERR_NO_WAIT;
}

// Folds the done events of the first n busy workers into the task's status. When the host
// could not wait, the events are polled until each worker has reported, so that no worker
// is still running its body when the runner returns.
QVStatus collect(QVADDEngine *engine, int32_t n, QVStatus waited) {
    QVStatus status = waited == QV_OK ? QV_OK : QV_ERR_NO_WAIT;
    for (int32_t i = 0; i < n; ++i) {
        QVADDWorker *w = &engine->workers[i];
        uint32_t value = 0;
        bool reported = false;
        for (;;) {
            while (take(w->doneEvent, &value)) {
                resetEvent(w->doneEvent);
                status = foldValue(status, value);
                reported = true;
            }
            if (reported || waited == QV_OK || !w->doneEvent) break;
            std::this_thread::yield();
        }
        if (w->interrupted) status = QVADD_STATUS_INTERRUPTED;
    }
    return status;
}

// A data node whose pass failed before its merge still takes part in the merge's failure
// flag, so that no other process waits for it in an exchange.
QVStatus failedBeforeMerge(QVADDEngine *engine, bool distributed) {
    if (distributed) qvaddMergeTask(engine, QVADD_STATUS_RESOURCE);
    return QVADD_STATUS_RESOURCE;
}

} // namespace

const QVADDTaskEntry *qvaddTaskEntry(const QVADDEngine *engine, uint32_t code) {
    if (code < QVADD_TASK_FIRST || code > QVADD_TASK_LAST) return nullptr;
    if (!engine || !engine->taskTable) return nullptr;
    return &engine->taskTable->entries[code];
}

QVStatus qvaddRunTask(QVADDEngine *engine, uint32_t code) {
    // An engine without its task table cannot run a task: no run may pass for done.
    if (!engine || !engine->taskTable) return QVADD_STATUS_NO_ENGINE;
    QVADDInstance *instance = engine->instance;
    const QVADDTaskEntry *entry = qvaddTaskEntry(engine, code);
    const uint32_t mode = engine->mode;
    const bool distributed = mode == QVADD_MODE_COORDINATOR || mode == QVADD_MODE_DATA_NODE;
    const int32_t n = engine->workers ? engine->threadCount : 0;

    // 1. Set-up. Code 2 is its set-up alone, in every mode.
    if (code == QVADD_TASK_KNOTS) {
        if (n > 0) {
            qvaddWorkerDropPoints(&engine->workers[0]);
        }
        return entry && entry->setup ? entry->setup(instance) : QV_OK;
    }
    if (distributed && entry && entry->setup) {
        const QVStatus s = entry->setup(instance);
        if (s != QV_OK) return s;
    }

    // 2. Mode switch. The coordinator holds no rows: it computes a few codes itself and
    // otherwise goes to the merge, which receives the data nodes' sums.
    if (mode == QVADD_MODE_COORDINATOR) {
        if (n > 0) engine->workers[0].code = code;
        if (!inList(code, {QVADD_TASK_VECTOR_OP, QVADD_TASK_PLOT1, QVADD_TASK_PLOT2,
                           QVADD_TASK_PVALUE_GRID, QVADD_TASK_KNOT_GRID})) {
            if (!entry || inList(code, {QVADD_TASK_CONSTRAIN, QVADD_TASK_SCORE,
                                        QVADD_TASK_DOT_SPLIT, QVADD_TASK_DOT}))
                return QV_OK;
            return qvaddMergeTask(engine, QV_OK);
        }
    } else if (mode != QVADD_MODE_LOCAL && mode != QVADD_MODE_DATA_NODE) {
        return QV_OK;
    }
    if (n <= 0) return QVADD_STATUS_RESOURCE; // creation always makes at least one worker

    // 3. Every worker takes part; its pools and journal are made where missing.
    QVHost *host = qvaddHost();
    QVThread *self = host && host->qvThreadCurrent ? host->qvThreadCurrent(host) : nullptr;
    for (int32_t i = 0; i < n; ++i) {
        QVADDWorker *w = &engine->workers[i];
        w->busy = 1;
        w->code = code;
        if (qvaddWorkerEnsurePools(w) != QV_OK) return failedBeforeMerge(engine, distributed);
    }
    // A worker whose thread never started cannot run the task.
    for (int32_t i = 0; i < n; ++i)
        if (!engine->workers[i].started || !engine->workers[i].thread)
            return failedBeforeMerge(engine, distributed);

    // The running-pass slots of the family table are shared by every worker: load them
    // here, before any worker runs.
    famLoadTaskSlots(&engine->family, code);

    // 4. Start the workers. When a go post fails, the workers already started still finish
    // and report before the runner returns.
    int32_t posted = 0;
    bool postFailed = false;
    for (int32_t i = 0; i < n; ++i) {
        QVADDWorker *w = &engine->workers[i];
        engine->doneEvents[i] = w->doneEvent;
        if (!w->goEvent || !w->goEvent->qvEventPost ||
            w->goEvent->qvEventPost(w->goEvent, 0) != QV_OK) {
            postFailed = true;
            break;
        }
        ++posted;
    }

    // 5. One wait covers all started workers.
    QVStatus waited = QV_OK;
    if (posted > 0) {
        int32_t index = 0;
        waited = qvaddThreadWait(self, posted, engine->doneEvents, &index, 1, -1);
    }

    // 6. Status of the pass; a later worker's report overwrites an earlier one.
    const QVStatus status = collect(engine, posted, waited);
    if (postFailed) return failedBeforeMerge(engine, distributed);

    // 7. Merge.
    return qvaddMergeTask(engine, status);
}

QVStatus qvaddRunTaskLocal(QVADDInstance *instance, uint32_t code) {
    if (!instance || !instance->engine) return QVADD_STATUS_NO_ENGINE;
    return qvaddRunTask(instance->engine, code);
}

QVStatus qvaddStartTask(QVADDEngine *engine, uint32_t code) {
    if (!engine || !engine->instance) return QVADD_STATUS_NO_ENGINE;
    QVADDInstance *instance = engine->instance;
    // While a coordinator fits, its data nodes learn each task before its set-up: the fit
    // installs the hook that tells them.
    if (engine->taskAnnounce) engine->taskAnnounce(engine, code);
    if (instance->callbacks && instance->callbacks->qvTaskRunner)
        return instance->callbacks->qvTaskRunner(instance, code);
    return qvaddRunTaskLocal(instance, code);
}

QVStatus qvaddStartTimedTask(QVADDEngine *engine, uint32_t code) {
    if (!engine) return QVADD_STATUS_NO_ENGINE;
    const double start = qvaddClockSeconds(engine->clock);
    const QVStatus s = qvaddStartTask(engine, code);
    const double elapsed = qvaddClockSeconds(engine->clock) - start;
    if (!qvIsMissing(elapsed)) engine->timePasses += elapsed;
    return s;
}

QVStatus qvaddMergeTask(QVADDEngine *engine, QVStatus status) {
    if (!engine) return QVADD_STATUS_NO_ENGINE;
    const int32_t n = engine->workers ? engine->threadCount : 0;
    const uint32_t code = n > 0 ? engine->workers[0].code : 0;
    QVStatus merged = QV_OK;

    // 1. The code's merge: those marked always run whatever the status, the others only
    // after a successful pass. Task 29 keeps the workers' output stores.
    if (code == QVADD_TASK_SCORE) {
        if (engine->mode != QVADD_MODE_COORDINATOR && n > 0) {
            QVPool *pool = engine->pool;
            auto *stores = pool && pool->qvPoolAlloc
                               ? static_cast<QVRowStore **>(pool->qvPoolAlloc(
                                     pool, sizeof(QVRowStore *) * n, QV_ALLOC_ZERO))
                               : nullptr;
            if (!stores) {
                merged = QVADD_MSG_OUT_OF_MEMORY;
            } else {
                for (int32_t i = 0; i < n; ++i) stores[i] = engine->workers[i].outStore;
                if (engine->outputStores && pool->qvPoolFree)
                    pool->qvPoolFree(pool, engine->outputStores);
                engine->outputStores = stores;
            }
        }
    } else if (const QVADDTaskEntry *entry = qvaddTaskEntry(engine, code)) {
        if (entry->merge && (entry->mergeAlways || status == QV_OK))
            merged = entry->merge(engine, status);
    }

    // 2. Messages the workers left: the engine's status rises to an error and the messages
    // go to the instance journal.
    QVJournal *instanceJournal = engine->instance ? engine->instance->journal : nullptr;
    for (int32_t i = 0; i < n; ++i) {
        QVJournal *j = engine->workers[i].journal;
        if (!j || !j->qvJournalPending || !j->qvJournalPending(j)) continue;
        if (engine->status < QV_SEV_ERROR) engine->status = QV_SEV_ERROR;
        if (instanceJournal && instanceJournal->qvJournalAppend)
            instanceJournal->qvJournalAppend(instanceJournal, j, 1);
    }

    // The merge's own failure comes before the pass's status.
    return merged != QV_OK ? merged : status;
}
