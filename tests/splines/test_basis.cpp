// The basis construction end to end over given knots: the span, penalty and penalized fit of
// our columns against mgcv's smoothCon, the invariance of the fit to the covariates' units,
// the null-space constraint's checks and penalty layout, the design rows and their centring,
// and the construction's failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "../common/ref_table.h"
#include "qvadd_messages.h"
#include "qvmissing.h"
#include "qvrefhost.h"
#include "qvrefreader.h"
#include "spline_fixture.h"

namespace test_basis {

extern "C" {
void dgels_(const char *trans, const int *m, const int *n, const int *nrhs, double *a,
            const int *lda, double *b, const int *ldb, double *work, const int *lwork, int *info,
            size_t);
void dposv_(const char *uplo, const int *n, const int *nrhs, double *a, const int *lda, double *b,
            const int *ldb, int *info, size_t);
void dsygv_(const int *itype, const char *jobz, const char *uplo, const int *n, double *a,
            const int *lda, double *b, const int *ldb, double *w, double *work, const int *lwork,
            int *info, size_t, size_t);
void dgeqrf_(const int *m, const int *n, double *a, const int *lda, double *tau, double *work,
             const int *lwork, int *info);
void dorgqr_(const int *m, const int *n, const int *k, double *a, const int *lda, const double *tau,
             double *work, const int *lwork, int *info);
}

namespace {

using splinetest::TermSpec;
using Matrix = std::vector<double>; // column-major

struct Case {
    int d = 1, m = 2, k = 10, n = 0, nk = 0;
    double lambda = 0.0;
    std::vector<std::vector<double>> x; // rows: d coordinates
    std::vector<double> y;
    std::vector<double> knots; // nk * d
    Matrix X;                  // n x k, mgcv's columns
    std::vector<double> fitted, eig;
};

std::map<int, Case> loadCases() {
    std::map<int, Case> cases;
    for (const auto &row : qvtest::readTokens("splines_mgcv.txt")) {
        const int id = std::stoi(row[1]);
        Case &c = cases[id];
        auto num = [&](size_t i) { return std::strtod(row[i].c_str(), nullptr); };
        if (row[0] == "C") {
            c.d = std::stoi(row[2]), c.m = std::stoi(row[3]), c.k = std::stoi(row[4]);
            c.n = std::stoi(row[5]), c.nk = std::stoi(row[6]);
            c.lambda = num(7);
            c.X.assign(static_cast<size_t>(c.n) * c.k, 0.0);
        } else if (row[0] == "X") {
            std::vector<double> x;
            for (int j = 0; j < c.d; ++j) x.push_back(num(3 + j));
            c.x.push_back(x);
            c.y.push_back(num(3 + c.d));
        } else if (row[0] == "K") {
            for (int j = 0; j < c.d; ++j) c.knots.push_back(num(2 + j));
        } else if (row[0] == "P") {
            const int r = std::stoi(row[2]);
            for (int j = 0; j < c.k; ++j) c.X[static_cast<size_t>(j) * c.n + r] = num(3 + j);
        } else if (row[0] == "F") {
            c.fitted.push_back(num(3));
        } else if (row[0] == "E") {
            c.eig.push_back(num(3));
        }
    }
    return cases;
}

struct Built {
    Matrix X; // n x (1 + q): the constant, then the term's columns
    Matrix S; // (1 + q) x (1 + q): the penalty on the radial block
    int cols = 0;
    int M = 0;
};

struct Basis : splinetest::Fixture {
    void SetUp() override {
        splinetest::Fixture::SetUp();
        // The host's own row sources: the design rows go to real stores.
        qvHostSetExtension(host, "qvreader", nullptr);
    }

    // Rows of the case loaded with the covariates among the parametric values (1, x_1 ..
    // x_d), the term given with list knots (or the data when `listKnots` is false).
    void loadCase(const std::vector<std::vector<double>> &x, const std::vector<double> &y,
                  std::vector<TermSpec> specs, const std::vector<uint32_t> &flags = {},
                  const std::vector<double> &freq = {}) {
        const int d = static_cast<int>(x[0].size());
        std::vector<passtest::Row> rows;
        for (size_t r = 0; r < x.size(); ++r) {
            passtest::Row row;
            row.y = y[r];
            row.parms = {1.0};
            for (double v : x[r]) row.parms.push_back(v);
            if (!flags.empty()) row.flags = flags[r];
            if (!freq.empty()) row.freq = freq[r];
            rows.push_back(row);
        }
        passtest::Model model;
        model.parmCols = 1 + d;
        passtest::Fixture::load(model, rows, {}, {}, {}, false);
        for (TermSpec &s : specs) {
            s.vars.clear();
            for (int j = 0; j < s.d; ++j) s.vars.push_back(static_cast<uint32_t>(j + 1));
        }
        setTerms(specs);
        for (size_t t = 0; t < specs.size(); ++t) {
            rowPos[t].clear();
            for (int j = 0; j < specs[t].d; ++j) rowPos[t].push_back(1 + j);
            terms[t].rowPos = rowPos[t].data();
        }
        desc.covOffset = passtest::kParmOffset;
        e->nCovariates = d;
        e->covMeans = qvaddPoolArray<double>(e->workPool, d);
        e->rowOffsets = qvaddPoolArray<int32_t>(e->workPool, d);
        for (int j = 0; j < d; ++j) {
            double lo = x[0][j], hi = x[0][j];
            for (const auto &p : x) lo = std::min(lo, p[j]), hi = std::max(hi, p[j]);
            stats.set(static_cast<uint32_t>(j + 1), lo, hi);
        }
    }

    // The stored rows of every worker, in input order.
    std::vector<std::vector<double>> storedRows() const {
        std::vector<std::vector<double>> out;
        for (int32_t w = 0; w < e->threadCount; ++w) {
            QVRowStore *s = e->workers[w].designStore;
            if (!s) continue;
            const uint64_t n = qvRefStoreRows(s), bytes = qvRefStoreRowBytes(s);
            for (uint64_t i = 0; i < n; ++i) {
                std::vector<double> row(bytes / 8);
                std::memcpy(row.data(), qvRefStoreRow(s, i), bytes);
                out.push_back(row);
            }
        }
        return out;
    }

