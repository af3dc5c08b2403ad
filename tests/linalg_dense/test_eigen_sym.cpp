// Dense symmetric tridiagonal reduction and the dense symmetric eigen driver against LAPACK
// dsytrd, dorgtr and dsyevd.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dense_test_util.h"
#include "qvmat_dense.h"

namespace test_eigen_sym {

// Random or hand-made matrices go through a reduction to diagonal d and off-diagonal e, or through
// the whole eigen driver, and the results are held to LAPACK's within a tolerance that grows with
// n, kEps and the Frobenius norm. The solvers overwrite their input, so the tests keep the
// original A0 for the reference run, the norm and the residual. Storage is column-major with the
// lower triangle as input: row i of column j sits at j * lda + i. Eigenvalues are compared index
// by index, so both sides must come out in the same ascending order.
extern "C" void dorgtr_(const char *uplo, const int32_t *n, double *a, const int32_t *lda,
                        const double *tau, double *work, const int32_t *lwork, int32_t *info,
                        size_t);

using qvtest::kEps;

namespace {

// Random symmetric matrix, full storage, leading dimension lda.
std::vector<double> randomSym(int32_t n, int32_t lda, uint64_t seed) {
    // The generator is seeded afresh on each call, so the same n, lda and seed give the same
    // matrix. With lda > n the padding rows stay 0.
    qvtest::Rng rng(seed);
    std::vector<double> A(static_cast<size_t>(lda) * n, 0.0);
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = j; i < n; ++i)
            A[static_cast<size_t>(j) * lda + i] = A[static_cast<size_t>(i) * lda + j] =
                rng.uniform();
    return A;
}

// Takes the norm over the full square, so each off-diagonal pair counts twice and both triangles
// must be filled for a true symmetric norm.
double frobSym(int32_t n, const std::vector<double> &A, int32_t lda) {
    return qvtest::frob(n, n, A.data(), lda);
}

// Takes A by value because dsyevd destroys it, which leaves the caller's matrix intact. Vectors
// are computed if a destination is given, and they come back with leading dimension lda.
std::vector<double> dsyevdValues(int32_t n, std::vector<double> A, int32_t lda,
                                 std::vector<double> *vectors = nullptr) {
    std::vector<double> w(n);
    int32_t info = 0, lwork = -1, liwork = -1, iq;
    double q;
    const char *job = vectors ? "V" : "N";
    // Workspace query: with lwork and liwork at -1, dsyevd leaves A alone and returns the sizes it
    // wants in q and iq. The trailing 1, 1 are the hidden Fortran lengths of the two character
    // arguments.
    dsyevd_(job, "L", &n, A.data(), &lda, w.data(), &q, &lwork, &iq, &liwork, &info, 1, 1);
    lwork = static_cast<int32_t>(q);
    liwork = iq;
    std::vector<double> work(lwork);
    std::vector<int32_t> iwork(std::max(liwork, 1));
    dsyevd_(job, "L", &n, A.data(), &lda, w.data(), work.data(), &lwork, iwork.data(), &liwork,
            &info, 1, 1);
    EXPECT_EQ(info, 0);
    if (vectors) *vectors = A;
    return w;
}

// Doubles to allocate for job 'V'. Either term of the max can win: for n = 100, nb is 64 and 64 *
// 164 = 10496 beats 10000 + 400, giving 200 + 10000 + 10496 + 64 = 20760. For n = 1000, nb is 96
// and the n * n term wins.
size_t eigenWorkV(int32_t n) {
    const int32_t nb = n - 1 < 512 ? 64 : 96;
    return 2 * static_cast<size_t>(n) + static_cast<size_t>(n) * n +
           std::max<size_t>(static_cast<size_t>(n) * n + 4 * n,
                            static_cast<size_t>(nb) * (n + nb)) +
           64;
}

// Doubles to allocate for job 'N'. Up to n = 2000 this is linear, 34 * n + 64, so n = 60 gives
// 2104. For n = 2001, nb is 32 and the two candidates are 194097 and 130129, so the result is 2001
// + 194097 + 64 = 196162.
size_t eigenWorkN(int32_t n) {
    const size_t one = 2 * static_cast<size_t>(n) + 32 * static_cast<size_t>(n);
    if (n <= 2000) return one + 64;
    const size_t nb = n < 2400 ? 32 : (n <= 4480 ? 48 : 64);
    const size_t two =
        std::max(n * (nb + 1) + 2 * nb * nb + 2 * (n - nb) * nb, n * (2 * nb + 1) + 2 * nb);
    return n + two + 64;
}

// ---- One-stage reduction ----

TEST(MatSymTridiagonalize, AgainstDsytrd) {
    // W holds 32 columns of n entries; 32, 33 and 65 lie on or just past a multiple of that width,
    // and 1 and 2 are the degenerate orders.
    for (int32_t n : {1, 2, 5, 32, 33, 65, 100, 300}) {
        SCOPED_TRACE(n);
        const int32_t lda = n + 2;
        const std::vector<double> A0 = randomSym(n, lda, 40 + n);
        std::vector<double> A = A0, d(n), e(n, 0.0), tau(n), W(static_cast<size_t>(n) * 32);
        matSymTridiagonalize(n, A.data(), lda, d.data(), e.data(), tau.data(), W.data());
        std::vector<double> L = A0, ld(n), le(n), ltau(n);
        int32_t info = 0, lwork = -1, nn = n, ll = lda;
        double q;
        dsytrd_("L", &nn, L.data(), &ll, ld.data(), le.data(), ltau.data(), &q, &lwork, &info, 1);
        lwork = static_cast<int32_t>(q);
        std::vector<double> lw(std::max(lwork, 1));
        dsytrd_("L", &nn, L.data(), &ll, ld.data(), le.data(), ltau.data(), lw.data(), &lwork,
                &info, 1);
        ASSERT_EQ(info, 0);
        const double anrm = frobSym(n, A0, lda);
        const double tol = 10.0 * n * kEps * anrm;
        for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(d[i], ld[i], tol) << "d " << i;
        // The sign of an off-diagonal entry depends on how the reflector is chosen, so magnitudes
        // are compared here. The signs are checked further down, where Q' A Q must reproduce e
        // itself.
        for (int32_t i = 0; i + 1 < n; ++i)
            EXPECT_NEAR(std::fabs(e[i]), std::fabs(le[i]), tol) << "e " << i;
        // Order 1 has no reflectors, so d must equal the entry exactly and there is no Q to form.
        if (n == 1) {
            EXPECT_EQ(d[0], A0[0]);
            continue;
        }
        // Q' A Q = T with Q formed by dorgtr from our reflectors.
        std::vector<double> Q = A;
        lwork = -1;
        // dorgtr reads the reflectors from below the subdiagonal of A and their factors from tau,
        // so a good Q also shows that our storage layout agrees with LAPACK's.
        dorgtr_("L", &nn, Q.data(), &ll, tau.data(), &q, &lwork, &info, 1);
        lwork = static_cast<int32_t>(q);
        std::vector<double> qw(std::max(lwork, 1));
        dorgtr_("L", &nn, Q.data(), &ll, tau.data(), qw.data(), &lwork, &info, 1);
        ASSERT_EQ(info, 0);
        std::vector<double> AQ =
            qvtest::mulBlas(false, false, n, n, n, A0.data(), lda, Q.data(), lda);
        // The product AQ is packed with leading dimension n, unlike A0 and Q, which keep lda = n +
        // 2.
        std::vector<double> QAQ =
            qvtest::mulBlas(true, false, n, n, n, Q.data(), lda, AQ.data(), n);
        double err = 0;
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < n; ++i) {
                // Builds entry (i, j) of T: d on the diagonal, e[j] just below it, e[i] just above
                // it and 0 elsewhere, so fill outside the three diagonals counts as error too.
                double t = 0;
                if (i == j) t = d[i];
                if (i == j + 1) t = e[j];
                if (j == i + 1) t = e[i];
                err = std::max(err, std::fabs(QAQ[static_cast<size_t>(j) * n + i] - t));
            }
        EXPECT_LE(err, tol) << "Q'AQ - T";
        EXPECT_LE(qvtest::orthoError(n, n, Q.data(), lda), 10.0 * n * kEps);
    }
}

