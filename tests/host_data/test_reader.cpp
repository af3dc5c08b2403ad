// Row readers, row stores and row sources of the reference host, read the way the engine's
// passes read them: flags, row size, block address, then block by block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "qvreader.h"
#include "qvrefhost.h"
#include "qvrefreader.h"
#include "qvrefreport.h"
#include "tests/common/sanitizer.h"

namespace test_reader {

namespace {

constexpr uint64_t kRowBytes = 16; // two doubles: i, then 10 i

QVRowStore *makeData(QVHost *host, uint64_t n) {
    QVRowStore *s = qvRefStoreCreate(host, kRowBytes, 3);
    for (uint64_t i = 0; i < n; ++i) {
        double row[2] = {double(i), 10.0 * double(i)};
        EXPECT_TRUE(qvRefStoreAppend(s, row));
    }
    return s;
}

uint64_t query64(QVRowReader *r, int32_t code) {
    uint64_t v = ~uint64_t(0);
    EXPECT_EQ(r->table->qvRowQuery(r, code, &v, 0), 0u);
    return v;
}

struct Pass {
    std::vector<double> seen;            // first double of every row handed out
    std::vector<const uint8_t *> blocks; // the block address used for each block
    int64_t last = 0;                    // the final read's result
};

// One pass in the engine's order: codes 5, 0, then 3 unless the block moves; per block the read
// (then code 3 when it moves), the rows at the row length.
Pass runPass(QVRowReader *r) {
    Pass p;
    uint32_t flags = 0;
    EXPECT_EQ(r->table->qvRowQuery(r, QVROWQ_FLAGS, &flags, 0), 0u);
    const uint64_t rowBytes = query64(r, QVROWQ_ROW_BYTES);
    const bool moving = flags & QVROWF_MOVING_BLOCK;
    const uint8_t *block = nullptr;
    if (!moving) {
        EXPECT_EQ(r->table->qvRowQuery(r, QVROWQ_BLOCK, &block, 0), 0u);
    }
    uint64_t consumed = 0;
    for (;;) {
        const int64_t n = r->table->qvRowReadBlock(r, consumed);
        p.last = n;
        if (n <= 0) break;
        if (moving) {
            EXPECT_EQ(r->table->qvRowQuery(r, QVROWQ_BLOCK, &block, 0), 0u);
        }
        p.blocks.push_back(block);
        for (int64_t i = 0; i < n; ++i) {
            double v;
            std::memcpy(&v, block + uint64_t(i) * rowBytes, sizeof v);
            p.seen.push_back(v);
        }
        consumed += uint64_t(n);
    }
    return p;
}

TEST(Readers, BlockSizeMovingAndFailingBlock) {
    const uint64_t n = 20;
    const uint64_t sizes[] = {1, 7, n, n + 1};
    enum Fail { None, First, Last };
    for (uint64_t k : sizes) {
        for (bool moving : {false, true}) {
            for (Fail fail : {None, First, Last}) {
                SCOPED_TRACE(::testing::Message()
                             << "block " << k << " moving " << moving << " fail " << int(fail));
                QVHost *host = qvHostCreate();
                QVRowStore *data = makeData(host, n);
                const uint64_t nBlocks = (n + k - 1) / k;
                QVRefReaderConfig cfg;
                cfg.blockRows = k;
                cfg.moving = moving;
                cfg.failBlock = fail == None ? -1 : fail == First ? 0 : int64_t(nBlocks - 1);
                auto readers = qvRefReadersSlice(data, 1, cfg);
                ASSERT_EQ(readers.size(), 1u);
                QVRowReader *r = readers[0];
                EXPECT_EQ(query64(r, QVROWQ_ROWS), n);
                EXPECT_EQ(query64(r, QVROWQ_TOTAL), n);

                for (int pass = 0; pass < 2; ++pass) { // a second pass starts over
                    Pass p = runPass(r);
                    const uint64_t good = fail == None ? nBlocks : fail == First ? 0 : nBlocks - 1;
                    EXPECT_EQ(p.last, fail == None ? 0 : -1);
                    ASSERT_EQ(p.blocks.size(), good);
                    const uint64_t rows = fail == None ? n : good * k;
                    ASSERT_EQ(p.seen.size(), rows);
                    for (uint64_t i = 0; i < rows; ++i) EXPECT_EQ(p.seen[i], double(i));
                    for (size_t b = 1; b < p.blocks.size(); ++b) {
                        if (moving)
                            EXPECT_NE(p.blocks[b], p.blocks[b - 1]) << "block " << b;
                        else
                            EXPECT_EQ(p.blocks[b], p.blocks[0]) << "block " << b;
                    }
                }
                qvRefReaderDestroy(r);
                qvRefStoreDestroy(data);
                EXPECT_EQ(qvHostDestroy(host), 0);
            }
        }
    }
}

// Each reader counts its rows and the total; code 6 gives a row's index in the data (from
// the configuration's first index), and an unknown code is refused.
TEST(Readers, SlicesCountTheirRowsAndTheTotal) {
    QVHost *host = qvHostCreate();
    QVRowStore *data = makeData(host, 10);
    auto readers = qvRefReadersSlice(data, 3, QVRefReaderConfig{});
    ASSERT_EQ(readers.size(), 3u);
    const uint64_t counts[] = {3, 3, 4}, firsts[] = {0, 3, 6};
    double next = 0;
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(query64(readers[k], QVROWQ_ROWS), counts[k]);
        EXPECT_EQ(query64(readers[k], QVROWQ_TOTAL), 10u);
        EXPECT_EQ(query64(readers[k], QVROWQ_KEPT), 0u);
        Pass p = runPass(readers[k]);
        for (double v : p.seen) EXPECT_EQ(v, next++);
        EXPECT_EQ(readers[k]->table->qvRowAppend(readers[k], &next), QVREADER_ERR_NOT_STORE);
        EXPECT_EQ(readers[k]->table->qvRowTruncate(readers[k], 0), QVREADER_ERR_NOT_STORE);
        uint64_t v = 0;
        EXPECT_EQ(readers[k]->table->qvRowQuery(readers[k], QVROWQ_ROW_INDEX, &v, 1), QV_OK);
        EXPECT_EQ(v, firsts[k] + 1);
        EXPECT_EQ(readers[k]->table->qvRowQuery(readers[k], QVROWQ_ROW_INDEX, &v,
                                                static_cast<int64_t>(counts[k])),
                  QVREADER_ERR_ARGUMENT);
        EXPECT_EQ(readers[k]->table->qvRowQuery(readers[k], QVROWQ_ROW_INDEX, &v, -1),
                  QVREADER_ERR_ARGUMENT);
        EXPECT_EQ(readers[k]->table->qvRowQuery(readers[k], 7, &v, 0), QVREADER_ERR_CODE);
        qvRefReaderDestroy(readers[k]);
    }
    EXPECT_EQ(next, 10.0);
    // A given assignment: rows read in the order given.
    QVRefReaderConfig from100;
    from100.firstIndex = 100;
    auto given = qvRefReadersCreate(data, {{9, 0, 4}}, from100);
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(runPass(given[0]).seen, (std::vector<double>{9, 0, 4}));
    for (const auto &[row, index] : {std::pair<int64_t, uint64_t>{0, 109}, {1, 100}, {2, 104}}) {
        uint64_t v = 0;
        EXPECT_EQ(given[0]->table->qvRowQuery(given[0], QVROWQ_ROW_INDEX, &v, row), QV_OK);
        EXPECT_EQ(v, index) << "row " << row;
    }
    qvRefReaderDestroy(given[0]);
    EXPECT_TRUE(qvRefReadersCreate(data, {{10}}, QVRefReaderConfig{}).empty()) << "no row 10";
    qvRefStoreDestroy(data);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// A change written into a reader's current block is in the data afterwards, moving or not.
// A reader of a contiguous slice reads as a reader given the same rows as a list: the same
// rows in the same blocks, the store's own rows where a moving block lies in one store block
// (the store's blocks hold 3 rows) and a copy elsewhere; more readers than rows leave some
// empty.
TEST(Readers, ASliceReadsAsTheListOfItsRows) {
    QVHost *host = qvHostCreate();
    const uint64_t n = 10;
    QVRowStore *data = makeData(host, n);
    for (int32_t count : {1, 2, 3, 4, 12})
        for (uint64_t k : {1, 2, 3, 4, 7})
            for (bool moving : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << count << " readers, block " << k << " moving " << moving);
                QVRefReaderConfig cfg;
                cfg.blockRows = k;
                cfg.moving = moving;
                std::vector<std::vector<uint64_t>> lists(static_cast<size_t>(count));
                for (int32_t r = 0; r < count; ++r)
                    for (uint64_t i = n * uint64_t(r) / uint64_t(count);
                         i < n * uint64_t(r + 1) / uint64_t(count); ++i)
                        lists[size_t(r)].push_back(i);
                auto slices = qvRefReadersSlice(data, count, cfg);
                auto given = qvRefReadersCreate(data, lists, cfg);
                ASSERT_EQ(slices.size(), size_t(count));
                ASSERT_EQ(given.size(), size_t(count));
                for (size_t r = 0; r < slices.size(); ++r) {
                    EXPECT_EQ(query64(slices[r], QVROWQ_ROWS), lists[r].size());
                    EXPECT_EQ(query64(slices[r], QVROWQ_TOTAL), n);
                    const Pass a = runPass(slices[r]), b = runPass(given[r]);
                    EXPECT_EQ(a.seen, b.seen) << "reader " << r;
                    EXPECT_EQ(a.last, b.last);
                    ASSERT_EQ(a.blocks.size(), b.blocks.size());
                    for (size_t j = 0; j < a.blocks.size(); ++j) {
                        // Both hand out the store's own rows, or neither does.
                        const uint8_t *own = qvRefStoreRow(data, uint64_t(a.seen[j * k]));
                        EXPECT_EQ(a.blocks[j] == own, b.blocks[j] == own) << "block " << j;
                    }
                    qvRefReaderDestroy(slices[r]);
                    qvRefReaderDestroy(given[r]);
                }
            }
    QVRefReaderConfig none;
    none.blockRows = 0;
    EXPECT_TRUE(qvRefReadersSlice(data, 2, none).empty()) << "block size 0";
    qvRefStoreDestroy(data);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(Readers, WritesIntoTheCurrentBlockStay) {
    for (bool moving : {false, true}) {
        QVHost *host = qvHostCreate();
        QVRowStore *data = makeData(host, 5);
        QVRefReaderConfig cfg;
        cfg.blockRows = 2;
        cfg.moving = moving;
        QVRowReader *r = qvRefReadersSlice(data, 1, cfg)[0];
        uint64_t consumed = 0;
        for (int64_t n; (n = r->table->qvRowReadBlock(r, consumed)) > 0; consumed += uint64_t(n)) {
            uint8_t *block = nullptr;
            r->table->qvRowQuery(r, QVROWQ_BLOCK, &block, 0);
            for (int64_t i = 0; i < n; ++i) {
                double *row = reinterpret_cast<double *>(block + uint64_t(i) * kRowBytes);
                row[1] = -row[0];
            }
        }
        for (uint64_t i = 0; i < 5; ++i) {
            const double *row = reinterpret_cast<const double *>(qvRefStoreRow(data, i));
            EXPECT_EQ(row[1], -double(i)) << "moving " << moving << " row " << i;
        }
        qvRefReaderDestroy(r);
        qvRefStoreDestroy(data);
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
}

std::atomic<int> g_interrupts{0};
std::atomic<std::thread::id> g_interruptThread{};

void onInterrupt(QVThread *, void *, int64_t code) {
    if (code == 77) ++g_interrupts;
    g_interruptThread = std::this_thread::get_id();
}

// An interrupt marked on a worker thread reaches its callback at the worker's next block read,
// on the worker.
TEST(Readers, BlockReadIsAPollPoint) {
    QVHost *host = qvHostCreate();
    QVRowStore *data = makeData(host, 6);
    QVRefReaderConfig cfg;
    cfg.blockRows = 2;
    QVRowReader *r = qvRefReadersSlice(data, 1, cfg)[0];
    g_interrupts = 0;
    std::promise<QVThread *> registered;
    std::promise<void> marked;
    std::thread::id workerId;
    int64_t before = -1, after = -1;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        QVThread *self = host->qvThreadCurrent(host);
        void *reg = self->qvThreadRegister(self, onInterrupt, nullptr, 0);
        EXPECT_EQ(r->table->qvRowReadBlock(r, 0), 2);
        before = g_interrupts;
        registered.set_value(self);
        marked.get_future().wait();
        EXPECT_EQ(r->table->qvRowReadBlock(r, 2), 2);
        after = g_interrupts;
        self->qvThreadUnregister(self, reg);
    });
    QVThread *t = registered.get_future().get();
    qvHostInterrupt(t, 77);
    marked.set_value();
    worker.join();
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(g_interruptThread.load(), workerId);
    EXPECT_FALSE(qvHostInterruptPending(t));
    qvRefReaderDestroy(r);
    qvRefStoreDestroy(data);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

QVReaderExtension *loadReader(QVHost *host) {
    return reinterpret_cast<QVReaderExtension *>(
        host->qvExtensionLoad(host, u"qvreader", 8, nullptr));
}

TEST(Stores, AppendTruncateWriteThroughAndCounts) {
    QVHost *host = qvHostCreate();
    qvRefSetStoreBlockRows(host, 4);
    QVReaderExtension *ext = loadReader(host);
    ASSERT_NE(ext, nullptr);
    QVRowSource *src = ext->qvRowSourceCreate(ext, 0);
    ASSERT_NE(src, nullptr);
    QVRowStoreDesc d{};
    d.rowBytes = 24;
    d.expectedRows = 10;
    d.kind = QVROWSTORE_KIND_LOCAL;
    QVRowStore *store = src->table->qvRowStoreCreate(src, &d);
    ASSERT_NE(store, nullptr);
    QVRowReader *s = &store->reader;
    for (int i = 0; i < 10; ++i) {
        double row[3] = {double(i), 0, 0};
        ASSERT_EQ(s->table->qvRowAppend(s, row), 0u);
    }
    EXPECT_EQ(query64(s, QVROWQ_ROW_BYTES), 24u);
    EXPECT_EQ(query64(s, QVROWQ_ROWS), 10u);
    EXPECT_EQ(query64(s, QVROWQ_TOTAL), 10u);
    EXPECT_EQ(query64(s, QVROWQ_KEPT), 0u);

    // The engine's rule: count 2 non-zero and below count 1 truncates to count 2.
    qvRefStoreSetKeep(store, 6);
    const uint64_t kept = query64(s, QVROWQ_KEPT);
    ASSERT_EQ(kept, 6u);
    if (kept && kept < query64(s, QVROWQ_ROWS)) {
        ASSERT_EQ(s->table->qvRowTruncate(s, kept), 0u);
    }
    EXPECT_EQ(query64(s, QVROWQ_ROWS), 6u);

    // Read through the store's own table: blocks of 4 in place, moving; write through them.
    Pass p = runPass(s);
    EXPECT_EQ(p.seen, (std::vector<double>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(p.blocks.size(), 2u);
    EXPECT_NE(p.blocks[0], p.blocks[1]);
    ASSERT_EQ(s->table->qvRowReadBlock(s, 4), 2);
    double *cur = nullptr;
    s->table->qvRowQuery(s, QVROWQ_BLOCK, &cur, 0);
    cur[3 + 2] = 42.0; // row 5, third double
    double back[3] = {};
    ASSERT_EQ(src->table->qvRowSourceRead(src, store, 5, back), 0u);
    EXPECT_EQ(back[2], 42.0);
    uint64_t v = 0;
    EXPECT_EQ(src->table->qvRowSourceQuery(src, store, QVSRCQ_ROW_BYTES, &v, 0), 0u);
    EXPECT_EQ(v, 24u);
    EXPECT_EQ(src->table->qvRowSourceQuery(src, store, QVSRCQ_ROWS, &v, 0), 0u);
    EXPECT_EQ(v, 6u);

    // Refusals lose nothing.
    EXPECT_EQ(src->table->qvRowSourceRead(src, store, 6, back), QVREADER_ERR_RANGE);
    QVRowSource *other = ext->qvRowSourceCreate(ext, 0);
    EXPECT_EQ(other->table->qvRowSourceRead(other, store, 0, back), QVREADER_ERR_NOT_OURS);
    EXPECT_EQ(src->table->qvRowSourceQuery(src, store, 2, &v, 0), QVREADER_ERR_CODE);
    QVRowStoreDesc bad{};
    EXPECT_EQ(src->table->qvRowStoreCreate(src, &bad), nullptr) << "row length 0";
    EXPECT_EQ(query64(s, QVROWQ_ROWS), 6u);

    EXPECT_EQ(qvRefSourceCount(host), 2);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Store), 3); // two sources, one store
    EXPECT_EQ(src->table->qvRowSourceRelease(&src), 0u);
    EXPECT_EQ(src, nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Store), 1);
    ext->base.qvExtensionUnload(&ext->base); // releases the other source
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// A store of several MiB (its later blocks cut from larger mappings): every row reads back after
// truncations inside the last mapping, at a mapping's start and to nothing, and appends after
// each.
TEST(Stores, LargeStoreTruncatedAndRefilledReadsBack) {
    QVHost *host = qvHostCreate();
    qvRefSetStoreBlockRows(host, 1000); // 16000-byte blocks: 262 to a 4 MiB mapping
    QVRowStore *store = qvRefStoreCreate(host, kRowBytes, 0);
    ASSERT_NE(store, nullptr);
    QVRowReader *s = &store->reader;
    uint64_t rows = 0;
    auto fill = [&](uint64_t to) {
        for (; rows < to; ++rows) {
            const double row[2] = {double(rows), 10.0 * double(rows)};
            ASSERT_TRUE(qvRefStoreAppend(store, row));
        }
    };
    auto check = [&] {
        const Pass p = runPass(s);
        ASSERT_EQ(p.seen.size(), rows);
        for (uint64_t i = 0; i < rows; ++i) ASSERT_EQ(p.seen[size_t(i)], double(i)) << i;
        double back[2] = {};
        for (uint64_t i = 0; i < rows; i += 997) {
            ASSERT_EQ(s->table->qvRowReadBlock(s, i),
                      int64_t(std::min<uint64_t>(1000 - i % 1000, rows - i)));
            const double *at = nullptr;
            s->table->qvRowQuery(s, QVROWQ_BLOCK, &at, 0);
            std::memcpy(back, at, sizeof back);
            ASSERT_EQ(back[1], 10.0 * double(i)) << i;
        }
    };
    // Blocks 0 to 65 from the heap, then mappings from blocks 66, 328 and 590 on.
    fill(600000);
    check();
    for (uint64_t cut : {599999ull, 590000ull, 400000ull, 65000ull, 1ull, 0ull}) {
        ASSERT_EQ(s->table->qvRowTruncate(s, cut), 0u);
        rows = cut;
        EXPECT_EQ(query64(s, QVROWQ_ROWS), cut);
        fill(cut + 300000);
        check();
    }
    qvRefStoreDestroy(store);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// A pool's freed large block is where a large store's later blocks go (its pages are in
// memory already), and the rows read back.
TEST(Stores, LargeStoreTakesAFreedPoolBlocksMemory) {
    if (qvtest::kSanitized) GTEST_SKIP() << "blocks stay on the heap under the sanitizers";
    QVHost *host = qvHostCreate();
    QVPoolDesc pd{};
    QVPool *pool = host->qvPoolCreate(host, &pd, nullptr, "WORKPOOL");
    ASSERT_NE(pool, nullptr);
    const uint64_t bytes = uint64_t(32) << 20;
    auto *freed = static_cast<uint8_t *>(pool->qvPoolAlloc(pool, bytes, 0));
    ASSERT_NE(freed, nullptr);
    std::memset(freed, 7, size_t(bytes));
    pool->qvPoolFree(pool, freed);
    qvRefSetStoreBlockRows(host, 1000);
    QVRowStore *store = qvRefStoreCreate(host, kRowBytes, 0);
    ASSERT_NE(store, nullptr);
    // About 3.2 MB: blocks 66 on come from a mapping, the last block half used.
    constexpr uint64_t kRows = 199500;
    for (uint64_t i = 0; i < kRows; ++i) {
        const double row[2] = {double(i), 10.0 * double(i)};
        ASSERT_TRUE(qvRefStoreAppend(store, row));
    }
    const uint8_t *at = qvRefStoreRow(store, 100000);
    EXPECT_TRUE(at >= freed - 64 && at < freed + bytes);
    // Past the last row, the block still holds what the pool's block held (a fresh mapping
    // would read zeros).
    EXPECT_EQ(qvRefStoreRow(store, kRows - 1)[kRowBytes], 7);
    const Pass p = runPass(&store->reader);
    ASSERT_EQ(p.seen.size(), size_t(kRows));
    for (uint64_t i = 0; i < kRows; ++i) ASSERT_EQ(p.seen[size_t(i)], double(i)) << i;
    qvRefStoreDestroy(store);
    pool->qvPoolDestroy(pool);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(Stores, CreationFailuresLeaveNothing) {
    QVHost *host = qvHostCreate();
    QVReaderExtension *ext = loadReader(host);
    qvHostFailAt(host, QVHostResource::Store, 1);
    EXPECT_EQ(ext->qvRowSourceCreate(ext, 0), nullptr);
    QVRowSource *src = ext->qvRowSourceCreate(ext, 0);
    ASSERT_NE(src, nullptr);
    QVRowStoreDesc d{};
    d.rowBytes = 8;
    qvHostFailAt(host, QVHostResource::Store, 1);
    EXPECT_EQ(src->table->qvRowStoreCreate(src, &d), nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Store), 1);
    EXPECT_TRUE(qvRefSourceStores(src).empty());
    src->table->qvRowSourceRelease(&src);
    qvHostFailAt(host, QVHostResource::Store, 1);
    EXPECT_EQ(qvRefStoreCreate(host, 8), nullptr);
    ext->base.qvExtensionUnload(&ext->base);
    EXPECT_EQ(qvHostLiveTotal(host), 0);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// A store laid out as a table's row buffer appends to the table, row for row.
TEST(Stores, AppendedToATableReadBack) {
    QVHost *host = qvHostCreate();
    auto *report =
        reinterpret_cast<QVReportExtension *>(host->qvExtensionLoad(host, u"qvreport", 8, nullptr));
    QVReportRequest req{};
    QVTableFactory *f = report->qvReportFactoryCreate(report, &req, nullptr);
    ASSERT_NE(f, nullptr);
    QVTableDesc td{};
    td.name = u"T";
    td.nameLength = 1;
    QVTable *t = f->qvTableCreate(f, &td, 0);
    ASSERT_NE(t, nullptr);
    QVColumnDesc cd{};
    cd.name = u"x";
    cd.type = QV_COL_DOUBLE;
    cd.width = 8;
    ASSERT_NE(t->qvTableAddColumn(t, &cd, 0), nullptr);
    cd.name = u"k";
    cd.type = QV_COL_INTEGER;
    cd.width = 4;
    ASSERT_NE(t->qvTableAddColumn(t, &cd, 0), nullptr);

    QVRowStore *store = qvRefStoreCreate(host, 12, 2);
    for (int i = 0; i < 5; ++i) {
        uint8_t row[12];
        const double x = 0.5 * i;
        const int32_t k = 100 + i;
        std::memcpy(row, &x, 8);
        std::memcpy(row + 8, &k, 4);
        qvRefStoreAppend(store, row);
    }
    ASSERT_EQ(t->qvTableAppendStore(t, store), 0u);
    QVRowStore *wrong = qvRefStoreCreate(host, 8);
    double one = 1.0;
    qvRefStoreAppend(wrong, &one);
    EXPECT_EQ(t->qvTableAppendStore(t, wrong), QV_REPORT_ERR_LAYOUT);
    const QVReportTableView view = qvReportSnapshot(t);
    ASSERT_EQ(view.rowCount(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(view.number(size_t(i), "x"), 0.5 * i);
        EXPECT_EQ(view.integer(size_t(i), "k"), 100 + i);
    }
    qvRefStoreDestroy(store);
    qvRefStoreDestroy(wrong);
    f->qvTableFactoryDestroy(&f);
    report->base.qvExtensionUnload(&report->base);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

} // namespace

} // namespace test_reader
