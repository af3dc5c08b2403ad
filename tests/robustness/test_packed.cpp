// Robustness of the packed kernels, the sweep and zeigen2 (qvmat_packed.h): hostile values and
// sizes never crash or hang, and wherever a result is claimed it meets its identity: error
// bounds of the vector kernels, the rank-1 update's refusals, a pivot swept twice restores the
// matrix, NaN pivots are refused, and every zeigen2 eigenpair meets the residual and
// orthogonality bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "qvadd.h"
#include "qvmat_packed.h"
#include "qvrefhost.h"
#include "robust.h"

namespace test_packed {

using namespace qvrobust;

namespace {

// DBL_EPSILON is 2^-52, twice the largest relative error of one rounding to nearest, so a bound of
// m times kEps leaves room for about 2 m roundings.
constexpr double kEps = DBL_EPSILON;
// DBL_MAX plus half an ulp (2^1024 - 2^970): a product at or beyond it rounds to infinity.
constexpr long double kDoubleOverflow = 0x1.fffffffffffff8p1023L;
// Index of the first element of row i in a lower triangle packed by rows, so element (i, j) with j
// <= i sits at rs(i) + j, and rs(n) is the length of the whole triangle. Element (3, 1) is at 6 +
// 1 = 7. The argument is 64-bit, so the product is not formed in 32 bits when a caller passes an
// int32_t.
inline int64_t rs(int64_t i) { return i * (i + 1) / 2; }

// Long-double reference of sum x_i y_i and sum |x_i y_i|.
void dotRef(const std::vector<double> &x, const std::vector<double> &y, long double &s,
            long double &a) {
    // The second sum sets the scale of the error bounds: after cancellation s can be near 0 while
    // the rounding errors still have the size of the summed magnitudes.
    s = a = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        // The cast comes before the multiplication, so the product is formed in long double;
        // casting the finished double product would keep its rounding error and its overflow. The
        // loop runs over the length of x, so y must be at least as long.
        const long double p = static_cast<long double>(x[i]) * y[i];
        s += p;
        a += std::fabs(p);
    }
}

// The kernels run on every case, hostile values included, but results are compared with the
// reference just where the guards show that a bound can hold. A skipped comparison therefore still
// tests that the call returns in time.
TEST(RobustPacked, VectorKernelsMeetTheirErrorBounds) {
    Tally t("vector kernels");
    Gen g(101);
    for (int64_t c = 0; c < cases(4000); ++c) {
        // Zero is in the range, so empty vectors take the same path as the others; their data
        // pointers must not be read.
        const int32_t n = static_cast<int32_t>(g.integer(0, 40));
        const double pSpecial = g.chance(0.3) ? 0.1 : 0.0;
        std::vector<double> x = g.vector(n, pSpecial), y = g.vector(n, pSpecial);
        const double a = g.any(0.3);
        auto ctx = [&] { return "n " + std::to_string(n) + " a " + describe(a); };
        long double ref, mag;
        dotRef(x, y, ref, mag);
        const double d = t.call([&] { return matDot(x.data(), y.data(), n); }, ctx);
        const double ds = t.call([&] { return matDotStrided(x.data(), 1, y.data(), n); }, ctx);
        // With the magnitudes adding up to less than DBL_MAX / 4, no partial sum can overflow in
        // whatever order a kernel adds its terms. A NaN or an infinity among the products makes
        // mag non-finite, which skips the comparison.
        if (std::isfinite(static_cast<double>(mag)) && mag < DBL_MAX / 4) {
            // The first term is the relative error of the products and additions. The second
            // covers products that fall into the subnormal range, where the rounding error is
            // absolute and no longer shrinks with the value. For n = 0 both terms are 0, so the
            // result must be exactly 0.
            const long double bound = (n + 2) * kEps * mag + 4 * n * DBL_TRUE_MIN;
            t.check(std::fabs(d - ref) <= bound, [&] { return "matDot " + ctx(); });
            t.check(std::fabs(ds - ref) <= bound, [&] { return "matDotStrided " + ctx(); });
        }
        const double s = t.call([&] { return matSum(x.data(), n); }, ctx);
        long double sref = 0, sabs = 0;
        for (double v : x) {
            sref += v;
            sabs += std::fabs(v);
        }
        // No subnormal term is needed here, unlike for the dot product: a sum of two doubles that
        // lands in the subnormal range is exact.
        if (std::isfinite(static_cast<double>(sabs)) && sabs < DBL_MAX / 4)
            t.check(std::fabs(s - sref) <= (n + 2) * kEps * sabs,
                    [&] { return "matSum " + ctx(); });
        // z = y + a x three ways: out of place, in place and through matAxpyInPlace; all agree
        // with the long double result to one rounding where that is finite and the product
        // a x is itself a finite double: a product beyond the range overflows in the kernel
        // (the update raises the overflow from its flags), even where y would bring the sum
        // back into range (1e300 times -2.3e8 plus DBL_MAX).
        std::vector<double> z(n), yi = y, yj = y;
        t.call([&] { matAxpy(z.data(), y.data(), x.data(), n, a); }, ctx);
        // Destination and y are the same array here, so the kernel has to read an element of y
        // before it writes over it.
        t.call([&] { matAxpy(yi.data(), yi.data(), x.data(), n, a); }, ctx);
        t.call([&] { matAxpyInPlace(yj.data(), x.data(), n, a); }, ctx);
        for (int32_t i = 0; i < n; ++i) {
            const long double ax = static_cast<long double>(a) * x[i];
            const long double r = y[i] + ax;
            // Both conditions are negated comparisons, so a NaN in r or ax also skips the element;
            // turned round into >= tests they would let NaN through to a check that cannot hold.
            if (!(std::fabs(r) < DBL_MAX / 2) || !(std::fabs(ax) < kDoubleOverflow)) continue;
            // Room for a rounded product followed by a rounded sum, and equally for a fused
            // multiply-add with its single rounding. DBL_TRUE_MIN covers a product that
            // underflows.
            const long double b =
                2 * kEps * (std::fabs(y[i]) + std::fabs(static_cast<long double>(a) * x[i])) +
                DBL_TRUE_MIN;
            t.check(std::fabs(z[i] - r) <= b && std::fabs(yi[i] - r) <= b,
                    [&] { return "matAxpy element " + std::to_string(i) + " " + ctx(); });
            if (a != 0.0)
                t.check(std::fabs(yj[i] - r) <= b, [&] { return "matAxpyInPlace " + ctx(); });
        }
        std::vector<double> w(n);
        t.call([&] { matXpy(w.data(), y.data(), x.data(), n); }, ctx);
        t.call([&] { matVectorAdd(z.data(), x.data(), y.data(), n); }, ctx);
        // The two calls take x and y in opposite order. IEEE addition commutes, so finite and
        // infinite results must match bit for bit, but which NaN comes out may depend on the
        // operand order, so one NaN is accepted for another.
        for (int32_t i = 0; i < n; ++i)
            t.check(qvBitsOf(w[i]) == qvBitsOf(z[i]) || (std::isnan(w[i]) && std::isnan(z[i])),
                    [&] { return "matXpy != matVectorAdd " + ctx(); });
        t.call([&] { matVectorMul(z.data(), x.data(), y.data(), n); }, ctx);
        t.call([&] { matScale(z.data(), x.data(), n, a); }, ctx);
        // A single multiplication has one correctly rounded result, so the bits are compared
        // without a tolerance, which also tells -0 from +0.
        for (int32_t i = 0; i < n; ++i)
            t.check(qvBitsOf(z[i]) == qvBitsOf(a * x[i]) || std::isnan(z[i]),
                    [&] { return "matScale " + ctx(); });
        // The fill value 7 marks the gaps between the copied elements. With n = 2 the vector has 7
        // elements, the copy belongs at 0 and 3, and the checks at 1 and 4 show a write that
        // strayed into a gap.
        std::vector<double> strided(3 * static_cast<size_t>(n) + 1, 7.0);
        t.call([&] { matCopyToStrided(strided.data(), 3, x.data(), n); }, ctx);
        for (int32_t i = 0; i < n; ++i)
            t.check(qvBitsOf(strided[3 * i]) == qvBitsOf(x[i]) && strided[3 * i + 1] == 7.0,
                    [&] { return "matCopyToStrided " + ctx(); });
    }
}

TEST(RobustPacked, ZeroAndBadCountsAreEmptyOperations) {
    Tally t("bad counts");
    Gen g(102);
    // The arrays hold four elements whatever n says, so a kernel that trusted one of these counts
    // could run past them. The values all differ, which makes a stray write visible in the checks
    // of y.
    double x[4] = {1, 2, 3, 4}, y[4] = {5, 6, 7, 8};
    for (int32_t n : badSizes()) {
        auto ctx = [&] { return "n " + std::to_string(n); };
        t.check(t.call([&] { return matDot(x, y, n); }, ctx) == 0.0, ctx);
        t.check(t.call([&] { return matSum(x, n); }, ctx) == 0.0, ctx);
        t.call([&] { matAxpyInPlace(y, x, n, 2.0); }, ctx);
        t.call([&] { matAxpy(y, y, x, n, 2.0); }, ctx);
        t.call([&] { matScale(y, x, n, 2.0); }, ctx);
        t.check(y[0] == 5 && y[3] == 8, [&] { return "y changed: " + ctx(); });
        // An empty update counts as done and returns 1; the status 0 is kept for an update refused
        // because of a missing value.
        t.check(t.call([&] { return matPackedRank1Update(x, n, 1.0, y); }, ctx) == 1,
                [&] { return "rank-1 status " + ctx(); });
        t.check(y[0] == 5, [&] { return "rank-1 wrote: " + ctx(); });
        // Status 99 has to come before any array is used: the eigenvector pointer is null, and y
        // stands in for both the matrix and the workspace with just four elements.
        t.check(zeigen2(n, y, x, 0, nullptr, y) == 99, [&] { return "zeigen2 " + ctx(); });
    }
    (void)g;
}

TEST(RobustPacked, PackedKernelsAgainstTheDenseProduct) {
    Tally t("packed kernels");
    Gen g(103);
    for (int64_t c = 0; c < cases(1500); ++c) {
        const int32_t n = static_cast<int32_t>(g.integer(1, 24));
        // The scale multiplies A and alpha alone. All other factors are at most 1 in magnitude, so
        // even 24 * 24 terms of size 2^480 stay far below the overflow limit of 2^1024.
        const double scale = std::exp2(g.uniform(-480.0, 480.0));
        std::vector<double> A(rs(n)), B(rs(n)), x(n), y(n);
        for (double &v : A) v = g.uniform(-1, 1) * scale;
        for (double &v : B) v = g.uniform(-1, 1);
        for (double &v : x) v = g.chance(0.2) ? 0.0 : g.uniform(-1, 1);
        for (double &v : y) v = g.uniform(-1, 1);
        // Symmetric access to the packed triangle: an element above the diagonal is read from its
        // mirror image, so a(1, 3) and a(3, 1) both give A[7].
        auto a = [&](int32_t i, int32_t j) { return i >= j ? A[rs(i) + j] : A[rs(j) + i]; };
        auto ctx = [&] { return "n " + std::to_string(n) + " scale " + describe(scale); };
        long double qf = 0, bf = 0, mag = 0;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) {
                qf += static_cast<long double>(x[i]) * a(i, j) * x[j];
                bf += static_cast<long double>(x[i]) * a(i, j) * y[j];
                mag += std::fabs(static_cast<long double>(a(i, j)));
            }
        // Elements of x, y and B are at most 1 in magnitude, so the sum of |a(i, j)| over the full
        // square bounds the terms of both forms, of the row product and of the trace. That lets
        // one bound serve all four checks.
        const long double bound = 4 * (n + 2) * kEps * mag;
        const double q = t.call([&] { return matPackedQuadForm(x.data(), A.data(), n, 1); }, ctx);
        t.check(std::fabs(q - qf) <= bound, [&] { return "quad form " + ctx(); });
        const double b =
            t.call([&] { return matPackedBilinearForm(x.data(), y.data(), A.data(), n); }, ctx);
        t.check(std::fabs(b - bf) <= bound, [&] { return "bilinear form " + ctx(); });
        const int32_t i = static_cast<int32_t>(g.integer(0, n - 1));
        long double rd = 0;
        for (int32_t j = 0; j < n; ++j) rd += static_cast<long double>(a(i, j)) * y[j];
        // The kernel gets the start of packed row i together with i, because the full symmetric
        // row is not contiguous: it runs along the row to the diagonal and then down column i. For
        // n = 3 and i = 1 its elements are A[1], A[2] and A[4].
        const double r = matPackedRowDot(A.data() + rs(i), i, y.data(), n);
        t.check(std::fabs(r - rd) <= bound, [&] { return "row dot " + ctx(); });
        std::vector<double> row(n);
        matPackedRowExpand(row.data(), A.data() + rs(i), i, n);
        for (int32_t j = 0; j < n; ++j)
            t.check(row[j] == a(i, j), [&] { return "row expand " + ctx(); });
        // The reference visits the full square, so an off-diagonal pair counts twice, as the trace
        // of a product of two symmetric matrices requires. For n = 2 it is a00 b00 + 2 a10 b10 +
        // a11 b11.
        long double tr = 0;
        for (int32_t p = 0; p < n; ++p)
            for (int32_t q2 = 0; q2 < n; ++q2)
                tr +=
                    static_cast<long double>(a(p, q2)) * (p >= q2 ? B[rs(p) + q2] : B[rs(q2) + p]);
        const double trace =
            t.call([&] { return matPackedTraceProduct(A.data(), B.data(), n); }, ctx);
        t.check(std::fabs(trace - tr) <= bound, [&] { return "trace product " + ctx(); });
        // Rank-1 update: a missing value in x or alpha refuses and leaves A alone; else A grows
        // by alpha x x'.
        std::vector<double> U = A, xm = x;
        // The missing value goes into the copy xm, so x keeps its numbers; the reference below may
        // use x because that branch runs only when xm equals it.
        const bool missing = g.chance(0.3);
        if (missing) xm[g.integer(0, n - 1)] = qvMissing();
        const double alpha = g.chance(0.1) ? qvMissing() : g.uniform(-1, 1) * scale;
        const int32_t st =
            t.call([&] { return matPackedRank1Update(xm.data(), n, alpha, U.data()); }, ctx);
        if (missing || qvIsMissing(alpha)) {
            // The bytes are compared over the whole triangle, so an update that wrote some rows
            // before it met the missing value fails as well.
            t.check(st == 0 && std::memcmp(U.data(), A.data(), A.size() * sizeof(double)) == 0,
                    [&] { return "rank-1 with a missing value " + ctx(); });
        } else {
            for (int32_t p = 0; p < n; ++p)
                for (int32_t q2 = 0; q2 <= p; ++q2) {
                    // With |x| at most 1, |alpha| bounds the size of the added term, which is why
                    // the tolerance below needs no factor from x.
                    const long double want =
                        A[rs(p) + q2] + static_cast<long double>(alpha) * x[p] * x[q2];
                    t.check(std::fabs(U[rs(p) + q2] - want) <=
                                4 * kEps * (std::fabs(A[rs(p) + q2]) + std::fabs(alpha)),
                            [&] { return "rank-1 update " + ctx(); });
                }
        }
    }
}

