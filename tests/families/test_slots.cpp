// Every installed slot of every distribution under every link, called once per point: at
// ordinary and at extreme valid inputs the value is a number or the standard missing value
// by its bit pattern, never another NaN; no installed slot reaches a null function.
#include <cmath>
#include <cstring>

#include "qvadd_row.h"
#include "qvadd_tweedie.h"
#include "tests/families/fam_test_util.h"

namespace test_slots {

using namespace famtest;

namespace {

bool defined(double v) { return !std::isnan(v) || qvBitsOf(v) == QV_MISSING_BITS; }

struct Point {
    double y, mu, scale, w, n;
};

// The slots of the block as the passes call them: the term slots through each task.
int callEverySlot(QVADDEngine &e, const Point &pt, uint32_t dist) {
    QVADDFamily &f = e.family;
    QVADDTweedie tw{};
    tw.p = 1.5;
    auto fresh = [&] {
        QVADDObs o = freshObs(pt.y, pt.mu, pt.scale, pt.w, pt.n);
        o.power = 1.5;
        o.tweedie = &tw;
        return o;
    };
    int calls = 0;
    auto check = [&](double v, const char *slot) {
        ++calls;
        EXPECT_TRUE(defined(v)) << slot << " gives " << v;
    };
    const QVADDObsFn obsSlots[] = {
        f.negLogLik,       f.deviance,         f.pearson,           f.negLogLikD1, f.negLogLikD2,
        f.negLogLikDScale, f.negLogLikDScale2, f.negLogLikDMuScale, f.devianceD1,  f.devianceD2,
        f.devianceD3,      f.devianceD4,       f.pearsonD1,         f.pearsonD2};
    // each term first, then its derivatives on the same record (their order of use)
    for (int i = 0; i < 14; ++i) {
        if (!obsSlots[i]) continue;
        QVADDObs o = fresh();
        if (i >= 3 && i <= 7 && f.negLogLik) f.negLogLik(&o);
        if (i >= 8 && i <= 11 && f.deviance) f.deviance(&o);
        if (i >= 12 && f.pearson) {
            f.pearson(&o);
            if (i == 13) f.pearsonD1(&o);
        }
        check(obsSlots[i](&o), "term");
    }
    const QVADDLinkFn linkSlots[] = {f.link,      f.linkInverse, f.linkInvD1,
                                     f.linkInvD2, f.linkInvD3,   f.linkInvD4};
    for (QVADDLinkFn fn : linkSlots)
        if (fn) check(fn(pt.mu), "link");
    const QVADDVarianceFn varSlots[] = {f.variance, f.varianceD1, f.varianceD2};
    for (QVADDVarianceFn fn : varSlots)
        if (fn) check(fn(pt.mu, dist == QVADD_DIST_TWEEDIE ? 1.5 : pt.n), "variance");
    if (f.varianceScaled)
        check(f.varianceScaled(pt.mu, 0.0, &pt.scale, &pt.n, 1.5, 1e-10), "varianceScaled");
    if (f.startMean) check(f.startMean(pt.y, 1e-10, nullptr, 0.25), "startMean");
    if (f.logLikConst) {
        double acc = 0.0;
        QVADDRowRecord row{};
        row.response = pt.y;
        row.weight = pt.w;
        row.trials = pt.n;
        row.freq = 1.0;
        f.logLikConst(&acc, &row);
        check(acc, "logLikConst");
    }
    for (QVADDCheckFn fn : {f.checkResponse, f.checkMean, f.checkMeanLimit}) {
        EXPECT_NE(fn, nullptr);
        if (fn) fn(pt.mu), ++calls;
    }
    // the slots in the linear predictor under each task
    for (int task = 0; task < 2; ++task) {
        const QVADDObsFn term = task == 0 ? f.negLogLik : f.deviance;
        if (!term) continue;
        selectTask(&e, task);
        if (!f.taskTerm) continue; // Tweedie terms have no twin: the pass calls them directly
        const QVADDEtaFn logLikSlots[] = {f.logLikEtaD1, f.logLikEtaD2};
        const QVADDEtaFn devianceSlots[] = {f.devianceEtaD1, f.devianceEtaD2, f.devianceEtaD3,
                                            f.devianceEtaD34};
        const QVADDEtaFn *slots = task == 0 ? logLikSlots : devianceSlots;
        for (int k = 0; k < (task == 0 ? 2 : 4); ++k) {
            const QVADDEtaFn fn = slots[k];
            if (!fn) continue;
            if (!f.taskTermD1 || !f.taskTermD2) continue;
            QVADDObs o = fresh();
            f.taskTerm(&o, pt.n);
            QVADDWorkerResult out{};
            fn(&e, &o, &out, pt.scale);
            for (double v : out.etaDeriv) check(v, "eta");
        }
    }
    return calls;
}

TEST(Slots, EveryInstalledSlotGivesANumberOrTheMissingValue) {
    const Point points[] = {
        {1.0, 0.6, 1.3, 1.0, 3.0},
        {2.5, 0.3, 0.7, 2.0, 4.0},
        // extremes: tiny mean, response and scale with a huge weight, and the reverse
        {9.2e-182, 4.57e-208, 2.1e-191, 1.8e236, 1.0},
        {-9.2e-182, 4.57e-208, 2.1e-191, 1.8e236, 1.0},
        {1e-300, 1e300, 1e300, 1e-300, 1e9},
        {1e300, 1e-300, 1e-300, 1e300, 1.0},
        {0.0, 1e-320, 1.0, 1.0, 1.0},
    };
    int calls = 0;
    for (uint32_t dist : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) {
        for (uint32_t link = QVADD_LINK_IDENTITY; link <= QVADD_LINK_RECIP_SQ; ++link) {
            for (bool scaleEstimated : {false, true}) {
                QVADDEngine e;
                fillFamily(&e, dist, link, scaleEstimated,
                           dist == QVADD_DIST_NEG_BIN && scaleEstimated);
                for (const Point &pt : points) {
                    SCOPED_TRACE(testing::Message()
                                 << "dist " << dist << " link " << link << " y " << pt.y << " mu "
                                 << pt.mu << " scale " << pt.scale << " w " << pt.w);
                    calls += callEverySlot(e, pt, dist);
                }
            }
        }
    }
    EXPECT_GT(calls, 20000);
}

// The normal family's minus log-likelihood at a tiny mean, response and scale with a huge
// weight: the quotient overflows to a NaN without the mapping.
TEST(Slots, ExtremeNormalNegLogLikIsTheMissingValue) {
    QVADDEngine e;
    fillFamily(&e, 1, 1, false);
    QVADDObs o = freshObs(-9.2e-182, 4.57e-208, 2.1e-191, 1.8e236, 1.0);
    const double v = e.family.negLogLik(&o);
    EXPECT_TRUE(defined(v)) << v;
}

// The Poisson start under the identity link is a valid mean for a zero response.
TEST(Slots, PoissonIdentityStartIsAValidMean) {
    QVADDEngine e;
    fillFamily(&e, 4, 1, false);
    for (double y : {0.0, 3.0}) {
        const double m = e.family.startMean(y, 1e-10, nullptr, 0.25);
        EXPECT_TRUE(e.family.checkMean(m)) << y << " starts at " << m;
    }
    EXPECT_EQ(e.family.startMean(3.0, 1e-10, nullptr, 0.25), 3.0);
}

} // namespace

} // namespace test_slots
