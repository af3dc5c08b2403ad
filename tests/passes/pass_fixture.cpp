/*
 * Feeds the engine from memory, so that its passes can run on rows a test has written down.
 * loadInto splits the rows among the workers and serialises each into an input record and a store
 * record; Reader objects hand these out block by block through query and readBlock, and fill
 * decodes an input record again. The record layout is thus shared by loadInto and fill, and the
 * effect and column counts travel between them in file-level variables, so only one model can be
 * loaded at a time. The order is make, loadInto, then setCoefficients and run.
 */
#include "pass_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace passtest {

namespace {

// Works only while store.reader sits at the very start of Reader, since the engine is given the
// address of that member and the cast turns it back into the whole object.
Reader *readerOf(QVRowReader *r) { return reinterpret_cast<Reader *>(r); }

// The code decides the type that out points to: a uint64_t for counts and sizes, a char pointer
// for the block, a uint32_t for the flags. The query counter also rises for requests that end in
// an error.
QVStatus query(QVRowReader *r, int32_t code, void *out, int64_t a0) {
    Reader *rd = readerOf(r);
    ++rd->queries;
    switch (code) {
    case QVROWQ_ROW_INDEX:
        // a0 is a position within this reader and the answer is the row's number in the test's
        // full list. Store readers get no index from loadInto, so they answer this query with an
        // error.
        if (a0 < 0 || static_cast<uint64_t>(a0) >= rd->index.size()) return QVREADER_ERR_CODE;
        *static_cast<uint64_t *>(out) = rd->index[static_cast<size_t>(a0)];
        return QV_OK;
    case QVROWQ_ROW_BYTES: *static_cast<uint64_t *>(out) = rd->rowBytes; return QV_OK;
    case QVROWQ_ROWS:
    case QVROWQ_TOTAL: *static_cast<uint64_t *>(out) = rd->rows; return QV_OK;
    case QVROWQ_KEPT: *static_cast<uint64_t *>(out) = 0; return QV_OK;
    case QVROWQ_BLOCK: *static_cast<char **>(out) = rd->block; return QV_OK;
    case QVROWQ_FLAGS:
        *static_cast<uint32_t *>(out) = rd->plan.moving ? QVROWF_MOVING_BLOCK : 0u;
        return QV_OK;
    default: return QVREADER_ERR_CODE;
    }
}

// consumed is the row at which the next block starts. Returns the number of rows delivered, 0 at
// the end of the data or -1 at the planned failure.
int64_t readBlock(QVRowReader *r, uint64_t consumed) {
    Reader *rd = readerOf(r);
    ++rd->reads;
    // Copies the previous block back first, so changes a pass made in place are kept and the next
    // pass reads them. It must happen before the buffer is refilled below.
    if (rd->held > 0)
        std::memcpy(rd->data.data() + rd->heldAt * rd->rowBytes, rd->block,
                    static_cast<size_t>(rd->held) * rd->rowBytes);
    rd->held = 0;
    // Starting again at row 0 restarts the block count, so failAt and shortAt count from the start
    // of each pass.
    if (consumed == 0) rd->blockIndex = 0;
    const int64_t index = rd->blockIndex++;
    if (consumed >= rd->rows) return 0;
    if (index == rd->plan.failAt) return -1;
    int64_t n = static_cast<int64_t>(rd->rows - consumed);
    if (n > rd->plan.block) n = rd->plan.block;
    // The row left out is not lost, as it opens the next block: 10 rows with block = 4 and shortAt
    // = 1 arrive as 4, 3 and 3. A block of one row would shrink to 0, which equals the end-of-data
    // result.
    if (index == rd->plan.shortAt) --n;
    if (rd->plan.moving) rd->current ^= 1;
    std::vector<char> &buf = rd->buffers[rd->current];
    // A fixed block keeps its first address; a moving one alternates between two buffers.
    std::memcpy(buf.data(), rd->data.data() + consumed * rd->rowBytes,
                static_cast<size_t>(n) * rd->rowBytes);
    rd->block = buf.data();
    rd->heldAt = consumed;
    rd->held = n;
    return n;
}

const QVRowReaderTable kTable = {query, readBlock, nullptr, nullptr};

QVStatus fill(QVResultHandle *, const void *row, QVADDRowRecord *rec, QVADDEffectLevel *levels,
              int64_t, int64_t);

// The effect count of the handle's model (one handle per fixture; tests run one at a time).
// (Atomic: the processes of a cluster test load their rows at once, all with one model.)
std::atomic<int32_t> g_effects{0};
std::atomic<int32_t> g_parms{0};
std::atomic<int64_t> g_fills{0};
// Zero turns the interrupt off, because the fill counter is raised before it is compared and so
// starts at 1.
std::atomic<int64_t> g_interruptAt{0};
QVHost *g_host = nullptr;

QVStatus fill(QVResultHandle *, const void *row, QVADDRowRecord *rec, QVADDEffectLevel *levels,
              int64_t, int64_t) {
    // The atomic increment gives each call its own number, so just one thread matches the chosen
    // fill.
    if (++g_fills == g_interruptAt && g_host) {
        // The host interrupts the filling thread at this poll point.
        qvHostInterrupt(g_host->qvThreadCurrent(g_host), 77);
        g_host->qvThreadPoll(g_host);
    }
    double v[6];
    // The six doubles come in the order loadInto writes them. memcpy is used because the row is a
    // plain byte buffer.
    std::memcpy(v, row, sizeof v);
    *rec = QVADDRowRecord{};
    rec->response = v[0];
    rec->weight = v[1];
    rec->trials = v[2];
    rec->offset = v[3];
    rec->freq = v[4];
    rec->flags = static_cast<uint32_t>(v[5]);
    if (levels) {
        // The value and level pairs follow the parametric columns, 16 bytes each: with g_parms =
        // 2, pair 1 starts at kParmOffset + 32. The parametric columns are not copied here;
        // desc.parmOffset tells the engine where they begin.
        const char *at = static_cast<const char *>(row) + kParmOffset + 8 * g_parms;
        for (int32_t i = 0; i < g_effects; ++i) {
            double pair[2];
            std::memcpy(pair, at + 16 * i, sizeof pair);
            levels[i] = QVADDEffectLevel{pair[0], static_cast<int32_t>(pair[1]), 0};
        }
    }
    return QV_OK;
}

const QVResultHandleTable kHandleTable = {{0, 0, 0, 0}, nullptr, 0, fill, nullptr};

std::unique_ptr<Reader> makeReader(std::vector<char> data, uint64_t rowBytes,
                                   const BlockPlan &plan) {
    auto rd = std::make_unique<Reader>();
    rd->store.reader.table = &kTable;
    rd->rowBytes = rowBytes;
    rd->rows = rowBytes ? data.size() / rowBytes : 0;
    rd->data = std::move(data);
    rd->plan = plan;
    // Both buffers hold a full block, at least one row, even if only the first is used. block
    // points at the first one from the start, so QVROWQ_BLOCK has an answer before any read.
    const size_t cap = static_cast<size_t>(rowBytes * (plan.block > 0 ? plan.block : 1));
    rd->buffers[0].assign(cap, 0);
    rd->buffers[1].assign(cap, 0);
    rd->block = rd->buffers[0].data();
    return rd;
}

void put(std::vector<char> &out, double v) {
    const char *p = reinterpret_cast<const char *>(&v);
    out.insert(out.end(), p, p + 8);
}

} // namespace