    Built built(int32_t term, int32_t offset) const {
        Built b;
        const QVADDSplineBasis *sb = terms[term].basis;
        const int q = sb->nCols;
        b.cols = 1 + q;
        b.M = sb->nNull;
        const auto rows = storedRows();
        const int n = static_cast<int>(rows.size());
        b.X.assign(static_cast<size_t>(n) * b.cols, 0.0);
        for (int r = 0; r < n; ++r) {
            b.X[r] = rows[r][0];
            for (int j = 0; j < q; ++j)
                b.X[static_cast<size_t>(1 + j) * n + r] = rows[r][1 + offset + j];
        }
        b.S.assign(static_cast<size_t>(b.cols) * b.cols, 0.0);
        const double *p = sb->usedPenalty;
        for (int r = b.M; r < b.cols; ++r)
            for (int c = b.M; c <= r; ++c) {
                b.S[static_cast<size_t>(c) * b.cols + r] = *p;
                b.S[static_cast<size_t>(r) * b.cols + c] = *p++;
            }
        return b;
    }
};

Matrix crossprod(const Matrix &A, int n, int k) {
    Matrix C(static_cast<size_t>(k) * k, 0.0);
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) {
            double s = 0.0;
            for (int r = 0; r < n; ++r)
                s += A[static_cast<size_t>(i) * n + r] * A[static_cast<size_t>(j) * n + r];
            C[static_cast<size_t>(j) * k + i] = s;
        }
    return C;
}

// Fitted values of (X'X + lambda S) b = X'y.
std::vector<double> fit(const Matrix &X, const Matrix &S, const std::vector<double> &y, int n,
                        int k, double lambda) {
    Matrix A = crossprod(X, n, k);
    for (size_t i = 0; i < A.size(); ++i) A[i] += lambda * S[i];
    std::vector<double> b(k, 0.0);
    for (int j = 0; j < k; ++j)
        for (int r = 0; r < n; ++r) b[j] += X[static_cast<size_t>(j) * n + r] * y[r];
    int info = 0, one = 1;
    dposv_("L", &k, &one, A.data(), &k, b.data(), &k, &info, 1);
    EXPECT_EQ(info, 0);
    std::vector<double> f(n, 0.0);
    for (int j = 0; j < k; ++j)
        for (int r = 0; r < n; ++r) f[r] += X[static_cast<size_t>(j) * n + r] * b[j];
    return f;
}

TEST_F(Basis, AgreesWithMgcvOverTheSameKnots) {
    const auto cases = loadCases();
    ASSERT_EQ(cases.size(), 4u);
    for (const auto &[id, c] : cases) {
        SCOPED_TRACE("case " + std::to_string(id));
        makeEngine(3);
        // The dense route: the comparison is of the constraint, penalty and rows, not of the
        // Krylov route's convergence tolerance (its eigenpairs are checked on their own).
        e->eigenMethod = 2;
        TermSpec s;
        s.d = c.d, s.m = c.m, s.k = c.k;
        s.knotMethod = 2;
        s.knotCount = c.nk * c.d;
        s.list = c.knots;
        loadCase(c.x, c.y, {s});
        ASSERT_EQ(qvaddBuildSplineBases(e), 0u);
        ASSERT_EQ(terms[0].basis->nKnots, c.nk);
        ASSERT_EQ(terms[0].q, c.k - 1);
        const Built b = built(0, 0);
        const int n = c.n, k = b.cols;
        ASSERT_EQ(k, c.k);

        // Span: mgcv's columns lie in ours.
        Matrix A = b.X, B = c.X;
        int lwork = -1, info = 0;
        double q = 0.0;
        dgels_("N", &n, &k, &k, A.data(), &n, B.data(), &n, &q, &lwork, &info, 1);
        lwork = static_cast<int>(q);
        std::vector<double> work(lwork);
        A = b.X;
        dgels_("N", &n, &k, &k, A.data(), &n, B.data(), &n, work.data(), &lwork, &info, 1);
        ASSERT_EQ(info, 0);
        double worst = 0.0;
        for (int j = 0; j < k; ++j) {
            double res = 0.0, norm = 0.0;
            for (int r = k; r < n; ++r)
                res += B[static_cast<size_t>(j) * n + r] * B[static_cast<size_t>(j) * n + r];
            for (int r = 0; r < n; ++r)
                norm += c.X[static_cast<size_t>(j) * n + r] * c.X[static_cast<size_t>(j) * n + r];
            worst = std::max(worst, std::sqrt(res / norm));
        }
        // Two independent decompositions agree on the leading eigenspace of E to about
        // eps ||E|| / (gap after the k-th eigenvalue): near 1e-13 over the 1-D knots, near
        // 1e-10 over the scattered 2-D knots, whose eigenvalues lie closer together.
        const double spanTol = c.d == 1 ? 1e-12 : 2e-10, fitTol = c.d == 1 ? 1e-11 : 5e-10;
        EXPECT_LE(worst, spanTol);

        // Generalized eigenvalues of the penalty against X'X.
        Matrix Sg = b.S, G = crossprod(b.X, n, k);
        std::vector<double> w(k);
        int itype = 1;
        lwork = 64 * k;
        work.assign(lwork, 0.0);
        dsygv_(&itype, "N", "L", &k, Sg.data(), &k, G.data(), &k, w.data(), work.data(), &lwork,
               &info, 1, 1);
        ASSERT_EQ(info, 0);
        std::reverse(w.begin(), w.end());
        const double top = c.eig[0];
        int zeros = 0;
        for (int j = 0; j < k; ++j) {
            EXPECT_NEAR(w[j], c.eig[j], 1e-9 * top) << "eigenvalue " << j;
            zeros += std::fabs(w[j]) <= 1e-9 * top;
        }
        EXPECT_EQ(zeros, b.M);

        // Penalized fit at the same lambda.
        const auto f = fit(b.X, b.S, c.y, n, k, c.lambda);
        double fitErr = 0.0, eigErr = 0.0;
        for (int r = 0; r < n; ++r) {
            EXPECT_NEAR(f[r], c.fitted[r], fitTol) << "row " << r;
            fitErr = std::max(fitErr, std::fabs(f[r] - c.fitted[r]));
        }
        for (int j = 0; j < k; ++j) eigErr = std::max(eigErr, std::fabs(w[j] - c.eig[j]) / top);
        std::printf("case %d: span %.2e eigenvalues %.2e fitted %.2e\n", id, worst, eigErr, fitErr);
        destroy(inst);
        inst = nullptr;
    }
}

// GCV-optimal penalized least squares: edf and fitted values, by a golden-section search over
// log lambda on a fine bracket.
struct GcvFit {
    double edf = 0.0;
    std::vector<double> fitted;
};

GcvFit gcv(const Matrix &X, const Matrix &S, const std::vector<double> &y, int n, int k) {
    auto score = [&](double logLambda, GcvFit *out) {
        const double lambda = std::exp(logLambda);
        const auto f = fit(X, S, y, n, k, lambda);
        // trace of the influence matrix X (X'X + lambda S)^-1 X'
        Matrix A = crossprod(X, n, k);
        for (size_t i = 0; i < A.size(); ++i) A[i] += lambda * S[i];
        Matrix Xt(static_cast<size_t>(k) * n);
        for (int r = 0; r < n; ++r)
            for (int j = 0; j < k; ++j)
                Xt[static_cast<size_t>(r) * k + j] = X[static_cast<size_t>(j) * n + r];
        Matrix B = Xt;
        int info = 0;
        dposv_("L", &k, &n, A.data(), &k, B.data(), &k, &info, 1);
        double tr = 0.0;
        for (int r = 0; r < n; ++r)
            for (int j = 0; j < k; ++j)
                tr += Xt[static_cast<size_t>(r) * k + j] * B[static_cast<size_t>(r) * k + j];
        double rss = 0.0;
        for (int r = 0; r < n; ++r) rss += (y[r] - f[r]) * (y[r] - f[r]);
        if (out) out->edf = tr, out->fitted = f;
        return n * rss / ((n - tr) * (n - tr));
    };
    // Coarse grid, then golden section around the best point.
    double best = -30.0, bestScore = score(best, nullptr);
    for (double t = -30.0; t <= 30.0; t += 0.5) {
        const double v = score(t, nullptr);
        if (v < bestScore) best = t, bestScore = v;
    }
    double a = best - 0.5, b = best + 0.5;
    const double g = 0.5 * (std::sqrt(5.0) - 1.0);
    double c1 = b - g * (b - a), c2 = a + g * (b - a);
    double f1 = score(c1, nullptr), f2 = score(c2, nullptr);
    while (b - a > 1e-9) {
        if (f1 < f2)
            b = c2, c2 = c1, f2 = f1, c1 = b - g * (b - a), f1 = score(c1, nullptr);
        else
            a = c1, c1 = c2, f1 = f2, c2 = a + g * (b - a), f2 = score(c2, nullptr);
    }
    GcvFit out;
    score(0.5 * (a + b), &out);
    return out;
}

TEST_F(Basis, FitDoesNotDependOnTheCovariateUnits) {
    // d = 1, m = 2, 200 rows, 40 knots, k = 10, at range 1 and range 10. Scaling x by 10
    // scales the radial columns and the penalty by 10^(2m - d) = 1000, so lambda and 1000
    // lambda give the same fit; and GCV picks the same edf.
    const int n = 200;
    std::vector<std::vector<double>> x1, x10;
    std::vector<double> y;
    const auto u = splinetest::randomKnots(n, 2, 99);
    for (int r = 0; r < n; ++r) {
        const double x = u[2 * r];
        x1.push_back({x});
        x10.push_back({10.0 * x});
        y.push_back(std::sin(6.0 * x) + 0.3 * (u[2 * r + 1] - 0.5));
    }
    std::vector<double> k1, k10;
    for (int i = 0; i < 40; ++i) k1.push_back(x1[5 * i][0]), k10.push_back(x10[5 * i][0]);
    Built b[2];
    for (int v = 0; v < 2; ++v) {
        makeEngine(2);
        TermSpec s;
        s.d = 1, s.m = 2, s.k = 10, s.knotMethod = 2, s.knotCount = 40;
        s.list = v == 0 ? k1 : k10;
        loadCase(v == 0 ? x1 : x10, y, {s});
        ASSERT_EQ(qvaddBuildSplineBases(e), 0u);
        b[v] = built(0, 0);
        destroy(inst);
        inst = nullptr;
    }
    const int k = b[0].cols;
    for (double lambda : {1e-5, 1e-3, 1e-1, 10.0}) {
        const auto f1 = fit(b[0].X, b[0].S, y, n, k, lambda);
        const auto f10 = fit(b[1].X, b[1].S, y, n, k, 1000.0 * lambda);
        for (int r = 0; r < n; ++r) EXPECT_NEAR(f1[r], f10[r], 1e-9) << "lambda " << lambda;
    }
    const GcvFit g1 = gcv(b[0].X, b[0].S, y, n, k), g10 = gcv(b[1].X, b[1].S, y, n, k);
    // The search's own resolution (a flat minimum computed in double precision) limits this.
    EXPECT_NEAR(g1.edf, g10.edf, 1e-5);
    for (int r = 0; r < n; ++r) EXPECT_NEAR(g1.fitted[r], g10.fitted[r], 1e-5);
}

TEST_F(Basis, QuadraticLiesInTheNullSpaceOfOrderThree) {
    // m = 3 at range 10: with a huge penalty the fit of y = x^2 is the quadratic itself.
    const int n = 60;
    std::vector<std::vector<double>> x;
    std::vector<double> y, knots;
    const auto u = splinetest::randomKnots(n, 1, 7);
    for (int r = 0; r < n; ++r) x.push_back({10.0 * u[r]}), y.push_back(100.0 * u[r] * u[r]);
    for (int i = 0; i < 30; ++i) knots.push_back(x[2 * i][0]);
    makeEngine(1);
    TermSpec s;
    s.d = 1, s.m = 3, s.k = 10, s.knotMethod = 2, s.knotCount = 30, s.list = knots;
    loadCase(x, y, {s});
    ASSERT_EQ(qvaddBuildSplineBases(e), 0u);
    const Built b = built(0, 0);
    const auto f = fit(b.X, b.S, y, n, b.cols, 1e12);
    for (int r = 0; r < n; ++r) EXPECT_NEAR(f[r], y[r], 1e-10 * 100.0) << "row " << r;
}

// ---- the constraint step on its own ----

struct Constrain : splinetest::Fixture {
    // Terms over given knots up to task 4 and the eigen step, as the construction leaves them.
    void prepare(const std::vector<TermSpec> &specs) {
        setTerms(specs);
        ASSERT_EQ(task(QVADD_TASK_KERNEL), 0u);
        allocEigen();
        e->eigenMethod = 2;
        ASSERT_EQ(qvaddSplineEigen(e), 0u);
        ASSERT_EQ(task(QVADD_TASK_POLY), 0u);
    }
};

TEST_F(Constrain, TooFewColumnsFailBeforeAnythingChanges) {
    struct Case {
        int d, m, k, n;
        uint32_t message;
        int32_t count;
    } cases[] = {{2, 2, 3, 50, QVADD_MSG_DIM_TOO_SMALL, 3},
                 {1, 2, 5, 2, QVADD_MSG_TOO_FEW_KNOTS, 2}};
    for (const Case &c : cases) {
        makeEngine(1);
        TermSpec good, bad;
        good.d = 1, good.m = 2, good.k = 4, good.knots = splinetest::randomKnots(12, 1, 3);
        bad.d = c.d, bad.m = c.m, bad.k = c.k, bad.knots = splinetest::randomKnots(c.n, c.d, 4);
        prepare({good, bad});
        const double *E0 = bases[0].radialPacked;
        ASSERT_NE(E0, nullptr);
        EXPECT_EQ(qvaddSplineConstrainPenalty(e), 1u);
        EXPECT_EQ(messages(), std::vector<uint32_t>{c.message});
        EXPECT_EQ(e->status, 4);
        // Nothing of the good term changed.
        EXPECT_EQ(bases[0].radialPacked, E0);
        EXPECT_EQ(bases[0].usedPenalty, nullptr);
        EXPECT_EQ(bases[0].constraintQR, nullptr);
        EXPECT_EQ(e->penaltyBlock, nullptr);
        destroy(inst);
        inst = nullptr;
    }
}

TEST_F(Constrain, PenaltiesBackToBackAndRadialMatrixReleased) {
    makeEngine(2);
    TermSpec a, none, b;
    a.d = 2, a.m = 2, a.k = 10, a.knots = splinetest::randomKnots(50, 2, 5);
    none.k = 0;
    b.d = 1, b.m = 2, b.k = 9, b.knots = splinetest::randomKnots(6, 1, 6); // full rank: 9 >= 6
    prepare({a, none, b});
    ASSERT_EQ(qvaddSplineConstrainPenalty(e), 0u);
    // G is 10 x 3; the penalty of order 7 has 28 values, and term 2's follows it.
    EXPECT_EQ(bases[0].nEigen, 10);
    EXPECT_EQ(bases[0].usedPenalty, e->penaltyBlock);
    EXPECT_EQ(bases[2].usedPenalty, e->penaltyBlock + 28);
    EXPECT_EQ(bases[2].constraintTau, bases[0].constraintTau + 3);
    for (int t : {0, 2}) EXPECT_EQ(bases[t].radialPacked, nullptr);
    EXPECT_EQ(bases[1].usedPenalty, nullptr);
    // U'T = Q R: R from our factors reproduces U'T.
    const int K = 10, M = 3, n = 50;
    std::vector<double> G(K * M, 0.0);
    for (int i = 0; i < K; ++i)
        for (int j = 0; j < M; ++j)
            for (int r = 0; r < n; ++r)
                G[j * K + i] += bases[0].eigenVectors[i * n + r] * bases[0].polyMatrix[r * M + j];
    int info = 0, lwork = 256;
    std::vector<double> A = G, tau(M), work(lwork);
    dgeqrf_(&K, &M, A.data(), &K, tau.data(), work.data(), &lwork, &info);
    for (int j = 0; j < M; ++j)
        for (int i = 0; i <= j; ++i)
            EXPECT_NEAR(std::fabs(bases[0].constraintQR[j * K + i]), std::fabs(A[j * K + i]),
                        1e-12 * std::fabs(A[0]));
}

// At full rank the free coefficients map to radial coefficients delta = B beta with B = U Q2
// (U all n eigenvectors of E, Q2 the trailing columns of Q from the factors of U'T, formed by
// LAPACK's dorgqr): B spans the null space of T' with orthonormal columns, and the penalty is
// delta' E delta = beta' (B'EB) beta, the thin-plate penalty of the whole span.
TEST_F(Constrain, FullRankPenaltyIsTheRadialPenaltyOverTheNullSpaceOfT) {
    makeEngine(1);
    TermSpec s;
    s.d = 1, s.m = 2, s.k = 8, s.knots = {0.1, 0.7, 1.3, 1.3000001, 2.2, 3.0};
    prepare({s});
    const int n = 6, M = 2;
    std::vector<double> E(n * n), T(n * M);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double r = std::fabs(s.knots[i] - s.knots[j]);
            E[j * n + i] = r * r * r / 12.0;
        }
        T[i] = 1.0, T[n + i] = s.knots[i];
    }
    ASSERT_EQ(qvaddSplineConstrainPenalty(e), 0u);
    ASSERT_EQ(bases[0].nEigen, n);
    int info = 0, lwork = 64, nn = n, mm = M;
    std::vector<double> tau(bases[0].constraintTau, bases[0].constraintTau + M), work(lwork);
    std::vector<double> Q(bases[0].constraintQR, bases[0].constraintQR + n * M);
    Q.resize(n * n, 0.0);
    dorgqr_(&nn, &nn, &mm, Q.data(), &nn, tau.data(), work.data(), &lwork, &info);
    ASSERT_EQ(info, 0);
    const double *U = bases[0].eigenVectors;
    std::vector<double> B(static_cast<size_t>(n) * (n - M), 0.0);
    for (int c = 0; c < n - M; ++c)
        for (int i = 0; i < n; ++i)
            for (int l = 0; l < n; ++l) B[c * n + i] += U[l * n + i] * Q[(M + c) * n + l];
    for (int c = 0; c < n - M; ++c) {
        for (int j = 0; j < M; ++j) {
            double v = 0.0;
            for (int i = 0; i < n; ++i) v += T[j * n + i] * B[c * n + i];
            EXPECT_NEAR(v, 0.0, 1e-14 * 4.0) << "T' column " << c;
        }
        for (int c2 = 0; c2 <= c; ++c2) {
            double v = 0.0;
            for (int i = 0; i < n; ++i) v += B[c * n + i] * B[c2 * n + i];
            EXPECT_NEAR(v, c == c2 ? 1.0 : 0.0, 1e-14) << c << " " << c2;
        }
    }
    const double *pen = bases[0].usedPenalty;
    for (int r = 0; r < n - M; ++r)
        for (int c = 0; c <= r; ++c) {
            double v = 0.0;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) v += B[r * n + i] * E[j * n + i] * B[c * n + j];
            EXPECT_NEAR(*pen++, v, 1e-13 * 2.25) << r << " " << c;
        }
}

