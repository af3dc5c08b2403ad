// Smoothing criteria of the refitted model: exact gradients and Hessians against central
// differences of refitted values, the normal-identity variant against the general one, values
// against mgcv at fixed smoothing parameters, and the edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../common/ref_table.h"
#include "pen_fit.h"
#include "qvadd_inner.h"
#include "qvadd_outer.h"
#include "qvmissing.h"

namespace test_outer_criteria {

using outertest::Family;
using outertest::PenFit;
using outertest::TermSpec;

namespace {

struct Data {
    int32_t n = 0, K = 7;
    std::vector<double> X, yGauss, yPois, yGamma;
    std::vector<double> P1, P2, sp;
    double gamma = 1.0;
    struct Crit {
        int code;
        int family;
        double gamma;
        double value, edf, dev;
    };
    std::vector<Crit> crit;
};

const Data &data() {
    static const Data d = [] {
        Data r;
        for (const auto &row : qvtest::readTokens("outer_criteria_r.txt")) {
            std::vector<double> v;
            for (size_t i = 1; i < row.size(); ++i)
                v.push_back(std::strtod(row[i].c_str(), nullptr));
            if (row[0] == "obs") {
                r.X.insert(r.X.end(), v.begin(), v.begin() + 7);
                r.yGauss.push_back(v[7]);
                r.yPois.push_back(v[8]);
                r.yGamma.push_back(v[9]);
                ++r.n;
            } else if (row[0] == "P1") {
                r.P1 = v;
            } else if (row[0] == "P2") {
                r.P2 = v;
            } else if (row[0] == "sp") {
                r.sp = {v[0], v[1]};
                r.gamma = v[2];
            } else if (row[0] == "crit") {
                r.crit.push_back(
                    {static_cast<int>(v[0]), static_cast<int>(v[1]), v[2], v[3], v[4], v[5]});
            }
        }
        return r;
    }();
    return d;
}

// Intercept; term 1: one unpenalized and two penalized columns; term 2: three penalized
// columns. M = 1 keeps term 1 fixed at its mgcv value, so that the estimated block is the
// second one in the column walk.
PenFit makeFit(Family fam, int32_t M) {
    const Data &d = data();
    TermSpec t1{1, 1, 2, d.P1, M == 2, d.sp[0]};
    TermSpec t2{4, 0, 3, d.P2, true, d.sp[1]};
    const std::vector<double> &y = fam == Family::Gauss     ? d.yGauss
                                   : fam == Family::Poisson ? d.yPois
                                                            : d.yGamma;
    return PenFit(fam, d.n, d.K, d.X, y, 1, {t1, t2});
}

std::vector<double> rhoStart(int32_t M) {
    const Data &d = data();
    if (M == 2) return {std::log(d.sp[0]), std::log(d.sp[1])};
    return {std::log(d.sp[1])};
}

const char *critName(int c) { return c == 1 ? "GCV" : c == 2 ? "UBRE" : "GACV"; }

struct Case {
    int crit;
    Family fam;
    bool gauss;
    int32_t M;
    double ridge;
};

std::string caseName(const Case &c) {
    return std::string(critName(c.crit)) +
           (c.fam == Family::Gauss     ? " normal"
            : c.fam == Family::Poisson ? " Poisson"
                                       : " gamma") +
           (c.gauss ? " normal-identity variant" : " general variant") +
           " M=" + std::to_string(c.M) + " r=" + std::to_string(c.ridge);
}

} // namespace

// Gradient and Hessian against central differences (step 1e-4 in rho) of refitted values and
// gradients; relative to the largest analytic entry, 1e-6.
TEST(OuterCriteria, DerivativesAgainstCentralDifferences) {
    std::vector<Case> cases;
    for (int crit = 1; crit <= 3; ++crit)
        for (int32_t M : {1, 2})
            for (double r : {0.0, 0.3}) {
                cases.push_back({crit, Family::Poisson, false, M, r});
                cases.push_back({crit, Family::GammaInverse, false, M, r});
                cases.push_back({crit, Family::Gauss, false, M, r});
                cases.push_back({crit, Family::Gauss, true, M, r});
            }
    const double h = 1e-4;
    for (const Case &c : cases) {
        SCOPED_TRACE(caseName(c));
        PenFit f = makeFit(c.fam, c.M);
        f.ridge = c.ridge;
        f.gamma = data().gamma;
        f.ubreScale = c.fam == Family::Poisson ? 1.0 : 0.09;
        f.poisonHessDerivs = c.gauss;
        QVADDEngine *e = f.engine();
        const std::vector<double> rho0 = rhoStart(c.M);
        ASSERT_TRUE(f.fit(rho0));
        ASSERT_EQ(qvaddOuterCriterionAtFit(e, c.crit, 2, c.gauss), 0);
        const int32_t M = c.M;
        const std::vector<double> grad(e->critGradOut, e->critGradOut + M);
        const std::vector<double> hess(e->critHessOut, e->critHessOut + M * (M + 1) / 2);
        const double v0 = e->criterionValue;
        // The gradient function gives the same value and gradient.
        ASSERT_TRUE(f.fit(rho0));
        ASSERT_EQ(qvaddOuterCriterionAtFit(e, c.crit, 1, c.gauss), 0);
        EXPECT_EQ(e->criterionValue, v0);
        for (int32_t j = 0; j < M; ++j) EXPECT_EQ(e->critGradOut[j], grad[j]);

        double gScale = 0.0, hScale = 0.0;
        for (double v : grad) gScale = std::max(gScale, std::fabs(v));
        for (double v : hess) hScale = std::max(hScale, std::fabs(v));
        for (int32_t k = 0; k < M; ++k) {
            std::vector<double> vals(2), grads(2 * M);
            for (int side = 0; side < 2; ++side) {
                std::vector<double> rho = rho0;
                rho[k] += side == 0 ? h : -h;
                ASSERT_TRUE(f.fit(rho));
                ASSERT_EQ(qvaddOuterCriterionAtFit(e, c.crit, 0, c.gauss), 0);
                vals[side] = e->criterionValue;
                ASSERT_TRUE(f.fit(rho));
                ASSERT_EQ(qvaddOuterCriterionAtFit(e, c.crit, 1, c.gauss), 0);
                for (int32_t j = 0; j < M; ++j) grads[side * M + j] = e->critGradOut[j];
            }
            const double fdGrad = (vals[0] - vals[1]) / (2 * h);
            EXPECT_NEAR(fdGrad, grad[k], 1e-6 * gScale) << "gradient entry " << k;
            for (int32_t j = 0; j < M; ++j) {
                const double fd = (grads[j] - grads[M + j]) / (2 * h);
                const double an = j >= k ? hess[j * (j + 1) / 2 + k] : hess[k * (k + 1) / 2 + j];
                EXPECT_NEAR(fd, an, 1e-6 * hScale) << "Hessian entry " << j << "," << k;
            }
        }
    }
}

// On the normal identity family the general variant (with its zero derivatives of the working
// Hessian) and the special one (which must not read them: NaN there) agree within 1e-8.
TEST(OuterCriteria, NormalIdentityVariantEqualsGeneral) {
    for (int crit = 1; crit <= 3; ++crit) {
        SCOPED_TRACE(critName(crit));
        std::vector<double> general;
        for (bool gauss : {false, true}) {
            PenFit f = makeFit(Family::Gauss, 2);
            f.ridge = 0.3;
            f.gamma = data().gamma;
            f.ubreScale = 0.09;
            f.poisonHessDerivs = gauss;
            ASSERT_TRUE(f.fit({0.2, 1.4}));
            QVADDEngine *e = f.engine();
            ASSERT_EQ(qvaddOuterCriterionAtFit(e, crit, 2, gauss), 0);
            std::vector<double> out{e->criterionValue};
            out.insert(out.end(), e->critGradOut, e->critGradOut + 2);
            out.insert(out.end(), e->critHessOut, e->critHessOut + 3);
            if (!gauss) {
                general = out;
                continue;
            }
            for (size_t i = 0; i < out.size(); ++i)
                EXPECT_TRUE(qvtest::near(out[i], general[i], 1e-8)) << "entry " << i;
        }
    }
}

// Values at the smoothing parameters mgcv was given, relative 1e-9: GCV of the normal model,
// UBRE of the Poisson model with scale 1, GACV and GCV of the gamma model (unknown scale).
// GACV divides by n - t; mgcv's by n - gamma t, so with gamma != 1 the GACV value is checked
// against mgcv's with that denominator put back to n - t (relative 1e-9 again).
TEST(OuterCriteria, ValuesAgainstMgcv) {
    const Data &d = data();
    ASSERT_EQ(d.crit.size(), 5u);
    for (const Data::Crit &c : d.crit) {
        SCOPED_TRACE(std::string(critName(c.code)) + " family " + std::to_string(c.family));
        const Family fam = c.family == 0   ? Family::Gauss
                           : c.family == 1 ? Family::Poisson
                                           : Family::GammaInverse;
        PenFit f = makeFit(fam, 2);
        f.gamma = c.gamma;
        f.ubreScale = 1.0;
        ASSERT_TRUE(f.fit({std::log(d.sp[0]), std::log(d.sp[1])}));
        double ref = c.value;
        if (c.code == 3 && c.gamma != 1.0) {
            const double n = d.n, t = f.trace(), D = f.deviance();
            ref = D / n + (c.value - D / n) * (n - c.gamma * t) / (n - t);
        }
        EXPECT_TRUE(qvtest::near(f.deviance(), c.dev, 1e-9));
        EXPECT_TRUE(qvtest::near(f.trace(), c.edf, 1e-9));
        for (int32_t level = 0; level <= 2; ++level) {
            ASSERT_EQ(qvaddOuterCriterionAtFit(f.engine(), c.code, level, fam == Family::Gauss), 0);
            EXPECT_TRUE(qvtest::near(f.engine()->criterionValue, ref, 1e-9)) << "level " << level;
        }
        if (c.code == 2) {
            // With s = 1 UBRE is D/n - 1 + 2 gamma t / n.
            const double n = d.n;
            EXPECT_TRUE(qvtest::near(f.engine()->criterionValue,
                                     f.deviance() / n - 1.0 + 2.0 * c.gamma * f.trace() / n,
                                     1e-12));
        }
    }
}

// gamma = 1 and t = n: GCV and GACV have no value (-1, missing, nothing written); UBRE has.
TEST(OuterCriteria, ZeroDenominator) {
    // K = n = 2 coefficients, H = E = I: t = 2.
    TermSpec t1{1, 0, 1, {1.0}, true, 1.0};
    PenFit f(Family::Gauss, 2, 2, {1, 0, 0, 1}, {1, 2}, 1, {t1});
    ASSERT_TRUE(f.fit({-30.0}));
    QVADDEngine *e = f.engine();
    e->hessOut[0] = e->hessOut[2] = 1.0;
    e->hessOut[1] = 0.0;
    e->penHess[0] = e->penHess[2] = 1.0;
    e->penHess[1] = 0.0;
    e->gamma = 1.0;
    for (int crit : {1, 3}) {
        for (int32_t level = 0; level <= 2; ++level) {
            e->critGradOut[0] = 42.0;
            e->criterionValue = 5.0;
            EXPECT_EQ(qvaddOuterCriterionAtFit(e, crit, level, true), -1);
            EXPECT_TRUE(qvIsMissing(e->criterionValue));
            EXPECT_EQ(e->critGradOut[0], 42.0);
        }
    }
    EXPECT_EQ(qvaddOuterCriterionAtFit(e, 2, 2, true), 0);
    EXPECT_FALSE(qvIsMissing(e->criterionValue));
}

// A Hessian call with one smoothing parameter writes one gradient and one Hessian entry.
TEST(OuterCriteria, OneParameterWritesOneEntryEach) {
    PenFit f = makeFit(Family::Poisson, 1);
    f.gamma = 1.2;
    ASSERT_TRUE(f.fit(rhoStart(1)));
    QVADDEngine *e = f.engine();
    for (int crit = 1; crit <= 3; ++crit) {
        for (int i = 0; i < 4; ++i) e->critGradOut[i] = e->critHessOut[i] = 7.0;
        ASSERT_EQ(qvaddOuterCriterionAtFit(e, crit, 2, false), 0);
        EXPECT_NE(e->critGradOut[0], 7.0);
        EXPECT_NE(e->critHessOut[0], 7.0);
        for (int i = 1; i < 4; ++i) {
            EXPECT_EQ(e->critGradOut[i], 7.0);
            EXPECT_EQ(e->critHessOut[i], 7.0);
        }
    }
}

// A smoothing parameter beyond the limit stops the derivatives with 1 (the value stands);
// missing arrays or a short work area give 2.
TEST(OuterCriteria, BadParametersAndArrays) {
    PenFit f = makeFit(Family::Poisson, 2);
    ASSERT_TRUE(f.fit(rhoStart(2)));
    QVADDEngine *e = f.engine();
    const double keep = e->rho[1];
    for (double bad : {709.09, 710.0, qvMissing()}) {
        e->rho[1] = bad;
        e->critGradOut[1] = 9.0;
        EXPECT_EQ(qvaddOuterCriterionAtFit(e, 2, 1, false), 1) << bad;
        EXPECT_FALSE(qvIsMissing(e->criterionValue));
        EXPECT_EQ(e->critGradOut[1], 9.0);
        EXPECT_EQ(qvaddOuterCriterionAtFit(e, 2, 0, false), 0) << "the value does not test lambda";
    }
    e->rho[1] = keep;
    const uint64_t size = e->workSize;
    e->workSize = static_cast<uint64_t>(qvaddInnerWorkSize(e->nCoef, e->nCoef, 2, true)) - 1;
    EXPECT_EQ(qvaddOuterCriterionAtFit(e, 3, 1, false), 2);
    EXPECT_EQ(qvaddOuterCriterionAtFit(e, 1, 1, false), 0) << "GCV needs no GACV scratch";
    e->workSize = size;
    double *hess = e->hessOut;
    e->hessOut = nullptr;
    EXPECT_EQ(qvaddOuterCriterionAtFit(e, 1, 0, false), 2);
    e->hessOut = hess;
    EXPECT_EQ(qvaddOuterCriterionAtFit(e, 4, 0, false), 2);
}

} // namespace test_outer_criteria
