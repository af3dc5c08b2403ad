// Sweep operator on a packed symmetric matrix, one pivot per step, with the rows other than
// the pivot row updated by a thread team of the "qvteam" sibling for large matrices.
//
// Every row is updated by the same routine (sweepRows) whether the calling thread or a team
// thread runs it, so the result does not depend on the thread count, bit for bit.
#include <chrono>
#include <cmath>
#include <cstring>

#include "linalg/packed_simd.h"
#include "qvadd_host.h"
#include "qvmat_packed.h"

namespace {

constexpr uint8_t kSwept = '1';
constexpr uint8_t kNotSwept = '0';
constexpr QVStatus kStatusBadArgument = QV_ERR_BAD_ATTRIBUTE;

inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

// a_ij -= multipliers[i] pivotRow[j], j <= i, for the rows first .. end-1 other than the
// pivot whose multiplier is not 0.
__attribute__((always_inline)) inline void sweepRowsBody(double *A, const double *multipliers,
                                                         const double *pivotRow, int32_t first,
                                                         int32_t end, int32_t pivot) {
    for (int32_t i = first; i < end; ++i) {
        const double m = multipliers[i];
        if (i == pivot || m == 0.0) continue;
        qvpacked::rowSubScaled(A + rowStart(i), pivotRow, m, i + 1);
    }
}

__attribute__((target("avx2"))) void sweepRowsAvx2(double *A, const double *multipliers,
                                                   const double *pivotRow, int32_t first,
                                                   int32_t end, int32_t pivot) {
    sweepRowsBody(A, multipliers, pivotRow, first, end, pivot);
}

void sweepRowsBase(double *A, const double *multipliers, const double *pivotRow, int32_t first,
                   int32_t end, int32_t pivot) {
    sweepRowsBody(A, multipliers, pivotRow, first, end, pivot);
}

void sweepRows(double *A, const double *multipliers, const double *pivotRow, int32_t first,
               int32_t end, int32_t pivot) {
    if (qvpacked::cpuHasAvx2()) {
        sweepRowsAvx2(A, multipliers, pivotRow, first, end, pivot);
    } else {
        sweepRowsBase(A, multipliers, pivotRow, first, end, pivot);
    }
}

// Releases what creation or the object holds. With an own pool everything goes with it;
// else each block that exists is freed back to the caller's pool.
void releaseAll(QVADDSweep *handle, QVADDSweepState *st, QVPool *pool, bool ownPool) {
    if (st != nullptr) {
        if (st->team != nullptr) {
            QVTeam *team = st->team;
            st->team = nullptr;
            team->qvTeamStop(team, 0, 0, 0);
            team->qvTeamDestroy(team);
        }
        if (st->teamExtension != nullptr) {
            QVExtension *ext = st->teamExtension;
            st->teamExtension = nullptr;
            ext->qvExtensionUnload(ext);
        }
    }
    if (ownPool) {
        pool->qvPoolDestroy(pool);
        return;
    }
    if (st != nullptr) {
        if (st->blocks != nullptr) pool->qvPoolFree(pool, st->blocks);
        if (st->work != nullptr) pool->qvPoolFree(pool, st->work);
        if (st->thresholds != nullptr) pool->qvPoolFree(pool, st->thresholds);
        if (st->flags != nullptr && st->request.flags == nullptr) pool->qvPoolFree(pool, st->flags);
        if (st->matrix != nullptr && st->request.copyMatrix != 0)
            pool->qvPoolFree(pool, st->matrix);
        pool->qvPoolFree(pool, st);
    }
    if (handle != nullptr) pool->qvPoolFree(pool, handle);
}

template <typename T> T *allocArray(QVPool *pool, int64_t count, uint32_t flags = 0) {
    const int64_t c = count > 0 ? count : 1;
    return static_cast<T *>(pool->qvPoolAlloc(pool, static_cast<uint64_t>(c) * sizeof(T), flags));
}

void computeThresholds(QVADDSweepState *st, const double *reference) {
    const double tol = st->request.tolerance;
    const double *src = st->request.matrix;
    for (int32_t i = 0; i < st->n; ++i) {
        const double d = reference != nullptr ? reference[i] : src[rowStart(i) + i];
        st->thresholds[i] = tol * d;
    }
}

constexpr uint32_t kTryFirst = 8;   // steps before the first try of the other way
constexpr uint32_t kTryLeast = 16;  // steps between tries after the way changed
constexpr uint32_t kTryMost = 1024; // the longest interval between tries
constexpr uint8_t kTrySteps = 2;    // steps of a try; only the last is timed
constexpr double kSmoothing = 0.25; // weight of the newest time in the smoothed one
constexpr double kOutlier = 4.0;    // the most one step counts, against the smoothed time

double nowNs() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Whether this step's rows go inline, and whether its time is recorded.
bool stepInline(QVADDSweepChoice &c, bool *record) {
    *record = true;
    if (c.trying > 0) {
        --c.trying;
        *record = c.trying == 0;
        return c.useInline == 0;
    }
    if (c.untilTry > 0 && --c.untilTry == 0) c.trying = kTrySteps;
    return c.useInline != 0;
}

void recordStep(QVADDSweepChoice &c, bool wasInline, double ns, bool tried) {
    double &mine = wasInline ? c.inlineNs : c.teamNs;
    // A try replaces the old time, which may be long out of date. Otherwise one step counts
    // at most four times the smoothed time: a step the scheduler interrupted says nothing
    // about either way, while a lasting change still shows within a few steps.
    if (mine == 0.0 || tried) {
        mine = ns;
    } else {
        const double capped = ns < kOutlier * mine ? ns : kOutlier * mine;
        mine = (1.0 - kSmoothing) * mine + kSmoothing * capped;
    }
    const double other = wasInline ? c.teamNs : c.inlineNs;
    if (other == 0.0) {
        if (c.untilTry == 0 && c.trying == 0) c.untilTry = 1; // try the other way next
        return;
    }
    const bool inlineFaster = c.inlineNs < c.teamNs;
    if (inlineFaster != (c.useInline != 0)) {
        c.useInline = inlineFaster ? 1 : 0;
        c.interval = kTryLeast;
        c.untilTry = c.interval;
    } else if (tried) {
        c.interval = c.interval * 2 > kTryMost ? kTryMost : c.interval * 2;
        c.untilTry = c.interval;
    }
}

int32_t teamRound(QVADDSweepState *st, int32_t k);

// Waits for one event on the calling thread (qvaddThreadWait falls back to the host's
// fallback wait object).
QVStatus waitOne(QVHost *host, QVEvent *event) {
    QVEvent *events[1] = {event};
    int32_t index = 0;
    return qvaddThreadWait(host->qvThreadCurrent(host), 1, events, &index, 1, -1);
}

// End (exclusive) of block b of k over n rows: the integer part of sqrt(b+1) n sqrt(1/k),
// so that every block covers about the same number of packed elements; the last ends at n.
int32_t blockEnd(int32_t n, int32_t k, int32_t b) {
    if (b == k - 1) return n;
    const double s = static_cast<double>(n) * std::sqrt(1.0 / static_cast<double>(k));
    const int32_t e = static_cast<int32_t>(std::sqrt(static_cast<double>(b + 1)) * s);
    return e > n ? n : e;
}

} // namespace