// ---- design rows ----

TEST_F(Basis, RowsByFlagsKnotsAndOrder) {
    // One term of order 1 (no polynomial columns) and one full-rank term (K = n).
    const int n = 40;
    std::vector<std::vector<double>> x;
    std::vector<double> y, freq;
    std::vector<uint32_t> flags;
    const auto u = splinetest::randomKnots(n, 1, 11);
    for (int r = 0; r < n; ++r) {
        x.push_back({4.0 * u[r]});
        y.push_back(u[r]);
        flags.push_back(r == 3   ? QVROW_SPLINE_MISSING | QVROW_COVARIATE_MISSING
                        : r == 5 ? QVROW_RESPONSE_MISSING
                                 : 0u);
        freq.push_back(r % 4 == 0 ? 2.0 : 1.0);
    }
    std::vector<double> knots;
    for (int i = 0; i < 8; ++i) knots.push_back(x[2 * i][0]);
    makeEngine(3);
    TermSpec a, b;
    a.d = 1, a.m = 1, a.k = 5, a.knotMethod = 2, a.knotCount = 8, a.list = knots;
    b.d = 1, b.m = 2, b.k = 20, b.knotMethod = 2, b.knotCount = 8, b.list = knots;
    loadCase(x, y, {a, b}, flags, freq);
    ASSERT_EQ(qvaddBuildSplineBases(e), 0u);
    EXPECT_EQ(terms[0].basis->nNull, 1);
    EXPECT_EQ(terms[0].q, 4);
    EXPECT_EQ(terms[1].q, 7); // K = n = 8 knots
    const auto rows = storedRows();
    ASSERT_EQ(rows.size(), static_cast<size_t>(n));
    ASSERT_EQ(rows[0].size(), 1u + 4 + 7);
    for (double v : rows[3]) EXPECT_TRUE(qvIsMissing(v));
    // The row with another flag is stored in full but adds nothing to the sums; the sums
    // over the rows with flags 0 vanish after the centring.
    for (double v : rows[5]) EXPECT_FALSE(qvIsMissing(v));
    for (size_t j = 1; j < rows[0].size(); ++j) {
        double sum = 0.0, mag = 0.0;
        for (int r = 0; r < n; ++r)
            if (flags[r] == 0) sum += freq[r] * rows[r][j], mag += freq[r] * std::fabs(rows[r][j]);
        EXPECT_LE(std::fabs(sum), 1e-13 * mag) << "column " << j;
    }
    // Row 0 lies on knot 0: its radial value is 0, so before the centring the order-1
    // term's columns are z Q restricted to the free part of a vector whose first entry is 0.
    const QVADDSplineBasis *sb = terms[0].basis;
    std::vector<double> work(qvaddSplineRowWorkSize(&terms[0]));
    std::vector<double> qr(sb->constraintQR, sb->constraintQR + 5 * 1), out(4);
    int32_t start[1];
    const double mean = 0.0;
    qvaddSplineRowEval(&terms[0], x[0].data(), &mean, qr.data(), work.data(), start, out.data());
    EXPECT_EQ(work[0], 0.0);
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(rows[0][1 + j], out[j] - sb->reflector[1 + j], 1e-15);
}

