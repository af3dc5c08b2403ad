// The minimum of the outer criteria over the log smoothing parameters, found by Newton steps
// on the exact gradient and Hessian with a refit at every point, against mgcv's outer Newton
// search on the same design and penalties: criterion 1e-7 relative, log lambda 1e-3, edf per
// term 1e-4, fitted values 1e-6 sd(y).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../common/ref_table.h"
#include "pen_fit.h"
#include "qvadd_outer.h"

namespace test_outer_search {

using outertest::Family;
using outertest::PenFit;
using outertest::TermSpec;

namespace {

// One reference fit: rho holds the two log smoothing parameters, edf the per-term values, and
// fitted pairs a row index of the design with its reference mean.
struct Ref {
    int family = 0;
    double gamma = 1, value = 0, rho[2] = {0, 0}, edf[2] = {0, 0}, edfTotal = 0;
    std::vector<std::pair<int, double>> fitted;
};

// X is stored row by row with K = 9 values per observation; y[f] is the response for family code
// f, so the three families share one design and one pair of penalties.
struct Data {
    int32_t n = 0;
    const int32_t K = 9;
    std::vector<double> X, y[3], P1, P2;
    std::vector<Ref> refs;
};

const Data &data() {
    // The table is parsed once, on the first call, and later calls return the same object.
    static const Data d = [] {
        Data r;
        for (const auto &row : qvtest::readTokens("outer_search_r.txt")) {
            std::vector<double> v;
            for (size_t i = 1; i < row.size(); ++i)
                v.push_back(std::strtod(row[i].c_str(), nullptr));
            if (row[0] == "obs") {
                // An obs line carries the 9 design values first and then one response per family,
                // at v[9] to v[11].
                r.X.insert(r.X.end(), v.begin(), v.begin() + 9);
                for (int f = 0; f < 3; ++f) r.y[f].push_back(v[9 + f]);
                ++r.n;
            } else if (row[0] == "P1") {
                r.P1 = v;
            } else if (row[0] == "P2") {
                r.P2 = v;
            } else if (row[0] == "fit") {
                Ref f;
                f.family = static_cast<int>(v[0]);
                f.gamma = v[2];
                f.value = v[3];
                f.rho[0] = v[4];
                f.rho[1] = v[5];
                f.edf[0] = v[6];
                f.edf[1] = v[7];
                f.edfTotal = v[8];
                r.refs.push_back(f);
            } else if (row[0] == "fitted") {
                // A fitted line is attached only to fits already read, so each fit line must come
                // before its fitted lines in the table.
                for (Ref &f : r.refs)
                    if (f.family == static_cast<int>(v[0]))
                        f.fitted.push_back({static_cast<int>(v[1]), v[2]});
            }
        }
        return r;
    }();
    return d;
}

// edf of columns [o, o + m): the diagonal of E H over them.
double edfOf(const QVADDEngine *e, int32_t o, int32_t m) {
    const int32_t K = static_cast<int32_t>(e->innerDim);
    // Both matrices are packed lower triangles stored by rows, so an index pair above the diagonal
    // is swapped: (1, 2) reads entry 2 * 3 / 2 + 1 = 4.
    auto at = [](const double *A, int32_t i, int32_t j) {
        return i >= j ? A[i * (i + 1) / 2 + j] : A[j * (j + 1) / 2 + i];
    };
    double s = 0.0;
    for (int32_t c = o; c < o + m; ++c)
        for (int32_t k = 0; k < K; ++k) s += at(e->penHess, c, k) * at(e->hessOut, k, c);
    return s;
}

} // namespace

TEST(OuterSearch, MinimumAgainstMgcv) {
    const Data &d = data();
    ASSERT_EQ(d.refs.size(), 3u);
    for (const Ref &ref : d.refs) {
        const Family fam = ref.family == 0   ? Family::Gauss
                           : ref.family == 1 ? Family::Poisson
                                             : Family::GammaInverse;
        const int crit = fam == Family::Poisson ? QVADD_CRIT_UBRE : QVADD_CRIT_GCV;
        SCOPED_TRACE("family " + std::to_string(ref.family));
        TermSpec t1{1, 1, 3, d.P1, true, 1.0};
        TermSpec t2{5, 1, 3, d.P2, true, 1.0};
        PenFit f(fam, d.n, d.K, d.X, d.y[ref.family], 1, {t1, t2});
        f.gamma = ref.gamma;
        f.ubreScale = 1.0;
        QVADDEngine *e = f.engine();
        std::vector<double> rho = {0.0, 0.0};
        bool done = false;
        for (int it = 0; it < 100 && !done; ++it) {
            ASSERT_TRUE(f.fit(rho));
            ASSERT_EQ(qvaddOuterCriterionAtFit(e, crit, 2, fam == Family::Gauss), 0);
            const double g0 = e->critGradOut[0], g1 = e->critGradOut[1];
            // The Hessian is packed too: a and c are its diagonal, b the mixed derivative. They
            // are copied out because the trial fits below reuse the same engine.
            const double a = e->critHessOut[0], b = e->critHessOut[1], c = e->critHessOut[2];
            const double det = a * c - b * b;
            double s0, s1;
            // A positive a and determinant mean the 2 by 2 Hessian is positive definite, so the
            // Newton step, solved here by Cramer's rule, points downhill. With a = 2, b = 0, c = 4
            // and gradient (2, 4), det is 8 and the step is (-1, -1).
            if (a > 0 && det > 0) {
                s0 = -(c * g0 - b * g1) / det;
                s1 = -(a * g1 - b * g0) / det;
            } else {
                // Not convex here: a unit step down the gradient.
                const double gl = std::hypot(g0, g1);
                s0 = -g0 / gl;
                s1 = -g1 / gl;
            }
            // Steps of at most 2 on the log scale, halved until the criterion does not rise.
            const double len = std::hypot(s0, s1);
            // Scaling both parts keeps the direction: (3, 4) has length 5 and becomes (1.2, 1.6).
            if (len > 2.0) {
                s0 *= 2.0 / len;
                s1 *= 2.0 / len;
            }
            // Saved before the trials, since each one overwrites criterionValue.
            const double v0 = e->criterionValue;
            for (int h = 0; h < 30; ++h) {
                std::vector<double> next = {rho[0] + s0, rho[1] + s1};
                ASSERT_TRUE(f.fit(next));
                ASSERT_EQ(qvaddOuterCriterionAtFit(e, crit, 0, false), 0);
                // The relative slack of 1e-15 accepts a tie at rounding level, which is to be
                // expected close to the minimum.
                if (e->criterionValue <= v0 + 1e-15 * std::fabs(v0)) {
                    rho = next;
                    break;
                }
                // If all 30 trials are rejected, rho stays put and the step has shrunk below 2e-9,
                // so the stopping test then rests on the gradient alone.
                s0 *= 0.5;
                s1 *= 0.5;
            }
            // The gradient is the one from the start of this iteration, while the step is the one
            // left after capping and halving.
            done = std::hypot(g0, g1) < 1e-11 && std::hypot(s0, s1) < 1e-7;
        }
        EXPECT_TRUE(done);
        // The last trial may have been a rejected point, so the engine is refitted at rho before
        // its criterion, edf and means are compared.
        ASSERT_TRUE(f.fit(rho));
        ASSERT_EQ(qvaddOuterCriterionAtFit(e, crit, 0, false), 0);
        EXPECT_TRUE(qvtest::near(e->criterionValue, ref.value, 1e-7));
        EXPECT_NEAR(rho[0], ref.rho[0], 1e-3);
        EXPECT_NEAR(rho[1], ref.rho[1], 1e-3);
        // Columns 2 to 4 belong to the first term and 6 to 8 to the second; columns 1 and 5, where
        // the terms start, are left out of these sums.
        EXPECT_NEAR(edfOf(e, 2, 3), ref.edf[0], 1e-4);
        EXPECT_NEAR(edfOf(e, 6, 3), ref.edf[1], 1e-4);
        EXPECT_NEAR(f.trace(), ref.edfTotal, 1e-4);
        double mean = 0.0, ss = 0.0;
        for (double v : d.y[ref.family]) mean += v;
        mean /= d.n;
        for (double v : d.y[ref.family]) ss += (v - mean) * (v - mean);
        const double sd = std::sqrt(ss / (d.n - 1));
        // Without this check an empty list would let the loop below pass without comparing
        // anything.
        ASSERT_FALSE(ref.fitted.empty());
        for (const auto &[i, mu] : ref.fitted) EXPECT_NEAR(f.mean(i), mu, 1e-6 * sd) << "row " << i;
    }
}

} // namespace test_outer_search
