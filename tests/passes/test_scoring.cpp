// Scoring pass: every item of the three bodies against the formulas applied here to the
// coefficients, the covariance and the dispersion, for five distributions and four links;
// the edge cases of the row flags, the families and the standard error; the per-term
// columns and their layout; requests that a per-term body would write past.
#include <cmath>
#include <cstring>

#include "../common/oracle_fits.h"
#include "../common/ref_table.h"
#include "pass_fixture.h"
#include "qvadd_setup.h"
#include "qvrefhost.h"

namespace test_scoring {

using namespace passtest;
using qvtest::near;
using qvtest::oracleInverseLink;

namespace {

// Pairs with the alpha of 0.05 that request() sets: the limits are two-sided, so the quantile is
// taken at 1 - 0.05 / 2 = 0.975. Change one and the expected limits no longer match.
constexpr double kZ95 = 1.959963984540054; // the normal 0.975 quantile

// Parametric has three parametric columns and no spline terms, Intercept has one constant column
// before the spline columns, and General has two parametric columns before them. The column
// offsets used in the checks follow from these counts.
enum class Form { Parametric, Intercept, General };

// eta range per link where every family's mean is valid.
void etaRange(uint32_t link, double *lo, double *hi) {
    // The means must lie inside (0, 1) for the binomial and above zero for the gamma. Link 4 is
    // the log, so -1.5 to -0.3 gives means of about 0.22 to 0.74; link 7 is the reciprocal, so 1.3
    // to 4.0 gives 0.25 to 0.77.
    switch (link) {
    case 1: *lo = 0.2, *hi = 0.8; break;
    case 2: *lo = -1.0, *hi = 1.0; break;
    case 4: *lo = -1.5, *hi = -0.3; break;
    default: *lo = 1.3, *hi = 4.0; break;
    }
}

// The rows stay empty when the run fails, so a test asserts the status before it indexes them.
struct Scored {
    std::vector<std::vector<double>> rows; // per output row, carried y first
    QVStatus status = 0;
};

// Calls go in the order model(), coefficients(), request(), score(), fresh(), since each step
// needs what the one before put into the engine. The vectors here own the memory that the engine
// sees through raw pointers, so they must stay alive and unresized through the run.
struct Scoring : Fixture {
    std::vector<double> b, cov;
    std::vector<QVADDScoreItem> items;
    double scale = 1.7, power = 1.5;

    void SetUp() override {
        Fixture::SetUp();
        // The host's own row stores, not the fixture's stand-in sibling.
        qvHostSetExtension(host, "qvreader", nullptr);
    }

    // A model of the form with nTerms spline terms of `cols` columns each.
    void model(Form form, uint32_t dist, uint32_t link, int32_t threads, int32_t nTerms,
               int32_t cols, const std::vector<Row> &rows, bool offset = false) {
        // Only these four distributions get a scale; for the others it is passed as missing.
        const bool withScale = dist == QVADD_DIST_NORMAL || dist == QVADD_DIST_GAMMA ||
                               dist == QVADD_DIST_NEG_BIN || dist == QVADD_DIST_TWEEDIE;
        make(threads, dist, link, withScale ? scale : qvMissing());
        // A fatal assertion inside make() returns from make() only, so the failure has to be asked
        // for here, and again by each test after model().
        if (HasFatalFailure()) return;
        // The power is held at the fixture's value, which the expected variance pow(mu, power)
        // uses too.
        if (dist == QVADD_DIST_TWEEDIE) {
            e->tweediePower = power;
            e->tweedieEstPower = 0;
        }
        Model m;
        m.parmCols = form == Form::General ? 2 : 1;
        if (form == Form::Parametric) m.parmCols = 3;
        m.offsetVar = offset;
        m.weightVar = true;
        if (form != Form::Parametric)
            for (int32_t t = 0; t < nTerms; ++t) m.terms.push_back(Model::Term{cols, 1, 0.0, {}});
        load(m, rows);
        // Each basis keeps all its columns, so x is the parametric values followed by every spline
        // value. A test that drops a term has to undo this after model() returns.
        for (auto &basis : bases) basis.nKept = basis.nCols;
        // One double of 8 bytes is carried in front of the scores, so in every output row element
        // 0 is y and the first requested item is element 1.
        desc.carryLayout = 1;
        desc.carryOffset = 0; // the response
        e->rowBytes = 8;
    }

