// Single and block reflector application against the explicit H = I - tau v v' and
// H = I - V T V' formed here, with the trimming fixtures and both scratch layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dense_test_util.h"
#include "qvmat_dense.h"

namespace test_dense_reflectors {

using qvtest::kEps;

namespace {

// H (order q) = I - tau v v'.
std::vector<double> explicitH(int32_t q, const std::vector<double> &v, double tau) {
    std::vector<double> H(q * q);
    for (int32_t j = 0; j < q; ++j)
        for (int32_t i = 0; i < q; ++i) H[j * q + i] = (i == j ? 1.0 : 0.0) - tau * v[i] * v[j];
    return H;
}

struct ReflCase {
    char side;
    int32_t m, n;
    int32_t lastv;    // v is zero from this element on
    int32_t zeroTail; // C is zero in this many trailing columns (side L) or rows (side R)
    double tau;
};

TEST(MatApplyReflector, MatchesExplicitH) {
    const ReflCase cases[] = {
        {'L', 7, 5, 7, 0, 1.3}, {'L', 7, 5, 4, 0, 1.7}, {'L', 7, 5, 7, 2, 1.2},
        {'L', 7, 5, 3, 5, 1.1}, {'L', 1, 4, 1, 0, 2.0}, {'R', 6, 8, 8, 0, 1.4},
        {'R', 6, 8, 5, 0, 1.9}, {'R', 6, 8, 8, 3, 1.5}, {'R', 6, 8, 2, 6, 1.6},
        {'R', 3, 1, 1, 0, 2.0}, {'L', 7, 5, 7, 0, 0.0}, {'R', 6, 8, 8, 0, 0.0},
    };
    qvtest::Rng rng(21);
    for (const ReflCase &k : cases) {
        const bool left = k.side == 'L';
        const int32_t q = left ? k.m : k.n;
        const int32_t ldc = k.m + 1;
        const int32_t incv = 2;
        std::vector<double> v(q, 0.0), vs(q * incv, 0.0);
        for (int32_t i = 0; i < q; ++i) v[i] = i == 0 ? 1.0 : (i < k.lastv ? rng.uniform() : 0.0);
        for (int32_t i = 0; i < q; ++i) vs[i * incv] = v[i];
        std::vector<double> C = rng.matrix(k.m, k.n, ldc);
        for (int32_t t = 0; t < k.zeroTail; ++t) {
            if (left)
                for (int32_t i = 0; i < k.m; ++i) C[(k.n - 1 - t) * ldc + i] = 0.0;
            else
                for (int32_t j = 0; j < k.n; ++j) C[j * ldc + k.m - 1 - t] = 0.0;
        }
        const std::vector<double> C0 = C;
        std::vector<double> H = explicitH(q, v, k.tau);
        std::vector<double> want =
            left ? qvtest::mul(false, false, k.m, k.n, k.m, H.data(), q, C0.data(), ldc)
                 : qvtest::mul(false, false, k.m, k.n, k.n, C0.data(), ldc, H.data(), q);
        std::vector<double> work(left ? k.n : k.m, 0.0);
        matApplyReflector(&k.side, k.m, k.n, vs.data(), incv, k.tau, C.data(), ldc, work.data());
        for (int32_t j = 0; j < k.n; ++j)
            for (int32_t i = 0; i < k.m; ++i) {
                const double got = C[j * ldc + i];
                const bool untouched =
                    k.tau == 0.0 || (left ? (i >= k.lastv || j >= k.n - k.zeroTail)
                                          : (j >= k.lastv || i >= k.m - k.zeroTail));
                if (untouched)
                    EXPECT_EQ(got, C0[j * ldc + i]) << k.side << " " << i << "," << j;
                else
                    EXPECT_NEAR(got, want[j * k.m + i], 16 * q * kEps)
                        << k.side << " " << i << "," << j;
            }
    }
}

// One row times H, the form the design rows apply to every row on every worker: the same
// bits as the BLAS pair (dgemv of the row, then dger) of the general path, and H's product
// within rounding. Lengths on both sides of the four-wide steps, a trimmed v, a zero tau on
// a row holding -0 (left as it is), and widths of large bases.
TEST(MatApplyReflector, OneRowHasTheBitsOfTheBlasPair) {
    struct Row {
        int32_t n, lastv;
        double tau;
    };
    const Row rows[] = {{1, 1, 1.5},          {2, 2, 1.2},      {3, 3, 0.7},   {4, 4, 1.9},
                        {5, 5, 1.1},          {7, 7, 1.3},      {8, 8, 1.6},   {9, 9, 1.4},
                        {13, 10, 1.8},        {29, 29, 1.2},    {40, 37, 0.9}, {8, 8, 0.0},
                        {2000, 2000, 1.0e-3}, {2001, 1999, 0.3}};
    qvtest::Rng rng(57);
    for (const Row &k : rows) {
        std::vector<double> v(k.n, 0.0), c(k.n);
        for (int32_t i = 0; i < k.n; ++i) {
            v[i] = i == 0 ? 1.0 : (i < k.lastv ? rng.uniform() : 0.0);
            c[i] = 1e3 * rng.uniform();
        }
        c[k.n - 1] = -0.0;
        const std::vector<double> c0 = c;
        // The general path's two calls, made here straight on the BLAS.
        std::vector<double> want = c0;
        double w = 0.0;
        {
            const int32_t one = 1, n = k.lastv;
            const double a1 = 1.0, b0 = 0.0, na = -k.tau;
            dgemv_("N", &one, &n, &a1, want.data(), &one, v.data(), &one, &b0, &w, &one);
            dger_(&one, &n, &na, &w, &one, v.data(), &one, want.data(), &one);
        }
        double work = 0.0;
        matApplyReflector("R", 1, k.n, v.data(), 1, k.tau, c.data(), 1, &work);
        double dot = 0.0;
        for (int32_t i = 0; i < k.n; ++i) dot += c0[i] * v[i];
        for (int32_t j = 0; j < k.n; ++j) {
            EXPECT_EQ(std::signbit(c[j]), std::signbit(want[j])) << k.n << " " << j;
            EXPECT_EQ(c[j], want[j]) << k.n << " " << j;
            EXPECT_NEAR(c[j], c0[j] - k.tau * dot * v[j], 1e3 * 16 * k.n * kEps) << k.n << " " << j;
        }
    }
}

// V (rows x k, unit lower trapezoidal, the array above the diagonal holding junk) and an upper
// triangular T from LAPACK's dlarft on a real set of reflectors.
struct Block {
    int32_t rows, k, ldv;
    std::vector<double> V, T;
};

Block makeBlock(qvtest::Rng &rng, int32_t rows, int32_t k, int32_t zeroFrom) {
    Block b{rows, k, rows + 1, {}, {}};
    b.V = rng.matrix(rows, k, b.ldv);
    for (int32_t j = 0; j < k; ++j)
        for (int32_t i = zeroFrom; i < rows; ++i)
            if (i > j) b.V[j * b.ldv + i] = 0.0;
    std::vector<double> tau(k);
    // Reflector factors that make each H_j orthogonal: tau = 2 / (v'v).
    for (int32_t j = 0; j < k; ++j) {
        double s = 1.0;
        for (int32_t i = j + 1; i < rows; ++i) s += b.V[j * b.ldv + i] * b.V[j * b.ldv + i];
        tau[j] = 2.0 / s;
    }
    std::vector<double> Vl = b.V; // dlarft reads the unit diagonal as implicit
    b.T.assign(k * k, 0.0);
    const int32_t n = rows, kk = k, ldv = b.ldv, ldt = k;
    dlarft_("F", "C", &n, &kk, Vl.data(), &ldv, tau.data(), b.T.data(), &ldt, 1, 1);
    for (int32_t j = 0; j < k; ++j)
        for (int32_t i = j + 1; i < k; ++i) b.T[j * k + i] = 0.0;
    // Junk on and above the diagonal of V: it must never be read.
    for (int32_t j = 0; j < k; ++j)
        for (int32_t i = 0; i <= j; ++i) b.V[j * b.ldv + i] = 1e6 + i + j;
    return b;
}

// Explicit H = I - V T V' (or with T') of order rows.
std::vector<double> explicitBlockH(const Block &b, bool trans) {
    const int32_t q = b.rows, k = b.k;
    std::vector<double> Vf(q * k, 0.0);
    for (int32_t j = 0; j < k; ++j)
        for (int32_t i = 0; i < q; ++i)
            Vf[j * q + i] = i < j ? 0.0 : (i == j ? 1.0 : b.V[j * b.ldv + i]);
    std::vector<double> VT = qvtest::mul(false, trans, q, k, k, Vf.data(), q, b.T.data(), k);
    std::vector<double> H = qvtest::mul(false, true, q, q, k, VT.data(), q, Vf.data(), q);
    for (double &h : H) h = -h;
    for (int32_t i = 0; i < q; ++i) H[i * q + i] += 1.0;
    return H;
}

struct BlockCase {
    char side, trans;
    int32_t m, n, k;
    int32_t zeroFrom; // V rows from here on are zero (>= k)
    int32_t zeroTail; // trailing zero columns (side L) or rows (side R) of C
};

TEST(MatApplyBlockReflector, MatchesExplicitH) {
    const BlockCase cases[] = {
        {'L', 'N', 30, 9, 6, 30, 0}, {'L', 'T', 30, 9, 6, 30, 0}, {'R', 'N', 9, 30, 6, 30, 0},
        {'R', 'T', 9, 30, 6, 30, 0}, {'L', 'T', 30, 9, 6, 11, 0}, {'R', 'N', 9, 30, 6, 11, 0},
        {'L', 'N', 30, 9, 6, 30, 4}, {'R', 'T', 9, 30, 6, 30, 3}, {'L', 'T', 6, 4, 6, 6, 0},
        {'R', 'N', 4, 6, 6, 6, 0},   {'L', 'N', 12, 5, 1, 12, 0}, {'L', 'T', 30, 9, 6, 6, 0},
        {'L', 'N', 30, 9, 6, 30, 9}, {'R', 'N', 9, 30, 6, 30, 9},
    };
    qvtest::Rng rng(33);
    for (const BlockCase &c : cases) {
        const bool left = c.side == 'L';
        const int32_t q = left ? c.m : c.n;
        Block b = makeBlock(rng, q, c.k, c.zeroFrom);
        const int32_t ldc = c.m + 2;
        std::vector<double> C = rng.matrix(c.m, c.n, ldc);
        for (int32_t t = 0; t < c.zeroTail; ++t) {
            if (left)
                for (int32_t i = 0; i < c.m; ++i) C[(c.n - 1 - t) * ldc + i] = 0.0;
            else
                for (int32_t j = 0; j < c.n; ++j) C[j * ldc + c.m - 1 - t] = 0.0;
        }
        const std::vector<double> C0 = C;
        std::vector<double> H = explicitBlockH(b, c.trans == 'T');
        std::vector<double> want =
            left ? qvtest::mul(false, false, c.m, c.n, c.m, H.data(), q, C0.data(), ldc)
                 : qvtest::mul(false, false, c.m, c.n, c.n, C0.data(), ldc, H.data(), q);
        std::vector<double> work(c.k * (left ? c.n : c.m), 0.0);
        matApplyBlockReflector(c.side, c.trans, c.m, c.n, c.k, b.V.data(), b.ldv, b.T.data(), c.k,
                               C.data(), ldc, work.data());
        for (int32_t j = 0; j < c.n; ++j)
            for (int32_t i = 0; i < c.m; ++i) {
                const double got = C[j * ldc + i];
                const int32_t along = left ? i : j;
                const bool untouched =
                    along >= c.zeroFrom || (left ? j >= c.n - c.zeroTail : i >= c.m - c.zeroTail);
                if (untouched)
                    EXPECT_EQ(got, C0[j * ldc + i]) << c.side << c.trans << " " << i << "," << j;
                else
                    EXPECT_NEAR(got, want[j * c.m + i], 40 * q * kEps)
                        << c.side << c.trans << " " << i << "," << j;
            }
    }
}

// Side L on both sides of the 5000-column layout switch: 4999 and 5001 columns that agree on
// their first 4999 columns give the same product there, each matches the explicit H, and
// ("L","N") after ("L","T") returns C.
TEST(MatApplyBlockReflector, LayoutSwitchAt5000Columns) {
    qvtest::Rng rng(44);
    const int32_t m = 24, k = 7;
    Block b = makeBlock(rng, m, k, m);
    std::vector<double> H = explicitBlockH(b, true);
    const int32_t ldc = m;
    std::vector<double> C5001 = rng.matrix(m, 5001, ldc);
    std::vector<double> C4999(C5001.begin(), C5001.begin() + 4999 * ldc);
    const std::vector<double> orig5001 = C5001;
    std::vector<double> work(k * 5001);
    matApplyBlockReflector('L', 'T', m, 4999, k, b.V.data(), b.ldv, b.T.data(), k, C4999.data(),
                           ldc, work.data());
    matApplyBlockReflector('L', 'T', m, 5001, k, b.V.data(), b.ldv, b.T.data(), k, C5001.data(),
                           ldc, work.data());
    std::vector<double> want =
        qvtest::mulBlas(false, false, m, 5001, m, H.data(), m, orig5001.data(), ldc);
    const double tol = 40 * m * kEps;
    EXPECT_LE(qvtest::maxDiff(m, 5001, C5001.data(), ldc, want.data(), m), tol);
    EXPECT_LE(qvtest::maxDiff(m, 4999, C4999.data(), ldc, want.data(), m), tol);
    EXPECT_LE(qvtest::maxDiff(m, 4999, C4999.data(), ldc, C5001.data(), ldc), tol);
    // Round trips on both layouts.
    matApplyBlockReflector('L', 'N', m, 5001, k, b.V.data(), b.ldv, b.T.data(), k, C5001.data(),
                           ldc, work.data());
    matApplyBlockReflector('L', 'N', m, 4999, k, b.V.data(), b.ldv, b.T.data(), k, C4999.data(),
                           ldc, work.data());
    EXPECT_LE(qvtest::maxDiff(m, 5001, C5001.data(), ldc, orig5001.data(), ldc), tol);
    EXPECT_LE(qvtest::maxDiff(m, 4999, C4999.data(), ldc, orig5001.data(), ldc), tol);
    // The transposed layout with a C that is zero in its trailing columns leaves them zero.
    std::vector<double> Z = orig5001;
    for (int32_t j = 5000; j < 5001; ++j)
        for (int32_t i = 0; i < m; ++i) Z[j * ldc + i] = 0.0;
    matApplyBlockReflector('L', 'N', m, 5001, k, b.V.data(), b.ldv, b.T.data(), k, Z.data(), ldc,
                           work.data());
    for (int32_t i = 0; i < m; ++i) EXPECT_EQ(Z[5000 * ldc + i], 0.0);
}

TEST(MatApplyBlockReflector, RightSideRoundTrip) {
    qvtest::Rng rng(45);
    const int32_t m = 13, n = 40, k = 9;
    Block b = makeBlock(rng, n, k, n);
    std::vector<double> C = rng.matrix(m, n, m);
    const std::vector<double> C0 = C;
    std::vector<double> work(k * m);
    matApplyBlockReflector('R', 'T', m, n, k, b.V.data(), b.ldv, b.T.data(), k, C.data(), m,
                           work.data());
    matApplyBlockReflector('R', 'N', m, n, k, b.V.data(), b.ldv, b.T.data(), k, C.data(), m,
                           work.data());
    EXPECT_LE(qvtest::maxDiff(m, n, C.data(), m, C0.data(), m), 40 * n * kEps);
}

TEST(MatApplyBlockReflector, ZeroTLeavesCUnchanged) {
    qvtest::Rng rng(46);
    for (char side : {'L', 'R'}) {
        const int32_t m = 10, n = 8, k = 4;
        Block b = makeBlock(rng, side == 'L' ? m : n, k, side == 'L' ? m : n);
        std::fill(b.T.begin(), b.T.end(), 0.0);
        std::vector<double> C = rng.matrix(m, n, m);
        const std::vector<double> C0 = C;
        std::vector<double> work(k * 10);
        matApplyBlockReflector(side, 'N', m, n, k, b.V.data(), b.ldv, b.T.data(), k, C.data(), m,
                               work.data());
        EXPECT_EQ(C, C0);
    }
}

} // namespace

} // namespace test_dense_reflectors
