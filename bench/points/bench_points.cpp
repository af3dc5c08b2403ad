// Task 1 (distinct points) over 1e6 rows of 2-D points with 1e3 and 1e5 distinct points, on
// 1, 2, 4 and 8 workers, in ns per row, against a sort-and-unique of the same points on one
// thread in the same process (std::sort then std::unique); and the ascending sort of one
// covariate's 1e6 points against std::sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "qvadd_passes.h"
#include "qvadd_points.h"
#include "qvadd_setup.h"
#include "qvrefhost.h"

namespace {

constexpr int64_t kRows = 1000000;
constexpr int64_t kBlock = 512;
constexpr int32_t kRowDoubles = 8; // y, w, trials, offset, freq, flags, x0, x1
constexpr int32_t kCovOffset = 48;

// A reader over its own rows, handed out in blocks that stay where they are.
struct Reader {
    QVRowStore store{};
    const double *rows = nullptr;
    uint64_t count = 0;
    const char *block = nullptr;
};
QVStatus query(QVRowReader *r, int32_t code, void *out, int64_t) {
    auto *rd = reinterpret_cast<Reader *>(r);
    switch (code) {
    case QVROWQ_ROW_BYTES: *static_cast<uint64_t *>(out) = 8 * kRowDoubles; return QV_OK;
    case QVROWQ_BLOCK: *static_cast<const char **>(out) = rd->block; return QV_OK;
    case QVROWQ_FLAGS: *static_cast<uint32_t *>(out) = QVROWF_MOVING_BLOCK; return QV_OK;
    default: *static_cast<uint64_t *>(out) = rd->count; return QV_OK;
    }
}
int64_t readBlock(QVRowReader *r, uint64_t consumed) {
    auto *rd = reinterpret_cast<Reader *>(r);
    if (consumed >= rd->count) return 0;
    rd->block = reinterpret_cast<const char *>(rd->rows + consumed * kRowDoubles);
    return static_cast<int64_t>(rd->count - consumed < kBlock ? rd->count - consumed : kBlock);
}
const QVRowReaderTable kTable = {query, readBlock, nullptr, nullptr};

QVStatus fill(QVResultHandle *, const void *, QVADDRowRecord *rec, QVADDEffectLevel *, int64_t,
              int64_t) {
    rec->flags = 0;
    return QV_OK;
}
const QVResultHandleTable kHandleTable = {{0, 0, 0, 0}, nullptr, 0, fill, nullptr};

// 1e6 rows drawn from `distinct` random 2-D points.
std::vector<double> makeRows(int64_t distinct) {
    std::mt19937_64 rng(static_cast<uint64_t>(distinct));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::array<double, 2>> pts(static_cast<size_t>(distinct));
    for (auto &p : pts) p = {u(rng), u(rng)};
    std::uniform_int_distribution<int64_t> pick(0, distinct - 1);
    std::vector<double> rows(static_cast<size_t>(kRows) * kRowDoubles, 0.0);
    for (int64_t r = 0; r < kRows; ++r) {
        const auto &p = pts[static_cast<size_t>(pick(rng))];
        rows[static_cast<size_t>(r * kRowDoubles + 6)] = p[0];
        rows[static_cast<size_t>(r * kRowDoubles + 7)] = p[1];
    }
    return rows;
}

struct Setup {
    QVHost *host = nullptr;
    QVADDExtension *ext = nullptr;
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;
    QVADDModelDesc desc{};
    QVADDModelCounts counts{};
    QVResultHandle handle{};
    std::vector<Reader> readers;
    std::vector<QVRowReader *> readerPtrs;
    QVADDTerm term{};
    int32_t rowPos[2] = {0, 1};
    int32_t cov[2] = {0, 1};
    int32_t *covEntry = cov;
    QVADDDataTerm pair{};
    int32_t dimCounts[2] = {0, 1};
    int32_t offsets[2] = {-1, -1};