    // Needs the final nCoef, since b and cov are sized from it. The intercept sits in the middle
    // of the link's range and each other coefficient is at most 0.1 * (hi - lo) / K in size. With
    // x values within -1 to 1, eta strays from the middle by less than a tenth of the range,
    // before any offset.
    void coefficients(uint32_t link, double seScale = 1e-3) {
        const int32_t K = e->nCoef;
        double lo, hi;
        etaRange(link, &lo, &hi);
        b.assign(K, 0.0);
        b[0] = 0.5 * (lo + hi);
        for (int32_t j = 1; j < K; ++j) b[j] = 0.1 * (hi - lo) * std::sin(1.3 * j + 0.4) / K;
        setCoefficients(e, b);
        // L L' with L lower triangular, small.
        std::vector<double> L(static_cast<size_t>(K) * K, 0.0);
        for (int32_t i = 0; i < K; ++i)
            for (int32_t j = 0; j <= i; ++j)
                L[i * K + j] = (i == j ? 1.0 : 0.3 * std::cos(0.7 * i + 1.1 * j)) * seScale;
        // The covariance is the lower triangle stored row by row, element (i, j) with j <= i at i
        // * (i + 1) / 2 + j. For K = 3 that is 6 elements, and (2, 1) is at 3 + 1 = 4.
        cov.assign(static_cast<size_t>(K) * (K + 1) / 2, 0.0);
        for (int32_t i = 0; i < K; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                double s = 0.0;
                // The sum can stop at j because row j of L is zero beyond its diagonal. The
                // product carries seScale squared, so 1e-3 gives variances near 1e-6 and 0 gives
                // an all-zero matrix.
                for (int32_t k = 0; k <= j; ++k) s += L[i * K + k] * L[j * K + k];
                cov[i * (i + 1) / 2 + j] = s;
            }
        // The engine gets the vector's own storage. Assigning to cov afterwards may move it, so
        // the pointer must then be set again.
        e->covariance = cov.data();
    }

    // With byTerm set, the caller must follow each of the codes 1, 3, 4 and 7 with one 0 per
    // spline term; these zeros are the slots that receive the per-term values.
    void request(const std::vector<uint32_t> &codes, bool byTerm) {
        items.assign(codes.size(), QVADDScoreItem{});
        for (size_t i = 0; i < codes.size(); ++i) items[i].code = codes[i];
        e->scoreItems = items.data();
        e->scoreCount = static_cast<uint32_t>(codes.size());
        e->scoreKept = byTerm ? 1 : 0;
        e->scoreAlpha = 0.05;
    }

    Scored score() {
        Scored out;
        out.status = run(QVADD_TASK_SCORE);
        e->scoreItems = nullptr; // the test's array, not the pool's
        if (out.status != QV_OK || !e->outputStores) return out;
        // Stores are read in worker order, which gives back the input order. The tests depend on
        // this when they compare output row i with input row i.
        for (int32_t w = 0; w < e->threadCount; ++w)
            for (auto &row : storeRows(e->workers[w].rowSource, e->outputStores[w]))
                out.rows.push_back(row);
        return out;
    }

    // The instance goes; the next model makes a new one.
    void fresh() {
        // Both pointers lead into this fixture's vectors, so they are cleared before the instance
        // is destroyed. With e null, a later call skips these writes to an engine that is gone.
        if (e) {
            e->covariance = nullptr;
            e->scoreItems = nullptr;
        }
        destroy(inst);
        e = nullptr;
    }
    void TearDown() override {
        // Covers tests that left early through a failed assertion, when the engine still points
        // into the fixture's vectors.
        fresh();
        Fixture::TearDown();
    }

