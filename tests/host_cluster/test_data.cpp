// The design builder's data on the cluster: every process gets its own model description
// whose readers read exactly its rows of the split, over its workers, with its own row count,
// on one shared design; node count and index reach the engine.
#include <cstring>

#include "cluster_fixture.h"
#include "qvrefclusterdata.h"
#include "qvadd_setup.h"
#include "qvrefjournal.h"

namespace test_data {

using namespace clustertest;

namespace {

using ClusterData = ClusterFixture;

// The responses a reader hands out, read as the passes read them (block by block).
std::vector<double> readResponses(QVRowReader *reader) {
    std::vector<double> out;
    uint64_t rowBytes = 0;
    uint32_t flags = 0;
    reader->table->qvRowQuery(reader, QVROWQ_FLAGS, &flags, 0);
    reader->table->qvRowQuery(reader, QVROWQ_ROW_BYTES, &rowBytes, 0);
    uint64_t consumed = 0;
    for (;;) {
        const int64_t n = reader->table->qvRowReadBlock(reader, consumed);
        if (n <= 0) break;
        const unsigned char *row = nullptr;
        reader->table->qvRowQuery(reader, QVROWQ_BLOCK, &row, 0);
        for (int64_t i = 0; i < n; ++i) {
            double y;
            std::memcpy(&y, row + i * rowBytes, 8);
            out.push_back(y);
        }
        consumed += static_cast<uint64_t>(n);
    }
    return out;
}

TEST_F(ClusterData, EachProcessReadsItsRowsOfOneDesign) {
    const int64_t n = 47;
    std::vector<double> y, x;
    std::vector<std::string> a;
    for (int64_t i = 0; i < n; ++i) {
        y.push_back(static_cast<double>(i)); // the response names its row
        x.push_back(0.5 * static_cast<double>(i % 7));
        a.push_back(i % 3 == 0 ? "u" : i % 3 == 1 ? "v" : "w");
    }
    QVRefTable table;
    table.addNumbers("y", y).addNumbers("x", x).addTexts("A", a);
    QVRefModelSpec spec;
    spec.response = "y";
    spec.classVars = {"A"};
    spec.effects = {"x", "A"};
    spec.reader.blockRows = 5;

    struct Case {
        const char *name;
        QVClusterSplit split;
    };
    std::vector<int32_t> assignment;
    for (int64_t i = 0; i < n; ++i) assignment.push_back(i % 2 ? 1 : 3); // node 2 holds none
    const Case cases[] = {{"slices over 3 data nodes", qvClusterSplitSlices(n, 3)},
                          {"an assignment with an empty node", qvClusterSplitAssign(assignment, 4)},
                          {"the coordinator holds rows too", qvClusterSplitSlices(n, 3, true)}};
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        std::string error;
        auto data = QVClusterData::build(host, table, spec, cs.split, 2, &error);
        ASSERT_NE(data, nullptr) << error;
        QVClusterConfig cfg;
        cfg.dataNodes = 3;
        cfg.options = enginetest::defaultOptions(host, 2);
        cfg.options.design = data->model().design();
        cfg.split = cs.split;
        cfg.attach = [&](QVClusterNode &node) { return data->attach(node); };
        QVCluster *c = qvClusterCreate(host, ext, cfg);
        ASSERT_NE(c, nullptr);
        for (int32_t r = 0; r < 4; ++r) {
            SCOPED_TRACE(r);
            QVClusterNode *node = qvClusterNode(c, r);
            QVADDEngine *e = node->instance->engine;
            QVADDModelDesc *desc = data->modelDesc(r);
            EXPECT_EQ(e->model, desc);
            EXPECT_EQ(e->resultHandle, static_cast<void *>(data->model().resultHandle()));
            EXPECT_EQ(e->nodeCount, 3);
            if (r > 0) {
                EXPECT_EQ(e->nodeIndex, r - 1);
            }
            // Its own row count; the design's column count and sums are the data set's.
            EXPECT_EQ(desc->counts->inputRows, node->rows->size());
            EXPECT_EQ(desc->counts->nParmCols, data->model().modelDesc()->counts->nParmCols);
            EXPECT_EQ(desc->summary.respWeight, data->model().modelDesc()->summary.respWeight);
            ASSERT_EQ(desc->readerCount, 2);
            std::vector<double> seen;
            for (int32_t w = 0; w < 2; ++w) {
                const std::vector<double> got = readResponses(desc->readers[w]);
                std::vector<double> want;
                for (uint64_t row : data->workerRows(r)[w])
                    want.push_back(static_cast<double>(row));
                EXPECT_EQ(got, want) << "worker " << w;
                seen.insert(seen.end(), got.begin(), got.end());
            }
            std::vector<double> rows(node->rows->begin(), node->rows->end());
            EXPECT_EQ(seen, rows);
        }
        qvClusterDestroy(c);
        data.reset();
    }
}

TEST_F(ClusterData, ARowOutsideTheDataIsRefused) {
    QVRefTable table;
    table.addNumbers("y", {1, 2, 3});
    QVRefModelSpec spec;
    spec.response = "y";
    QVClusterSplit split;
    split.rows = {{}, {0, 1}, {2, 3}};
    std::string error;
    EXPECT_EQ(QVClusterData::build(host, table, spec, split, 1, &error), nullptr);
    EXPECT_NE(error.find("row 3"), std::string::npos) << error;
}

} // namespace

