// Sweep operator on a packed symmetric matrix, one pivot per step, with the rows other than
// the pivot row updated by a thread team of the "qvteam" sibling for large matrices.
//
// Every row is updated by the same routine (sweepRows) whether the calling thread or a team
// thread runs it, so the result does not depend on the thread count, bit for bit.
//
// A run of consecutive pivots (matSweepPivots) is swept in panels of up to `width` pivots:
// within a panel every step updates at once only the panel's own block (its rows in its
// columns), and brings the pivot's own row left of the panel and its column below it up to
// date just before it reads them; every other element takes the panel's updates in one
// pass afterwards (panelRows), one subtraction per accepted pivot in the order of the
// steps. Each element thus sees the same roundings in the same order as under one pivot
// per step, while the matrix is read once per panel instead of once per pivot: the
// one-pivot sweep is bound by memory bandwidth and cannot use more threads.
//
// On the team the pass goes by chunks of rows that the items take in turn, and it looks
// ahead: the calling thread brings the next panel's rows and columns up to date itself and
// sweeps that panel while the team's round updates everything else, so the steps, which
// only the calling thread can take, overlap the pass.
//
// Source: Goodnight (1979), "A tutorial on the SWEEP operator", The American Statistician
// 33(3), 149-158.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "packed_simd.h"
#include "qvadd_host.h"
#include "qvmat_packed.h"