TEST_F(Basis, RowsTheSameForOneThreeAndEightWorkers) {
    const int n = 101;
    std::vector<std::vector<double>> x;
    std::vector<double> y;
    const auto u = splinetest::randomKnots(n, 2, 21);
    for (int r = 0; r < n; ++r) x.push_back({u[2 * r], 3.0 * u[2 * r + 1]}), y.push_back(1.0);
    std::vector<double> knots;
    for (int i = 0; i < 30; ++i) knots.push_back(x[3 * i][0]), knots.push_back(x[3 * i][1]);
    std::vector<std::vector<std::vector<double>>> all;
    for (int w : {1, 3, 8}) {
        makeEngine(w);
        TermSpec s;
        s.d = 2, s.m = 2, s.k = 12, s.knotMethod = 2, s.knotCount = 60, s.list = knots;
        loadCase(x, y, {s});
        ASSERT_EQ(qvaddBuildSplineBases(e), 0u);
        all.push_back(storedRows());
        destroy(inst);
        inst = nullptr;
    }
    for (size_t v = 1; v < all.size(); ++v) {
        ASSERT_EQ(all[v].size(), all[0].size());
        for (size_t r = 0; r < all[0].size(); ++r)
            for (size_t j = 0; j < all[0][r].size(); ++j)
                EXPECT_NEAR(all[v][r][j], all[0][r][j], 1e-14 * (1.0 + std::fabs(all[0][r][j])));
    }
}