// The sweep needs the engine's host for its pool.
class RobustSweep : public ::testing::Test {
protected:
    QVHost *host = nullptr;
    void SetUp() override {
        host = qvHostCreate();
        ASSERT_NE(host, nullptr);
        qvextent(host);
    }
    void TearDown() override {
        // The live total is checked before the host is destroyed. A test in this class must
        // therefore destroy every sweep it created, also on paths that leave a case early.
        EXPECT_EQ(qvHostLiveTotal(host), 0);
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
};

// SPD matrix B B'/n + I times scale, packed.
std::vector<double> spdPacked(Gen &g, int32_t n, double scale) {
    std::vector<double> b(static_cast<size_t>(n) * n);
    for (double &v : b) v = g.uniform(-1, 1);
    std::vector<double> p(rs(n));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double s = 0;
            for (int32_t k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k];
            p[rs(i) + j] = (s / n + (i == j ? 1.0 : 0.0)) * scale;
        }
    return p;
}

TEST_F(RobustSweep, PivotSweptTwiceRestoresAndNaNIsRefused) {
    Tally t("sweep");
    Gen g(104);
    const std::vector<double> tolerances = {0.0,         -1.0,     1e-9,    1e-3, std::nan(""),
                                            qvMissing(), INFINITY, DBL_MIN, 0.5};
    for (int64_t c = 0; c < cases(300); ++c) {
        const int32_t n = static_cast<int32_t>(g.integer(1, 30));
        const double scale = std::exp2(g.uniform(-400.0, 400.0));
        std::vector<double> m = spdPacked(g, n, scale);
        const bool hostile = g.chance(0.3);
        // The value -1 means that no diagonal element was spoiled; it never equals a pivot index,
        // so the test against k below needs no separate flag.
        int32_t bad = -1;
        if (hostile) {
            bad = static_cast<int32_t>(g.integer(0, n - 1));
            m[rs(bad) + bad] = g.chance(0.5) ? std::nan("") : qvMissing();
        }
        // The copy is taken after the NaN is placed, so that element is NaN in the copy too and
        // the comparison can skip it.
        const std::vector<double> before = m;
        const double tol = g.pick(tolerances);
        QVADDSweepRequest r{};
        r.n = n;
        r.threads = 1;
        r.matrix = m.data();
        r.tolerance = tol;
        auto ctx = [&] {
            return "n " + std::to_string(n) + " scale " + describe(scale) + " tol " +
                   describe(tol) + " bad " + std::to_string(bad);
        };
        QVADDSweep *s = t.call([&] { return matSweepCreate(&r, nullptr); }, ctx);
        if (!t.check(s != nullptr, [&] { return "create failed: " + ctx(); })) continue;
        const double used = s->state->request.tolerance;
        // A NaN also fails this comparison, so a request of 0, -1 or NaN must come out of the
        // creation replaced by a positive tolerance.
        t.check(used > 0.0, [&] { return "tolerance kept " + describe(used) + ": " + ctx(); });
        // Each pivot swept and swept back restores the matrix.
        for (int32_t k = 0; k < n; ++k) {
            // A pivot is swept and swept back before the next one is tried, so each starts from
            // the original matrix up to rounding. The flag is the character '1' while a pivot is
            // swept and '0' otherwise, not the numbers 1 and 0.
            t.call([&] { return matSweepPivot(s, k); }, ctx);
            const bool accepted = s->state->flags[k] == '1';
            if (k == bad) {
                t.check(!accepted, [&] { return "NaN pivot accepted: " + ctx(); });
                continue;
            }
            if (!accepted) continue;
            t.call([&] { return matSweepPivot(s, k); }, ctx);
            t.check(s->state->flags[k] == '0', [&] { return "sweep back refused: " + ctx(); });
            for (int64_t p = 0; p < rs(n); ++p) {
                if (std::isnan(before[p])) continue;
                // The tolerance is relative to the scale of the matrix and not to the element,
                // since a small off-diagonal element is restored by cancelling larger ones. For a
                // scale of 1024 it is about 1e-7.
                const bool near = std::fabs(m[p] - before[p]) <= 1e-10 * scale;
                if (!t.check(near || (std::isnan(m[p]) && bad >= 0),
                             [&] { return "not restored at " + std::to_string(p) + ": " + ctx(); }))
                    break;
            }
        }
        // With a NaN diagonal nothing beyond row and column bad may be trusted; without one
        // all pivots of an SPD matrix are accepted (the default tolerance and below).
        if (bad < 0 && (used <= 1e-3)) {
            // The sweeps above were undone, so this pass starts from the original matrix. Sweeping
            // pivots one after another leaves each remaining diagonal element at least about
            // scale, while the original ones are at most 2 scale, so no pivot comes near a
            // tolerance of 1e-3. Larger tolerances are left out because they may rightly refuse.
            for (int32_t k = 0; k < n; ++k) t.call([&] { return matSweepPivot(s, k); }, ctx);
            for (int32_t k = 0; k < n; ++k)
                t.check(s->state->flags[k] == '1', [&] { return "SPD pivot refused: " + ctx(); });
            t.check(allFinite(m), [&] { return "inverse not finite: " + ctx(); });
        }
        t.check(matSweepPivot(s, n) != 0 && matSweepPivot(s, -1) != 0,
                [&] { return "pivot out of range accepted: " + ctx(); });
        t.call([&] { matSweepReset(s); }, ctx);
        t.call([&] { matSweepDestroy(s); }, ctx);
    }
    // Creation may refuse any of these sizes by returning null. Of them just 0 may give a sweep,
    // and that one has no pivot to accept.
    for (int32_t n : badSizes()) {
        double dummy[1] = {1.0};
        QVADDSweepRequest r{};
        r.n = n;
        r.matrix = dummy;
        QVADDSweep *s = matSweepCreate(&r, nullptr);
        if (s != nullptr) {
            t.check(n == 0, [&] { return "created with n " + std::to_string(n); });
            t.check(matSweepPivot(s, 0) != 0, [&] { return std::string("pivot 0 of n 0"); });
            matSweepDestroy(s);
        }
    }
}

