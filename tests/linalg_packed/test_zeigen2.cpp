// zeigen2 and its tridiagonal steps against LAPACK (dstev, dspevd) and closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "packed_test_util.h"
#include "qvmat_packed.h"

namespace test_zeigen2 {

using namespace ptest;

namespace {

// Spacing of doubles at 1, 2^-52. The rounding unit 1.11e-16 that appears as a literal further
// down is half of it, so the bounds built on kEps are twice as wide as ones built on that literal.
constexpr double kEps = DBL_EPSILON;

// A symmetric tridiagonal matrix in the zeigen2 layout: d, e (e[0] = 0), e2.
struct Tridiagonal {
    // Must stay the first member, since makeTri fills the struct by position with n and then the
    // array.
    int32_t n;
    // Three arrays of length n back to back: d from 0, e from n, e2 from 2n. e[i] couples rows i-1
    // and i. The accessors return pointers into this vector, so they go stale if it is resized.
    std::vector<double> tri; // 3n
    double *d() { return tri.data(); }
    double *e() { return tri.data() + n; }
    double *e2() { return tri.data() + 2 * n; }
    // Row i owns e[i] on its left and e[i+1] on its right, so the first row skips the former and
    // the last row the latter. With d = (1, 2, 3) and couplings (0, 1) the sums are 1, 3 and 4,
    // and the result is 4.
    double norm() const { // largest absolute row sum
        double best = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            double s = std::fabs(tri[i]);
            if (i > 0) s += std::fabs(tri[n + i]);
            if (i + 1 < n) s += std::fabs(tri[n + i + 1]);
            best = std::max(best, s);
        }
        return best;
    }
};

// off holds the n-1 couplings counted from 0, while the layout counts them from 1, hence off[i-1].
// Slot 0 of e and e2 keeps the zero fill. off needs at least n-1 entries; a diagonal matrix passes
// zeros.
Tridiagonal makeTri(const std::vector<double> &d, const std::vector<double> &off) {
    const int32_t n = static_cast<int32_t>(d.size());
    Tridiagonal t{n, std::vector<double>(3 * static_cast<size_t>(n), 0.0)};
    for (int32_t i = 0; i < n; ++i) t.tri[i] = d[i];
    for (int32_t i = 1; i < n; ++i) {
        t.tri[n + i] = off[i - 1];
        t.tri[2 * n + i] = off[i - 1] * off[i - 1];
    }
    return t;
}

// Eigenvalues of a tridiagonal matrix by LAPACK dstev, ascending.
std::vector<double> dstevValues(Tridiagonal t) {
    const int32_t n = t.n;
    // dstev overwrites both arrays, so it works on copies. e keeps at least one element so that n
    // = 1 still hands over a valid pointer.
    std::vector<double> d(t.d(), t.d() + n), e(std::max(n - 1, 1), 0.0), work(1);
    // LAPACK stores the coupling of rows i-1 and i at i-1, so the leading zero of the zeigen2
    // layout is dropped here.
    for (int32_t i = 1; i < n; ++i) e[i - 1] = t.e()[i];
    int32_t info = -1, one = 1;
    // With "N" neither z nor work is referenced, so one element each is enough; the leading
    // dimension still has to be at least 1.
    double z = 0.0;
    dstev_("N", &n, d.data(), e.data(), &z, &one, work.data(), &info);
    EXPECT_EQ(info, 0);
    return d;
}

// Wilkinson's W(2m+1)+ matrices glued by a small coupling.
Tridiagonal gluedWilkinson(int32_t m, int32_t copies, double glue) {
    std::vector<double> d, off;
    for (int32_t c = 0; c < copies; ++c) {
        // One copy has 2m+1 rows with the diagonal m, ..., 1, 0, 1, ..., m. For m = 10 and 3
        // copies that gives 63 rows and 20 * 3 + 2 = 62 couplings, the n-1 that makeTri expects.
        for (int32_t i = -m; i <= m; ++i) d.push_back(std::fabs(static_cast<double>(i)));
        for (int32_t i = 0; i < 2 * m; ++i) off.push_back(1.0);
        // The last copy has nothing after it to couple to, so it adds no glue.
        if (c + 1 < copies) off.push_back(glue);
    }
    return makeTri(d, off);
}

Tridiagonal randomTri(int32_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    // The lower limit 0 keeps the requested coupling count from going negative when n is 0; a
    // single row simply gets none.
    return makeTri(uniform(g, n, -2.0, 2.0), uniform(g, std::max(n - 1, 0), -1.0, 1.0));
}

// ---- bisection -------------------------------------------------------------------------

TEST(TriBisect, WholeAndPartialRangesMatchDstev) {
    struct Case {
        // The sign of m picks the end of the spectrum: m > 0 asks for the m largest values in
        // descending order, m < 0 for the |m| smallest in ascending order.
        int32_t n, m;
    } cases[] = {{1, 1}, {2, 2}, {5, 5}, {30, 30}, {30, -30}, {30, 3}, {30, -4}, {7, 1}, {7, -7}};
    for (const Case &c : cases) {
        // The seed depends on n alone, so the four cases with n = 30 look at the same matrix
        // through different ranges.
        Tridiagonal t = randomTri(c.n, 900 + c.n);
        // Taken before the bisection, which receives t itself and writes into its e2. dstevValues
        // works on its own copy.
        const std::vector<double> ref = dstevValues(t);
        std::vector<double> w(c.n, -99.0), rv(2 * c.n);
        std::vector<int32_t> ind(c.n, -1);
        const int32_t M =
            matSymTriBisect(c.n, c.m, 0.0, t.tri.data(), w.data(), ind.data(), rv.data());
        const int32_t want = std::abs(c.m);
        // Fatal on purpose: the loop below reads M entries of w and ind, which hold only n.
        ASSERT_EQ(M, want) << c.n << " " << c.m;
        const double bound = 4 * c.n * kEps * t.norm();
        for (int32_t i = 0; i < M; ++i) {
            // ref ascends. For (30, 3) the expected values are ref[29], ref[28], ref[27]; for (30,
            // -4) they are ref[0] to ref[3].
            const double expect = c.m >= 1 ? ref[c.n - 1 - i] : ref[i];
            EXPECT_NEAR(w[i], expect, bound) << c.n << " " << c.m << " " << i;
            EXPECT_EQ(ind[i], 1); // one unreduced block
        }
        // On return e2[0], which has no coupling to hold, carries the order of the values: 2 for
        // descending, 0 for ascending.
        EXPECT_EQ(t.e2()[0], c.m >= 1 ? 2.0 : 0.0);
    }
}

TEST(TriBisect, NoneRequestedWritesOnlySplitMarks) {
    Tridiagonal t = makeTri({1.0, 2.0, 3.0}, {0.0, 1.0});
    std::vector<double> w(3, -1.0), rv(6);
    std::vector<int32_t> ind(3, -1);
    EXPECT_EQ(matSymTriBisect(3, 0, 0.0, t.tri.data(), w.data(), ind.data(), rv.data()), 0);
    // The fill of -1 makes a write visible: with m = 0 the first value slot must be left as it
    // was.
    EXPECT_EQ(w[0], -1.0);
    EXPECT_EQ(t.e2()[1], 0.0); // split at the zero coupling
    EXPECT_EQ(t.e2()[2], 1.0);
}

TEST(TriBisect, ZeroEigenvalueIsExactlyZero) {
    // Zero eigenvalues that the Sturm counts resolve: the path graphs of 3 and 5 vertices
    // (spectra symmetric about 0, so a midpoint falls on 0 itself), and [[1,1,0],[1,0,1],
    // [0,1,-1]] with eigenvalues sqrt 3, 0, -sqrt 3; and a matrix without one.
    struct Case {
        std::vector<double> d, e;
        // Position of the zero once the values descend: the 3-vertex path has sqrt 2, 0, -sqrt 2,
        // so index 1. The last matrix has +-sqrt(1.25), about +-1.118, and -1 switches the exact
        // check off.
        int32_t zeroIndex; // in descending order
    } cases[] = {{{0.0, 0.0, 0.0}, {1.0, 1.0}, 1},
                 {{0.0, 0.0, 0.0, 0.0, 0.0}, {1.0, 1.0, 1.0, 1.0}, 2},
                 {{1.0, 0.0, -1.0}, {1.0, 1.0}, 1},
                 {{-1.0, 1.0}, {0.5}, -1}};
    for (const Case &c : cases) {
        Tridiagonal t = makeTri(c.d, c.e);
        const int32_t n = t.n;
        std::vector<double> w(n), rv(2 * n);
        std::vector<int32_t> ind(n);
        ASSERT_EQ(matSymTriBisect(n, n, 0.0, t.tri.data(), w.data(), ind.data(), rv.data()), n);
        if (c.zeroIndex >= 0) {
            // Compared by bits, since an ordinary == would also accept -0.0.
            EXPECT_EQ(bits(w[c.zeroIndex]), bits(0.0)) << w[c.zeroIndex];
        }
        for (double v : w)
            EXPECT_FALSE(v != 0.0 && std::fabs(v) < 1e-300) << v; // never a tiny number
    }
}

TEST(TriBisect, DiagonalMatrixAndTieOrder) {
    // Three one-row blocks, two with equal values: after the reversal the later block's value
    // comes first.
    Tridiagonal t = makeTri({2.0, 5.0, 2.0}, {0.0, 0.0});
    std::vector<double> w(3), rv(6);
    std::vector<int32_t> ind(3);
    ASSERT_EQ(matSymTriBisect(3, 3, 0.0, t.tri.data(), w.data(), ind.data(), rv.data()), 3);
    EXPECT_EQ(w, (std::vector<double>{5.0, 2.0, 2.0}));
    // Blocks count from 1. In ascending order the values are 2 (block 1), 2 (block 3), 5 (block
    // 2); reversing that list gives blocks 2, 3, 1.
    EXPECT_EQ(ind, (std::vector<int32_t>{2, 3, 1}));
    EXPECT_EQ(t.e2()[0], 2.0);
}

TEST(TriBisect, NonFiniteInputTerminates) {
    // Every comparison with a NaN is false, so a loop that waits for an interval to shrink might
    // never end. The test therefore asks only for a return and a count, not for particular values.
    Tridiagonal t = makeTri({1.0, std::numeric_limits<double>::quiet_NaN(), 3.0}, {1.0, 1.0});
    std::vector<double> w(3), rv(6);
    std::vector<int32_t> ind(3);
    EXPECT_EQ(matSymTriBisect(3, 3, 0.0, t.tri.data(), w.data(), ind.data(), rv.data()), 3);
    // makeTri squares the infinite coupling as well, so both e and e2 hold an infinity here.
    Tridiagonal u = makeTri({1.0, 2.0, 3.0}, {std::numeric_limits<double>::infinity(), 1.0});
    EXPECT_LE(matSymTriBisect(3, 2, 0.0, u.tri.data(), w.data(), ind.data(), rv.data()), 3);
}

// ---- inverse iteration -----------------------------------------------------------------

// Residuals and orthogonality of tridiagonal eigenvectors. strict: the bounds 10 n eps |T| and
// 100 n eps. Otherwise the bounds of the algorithm itself: a vector is accepted once its
// iterate grows from a start of 2-norm eps4 = n eps sum(|d| + |e|) to a 1-norm of 1, so its
// residual is at most sqrt(n) eps4 (plus the shifts of equal eigenvalues, far smaller);
// vectors of one group are orthogonalized against each other (to 100 n eps plus that
// accuracy), and vectors of different groups are orthogonal to within the sum of their
// residuals over the gap.
void checkTriVectors(Tridiagonal t, const std::vector<double> &w, const std::vector<double> &z,
                     int32_t k, bool strict, const char *what) {
    const int32_t n = t.n;
    const double tn = t.norm();
    double sum = 0.0;
    // e[0] is 0 in this layout, so including it adds nothing. The caller passes the unmodified
    // matrix, not the copy the solvers have worked on.
    for (int32_t i = 0; i < n; ++i) sum += std::fabs(t.d()[i]) + std::fabs(t.e()[i]);
    const double eps4 = n * 1.110223024625157e-16 * sum;
    const double resBound =
        strict ? 10 * n * kEps * tn : 2.0 * std::sqrt(static_cast<double>(n)) * eps4;
    // Values closer than this may have been handled as one group, so the orthogonality bound below
    // changes form at this distance.
    const double groupGap = 0.001 * sum;
    std::vector<double> res(k, 0.0);
    for (int32_t r = 0; r < k; ++r) {
        const double *x = z.data() + r * n;
        for (int32_t i = 0; i < n; ++i) {
            // One component of T x - w x. The two couplings are added separately because the first
            // row has no left neighbour and the last no right one. res[r] ends up as the largest
            // component in absolute value.
            double y = t.d()[i] * x[i] - w[r] * x[i];
            if (i > 0) y += t.e()[i] * x[i - 1];
            if (i + 1 < n) y += t.e()[i + 1] * x[i + 1];
            res[r] = std::max(res[r], std::fabs(y));
        }
        EXPECT_LE(res[r], resBound) << what << " vector " << r;
    }
    // The pair r = s is included, so the same loop checks unit length as well as orthogonality. It
    // needs the res values of both vectors, hence the separate pass after the residuals.
    for (int32_t r = 0; r < k; ++r)
        for (int32_t s = 0; s <= r; ++s) {
            double dot = 0.0;
            for (int32_t i = 0; i < n; ++i) dot += z[r * n + i] * z[s * n + i];
            const double err = std::fabs(dot - (r == s ? 1.0 : 0.0));
            const double gap = std::fabs(w[r] - w[s]);
            // This is the whole bound in strict mode, and in both modes for a vector against
            // itself.
            double bound = 100 * n * kEps;
            if (!strict && r != s) {
                // Across groups the gap bounds the mixing; inside a group a single
                // orthogonalization per iteration leaves an error of the vectors' own accuracy.
                bound += gap >= groupGap ? std::sqrt(n) * (res[r] + res[s]) / gap : resBound;
            }
            EXPECT_LE(err, bound) << what << " pair " << r << "," << s;
        }
}

TEST(TriInverseIteration, ResidualAndOrthogonality) {
    struct Case {
        const char *what;
        Tridiagonal t;
        // False for the two matrices whose nearly equal values come from many rows with tiny glue;
        // there only the bounds of the algorithm itself are demanded.
        bool strict;
    } cases[] = {
        {"glued W21+ x 3, glue 1e-14", gluedWilkinson(10, 3, 1e-14), false},
        {"glued W21+ x 4, glue 1e-8", gluedWilkinson(10, 4, 1e-8), false},
        {"glued W11+ x 2, glue 1e-4", gluedWilkinson(5, 2, 1e-4), true},
        {"glued W7+ x 3, glue 1e-12", gluedWilkinson(3, 3, 1e-12), true},
        {"repeated blocks split by zeros", makeTri({2, 2, 2, 2, 2, 2}, {1, 0, 1, 0, 1}), true},
        {"random 40", randomTri(40, 40), true},
    };
    for (Case &c : cases) {
        const int32_t n = c.t.n;
        // The solvers get the copy, because they write into the array; c.t stays intact for the
        // dstev reference and for the residuals.
        Tridiagonal copy = c.t;
        std::vector<double> w(n), rv(5 * n);
        std::vector<int32_t> ind(n);
        ASSERT_EQ(matSymTriQL(n, copy.tri.data(), w.data(), ind.data(), rv.data()), 0) << c.what;
        const std::vector<double> ref = dstevValues(c.t);
        // matSymTriQL returns the values in descending order, so entry i is compared with ref[n -
        // 1 - i].
        for (int32_t i = 0; i < n; ++i)
            EXPECT_NEAR(w[i], ref[n - 1 - i], 10 * n * kEps * c.t.norm()) << c.what;
        // Filled with 7 so that a vector the routine fails to write cannot pass the residual and
        // unit length checks.
        std::vector<double> z(static_cast<size_t>(n) * n, 7.0);
        // Runs on the w, ind and matrix copy exactly as matSymTriQL left them, so the two calls
        // cannot be swapped or given separate copies.
        const int32_t code = matSymTriInverseIteration(n, n, copy.tri.data(), w.data(), ind.data(),
                                                       z.data(), rv.data());
        // The three negative codes are accepted as weak convergence, but the strict bounds are
        // then dropped for that matrix, as the last argument of the check below shows.
        EXPECT_TRUE(code == 0 || code == -10 || code == -20 || code == -30) << code;
        checkTriVectors(c.t, w, z, n, c.strict && code == 0, c.what);
    }
}

TEST(TriInverseIteration, OneRowBlockGivesUnitVector) {
    Tridiagonal t = makeTri({3.0, -1.0, 4.0}, {0.0, 0.0});
    std::vector<double> w(3), rv(15);
    std::vector<int32_t> ind(3);
    ASSERT_EQ(matSymTriQL(3, t.tri.data(), w.data(), ind.data(), rv.data()), 0);
    // All couplings are zero, so the values are the diagonal entries themselves and exact
    // comparison is justified.
    EXPECT_EQ(w, (std::vector<double>{4.0, 3.0, -1.0}));
    std::vector<double> z(9, 5.0);
    EXPECT_EQ(
        matSymTriInverseIteration(3, 3, t.tri.data(), w.data(), ind.data(), z.data(), rv.data()),
        0);
    // The sorted values 4, 3, -1 come from rows 2, 0 and 1, so the vectors, one after another, are
    // (0,0,1), (1,0,0) and (0,1,0).
    EXPECT_EQ(z, (std::vector<double>{0, 0, 1, 1, 0, 0, 0, 1, 0}));
    // k = 0 writes nothing.
    std::vector<double> untouched(3, 5.0);
    EXPECT_EQ(matSymTriInverseIteration(3, 0, t.tri.data(), w.data(), ind.data(), untouched.data(),
                                        rv.data()),
              0);
    EXPECT_EQ(untouched, (std::vector<double>(3, 5.0)));
}

// ---- cluster bases ---------------------------------------------------------------------

// n x c matrix with orthonormal columns (Gram-Schmidt on random vectors), by columns.
std::vector<double> orthonormal(int32_t n, int32_t c, uint64_t seed) {
    std::mt19937_64 g(seed);
    // Needs c <= n. A further vector would be reduced to rounding noise by the projections, and
    // dividing by its length would only enlarge that noise.
    std::vector<double> q = uniform(g, static_cast<size_t>(n) * c, -1.0, 1.0);
    for (int32_t j = 0; j < c; ++j) {
        // The first pass leaves small components along the earlier columns when much of the vector
        // cancels; the second removes them, bringing the dot products down to rounding level.
        for (int pass = 0; pass < 2; ++pass)
            for (int32_t s = 0; s < j; ++s) {
                double dot = 0.0;
                for (int32_t i = 0; i < n; ++i) dot += q[j * n + i] * q[s * n + i];
                for (int32_t i = 0; i < n; ++i) q[j * n + i] -= dot * q[s * n + i];
            }
        double nrm = 0.0;
        for (int32_t i = 0; i < n; ++i) nrm += q[j * n + i] * q[j * n + i];
        nrm = std::sqrt(nrm);
        for (int32_t i = 0; i < n; ++i) q[j * n + i] /= nrm;
    }
    return q;
}

std::vector<double> projector(const std::vector<double> &z, int32_t n, int32_t first, int32_t c) {
    // Sum of z_r z_r^T over c orthonormal vectors. This matrix depends on the space they span and
    // not on the basis chosen, which makes it the right thing to compare before and after a change
    // of basis.
    std::vector<double> P(static_cast<size_t>(n) * n, 0.0);
    for (int32_t r = first; r < first + c; ++r)
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) P[i * n + j] += z[r * n + i] * z[r * n + j];
    return P;
}

