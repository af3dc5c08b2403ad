// Task 1 on 1, 3 and 8 workers: worker 0's merged lists and counts equal the distinct points
// computed directly, for duplicates spread over the workers, every point on one worker, rows
// with flags under both bodies, NaN and missing coordinates, and no rows; afterwards the other
// workers hold nothing. Then memory failures at every resource call, the lists' release at
// task 2, and the union of received points with malformed counts refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <random>

#include "points_fixture.h"
#include "qvrefhost.h"

namespace test_task1 {

using namespace passtest;
using namespace pointtest;

namespace {

struct Task1 : Fixture {
    PointModel pm;
    void SetUp() override {
        Fixture::SetUp();
        qvHostSetExtension(host, "qvkeyed", nullptr); // the host's own collections
    }
    void open(int32_t workers, const std::vector<Row> &rows, const Split &split = {},
              int64_t budget = 200, bool everyRow = false) {
        make(workers, 1, 1, qvMissing());
        load(pointRowsModel(), rows, split);
        pm.install(e, *this, budget);
        if (everyRow) e->flags |= QVADD_OPT_SKIP_MISSING_POINTS;
    }
    void expectLists(const std::vector<Row> &rows, bool everyRow) {
        const std::set<Point> a = expectedPoints(rows, 0, everyRow);
        const std::set<Point> b = expectedPoints(rows, 1, everyRow);
        EXPECT_EQ(listOf(e, 1, 2), std::vector<Point>(a.begin(), a.end()));
        EXPECT_EQ(qvaddPointCount(e, 1), a.size());
        EXPECT_EQ(listOf(e, 0, 1), std::vector<Point>(b.begin(), b.end()));
        EXPECT_EQ(qvaddPointCount(e, 0), b.size());
    }
};

std::vector<Row> gridRows(int32_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> a(0, 5), b(0, 9);
    std::vector<Row> rows;
    for (int32_t i = 0; i < n; ++i) rows.push_back(pointRow(a(rng) * 0.5, a(rng) - 2.0, b(rng)));
    return rows;
}

Split randomOwners(size_t n, int32_t workers, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int32_t> w(0, workers - 1);
    Split s;
    for (size_t i = 0; i < n; ++i) s.owner.push_back(w(rng));
    return s;
}

struct Shape {
    const char *name;
    std::vector<Row> rows;
    bool byOwner; // rows to random workers (else every row to worker min(3, W-1))
};

std::vector<Shape> shapes() {
    std::vector<Shape> out;
    out.push_back({"duplicates spread", gridRows(400, 1), true});
    out.push_back({"one worker holds all", gridRows(120, 2), false});
    std::vector<Row> flagged = gridRows(200, 3);
    for (size_t i = 0; i < flagged.size(); i += 3) flagged[i].flags = 1;
    // A point only on flagged rows.
    flagged.push_back(pointRow(99, 99, 99, 4));
    out.push_back({"flags", flagged, true});
    std::vector<Row> gaps = gridRows(150, 4);
    const double nan = std::nan("");
    gaps.push_back(pointRow(1.0, qvMissing(), 3.0));
    gaps.push_back(pointRow(nan, 1.0, qvMissingLetter(2)));
    gaps.push_back(pointRow(qvMissing(), qvMissing(), nan));
    gaps.push_back(pointRow(1.0, 5.0, nan, 1));
    gaps.push_back(pointRow(0.5, -2.0, qvMissing(), 2));
    out.push_back({"NaN and missing", gaps, true});
    out.push_back({"no rows", {}, true});
    // More points per worker than a first gathering holds (4096), half of them repeated.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Row> many;
    for (int32_t i = 0; i < 6000; ++i) many.push_back(pointRow(u(rng), u(rng), u(rng)));
    for (int32_t i = 0; i < 6000; ++i) many.push_back(many[static_cast<size_t>(i * 7 % 6000)]);
    out.push_back({"many points", many, false});
    return out;
}

TEST_F(Task1, MergedListsAreTheDistinctPoints) {
    for (const Shape &shape : shapes()) {
        for (int32_t workers : {1, 3, 8, 33}) {
            for (bool everyRow : {false, true}) {
                SCOPED_TRACE(testing::Message() << shape.name << ", " << workers << " workers"
                                                << (everyRow ? ", option 0x10" : ""));
                Split split =
                    shape.byOwner
                        ? randomOwners(shape.rows.size(), workers, 9)
                        : Split{std::vector<int32_t>(shape.rows.size(), std::min(3, workers - 1))};
                open(workers, shape.rows, split, workers == 3 ? 5 : 200, everyRow);
                for (int32_t k = 0; k < workers; ++k)
                    ASSERT_EQ(qvaddWorkerEnsurePools(&e->workers[k]), 0u);
                const int64_t pools = qvHostLive(host, QVHostResource::Pool);
                ASSERT_EQ(run(QVADD_TASK_POINTS), 0u);
                expectLists(shape.rows, everyRow);
                for (int32_t k = 1; k < workers; ++k) {
                    const QVADDWorker &w = e->workers[k];
                    EXPECT_EQ(w.pointPoolA, nullptr) << k;
                    EXPECT_EQ(w.pointPoolB, nullptr) << k;
                    EXPECT_EQ(w.pointCounts, nullptr) << k;
                    EXPECT_TRUE(!w.result || !w.result->pointLists) << k;
                }
                EXPECT_EQ(qvHostLive(host, QVHostResource::Collection), 0);
                EXPECT_EQ(qvHostLive(host, QVHostResource::Pool), pools - 2 * (workers - 1));
                EXPECT_EQ(qvHostBadFrees(host), 0);
                destroy(inst);
            }
        }
    }
}

TEST_F(Task1, RunsAgainAfterTaskTwoReleasedTheLists) {
    const std::vector<Row> rows = gridRows(100, 5);
    open(3, rows, randomOwners(rows.size(), 3, 5));
    ASSERT_EQ(run(QVADD_TASK_POINTS), 0u);
    ASSERT_GT(qvaddPointCount(e, 1), 0u);
    run(QVADD_TASK_KNOTS); // its set-up is not ours; the point pools go whatever it returns
    EXPECT_EQ(e->workers[0].pointPoolA, nullptr);
    EXPECT_EQ(qvaddPointList(e, 1), nullptr);
    EXPECT_EQ(qvaddPointCount(e, 1), 0u);
    ASSERT_EQ(run(QVADD_TASK_POINTS), 0u);
    expectLists(rows, false);
    EXPECT_EQ(qvHostBadFrees(host), 0);
}

// Every resource call of the pass and the merge, failed in turn: status 2, and after a reset
// nothing of the pass is left.
TEST_F(Task1, MemoryFailuresGiveTwoAndLeaveNothing) {
    const std::vector<Row> rows = gridRows(60, 6);
    int fired = 0;
    for (int64_t n = 1; n < 2000; ++n) {
        open(3, rows, randomOwners(rows.size(), 3, 6), 4);
        const int64_t before = qvHostFailures(host);
        qvHostFailAtAny(host, n);
        const QVStatus s = run(QVADD_TASK_POINTS);
        qvHostFailAtAny(host, 0);
        const bool failed = qvHostFailures(host) != before;
        if (!failed) {
            EXPECT_EQ(s, 0u);
            expectLists(rows, false);
            destroy(inst);
            break;
        }
        ++fired;
        EXPECT_EQ(s, 2u) << "failure at call " << n;
        EXPECT_EQ(qvHostLive(host, QVHostResource::Collection), 0) << n;
        ASSERT_EQ(inst->table->qvaddInstanceReset(inst), 0u);
        EXPECT_EQ(qvHostLive(host, QVHostResource::Collection), 0) << n;
        EXPECT_EQ(qvHostBadFrees(host), 0) << n;
        destroy(inst);
    }
    EXPECT_GT(fired, 20);
}

TEST_F(Task1, InterruptedPassReleasesItsCollections) {
    const std::vector<Row> rows = gridRows(200, 8);
    open(3, rows, randomOwners(rows.size(), 3, 8));
    interruptAtFill(host, 50);
    EXPECT_EQ(run(QVADD_TASK_POINTS), 7u);
    interruptAtFill(host, 0);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Collection), 0);
    // The next pass starts afresh.
    ASSERT_EQ(run(QVADD_TASK_POINTS), 0u);
    expectLists(rows, false);
    EXPECT_EQ(qvHostBadFrees(host), 0);
}