// With nothing to eliminate below the subdiagonal, each factor tau must be 0, meaning an identity
// reflector. That is why d, e and the whole of A are compared exactly, with no tolerance. Just the
// lower triangle is filled.
TEST(MatSymTridiagonalize, TridiagonalInputIsKept) {
    const int32_t n = 40;
    std::vector<double> A(n * n, 0.0);
    qvtest::Rng rng(4);
    for (int32_t i = 0; i < n; ++i) {
        A[i * n + i] = rng.uniform();
        if (i + 1 < n) A[i * n + i + 1] = rng.uniform();
    }
    const std::vector<double> A0 = A;
    std::vector<double> d(n), e(n), tau(n), W(n * 32);
    matSymTridiagonalize(n, A.data(), n, d.data(), e.data(), tau.data(), W.data());
    for (int32_t i = 0; i + 1 < n; ++i) {
        EXPECT_EQ(tau[i], 0.0);
        EXPECT_EQ(e[i], A0[i * n + i + 1]);
    }
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(d[i], A0[i * n + i]);
    EXPECT_EQ(A, A0);
}

// ---- Two-stage reduction ----

TEST(MatSymTridiagonalizeBlocked, EigenvaluesMatchOneStageAndDsyevd) {
    struct Case {
        int32_t n, nb;
    };
    // The pairs run from a band almost as wide as the matrix (33 with 32) to narrow ones. 2001
    // with 32 and 2400 with 48 are the widths eigenWorkN assumes for those orders.
    for (const Case c :
         {Case{33, 32}, Case{50, 4}, Case{97, 8}, Case{200, 16}, Case{2001, 32}, Case{2400, 48}}) {
        SCOPED_TRACE(c.n);
        const int32_t n = c.n, nb = c.nb, lda = n;
        const std::vector<double> A0 = randomSym(n, lda, 900 + n);
        std::vector<double> A = A0, d(n), e(n, 0.0);
        // The same two-candidate size as in eigenWorkN, plus 16 spare. For n = 50 and nb = 4 the
        // candidates are 250 + 32 + 368 = 650 and 450 + 8 = 458, so 666 doubles are allocated.
        std::vector<double> work(
            std::max(n * (nb + 1) + 2 * nb * nb + 2 * (n - nb) * nb, n * (2 * nb + 1) + 2 * nb) +
            16);
        matSymTridiagonalizeBlocked(n, A.data(), lda, nb, d.data(), e.data(), work.data());
        // The eigenvalues replace d, and e is used up. The two reductions may give different
        // tridiagonal matrices, so their spectra are compared rather than d and e.
        ASSERT_EQ(matSymEigenTriValues(n, d.data(), e.data()), 0);
        std::vector<double> B = A0, d1(n), e1(n, 0.0), tau(n), W(static_cast<size_t>(n) * 32);
        matSymTridiagonalize(n, B.data(), lda, d1.data(), e1.data(), tau.data(), W.data());
        ASSERT_EQ(matSymEigenTriValues(n, d1.data(), e1.data()), 0);
        const std::vector<double> ref = dsyevdValues(n, A0, lda);
        const double tol = 20.0 * n * kEps * frobSym(n, A0, lda);
        double e2 = 0, e3 = 0;
        for (int32_t i = 0; i < n; ++i) {
            e2 = std::max(e2, std::fabs(d[i] - d1[i]));
            e3 = std::max(e3, std::fabs(d[i] - ref[i]));
        }
        EXPECT_LE(e2, tol) << "two-stage vs one-stage";
        EXPECT_LE(e3, tol) << "two-stage vs dsyevd";
    }
}