// The q columns of a one-covariate term at x from its basis in long double: the radial sum
// over the knots projected on the eigenvectors, the constraint's reflectors applied from the
// right, then the centred powers of x and the free radial columns; x and the mean in the
// data's units, the basis in its own (the data's times 2^coordExp).
std::vector<long double> radialSumRow(const QVADDTerm &t, long double xData, long double meanData) {
    const QVADDSplineBasis &b = *t.basis;
    const long double x = xData * qvaddCoordScale(&b), mean = meanData * qvaddCoordScale(&b);
    const int n = b.nKnots, K = b.nEigen, M = b.nNull, m = t.penaltyOrder;
    std::vector<long double> z(static_cast<size_t>(K), 0.0L);
    for (int i = 0; i < n; ++i) {
        const long double r = std::fabs(x - static_cast<long double>(b.knots[i]));
        const long double v = b.radialConst * std::pow(r, static_cast<long double>(2 * m - 1));
        for (int j = 0; j < K; ++j) z[j] += b.eigenVectors[static_cast<size_t>(j) * n + i] * v;
    }
    for (int i = 0; i < M; ++i) {
        const double *v = b.constraintQR + static_cast<size_t>(i) * K;
        long double s = z[i];
        for (int l = i + 1; l < K; ++l) s += z[l] * v[l];
        s *= b.constraintTau[i];
        z[i] -= s;
        for (int l = i + 1; l < K; ++l) z[l] -= s * v[l];
    }
    std::vector<long double> out;
    long double pw = 1.0L;
    for (int l = 1; l < M; ++l) out.push_back(pw *= x - mean);
    for (int j = M; j < K; ++j) out.push_back(z[j]);
    return out;
}

