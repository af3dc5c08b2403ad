// The eigen routes of the radial matrix against LAPACK dsyevd: the k eigenpairs largest in
// magnitude, by the Lanczos route (with its check for missed eigenvalues), the dense route
// and zeigen2; the choice of route and the fall-backs over methods 0 to 4 with injected
// failures; the status marks across runs; the Krylov size; the trace lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "qvrefjournal.h"
#include "spline_fixture.h"

namespace test_eigen {

extern "C" void dsyevd_(const char *jobz, const char *uplo, const int *n, double *a, const int *lda,
                        double *w, double *work, const int *lwork, int *iwork, const int *liwork,
                        int *info);

namespace {

using splinetest::TermSpec;

// The eigen status marks, short for the tables: N none, L and D solved by the Lanczos and
// the dense route, LF and DF failed there.
constexpr int32_t N = QVADD_EIGSTAT_NONE;
constexpr int32_t L = QVADD_EIGSTAT_LANCZOS_SOLVED;
constexpr int32_t LF = QVADD_EIGSTAT_LANCZOS_FAILED;
constexpr int32_t D = QVADD_EIGSTAT_DENSE_SOLVED;
constexpr int32_t DF = QVADD_EIGSTAT_DENSE_FAILED;

// The eigen methods, short for the tables: Lanczos quiet, with fall-backs, or stopping at a
// failed term; the dense route alone; zeigen2 alone.
constexpr uint32_t Quiet = QVADD_EIGEN_LANCZOS_QUIET;
constexpr uint32_t Fallback = QVADD_EIGEN_LANCZOS_FALLBACK;
constexpr uint32_t Dense = QVADD_EIGEN_DENSE;
constexpr uint32_t Zeigen2 = QVADD_EIGEN_ZEIGEN2;
constexpr uint32_t Stop = QVADD_EIGEN_LANCZOS_STOP;

struct Eigen {
    std::vector<double> values;  // all, ascending
    std::vector<double> vectors; // n x n by columns
};

Eigen lapack(const std::vector<double> &packed, int n) {
    Eigen r;
    r.vectors.assign(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            r.vectors[static_cast<size_t>(j) * n + i] =
                packed[static_cast<size_t>(i) * (i + 1) / 2 + j];
    r.values.assign(n, 0.0);
    int lwork = 1 + 6 * n + 2 * n * n, liwork = 3 + 5 * n, info = 0;
    std::vector<double> work(lwork);
    std::vector<int> iwork(liwork);
    dsyevd_("V", "L", &n, r.vectors.data(), &n, r.values.data(), work.data(), &lwork, iwork.data(),
            &liwork, &info);
    EXPECT_EQ(info, 0);
    return r;
}

// Positions of the k values largest in magnitude, in decreasing signed order.
std::vector<int> leading(const Eigen &ev, int k) {
    std::vector<int> idx(ev.values.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
        return std::fabs(ev.values[a]) > std::fabs(ev.values[b]);
    });
    idx.resize(k);
    std::sort(idx.begin(), idx.end(), [&](int a, int b) { return ev.values[a] > ev.values[b]; });
    return idx;
}

double gapRatio(const Eigen &ev, int k) {
    std::vector<double> a;
    for (double v : ev.values) a.push_back(std::fabs(v));
    std::sort(a.rbegin(), a.rend());
    return a[k] / a[k - 1];
}

struct Routes : splinetest::Fixture {
    void TearDown() override {
        qvaddSetEigenFaults({});
        qvaddLanczosFullTest(false);
        splinetest::Fixture::TearDown();
    }
    void prepare(const std::vector<TermSpec> &specs, uint32_t method) {
        setTerms(specs);
        ASSERT_EQ(task(QVADD_TASK_KERNEL), 0u);
        allocEigen();
        e->eigenMethod = method;
    }
    // Values within 1e-12 relative, and the sine of the largest angle between the kept
    // subspace and LAPACK's below 1e-9 (Frobenius bound).
    void expectMatches(int32_t t, const Eigen &ev, int k) {
        const QVADDSplineBasis &b = bases[t];
        const int n = b.nKnots;
        ASSERT_EQ(b.nEigen, k);
        EXPECT_EQ(b.nCols, k - 1);
        const auto idx = leading(ev, k);
        for (int i = 0; i < k; ++i)
            EXPECT_LE(std::fabs(b.eigenValues[i] - ev.values[idx[i]]),
                      1e-12 * std::fabs(ev.values[idx[i]]))
                << "term " << t << " value " << i;
        // R = (I - V V') U; the sine of the largest principal angle is its 2-norm, the root
        // of the largest eigenvalue of R'R.
        std::vector<double> R(static_cast<size_t>(n) * k);
        for (int i = 0; i < k; ++i) {
            const double *u = b.eigenVectors + static_cast<size_t>(i) * n;
            double *r = &R[static_cast<size_t>(i) * n];
            std::copy(u, u + n, r);
            for (int j = 0; j < k; ++j) {
                const double *v = &ev.vectors[static_cast<size_t>(idx[j]) * n];
                double dot = 0.0;
                for (int l = 0; l < n; ++l) dot += v[l] * u[l];
                for (int l = 0; l < n; ++l) r[l] -= dot * v[l];
            }
        }
        std::vector<double> RtR(static_cast<size_t>(k) * (k + 1) / 2);
        for (int i = 0; i < k; ++i)
            for (int j = 0; j <= i; ++j) {
                double dot = 0.0;
                for (int l = 0; l < n; ++l)
                    dot += R[static_cast<size_t>(i) * n + l] * R[static_cast<size_t>(j) * n + l];
                RtR[static_cast<size_t>(i) * (i + 1) / 2 + j] = dot;
            }
        const Eigen g = lapack(RtR, k);
        EXPECT_LE(std::sqrt(std::max(0.0, g.values.back())), 1e-9) << "term " << t;
    }
};

// Random knots; k is taken from k0 .. k0 + 5 by its gap. A 3-D order-2 term converges
// slowly: it keeps a fifth of its knots, so that the Krylov size is n.
struct Fixtures {
    int d, n, m;
    uint64_t seed;
    int k0;
};
const Fixtures kRandom[] = {{1, 150, 2, 11, 5},
                            {2, 200, 2, 12, 10},
                            {3, 120, 3, 13, 10},
                            {2, 160, 3, 14, 10},
                            {3, 60, 2, 15, 12}};

// A kept dimension with a clear gap behind it (ratio below 0.99).
// Of k0 .. k0 + 5, the kept dimension with the clearest gap behind it (ratio below 0.99).
int gappedK(const Eigen &ev, int k0) {
    int best = -1;
    double ratio = 0.99;
    for (int k = k0; k < k0 + 6; ++k)
        if (gapRatio(ev, k) < ratio) ratio = gapRatio(ev, k), best = k;
    return best;
}

TEST_F(Routes, EveryRouteFindsTheLeadingPairsOfRandomKnots) {
    for (uint32_t method : {Fallback, Dense, Zeigen2, Stop}) {
        makeEngine(2);
        std::vector<TermSpec> specs;
        std::vector<Eigen> oracle;
        for (const Fixtures &f : kRandom) {
            TermSpec s;
            s.d = f.d, s.m = f.m, s.knots = splinetest::randomKnots(f.n, f.d, f.seed);
            s.k = 1;
            specs.push_back(s);
        }
        setTerms(specs);
        ASSERT_EQ(task(QVADD_TASK_KERNEL), 0u);
        for (size_t t = 0; t < specs.size(); ++t) {
            oracle.push_back(lapack(radial(static_cast<int32_t>(t)), bases[t].nKnots));
            const int k = gappedK(oracle.back(), kRandom[t].k0);
            ASSERT_GT(k, 0);
            terms[t].basisDim = k;
        }
        allocEigen();
        e->eigenMethod = method;
        EXPECT_EQ(qvaddSplineEigen(e), 0u) << "method " << method;
        for (size_t t = 0; t < specs.size(); ++t) {
            SCOPED_TRACE(testing::Message() << "method " << method << " term " << t);
            expectMatches(static_cast<int32_t>(t), oracle[t], terms[t].basisDim);
            EXPECT_EQ(terms[t].eigenStatus, method == Dense ? D : method == Zeigen2 ? N : L);
        }
        EXPECT_TRUE(messages().empty());
        destroy(inst);
    }
}

// From 512 knots and three workers the Lanczos products go to the workers in slices: the
// pairs are LAPACK's, and bit for bit those of the calling thread's own products.
TEST_F(Routes, LanczosPairsDoNotDependOnTheWorkerCount) {
    TermSpec s;
    s.d = 2, s.m = 2, s.knots = splinetest::randomKnots(600, 2, 21);
    std::vector<double> values0, vectors0;
    for (int32_t threads : {1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " workers");
        makeEngine(threads);
        s.k = 1;
        setTerms({s});
        ASSERT_EQ(task(QVADD_TASK_KERNEL), 0u);
        const Eigen ev = lapack(radial(0), bases[0].nKnots);
        const int k = gappedK(ev, 10);
        ASSERT_GT(k, 0);
        terms[0].basisDim = k;
        allocEigen();
        e->eigenMethod = Fallback;
        ASSERT_EQ(qvaddSplineEigen(e), 0u);
        expectMatches(0, ev, k);
        const QVADDSplineBasis &b = bases[0];
        const std::vector<double> values(b.eigenValues, b.eigenValues + k);
        const std::vector<double> vectors(b.eigenVectors, b.eigenVectors + int64_t{k} * b.nKnots);
        if (threads == 1) {
            values0 = values;
            vectors0 = vectors;
        } else {
            ASSERT_EQ(values.size(), values0.size());
            for (size_t i = 0; i < values.size(); ++i)
                ASSERT_EQ(std::memcmp(&values[i], &values0[i], sizeof(double)), 0) << i;
            for (size_t i = 0; i < vectors.size(); ++i)
                ASSERT_EQ(std::memcmp(&vectors[i], &vectors0[i], sizeof(double)), 0) << i;
        }
        destroy(inst);
    }
}

TEST_F(Routes, CheapConvergenceTestStopsAtTheSameStep) {
    for (const Fixtures &f : kRandom) {
        int32_t steps[2][2] = {};
        for (int full = 0; full < 2; ++full) {
            makeEngine(1);
            qvaddLanczosFullTest(full == 1);
            TermSpec s;
            s.d = f.d, s.m = f.m, s.k = f.k0, s.knots = splinetest::randomKnots(f.n, f.d, f.seed);
            prepare({s}, 4);
            EXPECT_EQ(qvaddSplineEigen(e), 0u);
            qvaddLanczosSteps(&steps[full][0], &steps[full][1]);
            destroy(inst);
        }
        EXPECT_EQ(steps[0][0], steps[1][0]) << "d " << f.d;
        EXPECT_EQ(steps[0][1], steps[1][1]) << "d " << f.d;
        EXPECT_GT(steps[0][0], f.k0);
    }
}

TEST_F(Routes, RepeatedEigenvaluesOfGridKnotsFailTheLanczosRouteAndFallBack) {
    struct Grid {
        int c, k;
    } grids[] = {{10, 10}, {20, 16}};
    for (const Grid &g : grids)
        for (int32_t seed : {1, 2, 3, 4, 5}) {
            SCOPED_TRACE(testing::Message() << g.c << "x" << g.c << " seed " << seed);
            makeEngine(1, 0, seed);
            TermSpec s;
            s.d = 2, s.m = 2, s.k = g.k, s.knots = splinetest::gridKnots(g.c);
            prepare({s}, 4);
            EXPECT_EQ(qvaddSplineEigen(e), static_cast<QVStatus>(-1));
            EXPECT_EQ(messages(), std::vector<uint32_t>{QVADD_MSG_EIGEN_TERM1});
            destroy(inst);

            makeEngine(1, 0, seed);
            prepare({s}, 1);
            EXPECT_EQ(qvaddSplineEigen(e), 0u);
            EXPECT_EQ(terms[0].eigenStatus, D);
            const Eigen ev = lapack(radial(0), g.c * g.c);
            // The kept set holds both copies of the repeated value.
            const auto idx = leading(ev, g.k);
            for (int i = 0; i < g.k; ++i)
                EXPECT_NEAR(bases[0].eigenValues[i], ev.values[idx[i]],
                            1e-12 * std::fabs(ev.values[idx[i]]));
            EXPECT_TRUE(messages().empty());
            destroy(inst);
        }
}

// Four small terms; bit t of a mask injects a failure into term t.
struct RouteCase {
    uint32_t method;
    QVADDEigenFaults faults;
    int32_t status;
    std::vector<int32_t> marks;
    std::vector<uint32_t> messages;
    std::vector<bool> solved;
};

TEST_F(Routes, MethodsAndFallBacksWithInjectedFailures) {
    const uint64_t T0 = 1, T1 = 2, T2 = 4, T3 = 8;
    const RouteCase cases[] = {
        // Method 0 and unknown methods: Lanczos alone over every term, no fall-back and no
        // message; the status names the last failing term.
        {Quiet, {T0 | T2, 0, 0, 0}, -3, {LF, L, LF, L}, {}, {0, 1, 0, 1}},
        {Quiet, {0, T0 | T1, 0, 0}, -2, {LF, LF, L, L}, {}, {0, 0, 1, 1}},
        {9, {T1, 0, 0, 0}, -2, {L, LF, L, L}, {}, {1, 0, 1, 1}},
        {Fallback, {0, T1, 0, 0}, 0, {L, D, L, L}, {}, {1, 1, 1, 1}},
        {Fallback, {T1, 0, T1, 0}, 0, {L, DF, L, L}, {}, {1, 1, 1, 1}},
        {Fallback, {T1, 0, T1, T1}, -2, {L, DF, L, L}, {QVADD_MSG_EIGEN_TERM1 + 1}, {1, 0, 1, 1}},
        {Fallback,
         {T0 | T2, 0, T0 | T2, T0},
         -1,
         {DF, L, DF, L},
         {QVADD_MSG_EIGEN_TERM1},
         {0, 1, 0, 1}},
        {Dense, {0, 0, T1, 0}, -2, {D, N, N, N}, {QVADD_MSG_EIGEN_TERM1 + 1}, {1, 0, 0, 0}},
        {Dense, {0, 0, T3, 0}, -4, {D, D, D, N}, {QVADD_MSG_EIGEN_TERM}, {1, 1, 1, 0}},
        {Zeigen2, {0, 0, 0, T2}, -3, {N, N, N, N}, {QVADD_MSG_EIGEN_TERM1 + 2}, {1, 1, 0, 0}},
        {Stop, {T0, 0, 0, 0}, -1, {N, N, N, N}, {QVADD_MSG_EIGEN_TERM1}, {0, 0, 0, 0}},
        {Stop, {0, T3, 0, 0}, -4, {L, L, L, N}, {QVADD_MSG_EIGEN_TERM}, {1, 1, 1, 0}},
    };
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method << " status " << c.status);
        makeEngine(1);
        std::vector<TermSpec> specs;
        for (int t = 0; t < 4; ++t) {
            TermSpec s;
            s.d = 1, s.m = 2, s.k = 5, s.knots = splinetest::randomKnots(40, 1, 50 + t);
            specs.push_back(s);
        }
        prepare(specs, c.method);
        for (QVADDTerm &t : terms) t.eigenStatus = 7; // left from an earlier run
        qvaddSetEigenFaults(c.faults);
        EXPECT_EQ(qvaddSplineEigen(e), static_cast<QVStatus>(c.status));
        qvaddSetEigenFaults({});
        for (int t = 0; t < 4; ++t) {
            EXPECT_EQ(terms[t].eigenStatus, c.marks[t]) << "term " << t;
            if (c.solved[t]) {
                EXPECT_EQ(bases[t].nEigen, 5) << "term " << t;
            }
        }
        const auto msgs = messagesWithSeverity();
        ASSERT_EQ(msgs.size(), c.messages.size());
        for (size_t i = 0; i < msgs.size(); ++i) {
            EXPECT_EQ(msgs[i].first, c.messages[i]);
            EXPECT_EQ(msgs[i].second, 4);
        }
        if (!c.messages.empty() && c.messages[0] == QVADD_MSG_EIGEN_TERM) {
            const auto recs = qvhost::qvJournalRecords(inst->journal);
            EXPECT_NE(qvhost::toUtf8(recs.back().text).find("term 4"), std::string::npos);
        }
        destroy(inst);
    }
}