    // x of a row as the engine assembles it.
    std::vector<double> xOf(Form form, const Row &r) const {
        std::vector<double> x;
        if (form == Form::Intercept)
            x.push_back(1.0);
        else
            x = r.parms;
        // All spline values go in, with no regard to skipped terms; the test with a skipped term
        // builds its x by hand.
        if (form != Form::Parametric) x.insert(x.end(), r.spline.begin(), r.spline.end());
        return x;
    }
    // Computes x'Cx over the diagonal block of columns o to o + m - 1, with x indexed from the
    // start of the whole row. Only the lower triangle is stored, hence the max and min; each
    // off-diagonal element is counted twice, as (i, j) and as (j, i). For o = 2, m = 2 the packed
    // elements 5, 8 and 9 are used.
    double quad(const std::vector<double> &x, int32_t o, int32_t m) const {
        double s = 0.0;
        for (int32_t i = 0; i < m; ++i)
            for (int32_t j = 0; j < m; ++j) {
                const int32_t a = o + std::max(i, j), c = o + std::min(i, j);
                s += x[o + i] * x[o + j] * cov[a * (a + 1) / 2 + c];
            }
        return s;
    }
};

// The values depend on the row number alone, so a failure repeats exactly.
std::vector<Row> rowsFor(Form form, uint32_t dist, int32_t n, int32_t splineCols) {
    std::vector<Row> rows(n);
    for (int32_t i = 0; i < n; ++i) {
        Row &r = rows[i];
        const double u = std::sin(0.9 * i + 0.3);
        if (form == Form::Parametric)
            r.parms = {1.0, u, 0.5 * std::cos(1.7 * i)};
        else
            r.parms =
                form == Form::General ? std::vector<double>{1.0, u} : std::vector<double>{1.0};
        for (int32_t j = 0; j < splineCols; ++j)
            r.spline.push_back(0.4 * std::cos(0.37 * i * (j + 1) + j));
        // Weights run through 0.5, 0.6, 0.7 and 0.8 and are never 1, so a formula that drops the
        // weight gives a different Pearson residual.
        r.w = 0.5 + 0.1 * (i % 4);
        r.trials = dist == QVADD_DIST_BINOMIAL ? 3.0 + (i % 3) : 1.0;
        // A binomial response is a whole count no larger than its trials: the factor lies between
        // 0.3 and 0.7, so 5 trials give at most floor(3.5) = 3. Other responses run from 0.3 to
        // 1.9, above zero as the gamma needs.
        r.y = dist == QVADD_DIST_BINOMIAL ? std::floor(r.trials * (0.3 + 0.4 * std::fabs(u)))
                                          : 0.3 + (i % 5) * 0.4;
        r.offset = 0.01 * i;
    }
    return rows;
}

// A NaN in want stands for an expected missing value, which is tested with qvIsMissing because NaN
// compares unequal to everything.
void expectItem(double got, double want, const std::string &what) {
    if (std::isnan(want)) {
        EXPECT_TRUE(qvIsMissing(got)) << what << " got " << got;
        return;
    }
    EXPECT_TRUE(near(got, want, 1e-13, 1e-13)) << what;
}

struct Case {
    Form form;
    uint32_t dist, link;
};

} // namespace

// Each combination gets its own instance, and the expected values are worked out from b, cov and
// the rows in the order in which the codes were requested.
TEST_F(Scoring, ItemsOfTheThreeBodiesFollowTheirFormulas) {
    const int32_t nTerms = 2, cols = 3, n = 11;
    for (Form form : {Form::Parametric, Form::Intercept, Form::General})
        for (uint32_t dist : {1u, 3u, 5u, 7u, 9u})
            for (uint32_t link : {1u, 2u, 4u, 7u}) {
                SCOPED_TRACE(::testing::Message() << "form " << static_cast<int>(form) << " dist "
                                                  << dist << " link " << link);
                const bool spline = form != Form::Parametric;
                const std::vector<Row> rows = rowsFor(form, dist, n, spline ? nTerms * cols : 0);
                model(form, dist, link, 2, nTerms, cols, rows, form == Form::General);
                if (HasFatalFailure()) return;
                // Combinations that the engine refuses as a family are passed over, but their
                // instance must still be released before the next model is made.
                if (qvaddCheckFamily(e) != QV_OK) {
                    fresh();
                    continue;
                }
                coefficients(link);
                std::vector<uint32_t> codes;
                for (uint32_t c : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
                    codes.push_back(c);
                    // Codes 2, 5 and 6 have no per-term values. With two terms the spline forms
                    // request 1 0 0 2 3 0 0 4 0 0 5 6 7 0 0, which is 15 items and 16 columns with
                    // the carried y; the parametric form has 7 items and 8 columns.
                    if (spline && (c == 1 || c == 3 || c == 4 || c == 7))
                        for (int32_t t = 0; t < nTerms; ++t) codes.push_back(0);
                }
                request(codes, true);
                const Scored s = score();
                ASSERT_EQ(s.status, QV_OK);
                ASSERT_EQ(s.rows.size(), rows.size());
                // The factor on the covariance. It is 1 for the parametric form whatever the
                // distribution, and for the binomial and negative binomial; the gamma takes the
                // inverse of its scale, 1 / 1.7 or about 0.588; the normal and Tweedie take the
                // scale itself.
                const double phi =
                    !spline || dist == QVADD_DIST_BINOMIAL || dist == QVADD_DIST_NEG_BIN ? 1.0
                    : dist == QVADD_DIST_GAMMA ? 1.0 / scale
                                               : scale;
                for (int32_t i = 0; i < n; ++i) {
                    const Row &r = rows[i];
                    const std::vector<double> &o = s.rows[i];
                    ASSERT_EQ(o.size(), 1 + codes.size());
                    EXPECT_EQ(o[0], r.y); // carried
                    const std::vector<double> x = xOf(form, r);
                    double eta = 0.0;
                    for (size_t j = 0; j < x.size(); ++j) eta += x[j] * b[j];
                    if (form == Form::General) eta += r.offset;
                    const double mu = oracleInverseLink(link, eta);
                    const double se = std::sqrt(phi * quad(x, 0, static_cast<int32_t>(x.size())));
                    double lo = oracleInverseLink(link, eta - kZ95 * se),
                           hi = oracleInverseLink(link, eta + kZ95 * se);
                    // The limits are formed on the eta scale and then mapped, and a decreasing
                    // inverse link turns them round. With the reciprocal, eta limits of 1.9 and
                    // 2.1 become 0.526 and 0.476.
                    if (lo > hi) std::swap(lo, hi);
                    // A binomial y is a count, so it is divided by the trials before the mean is
                    // subtracted, and the variance of that proportion is divided by the trials as
                    // well.
                    const double m = dist == QVADD_DIST_BINOMIAL ? r.trials : 1.0;
                    const double res = r.y / m - mu;
                    double V = 1.0;
                    switch (dist) {
                    case 3: V = mu * (1.0 - mu) / m; break;
                    case 5: V = mu * mu; break;
                    case 7: V = mu + scale / r.w * mu * mu; break;
                    case 9: V = std::pow(mu, power); break;
                    default: break;
                    }
                    // The negative binomial already has the weight inside V: with w = 0.5 and mu =
                    // 0.5, V is 0.5 + 3.4 * 0.25 = 1.35. Multiplying by sqrt(w) too would count it
                    // twice.
                    const double pear = dist == QVADD_DIST_NEG_BIN
                                            ? res / std::sqrt(V)
                                            : std::sqrt(r.w) * res / std::sqrt(V);
                    std::vector<double> f(nTerms), fse(nTerms);
                    for (int32_t t = 0; spline && t < nTerms; ++t) {
                        // First column of term t, after the parametric ones: 2 and 5 for General,
                        // 1 and 4 for Intercept.
                        const int32_t c0 = (form == Form::General ? 2 : 1) + t * cols;
                        for (int32_t j = 0; j < cols; ++j) f[t] += b[c0 + j] * x[c0 + j];
                        fse[t] = std::sqrt(phi * quad(x, c0, cols));
                    }
                    // Starts past the carried y. The checks below share this counter, so they must
                    // stay in the order of the codes.
                    size_t k = 1;
                    // Checks one run of term slots and moves k past it; without spline terms it
                    // does nothing. Limits of a term stay on the eta scale, with no inverse link
                    // applied.
                    const auto terms = [&](int which) {
                        for (int32_t t = 0; spline && t < nTerms; ++t, ++k) {
                            const double v = which == 1   ? f[t]
                                             : which == 3 ? f[t] - kZ95 * fse[t]
                                             : which == 4 ? f[t] + kZ95 * fse[t]
                                                          : fse[t];
                            expectItem(o[k], v,
                                       "term " + std::to_string(t) + " of " +
                                           std::to_string(which));
                        }
                    };
                    expectItem(o[k++], eta, "eta");
                    terms(1);
                    expectItem(o[k++], mu, "mu");
                    expectItem(o[k++], lo, "lower");
                    terms(3);
                    expectItem(o[k++], hi, "upper");
                    terms(4);
                    expectItem(o[k++], res, "raw residual");
                    expectItem(o[k++], pear, "Pearson residual");
                    expectItem(o[k++], se, "se");
                    terms(7);
                    // The components and the parametric part add up to eta.
                    if (spline) {
                        // The offset belongs to no spline term, so it is counted with the
                        // parametric part.
                        double parm = form == Form::General ? b[0] + b[1] * x[1] + r.offset : b[0];
                        for (double v : f) parm += v;
                        EXPECT_TRUE(near(parm, eta, 1e-13, 1e-13));
                    }
                }
                fresh();
            }
}

namespace {

struct EdgeCase {
    // The name selects the checks in the loop below, and the prefix Tweedie also selects the
    // coefficients. A renamed case would run with only its status, row count and carried value
    // checked.
    const char *name;
    Form form;
    uint32_t dist, link;
    uint32_t flags; // flags of row 0
    double eta;     // Tweedie cases: the intercept coefficient, the only one
    double seScale; // of the covariance
    std::vector<uint32_t> codes;
};

} // namespace

TEST_F(Scoring, EdgeCasesOfRowsFamiliesAndStandardErrors) {
    const double M = qvMissing();
    (void)M;
    const std::vector<EdgeCase> cases = {
        {"reciprocal limits in order", Form::Parametric, 5, 7, 0, 0.0, 0.2, {3, 4}},
        {"flag 0x20", Form::General, 4, 4, 0x20, 0.0, 1e-3, {1, 2, 5}},
        {"flag 0x80", Form::Parametric, 4, 4, 0x80, 0.0, 1e-3, {1, 2, 5}},
        {"flag 0x04", Form::Parametric, 4, 4, 0x04, 0.0, 1e-3, {1, 2, 3, 4, 5, 6, 7}},
        {"binomial 0x40", Form::Parametric, 3, 2, 0x40, 0.0, 1e-3, {2, 5, 6}},
        {"Tweedie below the floor", Form::Parametric, 9, 1, 0, 1e-14, 1e-3, {2, 6}},
        {"Tweedie negative mean", Form::Parametric, 9, 1, 0, -1.0, 1e-3, {2, 6}},
        {"q zero", Form::Parametric, 4, 4, 0, 0.0, 0.0, {2, 3, 4, 7}},
        {"q huge", Form::General, 4, 4, 0, 0.0, 1e160, {1, 2, 3, 4, 7}},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const bool spline = c.form != Form::Parametric;
        std::vector<Row> rows = rowsFor(c.form, c.dist, 6, spline ? 4 : 0);
        // Only row 0 is flagged; the other five rows show that a flag does not spread.
        rows[0].flags = c.flags;
        model(c.form, c.dist, c.link, 1, 2, 2, rows);
        if (HasFatalFailure()) return;
        ASSERT_EQ(qvaddCheckFamily(e), QV_OK);
        coefficients(c.link, c.seScale);
        if (std::string(c.name).rfind("Tweedie", 0) == 0) {
            // eta = b0 exactly: the other columns weigh nothing.
            std::fill(b.begin(), b.end(), 0.0);
            b[0] = c.eta;
            setCoefficients(e, b);
        }
        // No term slots are requested, so item k of the codes is element k + 1 of the row even for
        // the spline form.
        request(c.codes, false);
        const Scored s = score();
        ASSERT_EQ(s.status, QV_OK);
        ASSERT_EQ(s.rows.size(), rows.size());
        const std::string name = c.name;
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::vector<double> &o = s.rows[i];
            EXPECT_EQ(o[0], rows[i].y);
            if (name == "reciprocal limits in order") {
                // Missing values are ruled out first, so that the order of the limits is tested on
                // real numbers.
                ASSERT_FALSE(qvIsMissing(o[1]) || qvIsMissing(o[2]));
                EXPECT_LE(o[1], o[2]) << i;
            } else if (name == "flag 0x20" || name == "flag 0x80") {
                // These flags make every item of row 0 missing, while the carried y checked above
                // is still written.
                for (size_t k = 1; k < o.size(); ++k)
                    EXPECT_EQ(qvIsMissing(o[k]), i == 0) << i << " " << k;
            } else if (name == "flag 0x04" || name == "binomial 0x40") {
                for (size_t k = 0; k < c.codes.size(); ++k) {
                    // Here only the raw and Pearson residuals of row 0 go missing; its eta, mean,
                    // limits and standard error remain wherever they are requested.
                    const bool resid = c.codes[k] == 5 || c.codes[k] == 6;
                    EXPECT_EQ(qvIsMissing(o[k + 1]), resid && i == 0) << i << " " << k;
                }
            } else if (name == "Tweedie below the floor") {
                // mu = 1e-14 under the floor 1e-12: V is the floor.
                const double mu = o[1];
                // The floor acts on the variance alone, so the mean itself comes out as 1e-14.
                EXPECT_TRUE(near(mu, 1e-14, 1e-15));
                const double want = std::sqrt(rows[i].w) * (rows[i].y - mu) / std::sqrt(1e-12);
                EXPECT_TRUE(near(o[2], want, 1e-12));
            } else if (name == "Tweedie negative mean") {
                EXPECT_LT(o[1], 0.0);
                // A negative mean has no real power of 1.5, so the Pearson residual is missing
                // while the mean is still reported.
                EXPECT_TRUE(qvIsMissing(o[2]));
            } else if (name == "q zero") {
                // The codes 2, 3, 4, 7 put the mean, lower limit, upper limit and standard error
                // in elements 1 to 4. With a zero covariance both limits must equal the mean
                // exactly.
                EXPECT_EQ(o[4], 0.0);
                EXPECT_EQ(o[2], o[1]);
                EXPECT_EQ(o[3], o[1]);
            } else if (name == "q huge") {
                // Squaring 1e160 overflows a double, so the covariance is not finite. Eta and the
                // mean do not use it and stay valid; both limits and the standard error become
                // missing.
                EXPECT_FALSE(qvIsMissing(o[1]));
                EXPECT_FALSE(qvIsMissing(o[2]));
                EXPECT_TRUE(qvIsMissing(o[3]));
                EXPECT_TRUE(qvIsMissing(o[4]));
                EXPECT_TRUE(qvIsMissing(o[5]));
            }
        }
        fresh();
    }
}

