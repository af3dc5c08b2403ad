// Vector and packed-matrix kernels against direct dense arithmetic and BLAS/LAPACK oracles.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "linalg/packed_block.h"
#include "linalg/packed_guard.h"
#include "packed_simd.h"
#include "packed_test_util.h"
#include "qvmat_packed.h"
#include "qvmissing.h"
#include "qvplatform.h"

namespace test_packed_kernels {

using namespace ptest;

namespace {

constexpr double kEps = DBL_EPSILON;
const int32_t kOrders[] = {0, 1, 2, 3, 7, 64};

struct Fixture {
    int32_t n;
    std::vector<double> A, B, x, y;
};

Fixture makeFixture(int32_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    Fixture f{n, uniform(g, packedSize(n), -1.0, 1.0), uniform(g, packedSize(n), -1.0, 1.0),
              uniform(g, n, -1.0, 1.0), uniform(g, n, -1.0, 1.0)};
    return f;
}

// Bound for a dot product of length m with entries of magnitude <= 1 computed in any order.
double dotBound(int64_t m) { return (m + 2) * kEps * std::max<int64_t>(m, 1); }

// Records every code raised through the platform.
struct RaiseRecorder {
    std::vector<uint32_t> codes;
    QVPlatformRaiseHandler oldHandler = nullptr;
    void *oldUser = nullptr;
    static void handler(uint32_t code, uint32_t, void *user) {
        static_cast<RaiseRecorder *>(user)->codes.push_back(code);
    }
    RaiseRecorder() { oldHandler = qvPlatformSetRaiseHandler(handler, this, &oldUser); }
    ~RaiseRecorder() { qvPlatformSetRaiseHandler(oldHandler, oldUser, nullptr); }
};

// Sets MXCSR for the duration of a test and puts the default back.
struct MxcsrScope {
    uint32_t saved;
    explicit MxcsrScope(uint32_t value) : saved(_mm_getcsr()) { _mm_setcsr(value); }
    ~MxcsrScope() { _mm_setcsr(saved); }
};

class PackedKernelsN : public ::testing::TestWithParam<int32_t> {};

TEST_P(PackedKernelsN, RowDotEveryRowMatchesDspmv) {
    const Fixture f = makeFixture(GetParam(), 11);
    const int32_t n = f.n;
    std::vector<double> ref(n, 0.0);
    if (n > 0) {
        const double one = 1.0, zero = 0.0;
        const int32_t inc = 1;
        dspmv_("U", &n, &one, f.A.data(), f.x.data(), &inc, &zero, ref.data(), &inc);
    }
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_NEAR(matPackedRowDot(f.A.data() + rs(i), i, f.x.data(), n), ref[i], dotBound(n))
            << "row " << i;
    }
}

// Slices of rows at once give each row's own dot product to the bit (and so agree with
// dspmv as it does): slices at the start, inside and at the end, across bands of 256 rows;
// so does the product in one walk along the rows.
TEST(PackedKernels, RowsProductAndSymvEqualRowDotsAndDspmv) {
    std::mt19937_64 g(45);
    for (int32_t n : {1, 2, 3, 7, 255, 256, 257, 600}) {
        const std::vector<double> A = uniform(g, packedSize(n), -1.0, 1.0);
        const std::vector<double> x = uniform(g, n, -1.0, 1.0);
        std::vector<double> ref(n, 0.0);
        const double one = 1.0, zero = 0.0;
        const int32_t inc = 1;
        dspmv_("U", &n, &one, A.data(), x.data(), &inc, &zero, ref.data(), &inc);
        const int64_t N = n;
        const std::pair<int64_t, int64_t> slices[] = {
            {0, N}, {0, 1}, {N - 1, 1}, {N / 3, N - N / 3}, {N / 2, (N + 1) / 2 - (N > 1 ? 1 : 0)}};
        for (const auto &[s, count] : slices) {
            if (count < 1) continue;
            std::vector<double> y(static_cast<size_t>(count) + 1, -7.0);
            matPackedRowsProduct(A.data(), N, x.data(), s, count, y.data());
            for (int64_t k = 0; k < count; ++k) {
                const int64_t i = s + k;
                ASSERT_EQ(bits(y[k]), bits(matPackedRowDot(A.data() + rs(i), i, x.data(), N)))
                    << "n " << n << " slice " << s << "+" << count << " row " << i;
                ASSERT_NEAR(y[k], ref[i], dotBound(N)) << n << " row " << i;
            }
            EXPECT_EQ(y[count], -7.0) << "written past the slice";
        }
        // The one-walk product over all rows: the same bits.
        std::vector<double> z(static_cast<size_t>(n) + 1, -7.0);
        matPackedSymv(A.data(), N, x.data(), z.data());
        for (int64_t i = 0; i < N; ++i)
            ASSERT_EQ(bits(z[i]), bits(matPackedRowDot(A.data() + rs(i), i, x.data(), N)))
                << "n " << n << " one walk, row " << i;
        EXPECT_EQ(z[N], -7.0) << "written past y";
    }
}

TEST_P(PackedKernelsN, RowExpandAndColumnDotMatchDense) {
    const Fixture f = makeFixture(GetParam(), 12);
    const int32_t n = f.n;
    const std::vector<double> F = expand(f.A, n);
    std::vector<double> out(n + 1, -7.0);
    for (int32_t i = 0; i < n; ++i) {
        matPackedRowExpand(out.data(), f.A.data() + rs(i), i, n);
        for (int32_t j = 0; j < n; ++j) ASSERT_EQ(out[j], F[i * n + j]) << i << "," << j;
        EXPECT_EQ(out[n], -7.0); // nothing written past n
        double s = 0.0;
        for (int32_t j = i; j < n; ++j) s += F[j * n + i] * f.x[j];
        EXPECT_NEAR(matPackedColumnDot(f.A.data() + rs(i) + i, i, f.x.data(), n), s, dotBound(n));
    }
}

TEST_P(PackedKernelsN, RowsDotMatchesDenseProductForEveryPair) {
    const Fixture f = makeFixture(GetParam(), 13);
    const int32_t n = f.n;
    const std::vector<double> FA = expand(f.A, n), FB = expand(f.B, n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            double s = 0.0, ss = 0.0;
            for (int32_t c = 0; c < n; ++c) {
                s += FA[i * n + c] * FB[j * n + c];
                ss += FA[i * n + c] * FA[j * n + c];
            }
            ASSERT_NEAR(matPackedRowsDot(f.A.data() + rs(i), i, f.B.data() + rs(j), j, n), s,
                        dotBound(n));
            ASSERT_NEAR(matPackedRowsDot(f.A.data() + rs(i), i, f.A.data() + rs(j), j, n), ss,
                        dotBound(n));
        }
}

TEST_P(PackedKernelsN, TraceQuadAndBilinearFormsMatchDense) {
    Fixture f = makeFixture(GetParam(), 14);
    const int32_t n = f.n;
    const std::vector<double> FA = expand(f.A, n), FB = expand(f.B, n);
    double tr = 0.0, quad = 0.0, bil = 0.0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            tr += FA[i * n + j] * FB[j * n + i];
            quad += f.x[i] * FA[i * n + j] * f.x[j];
            bil += f.x[i] * FA[i * n + j] * f.y[j];
        }
    const double bound = dotBound(static_cast<int64_t>(n) * n);
    EXPECT_NEAR(matPackedTraceProduct(f.A.data(), f.B.data(), n), tr, bound);
    EXPECT_NEAR(matPackedQuadForm(f.x.data(), f.A.data(), n, 1), quad, bound);
    EXPECT_NEAR(matPackedBilinearForm(f.x.data(), f.y.data(), f.A.data(), n), bil, bound);
    // The same quadratic form with x read at a stride of 3.
    std::vector<double> xs(3 * static_cast<size_t>(n) + 1,
                           std::numeric_limits<double>::quiet_NaN());
    for (int32_t i = 0; i < n; ++i) xs[3 * i] = f.x[i];
    EXPECT_NEAR(matPackedQuadForm(xs.data(), f.A.data(), n, 3), quad, bound);
}

