// Householder QR and the application of its Q against LAPACK dgeqrf, dorgqr and dormqr.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dense_test_util.h"
#include "qvmat_dense.h"

namespace test_dense_qr {

using qvtest::kEps;

namespace {

// Doubles of scratch these tests hand to matQRFactor: one nb x nb square plus nb for each column.
// With k = min(m, n) below 1400, nb is 32, so a 40 x 12 matrix gets 32 * (32 + 12) = 1408. A 1500
// x 1450 matrix has k = 1450, hence 96 * (96 + 1450) = 148416. This block size has to stay in step
// with the one matQRFactor uses.
size_t qrWorkSize(int32_t m, int32_t n) {
    const int32_t k = std::min(m, n);
    const int32_t nb = k < 1400 ? 32 : 96;
    return static_cast<size_t>(nb) * (nb + std::max(n, 1));
}

// Reference factorization, done in place: A ends up with R on and above the diagonal and the
// reflector tails below it, and tau needs room for min(m, n) factors. A failing ASSERT_EQ leaves
// only this helper, so the calling test still runs on.
void lapackQR(int32_t m, int32_t n, std::vector<double> &A, int32_t lda, std::vector<double> &tau) {
    int32_t info = 0, lwork = -1;
    double q;
    // With lwork = -1 dgeqrf only reports its preferred workspace size in q and leaves A alone;
    // the second call does the factorization.
    dgeqrf_(&m, &n, A.data(), &lda, tau.data(), &q, &lwork, &info);
    lwork = static_cast<int32_t>(q);
    std::vector<double> w(std::max(lwork, 1));
    dgeqrf_(&m, &n, A.data(), &lda, tau.data(), w.data(), &lwork, &info);
    ASSERT_EQ(info, 0);
}

// The first k columns of Q (m x k) from the stored reflectors, by LAPACK dorgqr.
std::vector<double> formQ(int32_t m, int32_t k, const std::vector<double> &F, int32_t lda,
                          const std::vector<double> &tau) {
    // dorgqr expands the reflectors in place, so the first k columns of F are copied into a
    // tightly packed m x k array first, dropping the lda padding. F stays intact for the caller,
    // which still reads R from it. This needs k <= m.
    std::vector<double> Q(static_cast<size_t>(m) * k);
    for (int32_t j = 0; j < k; ++j)
        std::memcpy(&Q[static_cast<size_t>(j) * m], &F[static_cast<size_t>(j) * lda],
                    sizeof(double) * m);
    int32_t info = 0, lwork = -1;
    double q;
    dorgqr_(&m, &k, &k, Q.data(), &m, tau.data(), &q, &lwork, &info);
    lwork = static_cast<int32_t>(q);
    std::vector<double> w(std::max(lwork, 1));
    dorgqr_(&m, &k, &k, Q.data(), &m, tau.data(), w.data(), &lwork, &info);
    EXPECT_EQ(info, 0);
    return Q;
}

struct Shape {
    int32_t m, n;
    int32_t zeroCol; // column set to zero, -1 for none
};

class QRFactorVsLapack : public ::testing::TestWithParam<Shape> {};

TEST_P(QRFactorVsLapack, MatchesDgeqrf) {
    const Shape s = GetParam();
    // Three padding rows sit below each column, so a routine that confuses lda with m writes where
    // the padding check below can see it.
    const int32_t m = s.m, n = s.n, lda = m + 3, k = std::min(m, n);
    // The seed comes from the shape, so a case draws the same numbers whichever other cases run.
    qvtest::Rng rng(1000 + m * 7 + n);
    std::vector<double> A0 = rng.matrix(m, n, lda);
    if (s.zeroCol >= 0)
        for (int32_t i = 0; i < m; ++i) A0[static_cast<size_t>(s.zeroCol) * lda + i] = 0.0;
    std::vector<double> A = A0, L = A0;
    // The extra slot holds a sentinel. A real Householder factor is either 0 or between 1 and 2,
    // so -7 cannot be mistaken for one that was written too far.
    std::vector<double> tau(k + 1, -7.0), ltau(k + 1, 0.0);
    std::vector<double> work(qrWorkSize(m, n));
    matQRFactor(m, n, A.data(), lda, tau.data(), work.data());
    lapackQR(m, n, L, lda, ltau);

    const double anrm = qvtest::frob(m, n, A0.data(), lda);
    // R and V can be compared entry by entry, not just through their product, because both
    // routines must pick the same sign for each diagonal entry of R. The bound grows with the row
    // count and the norm of the input.
    const double tol = 20.0 * m * kEps * anrm;
    EXPECT_LE(qvtest::maxDiff(m, n, A.data(), lda, L.data(), lda), tol) << "R and V";
    for (int32_t j = 0; j < k; ++j) EXPECT_NEAR(tau[j], ltau[j], tol) << j;
    EXPECT_EQ(tau[k], -7.0); // nothing written past k
    // Padding rows of A untouched.
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = m; i < lda; ++i) ASSERT_EQ(A[static_cast<size_t>(j) * lda + i], 0.0);