namespace {

constexpr uint8_t kSwept = '1';
constexpr uint8_t kNotSwept = '0';
constexpr QVStatus kStatusBadArgument = QV_ERR_BAD_ATTRIBUTE;
// The most pivots in a panel (panels of 16 below order 256, of 32 from it).
constexpr int32_t kPanelWidthMax = 32;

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

// ---- Panels of delayed updates ----
//
// Step t of a panel (its t-th accepted pivot k) keeps its multipliers in u (u[t n + i]) and
// its pivot row in v (groups of 8 columns). Element (i, j) outside the panel's own block
// owes the panel the subtraction of u[t n + i] v_t[j] for every step t, in order. Those owed
// by the pivot's own row left of the panel and by its own column below the panel are paid
// just before its step ("left-looking"), and their u or v entries then set to 0, so that the
// one delayed update after the panel (panelRows) pays only the later steps' share there:
// subtracting 0 leaves an element as it is.

inline const double *panelColumn(const QVADDSweepPanel &P, int32_t j) {
    return P.v + static_cast<int64_t>(j >> 3) * 8 * P.width + (j & 7);
}

// a_ij -= u_it v_tj for t = 0 .. steps-1 in this order, j = from .. to-1 of row i.
__attribute__((always_inline)) inline void panelSpan(double *row, int32_t i,
                                                     const QVADDSweepPanel &P, int32_t steps,
                                                     int32_t from, int32_t to) {
    const double *ui = P.u + i;
    const int64_t n = P.order;
    for (int32_t j = from; j < to; ++j) {
        const double *vj = panelColumn(P, j);
        double a = row[j];
        for (int32_t t = 0; t < steps; ++t) a -= ui[t * n] * vj[8 * t];
        row[j] = a;
    }
}

// panelSpan for four consecutive rows i0 .. i0+3 over the 8 columns of group g, in
// registers (named: an array of vectors would live in memory).
__attribute__((always_inline)) inline void
panelTile4(double *const *rows, int32_t i0, const QVADDSweepPanel &P, int32_t steps, int32_t g) {
    using qvpacked::V4;
    const int32_t j = 8 * g;
    const int32_t w = P.width;
    V4 a0, a1, b0, b1, c0, c1, d0, d1;
    QVPACKED_LOAD4(a0, rows[0] + j);
    QVPACKED_LOAD4(a1, rows[0] + j + 4);
    QVPACKED_LOAD4(b0, rows[1] + j);
    QVPACKED_LOAD4(b1, rows[1] + j + 4);
    QVPACKED_LOAD4(c0, rows[2] + j);
    QVPACKED_LOAD4(c1, rows[2] + j + 4);
    QVPACKED_LOAD4(d0, rows[3] + j);
    QVPACKED_LOAD4(d1, rows[3] + j + 4);
    const double *vg = P.v + static_cast<int64_t>(g) * 8 * w;
    const double *ut = P.u + i0;
    const int64_t n = P.order;
    for (int32_t t = 0; t < steps; ++t, ut += n) {
        V4 v0, v1;
        QVPACKED_LOAD4(v0, vg + 8 * t);
        QVPACKED_LOAD4(v1, vg + 8 * t + 4);
        const double ua = ut[0], ub = ut[1], uc = ut[2], ud = ut[3];
        const V4 va = {ua, ua, ua, ua}, vb = {ub, ub, ub, ub};
        const V4 vc = {uc, uc, uc, uc}, vd = {ud, ud, ud, ud};
        a0 = a0 - va * v0;
        a1 = a1 - va * v1;
        b0 = b0 - vb * v0;
        b1 = b1 - vb * v1;
        c0 = c0 - vc * v0;
        c1 = c1 - vc * v1;
        d0 = d0 - vd * v0;
        d1 = d1 - vd * v1;
    }
    QVPACKED_STORE4(rows[0] + j, a0);
    QVPACKED_STORE4(rows[0] + j + 4, a1);
    QVPACKED_STORE4(rows[1] + j, b0);
    QVPACKED_STORE4(rows[1] + j + 4, b1);
    QVPACKED_STORE4(rows[2] + j, c0);
    QVPACKED_STORE4(rows[2] + j + 4, c1);
    QVPACKED_STORE4(rows[3] + j, d0);
    QVPACKED_STORE4(rows[3] + j + 4, d1);
}

// The same for one row.
__attribute__((always_inline)) inline void
panelTile1(double *row, int32_t i, const QVADDSweepPanel &P, int32_t steps, int32_t g) {
    using qvpacked::V4;
    const int32_t j = 8 * g;
    V4 a0, a1;
    QVPACKED_LOAD4(a0, row + j);
    QVPACKED_LOAD4(a1, row + j + 4);
    const double *vg = P.v + static_cast<int64_t>(g) * 8 * P.width;
    const double *ui = P.u + i;
    const int64_t n = P.order;
    for (int32_t t = 0; t < steps; ++t) {
        V4 v0, v1;
        QVPACKED_LOAD4(v0, vg + 8 * t);
        QVPACKED_LOAD4(v1, vg + 8 * t + 4);
        const double x = ui[t * n];
        const V4 vx = {x, x, x, x};
        a0 = a0 - vx * v0;
        a1 = a1 - vx * v1;
    }
    QVPACKED_STORE4(row + j, a0);
    QVPACKED_STORE4(row + j + 4, a1);
}

// panelTile1 for the groups g and g + 1 at once: twice the independent chains.
__attribute__((always_inline)) inline void
panelTile1x2(double *row, int32_t i, const QVADDSweepPanel &P, int32_t steps, int32_t g) {
    using qvpacked::V4;
    const int32_t j = 8 * g;
    V4 a0, a1, b0, b1;
    QVPACKED_LOAD4(a0, row + j);
    QVPACKED_LOAD4(a1, row + j + 4);
    QVPACKED_LOAD4(b0, row + j + 8);
    QVPACKED_LOAD4(b1, row + j + 12);
    const double *vg = P.v + static_cast<int64_t>(g) * 8 * P.width;
    const double *vh = vg + 8 * P.width;
    const double *ui = P.u + i;
    const int64_t n = P.order;
    for (int32_t t = 0; t < steps; ++t) {
        V4 v0, v1, w0, w1;
        QVPACKED_LOAD4(v0, vg + 8 * t);
        QVPACKED_LOAD4(v1, vg + 8 * t + 4);
        QVPACKED_LOAD4(w0, vh + 8 * t);
        QVPACKED_LOAD4(w1, vh + 8 * t + 4);
        const double x = ui[t * n];
        const V4 vx = {x, x, x, x};
        a0 = a0 - vx * v0;
        a1 = a1 - vx * v1;
        b0 = b0 - vx * w0;
        b1 = b1 - vx * w1;
    }
    QVPACKED_STORE4(row + j, a0);
    QVPACKED_STORE4(row + j + 4, a1);
    QVPACKED_STORE4(row + j + 8, b0);
    QVPACKED_STORE4(row + j + 12, b1);
}

// Columns c0 .. ends[r]-1 of `count` consecutive rows from i0 (ends not decreasing): the
// groups of 8 columns that every row has in full go group by group over the rows' 4-row
// tiles, so that each group of v serves all of them while it is in the first-level cache;
// each tile's further whole groups go by tiles, the rest element by element.
__attribute__((always_inline)) inline void panelBlock(double *const *rows, int32_t i0,
                                                      const QVADDSweepPanel &P, int32_t steps,
                                                      int32_t count, const int32_t *ends,
                                                      int32_t c0) {
    const int32_t a = (c0 + 7) & ~7;
    if (a != c0)
        for (int32_t r = 0; r < count; ++r)
            panelSpan(rows[r], i0 + r, P, steps, c0, ends[r] < a ? ends[r] : a);
    const int32_t g0 = a >> 3;
    const int32_t common = ends[0] >> 3;
    const int32_t tiles = count >> 2;
    for (int32_t g = g0; g < common; ++g)
        for (int32_t q = 0; q < tiles; ++q) panelTile4(rows + 4 * q, i0 + 4 * q, P, steps, g);
    for (int32_t r = 4 * tiles; r < count; ++r) {
        int32_t g = g0;
        for (; g + 2 <= common; g += 2) panelTile1x2(rows[r], i0 + r, P, steps, g);
        if (g < common) panelTile1(rows[r], i0 + r, P, steps, g);
    }
    const int32_t from = common > g0 ? common : g0;
    for (int32_t q = 0; q < tiles; ++q) {
        const int32_t tiled = ends[4 * q] >> 3;
        for (int32_t g = from; g < tiled; ++g) panelTile4(rows + 4 * q, i0 + 4 * q, P, steps, g);
        const int32_t rest = 8 * (tiled > from ? tiled : from);
        for (int32_t r = 4 * q; r < 4 * q + 4; ++r)
            panelSpan(rows[r], i0 + r, P, steps, rest, ends[r]);
    }
    for (int32_t r = 4 * tiles; r < count; ++r) {
        const int32_t tiled = ends[r] >> 3;
        for (int32_t g = from; g < tiled; ++g) panelTile1(rows[r], i0 + r, P, steps, g);
        panelSpan(rows[r], i0 + r, P, steps, 8 * (tiled > from ? tiled : from), ends[r]);
    }
}

// Rows per block of the delayed update.
constexpr int32_t kRowBlock = 16;

// Columns c0 .. end-1 of the rows of a block, or c0 .. the row's own end when end < 0.
__attribute__((always_inline)) inline void panelRowBlock(double *const *rows, int32_t i0,
                                                         const QVADDSweepPanel &P, int32_t steps,
                                                         int32_t count, int32_t *ends, int32_t end,
                                                         int32_t c0) {
    for (int32_t r = 0; r < count; ++r) ends[r] = end < 0 ? i0 + r + 1 : end;
    panelBlock(rows, i0, P, steps, count, ends, c0);
}

// The panel's delayed updates for the rows r0 .. r1-1. A round's part (cross false): all
// columns of a row outside the panel, the columns left of the panel of a row inside it,
// leaving out the cross of the next panel when one is set (skipFirst .. skipEnd: those rows
// whole, and those columns of the rows below). The calling thread's part (cross true):
// that cross. Every element is updated once, by all the panel's steps in order.
__attribute__((always_inline)) inline void panelRowsBody(double *A, const QVADDSweepPanel &P,
                                                         int32_t r0, int32_t r1, bool cross) {
    if (P.count == 0) return;
    const int32_t steps = P.count;
    const int32_t sf = P.skipFirst, se = P.skipEnd;
    const bool skip = sf < se;
    int32_t i = r0;
    while (i < r1) {
        int32_t limit = r1;
        const int32_t bounds[4] = {P.first, P.end, sf, se};
        for (int32_t b : bounds)
            if (b > i && b < limit) limit = b;
        const int32_t count = limit - i < kRowBlock ? limit - i : kRowBlock;
        double *rows[kRowBlock] = {};
        int32_t ends[kRowBlock] = {};
        for (int32_t r = 0; r < count; ++r) rows[r] = A + rowStart(i + r);
        const bool inside = i >= P.first && i < P.end;
        const bool skipRow = skip && i >= sf && i < se;
        const bool below = skip && i >= se;
        if (cross) {
            if (skipRow)
                panelRowBlock(rows, i, P, steps, count, ends, -1, 0);
            else if (below)
                panelRowBlock(rows, i, P, steps, count, ends, se, sf);
        } else if (inside) {
            panelRowBlock(rows, i, P, steps, count, ends, P.first, 0);
        } else if (below) {
            panelRowBlock(rows, i, P, steps, count, ends, sf, 0);
            panelRowBlock(rows, i, P, steps, count, ends, -1, se);
        } else if (!skipRow) {
            panelRowBlock(rows, i, P, steps, count, ends, -1, 0);
        }
        i += count;
    }
}

// column[i] -= x_t u_t[i] for t = 0 .. steps-1 in this order (x_t = v_t[k], u_t from row
// `from` on), i < len, as column[i] + (-x_t) u_t[i]: the same roundings, one shared kernel.
__attribute__((always_inline)) inline void columnSteps(double *column, const QVADDSweepPanel &P,
                                                       int32_t k, int32_t from, int32_t len) {
    const int32_t steps = P.count;
    const double *vk = panelColumn(P, k);
    double negated[kPanelWidthMax];
    for (int32_t t = 0; t < steps; ++t) negated[t] = -vk[8 * t];
    qvpacked::axpyBlockBody(column, P.u + from, P.order, steps, len, negated);
}

// Before the step at pivot k (rows and columns of the panel's block are up to date): the
// owed updates of row k left of the panel and of column k below it, which the step reads.
// The column is left gathered in `column` for the step (true), not written back.
__attribute__((always_inline)) inline bool panelLookLeftBody(double *A, QVADDSweepPanel &P,
                                                             double *column, int32_t k) {
    const int32_t steps = P.count;
    if (steps == 0) return false;
    const int64_t n = P.order;
    double *rows[1] = {A + rowStart(k)};
    const int32_t ends[1] = {P.first};
    panelBlock(rows, k, P, steps, 1, ends, 0);
    const int32_t below = static_cast<int32_t>(n) - P.end;
    if (below > 0) {
        const double *p = A + rowStart(P.end) + k;
        for (int32_t i = 0; i < below; ++i) {
            column[i] = *p;
            p += P.end + i + 1;
        }
        columnSteps(column, P, k, P.end, below);
    }
    // Paid: the delayed update owes row k and column k nothing for these steps.
    for (int32_t t = 0; t < steps; ++t) {
        P.u[t * n + k] = 0.0;
        P.v[static_cast<int64_t>(k >> 3) * 8 * P.width + 8 * t + (k & 7)] = 0.0;
    }
    return below > 0;
}

// The immediate part of a step at pivot k: the panel's block, other rows than k.
__attribute__((always_inline)) inline void panelStepRowsBody(double *A, const double *mult,
                                                             const double *pivotRow,
                                                             const QVADDSweepPanel &P, int32_t k) {
    for (int32_t i = P.first; i < P.end; ++i) {
        const double m = mult[i];
        if (i == k || m == 0.0) continue;
        qvpacked::rowSubScaled(A + rowStart(i) + P.first, pivotRow + P.first, m, i + 1 - P.first);
    }
}

__attribute__((target("avx2"))) void panelRowsAvx2(double *A, const QVADDSweepPanel &P, int32_t r0,
                                                   int32_t r1, bool cross) {
    panelRowsBody(A, P, r0, r1, cross);
}
void panelRowsBase(double *A, const QVADDSweepPanel &P, int32_t r0, int32_t r1, bool cross) {
    panelRowsBody(A, P, r0, r1, cross);
}
// A round's part of the delayed updates, rows r0 .. r1-1.
void panelRows(double *A, const QVADDSweepPanel &P, int32_t r0, int32_t r1) {
    if (qvpacked::cpuHasAvx2()) {
        panelRowsAvx2(A, P, r0, r1, false);
    } else {
        panelRowsBase(A, P, r0, r1, false);
    }
}
// The calling thread's part: the next panel's cross.
void panelCross(double *A, const QVADDSweepPanel &P) {
    if (P.skipFirst >= P.skipEnd) return;
    if (qvpacked::cpuHasAvx2()) {
        panelRowsAvx2(A, P, P.skipFirst, P.order, true);
    } else {
        panelRowsBase(A, P, P.skipFirst, P.order, true);
    }
}

__attribute__((target("avx2"))) bool panelLookLeftAvx2(double *A, QVADDSweepPanel &P,
                                                       double *column, int32_t k) {
    return panelLookLeftBody(A, P, column, k);
}
bool panelLookLeftBase(double *A, QVADDSweepPanel &P, double *column, int32_t k) {
    return panelLookLeftBody(A, P, column, k);
}
bool panelLookLeft(double *A, QVADDSweepPanel &P, double *column, int32_t k) {
    if (qvpacked::cpuHasAvx2()) return panelLookLeftAvx2(A, P, column, k);
    return panelLookLeftBase(A, P, column, k);
}

__attribute__((target("avx2"))) void panelStepRowsAvx2(double *A, const double *mult,
                                                       const double *pivotRow,
                                                       const QVADDSweepPanel &P, int32_t k) {
    panelStepRowsBody(A, mult, pivotRow, P, k);
}
void panelStepRowsBase(double *A, const double *mult, const double *pivotRow,
                       const QVADDSweepPanel &P, int32_t k) {
    panelStepRowsBody(A, mult, pivotRow, P, k);
}
void panelStepRows(double *A, const double *mult, const double *pivotRow, const QVADDSweepPanel &P,
                   int32_t k) {
    if (qvpacked::cpuHasAvx2()) {
        panelStepRowsAvx2(A, mult, pivotRow, P, k);
    } else {
        panelStepRowsBase(A, mult, pivotRow, P, k);
    }
}

// Takes chunks of the panel's delayed update until none is left.
void panelChunks(double *A, QVADDSweepPanel &P) {
    std::atomic_ref<int32_t> next(P.nextChunk);
    for (;;) {
        const int32_t c = next.fetch_add(1, std::memory_order_relaxed);
        if (c >= P.chunkCount) return;
        panelRows(A, P, c == 0 ? 0 : P.chunkEnds[c - 1], P.chunkEnds[c]);
    }
}

void freePanel(QVPool *pool, QVADDSweepPanel *P);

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
        if (st->panel != nullptr) {
            if (st->panel->other != nullptr) freePanel(pool, st->panel->other);
            freePanel(pool, st->panel);
        }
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

int32_t teamRound(QVADDSweepState *st, int32_t k, QVADDSweepBlock *items, int32_t count);

// One step inline or on the team as the choice says, timed when the choice asks; the time is
// divided by `scale` (a panel's work, so that panels of any size compare).
template <class Inline, class Team>
int32_t chosenStep(QVADDSweepChoice &c, double scale, Inline &&inlineStep, Team &&teamStep) {
    bool record = false;
    const bool tried = c.trying > 0;
    const bool here = stepInline(c, &record);
    const double start = nowNs();
    int32_t status = 0;
    if (here)
        inlineStep();
    else
        status = teamStep();
    if (record) recordStep(c, here, (nowNs() - start) / scale, tried);
    return status;
}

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
    if (b->panel != nullptr) {
        panelChunks(b->matrix, *b->panel);
        return;
    }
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

namespace {

// Whether the step at k is accepted: its diagonal greater than |threshold| (a swept pivot's
// threshold is 0); a NaN diagonal or threshold is never accepted.
bool acceptable(const QVADDSweepState *st, int32_t k) {
    const double t = st->flags[k] == kSwept ? 0.0 : st->thresholds[k];
    return st->matrix[rowStart(k) + k] > std::fabs(t);
}

// The pivot's own row and column, its flag, the multipliers and the saved pivot row of a
// step at k; false (nothing changed) when the pivot is refused. With `gathered`, the
// column's elements from row `gatheredFrom` on are read from there rather than from the
// matrix (they are written to the matrix all the same).
bool pivotRowAndColumn(QVADDSweepState *st, int32_t k, const double *gathered = nullptr,
                       int32_t gatheredFrom = 0) {
    const int32_t n = st->n;
    double *A = st->matrix;
    uint8_t *flags = st->flags;
    double *mult = st->work;
    double *pivotRow = st->work + n;

    if (!acceptable(st, k)) return false;
    const bool wasSwept = flags[k] == kSwept;
    const int64_t rk = rowStart(k);
    const double d = A[rk + k];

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
        const int32_t split = gathered != nullptr && gatheredFrom > k ? gatheredFrom : n;
        for (int32_t j = k + 1; j < split; ++j) {
            p += j;
            const double x = *p;
            const double s = ((flags[j] == kSwept) == wasSwept) ? 1.0 : -1.0;
            pivotRow[j] = s * x;
            mult[j] = x * r;
            *p = x * r;
        }
        for (int32_t j = split; j < n; ++j) {
            p += j;
            const double x = gathered[j - split];
            const double s = ((flags[j] == kSwept) == wasSwept) ? 1.0 : -1.0;
            pivotRow[j] = s * x;
            mult[j] = x * r;
            *p = x * r;
        }
    }
    return true;
}

} // namespace