// One covariate: task 6 forms its rows by the look-up per interval. Against the radial sum
// in long double every column agrees within 1e-12 of its largest value over the data, for
// orders 1 to 4, kept dimensions 5 to 20, knots at the data's ends or inside them (rows
// beyond the knots), tied covariate values, units of 1e-9 and 1e9, and terms of 512 knots
// or more (whose tables take their values from the sorted knots' sweeps); and so do points
// between the data values and beyond the data's range (formed from the radial values).
TEST_F(Basis, OneCovariateRowsByLookUpMatchTheRadialSum) {
    struct Spec {
        int m, k, nk;
        bool ends, ties;
        double unit;
    };
    const Spec specs[] = {{1, 5, 20, true, false, 1.0},    {2, 10, 40, true, false, 1.0},
                          {2, 10, 40, false, true, 1.0},   {3, 12, 30, false, false, 1.0},
                          {2, 20, 60, true, true, 1e-9},   {2, 10, 40, false, false, 1e9},
                          {3, 8, 25, true, true, 1e9},     {2, 6, 10, false, false, 1e-9},
                          {4, 10, 30, true, false, 1.0},   {2, 10, 520, true, false, 1.0},
                          {3, 12, 560, false, false, 1e9}, {1, 8, 530, true, false, 1e-9}};
    int seed = 50;
    for (const Spec &sp : specs) {
        SCOPED_TRACE("m " + std::to_string(sp.m) + " k " + std::to_string(sp.k) + " unit " +
                     std::to_string(sp.unit) + (sp.ties ? " ties" : "") + (sp.ends ? " ends" : ""));
        const int n = std::max(300, 2 * sp.nk);
        const auto u = splinetest::randomKnots(n, 1, ++seed);
        std::vector<std::vector<double>> x;
        std::vector<double> y, distinct;
        for (int r = 0; r < n; ++r) {
            const double v = sp.ties ? std::round(60.0 * u[r]) / 20.0 - 1.0 : 3.0 * u[r] - 1.0;
            x.push_back({v * sp.unit});
            y.push_back(u[r]);
            distinct.push_back(x.back()[0]);
        }
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        const int nd = static_cast<int>(distinct.size()), skip = sp.ends ? 0 : 3;
        std::vector<double> knots;
        for (int i = 0; i < sp.nk; ++i)
            knots.push_back(
                distinct[skip + static_cast<size_t>(i) * (nd - 1 - 2 * skip) / (sp.nk - 1)]);
        makeEngine(2);
        TermSpec s;
        s.d = 1, s.m = sp.m, s.k = sp.k, s.knotMethod = 2, s.knotCount = sp.nk, s.list = knots;
        loadCase(x, y, {s});
        ASSERT_EQ(qvaddBuildSplineBases(e), 0u);
        const QVADDTerm &t = terms[0];
        const QVADDSplineBasis *b = t.basis;
        ASSERT_NE(b->lineTable, nullptr);
        const int q = b->nCols;
        const double mean = e->covMeans[0];
        // The largest value of every column over the data.
        std::vector<long double> scale(static_cast<size_t>(q), 0.0L);
        std::vector<std::vector<long double>> want;
        for (const auto &p : x) {
            want.push_back(radialSumRow(t, p[0], mean));
            for (int j = 0; j < q; ++j) scale[j] = std::max(scale[j], std::fabs(want.back()[j]));
        }
        const auto rows = storedRows();
        ASSERT_EQ(rows.size(), x.size());
        for (int r = 0; r < n; ++r)
            for (int j = 0; j < q; ++j)
                ASSERT_LE(std::fabs(rows[r][1 + j] + b->reflector[1 + j] - want[r][j]),
                          1e-12L * scale[j])
                    << "row " << r << " x " << x[r][0] << " column " << j;
        // Points between the data values, at the range's ends and beyond them.
        std::vector<double> pts;
        for (int i = 0; i + 1 < nd; ++i) pts.push_back(0.5 * distinct[i] + 0.5 * distinct[i + 1]);
        const double span = distinct[nd - 1] - distinct[0];
        for (double v : {distinct[0], distinct[nd - 1], distinct[0] - 0.25 * span,
                         distinct[nd - 1] + 0.1 * span})
            pts.push_back(v);
        const int P = static_cast<int>(pts.size());
        std::vector<double> qr(b->constraintQR,
                               b->constraintQR + static_cast<size_t>(b->nEigen) * b->nNull);
        std::vector<double> work(static_cast<size_t>(qvaddSplineBlockWorkSize(&t, P))),
            out(static_cast<size_t>(P) * q);
        // The block form takes the points and the mean in the basis's units.
        int32_t start[1];
        std::vector<double> at(pts);
        for (double &v : at) v *= qvaddCoordScale(b);
        const double meanAt = mean * qvaddCoordScale(b);
        qvaddSplineBlockEval(&t, P, at.data(), 1, &meanAt, qr.data(), work.data(), start,
                             out.data(), q);
        for (int r = 0; r < P; ++r) {
            const auto w = radialSumRow(t, pts[r], mean);
            for (int j = 0; j < q; ++j) {
                // Beyond the data the columns grow past their scale over the data.
                const long double sc = std::max(scale[j], std::fabs(w[j]));
                ASSERT_LE(std::fabs(out[static_cast<size_t>(r) * q + j] - w[j]), 1e-12L * sc)
                    << "point " << pts[r] << " column " << j;
            }
        }
        destroy(inst);
        inst = nullptr;
    }
}

// ---- the construction ----

