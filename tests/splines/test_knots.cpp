// Knot placement: the grid (numbering, slices over the workers), the list (order, knots
// outside, the ignored remainder), the magnitude guard, data knots by selection sampling, the
// failures with their messages, and the data node's rebuild of a grid from the broadcast
// ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>

#include "qvadd_points.h"
#include "qvrefjournal.h"
#include "spline_fixture.h"

namespace test_knots {

namespace {

using splinetest::TermSpec;

struct Knots : splinetest::Fixture {
    std::vector<double> knotsOf(int32_t t) const {
        const QVADDSplineBasis &b = bases[t];
        return std::vector<double>(b.knots,
                                   b.knots + static_cast<size_t>(b.nKnots) * terms[t].nCovariates);
    }
    QVStatus place(int32_t t, int32_t *index = nullptr) {
        int32_t local = 0;
        return qvaddSplineKnots(e, &terms[t], index ? index : &local);
    }
};

TEST_F(Knots, GridNumbersTheLastCovariateFastest) {
    makeEngine(1);
    stats.set(1, 0.0, 3.0);
    stats.set(2, 10.0, 13.0);
    TermSpec s;
    s.d = 2, s.knotMethod = 1, s.knotCount = 1;
    setTerms({s});
    ASSERT_EQ(place(0), 0u);
    const std::vector<double> want = {0,    10,  0,  11.5, 0,  13, 1.5,  10, 1.5,
                                      11.5, 1.5, 13, 3,    10, 3,  11.5, 3,  13};
    EXPECT_EQ(knotsOf(0), want);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Knots, LargeGridIsFilledInSlicesOnTheWorkers) {
    for (int w : {1, 2, 3}) {
        makeEngine(w);
        stats.set(1, -1.0, 1.0);
        TermSpec s;
        s.d = 1, s.knotMethod = 1, s.knotCount = 99; // G = 101
        setTerms({s});
        ASSERT_EQ(place(0), 0u);
        ASSERT_EQ(bases[0].nKnots, 101);
        const auto k = knotsOf(0);
        for (int i = 0; i < 101; ++i) EXPECT_DOUBLE_EQ(k[i], -1.0 + i * (2.0 / 100)) << i;
        if (w == 2) {
            EXPECT_EQ(e->workers[0].gridValues, 50);
            EXPECT_EQ(e->workers[1].gridFirst, 50);
            EXPECT_EQ(e->workers[1].gridValues, 51);
        }
        destroy(inst);
    }
}

TEST_F(Knots, ListKeepsItsOrderAndIgnoresTheRemainder) {
    makeEngine(1);
    stats.set(1, 0.0, 10.0);
    stats.set(2, 0.0, 10.0);
    TermSpec s;
    s.d = 2, s.knotMethod = 2, s.knotCount = 5, s.list = {4, 5, 1, 2, 9};
    s.k = 2; // the dimension of the two knots kept: no note of a reduced dimension
    setTerms({s});
    ASSERT_EQ(place(0), 0u);
    EXPECT_EQ(knotsOf(0), (std::vector<double>{4, 5, 1, 2}));
    EXPECT_TRUE(messages().empty());
    // A knot outside: a note, the others kept in order.
    s.knotCount = 6, s.list = {4, 5, 11, 2, 1, 2};
    setTerms({s});
    ASSERT_EQ(place(0), 0u);
    EXPECT_EQ(knotsOf(0), (std::vector<double>{4, 5, 1, 2}));
    const auto m = messagesWithSeverity();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], std::make_pair(QVADD_MSG_KNOTS_OUTSIDE, int64_t{2}));
}

struct FailCase {
    const char *what;
    TermSpec spec;
    std::vector<std::array<double, 3>> ranges; // var, lo, hi; hi NaN: kind 1
    QVStatus result;
    uint32_t message;
};