int32_t Model::splineCols() const {
    int32_t s = 0;
    for (const Term &t : terms) s += t.cols;
    return s;
}

void Fixture::TearDown() {
    // The instance goes before the base class tears down, because it was created from the host.
    destroy(inst);
    HostFixture::TearDown();
}

void Fixture::make(int32_t threads, uint32_t dist, uint32_t link, double scaleFixed,
                   uint32_t mode) {
    QVADDOptions o = enginetest::defaultOptions(host, threads);
    o.distCode = dist;
    o.linkCode = link;
    o.scaleFixed = scaleFixed;
    o.mode = mode;
    o.channel = mode ? &dummyVar : nullptr;
    o.logFloor = 1e-12;
    inst = create(o);
    ASSERT_NE(inst, nullptr);
    e = inst->engine;
    ASSERT_TRUE(makeWorkPool(host, e));
}

// Needs to run before setCoefficients and keepAll, which both allocate from this pool.
bool makeWorkPool(QVHost *host, QVADDEngine *e) {
    e->aliasTol = 0.0;
    QVPoolDesc pd{};
    e->workPool = host->qvPoolCreate(host, &pd, nullptr, nullptr);
    return e->workPool != nullptr;
}

void setCoefficients(QVADDEngine *e, const std::vector<double> &b) {
    e->coefficients = static_cast<double *>(
        e->workPool->qvPoolAlloc(e->workPool, 8 * (b.size() + 1), QV_ALLOC_ZERO));
    std::copy(b.begin(), b.end(), e->coefficients);
}