struct ClusterRun {
    std::vector<double> z;
    std::vector<int32_t> jpvt;
    // 0 for success, 1 when the vectors were found to be linearly dependent.
    int32_t result;
};

// z is taken by value because the routine replaces the vectors in place; callers keep their input
// for comparison.
ClusterRun runQR(std::vector<double> z, int32_t n, int32_t c) {
    std::vector<int32_t> member(c), jpvt(n);
    // The cluster is given as a list of vector numbers; here it is simply all of 0 to c-1.
    std::iota(member.begin(), member.end(), 0);
    std::vector<double> qraux(n), norms(n), tmp(n);
    const int32_t r = matClusterPivotedQR(c, n, member.data(), jpvt.data(), 2.2250738585072018e-307,
                                          z.data(), qraux.data(), norms.data(), tmp.data());
    // Only the first c entries describe pivots, one per vector; the rest of the n-long array is
    // dropped.
    jpvt.resize(c);
    return {z, jpvt, r};
}

TEST(ClusterBases, CanonicalEchelonBasisOfTheSameSpan) {
    for (int32_t c : {2, 3, 5}) {
        const int32_t n = 9;
        const std::vector<double> q = orthonormal(n, c, 50 + c);
        const ClusterRun a = runQR(q, n, c);
        ASSERT_EQ(a.result, 0);
        // Same span: the projector is unchanged.
        const std::vector<double> P0 = projector(q, n, 0, c), P1 = projector(a.z, n, 0, c);
        // A sharper check than comparing vectors, which are expected to change: only the space
        // must be preserved.
        for (size_t i = 0; i < P0.size(); ++i) ASSERT_NEAR(P1[i], P0[i], 1e-12);
        // Orthonormal.
        for (int32_t r = 0; r < c; ++r)
            for (int32_t s = 0; s <= r; ++s) {
                double dot = 0.0;
                for (int32_t i = 0; i < n; ++i) dot += a.z[r * n + i] * a.z[s * n + i];
                EXPECT_NEAR(dot, r == s ? 1.0 : 0.0, 1e-13);
            }
        // Echelon zeros at the earlier pivot positions (the swaps composed).
        std::vector<int32_t> perm(n);
        std::iota(perm.begin(), perm.end(), 0);
        // jpvt[l] is a position at the time of step l, so the swaps must be replayed in order.
        // With jpvt = (4, 4) the first step leaves perm[0] = 4 and perm[4] = 0, and the second
        // then puts 0 into perm[1]: the second pivot is original position 0, not 4.
        for (int32_t l = 0; l < c; ++l) std::swap(perm[l], perm[a.jpvt[l]]);
        for (int32_t r = 0; r < c; ++r) {
            // Vector r is exactly zero at the pivots of the vectors before it and nonzero at its
            // own. Together with orthonormality this fixes each vector up to sign.
            for (int32_t l = 0; l < r; ++l)
                EXPECT_EQ(a.z[r * n + perm[l]], 0.0) << c << " " << r << " " << l;
            EXPECT_NE(a.z[r * n + perm[r]], 0.0);
        }
        // Rotating the inputs inside their span gives the same basis.
        const std::vector<double> rot = orthonormal(c, c, 77 + c); // c x c orthogonal
        std::vector<double> q2(q.size(), 0.0);
        for (int32_t r = 0; r < c; ++r)
            for (int32_t s = 0; s < c; ++s)
                for (int32_t i = 0; i < n; ++i) q2[r * n + i] += rot[r * c + s] * q[s * n + i];
        ClusterRun b = runQR(q2, n, c);
        ASSERT_EQ(b.result, 0);
        // The same vectors up to the sign of each, which zeigen2's clean-up then fixes.
        std::vector<double> za = a.z;
        matEigenvectorCleanup(n, c, za.data());
        matEigenvectorCleanup(n, c, b.z.data());
        for (size_t i = 0; i < za.size(); ++i) EXPECT_NEAR(b.z[i], za[i], 1e-12) << c << " " << i;
    }
}