TEST_F(Knots, FailuresNameTheTerm) {
    auto grid = [](int d, int m, int c) {
        TermSpec s;
        s.d = d, s.m = m, s.knotMethod = 1, s.knotCount = c;
        return s;
    };
    auto list = [](int d, std::vector<double> v) {
        TermSpec s;
        s.d = d, s.knotMethod = 2, s.knotCount = static_cast<int32_t>(v.size()), s.list = v;
        return s;
    };
    TermSpec other = grid(1, 2, 3);
    other.knotMethod = 5;
    const double NaN = std::nan("");
    const FailCase cases[] = {
        // Units whose penalty factor 2^(k (2m - d)) leaves the doubles: k = -665, 2m - d = 5;
        // k = -343, 2m - d = 3 (in the data's units E would overflow as well).
        {"m = 3, bound 1e200", grid(1, 3, 2), {{1, 0, 1e200}}, 6, QVADD_MSG_UNITS_EXTREME},
        {"m = 2, d = 1 near 1e103",
         grid(1, 2, 2),
         {{1, -1e103, 1e103}},
         6,
         QVADD_MSG_UNITS_EXTREME},
        {"m = 2, d = 1 near 1e-103",
         grid(1, 2, 2),
         {{1, -1e-103, 1e-103}},
         6,
         QVADD_MSG_UNITS_EXTREME},
        {"list outside", list(1, {5, 6}), {{1, 0, 1}}, 6, QVADD_MSG_NO_KNOT_INSIDE},
        {"list over a covariate without range",
         list(1, {0.5}),
         {{1, 0, NaN}},
         6,
         QVADD_MSG_NO_KNOT_INSIDE},
        {"grid over a covariate without range",
         grid(2, 2, 2),
         {{1, 0, 1}, {2, 0, NaN}},
         6,
         QVADD_MSG_NO_KNOT_INSIDE},
        {"grid beyond 2^31 - 1 points",
         grid(3, 2, 1290),
         {{1, 0, 1}, {2, 0, 1}, {3, 0, 1}},
         6,
         QVADD_MSG_GRID_TOO_LARGE},
        {"another method with a count", other, {{1, 0, 1}}, 6, QVADD_MSG_TOO_FEW_KNOTS},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.what);
        makeEngine(1);
        for (const auto &r : c.ranges) {
            if (std::isnan(r[2]))
                stats.noRange(static_cast<uint32_t>(r[0]));
            else
                stats.set(static_cast<uint32_t>(r[0]), r[1], r[2]);
        }
        setTerms({c.spec});
        EXPECT_EQ(place(0), c.result);
        const auto recs = qvhost::qvJournalRecords(inst->journal);
        ASSERT_EQ(messages(), std::vector<uint32_t>{c.message});
        EXPECT_EQ(recs.back().severity, 4);
        EXPECT_NE(qvhost::toUtf8(recs.back().text).find("x1"), std::string::npos);
        EXPECT_GE(e->status, 4);
        destroy(inst);
    }
    // m = 1: the penalty factor is 2^-499 at 1e150 (2m - d = 1), within the doubles.
    makeEngine(1);
    stats.set(1, -1e150, 1e150);
    setTerms({grid(1, 1, 1)});
    EXPECT_EQ(place(0), 0u);
    EXPECT_EQ(bases[0].nKnots, 3);
}

// The common covariate scale 2^k of a term: 0 while the largest magnitude of its bounds has a
// binary exponent within +-10 (frexp: [2^-11, 2^10)), else the k that brings it into [1/2, 1);
// pairs without a range are passed over.
TEST(CoordExponent, PowersOfTwoFromTheLargestBound) {
    const double inf = HUGE_VAL, NaN = std::nan("");
    struct Case {
        std::vector<double> ranges; // d lows, then d highs
        int32_t k;
    };
    const Case cases[] = {
        {{0.0, 1.0}, 0},
        {{-1000.0, 3.0}, 0},
        {{0.0, 1023.9}, 0},
        {{0.0, 1024.0}, -11},
        {{0.0, 1e6}, -20},
        {{-1e6, 1.0}, -20},
        {{0.0, 1e-6}, 19},
        {{0.0, std::ldexp(1.0, -11)}, 0},
        {{0.0, std::ldexp(1.0, -12)}, 11},
        {{0.0, 0.0}, 0},
        {{0.0, 1e6, 2.0, 3.0}, 0}, // the second pair's low above its high: passed over
        {{0.0, 0.0, 1.0, 1e9}, -30},
        {{0.0, -inf, 1.0, inf}, 0},
        {{NaN, 5e9, NaN, 6e9}, -33},
    };
    for (const Case &c : cases) {
        const int32_t d = static_cast<int32_t>(c.ranges.size() / 2);
        EXPECT_EQ(qvaddCoordExponent(c.ranges.data(), d), c.k) << c.ranges[0] << " " << c.ranges[d];
    }
}

