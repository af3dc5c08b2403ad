// Engine instances: creation (pool, handle, function table, callbacks block, engine
// context, workers, journals, sibling extensions, notifier, trace logger, random stream,
// family callbacks), reset for a new model, and destruction.
#include <atomic>
#include <climits>
#include <cstring>

#include "qvadd_engine.h"
#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvadd_setup.h"
#include "qvmat_packed.h"
#include "qvnr.h"
#include "qvoptimizer.h"

namespace {

constexpr char kPoolName[] = "WORKPOOL";
constexpr char kInstanceJournalName[] = "qvaddJnl";
constexpr char kThreadName[] = "qvaddThread";
constexpr uint32_t kInstancePoolFlags = 0x80000001u;
constexpr uint64_t kJournalCapacity = 0xFA000;
constexpr uint64_t kJournalFlags = 1;
constexpr uint64_t kJournalPrefixFlags = 0x100001;
constexpr uint64_t kThreadFlags = 0x80000000u;
constexpr char16_t kCpuCountName[] = u"host.cpucount";
constexpr char16_t kLoggerName[] = u"App.qv.qvstat.qvadd";

// Gives the length of a literal in char16_t units without its terminator, the form in which the
// host calls here take names: u"host.cpucount" is an array of 14 units and yields 13.
template <size_t N> constexpr int64_t units(const char16_t (&)[N]) {
    return static_cast<int64_t>(N - 1);
}

// Shared by all instances of the process, and atomic because one thread may swap it while another
// creates an instance. It never holds null, since qvaddSetStreamOpener replaces null with
// qvnrstreamopen; creation can therefore call the loaded value without a test.
std::atomic<QVADDStreamOpenFn> g_streamOpen{qvnrstreamopen};

// Without a target, or with one that cannot issue messages, nothing is sent, and the caller learns
// of the failure only from the null result of qvaddInstanceCreate.
void issueCreateFailed(QVJournal *target) {
    if (target && target->qvMessageIssue)
        qvaddMessageSend(target, QV_SEV_ERROR, QVADD_MSG_CREATE_FAILED);
}

// Returns null when the host has no event slot, the same result as a failed creation, so
// makeWorkers needs one test per event.
QVEvent *makeEvent(QVHost *host) {
    if (!host->qvEventCreate) return nullptr;
    QVEventDesc desc;
    std::memset(&desc, 0, sizeof desc);
    return host->qvEventCreate(host, &desc, 0, 0);
}

// The parent travels inside the descriptor while the target is an argument of its own, and the
// target may be null. A host without the slot gives null, which the caller treats like a failed
// creation.
QVJournal *makeJournal(QVHost *host, uint64_t flags, void *parent, QVJournal *target,
                       const char *name) {
    if (!host->qvJournalCreate) return nullptr;
    QVJournalDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.capacity = kJournalCapacity;
    desc.flags = flags;
    desc.parent = parent;
    return host->qvJournalCreate(host, &desc, target, name);
}

// The length is in char16_t units and must match the name exactly, without the terminator. A host
// that cannot load extensions looks the same to the caller as a load that failed.
QVExtension *loadSibling(QVHost *host, const char16_t *name, int64_t length, QVJournal *target) {
    return host->qvExtensionLoad ? host->qvExtensionLoad(host, name, length, target) : nullptr;
}

// Accepts null because destruction also runs on an engine whose creation stopped before all
// siblings were loaded.
void unload(QVExtension *ext) {
    if (ext && ext->qvExtensionUnload) ext->qvExtensionUnload(ext);
}

// Thread count: the options' count, else "host.cpucount" read as an 8-byte integer, else 1.
// A setting below 1 still gives one worker: an engine without workers would report every
// task as done without running it.
void chooseThreads(QVHost *host, QVADDEngine *e) {
    e->threadCount = e->threads;
    if (e->threadCount >= 1) return;
    // Starting at 1 means that a host which reports success without writing a value still leads to
    // one worker.
    int64_t value = 1;
    int64_t bytes = sizeof value;
    const QVStatus s = host->qvNameValueGet
                           ? host->qvNameValueGet(host, kCpuCountName, units(kCpuCountName),
                                                  QV_NV_INT64, &value, &bytes)
                           : QV_ERR_BAD_ATTRIBUTE;
    if (s == QV_OK || s == QV_STATUS_ACCEPTED) {
        // The clamp comes before the narrowing: 5000000000 becomes 2147483647, where a plain cast
        // to 32 bits would give 705032704. cpuCount keeps the clamped value even when it is 0 or
        // negative, while threadCount is raised to at least 1, so a reported 0 is stored as
        // cpuCount 0 and threadCount 1.
        const int64_t clamped = value > INT32_MAX   ? INT32_MAX
                                : value < INT32_MIN ? INT32_MIN
                                                    : value;
        e->cpuCount = static_cast<int32_t>(clamped);
        e->threadCount = clamped < 1 ? 1 : static_cast<int32_t>(clamped);
    } else {
        e->cpuCount = 1;
        e->threadCount = 1;
    }
}

// Makes the workers: four events, journal, thread and its start, per worker in order.
bool makeWorkers(QVHost *host, QVADDEngine *e) {
    const int32_t n = e->threadCount;
    // The records are zeroed, so after a false return every handle not yet made is null. The
    // workers made so far stay in place for the caller, whose failure path reaches
    // qvaddWorkersStop through qvaddInstanceDestroy because threadCount is already set.
    e->workers = static_cast<QVADDWorker *>(
        qvaddPoolZero(e->pool, sizeof(QVADDWorker) * static_cast<uint64_t>(n)));
    if (!e->workers) return false;
    e->doneEvents = static_cast<QVEvent **>(
        qvaddPoolZero(e->pool, sizeof(QVEvent *) * static_cast<uint64_t>(n)));
    if (!e->doneEvents) return false;
    for (int32_t i = 0; i < n; ++i) {
        QVADDWorker *w = &e->workers[i];
        w->index = i;
        w->engine = e;
        w->busy = 1;
        // A missing event would only surface as a failed post in the middle of a task.
        if (!(w->doneEvent = makeEvent(host))) return false;
        if (!(w->goEvent = makeEvent(host))) return false;
        if (!(w->endEvent = makeEvent(host))) return false;
        if (!(w->startEvent = makeEvent(host))) return false;
        if (!w->journal && qvaddJournalCreateWorker(w) != QV_OK) return false;
        // The array repeats the handle kept in the worker record, so that the done events of all
        // workers lie side by side; it is the same event, not a second one to destroy.
        e->doneEvents[i] = w->doneEvent;
        if (!host->qvThreadCreate) return false;
        QVThreadDesc desc;
        std::memset(&desc, 0, sizeof desc);
        desc.start = qvaddWorkerMain;
        // The thread receives a pointer into the instance pool. The pool must therefore outlive
        // the thread, which is why destruction stops the workers long before it destroys that
        // pool.
        desc.argument = w;
        desc.startEvent = w->startEvent;
        desc.endEvent = w->endEvent;
        desc.flags = kThreadFlags;
        // The index, engine, events and journal of the worker are filled in before this call, so
        // the thread finds them complete whenever the host lets it run.
        w->thread = host->qvThreadCreate(host, &desc, 0, kThreadName);
        if (!w->thread) return false;
        if (!w->startEvent->qvEventPost || w->startEvent->qvEventPost(w->startEvent, 0) != QV_OK)
            return false;
        // Set only once the start event has been posted; a worker whose post failed keeps started
        // at 0.
        w->started = 1;
        w->stopped = 0;
    }
    return true;
}

} // namespace

