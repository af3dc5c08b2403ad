// Tweedie passes (distribution 9): exact-density sums against mgcv's ldTweedie, saddlepoint
// sums against the closed form, the derivatives in the coefficients, phi and p against
// differences of the objective pass, the layout of the spline gradient over which of phi and
// p are estimated, the p = 2 flag, and the Pearson and deviance forms.
#include <cmath>

#include "../common/ref_table.h"
#include "deriv_fixture.h"

namespace test_tweedie_passes {

using namespace passtest;
using qvtest::near;

namespace {

struct Data {
    std::vector<std::vector<double>> rows; // 0 x s1 s2 w f y
    struct Sum {
        double p, phi;
        std::vector<double> b;
        double nll;
    };
    std::vector<Sum> sums;
};

const Data &data() {
    static const Data d = [] {
        Data out;
        for (const auto &row : qvtest::readTable("passes_tweedie.txt")) {
            if (row[0] == 0)
                out.rows.push_back(row);
            else
                out.sums.push_back({row[1], row[2], {row[3], row[4], row[5], row[6]}, row[7]});
        }
        return out;
    }();
    return d;
}

struct Tweedie : DerivFixture {
    std::vector<double> b4; // coefficients of (1, x, s1, s2)

    void setUpTweedie(Form f, int32_t threads = 2, double zeroTo = 0.0) {
        destroy(inst);
        form = f;
        make(threads, 9, 4, qvMissing());
        if (HasFatalFailure()) return;
        std::vector<Row> r;
        for (const auto &d : data().rows) {
            Row row;
            switch (form) {
            case Form::Parametric: row.parms = {1.0, d[1], d[2], d[3]}; break;
            case Form::Intercept:
                row.parms = {1.0};
                row.spline = {d[2], d[3]};
                break;
            case Form::General:
                row.parms = {1.0, d[1]};
                row.spline = {d[2], d[3]};
                break;
            }
            row.w = d[4];
            row.freq = d[5];
            row.y = d[6] == 0.0 ? zeroTo : d[6];
            r.push_back(row);
        }
        rows = r;
        Model m;
        m.weightVar = true;
        m.parmCols = form == Form::Parametric ? 4 : form == Form::Intercept ? 1 : 2;
        if (form != Form::Parametric) m.terms = {{2, 1, 0.0, {}}};
        load(m, rows);
        K = e->nCoef;
        e->objScale = -1.0;
        e->familyObjScale = -1.0;
    }
    // Which of phi and p are parameters (after the coefficients, phi first), their values,
    // and the density form.
    void configure(const std::vector<double> &b, bool estPhi, bool estP, double phi, double p,
                   bool exact, double shift = 0.0) {
        b4 = b;
        theta = form == Form::Intercept ? std::vector<double>{b[0], b[2], b[3]} : b;
        e->tweedieEstScale = estPhi ? 1 : 0;
        e->tweedieEstPower = estP ? 1 : 0;
        e->scaleFixed = estPhi ? qvMissing() : phi;
        e->tweediePower = estP ? qvMissing() : p;
        e->scaleMethod = QVADD_SCALE_LIKELIHOOD;
        e->tweedieExact = exact ? 1 : 0;
        e->tweedieSaddleShift = shift;
        if (estPhi) theta.push_back(phi);
        if (estP) theta.push_back(p);
        e->nParms = static_cast<int32_t>(theta.size());
        setCoefficients(e, theta);
    }
    double mu(const Row &r) const {
        const double *x = r.parms.data();
        double eta = b4[0];
        if (form == Form::Parametric) eta += b4[1] * x[1] + b4[2] * x[2] + b4[3] * x[3];
        if (form == Form::General) eta += b4[1] * x[1];
        if (form != Form::Parametric) eta += b4[2] * r.spline[0] + b4[3] * r.spline[1];
        return std::exp(eta);
    }
    // The spline gradient of the family-parameter fit: familyDim entries.
    std::vector<double> familyGrad(uint64_t dim) {
        std::copy(theta.begin(), theta.end(), e->coefficients);
        e->familyParmPass = 1;
        gradBuf.assign(dim + 1, -7.0);
        e->familyGradOut = gradBuf.data();
        e->familyDim = dim;
        last = run(QVADD_TASK_GRADIENT);
        return std::vector<double>(gradBuf.begin(), gradBuf.begin() + static_cast<int64_t>(dim));
    }
};

// Saddlepoint term in long double: 0.5 log(2 pi s) + (p/2) log(y + c) + h/s, s = phi/w, with
// h the half unit deviance (the gamma form y/mu - 1 - log(y/mu) when gammaForm is set).
long double saddleTerm(long double y, long double mu, long double phi, long double w, long double p,
                       long double c, bool gammaForm) {
    const long double s = phi / w;
    long double h;
    if (gammaForm)
        h = y / mu - 1 - std::log(y / mu);
    else if (y == 0)
        h = std::pow(mu, 2 - p) / (2 - p);
    else
        h = y * (std::pow(mu, 1 - p) - std::pow(y, 1 - p)) / (p - 1) +
            (std::pow(y, 2 - p) - std::pow(mu, 2 - p)) / (p - 2);
    return 0.5L * std::log(2 * 3.14159265358979323846264338327950288L * s) +
           p / 2 * std::log(y + c) + h / s;
}

} // namespace

TEST_F(Tweedie, ExactSumsAgainstLdTweedie) {
    for (Form f : {Form::Parametric, Form::General}) {
        setUpTweedie(f);
        ASSERT_FALSE(HasFatalFailure());
        for (const Data::Sum &s : data().sums) {
            SCOPED_TRACE(testing::Message() << "p " << s.p << " phi " << s.phi << " form "
                                            << (f == Form::Parametric ? "parametric" : "general"));
            for (int est = 0; est < 2; ++est) {
                configure(s.b, est, est, s.phi, s.p, true);
                for (uint32_t code : {QVADD_TASK_OBJECTIVE, QVADD_TASK_DEVIANCE_OBJECTIVE}) {
                    ASSERT_EQ(run(code), QV_OK);
                    EXPECT_TRUE(near(e->objValue, s.nll, 1e-10)) << code;
                }
                // Without spline terms the Pearson task sums the same term.
                if (f == Form::Parametric) {
                    ASSERT_EQ(run(QVADD_TASK_PEARSON_OBJECTIVE), QV_OK);
                    EXPECT_TRUE(near(e->pearsonValue, s.nll, 1e-10));
                }
            }
        }
    }
}

TEST_F(Tweedie, SaddlepointSumsAgainstTheClosedForm) {
    struct Case {
        double p, shift;
        bool gammaForm; // within 1e-8 of 2: the gamma form of the deviance
    };
    const Case cases[] = {{1.2, 1.0 / 6.0, false}, {1.5, 1.0 / 6.0, false},
                          {1.8, 0.25, false},      {2.0 - 5e-9, 0.0, true},
                          {2.0 + 5e-9, 0.1, true}, {2.0 - 1e-6, 0.0, false},
                          {2.5, 0.0, false}};
    const Data::Sum &s = data().sums[2];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.p);
        // At p >= 2 (or taken as 2) a zero response has no finite term.
        setUpTweedie(Form::General, 2, c.p < 1.9 ? 0.0 : 0.05);
        ASSERT_FALSE(HasFatalFailure());
        configure(s.b, false, false, 1.3, c.p, false, c.shift);
        ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
        long double want = 0;
        for (const Row &r : rows)
            want += r.freq * saddleTerm(r.y, mu(r), 1.3L, r.w, c.p, c.shift, c.gammaForm);
        EXPECT_TRUE(near(e->objValue, static_cast<double>(want), 1e-12));
    }
    // A zero response without a shift has no saddlepoint term: the merge fails.
    setUpTweedie(Form::General);
    configure(s.b, false, false, 1.3, 1.5, false, 0.0);
    EXPECT_EQ(run(QVADD_TASK_OBJECTIVE), QVADD_STATUS_UNUSABLE);
    EXPECT_TRUE(qvIsMissing(e->objValue));
}

