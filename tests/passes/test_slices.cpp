// Slice tasks: one element of A A and of A b over slices that end before min(a, b), straddle
// it, start past max(a, b), with a = 0, summed over workers; the p-value grid against R's
// pchisq (order 1) and mgcv's liu2 (higher orders), its missing values and empty slices.
#include <cmath>
#include <memory>

#include "../common/ref_table.h"
#include "qvadd_passes.h"

namespace test_slices {

using qvtest::near;

namespace {

struct Slices : ::testing::Test {
    static constexpr int32_t n = 12;
    std::vector<double> A, v;
    std::unique_ptr<QVADDEngine> engine = std::make_unique<QVADDEngine>();
    QVADDWorker workers[3] = {};

    void SetUp() override {
        A.resize(n * (n + 1) / 2);
        v.resize(n);
        for (int32_t i = 0; i < n; ++i) {
            v[i] = std::cos(0.9 * i + 0.2);
            for (int32_t j = 0; j <= i; ++j)
                A[qvaddPackedAt(i, j)] = std::sin(0.37 * i + 1.1 * j) + 0.1;
        }
        *engine = QVADDEngine{};
        engine->workers = workers;
        engine->threadCount = 3;
        for (auto &w : workers) w.engine = engine.get();
    }
    double a(int64_t i, int64_t j) const {
        return i >= j ? A[qvaddPackedAt(i, j)] : A[qvaddPackedAt(j, i)];
    }
    double *at(int64_t i, int64_t j) {
        return i >= j ? &A[qvaddPackedAt(i, j)] : &A[qvaddPackedAt(j, i)];
    }
    void slice(QVADDWorker &w, int32_t start, int32_t end, int32_t ra, int32_t cb, bool task33) {
        w.sliceStart = start;
        w.sliceEnd = end;
        w.sliceRow = ra;
        w.sliceCol = cb;
        w.slicePtrA = at(ra, start);
        w.slicePtrB = task33 ? static_cast<void *>(&v[start]) : static_cast<void *>(at(cb, start));
    }
};

} // namespace

TEST_F(Slices, ColumnProductsAndRowTimesVectorAgainstDenseSums) {
    struct C {
        int32_t start, end, a, b;
    };
    // Before min(a, b), straddling it, across both, past max(a, b), a = 0, a = b, one index.
    const std::vector<C> cases = {{0, 3, 5, 8},  {2, 7, 5, 8},  {0, 12, 8, 5}, {9, 12, 3, 6},
                                  {0, 12, 0, 4}, {4, 10, 0, 0}, {6, 7, 6, 6},  {1, 11, 11, 2}};
    for (const C &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << " " << c.end << " " << c.a << " " << c.b);
        double want32 = 0.0, want33 = 0.0;
        for (int32_t i = c.start; i < c.end; ++i) {
            want32 += a(i, c.a) * a(i, c.b);
            want33 += a(c.a, i) * v[i];
        }
        QVADDWorker &w = workers[0];
        slice(w, c.start, c.end, c.a, c.b, false);
        ASSERT_EQ(qvaddTask32DotSplit(&w), QV_OK);
        EXPECT_TRUE(near(w.sliceResult, want32, 1e-14, 1e-15));
        slice(w, c.start, c.end, c.a, c.b, true);
        ASSERT_EQ(qvaddTask33Dot(&w), QV_OK);
        EXPECT_TRUE(near(w.sliceResult, want33, 1e-14, 1e-15));
        // The same range over three workers by the share rule, then the merge.
        for (bool task33 : {false, true}) {
            for (int32_t k = 0; k < 3; ++k) {
                int64_t s = 0, cnt = 0;
                qvaddShareRange(c.end - c.start, 3, k, &s, &cnt);
                const int32_t from = c.start + static_cast<int32_t>(s);
                slice(workers[k], from, from + static_cast<int32_t>(cnt), c.a, c.b, task33);
                if (cnt == 0) workers[k].slicePtrA = workers[k].slicePtrB = nullptr;
                ASSERT_EQ(task33 ? qvaddTask33Dot(&workers[k]) : qvaddTask32DotSplit(&workers[k]),
                          QV_OK);
            }
            ASSERT_EQ(qvaddTask32Merge(engine.get(), QV_OK), QV_OK);
            EXPECT_TRUE(near(workers[0].sliceResult, task33 ? want33 : want32, 1e-14, 1e-15));
        }
    }
}

