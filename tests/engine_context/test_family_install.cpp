// Family and link installation: the forty slots per distribution and link, the family
// flags, the dispersion (shape) search range, the route change of the Tweedie family with
// its note, and the refusal of codes that install nothing.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "qvadd_messages.h"
#include "qvadd_setup.h"
#include "qvadd_row.h"
#include "qvmissing.h"
#include "tests/common/ref_table.h"
#include "tests/families/fam_test_util.h"
#include "tests/engine_context/engine_fixture.h"

namespace test_family_install {

namespace {

using ctxtest::EngineFixture;

constexpr uint32_t kTweedieNote = QVADD_MSG_TWEEDIE_PERFORMANCE;
constexpr uint32_t kUnknownFamily = QVADD_MSG_UNKNOWN_FAMILY;

// The overloaded shared callbacks, in the calling forms the tables below use.
constexpr QVADDObsFn zeroObs = famZero;
// The declared pointer type picks the overload of famPassThrough, so the options table can compare
// it with startMean without a cast.
constexpr QVADDStartFn passStart = famPassThrough;

// Gives each test a zero-cost way to see what an installation reported: the base fixture supplies
// engine, pool and instance, and the journal is made here so that notes and errors can be counted
// afterwards.
class FamilyInstall : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        makeJournal();
    }
    // Counts plain Message records with the given number. Prefixed output is recorded as Line and
    // would not be counted. The count covers what has gathered since the journal was last cleared,
    // so loops that want a count per case clear it first.
    int countMessages(uint32_t number) const {
        int n = 0;
        for (const auto &r : records())
            if (r.kind == qvhost::JournalRecordKind::Message && r.number == number) ++n;
        return n;
    }
};

// ---- the installed slots, by their values ----

// Each distribution with its default link, installed as instance creation installs it:
// minus the log density and the deviance of the installed slots against R (families_r.txt,
// the binomial deviance measured from zero), and the link slots' round trip.
TEST_F(FamilyInstall, InstalledDistributionSlotsAgainstR) {
    // Counts the table rows that were really checked; an empty or truncated table would otherwise
    // let the test pass without a single comparison.
    int rows = 0;
    // Columns as read here: 0 distribution, 1 response, 2 mean, 3 scale, 4 weight, 5 trials, 6 log
    // density, 7 deviance.
    for (const auto &r : qvtest::readTable("families_r.txt")) {
        const uint32_t dist = static_cast<uint32_t>(r[0]);
        const double y = r[1], mu = r[2], sc = r[3], w = r[4], n = r[5];
        // Zeroing leaves linkCode at 0, which asks for the distribution's default link, and
        // removes every slot of the previous row. It also wipes pool and instance, so both must be
        // set again before the install call.
        std::memset(engine, 0, sizeof *engine);
        engine->pool = pool;
        engine->instance = instance;
        engine->distCode = dist;
        // A missing scaleFixed means that the dispersion is estimated, and route 1 leaves the
        // negative-binomial shape out of the parameters, as the options table below shows.
        engine->scaleFixed = qvMissing();
        engine->fitRoute = 1;
        qvaddSetFamilyCallbacks(engine);
        const QVADDFamily &f = engine->family;
        SCOPED_TRACE(testing::Message() << "dist " << dist << " y " << y << " mu " << mu);
        ++rows;
        EXPECT_TRUE(f.checkResponse(y));
        EXPECT_TRUE(f.checkMean(mu));
        if (dist !=
            QVADD_DIST_INV_GAUSS) { // R's inverse Gaussian density is checked by the family tests
            // Callbacks take the observation by non-const pointer, so the likelihood and the
            // deviance below each get a fresh one and cannot see what the other left behind.
            QVADDObs o = famtest::freshObs(y, mu, sc, w, n);
            double acc = 0.0;
            QVADDRowRecord row;
            std::memset(&row, 0, sizeof row);
            row.response = y;
            row.weight = w;
            row.freq = 1.0;
            row.trials = n;
            // Adds the terms that do not depend on the mean into acc, reading them from the row
            // record rather than from the observation. negLogLik leaves these terms out.
            f.logLikConst(&acc, &row);
            // The constant belongs to the log density, so it is subtracted from minus the log
            // likelihood. With a log density of -2 in the table, the difference has to come out as
            // +2.
            EXPECT_TRUE(qvtest::near(f.negLogLik(&o) - acc, -r[6], 1e-13, 1e-14));
        }
        QVADDObs d = famtest::freshObs(y, mu, sc, w, n);
        double ref = r[7];
        // Takes the saturated part out of R's binomial deviance. With y = 4, n = 10 and w = 1 the
        // bracket is 4 log 0.4 + 6 log 0.6 = -6.730, so ref grows by 13.460. The two guards give 0
        // for y = 0 and y = n, where 0 times log 0 would be NaN.
        if (dist == QVADD_DIST_BINOMIAL)
            ref -= 2.0 * w *
                   ((y > 0 ? y * std::log(y / n) : 0.0) +
                    (n - y > 0 ? (n - y) * std::log((n - y) / n) : 0.0));
        // The negative binomial gets a relative tolerance ten times wider than the other
        // distributions.
        EXPECT_TRUE(
            qvtest::near(f.deviance(&d), ref, dist == QVADD_DIST_NEG_BIN ? 1e-12 : 1e-13, 1e-14));
        // Going from the mean to the linear predictor and back must return the mean, which shows
        // that both link slots belong to the same link.
        const double eta = f.link(mu);
        EXPECT_TRUE(qvtest::near(f.linkInverse(eta), mu, 1e-13));
    }
    // A lower limit rather than an exact count, so rows can be added to the table without touching
    // the test.
    EXPECT_GE(rows, 20);
}

