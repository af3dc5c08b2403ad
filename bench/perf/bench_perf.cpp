// Wall time of a performance-iteration fit (GCV, Gaussian) of gamSim(1)-shaped data: four
// smooth terms of x0..x3 with k = 10 (nine centred cosine columns each, penalty diag(j^4)),
// an intercept, n = 1e4 and 1e5 rows on 2 workers. bench/perf/perf_time.R fits the same
// rows and design with mgcv's gam(..., optimizer = "perf") through paraPen; the ratio of
// the two wall times is the figure of merit.
//
// Reference in the same process: one working cross-product pass (task 21) over the same
// rows, so the fit reads as a number of passes. Counters: the share of the fit spent in
// data passes (timePasses) and in the criterion search, the loop iterations, and the time of
// an empty task round (no rows) as a share of the fit for the rounds the fit ran.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "qvadd_outer.h"
#include "qvadd_perf.h"
#include "qvmissing.h"
#include "qvrefhost.h"
#include "tests/common/settings.h"
#include "tests/engine_instance/test_support.h"
#include "tests/passes/pass_fixture.h"

namespace {

constexpr int32_t kTerms = 4;
constexpr int32_t kCols = 9;
constexpr double kPi = 3.141592653589793;

// Covariate j of row i: a low-discrepancy sequence in [0, 1).
double covariate(int64_t i, int32_t j) {
    static const double a[4] = {0.6180339887498949, 0.7548776662466927, 0.5698402909980532,
                                0.8191725133961645};
    return std::fmod(0.5 + static_cast<double>(i) * a[j], 1.0);
}
// gamSim(1)'s functions; the noise a closed form with standard deviation near 2.
double response(int64_t i) {
    const double x0 = covariate(i, 0), x1 = covariate(i, 1), x2 = covariate(i, 2);
    const double f = 2.0 * std::sin(kPi * x0) + std::exp(2.0 * x1) +
                     0.2 * std::pow(x2, 11) * std::pow(10.0 * (1.0 - x2), 6) +
                     10.0 * std::pow(10.0 * x2, 3) * std::pow(1.0 - x2, 10);
    const double u = std::fmod(static_cast<double>(i) * 0.7071067811865476 + 0.1, 1.0);
    return f + 2.0 * 1.7320508075688772 * (2.0 * u - 1.0); // uniform, sd 2
}

struct Fit {
    QVHost *host = nullptr;
    QVADDExtension *ext = nullptr;
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;
    passtest::Loaded loaded;