namespace {

// A coordinator reads no rows: a split that gives it some fails its model set-up with the
// bad-model message, while the data nodes set up; the usual split sets up everywhere.
TEST_F(ClusterData, RowsOnTheCoordinatorFailItsModelSetUp) {
    const int64_t n = 20;
    std::vector<double> y, x;
    for (int64_t i = 0; i < n; ++i) {
        y.push_back(static_cast<double>(i % 4));
        x.push_back(0.25 * static_cast<double>(i));
    }
    QVRefTable table;
    table.addNumbers("y", y).addNumbers("x", x);
    QVRefModelSpec spec;
    spec.response = "y";
    spec.effects = {"x"};
    for (bool coordinatorRows : {false, true}) {
        SCOPED_TRACE(coordinatorRows ? "rows on the coordinator" : "rows on the data nodes");
        const QVClusterSplit split = qvClusterSplitSlices(n, 2, coordinatorRows);
        std::string error;
        auto data = QVClusterData::build(host, table, spec, split, 1, &error);
        ASSERT_NE(data, nullptr) << error;
        QVClusterConfig cfg;
        cfg.dataNodes = 2;
        cfg.options = enginetest::defaultOptions(host, 1);
        cfg.options.design = data->model().design();
        cfg.split = split;
        cfg.quiet = true;
        cfg.attach = [&](QVClusterNode &node) { return data->attach(node); };
        QVCluster *c = qvClusterCreate(host, ext, cfg);
        ASSERT_NE(c, nullptr);
        std::vector<QVStatus> statuses;
        std::vector<int> refusals(3, 0);
        qvClusterRun(
            c,
            [&](QVClusterNode &node) {
                const QVStatus s = node.instance->table->qvaddModelSetup(node.instance);
                for (const auto &r : qvhost::qvJournalRecords(node.instance->journal))
                    refusals[node.rank] += r.kind == qvhost::JournalRecordKind::Message &&
                                           r.number == QVADD_MSG_BAD_MODEL;
                return s;
            },
            &statuses);
        EXPECT_EQ(qvClusterStatus(c), QV_OK);
        ASSERT_EQ(statuses.size(), 3u);
        EXPECT_EQ(statuses[0], coordinatorRows ? QV_ERR_BAD_ATTRIBUTE : QV_OK);
        EXPECT_EQ(refusals[0], coordinatorRows ? 1 : 0);
        for (int r = 1; r < 3; ++r) {
            EXPECT_EQ(statuses[r], QV_OK) << r;
            EXPECT_EQ(refusals[r], 0) << r;
        }
        qvClusterDestroy(c);
        data.reset();
    }
}

} // namespace

} // namespace test_data