    // Backward error and orthogonality through dorgqr of our reflectors.
    std::vector<double> Q = formQ(m, k, A, lda, tau);
    // R is k x n and upper trapezoidal; what lies below the diagonal in A belongs to the
    // reflectors and must stay out. For 10 x 30, k = 10: column 3 copies rows 0 to 3, while column
    // 20 stops at row 9.
    std::vector<double> R(static_cast<size_t>(k) * n, 0.0);
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i <= std::min(j, k - 1); ++i)
            R[static_cast<size_t>(j) * k + i] = A[static_cast<size_t>(j) * lda + i];
    // The product is packed with leading dimension m while A0 keeps lda, so the loop below, which
    // turns QR into the residual QR - A0, indexes the two differently.
    std::vector<double> QR = qvtest::mulBlas(false, false, m, n, k, Q.data(), m, R.data(), k);
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < m; ++i)
            QR[static_cast<size_t>(j) * m + i] -= A0[static_cast<size_t>(j) * lda + i];
    // A zero norm would make the ratio 0/0, and a NaN fails every comparison.
    if (anrm > 0) {
        EXPECT_LE(qvtest::frob(m, n, QR.data(), m) / anrm, 10.0 * std::max(n, 1) * kEps);
    }
    EXPECT_LE(qvtest::orthoError(m, k, Q.data(), m), 10.0 * std::max(n, 1) * kEps);

    // Reflecting a column of exact zeros gives exact zeros, so these checks use equality and no
    // tolerance. The test against k matters because tau has just k factors.
    if (s.zeroCol >= 0 && s.zeroCol < k) {
        // A column that is zero below its diagonal after the earlier reflectors gets tau = 0.
        EXPECT_EQ(tau[s.zeroCol], 0.0);
        EXPECT_EQ(A[static_cast<size_t>(s.zeroCol) * lda + s.zeroCol], 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, QRFactorVsLapack,
    ::testing::Values(Shape{1, 1, -1}, Shape{5, 1, -1}, Shape{1, 5, -1}, Shape{5, 5, -1},
                      Shape{9, 5, -1}, Shape{40, 12, -1}, Shape{10, 30, -1}, Shape{70, 32, -1},
                      Shape{200, 150, -1}, Shape{12, 12, 0}, Shape{30, 8, 3},
                      Shape{1500, 1450, -1}),
    [](const ::testing::TestParamInfo<Shape> &i) {
        // Test names may hold only letters, digits and underscores, so the -1 of an ordinary shape
        // is left out; a zeroed one reads like 30x8_zerocol3.
        return std::to_string(i.param.m) + "x" + std::to_string(i.param.n) +
               (i.param.zeroCol >= 0 ? "_zerocol" + std::to_string(i.param.zeroCol) : "");
    });

TEST(MatQRFactor, EdgeCases) {
    // m = 0 or n = 0: nothing changes.
    std::vector<double> A(6, 3.0), tau(3, 5.0), work(32 * 40);
    matQRFactor(0, 3, A.data(), 1, tau.data(), work.data());
    matQRFactor(3, 0, A.data(), 3, tau.data(), work.data());
    for (double a : A) EXPECT_EQ(a, 3.0);
    for (double t : tau) EXPECT_EQ(t, 5.0);
    // m = 1: tau = 0 and A unchanged.
    std::vector<double> B = {2.0, -1.0, 4.0};
    matQRFactor(1, 3, B.data(), 1, tau.data(), work.data());
    // tau[0] still held 5.0 after the empty calls, so a zero here shows that the one-row case does
    // write its factor.
    EXPECT_EQ(tau[0], 0.0);
    EXPECT_EQ(B, (std::vector<double>{2.0, -1.0, 4.0}));
    // n = 1 (a sum-to-zero reflector): A(0,0) = beta, 96 doubles of work suffice.
    std::vector<double> c = {1, 1, 1, 1};
    std::vector<double> w96(96);
    matQRFactor(4, 1, c.data(), 4, tau.data(), w96.data());
    // The column has norm 2 and beta takes the sign opposite to the leading 1, so beta = -2. Then
    // tau = (beta - 1) / beta = 1.5, and each tail entry is 1 / (1 - beta) = 1/3.
    EXPECT_NEAR(c[0], -2.0, 4 * kEps);
    EXPECT_NEAR(tau[0], 1.5, 4 * kEps);
    for (int32_t i = 1; i < 4; ++i) EXPECT_NEAR(c[i], 1.0 / 3.0, 4 * kEps);
    // A square matrix: the last reflector has an empty tail.
    qvtest::Rng rng(7);
    std::vector<double> S = rng.matrix(6, 6, 6);
    std::vector<double> ts(6);
    matQRFactor(6, 6, S.data(), 6, ts.data(), work.data());
    // The sixth reflector acts on a single element with nothing below it to eliminate, so it is
    // the identity.
    EXPECT_EQ(ts[5], 0.0);
}

// The panel routines with the whole triangle: T matches LAPACK's dlarft of the same reflectors,
// for the splits 4 + 1, 8 + 4 and 16 + 16.
TEST(MatQRFactorT, TriangleMatchesDlarft) {
    qvtest::Rng rng(77);
    for (int32_t n : {1, 2, 3, 4, 5, 12, 32, 40}) {
        // Setting nb = n makes the whole matrix one panel, so T is a single n x n triangle. The
        // nine extra rows give even the last reflector a tail.
        const int32_t m = n + 9, nb = n, lda = m;
        std::vector<double> A = rng.matrix(m, n, lda), A0 = A;
        std::vector<double> T(nb * nb, 0.0), work(nb * nb + 64);
        matQRFactorT(m, n, nb, A.data(), lda, T.data(), work.data());
        std::vector<double> L = A0, ltau(n);
        lapackQR(m, n, L, lda, ltau);
        EXPECT_LE(qvtest::maxDiff(m, n, A.data(), lda, L.data(), lda),
                  20 * m * kEps * qvtest::frob(m, n, A0.data(), lda));
        std::vector<double> tau(n), LT(n * n, 0.0);
        // The diagonal of T holds the reflector factors, which is where tau is recovered from, as
        // matQRFactorT has no separate output for it.
        for (int32_t j = 0; j < n; ++j) tau[j] = T[j * nb + j];
        const int32_t ldt = n;
        // Forward, columnwise storage: H1 H2 ... Hn = I - V T V'. The unit diagonal of V is
        // implicit, so A can be passed with R still in its upper triangle. The two trailing ones
        // are the hidden Fortran lengths of the character arguments.
        dlarft_("F", "C", &m, &n, A.data(), &lda, tau.data(), LT.data(), &ldt, 1, 1);
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i <= j; ++i)
                EXPECT_NEAR(T[j * nb + i], LT[j * n + i], 50 * m * kEps)
                    << n << ": " << i << "," << j;
        // matFormBlockReflector forms the same triangle from the stored vectors.
        std::vector<double> F(n * n, 0.0);
        matFormBlockReflector(m, n, A.data(), lda, tau.data(), F.data(), n);
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i <= j; ++i)
                EXPECT_NEAR(F[j * n + i], LT[j * n + i], 50 * m * kEps)
                    << n << ": " << i << "," << j;
    }
}

