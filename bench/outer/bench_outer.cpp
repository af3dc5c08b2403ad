// Cost of the outer criteria's derivatives at the sizes of the acceptance models (four terms
// of 9 penalized columns, K = 37, M = 4; the same plus a 2-D term of 29 columns, K = 66,
// M = 5), against one dense K x K x K matrix product (dgemm) in the same process: the
// criterion Hessian forms about 3 M(M+1)/2 + M such triple products E F E.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "qvadd_engine.h"
#include "qvadd_inner.h"
#include "qvadd_instance.h"
#include "qvadd_outer.h"
#include "qvmissing.h"

// The Fortran BLAS interface takes every argument by address, which is why the dimensions and the
// scalars alpha and beta need named variables at the call.
extern "C" void dgemm_(const char *ta, const char *tb, const int32_t *m, const int32_t *n,
                       const int32_t *k, const double *alpha, const double *a, const int32_t *lda,
                       const double *b, const int32_t *ldb, const double *beta, double *c,
                       const int32_t *ldc);

namespace {

// Owns all storage of one synthetic fit. The engine holds raw pointers into these vectors, so they
// must keep their size and outlive every criterion call.
struct State {
    QVADDEngine *e;
    std::vector<QVADDTerm> terms;
    std::vector<QVADDSplineBasis> bases;
    std::vector<std::vector<double>> pens;
    std::vector<double> rho, g, H, E, work, grad, hess, pg, pq;

    State(const std::vector<int32_t> &pen) {
        // The fixed seed gives the same matrices in every run, so timings stay comparable.
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        const int32_t T = static_cast<int32_t>(pen.size());
        // Starts at 1 for the single parametric column: 1 + 4 * 9 = 37, and with the 29-column
        // term 66.
        int32_t K = 1;
        for (int32_t m : pen) K += m;
        const int64_t Kp = static_cast<int64_t>(K) * (K + 1) / 2;
        // Zeroed memory leaves every field not set below at zero or null; the destructor pairs it
        // with free.
        e = static_cast<QVADDEngine *>(std::calloc(1, sizeof(QVADDEngine)));
        terms.assign(T, QVADDTerm{});
        bases.assign(T, QVADDSplineBasis{});
        pens.resize(T);
        for (int32_t t = 0; t < T; ++t) {
            const int32_t m = pen[t];
            pens[t].assign(static_cast<size_t>(m) * (m + 1) / 2, 0.0);
            // Diagonal entry i of a packed lower triangle sits at i(i+3)/2, so i = 2 lands at
            // index 5. The penalty is diagonal with entries 1 to m.
            for (int32_t i = 0; i < m; ++i) pens[t][i * (i + 3) / 2] = 1.0 + i;
            terms[t].basisDim = -1;
            terms[t].fixedLambda = qvMissing();
            terms[t].basis = &bases[t];
            bases[t].nKept = m;
            bases[t].nPenKept = m;
            bases[t].usedPenalty = pens[t].data();
        }
        auto spd = [&](std::vector<double> &A, double diag) {
            A.assign(Kp, 0.0);
            for (int32_t i = 0; i < K; ++i)
                for (int32_t j = 0; j <= i; ++j)
                    A[i * (i + 1) / 2 + j] = (i == j ? diag : 0.1 * u(rng));
        };
        // Off-diagonals are at most 0.1 in size, so for K = 37 a row's sum to at most 3.6, well
        // under the diagonal of 37. H is therefore positive definite.
        spd(H, double(K));
        spd(E, 1.0 / K);
        const int64_t M = T;
        work.resize(static_cast<size_t>(qvaddInnerWorkSize(K, K, M, true)));
        for (double &w : work) w = 0.01 * u(rng);
        rho.assign(M, 0.5);
        g.assign(K, 0.1);
        pg.assign(K, 0.2);
        pq = H;
        grad.assign(M, 0.0);
        // Packed triangle over the smoothing parameters: 10 entries for M = 4, 15 for M = 5.
        hess.assign(M * (M + 1) / 2, 0.0);
        // Pointers are taken only now that each vector has its final size; a later resize could
        // leave the engine with dangling ones.
        e->terms = terms.data();
        e->termCount = T;
        e->nParmActive = 1;
        e->nCoef = K;
        e->innerDim = static_cast<uint64_t>(K);
        e->nObs = 1e4;
        e->gamma = 1.0;
        e->ubreScale = 1.0;
        e->nSmooth = static_cast<int32_t>(M);
        e->rho = rho.data();
        e->gradOut = g.data();
        e->hessOut = H.data();
        e->penHess = E.data();
        e->pearsonGrad = pg.data();
        e->pearsonHess = pq.data();
        e->objValue = 100.0;
        e->pearsonValue = 90.0;
        e->work = work.data();
        e->workSize = work.size();
        e->critGradOut = grad.data();
        e->critHessOut = hess.data();
    }
    ~State() { std::free(e); }
};

std::vector<int32_t> sizes(int64_t arg) {
    if (arg == 0) return {9, 9, 9, 9};
    return {9, 9, 9, 9, 29};
}

void BM_OuterGcvHessian(benchmark::State &st) {
    State s(sizes(st.range(0)));
    const bool gauss = st.range(1) != 0;
    // The State is built once outside the timed loop, so its set-up is not measured and each call
    // reuses the same buffers.
    for (auto _ : st)
        benchmark::DoNotOptimize(qvaddOuterCriterionAtFit(s.e, QVADD_CRIT_GCV, 2, gauss));
    st.counters["K"] = static_cast<double>(s.e->innerDim);
}

void BM_OuterGcvGradient(benchmark::State &st) {
    State s(sizes(st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(qvaddOuterCriterionAtFit(s.e, QVADD_CRIT_GCV, 1, false));
    st.counters["K"] = static_cast<double>(s.e->innerDim);
}

// Reference: one dense K x K x K product.
void BM_DenseProduct(benchmark::State &st) {
    // Must agree with the K that State derives from sizes(), or the reference no longer matches
    // the criterion's matrices.
    const int32_t K = st.range(0) == 0 ? 37 : 66;
    std::vector<double> A(static_cast<size_t>(K) * K, 0.5), B(A), C(A);
    // With beta zero dgemm overwrites C, so no values build up across iterations.
    const double one = 1.0, zero = 0.0;
    for (auto _ : st) {
        dgemm_("N", "N", &K, &K, &K, &one, A.data(), &K, B.data(), &K, &zero, C.data(), &K);
        benchmark::DoNotOptimize(C.data());
    }
    st.counters["K"] = K;
}

} // namespace

// The first argument picks the model in sizes(), the second sets the gauss flag.
BENCHMARK(BM_OuterGcvHessian)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OuterGcvGradient)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DenseProduct)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