// Knots are held in the basis's units, 2^k times the data's: a grid over [0, 1e6] has k = -20
// and its knots 0, 2^-20 5e5, 2^-20 1e6 exactly; over [0, 10] they are the data's own.
TEST_F(Knots, KnotsAreHeldInTheBasisUnits) {
    auto grid = [](int c) {
        TermSpec s;
        s.d = 1, s.knotMethod = 1, s.knotCount = c;
        return s;
    };
    for (const double hi : {1e6, 10.0}) {
        SCOPED_TRACE(hi);
        makeEngine(1);
        stats.set(1, 0.0, hi);
        setTerms({grid(1)});
        ASSERT_EQ(place(0), 0u);
        const int32_t k = hi > 1e3 ? -20 : 0;
        EXPECT_EQ(bases[0].coordExp, k);
        EXPECT_EQ(knotsOf(0), (std::vector<double>{0.0, std::ldexp(hi / 2, k), std::ldexp(hi, k)}));
        destroy(inst);
    }
}

// Data knots: a point list of N points in worker 0 as task 1 leaves it.
struct DataKnots : Knots {
    std::deque<QVADDPointNode> nodes;
    std::vector<double> coords;
    std::vector<void *> lists;
    std::vector<uint32_t> counts;
    QVADDDataTerm pair{};
    QVADDWorkerResult result{};

    void points(int32_t N, int32_t d) {
        coords.resize(static_cast<size_t>(N) * d);
        for (int32_t i = 0; i < N * d; ++i) coords[i] = i;
        nodes.assign(N, QVADDPointNode{});
        for (int32_t i = 0; i < N; ++i) {
            nodes[i].coords = &coords[static_cast<size_t>(i) * d];
            nodes[i].right = i + 1 < N ? reinterpret_cast<uintptr_t>(&nodes[i + 1]) : 0;
            nodes[i].left = i > 0 ? reinterpret_cast<uintptr_t>(&nodes[i - 1]) : 0;
        }
        lists = {N ? &nodes[0] : nullptr};
        counts = {static_cast<uint32_t>(N)};
        result.pointLists = lists.data();
        e->workers[0].result = &result;
        e->workers[0].pointCounts = counts.data();
        pair.term = &terms[0];
        pair.slot = 0;
        e->dataKnotPairs = &pair;
        e->dataKnotTermCount = 1;
    }
    void TearDown() override {
        if (e) {
            e->workers[0].result = nullptr;
            e->workers[0].pointCounts = nullptr;
        }
        Knots::TearDown();
    }
};

TEST_F(DataKnots, AllPointsWhenThereAreFewEnough) {
    makeEngine(1);
    stats.set(1, 0, 100);
    stats.set(2, 0, 100);
    TermSpec s;
    s.d = 2, s.maxKnots = 5;
    setTerms({s});
    points(5, 2);
    int32_t index = 0;
    ASSERT_EQ(place(0, &index), 0u);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(knotsOf(0), coords);
}

TEST_F(DataKnots, SelectionSamplingKeepsListOrderWithEqualChances) {
    makeEngine(1);
    stats.set(1, 0, 100);
    TermSpec s;
    s.d = 1, s.maxKnots = 2;
    setTerms({s});
    points(5, 1);
    int hits[5] = {};
    const int draws = 10000;
    for (int r = 0; r < draws; ++r) {
        bases[0].knots = nullptr;
        bases[0].nKnots = 0;
        ASSERT_EQ(place(0), 0u);
        const auto k = knotsOf(0);
        ASSERT_EQ(k.size(), 2u);
        EXPECT_LT(k[0], k[1]); // list order
        for (double v : k) ++hits[static_cast<int>(v)];
        qvaddPoolRelease(e->workPool, bases[0].knots);
    }
    // Chi-square over the five points, each expected 2/5 of the draws: 4 degrees of freedom,
    // p > 1e-3 below 18.47.
    double chi2 = 0.0;
    for (int h : hits) chi2 += (h - 0.4 * draws) * (h - 0.4 * draws) / (0.4 * draws);
    EXPECT_LT(chi2, 18.47);
    // L = 1, N = 5: exactly one point.
    terms[0].maxKnots = 1;
    bases[0].knots = nullptr;
    ASSERT_EQ(place(0), 0u);
    EXPECT_EQ(bases[0].nKnots, 1);
}