// ---- Application of Q ----

struct ApplyCase {
    char side, trans;
    int32_t k;
    int32_t other; // columns of C (side L) or rows (side R)
};

class QRApplyQVsDormqr : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(QRApplyQVsDormqr, MatchesDormqr) {
    const ApplyCase c = GetParam();
    const bool left = c.side == 'L';
    // Seven more rows than reflectors, so V has a rectangular part below its triangle. For k = 10
    // and other = 9, C is 17 x 9 on side L and 9 x 17 on side R.
    const int32_t q = c.k + 7; // order of the reflectors
    const int32_t m = left ? q : c.other, n = left ? c.other : q;
    const int32_t lda = q + 1, ldc = m + 2;
    qvtest::Rng rng(500 + c.k * 3 + (left ? 1 : 0) + (c.trans == 'T' ? 2 : 0));
    std::vector<double> A = rng.matrix(q, c.k, lda);
    std::vector<double> tau(c.k);
    std::vector<double> fw(qrWorkSize(q, c.k));
    matQRFactor(q, c.k, A.data(), lda, tau.data(), fw.data());
    // Serves both as the reference for the bitwise check and as the input to dormqr, so both
    // routines apply the same reflectors.
    const std::vector<double> Afact = A;
    std::vector<double> C = rng.matrix(m, n, ldc), D = C;
    const int32_t nb = c.k < 512 ? 64 : 96;
    // Scratch depends on the dimension of C that Q does not act on: k = 70 with other = 9 gives 64
    // * (9 + 64) = 4672 doubles, and k = 600 gives 96 * (9 + 96) = 10080.
    std::vector<double> work(static_cast<size_t>(nb) * ((left ? n : m) + nb));
    matQRApplyQ(c.side, c.trans, m, n, c.k, A.data(), lda, tau.data(), C.data(), ldc, work.data());
    // The factor, its diagonal included, is restored bitwise.
    ASSERT_EQ(std::memcmp(A.data(), Afact.data(), sizeof(double) * A.size()), 0);

