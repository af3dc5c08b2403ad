// The trace functions against dense products on random symmetric positive definite
// matrices.
#include <cstring>
#include <random>
#include <string>

#include "dense_blas.h"

#include "../common/ref_table.h"
#include "inner_fixture.h"

extern "C" char *openblas_get_corename(void);

namespace test_traces {

using namespace innertest;
using qvtest::near;

namespace {

std::vector<double> randomSpd(int n, std::mt19937 &g) {
    std::normal_distribution<double> z;
    std::vector<double> a(static_cast<size_t>(n) * n), s(static_cast<size_t>(n) * n, 0.0);
    for (double &v : a) v = z(g);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n; ++k) s[i * n + j] += a[i * n + k] * a[j * n + k];
            if (i == j) s[i * n + j] += 0.5;
        }
    return s;
}
std::vector<double> pack(const std::vector<double> &a, int n) {
    std::vector<double> p;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) p.push_back(a[i * n + j]);
    return p;
}
// The m x m matrix placed at rows/columns o of an n x n zero matrix.
std::vector<double> place(const std::vector<double> &s, int m, int o, int n) {
    std::vector<double> a(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) a[(o + i) * n + o + j] = s[i * m + j];
    return a;
}
std::vector<double> mul(const std::vector<double> &a, const std::vector<double> &b, int n) {
    std::vector<double> c(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j) c[i * n + j] += a[i * n + k] * b[k * n + j];
    return c;
}
double trace(const std::vector<double> &a, int n) {
    double t = 0;
    for (int i = 0; i < n; ++i) t += a[i * n + i];
    return t;
}

struct Case {
    int n, oa, ma, ob, mb;
};
// Same block, different blocks, overlapping offsets, n = 1, m = 0.
const Case kCases[] = {{9, 2, 4, 2, 4}, {9, 1, 3, 5, 4}, {10, 2, 5, 4, 3},  {7, 0, 7, 0, 7},
                       {1, 0, 1, 0, 1}, {6, 2, 0, 1, 3}, {12, 11, 1, 0, 12}};

// One case's random matrices, their packed forms and the two traces from dense products.
struct Problem {
    std::vector<double> P, B, Sa, Sb, pP, pB, pSa, pSb, SaF, SbF;
    double qWant = 0, dWant = 0;
};
Problem problem(const Case &c, std::mt19937 &g) {
    const int n = c.n;
    Problem p;
    p.P = randomSpd(n, g);
    p.B = randomSpd(n, g);
    if (c.ma) p.Sa = randomSpd(c.ma, g);
    if (c.mb) p.Sb = randomSpd(c.mb, g);
    p.pP = pack(p.P, n);
    p.pB = pack(p.B, n);
    p.pSa = pack(p.Sa, c.ma);
    p.pSb = pack(p.Sb, c.mb);
    p.SaF = place(p.Sa, c.ma, c.oa, n);
    p.SbF = place(p.Sb, c.mb, c.ob, n);
    const auto &P = p.P, &B = p.B, &SaF = p.SaF, &SbF = p.SbF;
    p.qWant = trace(mul(B, mul(P, mul(SaF, P, n), n), n), n);
    const auto PSaP = mul(P, mul(SaF, P, n), n), PSbP = mul(P, mul(SbF, P, n), n);
    p.dWant = trace(mul(B, mul(PSaP, mul(SbF, P, n), n), n), n) +
              trace(mul(B, mul(PSbP, mul(SaF, P, n), n), n), n);
    return p;
}

} // namespace

TEST(Traces, AgainstDenseProducts) {
    std::mt19937 g(99);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.n * 10000 + c.oa * 1000 + c.ma * 100 + c.ob * 10 + c.mb);
        const int n = c.n;
        const Problem p = problem(c, g);
        const auto &P = p.P, &SaF = p.SaF, &pP = p.pP, &pB = p.pB, &pSa = p.pSa, &pSb = p.pSb;
        std::vector<double> scratch(n * (n + 1) / 2 + 2 * n + c.ma + c.mb, -3.0);
        const double q =
            qvaddTraceQuadForm(pP.data(), pSa.data(), pB.data(), n, c.oa, c.ma, scratch.data());
        EXPECT_TRUE(near(q, p.qWant, 1e-12, 1e-12)) << q << " " << p.qWant;
        const double d = qvaddTraceDerivatives(pB.data(), pP.data(), pSa.data(), pSb.data(), n,
                                               c.oa, c.ma, c.ob, c.mb, scratch.data());
        EXPECT_TRUE(near(d, p.dWant, 1e-12, 1e-12)) << d << " " << p.dWant;
        // With the products of P and Sa's columns kept by the first and read by the second:
        // the same bits, and the columns are those of P Sa placed at oa.
        std::vector<double> cols(static_cast<size_t>(n) * (c.ma ? c.ma : 1), -7.0);
        EXPECT_EQ(qvaddTraceQuadForm(pP.data(), pSa.data(), pB.data(), n, c.oa, c.ma,
                                     scratch.data(), cols.data()),
                  q);
        const auto PSa = mul(P, SaF, n);
        for (int a = 0; a < c.ma; ++a)
            for (int i = 0; i < n; ++i)
                EXPECT_TRUE(near(cols[a * n + i], PSa[i * n + c.oa + a], 1e-13, 1e-13));
        EXPECT_EQ(qvaddTraceDerivatives(pB.data(), pP.data(), pSa.data(), pSb.data(), n, c.oa, c.ma,
                                        c.ob, c.mb, scratch.data(), cols.data()),
                  d);
    }
    // n = 0: nothing to trace.
    double s = 0;
    EXPECT_EQ(qvaddTraceQuadForm(nullptr, nullptr, nullptr, 0, 0, 0, &s), 0.0);
    EXPECT_EQ(qvaddTraceDerivatives(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, &s), 0.0);
}