// Returns the previous opener so that a caller can put it back later, and null selects
// qvnrstreamopen again. Instances that already exist are unaffected, because the opener is called
// only during creation.
QVADDStreamOpenFn qvaddSetStreamOpener(QVADDStreamOpenFn opener) {
    return g_streamOpen.exchange(opener ? opener : qvnrstreamopen);
}

// On success the caller owns the instance and gives it back through qvaddInstanceDestroy. Test the
// returned pointer, not the status: status is optional, and a missing clock or channel, for
// example, returns null with status 0.
QVADDInstance *qvaddInstanceCreate(QVADDExtension *, const QVADDOptions *options, QVJournal *target,
                                   QVStatus *status) {
    if (status) *status = 0;
    QVHost *host = qvaddHost();
    if (!options || !host || !host->qvPoolCreate) {
        issueCreateFailed(target);
        return nullptr;
    }

    // The instance pool and the four records in it.
    QVPoolDesc poolDesc;
    std::memset(&poolDesc, 0, sizeof poolDesc);
    poolDesc.flags = kInstancePoolFlags;
    QVPool *pool = host->qvPoolCreate(host, &poolDesc, nullptr, kPoolName);
    auto *instance = static_cast<QVADDInstance *>(qvaddPoolZero(pool, sizeof(QVADDInstance)));
    auto *callbacks =
        instance
            ? static_cast<QVADDHostCallbacks *>(qvaddPoolZero(pool, sizeof(QVADDHostCallbacks)))
            : nullptr;
    auto *table =
        callbacks
            ? static_cast<QVADDInstanceTable *>(qvaddPoolZero(pool, sizeof(QVADDInstanceTable)))
            : nullptr;
    auto *e =
        table ? static_cast<QVADDEngine *>(qvaddPoolZero(pool, sizeof(QVADDEngine))) : nullptr;
    // Each allocation above is tried only if the one before it succeeded, so this single test
    // covers all four records. The destroy sequence cannot be used yet, because it finds
    // everything through instance->engine, which is still unset; the pool is released directly
    // instead.
    if (!e) {
        issueCreateFailed(target);
        if (pool && pool->qvPoolDestroy) pool->qvPoolDestroy(pool);
        if (status) *status = QVADD_MSG_OUT_OF_MEMORY;
        return nullptr;
    }

    // From here every failure releases through the destroy sequence.
    QVStatus failStatus = 0;
    // Destruction clears the pointer it is given, hence the copy. It also frees the pool that
    // holds the instance and the engine, so each caller must return at once. failStatus is
    // captured by reference, so a value assigned just before the call reaches the caller's status.
    auto fail = [&]() -> QVADDInstance * {
        issueCreateFailed(target);
        QVADDInstance *doomed = instance;
        qvaddInstanceDestroy(&doomed);
        if (status) *status = failStatus;
        return nullptr;
    };

    // Function table; the distributed modes need the host's node channel.
    const bool distributed =
        options->mode == QVADD_MODE_COORDINATOR || options->mode == QVADD_MODE_DATA_NODE;
    // These links come before the first possible fail(): qvaddInstanceDestroy starts from
    // instance->engine and takes the pool from e->pool, and without them it would return or finish
    // without releasing the pool.
    instance->engine = e;
    instance->table = table;
    instance->callbacks = callbacks;
    e->pool = pool;
    e->instance = instance;
    // The runner knows the tasks only through the table installed here.
    e->taskTable = qvaddDefaultTaskTable();
    if (distributed && !options->channel) return fail();
    qvaddFillInstanceTable(table, distributed);

    // The options copy.
    static_assert(sizeof(QVADDOptions) == QVADD_ENGINE_OPTIONS_BYTES);
    // Everything below that reads an option from the engine, such as the thread count, depends on
    // this copy having been made. It is shallow: pointers in the options still refer to the
    // caller's objects.
    std::memcpy(qvaddEngineOptions(e), options, sizeof(QVADDOptions));
    e->msgPrefix = options->prefixMessages;
    // The negated comparison also catches NaN, for which every ordering test is false. A gamma of
    // 0.5 becomes 1.0, while 1.4 is kept.
    if (qvIsMissing(e->gamma) || !(e->gamma >= 1.0)) e->gamma = 1.0;

    // 5, 6. The clock, loaded before the instance journal exists: its failure message can
    // only go to the caller's target.
    e->clock = reinterpret_cast<QVClockExtension *>(loadSibling(host, u"qvclock", 7, target));
    if (!e->clock) {
        issueCreateFailed(target);
        if (e->status < QV_SEV_ERROR) e->status = QV_SEV_ERROR;
        return fail();
    }
    e->timeStart = qvaddClockSeconds(e->clock);

    // 7, 8. Workers.
    chooseThreads(host, e);
    if (!makeWorkers(host, e)) return fail();

    // The instance journal.
    instance->journal = makeJournal(host, e->msgPrefix ? kJournalPrefixFlags : kJournalFlags,
                                    e->hostContext, target, kInstanceJournalName);
    if (!instance->journal) return fail();

    // The other siblings; their messages go to the caller's target or the instance journal.
    QVJournal *siblingTarget = target ? target : instance->journal;
    // field is the address of the engine member, so the loop stores each handle where destruction
    // looks for it. If the third load fails, the first two are already in the engine and get
    // unloaded.
    struct Sibling {
        const char16_t *name;
        int64_t length;
        QVExtension **field;
    };
    const Sibling siblings[] = {
        {u"qvreport", 8, reinterpret_cast<QVExtension **>(&e->reportExt)},
        {u"qvoptimizer", 11, reinterpret_cast<QVExtension **>(&e->optimizerExt)},
        {u"qvreader", 8, &e->readerExt},
        {u"qvkeyed", 7, &e->keyedExt},
    };
    for (const Sibling &s : siblings) {
        *s.field = loadSibling(host, s.name, s.length, siblingTarget);
        if (!*s.field) {
            issueCreateFailed(siblingTarget);
            if (e->status < QV_SEV_ERROR) e->status = QV_SEV_ERROR;
            return fail();
        }
    }

    // Notifier.
    if (!host->qvNotifierCreate) return fail();
    QVNotifierDesc notifierDesc;
    std::memset(&notifierDesc, 0, sizeof notifierDesc);
    e->notifier = host->qvNotifierCreate(host, &notifierDesc, target, 0);
    if (!e->notifier) return fail();

    // Trace logger.
    QVLogService *logs = host->logService;
    e->logger = logs && logs->qvLoggerGet ? logs->qvLoggerGet(logs, kLoggerName, units(kLoggerName))
                                          : nullptr;
    if (!e->logger) return fail();

    // Random stream (the data nodes draw nothing).
    if (e->mode == QVADD_MODE_LOCAL || e->mode == QVADD_MODE_COORDINATOR) {
        // A seed of 0 or below leaves dseed untouched; the seed the stream ends up with is read
        // back into seedUsed after opening.
        if (e->seed > 0) e->stream.dseed = static_cast<double>(e->seed);
        // Any nonzero result is reported as out of memory; it is the only failure after the engine
        // record exists that gives the caller a nonzero status.
        if (g_streamOpen.load()(&e->stream) != 0) {
            failStatus = QVADD_MSG_OUT_OF_MEMORY;
            return fail();
        }
        // Keeps the low 32 bits only: a stream seed of 4294967301 is recorded as 5.
        e->seedUsed = static_cast<uint32_t>(e->stream.seed & 0xFFFFFFFFu);
    }

    // 14, 15.
    qvaddSetFamilyCallbacks(e);
    // Covers the steps after the clock was loaded, workers and siblings included: a start at 10.0
    // and a reading of 10.25 give 0.25.
    e->timeCreate = qvaddClockSeconds(e->clock) - e->timeStart;
    return instance;
}

