// Null-space size M and the constant of the radial function, against exact binomials, closed
// forms and an mpmath evaluation of Duchon's constant; orders without thin-plate basis fail
// with a message naming the term.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "../common/ref_table.h"
#include "qvconst.h"
#include "spline_fixture.h"

namespace test_constants {

namespace {

// Reads both doubles as integers and folds the negative half over, so that the integers rise with
// the values and their difference counts the representable steps between them. INT64_MIN - ia
// turns -0.0, whose bits are INT64_MIN, into 0, so the two zeros are 0 apart.
int64_t ulpsApart(double a, double b) {
    int64_t ia, ib;
    std::memcpy(&ia, &a, 8);
    std::memcpy(&ib, &b, 8);
    if (ia < 0) ia = INT64_MIN - ia;
    if (ib < 0) ib = INT64_MIN - ib;
    return ia > ib ? ia - ib : ib - ia;
}

TEST(SplineConstants, NullSpaceSizeIsTheExactBinomial) {
    // Pascal's triangle up to row 27.
    std::vector<std::vector<int64_t>> C(28);
    for (int n = 0; n < 28; ++n) {
        C[n].assign(n + 1, 1);
        for (int r = 1; r < n; ++r) C[n][r] = C[n - 1][r - 1] + C[n - 1][r];
    }
    // The expected size is the binomial of m + d - 1 over d: m 2 and d 2 give C[3][2] = 3. The
    // largest row index is 14 + 14 - 1 = 27, hence the 28 rows of the triangle.
    for (int m = 1; m <= 14; ++m)
        for (int d = 1; d <= 14; ++d)
            EXPECT_EQ(qvaddNullSpaceSize(m, d), C[m + d - 1][d]) << "m " << m << " d " << d;
    // The cases a truncated floating-point product gets wrong.
    EXPECT_EQ(qvaddNullSpaceSize(4, 5), 56);
    EXPECT_EQ(qvaddNullSpaceSize(6, 3), 56);
    EXPECT_EQ(qvaddNullSpaceSize(0, 2), -1);
    EXPECT_EQ(qvaddNullSpaceSize(2, 0), -1);
    EXPECT_EQ(qvaddNullSpaceSize(40, 40), -1); // beyond 32 bits
}

TEST(SplineConstants, RadialConstantClosedForms) {
    const double pi = qv::kPi;
    struct Case {
        int d, m;
        double c;
    } cases[] = {{1, 2, 1.0 / 12},
                 {2, 2, 1.0 / (8 * pi)},
                 {3, 2, -1.0 / (8 * pi)},
                 {2, 3, -1.0 / (128 * pi)},
                 {1, 3, -1.0 / 240}};
    for (const Case &k : cases) {
        double c = 0.0;
        // The cases list d before m, but the function takes m first.
        ASSERT_EQ(qvaddRadialConstant(k.m, k.d, &c), 0);
        EXPECT_LE(ulpsApart(c, k.c), 4) << "d " << k.d << " m " << k.m << " " << c;
    }
}

TEST(SplineConstants, RadialConstantAgainstMpmath) {
    const auto rows = qvtest::readTable<long double>("splines_radial_const.txt");
    // Pinning the row count keeps a shortened table from passing with fewer orders checked.
    ASSERT_EQ(rows.size(), 75u);
    for (const auto &r : rows) {
        const int d = static_cast<int>(r[0]), m = static_cast<int>(r[1]);
        double c = 0.0;
        ASSERT_EQ(qvaddRadialConstant(m, d, &c), 0) << d << " " << m;
        EXPECT_LE(std::fabs((c - r[2]) / r[2]), 1e-14L) << "d " << d << " m " << m;
    }
}

struct Consts : splinetest::Fixture {};

TEST_F(Consts, OrdersWithoutThinPlateBasisFailWithTheLabel) {
    makeEngine(1);
    struct Case {
        // A thin-plate basis needs 2m > d. The list covers equality (d 2 with m 1, d 4 with m 2),
        // orders below it, zero and a negative order.
        int d, m;
    } bad[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {2, -3}};
    for (const Case &k : bad) {
        splinetest::TermSpec s;
        s.d = k.d;
        s.m = k.m;
        setTerms({s});
        // Counted after setTerms, so that only the message of the direct call below is measured.
        const size_t before = messages().size();
        EXPECT_EQ(qvaddSplineTermConstants(e, &terms[0]), 1u) << k.d << " " << k.m;
        const auto recs = qvhost::qvJournalRecords(inst->journal);
        ASSERT_EQ(messages().size(), before + 1);
        EXPECT_EQ(recs.back().number, QVADD_MSG_BAD_ORDER);
        EXPECT_EQ(recs.back().severity, 4);
        EXPECT_NE(qvhost::toUtf8(recs.back().text).find(k.d > 1 ? "x1 x2" : "x1"),
                  std::string::npos);
        EXPECT_EQ(bases[0].nNull, 0); // nothing written
        double c = 0.0;
        EXPECT_EQ(qvaddRadialConstant(k.m, k.d, &c), 1);
    }
    EXPECT_GE(e->status, 4);
}

TEST_F(Consts, ValidTermGetsBothConstants) {
    makeEngine(1);
    splinetest::TermSpec s;
    s.d = 2;
    s.m = 4;
    setTerms({s});
    EXPECT_EQ(bases[0].nNull, 10);
    // For d 2 and m 4 the constant is 1 / (2^7 * pi * 3! * 3!), about 6.9e-5, so the absolute
    // bound of 1e-18 is a relative one near 1.4e-14.
    EXPECT_NEAR(bases[0].radialConst, 1.0 / (6 * 6 * 128 * qv::kPi) * 1.0 / 1.0, 1e-18);
}

} // namespace

} // namespace test_constants
