// Instance attributes, the timer, prepared results and the scoring request.
#include <cstring>
#include <vector>

#include "../engine_instance/test_support.h"
#include "qvadd_basis.h"
#include "qvadd_host.h"
#include "qvadd_setup.h"

namespace test_attributes {

using enginetest::HostFixture;

namespace {

uint64_t bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

constexpr uint64_t kStandardMissing = 0xFFFFD10000000000ull;

// Task codes the host's runner saw, and the status it returns.
std::vector<uint32_t> g_tasks;
QVStatus g_taskStatus = 0;
QVStatus recordTask(QVADDInstance *, uint32_t code) {
    g_tasks.push_back(code);
    return g_taskStatus;
}

struct Attributes : HostFixture {
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;
    QVADDInstanceTable *t = nullptr;

    void SetUp() override {
        HostFixture::SetUp();
        open(enginetest::defaultOptions(host, 2));
    }
    void open(const QVADDOptions &o) {
        inst = create(o);
        ASSERT_NE(inst, nullptr);
        e = inst->engine;
        t = inst->table;
        g_tasks.clear();
        g_taskStatus = 0;
    }
    void TearDown() override {
        destroy(inst);
        HostFixture::TearDown();
    }
    // A work pool as set-up leaves it.
    void makeWorkPool() {
        QVPoolDesc d{};
        e->workPool = host->qvPoolCreate(host, &d, nullptr, nullptr);
        ASSERT_NE(e->workPool, nullptr);
    }
};

TEST_F(Attributes, GetAndSetTable) {
    int dummy = 0;
    e->channel = &dummy;
    e->status = 3;
    e->timeBasis = 1.25;
    e->outputStores = reinterpret_cast<QVRowStore **>(&dummy);

    struct Case {
        int32_t code;
        int64_t size; // size given (-1: no size pointer)
        bool buffer;  // a buffer is given
        QVStatus want;
        int64_t sizeAfter;
        int64_t bytes; // bytes written into the buffer
    };
    const Case cases[] = {
        {0, 8, true, 0, 8, 8},                     // the channel
        {1, 2, true, QV_ERR_BUFFER_SMALL, 4, 0},   // too small: the needed size comes back
        {1, 8, true, 0, 8, 4},                     // 4 bytes, size unchanged
        {1, -1, true, 0, -1, 4},                   // no size pointer
        {1, 0, false, 0, 4, 0},                    // size query
        {5, 0, false, 0, 0, 0},                    // size query of an unknown code
        {5, 8, true, QV_ERR_BAD_ATTRIBUTE, 8, 0},  // unknown code
        {1, 8, false, QV_ERR_BAD_ATTRIBUTE, 8, 0}, // no buffer, not a size query
        {20, 8, true, 0, 8, 8},                    // time of the bases
        {15, 8, true, 0, 8, 8},                    // output stores
        {18, 8, true, 0, 8, 8},                    // no result block yet: missing
        {19, 8, true, 0, 8, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " size " << c.size);
        uint8_t buf[16];
        std::memset(buf, 0xAB, sizeof buf);
        int64_t size = c.size;
        const QVStatus s = t->qvaddInstanceGetAttr(inst, c.code, c.buffer ? buf : nullptr,
                                                   c.size < 0 ? nullptr : &size);
        EXPECT_EQ(s, c.want);
        if (c.size >= 0) {
            EXPECT_EQ(size, c.sizeAfter);
        }
        // Nothing written beyond the value's bytes (none at all on failure).
        for (int64_t i = c.bytes; i < 16; ++i) EXPECT_EQ(buf[i], 0xAB) << "byte " << i;
        if (c.code == 1 && c.bytes == 4) {
            int32_t v;
            std::memcpy(&v, buf, 4);
            EXPECT_EQ(v, 3);
        }
        if (c.code == 0 && s == 0) {
            void *p;
            std::memcpy(&p, buf, 8);
            EXPECT_EQ(p, &dummy);
        }
        if (c.code == 20 && s == 0) {
            double d;
            std::memcpy(&d, buf, 8);
            EXPECT_EQ(d, 1.25);
        }
        if ((c.code == 18 || c.code == 19) && s == 0) {
            double d;
            std::memcpy(&d, buf, 8);
            EXPECT_EQ(bits(d), kStandardMissing);
        }
    }

    // Set: two 32-bit settings and two host objects; a null value or another code stores
    // nothing.
    uint32_t four = 4, one = 1;
    EXPECT_EQ(t->qvaddInstanceSetAttr(inst, 6, &four), 0u);
    EXPECT_EQ(t->qvaddInstanceSetAttr(inst, 7, &one), 0u);
    EXPECT_EQ(e->nodeCount, 4);
    EXPECT_EQ(e->nodeIndex, 1);
    EXPECT_EQ(t->qvaddInstanceSetAttr(inst, 13, &dummy), 0u);
    EXPECT_EQ(e->resultHandle, &dummy);
    EXPECT_EQ(t->qvaddInstanceSetAttr(inst, 14, nullptr), QV_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(e->model, nullptr);
    EXPECT_EQ(t->qvaddInstanceSetAttr(inst, 6, nullptr), QV_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(e->nodeCount, 4);
    EXPECT_EQ(t->qvaddInstanceSetAttr(inst, 15, &four), QV_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(t->qvaddInstanceSetAttr(inst, 14, &dummy), 0u);
    EXPECT_EQ(static_cast<void *>(e->model), &dummy);
    e->model = nullptr;
    e->resultHandle = nullptr;
    e->channel = nullptr;
    e->outputStores = nullptr;
}

TEST_F(Attributes, LimitsOfWorkerZerosResultBlock) {
    QVADDWorkerResult r{};
    r.limitLow = -2.5;
    r.limitHigh = 7.0;
    e->workers[0].result = &r;
    double d = 0;
    int64_t size = 8;
    EXPECT_EQ(t->qvaddInstanceGetAttr(inst, 18, &d, &size), 0u);
    EXPECT_EQ(d, -2.5);
    EXPECT_EQ(t->qvaddInstanceGetAttr(inst, 19, &d, &size), 0u);
    EXPECT_EQ(d, 7.0);
    e->workers[0].result = nullptr;
}

// Three terms: no basis record yet, a basis without columns, a basis with two columns.
struct TermsFixture : Attributes {
    QVADDTerm terms[3]{};
    QVADDSplineBasis bases[3]{};
    void SetUp() override {
        Attributes::SetUp();
        makeWorkPool();
        e->terms = terms;
        e->termCount = 3;
        terms[1].basis = &bases[1];
        terms[2].basis = &bases[2];
        bases[1].edf = 0.0;
        bases[1].testPValue = 1.0;
        bases[2].nCols = 2;
        bases[2].edf = 1.75;
        bases[2].testPValue = 0.03;
    }
    void TearDown() override {
        e->terms = nullptr;
        Attributes::TearDown();
    }
    double *pairs(QVStatus *status) {
        double *p = nullptr;
        int64_t size = 8;
        *status = t->qvaddInstanceGetAttr(inst, 21, &p, &size);
        return p;
    }
};

TEST_F(TermsFixture, EdfPairsReuseTheirBlockAndShowMissingBeforeTheBases) {
    QVStatus s;
    double *p = pairs(&s);
    ASSERT_EQ(s, 0u);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bits(p[0]), kStandardMissing);
    EXPECT_EQ(bits(p[1]), kStandardMissing);
    EXPECT_EQ(p[2], 0.0);
    EXPECT_EQ(p[3], 1.0);
    EXPECT_EQ(p[4], 1.75);
    EXPECT_EQ(p[5], 0.03);
    EXPECT_EQ(e->scratchCap, 6);
    bases[2].edf = 2.5;
    double *again = pairs(&s);
    EXPECT_EQ(again, p);
    EXPECT_EQ(again[4], 2.5);
    // A smaller term count keeps the block.
    e->termCount = 2;
    EXPECT_EQ(pairs(&s), p);
    EXPECT_EQ(e->scratchCap, 6);
}

TEST_F(TermsFixture, EdfPairsWithoutMemoryReturnOutOfMemoryAndWriteNothing) {
    qvHostFailAt(host, QVHostResource::Block, 1);
    double *p = reinterpret_cast<double *>(0x1234);
    int64_t size = 8;
    EXPECT_EQ(t->qvaddInstanceGetAttr(inst, 21, &p, &size), QVADD_MSG_OUT_OF_MEMORY);
    EXPECT_EQ(p, reinterpret_cast<double *>(0x1234));
    EXPECT_EQ(e->scratchCap, 0);
    // The next call succeeds.
    QVStatus s;
    EXPECT_NE(pairs(&s), nullptr);
    EXPECT_EQ(s, 0u);
}

TEST_F(TermsFixture, PreparedColumnCountsHaveOneEntryPerTerm) {
    e->nCols = e->nParmCols + 2;
    ASSERT_EQ(t->qvaddPrepareResults(inst), 0u);
    int32_t *cols = nullptr;
    int64_t size = 8;
    ASSERT_EQ(t->qvaddInstanceGetAttr(inst, 16, &cols, &size), 0u);
    ASSERT_EQ(cols, e->termCols);
    ASSERT_NE(cols, nullptr);
    EXPECT_EQ(cols[0], 0);
    EXPECT_EQ(cols[1], 0);
    EXPECT_EQ(cols[2], 2);
    // Mode 0: the design-row stores of the workers, in worker order.
    QVRowStore **stores = nullptr;
    ASSERT_EQ(t->qvaddInstanceGetAttr(inst, 17, &stores, &size), 0u);
    ASSERT_NE(stores, nullptr);
    EXPECT_EQ(stores, e->designStores);
    EXPECT_EQ(stores[0], e->workers[0].designStore);
    EXPECT_EQ(stores[1], e->workers[1].designStore);
    // Out of memory.
    qvHostFailAt(host, QVHostResource::Block, 1);
    EXPECT_EQ(t->qvaddPrepareResults(inst), QVADD_MSG_OUT_OF_MEMORY);
}

struct DataNode : Attributes {
    void SetUp() override {
        HostFixture::SetUp();
        QVADDOptions o = enginetest::defaultOptions(host, 3);
        static int channel;
        o.mode = QVADD_MODE_DATA_NODE;
        o.channel = &channel;
        open(o);
    }
};

TEST_F(DataNode, PreparedResultsCollectTheDesignStores) {
    int marks[3];
    for (int i = 0; i < 3; ++i)
        e->workers[i].designStore = reinterpret_cast<QVRowStore *>(&marks[i]);
    ASSERT_EQ(t->qvaddPrepareResults(inst), 0u);
    ASSERT_NE(e->designStores, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e->designStores[i], e->workers[i].designStore);
    EXPECT_EQ(e->termCols, nullptr); // no terms, no column counts
    for (int i = 0; i < 3; ++i) e->workers[i].designStore = nullptr;
}

TEST_F(Attributes, TimerAddsToItsOwnTime) {
    qvHostSetFakeClock(host, 100, 0, 250000);
    EXPECT_EQ(t->qvaddInstanceTimer(inst), 0u);
    EXPECT_DOUBLE_EQ(e->timeTimer, 0.25);
    qvHostClearFakeClock(host);
}

TEST_F(Attributes, ScoringCopiesTheRequestAndRunsTaskTwentyNine) {
    inst->callbacks->qvTaskRunner = recordTask;
    QVADDScoreItem items[3]{};
    items[0].code = 2;
    items[0].term = 9;
    items[1].code = 5;
    items[2].code = 7;
    items[2].term = 1;
    std::memset(items[1].reserved12, 0x5A, sizeof items[1].reserved12);
    QVADDScoreRequest r{};
    r.count = 3;
    r.items = items;
    r.alpha = 0.1;
    r.kept = 0;
    g_taskStatus = 7;
    qvHostSetFakeClock(host, 10, 0, 1000);
    EXPECT_EQ(t->qvaddInstanceScore(inst, &r), 7u);
    EXPECT_EQ(g_tasks, std::vector<uint32_t>{QVADD_TASK_SCORE});
    EXPECT_EQ(e->scoreAlpha, 0.1);
    EXPECT_EQ(e->scoreCount, 3u);
    ASSERT_NE(e->scoreItems, nullptr);
    EXPECT_EQ(e->scoreItems[0].code, 2u);
    EXPECT_EQ(e->scoreItems[0].term, 9u);
    EXPECT_EQ(e->scoreItems[2].code, 7u);
    EXPECT_EQ(e->scoreItems[2].term, 1u);
    EXPECT_EQ(e->scoreItems[1].reserved12[0], 0); // only code and term are copied
    // Clock readings 1 ms apart: start, task start, task end, end.
    EXPECT_NEAR(e->timePasses, 0.001, 1e-9);
    EXPECT_NEAR(e->timeScore, 0.003, 1e-9);
    qvHostClearFakeClock(host);

    // Count 0: no items, the task still runs; the per-term flag is copied.
    g_tasks.clear();
    g_taskStatus = 0;
    QVADDScoreRequest empty{};
    empty.alpha = 0.05;
    empty.kept = 1;
    EXPECT_EQ(t->qvaddInstanceScore(inst, &empty), 0u);
    EXPECT_EQ(g_tasks, std::vector<uint32_t>{QVADD_TASK_SCORE});
    EXPECT_EQ(e->scoreItems, nullptr);
    EXPECT_EQ(e->scoreCount, 0u);
    EXPECT_EQ(e->scoreKept, 1u);
    EXPECT_EQ(e->scoreAlpha, 0.05);

    // Out of memory for the items: 0x86FFC802, no task.
    g_tasks.clear();
    qvHostFailAt(host, QVHostResource::Block, 1);
    EXPECT_EQ(t->qvaddInstanceScore(inst, &r), QVADD_MSG_OUT_OF_MEMORY);
    EXPECT_TRUE(g_tasks.empty());
}

TEST_F(Attributes, PerTermRequestsNeedAnItemPerTermColumn) {
    inst->callbacks->qvTaskRunner = recordTask;
    e->termCount = 2;
    e->nTermsActive = 2;
    struct Case {
        std::vector<uint32_t> codes;
        uint32_t kept;
        bool accepted;
    };
    const Case cases[] = {
        {{1, 0, 0, 2}, 1, true},       // 1 and its two term columns, then 2
        {{7, 0, 0, 3, 0, 0}, 1, true}, // term columns are not read as codes
        {{1, 3, 4}, 1, true},          // 3 and 4 are the columns of 1
        {{2, 3, 0}, 1, false},         // 3 lacks its second term column
        {{4}, 1, false},
        {{4}, 0, true},       // not per-term
        {{5, 6, 2}, 1, true}, // no item with term columns
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "items " << c.codes.size() << " first " << c.codes[0]);
        std::vector<QVADDScoreItem> items(c.codes.size());
        for (size_t i = 0; i < c.codes.size(); ++i) items[i].code = c.codes[i];
        QVADDScoreRequest r{};
        r.count = static_cast<uint32_t>(items.size());
        r.items = items.data();
        r.alpha = 0.2;
        r.kept = c.kept;
        e->scoreAlpha = 0.5;
        e->scoreCount = 99;
        g_tasks.clear();
        const QVStatus s = t->qvaddInstanceScore(inst, &r);
        if (c.accepted) {
            EXPECT_EQ(s, 0u);
            EXPECT_EQ(g_tasks.size(), 1u);
        } else {
            EXPECT_EQ(s, QV_ERR_BAD_ATTRIBUTE);
            EXPECT_TRUE(g_tasks.empty());
            EXPECT_EQ(e->scoreAlpha, 0.5); // nothing stored
            EXPECT_EQ(e->scoreCount, 99u);
        }
    }
    // Without spline terms left after aliasing the request is not per-term.
    e->nTermsActive = 0;
    QVADDScoreItem one{};
    one.code = 4;
    QVADDScoreRequest r{};
    r.count = 1;
    r.items = &one;
    r.kept = 1;
    EXPECT_EQ(t->qvaddInstanceScore(inst, &r), 0u);
    e->termCount = 0;
}

} // namespace

namespace {

// Reset releases the work pool with every pointer into it: blocks of a later model are not
// freed into the destroyed pool.
TEST_F(TermsFixture, ResetClearsEveryPointerIntoTheWorkPool) {
    QVStatus s;
    ASSERT_NE(pairs(&s), nullptr);
    ASSERT_EQ(t->qvaddPrepareResults(inst), 0u);
    ASSERT_NE(e->termCols, nullptr);
    e->covMeans = qvaddPoolArray<double>(e->workPool, 2);
    e->colMask = qvaddPoolArray<char>(e->workPool, 4);
    ASSERT_EQ(t->qvaddInstanceReset(inst), 0u);
    EXPECT_EQ(e->workPool, nullptr);
    EXPECT_EQ(e->scratch, nullptr);
    EXPECT_EQ(e->scratchCap, 0);
    EXPECT_EQ(e->termCols, nullptr);
    EXPECT_EQ(e->covMeans, nullptr);
    EXPECT_EQ(e->colMask, nullptr);
    makeWorkPool();
    ASSERT_NE(pairs(&s), nullptr);
    ASSERT_EQ(t->qvaddPrepareResults(inst), 0u);
    EXPECT_EQ(qvHostBadFrees(host), 0);
}

} // namespace

} // namespace test_attributes
