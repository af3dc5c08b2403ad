// Single calls at the ends of the ranges that once returned a wrong value with status 0:
// each gives the value of tests/data/numerics_rows_mp.txt (tools/oracles/numerics_rows_mp.py,
// mpmath) or a failure status.
#include <cmath>
#include <limits>

#include "qvsf.h"
#include "sf_test_util.h"

namespace test_end_rows {

namespace {
const char *const kFile = "numerics_rows_mp.txt";
}

// Huge shapes at and near the mode: the log density free of the cancellation of (a - 1)
// log(x/a) against a - x, which cost up to 84 at a shape of 1e18.
TEST(EndRows, LogGammaDensityOfHugeShapes) {
    for (const auto &r : qvtest::rowsOfKind(kFile, "lgd")) {
        const double x = static_cast<double>(r[0]), a = static_cast<double>(r[1]);
        const double want = static_cast<double>(r[2]);
        double v = 0.0;
        ASSERT_EQ(sfLogGammaDensity(x, a, &v), 0) << x << " " << a;
        EXPECT_TRUE(qvtest::near(v, want, 1e-13, 1e-13)) << "x " << x << " a " << a;
        QVADDGammaReq g{};
        g.flags = QVADD_GAMMA_DENSITY;
        g.x = x;
        g.shape = a;
        ASSERT_EQ(sfGammaDist(&g), 0);
        EXPECT_TRUE(qvtest::near(g.logDensity, want, 1e-13, 1e-13)) << "x " << x << " a " << a;
    }
}

// Both arguments near 1e306: q log p and log Gamma(q) overflow with opposite signs.
TEST(EndRows, LogBetaNearTheTop) {
    for (const auto &r : qvtest::rowsOfKind(kFile, "lbeta")) {
        const double a = static_cast<double>(r[0]), b = static_cast<double>(r[1]);
        const double v = sfLogBeta(a, b);
        EXPECT_TRUE(qvtest::near(v, static_cast<double>(r[2]), 1e-14)) << a << " " << b;
        EXPECT_TRUE(qvtest::near(sfLogBeta(b, a), v, 0.0)) << "symmetry " << a << " " << b;
    }
}

namespace {
int32_t phiOrNaN(QVADDRootReq *r) {
    *r->valuePtr = r->x <= 1.0 ? sfProbNorm(r->x) : std::numeric_limits<double>::quiet_NaN();
    return 0;
}
int32_t startAt(QVADDRootReq *r) {
    r->start = 1.5;
    r->growFactor = 2.0;
    r->shrinkFactor = 0.5;
    return 0;
}
} // namespace

// A function that is not a number on part of its range: the root (0) or a failure, never the
// NaN point with status 0.
TEST(EndRows, RootFinderOnAFunctionNaNAbove1) {
    for (uint32_t kind : {1u, 2u}) {
        double slot = 0.5;
        QVADDRootReq r{};
        r.valueForm = 0;
        r.stepKind = kind;
        r.tolerance = 1e-8;
        r.closeTolerance = 1e-13;
        r.valuePtr = &slot;
        r.startFn = &startAt;
        r.valueFn = &phiOrNaN;
        const int32_t st = sfRootFind(&r);
        if (st == 0)
            EXPECT_NEAR(r.x, 0.0, 1e-7) << "step kind " << kind;
        else
            EXPECT_EQ(st, 1) << "step kind " << kind;
    }
}

// A tiny first shape with x near 0: the fraction at 1 - x does not converge, the power
// series at x gives the ratio (it failed with status -1).
TEST(EndRows, IncompleteBetaWithATinyShapeNearZero) {
    for (const auto &r : qvtest::rowsOfKind(kFile, "ib")) {
        const double x = static_cast<double>(r[0]), a = static_cast<double>(r[1]),
                     b = static_cast<double>(r[2]);
        double ratio = 7.0, density = 7.0, mirror = 7.0, md = 7.0;
        ASSERT_EQ(sfIncBeta(x, a, b, &ratio, &density), 0) << x << " " << a << " " << b;
        // (log B(a, b) and log a cancel: a few ulps of |log a|)
        EXPECT_TRUE(qvtest::near(ratio, static_cast<double>(r[3]), 1e-14));
        ASSERT_EQ(sfIncBeta(1.0 - x, b, a, &mirror, &md), 0);
        EXPECT_TRUE(qvtest::near(mirror, 1.0 - static_cast<double>(r[3]), 1e-6));
    }
}

// One shape below 1e-8 and far below the other: I_x(a, b) is 1 - J or J with J of the size of
// the tiny shape, which the log of B(a, b) lost (1.07e-13 for 8.35e-222). The small side to
// 1e-13 relative, the large side to two ulps of 1.
TEST(EndRows, IncompleteBetaWithOneShapeFarBelowTheOther) {
    for (const auto &r : qvtest::rowsOfKind(kFile, "ibt")) {
        const double x = static_cast<double>(r[0]), a = static_cast<double>(r[1]),
                     b = static_cast<double>(r[2]), want = static_cast<double>(r[3]);
        double ratio = 7.0, density = 7.0;
        ASSERT_EQ(sfIncBeta(x, a, b, &ratio, &density), 0) << x << " " << a << " " << b;
        if (want < 0.5)
            EXPECT_TRUE(qvtest::near(ratio, want, 1e-13)) << x << " " << a << " " << b;
        else
            EXPECT_TRUE(qvtest::near(ratio, want, 0.0, 4.5e-16)) << x << " " << a << " " << b;
    }
}

// The upper tail of shapes near 1e-3 at x near 1: log Gamma(1 + a) by its series to a^7 (to
// a^4 it was 1.8e-16 short, 8.5e-13 of Q).
TEST(EndRows, UpperTailOfShapesNearOneThousandth) {
    for (const auto &r : qvtest::rowsOfKind(kFile, "lqt")) {
        const double x = static_cast<double>(r[0]), a = static_cast<double>(r[1]);
        for (double tol : {0.0, 1e-14}) {
            QVADDGammaReq g{};
            g.flags = 1;
            g.x = x;
            g.shape = a;
            g.tolerance = tol;
            ASSERT_EQ(sfGammaDist(&g), 0) << x << " " << a;
            EXPECT_TRUE(qvtest::near(g.logUpper, static_cast<double>(r[2]), 2e-15))
                << x << " " << a << " tol " << tol;
        }
    }
}

// Shapes whose spread is far below the spacing of the doubles: every quantile of probability
// in [1e-300, 1 - 1e-16] is a + z sqrt(a) + O(z^2) with |z| < 38, within half an ulp of a
// for a >= 1e34, so the nearest double is a itself (the upper quantile gave the double below).
TEST(EndRows, GammaQuantilesOfShapesBeyondTheSpacingOfTheDoubles) {
    for (double a : {1e40, 1.0000000000000001e+300, 1e200}) {
        for (double p : {4.9388218138699485e-169, 1e-300, 0.98229198093537085, 0.5,
                         5.4717157895084743e-160, 3.0498758771599523e-22}) {
            for (uint32_t flags : {4u, 8u}) { // the lower and the upper quantile
                QVADDGammaReq g{};
                g.flags = flags;
                g.shape = a;
                g.probLower = g.probUpper = p;
                ASSERT_EQ(sfGammaDist(&g), 0) << flags << " " << a << " " << p;
                EXPECT_EQ(g.x, a) << flags << " " << a << " " << p;
            }
        }
    }
}

} // namespace test_end_rows