// ---- Driver ----

void checkEigenV(int32_t n, std::vector<double> A0, int32_t lda, const char *what) {
    // The ASSERT macros leave this helper, not the calling test, so later matrices still run after
    // a failure. The traces name the matrix and the order.
    SCOPED_TRACE(what);
    SCOPED_TRACE(n);
    std::vector<double> A = A0, w(n);
    std::vector<double> work(eigenWorkV(n));
    std::vector<int32_t> iwork(5 * n + 3);
    // On success A holds the eigenvectors by column, matching w by index, which is why the
    // residual below uses A as Z.
    ASSERT_EQ(matSymEigen('V', n, A.data(), lda, w.data(), work.data(), iwork.data()), 0);
    const std::vector<double> ref = dsyevdValues(n, A0, lda);
    const double anrm = frobSym(n, A0, lda);
    const double tol = 20.0 * n * kEps * anrm;
    for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(w[i], ref[i], tol) << i;
    for (int32_t i = 1; i < n; ++i) ASSERT_LE(w[i - 1], w[i]);
    // Residual ||A Z - Z diag(w)|| and orthogonality, A from its lower triangle.
    std::vector<double> S(static_cast<size_t>(n) * n);
    // Mirrors the lower triangle into a packed n x n matrix, so the residual refers to exactly the
    // data the driver is meant to read, whatever the upper triangle holds.
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i)
            S[static_cast<size_t>(j) * n + i] = i >= j ? A0[static_cast<size_t>(j) * lda + i]
                                                       : A0[static_cast<size_t>(i) * lda + j];
    std::vector<double> AZ = qvtest::mulBlas(false, false, n, n, n, S.data(), n, A.data(), lda);
    double res = 0;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i)
            res = std::max(res, std::fabs(AZ[static_cast<size_t>(j) * n + i] -
                                          w[j] * A[static_cast<size_t>(j) * lda + i]));
    EXPECT_LE(res, tol) << "residual";
    EXPECT_LE(qvtest::orthoError(n, n, A.data(), lda), 10.0 * n * kEps) << "orthogonality";
}