TEST_F(Tweedie, DerivativesAreDifferencesOfTheObjective) {
    const Data::Sum &s = data().sums[3];
    for (bool exact : {true, false}) {
        for (Form f : {Form::Parametric, Form::Intercept, Form::General}) {
            SCOPED_TRACE(testing::Message()
                         << (exact ? "exact" : "saddlepoint") << " form " << static_cast<int>(f));
            setUpTweedie(f);
            ASSERT_FALSE(HasFatalFailure());
            // phi = 3 keeps every row out of the tabulated density, whose derivatives are
            // forward differences (about 1e-6 absolute per row).
            configure(s.b, true, true, 3.0, 1.7, exact, 0.2);
            const int32_t n = params();
            std::vector<double> g;
            int32_t first = 0; // first parameter the gradient holds
            if (f == Form::Parametric) {
                // The full gradient in the coefficient record: innerDim = nParms.
                g = gradient(Kind::LogLik, static_cast<uint64_t>(n));
            } else {
                g = familyGrad(2);
                first = K;
            }
            ASSERT_EQ(last, QV_OK);
            for (int32_t q = first; q < n; ++q) {
                const double h = 1e-4 * std::max(1.0, std::fabs(theta[q]));
                const double fd = centralDiff(*this, q, h, [&] {
                    return f == Form::Parametric ? objective(Kind::LogLik) : familyObjective();
                });
                EXPECT_TRUE(near(g[q - first], fd, 1e-6, 1e-9)) << "parameter " << q;
            }
        }
    }
}

