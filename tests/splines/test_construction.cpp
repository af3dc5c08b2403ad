// The construction driver: the order of the tasks and of the spline tables, no tables on
// request, the failure of each step with its status and message, and the whole construction
// on the in-process cluster against the local run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "qvrefcluster.h"
#include "qvrefhost.h"
#include "qvrefreader.h"
#include "spline_fixture.h"

namespace test_construction {

namespace {

using splinetest::TermSpec;

// Both vectors grow in call order, so comparing them whole checks the sequence as well as the
// content. Assigning a fresh Log between cases also drops the planned failures.
struct Log {
    std::vector<uint32_t> tasks;
    std::vector<int32_t> results;
    std::map<uint32_t, QVStatus> fail; // a task's status instead of its run
};
// The runner and the receiver are plain functions that are not handed the fixture, so they reach
// its log through this pointer. It is set only between SetUp and TearDown.
Log *g_log = nullptr;

// The code is logged before the lookup, so a task with a planned failure still appears as the last
// entry: failing task 3 leaves {2, 3}. Such a task is not run at all; the others go to the local
// runner.
QVStatus logRunner(QVADDInstance *instance, uint32_t code) {
    g_log->tasks.push_back(code);
    auto it = g_log->fail.find(code);
    if (it != g_log->fail.end()) return it->second;
    return qvaddRunTaskLocal(instance, code);
}

QVStatus logReceiver(QVADDInstance *, int32_t code, void *, QVADDEngine *) {
    g_log->results.push_back(code);
    return 0;
}

struct Construction : splinetest::Fixture {
    Log log;
    void SetUp() override {
        splinetest::Fixture::SetUp();
        qvHostSetExtension(host, "qvreader", nullptr);
        g_log = &log;
    }
    void TearDown() override {
        g_log = nullptr;
        splinetest::Fixture::TearDown();
    }

