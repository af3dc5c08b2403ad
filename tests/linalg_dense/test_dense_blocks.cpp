// Building blocks: hypot, plane rotations, reflector generation, rotation sequences, the merge
// permutation, copies and the tridiagonalization step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dense_test_util.h"
#include "qvmat_dense.h"

namespace test_dense_blocks {

using qvtest::kEps;

namespace {

// The tolerance is relative to the wanted value. For a want of 0, and for 4.9e-324 where the
// product underflows to 0, the result must therefore be exact.
TEST(MatHypot, EdgeTable) {
    struct Case {
        double a, b, want;
    };
    const Case cases[] = {
        {3, 4, 5},
        {0, 0, 0},
        {-3, 4, 5},
        {3, -4, 5},
        {0, -7, 7},
        {-2.5, 0, 2.5},
        {1e300, 1e300, 1.4142135623730951e300},    // a*a would overflow
        {1e-300, 1e-300, 1.4142135623730951e-300}, // a*a would underflow
        {1e308, 1e308, 1.4142135623730951e308},
        {4.9e-324, 0, 4.9e-324},
        {1, 1e-200, 1},
    };
    for (const Case &c : cases) {
        const double got = matHypot(c.a, c.b);
        EXPECT_NEAR(got, c.want, 2 * kEps * c.want) << c.a << " " << c.b;
        // For 1e308 twice the result 1.41e308 still fits below DBL_MAX, about 1.80e308, though the
        // plain sum of the two arguments would not.
        EXPECT_FALSE(std::isinf(got));
    }
}

// matGivens replaces f by r and g by 0. r is never negative in these cases, so the signs go into c
// and s: (-3, -4) gives r = 5, c = -0.6, s = -0.8.
TEST(MatGivens, EdgeTable) {
    struct Case {
        double f, g, r, c, s;
    };
    const Case cases[] = {
        {-2, 0, 2, -1, 0},
        {0, 5, 5, 0, 1},
        {3, 4, 5, 0.6, 0.8},
        {-3, -4, 5, -0.6, -0.8},
        {3, -4, 5, 0.6, -0.8},
        {1e300, 1e300, 1.4142135623730951e300, 0.7071067811865476, 0.7071067811865476},
        {-1e-300, 1e-300, 1.4142135623730951e-300, -0.7071067811865476, 0.7071067811865476},
    };
    for (const Case &k : cases) {
        // c and s start at values no rotation can have, so an output left unwritten fails the
        // checks.
        double f = k.f, g = k.g, c = -9, s = -9;
        matGivens(f, g, c, s);
        EXPECT_NEAR(f, k.r, 4 * kEps * k.r) << k.f << " " << k.g;
        EXPECT_EQ(g, 0.0);
        EXPECT_NEAR(c, k.c, 4 * kEps);
        EXPECT_NEAR(s, k.s, 4 * kEps);
        // The rotation annihilates g: c*g0 - s*f0 = 0 and c*f0 + s*g0 = r.
        EXPECT_NEAR(c * k.g - s * k.f, 0.0, 4 * kEps * k.r);
        EXPECT_GE(f, 0.0);
    }
    // (0, 0): c = 1, s = 0, f and g unchanged.
    double f = 0.0, g = -0.0, c = 7, s = 7;
    // g is passed as -0.0 because a routine that stored a plain 0 would pass an equality test; the
    // signbit check below tells the two apart.
    matGivens(f, g, c, s);
    EXPECT_EQ(c, 1.0);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(f, 0.0);
    EXPECT_TRUE(std::signbit(g));
}

// The reflector is H = I - tau v v' with v[0] = 1 implied. x[0] becomes beta, whose sign is
// opposite to the old x[0], and the rest becomes the tail of v. For (3, 4): beta = -5, tau = (-5 -
// 3) / -5 = 1.6, tail = 4 / (3 + 5) = 0.5.
TEST(MatHouseholder, EdgeTable) {
    struct Case {
        std::vector<double> x;
        double beta, tau;
        std::vector<double> tail; // empty: tail unchanged
        bool identity;            // tau = 0 and x untouched
    };
    // A tail norm equal to thr counts as zero and gives tau = 0, while the 1e-290 case further
    // down still forms a reflector.
    const double thr = 5.010420900022431e-293;
    const double s2 = 1.4142135623730951;
    const Case cases[] = {
        {{3, 4}, -5, 1.6, {0.5}, false},
        {{0, 3, 4}, -5, 1.0, {0.6, 0.8}, false},
        {{-0.0, 3, 4}, -5, 1.0, {0.6, 0.8}, false}, // -0 counts as >= 0
        {{-3, 4}, 5, 1.6, {-0.5}, false},
        {{7}, 7, 0, {}, true},
        {{-7}, -7, 0, {}, true},
        {{2, thr}, 2, 0, {}, true},   // tail norm at the threshold
        {{-2, thr}, -2, 0, {}, true}, // alpha keeps its sign
        {{2, 0, 0}, 2, 0, {}, true},
        {{-1, 0}, -1, 0, {}, true},
        {{0, 1e-290}, -1e-290, 1.0, {1.0}, false}, // above the threshold: reflector formed
        {{1e300, 1e300}, -s2 * 1e300, 1 + 1 / s2, {1 / (1 + s2)}, false},
        {{-1e-200, 1e-200}, s2 * 1e-200, 1 + 1 / s2, {-1 / (1 + s2)}, false},
    };
    for (const Case &k : cases) {
        // matHouseholder works in place, so the table entry is copied and k.x stays available for
        // the untouched check.
        std::vector<double> x = k.x;
        double tau = -1;
        matHouseholder(static_cast<int32_t>(x.size()), x.data(), &tau);
        if (k.identity) {
            EXPECT_EQ(tau, 0.0);
            for (size_t i = 0; i < x.size(); ++i) {
                EXPECT_EQ(x[i], k.x[i]);
                // Equality treats 0 and -0 alike, so the sign is compared separately to show that
                // x was not rewritten.
                EXPECT_EQ(std::signbit(x[i]), std::signbit(k.x[i]));
            }
            continue;
        }
        EXPECT_NEAR(x[0], k.beta, 4 * kEps * std::fabs(k.beta));
        EXPECT_NEAR(tau, k.tau, 4 * kEps);
        // tau equals 1 + |x[0]| / |beta| for the old x[0], and |beta| is the norm of x, so it
        // stays between 1 (x[0] = 0) and 2 (no tail).
        EXPECT_GE(tau, 1.0);
        EXPECT_LE(tau, 2.0);
        for (size_t i = 0; i < k.tail.size(); ++i) EXPECT_NEAR(x[i + 1], k.tail[i], 4 * kEps) << i;
    }
}

// H x = (beta, 0) for random vectors, checked with the explicit reflector.
TEST(MatHouseholder, AnnihilatesTail) {
    qvtest::Rng rng(11);
    for (int32_t n : {2, 3, 17, 100}) {
        std::vector<double> x0(n), x(n);
        for (int32_t i = 0; i < n; ++i) x0[i] = x[i] = rng.uniform();
        double tau;
        matHouseholder(n, x.data(), &tau);
        std::vector<double> v(x);
        // x[0] now holds beta, not the leading 1 of v, so the 1 must be put in before v is used.
        v[0] = 1;
        double vx = 0;
        for (int32_t i = 0; i < n; ++i) vx += v[i] * x0[i];
        double nrm = 0;
        for (double t : x0) nrm += t * t;
        nrm = std::sqrt(nrm);
        for (int32_t i = 0; i < n; ++i) {
            // Applies H as x - tau v (v'x), which needs no n x n matrix. The first entry must be
            // beta and the others zero within rounding of the norm of x.
            const double hx = x0[i] - tau * v[i] * vx;
            EXPECT_NEAR(hx, i == 0 ? x[0] : 0.0, 10 * n * kEps * nrm);
        }
    }
}

TEST(MatCopyFamily, CopyTransposeIdentitySubtract) {
    qvtest::Rng rng(3);
    // Both leading dimensions exceed m and differ from each other, so swapping them or running
    // past a column's m rows shows up.
    const int32_t m = 5, n = 3, lda = 7, ldb = 6;
    std::vector<double> A = rng.matrix(m, n, lda);
    std::vector<double> B(ldb * n, -1.0);
    matCopy(m, n, A.data(), lda, B.data(), ldb);
    // Row 5 of each column of B is padding and must keep its -1.
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < ldb; ++i) EXPECT_EQ(B[j * ldb + i], i < m ? A[j * lda + i] : -1.0);

