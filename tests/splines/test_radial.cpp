// The packed radial matrix of task 3 against a long-double evaluation, its independence of
// the worker count, the wide kernel against the generic one, the index mapping, and the
// small cases (one knot, coinciding knots, tiny distances, more workers than entries); the
// product E q of a term of one covariate from its sorted knots against the long-double sum
// and the packed matrix's product.
#include <bit>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "qvmat_packed.h"
#include "spline_fixture.h"

namespace test_radial {

namespace {

using splinetest::TermSpec;

struct Radial : splinetest::Fixture {};

// eta over the squared distance, in long double from the closed form c r^(2m-d) (log r).
long double directEntry(long double r2, long double c, int m, int d) {
    if (r2 == 0.0L) return 0.0L;
    const long double r = std::sqrt(r2);
    long double v = c * std::pow(r, static_cast<long double>(2 * m - d));
    if (d % 2 == 0 && r2 > 1.491668147e-154L) v *= std::log(r);
    return v;
}

// A term of d covariates and order m over n knots with K kept eigenvectors (n x K, column
// after column) and the constraint's reflectors (K x M and M), without an engine.
void viewTerm(int d, int m, int n, int K, std::vector<double> &knots, std::vector<double> &vectors,
              std::vector<double> &qr, std::vector<double> &tau, QVADDTerm *t,
              QVADDSplineBasis *b) {
    t->nCovariates = d;
    t->penaltyOrder = m;
    t->basisDim = K;
    t->defaultDim = K;
    t->basis = b;
    qvaddRadialConstant(m, d, &b->radialConst);
    b->nKnots = n;
    b->knots = knots.data();
    b->nNull = static_cast<int32_t>(qvaddNullSpaceSize(m, d));
    b->nEigen = K;
    b->nCols = K - 1;
    b->eigenVectors = vectors.data();
    b->constraintQR = qr.data();
    b->constraintTau = tau.data();
}

// A term of d covariates over n random knots (coordinates from u) and K random eigenvectors
// (u - 0.5), identity reflectors.
struct RandomTerm {
    QVADDSplineBasis b{};
    QVADDTerm t{};
    std::vector<double> knots, vectors, qr, tau;
    RandomTerm(int d, int m, int n, int K, std::mt19937_64 &g,
               std::uniform_real_distribution<double> &u)
        : knots(static_cast<size_t>(n) * d), vectors(static_cast<size_t>(n) * K),
          qr(static_cast<size_t>(K) * qvaddNullSpaceSize(m, d), 0.0),
          tau(static_cast<size_t>(qvaddNullSpaceSize(m, d)), 0.0) {
        for (double &v : knots) v = u(g);
        for (double &v : vectors) v = u(g) - 0.5;
        viewTerm(d, m, n, K, knots, vectors, qr, tau, &t, &b);
    }
};

TEST(PackedPair, ExactNearTheEndAndForLargeIndices) {
    const int64_t n = 70000;
    const uint64_t N = static_cast<uint64_t>(n) * (n + 1) / 2;
    auto check = [](uint64_t k) {
        int64_t i = -1, j = -1;
        qvaddPackedPair(k, &i, &j);
        ASSERT_GE(j, 0);
        ASSERT_LE(j, i);
        EXPECT_EQ(static_cast<uint64_t>(i) * (i + 1) / 2 + static_cast<uint64_t>(j), k) << k;
    };
    for (uint64_t k = N - 3 * n; k < N; ++k) check(k);
    for (uint64_t k = 0; k < 5000; ++k) check(k);
    // Row starts and ends near 2^53.
    for (uint64_t i = (1ull << 26) * 134 - 5; i < (1ull << 26) * 134 + 5; ++i) {
        const uint64_t start = i * (i + 1) / 2;
        check(start);
        check(start - 1);
        check(start + i);
    }
}

TEST_F(Radial, EntriesAgainstLongDoubleForEveryDimensionAndOrder) {
    makeEngine(3);
    for (int d = 1; d <= 4; ++d)
        for (int m = 1; m <= 4; ++m) {
            if (2 * m <= d) continue;
            TermSpec s;
            s.d = d;
            s.m = m;
            s.k = 3;
            s.knots = splinetest::randomKnots(40, d, 100 + 10 * d + m);
            for (double &v : s.knots) v *= 3.0; // distances on both sides of 1
            setTerms({s});
            ASSERT_EQ(task(QVADD_TASK_KERNEL), 0u);
            const auto E = radial(0);
            const double c = bases[0].radialConst;
            for (int i = 0; i < 40; ++i)
                for (int j = 0; j <= i; ++j) {
                    const double *xi = &s.knots[i * d], *xj = &s.knots[j * d];
                    long double r2 = 0;
                    for (int l = 0; l < d; ++l)
                        r2 += (long double)(xi[l] - xj[l]) * (xi[l] - xj[l]);
                    const long double want = directEntry(r2, c, m, d);
                    // Rounding of r^2 (d terms) is amplified by the power and, near r = 1, by
                    // the logarithm: the bound scales with c r^(2m-d) (1 + |log r|).
                    const long double scale = std::fabs(c * std::pow(std::sqrt(r2), 2.0L * m - d)) *
                                              (1 + std::fabs(std::log(std::sqrt(r2) + 1e-300L)));
                    EXPECT_LE(std::fabs(E[i * (i + 1) / 2 + j] - want), 16 * 2.2e-16L * scale)
                        << "d " << d << " m " << m << " (" << i << "," << j << ")";
                }
        }
}

// A design row's radial values (task 6) at a point: against the long-double closed form,
// and at a knot, for odd d, the same bits as that knot's row of the packed matrix (task 3);
// for even d (the rows take a logarithm of their own) within the closed form's bound of it.
// One covariate takes its own loop.
TEST_F(Radial, DesignRowValuesMatchTheMatrixAndTheClosedForm) {
    makeEngine(2);
    for (int d = 1; d <= 3; ++d)
        for (int m = 1; m <= 4; ++m) {
            if (2 * m <= d) continue;
            const int n = 37;
            TermSpec s;
            s.d = d;
            s.m = m;
            s.k = 3;
            s.knots = splinetest::randomKnots(n, d, 300 + 10 * d + m);
            for (double &v : s.knots) v = 4.0 * v - 1.0; // distances on both sides of 1
            setTerms({s});
            ASSERT_EQ(task(QVADD_TASK_KERNEL), 0u);
            const auto E = radial(0);
            const double c = bases[0].radialConst;
            // A full-rank view of the same knots: the identity for its n eigenvectors (the
            // projection copies the radial values) and identity reflectors.
            QVADDSplineBasis b{};
            QVADDTerm t{};
            const int M = static_cast<int>(qvaddNullSpaceSize(m, d));
            std::vector<double> knots = s.knots, qr(static_cast<size_t>(n * M), 0.0),
                                tau(static_cast<size_t>(M), 0.0),
                                eye(static_cast<size_t>(n) * n, 0.0);
            for (int i = 0; i < n; ++i) eye[static_cast<size_t>(i) * n + i] = 1.0;
            t.nCovariates = d;
            t.penaltyOrder = m;
            t.basisDim = n;
            t.basis = &b;
            b.radialConst = c;
            b.nKnots = n;
            b.knots = knots.data();
            b.nNull = M;
            b.nCols = n - 1;
            b.nEigen = n;
            b.eigenVectors = eye.data();
            b.constraintQR = qr.data();
            b.constraintTau = tau.data();
            std::vector<double> work(static_cast<size_t>(qvaddSplineRowWorkSize(&t))),
                out(static_cast<size_t>(n)), means(static_cast<size_t>(d), 0.0);
            std::vector<int32_t> start(static_cast<size_t>(d));
            for (int j = 0; j < n; ++j) {
                qvaddSplineRowEval(&t, &knots[j * d], means.data(), qr.data(), work.data(),
                                   start.data(), out.data());
                for (int i = 0; i < n; ++i) {
                    const double e = i >= j ? E[i * (i + 1) / 2 + j] : E[j * (j + 1) / 2 + i];
                    if (d % 2 == 1) {
                        ASSERT_EQ(work[i], e)
                            << "d " << d << " m " << m << " (" << i << "," << j << ")";
                        continue;
                    }
                    // Even d: the rows' own logarithm (within about 1.5 ulp) and squared
                    // distance (one fused multiply-add) against E's correctly rounded one, in
                    // the bound of the closed form below.
                    long double r2 = 0;
                    for (int l = 0; l < d; ++l)
                        r2 += (long double)(knots[j * d + l] - knots[i * d + l]) *
                              (knots[j * d + l] - knots[i * d + l]);
                    const long double scale = std::fabs(c * std::pow(std::sqrt(r2), 2.0L * m - d)) *
                                              (1 + std::fabs(std::log(std::sqrt(r2) + 1e-300L)));
                    ASSERT_LE(std::fabs((long double)work[i] - e), 16 * 2.2e-16L * scale)
                        << "d " << d << " m " << m << " (" << i << "," << j << ")";
                }
            }
            // Points between and outside the knots.
            for (double u : {-3.5, -1.0 + 1e-9, 0.123456789, 2.75, 40.0}) {
                std::vector<double> x(static_cast<size_t>(d));
                for (int l = 0; l < d; ++l) x[l] = u + 0.37 * l;
                qvaddSplineRowEval(&t, x.data(), means.data(), qr.data(), work.data(), start.data(),
                                   out.data());
                for (int i = 0; i < n; ++i) {
                    long double r2 = 0;
                    for (int l = 0; l < d; ++l)
                        r2 += (long double)(x[l] - knots[i * d + l]) * (x[l] - knots[i * d + l]);
                    const long double want = directEntry(r2, c, m, d);
                    const long double scale = std::fabs(c * std::pow(std::sqrt(r2), 2.0L * m - d)) *
                                              (1 + std::fabs(std::log(std::sqrt(r2) + 1e-300L)));
                    EXPECT_LE(std::fabs(work[i] - want), 16 * 2.2e-16L * scale)
                        << "d " << d << " m " << m << " u " << u << " knot " << i;
                }
            }
        }
}

// Task 6 forms its rows in blocks: every point's columns equal the one-point form to the bit,
// for one to three covariates, knot counts around the pieces of 64 and the 8-knot lanes,
// kept dimensions around the projection's tiles, blocks of 1 to 32 points, full rank too.
TEST(DesignRowBlocks, EqualTheOnePointFormBitForBit) {
    std::mt19937_64 g(4406);
    std::uniform_real_distribution<double> u(-1.0, 2.0);
    const auto fill = [&](std::vector<double> &v, size_t n) {
        v.resize(n);
        for (double &x : v) x = u(g);
    };
    for (int d = 1; d <= 3; ++d)
        for (int n : {12, 37, 64, 130, 2000}) {
            for (int K : {3, 4, 9, 10, 30, n}) {
                if (K > n) continue;
                const int m = 2;
                const int M = static_cast<int>(qvaddNullSpaceSize(m, d));
                if (K <= M) continue;
                QVADDSplineBasis b{};
                QVADDTerm t{};
                std::vector<double> knots, vectors, qr, tau(static_cast<size_t>(M), 1.3);
                fill(knots, static_cast<size_t>(n) * d);
                fill(vectors, static_cast<size_t>(n) * K);
                fill(qr, static_cast<size_t>(K) * M);
                viewTerm(d, m, n, K, knots, vectors, qr, tau, &t, &b);
                const int q = K - 1;
                for (int rows : {1, 5, 32}) {
                    std::vector<double> pts, means(static_cast<size_t>(d), 0.25);
                    fill(pts, static_cast<size_t>(rows) * d);
                    std::vector<double> qrCopy = qr;
                    std::vector<double> work(
                        static_cast<size_t>(qvaddSplineBlockWorkSize(&t, rows)));
                    std::vector<int32_t> start(static_cast<size_t>(d));
                    const int ldo = q + 2;
                    std::vector<double> blockOut(static_cast<size_t>(rows) * ldo, -7.0);
                    qvaddSplineBlockEval(&t, rows, pts.data(), d, means.data(), qrCopy.data(),
                                         work.data(), start.data(), blockOut.data(), ldo);
                    std::vector<double> rowWork(static_cast<size_t>(qvaddSplineRowWorkSize(&t)));
                    std::vector<double> one(static_cast<size_t>(q));
                    for (int r = 0; r < rows; ++r) {
                        qvaddSplineRowEval(&t, &pts[r * d], means.data(), qrCopy.data(),
                                           rowWork.data(), start.data(), one.data());
                        for (int j = 0; j < q; ++j)
                            ASSERT_EQ(blockOut[r * ldo + j], one[j])
                                << "d " << d << " n " << n << " K " << K << " rows " << rows
                                << " point " << r << " column " << j;
                        // Nothing is written past a point's columns.
                        ASSERT_EQ(blockOut[r * ldo + q], -7.0);
                        ASSERT_EQ(blockOut[r * ldo + q + 1], -7.0);
                    }
                }
            }
        }
}

// The design rows of two to four covariates against a long-double evaluation of the radial
// values (c r^(2m-d), times log r for even d) and of their projection on the eigenvectors
// (random; identity reflectors, so that the radial columns are the projections themselves):
// within 1e-12 of each column's scale (its largest magnitude over the points), for points
// among, between and outside the knots, knot counts around the pieces and the lanes, kept
// dimensions around the tiles; the portable form gives the same bits.
TEST(DesignRowBlocks, SeveralCovariatesAgainstLongDouble) {
    struct Case {
        int d, m, n, K;
    };
    const Case cases[] = {{2, 2, 2000, 30}, {2, 2, 130, 10}, {2, 3, 37, 11}, {2, 2, 7, 4},
                          {3, 2, 500, 30},  {3, 3, 64, 13},  {4, 3, 131, 17}};
    std::mt19937_64 g(9917);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (const Case &cs : cases) {
        const int d = cs.d, m = cs.m, n = cs.n, K = cs.K;
        const int M = static_cast<int>(qvaddNullSpaceSize(m, d));
        RandomTerm rt(d, m, n, K, g, u);
        const QVADDSplineBasis &b = rt.b;
        QVADDTerm &t = rt.t;
        const std::vector<double> &knots = rt.knots, &vectors = rt.vectors;
        std::vector<double> &qr = rt.qr;
        // 32 points: 4 knots, the rest spread over [-0.5, 1.5]^d.
        const int rows = 32;
        std::vector<double> pts(static_cast<size_t>(rows) * d), means(static_cast<size_t>(d), 0.5);
        for (int r = 0; r < rows; ++r)
            for (int l = 0; l < d; ++l)
                pts[r * d + l] = r < 4 ? knots[(r * 5 % n) * d + l] : 2.0 * u(g) - 0.5;
        const int q = K - 1;
        std::vector<double> out(static_cast<size_t>(rows) * q);
        std::vector<double> work(static_cast<size_t>(qvaddSplineBlockWorkSize(&t, rows)));
        std::vector<int32_t> start(static_cast<size_t>(d));
        qvaddSplineBlockEval(&t, rows, pts.data(), d, means.data(), qr.data(), work.data(),
                             start.data(), out.data(), q);
        std::vector<long double> want(static_cast<size_t>(rows) * K, 0.0L);
        std::vector<long double> top(static_cast<size_t>(K), 0.0L);
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < n; ++i) {
                long double r2 = 0;
                for (int l = 0; l < d; ++l) {
                    const long double df = (long double)pts[r * d + l] - knots[i * d + l];
                    r2 += df * df;
                }
                const long double e = directEntry(r2, b.radialConst, m, d);
                for (int j = 0; j < K; ++j) want[r * K + j] += e * vectors[j * n + i];
            }
        for (int r = 0; r < rows; ++r)
            for (int j = M; j < K; ++j) top[j] = std::max(top[j], std::fabs(want[r * K + j]));
        for (int r = 0; r < rows; ++r)
            for (int j = M; j < K; ++j)
                ASSERT_LE(std::fabs(out[r * q + (j - 1)] - want[r * K + j]), 1e-12L * top[j])
                    << "d " << d << " m " << m << " n " << n << " K " << K << " point " << r
                    << " column " << j;
        // The portable form of each step gives the same bits.
        std::vector<double> evW(static_cast<size_t>(rows) * n), evP(evW.size());
        qvaddRadialRows(&t, rows, pts.data(), d, 0, n, evW.data(), n);
        qvaddRadialRows(&t, rows, pts.data(), d, 0, n, evP.data(), n, true);
        ASSERT_EQ(std::memcmp(evW.data(), evP.data(), sizeof(double) * evW.size()), 0) << d;
        const int n4 = n & ~3;
        std::vector<double> accW(static_cast<size_t>(rows) * K * 4, 0.0), accP = accW;
        std::vector<double> zW(static_cast<size_t>(rows) * K), zP(zW.size());
        qvaddRadialProjectAcc(n4, K, vectors.data(), n, evW.data(), n, rows, accW.data());
        qvaddRadialProjectAcc(n4, K, vectors.data(), n, evW.data(), n, rows, accP.data(), true);
        qvaddRadialProjectEnd(n - n4, K, vectors.data() + n4, n, evW.data() + n4, n, rows,
                              accW.data(), zW.data(), K);
        qvaddRadialProjectEnd(n - n4, K, vectors.data() + n4, n, evW.data() + n4, n, rows,
                              accP.data(), zP.data(), K, true);
        ASSERT_EQ(std::memcmp(zW.data(), zP.data(), sizeof(double) * zW.size()), 0) << d;
        // The same projections as the block form (its pieces of the knots included).
        for (int r = 0; r < rows; ++r)
            for (int j = M; j < K; ++j)
                ASSERT_EQ(zW[r * K + j], out[r * q + (j - 1)]) << d << " " << r << " " << j;
    }
}

// A piece of two covariates' knots in one call (two points a vector where the processor has
// AVX-512F): the same lane sums as the two steps and as the portable form, bit for bit, for
// odd and even point counts around the tiles, kept dimensions around them, both powers of r
// and points on knots; the lanes' sums within 1e-12 of each column's scale of the long-double
// projection.
TEST(DesignRowBlocks, PiecesOfTwoCovariatesEqualTheTwoSteps) {
    struct Case {
        int m, n, K, rows;
    };
    const Case cases[] = {{2, 128, 30, 32}, {2, 128, 4, 9}, {2, 12, 11, 3},  {3, 4, 7, 2},
                          {3, 36, 13, 17},  {2, 64, 10, 1}, {3, 128, 30, 8}, {2, 20, 9, 7}};
    std::mt19937_64 g(5150);
    std::uniform_real_distribution<double> u(-0.5, 1.5);
    for (const Case &cs : cases) {
        const int d = 2, m = cs.m, n = cs.n, K = cs.K, rows = cs.rows;
        RandomTerm rt(d, m, n, K, g, u);
        const std::vector<double> &knots = rt.knots, &vectors = rt.vectors;
        std::vector<double> pts(static_cast<size_t>(rows) * d);
        for (int r = 0; r < rows; ++r)
            for (int l = 0; l < d; ++l) pts[r * d + l] = r % 3 == 0 ? knots[r * d % n + l] : u(g);
        const size_t na = static_cast<size_t>(rows) * K * 4;
        std::vector<double> one(na, 0.0), port(na, 0.0), two(na, 0.0);
        std::vector<double> ev(static_cast<size_t>(rows) * n);
        qvaddRadialPieceAcc(&rt.t, rows, pts.data(), d, 0, n, vectors.data(), n, ev.data(),
                            one.data());
        qvaddRadialPieceAcc(&rt.t, rows, pts.data(), d, 0, n, vectors.data(), n, ev.data(),
                            port.data(), true);
        qvaddRadialRows(&rt.t, rows, pts.data(), d, 0, n, ev.data(), n);
        qvaddRadialProjectAcc(n, K, vectors.data(), n, ev.data(), n, rows, two.data());
        ASSERT_EQ(std::memcmp(one.data(), port.data(), sizeof(double) * na), 0) << m << " " << n;
        ASSERT_EQ(std::memcmp(one.data(), two.data(), sizeof(double) * na), 0) << m << " " << n;
        std::vector<long double> want(static_cast<size_t>(rows) * K, 0.0L), top(K, 0.0L);
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < n; ++i) {
                const long double dx = (long double)pts[r * d] - knots[i * d],
                                  dy = (long double)pts[r * d + 1] - knots[i * d + 1];
                const long double e = directEntry(dx * dx + dy * dy, rt.b.radialConst, m, d);
                for (int j = 0; j < K; ++j) want[r * K + j] += e * vectors[j * n + i];
            }
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < K; ++j) top[j] = std::max(top[j], std::fabs(want[r * K + j]));
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < K; ++j) {
                const double *q = &one[(static_cast<size_t>(r) * K + j) * 4];
                const long double got = (long double)q[0] + q[1] + q[2] + q[3];
                ASSERT_LE(std::fabs(got - want[r * K + j]), 1e-12L * top[j])
                    << "m " << m << " n " << n << " K " << K << " point " << r << " column " << j;
            }
    }
}

