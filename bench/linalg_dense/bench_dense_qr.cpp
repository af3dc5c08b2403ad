// Householder QR and the application of Q, ours against LAPACK dgeqrf / dormqr on the same data.
// Each iteration restores the input by a copy, in both variants alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qvmat_dense.h"

extern "C" {
// Times a Householder QR factorization and the application of its Q against the LAPACK routines
// declared here, on a tall and a square matrix. Inputs come from a seeded generator, so both
// variants see equal data, stored by columns with leading dimension m. Allocation, workspace
// queries and the factorization needed for applying Q happen before the timed loop; the loop holds
// the copy and the calls under test. The apply benchmarks share one setup, whose factor comes from
// matQRFactor in both variants.
void dgeqrf_(const int32_t *m, const int32_t *n, double *a, const int32_t *lda, double *tau,
             double *work, const int32_t *lwork, int32_t *info);
void dormqr_(const char *side, const char *trans, const int32_t *m, const int32_t *n,
             const int32_t *k, const double *a, const int32_t *lda, const double *tau, double *c,
             const int32_t *ldc, double *work, const int32_t *lwork, int32_t *info, size_t, size_t);
}

namespace {

// Entries are uniform in [-0.5, 0.5) and depend only on the sizes and the seed, which is what lets
// two benchmarks build the same matrix separately.
std::vector<double> randomMatrix(int32_t m, int32_t n, uint64_t seed) {
    std::vector<double> a(static_cast<size_t>(m) * n);
    uint64_t s = seed;
    for (double &x : a) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<double>(s >> 11) * 0x1.0p-53 - 0.5;
    }
    return a;
}

void BM_QRFactor_Ours(benchmark::State &st) {
    const int32_t m = static_cast<int32_t>(st.range(0)), n = static_cast<int32_t>(st.range(1));
    const std::vector<double> A0 = randomMatrix(m, n, 1);
    std::vector<double> A(A0.size()), tau(std::min(m, n));
    // The block width sets the workspace, nb * (nb + n) doubles: 2000 x 50 gives 32 * 82 = 2624,
    // and 1500 x 1500 gives 96 * 1596 = 153216.
    const int32_t nb = std::min(m, n) < 1400 ? 32 : 96;
    std::vector<double> work(static_cast<size_t>(nb) * (nb + n));
    for (auto _ : st) {
        // The factorization overwrites A, so without this copy later passes would factor the
        // previous result.
        std::memcpy(A.data(), A0.data(), sizeof(double) * A.size());
        matQRFactor(m, n, A.data(), m, tau.data(), work.data());
        benchmark::DoNotOptimize(A.data());
    }
}

void BM_QRFactor_Lapack(benchmark::State &st) {
    const int32_t m = static_cast<int32_t>(st.range(0)), n = static_cast<int32_t>(st.range(1));
    const std::vector<double> A0 = randomMatrix(m, n, 1);
    std::vector<double> A(A0.size()), tau(std::min(m, n));
    int32_t info = 0, lwork = -1;
    double q;
    // With lwork = -1 LAPACK only reports the best workspace size, in q, and leaves the matrix
    // alone; work can be sized only after this call.
    dgeqrf_(&m, &n, A.data(), &m, tau.data(), &q, &lwork, &info);
    lwork = static_cast<int32_t>(q);
    std::vector<double> work(lwork);
    for (auto _ : st) {
        std::memcpy(A.data(), A0.data(), sizeof(double) * A.size());
        dgeqrf_(&m, &n, A.data(), &m, tau.data(), work.data(), &lwork, &info);
        benchmark::DoNotOptimize(A.data());
    }
}

// C (m x n) := Q' C and then Q C, k = n reflectors from the QR of an m x n matrix.
struct ApplySetup {
    // F and tau hold the reflectors that matQRFactor leaves. The LAPACK variant hands them to
    // dormqr, so they must follow the layout of dgeqrf. With k = n reflectors, m must be at least
    // n.
    int32_t m, n;
    std::vector<double> F, tau, C0;
    ApplySetup(int32_t m_, int32_t n_)
        : m(m_), n(n_), F(randomMatrix(m_, n_, 2)), tau(n_), C0(randomMatrix(m_, n_, 3)) {
        const int32_t nb = std::min(m, n) < 1400 ? 32 : 96;
        std::vector<double> work(static_cast<size_t>(nb) * (nb + n));
        matQRFactor(m, n, F.data(), m, tau.data(), work.data());
    }
};

void BM_QRApplyQ_Ours(benchmark::State &st) {
    ApplySetup s(static_cast<int32_t>(st.range(0)), static_cast<int32_t>(st.range(1)));
    std::vector<double> C(s.C0.size());
    // Sized for the wider block of 96 at either matrix size, so it is no smaller than the
    // factorization's workspace.
    std::vector<double> work(96 * (s.n + 96));
    for (auto _ : st) {
        std::memcpy(C.data(), s.C0.data(), sizeof(double) * C.size());
        matQRApplyQ('L', 'T', s.m, s.n, s.n, s.F.data(), s.m, s.tau.data(), C.data(), s.m,
                    work.data());
        // Works on the output of the call above: Q Q' C brings C back to its start values up to
        // rounding, and one pass times both directions.
        matQRApplyQ('L', 'N', s.m, s.n, s.n, s.F.data(), s.m, s.tau.data(), C.data(), s.m,
                    work.data());
        benchmark::DoNotOptimize(C.data());
    }
}

void BM_QRApplyQ_Lapack(benchmark::State &st) {
    ApplySetup s(static_cast<int32_t>(st.range(0)), static_cast<int32_t>(st.range(1)));
    std::vector<double> C(s.C0.size());
    int32_t info = 0, lwork = -1;
    double q;
    // Workspace query for the transposed case; the size it returns serves both calls in the loop.
    // The two trailing ones are the hidden Fortran lengths of the character arguments.
    dormqr_("L", "T", &s.m, &s.n, &s.n, s.F.data(), &s.m, s.tau.data(), C.data(), &s.m, &q, &lwork,
            &info, 1, 1);
    lwork = static_cast<int32_t>(q);
    std::vector<double> work(lwork);
    for (auto _ : st) {
        std::memcpy(C.data(), s.C0.data(), sizeof(double) * C.size());
        dormqr_("L", "T", &s.m, &s.n, &s.n, s.F.data(), &s.m, s.tau.data(), C.data(), &s.m,
                work.data(), &lwork, &info, 1, 1);
        dormqr_("L", "N", &s.m, &s.n, &s.n, s.F.data(), &s.m, s.tau.data(), C.data(), &s.m,
                work.data(), &lwork, &info, 1, 1);
        benchmark::DoNotOptimize(C.data());
    }
}

} // namespace

// The two shapes fall on either side of the 1400 switch: min(m, n) is 50 for the first, giving
// blocks of 32, and 1500 for the second, giving blocks of 96.
BENCHMARK(BM_QRFactor_Ours)->Args({2000, 50})->Args({1500, 1500})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QRFactor_Lapack)->Args({2000, 50})->Args({1500, 1500})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QRApplyQ_Ours)->Args({2000, 50})->Args({1500, 1500})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QRApplyQ_Lapack)->Args({2000, 50})->Args({1500, 1500})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
