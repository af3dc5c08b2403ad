// Goodness of fit of the gamma, beta and discrete variates: chi-square tests of 20000
// draws per case against bins made from R's distribution functions
// (tests/data/rng2_variates.txt, tools/oracles/rng2_variates.R), rejecting at p = 1e-6.
// The normal approximations are tested against the approximations they implement.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <functional>
#include <string>

#include "data.h"
#include "var_util.h"

namespace test_variates_fit {

namespace {

// Draws variates from seeded streams, counts them in bins and compares the chi-square statistic
// with a threshold stored beside each case. cases() turns the data rows into Case records,
// drawOf() maps a case's name to a sampler closure, and chiSquare() does the drawing and counting.
// One test runs every row on a single generator; the other runs one row for each of four names on
// five more. Each case gets a newly seeded stream with empty caches, so nothing carries over
// between cases. In a Case, bounds holds the cuts between bins and is one shorter than probs,
// because both end bins are open.
struct Case {
    bool discrete;
    std::string name;
    std::vector<double> pars, bounds, probs;
    double threshold;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const auto &r : rngtest::readData("rng2_variates.txt")) {
        Case c;
        // i walks the row, so the order of reads is the file format: kind, name, parameter count,
        // parameters, bin count nb, nb - 1 cuts, nb probabilities for "D" rows only, threshold.
        size_t i = 0;
        c.discrete = r[i++] == "D";
        c.name = r[i++];
        const int np = std::stoi(r[i++]);
        for (int k = 0; k < np; ++k) c.pars.push_back(std::stod(r[i++]));
        const int nb = std::stoi(r[i++]);
        for (int k = 0; k < nb - 1; ++k) c.bounds.push_back(std::stod(r[i++]));
        // Other rows carry no probabilities because their bins have equal mass: with nb = 50, each
        // bin expects 20000 / 50 = 400 draws.
        if (c.discrete)
            for (int k = 0; k < nb; ++k) c.probs.push_back(std::stod(r[i++]));
        else
            c.probs.assign(nb, 1.0 / nb);
        c.threshold = std::stod(r[i++]);
        EXPECT_EQ(i, r.size());
        out.push_back(c);
    }
    return out;
}

std::function<double(qvnrstream *)> drawOf(const Case &c) {
    // The closures capture this copy by value, so they do not depend on the lifetime of c.
    const std::vector<double> p = c.pars;
    const std::string &n = c.name;
    if (n == "gamma") return [p](qvnrstream *s) { return qvnrvgamma(s, p[0]); };
    if (n == "erlang")
        return [p](qvnrstream *s) { return qvnrverlang(s, static_cast<int32_t>(p[0])); };
    if (n == "chisq") return [p](qvnrstream *s) { return qvnrvchisquare(s, p[0]); };
    if (n == "t") return [p](qvnrstream *s) { return qvnrvt(s, p[0]); };
    if (n == "f") return [p](qvnrstream *s) { return qvnrvf(s, p[0], p[1]); };
    if (n == "beta") return [p](qvnrstream *s) { return qvnrvbeta(s, p[0], p[1]); };
    if (n == "poisson") return [p](qvnrstream *s) { return qvnrvpoisson(s, p[0]); };
    if (n == "binomial")
        return [p](qvnrstream *s) { return qvnrvbinomial(s, static_cast<int32_t>(p[0]), p[1]); };
    if (n == "negbinomial") return [p](qvnrstream *s) { return qvnrvnegbinomial(s, p[0], p[1]); };
    if (n == "geometric") return [p](qvnrstream *s) { return qvnrvgeometric(s, p[0]); };
    if (n == "hypergeometric")
        return [p](qvnrstream *s) {
            return qvnrvhypergeometric(s, static_cast<int32_t>(p[0]), static_cast<int32_t>(p[1]),
                                       static_cast<int32_t>(p[2]));
        };
    return nullptr;
}

double chiSquare(const Case &c, qvnrstream *s, const std::function<double(qvnrstream *)> &draw) {
    constexpr int N = 20000;
    std::vector<double> counts(c.probs.size(), 0.0);
    for (int i = 0; i < N; ++i) {
        const double x = draw(s);
        EXPECT_TRUE(std::isfinite(x)) << c.name;
        // A draw equal to a cut goes to the lower bin when discrete, to the upper bin otherwise.
        // With discrete cuts 2 and 5, x = 2 lands in bin 0, 3 in bin 1 and 6 in bin 2. The index
        // is at most bounds.size(), the last bin, even for a NaN.
        size_t b = c.discrete
                       ? std::lower_bound(c.bounds.begin(), c.bounds.end(), x) - c.bounds.begin()
                       : std::upper_bound(c.bounds.begin(), c.bounds.end(), x) - c.bounds.begin();
        counts[b] += 1;
    }
    double chi = 0.0;
    for (size_t b = 0; b < counts.size(); ++b) {
        // e is a divisor below, so each bin needs a positive probability.
        const double e = N * c.probs[b];
        chi += (counts[b] - e) * (counts[b] - e) / e;
    }
    return chi;
}

TEST(VariateFit, EveryCaseOnTheDefaultGenerator) {
    const auto all = cases();
    ASSERT_GE(all.size(), 45u);
    uint64_t seed = 20261215;
    for (const Case &c : all) {
        std::string label = c.name;
        for (double p : c.pars) label += " " + std::to_string(p);
        SCOPED_TRACE(label);
        auto draw = drawOf(c);
        ASSERT_TRUE(draw);
        // The seed depends on the row's position: inserting a row changes the draws of the cases
        // after it.
        auto s = rng2::seeded(qvnrmt64init, ++seed);
        const double chi = chiSquare(c, s.get(), draw);
        EXPECT_LT(chi, c.threshold) << "bins " << c.probs.size();
    }
}

// The same draws through other families' open forms (32-bit, 31-bit and counter-based).
TEST(VariateFit, SelectedCasesOnOtherFamilies) {
    const auto all = cases();
    const qvnrinitfn inits[] = {qvnrpcg32iinit, qvnrlehmerinit, qvnrfry4x64init, qvnrxor1024init,
                                qvnrxorgensinit};
    const char *picked[] = {"gamma", "beta", "poisson", "binomial"};
    uint64_t seed = 777;
    for (qvnrinitfn init : inits) {
        for (const char *name : picked) {
            for (const Case &c : all) {
                if (c.name != name) continue;
                auto s = rng2::seeded(init, ++seed);
                SCOPED_TRACE(std::string(s->embedded.name) + " " + c.name + " " +
                             std::to_string(c.pars[0]));
                EXPECT_LT(chiSquare(c, s.get(), drawOf(c)), c.threshold);
                // Only the first row with this name is run for each generator.
                break;
            }
        }
    }
}

} // namespace

} // namespace test_variates_fit