TEST_P(PackedKernelsN, Rank1UpdateWithin2UlpsOfDspr) {
    const int32_t n = GetParam();
    std::mt19937_64 g(15);
    // Positive data: no cancellation, so an ulp bound per element is meaningful.
    std::vector<double> A = uniform(g, packedSize(n), 1.0, 2.0);
    std::vector<double> x = uniform(g, n, 0.5, 1.5);
    for (int32_t i = 0; i < n; i += 3) x[i] = 0.0; // rows skipped
    const double alpha = 0.7;
    std::vector<double> ref = A;
    if (n > 0) {
        const int32_t inc = 1;
        dspr_("U", &n, &alpha, x.data(), &inc, ref.data());
    }
    const std::vector<double> before = A;
    ASSERT_EQ(matPackedRank1Update(x.data(), n, alpha, A.data()), 1);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            const int64_t p = rs(i) + j;
            if (x[i] == 0.0) {
                ASSERT_EQ(bits(A[p]), bits(before[p])) << "skipped row " << i << " changed";
            } else {
                ASSERT_LE(ulpDistance(A[p], ref[p]), 2) << i << "," << j;
            }
        }
}

TEST_P(PackedKernelsN, CholeskyRowsMatchLapackDpptrf) {
    const int32_t n = GetParam();
    std::mt19937_64 g(16);
    std::vector<double> A = spd(g, n, 0.5);
    std::vector<double> ref = A;
    if (n > 0) {
        int32_t info = -1;
        dpptrf_("U", &n, ref.data(), &info); // A = U'U with U packed by columns = our L by rows
        ASSERT_EQ(info, 0);
    }
    for (int32_t i = 0; i < n; ++i) matPackedCholeskyRow(i, A.data(), 1e-12);
    for (int64_t p = 0; p < packedSize(n); ++p) EXPECT_NEAR(A[p], ref[p], 64 * n * kEps) << p;
}