int32_t matSweepThreadRule(int32_t n, int32_t threads) {
    if (n < 200) return 0;
    if (n < 400) return 2;
    if (n < 1000) return 4;
    return threads > 0 ? threads : 0;
}

void matSweepBlockEnds(int32_t n, int32_t k, int32_t *ends) {
    int32_t prev = 0;
    for (int32_t b = 0; b < k; ++b) {
        int32_t e = blockEnd(n, k, b);
        if (e < prev) e = prev;
        ends[b] = e;
        prev = e;
    }
}

extern "C" void matSweepWorker(void * /*teamArgument*/, void *item) {
    const QVADDSweepBlock *b = static_cast<const QVADDSweepBlock *>(item);
    sweepRows(b->matrix, b->multipliers, b->pivotRow, b->firstRow, b->endRow, b->pivot);
}

QVADDSweep *matSweepCreate(const QVADDSweepRequest *request, QVJournal *journal) {
    QVHost *host = qvaddHost();
    if (request == nullptr || request->n < 0 || request->matrix == nullptr) return nullptr;
    QVPool *pool = request->pool;
    const bool ownPool = pool == nullptr;
    if (ownPool) {
        if (host == nullptr) return nullptr;
        QVPoolDesc desc{};
        pool = host->qvPoolCreate(host, &desc, journal, nullptr);
        if (pool == nullptr) return nullptr;
    }
    auto *handle = static_cast<QVADDSweep *>(pool->qvPoolAlloc(pool, sizeof(QVADDSweep), 0));
    if (handle == nullptr) {
        if (journal != nullptr) qvaddMessageSend(journal, QV_SEV_ERROR, QV_ERR_MEMORY);
        releaseAll(nullptr, nullptr, pool, ownPool);
        return nullptr;
    }
    auto *st = static_cast<QVADDSweepState *>(
        pool->qvPoolAlloc(pool, sizeof(QVADDSweepState), QV_ALLOC_ZERO));
    if (st == nullptr) {
        if (journal != nullptr) qvaddMessageSend(journal, QV_SEV_ERROR, QV_ERR_MEMORY);
        releaseAll(handle, nullptr, pool, ownPool);
        return nullptr;
    }
    handle->pool = pool;
    handle->state = st;
    st->pool = pool;
    st->request = *request;
    st->ownPool = ownPool ? 1 : 0;
    // Not greater than 0, NaN included: the default (a NaN tolerance would accept any pivot).
    if (!(st->request.tolerance > 0.0)) st->request.tolerance = kMatSweepDefaultTolerance;
    const int32_t n = request->n;
    st->n = n;
    auto fail = [&]() -> QVADDSweep * {
        releaseAll(handle, st, pool, ownPool);
        return nullptr;
    };
    st->work = allocArray<double>(pool, 2 * static_cast<int64_t>(n));
    if (st->work == nullptr) return fail();
    st->flags = request->flags != nullptr ? request->flags : allocArray<uint8_t>(pool, n);
    if (st->flags == nullptr) return fail();
    std::memset(st->flags, kNotSwept, static_cast<size_t>(n));
    const int64_t elements = rowStart(n);
    if (request->copyMatrix != 0) {
        st->matrix = allocArray<double>(pool, elements);
        if (st->matrix == nullptr) return fail();
        std::memcpy(st->matrix, request->matrix, static_cast<size_t>(elements) * sizeof(double));
    } else {
        st->matrix = request->matrix;
    }
    st->thresholds = allocArray<double>(pool, n);
    if (st->thresholds == nullptr) return fail();
    computeThresholds(st, request->referenceDiagonal);
    st->threadCount = request->threadsExplicit != 0 ? (request->threads > 0 ? request->threads : 0)
                                                    : matSweepThreadRule(n, request->threads);
    if (st->threadCount == 0) return handle;

    st->blocks = allocArray<QVADDSweepBlock>(pool, st->threadCount);
    if (st->blocks == nullptr) return fail();
    // Each block starts where the previous one ended.
    for (int32_t b = 0; b < st->threadCount; ++b) st->blocks[b] = QVADDSweepBlock{};
    int32_t prev = 0;
    for (int32_t b = 0; b < st->threadCount; ++b) {
        QVADDSweepBlock &blk = st->blocks[b];
        blk.firstRow = prev;
        blk.endRow = blockEnd(n, st->threadCount, b);
        if (blk.endRow < prev) blk.endRow = prev;
        prev = blk.endRow;
        blk.matrix = st->matrix;
        blk.multipliers = st->work;
        blk.pivotRow = st->work + n;
    }
    if (host == nullptr) return fail();
    static const char16_t kTeamName[] = u"qvteam";
    st->teamExtension = host->qvExtensionLoad(host, kTeamName, 6, nullptr);
    if (st->teamExtension == nullptr) return fail();
    QVTeamDesc desc{};
    desc.threadCount = static_cast<uint64_t>(st->threadCount);
    desc.threadCount2 = static_cast<uint64_t>(st->threadCount);
    desc.one = 1;
    desc.work = matSweepWorker;
    desc.flags = QV_TEAM_DESC_FLAGS;
    auto *ext = reinterpret_cast<QVTeamExtension *>(st->teamExtension);
    st->team = ext->qvTeamCreate(ext, &desc, 0, 0);
    if (st->team == nullptr) return fail();
    if (request->threadsExplicit == 0) {
        st->choice.adaptive = 1;
        st->choice.interval = kTryLeast;
        st->choice.untilTry = kTryFirst;
    }
    return handle;
}