// The Poisson family under every link: the link slots against mpmath
// (families_links_deriv.txt) and the derivative slots in the linear predictor against mpmath
// (families_terms.txt), through the tasks as the passes select them.
TEST_F(FamilyInstall, InstalledLinkSlotsAgainstMpmath) {
    // Clears the engine, installs one distribution and link with a fixed scale of 1, and returns a
    // copy of the family block. The copy stays valid when the next call clears the engine again.
    // Pool and instance are left null here.
    auto install = [&](uint32_t dist, uint32_t link) {
        std::memset(engine, 0, sizeof *engine);
        engine->distCode = dist;
        engine->linkCode = link;
        engine->scaleFixed = 1.0;
        engine->fitRoute = 1;
        qvaddSetFamilyCallbacks(engine);
        return engine->family;
    };
    int derivs = 0, etas = 0;
    for (const auto &r : qvtest::readTable("families_links_deriv.txt")) {
        const uint32_t link = static_cast<uint32_t>(r[0]);
        const double mu = r[1];
        // Skips means outside (0, 1) for the links that need a probability; identity, log and the
        // links from QVADD_LINK_RECIP upwards keep them. Written as a negated range test, it also
        // drops a NaN mean for the restricted links.
        if (!(mu > 0.0 && mu < 1.0) && link != QVADD_LINK_IDENTITY && link != QVADD_LINK_LOG &&
            link < QVADD_LINK_RECIP)
            continue;
        if (link == QVADD_LINK_PROBIT)
            continue; // probit derivatives carry the quantile's error: family tests
        const QVADDFamily f = install(4, link);
        // The derivatives of the inverse link, orders one to four, matched with columns 2 to 5.
        // They are evaluated at the mean, not at the linear predictor.
        const QVADDLinkFn d[4] = {f.linkInvD1, f.linkInvD2, f.linkInvD3, f.linkInvD4};
        double scale = 0.0;
        // The largest of the four references sets the absolute allowance for the row, so a
        // derivative that is zero or nearly so is judged by the size of its neighbours. If the
        // largest is 1, each may be off by 1e-15; the added 1e-300 keeps the allowance above zero
        // when all four are 0.
        for (int k = 0; k < 4; ++k) scale = std::fmax(scale, std::fabs(r[2 + k]));
        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE(qvtest::near(d[k](mu), r[2 + k], 1e-12, 1e-15 * scale + 1e-300))
                << "link " << link << " mu " << mu << " m" << k + 1;
        ++derivs;
    }
    for (const auto &r : qvtest::readTable("families_terms.txt")) {
        // Keeps the Poisson rows that name a link; rows with link code 0, the default, are left
        // out.
        if (r[0] != 4.0 || r[1] == 0.0) continue;
        const uint32_t link = static_cast<uint32_t>(r[1]);
        const double y = r[2], mu = r[3], n = r[6];
        // Expected derivatives in the linear predictor: le[0] and le[1] are the first two of the
        // log-likelihood term, de[0] to de[3] the first four of the deviance.
        const double *le = &r[22], *de = &r[25];
        SCOPED_TRACE(testing::Message() << "link " << link << " y " << y << " mu " << mu);
        QVADDFamily &f = engine->family;
        // f refers to the engine's own block, not to a copy. That matters because the task slots
        // set below must be visible to the callbacks, which are handed the engine and not f.
        f = install(4, link);
        double s = 0.0;
        for (int k = 0; k < 4; ++k) s = std::fmax(s, std::fabs(de[k]));
        // The allowance follows the larger of the two likelihood derivatives, so a first
        // derivative that vanishes where the mean meets the response is not held to a purely
        // relative tolerance.
        const double absL = 1e-13 * std::fmax(std::fabs(le[0]), std::fabs(le[1])) + 1e-300;
        const double absD = 1e-13 * s + 1e-300;
        // One result block serves all three derivative calls without being reset, so each call is
        // expected to replace etaDeriv[0] and etaDeriv[1] and not to add to them.
        QVADDWorkerResult out{};
        // Selects the likelihood as the current task: the term and its first two mean derivatives
        // go into the generic task slots. The same three slots are switched to the deviance
        // further down.
        f.taskTerm = famTaskTermOf(f.negLogLik);
        f.taskTermD1 = f.negLogLikD1;
        f.taskTermD2 = f.negLogLikD2;
        QVADDObs o = famtest::freshObs(y, mu, 1.0, r[5], n);
        // The term runs first on the same observation that the derivative call then receives,
        // keeping the order of a pass.
        f.taskTerm(&o, n);
        f.logLikEtaD2(engine, &o, &out, 1.0);
        EXPECT_TRUE(qvtest::near(out.etaDeriv[0], le[0], 1e-10, absL));
        EXPECT_TRUE(qvtest::near(out.etaDeriv[1], le[1], 1e-10, absL));
        // All three task slots have to change together; a likelihood derivative left beside the
        // deviance term would mix two objectives.
        f.taskTerm = famTaskTermOf(f.deviance);
        f.taskTermD1 = f.devianceD1;
        f.taskTermD2 = f.devianceD2;
        // A new observation, so that nothing the likelihood calls stored in o can reach the
        // deviance calls.
        QVADDObs d = famtest::freshObs(y, mu, 1.0, r[5], n);
        f.taskTerm(&d, n);
        f.devianceEtaD2(engine, &d, &out, 1.0);
        EXPECT_TRUE(qvtest::near(out.etaDeriv[0], de[0], 1e-10, absD));
        EXPECT_TRUE(qvtest::near(out.etaDeriv[1], de[1], 1e-10, absD));
        // Orders three and four come back in the same two places that held orders one and two,
        // hence the comparison of etaDeriv[0] with de[2] and of etaDeriv[1] with de[3].
        f.devianceEtaD34(engine, &d, &out, 1.0);
        EXPECT_TRUE(qvtest::near(out.etaDeriv[0], de[2], 1e-10, absD));
        EXPECT_TRUE(qvtest::near(out.etaDeriv[1], de[3], 1e-10, absD));
        ++etas;
    }
    EXPECT_GE(derivs, 20);
    // An exact count, unlike the lower limit above: adding or removing a Poisson row in
    // families_terms.txt means changing this number.
    EXPECT_EQ(etas, 20);
}