int64_t fillCount() { return g_fills.load(); }

std::vector<std::vector<double>> storeRows(QVRowSource *src, QVRowStore *store) {
    std::vector<std::vector<double>> out;
    if (!src || !store) return out;
    uint64_t n = 0, bytes = 0;
    src->table->qvRowSourceQuery(src, store, QVSRCQ_ROWS, &n, 0);
    src->table->qvRowSourceQuery(src, store, QVSRCQ_ROW_BYTES, &bytes, 0);
    for (uint64_t r = 0; r < n; ++r) {
        std::vector<double> row(bytes / 8);
        src->table->qvRowSourceRead(src, store, r, row.data());
        out.push_back(row);
    }
    return out;
}

// Call this after loadInto, which resets both the fill counter and the interrupt point to 0.
void interruptAtFill(QVHost *host, int64_t n) {
    g_host = host;
    g_interruptAt = n;
}

// d owns the readers, descriptors, terms and penalties that the engine is pointed at, so it must
// stay alive and in place while e runs passes. e needs its thread count and work pool beforehand.
void loadInto(QVADDEngine *e, Loaded &d, const Model &m, const std::vector<Row> &rows,
              const Split &split, const BlockPlan &inputPlan, const BlockPlan &storePlan,
              bool withStores) {
    Model &model = d.model;
    auto &inputs = d.inputs;
    auto &stores = d.stores;
    auto &readerPtrs = d.readerPtrs;
    QVADDModelDesc &desc = d.desc;
    QVADDModelCounts &counts = d.counts;
    QVResultHandle &handle = d.handle;
    auto &termRecords = d.termRecords;
    auto &bases = d.bases;
    auto &penalties = d.penalties;
    model = m;
    const int32_t P = m.parmCols;
    const int32_t E = static_cast<int32_t>(m.effects.size());
    const int32_t S = m.splineCols();
    g_effects = E;
    g_parms = P;
    g_fills = 0;
    g_interruptAt = 0;
    // These widths must equal what the loop below appends, or makeReader derives a wrong row
    // count. kParmOffset therefore has to cover exactly the six leading doubles; a store row with
    // S = 2 takes 24 bytes.
    const uint64_t rowBytes = static_cast<uint64_t>(kParmOffset + 8 * P + 16 * E);
    const uint64_t storeBytes = static_cast<uint64_t>(8 * (1 + S));
    const int32_t T = e->threadCount;
    std::vector<std::vector<char>> in(T), st(T);
    std::vector<std::vector<uint64_t>> at(T);
    for (size_t r = 0; r < rows.size(); ++r) {
        const Row &row = rows[r];
        int32_t k = 0;
        if (!split.owner.empty()) {
            // An explicit split needs an owner for every row, each from 0 to T - 1.
            k = split.owner[r];
        } else {
            // Contiguous slices by the index-range rule.
            int64_t start = 0, count = 0;
            for (k = 0; k < T; ++k) {
                qvaddShareRange(static_cast<int64_t>(rows.size()), T, k, &start, &count);
                // Takes the first worker whose range ends beyond r.
                if (static_cast<int64_t>(r) < start + count) break;
            }
        }
        std::vector<char> &o = in[k];
        at[k].push_back(r);
        for (double v :
             {row.y, row.w, row.trials, row.offset, row.freq, static_cast<double>(row.flags)})
            put(o, v);
        // Short rows are padded with zeros and surplus values are dropped, so all records have the
        // same width.
        for (int32_t j = 0; j < P; ++j)
            put(o, j < static_cast<int32_t>(row.parms.size()) ? row.parms[j] : 0.0);
        for (int32_t i = 0; i < E; ++i) {
            // An effect the row does not give is stored as value 0 with level -1, which keeps the
            // later pairs at their fixed offsets.
            const QVADDEffectLevel lv = i < static_cast<int32_t>(row.levels.size())
                                            ? row.levels[i]
                                            : QVADDEffectLevel{0.0, -1, 0};
            put(o, lv.value);
            put(o, static_cast<double>(lv.level));
        }
        put(st[k], row.storeLead);
        for (int32_t j = 0; j < S; ++j)
            put(st[k], j < static_cast<int32_t>(row.spline.size()) ? row.spline[j] : 0.0);
    }
    inputs.clear();
    stores.clear();
    readerPtrs.clear();
    for (int32_t k = 0; k < T; ++k) {
        inputs.push_back(makeReader(in[k], rowBytes, inputPlan));
        inputs.back()->index = at[k];
        stores.push_back(makeReader(st[k], storeBytes, storePlan));
        readerPtrs.push_back(&inputs.back()->store.reader);
    }
    desc = QVADDModelDesc{};
    counts = QVADDModelCounts{};
    counts.inputRows = rows.size();
    double nObs = 0.0;
    // Flagged rows add nothing, though inputRows still counts them: frequencies 1, 2 and 3 with
    // the second row flagged give nObs = 4.
    for (const Row &row : rows) nObs += row.flags == 0 ? row.freq : 0.0;
    counts.nObs = nObs;
    counts.nParmCols = P;
    desc.counts = &counts;
    desc.weightVar = m.weightVar ? 2u : QVADD_NO_VARIABLE;
    desc.parmOffset = kParmOffset;
    desc.readerCount = T;
    desc.readers = readerPtrs.data();
    handle = QVResultHandle{};
    handle.table = &kHandleTable;

    e->model = &desc;
    e->resultHandle = &handle;
    e->inputRows = rows.size();
    e->nObs = nObs;
    e->startAdjust = 0.25; // as model set-up sets it
    e->nParmCols = P;
    e->nEffects = E;
    model.effects = m.effects;
    // Effects occupy consecutive columns, so parameter counts of 2 and 3 give firstCol 0 and 2.
    // The edits go to the copy in d, whose address the engine receives.
    int32_t first = 0;
    for (QVADDEffect &eff : model.effects) {
        eff.firstCol = first;
        first += eff.paramCount;
    }
    for (int32_t i = 0; i < E; ++i) model.effects[i].levelIndex = i;
    e->effects = E ? model.effects.data() : nullptr;
    e->buildDesign = m.classRows ? 1 : 0;
    e->sparseCross = m.sparse ? 1 : 0;
    e->trialsVar = m.trialsVar ? &d.dummyVar : nullptr;
    e->offsetVar = m.offsetVar ? &d.dummyVar : nullptr;

    // Both arrays get their full size before the loop, so the addresses of their elements stay
    // valid once stored.
    termRecords.assign(m.terms.size(), QVADDTerm{});
    bases.assign(m.terms.size(), QVADDSplineBasis{});
    penalties.clear();
    for (size_t t = 0; t < m.terms.size(); ++t) {
        QVADDTerm &rec = termRecords[t];
        // an estimated smoothing parameter goes with the default (negative) basis dimension
        rec.basisDim = m.terms[t].cols ? (qvIsMissing(m.terms[t].lambda) ? -5 : 5) : 0;
        rec.fixedLambda = m.terms[t].lambda;
        rec.basis = &bases[t];
        bases[t].nCols = m.terms[t].cols;
        bases[t].nNull = m.terms[t].nNull;
        penalties.push_back(m.terms[t].penalty);
    }
    // Done once penalties has stopped growing; a term without a penalty matrix gets a null
    // pointer.
    for (size_t t = 0; t < m.terms.size(); ++t)
        bases[t].usedPenalty = penalties[t].empty() ? nullptr : penalties[t].data();
    e->terms = termRecords.empty() ? nullptr : termRecords.data();
    e->termCount = static_cast<int32_t>(m.terms.size());
    // A term with no columns has basisDim 0, so it counts neither as an estimated smooth nor as an
    // active term.
    e->nSmoothEst = 0;
    for (const QVADDTerm &rec : termRecords)
        if (rec.basisDim != 0 && qvaddTermSmoothEstimated(rec)) ++e->nSmoothEst;
    e->nTermsActive = 0;
    for (const Model::Term &t : m.terms) e->nTermsActive += t.cols ? 1 : 0;

    const int64_t p = P + S;
    e->nCols = static_cast<int32_t>(p);
    e->nColsPlus1 = static_cast<int32_t>(p + 1);
    // Sizes of packed triangles, without and with one extra column: p = 4 gives 10 and 15.
    e->packedCols = p * (p + 1) / 2;
    e->packedColsAug = (p + 1) * (p + 2) / 2;
    // The readers as the run's first pass leaves them in the workers.
    for (int32_t k = 0; k < T; ++k) {
        e->workers[k].designStore = withStores ? &stores[k]->store : nullptr;
        e->workers[k].inputReader = readerPtrs[k];
    }
    // Comes last because it reads the column and effect counts set above.
    keepAll(e);
}