TEST(ClusterBases, PairOfOrthonormalVectors) {
    // At the position where sqrt(x^2 + y^2) is largest the second vector becomes 0 and the
    // first takes that magnitude with the opposite sign of its entry there.
    const int32_t n = 4;
    // The dot product is 0.25 - 0.25 - 0.25 + 0.25 = 0 and both lengths are 1, so the pair is a
    // proper orthonormal input.
    std::vector<double> z = {0.5, -0.5, 0.5, 0.5, /* second */ 0.5, 0.5, -0.5, 0.5};
    const ClusterRun a = runQR(z, n, 2);
    ASSERT_EQ(a.result, 0);
    // All four positions have magnitude sqrt(0.5); the first (position 0) wins.
    EXPECT_EQ(a.jpvt[0], 0);
    EXPECT_NEAR(a.z[0], -std::sqrt(0.5), 1e-15);
    EXPECT_EQ(a.z[n + 0], 0.0);
}

TEST(ClusterBases, DependentVectorsFailAndClusterStepFindsRuns) {
    const int32_t n = 5;
    std::vector<double> q = orthonormal(n, 2, 3);
    // Both vectors have unit length, so the dependence shows only once the second has been reduced
    // against the first.
    std::vector<double> dup = {q.begin(), q.begin() + n};
    dup.insert(dup.end(), q.begin(), q.begin() + n); // the same vector twice
    EXPECT_EQ(runQR(dup, n, 2).result, 1);
    // Through the cluster step: w = (3, 2, 2, 1, 0) with the pair equal within tolerance.
    Tridiagonal t = makeTri({1, 1, 1, 1, 1}, {1, 1, 1, 1});
    // Entries 1 and 2 differ by 1e-14 and must be treated as one cluster, while the neighbours at
    // distance 1 stay on their own.
    std::vector<double> w = {3.0, 2.0, 2.0 + 1e-14, 1.0, 0.0};
    std::vector<double> z(n * n, 0.0);
    for (int32_t r = 0; r < n; ++r) z[r * n + r] = 1.0;
    std::vector<double> scratch(4 * n);
    EXPECT_EQ(matEigenvectorClusters(n, n, t.tri.data(), w.data(), z.data(), scratch.data()), 0);
    // In a 5 x 5 array the indices 0, 6, 12, 18, 24 are the diagonal. Unit vectors already have
    // the echelon form, so only signs may change, which the absolute value ignores.
    for (int32_t i = 0; i < n * n; ++i) EXPECT_EQ(std::fabs(z[i]), (i % (n + 1) == 0) ? 1.0 : 0.0);
    // Vectors 1 and 2 made equal: dependent.
    for (int32_t i = 0; i < n; ++i) z[2 * n + i] = z[1 * n + i];
    EXPECT_EQ(matEigenvectorClusters(n, n, t.tri.data(), w.data(), z.data(), scratch.data()), 1);
    // k = 1 never looks at w.
    EXPECT_EQ(matEigenvectorClusters(n, 1, t.tri.data(), nullptr, z.data(), scratch.data()), 0);
}

