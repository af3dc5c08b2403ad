// The spline basis construction of a run: records, per-term constants, knots, the radial
// and polynomial matrices, the eigen decomposition, the null-space constraint and penalty,
// the design rows and their centring, and the spline tables, in that order. The steps over
// the data run as tasks on the workers; everything else runs on the calling thread.
//
// In the distributed modes every process runs the tasks in the same order. A data node
// computes nothing of its own between them (knots, eigenpairs, tables, the constraint and
// the centring come from the coordinator through the tasks' set-ups), and the coordinator's
// status after the knots, the eigen step and the constraint step is broadcast so that every
// process ends the construction at the same step.
//
// A local run makes the radial matrices one term at a time in one buffer, each just before
// the eigen route that reads it (the routes keep their order over the terms), so that only
// one term's matrix is ever held; where a table prints E after the eigen step, or a host's
// runner takes the tasks, task 3 makes every term's matrix before the eigen step. The Lanczos
// route reads no matrix of a term of one covariate, so a local run makes none for it there.
#include <atomic>
#include <cstring>

#include "qvadd_host.h"
#include "qvadd_hostdata.h"
#include "qvadd_messages.h"
#include "qvadd_passes.h"
#include "qvadd_radial.h"
#include "qvadd_tables.h"

namespace {

std::atomic<bool> g_allAtOnce{false};

bool distributed(const QVADDEngine *e) {
    return e->mode == QVADD_MODE_COORDINATOR || e->mode == QVADD_MODE_DATA_NODE;
}

// The coordinator's status, as every process sees it (the own status in a local run).
QVStatus agreed(QVADDEngine *e, QVStatus status) {
    if (!distributed(e)) return status;
    int32_t v = static_cast<int32_t>(status);
    qvaddNodeBroadcast(e, &v, 1, QVADD_NODE_INT32);
    return static_cast<QVStatus>(v);
}

QVStatus noMemory(QVADDEngine *e) {
    qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_NO_MEMORY);
    return QVADD_STATUS_RESOURCE;
}

// A task's status, with the memory message for 2.
QVStatus task(QVADDEngine *e, uint32_t code) {
    const QVStatus s = qvaddStartTimedTask(e, code);
    return s == QVADD_STATUS_RESOURCE ? noMemory(e) : s;
}

// Pairs a term keeps: its dimension, all n at full rank.
int64_t keptPairs(const QVADDTerm *t) {
    const int64_t k = qvaddTermDim(t), n = t->basis->nKnots;
    return k < n ? k : n;
}

// Eigen arrays of every term with a basis in one block: k' values, then k' vectors of n.
bool eigenArrays(QVADDEngine *e) {
    int64_t total = 0;
    for (int32_t i = 0; i < e->termCount; ++i) {
        const QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        const int64_t k = keptPairs(t);
        total += k + k * t->basis->nKnots;
    }
    if (total == 0) return true;
    double *block = qvaddPoolArray<double>(e->workPool, total);
    if (!block) return false;
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        const int64_t k = keptPairs(t);
        t->basis->eigenValues = block;
        t->basis->eigenVectors = block + k;
        block += k + k * t->basis->nKnots;
    }
    return true;
}

// Whether the radial matrices are made one term at a time, each just before the eigen route
// that reads it, in one buffer of the largest term's size: in a local run with the engine's
// own task runner (a host's runner sees task 3 once, for every term), unless a table asks for
// E after the eigen step.
bool oneAtATime(QVADDEngine *e, bool anyFlags) {
    if (g_allAtOnce.load() || e->mode != QVADD_MODE_LOCAL) return false;
    const QVADDInstance *instance = e->instance;
    if (!instance || (instance->callbacks && instance->callbacks->qvTaskRunner)) return false;
    if (!e->noTables && anyFlags)
        for (int32_t i = 0; i < e->termCount; ++i) {
            const QVADDTerm *t = qvaddTermAt(e, i);
            if (qvaddTermHasBasis(t) && (t->tableFlags & QVADD_TABLE_FLAG_PENALTY)) return false;
        }
    return true;
}

// The radial matrices (task 3) and their eigen decompositions one term at a time: the eigen arrays, then the buffer (not zero-filled:
// task 3 writes every entry), which the eigen routes have filled for each term they reach. The
// statuses and messages are those of the steps made for all terms at once.
QVStatus radialAndEigenByTerm(QVADDEngine *e, uint64_t largest) {
    if (!eigenArrays(e)) return QVADD_STATUS_RESOURCE;
    QVPool *pool = e->workPool;
    auto *buffer = qvaddPoolArrayUninit<double>(pool, largest);
    if (!buffer) return noMemory(e);
    e->radialOne = buffer;
    e->radialTerm = -1;
    e->radialStatus = QV_OK;
    QVStatus s = qvaddSplineEigen(e);
    const QVStatus made = e->radialStatus;
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDSplineBasis *b = qvaddTermAt(e, i)->basis;
        if (b && b->radialPacked == buffer) b->radialPacked = nullptr;
    }
    e->radialOne = nullptr;
    e->radialTerm = -1;
    e->radialStatus = QV_OK;
    qvaddPoolRelease(pool, buffer);
    if (made != QV_OK) return made; // task 3's own status, its message issued
    if (s == QVADD_STATUS_RESOURCE) noMemory(e);
    return s;
}