// Three term records, the second skipped, with (1, T, 2, 7, T): nine entries and the row
// eta, f1, f2, f3, mu, se, se1, se2, se3.
TEST_F(Scoring, PerTermColumnsOfThreeTermsWithOneSkipped) {
    const std::vector<Row> rows = rowsFor(Form::General, 4, 5, 6);
    model(Form::General, 4, 4, 1, 3, 2, rows);
    if (HasFatalFailure()) return;
    // The second term is skipped: its columns are aliased and not in x.
    bases[1].skipped = 1;
    bases[1].nKept = 0;
    // The mask holds characters, hence '0' and not a zero byte. The offset passes the two
    // parametric columns and the two of the first term, and the next two are the second term's.
    std::memset(e->colMask + 2 + 2, '0', 2);
    // Of the eight columns six remain. This has to come before coefficients(), which sizes b and
    // the 21 packed covariance elements from nCoef.
    e->nCoef = 2 + 4;
    e->nParms = e->nCoef;
    coefficients(4);
    // The skipped term still takes a slot in each run, so a run has three zeros although only two
    // terms contribute.
    request({1, 0, 0, 0, 2, 7, 0, 0, 0}, true);
    const Scored s = score();
    ASSERT_EQ(s.status, QV_OK);
    ASSERT_EQ(s.rows.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double> &o = s.rows[i];
        ASSERT_EQ(o.size(), 10u);
        const Row &r = rows[i];
        // Spline values 2 and 3 belong to the skipped term and are left out, so the third term
        // moves up to columns 4 and 5 of x, b and the covariance.
        std::vector<double> x = {1.0,         r.parms[1],  r.spline[0],
                                 r.spline[1], r.spline[4], r.spline[5]};
        double eta = 0.0;
        for (int j = 0; j < 6; ++j) eta += x[j] * b[j];
        const double f1 = b[2] * x[2] + b[3] * x[3], f3 = b[4] * x[4] + b[5] * x[5];
        expectItem(o[1], eta, "eta");
        expectItem(o[2], f1, "f1");
        // A skipped term yields an exact 0 for its component, and likewise for its standard error
        // below, not a missing value.
        EXPECT_EQ(o[3], 0.0);
        expectItem(o[4], f3, "f3");
        expectItem(o[5], std::exp(eta), "mu");
        expectItem(o[6], std::sqrt(quad(x, 0, 6)), "se");
        expectItem(o[7], std::sqrt(quad(x, 2, 2)), "se1");
        EXPECT_EQ(o[8], 0.0);
        expectItem(o[9], std::sqrt(quad(x, 4, 2)), "se3");
    }
}