int32_t matSweepPivot(QVADDSweep *sweep, int32_t k) {
    if (sweep == nullptr || sweep->state == nullptr)
        return static_cast<int32_t>(kStatusBadArgument);
    QVADDSweepState *st = sweep->state;
    const int32_t n = st->n;
    if (k < 0 || k >= n) return static_cast<int32_t>(kStatusBadArgument);
    if (!pivotRowAndColumn(st, k)) return 0; // refused
    double *A = st->matrix;
    double *mult = st->work;
    double *pivotRow = st->work + n;

    if (st->team == nullptr) {
        sweepRows(A, mult, pivotRow, 0, n, k);
        return 0;
    }
    if (st->choice.adaptive != 0)
        return chosenStep(
            st->choice, 1.0, [&] { sweepRows(A, mult, pivotRow, 0, n, k); },
            [&] { return teamRound(st, k, st->blocks, st->threadCount); });
    return teamRound(st, k, st->blocks, st->threadCount);
}

namespace {

// Submits the items to the team: the rows other than k, one block per team thread, or a
// panel's delayed updates. Items a failed submission left over run here, so that the round
// completes whatever failed; the first failing status goes to *status. Returns the number
// of items the team took.
int32_t teamLaunch(QVADDSweepState *st, int32_t k, QVADDSweepBlock *items, int32_t count,
                   int32_t *status) {
    // Every block gets the pivot first, so that blocks a failed submission left over can be
    // run here.
    QVTeam *team = st->team;
    for (int32_t b = 0; b < count; ++b) items[b].pivot = k;
    int32_t submitted = 0;
    for (; submitted < count; ++submitted) {
        const QVStatus s = team->qvTeamSubmit(team, &items[submitted], 0, 0, 0);
        if (s != 0) {
            if (*status == 0) *status = static_cast<int32_t>(s);
            break;
        }
    }
    for (int32_t b = submitted; b < count; ++b) matSweepWorker(nullptr, &items[b]);
    return submitted;
}

// Waits for the items the team took. Ending the round also waits for every submitted item
// (and the post of the event), so no team thread works on the matrix or touches the event
// once this returns, whichever call failed.
void teamFinish(QVADDSweepState *st, int32_t submitted, int32_t *status) {
    QVTeam *team = st->team;
    QVEvent *event = nullptr;
    if (submitted > 0) {
        QVHost *host = qvaddHost();
        QVEventDesc edesc{};
        event = host->qvEventCreate(host, &edesc, 0, 0);
        if (event == nullptr) {
            if (*status == 0) *status = 1;
        } else if (team->qvTeamAttachEvent(team, event) != 0) {
            event->qvEventDestroy(event);
            event = nullptr;
            if (*status == 0) *status = 1;
        } else {
            const QVStatus w = waitOne(host, event);
            if (w != 0 && *status == 0) *status = static_cast<int32_t>(w);
        }
    }
    team->qvTeamEndRound(team);
    if (event != nullptr) event->qvEventDestroy(event);
}

int32_t teamRound(QVADDSweepState *st, int32_t k, QVADDSweepBlock *items, int32_t count) {
    int32_t status = 0;
    const int32_t submitted = teamLaunch(st, k, items, count, &status);
    teamFinish(st, submitted, &status);
    return status;
}

// Pivots per panel: wide enough that a panel's delayed update reads each element for many
// pivots, narrow enough that the steps and the next panel's cross (about width^2 n element
// updates each per panel, on the calling thread) stay below the team's share of the pass.
// At n = 1000 on 4 threads and n = 2000 on 8, 32 beat both 16 (twice the passes over the
// matrix and rounds) and 64 (the calling thread's part longer than the team's).
int32_t panelWidth(int32_t n) { return n >= 256 ? kPanelWidthMax : 16; }
// Below these the steps go one at a time: nothing to gain from delaying.
constexpr int32_t kPanelLeastOrder = 32;
constexpr int32_t kPanelLeastRun = 4;
// Chunks of the delayed update per item of a round.
constexpr int32_t kPanelChunksPerItem = 8;
// The least delayed work (elements outside the panel times its accepted pivots) worth a
// team round. Below it the matrix fits in one processor's cache, and sharing it costs more
// than the pass gains: at n = 200 (16-pivot panels, 3e5 per panel) every forced thread
// count from 1 to 8 took 0.41-0.58 ms against 0.33 inline, the calling thread's steps and
// the next panel's cross running 2-3 times slower on lines another processor wrote; at
// n = 400 (2.6e6) 4 threads beat inline.
constexpr int64_t kPanelTeamLeast = 1 << 20;

void freePanel(QVPool *pool, QVADDSweepPanel *P) {
    if (P->u != nullptr) pool->qvPoolFree(pool, P->u);
    if (P->v != nullptr) pool->qvPoolFree(pool, P->v);
    if (P->column != nullptr) pool->qvPoolFree(pool, P->column);
    if (P->items != nullptr) pool->qvPoolFree(pool, P->items);
    if (P->chunkEnds != nullptr) pool->qvPoolFree(pool, P->chunkEnds);
    pool->qvPoolFree(pool, P);
}

// One panel's buffers and team items, or null without the memory.
QVADDSweepPanel *makePanel(QVADDSweepState *st) {
    QVPool *pool = st->pool;
    auto *P = static_cast<QVADDSweepPanel *>(
        pool->qvPoolAlloc(pool, sizeof(QVADDSweepPanel), QV_ALLOC_ZERO));
    if (P == nullptr) return nullptr;
    const int32_t w = panelWidth(st->n);
    const int64_t groups = (static_cast<int64_t>(st->n) + 7) / 8;
    P->width = w;
    P->order = st->n;
    P->u = allocArray<double>(pool, static_cast<int64_t>(st->n) * w);
    P->v = allocArray<double>(pool, groups * 8 * w);
    P->column = allocArray<double>(pool, st->n);
    // With a team, one item more than threads: with a team of k threads each of the k - 1
    // team threads and the calling thread takes one; a team of exactly k threads leaves
    // one to the calling thread too.
    const int32_t items = st->team != nullptr ? st->threadCount + 1 : 0;
    const int32_t chunks = items * kPanelChunksPerItem;
    if (items > 0) {
        P->items = allocArray<QVADDSweepBlock>(pool, items);
        P->chunkEnds = allocArray<int32_t>(pool, chunks);
    }
    if (P->u == nullptr || P->v == nullptr || P->column == nullptr ||
        (items > 0 && (P->items == nullptr || P->chunkEnds == nullptr))) {
        freePanel(pool, P);
        return nullptr;
    }
    P->itemCount = items;
    P->chunkCount = items > 0 ? chunks : 0;
    // Chunk ends on a multiple of 4 rows (whole tiles), about equal element counts each.
    int32_t prev = 0;
    for (int32_t c = 0; c < P->chunkCount; ++c) {
        int32_t e = c == P->chunkCount - 1 ? st->n : blockEnd(st->n, P->chunkCount, c) & ~3;
        if (e < prev) e = prev;
        P->chunkEnds[c] = e;
        prev = e;
    }
    for (int32_t b = 0; b < items; ++b) {
        QVADDSweepBlock &blk = P->items[b];
        blk = QVADDSweepBlock{};
        blk.firstRow = 0;
        blk.endRow = st->n;
        blk.matrix = st->matrix;
        blk.multipliers = st->work;
        blk.pivotRow = st->work + st->n;
        blk.panel = P;
    }
    return P;
}

// The panel, and with a team the second one that takes turns with it (without the memory
// for the second, panels go one after another).
QVADDSweepPanel *ensurePanel(QVADDSweepState *st) {
    if (st->panel != nullptr) return st->panel;
    QVADDSweepPanel *P = makePanel(st);
    if (P == nullptr) return nullptr;
    P->choice.interval = kTryLeast;
    P->choice.untilTry = kTryFirst;
    if (st->team != nullptr) P->other = makePanel(st);
    st->panel = P;
    return P;
}

// A step of the panel at pivot k: what row and column k owe paid, its row and column as in
// matSweepPivot, the immediate update of the panel's block, and the multipliers and pivot
// row kept as the panel's next step.
void panelStep(QVADDSweepState *st, QVADDSweepPanel &P, int32_t k) {
    // The diagonal is in the panel's block, up to date: a refused pivot owes everything to
    // the delayed update.
    if (!acceptable(st, k)) return;
    const bool gathered = panelLookLeft(st->matrix, P, P.column, k);
    if (!pivotRowAndColumn(st, k, gathered ? P.column : nullptr, P.end)) return;
    const int32_t n = st->n;
    const double *mult = st->work;
    const double *pivotRow = st->work + n;
    panelStepRows(st->matrix, mult, pivotRow, P, k);
    const int32_t t = P.count++;
    const int32_t w = P.width;
    std::memcpy(P.u + static_cast<int64_t>(t) * n, mult, static_cast<size_t>(n) * sizeof(double));
    double *vt = P.v + 8 * t;
    int32_t j = 0;
    for (; j + 8 <= n; j += 8, vt += 8 * w) std::memcpy(vt, pivotRow + j, 8 * sizeof(double));
    for (; j < n; ++j) vt[j & 7] = pivotRow[j];
}

// Elements outside the panel's block times its accepted pivots.
int64_t panelWork(const QVADDSweepState *st, const QVADDSweepPanel &P) {
    const int64_t outside = rowStart(st->n) - (rowStart(P.end) - rowStart(P.first));
    return outside * P.count;
}

// Finishes the panel's round on the team.
void panelFinish(QVADDSweepState *st, QVADDSweepPanel &P, int32_t *status) {
    if (P.inFlight == 0) return;
    teamFinish(st, P.submitted, &P.roundStatus);
    P.inFlight = 0;
    if (P.roundStatus != 0 && *status == 0) *status = P.roundStatus;
}

// The panel's delayed updates, on the team when they are worth a round. With a team the
// thread rule chose, on the team or on the calling thread, whichever has recently been
// faster per element and step, timed from the start of the panel's steps (`since`) to the
// end of this call: the team's cost to the calling thread is also in its steps, which run
// beside a round and find the matrix in other processors' caches. On the team, with `next`
// (the next panel's pivots nextFirst .. nextEnd, to be swept while the round runs), the
// round leaves out the next panel's cross and the calling thread updates it at once, and
// the round stays in flight (true: finish it with panelFinish); else the round is finished
// here.
bool panelUpdate(QVADDSweepState *st, QVADDSweepPanel &P, int32_t nextFirst, int32_t nextEnd,
                 double since, int32_t *status) {
    P.skipFirst = P.skipEnd = 0;
    if (P.count == 0) return false;
    const int64_t work = panelWork(st, P);
    if (st->team == nullptr || P.items == nullptr || work < kPanelTeamLeast) {
        panelRows(st->matrix, P, 0, st->n);
        return false;
    }
    QVADDSweepChoice &c = st->panel->choice;
    bool record = false;
    const bool tried = c.trying > 0;
    const bool here = st->choice.adaptive != 0 && stepInline(c, &record);
    bool ahead = false;
    if (here) {
        panelRows(st->matrix, P, 0, st->n);
    } else {
        if (nextFirst < nextEnd) {
            P.skipFirst = nextFirst;
            P.skipEnd = nextEnd;
            ahead = true;
        }
        P.nextChunk = 0; // before the items are submitted, which publishes it
        P.roundStatus = 0;
        P.submitted = teamLaunch(st, P.first, P.items, P.itemCount, &P.roundStatus);
        P.inFlight = 1;
        panelCross(st->matrix, P);
        if (!ahead) panelFinish(st, P, status);
    }
    if (st->choice.adaptive != 0 && record)
        recordStep(c, here, (nowNs() - since) / static_cast<double>(work), tried);
    return ahead;
}

} // namespace

