// Dense symmetric eigen driver and tridiagonal divide and conquer, ours against LAPACK dsyevd,
// dstedc and dsyev on the same data. Each iteration restores the input by a copy, in both
// variants alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qvmat_dense.h"

extern "C" {
// Times symmetric eigenvalue solvers with eigenvectors against the LAPACK routines declared here.
// All inputs derive from one thin-plate matrix per order n, built from a fixed seed so that each
// variant solves the same problem. One group solves the full matrix; the other first reduces it to
// tridiagonal form, outside the timing, and times only the tridiagonal solve. Workspaces are
// allocated before the loops, and each pass copies the input back because the solvers overwrite
// it.
void dsyevd_(const char *jobz, const char *uplo, const int32_t *n, double *a, const int32_t *lda,
             double *w, double *work, const int32_t *lwork, int32_t *iwork, const int32_t *liwork,
             int32_t *info, size_t, size_t);
void dsyev_(const char *jobz, const char *uplo, const int32_t *n, double *a, const int32_t *lda,
            double *w, double *work, const int32_t *lwork, int32_t *info, size_t, size_t);
void dstedc_(const char *compz, const int32_t *n, double *d, double *e, double *z,
             const int32_t *ldz, double *work, const int32_t *lwork, int32_t *iwork,
             const int32_t *liwork, int32_t *info, size_t);
}

namespace {

// Thin-plate spline radial matrix of n random points in the unit square: eta(r) = r^2 log r.
std::vector<double> thinPlate(int32_t n) {
    std::vector<double> x(n), y(n);
    uint64_t s = 12345;
    auto u = [&]() {
        // Same generator for every n, so the points of a smaller matrix are the first points of a
        // larger one.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(s >> 11) * 0x1.0p-53;
    };
    for (int32_t i = 0; i < n; ++i) {
        x[i] = u();
        y[i] = u();
    }
    std::vector<double> E(static_cast<size_t>(n) * n, 0.0);
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i) {
            const double dx = x[i] - x[j], dy = y[i] - y[j];
            const double r2 = dx * dx + dy * dy;
            // Uses r^2 log r = 0.5 r2 log(r2), which saves a square root: r2 = 0.25 gives 0.125 *
            // log(0.25), about -0.173. The diagonal has r2 = 0, where the logarithm is infinite,
            // so the limit 0 is stored instead.
            E[static_cast<size_t>(j) * n + i] = r2 > 0 ? 0.5 * r2 * std::log(r2) : 0.0;
        }
    return E;
}

// Workspace in doubles for matSymEigen with vectors: 2n + n^2 plus the larger of two needs. The
// blocked term wins for small orders: at n = 100 it is 64 * 164 = 10496 against 10400, for a total
// of 20696; at n = 300 the n^2 + 4n term is larger.
size_t workV(int32_t n) {
    const int32_t nb = n - 1 < 512 ? 64 : 96;
    return 2 * static_cast<size_t>(n) + static_cast<size_t>(n) * n +
           std::max<size_t>(static_cast<size_t>(n) * n + 4 * n, static_cast<size_t>(nb) * (n + nb));
}

void BM_SymEigenV_Ours(benchmark::State &st) {
    const int32_t n = static_cast<int32_t>(st.range(0));
    const std::vector<double> A0 = thinPlate(n);
    std::vector<double> A(A0.size()), w(n), work(workV(n));
    std::vector<int32_t> iwork(5 * n + 3);
    for (auto _ : st) {
        std::memcpy(A.data(), A0.data(), sizeof(double) * A.size());
        if (matSymEigen('V', n, A.data(), n, w.data(), work.data(), iwork.data()) != 0)
            st.SkipWithError("failed");
        benchmark::DoNotOptimize(A.data());
    }
}

void BM_SymEigenV_Dsyevd(benchmark::State &st) {
    int32_t n = static_cast<int32_t>(st.range(0));
    const std::vector<double> A0 = thinPlate(n);
    std::vector<double> A(A0), w(n);
    int32_t info = 0, lwork = -1, liwork = -1, iq;
    double q;
    // Both lengths are -1, so this call only reports the workspace sizes, the real one in q and
    // the integer one in iq.
    dsyevd_("V", "L", &n, A.data(), &n, w.data(), &q, &lwork, &iq, &liwork, &info, 1, 1);
    lwork = static_cast<int32_t>(q);
    liwork = iq;
    std::vector<double> work(lwork);
    std::vector<int32_t> iwork(liwork);
    for (auto _ : st) {
        std::memcpy(A.data(), A0.data(), sizeof(double) * A.size());
        dsyevd_("V", "L", &n, A.data(), &n, w.data(), work.data(), &lwork, iwork.data(), &liwork,
                &info, 1, 1);
        benchmark::DoNotOptimize(A.data());
    }
}