// Drops what belongs to one model and keeps the siblings, notifier, journal and options for the
// next. The workers are stopped before the work pool goes, so that no task is left using its
// blocks. A null instance counts as success.
QVStatus qvaddInstanceReset(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QV_OK;
    if (e->tableFactory && e->tableFactory->qvTableFactoryReset)
        e->tableFactory->qvTableFactoryReset(e->tableFactory);
    for (QVOptimizer *opt : e->optimizers)
        if (opt && opt->ops && opt->ops->qvOptimizerReset) opt->ops->qvOptimizerReset(opt);
    if (e->threadCount != 0) qvaddWorkersStop(e, 0);
    qvaddReleaseWorkPool(e);
    return QV_OK;
}

// Used by reset and at the start of each model set-up, and harmless when repeated, since
// everything released is set to null. A new engine field that points into the work pool has to be
// cleared here too, or it would dangle after the next model.
void qvaddReleaseWorkPool(QVADDEngine *e) {
    if (!e) return;
    // The inner fit's sweep object works on penHess and pivotFlags of the work pool.
    if (e->sweepA) matSweepDestroy(e->sweepA);
    e->sweepA = nullptr;
    if (e->workPool && e->workPool->qvPoolDestroy) e->workPool->qvPoolDestroy(e->workPool);
    e->workPool = nullptr;
    // Every engine pointer into the work pool, and the counts that size them: the next
    // set-up and run allocate them anew instead of freeing blocks of a destroyed pool.
    e->scratch = nullptr;
    // Cleared together with its pointer, since a capacity above zero would describe a block that
    // no longer exists.
    e->scratchCap = 0;
    // This array and rowOffsets hold nCovariates entries; that count is not cleared here but in
    // qvaddModelSetup, before the covariates are counted again.
    e->covMeans = nullptr;
    e->rowOffsets = nullptr;
    e->effects = nullptr;
    e->effectCount = 0;
    e->effectCount2 = 0;
    e->termCopy = nullptr;
    e->dataKnotPairs = nullptr;
    // groupDataKnotTerms counts upwards from the value it finds, so this zero is required: after a
    // model with 2 such terms, one with 3 would otherwise count 5.
    e->dataKnotTermCount = 0;
    e->dimCounts = nullptr;
    e->termCols = nullptr;
    e->colMask = nullptr;
    e->coefficients = nullptr;
    e->estimates = nullptr;
    e->effectKept = nullptr;
    e->colMap = nullptr;
    e->startSwept = nullptr;
    e->parmScale = nullptr;
    e->parmScaled = 0;
    e->reducedPenalties = nullptr;
    e->penaltyBlock = nullptr;
    e->gradOut = nullptr;
    e->hessOut = nullptr;
    e->pearsonGrad = nullptr;
    e->pearsonHess = nullptr;
    e->familyGradOut = nullptr;
    e->familyHessOut = nullptr;
    e->coefLower = nullptr;
    e->coefUpper = nullptr;
    e->penHess = nullptr;
    e->pivotFlags = nullptr;
    e->rho = nullptr;
    e->rhoLower = nullptr;
    e->rhoUpper = nullptr;
    e->rhoEvaluated = nullptr;
    e->rhoShift = nullptr;
    e->critShift = 0.0;
    e->devianceBase = 0.0;
    e->smoothAtBound = 0;
    e->familyAtBound = 0;
    e->innerKept = nullptr;
    e->innerEvals = nullptr;
    e->innerStart = nullptr;
    e->rhoCount = 0;
    e->rhoPacked = 0;
    e->work = nullptr;
    e->workSize = 0;
    e->critGradOut = nullptr;
    e->critHessOut = nullptr;
    e->familyPoint = nullptr;
    e->familyLower = nullptr;
    e->familyUpper = nullptr;
    e->optGradient = nullptr;
    e->smoothParms = nullptr;
    e->smoothGradient = nullptr;
}

