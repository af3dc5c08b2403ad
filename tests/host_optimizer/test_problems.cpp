// Moré-Garbow-Hillstrom problems (ACM TOMS 7, 1981) with their published minimizers, solved
// by every technique; x* must be reached within 1e-6 (relative to max(1, |x*_i|)).
#include <gtest/gtest.h>

#include <cmath>

#include "harness.h"

namespace test_problems {

using namespace opttest;

namespace {

struct TechniqueCase {
    int32_t technique;
    bool hessian;          // a Hessian callback (else differences of the gradient)
    double tol;            // accuracy demanded of x*
    bool separate = false; // callbacks deliver only their own quantity (options 164, 168 = 0)
};

void solveAll(const std::vector<TechniqueCase> &cases) {
    for (const TechniqueCase &tc : cases) {
        for (const Problem &p : mghProblems()) {
            SCOPED_TRACE(testing::Message() << p.name << " technique " << tc.technique
                                            << (tc.hessian ? "" : " (difference Hessian)"));
            Harness h;
            h.eval = p.eval;
            h.useHessian = tc.hessian;
            h.setup(p.x0, tc.technique);
            QVOptimizerOptions &op = h.options();
            if (tc.separate) {
                op.gradWithObjective = 0;
                op.hessWithGradient = 0;
            }
            criteriaOff(op);
            // Differences of the gradient lose accuracy where the gradient itself is tiny.
            op.absgconv =
                tc.hessian ? p.absgconv : std::fmax(p.absgconv, tc.technique == 9 ? 1e-18 : 1e-19);
            if (tc.technique == 13) { // no gradient: the spread of the simplex values decides
                op.absgconv = -1;
                op.fconv2 = 1e-16;
            }
            op.maxIter = 20000;
            ASSERT_EQ(h.apply(), 0);
            int32_t st = h.run();
            EXPECT_GT(st, 0) << "status " << st;
            for (int i = 0; i < p.n; ++i)
                EXPECT_NEAR(h.x[i], p.xstar[i], tc.tol * std::fmax(1.0, std::fabs(p.xstar[i])))
                    << "x" << i;
            // The last evaluation is at the returned point.
            const Call *last = h.lastEvaluation();
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(last->x, h.x);
        }
    }
}

} // namespace

TEST(OptimizerProblems, NewtonTechniques) {
    solveAll({{2, true, 1e-6}, {3, true, 1e-6}, {4, true, 1e-6}});
}

TEST(OptimizerProblems, NewtonTechniquesWithSeparateCallbacks) {
    solveAll({{2, true, 1e-6, true},
              {3, true, 1e-6, true},
              {4, true, 1e-6, true},
              {10, false, 1e-6, true}});
}

TEST(OptimizerProblems, NewtonTechniquesWithDifferenceHessian) {
    solveAll({{2, false, 1e-6}, {3, false, 1e-6}, {4, false, 1e-6}});
}

TEST(OptimizerProblems, FirstDerivativeTechniques) {
    solveAll({{9, false, 1e-6}, {10, false, 1e-6}, {11, false, 1e-6}, {14, false, 1e-6}});
}

TEST(OptimizerProblems, NelderMead) { solveAll({{13, false, 1e-4}}); }

} // namespace test_problems