int32_t matSweepPivot(QVADDSweep *sweep, int32_t k) {
    if (sweep == nullptr || sweep->state == nullptr)
        return static_cast<int32_t>(kStatusBadArgument);
    QVADDSweepState *st = sweep->state;
    const int32_t n = st->n;
    if (k < 0 || k >= n) return static_cast<int32_t>(kStatusBadArgument);
    double *A = st->matrix;
    uint8_t *flags = st->flags;
    double *mult = st->work;
    double *pivotRow = st->work + n;

    const bool wasSwept = flags[k] == kSwept;
    const double t = wasSwept ? 0.0 : st->thresholds[k];
    const int64_t rk = rowStart(k);
    const double d = A[rk + k];
    if (!(d > std::fabs(t))) return 0; // refused; a NaN diagonal or threshold is never accepted

    const double r = 1.0 / d;
    A[rk + k] = r;
    flags[k] = wasSwept ? kNotSwept : kSwept;
    // Row k left of the diagonal.
    for (int32_t j = 0; j < k; ++j) {
        const double x = A[rk + j];
        const double s = ((flags[j] == kSwept) == wasSwept) ? 1.0 : -1.0;
        pivotRow[j] = x;
        mult[j] = s * x * r;
        A[rk + j] = -x * r;
    }
    pivotRow[k] = 0.0;
    mult[k] = 0.0;
    // Column k below the diagonal.
    {
        double *p = A + rk + k;
        for (int32_t j = k + 1; j < n; ++j) {
            p += j;
            const double x = *p;
            const double s = ((flags[j] == kSwept) == wasSwept) ? 1.0 : -1.0;
            pivotRow[j] = s * x;
            mult[j] = x * r;
            *p = x * r;
        }
    }

    if (st->team == nullptr) {
        sweepRows(A, mult, pivotRow, 0, n, k);
        return 0;
    }
    if (st->choice.adaptive != 0) {
        QVADDSweepChoice &c = st->choice;
        bool record = false;
        const bool tried = c.trying > 0;
        const bool here = stepInline(c, &record);
        const double start = nowNs();
        int32_t status = 0;
        if (here) {
            sweepRows(A, mult, pivotRow, 0, n, k);
        } else {
            status = teamRound(st, k);
        }
        if (record) recordStep(c, here, nowNs() - start, tried);
        return status;
    }
    return teamRound(st, k);
}

