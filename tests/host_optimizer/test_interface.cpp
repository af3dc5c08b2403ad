// The optimizer's records and operations as the fitting code uses them: creation through the
// reference host, options and their defaults, the nine criteria, status codes, bounds and
// the covariance request, failure recovery and the order of callbacks.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "harness.h"
#include "qvrefhost.h"

namespace test_interface {

using namespace opttest;

namespace {

// Rosenbrock + 1: its minimum value 1 keeps the relative criteria away from 0/0.
EvalFn shiftedRosenbrock() {
    EvalFn base = mghProblems()[0].eval;
    return [base](const double *x, double *f, double *g, double *h) {
        bool ok = base(x, f, g, h);
        if (f) *f += 1.0;
        return ok;
    };
}

// f = 0.5 x'Ax - b'x.
struct Quadratic {
    double a[3][3] = {{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}};
    double b[3] = {1, 2, 3};
    EvalFn fn() const {
        Quadratic q = *this;
        return [q](const double *x, double *f, double *g, double *h) {
            double ax[3];
            for (int i = 0; i < 3; ++i)
                ax[i] = q.a[i][0] * x[0] + q.a[i][1] * x[1] + q.a[i][2] * x[2];
            if (f)
                *f = 0.5 * (x[0] * ax[0] + x[1] * ax[1] + x[2] * ax[2]) -
                     (q.b[0] * x[0] + q.b[1] * x[1] + q.b[2] * x[2]);
            if (g)
                for (int i = 0; i < 3; ++i) g[i] = ax[i] - q.b[i];
            if (h)
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j <= i; ++j) h[i * (i + 1) / 2 + j] = q.a[i][j];
            return true;
        };
    }
};

double resultSlot(const QVOptimizer *opt, size_t offset) {
    double v;
    std::memcpy(&v, reinterpret_cast<const char *>(opt->results) + offset, sizeof v);
    return v;
}

} // namespace