TEST_F(Routes, DenseMarksOfAnEarlierRunDoNotSpareATerm) {
    makeEngine(1);
    TermSpec s;
    s.d = 2, s.m = 2, s.k = 6, s.knots = splinetest::randomKnots(50, 2, 3);
    prepare({s, s}, 2);
    ASSERT_EQ(qvaddSplineEigen(e), 0u);
    EXPECT_EQ(terms[0].eigenStatus, D);
    std::vector<double> first(bases[1].eigenValues, bases[1].eigenValues + 6);
    // The second run of the instance decomposes every term again.
    for (QVADDTerm &t : terms) std::fill(t.basis->eigenValues, t.basis->eigenValues + 6, 0.0);
    ASSERT_EQ(qvaddSplineEigen(e), 0u);
    EXPECT_EQ(std::vector<double>(bases[1].eigenValues, bases[1].eigenValues + 6), first);
    EXPECT_EQ(terms[1].eigenStatus, D);
}

// A term of one covariate takes the Lanczos products from its sorted knots: without E (the
// matrix is dropped after the oracle is taken from it), for the orders 2 and 3, the leading
// pairs match LAPACK's; a 2-D term beside it still reads its E.
TEST_F(Routes, OneCovariateTermsNeedNoRadialMatrix) {
    makeEngine(2);
    std::vector<TermSpec> specs;
    for (int m = 2; m <= 3; ++m) {
        TermSpec s;
        s.d = 1, s.m = m, s.k = 1;
        s.knots = splinetest::randomKnots(QVADD_RADIAL_LINE_MIN_KNOTS + 40, 1, 70 + m);
        specs.push_back(s);
    }
    TermSpec plane;
    plane.d = 2, plane.m = 2, plane.k = 1, plane.knots = splinetest::randomKnots(120, 2, 75);
    specs.push_back(plane);
    setTerms(specs);
    ASSERT_EQ(task(QVADD_TASK_KERNEL), 0u);
    std::vector<Eigen> oracle;
    for (size_t t = 0; t < specs.size(); ++t) {
        oracle.push_back(lapack(radial(static_cast<int32_t>(t)), bases[t].nKnots));
        const int k = gappedK(oracle.back(), 6);
        ASSERT_GT(k, 0) << "term " << t;
        terms[t].basisDim = k;
        if (t + 1 < specs.size()) {
            qvaddPoolRelease(e->workPool, bases[t].radialPacked);
            bases[t].radialPacked = nullptr;
        }
    }
    allocEigen();
    e->eigenMethod = Stop;
    EXPECT_EQ(qvaddSplineEigen(e), 0u);
    for (size_t t = 0; t < specs.size(); ++t) {
        SCOPED_TRACE(testing::Message() << "term " << t);
        EXPECT_EQ(terms[t].eigenStatus, L);
        expectMatches(static_cast<int32_t>(t), oracle[t], terms[t].basisDim);
    }
    EXPECT_TRUE(messages().empty());
}