TEST(MatSymEigen, VectorsAgainstDsyevd) {
    // 1000 is the one order here that takes the nb = 96 branch of eigenWorkV. The leading
    // dimension n + 1 exposes code that confuses lda with n.
    for (int32_t n : {1, 2, 25, 26, 33, 100, 1000})
        checkEigenV(n, randomSym(n, n + 1, 70 + n), n + 1, "random");
    // Diagonal: all reflector factors 0, w the sorted diagonal, unit vectors.
    {
        const int32_t n = 30;
        std::vector<double> A(n * n, 0.0);
        qvtest::Rng rng(3);
        for (int32_t i = 0; i < n; ++i) A[i * n + i] = rng.uniform();
        checkEigenV(n, A, n, "diagonal");
        std::vector<double> B = A, w(n), work(eigenWorkV(n));
        std::vector<int32_t> iw(5 * n + 3);
        ASSERT_EQ(matSymEigen('V', n, B.data(), n, w.data(), work.data(), iw.data()), 0);
        for (int32_t j = 0; j < n; ++j) {
            int32_t nz = 0;
            // Counts exact nonzeros. A column with a tiny stray entry would pass the orthogonality
            // tolerance but fails here.
            for (int32_t i = 0; i < n; ++i) nz += B[j * n + i] != 0.0;
            EXPECT_EQ(nz, 1) << j;
        }
    }
    // Graded and scaled matrices.
    for (double c : {1e-20, 1e-150, 1e150, 1e300}) {
        std::vector<double> A = randomSym(40, 40, 5);
        for (double &x : A) x *= c;
        checkEigenV(40, A, 40, "scaled");
    }
}

TEST(MatSymEigen, SmallFixtures) {
    // [[2, 1], [1, 2]] and the same times 1e-20: eigenvalues (1, 3) times the scale.
    for (double c : {1.0, 1e-20, 1e-300, 1e300}) {
        // Column-major, so A[1] is the entry below the diagonal and A[2] the one above it.
        double A[4] = {2 * c, 1 * c, -77.0, 2 * c}; // the upper entry is never read
        double w[2], work[64];
        int32_t iw[16];
        ASSERT_EQ(matSymEigen('V', 2, A, 2, w, work, iw), 0) << c;
        EXPECT_NEAR(w[0] / c, 1.0, 8 * kEps) << c;
        EXPECT_NEAR(w[1] / c, 3.0, 8 * kEps) << c;
        // An eigenvector is fixed only up to sign, so the size of one entry is checked, then the
        // relation in the column: opposite entries for eigenvalue 1, equal entries for eigenvalue
        // 3.
        EXPECT_NEAR(std::fabs(A[0]), M_SQRT1_2, 8 * kEps);
        EXPECT_NEAR(A[0] + A[1], 0.0, 8 * kEps);
        EXPECT_NEAR(A[2] - A[3], 0.0, 8 * kEps);
        EXPECT_NEAR(std::fabs(A[2]), M_SQRT1_2, 8 * kEps);
    }
    // n = 1.
    {
        double A = -4.25, w = 0, work[4];
        int32_t iw[8];
        EXPECT_EQ(matSymEigen('V', 1, &A, 1, &w, work, iw), 0);
        EXPECT_EQ(w, -4.25);
        EXPECT_EQ(A, 1.0);
    }
    // Zero matrix: w = 0, unit diagonal, the strict upper triangle keeps its entries.
    {
        const int32_t n = 5;
        std::vector<double> A(n * n, 0.0);
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < j; ++i) A[j * n + i] = 3.0;
        // The 9.0 prefill makes sure the zeros in w were really written by the driver.
        std::vector<double> w(n, 9.0), work(eigenWorkV(n));
        std::vector<int32_t> iw(5 * n + 3);
        EXPECT_EQ(matSymEigen('V', n, A.data(), n, w.data(), work.data(), iw.data()), 0);
        for (int32_t j = 0; j < n; ++j) {
            EXPECT_EQ(w[j], 0.0);
            for (int32_t i = 0; i < n; ++i)
                EXPECT_EQ(A[j * n + i], i < j ? 3.0 : (i == j ? 1.0 : 0.0));
        }
    }
}

