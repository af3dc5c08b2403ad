// Penalized logistic regression, 2000 observations x 200 parameters (a fixed pseudo-random
// design): f(b) = mean(log(1 + e^eta) - y eta) + lambda/2 |b|^2, eta = X b. Each benchmark
// runs one technique from b = 0 to ABSGCONV 1e-8 and reports its callback counts.
#include <benchmark/benchmark.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qvoptimizer.h"

namespace {

// Runs an optimizer, loaded as an extension, through several technique codes on two problems of
// equal size. Each benchmark creates one optimizer and reuses it: a timed pass builds fresh start
// values, resets the optimizer, installs callbacks, fills and applies the options, then runs. The
// callbacks find their state through the options' user pointer, read the parameters from the
// options' x and write into the optimizer's own point, iteration and Hessian storage. In the
// logistic problem they walk a data set shared by all passes; in the other they need no data. The
// counters describe the last pass.
constexpr int kObs = 2000, kParms = 200;
constexpr double kLambda = 1e-3;

struct Data {
    std::vector<double> x; // kObs x kParms, row-major
    std::vector<double> y;
    Data() : x(size_t(kObs) * kParms), y(kObs) {
        uint64_t s = 0x9E3779B97F4A7C15ull;
        auto uniform = [&] {
            // A linear congruential step modulo 2^64; its top 53 bits times 2^-53 give a double in
            // [0, 1). The fixed start value makes the data the same in every run, so counts can be
            // compared between techniques.
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return double(s >> 11) * (1.0 / 9007199254740992.0);
        };
        std::vector<double> beta(kParms);
        for (int j = 0; j < kParms; ++j) beta[j] = (uniform() - 0.5) * 0.6;
        for (int i = 0; i < kObs; ++i) {
            double eta = 0;
            for (int j = 0; j < kParms; ++j) {
                // Column 0 is the intercept and takes no draw; the other columns lie in [-1, 1).
                // Adding or dropping a draw here shifts the sequence and so changes all the data
                // after it.
                double v = j == 0 ? 1.0 : (uniform() - 0.5) * 2.0;
                x[size_t(i) * kParms + j] = v;
                eta += v * beta[j];
            }
            y[i] = uniform() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
        }
    }
};

// Built once, on the first call. runTechnique calls it ahead of its loop so that the construction
// stays out of the timing.
const Data &data() {
    static Data d;
    return d;
}

// State of one optimizer run, starting at b = 0 with bounds as wide as a double allows. mu carries
// the fitted probabilities from the objective loop to the gradient and Hessian parts of the same
// evaluate call.
struct Context {
    std::vector<double> b = std::vector<double>(kParms, 0.0);
    std::vector<double> lo = std::vector<double>(kParms, -DBL_MAX);
    std::vector<double> up = std::vector<double>(kParms, DBL_MAX);
    std::vector<double> mu = std::vector<double>(kObs);
    int64_t calls = 0;
};

// Objective, and gradient and Hessian when asked, written where the optimizer reads them.
int32_t evaluate(QVOptimizer *o, bool grad, bool hess) {
    Context &c = *static_cast<Context *>(o->options->user);
    const Data &d = data();
    const double *b = o->options->x;
    ++c.calls;
    double f = 0;
    for (int i = 0; i < kObs; ++i) {
        const double *row = &d.x[size_t(i) * kParms];
        double eta = 0;
        for (int j = 0; j < kParms; ++j) eta += row[j] * b[j];
        // Both branches equal log(1 + e^eta), but the exponent is never positive, so nothing
        // overflows: at eta = 800 the first gives 800 + log1p(e^-800) = 800, where exp(800) would
        // be infinite.
        double l1p = eta > 0 ? eta + std::log1p(std::exp(-eta)) : std::log1p(std::exp(eta));
        f += l1p - d.y[i] * eta;
        c.mu[i] = 1.0 / (1.0 + std::exp(-eta));
    }
    double bb = 0;
    for (int j = 0; j < kParms; ++j) bb += b[j] * b[j];
    f = f / kObs + 0.5 * kLambda * bb;
    // The value goes to both the point and the iteration record. The evaluation count is also kept
    // here, by the callback.
    o->point->objective = f;
    *o->iteration->objective = f;
    ++o->iteration->evaluations;
    if (grad) {
        double *g = o->point->gradient;
        // Starts from the penalty's gradient, lambda b, which includes the intercept, then adds
        // X'(mu - y) / n row by row.
        for (int j = 0; j < kParms; ++j) g[j] = kLambda * b[j];
        for (int i = 0; i < kObs; ++i) {
            const double *row = &d.x[size_t(i) * kParms];
            double r = (c.mu[i] - d.y[i]) / kObs;
            for (int j = 0; j < kParms; ++j) g[j] += r * row[j];
        }
    }
    if (hess) {
        double *h = o->hessian->packed;
        // The Hessian is the lower triangle packed by rows: element (a, e) with e <= a sits at a(a
        // + 1)/2 + e, so (2, 1) is at 4. Setting the penalty's diagonal also clears the rest,
        // which the sums below need.
        for (int a = 0; a < kParms; ++a)
            for (int e = 0; e <= a; ++e) h[a * (a + 1) / 2 + e] = a == e ? kLambda : 0.0;
        for (int i = 0; i < kObs; ++i) {
            const double *row = &d.x[size_t(i) * kParms];
            // The logistic weight mu(1 - mu), at most 0.25, over n; the loops below add w x x' for
            // this row.
            double w = c.mu[i] * (1 - c.mu[i]) / kObs;
            for (int a = 0; a < kParms; ++a) {
                double wa = w * row[a];
                double *ha = h + a * (a + 1) / 2;
                for (int e = 0; e <= a; ++e) ha[e] += wa * row[e];
            }
        }
    }
    return 0;
}

int32_t objective(QVOptimizer *o) { return evaluate(o, false, false); }
int32_t gradient(QVOptimizer *o) { return evaluate(o, true, false); }
int32_t hessian(QVOptimizer *o) { return evaluate(o, true, true); }

void runTechnique(benchmark::State &state) {
    const int32_t technique = int32_t(state.range(0));
    // Only techniques 2 to 4 get a Hessian callback; the other registered codes (9, 10, 11 and 14)
    // run with a null one.
    const bool withHessian = technique >= 2 && technique <= 4;
    data();
    QVExtension *ext = qvhost::optimizerLoad(nullptr, nullptr);
    auto *oe = reinterpret_cast<QVOptimizerExtension *>(ext);
    QVOptimizer *opt = oe->qvOptimizerCreate(oe, 0);
    int64_t calls = 0, iterations = 0;
    int32_t status = 0;
    double fFinal = 0;
    for (auto _ : state) {
        // Lives for one pass only, so x, the bounds and user must be pointed at the new object
        // before each run.
        Context c;
        opt->ops->qvOptimizerReset(opt);
        opt->callbacks->objective = objective;
        opt->callbacks->gradient = gradient;
        opt->callbacks->hessian = withHessian ? hessian : nullptr;
        opt->callbacks->iteration = nullptr;
        opt->ops->qvOptimizerSetCallbacks(opt, opt->options);
        QVOptimizerOptions &op = *opt->options;
        op.technique = technique;
        op.n = kParms;
        op.x = c.b.data();
        op.boundsGiven = 1;
        op.lower = c.lo.data();
        op.upper = c.up.data();
        op.user = &c;
        // These flags go with callbacks that do more than their names say: gradient also computes
        // the objective, and hessian computes all three.
        op.gradWithObjective = 1;
        op.hessWithGradient = 1;
        op.absgconv = 1e-8;
        op.gconv = -1;
        op.fconv = 0;
        op.maxIter = 5000;
        opt->ops->qvOptimizerApplyOptions(opt);
        status = opt->ops->qvOptimizerRun(opt);
        calls = c.calls;
        iterations = int64_t(opt->iteration->iterations);
        fFinal = opt->point->objective;
    }
    state.counters["evaluations"] = double(calls);
    state.counters["iterations"] = double(iterations);
    state.counters["status"] = double(status);
    // Scaled and rounded so that techniques can be compared to six decimals: 0.3456784 is shown as
    // 345678.
    state.counters["objective_x1e6"] = std::round(fFinal * 1e6);
    // The optimizer came from the extension, so it is destroyed before the extension is unloaded.
    opt->ops->qvOptimizerDestroy(&opt);
    ext->qvExtensionUnload(ext);
}

// The optimizer's own cost: the extended Rosenbrock function in 200 parameters, whose
// callbacks cost O(n) (the Hessian O(n^2) to clear), so the time is mostly the technique's
// linear algebra.
struct Cheap {
    std::vector<double> b = std::vector<double>(kParms);
    std::vector<double> lo = std::vector<double>(kParms, -DBL_MAX);
    std::vector<double> up = std::vector<double>(kParms, DBL_MAX);
    int64_t calls = 0;
};

int32_t cheapEval(QVOptimizer *o, bool grad, bool hess) {
    Cheap &c = *static_cast<Cheap *>(o->options->user);
    const double *x = o->options->x;
    ++c.calls;
    double f = 0;
    // Parameters are taken in pairs (x[k], x[k + 1]), so kParms must be even. At the start point
    // (-1.2, 1) a pair has r1 = -4.4 and r2 = 2.2 and adds 19.36 + 4.84 = 24.2, or 2420 over the
    // 100 pairs.
    for (int k = 0; k < kParms; k += 2) {
        double r1 = 10 * (x[k + 1] - x[k] * x[k]), r2 = 1 - x[k];
        f += r1 * r1 + r2 * r2;
    }
    o->point->objective = f;
    *o->iteration->objective = f;
    ++o->iteration->evaluations;
    if (grad)
        for (int k = 0; k < kParms; k += 2) {
            double r1 = 10 * (x[k + 1] - x[k] * x[k]), r2 = 1 - x[k];
            o->point->gradient[k] = -40 * x[k] * r1 - 2 * r2;
            o->point->gradient[k + 1] = 20 * r1;
        }
    if (hess) {
        double *h = o->hessian->packed;
        // Only the 2 x 2 diagonal blocks are written below, so the remaining packed elements, of
        // 20100 in all, get their zeros here.
        for (size_t i = 0; i < size_t(kParms) * (kParms + 1) / 2; ++i) h[i] = 0;
        for (int k = 0; k < kParms; k += 2) {
            h[k * (k + 1) / 2 + k] = 1200 * x[k] * x[k] - 400 * x[k + 1] + 2;
            // Row k + 1, column k of the packed triangle: for k = 2 that is 3 * 4 / 2 + 2 = 8. At
            // the start point the block is 1330, 480, 200.
            h[(k + 1) * (k + 2) / 2 + k] = -400 * x[k];
            h[(k + 1) * (k + 2) / 2 + k + 1] = 200;
        }
    }
    return 0;
}

int32_t cheapObjective(QVOptimizer *o) { return cheapEval(o, false, false); }
int32_t cheapGradient(QVOptimizer *o) { return cheapEval(o, true, false); }
int32_t cheapHessian(QVOptimizer *o) { return cheapEval(o, true, true); }

void optimizerOverhead(benchmark::State &state) {
    const int32_t technique = int32_t(state.range(0));
    const bool withHessian = technique >= 2 && technique <= 4;
    QVExtension *ext = qvhost::optimizerLoad(nullptr, nullptr);
    auto *oe = reinterpret_cast<QVOptimizerExtension *>(ext);
    QVOptimizer *opt = oe->qvOptimizerCreate(oe, 0);
    int64_t calls = 0, iterations = 0;
    int32_t status = 0;
    for (auto _ : state) {
        Cheap c;
        // The run works on c.b through op.x, so the start point is written afresh in each pass.
        for (int k = 0; k < kParms; k += 2) {
            c.b[k] = -1.2;
            c.b[k + 1] = 1;
        }
        opt->ops->qvOptimizerReset(opt);
        opt->callbacks->objective = cheapObjective;
        opt->callbacks->gradient = cheapGradient;
        opt->callbacks->hessian = withHessian ? cheapHessian : nullptr;
        opt->callbacks->iteration = nullptr;
        opt->ops->qvOptimizerSetCallbacks(opt, opt->options);
        QVOptimizerOptions &op = *opt->options;
        op.technique = technique;
        op.n = kParms;
        op.x = c.b.data();
        op.boundsGiven = 1;
        op.lower = c.lo.data();
        op.upper = c.up.data();
        op.user = &c;
        op.gradWithObjective = 1;
        op.hessWithGradient = 1;
        op.absgconv = 1e-6;
        op.gconv = -1;
        op.fconv = 0;
        op.maxIter = 20000;
        opt->ops->qvOptimizerApplyOptions(opt);
        status = opt->ops->qvOptimizerRun(opt);
        calls = c.calls;
        iterations = int64_t(opt->iteration->iterations);
    }
    state.counters["evaluations"] = double(calls);
    state.counters["iterations"] = double(iterations);
    state.counters["status"] = double(status);
    opt->ops->qvOptimizerDestroy(&opt);
    ext->qvExtensionUnload(ext);
}

} // namespace

BENCHMARK(optimizerOverhead)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(9)
    ->Arg(10)
    ->Arg(11)
    ->Arg(14)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(runTechnique)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(9)
    ->Arg(10)
    ->Arg(11)
    ->Arg(14)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