TEST_F(Basis, SizesOfAThreeTermModel) {
    const int n = 60;
    std::vector<std::vector<double>> x;
    std::vector<double> y;
    const auto u = splinetest::randomKnots(n, 2, 31);
    for (int r = 0; r < n; ++r) x.push_back({u[2 * r], u[2 * r + 1]}), y.push_back(0.0);
    std::vector<double> k2, k1;
    for (int i = 0; i < 20; ++i)
        k2.push_back(x[i][0]), k2.push_back(x[i][1]), k1.push_back(x[i][0]);
    makeEngine(2);
    TermSpec a, none, b;
    a.d = 2, a.m = 2, a.k = 10, a.knotMethod = 2, a.knotCount = 40, a.list = k2;
    none.k = 0;
    b.d = 1, b.m = 3, b.k = 30, b.knotMethod = 2, b.knotCount = 20, b.list = k1;
    loadCase(x, y, {a, none, b});
    const double basis0 = e->timeBasis, passes0 = e->timePasses;
    ASSERT_EQ(qvaddBuildSplineBases(e), 0u);
    EXPECT_EQ(terms[0].q, 9);
    EXPECT_EQ(terms[1].q, 0);
    EXPECT_EQ(terms[2].q, 19);
    EXPECT_EQ(e->nCols, 3 + 9 + 19);
    EXPECT_EQ(e->nColsPlus1, 32);
    EXPECT_EQ(e->packedCols, 31 * 32 / 2);
    EXPECT_EQ(e->packedColsAug, 32 * 33 / 2);
    EXPECT_GT(e->timeBasis, basis0);
    EXPECT_GT(e->timePasses, passes0);
    // The term without a basis keeps a zero record.
    const QVADDSplineBasis zero{};
    EXPECT_EQ(std::memcmp(terms[1].basis, &zero, sizeof zero), 0);
}

TEST_F(Basis, NoTermsRunNoTask) {
    makeEngine(1);
    e->termCount = 0;
    e->terms = nullptr;
    EXPECT_EQ(qvaddBuildSplineBases(e), 0u);
    EXPECT_EQ(e->basisBlock, nullptr);
}

TEST_F(Basis, TwoRunsGiveTheSameRowsAndFreeTheOldRecords) {
    const int n = 30;
    std::vector<std::vector<double>> x;
    std::vector<double> y;
    const auto u = splinetest::randomKnots(n, 1, 41);
    for (int r = 0; r < n; ++r) x.push_back({u[r]}), y.push_back(0.0);
    std::vector<double> knots(u.begin(), u.begin() + 12);
    makeEngine(2);
    e->eigenMethod = 2; // the Krylov route starts from a random vector: signs may differ
    TermSpec s;
    s.d = 1, s.m = 2, s.k = 6, s.knotMethod = 2, s.knotCount = 12, s.list = knots;
    loadCase(x, y, {s});
    ASSERT_EQ(qvaddBuildSplineBases(e), 0u);
    const auto first = storedRows();
    QVRowStore *store0 = e->workers[0].designStore;
    const QVADDSplineBasis *oldBlock = e->basisBlock;
    int32_t len = 0;
    ASSERT_NE(qvaddTermLabel(e, &terms[0], &len), nullptr);
    const int64_t pools = qvHostLive(host, QVHostResource::Pool);
    ASSERT_EQ(qvaddBuildSplineBases(e), 0u);
    EXPECT_EQ(storedRows(), first);
    // The same stores are emptied and filled again, and new records replace the old ones.
    EXPECT_EQ(e->workers[0].designStore, store0);
    EXPECT_NE(e->basisBlock, oldBlock);
    EXPECT_EQ(terms[0].basis, e->basisBlock);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Pool), pools);
}

TEST_F(Basis, ResourceFailuresGiveTwo) {
    const int n = 30;
    std::vector<std::vector<double>> x;
    std::vector<double> y;
    const auto u = splinetest::randomKnots(n, 1, 51);
    for (int r = 0; r < n; ++r) x.push_back({u[r]}), y.push_back(0.0);
    std::vector<double> knots(u.begin(), u.begin() + 12);
    int failures = 0;
    for (int64_t at = 1; at < 400; ++at) {
        makeEngine(2);
        e->eigenMethod = 4; // no fall-back route to recover a failed workspace
        TermSpec s;
        s.d = 1, s.m = 2, s.k = 6, s.knotMethod = 2, s.knotCount = 12, s.list = knots;
        loadCase(x, y, {s});
        const int64_t before = qvHostFailures(host);
        qvHostFailAtAny(host, at);
        const QVStatus st = qvaddBuildSplineBases(e);
        qvHostFailAtAny(host, 0);
        destroy(inst);
        inst = nullptr;
        if (qvHostFailures(host) == before) {
            EXPECT_EQ(st, 0u);
            break;
        }
        ++failures;
        EXPECT_EQ(st, 2u) << "failure at call " << at;
    }
    EXPECT_GT(failures, 5);
}
} // namespace

// ---- radial matrices one term at a time ----

namespace {

// Everything the construction leaves that a later step or the host can see: status, messages,
// the engine's sizes, every term's marks, counts and arrays, the stored rows and the next
// draw of the random stream, as doubles to be compared bit for bit.
struct Construction {
    QVStatus status = 0;
    std::vector<uint32_t> messages;
    std::vector<double> values;
    bool operator==(const Construction &o) const {
        return status == o.status && messages == o.messages && values.size() == o.values.size() &&
               std::memcmp(values.data(), o.values.data(), 8 * values.size()) == 0;
    }
};

struct OneTerm : Basis {
    // 90 rows of (x1, x2); the terms over listed knots of the first rows: a full-rank 1-D
    // term, a reduced 1-D term, one without a basis, a reduced 2-D term and a reduced 2-D term
    // of order 3 with fewer knots.
    void load() {
        const int n = 90;
        const auto u = splinetest::randomKnots(n, 2, 81);
        std::vector<std::vector<double>> x;
        std::vector<double> y;
        for (int r = 0; r < n; ++r) {
            x.push_back({u[2 * r], 2.0 * u[2 * r + 1]});
            y.push_back(std::sin(6.0 * u[2 * r]) + u[2 * r + 1]);
        }
        auto listed = [&](int d, int m, int k, int count, int from) {
            TermSpec s;
            s.d = d, s.m = m, s.k = k, s.knotMethod = 2, s.knotCount = count * d;
            for (int i = 0; i < count; ++i)
                for (int j = 0; j < d; ++j) s.list.push_back(x[from + i][j]);
            return s;
        };
        TermSpec none;
        none.k = 0;
        loadCase(x, y,
                 {listed(1, 2, 20, 12, 0), listed(1, 2, 8, 40, 5), none, listed(2, 2, 12, 60, 10),
                  listed(2, 3, 10, 30, 40)});
    }