    Setup(const std::vector<double> &rows, int32_t T) {
        host = qvHostCreate();
        qvextent(host);
        ext = qvadd(host, nullptr);
        QVADDOptions o;
        std::memset(&o, 0, sizeof o);
        o.threads = T;
        o.distCode = 1;
        o.gamma = o.scaleFixed = o.scaleStart = o.scaleLower = o.scaleUpper = qvMissing();
        o.tweediePower = qvMissing();
        o.hostContext = qvHostContext(host);
        inst = ext->qvaddInstanceCreate(ext, &o, nullptr, nullptr);
        e = inst->engine;
        readers.resize(static_cast<size_t>(T));
        for (int32_t k = 0; k < T; ++k) {
            int64_t s = 0, n = 0;
            qvaddShareRange(kRows, T, k, &s, &n);
            readers[static_cast<size_t>(k)].store.reader.table = &kTable;
            readers[static_cast<size_t>(k)].rows = rows.data() + s * kRowDoubles;
            readers[static_cast<size_t>(k)].count = static_cast<uint64_t>(n);
            readerPtrs.push_back(&readers[static_cast<size_t>(k)].store.reader);
        }
        counts.inputRows = kRows;
        desc.counts = &counts;
        desc.covOffset = kCovOffset;
        desc.weightVar = QVADD_NO_VARIABLE;
        desc.readerCount = T;
        desc.readers = readerPtrs.data();
        handle.table = &kHandleTable;
        e->model = &desc;
        e->resultHandle = &handle;
        e->inputRows = kRows;
        for (int32_t k = 0; k < T; ++k)
            e->workers[k].inputReader = readerPtrs[static_cast<size_t>(k)];
        term.nCovariates = 2;
        term.rowPos = rowPos;
        term.covIndex = &covEntry;
        term.basisDim = 10;
        pair = QVADDDataTerm{&term, 0, 0};
        e->dataKnotPairs = &pair;
        e->dataKnotTermCount = 1;
        e->nDataKnotTerms = 1;
        e->maxKnotDim = 2;
        e->dimCounts = dimCounts;
        e->pointBudget = 100;
        e->nCovariates = 2;
        e->rowOffsets = offsets;
    }
    ~Setup() {
        e->dataKnotPairs = nullptr;
        e->dimCounts = nullptr;
        e->rowOffsets = nullptr;
        inst->table->qvaddInstanceDestroy(&inst);
        ext->qvaddExtensionDestroy(ext);
        qvHostDestroy(host);
    }
};

const std::vector<double> &rowsFor(int64_t distinct) {
    static std::vector<double> few = makeRows(1000), many = makeRows(100000);
    return distinct == 1000 ? few : many;
}

void perRow(benchmark::State &state) {
    state.counters["ns/row"] = benchmark::Counter(static_cast<double>(kRows) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_Task1(benchmark::State &state) {
    const int64_t distinct = state.range(0);
    Setup s(rowsFor(distinct), static_cast<int32_t>(state.range(1)));
    uint32_t found = 0;
    for (auto _ : state) {
        if (qvaddRunTask(s.e, QVADD_TASK_POINTS) != 0) {
            state.SkipWithError("task 1 failed");
            break;
        }
        found = qvaddPointCount(s.e, 0);
    }
    state.counters["points"] = found;
    perRow(state);
}

void BM_SortUnique(benchmark::State &state) {
    const std::vector<double> &rows = rowsFor(state.range(0));
    std::vector<std::array<double, 2>> pts(static_cast<size_t>(kRows));
    size_t found = 0;
    for (auto _ : state) {
        for (int64_t r = 0; r < kRows; ++r)
            pts[static_cast<size_t>(r)] = {rows[static_cast<size_t>(r * kRowDoubles + 6)],
                                           rows[static_cast<size_t>(r * kRowDoubles + 7)]};
        std::sort(pts.begin(), pts.end());
        found = static_cast<size_t>(std::unique(pts.begin(), pts.end()) - pts.begin());
        benchmark::DoNotOptimize(pts.data());
    }
    state.counters["points"] = static_cast<double>(found);
    perRow(state);
}

// One covariate's points: 1e6 doubles spread evenly (as B1's are), sorted by the engine's
// ascending sort and, as the reference in the same process, by std::sort; a fresh copy of
// the values before each sort, outside the timing.
const std::vector<double> &evenValues() {
    static const std::vector<double> v = [] {
        std::mt19937_64 rng(21);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<double> out(static_cast<size_t>(kRows));
        for (double &x : out) x = u(rng);
        return out;
    }();
    return v;
}

void BM_SortAscending(benchmark::State &state) {
    const std::vector<double> &src = evenValues();
    std::vector<double> v(src.size());
    std::vector<uint64_t> work(2 * src.size() + QVADD_SORT_COUNTS);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(src.begin(), src.end(), v.begin());
        state.ResumeTiming();
        if (state.range(0) == 0)
            qvaddSortAscending(v.data(), static_cast<int64_t>(v.size()), work.data());
        else
            std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetLabel(state.range(0) == 0 ? "engine" : "std::sort");
    perRow(state);
}

} // namespace

BENCHMARK(BM_SortAscending)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortUnique)
    ->Arg(1000)
    ->Arg(100000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Task1)
    ->ArgsProduct({{1000, 100000}, {1, 2, 4, 8}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