TEST_F(Scoring, NoInputRowsGiveAnEmptyStore) {
    model(Form::Parametric, 4, 4, 2, 0, 0, {});
    if (HasFatalFailure()) return;
    coefficients(4);
    request({1, 2}, false);
    const Scored s = score();
    ASSERT_EQ(s.status, QV_OK);
    // Without input rows the pass still makes a store for each of the two workers, so a reader
    // finds empty stores and not null ones.
    ASSERT_NE(e->outputStores, nullptr);
    for (int32_t w = 0; w < 2; ++w) EXPECT_NE(e->outputStores[w], nullptr);
    EXPECT_TRUE(s.rows.empty());
}

// A per-term request shorter than its runs of term slots is refused before any store or row
// buffer is made: through the scoring call and by the bodies themselves.
TEST_F(Scoring, ShortPerTermRequestFailsBeforeAnyWrite) {
    const std::vector<Row> rows = rowsFor(Form::General, 4, 4, 4);
    model(Form::General, 4, 4, 2, 2, 2, rows);
    if (HasFatalFailure()) return;
    coefficients(4);
    // The model has two terms, so each run needs two zeros. The lists cover no slots at all, one
    // slot too few after another item, a full run followed by a short one, and a short run alone.
    for (const std::vector<uint32_t> &codes :
         std::vector<std::vector<uint32_t>>{{1}, {2, 1, 0}, {1, 0, 0, 7, 0}, {7, 0}}) {
        std::vector<QVADDScoreItem> req(codes.size());
        for (size_t i = 0; i < codes.size(); ++i) req[i].code = codes[i];
        QVADDScoreRequest r{};
        r.count = static_cast<uint32_t>(codes.size());
        r.items = req.data();
        r.alpha = 0.05;
        r.kept = 1;
        EXPECT_EQ(inst->table->qvaddInstanceScore(inst, &r), QV_ERR_BAD_ATTRIBUTE);
        for (int32_t w = 0; e->outputStores && w < 2; ++w) EXPECT_EQ(e->outputStores[w], nullptr);
        // The same request is now put on the engine directly and the task is run without the
        // scoring call, so the refusal has to come from the pass itself.
        request(codes, true);
        EXPECT_NE(run(QVADD_TASK_SCORE), QV_OK);
        // The items belong to the fixture, so the engine must not keep the pointer.
        e->scoreItems = nullptr;
        for (int32_t w = 0; w < 2; ++w) {
            EXPECT_EQ(e->workers[w].outStore, nullptr);
            EXPECT_EQ(e->workers[w].outRow, nullptr);
        }
    }
    // The same request in full is taken.
    request({1, 0, 0, 7, 0, 0}, true);
    const Scored s = score();
    EXPECT_EQ(s.status, QV_OK);
    EXPECT_EQ(s.rows.size(), rows.size());
}