// max |A z - w z| (relative to max |a|) and max |Z'Z - I|, computed on A scaled by a power of
// two so that the check cannot overflow.
void pairErrors(const std::vector<double> &a, int32_t n, const std::vector<double> &w,
                const std::vector<double> &z, int32_t k, double &res, double &orth) {
    double big = 0;
    for (double v : a) big = std::max(big, std::fabs(v));
    int32_t e = 0;
    // frexp writes the largest magnitude as f * 2^e with f in [0.5, 1): 6 is 0.75 * 2^3, so e = 3.
    // Dividing by 2^e is exact in scale and brings the largest element to that range; a zero
    // matrix takes 1.0 instead.
    std::frexp(big > 0 ? big : 1.0, &e);
    res = orth = 0;
    for (int32_t j = 0; j < k; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            // Eigenvector j occupies n consecutive elements from z[j * n]. The sum starts at -w z
            // and then gathers A z in long double, so the cancellation between the two does not
            // add errors of its own size to the residual.
            long double s = -std::ldexp(static_cast<long double>(w[j]), -e) * z[j * n + i];
            for (int32_t c = 0; c < n; ++c) {
                const double aic = i >= c ? a[rs(i) + c] : a[rs(c) + i];
                s += std::ldexp(static_cast<long double>(aic), -e) * z[j * n + c];
            }
            // std::max keeps its first argument when the second is NaN, so a NaN residual would
            // vanish here. The caller has to establish that w and z are finite before it calls.
            res = std::max(res, static_cast<double>(std::fabs(s)));
        }
        // Z'Z is symmetric, so l stops at j; the case l == j measures how far the vector is from
        // unit length.
        for (int32_t l = 0; l <= j; ++l) {
            long double d = 0;
            for (int32_t i = 0; i < n; ++i)
                d += static_cast<long double>(z[j * n + i]) * z[l * n + i];
            orth = std::max(orth, static_cast<double>(std::fabs(d - (l == j ? 1 : 0))));
        }
    }
}