TEST_F(DataKnots, NoPointsFailWithTheKnotCount) {
    makeEngine(1);
    stats.set(1, 0, 1);
    TermSpec s;
    s.d = 1, s.maxKnots = 4;
    setTerms({s});
    points(0, 1);
    int32_t index = 0;
    EXPECT_EQ(place(0, &index), 6u);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(messages(), std::vector<uint32_t>{QVADD_MSG_TOO_FEW_KNOTS});
    const auto recs = qvhost::qvJournalRecords(inst->journal);
    EXPECT_EQ(qvhost::toUtf8(recs.back().text).substr(0, 6), "The 0 ");
}

// Several data-knot terms, each with its own list in worker 0, and a grid term among them.
struct ManyLists : DataKnots {
    struct List {
        std::deque<QVADDPointNode> nodes;
        std::vector<double> coords;
    };
    std::deque<List> own;
    std::vector<QVADDDataTerm> pairs;

    // Term t's list: N points of d coordinates, point i's coordinate j at (base + i d + j)
    // times scale.
    void points(const std::vector<std::array<int32_t, 3>> &spec, double scale) {
        own.clear();
        lists.clear();
        counts.clear();
        pairs.clear();
        int32_t slot = 0;
        for (const auto &[t, N, base] : spec) {
            const int32_t d = terms[t].nCovariates;
            List &l = own.emplace_back();
            l.coords.resize(static_cast<size_t>(N) * d);
            for (int32_t i = 0; i < N * d; ++i) l.coords[i] = (base + i) * scale;
            l.nodes.assign(N, QVADDPointNode{});
            for (int32_t i = 0; i < N; ++i) {
                l.nodes[i].coords = &l.coords[static_cast<size_t>(i) * d];
                l.nodes[i].right = i + 1 < N ? reinterpret_cast<uintptr_t>(&l.nodes[i + 1]) : 0;
                l.nodes[i].left = i > 0 ? reinterpret_cast<uintptr_t>(&l.nodes[i - 1]) : 0;
            }
            lists.push_back(N ? &l.nodes[0] : nullptr);
            counts.push_back(static_cast<uint32_t>(N));
            pairs.push_back(QVADDDataTerm{&terms[t], slot++, 0});
        }
        result.pointLists = lists.data();
        e->workers[0].result = &result;
        e->workers[0].pointCounts = counts.data();
        e->dataKnotPairs = pairs.data();
        e->dataKnotTermCount = static_cast<int32_t>(pairs.size());
    }
    // The instance destroyed, worker 0 without the lists it does not own.
    void release() {
        e->workers[0].result = nullptr;
        e->workers[0].pointCounts = nullptr;
        destroy(inst);
        e = nullptr;
    }
};