// ---- the options table ----

const double M = qvDoubleOf(QV_MISSING_BITS);
const double MA = qvDoubleOf(QV_MISSING_A_BITS); // a letter missing value counts as missing

// One line of the options table: the settings given to the engine, then the state expected after
// installation. The rows below are filled by position, so a field added, removed or moved here
// must be changed at the same place in each of them.
struct Case {
    const char *name;
    // in
    uint32_t dist, link;
    // The dispersion settings as given. A missing scaleFixed asks for estimation, and a missing
    // bound or start means that none was given.
    double scaleFixed, lower, upper, start;
    uint32_t fitRoute, criterion;
    double power;
    // out
    uint32_t linkOut;
    // Expected flags in row order. The negative binomial on the outer route has 0, 1, 0, 0, 1, 0,
    // 0: it has a scale and carries its shape among the parameters, and the other five flags stay
    // off.
    uint8_t canonical, hasScale, ubre, gaussId, shapeIn, twScale, twPower;
    uint32_t fitRouteOut;
    // The search range and start after installation, compared bit for bit, so a plain missing
    // value and a letter one count as different.
    double lowerOut, upperOut, startOut;
    // How many times the note about the Tweedie route change is expected in the journal.
    int notes;
    // The callbacks that vary with link, canonical form and estimated scale. A null entry is a
    // real expectation: the Tweedie rows require empty log-likelihood slots.
    QVADDStartFn startMean;
    QVADDEtaFn logLikEtaD1, logLikEtaD2, devEtaD3, devEtaD34;
};