// The forms through G = P B P against the same dense products, on the same cases.
TEST(Traces, ThroughTheGramMatrixAgainstDenseProducts) {
    std::mt19937 g(17);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.n * 10000 + c.oa * 1000 + c.ma * 100 + c.ob * 10 + c.mb);
        const int n = c.n;
        const Problem p = problem(c, g);
        std::vector<double> G(static_cast<size_t>(n) * n, -5.0), scratch(2 * n * n, -3.0);
        qvaddTraceGram(p.pP.data(), p.pB.data(), n, G.data(), scratch.data());
        const auto Gwant = mul(p.P, mul(p.B, p.P, n), n);
        for (int i = 0; i < n * n; ++i) EXPECT_TRUE(near(G[i], Gwant[i], 1e-12, 1e-12)) << i;
        const double q = qvaddTraceQuadFormGram(G.data(), n, p.pSa.data(), c.oa, c.ma);
        EXPECT_TRUE(near(q, p.qWant, 1e-12, 1e-12)) << q << " " << p.qWant;
        const double d = qvaddTraceDerivativesGram(G.data(), p.pP.data(), n, p.pSa.data(), c.oa,
                                                   c.ma, p.pSb.data(), c.ob, c.mb, scratch.data());
        EXPECT_TRUE(near(d, p.dWant, 1e-12, 1e-12)) << d << " " << p.dWant;
    }
}

// The lock-free packed product against the library's dspmv: bit for bit where the library
// runs its Haswell or Zen kernels (the ones whose order it follows), else within rounding;
// the portable form gives the AVX2 form's bits. Sizes about the 16-element blocks, signs of
// alpha, zeros in x, entries over 26 decades.
TEST(SpmvLocal, TheLibrarysBitsWithoutItsLock) {
    const std::string core = openblas_get_corename();
    const bool same = core == "Haswell" || core == "Zen";
    std::mt19937_64 g(5);
    std::normal_distribution<double> z;
    std::uniform_real_distribution<double> e(-30.0, 30.0);
    int64_t checked = 0;
    for (int n : {1, 2, 3, 15, 16, 17, 31, 32, 33, 37, 48, 63, 64, 65, 100}) {
        for (double alpha : {1.0, -1.0, 0.37, -2.5e-3}) {
            for (int rep = 0; rep < 20; ++rep) {
                std::vector<double> a(static_cast<size_t>(n) * (n + 1) / 2), x(n);
                for (double &v : a) v = z(g) * std::exp(e(g));
                for (double &v : x) v = (g() & 7u) == 0 ? 0.0 : z(g) * std::exp(e(g));
                std::vector<double> want(n, 9.0), wide(n, -1.0), portable(n, -2.0);
                qvdense::spmv(n, alpha, a.data(), x.data(), 1, 0.0, want.data(), 1);
                qvaddSpmvLocal(n, alpha, a.data(), x.data(), wide.data());
                qvaddSpmvLocal(n, alpha, a.data(), x.data(), portable.data(), true);
                for (int i = 0; i < n; ++i) {
                    ++checked;
                    ASSERT_EQ(std::memcmp(&wide[i], &portable[i], 8), 0) << n << " " << i;
                    if (same)
                        ASSERT_EQ(std::memcmp(&wide[i], &want[i], 8), 0) << n << " " << i;
                    else
                        ASSERT_TRUE(near(wide[i], want[i], 1e-10, 1e-300)) << n << " " << i;
                }
            }
        }
    }
    EXPECT_EQ(checked, 42160);
    // Order 0: nothing written.
    double y = 4.0;
    qvaddSpmvLocal(0, 1.0, nullptr, nullptr, &y);
    EXPECT_EQ(y, 4.0);
}

} // namespace test_traces