// Rows and columns scaled over eighteen decades (a design with columns in other units): the
// solve takes the pivots against their own diagonals, so it still matches LAPACK's dpptrs on
// the same factor.
TEST_P(PackedKernelsN, CholeskySolveOfABadlyScaledMatrixMatchesLapackDpptrs) {
    const int32_t n = GetParam();
    std::mt19937_64 g(18);
    std::vector<double> A = spd(g, n, 0.5);
    std::vector<double> s(static_cast<size_t>(n)), b = uniform(g, n, -1.0, 1.0);
    for (int32_t i = 0; i < n; ++i) s[i] = std::pow(10.0, -9.0 + 18.0 * i / std::max(n - 1, 1));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) A[rs(i) + j] *= s[i] * s[j];
    std::vector<double> ref = A, x = b, want = b;
    if (n > 0) {
        int32_t info = -1, one = 1;
        dpptrf_("U", &n, ref.data(), &info);
        ASSERT_EQ(info, 0);
        dpptrs_("U", &n, &one, ref.data(), want.data(), &n, &info);
        ASSERT_EQ(info, 0);
    }
    ASSERT_TRUE(matPackedCholeskySolve(A.data(), n, x.data(), 1e-12));
    for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], want[i], 1e-10 * std::fabs(want[i])) << i;
}

TEST(PackedKernels, CholeskySolveRefusesASingularOrIndefiniteMatrix) {
    // [[1, 1], [1, 1]] is singular: the second pivot is 0.
    std::vector<double> A = {1.0, 1.0, 1.0}, b = {1.0, 2.0};
    EXPECT_FALSE(matPackedCholeskySolve(A.data(), 2, b.data(), 1e-12));
    // A negative diagonal, and a second pivot of 1 - 0.99999999999999^2 / 1 that is below
    // 1e-12 of its diagonal.
    A = {-1.0};
    b = {1.0};
    EXPECT_FALSE(matPackedCholeskySolve(A.data(), 1, b.data(), 1e-12));
    A = {1.0, 1.0 - 1e-14, 1.0};
    b = {1.0, 1.0};
    EXPECT_FALSE(matPackedCholeskySolve(A.data(), 2, b.data(), 1e-12));
    A = {1.0, NAN, 1.0};
    EXPECT_FALSE(matPackedCholeskySolve(A.data(), 2, b.data(), 1e-12));
}

TEST_P(PackedKernelsN, ProductMatchesDenseLtBL) {
    const int32_t n = GetParam();
    std::mt19937_64 g(17);
    std::vector<double> L = uniform(g, packedSize(n), -1.0, 1.0);
    std::vector<double> B = uniform(g, packedSize(n), -1.0, 1.0);
    const std::vector<double> FL = expandLower(L, n), FB = expand(B, n);
    std::vector<double> W(static_cast<size_t>(n) * n + 1);
    matPackedProduct(L.data(), B.data(), n, W.data());
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int32_t a = 0; a < n; ++a)
                for (int32_t b = 0; b < n; ++b) s += FL[a * n + i] * FB[a * n + b] * FL[b * n + j];
            ASSERT_NEAR(B[rs(i) + j], s, 4 * dotBound(static_cast<int64_t>(n) * n))
                << i << "," << j;
        }
}

TEST_P(PackedKernelsN, VectorKernelsMatchDirectLoops) {
    const Fixture f = makeFixture(GetParam(), 18);
    const int32_t n = f.n;
    double dot = 0.0, sum = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        dot += f.x[k] * f.y[k];
        sum += f.x[k];
    }
    EXPECT_NEAR(matDot(f.x.data(), f.y.data(), n), dot, dotBound(n));
    EXPECT_NEAR(matSum(f.x.data(), n), sum, dotBound(n));
    std::vector<double> z(n + 1, 5.0);
    matVectorAdd(z.data(), f.x.data(), f.y.data(), n);
    for (int32_t k = 0; k < n; ++k) ASSERT_EQ(z[k], f.x[k] + f.y[k]);
    matVectorMul(z.data(), f.x.data(), f.y.data(), n);
    for (int32_t k = 0; k < n; ++k) ASSERT_EQ(z[k], f.x[k] * f.y[k]);
    matScale(z.data(), f.x.data(), n, -3.0);
    for (int32_t k = 0; k < n; ++k) ASSERT_EQ(z[k], -3.0 * f.x[k]);
    matAxpy(z.data(), f.y.data(), f.x.data(), n, 0.25);
    for (int32_t k = 0; k < n; ++k) ASSERT_EQ(z[k], f.y[k] + 0.25 * f.x[k]);
    matXpy(z.data(), f.y.data(), f.x.data(), n);
    for (int32_t k = 0; k < n; ++k) ASSERT_EQ(z[k], f.y[k] + f.x[k]);
    // In place (BLAS for n >= 3): within one rounding of the direct value.
    std::vector<double> w = f.y;
    matAxpyInPlace(w.data(), f.x.data(), n, 0.5);
    for (int32_t k = 0; k < n; ++k) ASSERT_NEAR(w[k], f.y[k] + 0.5 * f.x[k], 2 * kEps);
    w = f.y;
    matAxpy(w.data(), w.data(), f.x.data(), n, -2.0);
    for (int32_t k = 0; k < n; ++k) ASSERT_NEAR(w[k], f.y[k] - 2.0 * f.x[k], 4 * kEps);
    w = f.y;
    matXpy(w.data(), w.data(), f.x.data(), n);
    for (int32_t k = 0; k < n; ++k) ASSERT_EQ(w[k], f.y[k] + f.x[k]);
    EXPECT_EQ(z[n], 5.0);
    std::vector<double> strided(2 * static_cast<size_t>(n) + 1, 9.0);
    matCopyToStrided(strided.data(), 2, f.x.data(), n);
    for (int32_t k = 0; k < n; ++k) {
        ASSERT_EQ(strided[2 * k], f.x[k]);
        ASSERT_EQ(strided[2 * k + 1], 9.0);
    }
    EXPECT_NEAR(matDotStrided(strided.data(), 2, f.y.data(), n), dot, dotBound(n));
}