TEST(OptimizerInterface, RecordsSitWhereTheEngineReadsThem) {
    Harness h;
    ASSERT_NE(h.opt, nullptr);
    const char *base = reinterpret_cast<const char *>(h.opt);
    void *word;
    std::memcpy(&word, base + 64, sizeof word);
    EXPECT_EQ(word, h.opt->ops);
    // Slot 7 of the table in the ninth word is reset.
    const char *ops = reinterpret_cast<const char *>(h.opt->ops);
    int32_t (*reset)(QVOptimizer *);
    std::memcpy(&reset, ops + 8 * 7, sizeof reset);
    EXPECT_EQ(reset(h.opt), 0);
    std::memcpy(&word, base + 144, sizeof word);
    QVOptimizerIteration *it = static_cast<QVOptimizerIteration *>(word);
    double *objPtr;
    std::memcpy(&objPtr, reinterpret_cast<const char *>(it) + 424, sizeof objPtr);
    EXPECT_EQ(objPtr, &it->currentObjective);
    // Creation through the extension table's word at byte 112.
    QVOptimizer *(*create)(QVOptimizerExtension *, int64_t);
    std::memcpy(&create, reinterpret_cast<const char *>(h.ext) + 112, sizeof create);
    QVOptimizer *second = create(h.oext, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->ops->qvOptimizerDestroy(&second), 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(h.opt->ops->qvOptimizerDestroy(&second), 0); // a null object is skipped
}

TEST(OptimizerInterface, LoadsThroughTheHostAndReleasesEverything) {
    QVHost *host = qvHostCreate();
    ASSERT_NE(host, nullptr);
    auto cycle = [&](bool &complete) {
        complete = false;
        QVExtension *ext = host->qvExtensionLoad(host, u"qvoptimizer", 11, nullptr);
        if (!ext) return;
        auto *oe = reinterpret_cast<QVOptimizerExtension *>(ext);
        QVOptimizer *opt = oe->qvOptimizerCreate(oe, 0);
        if (opt) {
            Harness h(nullptr); // only for its callbacks
            h.opt->ops->qvOptimizerDestroy(&h.opt);
            h.opt = opt;
            h.eval = shiftedRosenbrock();
            h.setup({-1.2, 1}, 2);
            int32_t st = h.run();
            if (st > 0) {
                EXPECT_NEAR(h.x[0], 1.0, 1e-4);
                complete = h.computeHessian(QV_OPT_REQUEST_COVARIANCE) == 0;
            }
            EXPECT_TRUE(st > 0 || st == QV_OPT_FAIL_MEMORY) << st;
            opt->ops->qvOptimizerDestroy(&h.opt);
        }
        ext->qvExtensionUnload(ext);
    };
    bool complete = false;
    cycle(complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(qvHostLiveTotal(host), 0);
    // Every resource-making call of the sequence fails in turn: no leak, no crash.
    for (int64_t k = 1; k < 200; ++k) {
        int64_t before = qvHostFailures(host);
        qvHostFailAtAny(host, k);
        cycle(complete);
        qvHostFailAtAny(host, 0);
        EXPECT_EQ(qvHostLiveTotal(host), 0) << "failure at call " << k;
        if (qvHostFailures(host) == before) break; // the sequence made fewer than k calls
    }
    EXPECT_TRUE(complete);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(OptimizerInterface, BoundedQuadraticCovarianceOnTheFreeBlock) {
    Quadratic q;
    const double u2 = 0.5; // the unconstrained minimizer has x2 = 1.29...: the bound binds
    // Closed form: x2 = u2, the free block solves A_FF x_F = b_F - A_F2 u2.
    double r0 = q.b[0] - q.a[0][2] * u2, r1 = q.b[1] - q.a[1][2] * u2;
    double det = q.a[0][0] * q.a[1][1] - q.a[0][1] * q.a[1][0];
    double xs0 = (q.a[1][1] * r0 - q.a[0][1] * r1) / det,
           xs1 = (q.a[0][0] * r1 - q.a[1][0] * r0) / det;
    double g2 = q.a[2][0] * xs0 + q.a[2][1] * xs1 + q.a[2][2] * u2 - q.b[2];
    ASSERT_LT(g2, 0); // at the upper bound the objective still wants to grow x2
    const double cov[3] = {q.a[1][1] / det, -q.a[0][1] / det,
                           q.a[0][0] / det}; // packed (0,0) (1,0) (1,1)
    for (int32_t tech : {2, 3, 4, 9, 10, 11, 13, 14}) {
        for (bool hess : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "technique " << tech << (hess ? "" : " without Hessian callback"));
            const double xtol = tech == 13 ? 1e-6 : 1e-9;
            Harness h;
            h.eval = q.fn();
            h.useHessian = hess;
            h.setup({0, 0, 0}, tech);
            h.setBounds({-DBL_MAX, -DBL_MAX, -DBL_MAX}, {DBL_MAX, DBL_MAX, u2});
            criteriaOff(h.options());
            h.options().absgconv = 1e-12;
            if (tech == 13) h.options().fconv2 = 1e-15;
            int32_t st = h.run();
            ASSERT_GT(st, 0);
            SCOPED_TRACE(testing::Message()
                         << "status " << st << " iterations " << h.opt->iteration->iterations);
            EXPECT_NEAR(h.x[0], xs0, xtol);
            EXPECT_NEAR(h.x[1], xs1, xtol);
            EXPECT_EQ(h.x[2], u2);
            ASSERT_EQ(h.computeHessian(QV_OPT_REQUEST_COVARIANCE), 0);
            const QVOptimizerHessianSettings &hs = *h.opt->hessianSettings;
            EXPECT_EQ(hs.flagsValid, 1);
            EXPECT_EQ(std::string(hs.flags, 3), "110");
            const double *c = h.opt->hessian->packed;
            double tol =
                hess ? 1e-12 : 1e-8; // differences of an affine gradient are exact up to rounding
            EXPECT_NEAR(c[0], cov[0], tol);
            EXPECT_NEAR(c[1], cov[1], tol);
            EXPECT_NEAR(c[2], cov[2], tol);
            EXPECT_EQ(c[3], 0.0);
            EXPECT_EQ(c[4], 0.0);
            EXPECT_EQ(c[5], 0.0);
            // The covariance step left the callbacks' copies at the solution.
            EXPECT_EQ(h.lastEvaluation()->x, h.x);
        }
    }
}

TEST(OptimizerInterface, FixedParameterIsInactive) {
    Quadratic q;
    Harness h;
    h.eval = q.fn();
    h.setup({0, 0.25, 0}, 2);
    h.setBounds({-DBL_MAX, 0.25, -DBL_MAX}, {DBL_MAX, 0.25, DBL_MAX});
    criteriaOff(h.options());
    h.options().absgconv = 1e-12;
    ASSERT_GT(h.run(), 0);
    EXPECT_EQ(h.x[1], 0.25);
    for (const Call &c : h.calls) EXPECT_EQ(c.x[1], 0.25);
    ASSERT_EQ(h.computeHessian(QV_OPT_REQUEST_COVARIANCE), 0);
    EXPECT_EQ(std::string(h.opt->hessianSettings->flags, 3), "101");
}

TEST(OptimizerInterface, StartOutsideTheBoundsIsMovedOntoThem) {
    Quadratic q;
    Harness h;
    h.eval = q.fn();
    h.setup({0, 0, 5}, 3);
    h.setBounds({-DBL_MAX, -DBL_MAX, -DBL_MAX}, {DBL_MAX, DBL_MAX, 0.5});
    EXPECT_GT(h.run(), 0);
    EXPECT_EQ(h.opt->warnFlag, 1);
    ASSERT_FALSE(h.calls.empty());
    EXPECT_EQ(h.calls.front().x[2], 0.5); // no callback ever saw the point outside the box
    for (const Call &c : h.calls) EXPECT_LE(c.x[2], 0.5);
    EXPECT_EQ(h.x[2], 0.5);
}

TEST(OptimizerInterface, DifferenceHessianCovarianceMatchesTheAnalyticInverse) {
    // Rosenbrock at its minimum (1, 1): H = [[802, -400], [-400, 200]], det 400.
    const double inv[3] = {200.0 / 400, 400.0 / 400, 802.0 / 400};
    Harness h;
    h.eval = mghProblems()[0].eval;
    h.useHessian = false;
    h.setup({1, 1}, 10);
    h.opt->hessianSettings->step = 1e-6;
    h.opt->hessianSettings->form = 2;
    ASSERT_EQ(h.apply(), 0);
    ASSERT_EQ(h.computeHessian(QV_OPT_REQUEST_COVARIANCE), 0);
    const double *c = h.opt->hessian->packed;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], inv[k], 1e-5) << k;
    EXPECT_EQ(std::string(h.opt->hessianSettings->flags, 2), "11");
    EXPECT_EQ(h.lastEvaluation()->kind, kGradient);
    EXPECT_EQ(h.lastEvaluation()->x, h.x);
    // Request 1 leaves the Hessian itself.
    ASSERT_EQ(h.computeHessian(QV_OPT_REQUEST_HESSIAN), 0);
    EXPECT_NEAR(c[0], 802, 1e-3);
    EXPECT_NEAR(c[1], -400, 1e-3);
    EXPECT_NEAR(c[2], 200, 1e-3);
}