    Construction build(bool allAtOnce, uint32_t method, const QVADDEigenFaults &faults,
                       int64_t failAt) {
        Construction r;
        const int64_t live = qvHostLiveTotal(host);
        makeEngine(2);
        if (HasFatalFailure()) return r;
        load();
        e->eigenMethod = method;
        qvaddSetEigenFaults(faults);
        qvaddRadialAllAtOnce(allAtOnce);
        if (failAt > 0) qvHostFailAtAny(host, failAt);
        r.status = qvaddBuildSplineBases(e);
        qvHostFailAtAny(host, 0);
        qvaddRadialAllAtOnce(false);
        qvaddSetEigenFaults({});
        r.messages = messages();
        auto put = [&](const double *p, int64_t count) {
            r.values.push_back(p ? static_cast<double>(count) : -1.0);
            if (p) r.values.insert(r.values.end(), p, p + count);
        };
        for (double v : {double(e->nCols), double(e->nColsPlus1), double(e->packedCols)})
            r.values.push_back(v);
        for (const QVADDTerm &t : terms) {
            const QVADDSplineBasis *b = t.basis;
            r.values.push_back(t.eigenStatus);
            r.values.push_back(t.q);
            if (!b) continue;
            const int64_t n = b->nKnots, kk = b->nEigen, M = b->nNull,
                          k = std::min<int64_t>(qvaddTermDim(&t), n);
            for (double v : {double(n), double(kk), double(b->nCols), double(M)})
                r.values.push_back(v);
            // All at once, a failed eigen step leaves the matrices to the work pool.
            if (!allAtOnce || r.status == 0) {
                EXPECT_EQ(b->radialPacked, nullptr) << "no radial matrix is left";
            }
            if (t.basisDim == 0) continue;
            put(b->eigenValues, k);
            put(b->eigenVectors, k * n);
            put(b->constraintQR, kk * M);
            put(b->constraintTau, M);
            put(b->usedPenalty, (kk - M) * (kk - M + 1) / 2);
            put(b->reflector, b->nCols + 2);
        }
        for (const auto &row : storedRows())
            r.values.insert(r.values.end(), row.begin(), row.end());
        double next = 0.0;
        qvnrstream &s = e->stream;
        s.n = 1;
        s.out = &next;
        EXPECT_EQ(s.variates.uniformvec(&s), 0);
        r.values.push_back(next);
        destroy(inst);
        inst = nullptr;
        EXPECT_EQ(qvHostLiveTotal(host), live) << "nothing is left after the instance";
        return r;
    }
};

// Made one term at a time, each just before the eigen route that reads it, the radial
// matrices give the construction of all at once bit for bit: the same eigenpairs, marks,
// constraints, penalties, stored rows, messages and status, and the same draws of the random
// stream (the Lanczos start vectors), for every eigen method with the fall-backs that injected
// failures call for.
TEST_F(OneTerm, SameBasesAsAllAtOnce) {
    const uint64_t T1 = 2, T3 = 8, T4 = 16;
    const struct Case {
        uint32_t method;
        QVADDEigenFaults faults;
    } cases[] = {
        {0, {}},
        {1, {}},
        {2, {}},
        {3, {}},
        {4, {}},
        // Lanczos fails: the dense route after the Lanczos route's later terms; then zeigen2.
        {1, {T1, 0, 0, 0}},
        {1, {T1 | T4, 0, T1, 0}},
        {0, {0, T3, T3, 0}}, // Lanczos alone: term 3 fails
        // Every route fails term 3 (the last Lanczos term is still decomposed), or term 1.
        {1, {T3, 0, T3, T3}},
        {1, {T1, 0, T1 | T4, T1}},
        {2, {0, 0, T3, 0}},
        {3, {0, 0, 0, T1}},
        {4, {T3, 0, 0, 0}},
        {4, {0, 0, 1, 0}},
    };
    int differentStatus = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "method " << c.method << " faults " << c.faults.zeroBeta << " "
                     << c.faults.tridiagonal << " " << c.faults.dense << " " << c.faults.zeigen);
        const Construction all = build(true, c.method, c.faults, 0);
        const Construction one = build(false, c.method, c.faults, 0);
        EXPECT_EQ(one.status, all.status);
        EXPECT_EQ(one.messages, all.messages);
        EXPECT_TRUE(one == all);
        differentStatus += all.status != 0;
    }
    EXPECT_EQ(differentStatus, 7) << "the failing cases fail";
}

// A failing allocation or host object anywhere in the construction gives, one term at a time,
// the outcomes (status and messages) of the construction of all at once, and leaves nothing
// behind; under the fall-backs of method 1 some failures end in a basis.
TEST_F(OneTerm, FailuresGiveTheOutcomesOfAllAtOnce) {
    for (uint32_t method : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << "method " << method);
        std::set<std::pair<QVStatus, std::vector<uint32_t>>> outcomes[2];
        for (int way = 0; way < 2; ++way) {
            int failures = 0;
            for (int64_t at = 1; at < 2000; ++at) {
                const int64_t before = qvHostFailures(host);
                const Construction b = build(way == 0, method, {}, at);
                if (HasFatalFailure()) return;
                if (qvHostFailures(host) == before) break;
                ++failures;
                outcomes[way].insert({b.status, b.messages});
            }
            EXPECT_GT(failures, 20);
        }
        EXPECT_EQ(outcomes[1], outcomes[0]);
        // The first term's k is above its knots: its note comes before the failure's.
        EXPECT_TRUE(outcomes[0].count(
            {QVADD_STATUS_RESOURCE, {QVADD_MSG_DIM_ABOVE_KNOTS, QVADD_MSG_NO_MEMORY}}));
    }
}

} // namespace

} // namespace test_basis