INSTANTIATE_TEST_SUITE_P(Orders, PackedKernelsN, ::testing::ValuesIn(kOrders));

// matDot sums in a fixed order, whatever the processor's vector width: four partial sums by
// k mod 4, the elements past the last four in the first, joined as (s0 + s1) + (s2 + s3).
TEST(PackedKernels, DotSumsInItsFixedOrder) {
    for (int64_t n : {0, 1, 3, 4, 7, 15, 16, 17, 19, 37, 38, 64, 101}) {
        std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
        uint64_t state = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(n);
        const auto next = [&state] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<double>(state >> 11) * 0x1p-53 * 2.0 - 1.0;
        };
        for (int64_t k = 0; k < n; ++k) {
            x[k] = next() * 1e3;
            y[k] = next();
        }
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        const int64_t n4 = n / 4 * 4;
        for (int64_t k = 0; k < n4; ++k) s[k % 4] += x[k] * y[k];
        for (int64_t k = n4; k < n; ++k) s[0] += x[k] * y[k];
        const double expect = (s[0] + s[1]) + (s[2] + s[3]);
        EXPECT_EQ(bits(matDot(x.data(), y.data(), n)), bits(expect)) << "n " << n;
    }
}

// matDotRows gives each row matDot's sum in its fixed order, in groups of four rows and in
// the rows left over.
TEST(PackedKernels, DotRowsSumInTheFixedOrder) {
    for (int64_t n : {1, 7, 15, 16, 17, 37, 40}) {
        for (int32_t count : {1, 3, 4, 5, 8, 9}) {
            uint64_t state = 0x2545F4914F6CDD1Dull + static_cast<uint64_t>(n * 16 + count);
            const auto next = [&state] {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                return static_cast<double>(state >> 11) * 0x1p-53 * 2.0 - 1.0;
            };
            std::vector<double> y(static_cast<size_t>(n));
            for (double &v : y) v = next();
            std::vector<std::vector<double>> x(static_cast<size_t>(count));
            std::vector<const double *> rows;
            for (auto &r : x) {
                r.resize(static_cast<size_t>(n));
                for (double &v : r) v = next() * 1e3;
                rows.push_back(r.data());
            }
            std::vector<double> out(static_cast<size_t>(count), -1.0);
            matDotRows(rows.data(), y.data(), n, count, out.data());
            for (int32_t i = 0; i < count; ++i) {
                double s[4] = {0.0, 0.0, 0.0, 0.0};
                const int64_t n4 = n / 4 * 4;
                for (int64_t k = 0; k < n4; ++k) s[k % 4] += x[i][k] * y[k];
                for (int64_t k = n4; k < n; ++k) s[0] += x[i][k] * y[k];
                const double expect = (s[0] + s[1]) + (s[2] + s[3]);
                EXPECT_EQ(bits(out[i]), bits(expect))
                    << "n " << n << " count " << count << " row " << i;
            }
        }
    }
}

TEST(PackedKernels, TransposeCopy) {
    struct Case {
        int32_t r, c;
    } cases[] = {{1, 5}, {5, 1}, {3, 4}, {4, 3}, {0, 3}};
    for (const Case &cs : cases) {
        std::vector<double> in(cs.r * cs.c), out(cs.r * cs.c + 1, -1.0);
        for (size_t k = 0; k < in.size(); ++k) in[k] = static_cast<double>(k);
        matTransposeCopy(in.data(), out.data(), cs.r, cs.c);
        for (int32_t i = 0; i < cs.r; ++i)
            for (int32_t j = 0; j < cs.c; ++j) ASSERT_EQ(out[j * cs.r + i], in[i * cs.c + j]);
        if (cs.r == 1) {
            for (int32_t j = 0; j < cs.c; ++j) EXPECT_EQ(out[j], in[j]); // a row keeps its order
        }
        EXPECT_EQ(out[cs.r * cs.c], -1.0);
    }
}

