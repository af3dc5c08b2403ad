// Wall time of the whole spline basis construction (distinct points are not needed: the
// knots are given; the radial matrix, the Lanczos eigen step, the constraint and penalty, the
// covariate means, the design rows and their centring) for 10^5 rows, one 2-D term of order 2
// with k = 50 over 500 listed knots, on 1 and 8 workers, through the reference host. The same
// data and knots go to mgcv's smoothCon in bench/splines/smoothcon_time.R; the ratio of the
// two wall times is the figure of merit.
//
// Reference in the same process: one pass of task 5 (the covariate means) over the same
// rows, so that the construction's cost reads as a number of plain passes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "qvadd_radial.h"
#include "qvmissing.h"
#include "qvrefdesign.h"
#include "qvrefhost.h"

namespace {

constexpr int64_t kRows = 100000;
constexpr int32_t kKnots = 500;

// Row i: x1 = frac(i phi), x2 = frac(i sqrt 2), y = sin(2 pi x1) cos(pi x2); knots are the
// rows 0, 200, 400, ...
double frac(double v) { return v - std::floor(v); }
double x1Of(int64_t i) { return frac(static_cast<double>(i) * 0.6180339887498949); }
double x2Of(int64_t i) { return frac(static_cast<double>(i) * 1.4142135623730951); }

struct Bench {
    QVHost *host = nullptr;
    QVADDExtension *ext = nullptr;
    std::unique_ptr<QVRefModel> model;
    QVADDInstance *inst = nullptr;
    QVADDTerm term{};
    std::vector<double> knots;
    uint32_t varNums[2]{};
    int32_t rowPos[2]{};
    int32_t nameLens[2] = {2, 2};
    const char *names[2] = {"x1", "x2"};

    explicit Bench(int32_t threads) {
        host = qvHostCreate();
        qvextent(host);
        ext = qvadd(host, nullptr);
        std::vector<double> x1(kRows), x2(kRows), y(kRows);
        for (int64_t i = 0; i < kRows; ++i) {
            x1[i] = x1Of(i), x2[i] = x2Of(i);
            y[i] = std::sin(6.283185307179586 * x1[i]) * std::cos(3.141592653589793 * x2[i]);
        }
        for (int32_t j = 0; j < kKnots; ++j) {
            knots.push_back(x1[200 * j]);
            knots.push_back(x2[200 * j]);
        }
        QVRefTable t;
        t.addNumbers("y", std::move(y))
            .addNumbers("x1", std::move(x1))
            .addNumbers("x2", std::move(x2));
        QVRefModelSpec spec;
        spec.response = "y";
        spec.splineCovs = {{"x1", 0}, {"x2", 1}};
        spec.readers = threads;
        std::string error;
        model = qvRefModelBuild(host, t, spec, &error);
        term.fixedLambda = term.startLambda = term.lowerLambda = term.upperLambda = qvMissing();
        term.nCovariates = 2;
        term.basisDim = 50;
        term.defaultDim = 50;
        term.penaltyOrder = 2;
        term.knotMethod = 2;
        term.knotCount = 2 * kKnots;
        term.knots = knots.data();
        for (int j = 0; j < 2; ++j) {
            varNums[j] = model->varNumber(names[j]);
            rowPos[j] = model->rowPos(names[j]);
        }
        term.varNums = varNums;
        term.rowPos = rowPos;
        term.nameLens = nameLens;
        term.names = names;
        QVADDOptions o{};
        o.threads = threads;
        o.distCode = 1;
        o.linkCode = 1;
        o.alpha = 0.05;
        o.scaleStart = o.scaleLower = o.scaleUpper = o.scaleFixed = qvMissing();
        o.gamma = o.tweediePower = qvMissing();
        o.logFloor = 1e-12;
        o.noTables = 1;
        o.seed = 17;
        o.hostContext = qvHostContext(host);
        o.design = model->design();
        o.termCount = 1;
        o.terms = &term;
        QVStatus status = 0;
        inst = ext->qvaddInstanceCreate(ext, &o, nullptr, &status);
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

void BM_Construction(benchmark::State &state) {
    Bench b(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        const QVStatus set = b.inst->table->qvaddModelSetup(b.inst);
        state.ResumeTiming();
        const QVStatus s = set ? set : qvaddBuildSplineBases(b.inst->engine);
        if (s != 0) {
            state.SkipWithError(("the construction failed: " + std::to_string(s)).c_str());
            break;
        }
    }
    state.counters["q"] = b.term.q;
}

void BM_MeansPass(benchmark::State &state) {
    Bench b(static_cast<int32_t>(state.range(0)));
    if (b.inst->table->qvaddModelSetup(b.inst) != 0 || qvaddBuildSplineBases(b.inst->engine) != 0) {
        state.SkipWithError("the construction failed");
        return;
    }
    for (auto _ : state) qvaddStartTask(b.inst->engine, QVADD_TASK_MEANS);
}

BENCHMARK(BM_Construction)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_MeansPass)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