// The rows' logarithm against the long-double one: within 2.5 ulps from the least normal
// double to the largest, near 1 and at the ends of its reduction's range, on both forms.
TEST(DesignRowBlocks, LogarithmWithinTwoAndAHalfUlps) {
    std::vector<double> x = {0x1p-1022,
                             0x1.0000000000001p-1022,
                             1e-300,
                             1e-154,
                             1e-20,
                             0.5,
                             0.70703125,
                             0x1.6a00000000000p-1,
                             0x1.69fffffffffffp-1,
                             1.0,
                             0x1.0000000000001p0,
                             0x1.fffffffffffffp-1,
                             1.4140625,
                             2.0,
                             3.0,
                             1e10,
                             1e300,
                             0x1.fffffffffffffp1023};
    std::mt19937_64 g(77);
    std::uniform_real_distribution<double> u(-1.0, 1.0), e(-1000.0, 1000.0);
    for (int i = 0; i < 4000; ++i) x.push_back(1.0 + u(g) * std::pow(2.0, -40.0 * (i % 2)) * 0.4);
    for (int i = 0; i < 4000; ++i) x.push_back(std::pow(2.0, e(g)));
    std::vector<double> y(x.size()), yp(x.size());
    qvaddRadialLogBlock(x.data(), static_cast<int32_t>(x.size()), y.data());
    qvaddRadialLogBlock(x.data(), static_cast<int32_t>(x.size()), yp.data(), true);
    for (size_t i = 0; i < x.size(); ++i) {
        const long double w = std::log((long double)x[i]);
        const double ulp = w == 0.0L ? 0.0 : std::ldexp(1.0, std::ilogb((double)w) - 52);
        EXPECT_LE(std::fabs((long double)y[i] - w), 2.5L * ulp) << std::hexfloat << x[i];
        ASSERT_EQ(std::memcmp(&y[i], &yp[i], sizeof(double)), 0) << std::hexfloat << x[i];
    }
}