namespace {

// Runs task 34 over the 100 grid indexes shared by `parts` workers and merges.
double pvalueGrid(QVADDEngine *e, QVADDWorker *workers, int32_t parts, double d, double r,
                  int32_t order, const double *c) {
    e->residualDf = d;
    for (int32_t k = 0; k < parts; ++k) {
        QVADDWorker &w = workers[k];
        int64_t s = 0, cnt = 0;
        qvaddShareRange(100, parts, k, &s, &cnt);
        w.pvStat = r;
        for (int j = 0; j < 4; ++j) w.pvCum[j] = c[j];
        w.pvOrder = order;
        w.pvFirst = static_cast<int32_t>(s);
        w.pvEnd = static_cast<int32_t>(s + cnt);
        w.pvCount = static_cast<int32_t>(cnt);
        w.pvSum = 12345.0; // what an earlier pass left
        EXPECT_EQ(qvaddTask34PValueGrid(&w), QV_OK);
    }
    EXPECT_EQ(qvaddTask34Merge(e, QV_OK), QV_OK);
    return workers[0].pvSum;
}

} // namespace

TEST_F(Slices, PValueGridAgainstR) {
    const auto rows = qvtest::readTable("passes_pvalue.txt");
    ASSERT_GE(rows.size(), 7u);
    for (const auto &row : rows) {
        const double d = row[0], r = row[1];
        const int32_t order = static_cast<int32_t>(row[2]);
        SCOPED_TRACE(::testing::Message() << "d " << d << " r " << r << " order " << order);
        // Order 1 is the exact chi-square tail; the higher orders the same moment formulas
        // as mgcv's liu2, through a different non-central chi-square routine.
        const double tol = order == 1 ? 1e-12 : 1e-10;
        engine->threadCount = 1;
        EXPECT_TRUE(near(pvalueGrid(engine.get(), workers, 1, d, r, order, &row[3]), row[7], tol));
        engine->threadCount = 3;
        EXPECT_TRUE(near(pvalueGrid(engine.get(), workers, 3, d, r, order, &row[3]), row[7], tol));
    }
}

TEST_F(Slices, PValueGridEdgeCases) {
    const double c[4] = {1, 1, 1, 1};
    // A statistic of 0 has tail probability 1 at every grid point.
    engine->threadCount = 3;
    EXPECT_TRUE(near(pvalueGrid(engine.get(), workers, 3, 10.0, 0.0, 1, c), 1.0, 1e-15));
    // A quantile that cannot be had (no degrees of freedom) makes the mean missing.
    EXPECT_TRUE(qvIsMissing(pvalueGrid(engine.get(), workers, 3, 0.0, 2.0, 1, c)));
    // An empty slice is not consulted, whatever its field holds.
    engine->threadCount = 1;
    const double whole = pvalueGrid(engine.get(), workers, 1, 20.0, 3.2, 1, c);
    engine->threadCount = 2;
    workers[1].pvCount = 0;
    workers[1].pvSum = qvMissing();
    EXPECT_EQ(qvaddTask34Merge(engine.get(), QV_OK), QV_OK);
    // Worker 0 holds the mean of the whole grid; a second merge with an empty worker 1
    // only applies the factor again.
    EXPECT_TRUE(near(workers[0].pvSum, whole * 0.01, 1e-15));
    // Worker 0 with an empty slice takes nothing from its stale field.
    workers[0].pvCount = 0;
    workers[0].pvSum = 7.0;
    workers[1].pvCount = 100;
    workers[1].pvSum = 50.0;
    EXPECT_EQ(qvaddTask34Merge(engine.get(), QV_OK), QV_OK);
    EXPECT_TRUE(near(workers[0].pvSum, 0.5, 1e-15));
}

} // namespace test_slices