void setSizes(QVADDEngine *e) {
    int64_t p = e->nParmCols;
    for (int32_t i = 0; i < e->termCount; ++i) {
        const QVADDTerm *t = qvaddTermAt(e, i);
        if (qvaddTermHasBasis(t)) p += t->basis->nCols;
    }
    e->nCols = static_cast<int32_t>(p);
    e->nColsPlus1 = static_cast<int32_t>(p + 1);
    e->packedCols = p * (p + 1) / 2;
    e->packedColsAug = (p + 1) * (p + 2) / 2;
}

void tables(QVADDEngine *e, bool anyFlags, bool constrained) {
    if (e->noTables || !anyFlags) return;
    for (int32_t i = 0; i < e->termCount; ++i)
        qvaddSplineTablesHandOver(e, qvaddTermAt(e, i), constrained);
}

// The centring record of every term with a basis, in one block: W, the q weighted column
// means, and a factor of 0.0 (the layout the task-7 broadcast carries).
QVStatus centring(QVADDEngine *e) {
    int64_t total = 0;
    for (int32_t i = 0; i < e->termCount; ++i) {
        const QVADDTerm *t = qvaddTermAt(e, i);
        if (qvaddTermHasBasis(t)) total += t->basis->nCols + 2;
    }
    if (total == 0) return QV_OK;
    double *block = qvaddPoolArray<double>(e->workPool, total);
    if (!block) return noMemory(e);
    const double W = e->totalWeight;
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (!qvaddTermHasBasis(t)) continue;
        QVADDSplineBasis *b = t->basis;
        const int32_t q = b->nCols;
        block[0] = W;
        for (int32_t j = 0; j < q; ++j)
            block[1 + j] = W != 0.0 && b->colSums ? b->colSums[j] / W : 0.0;
        block[q + 1] = 0.0;
        b->reflector = block;
        b->reflectorTau = block + q + 1;
        t->q = q;
        block += q + 2;
    }
    return QV_OK;
}

// Every worker's input reader from the model description. The construction's passes run
// before the first cross-product pass, which would otherwise hand the readers out.
void takeInputReaders(QVADDEngine *e) {
    const QVADDModelDesc *m = e->model;
    for (int32_t i = 0; e->workers && i < e->threadCount; ++i)
        e->workers[i].inputReader = m && m->readers && i < m->readerCount ? m->readers[i] : nullptr;
}

// After the eigen step: the polynomial matrix, the constraint and the penalty, the means and
// design rows, and the centring.
QVStatus afterEigen(QVADDEngine *e, bool anyFlags) {
    const bool node = e->mode == QVADD_MODE_DATA_NODE;
    QVStatus s = QV_OK;
    // Polynomial matrix, then the constraint and the penalty.
    if ((s = task(e, QVADD_TASK_POLY)) != QV_OK) return s;
    if (!node) {
        s = qvaddSplineConstrainPenalty(e);
        if (s == QVADD_STATUS_RESOURCE) noMemory(e);
    }
    s = agreed(e, s);
    if (s != QV_OK) return s;
    if (!node) tables(e, anyFlags, true);

    // Means and design rows.
    if ((s = task(e, QVADD_TASK_MEANS)) != QV_OK) return s;
    // The rows of one-covariate terms by look-up (the distributed modes make the tables in
    // the task's set-up, once the data nodes hold the bases).
    if (e->mode == QVADD_MODE_LOCAL && qvaddLineTablesMake(e) != QV_OK) return noMemory(e);
    if ((s = task(e, QVADD_TASK_BASIS)) != QV_OK) return s;

    // The centring records (a data node receives them with task 7).
    if (!node && (s = centring(e)) != QV_OK) return s;

    // Centring of the design rows.
    return task(e, QVADD_TASK_CONSTRAIN);
}