TEST(OptimizerInterface, RecoversFromFailingTrialPoints) {
    // f = x - log x, not computable for x <= 0 (a failing callback, or a NaN value); the
    // full Newton step from 3 lands at -3.
    for (bool nan : {false, true}) {
        for (int32_t tech : {2, 3, 4, 9, 10, 11, 13, 14}) {
            SCOPED_TRACE(testing::Message() << "technique " << tech << (nan ? " NaN" : " failure"));
            Harness h;
            h.eval = [nan](const double *x, double *f, double *g, double *hh) {
                if (!(x[0] > 0)) {
                    if (nan && f) *f = std::nan("");
                    return nan; // a NaN value is handed over as if computed
                }
                if (f) *f = x[0] - std::log(x[0]);
                if (g) g[0] = 1 - 1 / x[0];
                if (hh) hh[0] = 1 / (x[0] * x[0]);
                return true;
            };
            h.setup({3}, tech);
            criteriaOff(h.options());
            h.options().absgconv = 1e-10;
            if (tech == 13) {
                h.options().absgconv = -1;
                h.options().fconv2 = 1e-16;
            }
            int32_t st = h.run();
            EXPECT_GT(st, 0);
            EXPECT_NEAR(h.x[0], 1.0, tech == 13 ? 1e-4 : 1e-6);
        }
    }
}

TEST(OptimizerInterface, FailureAtTheStartPoint) {
    Harness h;
    h.eval = [](const double *, double *, double *, double *) { return false; };
    h.setup({1, 2}, 2);
    EXPECT_EQ(h.run(), QV_OPT_NO_SOLUTION);
    EXPECT_EQ(h.x, (std::vector<double>{1, 2}));
    // Objective computable, gradient not.
    Harness g;
    g.eval = [](const double *x, double *f, double *gr, double *) {
        if (f) *f = x[0] * x[0];
        return gr == nullptr;
    };
    g.setup({1}, 3);
    EXPECT_EQ(g.run(), QV_OPT_FAIL_START_DERIV);
}

TEST(OptimizerInterface, EachCriterionAlone) {
    struct Row {
        const char *name;
        size_t offset; // of its value in the results block
        int32_t status;
        double QVOptimizerOptions::*tol;
        double value;
    };
    const Row rows[] = {
        {"ABSCONV", 48, 1, &QVOptimizerOptions::absconv, 1.0 + 1e-9},
        {"ABSFCONV", 56, 2, &QVOptimizerOptions::absfconv, 1e-9},
        {"ABSGCONV", 96, 3, &QVOptimizerOptions::absgconv, 1e-6},
        {"ABSXCONV", 80, 4, &QVOptimizerOptions::absxconv, 1e-6},
        {"FCONV", 64, 5, &QVOptimizerOptions::fconv, 1e-10},
        {"GCONV", 104, 6, &QVOptimizerOptions::gconv, 1e-12},
        {"XCONV", 88, 7, &QVOptimizerOptions::xconv, 1e-6},
        {"FCONV2", 72, 8, &QVOptimizerOptions::fconv2, 1e-12},
        {"GCONV2", 112, 9, &QVOptimizerOptions::gconv2, 1e-6},
    };
    for (int32_t tech : {2, 3, 4}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << row.name << " technique " << tech);
            Harness h;
            h.eval = shiftedRosenbrock();
            h.setup({-1.2, 1}, tech);
            criteriaOff(h.options());
            h.options().*row.tol = row.value;
            int32_t st = h.run();
            EXPECT_EQ(st, row.status);
            double v = resultSlot(h.opt, row.offset);
            EXPECT_FALSE(qvIsMissing(v));
            if (row.status == 1) {
                EXPECT_LE(v, row.value);
            } else {
                EXPECT_LE(std::fabs(v), row.value);
            }
            EXPECT_NEAR(h.x[0], 1.0, 1e-2);
        }
    }
}

TEST(OptimizerInterface, ConvergenceRunsCountSuccessiveIterations) {
    const double c = 1e-4;
    Harness h;
    h.eval = shiftedRosenbrock();
    h.setup({-1.2, 1}, 3);
    criteriaOff(h.options());
    h.options().fconv = c;
    h.options().fconvRuns = 3;
    ASSERT_EQ(h.run(), QV_OPT_FCONV);
    // The objective at each iteration, from the iteration callbacks' points.
    std::vector<double> f;
    for (const Call &call : h.calls)
        if (call.kind == kIteration) {
            double v;
            h.eval(call.x.data(), &v, nullptr, nullptr);
            f.push_back(v);
        }
    int expected = -1, streak = 0;
    for (size_t k = 1; k < f.size() && expected < 0; ++k) {
        bool met = std::fabs(f[k] - f[k - 1]) / std::fmax(std::fabs(f[k - 1]), 1e-8) <= c;
        streak = met ? streak + 1 : 0;
        if (streak == 3) expected = int(k);
    }
    EXPECT_EQ(h.opt->iteration->iterations, expected);
    EXPECT_EQ(int(f.size()) - 1, expected);
    // With one run needed the same path stops earlier.
    Harness one;
    one.eval = shiftedRosenbrock();
    one.setup({-1.2, 1}, 3);
    criteriaOff(one.options());
    one.options().fconv = c;
    one.options().fconvRuns = 1;
    ASSERT_EQ(one.run(), QV_OPT_FCONV);
    EXPECT_LT(one.opt->iteration->iterations, expected);
}