TEST(RobustPacked, Zeigen2PairsMeetTheBoundsOrFail) {
    Tally t("zeigen2", 2.0);
    Gen g(105);
    for (int64_t c = 0; c < cases(1200); ++c) {
        const int32_t n = static_cast<int32_t>(g.integer(1, 24));
        // With k = 0 the call asks for eigenvalues alone, and the checks of the vectors are passed
        // over further down.
        const int32_t k = static_cast<int32_t>(g.integer(0, n));
        // Entries of one scale, some rows of another, a few specials; sometimes diagonal-heavy.
        const double scale = std::exp2(g.uniform(-1070.0, 1022.0));
        const double other = std::exp2(g.uniform(-1070.0, 1022.0));
        std::vector<double> a(rs(n));
        for (int32_t i = 0; i < n; ++i) {
            const double s = g.chance(0.2) ? other : scale;
            for (int32_t j = 0; j <= i; ++j) {
                a[rs(i) + j] = g.uniform(-1, 1) * s;
                if (j < i && g.chance(0.3)) a[rs(i) + j] *= std::exp2(-g.uniform(0, 600));
            }
        }
        const bool special = g.chance(0.1);
        if (special) a[g.integer(0, rs(n) - 1)] = g.special();
        // Taken from the finished matrix and not from the flag, since a special value may well be
        // finite, and then the bounds apply as usual.
        bool finiteIn = allFinite(a);
        const bool forceQL = g.chance(0.1);
        // The solver works on the copy a2, so a still holds the input for the residual and for the
        // message. z has room for at least one vector even at k = 0, and the workspace is 9 n
        // doubles.
        std::vector<double> w(n), z(static_cast<size_t>(n) * std::max(k, 1)), work(9 * n), a2 = a;
        int32_t r = 0;
        // r is captured by reference, so a message built after the call shows the returned status
        // and not the initial 0.
        auto ctx = [&] {
            std::string s = "n " + std::to_string(n) + " k " + std::to_string(k) + " result " +
                            std::to_string(r) + " a [";
            for (double v : a) s += describe(v) + " ";
            return s + "]";
        };
        matZeigen2ForceQLFailure(forceQL);
        r = t.call([&] { return zeigen2(n, a2.data(), w.data(), k, z.data(), work.data()); }, ctx);
        // Cleared directly after the call, before any of the early exits below, so that the
        // setting cannot carry over into the next case.
        matZeigen2ForceQLFailure(false);
        if (!finiteIn) {
            t.check(r == 99,
                    [&] { return "non-finite input gave " + std::to_string(r) + ": " + ctx(); });
            continue;
        }
        // A positive status means failure with nothing to check; of these, 99 is reserved for
        // refused input, so finite input must not produce it. Zero and negative statuses deliver
        // results.
        if (r > 0) {
            t.check(r == 95 || r == 96 || r == 97,
                    [&] { return "failed with " + std::to_string(r) + ": " + ctx(); });
            continue;
        }
        if (!t.check(allFinite(w), [&] { return "success with non-finite w: " + ctx(); })) continue;
        for (int32_t i = 1; i < n; ++i)
            t.check(w[i - 1] >= w[i], [&] { return "not descending: " + ctx(); });
        if (k == 0) continue;
        if (!t.check(allFinite(z.data(), static_cast<size_t>(n) * k),
                     [&] { return "success with non-finite z: " + ctx(); }))
            continue;
        // -10, -20, -30 (and with -1 added) flag vectors of weak convergence: delivered, but not
        // held to the bounds.
        if (r != 0 && r != -1) continue;
        double res = 0, orth = 0;
        pairErrors(a, n, w, z, k, res, orth);
        double big = 0;
        // Used for the extra allowance at tiny scales: with big = 2^-1040 and n = 24 it is 64 * 24
        // * 2^-34, about 9e-8, while from 2^-1000 upwards it is 0.
        for (double v : a) big = std::max(big, std::fabs(v));
        // Subnormal scales hold only their own bits.
        const double floor = big < 0x1p-1000 ? 64.0 * n * DBL_TRUE_MIN / big : 0.0;
        // Inverse iteration on strongly graded matrices (a few rows far above the rest, whose
        // eigenvalues cluster at 0 relative to the largest) reaches about 250 n eps in the
        // residual and 300 n eps in orthogonality; a mispaired vector is of order 1.
        t.check(res <= 500.0 * n * kEps + floor,
                [&] { return "residual " + describe(res) + ": " + ctx(); });
        // For n = 24 this bound is about 5e-12, still far below the order of 1 that a repeated or
        // wrongly paired vector would give.
        t.check(orth <= 1000.0 * n * kEps + floor,
                [&] { return "orthogonality " + describe(orth) + ": " + ctx(); });
    }
}

