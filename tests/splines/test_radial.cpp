// The packed radial matrix of task 3 against a long-double evaluation, its independence of
// the worker count, the wide kernel against the generic one, the index mapping, and the
// small cases (one knot, coinciding knots, tiny distances, more workers than entries).
#include <bit>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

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
// and at a knot the same bits as that knot's row of the packed matrix (task 3), so that the
// rows and the penalty share one E. One covariate takes its own loop.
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
                    ASSERT_EQ(work[i], e)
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
                t.nCovariates = d;
                t.penaltyOrder = m;
                t.basisDim = K;
                t.defaultDim = K;
                t.basis = &b;
                qvaddRadialConstant(m, d, &b.radialConst);
                b.nKnots = n;
                b.knots = knots.data();
                b.nNull = M;
                b.nEigen = K;
                b.nCols = K - 1;
                b.eigenVectors = vectors.data();
                b.constraintQR = qr.data();
                b.constraintTau = tau.data();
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

} // namespace

} // namespace test_radial