TEST(LanczosSize, KrylovSizeByTheKeptFraction) {
    EXPECT_EQ(qvaddLanczosSize(4, 100), 12);
    EXPECT_EQ(qvaddLanczosSize(20, 100), 100);
    EXPECT_EQ(qvaddLanczosSize(30, 100), 100);
    EXPECT_EQ(qvaddLanczosSize(0, 100), 0);
}

// A full-rank term keeps all n eigenpairs whatever the method: LAPACK's values, and every
// vector an eigenvector (E u = lambda u within rounding), from the dense route except under
// zeigen2 alone. A term without a basis keeps no pairs.
TEST_F(Routes, FullRankTermsKeepEveryPairAndTermsWithoutBasisNone) {
    makeEngine(1);
    TermSpec full, none, reduced;
    full.d = 1, full.m = 2, full.k = 12, full.knots = splinetest::randomKnots(12, 1, 4);
    none.k = 0;
    reduced.d = 1, reduced.m = 2, reduced.k = 4, reduced.knots = splinetest::randomKnots(30, 1, 5);
    for (uint32_t method : {Quiet, Fallback, Dense, Zeigen2, Stop}) {
        SCOPED_TRACE(method);
        prepare({full, none, reduced}, method);
        const std::vector<double> E = radial(0);
        const Eigen ev = lapack(E, 12);
        bases[1].nCols = 99;
        EXPECT_EQ(qvaddSplineEigen(e), 0u);
        // Every value within rounding of the largest (the smallest are near 0).
        ASSERT_EQ(bases[0].nEigen, 12);
        EXPECT_EQ(bases[0].nCols, 11);
        const auto idx = leading(ev, 12);
        const double top = std::fabs(ev.values[idx[0]]) + std::fabs(ev.values[idx[11]]);
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(bases[0].eigenValues[i], ev.values[idx[i]], 1e-14 * top) << i;
        EXPECT_EQ(bases[1].nEigen, 0);
        EXPECT_EQ(bases[2].nCols, 3);
        EXPECT_EQ(terms[0].eigenStatus, method == Zeigen2 ? N : D);
        EXPECT_EQ(terms[2].eigenStatus, method == Quiet || method == Fallback || method == Stop ? L
                                        : method == Dense                                       ? D
                                                          : N);
        const int n = 12;
        double norm = 0.0;
        for (double v : E) norm = std::max(norm, std::fabs(v));
        for (int i = 0; i < n; ++i) {
            const double *u = bases[0].eigenVectors + static_cast<size_t>(i) * n;
            for (int r = 0; r < n; ++r) {
                double eu = 0.0;
                for (int c = 0; c < n; ++c)
                    eu += (r >= c ? E[r * (r + 1) / 2 + c] : E[c * (c + 1) / 2 + r]) * u[c];
                EXPECT_NEAR(eu, bases[0].eigenValues[i] * u[r], 1e-13 * n * norm)
                    << "pair " << i << " row " << r;
            }
        }
        // Only the dense route clears the count of a term without basis.
        EXPECT_EQ(bases[1].nCols, method == Zeigen2 ? 99 : 0);
    }
}