TEST(OptimizerInterface, IterationCallbackSequenceAndLastEvaluation) {
    for (int32_t tech : {2, 3, 4, 9, 10, 11, 13, 14}) {
        SCOPED_TRACE(testing::Message() << "technique " << tech);
        Harness h;
        h.eval = shiftedRosenbrock();
        h.setup({-1.2, 1}, tech);
        int32_t st = h.run();
        EXPECT_GT(st, 0);
        std::vector<double> seen = h.iterationsSeen();
        ASSERT_FALSE(seen.empty());
        for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], double(k));
        EXPECT_EQ(h.opt->iteration->iterations, seen.back());
        // Each iteration callback sees the accepted point, its objective and gradient.
        const Call *last = h.lastEvaluation();
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->x, h.x);
        if (tech >= 2 && tech <= 4) {
            EXPECT_EQ(last->kind, kHessian);
        }
        double f;
        h.eval(h.x.data(), &f, nullptr, nullptr);
        EXPECT_EQ(h.opt->point->objective, f);
        EXPECT_EQ(*h.opt->iteration->objective, f);
        EXPECT_EQ(h.opt->iteration->evaluations, int32_t(h.calls.size() - seen.size()));
    }
}

TEST(OptimizerInterface, MissingOptionsTakeDefaults) {
    // Every word left as a fresh optimizer has it: missing doubles, zero counts, technique 0.
    for (bool hess : {true, false}) {
        Harness h;
        h.eval = shiftedRosenbrock();
        h.useHessian = hess;
        h.setup({-1.2, 1}, 0);
        int32_t st = h.run();
        EXPECT_GT(st, 0);
        EXPECT_LE(st, 9);
        EXPECT_EQ(*h.opt->technique, hess ? 2 : 10);
        EXPECT_NEAR(h.x[0], 1.0, 1e-2);
    }
    // An unbounded objective stops at the default iteration limit.
    Harness u;
    u.eval = [](const double *x, double *f, double *g, double *hh) {
        if (f) *f = -x[0];
        if (g) g[0] = -1;
        if (hh) hh[0] = 0;
        return true;
    };
    u.setup({0}, 2);
    EXPECT_EQ(u.run(), QV_OPT_FAIL_LIMIT);
    EXPECT_EQ(u.opt->iteration->iterations, 200);
    EXPECT_EQ(u.opt->results->iterationLimit, 200);
}