// ---- zeigen2 ---------------------------------------------------------------------------

struct LapackEigen {
    std::vector<double> w; // ascending
    std::vector<double> z; // by columns
};

LapackEigen dspevdOf(std::vector<double> a, int32_t n) {
    LapackEigen r{std::vector<double>(n), std::vector<double>(static_cast<size_t>(n) * n)};
    // The smallest workspace sizes dspevd accepts when vectors are requested.
    const int32_t lwork = 1 + 6 * n + n * n, liwork = 3 + 5 * n;
    std::vector<double> work(lwork);
    std::vector<int32_t> iwork(liwork);
    int32_t info = -1;
    // The packed arrays here hold the lower triangle by rows: a00, a10, a11, a20, and so on. By
    // symmetry that is the upper triangle by columns, which is what "U" means to LAPACK, so no
    // reordering is needed.
    dspevd_("V", "U", &n, a.data(), r.w.data(), r.z.data(), &n, work.data(), &lwork, iwork.data(),
            &liwork, &info);
    EXPECT_EQ(info, 0);
    return r;
}

double packedNorm(const std::vector<double> &a, int32_t n) { // largest absolute row sum
    const std::vector<double> F = expand(a, n);
    double best = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (int32_t j = 0; j < n; ++j) s += std::fabs(F[i * n + j]);
        best = std::max(best, s);
    }
    return best;
}