// Neighbouring rows differ in few settings, so the rules can be read from them. For gamma, absent
// bounds become 1e-8 and 1e8, an upper of 5e8 is kept, and a lower of 3 above an upper of 2 is
// replaced by 1e-8. For the normal, a lower of 0 becomes missing, and with bounds 1 and 2 a start
// of 5 becomes missing. For the negative binomial, a lower of -1 becomes 0 when the shape is
// estimated, while -5 stays when it is fixed.
const Case kCases[] = {
    {"gamma default link, estimated, no bounds",
     5,
     0,
     M,
     M,
     M,
     M,
     1,
     1,
     M,
     7,
     1,
     1,
     0,
     0,
     0,
     0,
     0,
     1,
     1e-8,
     1e8,
     M,
     0,
     famLinkPositiveStart,
     famGammaCanonLogLikEtaD1,
     famGammaCanonLogLikEtaD2Scale,
     famGammaCanonDevianceEtaD3,
     famGammaCanonDevianceEtaD34},
    {"gamma upper above 1e8 kept as given",
     5,
     7,
     M,
     2.0,
     5e8,
     3.0,
     1,
     1,
     M,
     7,
     1,
     1,
     0,
     0,
     0,
     0,
     0,
     1,
     2.0,
     5e8,
     3.0,
     0,
     famLinkPositiveStart,
     famGammaCanonLogLikEtaD1,
     famGammaCanonLogLikEtaD2Scale,
     famGammaCanonDevianceEtaD3,
     famGammaCanonDevianceEtaD34},
    {"gamma lower above upper",
     5,
     4,
     M,
     3.0,
     2.0,
     M,
     1,
     2,
     M,
     4,
     0,
     1,
     1,
     0,
     0,
     0,
     0,
     1,
     1e-8,
     2.0,
     M,
     0,
     famLinkPositiveStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famChainEtaD3,
     famChainEtaD34},
    {"negative binomial, estimated shape, outer route",
     7,
     0,
     M,
     M,
     M,
     M,
     0,
     1,
     M,
     4,
     0,
     1,
     0,
     0,
     1,
     0,
     0,
     0,
     0.0,
     DBL_MAX,
     M,
     0,
     famLinkPositiveStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famNegBinDevianceEtaD3Shape,
     famNegBinDevianceEtaD34Shape},
    {"negative binomial, estimated shape, performance route",
     7,
     0,
     M,
     -1.0,
     M,
     M,
     1,
     1,
     M,
     4,
     0,
     1,
     0,
     0,
     0,
     0,
     0,
     1,
     0.0,
     DBL_MAX,
     M,
     0,
     famLinkPositiveStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famChainEtaD3,
     famChainEtaD34},
    {"negative binomial identity link, shape among the parameters, lower 0 kept",
     7,
     1,
     M,
     0.0,
     10.0,
     4.0,
     0,
     1,
     M,
     1,
     0,
     1,
     0,
     0,
     1,
     0,
     0,
     0,
     0.0,
     10.0,
     4.0,
     0,
     passStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famNegBinIdentityDevianceEtaD3Shape,
     famNegBinIdentityDevianceEtaD34Shape},
    {"negative binomial, fixed shape: range untouched",
     7,
     4,
     2.0,
     -5.0,
     M,
     9.0,
     0,
     2,
     M,
     4,
     0,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     -5.0,
     M,
     9.0,
     0,
     famLinkPositiveStart,
     famChainEtaD1,
     famChainEtaD2,
     famChainEtaD3,
     famChainEtaD34},
    {"Tweedie outer route becomes performance iteration",
     9,
     0,
     M,
     M,
     M,
     M,
     0,
     1,
     M,
     4,
     0,
     1,
     0,
     0,
     0,
     1,
     1,
     1,
     1e-8,
     DBL_MAX,
     M,
     1,
     famLinkPositiveStart,
     nullptr,
     nullptr,
     famChainEtaD3,
     famChainEtaD34},
    {"Tweedie fixed power and dispersion, UBRE",
     9,
     1,
     1.5,
     M,
     M,
     M,
     2,
     2,
     1.6,
     1,
     0,
     1,
     1,
     0,
     0,
     0,
     0,
     2,
     M,
     M,
     M,
     0,
     passStart,
     nullptr,
     nullptr,
     famIdentityEtaD3,
     famIdentityEtaD34},
    {"normal with probit link: chain rule",
     1,
     3,
     M,
     M,
     M,
     M,
     0,
     1,
     M,
     3,
     0,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     M,
     DBL_MAX,
     M,
     0,
     famLinkProbitStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famChainEtaD3,
     famChainEtaD34},
    {"normal default link under UBRE",
     1,
     0,
     M,
     M,
     M,
     M,
     0,
     2,
     M,
     1,
     1,
     1,
     1,
     1,
     0,
     0,
     0,
     0,
     M,
     DBL_MAX,
     M,
     0,
     passStart,
     famNormalCanonLogLikEtaD1,
     famNormalCanonLogLikEtaD2Scale,
     famNormalCanonDevianceEtaD3,
     famNormalCanonDevianceEtaD34},
    {"normal identity given, fixed dispersion",
     1,
     1,
     2.0,
     M,
     M,
     M,
     0,
     1,
     M,
     1,
     1,
     1,
     0,
     1,
     0,
     0,
     0,
     0,
     M,
     M,
     M,
     0,
     passStart,
     famNormalCanonLogLikEtaD1,
     famNormalCanonLogLikEtaD2,
     famNormalCanonDevianceEtaD3,
     famNormalCanonDevianceEtaD34},
    {"normal start outside the bounds becomes missing",
     1,
     1,
     M,
     1.0,
     2.0,
     5.0,
     0,
     1,
     M,
     1,
     1,
     1,
     0,
     1,
     0,
     0,
     0,
     0,
     1.0,
     2.0,
     M,
     0,
     passStart,
     famNormalCanonLogLikEtaD1,
     famNormalCanonLogLikEtaD2Scale,
     famNormalCanonDevianceEtaD3,
     famNormalCanonDevianceEtaD34},
    {"normal start inside the bounds kept, letter-missing lower",
     1,
     1,
     M,
     MA,
     2.0,
     1.5,
     0,
     1,
     M,
     1,
     1,
     1,
     0,
     1,
     0,
     0,
     0,
     0,
     M,
     2.0,
     1.5,
     0,
     passStart,
     famNormalCanonLogLikEtaD1,
     famNormalCanonLogLikEtaD2Scale,
     famNormalCanonDevianceEtaD3,
     famNormalCanonDevianceEtaD34},
    {"normal zero lower takes the default floor",
     1,
     1,
     M,
     0.0,
     M,
     M,
     0,
     1,
     M,
     1,
     1,
     1,
     0,
     1,
     0,
     0,
     0,
     0,
     M,
     DBL_MAX,
     M,
     0,
     passStart,
     famNormalCanonLogLikEtaD1,
     famNormalCanonLogLikEtaD2Scale,
     famNormalCanonDevianceEtaD3,
     famNormalCanonDevianceEtaD34},
    {"binomial with log link keeps the binomial start",
     3,
     4,
     M,
     M,
     M,
     M,
     0,
     2,
     M,
     4,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     M,
     M,
     M,
     0,
     famBinomialStart,
     famBinomialLogLikEtaD1,
     famBinomialLogLikEtaD2,
     famChainEtaD3,
     famChainEtaD34},
    {"binary default link",
     2,
     0,
     M,
     M,
     M,
     M,
     0,
     1,
     M,
     2,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     M,
     M,
     M,
     0,
     famBinomialStart,
     famBinaryCanonLogLikEtaD1,
     famBinaryCanonLogLikEtaD2,
     famBinaryCanonDevianceEtaD3,
     famBinaryCanonDevianceEtaD34},
    {"binary identity link",
     2,
     1,
     M,
     M,
     M,
     M,
     0,
     1,
     M,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     M,
     M,
     M,
     0,
     famBinomialStart,
     famBinaryLogLikEtaD1,
     famBinaryLogLikEtaD2,
     famIdentityEtaD3,
     famIdentityEtaD34},
    {"Poisson has no scale: no range, no UBRE flag",
     4,
     0,
     M,
     M,
     M,
     7.0,
     0,
     2,
     M,
     4,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     M,
     M,
     7.0,
     0,
     famLinkPositiveStart,
     famCanonLogLikEtaD1,
     famPoissonCanonLogLikEtaD2,
     famPoissonCanonDevianceEtaD3,
     famPoissonCanonDevianceEtaD34},
    {"inverse Gaussian default link under UBRE",
     6,
     0,
     M,
     M,
     M,
     M,
     0,
     2,
     M,
     8,
     0,
     1,
     1,
     0,
     0,
     0,
     0,
     0,
     M,
     DBL_MAX,
     M,
     0,
     famLinkPositiveStart,
     famChainEtaD1,
     famChainEtaD2Scale,
     famChainEtaD3,
     famChainEtaD34},
    {"inverse Gaussian identity link",
     6,
     1,
     0.5,
     M,
     M,
     M,
     0,
     1,
     M,
     1,
     0,
     1,
     0,
     0,
     0,
     0,
     0,
     0,
     M,
     M,
     M,
     0,
     passStart,
     famChainEtaD1,
     famChainEtaD2,
     famIdentityEtaD3,
     famIdentityEtaD34},
};