void keepAll(QVADDEngine *e) {
    // A mask and maps of everything kept, from the work pool as the aliasing step makes them.
    QVPool *pool = e->workPool;
    const int32_t p = e->nCols;
    e->colMask =
        static_cast<char *>(pool->qvPoolAlloc(pool, static_cast<uint64_t>(p + 1), QV_ALLOC_ZERO));
    // The allocation is zeroed and one byte longer than p, so the mask also ends in a null
    // character: 4 columns give "1111".
    std::memset(e->colMask, '1', static_cast<size_t>(p));
    e->colMap =
        static_cast<int32_t *>(pool->qvPoolAlloc(pool, 4u * (e->nParmCols + 1), QV_ALLOC_ZERO));
    for (int32_t j = 0; j < e->nParmCols; ++j) e->colMap[j] = j;
    e->effectKept =
        static_cast<int32_t *>(pool->qvPoolAlloc(pool, 4u * (e->nEffects + 1), QV_ALLOC_ZERO));
    for (int32_t i = 0; i < e->nEffects; ++i) e->effectKept[i] = 1;
    e->nParmActive = e->nParmCols;
    e->nCoef = p;
    // Covers the coefficients only; a caller that also estimates a scale has to raise nParms
    // afterwards.
    e->nParms = p;
}

QVStatus Fixture::run(uint32_t code) { return qvaddRunTask(e, code); }

// Copies the first n doubles of worker 0's packed result, or returns an empty vector if there is
// none. n must not exceed the length of that result.
std::vector<double> Fixture::packed(uint64_t n) const {
    const QVADDWorkerResult *r = e->workers[0].result;
    if (!r || !r->packed) return {};
    return std::vector<double>(r->packed, r->packed + n);
}

// Direct reference sum of w[r] * X[r][i] * X[r][j], kept as the lower triangle row by row: element
// (2, 1) lands at 2 * 3 / 2 + 1 = 4. Each row of X needs at least n values, and w one per row.
std::vector<double> crossProduct(const std::vector<std::vector<double>> &X,
                                 const std::vector<double> &w, int32_t n) {
    std::vector<double> A(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    for (size_t r = 0; r < X.size(); ++r)
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j)
                A[static_cast<size_t>(i) * (i + 1) / 2 + j] += w[r] * X[r][i] * X[r][j];
    return A;
}

} // namespace passtest
