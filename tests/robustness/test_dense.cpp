// Robustness of the dense routines (qvmat_dense.h) over the whole range of magnitudes: hypot
// and Givens without spurious overflow, Householder reflectors that reflect, QR whose
// reconstruction error is of the order of eps, Q orthogonal, and the symmetric eigen solvers
// either failing or giving finite eigenpairs within the residual and orthogonality bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "qvmat_dense.h"
#include "robust.h"

namespace test_dense {

using namespace qvrobust;

namespace {

// Feeds random scalars, vectors and matrices of widely varying magnitude to the dense routines,
// then judges the output against long double references or by multiplying the factors back
// together. Each test has its own Tally, which times calls and counts failures, and its own Gen
// with a fixed seed, so a failing case can be repeated. The routines overwrite their arguments, so
// they get copies and the original input is kept for the checks. Bounds combine a multiple of kEps
// relative to the data with, where results can be subnormal, a term in DBL_TRUE_MIN. Adding or
// moving a draw from g changes the later cases of that test.
constexpr double kEps = DBL_EPSILON;

TEST(RobustDense, HypotAndGivens) {
    Tally t("hypot and givens");
    Gen g(201);
    for (int64_t c = 0; c < cases(200000); ++c) {
        const double a = g.any(0.2), b = g.any(0.2);
        auto ctx = [&] { return describe(a, b); };
        const double h = t.call([&] { return matHypot(a, b); }, ctx);
        // Where long double has a wider exponent range, the reference does not overflow and shows
        // whether the true result fits a double. For a = b = DBL_MAX it is about 1.41 * DBL_MAX,
        // so the accuracy check is skipped; the call is still timed.
        const long double ref =
            std::hypot(static_cast<long double>(a), static_cast<long double>(b));
        if (std::isfinite(a) && std::isfinite(b) && ref <= DBL_MAX)
            t.check(std::fabs(h - ref) <= 2 * kEps * ref + 2 * DBL_TRUE_MIN,
                    [&] { return "hypot " + describe(h) + ": " + ctx(); });
        // f and gg go in as a and b and come out as r and 0, while a and b stay intact for the
        // checks.
        double f = a, gg = b, cs = 0, sn = 0;
        t.call([&] { matGivens(f, gg, cs, sn); }, ctx);
        // The window keeps a factor of two below overflow and stays well above the subnormals,
        // where relative bounds lose their meaning. For a = 3, b = 4 the checks want f = 5, cs =
        // 0.6 and sn = 0.8, since 0.6 * 3 + 0.8 * 4 = 5.
        if (std::isfinite(a) && std::isfinite(b) && ref <= DBL_MAX / 2 && ref > 0x1p-1000) {
            t.check(std::fabs(f - ref) <= 4 * kEps * ref + 2 * DBL_TRUE_MIN && gg == 0.0 &&
                        std::fabs(cs * cs + sn * sn - 1.0) <= 4 * kEps &&
                        std::fabs(cs * a + sn * b - f) <= 4 * kEps * ref,
                    [&] { return "givens r " + describe(f, cs, sn) + ": " + ctx(); });
        }
    }
}

// x of one scale, some entries of another, a few specials.
std::vector<double> hostileVector(Gen &g, int32_t n, double pSpecial) {
    // Exponents are drawn uniformly so that tiny and huge scales are equally likely. The two are
    // independent, so one vector can mix entries hundreds of powers of two apart; about one
    // ordinary entry in five uses the second scale.
    const double scale = std::exp2(g.uniform(-1074.0, 1000.0));
    const double other = std::exp2(g.uniform(-1074.0, 1000.0));
    std::vector<double> x(n);
    for (double &v : x)
        v = (g.chance(pSpecial) ? g.special() : g.uniform(-1, 1) * (g.chance(0.2) ? other : scale));
    return x;
}

TEST(RobustDense, HouseholderReflects) {
    Tally t("householder");
    Gen g(202);
    for (int64_t c = 0; c < cases(30000); ++c) {
        const int32_t n = static_cast<int32_t>(g.integer(1, 12));
        std::vector<double> x = hostileVector(g, n, 0.05), v = x;
        // -1 lies outside the accepted values of tau, so a call that left it unset would fail the
        // check below.
        double tau = -1;
        auto ctx = [&] {
            std::string s = "x [";
            for (double e : x) s += describe(e) + " ";
            return s + "]";
        };
        t.call([&] { matHouseholder(n, v.data(), &tau); }, ctx);
        if (!allFinite(x)) continue;
        long double norm2 = 0, big = 0;
        for (double e : x) big = std::max(big, std::fabs(static_cast<long double>(e)));
        // A zero vector would make the division by big below 0 / 0, and entries above 2^1000 are
        // left out of the accuracy checks.
        if (big == 0 || big > 0x1p1000) continue;
        // Dividing by the largest entry keeps the squares at most 1. For x = (3, 4): 0.5625 + 1 =
        // 1.5625, whose root 1.25 times 4 gives 5.
        for (double e : x) norm2 += (e / big) * (e / big);
        const long double norm = std::sqrt(norm2) * big;
        // tau = 0 means H = I. Otherwise H is orthogonal only if tau = 2 / u'u; u'u is at least 1
        // because u starts with 1, hence the upper limit 2. The lower limit 1 holds when beta has
        // the sign opposite to x[0]: x = (3, 4) gives beta = -5, u = (1, 0.5) and tau = 2 / 1.25 =
        // 1.6.
        t.check(tau == 0.0 || (tau >= 1.0 - 4 * kEps && tau <= 2.0 + 4 * kEps),
                [&] { return "tau " + describe(tau) + ": " + ctx(); });
        // H x = (beta, 0, ..., 0): apply H = I - tau u u' (u = (1, v_1..)) to x in long double,
        // relative to |x|.
        long double ux = x[0];
        // v[0] holds beta and the leading 1 of u is implied, so the sum starts from x[0] and the
        // loop from 1. For x = (3, 4), u'x = 3 + 0.5 * 4 = 5, and H x = (3 - 1.6 * 5, 4 - 1.6 * 5
        // * 0.5) = (-5, 0).
        for (int32_t i = 1; i < n; ++i) ux += static_cast<long double>(v[i]) * x[i];
        long double err = std::fabs(x[0] - tau * ux - v[0]);
        for (int32_t i = 1; i < n; ++i) err = std::max(err, std::fabs(x[i] - tau * ux * v[i]));
        t.check(err <= 8 * n * kEps * norm + 8 * n * DBL_TRUE_MIN, [&] {
            return "H x differs from beta e1 by " + describe(static_cast<double>(err)) + ": " +
                   ctx();
        });
    }
}

// Workspace in doubles for block size nb. For m = 60, n = 50 this is 32 * (32 + 50) = 2624; the
// sizes drawn in the QR test always take nb = 32.
size_t qrWork(int32_t m, int32_t n) {
    const int32_t nb = std::min(m, n) < 1400 ? 32 : 96;
    return static_cast<size_t>(nb) * (nb + std::max(n, 1));
}

TEST(RobustDense, QRReconstructsAndQIsOrthogonal) {
    Tally t("qr", 2.0);
    Gen g(203);
    for (int64_t c = 0; c < cases(600); ++c) {
        const int32_t m = static_cast<int32_t>(g.integer(1, 60));
        const int32_t n = static_cast<int32_t>(g.integer(1, 50));
        const int32_t k = std::min(m, n);
        // Columns of one scale in [2^-1074, 2^1000], some of another.
        const double scale =
            std::exp2(g.uniform(-1074.0, 1000.0 - std::log2(static_cast<double>(m * n))));
        // The log2(m * n) taken off the exponent above bounds the sum of all |A| entries by
        // 2^1000, leaving room for column norms and products.
        std::vector<double> A(static_cast<size_t>(m) * n);
        for (int32_t j = 0; j < n; ++j) {
            // A column's scale is only ever reduced, by up to 2^200, so the limit on the sum still
            // holds.
            const double s = g.chance(0.2) ? scale * std::exp2(-g.uniform(0, 200)) : scale;
            for (int32_t i = 0; i < m; ++i) A[j * m + i] = g.uniform(-1, 1) * s;
        }
        // One work array serves the factorization and the later applications of Q, including those
        // to an m x m matrix; the extra term enlarges it beyond qrWork.
        std::vector<double> F = A, tau(k), work(qrWork(m, n) + 64 * (m + n + 64));
        auto ctx = [&] {
            return "m " + std::to_string(m) + " n " + std::to_string(n) + " scale " +
                   describe(scale);
        };
        t.call([&] { matQRFactor(m, n, F.data(), m, tau.data(), work.data()); }, ctx);
        if (!t.check(allFinite(F) && allFinite(tau), [&] { return "non-finite factor: " + ctx(); }))
            continue;
        // Q R with our Q, against A.
        std::vector<double> R(static_cast<size_t>(m) * n, 0.0);
        // R is the upper triangle of F, and what lies below the diagonal belongs to the reflectors
        // and must not be copied. For m = 3, n = 2, column 0 takes row 0 and column 1 takes rows 0
        // and 1. The min stops wide matrices at the last row.
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i <= std::min(j, m - 1); ++i) R[j * m + i] = F[j * m + i];
        t.call(
            [&] {
                matQRApplyQ('L', 'N', m, n, k, F.data(), m, tau.data(), R.data(), m, work.data());
            },
            ctx);
        double big = 0;
        for (double v : A) big = std::max(big, std::fabs(v));
        double err = 0;
        for (size_t i = 0; i < A.size(); ++i) err = std::max(err, std::fabs(R[i] - A[i]));
        // The error is measured against the largest entry of the whole matrix, not of each column.
        // At m = 60 the relative part is 1800 * kEps, about 4e-13.
        t.check(err <= 30.0 * m * kEps * big + 8.0 * m * DBL_TRUE_MIN, [&] {
            return "reconstruction error " + describe(err / big) + " relative: " + ctx();
        });
        // Q' Q C = C for C = identity columns.
        std::vector<double> C(static_cast<size_t>(m) * m, 0.0);
        // Applying Q and then Q' to the identity leaves Q'Q in C, which tests the full m x m Q
        // even when k < m.
        for (int32_t i = 0; i < m; ++i) C[i * m + i] = 1.0;
        t.call(
            [&] {
                matQRApplyQ('L', 'N', m, m, k, F.data(), m, tau.data(), C.data(), m, work.data());
            },
            ctx);
        t.call(
            [&] {
                matQRApplyQ('L', 'T', m, m, k, F.data(), m, tau.data(), C.data(), m, work.data());
            },
            ctx);
        double orth = 0;
        for (int32_t j = 0; j < m; ++j)
            for (int32_t i = 0; i < m; ++i)
                orth = std::max(orth, std::fabs(C[j * m + i] - (i == j ? 1.0 : 0.0)));
        t.check(orth <= 30.0 * m * kEps,
                [&] { return "Q'Q - I " + describe(orth) + ": " + ctx(); });
    }
}

// Workspace in doubles for matSymEigen, used here for both jobs. For n = 40: nb = 64, a = 1760, b
// = 64 * 104 = 6656, and the total is 80 + 1600 + 6656 + 1280 = 9616.
size_t eigenWorkV(int32_t n) {
    const int32_t nb = n <= 512 ? 64 : 96;
    const size_t a = static_cast<size_t>(n) * n + 4 * n;
    const size_t b = static_cast<size_t>(nb) * (n + nb);
    return 2 * n + static_cast<size_t>(n) * n + std::max(a, b) + 32 * n;
}

// Residual max |A z - w z| / 2^e and max |Z'Z - I| with A scaled by 2^-e, e the exponent of
// max |a| (the check cannot overflow). A full n x n, Z n x n by columns.
void pairErrors(int32_t n, const std::vector<double> &A, const double *w, const double *Z,
                double &res, double &orth) {
    double big = 0;
    for (double v : A) big = std::max(big, std::fabs(v));
    int32_t e = 0;
    // frexp writes big as f * 2^e with f in [0.5, 1), so scaled entries stay below 1: big = 12 is
    // 0.75 * 2^4, giving e = 4. A zero matrix uses 1.0 instead.
    std::frexp(big > 0 ? big : 1.0, &e);
    res = orth = 0;
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            // s starts at -w_j z_ij and gains row i of A times z_j. Each factor is scaled before
            // it is multiplied, so the products cannot overflow.
            long double s = -std::ldexp(static_cast<long double>(w[j]), -e) * Z[j * n + i];
            for (int32_t p = 0; p < n; ++p)
                s += std::ldexp(static_cast<long double>(A[p * n + i]), -e) * Z[j * n + p];
            res = std::max(res, static_cast<double>(std::fabs(s)));
        }
        // Z'Z is symmetric, so the pairs with l <= j are enough.
        for (int32_t l = 0; l <= j; ++l) {
            long double d = 0;
            for (int32_t i = 0; i < n; ++i)
                d += static_cast<long double>(Z[j * n + i]) * Z[l * n + i];
            orth = std::max(orth, static_cast<double>(std::fabs(d - (l == j ? 1 : 0))));
        }
    }
}