    int32_t info = 0, lwork = -1;
    double wq;
    dormqr_(&c.side, &c.trans, &m, &n, &c.k, Afact.data(), &lda, tau.data(), D.data(), &ldc, &wq,
            &lwork, &info, 1, 1);
    lwork = static_cast<int32_t>(wq);
    std::vector<double> lw(std::max(lwork, 1));
    dormqr_(&c.side, &c.trans, &m, &n, &c.k, Afact.data(), &lda, tau.data(), D.data(), &ldc,
            lw.data(), &lwork, &info, 1, 1);
    ASSERT_EQ(info, 0);
    // Dividing the Frobenius norm by the square root of the count gives the root mean square
    // length of the vectors Q acts on, columns for L and rows for R. Q preserves those lengths, so
    // the already transformed D gives the right scale.
    const double tol = 20.0 * q * kEps * qvtest::frob(m, n, D.data(), ldc) /
                       std::sqrt(static_cast<double>(left ? n : m));
    EXPECT_LE(qvtest::maxDiff(m, n, C.data(), ldc, D.data(), ldc), tol);
    // Padding rows of C untouched.
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = m; i < ldc; ++i) ASSERT_EQ(C[static_cast<size_t>(j) * ldc + i], 0.0);
}

std::vector<ApplyCase> applyCases() {
    std::vector<ApplyCase> v;
    // The k values fall just below, at and just above 64, and 600 takes the 96-wide branch of the
    // work size in the test.
    for (char side : {'L', 'R'})
        for (char trans : {'N', 'T'})
            for (int32_t k : {10, 63, 64, 70, 600}) v.push_back({side, trans, k, 9});
    v.push_back({'R', 'N', 70, 1}); // a single row times Q
    v.push_back({'R', 'N', 10, 1});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Combos, QRApplyQVsDormqr, ::testing::ValuesIn(applyCases()),
                         [](const ::testing::TestParamInfo<ApplyCase> &i) {
                             // Starting from a std::string makes the + join characters; two plain
                             // chars would add as integers. The last number keeps RN_k70_9 and
                             // RN_k70_1 distinct, since test names must be unique.
                             return std::string(1, i.param.side) + i.param.trans + "_k" +
                                    std::to_string(i.param.k) + "_" + std::to_string(i.param.other);
                         });