TEST_F(Radial, SameBitsForOneThreeAndEightWorkers) {
    std::vector<std::vector<double>> results;
    for (int w : {1, 3, 8}) {
        makeEngine(w);
        TermSpec a, b, none;
        a.d = 2, a.m = 2, a.k = 4, a.knots = splinetest::randomKnots(37, 2, 7);
        b.d = 3, b.m = 3, b.k = 4, b.knots = splinetest::randomKnots(23, 3, 8);
        none.k = 0;
        setTerms({a, none, b});
        ASSERT_EQ(task(QVADD_TASK_KERNEL), 0u);
        EXPECT_EQ(bases[1].radialPacked, nullptr);
        auto r = radial(0);
        const auto r2 = radial(2);
        r.insert(r.end(), r2.begin(), r2.end());
        results.push_back(r);
        destroy(inst);
    }
    ASSERT_EQ(results[0].size(), 37u * 38 / 2 + 23u * 24 / 2);
    EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), 8 * results[0].size()), 0);
    EXPECT_EQ(std::memcmp(results[0].data(), results[2].data(), 8 * results[0].size()), 0);
}

// The matrices made ahead of the task (the construction's way in a local run) and written in
// place hold the same bits as those the merge assembles from the workers' scratch.
TEST_F(Radial, InPlaceMatricesEqualTheMergedOnes) {
    for (int w : {1, 3, 8}) {
        SCOPED_TRACE(w);
        makeEngine(w);
        TermSpec a, b, none;
        a.d = 1, a.m = 2, a.k = 4, a.knots = splinetest::randomKnots(61, 1, 17);
        b.d = 2, b.m = 2, b.k = 4, b.knots = splinetest::randomKnots(29, 2, 18);
        none.k = 0;
        setTerms({a, none, b});
        ASSERT_EQ(task(QVADD_TASK_KERNEL), 0u);
        const auto merged0 = radial(0), merged2 = radial(2);
        ASSERT_EQ(qvaddRadialPrepare(e), 0u);
        EXPECT_EQ(e->radialInPlace, 1);
        EXPECT_NE(bases[0].radialPacked, nullptr);
        EXPECT_EQ(bases[1].radialPacked, nullptr);
        ASSERT_EQ(task(QVADD_TASK_KERNEL), 0u);
        EXPECT_EQ(e->radialInPlace, 0);
        EXPECT_EQ(radial(0), merged0);
        EXPECT_EQ(radial(2), merged2);
        destroy(inst);
    }
}