// Thin-plate radial matrix eta(r) = r^2 log r over the knots.
std::vector<double> thinPlate(const std::vector<double> &x, const std::vector<double> &y) {
    const int32_t n = static_cast<int32_t>(x.size());
    std::vector<double> a(packedSize(n));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            const double r2 = (x[i] - x[j]) * (x[i] - x[j]) + (y[i] - y[j]) * (y[i] - y[j]);
            // Since log r is half of log r^2, no square root is needed: r^2 = 4 gives 0.5 * 4 *
            // log 4 = 2.77, the same as 4 log 2. Coinciding knots, including each knot with
            // itself, give 0 instead of 0 times minus infinity, a NaN.
            a[rs(i) + j] = r2 > 0.0 ? 0.5 * r2 * std::log(r2) : 0.0;
        }
    return a;
}

std::vector<double> gridThinPlate(int32_t side) {
    std::vector<double> x, y;
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j) {
            // Centred on the origin: side 3 gives -1, 0, 1 and side 4 gives -1.5, -0.5, 0.5, 1.5.
            // The symmetry of the square produces pairs of equal eigenvalues, which bring the
            // cluster handling into play.
            x.push_back(i - 0.5 * (side - 1));
            y.push_back(j - 0.5 * (side - 1));
        }
    return thinPlate(x, y);
}