TEST_F(Routes, TraceLinesWithTheLoggerOn) {
    makeEngine(1);
    TermSpec s;
    s.d = 1, s.m = 2, s.k = 4, s.knots = splinetest::randomKnots(20, 1, 9);
    prepare({s}, Dense);
    qvhost::qvLoggerClear(e->logger);
    ASSERT_EQ(qvaddSplineEigen(e), 0u);
    EXPECT_TRUE(qvhost::qvLoggerLines(e->logger).empty());
    qvhost::qvLoggerSetLevel(e->logger, 2);
    for (uint32_t method : {Dense, Zeigen2, Stop}) {
        qvhost::qvLoggerClear(e->logger);
        e->eigenMethod = method;
        ASSERT_EQ(qvaddSplineEigen(e), 0u);
        const auto lines = qvhost::qvLoggerLines(e->logger);
        ASSERT_EQ(lines.size(), 6u);
        const char *route = method == Dense ? "lapack" : method == Zeigen2 ? "zeigen2" : "lanczos";
        EXPECT_EQ(qvhost::toUtf8(lines[0]),
                  std::string("====using ") + route + " to solve eigen problem====");
        EXPECT_EQ(qvhost::toUtf8(lines[1]), "====eigen values for spline 1====");
        char want[64];
        std::snprintf(want, sizeof want, "%20.16f", bases[0].eigenValues[3]);
        EXPECT_EQ(qvhost::toUtf8(lines[5]), want);
    }
}

} // namespace

