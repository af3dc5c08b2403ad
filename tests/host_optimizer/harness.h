// Test harness for the optimizer: callbacks that behave like the engine's (the objective goes
// to the point record and, through its pointer, to the iteration record; every call counts
// one evaluation), a record of every call, and the Moré-Garbow-Hillstrom problems written as
// sums of squared residuals with analytic first and second derivatives.
#ifndef TEST_HOST_OPTIMIZER_HARNESS_H
#define TEST_HOST_OPTIMIZER_HARNESS_H

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "qvmissing.h"
#include "qvoptimizer.h"

namespace opttest {

// f, gradient and packed lower Hessian at x; any output may be null. Returns false when the
// point is not computable.
using EvalFn = std::function<bool(const double *x, double *f, double *g, double *h)>;

struct Problem {
    const char *name;
    int n;
    std::vector<double> x0;
    std::vector<double> xstar;
    EvalFn eval;
    double absgconv; // gradient tolerance that pins x* to 1e-6
};

// A sum of squares f = sum r_i^2 from residuals r (m), their Jacobian J (m x n, row-major)
// and their Hessians (m blocks of n x n).
using ResidualFn = std::function<void(const double *x, double *r, double *jac, double *hr)>;
EvalFn leastSquares(int m, int n, ResidualFn res);

std::vector<Problem> mghProblems();

enum CallKind { kObjective = 1, kGradient = 2, kHessian = 3, kIteration = 4 };

struct Call {
    CallKind kind;
    std::vector<double> x;
    double iteration; // the iteration record's number (iteration callbacks)
};

// One optimizer with its callbacks.
class Harness {
public:
    explicit Harness(QVHost *host = nullptr);
    ~Harness();
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    QVExtension *ext = nullptr;
    QVOptimizerExtension *oext = nullptr;
    QVOptimizer *opt = nullptr;
    std::vector<double> x, lower, upper;
    EvalFn eval;
    bool useHessian = true;
    bool useGradient = true;
    bool useIteration = true;
    int32_t iterationReturn = 0;  // value the iteration callback returns
    int stopAfterIterations = -1; // iteration callback returns iterationReturn from this one on
    std::vector<Call> calls;
    int objectiveCalls = 0, gradientCalls = 0, hessianCalls = 0;

    QVOptimizerOptions &options() { return *opt->options; }
    // reset, callbacks, set-callbacks, the engine's constant words, n, x, bounds: the order the
    // engine uses. Tolerances are left to the caller; then apply().
    void setup(const std::vector<double> &x0, int32_t technique);
    void setBounds(const std::vector<double> &lo, const std::vector<double> &up);
    int32_t apply() { return opt->ops->qvOptimizerApplyOptions(opt); }
    int32_t run() { return opt->ops->qvOptimizerRun(opt); }
    int32_t computeHessian(int32_t request) {
        opt->hessianRequest = request;
        return opt->ops->qvOptimizerComputeHessian(opt);
    }
    const Call *lastEvaluation() const;
    std::vector<double> iterationsSeen() const;

    static int32_t objectiveCb(QVOptimizer *o);
    static int32_t gradientCb(QVOptimizer *o);
    static int32_t hessianCb(QVOptimizer *o);
    static int32_t iterationCb(QVOptimizer *o);
};

// Switches every criterion off (tolerances <= 0, ABSGCONV and GCONV negative, ABSCONV missing).
void criteriaOff(QVOptimizerOptions &op);

inline double missing() { return qvMissing(); }

} // namespace opttest

#endif