void checkZeigen2(const std::vector<double> &A, int32_t n, const char *what,
                  bool forceBisection = false) {
    std::vector<double> a = A, w(n), z(static_cast<size_t>(n) * n),
                        work(9 * static_cast<size_t>(n));
    // The switch outlives the call, so it is cleared right after zeigen2 and before any fatal
    // assertion could leave the function with it still set.
    matZeigen2ForceQLFailure(forceBisection);
    const int32_t rc = zeigen2(n, a.data(), w.data(), n, z.data(), work.data());
    matZeigen2ForceQLFailure(false);
    if (forceBisection) {
        // Falling back to bisection lowers each code by 1: 0, -10, -20, -30 become -1, -11, -21,
        // -31.
        EXPECT_TRUE(rc == -1 || rc == -11 || rc == -21 || rc == -31) << what << " rc " << rc;
    } else {
        EXPECT_TRUE(rc == 0 || rc == -10 || rc == -20 || rc == -30) << what << " rc " << rc;
    }
    const LapackEigen ref = dspevdOf(A, n);
    const double an = packedNorm(A, n);
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_NEAR(w[i], ref.w[n - 1 - i], 10 * n * kEps * an) << what << " " << i;
        if (i > 0) {
            ASSERT_GE(w[i - 1], w[i]);
        }
    }
    const std::vector<double> F = expand(A, n);
    double worstRes = 0.0, worstOrth = 0.0;
    // Entries no larger than this must have been set to exactly zero by the clean-up; for n = 50
    // the threshold is about 5.6e-13.
    const double small = n * 1.110223024625157e-14;
    for (int32_t r = 0; r < n; ++r) {
        const double *x = z.data() + r * n;
        double sum = 0.0, firstBig = 0.0, best = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_TRUE(x[i] == 0.0 || std::fabs(x[i]) > small) << what << " clean-up " << x[i];
            // The residual is formed with the original A; a, the array zeigen2 was given, is not
            // used again.
            double y = -w[r] * x[i];
            for (int32_t j = 0; j < n; ++j) y += F[i * n + j] * x[j];
            worstRes = std::max(worstRes, std::fabs(y));
            sum += x[i];
            // A later entry takes over only if it is larger by more than about 1e-8, so among
            // entries equal up to rounding the first one decides: for (0.7071, -0.7071) firstBig
            // stays at 0.7071.
            if (std::fabs(x[i]) > best + 1.053671212772351e-08) {
                best = std::fabs(x[i]);
                firstBig = x[i];
            }
        }
        // Sign rule: a positive sum, or else a positive first entry of largest magnitude.
        if (std::fabs(sum) >= 1e-6) {
            EXPECT_GT(sum, 0.0) << what << " vector " << r;
        } else if (std::fabs(sum) < 1e-10) {
            EXPECT_GT(firstBig, 0.0) << what << " vector " << r;
        }
        for (int32_t s = 0; s <= r; ++s) {
            double dot = 0.0;
            for (int32_t i = 0; i < n; ++i) dot += x[i] * z[s * n + i];
            worstOrth = std::max(worstOrth, std::fabs(dot - (r == s ? 1.0 : 0.0)));
        }
    }
    EXPECT_LE(worstRes, 20 * n * kEps * an) << what;
    EXPECT_LE(worstOrth, 100 * n * kEps) << what;
}

TEST(Zeigen2, RandomMatricesAgainstDspevd) {
    for (int32_t n : {1, 2, 3, 5, 17, 50, 120}) {
        std::mt19937_64 g(3000 + n);
        checkZeigen2(uniform(g, packedSize(n), -1.0, 1.0), n, "random");
    }
}

TEST(Zeigen2, ThinPlateRadialMatricesOnSymmetricGrids) {
    for (int32_t side : {3, 4, 5, 7}) {
        // The orders are 9, 16, 25 and 49.
        const int32_t n = side * side;
        const std::vector<double> A = gridThinPlate(side);
        checkZeigen2(A, n, "thin-plate grid");
    }
}

TEST(Zeigen2, ForcedQLFailureUsesBisectionWithTheSameEigenvalues) {
    for (int32_t side : {3, 5}) {
        const int32_t n = side * side;
        const std::vector<double> A = gridThinPlate(side);
        // The same checks as without the switch, so both routes are held to the same accuracy
        // against dspevd.
        checkZeigen2(A, n, "thin-plate grid by bisection", true);
    }
    std::mt19937_64 g(5);
    checkZeigen2(uniform(g, packedSize(30), -1.0, 1.0), 30, "random by bisection", true);
}

