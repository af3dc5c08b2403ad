// Distinct covariate points of the data-knot terms (task 1): every worker collects the
// distinct points of its rows in one threaded AVL tree per term (gathered first, then
// inserted in key order) and turns it into a sorted list, the merge unites the lists into
// worker 0's, the workers each merging one part of the key order, and slots 12 and 13 move a
// data node's lists to the coordinator.
//
// A point with a NaN coordinate (a missing value or arithmetic NaN) never enters a tree: NaN
// compares equal to every value, which would make the key order intransitive, so that the
// trees could miss points and the list merges, which rely on the order, would give results
// that depend on the worker count.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvadd_points.h"
#include "qvadd_model.h"
#include "qvadd_radial.h"
#include "qvconst.h"

namespace {

constexpr uint32_t kAnyPeer = 0xFFFFFFFFu;
constexpr double kCountLimit = 4294967296.0; // 2^32: point counts are 32-bit

// -1, 0, 1 in the order of the trees.
int comparePoints(const double *a, const double *b, int32_t d) {
    for (int32_t i = 0; i < d; ++i) {
        if (a[i] > b[i]) return 1;
        if (b[i] > a[i]) return -1;
    }
    return 0;
}

bool anyNaN(const double *x, int32_t d) {
    bool nan = false;
    for (int32_t i = 0; i < d; ++i) nan |= std::isnan(x[i]);
    return nan;
}

void *poolTake(QVPool *pool, uint64_t bytes) { return qvaddPoolZero(pool, bytes); }

void poolFree(QVPool *pool, void *block) {
    if (block && pool && pool->qvPoolFree) pool->qvPoolFree(pool, block);
}

void destroyPool(QVPool *&pool) {
    if (pool && pool->qvPoolDestroy) pool->qvPoolDestroy(pool);
    pool = nullptr;
}

int64_t nodeChunkNodes(const QVADDEngine *e) { return e->pointBudget > 0 ? e->pointBudget : 100; }
// A coordinate chunk always holds one point of the widest term.
int64_t coordChunkDoubles(const QVADDEngine *e) {
    const int64_t d = e->maxKnotDim > 0 ? e->maxKnotDim : 1;
    return e->pointBudget > d ? e->pointBudget : d;
}

// A node and d coordinates from the chunks, new chunks from the pools when the current ones
// are used up. Null when a chunk cannot be had.
QVADDPointNode *takeNode(const QVADDEngine *e, QVPool *pool, QVADDPointNode **chunk,
                         int64_t *fill) {
    const int64_t cap = nodeChunkNodes(e);
    if (!*chunk || *fill >= cap) {
        auto *c = static_cast<QVADDPointNode *>(
            poolTake(pool, static_cast<uint64_t>(cap) * sizeof(QVADDPointNode)));
        if (!c) return nullptr;
        *chunk = c;
        *fill = 0;
    }
    return &(*chunk)[(*fill)++];
}

double *takeCoords(const QVADDEngine *e, QVPool *pool, double **chunk, int64_t *fill, int32_t d) {
    const int64_t cap = coordChunkDoubles(e);
    if (!*chunk || cap - *fill < d) {
        auto *c = static_cast<double *>(poolTake(pool, static_cast<uint64_t>(cap) * 8u));
        if (!c) return nullptr;
        *chunk = c;
        *fill = 0;
    }
    double *p = *chunk + *fill;
    *fill += d;
    return p;
}

struct Chunks {
    QVADDPointNode *nodes = nullptr;
    double *coords = nullptr;
    int64_t nodeFill = 0;
    int64_t coordFill = 0;
};

// Starts a fresh node chunk and coordinate chunk. False when either cannot be had.
bool startChunks(const QVADDEngine *e, QVPool *nodePool, QVPool *coordPool, Chunks &c) {
    c.nodeFill = nodeChunkNodes(e);
    c.coordFill = coordChunkDoubles(e);
    c.nodes = nullptr;
    c.coords = nullptr;
    if (!takeNode(e, nodePool, &c.nodes, &c.nodeFill)) return false;
    c.nodeFill = 0;
    if (!takeCoords(e, coordPool, &c.coords, &c.coordFill, 0)) return false;
    return true;
}

QVADDPointNode *nodeAt(uintptr_t w) {
    return reinterpret_cast<QVADDPointNode *>(w & ~uintptr_t(QVLINK_FLAGS));
}

// Relinks a tree in place into its sorted list: word 0 the previous node, word 1 the next.
// Returns the first node; *last gets the last (both null for an empty tree). With samples,
// node i * ps->stride goes to ps->at[i] (at most ps->count of them).
QVADDPointNode *treeToList(void *root, QVADDPointNode **last, QVADDPointSamples *ps = nullptr) {
    *last = nullptr;
    if (!root) return nullptr;
    auto *x = static_cast<QVADDPointNode *>(root);
    while (!(x->left & QVLINK_THREAD)) x = nodeAt(x->left);
    QVADDPointNode *first = x, *prev = nullptr;
    int64_t i = 0, next = 0, taken = 0;
    while (x) {
        if (ps && i == next && taken < ps->count) {
            ps->at[taken++] = x;
            next += ps->stride;
        }
        ++i;
        QVADDPointNode *after;
        if (x->right & QVLINK_THREAD) {
            after = nodeAt(x->right);
        } else {
            after = nodeAt(x->right);
            while (!(after->left & QVLINK_THREAD)) after = nodeAt(after->left);
        }
        x->left = reinterpret_cast<uintptr_t>(prev);
        x->right = reinterpret_cast<uintptr_t>(after);
        prev = x;
        x = after;
    }
    if (ps) ps->count = taken;
    *last = prev;
    return first;
}

QVKeyedExtension *keyedOf(const QVADDEngine *e) {
    return reinterpret_cast<QVKeyedExtension *>(e->keyedExt);
}

// Destroys the worker's collections (when it has any) and frees their array; the trees' nodes
// stay where they are.
void releaseTrees(QVADDWorker *w, int32_t dims) {
    QVADDWorkerResult *r = w->result;
    if (!r || !r->pointTrees) return;
    for (int32_t d = 0; d < dims; ++d) {
        QVKeyedCollection *c = r->pointTrees[d];
        if (c && c->qvKeyedDestroy) c->qvKeyedDestroy(c);
        r->pointTrees[d] = nullptr;
    }
    poolFree(w->pointPoolA, r->pointTrees);
    r->pointTrees = nullptr;
}

int32_t dimsOf(const QVADDEngine *e) { return e->maxKnotDim > 0 ? e->maxKnotDim : 1; }
int32_t slotsOf(const QVADDEngine *e) { return e->nDataKnotTerms > 0 ? e->nDataKnotTerms : 0; }

// Where each coordinate of each data-knot term sits in a row.
struct TermPlan {
    int32_t d;
    int32_t slot;
    QVKeyedCollection *coll;
    const int64_t *offsets; // d byte offsets
};

struct BodyPlan {
    QVPool *pool = nullptr;
    TermPlan *terms = nullptr;
    int64_t *offsets = nullptr;
    int32_t count = 0;
    ~BodyPlan() {
        poolFree(pool, terms);
        poolFree(pool, offsets);
    }
};

// 0, or 2 when the plan cannot be made.
QVStatus makePlan(QVADDWorker *w, BodyPlan &plan) {
    const QVADDEngine *e = w->engine;
    const int32_t n = e->dataKnotTermCount;
    plan.pool = w->pool;
    int64_t total = 0;
    for (int32_t i = 0; i < n; ++i) total += e->dataKnotPairs[i].term->nCovariates;
    plan.terms = qvaddPoolArray<TermPlan>(w->pool, n > 0 ? n : 1);
    plan.offsets = qvaddPoolArray<int64_t>(w->pool, total > 0 ? total : 1);
    if (!plan.terms || !plan.offsets) return QVADD_STATUS_RESOURCE;
    int64_t at = 0;
    for (int32_t i = 0; i < n; ++i) {
        const QVADDDataTerm &dt = e->dataKnotPairs[i];
        const QVADDTerm &term = *dt.term;
        const int32_t d = term.nCovariates;
        if (d < 1 || !term.covIndex || !*term.covIndex) continue;
        TermPlan &tp = plan.terms[plan.count++];
        tp.d = d;
        tp.slot = dt.slot;
        tp.coll = w->result->pointTrees[d - 1];
        tp.offsets = plan.offsets + at;
        for (int32_t j = 0; j < d; ++j) plan.offsets[at + j] = qvaddCovariateOffset(e, &term, j);
        at += d;
        if (!tp.coll) return QVADD_STATUS_RESOURCE;
    }
    return QV_OK;
}

// One term's points of the worker's rows, gathered before they go into its tree: the tree
// then takes them in sorted order, each insert walking the path the last one walked (random
// inserts into a tree of a million points miss the cache at every level). Its capacity
// doubles from the pool as rows come; no allocation per row.
struct Gathered {
    QVPool *pool = nullptr;
    double *points = nullptr;
    int64_t count = 0, capacity = 0;
    ~Gathered() { poolFree(pool, points); }
    // Room for `n` points at once (the worker's row count): no regrowth and no copies.
    bool reserve(int64_t n, int32_t d) {
        if (n <= 0 || points) return true;
        points = static_cast<double *>(
            pool && pool->qvPoolAlloc
                ? pool->qvPoolAlloc(pool, static_cast<uint64_t>(n) * d * sizeof(double), 0)
                : nullptr);
        if (points) capacity = n;
        return points != nullptr;
    }
    bool add(const double *x, int32_t d) {
        if (count == capacity) {
            const int64_t cap = capacity > 0 ? 2 * capacity : 4096;
            auto *p = static_cast<double *>(
                pool && pool->qvPoolAlloc
                    ? pool->qvPoolAlloc(pool, static_cast<uint64_t>(cap) * d * sizeof(double), 0)
                    : nullptr);
            if (!p) return false;
            if (count > 0) std::memcpy(p, points, static_cast<size_t>(count) * d * sizeof(double));
            poolFree(pool, points);
            points = p;
            capacity = cap;
        }
        std::memcpy(points + count * d, x, sizeof(double) * static_cast<size_t>(d));
        ++count;
        return true;
    }
};

// Links nodes[lo, hi), which lie in key order, into a balanced threaded tree and returns its
// root (null when empty); *height gets its height. The middle node is the root, the left part
// is at least as large as the right, so the heights of the two sides differ by at most one.
// An empty side is a thread to the in-order neighbour (null past either end).
QVADDPointNode *linkBalanced(QVADDPointNode *nodes, int64_t lo, int64_t hi, int64_t n,
                             int *height) {
    if (lo >= hi) {
        *height = 0;
        return nullptr;
    }
    const int64_t mid = lo + (hi - lo) / 2;
    int hl = 0, hr = 0;
    QVADDPointNode *l = linkBalanced(nodes, lo, mid, n, &hl);
    QVADDPointNode *r = linkBalanced(nodes, mid + 1, hi, n, &hr);
    QVADDPointNode &x = nodes[mid];
    x.left = l ? reinterpret_cast<uintptr_t>(l)
               : (mid > 0 ? reinterpret_cast<uintptr_t>(&nodes[mid - 1]) : 0) | QVLINK_THREAD;
    x.right = r ? reinterpret_cast<uintptr_t>(r)
                : (mid + 1 < n ? reinterpret_cast<uintptr_t>(&nodes[mid + 1]) : 0) | QVLINK_THREAD;
    if (hl > hr) x.left |= QVLINK_BALANCE;
    if (hr > hl) x.right |= QVLINK_BALANCE;
    *height = 1 + (hl > hr ? hl : hr);
    return &x;
}

// The gathered points of one term, sorted (through `order` when it is given), into the
// slot's empty tree: each distinct point once, nodes and coordinates in one block each, in
// key order, linked into a balanced tree without a search per point; or, where no other
// point will go into the slot in this pass (asList), linked at once into the slot's sorted
// list, which is what the pass ends with.
QVStatus buildSorted(QVADDWorker *w, const TermPlan &tp, Gathered &g, const int64_t *order,
                     void **roots, uint32_t *counts, bool asList) {
    const int32_t d = tp.d;
    auto pointAt = [&](int64_t i) { return g.points + (order ? order[i] : i) * d; };
    int64_t m = 0;
    if (d == 1 && !order) {
        // One coordinate in order (no missing values among the gathered points): a point is
        // new where it differs from the one before.
        const double *p = g.points;
        m = g.count > 0 ? 1 : 0;
        for (int64_t i = 1; i < g.count; ++i) m += p[i] != p[i - 1];
    } else {
        for (int64_t i = 0; i < g.count; ++i)
            if (i == 0 || comparePoints(pointAt(i - 1), pointAt(i), d) != 0) ++m;
    }
    if (m == 0) return QV_OK;
    if (static_cast<double>(counts[tp.slot]) + static_cast<double>(m) >= kCountLimit)
        return QVADD_STATUS_RESOURCE;
    // Neither block zero-filled: every node's words and every coordinate are written below.
    auto *nodes = qvaddPoolArrayUninit<QVADDPointNode>(w->pointPoolA, static_cast<uint64_t>(m));
    if (!nodes) return QVADD_STATUS_RESOURCE;
    // Points in order in the gathered block (no index) are kept there, the distinct ones moved
    // to its front; the slot's tree or list then owns the block.
    const bool inPlace = !order && g.pool == w->pointPoolB;
    double *coords =
        inPlace ? g.points
                : qvaddPoolArrayUninit<double>(w->pointPoolB, static_cast<uint64_t>(m) * d);
    if (!coords) {
        poolFree(w->pointPoolA, nodes);
        return QVADD_STATUS_RESOURCE;
    }
    int64_t at = 0;
    for (int64_t i = 0; i < g.count; ++i) {
        const double *point = pointAt(i);
        if (i > 0 && comparePoints(coords + (at - 1) * d, point, d) == 0) continue;
        double *c = coords + at * d;
        if (c != point) std::memmove(c, point, sizeof(double) * static_cast<size_t>(d));
        nodes[at++].coords = c;
    }
    if (inPlace) {
        g.points = nullptr;
        g.count = g.capacity = 0;
    }
    if (asList) {
        for (int64_t i = 0; i < m; ++i) {
            nodes[i].left = i > 0 ? reinterpret_cast<uintptr_t>(&nodes[i - 1]) : 0;
            nodes[i].right = i + 1 < m ? reinterpret_cast<uintptr_t>(&nodes[i + 1]) : 0;
        }
        roots[tp.slot] = nodes;
    } else {
        int height = 0;
        roots[tp.slot] = linkBalanced(nodes, 0, m, m, &height);
    }
    counts[tp.slot] += static_cast<uint32_t>(m);
    return QV_OK;
}

// Inserts the gathered points of one term into its tree in key order, each distinct point
// once; the slot's count grows by the points the tree did not hold yet. An empty tree (the
// slot's first term in this pass) is built from the sorted points at once, as its list with
// asList.
// The radix sort's work block, kept from one term to the next (one block for all terms of
// the worker's pass, grown when a term has more points).
struct SortWork {
    QVPool *pool = nullptr;
    uint64_t *work = nullptr;
    int64_t points = 0;
    ~SortWork() { poolFree(pool, work); }
    uint64_t *forPoints(int64_t n) {
        if (n <= points) return work;
        poolFree(pool, work);
        work =
            qvaddPoolArrayUninit<uint64_t>(pool, 2 * static_cast<uint64_t>(n) + QVADD_SORT_COUNTS);
        points = work ? n : 0;
        return work;
    }
};

QVStatus insertSorted(QVADDWorker *w, const TermPlan &tp, Gathered &g, Chunks &ch, void **roots,
                      uint32_t *counts, SortWork &sortWork, bool asList) {
    QVADDEngine *e = w->engine;
    const int32_t d = tp.d;
    if (g.count == 0) return QV_OK;
    int64_t *order = nullptr;
    if (d == 1) {
        uint64_t *work = sortWork.forPoints(g.count);
        if (!work) return QVADD_STATUS_RESOURCE;
        qvaddSortAscending(g.points, g.count, work);
    } else {
        order = qvaddPoolArray<int64_t>(w->pool, static_cast<int64_t>(g.count));
        if (!order) return QVADD_STATUS_RESOURCE;
        for (int64_t i = 0; i < g.count; ++i) order[i] = i;
        const double *p = g.points;
        std::sort(order, order + g.count, [p, d](int64_t a, int64_t b) {
            return comparePoints(p + a * d, p + b * d, d) < 0;
        });
    }
    if (!roots[tp.slot]) {
        const QVStatus status = buildSorted(w, tp, g, order, roots, counts, asList);
        poolFree(w->pool, order);
        return status;
    }
    const double *prev = nullptr;
    QVStatus status = QV_OK;
    for (int64_t i = 0; i < g.count; ++i) {
        const double *point = g.points + (order ? order[i] : i) * d;
        if (prev && comparePoints(prev, point, d) == 0) continue;
        prev = point;
        QVADDPointNode *node = takeNode(e, w->pointPoolA, &ch.nodes, &ch.nodeFill);
        double *coords =
            node ? takeCoords(e, w->pointPoolB, &ch.coords, &ch.coordFill, d) : nullptr;
        if (!coords) {
            status = QVADD_STATUS_RESOURCE;
            break;
        }
        std::memcpy(coords, point, sizeof(double) * static_cast<size_t>(d));
        node->left = node->right = 0;
        node->coords = coords;
        if (tp.coll->qvKeyedInsertAt(tp.coll, &roots[tp.slot], node) == node) {
            ++counts[tp.slot];
        } else {
            --ch.nodeFill;
            ch.coordFill -= d;
        }
    }
    poolFree(w->pool, order);
    return status;
}

// Samples of a list for the merge's split: its parts are cut at points among them.
constexpr int64_t kListSamples = 256;

// Notes every stride-th node of a sorted list (word 1 the next node) in ps (at most ps->count
// of them), as treeToList does while it relinks a tree.
void sampleList(QVADDPointNode *x, QVADDPointSamples *ps) {
    int64_t i = 0, next = 0, taken = 0;
    for (; x && taken < ps->count; x = nodeAt(x->right), ++i) {
        if (i != next) continue;
        ps->at[taken++] = x;
        next += ps->stride;
    }
    ps->count = taken;
}

// The end of a worker's pass: every slot's tree relinked into its sorted list (a slot whose
// points went straight into their list, listed[t] for term t, keeps it), each worker its own at
// once; with more than one worker every stride-th node of each list is noted for the merge.
QVStatus listAndSample(QVADDWorker *w, const BodyPlan &plan, const bool *listed) {
    QVADDEngine *e = w->engine;
    QVADDWorkerResult *r = w->result;
    const int32_t slots = slotsOf(e);
    if (e->threadCount > 1 && !r->pointSamples) {
        r->pointSamples = qvaddPoolArray<QVADDPointSamples>(w->pointPoolA, slots > 0 ? slots : 1);
        if (!r->pointSamples) return QVADD_STATUS_RESOURCE;
    }
    for (int32_t t = 0; t < plan.count; ++t) {
        const int32_t s = plan.terms[t].slot;
        QVADDPointSamples *ps = r->pointSamples ? &r->pointSamples[s] : nullptr;
        if (ps) {
            const int64_t n = w->pointCounts[s];
            ps->stride = n > kListSamples ? (n + kListSamples - 1) / kListSamples : 1;
            ps->count = n > 0 ? (n + ps->stride - 1) / ps->stride : 0;
            ps->at = ps->count > 0 ? qvaddPoolArray<QVADDPointNode *>(w->pointPoolA, ps->count)
                                   : nullptr;
            if (ps->count > 0 && !ps->at) return QVADD_STATUS_RESOURCE;
        }
        if (listed[t]) {
            if (ps) sampleList(static_cast<QVADDPointNode *>(r->pointLists[s]), ps);
            continue;
        }
        QVADDPointNode *last = nullptr;
        r->pointLists[s] = treeToList(r->pointLists[s], &last, ps);
    }
    return QV_OK;
}

QVStatus collect(QVADDWorker *w, bool everyRow) {
    if (qvaddTask1Scratch(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    QVADDEngine *e = w->engine;
    QVADDWorkerResult *r = w->result;
    r->covSumsReady = 0;
    if (e->inputRows == 0 || e->dataKnotTermCount <= 0) return QV_OK;
    BodyPlan plan;
    if (makePlan(w, plan) != QV_OK) return QVADD_STATUS_RESOURCE;
    // The walk also sums every spline covariate over the usable rows for task 5, which then
    // walks no rows of its own (not where every row is taken here).
    const int32_t nc = e->nCovariates;
    const QVADDPoolScoped<int64_t> heldOffsets(w->pool, !everyRow ? nc : 0);
    int64_t *covOffsets = heldOffsets.get();
    double *covSums = nullptr;
    if (!everyRow && nc > 0) {
        if (!covOffsets) return QVADD_STATUS_RESOURCE;
        if (qvaddCovariateOffsets(e, covOffsets)) {
            if (r->covSumsCount < nc + 1) {
                poolFree(w->pool, r->covSums);
                r->covSumsCount = 0;
                r->covSums = qvaddPoolArray<double>(w->pool, nc + 1);
                if (!r->covSums) return QVADD_STATUS_RESOURCE;
            }
            r->covSumsCount = nc + 1;
            covSums = r->covSums;
            for (int32_t i = 0; i <= nc; ++i) covSums[i] = 0.0;
        }
    }
    QVADDRowCursor cur{};
    if (qvaddRowCursorOpen(w, &cur, false) != QV_OK) return 1;
    Chunks ch;
    if (!startChunks(e, w->pointPoolA, w->pointPoolB, ch)) return QVADD_STATUS_RESOURCE;
    // The gathered points live in the worker's pool, a one-covariate term's in the pool of the
    // trees' coordinates.
    auto *gathered = qvaddPoolArray<Gathered>(w->pool, static_cast<int64_t>(plan.count));
    if (!gathered && plan.count > 0) return QVADD_STATUS_RESOURCE;
    struct Release {
        Gathered *g;
        int32_t n;
        QVPool *pool;
        ~Release() {
            for (int32_t t = 0; g && t < n; ++t) g[t].~Gathered();
            poolFree(pool, g);
        }
    } release{gathered, plan.count, w->pool};
    // Each term's points go straight into a block of the worker's row count; a term of one
    // covariate keeps its block for the distinct points (see buildSorted).
    uint64_t inputRows = 0;
    const QVRowReaderTable *rt = cur.input ? cur.input->table : nullptr;
    if (!rt || !rt->qvRowQuery || rt->qvRowQuery(cur.input, QVROWQ_ROWS, &inputRows, 0) != QV_OK)
        inputRows = 0;
    for (int32_t t = 0; t < plan.count; ++t) {
        new (&gathered[t]) Gathered{plan.terms[t].d == 1 ? w->pointPoolB : w->pool};
        if (inputRows > 0 && inputRows < (uint64_t{1} << 40) &&
            !gathered[t].reserve(static_cast<int64_t>(inputRows), plan.terms[t].d))
            return QVADD_STATUS_RESOURCE;
    }

    void **roots = r->pointLists;
    uint32_t *counts = w->pointCounts;
    double *point = w->scratch;
    for (;;) {
        const int64_t rows = qvaddRowCursorNext(w, &cur);
        if (rows == 0) break;
        if (rows < 0) return 1;
        for (int64_t k = 0; k < rows; ++k, qvaddRowCursorAdvance(w, &cur)) {
            if (!everyRow) {
                qvaddRowCursorFill(&cur, &r->record, nullptr);
                if (r->record.flags != 0) continue;
            }
            const char *row = cur.inputRow;
            if (covSums) {
                const double f = r->record.freq;
                for (int32_t i = 0; i < nc; ++i) {
                    double v;
                    std::memcpy(&v, row + covOffsets[i], sizeof v);
                    covSums[i] += f * v;
                }
                covSums[nc] += f;
            }
            for (int32_t t = 0; t < plan.count; ++t) {
                const TermPlan &tp = plan.terms[t];
                for (int32_t j = 0; j < tp.d; ++j)
                    std::memcpy(&point[j], row + tp.offsets[j], sizeof(double));
                if (anyNaN(point, tp.d)) continue;
                if (!gathered[t].add(point, tp.d)) return QVADD_STATUS_RESOURCE;
            }
        }
    }
    // A slot that no other term of the pass fills gets its list at once (each term has a slot
    // of its own, and a pass starts with every slot empty).
    auto *listed = qvaddPoolArray<bool>(w->pool, plan.count > 0 ? plan.count : 1);
    if (!listed) return QVADD_STATUS_RESOURCE;
    struct ReleaseListed {
        bool *b;
        QVPool *pool;
        ~ReleaseListed() { poolFree(pool, b); }
    } releaseListed{listed, w->pool};
    for (int32_t t = 0; t < plan.count; ++t) {
        listed[t] = !roots[plan.terms[t].slot];
        for (int32_t u = 0; u < plan.count; ++u)
            if (u != t && plan.terms[u].slot == plan.terms[t].slot) listed[t] = false;
    }
    SortWork sortWork{w->pool};
    for (int32_t t = 0; t < plan.count; ++t) {
        const QVStatus s =
            insertSorted(w, plan.terms[t], gathered[t], ch, roots, counts, sortWork, listed[t]);
        if (s != QV_OK) return s;
        // Done with this term: its points go back before the next term's sort (unless its
        // tree took them).
        gathered[t].~Gathered();
        new (&gathered[t]) Gathered{w->pool};
    }
    const QVStatus s = listAndSample(w, plan, listed);
    if (s == QV_OK && covSums) r->covSumsReady = 1;
    return s;
}

// Sets a worker's root word of a slot to 0 under its collection's lock, when it has one.
void clearRoot(QVADDWorker *w, int32_t d, int32_t slot) {
    QVADDWorkerResult *r = w->result;
    QVKeyedCollection *c = r->pointTrees ? r->pointTrees[d - 1] : nullptr;
    QVLock *lock = c ? c->lock : nullptr;
    if (lock && lock->qvLockTake) lock->qvLockTake(lock, 1, 1);
    r->pointLists[slot] = nullptr;
    if (lock && lock->qvLockRelease) lock->qvLockRelease(lock);
}

// After a failed pass or merge: no collection stays live.
void releaseAllTrees(QVADDEngine *e) {
    for (int32_t i = 0; i < e->threadCount; ++i) releaseTrees(&e->workers[i], dimsOf(e));
}

// The merge of the workers' lists of every slot, in parts of the key order that the workers
// merge at once. The cuts are T - 1 of the lists' samples; part j takes from every list the
// points above cut j and up to cut j + 1, so that equal points fall in one part. A part's
// merge is the walk the one walk over all lists made: the heads stand in a heap ordered by
// their point and then by the worker, so each distinct point is taken once, from the lowest
// worker that holds it, as merging the workers one after another into worker 0's list would
// take it; worker 0's nodes are relinked, the others' copied into worker 0's pools. The calling
// thread joins the parts' chains, which gives the one walk's list node for node.
struct Heads {
    QVADDPointNode **at; // each worker's next node, null when its part of the list is done
    int64_t *left;       // each worker's nodes in the part after the next one
    int32_t *heap;       // the workers with a next node
    double *lead;        // the first coordinate of each worker's next node
    int32_t size;
    int32_t d;

    bool before(int32_t a, int32_t b) const {
        // The first coordinates held apart decide most orders without a walk to the nodes.
        if (lead[a] < lead[b]) return true;
        if (lead[b] < lead[a]) return false;
        const int c = d > 1 ? comparePoints(at[a]->coords, at[b]->coords, d) : 0;
        return c < 0 || (c == 0 && a < b);
    }
    // Worker k's next node, left[k] the part's nodes after it. The list's next two nodes are
    // read a few pops from now, each a miss in another worker's memory: the one after this
    // node (fetched at the last take) gives its coordinates' address to fetch, the one after
    // that is fetched. No link past the part is read.
    void take(int32_t k, QVADDPointNode *node) {
        at[k] = node;
        if (!node) return;
        lead[k] = node->coords[0];
        if (left[k] < 1) return;
        const QVADDPointNode *next = qvaddPointNext(node);
        __builtin_prefetch(next->coords);
        if (left[k] >= 2) __builtin_prefetch(qvaddPointNext(next));
    }
    void down(int32_t i) {
        for (;;) {
            const int32_t l = 2 * i + 1, r = l + 1;
            int32_t m = i;
            if (l < size && before(heap[l], heap[m])) m = l;
            if (r < size && before(heap[r], heap[m])) m = r;
            if (m == i) return;
            std::swap(heap[i], heap[m]);
            i = m;
        }
    }
    // The top worker's node, its list moved on (and the worker out of the heap at the end of
    // its part: no link past the part is read, as another worker relinks those nodes).
    QVADDPointNode *pop() {
        const int32_t k = heap[0];
        QVADDPointNode *node = at[k];
        QVADDPointNode *next = left[k] > 0 ? qvaddPointNext(node) : nullptr;
        --left[k];
        take(k, next);
        if (!at[k]) heap[0] = heap[--size];
        if (size > 0) down(0);
        return node;
    }
};

// One slot's merge: the cuts, each list's first node and its index at each part, each part's
// chain. Arrays by part j and list k are [j * T + k]; the index row T holds the lists' counts.
struct SlotMerge {
    int32_t slot = 0;
    int32_t d = 1;
    uint64_t others = 0; // points of workers 1 on: the copy block's size
    QVADDPointNode *nodes = nullptr;
    double *coords = nullptr;
    const double **cut = nullptr; // [T]: cut[j] ends part j - 1 (j >= 1)
    QVADDPointNode **from = nullptr;
    int64_t *index = nullptr;   // [(T + 1) * T]
    uint64_t *copyAt = nullptr; // [T]
    QVADDPointNode **first = nullptr, **last = nullptr;
    uint64_t *used = nullptr; // [T] copies made by each part
};

// Arrays of entries of at most 8 bytes cut from one zeroed block, 8 bytes an entry.
struct Carver {
    char *at;
    template <typename P> P *take(int64_t count) {
        auto *p = reinterpret_cast<P *>(at);
        at += 8 * count;
        return p;
    }
};

constexpr uintptr_t kHeapAlign = 128;

struct MergeWork {
    QVADDEngine *e = nullptr;
    int32_t T = 0;
    int32_t slots = 0;
    int32_t round = 0; // 1: the parts' first nodes, 2: the parts' merges
    SlotMerge *slot = nullptr;
    // Each part's heap: [j * stride .. j * stride + T). Every pop writes its part's entries,
    // so each part's start lies on a cache line of its own: parts sharing a line would move
    // it between the workers' cores at every pop.
    int64_t stride = 0;
    QVADDPointNode **heads = nullptr;
    int64_t *left = nullptr;
    int32_t *heap = nullptr;
    double *lead = nullptr;
};

const QVADDPointSamples *samplesOf(const QVADDEngine *e, int32_t k, int32_t s) {
    const QVADDWorkerResult *r = e->workers[k].result;
    return r && r->pointSamples ? &r->pointSamples[s] : nullptr;
}

QVADDPointNode *headOf(const QVADDEngine *e, int32_t k, int32_t s) {
    const QVADDWorkerResult *r = e->workers[k].result;
    return r && r->pointLists ? static_cast<QVADDPointNode *>(r->pointLists[s]) : nullptr;
}

int64_t countOf(const QVADDEngine *e, int32_t k, int32_t s) {
    const uint32_t *c = e->workers[k].pointCounts;
    return c && headOf(e, k, s) ? c[s] : 0;
}

// The first node of list k above the cut (null past its end) and its index: a search among
// the samples, then a walk of at most a stride.
void locate(const QVADDEngine *e, int32_t k, const SlotMerge &m, const double *cut,
            QVADDPointNode **node, int64_t *index) {
    const int64_t n = countOf(e, k, m.slot);
    const QVADDPointSamples *ps = samplesOf(e, k, m.slot);
    *node = nullptr;
    *index = n;
    if (n == 0 || !ps || ps->count < 1) return;
    // Samples at or below the cut: [0, lo).
    int64_t lo = 0, hi = ps->count;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (comparePoints(ps->at[mid]->coords, cut, m.d) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) {
        *node = ps->at[0];
        *index = 0;
        return;
    }
    QVADDPointNode *x = ps->at[lo - 1];
    int64_t i = (lo - 1) * ps->stride;
    while (i < n && comparePoints(x->coords, cut, m.d) <= 0) {
        ++i;
        x = i < n ? qvaddPointNext(x) : nullptr;
    }
    *node = x;
    *index = i;
}

// Part j of one slot: its chain from the parts of every list, copies at the part's offset.
QVStatus mergePart(MergeWork &mw, SlotMerge &m, int32_t j) {
    const int32_t T = mw.T;
    const int64_t at = j * mw.stride;
    Heads h{mw.heads + at, mw.left + at, mw.heap + at, mw.lead + at, 0, m.d};
    uint64_t cap = 0;
    for (int32_t k = 0; k < T; ++k) {
        const int64_t c = m.index[(j + 1) * T + k] - m.index[j * T + k];
        h.left[k] = c - 1;
        h.take(k, c > 0 ? m.from[j * T + k] : nullptr);
        if (k > 0 && c > 0) cap += static_cast<uint64_t>(c);
        if (h.at[k]) h.heap[h.size++] = k;
    }
    for (int32_t i = h.size / 2 - 1; i >= 0; --i) h.down(i);
    QVADDPointNode *first = nullptr, *prev = nullptr;
    QVADDPointNode *nodes = m.nodes + m.copyAt[j];
    double *coords = m.coords + m.copyAt[j] * static_cast<uint64_t>(m.d);
    uint64_t used = 0;
    QVStatus status = QV_OK;
    while (h.size > 0) {
        const bool own = h.heap[0] == 0;
        QVADDPointNode *node = h.pop();
        if (prev && comparePoints(prev->coords, node->coords, m.d) == 0) continue;
        if (!own) {
            if (used == cap) {
                status = QVADD_STATUS_RESOURCE; // more points than the lists counted
                break;
            }
            QVADDPointNode *copy = &nodes[used];
            double *c = coords + used * static_cast<uint64_t>(m.d);
            ++used;
            std::memcpy(c, node->coords, sizeof(double) * static_cast<size_t>(m.d));
            copy->coords = c;
            node = copy;
        }
        node->left = reinterpret_cast<uintptr_t>(prev);
        if (prev)
            prev->right = reinterpret_cast<uintptr_t>(node);
        else
            first = node;
        prev = node;
    }
    if (prev) prev->right = 0;
    m.first[j] = first;
    m.last[j] = prev;
    m.used[j] = used;
    return status;
}

QVStatus mergeRound(QVADDWorker *w, void *arg) {
    MergeWork &mw = *static_cast<MergeWork *>(arg);
    const int32_t j = w->index, T = mw.T;
    if (j < 0 || j >= T) return QV_OK;
    QVStatus status = QV_OK;
    for (int32_t i = 0; i < mw.slots; ++i) {
        SlotMerge &m = mw.slot[i];
        if (m.others == 0) continue;
        if (mw.round == 1) {
            if (j == 0) continue;
            for (int32_t k = 0; k < T; ++k)
                locate(mw.e, k, m, m.cut[j], &m.from[j * T + k], &m.index[j * T + k]);
        } else if (mergePart(mw, m, j) != QV_OK) {
            status = QVADD_STATUS_RESOURCE;
        }
    }
    return status;
}

// One slot's cuts from every list's samples, its first part's nodes, the lists' counts and the
// copy block; others stays 0 when only worker 0 holds points.
QVStatus planSlot(QVADDEngine *e, SlotMerge &m, int32_t T, const double **sorted) {
    QVADDWorker *w0 = &e->workers[0];
    for (int32_t k = 1; k < T; ++k) m.others += static_cast<uint64_t>(countOf(e, k, m.slot));
    if (m.others == 0) return QV_OK;
    int64_t total = 0;
    for (int32_t k = 0; k < T; ++k) {
        const int64_t n = countOf(e, k, m.slot);
        const QVADDPointSamples *ps = samplesOf(e, k, m.slot);
        if (n > 0 && (!ps || ps->count < 1)) return QVADD_STATUS_RESOURCE;
        for (int64_t i = 0; n > 0 && i < ps->count; ++i) sorted[total++] = ps->at[i]->coords;
        m.from[k] = headOf(e, k, m.slot);
        m.index[k] = 0;
        m.index[T * T + k] = n;
    }
    const int32_t d = m.d;
    std::sort(sorted, sorted + total,
              [d](const double *a, const double *b) { return comparePoints(a, b, d) < 0; });
    for (int32_t j = 1; j < T; ++j) m.cut[j] = sorted[j * total / T];
    // Not cleared: each part writes the copies it makes (its workers touch the pages first).
    m.nodes = qvaddPoolArrayUninit<QVADDPointNode>(w0->pointPoolA, m.others);
    m.coords = qvaddPoolArrayUninit<double>(w0->pointPoolB, m.others * static_cast<uint64_t>(d));
    return m.nodes && m.coords ? QV_OK : QVADD_STATUS_RESOURCE;
}

// The calling thread's part after the first round: each part's copies start where the ones
// of the parts before it may end.
void placeCopies(SlotMerge &m, int32_t T) {
    uint64_t at = 0;
    for (int32_t j = 0; j < T; ++j) {
        m.copyAt[j] = at;
        for (int32_t k = 1; k < T; ++k)
            at += static_cast<uint64_t>(m.index[(j + 1) * T + k] - m.index[j * T + k]);
    }
}

// The parts' chains joined into worker 0's list.
void joinParts(QVADDEngine *e, SlotMerge &m, int32_t T) {
    QVADDWorker *w0 = &e->workers[0];
    QVADDPointNode *head = nullptr, *tail = nullptr;
    for (int32_t j = 0; j < T; ++j) {
        if (!m.first[j]) continue;
        if (tail) {
            tail->right = reinterpret_cast<uintptr_t>(m.first[j]);
            m.first[j]->left = reinterpret_cast<uintptr_t>(tail);
        } else {
            head = m.first[j];
        }
        tail = m.last[j];
        w0->pointCounts[m.slot] += static_cast<uint32_t>(m.used[j]);
    }
    w0->result->pointLists[m.slot] = head;
}

// A worker's collections and point pools given back (worker 0 keeps the merged lists).
void dropPoints(QVADDWorker *w) {
    releaseTrees(w, dimsOf(w->engine));
    destroyPool(w->pointPoolA);
    destroyPool(w->pointPoolB);
    qvaddPointsForget(w);
}

QVStatus dropOwnPoints(QVADDWorker *w, void *) {
    if (w->index > 0) dropPoints(w);
    return QV_OK;
}

// The copies of the other workers' nodes go into one block of nodes and one of coordinates
// per slot, sized for all of their points: a block that large is mapped on its own, so it
// goes back to the system when task 2 destroys the pools (small chunks taken on the calling
// thread stayed in its heap, where the workers' later blocks never reuse them).
QVStatus mergeWorkers(QVADDEngine *e) {
    QVADDWorker *w0 = &e->workers[0];
    QVADDWorkerResult *r0 = w0->result;
    const int32_t n = e->dataKnotTermCount;
    const int32_t T = e->threadCount;
    if (!r0 || !r0->pointLists || !w0->pointCounts) return QVADD_STATUS_RESOURCE;
    if (n <= 0) return QV_OK;
    QVStatus status = QV_OK;
    if (T > 1) {
        // The work of every slot in one block of worker 0's pool.
        int64_t samples = 1;
        for (int32_t i = 0; i < n; ++i) {
            int64_t sum = 0;
            for (int32_t k = 0; k < T; ++k) {
                const QVADDPointSamples *ps = samplesOf(e, k, e->dataKnotPairs[i].slot);
                sum += ps ? ps->count : 0;
            }
            samples = std::max(samples, sum);
        }
        const int64_t TT = static_cast<int64_t>(T) * T;
        // The heaps' parts: whole multiples of 128 bytes (a line and its prefetched pair) for
        // the 4-byte worker indices too, from a 128-byte boundary.
        const int64_t stride = (static_cast<int64_t>(T) + 31) / 32 * 32;
        const int64_t heapEntries = stride * T;
        const uint64_t bytes =
            static_cast<uint64_t>(n) * (sizeof(SlotMerge) + 8 * (2 * TT + 6 * T)) +
            8 * static_cast<uint64_t>(4 * heapEntries + samples) + kHeapAlign;
        auto *block = static_cast<char *>(poolTake(w0->pointPoolA, bytes));
        if (!block) return QVADD_STATUS_RESOURCE;
        Carver cv{block};
        MergeWork mw;
        mw.e = e;
        mw.T = T;
        mw.slots = n;
        mw.slot = reinterpret_cast<SlotMerge *>(block);
        cv.at += static_cast<uint64_t>(n) * sizeof(SlotMerge);
        cv.at += (kHeapAlign - reinterpret_cast<uintptr_t>(cv.at) % kHeapAlign) % kHeapAlign;
        mw.stride = stride;
        mw.heads = cv.take<QVADDPointNode *>(heapEntries);
        mw.left = cv.take<int64_t>(heapEntries);
        mw.heap = cv.take<int32_t>(heapEntries);
        mw.lead = cv.take<double>(heapEntries);
        const double **sorted = cv.take<const double *>(samples);
        for (int32_t i = 0; i < n && status == QV_OK; ++i) {
            SlotMerge &m = *new (&mw.slot[i]) SlotMerge{};
            m.slot = e->dataKnotPairs[i].slot;
            m.d = e->dataKnotPairs[i].term->nCovariates;
            m.cut = cv.take<const double *>(T);
            m.from = cv.take<QVADDPointNode *>(TT);
            m.index = cv.take<int64_t>(TT + T);
            m.copyAt = cv.take<uint64_t>(T);
            m.first = cv.take<QVADDPointNode *>(T);
            m.last = cv.take<QVADDPointNode *>(T);
            m.used = cv.take<uint64_t>(T);
            status = planSlot(e, m, T, sorted);
        }
        if (status == QV_OK) {
            mw.round = 1;
            status = qvaddRunOnWorkers(e, mergeRound, &mw);
        }
        if (status == QV_OK) {
            for (int32_t i = 0; i < n; ++i)
                if (mw.slot[i].others > 0) placeCopies(mw.slot[i], T);
            mw.round = 2;
            status = qvaddRunOnWorkers(e, mergeRound, &mw);
        }
        for (int32_t i = 0; i < n; ++i) {
            SlotMerge &m = mw.slot[i];
            if (status == QV_OK && m.others > 0) joinParts(e, m, T);
            // A failed merge leaves no half-made list behind.
            if (status != QV_OK) {
                r0->pointLists[m.slot] = nullptr;
                w0->pointCounts[m.slot] = 0;
            }
            for (int32_t k = 1; k < T; ++k)
                if (e->workers[k].result && e->workers[k].result->pointLists)
                    clearRoot(&e->workers[k], m.d, m.slot);
        }
        poolFree(w0->pointPoolA, block);
    }
    // Worker 0's samples have served.
    if (r0->pointSamples) {
        for (int32_t i = 0; i < n; ++i)
            poolFree(w0->pointPoolA, r0->pointSamples[e->dataKnotPairs[i].slot].at);
        poolFree(w0->pointPoolA, r0->pointSamples);
        r0->pointSamples = nullptr;
    }
    if (status != QV_OK) return status;
    // Workers 1 on hold nothing any more: each gives back its own collections and point
    // pools, all at once (where they cannot run, the calling thread does).
    if (T > 1 && qvaddRunOnWorkers(e, dropOwnPoints, nullptr) == QV_OK) return QV_OK;
    for (int32_t k = 1; k < T; ++k) dropPoints(&e->workers[k]);
    return QV_OK;
}

} // namespace

QVADDPointNode *qvaddPointList(const QVADDEngine *e, int32_t slot) {
    if (!e || !e->workers || e->threadCount < 1 || slot < 0 || slot >= slotsOf(e)) return nullptr;
    const QVADDWorkerResult *r = e->workers[0].result;
    return r && r->pointLists ? static_cast<QVADDPointNode *>(r->pointLists[slot]) : nullptr;
}

uint32_t qvaddPointCount(const QVADDEngine *e, int32_t slot) {
    if (!e || !e->workers || e->threadCount < 1 || slot < 0 || slot >= slotsOf(e)) return 0;
    const uint32_t *c = e->workers[0].pointCounts;
    return c ? c[slot] : 0;
}

void qvaddPointsForget(QVADDWorker *w) {
    if (!w) return;
    if (w->result) {
        w->result->pointTrees = nullptr;
        w->result->pointLists = nullptr;
        w->result->pointSamples = nullptr;
    }
    w->pointCounts = nullptr;
}

QVStatus qvaddTask1Scratch(QVADDWorker *w) {
    QVADDEngine *e = w ? w->engine : nullptr;
    if (!e || !w->pointPoolA) return QVADD_STATUS_RESOURCE;
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    const int32_t dims = dimsOf(e);
    if (qvaddScratchEnsure(w, static_cast<uint64_t>(dims)) != QV_OK) return QVADD_STATUS_RESOURCE;
    QVADDWorkerResult *r = w->result;
    // Arrays of an earlier pass are in the live point pool (task 2 and the merge forget the
    // ones whose pool they destroy).
    releaseTrees(w, dims);
    // (The sample arrays of such a pass stay in the pool until it goes.)
    poolFree(w->pointPoolA, r->pointLists);
    poolFree(w->pointPoolA, w->pointCounts);
    poolFree(w->pointPoolA, r->pointSamples);
    r->pointLists = nullptr;
    r->pointSamples = nullptr;
    w->pointCounts = nullptr;
    const int32_t slots = slotsOf(e);
    r->pointTrees = qvaddPoolArray<QVKeyedCollection *>(w->pointPoolA, dims);
    r->pointLists = qvaddPoolArray<void *>(w->pointPoolA, slots > 0 ? slots : 1);
    w->pointCounts = qvaddPoolArray<uint32_t>(w->pointPoolA, slots > 0 ? slots : 1);
    if (!r->pointTrees || !r->pointLists || !w->pointCounts) return QVADD_STATUS_RESOURCE;
    for (int32_t d = 1; d <= dims; ++d) {
        if (!e->dimCounts || e->dimCounts[d - 1] <= 0) continue;
        QVKeyedExtension *ext = keyedOf(e);
        if (!ext || !ext->qvKeyedCreate) return QVADD_STATUS_RESOURCE;
        const QVKeyedDesc desc{static_cast<uint32_t>(d), QVADD_POINT_KEY_OFFSET, QVKEY_TYPE_TABLE,
                               1u, &qvaddAvlOps};
        r->pointTrees[d - 1] = ext->qvKeyedCreate(ext, &desc, 0, 0);
        if (!r->pointTrees[d - 1]) return QVADD_STATUS_RESOURCE;
    }
    return QV_OK;
}

QVStatus qvaddTask1Points(QVADDWorker *w) { return collect(w, false); }

QVStatus qvaddTask1PointsAlt(QVADDWorker *w) { return collect(w, true); }

QVStatus qvaddTask1Merge(QVADDEngine *e, QVStatus status) {
    if (!e || !e->workers || e->threadCount < 1) return QVADD_STATUS_RESOURCE;
    if (status != QV_OK) {
        releaseAllTrees(e);
        return status;
    }
    QVStatus s;
    if (e->mode == QVADD_MODE_COORDINATOR) {
        // Worker 0 holds empty lists and zero counts for the data nodes' points.
        QVADDWorker *w0 = &e->workers[0];
        s = qvaddWorkerEnsurePools(w0);
        if (s == QV_OK) s = qvaddWorkerResultEnsure(w0);
        if (s == QV_OK) s = qvaddTask1Scratch(w0);
        if (s != QV_OK) s = QVADD_STATUS_RESOURCE;
    } else {
        s = mergeWorkers(e);
    }
    // The lists are made; the trees and their collections are no longer needed.
    releaseAllTrees(e);
    return s;
}

QVStatus qvaddMergePointLists(QVADDEngine *e, QVADDPointNode **destFirst, QVADDPointNode **destLast,
                              QVADDPointNode *srcFirst, QVADDPointNode *srcLast,
                              uint32_t *destCount, int32_t d, QVADDPointNode **nodeChunk,
                              double **coordChunk, int64_t *nodeFill, int64_t *coordFill) {
    if (!srcFirst) return QV_OK;
    if (!e || !e->workers || !destFirst || !destLast || !destCount) return QVADD_STATUS_RESOURCE;
    QVADDWorker *w0 = &e->workers[0];
    QVADDPointNode *prev = nullptr, *at = *destFirst;
    // A source that starts at or behind the destination's end is appended without a walk.
    if (*destLast && comparePoints(srcFirst->coords, (*destLast)->coords, d) >= 0) {
        at = *destLast;
        prev = qvaddPointPrev(at);
    }
    for (QVADDPointNode *s = srcFirst; s; s = s == srcLast ? nullptr : qvaddPointNext(s)) {
        int c = -1;
        while (at && (c = comparePoints(at->coords, s->coords, d)) < 0) {
            prev = at;
            at = qvaddPointNext(at);
        }
        if (at && c == 0) continue;
        QVADDPointNode *copy = takeNode(e, w0->pointPoolA, nodeChunk, nodeFill);
        double *coords = copy ? takeCoords(e, w0->pointPoolB, coordChunk, coordFill, d) : nullptr;
        if (!coords) return QVADD_STATUS_RESOURCE;
        std::memcpy(coords, s->coords, sizeof(double) * static_cast<size_t>(d));
        copy->coords = coords;
        copy->left = reinterpret_cast<uintptr_t>(prev);
        copy->right = reinterpret_cast<uintptr_t>(at);
        if (prev)
            prev->right = reinterpret_cast<uintptr_t>(copy);
        else
            *destFirst = copy;
        if (at)
            at->left = reinterpret_cast<uintptr_t>(copy);
        else
            *destLast = copy;
        prev = copy;
        ++*destCount;
    }
    return QV_OK;
}

QVStatus qvaddPackPoints(QVADDInstance *instance, void *peer) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_RESOURCE;
    if (e->mode == QVADD_MODE_COORDINATOR) return QV_OK;
    QVADDHostCallbacks *cb = instance->callbacks;
    QVHost *host = qvaddHost();
    if (!cb || !cb->qvNodeTransfer || !host || !host->qvPoolCreate) return QVADD_STATUS_RESOURCE;
    uint32_t peerWord = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peer));
    QVPoolDesc pd{};
    pd.flags = 1;
    QVPool *temp = host->qvPoolCreate(host, &pd, nullptr, "WORKPOOL");
    if (!temp) return QVADD_STATUS_RESOURCE;
    const int32_t n = e->dataKnotTermCount;
    const QVADDWorker *w0 = e->workers && e->threadCount > 0 ? &e->workers[0] : nullptr;
    const bool haveLists = w0 && w0->result && w0->result->pointLists && w0->pointCounts;
    QVStatus status = n > 0 && !haveLists ? QVADD_STATUS_RESOURCE : QV_OK;
    double *buffer = nullptr;
    for (int32_t i = 0; i < n && status == QV_OK; ++i) {
        const int32_t s = e->dataKnotPairs[i].slot;
        const int32_t d = e->dataKnotPairs[i].term->nCovariates;
        const uint32_t c = w0->pointCounts[s];
        const double cd = static_cast<double>(c) * d;
        if (8.0 * cd > qv::kTwo64) {
            status = QVADD_STATUS_RESOURCE;
            break;
        }
        poolFree(temp, buffer);
        buffer = nullptr;
        const uint64_t values = static_cast<uint64_t>(c) * static_cast<uint64_t>(d);
        if (values > 0) {
            buffer = static_cast<double *>(poolTake(temp, values * 8u));
            if (!buffer) {
                status = QVADD_STATUS_RESOURCE;
                break;
            }
        }
        uint64_t at = 0;
        for (const QVADDPointNode *p =
                 static_cast<const QVADDPointNode *>(w0->result->pointLists[s]);
             p && at < values; p = qvaddPointNext(p), at += static_cast<uint64_t>(d))
            std::memcpy(buffer + at, p->coords, sizeof(double) * static_cast<size_t>(d));
        double count = static_cast<double>(c);
        status = cb->qvNodeTransfer(instance, &peerWord, &count, 1, 1);
        if (status == QV_OK)
            status = cb->qvNodeTransfer(instance, &peerWord, buffer ? buffer : &count, values, 1);
    }
    destroyPool(temp);
    return status;
}