// The knots of every term at once, on any number of workers, against selection sampling run
// here over the same lists with the same seed's stream (Knuth's Algorithm S, one uniform per
// point passed while fewer points are needed than are left): the same knots in the basis's
// units, and the stream left at the same place.
TEST_F(ManyLists, AllTermsAtOnceDrawAsSelectionSamplingInTermOrder) {
    std::vector<TermSpec> specs(5);
    specs[0].maxKnots = 40;                                 // 2000 points: draws
    specs[1].knotMethod = 1, specs[1].knotCount = 3;        // a grid between
    specs[2].d = 2, specs[2].maxKnots = 25, specs[2].k = 6; // 1500 points of 2
    specs[3].maxKnots = 500;                                // 300 points: all, no draw
    specs[4].maxKnots = 799;                                // 800 points: one left out
    const std::vector<std::array<int32_t, 3>> lists = {
        {0, 2000, 0}, {2, 1500, 5000}, {3, 300, 9000}, {4, 800, 10000}};
    for (double scale : {1.0 / 16384, 1024.0}) { // covariates in units kept, and scaled
        std::vector<std::vector<double>> want(specs.size());
        double wantNext = 0.0;
        {
            makeEngine(1);
            stats.set(1, 0, 20000 * scale);
            stats.set(2, 0, 20000 * scale);
            setTerms(specs);
            points(lists, scale);
            qvnrstream &st = e->stream;
            for (const auto &[t, N, base] : lists) {
                const int32_t d = specs[t].d, L = specs[t].maxKnots;
                int64_t need = std::min(N, L), left = N;
                for (int32_t i = 0; i < N && need > 0; ++i, --left) {
                    const bool take = need == left ||
                                      st.variates.uniform(&st) <= static_cast<double>(need) / left;
                    if (!take) continue;
                    --need;
                    for (int32_t j = 0; j < d; ++j) want[t].push_back((base + i * d + j) * scale);
                }
            }
            wantNext = st.variates.uniform(&st);
            release();
        }
        for (int w : {1, 2, 3, 8}) {
            makeEngine(w);
            stats.set(1, 0, 20000 * scale);
            stats.set(2, 0, 20000 * scale);
            setTerms(specs);
            points(lists, scale);
            ASSERT_EQ(qvaddSplineKnotsAll(e), 0u) << w;
            for (const auto &[t, N, base] : lists) {
                std::vector<double> x = want[t];
                for (double &v : x) v *= qvaddCoordScale(&bases[t]);
                EXPECT_EQ(knotsOf(t), x) << "workers " << w << ", term " << t;
            }
            EXPECT_EQ(bases[1].nKnots, 5);
            EXPECT_EQ(e->stream.variates.uniform(&e->stream), wantNext) << w;
            release();
        }
    }
}

// The data node's task-2 set-up: the coordinator's messages are played back in order.
std::deque<std::vector<char>> g_script;
int g_broadcasts = 0;
QVStatus playBroadcast(QVADDInstance *, void *buffer, int64_t count, int32_t type) {
    ++g_broadcasts;
    if (g_script.empty()) return 1;
    const std::vector<char> m = g_script.front();
    g_script.pop_front();
    const size_t bytes = static_cast<size_t>(count) * (type == QVADD_NODE_DOUBLE ? 8 : 4);
    EXPECT_EQ(m.size(), bytes);
    std::memcpy(buffer, m.data(), std::min(bytes, m.size()));
    return 0;
}
template <typename T> std::vector<char> msg(std::initializer_list<T> v) {
    std::vector<char> out(sizeof(T) * v.size());
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
}

TEST_F(Knots, DataNodeReceivesListedAndDataKnots) {
    for (int w : {1, 3}) {
        makeEngine(w, QVADD_MODE_DATA_NODE);
        // A grid method with count 0 takes its knots from the data, as everywhere else: they
        // travel as a list rather than being rebuilt as the four corners.
        TermSpec g, l, none;
        g.d = 2, g.knotMethod = 1, g.knotCount = 0;
        l.d = 1, l.knotMethod = 2, l.knotCount = 2;
        none.k = 0;
        setTerms({g, none, l});
        for (auto &t : terms) t.basis = nullptr;
        inst->callbacks->qvNodeBroadcast = playBroadcast;
        g_script.clear();
        // The count and the covariate scale of each term; listed knots come scaled.
        g_script.push_back(msg<int32_t>({4, 0}));
        g_script.push_back(msg<double>({0, 10, 0, 20, 1, 10, 1, 20}));
        g_script.push_back(msg<int32_t>({2, -3}));
        g_script.push_back(msg<double>({0.25, 0.75}));
        g_broadcasts = 0;
        ASSERT_EQ(qvaddTask2Setup(inst), 0u);
        EXPECT_EQ(g_broadcasts, 4);
        EXPECT_TRUE(g_script.empty());
        ASSERT_NE(terms[0].basis, nullptr);
        EXPECT_EQ(terms[0].basis->nKnots, 4);
        EXPECT_EQ(terms[0].basis->knots[3], 20.0);
        EXPECT_EQ(terms[2].basis->nKnots, 2);
        EXPECT_EQ(terms[2].basis->knots[1], 0.75);
        EXPECT_EQ(terms[2].basis->coordExp, -3);
        EXPECT_EQ(terms[0].basis->coordExp, 0);
        EXPECT_EQ(terms[1].basis->nKnots, 0);
        destroy(inst);
    }
}