// Registered only for the small orders at the end, as the counterpart of matSymEigen there. Unlike
// dsyevd it needs no integer workspace.
void BM_SymEigenV_Dsyev(benchmark::State &st) {
    int32_t n = static_cast<int32_t>(st.range(0));
    const std::vector<double> A0 = thinPlate(n);
    std::vector<double> A(A0), w(n);
    int32_t info = 0, lwork = -1;
    double q;
    dsyev_("V", "L", &n, A.data(), &n, w.data(), &q, &lwork, &info, 1, 1);
    lwork = static_cast<int32_t>(q);
    std::vector<double> work(lwork);
    for (auto _ : st) {
        std::memcpy(A.data(), A0.data(), sizeof(double) * A.size());
        dsyev_("V", "L", &n, A.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
        benchmark::DoNotOptimize(A.data());
    }
}

// The tridiagonal matrix of the thin-plate matrix (one-stage reduction), solved with vectors.
struct TriSetup {
    // n is declared first because the constructor sizes the vectors in member order. d takes the
    // diagonal and e the off-diagonal, which has n - 1 elements although e has room for n.
    int32_t n;
    std::vector<double> d, e;
    explicit TriSetup(int32_t n_) : n(n_), d(n_), e(n_) {
        // The reflectors left in A and tau are dropped here, so the benchmarks find eigenvectors
        // of the tridiagonal matrix, not of the thin-plate matrix.
        std::vector<double> A = thinPlate(n), tau(n), W(static_cast<size_t>(n) * 96);
        matSymTridiagonalize(n, A.data(), n, d.data(), e.data(), tau.data(), W.data());
    }
};

void BM_SymEigenTri_Ours(benchmark::State &st) {
    TriSetup s(static_cast<int32_t>(st.range(0)));
    const int32_t n = s.n;
    std::vector<double> d(n), e(n), Z(static_cast<size_t>(n) * n),
        work(static_cast<size_t>(n) * n + 4 * n);
    std::vector<int32_t> iwork(5 * n + 3);
    for (auto _ : st) {
        // d and e are both input and workspace of the solve, so each pass starts from the saved
        // pair; Z receives the vectors and needs no reset.
        d = s.d;
        e = s.e;
        if (matSymEigenTri(n, d.data(), e.data(), Z.data(), work.data(), iwork.data()) != 0)
            st.SkipWithError("failed");
        benchmark::DoNotOptimize(Z.data());
    }
}

void BM_SymEigenTri_Dstedc(benchmark::State &st) {
    TriSetup s(static_cast<int32_t>(st.range(0)));
    int32_t n = s.n;
    std::vector<double> d(n), e(n), Z(static_cast<size_t>(n) * n);
    // The minimum sizes LAPACK documents for compz "I", so no query is needed. The int32_t
    // arithmetic holds for the orders used: n = 2000 gives 4008001.
    int32_t lwork = 1 + 4 * n + n * n, liwork = 3 + 5 * n, info = 0;
    std::vector<double> work(lwork);
    std::vector<int32_t> iwork(liwork);
    for (auto _ : st) {
        d = s.d;
        e = s.e;
        // "I" asks for the eigenvectors of the tridiagonal matrix itself, so Z need not be set
        // beforehand; "V" would expect the reduction's orthogonal matrix in it.
        dstedc_("I", &n, d.data(), e.data(), Z.data(), &n, work.data(), &lwork, iwork.data(),
                &liwork, &info, 1);
        benchmark::DoNotOptimize(Z.data());
    }
}

} // namespace

// The orders lie on both sides of the switch in workV: 100 and 300 use a block of 64, 1000 and
// 2000 one of 96.
BENCHMARK(BM_SymEigenV_Ours)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SymEigenV_Dsyevd)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SymEigenTri_Ours)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SymEigenTri_Dstedc)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
// Small matrices, as the fitting code meets them.
BENCHMARK(BM_SymEigenV_Ours)
    ->Name("BM_SmallEigenV_Ours")
    ->Arg(2)
    ->Arg(10)
    ->Arg(25)
    ->Unit(benchmark::kMicrosecond);
// The orders and time unit must match those of BM_SmallEigenV_Ours for the two to be read side by
// side.
BENCHMARK(BM_SymEigenV_Dsyev)
    ->Name("BM_SmallEigenV_Dsyev")
    ->Arg(2)
    ->Arg(10)
    ->Arg(25)
    ->Unit(benchmark::kMicrosecond);
