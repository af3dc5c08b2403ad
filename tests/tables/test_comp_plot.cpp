// CompPlotData from hand-filled plot stores of the reference host's row sources: one kind
// with one or several workers, both kinds joined and padded, terms without a basis, and
// stores whose rows do not match the columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvadd_instance.h"
#include "qvadd_tables.h"
#include "qvmissing.h"
#include "qvreader.h"
#include "tests/tables/table_fixture.h"

namespace test_comp_plot {

namespace {

using tabletest::TableFixture;

// Three workers, each with a row source of its own. A test sets the terms and engine->threadCount,
// fills stores with store(), builds the table and reads it back through take().
class CompPlot : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        if (HasFatalFailure()) return;
        loadReport();
        reader = host->qvExtensionLoad(host, u"qvreader", 8, journal);
        ASSERT_NE(reader, nullptr);
        for (auto &w : workers) {
            w = QVADDWorker{};
            auto *ext = reinterpret_cast<QVReaderExtension *>(reader);
            w.rowSource = ext->qvRowSourceCreate(ext, 0);
            ASSERT_NE(w.rowSource, nullptr);
        }
        engine->workers = workers;
    }
    void TearDown() override {
        // The row sources came from the reader extension, so they are released before it is
        // unloaded, and the host goes last.
        for (auto &w : workers)
            if (w.rowSource) w.rowSource->table->qvRowSourceRelease(&w.rowSource);
        if (reader) reader->qvExtensionUnload(reader);
        TableFixture::TearDown();
    }
    // Terms given by (covariates, basis dimension).
    void terms(std::vector<std::pair<int32_t, int32_t>> spec) {
        // The engine keeps a raw pointer into termList, so the vector must not be resized except
        // through this method, which sets pointer and count again.
        termList.assign(spec.size(), QVADDTerm{});
        for (size_t i = 0; i < spec.size(); ++i) {
            termList[i].nCovariates = spec[i].first;
            termList[i].basisDim = spec[i].second;
        }
        engine->terms = termList.data();
        engine->termCount = static_cast<int32_t>(spec.size());
    }
    // A store of `cols` doubles per row for worker w, with `rows` rows whose values encode
    // (worker, row, column).
    QVRowStore *store(int w, int kind, int cols, int rows) {
        QVRowSource *src = workers[w].rowSource;
        QVRowStoreDesc desc{};
        // Rows are packed doubles without a header: 4 columns give 32 bytes.
        desc.rowBytes = static_cast<uint64_t>(cols) * 8;
        desc.kind = QVROWSTORE_KIND_LOCAL;
        QVRowStore *s = src->table->qvRowStoreCreate(src, &desc);
        EXPECT_NE(s, nullptr);
        std::vector<double> row(cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) row[c] = value(w, kind, r, c);
            EXPECT_EQ(s->reader.table->qvRowAppend(&s->reader, row.data()), 0u);
        }
        (kind == 1 ? workers[w].plotStore1 : workers[w].plotStore2) = s;
        return s;
    }
    // Worker 2, kind 1, row 1, column 3 gives 1000 + 200 + 10 + 3 = 1213. The digits stay apart as
    // long as worker, row and column are below 10, so a misplaced cell shows where it came from.
    static double value(int w, int kind, int r, int c) {
        return kind * 1000 + w * 100 + r * 10 + c;
    }
    QVReportTableView take(QVTable *t) {
        EXPECT_NE(t, nullptr);
        // The snapshot has to come before the release; the returned view is read after the table
        // is gone.
        QVReportTableView v = qvReportSnapshot(t);
        qvaddTableRelease(engine, &t);
        return v;
    }
    static std::vector<std::string> names(const QVReportTableView &v) {
        std::vector<std::string> out;
        for (const auto &c : v.columns) out.push_back(c.name);
        return out;
    }

    QVExtension *reader = nullptr;
    QVADDWorker workers[3] = {};
    std::vector<QVADDTerm> termList;
};

TEST_F(CompPlot, OneKindOneWorkerMovesTheStoreWhole) {
    terms({{1, 5}});
    engine->threadCount = 1;
    store(0, 1, 4, 3);
    const QVReportTableView v = take(qvaddTableCompPlotData(engine, 1, 0));
    EXPECT_EQ(v.label, tabletest::catalogue(0x86FFC83Au));
    EXPECT_EQ(names(v), (std::vector<std::string>{"s1x1", "p_s1x1", "lcb_s1x1", "ucb_s1x1"}));
    for (const auto &c : v.columns) EXPECT_FALSE(c.hasLabel);
    ASSERT_EQ(v.rowCount(), 3u);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(v.number(r, names(v)[c]), value(0, 1, r, c));
}

