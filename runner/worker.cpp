// Worker threads: the thread's main loop, the interrupt of a running task body, the
// notifier signal, the making of a worker's pools and the stopping of the workers.
//
// The calling thread and a worker synchronise only through the worker's four events: the
// runner posts 0 (run) or -1 (stop) to go, the worker posts each task's status to done.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "qvadd_engine.h"
#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvreader.h"

namespace {

constexpr char kPoolName[] = "WORKPOOL";
constexpr char kJournalName[] = "threadJnl";
constexpr uint64_t kJournalCapacity = 0xFA000;
constexpr int kStopPostAttempts = 100;
// A fit runs its passes back to back, a few microseconds apart, or with long computations
// between them. A worker polls its go event for about twice the gap that came before its
// last go, within set bounds (qvaddSetGoPoll; by default 5-20 us), before it blocks in the
// host's wait. After 2 us of plain spinning the poll yields between its looks, so that a
// thread without a processor (with more threads than processors, the calling thread or
// another worker) runs within microseconds; and a yield that comes back late (another
// process ran in between) ends the poll and turns it off for a number of tasks, doubled at
// every late yield and worn down by one at every poll that ends well, since a poll that
// yields may wait a whole time slice for its turn, while a sleeping worker is woken at the
// post. Measured (8 cores, load 8-11): empty rounds of 7-8 workers 20-35 us with this poll,
// 50-310 us with the host's wait alone; without the yields (load 28-41) a 10-200 us poll kept
// the calling thread and the other workers off the processors (210-770 us against 90-380).
std::atomic<int64_t> g_goPollMostNs{20000};
std::atomic<int64_t> g_goPollLeastNs{5000};
std::atomic<uint8_t> g_goPollYields{0};

// `stopped` is written by the worker thread when its loop ends and read by the calling
// thread when it stops the workers.
void setStopped(QVADDWorker *w, uint8_t value) {
    __atomic_store_n(&w->stopped, value, __ATOMIC_RELEASE);
}
uint8_t isStopped(const QVADDWorker *w) { return __atomic_load_n(&w->stopped, __ATOMIC_ACQUIRE); }

QVStatus post(QVEvent *event, uint64_t value) {
    if (!event || !event->qvEventPost) return QVADD_STATUS_RESOURCE;
    return event->qvEventPost(event, value);
}

void resetEvent(QVEvent *event) {
    if (event && event->qvEventReset) event->qvEventReset(event);
}

// A task's report: the runner waits for it without a time limit, so a refused post is tried
// again rather than lost.
void report(QVEvent *event, uint64_t value) {
    for (int attempt = 0; attempt < kStopPostAttempts; ++attempt)
        if (post(event, value) == QV_OK) return;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A spinning poll yields between its looks after this long, so that a thread that is ready
// to run on this processor (with more threads than processors, the calling thread or
// another worker) runs within microseconds; a yield that comes back this late shows that
// others want the processor, and the poll ends (a sleeping worker is woken at the post,
// while one that yields may wait a whole time slice for its turn).
constexpr int64_t kPollAloneNs = 2000;
constexpr int64_t kPollYieldLateNs = 20000;
// The most tasks a late yield turns the poll off for.
constexpr int32_t kPollOffMost = 1024;

// Takes the go event's value if a post comes within `budgetNs`; false when none came (with
// *lost set when a yield came back late). A yielding poll gives the processor to any other
// runnable thread between all its looks.
bool pollGo(QVEvent *go, uint32_t *value, int64_t budgetNs, bool yields, bool *lost) {
    *lost = false;
    if (!go || !go->qvEventTake) return false;
    if (go->qvEventTake(go, value)) return true;
    if (budgetNs <= 0) return false;
    const int64_t start = nowNs();
    const int64_t end = start + budgetNs;
    for (uint32_t n = 1;; ++n) {
        if (yields)
            sched_yield();
        else
            cpuRelax();
        if (go->qvEventTake(go, value)) return true;
        if (!yields && (n & 31u) != 0) continue;
        const int64_t now = nowNs();
        if (now >= end) return false;
        if (yields || now - start < kPollAloneNs) continue;
        sched_yield();
        if (go->qvEventTake(go, value)) return true;
        if (nowNs() - now >= kPollYieldLateNs) {
            *lost = true;
            return false;
        }
    }
}

// Waits on the calling thread, without a time limit, until the event holds a value.
void waitOne(QVEvent *event) {
    int32_t index = 0;
    qvaddThreadWait(nullptr, 1, &event, &index, 1, -1);
}

void destroyEvent(QVEvent *&event) {
    if (event && event->qvEventDestroy) event->qvEventDestroy(event);
    event = nullptr;
}

void destroyPool(QVPool *&pool) {
    if (pool && pool->qvPoolDestroy) pool->qvPoolDestroy(pool);
    pool = nullptr;
}

QVPool *makePool() {
    QVHost *host = qvaddHost();
    if (!host || !host->qvPoolCreate) return nullptr;
    QVPoolDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.flags = QV_ALLOC_ZERO;
    return host->qvPoolCreate(host, &desc, nullptr, kPoolName);
}

// Clears every pointer the worker keeps into its main pool, so the next pass makes its
// buffers anew.
void forgetMainPool(QVADDWorker *w) {
    w->jumpArea = nullptr;
    w->scratch = nullptr;
    w->scratchCap = 0;
    w->result = nullptr;
    w->rowPtr = nullptr;
    w->designRowPtr = nullptr;
    w->outRow = nullptr;
    w->designRow = nullptr;
    w->pointCounts = nullptr;
    w->plotRow1 = nullptr;
    w->plotRow2 = nullptr;
}

// The worker's pools and row source (with its stores), released.
void releaseOwn(QVADDWorker *w) {
    destroyPool(w->pool);
    forgetMainPool(w);
    destroyPool(w->pointPoolA);
    destroyPool(w->pointPoolB);
    if (w->rowSource) {
        const QVRowSourceTable *table = w->rowSource->table;
        if (table && table->qvRowSourceRelease) table->qvRowSourceRelease(&w->rowSource);
        w->rowSource = nullptr;
    }
    w->designStore = nullptr;
}

// Runs the body of the worker's code under the armed jump point: an interrupt unwinds the
// body back to here and the task's status is 7.
QVStatus runBody(QVADDWorker *w) {
    const QVADDTaskEntry *entry = qvaddTaskEntry(w->engine, w->code);
    QVADDTaskBodyFn body = entry ? entry->body : nullptr;
    if (!body) return QV_OK;
    try {
        return body(w);
    } catch (const QVJumpException &) {
        (void)qvaddAbortStatus();
        return QVADD_STATUS_INTERRUPTED;
    } catch (...) {
        // Nothing may leave the worker's loop: the runner waits for this task's report.
        return QVADD_STATUS_RESOURCE;
    }
}

} // namespace

QVStatus qvaddJournalCreateWorker(QVADDWorker *w) {
    QVHost *host = qvaddHost();
    if (!host || !host->qvJournalCreate || !w->engine) return QVADD_STATUS_RESOURCE;
    QVJournalDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.capacity = kJournalCapacity;
    desc.flags = 1;
    desc.parent = w->engine->hostContext;
    w->journal = host->qvJournalCreate(host, &desc, nullptr, kJournalName);
    return w->journal ? QV_OK : QVADD_STATUS_RESOURCE;
}

void qvaddWorkerDropPoints(QVADDWorker *w) {
    if (!w) return;
    destroyPool(w->pointPoolA);
    destroyPool(w->pointPoolB);
    // The point trees, lists and counts lived in those pools.
    if (w->result) {
        w->result->pointTrees = nullptr;
        w->result->pointLists = nullptr;
        w->result->pointSamples = nullptr;
    }
    w->pointCounts = nullptr;
}

QVStatus qvaddWorkerEnsurePools(QVADDWorker *w) {
    if (!w) return QVADD_STATUS_RESOURCE;
    if (!w->pool && !(w->pool = makePool())) return QVADD_STATUS_RESOURCE;
    if (!w->jumpArea) {
        w->jumpArea = w->pool->qvPoolAlloc
                          ? w->pool->qvPoolAlloc(w->pool, QVADD_JUMP_AREA_BYTES, QV_ALLOC_ZERO)
                          : nullptr;
        if (!w->jumpArea) return QVADD_STATUS_RESOURCE;
    }
    if (!w->pointPoolA && !(w->pointPoolA = makePool())) return QVADD_STATUS_RESOURCE;
    if (!w->pointPoolB && !(w->pointPoolB = makePool())) return QVADD_STATUS_RESOURCE;
    // A reset releases the journals with the pools: make it again here, or the messages of
    // the next task would have nowhere to go.
    if (!w->journal && qvaddJournalCreateWorker(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    return QV_OK;
}

QVStatus qvaddWorkerMain(void *argument) {
    auto *w = static_cast<QVADDWorker *>(argument);
    if (!w) return QVADD_STATUS_RESOURCE;
    QVHost *host = qvaddHost();
    QVThread *self = host && host->qvThreadCurrent ? host->qvThreadCurrent(host) : nullptr;
    if (!w->interruptReg && self && self->qvThreadRegister)
        w->interruptReg = self->qvThreadRegister(self, qvaddWorkerInterrupt, w, 0);

    QVStatus last = QV_OK;
    int64_t pollNs = 0;
    int64_t reported = nowNs();
    int32_t pollOff = 0;     // tasks still to come without a poll
    int32_t pollOffNext = 0; // how many a late yield turns it off for
    for (;;) {
        const int64_t mostNs = g_goPollMostNs.load(std::memory_order_relaxed);
        const int64_t leastNs = std::min(mostNs, g_goPollLeastNs.load(std::memory_order_relaxed));
        pollNs = std::max(leastNs, std::min(mostNs, pollNs));
        uint32_t value = 0;
        bool lost = false;
        const int64_t budgetNs = pollOff > 0 ? 0 : pollNs;
        if (pollOff > 0) --pollOff;
        const bool polled = pollGo(w->goEvent, &value, budgetNs,
                                   g_goPollYields.load(std::memory_order_relaxed) != 0, &lost);
        if (lost) {
            pollOffNext = std::min(kPollOffMost, std::max(1, 2 * pollOffNext));
            pollOff = pollOffNext;
            reported = 0; // the gap counts as long: the next poll is the shortest
        } else if (polled && budgetNs > 0 && pollOffNext > 0) {
            --pollOffNext;
        }
        if (!polled) {
            int32_t index = 0;
            const QVStatus waited = qvaddThreadWait(self, 1, &w->goEvent, &index, 1, -1);
            if (waited != QV_OK && waited != QV_WAIT_TIMEOUT) {
                // Without a wait this worker cannot take tasks: leave and say why.
                last = waited;
                break;
            }
            if (!w->goEvent || !w->goEvent->qvEventTake ||
                !w->goEvent->qvEventTake(w->goEvent, &value))
                continue; // nothing was posted: wait again
        }
        resetEvent(w->goEvent);
        if (value != 0) {
            // The stop: the worker gives back its own memory (its pools and its source's
            // stores, the design store's share among them), beside the other workers, before
            // it reports.
            releaseOwn(w);
            break;
        }
        const int64_t gap = nowNs() - reported;
        pollNs = gap < mostNs ? std::max(leastNs, std::min(mostNs, 2 * gap)) : leastNs;

        // One interrupt fails one task: the mark starts clear for every task.
        w->interrupted = 0;
        last = runBody(w);
        // The body's writes are visible before its report (the post orders them as well;
        // ThreadSanitizer models the post and has no fences).
#if !defined(__SANITIZE_THREAD__)
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
        report(w->doneEvent, last);
        reported = nowNs();
    }

    report(w->doneEvent, last);
    if (w->interruptReg && self && self->qvThreadUnregister)
        self->qvThreadUnregister(self, w->interruptReg);
    if (w->interruptCode) qvaddWorkerRaise(w, QVADD_STATUS_INTERRUPTED);
    w->interruptReg = nullptr;
    setStopped(w, 1);
    return last;
}

QVADDGoPoll qvaddSetGoPoll(QVADDGoPoll poll) {
    QVADDGoPoll previous{g_goPollLeastNs.load(), g_goPollMostNs.load(), g_goPollYields.load()};
    g_goPollLeastNs.store(std::max<int64_t>(0, poll.leastNs));
    g_goPollMostNs.store(std::max<int64_t>(0, poll.mostNs));
    g_goPollYields.store(poll.yields ? 1 : 0);
    return previous;
}

void qvaddWorkerInterrupt(QVThread *thread, void *argument, int64_t code) {
    auto *w = static_cast<QVADDWorker *>(argument);
    if (!w) return;
    w->interrupted = 1;
    w->interruptCode = code;
    if (thread && thread->qvThreadJump && w->jumpArea)
        thread->qvThreadJump(thread, w->jumpArea, code);
}

QVStatus qvaddWorkerRaise(QVADDWorker *w, QVStatus) {
    QVNotifier *n = w && w->engine ? w->engine->notifier : nullptr;
    if (n) {
        if (n->qvNotifierArm) n->qvNotifierArm(n, 1, 1);
        if (n->qvNotifierSignal) n->qvNotifierSignal(n);
    }
    return QVADD_STATUS_INTERRUPTED;
}

QVStatus qvaddWorkersStop(QVADDEngine *engine, uint8_t destroy) {
    if (!engine || !engine->workers || engine->threadCount <= 0) return QV_OK;
    const int32_t n = engine->threadCount;
    if (destroy) {
        // Every worker gets its stop before the first wait, so that they give back their
        // memory side by side.
        std::vector<uint8_t> posted(static_cast<size_t>(n), 0);
        for (int32_t i = 0; i < n; ++i) {
            QVADDWorker *w = &engine->workers[i];
            if (w->thread && w->started && !isStopped(w)) {
                // The join below would wait for ever on a worker that never sees the stop:
                // a refused post is tried again.
                for (int attempt = 0; attempt < kStopPostAttempts && !posted[i]; ++attempt)
                    posted[i] = post(w->goEvent, static_cast<uint64_t>(-1)) == QV_OK;
            }
        }
        for (int32_t i = 0; i < n; ++i) {
            QVADDWorker *w = &engine->workers[i];
            if (posted[i] && w->endEvent) waitOne(w->endEvent);
            resetEvent(w->doneEvent);
            resetEvent(w->goEvent);
            resetEvent(w->startEvent);
            if (w->thread) {
                // Joins; a thread whose start was never posted leaves without running.
                if (w->thread->qvThreadFinish) w->thread->qvThreadFinish(w->thread, 0, 0);
                if (w->endEvent) waitOne(w->endEvent);
                resetEvent(w->endEvent);
                if (w->thread->qvThreadDestroy) w->thread->qvThreadDestroy(w->thread);
                w->thread = nullptr;
            } else {
                resetEvent(w->endEvent);
            }
            setStopped(w, 1);
            w->started = 0;
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        QVADDWorker *w = &engine->workers[i];
        destroyPool(w->pool);
        forgetMainPool(w);
        destroyPool(w->pointPoolA);
        destroyPool(w->pointPoolB);
        if (w->journal) {
            if (w->journal->qvJournalDestroy) w->journal->qvJournalDestroy(w->journal);
            w->journal = nullptr;
        }
        // The source's stores (the design store among them) go with it.
        if (w->rowSource) {
            const QVRowSourceTable *table = w->rowSource->table;
            if (table && table->qvRowSourceRelease) table->qvRowSourceRelease(&w->rowSource);
            w->rowSource = nullptr;
        }
        w->designStore = nullptr;
        if (destroy) {
            destroyEvent(w->doneEvent);
            destroyEvent(w->goEvent);
            destroyEvent(w->endEvent);
            destroyEvent(w->startEvent);
        }
    }
    return QV_OK;
}