// Tries every diagonal block of a 7 by 7 matrix, the empty ones included, against a plain double
// sum.
TEST(QuadFormPacked, DiagonalBlocksAgainstTheFullMatrix) {
    const int32_t n = 7;
    std::vector<double> A(n * (n + 1) / 2), x(n);
    for (int32_t i = 0; i < n; ++i) {
        x[i] = std::cos(1.1 * i);
        for (int32_t j = 0; j <= i; ++j)
            A[i * (i + 1) / 2 + j] = std::sin(0.3 * i + 0.7 * j) + (i == j ? 3 : 0);
    }
    for (int32_t o = 0; o < n; ++o)
        for (int32_t m = 0; o + m <= n; ++m) {
            double want = 0.0;
            for (int32_t i = 0; i < m; ++i)
                for (int32_t j = 0; j < m; ++j) {
                    const int32_t a = o + std::max(i, j), c = o + std::min(i, j);
                    // Here x is indexed from the start of the block while the matrix is indexed
                    // from o, unlike quad() above, where x covers the whole row. A caller must
                    // therefore pass x already advanced to the block.
                    want += x[i] * x[j] * A[a * (a + 1) / 2 + c];
                }
            EXPECT_TRUE(near(qvaddQuadFormPacked(x.data(), A.data(), o, m), want, 1e-14, 1e-14))
                << o << " " << m;
        }
    EXPECT_EQ(qvaddQuadFormPacked(x.data(), A.data(), 2, 0), 0.0);
}