    explicit Fit(int64_t n) {
        QVHostConfig cfg{};
        host = qvHostCreate(&cfg);
        qvHostSetExtension(host, "qvreader", enginetest::standInLoad);
        qvHostSetExtension(host, "qvkeyed", enginetest::standInLoad);
        qvextent(host);
        ext = qvadd(host, nullptr);
        QVADDOptions o = enginetest::defaultOptions(host, 2);
        o.distCode = 1;
        o.linkCode = 1;
        o.fitRoute = 1;
        o.logFloor = 1e-12;
        o.noTables = 1;
        inst = ext->qvaddInstanceCreate(ext, &o, nullptr, nullptr);
        e = inst->engine;
        passtest::makeWorkPool(host, e);
        qvtest::settingsMissing(e, true);
        passtest::Model model;
        model.parmCols = 1;
        std::vector<double> pen;
        for (int a = 0; a < kCols; ++a)
            for (int b = 0; b <= a; ++b) pen.push_back(a == b ? std::pow(a + 1.0, 4) : 0.0);
        for (int t = 0; t < kTerms; ++t)
            model.terms.push_back(passtest::Model::Term{kCols, 1, qvMissing(), pen});
        // Column means of the cosine features, for centring.
        std::vector<double> mean(kTerms * kCols, 0.0);
        for (int64_t i = 0; i < n; ++i)
            for (int t = 0; t < kTerms; ++t)
                for (int k = 0; k < kCols; ++k)
                    mean[t * kCols + k] += std::cos((k + 1) * kPi * covariate(i, t)) / n;
        std::vector<passtest::Row> rows(n);
        for (int64_t i = 0; i < n; ++i) {
            rows[i].y = response(i);
            rows[i].parms = {1.0};
            rows[i].spline.resize(kTerms * kCols);
            for (int t = 0; t < kTerms; ++t)
                for (int k = 0; k < kCols; ++k)
                    rows[i].spline[t * kCols + k] =
                        std::cos((k + 1) * kPi * covariate(i, t)) - mean[t * kCols + k];
        }
        passtest::loadInto(e, loaded, model, rows);
        for (QVADDSplineBasis &b : loaded.bases) {
            b.nUnpenKept = 0;
            b.nPenKept = kCols;
            b.nKept = kCols;
        }
        for (QVADDTerm &t : loaded.termRecords)
            t.startLambda = t.lowerLambda = t.upperLambda = qvMissing();
    }
    ~Fit() {
        if (inst) inst->table->qvaddInstanceDestroy(&inst);
        ext->qvaddExtensionDestroy(ext);
        qvHostDestroy(host);
    }
    void reset() {
        for (QVADDTerm &t : loaded.termRecords) t.fixedLambda = qvMissing();
        e->timePasses = 0.0;
    }
};

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BM_PerformanceFit(benchmark::State &state) {
    Fit fit(state.range(0));
    double passes = 0.0, total = 0.0;
    int32_t iterations = 0, evaluations = 0;
    for (auto _ : state) {
        fit.reset();
        const double t0 = seconds();
        const QVStatus s = qvaddFitPerformance(fit.e);
        total += seconds() - t0;
        if (s != QV_OK) state.SkipWithError("fit failed");
        passes += fit.e->timePasses;
        iterations = fit.e->innerResult.iterations;
        evaluations = fit.e->smoothResult.objCalls;
    }
    // Reference: one working pass over the same rows.
    const int reps = 5;
    const double t0 = seconds();
    for (int r = 0; r < reps; ++r) qvaddRunTask(fit.e, QVADD_TASK_CROSS_WORK_A);
    const double pass = (seconds() - t0) / reps;
    const double perFit = total / static_cast<double>(state.iterations());
    state.counters["fit_in_passes"] = perFit / pass;
    state.counters["pass_share"] = passes / total;
    state.counters["search_share"] = 1.0 - passes / total;
    state.counters["loop_iterations"] = iterations;
    state.counters["criterion_calls"] = evaluations;
}
BENCHMARK(BM_PerformanceFit)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows by the outer iteration (GCV with exact derivatives, an inner fit per
// evaluation). Counters: inner fits per outer evaluation, passes per fit, the shares of the
// criterion Hessians and of the derivative passes (tasks 27 and 28, in timeDerivs).
void BM_OuterFit(benchmark::State &state) {
    Fit fit(state.range(0));
    fit.e->fitRoute = 0;
    double total = 0.0, hess = 0.0, derivs = 0.0, passes = 0.0;
    int32_t evaluations = 0, hessCalls = 0;
    for (auto _ : state) {
        fit.reset();
        fit.e->timeDerivs = 0.0;
        const double t0 = seconds();
        const QVStatus s = qvaddFitOuter(fit.e);
        total += seconds() - t0;
        if (s != QV_OK) state.SkipWithError("fit failed");
        hess += fit.e->timeHess;
        derivs += fit.e->timeDerivs;
        passes += fit.e->timePasses;
        evaluations = fit.e->smoothResult.objCalls;
        hessCalls = fit.e->smoothResult.hessCalls;
    }
    const int reps = 5;
    const double t0 = seconds();
    for (int r = 0; r < reps; ++r) qvaddRunTask(fit.e, QVADD_TASK_CROSS_WORK_A);
    const double pass = (seconds() - t0) / reps;
    const double perFit = total / static_cast<double>(state.iterations());
    state.counters["fit_in_passes"] = perFit / pass;
    state.counters["criterion_calls"] = evaluations;
    state.counters["hessian_calls"] = hessCalls;
    state.counters["pass_share"] = passes / total;
    state.counters["crit_hessian_share"] = hess / total;
    state.counters["deriv_step_share"] = derivs / total;
}
BENCHMARK(BM_OuterFit)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// An empty task round (no rows) on 2 workers: the fixed cost every pass of the fit carries.
void BM_EmptyRound(benchmark::State &state) {
    Fit fit(0);
    for (auto _ : state) qvaddRunTask(fit.e, QVADD_TASK_CROSS_WORK_A);
}
BENCHMARK(BM_EmptyRound)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