// Compares representations, since a missing value held as a NaN is unequal to itself under ==. It
// also separates the letter missing value from the plain one: the row that passes MA as lower
// bound must get M back.
bool sameBits(double a, double b) { return qvBitsOf(a) == qvBitsOf(b); }

TEST_F(FamilyInstall, OptionsTable) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Removes the flags, slots and status of the previous row, so a flag expected to be 0
        // cannot hide a leftover and a flag expected to be 1 was set by this installation.
        std::memset(engine, 0, sizeof *engine);
        engine->pool = pool;
        engine->instance = instance;
        // The note count and the look at records()[0] below both rely on a journal that holds this
        // row's messages alone.
        qvhost::qvJournalClear(journal);
        engine->distCode = c.dist;
        engine->linkCode = c.link;
        engine->scaleFixed = c.scaleFixed;
        engine->scaleLower = c.lower;
        engine->scaleUpper = c.upper;
        engine->scaleStart = c.start;
        engine->fitRoute = c.fitRoute;
        engine->criterion = c.criterion;
        engine->tweediePower = c.power;
        // A value that is easy to recognise: it has to turn up in tweedieSaddleShift for the
        // Tweedie family, and the field has to keep its zero from the memset for the others.
        engine->saddleShift = 0.125;
        // Starts from the moment estimate, so that a switch to the likelihood method, or the lack
        // of one, can be seen after the call.
        engine->scaleMethod = QVADD_SCALE_PEARSON;

        qvaddSetFamilyCallbacks(engine);

        // The code is written back: a request of 0 is replaced by the default link, for example 7
        // for gamma and 4 for the negative binomial, while an explicit code stays.
        EXPECT_EQ(engine->linkCode, c.linkOut);
        EXPECT_EQ(engine->canonicalLink, c.canonical);
        EXPECT_EQ(engine->hasScale, c.hasScale);
        EXPECT_EQ(engine->ubreUnitScale, c.ubre);
        EXPECT_EQ(engine->gaussianIdentity, c.gaussId);
        EXPECT_EQ(engine->shapeInParms, c.shapeIn);
        EXPECT_EQ(engine->tweedieEstScale, c.twScale);
        EXPECT_EQ(engine->tweedieEstPower, c.twPower);
        // Differs from the input in one row: the outer route 0 of the Tweedie family with
        // estimated power comes back as 1.
        EXPECT_EQ(engine->fitRoute, c.fitRouteOut);
        EXPECT_TRUE(sameBits(engine->scaleLower, c.lowerOut)) << engine->scaleLower;
        EXPECT_TRUE(sameBits(engine->scaleUpper, c.upperOut)) << engine->scaleUpper;
        EXPECT_TRUE(sameBits(engine->scaleStart, c.startOut)) << engine->scaleStart;
        EXPECT_EQ(countMessages(kTweedieNote), c.notes);
        EXPECT_EQ(engine->family.startMean, c.startMean);
        EXPECT_EQ(engine->family.logLikEtaD1, c.logLikEtaD1);
        EXPECT_EQ(engine->family.logLikEtaD2, c.logLikEtaD2);
        EXPECT_EQ(engine->family.devianceEtaD3, c.devEtaD3);
        EXPECT_EQ(engine->family.devianceEtaD34, c.devEtaD34);
        // The moment estimate is switched off for the negative-binomial k and for a Tweedie
        // dispersion estimated with the power; the Tweedie saddlepoint shift is copied; no
        // other family touches either.
        const bool likelihood =
            c.dist == QVADD_DIST_NEG_BIN ||
            (c.dist == QVADD_DIST_TWEEDIE && qvIsMissing(c.scaleFixed) && qvIsMissing(c.power));
        // The Tweedie row with both values missing expects the likelihood method; the one with
        // dispersion 1.5 and power 1.6 keeps Pearson. Adding 0u gives both branches of the choice
        // the same unsigned type.
        EXPECT_EQ(engine->scaleMethod,
                  likelihood ? QVADD_SCALE_LIKELIHOOD + 0u : QVADD_SCALE_PEARSON + 0u);
        EXPECT_EQ(engine->tweedieSaddleShift, c.dist == QVADD_DIST_TWEEDIE ? 0.125 : 0.0);
        // The note has severity 2, and since the status was cleared to 0 for this row, issuing it
        // must leave the engine status at 2.
        if (c.notes) {
            EXPECT_EQ(records()[0].severity, 2);
            EXPECT_EQ(engine->status, 2);
        }
    }
}

