// Level-2 and level-3 BLAS calls made from many threads at once give the results of the same
// calls made one at a time (the sequential OpenBLAS shares its work buffers between threads).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "dense_blas.h"

namespace test_blas_threads {

namespace {

TEST(BlasThreads, ConcurrentCallsEqualSerialOnes) {
    const int32_t m = 400, n = 40;
    std::vector<double> A(static_cast<size_t>(m) * n), x(m),
        p(static_cast<size_t>(m) * (m + 1) / 2);
    for (size_t i = 0; i < A.size(); ++i) A[i] = std::sin(0.37 * static_cast<double>(i));
    for (int32_t i = 0; i < m; ++i) x[static_cast<size_t>(i)] = std::cos(0.11 * i);
    for (size_t i = 0; i < p.size(); ++i) p[i] = std::cos(0.013 * static_cast<double>(i));
    // The reference results, one call at a time.
    std::vector<double> C0(static_cast<size_t>(n) * n), y0(n), s0(m);
    qvdense::gemm('T', 'N', n, n, m, 1.0, A.data(), m, A.data(), m, 0.0, C0.data(), n);
    qvdense::gemv('T', m, n, 1.0, A.data(), m, x.data(), 1, 0.0, y0.data(), 1);
    qvdense::spmv(m, 1.0, p.data(), x.data(), 1, 0.0, s0.data(), 1);
    std::vector<double> yl(n);
    qvdense::gemvTransLocal(m, n, A.data(), m, x.data(), yl.data());
    for (int32_t j = 0; j < n; ++j)
        EXPECT_NEAR(yl[static_cast<size_t>(j)], y0[static_cast<size_t>(j)],
                    1e-13 * (1.0 + std::fabs(y0[static_cast<size_t>(j)])));

    const int threads = 8, rounds = 300;
    std::vector<long> wrong(threads, 0);
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            std::vector<double> C(C0.size()), y(n), s(m);
            for (int r = 0; r < rounds; ++r) {
                qvdense::gemm('T', 'N', n, n, m, 1.0, A.data(), m, A.data(), m, 0.0, C.data(), n);
                qvdense::gemv('T', m, n, 1.0, A.data(), m, x.data(), 1, 0.0, y.data(), 1);
                qvdense::spmv(m, 1.0, p.data(), x.data(), 1, 0.0, s.data(), 1);
                if (C != C0 || y != y0 || s != s0) ++wrong[static_cast<size_t>(t)];
            }
        });
    for (std::thread &th : team) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

// The per-row product without BLAS over every tail of rows (n mod 8) and columns (k mod 4),
// a leading dimension beyond n, against long-double sums: |error| <= n eps sum |a x|.
TEST(BlasThreads, LocalTransposedProductAgainstLongDouble) {
    for (int32_t n : {0, 1, 3, 7, 8, 9, 15, 64, 2001})
        for (int32_t k : {1, 2, 3, 4, 5, 7, 8, 10, 11}) {
            const int64_t lda = n + 3;
            std::vector<double> A(static_cast<size_t>(lda * k)), x(static_cast<size_t>(n) + 1);
            for (size_t i = 0; i < A.size(); ++i)
                A[i] = std::sin(0.731 * static_cast<double>(i) + 0.2) * (i % 5 == 0 ? 1e3 : 1.0);
            for (int32_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::cos(0.29 * i) - 0.3;
            std::vector<double> y(static_cast<size_t>(k) + 1, -7.0);
            qvdense::gemvTransLocal(n, k, A.data(), lda, x.data(), y.data());
            for (int32_t j = 0; j < k; ++j) {
                long double want = 0, mag = 0;
                for (int32_t i = 0; i < n; ++i) {
                    const long double p = static_cast<long double>(A[j * lda + i]) * x[i];
                    want += p;
                    mag += std::fabs(p);
                }
                EXPECT_LE(std::fabs(y[j] - want), (n + 1) * 2.3e-16L * mag)
                    << "n " << n << " k " << k << " column " << j;
            }
            EXPECT_EQ(y[static_cast<size_t>(k)], -7.0); // nothing written past y[k - 1]
        }
}

} // namespace

} // namespace test_blas_threads