TEST(Zeigen2, DiagonalAndZeroMatrices) {
    // Diagonal: the diagonal sorted descending with ties in row order; unit vectors, +1.
    const int32_t n = 5;
    const double diag[n] = {1.0, 4.0, -2.0, 4.0, 0.0};
    std::vector<double> a(packedSize(n), 0.0), w(n), z(n * n), work(9 * n);
    for (int32_t i = 0; i < n; ++i) a[rs(i) + i] = diag[i];
    EXPECT_EQ(zeigen2(n, a.data(), w.data(), n, z.data(), work.data()), 0);
    EXPECT_EQ(w, (std::vector<double>{4.0, 4.0, 1.0, 0.0, -2.0}));
    // Row of the nonzero entry of each vector. The value 4 occurs in rows 1 and 3 and keeps that
    // order; 1, 0 and -2 come from rows 0, 4 and 2.
    const int32_t rowOf[n] = {1, 3, 0, 4, 2};
    for (int32_t r = 0; r < n; ++r)
        for (int32_t i = 0; i < n; ++i)
            EXPECT_EQ(z[r * n + i], i == rowOf[r] ? 1.0 : 0.0) << r << " " << i;
    // Zeros: w all 0 and the identity.
    std::vector<double> zero(packedSize(n), 0.0);
    // w, z and work still hold the results of the first call, so this also shows that old contents
    // do not leak into the answer.
    EXPECT_EQ(zeigen2(n, zero.data(), w.data(), n, z.data(), work.data()), 0);
    for (int32_t r = 0; r < n; ++r) {
        EXPECT_EQ(w[r], 0.0);
        for (int32_t i = 0; i < n; ++i) EXPECT_EQ(z[r * n + i], i == r ? 1.0 : 0.0);
    }
}

TEST(Zeigen2, OrderOneAndNoVectors) {
    double a[1] = {-3.5}, w[1], z[1] = {0.0}, work[9];
    EXPECT_EQ(zeigen2(1, a, w, 1, z, work), 0);
    EXPECT_EQ(w[0], -3.5);
    // The vector is determined only up to sign, and the positive-sum rule selects +1 even for a
    // negative eigenvalue.
    EXPECT_EQ(z[0], 1.0);
    const int32_t n = 6;
    std::mt19937_64 g(6);
    std::vector<double> A = uniform(g, packedSize(n), -1.0, 1.0), ww(n), wk(9 * n);
    const LapackEigen ref = dspevdOf(A, n);
    // A null z is accepted when no vectors are requested; with k = 1 it is an argument error, as a
    // later test checks.
    EXPECT_EQ(zeigen2(n, A.data(), ww.data(), 0, nullptr, wk.data()), 0);
    // The trailing 6 stands in for the norm: a row has six entries of magnitude at most 1.
    for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(ww[i], ref.w[n - 1 - i], 10 * n * kEps * 6);
}

TEST(Zeigen2, SignRuleForAZeroSumVector) {
    // [[0, 1], [1, 0]]: eigenvalues 1 and -1; the vector of -1 is (0.7071, -0.7071) up to sign,
    // whose sum is 0: its first entry of largest magnitude ends up positive.
    double a[3] = {0.0, 1.0, 0.0}, w[2], z[4], work[18];
    EXPECT_EQ(zeigen2(2, a, w, 2, z, work), 0);
    EXPECT_NEAR(w[0], 1.0, 4 * kEps);
    EXPECT_NEAR(w[1], -1.0, 4 * kEps);
    EXPECT_GT(z[0], 0.0);
    EXPECT_GT(z[1], 0.0);
    EXPECT_GT(z[2], 0.0);
    EXPECT_LT(z[3], 0.0);
}

// Matrices whose rows lie many orders of magnitude apart (a few rows near 1e34 or 1e-29 among
// rows near 1e132 or 1e-113): the eigenvalues match dspevd; the vectors either meet the
// residual and orthogonality bounds or the call reports 95 instead of success.
void checkGraded(const std::vector<double> &A, int32_t n, int32_t k, const std::string &what,
                 int32_t *reported) {
    // At least one column is allocated, so z.data() is a usable pointer even for k = 0.
    std::vector<double> a = A, w(n), z(static_cast<size_t>(n) * std::max(k, 1)),
                        work(9 * static_cast<size_t>(n));
    const int32_t rc = zeigen2(n, a.data(), w.data(), k, z.data(), work.data());
    // Zero and negative codes mean a result was delivered; of the positive ones only 95 is
    // acceptable here.
    ASSERT_TRUE(rc <= 0 || rc == 95) << what << " rc " << rc;
    const LapackEigen ref = dspevdOf(A, n);
    const double an = packedNorm(A, n);
    // Checked before looking at the code, because the eigenvalues must be right even when 95
    // reports that the vectors are not.
    for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(w[i], ref.w[n - 1 - i], 10 * n * kEps * an) << what;
    if (rc == 95) {
        ++*reported;
        return;
    }
    if (rc != 0 && rc != -1) return; // weak convergence, flagged by its own code
    // The check runs in long double on A scaled by a power of two (no overflow or underflow).
    double big = 0.0;
    for (double v : A) big = std::max(big, std::fabs(v));
    int32_t ex = 0;
    // frexp writes big as m * 2^ex with m in [0.5, 1). Scaling by 2^-ex thus brings the largest
    // entry into that range without rounding: 12 = 0.75 * 2^4 becomes 0.75.
    std::frexp(big, &ex);
    const std::vector<double> F = expand(A, n);
    double res = 0.0, orth = 0.0;
    for (int32_t r = 0; r < k; ++r) {
        const double *x = z.data() + static_cast<size_t>(r) * n;
        for (int32_t i = 0; i < n; ++i) {
            // Both w and the matrix are scaled before they are multiplied, so the residual is that
            // of the scaled matrix and can be compared with a bound built from the scaled maximum.
            long double y = -std::ldexp(static_cast<long double>(w[r]), -ex) * x[i];
            for (int32_t j = 0; j < n; ++j)
                y += std::ldexp(static_cast<long double>(F[i * n + j]), -ex) * x[j];
            res = std::max(res, static_cast<double>(std::fabs(y)));
        }
        for (int32_t s = 0; s <= r; ++s) {
            long double dot = 0.0;
            for (int32_t i = 0; i < n; ++i) dot += static_cast<long double>(x[i]) * z[s * n + i];
            orth = std::max(orth, static_cast<double>(std::fabs(dot - (r == s ? 1 : 0))));
        }
    }
    EXPECT_LE(res, 500 * n * kEps * std::ldexp(big, -ex)) << what << " rc " << rc;
    EXPECT_LE(orth, 1000 * n * kEps) << what << " rc " << rc;
}