// The route change must not depend on being able to report it: with no journal the route still
// becomes 1, and the status stays 0 because no message was issued.
TEST_F(FamilyInstall, TweedieRouteChangeWithoutJournal) {
    instance->journal = nullptr;
    engine->distCode = QVADD_DIST_TWEEDIE;
    engine->scaleFixed = M;
    engine->tweediePower = M;
    qvaddSetFamilyCallbacks(engine);
    EXPECT_EQ(engine->fitRoute, 1u);
    EXPECT_EQ(engine->status, 0);
    // The journal goes back on the instance before its records are read; it must be empty, since
    // it was detached during the installation.
    instance->journal = journal;
    EXPECT_TRUE(records().empty());
}

// ---- codes that install nothing ----

struct Unknown {
    // A pair of codes, at least one of them unknown, and which half of the family block is still
    // expected to be filled.
    uint32_t dist, link;
    bool distSlots, linkSlots;
};

TEST_F(FamilyInstall, UnknownCodesInstallNothingAndAreRefused) {
    // The two halves are installed independently. Distribution 8 with link 2 gets link slots but
    // no distribution slots, and distribution 1 with link 9 the reverse. With 0 and 0 both stay
    // empty, because the default link depends on a known distribution.
    const Unknown cases[] = {
        {0, 0, false, false}, {8, 2, false, true},  {10, 4, false, true},
        {1, 9, true, false},  {4, 12, true, false},
    };
    for (const Unknown &u : cases) {
        SCOPED_TRACE(testing::Message() << "dist " << u.dist << " link " << u.link);
        std::memset(engine, 0, sizeof *engine);
        engine->pool = pool;
        engine->instance = instance;
        qvhost::qvJournalClear(journal);
        engine->distCode = u.dist;
        engine->linkCode = u.link;
        engine->scaleFixed = M;
        // Estimated and without a lower bound, the setting in which a known distribution may fill
        // in a floor; an unknown one has to leave the bound missing.
        engine->scaleLower = M;
        qvaddSetFamilyCallbacks(engine);
        EXPECT_EQ(engine->linkCode, u.link); // no default for an unknown distribution
        // negLogLik stands for the distribution's slots here, link and linkInverse for those of
        // the link.
        EXPECT_EQ(engine->family.negLogLik != nullptr, u.distSlots);
        EXPECT_EQ(engine->family.link != nullptr, u.linkSlots);
        EXPECT_EQ(engine->family.linkInverse != nullptr, u.linkSlots);
        // The three flags are joined with a bitwise or, which is 0 exactly when each of them is 0.
        if (!u.distSlots) {
            // An unknown distribution sets no flag and leaves the range as given.
            EXPECT_EQ(engine->canonicalLink | engine->hasScale | engine->gaussianIdentity, 0);
            EXPECT_TRUE(qvIsMissing(engine->scaleLower));
        } else {
            EXPECT_EQ(engine->canonicalLink, 0); // an unknown link is never the canonical one
        }
        // The engine refuses to go on with them: an error message and a status.
        EXPECT_EQ(qvaddCheckFamily(engine), QV_ERR_BAD_ATTRIBUTE);
        // Exactly one message, counted after both calls on a freshly cleared journal.
        EXPECT_EQ(countMessages(kUnknownFamily), 1);
        EXPECT_EQ(engine->status, 4);
    }
}