TEST(RadialKernel, WideFormMatchesTheGenericForm) {
    const QVADDRadialFill wide = qvaddRadialFillWide();
    if (!wide) GTEST_SKIP() << "no wide form on this processor";
    for (int d = 1; d <= 4; ++d)
        for (int m = 1; m <= 3; ++m) {
            if (2 * m <= d) continue;
            const int n = 150;
            const auto x = splinetest::randomKnots(n, d, 31 * d + m);
            const uint64_t N = n * (n + 1) / 2;
            double c = 0.0;
            qvaddRadialConstant(m, d, &c);
            for (uint64_t k0 : {uint64_t{0}, uint64_t{1}, uint64_t{777}, N - 70}) {
                const uint64_t count = N - k0 < 5000 ? N - k0 : 5000;
                std::vector<double> g(count), w(count);
                qvaddRadialFillGeneric(x.data(), n, d, m, c, k0, count, g.data());
                wide(x.data(), n, d, m, c, k0, count, w.data());
                // The same roundings in the same order, the logarithms included.
                for (uint64_t t = 0; t < count; ++t)
                    ASSERT_EQ(std::bit_cast<uint64_t>(g[t]), std::bit_cast<uint64_t>(w[t]))
                        << d << " " << m << " k " << k0 + t;
            }
        }
}