TEST(PackedKernels, AxpyOutOfPlaceWithZeroFactorCopiesYExactly) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> x = {nan, inf, -inf, nan};
    std::vector<double> y = {1.5, -0.0, 3.25, qvMissing()};
    std::vector<double> z(4, 7.0);
    matAxpy(z.data(), y.data(), x.data(), 4, 0.0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(bits(z[k]), bits(y[k]));
    // A NaN factor is not zero: the update goes on.
    matAxpy(z.data(), y.data(), y.data(), 2, nan);
    EXPECT_TRUE(std::isnan(z[0]));
}

TEST(PackedKernels, BilinearFormSkipsRowsWithZeroX) {
    // n = 2, x = (1, 0), y = (1, 1), a_11 = NaN: a_00 + a_10.
    const double A[3] = {2.0, 3.0, std::numeric_limits<double>::quiet_NaN()};
    const double x[2] = {1.0, 0.0}, y[2] = {1.0, 1.0};
    EXPECT_EQ(matPackedBilinearForm(x, y, A, 2), 5.0);
}

TEST(PackedKernels, TraceProductSmallOrders) {
    const double A[1] = {3.0}, B[1] = {-2.0};
    EXPECT_EQ(matPackedTraceProduct(A, B, 1), -6.0);
    EXPECT_EQ(matPackedTraceProduct(A, B, 0), 0.0);
}

TEST(PackedKernels, ProductWithIdentityFactors) {
    const int32_t n = 5;
    std::mt19937_64 g(21);
    std::vector<double> I(packedSize(n), 0.0);
    for (int32_t i = 0; i < n; ++i) I[rs(i) + i] = 1.0;
    std::vector<double> B = uniform(g, packedSize(n), -1.0, 1.0);
    const std::vector<double> B0 = B, FB = expand(B0, n);
    std::vector<double> W(n * n);
    matPackedProduct(I.data(), B.data(), n, W.data());
    for (int64_t p = 0; p < packedSize(n); ++p) EXPECT_EQ(B[p], B0[p]);
    for (int32_t k = 0; k < n * n; ++k) EXPECT_EQ(W[k], FB[k]); // W = B in full form
    // L lower-triangular and B = I: L'L.
    std::vector<double> L = uniform(g, packedSize(n), -1.0, 1.0);
    const std::vector<double> FL = expandLower(L, n);
    std::vector<double> J = I;
    matPackedProduct(L.data(), J.data(), n, W.data());
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int32_t k = 0; k < n; ++k) s += FL[k * n + i] * FL[k * n + j];
            EXPECT_NEAR(J[rs(i) + j], s, 8 * kEps);
        }
}

TEST(PackedKernels, CholeskyZeroPivotGivesZeroColumn) {
    // Rows 0 and 1 equal: the second pivot falls to 0 (<= tol), l_11 = 0 and l_i1 = 0 below.
    const int32_t n = 4;
    const double dense[4][4] = {{4, 2, 2, 1}, {2, 1, 1, 0.5}, {2, 1, 3, 1}, {1, 0.5, 1, 2}};
    std::vector<double> A(packedSize(n));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) A[rs(i) + j] = dense[i][j];
    for (int32_t i = 0; i < n; ++i) matPackedCholeskyRow(i, A.data(), 1e-10);
    EXPECT_EQ(A[rs(0)], 2.0);
    EXPECT_EQ(A[rs(1) + 1], 0.0);
    EXPECT_EQ(A[rs(2) + 1], 0.0);
    EXPECT_EQ(A[rs(3) + 1], 0.0);
    // The remaining columns are those of the factor of the matrix without row/column 1:
    // [[4,2,1],[2,3,1],[1,1,2]] -> l = [[2],[1,sqrt2],[0.5, 0.5/sqrt2, ...]].
    EXPECT_EQ(A[rs(2)], 1.0);
    EXPECT_NEAR(A[rs(2) + 2], std::sqrt(2.0), 4 * kEps);
    EXPECT_NEAR(A[rs(3) + 2], 0.5 / std::sqrt(2.0), 4 * kEps);
    EXPECT_NEAR(A[rs(3) + 3], std::sqrt(2.0 - 0.25 - 0.125), 8 * kEps);
    // A NaN remainder stays NaN on the diagonal.
    double B[1] = {std::numeric_limits<double>::quiet_NaN()};
    matPackedCholeskyRow(0, B, 0.0);
    EXPECT_TRUE(std::isnan(B[0]));
}

// The plain loops of the block kernels: every element summed over the rows in order, the
// packed update with one fused multiply-add a row (its factors w_r x_ri rounded first), the
// axpy with one product and one sum a row.
void plainBlockUpdate(const std::vector<double> &X, int64_t ld, int32_t rows, int32_t n,
                      const std::vector<double> &w, std::vector<double> &A) {
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t i = 0; i < n; ++i) {
            const double f = w[r] * X[r * ld + i];
            for (int32_t j = 0; j <= i; ++j)
                A[packedSize(i) + j] = std::fma(f, X[r * ld + j], A[packedSize(i) + j]);
        }
}
void plainAxpyBlock(const std::vector<double> &X, int64_t ld, int32_t rows, int32_t n,
                    const std::vector<double> &a, std::vector<double> &y) {
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t j = 0; j < n; ++j) y[j] = y[j] + a[r] * X[r * ld + j];
}

