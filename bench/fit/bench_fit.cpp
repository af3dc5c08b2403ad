// Wall time of a whole parametric run (first pass, aliasing step and the Poisson fit with
// its covariance) for n = 1e6 rows and p = 20 coefficients on 2 workers, through the
// reference host. The same data (a closed form of the row index) is fitted by R's glm in
// bench/fit/glm_time.R; the ratio of the two wall times is the figure of merit.
//
// Reference in the same process: one pass of the objective (task 13) over the same rows,
// so that the fit's cost reads as a number of passes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "qvmissing.h"
#include "qvrefdesign.h"
#include "qvrefhost.h"
#include "tests/common/settings.h"

namespace {

constexpr int64_t kRows = 1000000;
constexpr int32_t kCols = 19; // and the intercept

QVRefTable data() {
    QVRefTable t;
    std::vector<std::vector<double>> x(kCols, std::vector<double>(kRows));
    std::vector<double> y(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
        double eta = 0.2;
        for (int32_t j = 1; j <= kCols; ++j) {
            const double v = static_cast<double>((i * 7919 + j * 104729) % 1000) / 1000 - 0.5;
            x[j - 1][i] = v;
            eta += 0.3 * (j % 2 ? -1.0 : 1.0) / j * v;
        }
        const double u = std::fmod(static_cast<double>(i) * 0.6180339887498949, 1.0);
        y[i] = std::floor(std::exp(eta) + u);
    }
    t.addNumbers("y", std::move(y));
    for (int32_t j = 0; j < kCols; ++j) t.addNumbers("x" + std::to_string(j + 1), std::move(x[j]));
    return t;
}

struct Bench {
    QVHost *host = nullptr;
    QVADDExtension *ext = nullptr;
    std::unique_ptr<QVRefModel> model;
    QVADDInstance *inst = nullptr;

    Bench() {
        host = qvHostCreate();
        qvextent(host);
        ext = qvadd(host, nullptr);
        QVRefModelSpec spec;
        spec.response = "y";
        for (int32_t j = 0; j < kCols; ++j) spec.effects.push_back("x" + std::to_string(j + 1));
        spec.readers = 2;
        std::string error;
        model = qvRefModelBuild(host, data(), spec, &error);
        QVADDOptions o{};
        o.threads = 2;
        o.distCode = 4;
        o.linkCode = 4;
        o.alpha = 0.05;
        o.scaleStart = o.scaleLower = o.scaleUpper = o.scaleFixed = qvMissing();
        o.gamma = o.tweediePower = qvMissing();
        o.logFloor = 1e-12;
        o.noTables = 1;
        o.hostContext = qvHostContext(host);
        o.design = model->design();
        QVStatus status = 0;
        inst = ext->qvaddInstanceCreate(ext, &o, nullptr, &status);
        QVADDEngine *e = inst->engine;
        qvtest::settingsMissing(e, false);
        // Converged as far as R's glm goes (its deviance criterion 1e-8): the gradient
        // criteria ABSGCONV 1e-10 and GCONV 1e-12.
        e->fitSettings.absgconv = 1e-10;
        e->fitSettings.gconv = 1e-12;
        inst->table->qvaddInstanceSetAttr(inst, 13, model->resultHandle());
        inst->table->qvaddInstanceSetAttr(inst, 14, model->modelDesc());
    }
    ~Bench() {
        inst->table->qvaddInstanceReset(inst);
        inst->table->qvaddInstanceDestroy(&inst);
        model.reset();
        ext->qvaddExtensionDestroy(ext);
        qvHostDestroy(host);
    }
};

Bench &bench() {
    static Bench b;
    return b;
}

void BM_PoissonFit(benchmark::State &state) {
    Bench &b = bench();
    for (auto _ : state) {
        b.inst->table->qvaddModelSetup(b.inst);
        const QVStatus s = b.inst->table->qvaddInstanceRun(b.inst);
        if (s != 0 || b.inst->engine->innerResult.status < 1 ||
            b.inst->engine->innerResult.status > 9)
            state.SkipWithError("the fit failed");
    }
    const QVADDEngine *e = b.inst->engine;
    state.counters["iterations"] = e->innerResult.iterations;
    state.counters["passes"] = e->innerResult.objCalls;
    state.counters["b0"] = e->coefficients ? e->coefficients[0] : 0.0;
}

void BM_ObjectivePass(benchmark::State &state) {
    Bench &b = bench();
    QVADDEngine *e = b.inst->engine;
    if (!e->coefficients) {
        b.inst->table->qvaddModelSetup(b.inst);
        b.inst->table->qvaddInstanceRun(b.inst);
    }
    for (auto _ : state) qvaddStartTask(e, QVADD_TASK_OBJECTIVE);
}

BENCHMARK(BM_PoissonFit)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ObjectivePass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