TEST_F(Radial, SmallCases) {
    makeEngine(8);
    TermSpec one, same, tiny, odd;
    one.d = 2, one.m = 2, one.k = 1, one.knots = {0.5, 0.25};
    same.d = 2, same.m = 2, same.k = 1, same.knots = {1, 2, 1, 2, 3, 4};
    odd.d = 3, odd.m = 2, odd.k = 1, odd.knots = {1, 2, 3, 1, 2, 3};
    tiny.d = 2, tiny.m = 2, tiny.k = 1, tiny.knots = {0, 0, 1e-78, 0};
    setTerms({one, same, odd, tiny});
    ASSERT_EQ(task(QVADD_TASK_KERNEL), 0u);
    EXPECT_EQ(radial(0), std::vector<double>{0.0});
    const auto s = radial(1);
    EXPECT_EQ(s[1], 0.0);         // coinciding knots, even d
    EXPECT_EQ(radial(2)[1], 0.0); // coinciding knots, odd d
    // r^2 = 1e-156 is below the cut-off: c r^2 without the logarithm factor.
    const double c = bases[3].radialConst;
    EXPECT_EQ(radial(3)[1], c * (1e-78 * 1e-78));
    // More workers than entries: 3 entries over 8 workers.
    EXPECT_DOUBLE_EQ(s[3], c * 8.0 * 0.5 * std::log(8.0));
}