// A block of rows at once, as dispatched, equals the plain loops to the bit, and the packed
// update differs from one unfused rank-1 update per row in turn (so a form that rounds the
// product and the sum apart is caught) by at most a few roundings. Orders around the kernels'
// tiles of four and eight rows and eight columns, blocks of 1 to 40 rows, a leading dimension
// beyond n, data with cancellation.
TEST(PackedKernels, BlockUpdateEqualsThePlainFusedLoop) {
    std::mt19937_64 g(44);
    int32_t fused = 0;
    for (int32_t n : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 37, 38, 64}) {
        for (int32_t rows : {1, 3, 8, 32, 40}) {
            const int64_t ld = n + 3;
            std::vector<double> X = uniform(g, rows * ld, -2.0, 2.0);
            std::vector<double> w = uniform(g, rows, -1.5, 1.5);
            std::vector<double> A = uniform(g, packedSize(n), -1.0, 1.0), ref = A, unfused = A;
            plainBlockUpdate(X, ld, rows, n, w, ref);
            for (int32_t r = 0; r < rows; ++r)
                matPackedRank1Update(&X[r * ld], n, w[r], unfused.data());
            std::vector<double> F(static_cast<size_t>(rows) * n);
            matPackedBlockUpdate(X.data(), ld, rows, n, w.data(), F.data(), A.data());
            for (size_t p = 0; p < A.size(); ++p) {
                ASSERT_EQ(bits(A[p]), bits(ref[p])) << "n " << n << " rows " << rows << " at " << p;
                // Each row adds at most 2 x 1.5 x 4 to an element of magnitude <= 1 + 12 rows.
                ASSERT_NEAR(A[p], unfused[p], 4.0 * rows * (1.0 + 12.0 * rows) * kEps) << p;
                fused += bits(A[p]) != bits(unfused[p]);
            }
            // The vector form.
            std::vector<double> y = uniform(g, n, -1.0, 1.0), yref = y;
            plainAxpyBlock(X, ld, rows, n, w, yref);
            matAxpyBlock(y.data(), X.data(), ld, rows, n, w.data());
            for (int32_t j = 0; j < n; ++j) ASSERT_EQ(bits(y[j]), bits(yref[j])) << n << "," << j;
        }
    }
    EXPECT_GT(fused, 100); // the fused and the unfused sums do differ in the last bits
}

// Each form of the block kernels, called on its own (the portable one everywhere, AVX2 and
// AVX-512F where the processor runs them), equals the plain loop, to the bit, and writes
// nothing past the packed matrix, the vector or the scratch. Orders around the forms' tiles
// (four and eight rows; four, eight and up to sixty-four columns), blocks of 1 to 33 rows, a
// tight leading dimension and a wider one.
TEST(PackedKernels, EveryBlockUpdateFormEqualsThePlainLoop) {
    using Form =
        void (*)(const double *, int64_t, int32_t, int32_t, const double *, double *, double *);
    using AxpyForm = void (*)(double *, const double *, int64_t, int32_t, int32_t, const double *);
    struct Named {
        const char *name;
        Form form;
        AxpyForm axpy;
        bool runs;
    };
    const Named forms[] = {
        {"portable", qvpacked::blockRowsPortable, qvpacked::axpyRowsPortable, true},
        {"avx2", qvpacked::blockRowsAvx2, qvpacked::axpyRowsAvx2, qvpacked::cpuHasAvx2Fma()},
        {"avx512", qvpacked::blockRowsAvx512, qvpacked::axpyRowsAvx512, qvpacked::cpuHasAvx512()}};
    constexpr double kSentinel = -7.25;
    constexpr size_t kPad = 16;
    std::mt19937_64 g(45);
    int32_t checked = 0;
    for (int32_t n : {1,  2,  3,  4,  5,  7,  8,  9,  11, 12, 13, 16, 17, 23, 24, 31, 32,
                      33, 36, 37, 39, 40, 41, 44, 45, 47, 48, 49, 53, 64, 65, 81, 100}) {
        for (int32_t rows : {1, 2, 5, 32, 33}) {
            for (int64_t extra : {0, 3}) {
                const int64_t ld = n + extra;
                const std::vector<double> X = uniform(g, rows * ld, -2.0, 2.0);
                const std::vector<double> w = uniform(g, rows, -1.5, 1.5);
                const std::vector<double> A0 = uniform(g, packedSize(n), -1.0, 1.0);
                const std::vector<double> y0 = uniform(g, n, -1.0, 1.0);
                std::vector<double> ref = A0, yref = y0;
                plainBlockUpdate(X, ld, rows, n, w, ref);
                plainAxpyBlock(X, ld, rows, n, w, yref);
                for (const Named &fm : forms) {
                    if (!fm.runs) continue;
                    std::vector<double> A(A0.size() + kPad, kSentinel);
                    std::copy(A0.begin(), A0.end(), A.begin());
                    std::vector<double> F(static_cast<size_t>(rows) * n + kPad, kSentinel);
                    fm.form(X.data(), ld, rows, n, w.data(), F.data(), A.data());
                    for (size_t p = 0; p < ref.size(); ++p)
                        ASSERT_EQ(bits(A[p]), bits(ref[p])) << fm.name << " n " << n << " rows "
                                                            << rows << " ld " << ld << " at " << p;
                    for (size_t p = ref.size(); p < A.size(); ++p)
                        ASSERT_EQ(A[p], kSentinel) << fm.name << " n " << n << " past A";
                    for (size_t p = F.size() - kPad; p < F.size(); ++p)
                        ASSERT_EQ(F[p], kSentinel) << fm.name << " n " << n << " past F";
                    std::vector<double> y(y0.size() + kPad, kSentinel);
                    std::copy(y0.begin(), y0.end(), y.begin());
                    fm.axpy(y.data(), X.data(), ld, rows, n, w.data());
                    for (int32_t j = 0; j < n; ++j)
                        ASSERT_EQ(bits(y[j]), bits(yref[j]))
                            << fm.name << " axpy n " << n << " rows " << rows << " at " << j;
                    for (size_t p = yref.size(); p < y.size(); ++p)
                        ASSERT_EQ(y[p], kSentinel) << fm.name << " n " << n << " past y";
                    ++checked;
                }
            }
        }
    }
    EXPECT_GE(checked, 33 * 5 * 2);
}