TEST_F(CompPlot, OneKindThreeWorkersInOrder) {
    terms({{2, 5}});
    engine->threadCount = 3;
    store(0, 2, 3, 2);
    // An empty store in the middle: worker 2's rows must follow worker 0's directly, which makes 2
    // + 0 + 3 = 5 rows.
    store(1, 2, 3, 0);
    store(2, 2, 3, 3);
    const QVReportTableView v = take(qvaddTableCompPlotData(engine, 0, 1));
    // A term with two covariates gets both variables and the prediction, but no limit columns,
    // hence three doubles per row.
    EXPECT_EQ(names(v), (std::vector<std::string>{"s1x1", "s1x2", "p_s1x1x2"}));
    ASSERT_EQ(v.rowCount(), 5u);
    const std::pair<int, int> order[] = {{0, 0}, {0, 1}, {2, 0}, {2, 1}, {2, 2}};
    for (int i = 0; i < 5; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(v.number(i, names(v)[c]), value(order[i].first, 2, order[i].second, c));
}

TEST_F(CompPlot, BothKindsJoinedAndPadded) {
    terms({{1, 5}, {2, 5}});
    engine->threadCount = 2;
    struct Case {
        const char *what;
        int rows1[2], rows2[2];
    };
    // Totals over both workers are 2 against 4, 5 against 1, and 2 against 2, so the padding falls
    // on the first kind, then on the second, then on neither.
    const Case cases[] = {
        {"n1 < n2", {1, 1}, {2, 2}}, {"n1 > n2", {3, 2}, {0, 1}}, {"n1 = n2", {2, 0}, {1, 1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int w = 0; w < 2; ++w) {
            store(w, 1, 4, c.rows1[w]);
            store(w, 2, 3, c.rows2[w]);
        }
        const QVReportTableView v = take(qvaddTableCompPlotData(engine, 1, 1));
        const std::vector<std::string> cols = names(v);
        EXPECT_EQ(cols, (std::vector<std::string>{"s1x1", "p_s1x1", "lcb_s1x1", "ucb_s1x1", "s2x1",
                                                  "s2x2", "p_s2x1x2"}));
        // The (worker, row) pairs of each kind in worker order.
        std::vector<std::pair<int, int>> one, two;
        for (int w = 0; w < 2; ++w) {
            for (int r = 0; r < c.rows1[w]; ++r) one.push_back({w, r});
            for (int r = 0; r < c.rows2[w]; ++r) two.push_back({w, r});
        }
        // The kinds are joined side by side by row position, so the table is as long as the longer
        // kind and the shorter one is filled with missing values.
        const size_t n = std::max(one.size(), two.size());
        ASSERT_EQ(v.rowCount(), n);
        for (size_t i = 0; i < n; ++i) {
            for (int k = 0; k < 4; ++k) {
                const double got = v.number(i, cols[k]);
                if (i < one.size()) {
                    EXPECT_EQ(got, value(one[i].first, 1, one[i].second, k));
                } else {
                    EXPECT_TRUE(qvIsMissing(got)) << i;
                }
            }
            for (int k = 0; k < 3; ++k) {
                // The second kind's columns start after the four of the first.
                const double got = v.number(i, cols[4 + k]);
                if (i < two.size()) {
                    EXPECT_EQ(got, value(two[i].first, 2, two[i].second, k));
                } else {
                    EXPECT_TRUE(qvIsMissing(got)) << i;
                }
            }
        }
    }
}

TEST_F(CompPlot, TermsWithoutABasisGetNoColumns) {
    // Terms 3 and 5 get columns. A basis dimension of 0 drops terms 1 and 4, while -1 does not
    // drop term 5; term 2 has a basis but three covariates, which neither kind covers. The names
    // keep the position in the full list, hence s3 and s5 rather than s1 and s2.
    terms({{1, 0}, {3, 5}, {1, 4}, {2, 0}, {2, -1}});
    engine->threadCount = 1;
    store(0, 1, 4, 1);
    store(0, 2, 3, 1);
    const QVReportTableView v = take(qvaddTableCompPlotData(engine, 1, 1));
    EXPECT_EQ(names(v), (std::vector<std::string>{"s3x1", "p_s3x1", "lcb_s3x1", "ucb_s3x1", "s5x1",
                                                  "s5x2", "p_s5x1x2"}));
    ASSERT_EQ(v.rowCount(), 1u);
    EXPECT_EQ(v.number(0, "ucb_s3x1"), value(0, 1, 0, 3));
    EXPECT_EQ(v.number(0, "p_s5x1x2"), value(0, 2, 0, 2));
}

TEST_F(CompPlot, NullStoresAreEmptyAndMismatchedRowsGiveNull) {
    terms({{1, 5}});
    engine->threadCount = 3;
    store(1, 1, 4, 2); // workers 0 and 2 have no store
    EXPECT_EQ(take(qvaddTableCompPlotData(engine, 1, 0)).rowCount(), 2u);
    // The release takes the address of the pointer; TearDown's null check depends on the pointer
    // being cleared here, or the source would be released twice.
    workers[2].rowSource->table->qvRowSourceRelease(&workers[2].rowSource);
    store(0, 1, 4, 1); // a source-less worker counts as empty too
    // One new row from worker 0 plus the two of worker 1, whose store was not refilled: the first
    // build left its rows readable.
    EXPECT_EQ(take(qvaddTableCompPlotData(engine, 1, 0)).rowCount(), 3u);
    // Takes the place of worker 1's store with rows of 24 bytes where the four columns need 32.
    store(1, 1, 3, 2); // three doubles where the columns take four
    EXPECT_EQ(qvaddTableCompPlotData(engine, 1, 0), nullptr);
    // The failed build must not leave a half-made table behind; the two earlier tables were
    // released by take().
    EXPECT_EQ(liveTables(), 0);
}

} // namespace

} // namespace test_comp_plot