// Runs each listed distribution with each link code from the default to the last one, including
// pairs that make little statistical sense: the check looks at whether the codes are known, not at
// whether they suit each other.
TEST_F(FamilyInstall, KnownCodesPassTheCheck) {
    // Code 8 is absent because it installs nothing, and code 9 has its own test below.
    for (uint32_t d : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
        for (uint32_t link = QVADD_LINK_DEFAULT; link <= QVADD_LINK_RECIP_SQ; ++link) {
            std::memset(engine, 0, sizeof *engine);
            engine->pool = pool;
            engine->instance = instance;
            engine->distCode = d;
            engine->linkCode = link;
            // A fixed scale keeps the dispersion search out of this test.
            engine->scaleFixed = 1.0;
            qvaddSetFamilyCallbacks(engine);
            EXPECT_EQ(qvaddCheckFamily(engine), 0u) << d << " " << link;
            EXPECT_EQ(engine->status, 0);
        }
    }
    // The journal is not cleared inside the loops, so this one count covers all pairs.
    EXPECT_EQ(countMessages(kUnknownFamily), 0);
    // A null engine has a status of its own, different from the one for unknown codes.
    EXPECT_EQ(qvaddCheckFamily(nullptr), QVADD_STATUS_NO_ENGINE);
}

} // namespace