int32_t matSweepPivots(QVADDSweep *sweep, int32_t first, int32_t end) {
    if (sweep == nullptr || sweep->state == nullptr)
        return static_cast<int32_t>(kStatusBadArgument);
    QVADDSweepState *st = sweep->state;
    const int32_t n = st->n;
    if (first < 0 || end > n || first > end) return static_cast<int32_t>(kStatusBadArgument);
    int32_t status = 0;
    QVADDSweepPanel *P = nullptr;
    if (n >= kPanelLeastOrder && end - first >= kPanelLeastRun) P = ensurePanel(st);
    if (P == nullptr) {
        // Small, or no memory for the panel: one pivot at a time, with the same results.
        for (int32_t k = first; k < end; ++k) {
            const int32_t s = matSweepPivot(sweep, k);
            if (s != 0 && status == 0) status = s;
        }
        return status;
    }
    // `cur` is swept while the round of `flight` (the panel before it, or null) runs on the
    // team; that round leaves out cur's cross, which the calling thread brought up to date.
    QVADDSweepPanel *cur = P;
    QVADDSweepPanel *spare = P->other;
    QVADDSweepPanel *flight = nullptr;
    const int32_t w = P->width;
    for (int32_t k0 = first; k0 < end; k0 += w) {
        cur->first = k0;
        cur->end = end - k0 < w ? end : k0 + w;
        cur->count = 0;
        const double since = st->choice.adaptive != 0 ? nowNs() : 0.0;
        for (int32_t k = cur->first; k < cur->end; ++k) panelStep(st, *cur, k);
        if (flight != nullptr) {
            panelFinish(st, *flight, &status);
            flight = nullptr;
        }
        const int32_t nextEnd = end - cur->end < w ? end : cur->end + w;
        const bool ahead = spare != nullptr && nextEnd > cur->end;
        if (panelUpdate(st, *cur, ahead ? cur->end : 0, ahead ? nextEnd : 0, since, &status)) {
            flight = cur;
            cur = spare;
            spare = flight;
        }
    }
    if (flight != nullptr) panelFinish(st, *flight, &status);
    return status;
}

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