TEST_F(Knots, DataNodeRebuildsTheGridFromTheBroadcastRanges) {
    for (int w : {1, 2}) {
        makeEngine(w, QVADD_MODE_DATA_NODE);
        stats.set(1, -50, 50); // the node's own ranges are not used
        stats.set(2, -50, 50);
        TermSpec g;
        g.d = 2, g.knotMethod = 1, g.knotCount = 1;
        setTerms({g});
        terms[0].basis = nullptr;
        inst->callbacks->qvNodeBroadcast = playBroadcast;
        g_script.clear();
        // The grid is rebuilt in the data's units, then scaled by the coordinator's 2^-1.
        g_script.push_back(msg<int32_t>({9, w == 1 ? 0 : -1}));
        g_script.push_back(msg<double>({0, 2}));
        g_script.push_back(msg<double>({10, 14}));
        ASSERT_EQ(qvaddTask2Setup(inst), 0u);
        EXPECT_TRUE(g_script.empty());
        const QVADDSplineBasis *b = terms[0].basis;
        ASSERT_EQ(b->nKnots, 9);
        std::vector<double> want = {0, 10, 0, 12, 0, 14, 1, 10, 1, 12, 1, 14, 2, 10, 2, 12, 2, 14};
        if (w != 1)
            for (double &v : want) v /= 2;
        EXPECT_EQ(std::vector<double>(b->knots, b->knots + 18), want);
        destroy(inst);
    }
}

} // namespace

namespace {

// Every resource call of a knot placement failing in turn: the placement returns 2 with one
// out-of-memory message (the caller issues none of its own for that result) and leaves no
// knots behind; the sweep ends where no injected failure fires, with the clean run's knots.
TEST_F(Knots, EveryFailedResourceCallGivesTheMemoryMessage) {
    struct Case {
        const char *what;
        int32_t workers;
        TermSpec spec;
    } cases[3];
    cases[0].what = "small grid";
    cases[0].workers = 1;
    cases[0].spec.d = 2, cases[0].spec.knotMethod = 1, cases[0].spec.knotCount = 2;
    cases[1].what = "large grid in slices on 3 workers";
    cases[1].workers = 3;
    cases[1].spec.d = 1, cases[1].spec.knotMethod = 1, cases[1].spec.knotCount = 99;
    cases[2].what = "list";
    cases[2].workers = 1;
    cases[2].spec.d = 2, cases[2].spec.knotMethod = 2, cases[2].spec.knotCount = 6;
    cases[2].spec.list = {4, 5, 1, 2, 3, 3};
    cases[2].spec.k = 3; // k at its 3 knots: no note, whose issue is a call of its own
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> clean;
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "failing call " << n);
            makeEngine(c.workers);
            stats.set(1, 0.0, 10.0);
            stats.set(2, -1.0, 6.0);
            setTerms({c.spec});
            const int64_t fired = qvHostFailures(host);
            qvHostFailAtAny(host, n);
            const QVStatus s = place(0);
            qvHostFailAtAny(host, 0);
            if (qvHostFailures(host) == fired) {
                ASSERT_EQ(s, 0u);
                ASSERT_GT(n, 1) << "no resource call to fail";
                EXPECT_TRUE(messages().empty());
                destroy(inst);
                break;
            }
            EXPECT_EQ(s, QVADD_STATUS_RESOURCE);
            EXPECT_EQ(messages(), std::vector<uint32_t>{QVADD_MSG_NO_MEMORY});
            EXPECT_EQ(bases[0].knots, nullptr);
            EXPECT_EQ(bases[0].nKnots, 0);
            destroy(inst);
            ASSERT_LT(n, 50);
        }
    }
}

} // namespace

} // namespace test_knots