TEST(OptimizerInterface, StatusCodes) {
    Quadratic q;
    { // a lower bound above its upper bound
        Harness h;
        h.eval = q.fn();
        h.setup({0, 0, 0}, 2);
        h.setBounds({0, 1, 0}, {1, 0, 1});
        EXPECT_EQ(h.apply(), QV_OPT_FAIL_SETUP);
        EXPECT_EQ(h.run(), QV_OPT_FAIL_SETUP);
        EXPECT_TRUE(h.calls.empty());
    }
    { // no objective callback
        Harness h;
        h.eval = q.fn();
        h.setup({0, 0, 0}, 2);
        h.opt->callbacks->objective = nullptr;
        h.opt->ops->qvOptimizerSetCallbacks(h.opt, nullptr);
        EXPECT_EQ(h.run(), QV_OPT_FAIL_SETUP);
    }
    { // technique 1: the start point evaluated, nothing moved
        Harness h;
        h.eval = q.fn();
        h.setup({0.5, 0.5, 0.5}, 1);
        EXPECT_EQ(h.run(), QV_OPT_NOT_OPTIMIZED);
        EXPECT_EQ(h.x, (std::vector<double>{0.5, 0.5, 0.5}));
        EXPECT_EQ(h.iterationsSeen(), (std::vector<double>{0}));
        EXPECT_EQ(h.lastEvaluation()->kind, kGradient);
    }
    for (int32_t t : {5, 6, 7, 8, 12, 15, -3}) { // no such technique
        Harness h;
        h.eval = q.fn();
        h.setup({0.5, 0.5, 0.5}, t);
        EXPECT_EQ(h.run(), QV_OPT_NO_TECHNIQUE) << t;
        EXPECT_EQ(h.x, (std::vector<double>{0.5, 0.5, 0.5}));
    }
    { // iteration and evaluation limits
        Harness h;
        h.eval = shiftedRosenbrock();
        h.setup({-1.2, 1}, 2);
        h.options().maxIter = 3;
        EXPECT_EQ(h.run(), QV_OPT_FAIL_LIMIT);
        EXPECT_EQ(h.opt->results->iterationLimit, 3);
        EXPECT_EQ(h.opt->iteration->iterations, 3);
        EXPECT_EQ(h.lastEvaluation()->x, h.x);
        Harness f;
        f.eval = shiftedRosenbrock();
        f.setup({-1.2, 1}, 10);
        f.options().maxFunc = 10;
        EXPECT_EQ(f.run(), QV_OPT_FAIL_LIMIT);
        EXPECT_LE(f.calls.size() - f.iterationsSeen().size(), 11u); // plus one to restore the point
        EXPECT_EQ(f.lastEvaluation()->x, f.x);
    }
    { // the iteration callback asks to stop
        Harness h;
        h.eval = shiftedRosenbrock();
        h.setup({-1.2, 1}, 2);
        h.stopAfterIterations = 2;
        h.iterationReturn = 7;
        EXPECT_EQ(h.run(), QV_OPT_STOP_CALLBACK);
        EXPECT_EQ(h.opt->results->details[0], 7);
        EXPECT_EQ(h.opt->iteration->iterations, 2);
    }
    { // every point but the start fails
        Harness h;
        h.eval = [](const double *x, double *f, double *g, double *hh) {
            if (x[0] != 2) return false;
            if (f) *f = x[0] * x[0];
            if (g) g[0] = 2 * x[0];
            if (hh) hh[0] = 2;
            return true;
        };
        h.setup({2}, 2);
        EXPECT_EQ(h.run(), QV_OPT_FAIL_EVAL);
        EXPECT_EQ(h.x[0], 2);
        EXPECT_EQ(h.lastEvaluation()->x, h.x);
    }
    { // a gradient of the wrong sign: no decrease along it
        auto liar = [](const double *x, double *f, double *g, double *hh) {
            if (f) *f = x[0] * x[0];
            if (g) g[0] = -2 * x[0];
            if (hh) hh[0] = 2;
            return true;
        };
        Harness t;
        t.eval = liar;
        t.setup({1}, 2);
        EXPECT_EQ(t.run(), QV_OPT_FAIL_RADIUS);
        Harness l;
        l.eval = liar;
        l.setup({1}, 10);
        EXPECT_EQ(l.run(), QV_OPT_FAIL_LINESEARCH);
        EXPECT_EQ(l.x[0], 1);
    }
    for (int32_t t : {2, 10, 13}) { // no parameters at all: evaluated once, nothing to move
        Harness h;
        h.eval = [](const double *, double *f, double *, double *hh) {
            if (f) *f = 4.0;
            (void)hh;
            return true;
        };
        h.setup({}, t);
        int32_t st = h.run();
        EXPECT_EQ(st, t == 13 ? QV_OPT_NO_PROGRESS : QV_OPT_ABSGCONV) << t;
        EXPECT_EQ(h.opt->point->objective, 4.0);
    }
    { // too many parameters for a technique with n x n matrices
        Harness h;
        h.eval = q.fn();
        h.setup({0, 0, 0}, 2);
        std::vector<double> big(30000, 0.0), lo(30000, -DBL_MAX), up(30000, DBL_MAX);
        h.options().n = 30000;
        h.options().x = big.data();
        h.options().lower = lo.data();
        h.options().upper = up.data();
        EXPECT_EQ(h.run(), QV_OPT_FAIL_SIZE);
        EXPECT_EQ(h.opt->results->sizeValue, 30000);
        EXPECT_EQ(h.opt->results->sizeLimit, 20000);
        h.options().n = 3;
        h.options().x = h.x.data();
        h.options().lower = h.lower.data();
        h.options().upper = h.upper.data();
    }
}

TEST(OptimizerInterface, PrecisionAndNoProgressStops) {
    // With every criterion off, a minimum that no double hits exactly: the step falls below
    // the rounding of f and the run stops at the precision limit, saying which kind of step.
    struct Row {
        int32_t technique;
        int32_t detail;
    };
    for (Row row : {Row{2, 2}, Row{3, 1}, Row{4, 1}, Row{10, 1}, Row{11, 2}}) {
        SCOPED_TRACE(testing::Message() << "technique " << row.technique);
        Harness h;
        // f = 1 + (x0^2 - 2)^2 + (x1^2 - 3)^2: minimum at (sqrt 2, sqrt 3).
        h.eval = [](const double *x, double *f, double *g, double *hh) {
            double d = x[0] * x[0] - 2, e = x[1] * x[1] - 3;
            if (f) *f = 1 + d * d + e * e;
            if (g) {
                g[0] = 4 * x[0] * d;
                g[1] = 4 * x[1] * e;
            }
            if (hh) {
                hh[0] = 12 * x[0] * x[0] - 8;
                hh[1] = 0;
                hh[2] = 12 * x[1] * x[1] - 12;
            }
            return true;
        };
        h.setup({1.0, 1.0}, row.technique);
        criteriaOff(h.options());
        int32_t st = h.run();
        EXPECT_EQ(st, QV_OPT_STOP_PRECISION);
        EXPECT_EQ(h.opt->results->details[2], row.detail);
        EXPECT_NEAR(h.x[0], std::sqrt(2.0), 1e-7);
        EXPECT_NEAR(h.x[1], std::sqrt(3.0), 1e-7);
        EXPECT_LT(h.opt->iteration->iterations, 100);
    }
    // Every parameter fixed and every criterion off: nothing can move.
    Quadratic q;
    Harness f;
    f.eval = q.fn();
    f.setup({1, 2, 3}, 2);
    f.setBounds({1, 2, 3}, {1, 2, 3});
    criteriaOff(f.options());
    EXPECT_EQ(f.run(), QV_OPT_NO_PROGRESS);
    // With ABSGCONV on, the empty free set meets it at iteration 0.
    f.options().absgconv = 0;
    EXPECT_EQ(f.run(), QV_OPT_ABSGCONV);
    EXPECT_EQ(f.opt->results->absgconv, 0.0);
}