TEST(RobustDense, SymmetricEigenSolversFailOrMeetTheBounds) {
    Tally t("eigen", 2.0);
    Gen g(204);
    for (int64_t c = 0; c < cases(500); ++c) {
        const int32_t n = static_cast<int32_t>(g.integer(1, 40));
        const double scale = std::exp2(g.uniform(-1074.0, 1024.0));
        // Tridiagonal (d, e) and a full symmetric matrix of the same scale.
        std::vector<double> d(n), e(n, 0.0), A(static_cast<size_t>(n) * n);
        for (int32_t i = 0; i < n; ++i) d[i] = g.uniform(-1, 1) * scale;
        // Zero off-diagonals split the matrix into independent blocks, and some others are shrunk
        // by up to 2^300 to give nearly split ones. e has n entries, but the last stays 0.
        for (int32_t i = 0; i + 1 < n; ++i)
            e[i] = g.chance(0.1) ? 0.0
                                 : g.uniform(-1, 1) * scale *
                                       (g.chance(0.2) ? std::exp2(-g.uniform(0, 300)) : 1.0);
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = j; i < n; ++i) A[j * n + i] = A[i * n + j] = g.uniform(-1, 1) * scale;
        // The planted special may be finite, such as DBL_MAX or 0, so the checks below test the
        // entries for finiteness instead of assuming that this case must fail.
        if (g.chance(0.05)) d[g.integer(0, n - 1)] = g.special();
        if (g.chance(0.05)) {
            const int64_t i = g.integer(0, n - 1);
            A[i] = A[i * n] = g.special(); // (i, 0) and (0, i)
        }
        auto ctx = [&] { return "n " + std::to_string(n) + " scale " + describe(scale); };
        // T is the tridiagonal matrix written out in full, because pairErrors multiplies by a
        // dense n x n matrix.
        std::vector<double> T(static_cast<size_t>(n) * n, 0.0);
        for (int32_t i = 0; i < n; ++i) {
            T[i * n + i] = d[i];
            if (i + 1 < n) T[i * n + i + 1] = T[(i + 1) * n + i] = e[i];
        }
        const bool triFinite = allFinite(d) && allFinite(e);
        std::vector<double> Z(static_cast<size_t>(n) * n),
            work(static_cast<size_t>(n) * n + 4 * n + 8);
        std::vector<int32_t> iw(5 * n + 3);
        auto checkPairs = [&](const char *what, const std::vector<double> &M, const double *w,
                              const double *V) {
            double res = 0, orth = 0;
            pairErrors(n, M, w, V, res, orth);
            double big = 0;
            for (double v : M) big = std::max(big, std::fabs(v));
            // Below 2^-1000 the spacing of subnormals, not kEps, can limit accuracy, so the bound
            // grows as the entries shrink. For n = 10 and big = 2^-1060 it is 640 * 2^-14, about
            // 0.04.
            const double floor = big < 0x1p-1000 ? 64.0 * n * DBL_TRUE_MIN / big : 0.0;
            t.check(res <= 30.0 * n * kEps + floor && orth <= 30.0 * n * kEps + floor, [&] {
                return std::string(what) + " residual " + describe(res) + " orth " +
                       describe(orth) + ": " + ctx();
            });
        };
        {
            // The solver replaces dd by the eigenvalues, so d and e are copied for each solver.
            // Non-finite input must give a nonzero code, finite input may also fail, and a zero
            // code commits the solver to finite pairs within the bounds.
            std::vector<double> dd = d, ee = e;
            const int32_t r = t.call(
                [&] {
                    return matSymEigenTri(n, dd.data(), ee.data(), Z.data(), work.data(),
                                          iw.data());
                },
                ctx);
            if (!triFinite)
                t.check(r != 0, [&] { return "Tri accepted a non-finite entry: " + ctx(); });
            else if (r == 0 && t.check(allFinite(dd) && allFinite(Z),
                                       [&] { return "Tri non-finite success: " + ctx(); }))
                checkPairs("Tri", T, dd.data(), Z.data());
        }
        {
            std::vector<double> dd = d, ee = e;
            const int32_t r = t.call(
                [&] { return matSymEigenTriQL(n, dd.data(), ee.data(), Z.data(), n, work.data()); },
                ctx);
            if (!triFinite)
                t.check(r != 0, [&] { return "QL accepted a non-finite entry: " + ctx(); });
            else if (r == 0 && t.check(allFinite(dd) && allFinite(Z),
                                       [&] { return "QL non-finite success: " + ctx(); }))
                checkPairs("QL", T, dd.data(), Z.data());
        }
        {
            // This solver returns no vectors, so no residual can be formed; its eigenvalues are
            // compared with those of matSymEigenTriQL, run on separate copies. The comparison
            // needs both codes to be 0.
            std::vector<double> dd = d, ee = e, d2 = d, e2 = e;
            const int32_t r =
                t.call([&] { return matSymEigenTriValues(n, dd.data(), ee.data()); }, ctx);
            const int32_t r2 = matSymEigenTriQL(n, d2.data(), e2.data(), Z.data(), n, work.data());
            if (!triFinite)
                t.check(r != 0, [&] { return "Values accepted a non-finite entry: " + ctx(); });
            else if (r == 0 &&
                     t.check(allFinite(dd),
                             [&] { return "Values non-finite success: " + ctx(); }) &&
                     r2 == 0) {
                double big = 0;
                for (double v : T) big = std::max(big, std::fabs(v));
                // Values are compared by index, so both solvers must return them in the same
                // order. The bound is relative to the largest entry, which lets a small eigenvalue
                // have a larger relative error.
                for (int32_t i = 0; i < n; ++i)
                    t.check(std::fabs(dd[i] - d2[i]) <= 30.0 * n * kEps * big + 64 * DBL_TRUE_MIN,
                            [&] { return "Values and QL differ: " + ctx(); });
            }
        }
        for (char job : {'V', 'N'}) {
            // M is copied again for each job because matSymEigen overwrites it; with 'V' it comes
            // back holding the eigenvectors by columns.
            std::vector<double> M = A, w(n), wk(eigenWorkV(n));
            std::vector<int32_t> iw2(5 * n + 3);
            const int32_t r = t.call(
                [&] { return matSymEigen(job, n, M.data(), n, w.data(), wk.data(), iw2.data()); },
                ctx);
            if (!allFinite(A)) {
                t.check(r != 0,
                        [&] { return "matSymEigen accepted a non-finite entry: " + ctx(); });
                continue;
            }
            if (r != 0) continue;
            if (!t.check(allFinite(w), [&] { return "matSymEigen non-finite success: " + ctx(); }))
                continue;
            // Equal neighbours pass, so repeated eigenvalues are accepted.
            for (int32_t i = 1; i < n; ++i)
                t.check(w[i - 1] <= w[i], [&] { return "not ascending: " + ctx(); });
            // The residual is formed with A, since M no longer holds the matrix; job 'N' has no
            // vectors to check and ends with the order test.
            if (job == 'V' && t.check(allFinite(M), [&] { return "non-finite vectors: " + ctx(); }))
                checkPairs("matSymEigen", A, w.data(), M.data());
        }
    }
}

} // namespace

} // namespace test_dense
