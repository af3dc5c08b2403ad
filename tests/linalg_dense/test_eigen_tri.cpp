// Tridiagonal eigen solvers: the secular equation against 50-digit roots, the QL/QR blocks and
// divide and conquer against LAPACK dsteqr/dstedc and closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dense_test_util.h"
#include "qvmat_dense.h"
#include "tests/common/ref_table.h"

namespace test_eigen_tri {

using qvtest::kEps;

namespace {

// ---- Secular equation ----

struct SecularCase {
    int32_t K;
    double rho;
    std::vector<double> delta, z, roots;
};

// Four rows per case: "K rho", the K poles, the K weights, the K roots.
std::vector<SecularCase> readSecular() {
    const std::vector<std::vector<std::string>> rows =
        qvtest::readTokens("linalg_dense_secular.txt");
    auto numbers = [](const std::vector<std::string> &row) {
        std::vector<double> v;
        for (const std::string &t : row) v.push_back(std::strtod(t.c_str(), nullptr));
        return v;
    };
    std::vector<SecularCase> out;
    EXPECT_EQ(rows.size() % 4, 0u) << "linalg_dense_secular.txt: incomplete case";
    for (size_t r = 0; r + 3 < rows.size(); r += 4) {
        SecularCase c;
        c.K = static_cast<int32_t>(std::strtol(rows[r][0].c_str(), nullptr, 10));
        c.rho = std::strtod(rows[r][1].c_str(), nullptr);
        c.delta = numbers(rows[r + 1]);
        c.z = numbers(rows[r + 2]);
        c.roots = numbers(rows[r + 3]);
        EXPECT_TRUE(c.delta.size() == static_cast<size_t>(c.K) &&
                    c.z.size() == static_cast<size_t>(c.K) &&
                    c.roots.size() == static_cast<size_t>(c.K))
            << "linalg_dense_secular.txt: case at row " << r;
        out.push_back(c);
    }
    return out;
}

// Runs the secular step on its own: K poles, all columns of type 0 (upper half only) with the
// identity as old eigenvectors, or (lowerOnly) all of type 2 below n1 = 2 zero rows.
void runSecular(const SecularCase &c, bool lowerOnly, std::vector<double> &d,
                std::vector<double> &Q, int32_t &n, int32_t &n1, int32_t &status) {
    const int32_t K = c.K;
    n1 = lowerOnly ? 2 : K;
    n = lowerOnly ? K + 2 : K;
    const int32_t ldq = n + 1;
    Q.assign(static_cast<size_t>(ldq) * n, 99.0);
    d.assign(K, 0.0);
    std::vector<double> q2(static_cast<size_t>(K) * K, 0.0);
    for (int32_t i = 0; i < K; ++i) q2[static_cast<size_t>(i) * K + i] = 1.0;
    std::vector<int32_t> indx(K);
    for (int32_t i = 0; i < K; ++i) indx[i] = i;
    const int32_t ctot[4] = {lowerOnly ? 0 : K, 0, lowerOnly ? K : 0, 0};
    std::vector<double> w = c.z, s(static_cast<size_t>(K) * K + K);
    status = matSymEigenTriSecular(K, n, n1, d.data(), Q.data(), ldq, c.rho, c.delta.data(),
                                   q2.data(), indx.data(), ctot, w.data(), s.data());
}

TEST(MatSymEigenTriSecular, RootsAgainstMpmath) {
    const std::vector<SecularCase> cases = readSecular();
    ASSERT_GE(cases.size(), 10u);
    for (const SecularCase &c : cases) {
        std::vector<double> d, Q;
        int32_t n, n1, status;
        runSecular(c, false, d, Q, n, n1, status);
        ASSERT_EQ(status, 0) << "K=" << c.K;
        const int32_t K = c.K, ldq = n + 1;
        double scale = c.rho;
        for (double x : c.delta) scale = std::max(scale, std::fabs(x));
        for (int32_t j = 0; j < K; ++j) {
            // Error relative to the gap of the root's interval, plus the rounding of the root itself.
            const double gap = j + 1 < K ? c.delta[j + 1] - c.delta[j] : c.rho;
            EXPECT_LE(std::fabs(d[j] - c.roots[j]),
                      10 * kEps * gap + 2 * kEps * std::fabs(c.roots[j]))
                << "K=" << K << " rho=" << c.rho << " root " << j;
            if (j > 0) {
                EXPECT_LT(d[j - 1], d[j]);
            }
        }
        // Eigenvectors of diag(delta) + rho z z': orthonormal, small residual.
        std::vector<double> V(static_cast<size_t>(K) * K);
        for (int32_t j = 0; j < K; ++j)
            for (int32_t i = 0; i < K; ++i)
                V[static_cast<size_t>(j) * K + i] = Q[static_cast<size_t>(j) * ldq + i];
        EXPECT_LE(qvtest::orthoError(K, K, V.data(), K), 10 * K * kEps) << "K=" << K;
        double res = 0;
        for (int32_t j = 0; j < K; ++j) {
            double zv = 0;
            for (int32_t i = 0; i < K; ++i) zv += c.z[i] * V[j * K + i];
            for (int32_t i = 0; i < K; ++i) {
                const double r =
                    c.delta[i] * V[j * K + i] + c.rho * c.z[i] * zv - d[j] * V[j * K + i];
                res = std::max(res, std::fabs(r));
            }
        }
        EXPECT_LE(res, 10 * K * kEps * scale) << "K=" << K;
    }
}

TEST(MatSymEigenTriSecular, ClosedFormsAndLowerOnlyColumns) {
    const std::vector<SecularCase> cases = readSecular();
    ASSERT_GE(cases.size(), 4u);
    // K = 1: lambda = delta + rho z^2, the vector the unit vector.
    {
        const SecularCase &c = cases[0];
        ASSERT_EQ(c.K, 1);
        std::vector<double> d, Q;
        int32_t n, n1, st;
        runSecular(c, false, d, Q, n, n1, st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(d[0], c.delta[0] + c.rho * c.z[0] * c.z[0]);
        EXPECT_EQ(Q[0], 1.0);
    }
    // K = 2: both roots in closed form, ascending, orthonormal vectors.
    for (size_t k = 1; k <= 3; ++k) {
        const SecularCase &c = cases[k];
        ASSERT_EQ(c.K, 2);
        std::vector<double> d, Q;
        int32_t n, n1, st;
        runSecular(c, false, d, Q, n, n1, st);
        EXPECT_EQ(st, 0);
        const int32_t ldq = n + 1;
        for (int32_t j = 0; j < 2; ++j)
            EXPECT_NEAR(d[j], c.roots[j], 4 * kEps * (std::fabs(c.roots[j]) + c.rho));
        EXPECT_LT(d[0], d[1]);
        EXPECT_NEAR(Q[0] * Q[0] + Q[1] * Q[1], 1.0, 4 * kEps);
        EXPECT_NEAR(Q[ldq] * Q[ldq] + Q[ldq + 1] * Q[ldq + 1], 1.0, 4 * kEps);
        EXPECT_NEAR(Q[0] * Q[ldq] + Q[1] * Q[ldq + 1], 0.0, 4 * kEps);
    }
    // Every column in the lower half (n12 = 0): the upper rows of the new columns are zero.
    for (const SecularCase &c : cases) {
        if (c.K < 3) continue;
        std::vector<double> d, Q;
        int32_t n, n1, st;
        runSecular(c, true, d, Q, n, n1, st);
        ASSERT_EQ(st, 0);
        const int32_t ldq = n + 1;
        for (int32_t j = 0; j < c.K; ++j) {
            EXPECT_EQ(Q[static_cast<size_t>(j) * ldq + 0], 0.0);
            EXPECT_EQ(Q[static_cast<size_t>(j) * ldq + 1], 0.0);
            double nrm = 0;
            for (int32_t i = 2; i < n; ++i)
                nrm += Q[static_cast<size_t>(j) * ldq + i] * Q[static_cast<size_t>(j) * ldq + i];
            EXPECT_NEAR(nrm, 1.0, 10 * c.K * kEps);
        }
    }
}

// ---- Tridiagonal matrices ----

struct Tri {
    std::string name;
    std::vector<double> d, e;
};

double triNorm(const Tri &t) {
    const int32_t n = static_cast<int32_t>(t.d.size());
    double a = 0;
    for (int32_t i = 0; i < n; ++i) {
        double r = std::fabs(t.d[i]);
        if (i > 0) r += std::fabs(t.e[i - 1]);
        if (i + 1 < n) r += std::fabs(t.e[i]);
        a = std::max(a, r);
    }
    return a;
}

Tri randomTri(int32_t n, uint64_t seed) {
    qvtest::Rng rng(seed);
    Tri t{"random" + std::to_string(n), std::vector<double>(n),
          std::vector<double>(n > 1 ? n - 1 : 0)};
    for (double &x : t.d) x = rng.uniform();
    for (double &x : t.e) x = rng.uniform();
    return t;
}

Tri gluedWilkinson(int32_t copies, double glue) {
    Tri t{"glued_W21", {}, {}};
    for (int32_t c = 0; c < copies; ++c) {
        for (int32_t i = 0; i < 21; ++i) {
            t.d.push_back(std::fabs(10.0 - i));
            if (i < 20) t.e.push_back(1.0);
        }
        if (c + 1 < copies) t.e.push_back(glue);
    }
    return t;
}

Tri oneTwoOne(int32_t n) {
    return Tri{"one_two_one" + std::to_string(n), std::vector<double>(n, 2.0),
               std::vector<double>(n - 1, -1.0)};
}

Tri clement(int32_t n) {
    Tri t{"clement" + std::to_string(n), std::vector<double>(n, 0.0), std::vector<double>(n - 1)};
    for (int32_t i = 1; i < n; ++i) t.e[i - 1] = std::sqrt(static_cast<double>(i) * (n - i));
    return t;
}

// Persymmetric: the two halves of the first tear have the same spectrum, so every eigenvalue
// of one half meets an equal one in the other.
Tri mirrored(int32_t n, uint64_t seed) {
    Tri t = randomTri(n, seed);
    t.name = "mirrored" + std::to_string(n);
    for (int32_t i = 0; i < n / 2; ++i) t.d[n - 1 - i] = t.d[i];
    for (int32_t i = 0; i < (n - 1) / 2; ++i) t.e[n - 2 - i] = t.e[i];
    return t;
}

// A zero off-diagonal entry next to a zero diagonal entry at the first tear: the driver does
// not split there, the merge sees rho = 0 and deflates completely.
Tri zeroTie(int32_t n) {
    Tri t = randomTri(n, 91);
    t.name = "zero_tie" + std::to_string(n);
    const int32_t b = n / 2;
    t.d[b - 1] = 0.0;
    t.e[b - 1] = 0.0;
    return t;
}

struct TriResult {
    int32_t status;
    std::vector<double> d, Z;
};

TriResult ours(const Tri &t) {
    const int32_t n = static_cast<int32_t>(t.d.size());
    TriResult r{0, t.d, std::vector<double>(static_cast<size_t>(n) * n + 1, -5.0)};
    std::vector<double> e = t.e;
    e.push_back(0.0);
    std::vector<double> work(static_cast<size_t>(n) * n + 4 * n + 1);
    std::vector<int32_t> iwork(5 * n + 3);
    r.status = matSymEigenTri(n, r.d.data(), e.data(), r.Z.data(), work.data(), iwork.data());
    return r;
}

std::vector<double> lapackValues(const Tri &t, bool dc) {
    int32_t n = static_cast<int32_t>(t.d.size());
    std::vector<double> d = t.d, e = t.e;
    e.push_back(0.0);
    std::vector<double> Z(static_cast<size_t>(std::max(n, 1)) * std::max(n, 1));
    int32_t info = 0, ldz = std::max(n, 1);
    if (dc) {
        int32_t lwork = 1 + 4 * n + n * n, liwork = 3 + 5 * n;
        std::vector<double> w(lwork);
        std::vector<int32_t> iw(liwork);
        dstedc_("I", &n, d.data(), e.data(), Z.data(), &ldz, w.data(), &lwork, iw.data(), &liwork,
                &info, 1);
    } else {
        std::vector<double> w(std::max(1, 2 * n - 2));
        dsteqr_("I", &n, d.data(), e.data(), Z.data(), &ldz, w.data(), &info, 1);
    }
    EXPECT_EQ(info, 0);
    return d;
}

// Checks eigenvalues against both LAPACK solvers and the eigenvectors by residual and
// orthogonality.
void checkTri(const Tri &t) {
    SCOPED_TRACE(t.name);
    const int32_t n = static_cast<int32_t>(t.d.size());
    TriResult r = ours(t);
    ASSERT_EQ(r.status, 0);
    if (n == 0) return;
    const double tn = triNorm(t);
    const double tolv = 4.0 * n * kEps * tn;
    for (bool dc : {false, true}) {
        if (!dc && n > 500) continue; // dsteqr's O(n^3) rotations take seconds beyond this
        std::vector<double> ref = lapackValues(t, dc);
        for (int32_t i = 0; i < n; ++i)
            ASSERT_NEAR(r.d[i], ref[i], tolv) << (dc ? "dstedc " : "dsteqr ") << i;
    }
    for (int32_t i = 1; i < n; ++i) ASSERT_LE(r.d[i - 1], r.d[i]);
    double res = 0;
    for (int32_t j = 0; j < n; ++j) {
        const double *z = r.Z.data() + static_cast<size_t>(j) * n;
        for (int32_t i = 0; i < n; ++i) {
            double v = t.d[i] * z[i] - r.d[j] * z[i];
            if (i > 0) v += t.e[i - 1] * z[i - 1];
            if (i + 1 < n) v += t.e[i] * z[i + 1];
            res = std::max(res, std::fabs(v));
        }
    }
    EXPECT_LE(res, 10.0 * n * kEps * tn) << "residual";
    std::vector<double> G = qvtest::mulBlas(true, false, n, n, n, r.Z.data(), n, r.Z.data(), n);
    double orth = 0;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i)
            orth =
                std::max(orth, std::fabs(G[static_cast<size_t>(j) * n + i] - (i == j ? 1.0 : 0.0)));
    EXPECT_LE(orth, 10.0 * n * kEps) << "orthogonality";
}

TEST(MatSymEigenTri, AgainstLapack) {
    for (int32_t n : {0, 1, 2, 25, 26, 51, 100, 500, 2000}) checkTri(randomTri(n, 300 + n));
    checkTri(gluedWilkinson(5, 1e-10));
    checkTri(gluedWilkinson(3, 1e-3));
    checkTri(mirrored(26, 5));
    checkTri(mirrored(80, 6));
    checkTri(zeroTie(26));
    checkTri(zeroTie(60));
    checkTri(clement(12));
    checkTri(clement(50));
    checkTri(oneTwoOne(24));
    checkTri(oneTwoOne(300));
    // Splits: a QL/QR block of 10 rows beside a divide-and-conquer block of 50, and a split
    // inside a small matrix.
    Tri split = randomTri(60, 61);
    split.e[9] = 0.0;
    split.name = "split60";
    checkTri(split);
    Tri split10 = randomTri(10, 62);
    split10.e[4] = 0.0;
    split10.name = "split10";
    checkTri(split10);
}

TEST(MatSymEigenTri, ClosedForms) {
    for (int32_t n : {10, 25, 26, 100, 400}) {
        TriResult r = ours(oneTwoOne(n));
        ASSERT_EQ(r.status, 0);
        for (int32_t k = 1; k <= n; ++k) {
            // Relative to the spectral norm (about 4): the small eigenvalues carry absolute, not
            // relative, accuracy (LAPACK's dstedc misses 10 n eps relative to lambda_1 as well).
            const double want = 2.0 - 2.0 * std::cos(k * M_PI / (n + 1));
            const double lmax = 2.0 - 2.0 * std::cos(n * M_PI / (n + 1));
            EXPECT_NEAR(r.d[k - 1], want, 10.0 * n * kEps * lmax) << n << " " << k;
        }
    }
    for (int32_t n : {9, 24, 50, 101}) {
        TriResult r = ours(clement(n));
        ASSERT_EQ(r.status, 0);
        for (int32_t k = 0; k < n; ++k)
            EXPECT_NEAR(r.d[k], -(n - 1) + 2.0 * k, 4.0 * n * kEps * (n - 1)) << n << " " << k;
    }
}

TEST(MatSymEigenTri, ScaleInvariance) {
    for (int32_t n : {12, 60}) {
        const Tri base = randomTri(n, 777 + n);
        const TriResult r1 = ours(base);
        ASSERT_EQ(r1.status, 0);
        const double tn = triNorm(base);
        for (double c : {1e-30, 1e-20, 1e-10, 1.0, 1e10, 1e30}) {
            Tri t = base;
            for (double &x : t.d) x *= c;
            for (double &x : t.e) x *= c;
            const TriResult r = ours(t);
            ASSERT_EQ(r.status, 0);
            for (int32_t i = 0; i < n; ++i)
                EXPECT_NEAR(r.d[i] / c, r1.d[i], 4.0 * n * kEps * tn) << "c=" << c << " " << i;
        }
    }
}

TEST(MatSymEigenTri, EdgeCases) {
    // n = 0 touches nothing; n = 1 gives Z = [1] and d unchanged.
    {
        double d = 0, e = 0, Z = 7, w = 0;
        int32_t iw = 0;
        EXPECT_EQ(matSymEigenTri(0, &d, &e, &Z, &w, &iw), 0);
        EXPECT_EQ(Z, 7.0);
        d = -3.5;
        EXPECT_EQ(matSymEigenTri(1, &d, &e, &Z, &w, &iw), 0);
        EXPECT_EQ(d, -3.5);
        EXPECT_EQ(Z, 1.0);
    }
    // Diagonal of order 30: d sorted, Z the matching permutation of the identity.
    {
        Tri t = randomTri(30, 12);
        std::fill(t.e.begin(), t.e.end(), 0.0);
        TriResult r = ours(t);
        ASSERT_EQ(r.status, 0);
        std::vector<double> s = t.d;
        std::sort(s.begin(), s.end());
        EXPECT_EQ(r.d, s);
        for (int32_t j = 0; j < 30; ++j) {
            const int32_t src =
                static_cast<int32_t>(std::find(t.d.begin(), t.d.end(), r.d[j]) - t.d.begin());
            for (int32_t i = 0; i < 30; ++i) EXPECT_EQ(r.Z[j * 30 + i], i == src ? 1.0 : 0.0);
        }
    }
    // All-zero matrix of order 30: one block, d = +0, Z = identity.
    {
        Tri t{"zero", std::vector<double>(30, 0.0), std::vector<double>(29, 0.0)};
        TriResult r = ours(t);
        ASSERT_EQ(r.status, 0);
        for (int32_t j = 0; j < 30; ++j) {
            EXPECT_EQ(r.d[j], 0.0);
            EXPECT_FALSE(std::signbit(r.d[j]));
            for (int32_t i = 0; i < 30; ++i) EXPECT_EQ(r.Z[j * 30 + i], i == j ? 1.0 : 0.0);
        }
    }
    // [[2, 1], [1, 2]] by the QL/QR routine: (1, 3) with the columns (1, -1)/sqrt2, (1, 1)/sqrt2.
    {
        double d[2] = {2, 2}, e[1] = {1}, Z[4], w[3];
        EXPECT_EQ(matSymEigenTriQL(2, d, e, Z, 2, w), 0);
        EXPECT_NEAR(d[0], 1.0, 4 * kEps);
        EXPECT_NEAR(d[1], 3.0, 4 * kEps);
        EXPECT_NEAR(std::fabs(Z[0]), M_SQRT1_2, 4 * kEps);
        EXPECT_NEAR(Z[0] + Z[1], 0.0, 4 * kEps);
        EXPECT_NEAR(Z[2] - Z[3], 0.0, 4 * kEps);
    }
    // A sweep budget that runs out (a NaN never converges): the count for n <= 25, 10 beyond.
    for (int32_t n : {6, 40}) {
        Tri t = randomTri(n, 5);
        t.d[2] = std::nan("");
        TriResult r = ours(t);
        if (n <= 25) {
            EXPECT_GT(r.status, 0);
        } else {
            EXPECT_EQ(r.status, 10);
        }
    }
}

// The QL/QR blocks keep the eigenvalues of small scaled blocks exact: the 1e-20 fixture.
TEST(MatSymEigenTriQL, TinyBlockIsNotDeflatedAway) {
    for (double c : {1e-20, 1e-30, 1e-100, 1e-300}) {
        double d[2] = {2 * c, 2 * c}, e[1] = {c}, Z[4], w[3];
        ASSERT_EQ(matSymEigenTriQL(2, d, e, Z, 2, w), 0);
        EXPECT_NEAR(d[0] / c, 1.0, 8 * kEps) << c;
        EXPECT_NEAR(d[1] / c, 3.0, 8 * kEps) << c;
    }
}

TEST(MatSymEigenTriValues, AgainstDsterf) {
    std::vector<Tri> cases = {randomTri(1, 1),   randomTri(2, 2),         randomTri(25, 3),
                              randomTri(300, 4), gluedWilkinson(4, 1e-9), clement(40),
                              oneTwoOne(100)};
    for (double c : {1e-300, 1e-160, 1e160, 1e300}) {
        Tri t = randomTri(30, 8);
        for (double &x : t.d) x *= c;
        for (double &x : t.e) x *= c;
        t.name = "scaled";
        cases.push_back(t);
    }
    for (const Tri &t : cases) {
        SCOPED_TRACE(t.name);
        int32_t n = static_cast<int32_t>(t.d.size());
        std::vector<double> d = t.d, e = t.e, ld = t.d, le = t.e;
        e.push_back(0);
        le.push_back(0);
        ASSERT_EQ(matSymEigenTriValues(n, d.data(), e.data()), 0);
        int32_t info = 0;
        dsterf_(&n, ld.data(), le.data(), &info);
        ASSERT_EQ(info, 0);
        for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(d[i], ld[i], 4.0 * n * kEps * triNorm(t)) << i;
    }
    // A sweep budget that runs out (a NaN never converges) gives the count of entries left.
    Tri t = randomTri(8, 9);
    t.d[3] = std::nan("");
    t.e.push_back(0.0);
    EXPECT_GT(matSymEigenTriValues(8, t.d.data(), t.e.data()), 0);
}

} // namespace

} // namespace test_eigen_tri