// Also serves as the clean-up of a half-built instance, so each release tests its object first.
// The caller's pointer is cleared, which makes a second call through it do nothing.
QVStatus qvaddInstanceDestroy(QVADDInstance **pointer) {
    if (!pointer || !*pointer) return QV_OK;
    QVADDInstance *instance = *pointer;
    QVADDEngine *e = instance->engine;
    if (!e) return QV_OK;

    // 1, 2. Table factory and optimizers.
    if (e->tableFactory && e->tableFactory->qvTableFactoryDestroy)
        e->tableFactory->qvTableFactoryDestroy(&e->tableFactory);
    e->tableFactory = nullptr;
    // The loop variable is a reference to the array element, so both the destroy call and the null
    // act on the engine's own pointer. The optimizers go while their extension is still loaded.
    for (QVOptimizer *&opt : e->optimizers) {
        if (opt && opt->ops && opt->ops->qvOptimizerDestroy) opt->ops->qvOptimizerDestroy(&opt);
        opt = nullptr;
    }

    // Workers: threads stopped and destroyed, events destroyed.
    if (e->threadCount != 0) qvaddWorkersStop(e, 1);

    // Siblings.
    unload(reinterpret_cast<QVExtension *>(e->reportExt));
    unload(reinterpret_cast<QVExtension *>(e->optimizerExt));
    unload(e->keyedExt);
    unload(reinterpret_cast<QVExtension *>(e->clock));
    unload(e->readerExt);
    e->reportExt = nullptr;
    e->optimizerExt = nullptr;
    e->keyedExt = nullptr;
    e->clock = nullptr;
    e->readerExt = nullptr;

    // Notifier, sweeps, instance journal, work pool, and last the instance pool, which
    // holds the instance, the table, the callbacks block and the engine.
    if (e->notifier && e->notifier->qvNotifierDestroy) e->notifier->qvNotifierDestroy(e->notifier);
    e->notifier = nullptr;
    // sweepA works on memory of the work pool, so it must go before that pool does; it is already
    // null here if qvaddReleaseWorkPool ran earlier.
    if (e->sweepA) matSweepDestroy(e->sweepA);
    if (e->sweepB) matSweepDestroy(e->sweepB);
    e->sweepA = e->sweepB = nullptr;
    if (instance->journal && instance->journal->qvJournalDestroy)
        instance->journal->qvJournalDestroy(instance->journal);
    instance->journal = nullptr;
    if (e->workPool && e->workPool->qvPoolDestroy) e->workPool->qvPoolDestroy(e->workPool);
    e->workPool = nullptr;
    // The engine lies inside this pool, so the handle is copied to a local first. After the
    // destroy call neither the instance nor the engine may be touched.
    QVPool *pool = e->pool;
    *pointer = nullptr;
    if (pool && pool->qvPoolDestroy) pool->qvPoolDestroy(pool);
    return QV_OK;
}
