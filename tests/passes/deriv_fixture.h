// Fixture of the gradient and Hessian tests: a model of one distribution and link in one of
// the three row forms (parametric columns only; the intercept then spline columns; parametric
// columns then spline columns) over rows with random weights, frequencies 1 to 3 and an
// offset, and the objective, gradient and Hessian passes as functions of the parameter
// vector, read from the records their merges write.
#ifndef TEST_PASSES_DERIV_FIXTURE_H
#define TEST_PASSES_DERIV_FIXTURE_H

#include <vector>

#include "pass_fixture.h"

namespace passtest {

enum class Form { Parametric, Intercept, General };

// Which objective form: log-likelihood (13-15), Pearson (18-20) or deviance (23-25).
enum class Kind { LogLik, Pearson, Deviance };

uint32_t objectiveCode(Kind k);
uint32_t gradientCode(Kind k);
uint32_t hessianCode(Kind k);

struct FamilyCase {
    uint32_t dist, link;
    double scale;          // dispersion (shape for the gamma, k for the negative binomial)
    std::vector<double> b; // coefficients of (1, x, s1, s2)
    bool hasScale() const {
        return dist == QVADD_DIST_NORMAL || dist == QVADD_DIST_GAMMA ||
               dist == QVADD_DIST_INV_GAUSS || dist == QVADD_DIST_NEG_BIN;
    }
};

struct Packed {
    double value = 0.0;
    std::vector<double> grad, hess;
};

struct DerivFixture : Fixture {
    Form form = Form::General;
    bool estimated = false; // the dispersion or shape is parameter K
    int32_t K = 0;
    std::vector<double> theta; // the parameter vector the passes see
    std::vector<Row> rows;
    std::vector<double> gradBuf, hessBuf;

    // The instance, rows and model for the case; theta from the case's coefficients (and its
    // scale as parameter K when estimated).
    void setUp(const FamilyCase &c, bool estimatedScale, Form f, int32_t threads = 2);
    // Rows of the case's model with responses drawn at its coefficients (seeded).
    std::vector<Row> makeRows(const FamilyCase &c, int32_t n);
    // Loads rows (replacing the current ones) for the current form.
    void loadRows(const std::vector<Row> &r);
    int32_t params() const { return static_cast<int32_t>(theta.size()); }

    // Status of the last pass run through these helpers.
    QVStatus last = 0;
    double objective(Kind k);
    // Gradient through the merge's record: m entries (innerDim = m for the log-likelihood
    // and deviance forms; K + shapeInParms for the Pearson form, m ignored).
    std::vector<double> gradient(Kind k, uint64_t m);
    Packed hessian(Kind k, uint64_t m);
    // The family-parameter forms (familyParmPass set, family record of one entry).
    double familyObjective();
    double familyGradient();
    Packed familyHessian();

private:
    void put();
};

// Central difference of fourth order of f in theta[p] with step h.
template <class F> double centralDiff(DerivFixture &d, int32_t p, double h, F &&f) {
    const double keep = d.theta[p];
    double v[4];
    const double steps[4] = {2 * h, h, -h, -2 * h};
    for (int i = 0; i < 4; ++i) {
        d.theta[p] = keep + steps[i];
        v[i] = f();
    }
    d.theta[p] = keep;
    return (-v[0] + 8 * v[1] - 8 * v[2] + v[3]) / (12 * h);
}

inline uint64_t tri(uint64_t n) { return n * (n + 1) / 2; }

} // namespace passtest

#endif