TEST_F(Tweedie, SplineGradientLayout) {
    // V, then G_phi at entry 1 when phi is estimated, then G_p at 1 + tweedieEstScale when p
    // is estimated; the values do not depend on which others are estimated.
    const Data::Sum &s = data().sums[1]; // p 1.2, phi 1.6
    setUpTweedie(Form::General);
    ASSERT_FALSE(HasFatalFailure());
    configure(s.b, true, true, s.phi, s.p, true);
    const std::vector<double> both = familyGrad(2);
    ASSERT_EQ(last, QV_OK);
    EXPECT_EQ(qvaddScratchSize(e, QVADD_TASK_GRADIENT), 3u);
    for (int phiEst = 0; phiEst < 2; ++phiEst)
        for (int pEst = 0; pEst < 2; ++pEst) {
            SCOPED_TRACE(testing::Message() << "phi " << phiEst << " p " << pEst);
            configure(s.b, phiEst, pEst, s.phi, s.p, true);
            const uint64_t dim = static_cast<uint64_t>(phiEst + pEst);
            EXPECT_EQ(qvaddScratchSize(e, QVADD_TASK_GRADIENT), 1 + dim);
            const std::vector<double> g = familyGrad(dim);
            ASSERT_EQ(last, QV_OK);
            const double *s0 = e->workers[0].scratch;
            if (phiEst) {
                EXPECT_EQ(g[0], both[0]);
                EXPECT_EQ(s0[1], -both[0]); // the merge applied the factor -1
            }
            if (pEst) {
                EXPECT_EQ(g[phiEst], both[1]);
            }
            // A merge longer than the bodies' vector fails.
            familyGrad(dim + 1);
            EXPECT_EQ(last, QVADD_STATUS_UNUSABLE);
        }
    // phi estimated but not by the likelihood (a moment method): its entry stays 0.
    configure(s.b, true, true, s.phi, s.p, true);
    e->scaleMethod = QVADD_SCALE_PEARSON;
    const std::vector<double> g = familyGrad(2);
    ASSERT_EQ(last, QV_OK);
    EXPECT_EQ(g[0], 0.0);
    EXPECT_EQ(g[1], both[1]);
}

TEST_F(Tweedie, PearsonFormOfASplineModel) {
    // Task 18 on a model with spline terms sums freq w (y - mu)^2 / mu^p, turned positive by
    // its merge, whatever the density form.
    const Data::Sum &s = data().sums[4];
    setUpTweedie(Form::General);
    ASSERT_FALSE(HasFatalFailure());
    for (bool exact : {true, false}) {
        configure(s.b, false, true, s.phi, s.p, exact);
        ASSERT_EQ(run(QVADD_TASK_PEARSON_OBJECTIVE), QV_OK);
        long double want = 0;
        for (const Row &r : rows) {
            const long double m = mu(r), d = r.y - m;
            want += r.freq * r.w * d * d / std::pow(m, static_cast<long double>(s.p));
        }
        EXPECT_TRUE(near(e->pearsonValue, static_cast<double>(want), 1e-12));
    }
}

TEST_F(Tweedie, SplineGradientSumsTheTermAtPowerOne) {
    // p = 1 with phi and p fixed: the spline gradient holds V alone, the sum of the same
    // exact terms as the objective pass (the Poisson case fills the density only when asked).
    setUpTweedie(Form::General);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Row> r = rows;
    for (Row &row : r) {
        row.y = std::round(row.y);
        row.w = 1.0;
    }
    loadRows(r);
    e->objScale = e->familyObjScale = -1.0;
    configure(data().sums[0].b, false, false, 1.0, 1.0, true);
    ASSERT_EQ(run(QVADD_TASK_OBJECTIVE), QV_OK);
    const double objective = e->objValue;
    EXPECT_GT(objective, 10.0);
    familyGrad(0);
    ASSERT_EQ(last, QV_OK);
    EXPECT_TRUE(near(e->familyObj, objective, 1e-14));
}

} // namespace test_tweedie_passes