namespace {

// Under method 0 a full-rank term still takes the dense route (the Lanczos route keeps no pairs
// of it), but a reduced-rank term that Lanczos fails is not handed to it; no failure gives a
// message, and the status names the last failing term.
TEST_F(Routes, LanczosAloneHandsOnlyFullRankTermsToTheDenseRoute) {
    struct Case {
        QVADDEigenFaults faults;
        QVStatus status;
        int32_t marks[2];
    } cases[] = {
        {{0, 0, 1, 0}, static_cast<QVStatus>(-1), {DF, L}},
        {{2, 0, 1, 0}, static_cast<QVStatus>(-2), {DF, LF}},
        {{2, 0, 0, 0}, static_cast<QVStatus>(-2), {D, LF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << static_cast<int32_t>(c.status));
        makeEngine(1);
        TermSpec full, reduced;
        full.d = 1, full.m = 2, full.k = 12, full.knots = splinetest::randomKnots(12, 1, 4);
        reduced.d = 1, reduced.m = 2, reduced.k = 4;
        reduced.knots = splinetest::randomKnots(30, 1, 5);
        prepare({full, reduced}, 0);
        qvaddSetEigenFaults(c.faults);
        EXPECT_EQ(qvaddSplineEigen(e), c.status);
        qvaddSetEigenFaults({});
        EXPECT_EQ(terms[0].eigenStatus, c.marks[0]);
        EXPECT_EQ(terms[1].eigenStatus, c.marks[1]);
        EXPECT_TRUE(messages().empty());
        destroy(inst);
    }
}

TEST_F(Routes, WorkspaceThatCannotBeHad) {
    struct Case {
        uint32_t method;
        QVStatus status;
        int32_t mark;
        std::vector<uint32_t> messages;
    } cases[] = {
        // The Lanczos workspace fails: the dense route still decomposes the term.
        {Fallback, 0, D, {QVADD_MSG_NO_MEMORY}},
        {Quiet, QVADD_STATUS_RESOURCE, N, {QVADD_MSG_NO_MEMORY}},
        {Stop, QVADD_STATUS_RESOURCE, N, {QVADD_MSG_NO_MEMORY}},
        {Dense, QVADD_STATUS_RESOURCE, N, {QVADD_MSG_NO_MEMORY}},
        {Zeigen2, QVADD_STATUS_RESOURCE, N, {QVADD_MSG_NO_MEMORY}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method);
        makeEngine(1);
        TermSpec s;
        s.d = 1, s.m = 2, s.k = 4, s.knots = splinetest::randomKnots(30, 1, 21);
        prepare({s}, c.method);
        qvHostFailAt(host, QVHostResource::Block, 1);
        EXPECT_EQ(qvaddSplineEigen(e), c.status);
        qvHostFailAt(host, QVHostResource::Block, 0);
        EXPECT_EQ(terms[0].eigenStatus, c.mark);
        EXPECT_EQ(messages(), c.messages);
        if (c.status == 0) {
            EXPECT_EQ(bases[0].nEigen, 4);
        }
        destroy(inst);
    }
}

} // namespace

} // namespace test_eigen