TEST(MatQRApplyQ, RoundTripAndR) {
    qvtest::Rng rng(61);
    for (int32_t k : {10, 70}) {
        const int32_t m = k + 20, n = 6;
        std::vector<double> B = rng.matrix(m, k, m), F = B, tau(k), fw(qrWorkSize(m, k));
        matQRFactor(m, k, F.data(), m, tau.data(), fw.data());
        // Sized for the widest C below, the k columns of B; the six-column X reuses it.
        std::vector<double> work(64 * (k + 64) + 64 * 64);
        // Q'B = [R; 0].
        std::vector<double> C = B;
        matQRApplyQ('L', 'T', m, k, k, F.data(), m, tau.data(), C.data(), m, work.data());
        const double bn = qvtest::frob(m, k, B.data(), m);
        for (int32_t j = 0; j < k; ++j)
            for (int32_t i = 0; i < m; ++i) {
                // Below the diagonal F stores reflector tails, not zeros, so the expected value
                // there is set to 0 by hand.
                const double want = i <= j ? F[j * m + i] : 0.0;
                EXPECT_NEAR(C[j * m + i], want, 20 * m * kEps * bn) << k << ": " << i << "," << j;
            }
        // ("L","T") then ("L","N") returns C.
        std::vector<double> X = rng.matrix(m, n, m), X0 = X;
        // Q is orthogonal, so applying Q' and then Q is the identity up to rounding. This catches
        // a mix-up in the order of the reflectors between the two directions.
        matQRApplyQ('L', 'T', m, n, k, F.data(), m, tau.data(), X.data(), m, work.data());
        matQRApplyQ('L', 'N', m, n, k, F.data(), m, tau.data(), X.data(), m, work.data());
        EXPECT_LE(qvtest::maxDiff(m, n, X.data(), m, X0.data(), m), 20 * m * kEps);
    }
}

TEST(MatQRApplyQ, QuickReturnsLeaveCUnchanged) {
    qvtest::Rng rng(62);
    const int32_t m = 8, n = 5, k = 4;
    // These are not the output of a factorization: random columns with tau = 1.5 would visibly
    // change C if a call did apply them.
    std::vector<double> A = rng.matrix(m, k, m), tau(k, 1.5);
    std::vector<double> C = rng.matrix(m, n, m);
    const std::vector<double> C0 = C;
    std::vector<double> work(1024);
    // Every call works on the same C, so the single exact comparison at the end covers them all.
    // Here k = 9 exceeds the order 8 of Q.
    matQRApplyQ('L', 'N', m, n, m + 1, A.data(), m, tau.data(), C.data(), m, work.data()); // k > m
    matQRApplyQ('L', 'T', m, n, k, A.data(), m - 1, tau.data(), C.data(), m,
                work.data()); // lda < m
    matQRApplyQ('R', 'N', m, n, n + 1, A.data(), m, tau.data(), C.data(), m, work.data()); // k > n
    // On side R the order of Q is n = 5, so lda = 4 is too small even though k = 4 is valid.
    matQRApplyQ('R', 'T', m, n, k, A.data(), n - 1, tau.data(), C.data(), m,
                work.data()); // lda < n
    matQRApplyQ('L', 'N', m, n, 0, A.data(), m, tau.data(), C.data(), m, work.data());
    matQRApplyQ('L', 'N', 0, n, k, A.data(), m, tau.data(), C.data(), m, work.data());
    matQRApplyQ('L', 'N', m, 0, k, A.data(), m, tau.data(), C.data(), m, work.data());
    EXPECT_EQ(C, C0);
}

} // namespace

} // namespace test_dense_qr
