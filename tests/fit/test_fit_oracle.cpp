// Parametric fits against R (tools/oracles/fit_parametric_r.R), and fits that must not change
// when rows are repeated, permuted or split over more workers.
#include <cmath>

#include "fit_fixture.h"
#include "fit_oracle.h"
#include "qvadd_fit.h"
#include "qvadd_instance.h"
#include "qvadd_tables.h"
#include "qvmissing.h"

namespace test_fit_oracle {

using namespace fittest;

namespace {

using ParametricFit = FitFixture;

// Coefficients 1e-6 relative, standard errors from the covariance 1e-5 relative, the
// log-likelihood 1e-8 relative; AIC, AICC and BIC are the closed forms of R's log-likelihood
// with k = all parameters. Options: the gradient criteria ABSGCONV 1e-10 and GCONV 1e-12 (the
// defaults 1e-5 and 1e-7 act on the mean log-likelihood and stop Newton's method one step
// early, up to 5e-4 away in the coefficients).
TEST_F(ParametricFit, AgainstR) {
    for (const char *name :
         {"normal", "binomial", "binary", "probit", "poisson", "gamma", "invgauss", "negbin"}) {
        SCOPED_TRACE(name);
        const Oracle::Fit &f = oracle().fits.at(name);
        configure(f.dist, f.link);
        ASSERT_TRUE(open(oracle().sets.at(f.set).table(), specFor(f.set)));
        tighten();
        ASSERT_EQ(run(), 0u);
        ASSERT_EQ(e->nParms, f.nParms);
        EXPECT_GE(e->innerResult.status, 1);
        EXPECT_LE(e->innerResult.status, 9) << "a convergence criterion was met";
        for (int32_t j = 0; j < f.nParms; ++j) {
            EXPECT_PRED3(relNear, e->coefficients[j], f.est[j], 1e-6) << "parameter " << j;
            const double v = e->covariance[j * (j + 3) / 2];
            EXPECT_PRED3(relNear, std::sqrt(v), f.se[j], 1e-5) << "standard error " << j;
        }
        const double k = f.nParms, n = f.n, LL = f.loglik;
        EXPECT_EQ(e->edfTotal, k);
        EXPECT_EQ(e->nObs, n);
        EXPECT_PRED3(relNear, e->penLogLik, LL, 1e-8);
        EXPECT_PRED3(relNear, e->aic, -2 * LL + 2 * k, 1e-8);
        EXPECT_PRED3(relNear, e->aicc, -2 * LL + 2 * n * k / (n - k - 1), 1e-8);
        EXPECT_PRED3(relNear, e->bic, -2 * LL + k * std::log(n), 1e-8);
        EXPECT_EQ(e->residualDf, n - k);

        // The tables the run handed over.
        const QVReportTableView *pe = table(QVADD_RESULT_PARAMETER_ESTIMATES);
        ASSERT_NE(pe, nullptr);
        size_t kept = 0;
        for (size_t r = 0; r < pe->rowCount(); ++r) {
            if (pe->integer(r, "DF") == 0) continue;
            ASSERT_LT(kept, f.se.size());
            EXPECT_PRED3(relNear, pe->number(r, "Estimate"), f.est[kept], 1e-6) << "row " << r;
            EXPECT_PRED3(relNear, pe->number(r, "StdErr"), f.se[kept], 1e-5) << "row " << r;
            ++kept;
        }
        EXPECT_EQ(kept, static_cast<size_t>(f.nParms)) << "one row per parameter with DF 1";
        EXPECT_NE(table(QVADD_RESULT_CONVERGENCE), nullptr);
        EXPECT_NE(table(QVADD_RESULT_LIKELIHOOD_HIST), nullptr);
        EXPECT_NE(table(QVADD_RESULT_FIT_STATISTICS), nullptr);
        close();
    }
}

// What the metamorphic tests compare.
struct Result {
    QVStatus status = 0;
    std::vector<double> est, se;
    double loglik = 0, n = 0;
};

Result fitOnce(FitFixture &f, const QVRefTable &t, const QVRefModelSpec &s, uint32_t dist,
               uint32_t link, int32_t threads) {
    Result r;
    f.configure(dist, link, threads);
    if (!f.open(t, s)) return r;
    f.tighten();
    r.status = f.run();
    for (int32_t j = 0; j < f.e->nParms; ++j) {
        r.est.push_back(f.e->coefficients[j]);
        r.se.push_back(std::sqrt(f.e->covariance[j * (j + 3) / 2]));
    }
    r.loglik = f.e->penLogLik;
    r.n = f.e->nObs;
    f.close();
    return r;
}

void expectSame(const Result &a, const Result &b, double tol) {
    ASSERT_EQ(a.status, 0u);
    ASSERT_EQ(b.status, 0u);
    ASSERT_EQ(a.est.size(), b.est.size());
    for (size_t j = 0; j < a.est.size(); ++j) {
        EXPECT_NEAR(a.est[j], b.est[j], tol * (1 + std::fabs(a.est[j]))) << j;
        EXPECT_NEAR(a.se[j], b.se[j], tol * a.se[j]) << j;
    }
    EXPECT_NEAR(a.loglik, b.loglik, tol * std::fabs(a.loglik));
    EXPECT_EQ(a.n, b.n);
}

// A data set with its rows repeated, permuted, or given a frequency column.
QVRefTable reshaped(const Oracle::Set &set, const std::vector<size_t> &order,
                    const std::vector<double> *freq) {
    Oracle::Set copy;
    copy.names = set.names;
    for (size_t i : order) copy.rows.push_back(set.rows[i]);
    QVRefTable t = copy.table();
    if (freq) t.addNumbers("f", *freq);
    return t;
}

// The default gradient criteria (ABSGCONV 1e-5, GCONV 1e-7 on the mean log-likelihood) stop
// Newton's method short of the solution; the fit carries on from there to R's coefficients
// within 1e-8 relative (1e-9 of the largest for a coefficient near 0), with the optimizer's
// status and criterion value as it ended.
TEST_F(ParametricFit, DefaultTolerancesReachRsCoefficients) {
    for (const char *name :
         {"normal", "binomial", "binary", "probit", "poisson", "gamma", "invgauss", "negbin"}) {
        SCOPED_TRACE(name);
        const Oracle::Fit &f = oracle().fits.at(name);
        configure(f.dist, f.link);
        ASSERT_TRUE(open(oracle().sets.at(f.set).table(), specFor(f.set)));
        ASSERT_TRUE(qvIsMissing(e->fitSettings.absgconv) && qvIsMissing(e->fitSettings.gconv))
            << "default settings";
        ASSERT_EQ(run(), 0u);
        ASSERT_EQ(e->nParms, f.nParms);
        EXPECT_GE(e->innerResult.status, 1);
        EXPECT_LE(e->innerResult.status, 9) << "a convergence criterion was met";
        EXPECT_FALSE(qvIsMissing(e->innerResult.convValue));
        double largest = 0.0;
        for (double v : f.est) largest = std::fmax(largest, std::fabs(v));
        for (int32_t j = 0; j < f.nParms; ++j)
            EXPECT_NEAR(e->coefficients[j], f.est[j],
                        std::fmax(1e-8 * std::fabs(f.est[j]), 1e-9 * largest))
                << "parameter " << j;
        EXPECT_PRED3(relNear, e->penLogLik, f.loglik, 1e-10);
        close();
    }
}

TEST_F(ParametricFit, FrequencyRowOrderAndThreads) {
    const Oracle::Fit &fit = oracle().fits.at("poisson");
    const Oracle::Set &set = oracle().sets.at(fit.set);
    const QVRefModelSpec spec = specFor(fit.set);
    std::vector<size_t> once, twice, permuted;
    for (size_t i = 0; i < set.rows.size(); ++i) {
        once.push_back(i);
        twice.push_back(i);
        twice.push_back(i);
        permuted.push_back((i * 37) % set.rows.size());
    }
    const Result base = fitOnce(*this, set.table(), spec, fit.dist, fit.link, 1);
    {
        SCOPED_TRACE("frequency 2 against the rows repeated");
        std::vector<double> two(set.rows.size(), 2.0);
        QVRefModelSpec withFreq = spec;
        withFreq.freq = "f";
        const Result a = fitOnce(*this, reshaped(set, once, &two), withFreq, fit.dist, fit.link, 2);
        const Result b = fitOnce(*this, reshaped(set, twice, nullptr), spec, fit.dist, fit.link, 2);
        expectSame(a, b, 1e-10);
        EXPECT_EQ(a.n, 2 * base.n);
    }
    {
        SCOPED_TRACE("rows permuted");
        expectSame(base,
                   fitOnce(*this, reshaped(set, permuted, nullptr), spec, fit.dist, fit.link, 1),
                   1e-10);
    }
    {
        SCOPED_TRACE("1 against 4 threads");
        expectSame(base, fitOnce(*this, set.table(), spec, fit.dist, fit.link, 4), 1e-10);
    }
}

// A duplicated column is aliased: its row shows DF 0 and k counts one parameter less.
TEST_F(ParametricFit, DuplicatedColumnIsAliased) {
    const Oracle::Fit &fit = oracle().fits.at("normal");
    QVRefTable t = oracle().sets.at(fit.set).table();
    t.addNumbers("x2", t.find("x")->numbers);
    QVRefModelSpec s = specFor(fit.set);
    s.effects = {"x", "x2"};
    configure(fit.dist, fit.link);
    ASSERT_TRUE(open(t, s));
    tighten();
    ASSERT_EQ(run(), 0u);
    EXPECT_EQ(e->nParms, fit.nParms);
    EXPECT_EQ(e->edfTotal, fit.nParms);
    for (int32_t j = 0; j < fit.nParms; ++j)
        EXPECT_PRED3(relNear, e->coefficients[j], fit.est[j], 1e-6) << j;
    const QVReportTableView *pe = table(QVADD_RESULT_PARAMETER_ESTIMATES);
    ASSERT_NE(pe, nullptr);
    ASSERT_GE(pe->rowCount(), 3u);
    EXPECT_EQ(pe->trimmed(2, "Parameter"), "x2");
    EXPECT_EQ(pe->integer(2, "DF"), 0);
    EXPECT_EQ(pe->integer(1, "DF"), 1);
}

// Tweedie with zero responses against direct maximum likelihood in R (mgcv::ldTweedie and
// optim): estimates within 1e-3 standard errors, standard errors 1e-3 relative (R's are
// differences of its objective), the log-likelihood 1e-8 relative; the power's upper bound 1.999, the saddlepoint shift 1/6 of the first run and
// the second run with the exact density.
TEST_F(ParametricFit, TweedieWithZerosAgainstR) {
    const Oracle::Fit &f = oracle().fits.at("tweedie");
    configure(f.dist, f.link);
    QVRefModelSpec s;
    s.response = "y";
    s.effects = {"x"};
    ASSERT_TRUE(open(oracle().sets.at(f.set).table(), s));
    tighten();
    const double shiftGiven = e->tweedieSaddleShift;
    ASSERT_EQ(run(), 0u);
    ASSERT_EQ(e->nParms, 4);
    EXPECT_EQ(e->tweedieZeroBound, 1) << "zeros among the responses";
    EXPECT_EQ(e->tweedieExact, 1) << "the second run used the exact density";
    EXPECT_EQ(e->tweedieSaddleShift, shiftGiven) << "the shift is restored for the second run";
    EXPECT_GE(e->innerResult.status, 1);
    EXPECT_LE(e->innerResult.status, 9);
    for (int32_t j = 0; j < 4; ++j) {
        // The likelihood is flat to 1e-8 over 1e-3 standard errors: both optimizers stop
        // within that of the maximum.
        EXPECT_NEAR(e->coefficients[j], f.est[j], 1e-3 * f.se[j]) << j;
        EXPECT_PRED3(relNear, std::sqrt(e->covariance[j * (j + 3) / 2]), f.se[j], 1e-3) << j;
    }
    EXPECT_LE(e->coefficients[3], 1.999);
    EXPECT_PRED3(relNear, e->penLogLik, f.loglik, 1e-8);
    EXPECT_EQ(e->powerEstimate, e->coefficients[3]);
    EXPECT_EQ(e->powerDf, 1.0);
    EXPECT_EQ(e->scaleEstimate, e->coefficients[2]);
}

// The same data at the fixed power 1.5 (mgcv's Tweedie(1.5) coefficients and the phi that
// maximizes ldTweedie there): the saddlepoint run takes log(y + 1/6) at a fixed power too, so
// the zero responses have a value and the fit converges, with the tolerances above.
TEST_F(ParametricFit, TweedieFixedPowerWithZerosAgainstR) {
    const Oracle::Fit &f = oracle().fits.at("tweedie15");
    configure(f.dist, f.link);
    options.tweediePower = 1.5;
    QVRefModelSpec s;
    s.response = "y";
    s.effects = {"x"};
    ASSERT_TRUE(open(oracle().sets.at(f.set).table(), s));
    tighten();
    ASSERT_EQ(run(), 0u);
    ASSERT_EQ(e->nParms, 3);
    EXPECT_EQ(e->tweedieEstPower, 0);
    EXPECT_EQ(e->tweedieZeroBound, 0) << "no power bound at a fixed power";
    EXPECT_EQ(e->tweedieExact, 1);
    EXPECT_GE(e->innerResult.status, 1);
    EXPECT_LE(e->innerResult.status, 9);
    for (int32_t j = 0; j < 3; ++j) {
        EXPECT_NEAR(e->coefficients[j], f.est[j], 1e-3 * f.se[j]) << j;
        EXPECT_PRED3(relNear, std::sqrt(e->covariance[j * (j + 3) / 2]), f.se[j], 1e-3) << j;
    }
    EXPECT_PRED3(relNear, e->penLogLik, f.loglik, 1e-8);
    EXPECT_EQ(e->scaleEstimate, e->coefficients[2]);
}

// From power 2 on a zero response has no probability: the same data at the fixed power 2.5
// leave the zero rows out and fit the positive ones, as with those responses missing; the
// coefficients within 1e-3 standard errors of R's quasi-likelihood solution on the positive
// rows (the dispersion is not checked). At 1.5 the zeros count.
TEST_F(ParametricFit, TweedieFixedPowerFromTwoLeavesZerosOut) {
    const Oracle::Fit &f = oracle().fits.at("tweedie25");
    ASSERT_EQ(f.est.size(), 2u);
    QVRefModelSpec s;
    s.response = "y";
    s.effects = {"x"};
    const QVRefTable all = oracle().sets.at(f.set).table();
    QVRefTable positive = all;
    for (QVRefColumn &c : positive.columns)
        if (c.name == "y")
            for (double &y : c.numbers)
                if (y == 0.0) y = qvMissing();
    for (const QVRefTable *t : {&all, static_cast<const QVRefTable *>(&positive)}) {
        SCOPED_TRACE(t == &all ? "zeros in the data" : "zeros missing");
        configure(f.dist, f.link);
        options.tweediePower = 2.5;
        ASSERT_TRUE(open(*t, s));
        tighten();
        ASSERT_EQ(run(), 0u);
        ASSERT_EQ(e->nParms, 3);
        EXPECT_EQ(e->nObs, f.n);
        EXPECT_EQ(e->tweedieSaddleShift, 0.0) << "no zero among the rows of the fit";
        for (int32_t j = 0; j < 2; ++j)
            EXPECT_NEAR(e->coefficients[j], f.est[j], 1e-3 * f.se[j]) << j;
        close();
    }
    configure(f.dist, f.link);
    options.tweediePower = 1.5;
    ASSERT_TRUE(open(all, s));
    tighten();
    ASSERT_EQ(run(), 0u);
    EXPECT_EQ(e->nObs, static_cast<double>(all.rows()));
    close();
}

} // namespace

} // namespace test_fit_oracle