// Parametric Poisson and binomial fits of R's glm: eta, its standard error and the mean of
// every row from R's coefficients and covariance, against predict(se.fit = TRUE).
TEST_F(Scoring, ParametricFitsAgainstRPredictions) {
    const auto table = qvtest::readTable("passes_scoring.txt");
    for (uint32_t dist : {4u, 3u}) {
        SCOPED_TRACE(dist);
        std::vector<Row> rows;
        std::vector<std::vector<double>> want;
        std::vector<double> coef, tri;
        for (const auto &t : table) {
            if (static_cast<uint32_t>(t[1]) != dist) continue;
            // A record starting with 1 holds the fit: three coefficients, then the packed lower
            // triangle of their covariance. Other records hold a row: two covariates, the
            // response, the trials, and R's eta, standard error and mean.
            if (t[0] == 1) {
                coef.assign(t.begin() + 2, t.begin() + 5);
                tri.assign(t.begin() + 5, t.end());
                continue;
            }
            Row r;
            r.parms = {1.0, t[2], t[3]};
            r.y = t[4];
            r.trials = t[5];
            rows.push_back(r);
            want.push_back({t[6], t[7], t[8]});
        }
        // Stops here if the table has no fit for this distribution, or one of the wrong size,
        // before the engine is given the data.
        ASSERT_EQ(coef.size(), 3u);
        ASSERT_EQ(tri.size(), 6u);
        model(Form::Parametric, dist, dist == QVADD_DIST_POISSON ? 4 : 2, 2, 0, 0, rows);
        if (HasFatalFailure()) return;
        b = coef;
        setCoefficients(e, b);
        cov = tri;
        e->covariance = cov.data();
        // The order eta, standard error, mean matches the order in which the expected values were
        // stored in want.
        request({1, 7, 2}, false);
        const Scored s = score();
        ASSERT_EQ(s.status, QV_OK);
        ASSERT_EQ(s.rows.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_TRUE(near(s.rows[i][1], want[i][0], 1e-8, 1e-12)) << i;
            EXPECT_TRUE(near(s.rows[i][2], want[i][1], 1e-8)) << i;
            EXPECT_TRUE(near(s.rows[i][3], want[i][2], 1e-8)) << i;
        }
        fresh();
    }
}

} // namespace test_scoring