namespace {

// Distribution 9 is accepted once installed: the block carries the exact-form callbacks
// the objective passes call through it, with every link.
TEST_F(FamilyInstall, TweedieAcceptedWithItsCallbacks) {
    for (uint32_t link = QVADD_LINK_DEFAULT; link <= QVADD_LINK_RECIP_SQ; ++link) {
        SCOPED_TRACE(link);
        std::memset(engine, 0, sizeof *engine);
        engine->pool = pool;
        engine->instance = instance;
        engine->distCode = QVADD_DIST_TWEEDIE;
        engine->linkCode = link;
        // The route is already 1, so there is no route change to note; a note would raise the
        // status to 2 and break the check for 0 at the end of the loop.
        engine->fitRoute = 1;
        engine->scaleFixed = 1.0;
        engine->tweediePower = 1.5;
        qvaddSetFamilyCallbacks(engine);
        const QVADDFamily &f = engine->family;
        // Compared by address: the block must point to these very functions, whatever values they
        // return.
        EXPECT_EQ(f.negLogLik, &famTweedieNegLogLik);
        EXPECT_EQ(f.negLogLikD1, &famTweedieNegLogLikD1);
        EXPECT_EQ(f.negLogLikDScale, &famTweedieNegLogLikDScale);
        EXPECT_EQ(f.logLikConst, &famTweedieLogLikConst);
        EXPECT_EQ(f.varianceScaled, &famTweedieVarianceScaled);
        EXPECT_EQ(f.variance, &famTweedieVariance);
        // These two slots hold the shared zero callback and not null, so a caller that goes
        // through them gets a function to call.
        EXPECT_EQ(f.deviance, zeroObs);
        EXPECT_EQ(f.negLogLikD2, zeroObs);
        // No Tweedie callback for these slots: the pass bodies call the rest directly.
        EXPECT_EQ(f.pearson, nullptr);
        EXPECT_EQ(f.negLogLikDScale2, nullptr);
        // The chained slots reach the deviance derivatives; a record without a mean gives
        // the missing value.
        EXPECT_EQ(f.devianceD1, &famTweedieDevianceD1);
        EXPECT_EQ(f.devianceD4, &famTweedieDevianceD4);
        QVADDObs o{};
        // The second and third derivatives are checked here alone, by behaviour and not by
        // address. The ASSERT stops the test before a null slot would be called.
        for (QVADDObsFn fn : {f.devianceD1, f.devianceD2, f.devianceD3, f.devianceD4}) {
            ASSERT_NE(fn, nullptr);
            EXPECT_EQ(qvBitsOf(fn(&o)), QV_MISSING_BITS);
        }
        EXPECT_EQ(f.varianceD1, nullptr);
        EXPECT_EQ(f.devianceEtaD1, &famChainEtaD1);
        EXPECT_EQ(f.devianceEtaD2, &famChainEtaD2);
        // Read after installation, when a requested default has been replaced by the real code.
        // For this family the default resolves to link 4, so link 0 takes the chain-rule branch.
        // Orders one and two use the chain rule even for the identity link.
        const bool identity = engine->linkCode == QVADD_LINK_IDENTITY;
        EXPECT_EQ(f.devianceEtaD3, identity ? &famIdentityEtaD3 : &famChainEtaD3);
        EXPECT_EQ(f.devianceEtaD34, identity ? &famIdentityEtaD34 : &famChainEtaD34);
        EXPECT_EQ(qvaddCheckFamily(engine), 0u);
        EXPECT_EQ(engine->status, 0);
    }
    EXPECT_EQ(countMessages(kUnknownFamily), 0);
}

} // namespace

} // namespace test_family_install
