// The row-pass protocol: block sizes, moving blocks, failing and short blocks, missing design
// stores and worker counts against the rows a pass sees and its status; a process without
// rows; the chunked merge of the workers' arrays.
#include <cmath>

#include "pass_fixture.h"

namespace test_protocol {

using namespace passtest;

namespace {

struct ProtocolFixture : Fixture {};

// Rows with one spline column s = row number + 1; an intercept-only model reads them
// through task 9, whose packed array then holds the count of rows seen (element 0) and the
// sum of s (element 1).
std::vector<Row> countingRows(int32_t n) {
    std::vector<Row> rows(n);
    for (int32_t i = 0; i < n; ++i) rows[i].spline = {static_cast<double>(i + 1)};
    return rows;
}

Model interceptSpline() {
    Model m;
    m.parmCols = 1;
    m.terms = {Model::Term{1, 1, 0.0, {}}};
    return m;
}

struct Case {
    int64_t block;
    bool moving;
    int64_t failAt;     // input block that fails (-1: none)
    int64_t storeShort; // store block that comes one row short (-1: none)
    bool noStore;
    int32_t workers;
};

} // namespace

TEST_F(ProtocolFixture, RowsSeenAndStatusOverBlocksFailuresAndWorkers) {
    const int32_t n = 23;
    std::vector<Case> cases;
    for (int32_t workers : {1, 3, 8})
        for (int64_t block : {1, 7, 23, 24})
            for (bool moving : {false, true}) {
                cases.push_back({block, moving, -1, -1, false, workers});
                cases.push_back({block, moving, 0, -1, false, workers});
                cases.push_back({block, moving, 1, -1, false, workers});
                cases.push_back({block, moving, -1, 1, false, workers});
                cases.push_back({block, moving, -1, -1, true, workers});
            }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << " moving " << c.moving << " fail "
                                        << c.failAt << " short " << c.storeShort << " noStore "
                                        << c.noStore << " workers " << c.workers);
        make(c.workers, 1, 1, 1.0);
        BlockPlan in{c.block, c.moving, c.failAt, -1};
        BlockPlan st{c.block, c.moving, -1, c.storeShort};
        load(interceptSpline(), countingRows(n), {}, in, st, !c.noStore);
        // Expected per worker: the rows of the blocks before the first failure.
        int64_t seen = 0;
        double sum = 0.0;
        bool failed = false;
        for (int32_t k = 0; k < c.workers; ++k) {
            int64_t start = 0, count = 0;
            qvaddShareRange(n, c.workers, k, &start, &count);
            int64_t upTo = count;
            const int64_t blocks = (count + c.block - 1) / c.block;
            int64_t stop = -1;
            if (c.noStore && count > 0) stop = 0;
            if (c.failAt >= 0 && c.failAt < blocks)
                stop = stop < 0 ? c.failAt : std::min(stop, c.failAt);
            // A store block that ends before the input's is walked in two pieces; only an
            // empty one (one row left in it, one row short) is a store without the row.
            if (c.storeShort >= 0 && c.storeShort < blocks &&
                std::min(c.block, count - c.storeShort * c.block) == 1)
                stop = stop < 0 ? c.storeShort : std::min(stop, c.storeShort);
            if (stop >= 0) {
                upTo = stop * c.block;
                failed = true;
            }
            seen += upTo;
            for (int64_t r = start; r < start + upTo; ++r) sum += static_cast<double>(r + 1);
        }
        const QVStatus s = run(QVADD_TASK_CROSS_INTERCEPT);
        EXPECT_EQ(fillCount(), seen);
        if (failed) {
            EXPECT_EQ(s, QV_ERR_NO_WAIT);
        } else {
            ASSERT_EQ(s, QV_OK);
            const std::vector<double> A = packed(3);
            EXPECT_EQ(A[0], static_cast<double>(n));
            EXPECT_EQ(A[1], sum);
        }
        destroy(inst);
    }
}

TEST_F(ProtocolFixture, NoInputRowsTouchesNoReader) {
    make(3, 1, 1, 1.0);
    load(interceptSpline(), countingRows(10));
    e->inputRows = 0;
    EXPECT_EQ(run(QVADD_TASK_CROSS_INTERCEPT), QV_OK);
    for (auto &rd : inputs) {
        EXPECT_EQ(rd->queries, 0);
        EXPECT_EQ(rd->reads, 0);
    }
    for (auto &st : stores) EXPECT_EQ(st->reads, 0);
    const std::vector<double> A = packed(3);
    ASSERT_EQ(A.size(), 3u);
    for (double v : A) EXPECT_EQ(v, 0.0);
}

TEST_F(ProtocolFixture, MergeAddsInChunksOfTheLimit) {
    // p = 4 columns: 15 packed elements, added in chunks of 7, 7 and 1.
    make(3, 1, 1, 1.0);
    Model m;
    m.parmCols = 2;
    m.terms = {Model::Term{2, 1, 0.0, {}}};
    std::vector<Row> rows(17);
    std::vector<std::vector<double>> X;
    std::vector<double> w;
    for (int32_t i = 0; i < 17; ++i) {
        Row &r = rows[i];
        r.parms = {1.0, std::sin(0.4 * i)};
        r.spline = {std::cos(0.9 * i), 0.1 * i * i};
        r.w = 1.0 + (i % 3);
        r.freq = 1.0 + (i % 2);
        X.push_back({r.parms[0], r.parms[1], r.spline[0], r.spline[1]});
        w.push_back(r.w * r.freq);
    }
    m.weightVar = true;
    load(m, rows);
    const int64_t before = qvaddSetMergeChunkLimit(7);
    const QVStatus s = run(QVADD_TASK_CROSS);
    qvaddSetMergeChunkLimit(before);
    ASSERT_EQ(s, QV_OK);
    const std::vector<double> want = crossProduct(X, w, 4);
    const std::vector<double> got = packed(want.size());
    for (size_t k = 0; k < want.size(); ++k)
        EXPECT_NEAR(got[k], want[k], 1e-13 * (1 + std::fabs(want[k]))) << k;
    // The other workers' arrays went back to their pools.
    for (int32_t k = 1; k < 3; ++k) EXPECT_EQ(e->workers[k].result->packed, nullptr);
}

} // namespace test_protocol
