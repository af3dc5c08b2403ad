// Fixture of the inner-fit tests: the oracle data set (rows, penalties and mgcv's fits at
// given smoothing parameters) loaded as a model of two parametric columns and two penalized
// terms, with the optimizer settings of a tight fit; dense helpers for the checks.
#ifndef TEST_INNER_FIXTURE_H
#define TEST_INNER_FIXTURE_H

#include <vector>

#include "../passes/pass_fixture.h"
#include "qvadd_inner.h"

namespace innertest {

struct OracleFit {
    int index = 0;
    uint32_t dist = 0, link = QVADD_LINK_DEFAULT;
    double sp[2] = {0, 0};
    double deviance = 0;
    std::vector<double> coef, grad, hess, vp;
};

struct Oracle {
    std::vector<std::vector<double>> rows; // y (four families), x, a1..a3, b1, b2
    std::vector<double> SA, SB;
    std::vector<OracleFit> fits;
};
const Oracle &oracle();

// Dense symmetric n x n from packed lower by rows, and back.
std::vector<double> unpack(const std::vector<double> &p, int n);
std::vector<double> unpack(const double *p, int n);
// Inverse of a symmetric positive definite matrix by Cholesky (dense, row-major).
std::vector<double> spdInverse(std::vector<double> a, int n);

struct InnerFixture : passtest::Fixture {
    int32_t K = 7;
    std::vector<double> rhoBuf;
    std::vector<double> yValues; // responses in place of the oracle's column, when given
    // Factors c of the five penalized columns (a1..a3, b1, b2), the penalties times c_i c_j,
    // so that the fit's coefficients are the unscaled fit's divided by them; empty: none.
    std::vector<double> columnScale;
    bool defaultSettings = false; // the optimizer's defaults in place of a tight fit
    // An instance for the family with the oracle's rows; lambda[t] fixed, or missing for a
    // term whose smoothing parameter is estimated (its log value from rho, in term order).
    void setUpModel(uint32_t dist, uint32_t link, double lamA, double lamB,
                    const std::vector<double> &rho = {}, int32_t threads = 2,
                    double scaleFixed = 1.0, int yColumn = -1);
    void setRho(const std::vector<double> &rho);
    // The inner fit on the given route (0 outer, 1 performance) with the derivative flag.
    int32_t fit(int32_t flag = 0, uint32_t route = 1);
    std::vector<double> coef() const {
        return std::vector<double>(e->coefficients, e->coefficients + K);
    }
};

} // namespace innertest

#endif