// A NaN entry is reported as a failure of the tridiagonal eigenproblem, not taken for a zero
// matrix. (A 2 x 2 problem is solved in closed form and returns NaN eigenvalues instead.)
TEST(MatSymEigen, NaNEntryFails) {
    for (int32_t n : {10, 40}) {
        for (char job : {'V', 'N'}) {
            std::vector<double> A = randomSym(n, n, 8);
            // A[1] is row 1 of column 0, inside the lower triangle; its mirror A[n] stays finite.
            // The workspace is sized for 'V' and serves both jobs, as 'N' needs less at these
            // orders.
            A[1] = std::nan("");
            std::vector<double> w(n), work(eigenWorkV(n));
            std::vector<int32_t> iw(5 * n + 3);
            EXPECT_EQ(matSymEigen(job, n, A.data(), n, w.data(), work.data(), iw.data()), 10)
                << job << n;
        }
    }
}

TEST(MatSymEigen, ScaleInvariance) {
    const int32_t n = 30;
    const std::vector<double> A0 = randomSym(n, n, 17);
    std::vector<double> A = A0, w1(n), work(eigenWorkV(n));
    std::vector<int32_t> iw(5 * n + 3);
    ASSERT_EQ(matSymEigen('V', n, A.data(), n, w1.data(), work.data(), iw.data()), 0);
    const double anrm = frobSym(n, A0, n);
    for (char job : {'V', 'N'})
        for (double c : {1e-30, 1e-20, 1e-10, 1.0, 1e10, 1e30}) {
            std::vector<double> B = A0, w(n);
            // Each run starts again from A0, since the previous one overwrote B. Dividing w by c
            // brings the values back to the unscaled size, so one tolerance built from the norm of
            // A0 fits every scale.
            for (double &x : B) x *= c;
            ASSERT_EQ(matSymEigen(job, n, B.data(), n, w.data(), work.data(), iw.data()), 0);
            for (int32_t i = 0; i < n; ++i)
                EXPECT_NEAR(w[i] / c, w1[i], 20.0 * n * kEps * anrm) << job << " c=" << c;
        }
}

// Entries near the top of the double range: the eigenvalues-only path scales and squares
// without overflow.
TEST(MatSymEigen, ValuesOnlyHugeEntries) {
    const int32_t n = 40;
    const std::vector<double> A0 = randomSym(n, n, 23);
    // The reference comes from the unscaled matrix, so LAPACK never meets the huge entries.
    // Squaring 1e200 would already exceed the double range of about 1.8e308.
    const std::vector<double> ref = dsyevdValues(n, A0, n);
    const double tol = 20.0 * n * kEps * frobSym(n, A0, n);
    for (double c : {1e200, 1e300}) {
        std::vector<double> A = A0, w(n), work(eigenWorkN(n));
        for (double &x : A) x *= c;
        ASSERT_EQ(matSymEigen('N', n, A.data(), n, w.data(), work.data(), nullptr), 0) << c;
        for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(w[i] / c, ref[i], tol) << c << " " << i;
    }
}

TEST(MatSymEigen, ValuesOnlyPaths) {
    // 2000 and 2001 lie on either side of the switch in eigenWorkN, where the workspace jumps from
    // 68064 to 196162 doubles. Job 'N' is called with a null iwork.
    for (int32_t n : {3, 60, 2000, 2001}) {
        SCOPED_TRACE(n);
        const std::vector<double> A0 = randomSym(n, n, 11 + n);
        std::vector<double> A = A0, w(n), work(eigenWorkN(n));
        ASSERT_EQ(matSymEigen('N', n, A.data(), n, w.data(), work.data(), nullptr), 0);
        const std::vector<double> ref = dsyevdValues(n, A0, n);
        const double tol = 20.0 * n * kEps * frobSym(n, A0, n);
        double err = 0;
        for (int32_t i = 0; i < n; ++i) err = std::max(err, std::fabs(w[i] - ref[i]));
        EXPECT_LE(err, tol);
    }
}

} // namespace

} // namespace test_eigen_sym