// The block kernels run under one guard: an overflow anywhere in the block raises once and
// leaves the caller's control word as it was, with the new flags.
TEST(PackedKernels, BlockUpdatesRaiseOnceUnderTheirGuard) {
    const int32_t n = 9, rows = 5;
    std::vector<double> X(rows * n, 1.0), w(rows, 1.0), F(rows * n);
    X[3 * n + 4] = 1e200;
    X[3 * n + 6] = 1e200;
    w[3] = 1e300; // row 3 overflows in both kernels, several times
    const uint32_t caller = 0x7F80u | 0x20u;
    for (int kernel = 0; kernel < 2; ++kernel) {
        RaiseRecorder rec;
        std::vector<double> A(packedSize(n), 0.0), y(n, 0.0);
        uint32_t after;
        {
            MxcsrScope scope(caller);
            if (kernel == 0)
                matPackedBlockUpdate(X.data(), n, rows, n, w.data(), F.data(), A.data());
            else
                matAxpyBlock(y.data(), X.data(), n, rows, n, w.data());
            after = _mm_getcsr();
        }
        ASSERT_EQ(rec.codes.size(), 1u) << kernel;
        EXPECT_EQ(rec.codes[0], static_cast<uint32_t>(QV_EXC_FLT_OVERFLOW)) << kernel;
        EXPECT_EQ(after & ~qvpacked::kFlagMask, caller & ~qvpacked::kFlagMask) << kernel;
        EXPECT_TRUE(after & qvpacked::kFlagOverflow) << kernel;
    }
}

TEST(PackedKernels, Rank1UpdateRefusals) {
    const int32_t n = 4;
    std::vector<double> A(packedSize(n), 1.0);
    const std::vector<double> A0 = A;
    struct Case {
        const char *what;
        double alpha;
        double x2;
    } cases[] = {{"alpha 0", 0.0, 1.0},
                 {"missing alpha", qvMissing(), 1.0},
                 {"letter-missing alpha", qvMissingLetter(25), 1.0},
                 {"missing x", 1.0, qvMissing()},
                 {"underscore-missing x", 1.0, qvDoubleOf(QV_MISSING_UNDERSCORE_BITS)},
                 {"pattern 0xFFFF000000000000", 1.0, qvDoubleOf(0xFFFF000000000000ull)}};
    for (const Case &c : cases) {
        std::vector<double> x = {1.0, 2.0, c.x2, 3.0};
        EXPECT_EQ(matPackedRank1Update(x.data(), n, c.alpha, A.data()), 0) << c.what;
        for (size_t p = 0; p < A.size(); ++p) ASSERT_EQ(bits(A[p]), bits(A0[p])) << c.what;
    }
    EXPECT_EQ(matPackedRank1Update(nullptr, 0, 1.0, A.data()), 1);
    // An ordinary NaN (sign bit clear) is not missing: the update runs.
    std::vector<double> x = {0.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};
    EXPECT_EQ(matPackedRank1Update(x.data(), n, 1.0, A.data()), 1);
    EXPECT_TRUE(std::isnan(A[rs(1) + 1]));
    EXPECT_EQ(A[rs(2) + 1], 1.0); // row 2 has x_2 = 0: untouched
}

// ---- Floating-point guard ----------------------------------------------------------------

TEST(FloatingPointGuard, CodeForEveryFlagCombination) {
    using namespace qvpacked;
    for (uint32_t f = 0; f < 64; ++f) {
        uint32_t expect = 0;
        if (f & kFlagOverflow)
            expect = QV_EXC_FLT_OVERFLOW;
        else if (f & kFlagDivideByZero)
            expect = QV_EXC_FLT_DIVIDE_BY_ZERO;
        else if (f & kFlagInvalid)
            expect = QV_EXC_FLT_INVALID;
        EXPECT_EQ(guardCodeForFlags(f), expect) << f;
    }
}

