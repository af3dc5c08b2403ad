/*
 * Supplies test functions with analytic derivatives and drives one optimizer over them while
 * logging its callbacks. Residual formulas fill zeroed buffers, and a shared wrapper turns them
 * into a sum of squares, its gradient and a packed Hessian. The harness owns the loaded extension,
 * the optimizer and the arrays that the options point into; setup stores the harness's own address
 * in the options, which is how the static callbacks find it again. A run therefore needs an
 * evaluation function and a setup call first, with bounds set after setup. The callbacks log the
 * point, evaluate, and write the results into the optimizer's records.
 */
#include "harness.h"

#include <cfloat>

namespace opttest {

// The returned function holds its own copies of the sizes and the residual function, so it
// outlives this call. It allocates new buffers on each evaluation and keeps no state of its own
// between calls.
EvalFn leastSquares(int m, int n, ResidualFn res) {
    return [m, n, res](const double *x, double *f, double *g, double *h) {
        // All three buffers start at zero, jac included, because vector value-initializes its
        // elements. The residual functions depend on this: they write only entries that can be
        // nonzero.
        std::vector<double> r(m), jac(size_t(m) * n), hr(size_t(m) * n * n, 0.0);
        res(x, r.data(), jac.data(), hr.data());
        // A NaN or infinite residual ends the evaluation before any output is written, so the
        // caller's f, g and h keep their earlier contents.
        for (double v : r)
            if (!std::isfinite(v)) return false;
        if (f) {
            double s = 0;
            for (double v : r) s += v * v;
            *f = s;
        }
        if (g)
            for (int j = 0; j < n; ++j) {
                // Chain rule: g = 2 J'r. For Rosenbrock at (-1.2, 1), r = (-4.4, 2.2) and the
                // first Jacobian column is (24, -1), giving g[0] = 2 * (-105.6 - 2.2) = -215.6.
                double s = 0;
                for (int i = 0; i < m; ++i) s += 2 * jac[i * n + j] * r[i];
                g[j] = s;
            }
        if (h)
            for (int a = 0; a < n; ++a)
                for (int b = 0; b <= a; ++b) {
                    // The full second derivative is 2 * (J'J + sum of r_i H_i), not the
                    // Gauss-Newton part alone. For Rosenbrock at (-1.2, 1), entry (0,0) is 2 *
                    // (576 + 1 + (-4.4)(-20)) = 1330.
                    double s = 0;
                    for (int i = 0; i < m; ++i)
                        s += 2 * (jac[i * n + a] * jac[i * n + b] +
                                  r[i] * hr[(size_t(i) * n + a) * n + b]);
                    // Row a of the packed lower triangle starts at a(a+1)/2, so (1,1) goes to slot
                    // 2 and (2,1) to slot 4.
                    h[a * (a + 1) / 2 + b] = s;
                }
        return true;
    };
}

namespace {

// Pairs touch disjoint rows and variables, so one Jacobian can hold several of them. With n = 8
// and k = 1 the pair uses residuals and variables 2 and 3.
void rosenbrockPair(const double *x, int k, double *r, double *jac, double *hr, int n) {
    // residuals 2k, 2k+1 over x[2k], x[2k+1]
    int i0 = 2 * k, i1 = 2 * k + 1;
    r[i0] = 10 * (x[i1] - x[i0] * x[i0]);
    r[i1] = 1 - x[i0];
    jac[i0 * n + i0] = -20 * x[i0];
    jac[i0 * n + i1] = 10;
    jac[i1 * n + i0] = -1;
    // The only nonzero second derivative of the pair: residual 2k is quadratic in x[2k], and
    // residual 2k+1 is linear.
    hr[(size_t(i0) * n + i0) * n + i0] = -20;
}

} // namespace

std::vector<Problem> mghProblems() {
    // Order matters to callers: the interface tests take element 0 as Rosenbrock.
    std::vector<Problem> p;
    const double pi = 3.141592653589793;
    p.push_back({"Rosenbrock",
                 2,
                 {-1.2, 1},
                 {1, 1},
                 leastSquares(2, 2,
                              [](const double *x, double *r, double *j, double *h) {
                                  rosenbrockPair(x, 0, r, j, h, 2);
                              }),
                 1e-10});
    p.push_back({"PowellSingular",
                 4,
                 {3, -1, 0, 1},
                 {0, 0, 0, 0},
                 leastSquares(4, 4,
                              [](const double *x, double *r, double *j, double *h) {
                                  const int n = 4;
                                  double s5 = std::sqrt(5.0), s10 = std::sqrt(10.0);
                                  r[0] = x[0] + 10 * x[1];
                                  r[1] = s5 * (x[2] - x[3]);
                                  // Both squared terms have zero Jacobian rows at the solution,
                                  // which leaves the Hessian of f singular there. Along the flat
                                  // directions the gradient shrinks with the cube of the distance,
                                  // about 1e-18 at 1e-6, which is why this problem has a far
                                  // smaller tolerance than the others.
                                  double a = x[1] - 2 * x[2], b = x[0] - x[3];
                                  r[2] = a * a;
                                  r[3] = s10 * b * b;
                                  j[0 * n + 0] = 1;
                                  j[0 * n + 1] = 10;
                                  j[1 * n + 2] = s5;
                                  j[1 * n + 3] = -s5;
                                  j[2 * n + 1] = 2 * a;
                                  j[2 * n + 2] = -4 * a;
                                  j[3 * n + 0] = 2 * s10 * b;
                                  j[3 * n + 3] = -2 * s10 * b;
                                  // Stores a second derivative in both triangles, so a mixed term
                                  // is given once. The indices are residual, then the two
                                  // variables.
                                  auto H = [&](int i, int u, int v, double val) {
                                      h[(size_t(i) * n + u) * n + v] = val;
                                      h[(size_t(i) * n + v) * n + u] = val;
                                  };
                                  H(2, 1, 1, 2);
                                  H(2, 1, 2, -4);
                                  H(2, 2, 2, 8);
                                  H(3, 0, 0, 2 * s10);
                                  H(3, 0, 3, -2 * s10);
                                  H(3, 3, 3, 2 * s10);
                              }),
                 1e-22});
    p.push_back({"Wood",
                 4,
                 {-3, -1, -3, -1},
                 {1, 1, 1, 1},
                 leastSquares(6, 4,
                              [](const double *x, double *r, double *j, double *h) {
                                  const int n = 4;
                                  // Square roots of the weights, since leastSquares squares the
                                  // residuals: s90 gives a term weighted 90, and dividing by s10
                                  // gives one weighted 0.1.
                                  double s90 = std::sqrt(90.0), s10 = std::sqrt(10.0);
                                  r[0] = 10 * (x[1] - x[0] * x[0]);
                                  r[1] = 1 - x[0];
                                  r[2] = s90 * (x[3] - x[2] * x[2]);
                                  r[3] = 1 - x[2];
                                  r[4] = s10 * (x[1] + x[3] - 2);
                                  r[5] = (x[1] - x[3]) / s10;
                                  j[0 * n + 0] = -20 * x[0];
                                  j[0 * n + 1] = 10;
                                  j[1 * n + 0] = -1;
                                  j[2 * n + 2] = -2 * s90 * x[2];
                                  j[2 * n + 3] = s90;
                                  j[3 * n + 2] = -1;
                                  j[4 * n + 1] = s10;
                                  j[4 * n + 3] = s10;
                                  j[5 * n + 1] = 1 / s10;
                                  j[5 * n + 3] = -1 / s10;
                                  // Residuals 0 and 2 are the only curved ones; the other four are
                                  // linear and keep their zero blocks.
                                  h[(0 * n + 0) * n + 0] = -20;
                                  h[(size_t(2) * n + 2) * n + 2] = -2 * s90;
                              }),
                 1e-10});
    p.push_back({"Beale",
                 2,
                 {1, 1},
                 {3, 0.5},
                 leastSquares(3, 2,
                              [](const double *x, double *r, double *j, double *h) {
                                  const int n = 2;
                                  const double y[3] = {1.5, 2.25, 2.625};
                                  for (int i = 0; i < 3; ++i) {
                                      double k = i + 1;
                                      double p1 = std::pow(x[1], k), p0 = std::pow(x[1], k - 1);
                                      // For k = 1 the power would be x[1] to the -1, infinite at
                                      // x[1] = 0, and multiplying it by k - 1 = 0 would give NaN
                                      // in the Hessian. Using 0 keeps that entry at its true
                                      // value, zero.
                                      double pm = k >= 2 ? std::pow(x[1], k - 2) : 0.0;
                                      r[i] = y[i] - x[0] * (1 - p1);
                                      j[i * n + 0] = -(1 - p1);
                                      j[i * n + 1] = x[0] * k * p0;
                                      h[(size_t(i) * n + 0) * n + 1] = k * p0;
                                      h[(size_t(i) * n + 1) * n + 0] = k * p0;
                                      h[(size_t(i) * n + 1) * n + 1] = x[0] * k * (k - 1) * pm;
                                  }
                              }),
                 1e-10});
    p.push_back({"HelicalValley",
                 3,
                 {-1, 0, 0},
                 {1, 0, 0},
                 leastSquares(3, 3,
                              [pi](const double *x, double *r, double *j, double *h) {
                                  const int n = 3;
                                  double q = x[0] * x[0] + x[1] * x[1];
                                  double rho = std::sqrt(q);
                                  // The angle is measured in turns. atan covers only the right
                                  // half-plane, so half a turn is added for negative x[0]: the
                                  // start (-1, 0, 0) gives theta 0.5 and r[0] = -50. At x[0] =
                                  // x[1] = 0 the quotient is NaN, and leastSquares reports the
                                  // point as not computable.
                                  double theta = std::atan(x[1] / x[0]) / (2 * pi);
                                  if (x[0] < 0) theta += 0.5;
                                  r[0] = 10 * (x[2] - 10 * theta);
                                  r[1] = 10 * (rho - 1);
                                  r[2] = x[2];
                                  // t1 and t2 are the derivatives of theta by x[0] and x[1]; t11,
                                  // t12 and t22 below are its second derivatives. The factor -100
                                  // comes from r[0] = 10 x[2] - 100 theta.
                                  double t1 = -x[1] / (2 * pi * q), t2 = x[0] / (2 * pi * q);
                                  j[0 * n + 0] = -100 * t1;
                                  j[0 * n + 1] = -100 * t2;
                                  j[0 * n + 2] = 10;
                                  j[1 * n + 0] = 10 * x[0] / rho;
                                  j[1 * n + 1] = 10 * x[1] / rho;
                                  j[2 * n + 2] = 1;
                                  double q2 = 2 * pi * q * q;
                                  double t11 = 2 * x[0] * x[1] / q2, t22 = -2 * x[0] * x[1] / q2;
                                  double t12 = (x[1] * x[1] - x[0] * x[0]) / q2;
                                  h[(0 * n + 0) * n + 0] = -100 * t11;
                                  h[(0 * n + 1) * n + 1] = -100 * t22;
                                  h[(0 * n + 0) * n + 1] = h[(0 * n + 1) * n + 0] = -100 * t12;
                                  double r3 = rho * q;
                                  h[(size_t(1) * n + 0) * n + 0] = 10 * x[1] * x[1] / r3;
                                  h[(size_t(1) * n + 1) * n + 1] = 10 * x[0] * x[0] / r3;
                                  h[(size_t(1) * n + 0) * n + 1] = h[(size_t(1) * n + 1) * n + 0] =
                                      -10 * x[0] * x[1] / r3;
                              }),
                 1e-10});
    p.push_back({"BrownBadlyScaled",
                 2,
                 {1, 1},
                 {1e6, 2e-6},
                 leastSquares(3, 2,
                              [](const double *x, double *r, double *j, double *h) {
                                  const int n = 2;
                                  r[0] = x[0] - 1e6;
                                  r[1] = x[1] - 2e-6;
                                  r[2] = x[0] * x[1] - 2;
                                  j[0 * n + 0] = 1;
                                  j[1 * n + 1] = 1;
                                  j[2 * n + 0] = x[1];
                                  j[2 * n + 1] = x[0];
                                  // The product's mixed derivative is the only second-order term.
                                  // It matters because the solution's coordinates, 1e6 and 2e-6,
                                  // differ by a factor of 5e11.
                                  h[(size_t(2) * n + 0) * n + 1] = h[(size_t(2) * n + 1) * n + 0] =
                                      1;
                              }),
                 1e-10});
    p.push_back({"ExtendedRosenbrock8",
                 8,
                 {-1.2, 1, -1.2, 1, -1.2, 1, -1.2, 1},
                 {1, 1, 1, 1, 1, 1, 1, 1},
                 leastSquares(8, 8,
                              [](const double *x, double *r, double *j, double *h) {
                                  // Four independent copies of the two-variable problem, so f at
                                  // the start is 4 * 24.2 = 96.8.
                                  for (int k = 0; k < 4; ++k) rosenbrockPair(x, k, r, j, h, 8);
                              }),
                 1e-10});
    return p;
}

// If loading fails, oext and opt stay null, so a test should check opt before calling setup or
// run.
Harness::Harness(QVHost *host) {
    ext = qvhost::optimizerLoad(host, nullptr);
    oext = reinterpret_cast<QVOptimizerExtension *>(ext);
    if (oext) opt = oext->qvOptimizerCreate(oext, 0);
}

Harness::~Harness() {
    // The optimizer goes before the extension that created it. Destroying also nulls the pointer
    // passed in, so a test that has already destroyed opt through this member causes no second
    // destroy here.
    if (opt) opt->ops->qvOptimizerDestroy(&opt);
    if (ext) ext->qvExtensionUnload(ext);
}

void Harness::setup(const std::vector<double> &x0, int32_t technique) {
    x = x0;
    // Reset must come before the callbacks are filled in, because it clears them; option values
    // such as tolerances survive it. The use flags are read just below, so changing them later has
    // no effect until the next setup. The call log and counters are not cleared.
    opt->ops->qvOptimizerReset(opt);
    QVOptimizerCallbacks &cb = *opt->callbacks;
    cb.objective = objectiveCb;
    cb.gradient = useGradient ? gradientCb : nullptr;
    cb.hessian = useHessian ? hessianCb : nullptr;
    cb.iteration = useIteration ? iterationCb : nullptr;
    opt->ops->qvOptimizerSetCallbacks(opt, opt->options);
    QVOptimizerOptions &op = options();
    op.technique = technique;
    op.flags &= ~1u;
    op.boundsGiven = 1;
    op.n = int32_t(x.size());
    op.gradWithObjective = 1;
    op.hessWithGradient = 1;
    // The optimizer works directly in this vector, so tests read the solution from x. Resizing x
    // after this point would leave the option pointer dangling.
    op.x = x.data();
    lower.assign(x.size(), -DBL_MAX);
    upper.assign(x.size(), DBL_MAX);
    op.lower = lower.data();
    op.upper = upper.data();
    op.user = this;
}

// Call after setup, which replaces the bounds with infinite-like ones. Both vectors need one entry
// per parameter; the pointers are stored again because assignment may reallocate.
void Harness::setBounds(const std::vector<double> &lo, const std::vector<double> &up) {
    lower = lo;
    upper = up;
    options().lower = lower.data();
    options().upper = upper.data();
}

// The result points into calls, so it is valid only until the log next grows or is cleared. It is
// null when nothing has been evaluated.
const Call *Harness::lastEvaluation() const {
    for (size_t i = calls.size(); i-- > 0;)
        if (calls[i].kind != kIteration) return &calls[i];
    return nullptr;
}

std::vector<double> Harness::iterationsSeen() const {
    std::vector<double> v;
    for (const Call &c : calls)
        if (c.kind == kIteration) v.push_back(c.iteration);
    return v;
}

namespace {
Harness &of(QVOptimizer *o) { return *static_cast<Harness *>(o->options->user); }
std::vector<double> xOf(QVOptimizer *o) {
    // A copy is needed because later steps overwrite the optimizer's x.
    return std::vector<double>(o->options->x, o->options->x + o->options->n);
}
} // namespace

int32_t Harness::objectiveCb(QVOptimizer *o) {
    Harness &h = of(o);
    // Logged before evaluating, so a call whose evaluation throws still appears in the log,
    // although the evaluation count below is not reached.
    h.calls.push_back({kObjective, xOf(o), 0});
    ++h.objectiveCalls;
    // Starts as missing, so an evaluation that fails without writing f hands over a missing value
    // rather than a stale number.
    double f = qvMissing();
    bool ok = h.eval(o->options->x, &f, nullptr, nullptr);
    o->point->objective = f; // handed over also after a failure, as the engine does
    *o->iteration->objective = f;
    ++o->iteration->evaluations;
    return ok ? 0 : 1;
}

int32_t Harness::gradientCb(QVOptimizer *o) {
    Harness &h = of(o);
    h.calls.push_back({kGradient, xOf(o), 0});
    ++h.gradientCalls;
    double f = qvMissing();
    // The gradient goes straight into the point record's storage, so a direct call needs that
    // storage in place first; the tests obtain it through qvOptimizerSolution.
    bool ok = h.eval(o->options->x, &f, o->point->gradient, nullptr);
    o->point->objective = f;
    *o->iteration->objective = f;
    ++o->iteration->evaluations;
    return ok ? 0 : 1;
}

int32_t Harness::hessianCb(QVOptimizer *o) {
    Harness &h = of(o);
    h.calls.push_back({kHessian, xOf(o), 0});
    ++h.hessianCalls;
    double f = qvMissing();
    // One call yields objective, gradient and packed Hessian but counts as a single evaluation.
    // Before a direct call the tests use qvOptimizerHessianAt to provide the packed storage.
    bool ok = h.eval(o->options->x, &f, o->point->gradient, o->hessian->packed);
    o->point->objective = f;
    *o->iteration->objective = f;
    ++o->iteration->evaluations;
    return ok ? 0 : 1;
}

int32_t Harness::iterationCb(QVOptimizer *o) {
    Harness &h = of(o);
    h.calls.push_back({kIteration, xOf(o), o->iteration->iterations});
    // A negative threshold disables stopping. With threshold 2 and return value 7, iterations 0
    // and 1 return 0 and iteration 2 returns 7. This callback does not add to the evaluation
    // count.
    if (h.stopAfterIterations >= 0 && o->iteration->iterations >= h.stopAfterIterations)
        return h.iterationReturn;
    return 0;
}

void criteriaOff(QVOptimizerOptions &op) {
    // Missing rather than zero, because zero is an ordinary objective value to stop at.
    op.absconv = qvMissing();
    op.absfconv = 0;
    // Zero would not switch this one off: with all parameters fixed, a zero tolerance is already
    // met at iteration 0. A missing value would not either, since it selects a default.
    op.absgconv = -1;
    op.absxconv = 0;
    op.fconv = 0;
    op.gconv = -1;
    op.xconv = 0;
    op.fconv2 = 0;
    op.gconv2 = 0;
}

} // namespace opttest