namespace {

// Updates the rows other than k on the team: one block per team thread.
int32_t teamRound(QVADDSweepState *st, int32_t k) {
    // Every block gets the pivot first, so that blocks a failed submission left over can be
    // run here.
    QVTeam *team = st->team;
    const int32_t count = st->threadCount;
    for (int32_t b = 0; b < count; ++b) st->blocks[b].pivot = k;
    QVStatus status = 0;
    int32_t submitted = 0;
    for (; submitted < count; ++submitted) {
        const QVStatus s = team->qvTeamSubmit(team, &st->blocks[submitted], 0, 0, 0);
        if (s != 0) {
            status = s;
            break;
        }
    }
    // Rows whose block was not taken by the team are updated here, so that the step
    // completes whatever failed.
    for (int32_t b = submitted; b < count; ++b) matSweepWorker(nullptr, &st->blocks[b]);
    QVEvent *event = nullptr;
    if (submitted > 0) {
        QVHost *host = qvaddHost();
        QVEventDesc edesc{};
        event = host->qvEventCreate(host, &edesc, 0, 0);
        if (event == nullptr) {
            if (status == 0) status = 1;
        } else if (team->qvTeamAttachEvent(team, event) != 0) {
            event->qvEventDestroy(event);
            event = nullptr;
            if (status == 0) status = 1;
        } else {
            const QVStatus w = waitOne(host, event);
            if (w != 0 && status == 0) status = w;
        }
    }
    // Ending the round also waits for every submitted item (and the post of the event), so
    // no team thread works on the matrix or touches the event once the step returns,
    // whichever call above failed.
    team->qvTeamEndRound(team);
    if (event != nullptr) event->qvEventDestroy(event);
    return static_cast<int32_t>(status);
}

} // namespace

void matSweepReset(QVADDSweep *sweep) {
    if (sweep == nullptr || sweep->state == nullptr) return;
    QVADDSweepState *st = sweep->state;
    if (st->flags == nullptr || st->thresholds == nullptr) return;
    std::memset(st->flags, kNotSwept, static_cast<size_t>(st->n));
    if (st->request.copyMatrix != 0 && st->matrix != nullptr && st->matrix != st->request.matrix) {
        // The private copy is refreshed, or the next sweep would run on the swept copy.
        std::memcpy(st->matrix, st->request.matrix,
                    static_cast<size_t>(rowStart(st->n)) * sizeof(double));
    }
    computeThresholds(st, nullptr);
}

void matSweepDestroy(QVADDSweep *sweep) {
    if (sweep == nullptr) return;
    QVADDSweepState *st = sweep->state;
    QVPool *pool = sweep->pool;
    const bool ownPool = st != nullptr ? st->ownPool != 0 : false;
    releaseAll(sweep, st, pool, ownPool);
}