// E q of one covariate without E, for every order it takes, against the long-double sum
// over |x_i - x_j|^(2m - 1) and against the packed matrix's product: within 1e-13 of the
// sum of |E_ij q_j| of each row (which bounds the rounding of either). The knots: uniform,
// many ties, wide and tiny units, a narrow spread far from 0 (where sums of powers of the
// coordinates would cancel), two far clusters, one knot, two equal knots.
TEST(RadialLine, ProductAgainstLongDoubleAndThePackedMatrix) {
    struct Case {
        const char *name;
        int n;
        double scale, offset;
        int distinct; // 0: continuous values, else that many distinct values
        bool clusters;
    };
    const Case cases[] = {
        {"uniform", 300, 1.0, 0.0, 0, false},  {"ties", 200, 1.0, 0.0, 7, false},
        {"wide", 250, 1e9, 0.0, 0, false},     {"tiny", 250, 1e-9, 0.0, 0, false},
        {"far", 250, 1.0, 1e9, 0, false},      {"far tiny", 100, 1e-9, 1.0, 0, false},
        {"clusters", 240, 1e-6, 0.0, 0, true}, {"one", 1, 1.0, 0.5, 0, false},
        {"pair", 2, 1.0, 0.25, 1, false}};
    std::mt19937_64 g(41);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int m = 1; m <= QVADD_RADIAL_LINE_MAX_ORDER; ++m)
        for (const Case &cs : cases) {
            SCOPED_TRACE(testing::Message() << cs.name << " m " << m);
            const int n = cs.n;
            std::vector<double> x(n), q(n);
            for (int i = 0; i < n; ++i) {
                double v = cs.distinct ? std::floor(u(g) * cs.distinct) / cs.distinct : u(g);
                if (cs.clusters && i % 2) v += 1.0 / cs.scale; // the second cluster at 1
                x[i] = cs.offset + cs.scale * v;
                q[i] = u(g) - 0.5;
            }
            double c = 0.0;
            ASSERT_EQ(qvaddRadialConstant(m, 1, &c), 0);
            std::vector<double> y(n), work(2 * static_cast<size_t>(n)), w(n);
            std::vector<int32_t> order(n);
            qvaddRadialLineSort(x.data(), n, y.data(), order.data());
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(y[i], x[order[i]]);
                if (i > 0) {
                    EXPECT_LE(y[i - 1], y[i]);
                }
            }
            qvaddRadialLineProduct(y.data(), order.data(), n, m, c, q.data(), w.data(),
                                   work.data());
            const uint64_t N = qvaddRadialPackedCount(n);
            std::vector<double> E(N), dense(n);
            qvaddRadialFillGeneric(x.data(), n, 1, m, c, 0, N, E.data());
            matPackedSymv(E.data(), n, q.data(), dense.data());
            for (int i = 0; i < n; ++i) {
                long double want = 0.0L, scale = 0.0L;
                for (int j = 0; j < n; ++j) {
                    const long double r = std::fabs(static_cast<long double>(x[i]) - x[j]);
                    const long double v = c * std::pow(r, static_cast<long double>(2 * m - 1));
                    want += v * q[j];
                    scale += std::fabs(v * q[j]);
                }
                EXPECT_LE(std::fabs(w[i] - want), 1e-13L * scale) << "row " << i;
                EXPECT_LE(std::fabs(static_cast<long double>(w[i]) - dense[i]), 1e-13L * scale)
                    << "row " << i;
                if (scale == 0.0L) {
                    EXPECT_EQ(w[i], 0.0) << "row " << i;
                }
            }
        }
}