// The walk also sums the covariates for task 5. After task 1, task 5's means and total
// frequency have the bits of task 5's own walk and the closed form's value, for every shape
// and worker count; the sums serve one task 5 only, and none are kept when every row is taken.
TEST_F(Task1, CovariateSumsOfTheWalkServeTaskFive) {
    const auto bitsOf = [](double v) {
        uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    for (const Shape &shape : shapes()) {
        std::vector<Row> rows = shape.rows;
        for (size_t i = 0; i < rows.size(); ++i) rows[i].freq = i % 7 == 2 ? 0.0 : 1.0 + i % 3;
        double sums[3] = {0, 0, 0}, total = 0;
        for (const Row &r : rows) {
            if (r.flags != 0) continue;
            for (int j = 0; j < 3; ++j) sums[j] += r.freq * r.parms[static_cast<size_t>(j)];
            total += r.freq;
        }
        for (int32_t workers : {1, 3, 8}) {
            for (bool everyRow : {false, true}) {
                SCOPED_TRACE(testing::Message() << shape.name << ", " << workers << " workers"
                                                << (everyRow ? ", option 0x10" : ""));
                const Split split = randomOwners(rows.size(), workers, 11);
                // Means and total frequency as bits: task 5 alone, after task 1, and again.
                std::vector<std::vector<uint64_t>> runs;
                for (bool points : {false, true}) {
                    open(workers, rows, split, 200, everyRow);
                    e->terms = pm.terms;
                    e->termCount = 2;
                    e->covMeans = qvaddPoolArray<double>(e->workPool, 3);
                    ASSERT_NE(e->covMeans, nullptr);
                    if (points) {
                        ASSERT_EQ(run(QVADD_TASK_POINTS), 0u);
                        for (int32_t k = 0; !rows.empty() && k < workers; ++k)
                            EXPECT_EQ(e->workers[k].result->covSumsReady, everyRow ? 0 : 1) << k;
                    }
                    for (int again = 0; again < (points ? 2 : 1); ++again) {
                        ASSERT_EQ(run(QVADD_TASK_MEANS), 0u);
                        for (int32_t k = 0; points && k < workers; ++k)
                            EXPECT_EQ(e->workers[k].result->covSumsReady, 0) << k;
                        runs.push_back({bitsOf(e->covMeans[0]), bitsOf(e->covMeans[1]),
                                        bitsOf(e->covMeans[2]), bitsOf(e->totalWeight)});
                    }
                    if (!points) {
                        EXPECT_EQ(e->totalWeight, total);
                        for (int j = 0; j < 3; ++j) {
                            const double want = total != 0 ? sums[j] / total : 0.0;
                            if (std::isnan(want)) {
                                EXPECT_TRUE(std::isnan(e->covMeans[j])) << j;
                            } else {
                                EXPECT_NEAR(e->covMeans[j], want, 1e-14 * (1 + std::fabs(want)))
                                    << j;
                            }
                        }
                    }
                    destroy(inst);
                }
                ASSERT_EQ(runs.size(), 3u);
                EXPECT_EQ(runs[1], runs[0]);
                EXPECT_EQ(runs[2], runs[0]);
            }
        }
    }
}

// A scripted peer for slot 13: hands out queued messages and counts the receives.
std::deque<std::vector<double>> g_script;
int g_receives = 0;
QVStatus scriptedTransfer(QVADDInstance *, uint32_t *peer, double *buffer, uint64_t count,
                          int32_t direction) {
    if (direction != 0 || g_script.empty()) return 0x803FC044u;
    ++g_receives;
    std::vector<double> m = g_script.front();
    g_script.pop_front();
    if (m.size() != count) return 0x803FC040u;
    std::copy(m.begin(), m.end(), buffer);
    *peer = 1;
    return QV_OK;
}

TEST_F(Task1, ReceivedPointsAreUnitedIntoTheLists) {
    std::vector<Row> rows = {pointRow(0, 0, 1), pointRow(1, 1, 2), pointRow(2, 2, 3)};
    open(2, rows);
    ASSERT_EQ(run(QVADD_TASK_POINTS), 0u);
    inst->callbacks->qvNodeTransfer = scriptedTransfer;
    // Term A first (2 coordinates): one point before, one equal, one between, one after.
    g_script = {{4}, {-1, 5, 1, 1, 1, 1.5, 7, 0}, {2}, {0.5, 2.0}};
    g_receives = 0;
    EXPECT_EQ(qvaddReceivePoints(inst, nullptr), 0u);
    EXPECT_EQ(g_receives, 4);
    rows.push_back(pointRow(-1, 5, 0.5));
    rows.push_back(pointRow(1, 1.5, 2.0));
    rows.push_back(pointRow(7, 0, 2.0));
    expectLists(rows, false);
}

TEST_F(Task1, MalformedCountsAreRefusedBeforeAnythingElse) {
    const double cases[] = {-1.0, 1.5, std::nan(""), qvMissing(), HUGE_VAL, 4294967296.0, 1e300};
    for (double c : cases) {
        SCOPED_TRACE(c);
        open(2, {pointRow(0, 0, 1)});
        ASSERT_EQ(run(QVADD_TASK_POINTS), 0u);
        inst->callbacks->qvNodeTransfer = scriptedTransfer;
        g_script = {{c}, {1, 2}};
        g_receives = 0;
        const int64_t blocks = qvHostLive(host, QVHostResource::Block);
        EXPECT_EQ(qvaddReceivePoints(inst, nullptr), 2u);
        EXPECT_EQ(g_receives, 1) << "nothing received after the count";
        EXPECT_EQ(qvHostLive(host, QVHostResource::Block), blocks + 2) << "only the two chunks";
        EXPECT_EQ(qvaddPointCount(e, 1), 1u);
        destroy(inst);
    }
}

} // namespace

} // namespace test_task1