TEST(OptimizerInterface, DifferenceGradientWithoutGradientCallback) {
    Harness h;
    h.eval = shiftedRosenbrock();
    h.useGradient = false;
    h.useHessian = false;
    h.setup({-1.2, 1}, 10);
    criteriaOff(h.options());
    h.options().absgconv = 1e-6;
    EXPECT_GT(h.run(), 0);
    EXPECT_EQ(h.opt->progress->gradFlag, 0);
    EXPECT_EQ(h.gradientCalls, 0);
    EXPECT_NEAR(h.x[0], 1.0, 1e-4);
    EXPECT_NEAR(h.x[1], 1.0, 1e-4);
    EXPECT_EQ(h.lastEvaluation()->x, h.x);
}

TEST(OptimizerInterface, WorkSpaceFailureUnderAHost) {
    QVHost *host = qvHostCreate();
    {
        Harness h(host);
        ASSERT_NE(h.opt, nullptr);
        h.eval = shiftedRosenbrock();
        h.setup({-1.2, 1}, 2);
        ASSERT_EQ(h.apply(), 0);
        qvHostFailAt(host, QVHostResource::Block, 1);
        EXPECT_EQ(h.run(), QV_OPT_FAIL_MEMORY);
        EXPECT_GT(h.opt->results->memoryBytes, 0);
        qvHostFailAt(host, QVHostResource::Block, 0);
        EXPECT_GT(h.run(), 0); // the next run has its memory
        EXPECT_NEAR(h.x[0], 1.0, 1e-3);
    }
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(OptimizerInterface, RunContinuesAndResetClears) {
    Harness h;
    h.eval = shiftedRosenbrock();
    h.setup({-1.2, 1}, 2);
    criteriaOff(h.options());
    h.options().absgconv = 1e-10;
    h.options().maxIter = 5;
    EXPECT_EQ(h.run(), QV_OPT_FAIL_LIMIT);
    std::vector<double> mid = h.x;
    EXPECT_NE(h.opt->retainedState, 0u);
    h.calls.clear();
    h.options().maxIter = 200;
    EXPECT_EQ(h.run(), QV_OPT_ABSGCONV);
    ASSERT_FALSE(h.calls.empty());
    EXPECT_EQ(h.calls.front().x, mid); // the second run starts where the first stopped
    EXPECT_EQ(h.iterationsSeen().front(), 0.0);
    EXPECT_NEAR(h.x[0], 1.0, 1e-8);
    EXPECT_EQ(h.opt->ops->qvOptimizerReset(h.opt), 0);
    EXPECT_EQ(h.opt->retainedState, 0u);
    EXPECT_EQ(h.opt->iteration->evaluations, 0);
    EXPECT_EQ(h.options().absgconv, 1e-10);        // options stay
    EXPECT_EQ(h.opt->callbacks->hessian, nullptr); // callbacks do not
    EXPECT_EQ(h.opt->callbacks->objective, nullptr);
    EXPECT_EQ(h.run(), QV_OPT_FAIL_SETUP);
}

TEST(OptimizerInterface, MaximizeFlag) {
    Harness h;
    h.eval = [](const double *x, double *f, double *g, double *hh) {
        if (f) *f = -(x[0] - 2) * (x[0] - 2);
        if (g) g[0] = -2 * (x[0] - 2);
        if (hh) hh[0] = -2;
        return true;
    };
    h.setup({0}, 2);
    h.options().flags = QV_OPT_FLAG_MAXIMIZE;
    EXPECT_GT(h.run(), 0);
    EXPECT_NEAR(h.x[0], 2.0, 1e-10);
    ASSERT_EQ(h.computeHessian(QV_OPT_REQUEST_COVARIANCE), 0);
    EXPECT_NEAR(h.opt->hessian->packed[0], 0.5, 1e-12); // inverse of minus the Hessian
}

TEST(OptimizerInterface, SolutionAndHessianSlotsBeforeARun) {
    // The start evaluation of the fitting code: slot 18, the gradient callback, slot 19, the
    // Hessian callback, then the run.
    Harness h;
    h.eval = shiftedRosenbrock();
    h.setup({-1.2, 1}, 2);
    ASSERT_EQ(h.apply(), 0);
    ASSERT_EQ(h.opt->ops->qvOptimizerSolution(h.opt), 0);
    EXPECT_EQ(h.opt->point->n, 2);
    ASSERT_NE(h.opt->point->gradient, nullptr);
    EXPECT_EQ(Harness::gradientCb(h.opt), 0);
    ASSERT_EQ(h.opt->ops->qvOptimizerHessianAt(h.opt), 0);
    ASSERT_NE(h.opt->hessian->packed, nullptr);
    EXPECT_EQ(Harness::hessianCb(h.opt), 0);
    EXPECT_NEAR(h.opt->hessian->packed[0], 1330.0, 1e-9); // 1200 x0^2 - 400 x1 + 2 at (-1.2, 1)
    EXPECT_GT(h.run(), 0);
    EXPECT_NEAR(h.x[0], 1.0, 1e-3);
}

TEST(OptimizerInterface, InterruptUnwindsAndLeavesTheObjectUsable) {
    Harness h;
    int count = 0;
    EvalFn base = shiftedRosenbrock();
    h.eval = [&](const double *x, double *f, double *g, double *hh) {
        if (++count == 5) throw QVJumpException{nullptr, 3};
        return base(x, f, g, hh);
    };
    h.setup({-1.2, 1}, 2);
    EXPECT_THROW(h.run(), QVJumpException);
    EXPECT_GT(h.run(), 0);
    EXPECT_NEAR(h.x[0], 1.0, 1e-3);
}

TEST(OptimizerInterface, QuasiNewtonRestartWord) {
    // Two runs of BFGS (and of the double dogleg): the second continues with the kept
    // approximation unless option word 84 asks for a fresh one, which costs evaluations.
    for (int32_t tech : {10, 11}) {
        SCOPED_TRACE(testing::Message() << "technique " << tech);
        auto secondRun = [&](bool restart) {
            Harness h;
            h.eval = shiftedRosenbrock();
            h.setup({-1.2, 1}, tech);
            criteriaOff(h.options());
            h.options().absgconv = 1e-9;
            h.options().maxIter = 25; // stop on the way, near the valley floor
            EXPECT_EQ(h.run(), QV_OPT_FAIL_LIMIT);
            h.options().maxIter = 500;
            if (restart) h.options().resetQuasiNewton = 1;
            h.calls.clear();
            int32_t st = h.run();
            EXPECT_EQ(st, QV_OPT_ABSGCONV);
            EXPECT_NEAR(h.x[0], 1.0, 1e-6);
            EXPECT_EQ(h.options().resetQuasiNewton, 0u); // consumed
            return h.objectiveCalls + h.gradientCalls;
        };
        int kept = secondRun(false), fresh = secondRun(true);
        EXPECT_NE(kept, fresh);
        EXPECT_LT(kept, fresh);
    }
}

TEST(OptimizerInterface, NelderMeadNeverCallsTheGradient) {
    Harness h;
    h.eval = shiftedRosenbrock();
    h.setup({-1.2, 1}, 13);
    criteriaOff(h.options());
    h.options().fconv2 = 1e-15;
    int32_t st = h.run();
    EXPECT_TRUE(st == QV_OPT_FCONV2 || st == QV_OPT_STOP_SIMPLEX) << st;
    EXPECT_EQ(h.gradientCalls, 0);
    EXPECT_EQ(h.hessianCalls, 0);
    EXPECT_NEAR(h.x[0], 1.0, 1e-4);
    EXPECT_NEAR(h.x[1], 1.0, 1e-4);
    if (st == QV_OPT_FCONV2) {
        EXPECT_LE(h.opt->results->fconv2, 1e-15);
    } else {
        EXPECT_EQ(h.opt->results->details[1], 2);
    }
    EXPECT_EQ(h.opt->progress->gradFlag, 0);
    EXPECT_EQ(h.lastEvaluation()->x, h.x);
}

TEST(OptimizerInterface, FittingCodeSequenceWithoutHessianCallback) {
    // The parametric fit's use: technique left 0 (so BFGS, no Hessian callback), a bounded
    // variance, a rerun with a fresh approximation (word 84), a restart with the kept state
    // cleared (word 384), then the covariance from differences of the gradient.
    const std::vector<double> y = {1.2, 0.7, 2.9, 1.8, 2.2, 0.4, 1.5, 2.6};
    const double n = double(y.size());
    double mean = 0;
    for (double v : y) mean += v / n;
    double ss = 0;
    for (double v : y) ss += (v - mean) * (v - mean);
    const double vhat = ss / n;
    Harness h;
    // Mean negative log-likelihood of N(mu, v).
    h.eval = [&](const double *x, double *f, double *g, double *) {
        double mu = x[0], v = x[1];
        if (!(v > 0)) return false;
        double s = 0, s1 = 0;
        for (double yi : y) {
            s += (yi - mu) * (yi - mu);
            s1 += yi - mu;
        }
        if (f) *f = 0.5 * std::log(2 * 3.141592653589793 * v) + s / (2 * n * v);
        if (g) {
            g[0] = -s1 / (n * v);
            g[1] = 0.5 / v - s / (2 * n * v * v);
        }
        return true;
    };
    h.useHessian = false;
    h.setup({0.0, 1.0}, 0);
    h.setBounds({-DBL_MAX, 1e-8}, {DBL_MAX, DBL_MAX});
    h.options().fconv = 2.107342425544702e-08;
    h.options().gconv = 1e-7;
    ASSERT_EQ(h.apply(), 0);
    int32_t st = h.run();
    ASSERT_GE(st, 1);
    ASSERT_LE(st, 9);
    EXPECT_EQ(*h.opt->technique, 10);
    h.options().resetQuasiNewton = 1; // the rerun with the exact density
    EXPECT_GT(h.run(), 0);
    h.opt->retainedState = 0; // the restart from the intercept
    EXPECT_GT(h.run(), 0);
    // The default GCONV 1e-7 leaves f within about 1e-7 |f| of its minimum.
    EXPECT_NEAR(h.x[0], mean, 1e-3);
    EXPECT_NEAR(h.x[1], vhat, 1e-3);
    // Covariance request as the fitting code makes it; polish x first so that the closed
    // form at (mean, vhat) applies.
    criteriaOff(h.options());
    h.options().absgconv = 1e-12;
    EXPECT_GT(h.run(), 0);
    h.options().hessianFlags = 8;
    h.opt->hessianSettings->form = 2;
    h.opt->hessianSettings->step = 1e-6;
    ASSERT_EQ(h.computeHessian(QV_OPT_REQUEST_COVARIANCE), 0);
    const double *c = h.opt->hessian->packed;
    // Inverse Hessian of the mean negative log-likelihood at the estimate: diag(v, 2 v^2).
    EXPECT_NEAR(c[0], vhat, 1e-5 * vhat);
    EXPECT_NEAR(c[1], 0.0, 1e-6);
    EXPECT_NEAR(c[2], 2 * vhat * vhat, 1e-5 * vhat * vhat);
    EXPECT_EQ(h.opt->hessianSettings->flagsValid, 1);
    EXPECT_EQ(std::string(h.opt->hessianSettings->flags, 2), "11");
    EXPECT_EQ(h.lastEvaluation()->x, h.x);
}

TEST(OptimizerInterface, RosenbrockWithAnActiveUpperBound) {
    // With x0 <= 0.5 the minimum lies on the valley floor x1 = x0^2 at the bound: (0.5, 0.25),
    // where the gradient is (-1, 0): the bound holds x0, x1 is free.
    for (int32_t tech : {2, 3, 4, 9, 10, 11, 13, 14}) {
        for (bool hess : {true, false}) {
            if (tech > 4 && hess) continue;
            SCOPED_TRACE(testing::Message()
                         << "technique " << tech << (hess ? "" : " (no Hessian callback)"));
            Harness h;
            h.eval = mghProblems()[0].eval;
            h.useHessian = hess;
            h.setup({-1.2, 1}, tech);
            h.setBounds({-DBL_MAX, -DBL_MAX}, {0.5, DBL_MAX});
            criteriaOff(h.options());
            h.options().absgconv = 1e-10;
            if (tech == 13) h.options().fconv2 = 1e-15;
            h.options().maxIter = 5000;
            int32_t st = h.run();
            EXPECT_GT(st, 0);
            EXPECT_EQ(h.x[0], 0.5);
            EXPECT_NEAR(h.x[1], 0.25, tech == 13 ? 1e-5 : 1e-8);
            ASSERT_EQ(h.computeHessian(QV_OPT_REQUEST_COVARIANCE), 0);
            EXPECT_EQ(std::string(h.opt->hessianSettings->flags, 2), "01");
            // Free block: 1/200 at x1's diagonal, zeros for x0.
            EXPECT_NEAR(h.opt->hessian->packed[2], 1.0 / 200, 1e-9);
            EXPECT_EQ(h.opt->hessian->packed[0], 0.0);
            EXPECT_EQ(h.opt->hessian->packed[1], 0.0);
        }
    }
}

// The Newton-radius flag: a quadratic whose minimum lies 1000 away takes the full Newton step
// at once (the default radius, |x| of the start, is doubled up to there over many
// iterations); where the Hessian at the start is not positive definite the run is the one
// without the flag, call for call.
TEST(OptimizerInterface, NewtonRadiusFlagTakesTheNewtonStepFromTheStart) {
    Quadratic q;
    for (double &v : q.b) v *= 1000.0;
    // The minimum A^-1 b by Cramer's rule.
    const auto det3 = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    double want[3];
    for (int c = 0; c < 3; ++c) {
        double m[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m[i][j] = j == c ? q.b[i] : q.a[i][j];
        want[c] = det3(m) / det3(q.a);
    }
    double iterations[2] = {0, 0};
    for (int flag = 0; flag < 2; ++flag) {
        SCOPED_TRACE(flag);
        Harness h;
        h.eval = q.fn();
        h.setup({0, 0, 0}, 2);
        if (flag) h.options().flags |= QV_OPT_FLAG_NEWTON_RADIUS;
        EXPECT_GT(h.run(), 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(h.x[i], want[i], 1e-9 * std::fabs(want[i]));
        iterations[flag] = h.opt->iteration->iterations;
    }
    EXPECT_LE(iterations[1], 2.0);
    EXPECT_GE(iterations[0], 6.0);

    // (x^2 - 1)^2 + y^2 from x = 0.1, where the curvature in x is negative.
    std::vector<Call> runs[2];
    for (int flag = 0; flag < 2; ++flag) {
        Harness h;
        h.eval = [](const double *x, double *f, double *g, double *hh) {
            const double u = x[0] * x[0] - 1.0;
            if (f) *f = u * u + x[1] * x[1];
            if (g) g[0] = 4.0 * x[0] * u, g[1] = 2.0 * x[1];
            if (hh) hh[0] = 12.0 * x[0] * x[0] - 4.0, hh[1] = 0.0, hh[2] = 2.0;
            return true;
        };
        h.setup({0.1, 3.0}, 2);
        if (flag) h.options().flags |= QV_OPT_FLAG_NEWTON_RADIUS;
        EXPECT_GT(h.run(), 0);
        EXPECT_NEAR(h.x[0], 1.0, 1e-6);
        runs[flag] = h.calls;
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t i = 0; i < runs[0].size(); ++i) {
        EXPECT_EQ(runs[0][i].kind, runs[1][i].kind) << "call " << i;
        EXPECT_EQ(runs[0][i].x, runs[1][i].x) << "call " << i;
    }
}

} // namespace test_interface