struct GuardCase {
    const char *what;
    int kernel; // 0 axpy in place, 1 xpy in place, 2 axpyInPlace, 3 rank-1 update
    int32_t n;
    double a;
    double xv, yv;           // every x_k, y_k
    uint32_t expectCode;     // 0: none
    uint32_t expectNewFlags; // flags the update adds, within kFlagMask
    bool mixInvalid;         // element 1 gives an invalid operation
};

const double kBig = 1.5e308;
const double kInf = std::numeric_limits<double>::infinity();

const GuardCase kGuardCases[] = {
    {"exact update, n = 3", 2, 3, 2.0, 1.0, 1.0, 0, 0, false},
    {"overflow, n = 3", 2, 3, 1.0, kBig, kBig, QV_EXC_FLT_OVERFLOW, 0x8 | 0x20, false},
    {"overflow and invalid: only overflow", 0, 3, 1.0, kBig, kBig, QV_EXC_FLT_OVERFLOW,
     0x8 | 0x20 | 0x1, true},
    {"invalid inf - inf", 1, 4, 1.0, kInf, -kInf, QV_EXC_FLT_INVALID, 0x1, false},
    {"rank-1 overflow", 3, 5, 1.0, 1e200, 1.0, QV_EXC_FLT_OVERFLOW, 0x8 | 0x20, false},
    {"n = 2 inline: no raise", 2, 2, 1.0, kBig, kBig, 0, 0x8 | 0x20, false},
    {"a = 0 in place: nothing", 0, 5, 0.0, kBig, kBig, 0, 0, false},
};

class FloatingPointGuardCase : public ::testing::TestWithParam<GuardCase> {};

TEST_P(FloatingPointGuardCase, RaisesExpectedCodeAndRestoresCallerControl) {
    const GuardCase &c = GetParam();
    // The caller runs with round-toward-zero and a sticky precision flag.
    const uint32_t caller = 0x7F80u | 0x20u;
    RaiseRecorder rec;
    std::vector<double> x(c.n, c.xv), y(c.n, c.yv);
    if (c.mixInvalid) {
        // One element gives infinity minus infinity, the others overflow.
        x[1] = kInf;
        y[1] = -kInf;
    }
    std::vector<double> A(packedSize(c.n), c.yv);
    uint32_t after;
    {
        MxcsrScope scope(caller);
        switch (c.kernel) {
        case 0: matAxpy(y.data(), y.data(), x.data(), c.n, c.a); break;
        case 1: matXpy(y.data(), y.data(), x.data(), c.n); break;
        case 2: matAxpyInPlace(y.data(), x.data(), c.n, c.a); break;
        default: matPackedRank1Update(x.data(), c.n, c.a, A.data()); break;
        }
        after = _mm_getcsr();
        // A comparison with a missing value must not trap now.
        volatile double m = qvMissing();
        volatile bool less = m < 1.0;
        EXPECT_FALSE(less);
    }
    if (c.expectCode == 0) {
        EXPECT_TRUE(rec.codes.empty()) << c.what;
    } else {
        ASSERT_EQ(rec.codes.size(), 1u) << c.what;
        EXPECT_EQ(rec.codes[0], c.expectCode) << c.what;
    }
    EXPECT_EQ(after & ~qvpacked::kFlagMask, caller & ~qvpacked::kFlagMask) << c.what;
    EXPECT_EQ(after & qvpacked::kFlagMask, (caller | c.expectNewFlags) & qvpacked::kFlagMask)
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, FloatingPointGuardCase, ::testing::ValuesIn(kGuardCases));

TEST(FloatingPointGuard, GuardedArithmeticRoundsToNearest) {
    // The caller rounds toward zero; the guarded update runs with round-to-nearest.
    const int32_t n = 3;
    const double third = 1.0 / 3.0;
    std::vector<double> y(n, 1.0), x(n, third);
    std::vector<double> expect(n);
    for (int k = 0; k < n; ++k) expect[k] = 1.0 + third; // round to nearest here
    {
        MxcsrScope scope(0x7F80u);
        matAxpyInPlace(y.data(), x.data(), n, 1.0);
        EXPECT_EQ(_mm_getcsr() & ~qvpacked::kFlagMask, 0x7F80u);
    }
    for (int k = 0; k < n; ++k) EXPECT_EQ(y[k], expect[k]);
}

TEST(FloatingPointGuard, AnotherThreadsControlIsUntouched) {
    uint32_t other = 0;
    std::thread t([&] {
        _mm_setcsr(0x1F80u);
        std::vector<double> y(8, kBig), x(8, kBig);
        matAxpyInPlace(y.data(), x.data(), 8, 1.0);
        other = _mm_getcsr();
    });
    t.join();
    EXPECT_EQ(other & ~qvpacked::kFlagMask, 0x1F80u);
    EXPECT_EQ(_mm_getcsr() & ~qvpacked::kFlagMask, 0x1F80u);
}

} // namespace

} // namespace test_packed_kernels