QVStatus qvaddReceivePoints(QVADDInstance *instance, void *) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e || !e->workers || e->threadCount < 1) return QVADD_STATUS_RESOURCE;
    QVADDHostCallbacks *cb = instance->callbacks;
    QVHost *host = qvaddHost();
    QVADDWorker *w0 = &e->workers[0];
    QVADDWorkerResult *r0 = w0->result;
    if (!cb || !cb->qvNodeTransfer || !host || !host->qvPoolCreate || !r0 || !r0->pointLists ||
        !w0->pointCounts)
        return QVADD_STATUS_RESOURCE;
    Chunks ch;
    if (!startChunks(e, w0->pointPoolA, w0->pointPoolB, ch)) return QVADD_STATUS_RESOURCE;
    QVPoolDesc pd{};
    pd.flags = 1;
    QVPool *temp = host->qvPoolCreate(host, &pd, nullptr, "WORKPOOL");
    if (!temp) return QVADD_STATUS_RESOURCE;
    uint32_t peerWord = kAnyPeer;
    QVStatus status = QV_OK;
    for (int32_t i = 0; i < e->dataKnotTermCount && status == QV_OK; ++i) {
        const int32_t s = e->dataKnotPairs[i].slot;
        const int32_t d = e->dataKnotPairs[i].term->nCovariates;
        double c = 0.0;
        status = cb->qvNodeTransfer(instance, &peerWord, &c, 1, 0);
        if (status != QV_OK) break;
        // The count sizes what follows: only a whole number in [0, 2^32) is taken.
        if (!std::isfinite(c) || c < 0.0 || c != std::floor(c) || c >= kCountLimit || d < 1 ||
            8.0 * c * d > qv::kTwo64) {
            status = QVADD_STATUS_RESOURCE;
            break;
        }
        const uint64_t points = static_cast<uint64_t>(c);
        const uint64_t values = points * static_cast<uint64_t>(d);
        double *buffer = values > 0 ? static_cast<double *>(poolTake(temp, values * 8u)) : nullptr;
        auto *nodes =
            points > 0
                ? static_cast<QVADDPointNode *>(poolTake(temp, points * sizeof(QVADDPointNode)))
                : nullptr;
        if (values > 0 && (!buffer || !nodes)) {
            status = QVADD_STATUS_RESOURCE;
            break;
        }
        status = cb->qvNodeTransfer(instance, &peerWord, buffer ? buffer : &c, values, 0);
        if (status != QV_OK || points == 0) continue;
        for (uint64_t k = 0; k < points; ++k) {
            nodes[k].coords = buffer + k * static_cast<uint64_t>(d);
            nodes[k].left = k ? reinterpret_cast<uintptr_t>(&nodes[k - 1]) : 0;
            nodes[k].right = k + 1 < points ? reinterpret_cast<uintptr_t>(&nodes[k + 1]) : 0;
        }
        auto **first = reinterpret_cast<QVADDPointNode **>(&r0->pointLists[s]);
        QVADDPointNode *last = *first;
        while (last && qvaddPointNext(last)) last = qvaddPointNext(last);
        status = qvaddMergePointLists(e, first, &last, &nodes[0], &nodes[points - 1],
                                      &w0->pointCounts[s], d, &ch.nodes, &ch.coords, &ch.nodeFill,
                                      &ch.coordFill);
        poolFree(temp, buffer);
        poolFree(temp, nodes);
    }
    destroyPool(temp);
    return status;
}