// The Lanczos route takes the product without E for one covariate up to the highest order,
// from the fewest knots on, with finite knots; other terms need E.
TEST(RadialLine, UsableForOneCovariateUpToTheHighestOrder) {
    std::vector<double> knots = splinetest::randomKnots(QVADD_RADIAL_LINE_MIN_KNOTS, 1, 3);
    QVADDSplineBasis b{};
    b.knots = knots.data();
    b.nKnots = QVADD_RADIAL_LINE_MIN_KNOTS;
    const auto term = [&](int d, int m) {
        QVADDTerm t{};
        t.nCovariates = d;
        t.penaltyOrder = m;
        t.basisDim = 2;
        t.basis = &b;
        return t;
    };
    QVADDTerm t = term(1, 2);
    EXPECT_TRUE(qvaddRadialLineUsable(&t));
    t = term(1, QVADD_RADIAL_LINE_MAX_ORDER);
    EXPECT_TRUE(qvaddRadialLineUsable(&t));
    t = term(1, QVADD_RADIAL_LINE_MAX_ORDER + 1);
    EXPECT_FALSE(qvaddRadialLineUsable(&t));
    t = term(2, 2);
    EXPECT_FALSE(qvaddRadialLineUsable(&t));
    t = term(1, 0);
    EXPECT_FALSE(qvaddRadialLineUsable(&t));
    t = term(1, 2);
    t.basisDim = 0;
    EXPECT_FALSE(qvaddRadialLineUsable(&t));
    t = term(1, 2);
    b.nKnots = QVADD_RADIAL_LINE_MIN_KNOTS - 1;
    EXPECT_FALSE(qvaddRadialLineUsable(&t));
    b.nKnots = QVADD_RADIAL_LINE_MIN_KNOTS;
    knots[1] = std::nan("");
    EXPECT_FALSE(qvaddRadialLineUsable(&t));
    knots[1] = INFINITY;
    EXPECT_FALSE(qvaddRadialLineUsable(&t));
}

} // namespace

} // namespace test_radial