    // Each column holds n = 3 values and one padding entry, which must survive the transposed
    // copy.
    std::vector<double> Bt(4 * m, -1.0); // n x m at leading dimension 4
    matTransposeBlockCopy(m, n, A.data(), lda, Bt.data(), 4);
    for (int32_t j = 0; j < m; ++j)
        for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(Bt[j * 4 + i], i < n ? A[i * lda + j] : -1.0);

    // A 4 x 4 identity at leading dimension 6: rows 4 and 5 keep the 9.
    std::vector<double> I(6 * 4, 9.0);
    matSetIdentity(4, I.data(), 6);
    for (int32_t j = 0; j < 4; ++j)
        for (int32_t i = 0; i < 6; ++i)
            EXPECT_EQ(I[j * 6 + i], i >= 4 ? 9.0 : (i == j ? 1.0 : 0.0));

    std::vector<double> C = rng.matrix(m, n, ldb), C0 = C;
    // Computes C := C - A, the second matrix being the one overwritten. One subtraction per entry
    // rounds the same way on both sides, so equality is exact.
    matSubtract(m, n, A.data(), lda, C.data(), ldb);
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < m; ++i) EXPECT_EQ(C[j * ldb + i], C0[j * ldb + i] - A[j * lda + i]);

    // Zero sizes touch nothing.
    std::vector<double> Z(4, 5.0);
    matCopy(0, 2, A.data(), lda, Z.data(), 2);
    matCopy(2, 0, A.data(), lda, Z.data(), 2);
    matSetIdentity(0, Z.data(), 2);
    matSubtract(0, 2, A.data(), lda, Z.data(), 2);
    matTransposeBlockCopy(2, 0, A.data(), lda, Z.data(), 2);
    for (double z : Z) EXPECT_EQ(z, 5.0);
}