QVStatus build(QVADDEngine *e, bool *addTime) {
    const bool node = e->mode == QVADD_MODE_DATA_NODE;
    const int32_t nt = e->termCount;
    *addTime = false;
    takeInputReaders(e);
    // Covariate sums of an earlier build's task 1 are not this one's.
    for (int32_t i = 0; e->workers && i < e->threadCount; ++i)
        if (e->workers[i].result) e->workers[i].result->covSumsReady = 0;

    // Terms whose knots are the data points, and whether any term asks for tables.
    bool anyData = false, anyFlags = false;
    for (int32_t i = 0; i < nt; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (t->knotCount == 0 && t->basisDim != 0 && t->knotMethod == 0) {
            t->knots = nullptr;
            anyData = true;
        }
        anyFlags = anyFlags || t->tableFlags != 0;
    }
    // Distinct points, the basis records and per-term constants, and the knots. A failure here
    // still reaches the first status exchange, so that no process waits for another.
    QVStatus s = QV_OK;
    if (anyData) {
        s = task(e, QVADD_TASK_POINTS);
        *addTime = s != QV_OK;
    }
    if (s == QV_OK) {
        auto *records = qvaddPoolArray<QVADDSplineBasis>(e->pool, nt);
        if (!records)
            s = QVADD_STATUS_RESOURCE;
        else
            qvaddBasisRecordsReplace(e, records, nt);
    }
    for (int32_t i = 0; i < nt && s == QV_OK; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (t->basisDim != 0 && qvaddSplineTermConstants(e, t) != QV_OK) s = 1;
    }
    if (!node && s == QV_OK) {
        const QVStatus k = qvaddSplineKnotsAll(e);
        if (k == QVADD_STATUS_RESOURCE)
            s = noMemory(e);
        else if (k != QV_OK)
            s = QVADD_STATUS_RESOURCE;
    }
    const QVStatus own = s;
    s = agreed(e, s);
    if (s == QV_OK) s = own;
    if (s != QV_OK) return s;

    // From here on every path adds the construction's time.
    *addTime = true;
    // The knots go to every worker; then the radial matrices, whole or one term at a time.
    if ((s = task(e, QVADD_TASK_KNOTS)) != QV_OK) return s;
    uint64_t largest = 0;
    for (int32_t i = 0; i < nt; ++i) {
        const QVADDTerm *t = qvaddTermAt(e, i);
        if (qvaddTermHasBasis(t) && qvaddRadialPackedCount(t->basis->nKnots) > largest)
            largest = qvaddRadialPackedCount(t->basis->nKnots);
    }
    if (largest > 0 && oneAtATime(e, anyFlags)) {
        if ((s = radialAndEigenByTerm(e, largest)) != QV_OK) return s;
        setSizes(e);
        tables(e, anyFlags, false);
        return afterEigen(e, anyFlags);
    }
    if (qvaddRadialPrepare(e) != QV_OK) return noMemory(e);
    s = task(e, QVADD_TASK_KERNEL);
    e->radialInPlace = 0; // also when the runner failed before the merge
    if (s != QV_OK) return s;

    // Eigen arrays and the decomposition.
    if (!node) {
        if (!eigenArrays(e))
            s = QVADD_STATUS_RESOURCE;
        else {
            s = qvaddSplineEigen(e);
            if (s == QVADD_STATUS_RESOURCE) noMemory(e);
        }
    }
    s = agreed(e, s);
    if (s != QV_OK) return s;

    // Basis sizes and the knot tables.
    if (!node) {
        setSizes(e);
        tables(e, anyFlags, false);
    }

    return afterEigen(e, anyFlags);
}

} // namespace

QVStatus qvaddRadialMakeOne(QVADDEngine *e, int32_t t) {
    if (!e || !e->radialOne) return QVADD_STATUS_RESOURCE;
    if (e->radialStatus != QV_OK) return e->radialStatus;
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDSplineBasis *b = qvaddTermAt(e, i)->basis;
        if (b) b->radialPacked = i == t ? e->radialOne : nullptr;
    }
    e->radialTerm = t;
    e->radialInPlace = 2;
    const QVStatus s = task(e, QVADD_TASK_KERNEL);
    e->radialInPlace = 0; // also when the runner failed before the merge
    if (s != QV_OK) {
        qvaddTermAt(e, t)->basis->radialPacked = nullptr;
        e->radialTerm = -1;
        e->radialStatus = s;
    }
    return s;
}

void qvaddRadialAllAtOnce(bool all) { g_allAtOnce.store(all); }

void qvaddBasisRecordsReplace(QVADDEngine *e, QVADDSplineBasis *records, int32_t count) {
    QVADDSplineBasis *old = e->basisBlock;
    const int64_t oldCount = e->basisBlockCount;
    if (old == records) return;
    e->basisBlock = records;
    e->basisBlockCount = records ? count : 0;
    for (int32_t i = 0; i < e->termCount && i < count; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (t) t->basis = records ? &records[i] : nullptr;
    }
    if (!old) return;
    for (int64_t i = 0; i < oldCount; ++i) qvaddPoolRelease(e->pool, old[i].label);
    qvaddPoolRelease(e->pool, old);
}

QVStatus qvaddBuildSplineBases(QVADDEngine *e) {
    if (!e) return QVADD_STATUS_RESOURCE;
    // The construction time counts also when there is nothing to build.
    const double start = qvaddClockSeconds(e->clock);
    if (e->termCount == 0) {
        e->timeBasis += qvaddClockSeconds(e->clock) - start;
        return QV_OK;
    }
    bool addTime = false;
    const QVStatus s = build(e, &addTime);
    if (addTime || s == QV_OK) e->timeBasis += qvaddClockSeconds(e->clock) - start;
    return s;
}
