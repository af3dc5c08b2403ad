// The family-parameter fit at fixed coefficients against profile maxima computed in R
// (dnorm and dgamma sums, mgcv's ldTweedie over the dispersion and the power), with
// standard errors against the inverse observed information of optimHess at the maximum.
#include <cfloat>
#include <cmath>

#include "../common/ref_table.h"
#include "inner_fixture.h"

namespace test_family {

using namespace innertest;
using qvtest::near;

namespace {

// One reference row, where index names the R case and which tells the parameter: 0 is the
// dispersion, 1 the Tweedie power.
struct FamilyEst {
    int index, dist, which;
    double est, se;
};

// A row counts only with the tag "est" and exactly six tokens (tag, index, dist, which, est, se);
// other rows are skipped without an error.
std::vector<FamilyEst> estimates() {
    std::vector<FamilyEst> out;
    for (const auto &t : qvtest::readTokens("fit_family_r.txt"))
        if (t[0] == "est" && t.size() == 6)
            out.push_back({std::atoi(t[1].c_str()), std::atoi(t[2].c_str()),
                           std::atoi(t[3].c_str()), std::strtod(t[4].c_str(), nullptr),
                           std::strtod(t[5].c_str(), nullptr)});
    return out;
}
// Takes the first "ytw" row and drops its tag; without such a row the result is empty, which the
// size check in the dispersion-and-power test catches.
std::vector<double> tweedieResponses() {
    for (const auto &t : qvtest::readTokens("fit_family_r.txt"))
        if (t[0] == "ytw") {
            std::vector<double> y;
            for (size_t i = 1; i < t.size(); ++i) y.push_back(std::strtod(t[i].c_str(), nullptr));
            return y;
        }
    return {};
}
// The table is read once, on the first call, and never changes afterwards, so the returned
// references stay valid. An unmatched pair gives an all-zero record instead of a crash.
const FamilyEst &find(int index, int which) {
    static const std::vector<FamilyEst> all = estimates();
    for (const FamilyEst &f : all)
        if (f.index == index && f.which == which) return f;
    static const FamilyEst none{};
    return none;
}

// The engine gets raw pointers into bounds, so the vector belongs to the fixture and must not be
// resized between prepare and the fit.
struct Family : InnerFixture {
    std::vector<double> bounds;
    // The model with its coefficients fixed at the oracle fit `coefCase` and m family
    // parameters behind them, started at `start`.
    void prepare(uint32_t dist, uint32_t link, int coefCase, const std::vector<double> &start,
                 double scaleFixed = qvMissing()) {
        // coefCase counts from 1, as the oracle's cases do.
        const OracleFit &f = oracle().fits[coefCase - 1];
        setUpModel(dist, link, f.sp[0], f.sp[1], {}, 2, scaleFixed);
        if (HasFatalFailure()) return;
        std::vector<double> theta = f.coef;
        theta.insert(theta.end(), start.begin(), start.end());
        passtest::setCoefficients(e, theta);
        e->nParms = K + static_cast<int32_t>(start.size());
        // Lower limits fill the first half, upper limits the second. With 7 coefficients and 2
        // family parameters there are 18 entries: 0 to 8 lower, 9 to 17 upper. For Tweedie the
        // last parameter must be the power, since entries 8 and 17 become 1.01 and 1.99.
        bounds.assign(2 * (K + start.size()), 0.0);
        for (size_t i = 0; i < bounds.size() / 2; ++i) {
            bounds[i] = 1e-6;
            bounds[bounds.size() / 2 + i] =
                i + 1 == bounds.size() / 2 && dist == QVADD_DIST_TWEEDIE ? 1.99 : 1e6;
        }
        if (dist == QVADD_DIST_TWEEDIE) bounds[K + start.size() - 1] = 1.01;
        e->coefLower = bounds.data();
        e->coefUpper = bounds.data() + bounds.size() / 2;
        e->familyParmPass = 1;
    }
    // Standard error of family parameter i from the delivered covariance.
    double se(int i) const { return std::sqrt(e->familyHessOut[i * (i + 3) / 2]); }
};

} // namespace

TEST_F(Family, DispersionsAgainstProfileMaxima) {
    struct Case {
        uint32_t dist, link;
        int coefCase, index;
    };
    for (const Case c : {Case{1, 1, 5, 1}, Case{5, 4, 4, 2}}) {
        SCOPED_TRACE(c.dist);
        prepare(c.dist, c.link, c.coefCase, {1.0});
        if (HasFatalFailure()) return;
        const FamilyEst &want = find(c.index, 0);
        ASSERT_EQ(qvaddFitFamilyParms(e, 1), 0) << e->familyResult.status;
        EXPECT_EQ(e->familyDim, 1u);
        EXPECT_TRUE(near(e->coefficients[K], want.est, 1e-6)) << e->coefficients[K];
        ASSERT_NE(e->familyHessOut, nullptr);
        // The variance of the full log-likelihood's estimate, not of its mean.
        EXPECT_TRUE(near(se(0), want.se, 1e-4)) << se(0) << " " << want.se;
        // A Hessian of the mean log-likelihood would make the standard error too large by
        // sqrt(nObs), about 14 times for 200 observations, so the scale differs only while the
        // covariance is requested.
        EXPECT_EQ(e->familyObjScale, -1.0 / e->nObs) << "restored after the request";
        EXPECT_EQ(e->interruptReg, nullptr);
        const std::vector<double> b = oracle().fits[c.coefCase - 1].coef;
        for (int i = 0; i < K; ++i) EXPECT_EQ(e->coefficients[i], b[i]) << "coefficients fixed";
    }
}

TEST_F(Family, OuterRouteSeesTheEngineBounds) {
    prepare(1, 1, 5, {1.0});
    if (HasFatalFailure()) return;
    e->fitRoute = 0;
    // On this route the limits come from the engine's scale fields, not from the vector prepare
    // filled. The pointer comparison below proves the fit refers to the field itself.
    e->scaleLower = 1e-6;
    e->scaleUpper = 1e6;
    ASSERT_EQ(qvaddFitFamilyParms(e, 0), 0);
    const double free = e->coefficients[K];
    EXPECT_TRUE(near(free, find(1, 0).est, 1e-6));
    EXPECT_EQ(e->familyLower, &e->scaleLower);
    // A lower bound raised between calls holds the next fit.
    e->scaleLower = 0.7;
    // Restarts inside the new range. The result lands on 0.7 only because the free maximum lies
    // below it.
    e->coefficients[K] = 1.0;
    ASSERT_EQ(qvaddFitFamilyParms(e, 0), 0);
    EXPECT_TRUE(near(e->coefficients[K], 0.7, 1e-12)) << e->coefficients[K];
}

TEST_F(Family, TweedieDispersionAndPower) {
    // Set before prepare, because setUpModel runs inside it.
    yValues = tweedieResponses();
    ASSERT_EQ(yValues.size(), 200u);
    prepare(9, 4, 1, {1.0, 1.6});
    if (HasFatalFailure()) return;
    e->tweedieEstScale = 1;
    e->tweedieEstPower = 1;
    e->tweedieExact = 1;
    ASSERT_EQ(qvaddFitFamilyParms(e, 1), 0) << e->familyResult.status;
    EXPECT_EQ(e->familyDim, 2u);
    const FamilyEst &phi = find(3, 0), &p = find(3, 1);
    EXPECT_TRUE(near(e->coefficients[K], phi.est, 1e-6)) << e->coefficients[K];
    EXPECT_TRUE(near(e->coefficients[K + 1], p.est, 1e-6)) << e->coefficients[K + 1];
    ASSERT_NE(e->familyHessOut, nullptr);
    EXPECT_TRUE(near(se(0), phi.se, 1e-4));
    EXPECT_TRUE(near(se(1), p.se, 1e-4));
}

TEST_F(Family, TweediePowerAloneIsTheOneParameter) {
    yValues = tweedieResponses();
    // The dispersion is held at 1.2 through scaleFixed, so the power moves up to position K. It is
    // still the last parameter and keeps its 1.01 to 1.99 limits, and se(0) is now its standard
    // error.
    prepare(9, 4, 1, {1.6}, 1.2);
    if (HasFatalFailure()) return;
    e->tweedieEstScale = 0;
    e->tweedieEstPower = 1;
    e->tweedieExact = 1;
    ASSERT_EQ(qvaddFitFamilyParms(e, 1), 0) << e->familyResult.status;
    EXPECT_EQ(e->familyDim, 1u);
    const FamilyEst &p = find(4, 1);
    EXPECT_TRUE(near(e->coefficients[K], p.est, 1e-6)) << e->coefficients[K];
    EXPECT_TRUE(near(se(0), p.se, 1e-4));
}

TEST_F(Family, NoUsableObservationRunsNothing) {
    prepare(1, 1, 5, {1.0});
    if (HasFatalFailure()) return;
    e->nObs = 0.0;
    EXPECT_EQ(qvaddFitFamilyParms(e, 1), -1);
    EXPECT_EQ(e->coefficients[K], 1.0);
    // Zero objective calls tell this early return from an optimizer run that failed.
    EXPECT_EQ(e->familyResult.objCalls, 0);
}

} // namespace test_family