// Reference: the rotations applied one after the other.
void rotationsOneByOne(char side, char direct, int32_t m, int32_t n, const double *c,
                       const double *s, std::vector<double> &A, int32_t lda) {
    // Rotation k acts on the neighbouring rows (side L) or columns (side R) k and k + 1, so there
    // is one fewer rotation than rows or columns.
    const int32_t nrot = side == 'L' ? m - 1 : n - 1;
    for (int32_t t = 0; t < nrot; ++t) {
        // Forward runs 0, 1, 2 and backward 2, 1, 0 for three rotations. Neighbouring rotations
        // share a row or column, so the order changes the result.
        const int32_t k = direct == 'F' ? t : nrot - 1 - t;
        if (side == 'L') {
            for (int32_t j = 0; j < n; ++j) {
                // Both old values are read before either is written, since each new value needs
                // both.
                const double x = A[j * lda + k], y = A[j * lda + k + 1];
                A[j * lda + k] = c[k] * x + s[k] * y;
                A[j * lda + k + 1] = c[k] * y - s[k] * x;
            }
        } else {
            for (int32_t i = 0; i < m; ++i) {
                const double x = A[k * lda + i], y = A[(k + 1) * lda + i];
                A[k * lda + i] = c[k] * x + s[k] * y;
                A[(k + 1) * lda + i] = c[k] * y - s[k] * x;
            }
        }
    }
}

// The sizes give no rotation, odd counts and even counts on both sides, which matters because
// rotations may be applied in pairs with a single one left over.
TEST(MatApplyRotations, MatchesSequentialProduct) {
    qvtest::Rng rng(5);
    for (char side : {'L', 'R'})
        for (char direct : {'F', 'B'})
            for (int32_t m : {1, 2, 3, 6, 7})
                for (int32_t n : {1, 2, 5, 8}) {
                    const int32_t lda = m + 2;
                    const int32_t nrot = side == 'L' ? m - 1 : n - 1;
                    // At least one element is kept, so data() points to storage even when there is
                    // no rotation.
                    std::vector<double> c(nrot > 0 ? nrot : 1), s(c.size());
                    for (int32_t k = 0; k < nrot; ++k) {
                        const double th = 3.0 * rng.uniform();
                        c[k] = std::cos(th);
                        s[k] = std::sin(th);
                    }
                    std::vector<double> A = rng.matrix(m, n, lda), R = A;
                    matApplyRotations(side, direct, m, n, c.data(), s.data(), A.data(), lda);
                    rotationsOneByOne(side, direct, m, n, c.data(), s.data(), R, lda);
                    // Runs over the whole buffer, so the two padding rows are compared as well.
                    for (size_t i = 0; i < A.size(); ++i)
                        EXPECT_NEAR(A[i], R[i], 8 * kEps)
                            << side << direct << m << "x" << n << " at " << i;
                }
}

// Pins how c = s = 0 is handled, which differs between a single rotation and a pair.
// rotationsOneByOne would give zeros in both cases, so it cannot serve as the reference here.
TEST(MatApplyRotations, ZeroRotations) {
    // One rotation with c = s = 0 (odd count, left alone) leaves A unchanged.
    const double c0[] = {0.0}, s0[] = {0.0};
    std::vector<double> A = {1, 2, 3, 4}; // 2 x 2
    matApplyRotations('L', 'F', 2, 2, c0, s0, A.data(), 2);
    EXPECT_EQ(A, (std::vector<double>{1, 2, 3, 4}));
    matApplyRotations('R', 'B', 2, 2, c0, s0, A.data(), 2);
    EXPECT_EQ(A, (std::vector<double>{1, 2, 3, 4}));
    // Two such rotations (a pair) zero the rows they act on.
    const double c1[] = {0.0, 0.0}, s1[] = {0.0, 0.0};
    std::vector<double> B = {1, 2, 3, 4, 5, 6}; // 3 x 2
    matApplyRotations('L', 'F', 3, 2, c1, s1, B.data(), 3);
    for (double b : B) EXPECT_EQ(b, 0.0);
    std::vector<double> C = {1, 2, 3, 4, 5, 6}; // 2 x 3
    matApplyRotations('R', 'B', 2, 3, c1, s1, C.data(), 2);
    for (double x : C) EXPECT_EQ(x, 0.0);
    // m = 0 or n = 0: nothing.
    matApplyRotations('L', 'F', 0, 3, c1, s1, C.data(), 2);
}

