// Cost per row of a pass as the engine makes it through the host: block reads of an input
// reader and a record fill with effect entries per row. The reference is the same sum over
// the same rows read straight from memory, in the same process.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qvadd_hostdata.h"
#include "qvrefdesign.h"
#include "qvrefhost.h"

namespace {

// Times one pass over 100000 generated rows that sums frequency * weight * response plus one
// effect value per row. Setup builds the table and the model on a host, outside the timed loops.
// One benchmark then pulls blocks from reader 0 and has the result handle turn each row into a
// record; the other loads four doubles per row from a copy made before timing starts.
constexpr size_t kRows = 100000;

struct Setup {
    QVHost *host = qvHostCreate();
    std::unique_ptr<QVRefModel> model;
    Setup(bool moving) {
        // The fixed seed gives each Setup the same rows, so both benchmarks sum the same data.
        std::mt19937 gen(7);
        std::uniform_real_distribution<double> u(0, 1);
        std::vector<double> y(kRows), x(kRows), w(kRows), f(kRows), z(kRows), b(kRows);
        std::vector<std::string> a(kRows);
        for (size_t i = 0; i < kRows; ++i) {
            y[i] = u(gen);
            x[i] = u(gen);
            w[i] = 0.5 + u(gen);
            f[i] = 1 + double(i % 3);
            z[i] = u(gen);
            b[i] = double(i % 4);
            // The periods 5 and 4 share no factor, so any 20 rows in sequence hold all 20
            // combinations of A and B.
            a[i] = std::string(1, char('a' + i % 5));
        }
        QVRefTable t;
        t.addNumbers("y", y).addNumbers("x", x).addTexts("A", a).addNumbers("B", b);
        t.addNumbers("w", w).addNumbers("f", f).addNumbers("z", z);
        QVRefModelSpec s;
        s.response = "y";
        s.weight = "w";
        s.freq = "f";
        s.classVars = {"A", "B"};
        s.effects = {"x", "A", "B", "A*B"};
        s.splineCovs = {{"z", 0}};
        s.reader.blockRows = 256;
        s.reader.moving = moving;
        std::string error;
        model = qvRefModelBuild(host, t, s, &error);
    }
    ~Setup() {
        // Members are destroyed after this body has run, so without the reset the model would
        // outlive the host it was built on.
        model.reset();
        qvHostDestroy(host);
    }
};

void BM_PassThroughHost(benchmark::State &state) {
    Setup s(state.range(0) != 0);
    QVRowReader *r = s.model->reader(0);
    QVResultHandle *h = s.model->resultHandle();
    const uint64_t rowBytes = s.model->rowBytes();
    QVADDEffectLevel levels[5];
    for (auto _ : state) {
        double sum = 0;
        uint32_t flags = 0;
        r->table->qvRowQuery(r, QVROWQ_FLAGS, &flags, 0);
        const uint8_t *block = nullptr;
        r->table->qvRowQuery(r, QVROWQ_BLOCK, &block, 0);
        uint64_t consumed = 0;
        // consumed is the number of rows taken from earlier blocks, and a count of zero or less
        // ends the pass. Full blocks of 256 make 390 reads and a last one of 160 rows.
        for (int64_t n; (n = r->table->qvRowReadBlock(r, consumed)) > 0; consumed += uint64_t(n)) {
            // A moving reader may place each block at a new address, so the pointer is fetched
            // again after the read; otherwise the one queried before the loop stays in use.
            if (flags & QVROWF_MOVING_BLOCK) r->table->qvRowQuery(r, QVROWQ_BLOCK, &block, 0);
            for (int64_t i = 0; i < n; ++i) {
                QVADDRowRecord rec;
                h->table->qvRowRecordFill(h, block + uint64_t(i) * rowBytes, &rec, levels, -1, -1);
                if (rec.flags == 0) sum += rec.freq * rec.weight * rec.response + levels[4].level;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRows));
}
BENCHMARK(BM_PassThroughHost)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The reference: the same fields of the same rows from one contiguous copy.
void BM_PassInMemory(benchmark::State &state) {
    Setup s(false);
    const uint64_t rowBytes = s.model->rowBytes();
    std::vector<uint8_t> all(kRows * rowBytes);
    for (size_t i = 0; i < kRows; ++i)
        std::memcpy(all.data() + i * rowBytes, qvRefStoreRow(s.model->rows(), i), rowBytes);
    const int32_t fo = s.model->rowOffset("f"), wo = s.model->rowOffset("w");
    const int32_t ab = s.model->modelDesc()->parmOffset + 8 * 12;
    for (auto _ : state) {
        double sum = 0;
        for (size_t i = 0; i < kRows; ++i) {
            const uint8_t *row = all.data() + i * rowBytes;
            // Copying 8 bytes at a time reads doubles from a byte buffer without relying on its
            // alignment.
            double y, f, w, c;
            std::memcpy(&y, row, 8);
            std::memcpy(&f, row + fo, 8);
            std::memcpy(&w, row + wo, 8);
            std::memcpy(&c, row + ab, 8);
            sum += f * w * y + c;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRows));
}
BENCHMARK(BM_PassInMemory)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