// The tridiagonal steps on hostile tridiagonals: they end, and the QL step and bisection
// agree with each other on finite input.
TEST(RobustPacked, TridiagonalStepsEndAndAgree) {
    Tally t("tridiagonal steps");
    Gen g(106);
    for (int64_t c = 0; c < cases(1500); ++c) {
        const int32_t n = static_cast<int32_t>(g.integer(1, 30));
        const double scale = std::exp2(g.uniform(-450.0, 450.0));
        // Three parts of n elements: the diagonal, the off-diagonal and its squares. The last two
        // start at index 1, so for n = 4 the parts in use are 0 to 3, 5 to 7 and 9 to 11, and
        // elements 4 and 8 stay 0.
        std::vector<double> tri(3 * static_cast<size_t>(n), 0.0);
        for (int32_t i = 0; i < n; ++i) tri[i] = g.uniform(-1, 1) * scale;
        for (int32_t i = 1; i < n; ++i) tri[n + i] = g.chance(0.1) ? 0.0 : g.uniform(-1, 1) * scale;
        if (g.chance(0.1)) {
            const int64_t at = g.integer(0, 2 * n - 1);
            // Element n belongs to no row pair, so a special value is not put there.
            if (at != n) tri[at] = g.special();
        }
        // The squares are formed after the special value is placed, so the third part always
        // matches the second.
        for (int32_t i = 1; i < n; ++i) tri[2 * n + i] = tri[n + i] * tri[n + i];
        // zeigen2 hands these steps entries of at most 2^450 in magnitude.
        bool finiteIn = true;
        // Off-diagonals of up to 2^450 have squares of up to 2^900, hence the limit. A NaN fails
        // the comparison and so counts as not finite.
        for (double v : tri) finiteIn = finiteIn && std::fabs(v) <= 0x1p900;
        // Each step gets its own copy, so whatever the first writes into its input cannot reach
        // the second. The workspace rv is shared, so neither step may rely on what it holds at
        // entry.
        std::vector<double> t1 = tri, t2 = tri, w1(n), w2(n), rv(5 * n);
        std::vector<int32_t> ind1(n), ind2(n);
        auto ctx = [&] {
            std::string s = "n " + std::to_string(n) + " tri [";
            for (double v : tri) s += describe(v) + " ";
            return s + "]";
        };
        const int32_t q = t.call(
            [&] { return matSymTriQL(n, t1.data(), w1.data(), ind1.data(), rv.data()); }, ctx);
        const int32_t b = t.call(
            [&] {
                return matSymTriBisect(n, n, 0.0, t2.data(), w2.data(), ind2.data(), rv.data());
            },
            ctx);
        // Both steps have already run on the hostile input, which shows that they end. Values are
        // compared only if QL reports 0 and bisection reports all n eigenvalues found.
        if (!finiteIn || q != 0 || b != n) continue;
        double norm = 0;
        for (double v : tri) norm = std::max(norm, std::fabs(v));
        // The comparison goes index by index, so both steps must deliver their eigenvalues in the
        // same order.
        for (int32_t i = 0; i < n; ++i)
            t.check(std::fabs(w1[i] - w2[i]) <= 30.0 * n * kEps * norm, [&] {
                return "QL and bisection differ at " + std::to_string(i) + ": " + ctx();
            });
    }
}

} // namespace

} // namespace test_packed