// idx lists 0-based positions in a so that reading a through it ascends. A run with stride 1 is
// read from its first element, one with stride -1 from its last: in {1, 4 | 9, 7, 3} the second
// run starts at position 4, which gives 0, 4, 1, 3, 2 and the values 1, 3, 4, 7, 9.
TEST(MatMergeIndex, Table) {
    struct Case {
        std::vector<double> a;
        int32_t len1, s1, s2;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {{1, 3, 5, 2, 4, 6}, 3, 1, 1, {0, 3, 1, 4, 2, 5}},
        {{1, 2, 3}, 3, 1, 1, {0, 1, 2}},              // len2 = 0
        {{3, 2, 1}, 3, -1, 1, {2, 1, 0}},             // len2 = 0, descending first run
        {{5, 6}, 0, 1, 1, {0, 1}},                    // len1 = 0
        {{1, 2, 1, 2}, 2, 1, 1, {0, 2, 1, 3}},        // ties take the first run
        {{1, 4, 9, 7, 3}, 2, 1, -1, {0, 4, 1, 3, 2}}, // second run descending
        {{9, 4, 1, 2, 8}, 3, -1, 1, {2, 3, 1, 4, 0}}, // first run descending
        {{2, 2, 2, 2}, 2, -1, 0, {1, 0, 3, 2}},       // stride 0 reads from the end
        {{0, 10, 1, 2, 3}, 2, 1, 1, {0, 2, 3, 4, 1}},
    };
    for (const Case &k : cases) {
        const int32_t len2 = static_cast<int32_t>(k.a.size()) - k.len1;
        // A slot the merge fails to fill stays at -1, which is no valid position.
        std::vector<int32_t> idx(k.a.size(), -1);
        matMergeIndex(k.len1, len2, k.a.data(), k.s1, k.s2, idx.data());
        EXPECT_EQ(idx, k.want);
    }
}

// The step replaces the lower triangle of A by that of H A H, with H = I - tau v v'. The reference
// forms H in full and multiplies on both sides.
TEST(MatTridiagonalizePanel, MatchesExplicitHAH) {
    qvtest::Rng rng(9);
    for (int32_t n : {1, 2, 5, 33}) {
        const int32_t lda = n + 3;
        std::vector<double> S(n * n);
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = j; i < n; ++i) S[j * n + i] = S[i * n + j] = rng.uniform();
        std::vector<double> A(lda * n, 0.0);
        // Only the lower triangle holds S. The 77 above it would spoil the result if read, and the
        // last loop checks that it is still there.
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < n; ++i)
                A[j * lda + i] = i >= j ? S[j * n + i] : 77.0; // upper part unread
        std::vector<double> x(n);
        for (double &t : x) t = rng.uniform();
        double tau;
        matHouseholder(n, x.data(), &tau);
        // A vector of length 1 gives tau = 0, which would make the step do nothing. With 1.5, H is
        // 1 - 1.5 = -0.5 and the single entry must become 0.25 times its old value.
        if (n == 1) tau = 1.5; // any scalar: the step is defined for every tau
        std::vector<double> v = x;
        // The leading 1 is stored explicitly, because v is used here to build H and is also passed
        // to the routine.
        v[0] = 1.0;
        std::vector<double> H(n * n);
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < n; ++i) H[j * n + i] = (i == j ? 1.0 : 0.0) - tau * v[i] * v[j];
        std::vector<double> HS = qvtest::mul(false, false, n, n, n, H.data(), n, S.data(), n);
        std::vector<double> HSH = qvtest::mul(false, false, n, n, n, HS.data(), n, H.data(), n);
        std::vector<double> w(n);
        matTridiagonalizePanel(n, v.data(), tau, A.data(), lda, w.data());
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < n; ++i) {
                if (i >= j)
                    EXPECT_NEAR(A[j * lda + i], HSH[j * n + i], 20 * n * kEps)
                        << n << ": " << i << "," << j;
                else
                    EXPECT_EQ(A[j * lda + i], 77.0);
            }
    }
}

} // namespace

} // namespace test_dense_blocks
