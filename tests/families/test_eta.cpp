// Derivatives in the linear predictor for every distribution and link: the fields as
// instance creation fills them against mpmath, and canonical shortcuts against the chain
// rule.
#include <cmath>

#include "tests/families/fam_test_util.h"

namespace test_eta {

using namespace famtest;

namespace {

// Relative tolerance against the reference table; the absolute allowance kAbs takes over where a
// derivative is close to zero.
constexpr double kRel = 1e-10;

// Largest magnitude of a group of reference derivatives: a derivative that vanishes is
// only defined to the rounding of the chain-rule terms, which are of this size.
double groupScale(const double *v, int n) {
    // Starting from 0 makes a group of zeros return 0, which is why the callers add 1e-300 to keep
    // their tolerance positive. The values -3, 2 and 0.5 give 3.
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = std::fmax(s, std::fabs(v[i]));
    return s;
}

// One table row in named form. le, de and pe point into the row's vector and are valid only as
// long as that vector lives.
struct EtaRow {
    uint32_t dist, link;
    double y, mu, sc, w, n;
    const double *le, *de, *pe;
};

// Columns 0 to 6 hold the inputs, 22 to 24 the log-likelihood derivatives, 25 to 28 the four
// deviance derivatives and 29 to 30 the two Pearson ones, so a row needs at least 31 columns.
EtaRow etaRow(const std::vector<double> &r) {
    EtaRow e{static_cast<uint32_t>(r[0]),
             static_cast<uint32_t>(r[1]),
             r[2],
             r[3],
             r[4],
             r[5],
             r[6],
             &r[22],
             &r[25],
             &r[29]};
    return e;
}

// The gamma callbacks take the reciprocal of the table's scale: sc = 4 is passed as 0.25. The
// other distributions take it unchanged.
double phiArg(uint32_t dist, double sc) { return dist == QVADD_DIST_GAMMA ? 1.0 / sc : sc; }

TEST(EtaDerivatives, FieldsAgainstMpmathForEveryLink) {
    int pairs = 0;
    for (const auto &raw : readTable("families_terms.txt")) {
        // Code 0 asks for the default link; only rows that name their link are used here.
        if (raw[1] == 0.0) continue;
        const EtaRow r = etaRow(raw);
        // False for the binary, binomial and Poisson rows, whose third log-likelihood reference is
        // left out of both the tolerance and the comparison.
        const bool hasScale = r.dist == QVADD_DIST_NORMAL || r.dist >= QVADD_DIST_GAMMA;
        SCOPED_TRACE(testing::Message()
                     << "dist " << r.dist << " link " << r.link << " y " << r.y << " mu " << r.mu);
        // If the largest derivative of the group is 50, the allowance is 5e-12.
        double kAbs = 1e-13 * groupScale(r.le, hasScale ? 3 : 2) + 1e-300;
        for (bool scaleEstimated : {false, true}) {
            QVADDEngine e;
            fillFamily(&e, r.dist, r.link, scaleEstimated);
            const QVADDFamily &f = e.family;
            const double phi = phiArg(r.dist, r.sc);
            QVADDWorkerResult out{};

            // log-likelihood pass: negLogLik first, then the eta fields
            selectTask(&e, 0);
            QVADDObs o = freshObs(r.y, r.mu, r.sc, r.w, r.n);
            // The term runs before the eta field because it fills work fields that the field may
            // read; in a fresh record these hold the missing value.
            f.taskTerm(&o, r.n);
            f.logLikEtaD1(&e, &o, &out, phi);
            EXPECT_TRUE(near(out.etaDeriv[0], r.le[0], kRel, kAbs)) << "logLikEtaD1";
            // A second record keeps logLikEtaD2 from leaning on anything logLikEtaD1 wrote into
            // the first.
            QVADDObs o2 = freshObs(r.y, r.mu, r.sc, r.w, r.n);
            f.taskTerm(&o2, r.n);
            // Cleared so that slot 0 cannot pass on the value left by logLikEtaD1, and so that
            // slot 2 shows whether the variant without scale wrote to it.
            out = QVADDWorkerResult{};
            f.logLikEtaD2(&e, &o2, &out, phi);
            EXPECT_TRUE(near(out.etaDeriv[0], r.le[0], kRel, kAbs)) << "logLikEtaD2[0]";
            EXPECT_TRUE(near(out.etaDeriv[1], r.le[1], kRel, kAbs)) << "logLikEtaD2[1]";
            if (hasScale && scaleEstimated) {
                EXPECT_TRUE(near(out.etaDeriv[2], r.le[2], kRel, kAbs)) << "logLikEtaD2[2]";
            }
            if (!scaleEstimated) {
                EXPECT_EQ(out.etaDeriv[2], 0.0) << "etaDeriv[2] written without the scale variant";
            }
        }
        QVADDEngine e;
        // scaleEstimated selects only between variants of logLikEtaD2, so the deviance and Pearson
        // passes run once, with a fixed scale.
        fillFamily(&e, r.dist, r.link, false);
        const QVADDFamily &f = e.family;
        const double phi = phiArg(r.dist, r.sc);
        QVADDWorkerResult out{};

        // deviance pass
        kAbs = 1e-13 * groupScale(r.de, 4) + 1e-300;
        selectTask(&e, 1);
        QVADDObs d = freshObs(r.y, r.mu, r.sc, r.w, r.n);
        f.taskTerm(&d, r.n);
        f.devianceEtaD2(&e, &d, &out, phi);
        EXPECT_TRUE(near(out.etaDeriv[0], r.de[0], kRel, kAbs)) << "devianceEtaD2[0]";
        EXPECT_TRUE(near(out.etaDeriv[1], r.de[1], kRel, kAbs)) << "devianceEtaD2[1]";
        f.devianceEtaD1(&e, &d, &out, phi);
        EXPECT_TRUE(near(out.etaDeriv[0], r.de[0], kRel, kAbs)) << "devianceEtaD1";
        // The D3 and D34 fields write from slot 0 on: slot 0 now holds the third derivative
        // (r.de[2]) and slot 1 the fourth (r.de[3]).
        f.devianceEtaD3(&e, &d, &out, phi);
        EXPECT_TRUE(near(out.etaDeriv[0], r.de[2], kRel, kAbs)) << "devianceEtaD3";
        f.devianceEtaD34(&e, &d, &out, phi);
        EXPECT_TRUE(near(out.etaDeriv[0], r.de[2], kRel, kAbs)) << "devianceEtaD34[0]";
        EXPECT_TRUE(near(out.etaDeriv[1], r.de[3], kRel, kAbs)) << "devianceEtaD34[1]";

        // Pearson pass through the chain rule
        kAbs = 1e-13 * groupScale(r.pe, 2) + 1e-300;
        selectTask(&e, 2);
        QVADDObs p = freshObs(r.y, r.mu, r.sc, r.w, r.n);
        f.taskTerm(&p, r.n);
        // The chain rule takes its derivatives in mu from the task slots, which selectTask has
        // just pointed at the Pearson term.
        famChainEtaD2(&e, &p, &out, phi);
        EXPECT_TRUE(near(out.etaDeriv[0], r.pe[0], kRel, kAbs)) << "Pearson chain [0]";
        EXPECT_TRUE(near(out.etaDeriv[1], r.pe[1], kRel, kAbs)) << "Pearson chain [1]";
        ++pairs;
    }
    // Keeps the test from passing on an empty or truncated table.
    EXPECT_GE(pairs, 100);
}

// Under the canonical link the shortcut fields and the chain rule agree to rounding.
TEST(EtaDerivatives, CanonicalShortcutsMatchChainRule) {
    int checked = 0;
    for (const auto &raw : readTable("families_terms.txt")) {
        const EtaRow r = etaRow(raw);
        // Keeps a row only if it names its distribution's own default link: distribution 4 with
        // link 4 stays, with link 1 it is skipped.
        if (r.link == QVADD_LINK_DEFAULT || r.dist > QVADD_DIST_GAMMA ||
            r.link != defaultLink(r.dist))
            continue;
        SCOPED_TRACE(testing::Message() << "dist " << r.dist << " y " << r.y << " mu " << r.mu);
        const bool hasScale = r.dist == QVADD_DIST_NORMAL || r.dist == QVADD_DIST_GAMMA;
        QVADDEngine e;
        // Link 0 is passed instead of r.link so that the engine resolves the default itself;
        // canonicalLink then confirms that the shortcuts are in use.
        fillFamily(&e, r.dist, 0, hasScale);
        ASSERT_TRUE(e.canonicalLink);
        const QVADDFamily &f = e.family;
        const double phi = phiArg(r.dist, r.sc);
        QVADDWorkerResult a{}, b{};

        selectTask(&e, 0);
        QVADDObs o = freshObs(r.y, r.mu, r.sc, r.w, r.n);
        f.taskTerm(&o, r.n);
        f.logLikEtaD2(&e, &o, &a, phi);
        // The chain function must match the variant fillFamily installed, since only the scale
        // variant fills the third slot.
        if (hasScale) {
            famChainEtaD2Scale(&e, &o, &b, phi);
        } else {
            famChainEtaD2(&e, &o, &b, phi);
        }
        for (int i = 0; i < (hasScale ? 3 : 2); ++i)
            EXPECT_TRUE(near(a.etaDeriv[i], b.etaDeriv[i], 1e-13, 1e-15)) << i;

        selectTask(&e, 1);
        QVADDObs d = freshObs(r.y, r.mu, r.sc, r.w, r.n);
        f.taskTerm(&d, r.n);
        f.devianceEtaD2(&e, &d, &a, phi);
        famChainEtaD2(&e, &d, &b, phi);
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(near(a.etaDeriv[i], b.etaDeriv[i], 1e-13, 1e-15)) << "D2 " << i;
        f.devianceEtaD34(&e, &d, &a, phi);
        // With the identity link the derivatives in eta are those in mu, so the normal case is
        // compared with the identity version.
        if (r.dist == QVADD_DIST_NORMAL) {
            famIdentityEtaD34(&e, &d, &b, phi);
        } else {
            famChainEtaD34(&e, &d, &b, phi);
        }
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(near(a.etaDeriv[i], b.etaDeriv[i], 1e-13, 1e-15)) << "D34 " << i;
        f.devianceEtaD3(&e, &d, &a, phi);
        // b still holds the result of the D34 comparison, whose slot 0 is the same third
        // derivative.
        EXPECT_TRUE(near(a.etaDeriv[0], b.etaDeriv[0], 1e-13, 1e-15)) << "D3";
        ++checked;
    }
    EXPECT_GE(checked, 14);
}

TEST(EtaDerivatives, EdgeCases) {
    QVADDWorkerResult out{};
    // normal, identity link, estimated dispersion: etaDeriv[2] = -w (y - mu)/phi^2
    {
        QVADDEngine e;
        fillFamily(&e, 1, 0, true);
        QVADDObs o = freshObs(3.0, 1.25, 2.0, 1.5, 1.0);
        // Called for its effect on the record's work fields; the returned value is not needed. The
        // expected result below is -1.5 * 1.75 / 4 = -0.65625.
        e.family.negLogLik(&o);
        e.family.logLikEtaD2(&e, &o, &out, 2.0);
        EXPECT_DOUBLE_EQ(out.etaDeriv[2], -1.5 * (3.0 - 1.25) / 4.0);
    }
    // binary, probit, mu = 0 and y = 1: mc = eps gives w m1/eps, finite
    {
        QVADDEngine e;
        fillFamily(&e, 2, 3, false);
        QVADDObs o = freshObs(1.0, 0.0, 1.0, 2.0, 1.0, 1e-8);
        e.family.logLikEtaD1(&e, &o, &out, 1.0);
        EXPECT_TRUE(std::isfinite(out.etaDeriv[0]));
        EXPECT_DOUBLE_EQ(out.etaDeriv[0], 2.0 * famLinkProbitInvD1(0.0) / 1e-8);
    }
    // Poisson, identity link, mu = -1: mf = eps
    {
        QVADDEngine e;
        fillFamily(&e, 4, 1, false);
        QVADDObs o = freshObs(2.0, -1.0, 1.0, 1.0, 1.0, 1e-8);
        e.family.logLikEtaD2(&e, &o, &out, 1.0);
        // With mu floored to 1e-8 the derivatives are y/mf - 1 = 199999999 and -y/mf^2 = -2e16.
        EXPECT_DOUBLE_EQ(out.etaDeriv[0], 2.0 / 1e-8 - 1.0);
        EXPECT_DOUBLE_EQ(out.etaDeriv[1], -2.0 / 1e-16);
    }
    // binomial, logit: canonical deviance D1 equals the chain rule with devianceD1
    {
        QVADDEngine e;
        fillFamily(&e, 3, 2, false);
        selectTask(&e, 1);
        QVADDObs o = freshObs(4.0, 0.35, 1.0, 1.0, 9.0);
        QVADDWorkerResult a{}, b{};
        e.family.devianceEtaD1(&e, &o, &a, 1.0);
        famChainEtaD1(&e, &o, &b, 1.0);
        EXPECT_TRUE(near(a.etaDeriv[0], b.etaDeriv[0], 1e-14));
    }
}

// A binary response other than 0 and 1 is an event in every callback: y = 2 gives the
// results of y = 1.
TEST(EtaDerivatives, BinaryResponseIsEventWhenNonZero) {
    // Logit is the default link of the binary distribution and takes the shortcuts; the other two
    // links go through the chain rule.
    for (uint32_t link : {2u, 3u, 5u}) {
        QVADDEngine e;
        fillFamily(&e, 2, link, false);
        const QVADDFamily &f = e.family;
        // Same order as selectTask's numbering, so terms[t] fills the work fields of both records
        // for the derivatives selected next.
        const QVADDObsFn terms[] = {f.negLogLik, f.deviance, f.pearson};
        for (int t = 0; t < 3; ++t) {
            QVADDObs a = freshObs(1.0, 0.3, 1.0, 1.5, 1.0), b = freshObs(2.0, 0.3, 1.0, 1.5, 1.0);
            // Exact equality is intended: once y counts as an event, both records go through the
            // same arithmetic.
            EXPECT_EQ(terms[t](&a), terms[t](&b)) << "term " << t;
            selectTask(&e, t);
            EXPECT_EQ(f.taskTermD1(&a), f.taskTermD1(&b));
            EXPECT_EQ(f.taskTermD2(&a), f.taskTermD2(&b));
            const QVADDEtaFn fields[] = {f.logLikEtaD1,   f.logLikEtaD2,   f.devianceEtaD1,
                                         f.devianceEtaD2, f.devianceEtaD3, f.devianceEtaD34};
            for (QVADDEtaFn fn : fields) {
                // Zeroed for each field, so a slot that the field does not write compares 0 with
                // 0.
                QVADDWorkerResult ra{}, rb{};
                fn(&e, &a, &ra, 1.0);
                fn(&e, &b, &rb, 1.0);
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(ra.etaDeriv[i], rb.etaDeriv[i]) << "link " << link << " term " << t;
            }
        }
    }
}

} // namespace

} // namespace test_eta