    // 40 rows of (x1, x2) in [0, 1)^2 in the parametric values (1, x1, x2); terms over the
    // listed knots (the first 15 rows) unless their spec says otherwise.
    void make(std::vector<TermSpec> specs, int32_t threads = 2) {
        makeEngine(threads);
        inst->callbacks->qvTaskRunner = logRunner;
        inst->callbacks->qvResultReceive = logReceiver;
        const int n = 40;
        const auto u = splinetest::randomKnots(n, 2, 61);
        std::vector<passtest::Row> rows;
        for (int r = 0; r < n; ++r) {
            passtest::Row row;
            row.parms = {1.0, u[2 * r], u[2 * r + 1]};
            rows.push_back(row);
        }
        passtest::Model model;
        model.parmCols = 3;
        passtest::Fixture::load(model, rows, {}, {}, {}, false);
        // An empty list is filled knot by knot from the first 15 rows; a 1-D term takes x1 alone.
        // knotCount counts values, not knots, so a 2-D term gets 30. This has to happen before
        // setTerms receives the specs.
        for (TermSpec &s : specs)
            if (s.knotMethod == 2 && s.list.empty()) {
                for (int i = 0; i < 15; ++i)
                    for (int j = 0; j < s.d; ++j) s.list.push_back(u[2 * i + j]);
                s.knotCount = 15 * s.d;
            }
        setTerms(specs);
        // Parametric position 0 holds the constant 1, so covariate j is read from position 1 + j.
        // The term keeps a pointer into rowPos[t], which must not be resized while the engine uses
        // it.
        for (size_t t = 0; t < specs.size(); ++t) {
            rowPos[t].clear();
            for (int j = 0; j < specs[t].d; ++j) rowPos[t].push_back(1 + j);
            terms[t].rowPos = rowPos[t].data();
        }
        desc.covOffset = passtest::kParmOffset;
        e->nCovariates = 2;
        e->covMeans = qvaddPoolArray<double>(e->workPool, 2);
        e->rowOffsets = qvaddPoolArray<int32_t>(e->workPool, 2);
        // The ranges cover the covariates drawn from [0, 1). The "knots" failure case relies on
        // them: its list 5, 6, 7 lies wholly outside.
        stats.set(1, 0.0, 1.0);
        stats.set(2, 0.0, 1.0);
    }
};

TermSpec listed(int d, int m, int k, uint32_t flags = 0) {
    TermSpec s;
    s.d = d, s.m = m, s.k = k, s.knotMethod = 2;
    (void)flags;
    return s;
}

TEST_F(Construction, TasksAndTablesInOrder) {
    // In the cases below, 18 comes once for each term with a nonzero flag, followed by that term's
    // 19 to 22 for 0x4, 0x8, 0x20 and 0x40. The 23 of 0x200 waits until the terms are through:
    // with flags {all, 0x1} it follows the second term's 18. A term without a basis gets no 23 for
    // 0x200, as the third case shows.
    const uint32_t all = 0x4 | 0x8 | 0x20 | 0x40 | 0x200;
    struct Case {
        uint32_t flags0, flags1;
        bool noTables;
        std::vector<int32_t> results;
    } cases[] = {
        {all, 0x1, false, {18, 19, 20, 21, 22, 18, 23}},
        {0x4 | 0x200, 0, false, {18, 19, 23}},
        {0x8 | 0x40, 0x200, false, {18, 20, 22, 18}},
        {0x1, 0, false, {18}},
        {0, 0, false, {}},
        {all, all, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.flags0 << " " << c.flags1 << " " << c.noTables);
        TermSpec a = listed(2, 2, 8), none;
        none.k = 0;
        make({a, none});
        terms[0].tableFlags = c.flags0;
        terms[1].tableFlags = c.flags1;
        e->noTables = c.noTables ? 1 : 0;
        ASSERT_EQ(qvaddBuildSplineBases(e), 0u);
        // The task sequence does not depend on the table flags, nor on noTables.
        EXPECT_EQ(log.tasks, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(log.results, c.results);
        // The term without a basis has no column.
        EXPECT_EQ(terms[1].q, 0);
        // The 3 parametric columns plus the first term's basis dimension 8 less one.
        EXPECT_EQ(e->nCols, 3 + 7);
        // make builds a new engine for each case, so the old instance is destroyed here and inst
        // cleared, leaving the fixture no pointer to it.
        log = Log{};
        destroy(inst);
        inst = nullptr;
    }
}

TEST_F(Construction, EachStepFailsWithItsStatusAndMessage) {
    // A failure comes from the spec itself, from denseFault inside the eigen step, or from
    // failTask, where 0 means that no task is replaced. The expected tasks show how far the build
    // got before it stopped.
    struct Case {
        const char *what;
        TermSpec spec;
        int eigenMethod;
        uint64_t denseFault;
        uint32_t failTask;
        QVStatus failStatus;
        QVStatus status;
        std::vector<uint32_t> messages;
        std::vector<uint32_t> tasks;
    };
    // badOrder has 2m = 0, which is not above d = 2, and stops before the first task. fewDim asks
    // for 3 dimensions, just the null-space size for m 2 and d 2, and stops after task 4.
    TermSpec good = listed(2, 2, 8), badOrder = listed(2, 0, 8), fewDim = listed(2, 2, 3);
    TermSpec outside = listed(1, 2, 5);
    outside.list = {5.0, 6.0, 7.0};
    outside.knotCount = 3;
    const std::vector<Case> cases = {
        {"knots", outside, 0, 0, 0, 0, 2, {QVADD_MSG_NO_KNOT_INSIDE}, {}},
        {"constant", badOrder, 0, 0, 0, 0, 1, {QVADD_MSG_BAD_ORDER}, {}},
        {"eigen", good, 2, 1, 0, 0, 0xFFFFFFFFu, {QVADD_MSG_EIGEN_TERM1}, {2, 3}},
        {"constraint", fewDim, 0, 0, 0, 0, 1, {QVADD_MSG_DIM_TOO_SMALL}, {2, 3, 4}},
        {"task 3 memory", good, 0, 0, 3, 2, 2, {QVADD_MSG_NO_MEMORY}, {2, 3}},
        {"task 6 other", good, 0, 0, 6, 9, 9, {}, {2, 3, 4, 5, 6}},
        {"task 7 memory", good, 0, 0, 7, 2, 2, {QVADD_MSG_NO_MEMORY}, {2, 3, 4, 5, 6, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make({c.spec});
        e->eigenMethod = static_cast<uint32_t>(c.eigenMethod);
        QVADDEigenFaults faults;
        faults.dense = c.denseFault;
        // The setter takes no engine, so the faults are not tied to this instance. They are
        // cleared right after the build to keep them out of the next case.
        qvaddSetEigenFaults(faults);
        if (c.failTask) log.fail[c.failTask] = c.failStatus;
        EXPECT_EQ(qvaddBuildSplineBases(e), c.status);
        qvaddSetEigenFaults(QVADDEigenFaults{});
        EXPECT_EQ(messages(), c.messages);
        EXPECT_EQ(log.tasks, c.tasks);
        log = Log{};
        destroy(inst);
        inst = nullptr;
    }
}

// ---- the whole construction on the in-process cluster ----

struct ClusterProc {
    // The engine's terms point into these vectors, so the object has to live as long as the node
    // uses them: attach allocates one per process and detach deletes it.
    passtest::Loaded data;
    std::vector<QVADDTerm> terms;
    std::vector<std::vector<double>> lists;
    std::vector<std::vector<int32_t>> rowPos, covIdx;
    std::vector<int32_t *> covIdxPtr;
    uint32_t vars[2] = {1, 2};
    std::vector<std::vector<double>> rows; // the design rows this process stored
};

struct ClusterBuild : enginetest::HostFixture {
    splinetest::VarStats stats;
    std::vector<passtest::Row> rows;
    std::vector<double> knots2, knots1;

    void SetUp() override {
        enginetest::HostFixture::SetUp();
        qvHostSetExtension(host, "qvreader", nullptr);
        const int n = 57;
        const auto u = splinetest::randomKnots(n, 2, 71);
        for (int r = 0; r < n; ++r) {
            passtest::Row row;
            // x2 is stretched to [0, 2), matching the range given to stats below, so the two
            // covariates differ in scale.
            row.parms = {1.0, u[2 * r], 2.0 * u[2 * r + 1]};
            row.freq = r % 4 == 0 ? 2.0 : 1.0;
            // Rows 5, 14, 23 and so on lack a response. They still count in the expected number of
            // stored rows, which is the full 57.
            row.flags = r % 9 == 5 ? QVROW_RESPONSE_MISSING : 0u;
            rows.push_back(row);
        }
        for (int i = 0; i < 20; ++i) {
            knots2.push_back(rows[i].parms[1]);
            knots2.push_back(rows[i].parms[2]);
            knots1.push_back(rows[i].parms[1]);
        }
        stats.set(1, 0.0, 1.0);
        stats.set(2, 0.0, 2.0);
    }

    // Builds the bases on a cluster with the given number of data nodes, 0 being the local run,
    // and returns the stored design rows joined in rank order.
    std::vector<std::vector<double>> run(int32_t dataNodes) {
        QVClusterConfig cfg;
        cfg.dataNodes = dataNodes;
        cfg.options = enginetest::defaultOptions(host, 2);
        cfg.options.seed = 5;
        cfg.options.eigenMethod = 2;
        cfg.timeoutMs = 20000;
        cfg.quiet = true;
        cfg.split = qvClusterSplitSlices(static_cast<int64_t>(rows.size()), dataNodes);
        cfg.attach = [this](QVClusterNode &n) -> QVStatus {
            QVADDEngine *e = n.instance->engine;
            if (!passtest::makeWorkPool(host, e)) return 2;
            auto *p = new ClusterProc;
            n.user = p;
            std::vector<passtest::Row> mine;
            // A process without a row list loads an empty set of rows.
            if (n.rows)
                for (int64_t r : *n.rows) mine.push_back(rows[static_cast<size_t>(r)]);
            passtest::Model model;
            model.parmCols = 3;
            passtest::loadInto(e, p->data, model, mine, {}, {}, {}, false);
            p->data.desc.covOffset = passtest::kParmOffset;
            e->nCovariates = 2;
            e->covMeans = qvaddPoolArray<double>(e->workPool, 2);
            e->rowOffsets = qvaddPoolArray<int32_t>(e->workPool, 2);
            e->varInfo = &stats.info;
            p->terms.assign(2, QVADDTerm{});
            p->lists = {knots2, knots1};
            p->rowPos = {{1, 2}, {1}};
            p->covIdx = {{0, 1}, {0}};
            // Taken once covIdx has its final content, since covIndex is a pointer to a pointer:
            // it leads to an entry here, which leads to the indices.
            p->covIdxPtr = {p->covIdx[0].data(), p->covIdx[1].data()};
            const int32_t d[2] = {2, 1}, k[2] = {8, 6};
            for (int t = 0; t < 2; ++t) {
                QVADDTerm &r = p->terms[t];
                r.nCovariates = d[t];
                r.penaltyOrder = 2;
                r.basisDim = r.defaultDim = k[t];
                r.knotMethod = 2;
                r.knotCount = static_cast<int32_t>(p->lists[t].size());
                r.knots = p->lists[t].data();
                r.varNums = p->vars;
                r.rowPos = p->rowPos[t].data();
                r.covIndex = &p->covIdxPtr[t];
            }
            e->terms = p->terms.data();
            e->termCount = 2;
            return QV_OK;
        };
        cfg.detach = [](QVClusterNode &n) { delete static_cast<ClusterProc *>(n.user); };
        QVStatus st = 0;
        QVCluster *c = qvClusterCreate(host, ext, cfg, &st);
        EXPECT_NE(c, nullptr) << std::hex << st;
        if (!c) return {};
        // One slot for the coordinator and one per data node. Each process appends to the slot of
        // its own rank only, so the processes need no lock.
        std::vector<std::vector<std::vector<double>>> byRank(static_cast<size_t>(dataNodes) + 1);
        std::vector<QVStatus> statuses;
        qvClusterRun(
            c,
            [&](QVClusterNode &n) {
                QVADDEngine *e = n.instance->engine;
                const QVStatus s = qvaddBuildSplineBases(e);
                // The rows are copied out worker by worker while the node's engine still exists; a
                // worker without a store is passed over.
                for (int32_t w = 0; w < e->threadCount; ++w) {
                    QVRowStore *store = e->workers[w].designStore;
                    if (!store) continue;
                    const uint64_t rowsHeld = qvRefStoreRows(store),
                                   bytes = qvRefStoreRowBytes(store);
                    for (uint64_t i = 0; i < rowsHeld; ++i) {
                        std::vector<double> row(bytes / 8);
                        std::memcpy(row.data(), qvRefStoreRow(store, i), bytes);
                        byRank[n.rank].push_back(row);
                    }
                }
                return s;
            },
            &statuses);
        // The report is read from the cluster, so this check has to come before the destroy.
        EXPECT_EQ(qvClusterStatus(c), QV_OK) << qvClusterReport(c);
        qvClusterDestroy(c);
        for (QVStatus s : statuses) EXPECT_EQ(s, QV_OK);
        std::vector<std::vector<double>> all;
        for (const auto &r : byRank) all.insert(all.end(), r.begin(), r.end());
        return all;
    }
};

TEST_F(ClusterBuild, DataNodesStoreTheRowsOfTheLocalRun) {
    const auto local = run(0);
    ASSERT_EQ(local.size(), rows.size());
    // 7 and 5 are the basis dimensions 8 and 6 less one each.
    ASSERT_EQ(local[0].size(), 1u + 7 + 5);
    for (int nodes : {2, 3}) {
        SCOPED_TRACE(testing::Message() << nodes << " data nodes");
        const auto r = run(nodes);
        ASSERT_EQ(r.size(), local.size());
        // Rows are compared by position, so the slices joined by rank must give back the local
        // order. The bound is absolute near zero and relative for large values: a local value of
        // 99 allows 1e-12.
        for (size_t i = 0; i < r.size(); ++i)
            for (size_t j = 0; j < r[i].size(); ++j)
                EXPECT_NEAR(r[i][j], local[i][j], 1e-14 * (1.0 + std::fabs(local[i][j])))
                    << i << " " << j;
    }
}

} // namespace

} // namespace test_construction