TEST(Zeigen2, GradedRowsGiveAccuratePairsOrReport95) {
    int32_t reported = 0;
    // Inverse iteration met these with vectors far from orthogonal.
    const std::vector<double> seven = {
        7.6623202395429269e-114,  -2.9486515255995242e-157, 2.0286202145958793e-113,
        3.4442418319364621e-29,   -3.3688723777230337e-29,  -1.3935189005814769e-29,
        -1.3227934545902031e-113, -4.2279452687986159e-153, -7.9683207994110264e-113,
        -4.292484797835089e-113,  1.6600105958828172e-113,  7.732664479989321e-132,
        -4.0189479609695421e-113, 1.4970182989000742e-113,  2.7467614886834052e-113,
        1.3286464077465574e-161,  7.2982422013764996e-113,  -4.2080742793772267e-156,
        7.163269187578818e-113,   1.8723752811768266e-113,  -3.7068278670658302e-113,
        3.9532823006962135e-113,  -6.0834501612364298e-113, -2.8895851558008213e-223,
        3.0407304837127809e-113,  2.8876411489952804e-113,  -2.5003783254412554e-113,
        -1.0823932029534484e-113};
    const std::vector<double> nine = {
        3.135289311004164e+34,   -2.4204576719596404e+34,  -3.9076442881707374e+34,
        -8.0923867006226156e-33, -1.218043481885437e-91,   9.9904328478104583e+33,
        -3.1719628282731465e+34, 3.8944829024231781e+34,   -8.4214173014999564e-17,
        -2.0630495613290471e+34, 2.6900109137098093e+34,   -3.9187746242805632e+34,
        -1.9245721218255572e+34, -6.1112255526030954e-51,  -2.212195118729188e+34,
        -3.8778329641960687e+34, -8.2131696687612126e+33,  -1.6819201394418585e+34,
        -1.6974361692824318e+34, 1.2699025746702672e+33,   3.5046454155322937e+33,
        -2.352945891198147e+132, -4.0489143146167015e+131, -2.9063062716129028e+132,
        1.9559789927901516e+132, 2.9533628374100901e+132,  -13059.639031623037,
        3.2942314907187557e+131, -9.2956839246806815e+33,  3.246742761248255e+34,
        2.1823327573161533e+34,  -3.2023556549655862e+34,  -2.5973405056588064e+34,
        2.293278114756388e+33,   -2.0303697659330897e+34,  3.4333296819082011e+34,
        -2.9594267379612916e+34, 1.7684241450152211e+33,   -1.0504786082497891e+34,
        1.4326087798325367e+34,  -1.2648232283359094e+34,  -7.0913228213533751e-104,
        7.0443757407396739e-49,  2.8677712378304831e+34,   -3.21565241686104e+34};
    // Row 2 is the one near 1e-29, the others lie near 1e-113 or below. Six of the seven vectors
    // are requested, so the case k < n is covered too.
    checkGraded(seven, 7, 6, "seven rows", &reported);
    // Row 6 holds the entries near 1e132, the remaining rows mostly values around 1e34.
    checkGraded(nine, 9, 6, "nine rows", &reported);
    // Both fixed matrices have to end in 95; a return with any other accepted code would leave the
    // count short.
    EXPECT_EQ(reported, 2);
    // Random graded matrices: a few rows of their lower triangle 2^200 to 2^400 above the rest.
    std::mt19937_64 g(77);
    for (int32_t c = 0; c < 300; ++c) {
        // Orders 3 to 16.
        const int32_t n = 3 + static_cast<int32_t>(g() % 14);
        std::vector<double> A = uniform(g, packedSize(n), -1.0, 1.0);
        const double lift = std::exp2(200.0 + static_cast<double>(g() % 200));
        for (int32_t i = 0; i < n; ++i)
            if (g() % 5 == 0)
                for (int32_t j = 0; j <= i; ++j) A[rs(i) + j] *= lift;
        checkGraded(A, n, n, "random graded " + std::to_string(c), &reported);
    }
    // The count includes the two fixed matrices. For the random ones it is only printed, since
    // either outcome is allowed.
    std::printf("%d graded matrices reported 95\n", reported);
}

TEST(Zeigen2, BadArgumentsAndNonFiniteInputGive99) {
    const int32_t n = 3;
    std::vector<double> a(packedSize(n), 1.0), w(n, -5.0), z(n * n), work(9 * n);
    struct Case {
        int32_t n, k;
        double *a, *w, *z, *work;
    } cases[] = {{0, 0, a.data(), w.data(), z.data(), work.data()},
                 {n, -1, a.data(), w.data(), z.data(), work.data()},
                 {n, n + 1, a.data(), w.data(), z.data(), work.data()},
                 {n, 1, nullptr, w.data(), z.data(), work.data()},
                 {n, 1, a.data(), nullptr, z.data(), work.data()},
                 {n, 1, a.data(), w.data(), z.data(), nullptr},
                 {n, 1, a.data(), w.data(), nullptr, work.data()}};
    // The table lists n and k first, while the call takes k after w.
    for (const Case &c : cases) EXPECT_EQ(zeigen2(c.n, c.a, c.w, c.k, c.z, c.work), 99);
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        std::vector<double> b(packedSize(n), 1.0);
        // Index 4 is row 2, column 1, an off-diagonal entry, so looking at the diagonal alone
        // would not find it.
        b[4] = bad;
        EXPECT_EQ(zeigen2(n, b.data(), w.data(), n, z.data(), work.data()), 99);
    }
    // Holds after all the calls above, so the arguments and the matrix must be checked before the
    // first eigenvalue is stored.
    EXPECT_EQ(w, (std::vector<double>(n, -5.0))); // nothing written
}

} // namespace

} // namespace test_zeigen2
