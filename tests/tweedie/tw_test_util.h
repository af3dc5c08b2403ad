// Helpers of the Tweedie library tests: reference tables and comparison with tolerances.
#ifndef QVADD_TESTS_TWEEDIE_TW_TEST_UTIL_H
#define QVADD_TESTS_TWEEDIE_TW_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "qvadd_tweedie.h"
#include "tests/common/ref_table.h"

namespace twtest {

using qvtest::near;
using qvtest::readTable;

// A cleared request for one observation, as a pass starts it.
inline QVADDTweedie request(double y, double mu, double phi, double p, uint32_t flags,
                            uint8_t noKernel = 0) {
    QVADDTweedie t{};
    t.y = y;
    t.mu = mu;
    t.phi = phi;
    t.p = p;
    t.flags = flags;
    t.noKernel = noKernel;
    return t;
}

// Rows y mu phi p logf dLogDphi dLogDp of a reference table through the density entry (flags
// 0xB, noKernel as given): the method, the log density within tolLog, the derivatives within rel
// relative plus abs.
inline void expectDensityRows(const char *file, size_t count, int32_t method, double tolLog,
                              double rel, double abs, uint8_t noKernel = 0) {
    const auto rows = readTable(file);
    ASSERT_EQ(rows.size(), count) << file;
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "y " << row[0] << " mu " << row[1] << " phi " << row[2] << " p " << row[3]);
        QVADDTweedie t = request(row[0], row[1], row[2], row[3], 0xB, noKernel);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_EQ(t.method, method);
        EXPECT_NEAR(t.logDensity, row[4], tolLog);
        EXPECT_TRUE(near(t.dLogDphi, row[5], rel, abs));
        EXPECT_TRUE(near(t.dLogDp, row[6], rel, abs));
    }
}

// Two neighbouring requests on either side of a hand-over of the method rule, at xi = phi
// y^(p-2) (mu = y: no deviance part), with flags 0xB and noKernel as given.
struct HandOver {
    double pLo, pHi, xiLo, xiHi;
    int32_t methodLo, methodHi;
};
inline void handOverPair(const HandOver &c, double y, QVADDTweedie *lo, QVADDTweedie *hi,
                         uint8_t noKernel = 0) {
    *lo = request(y, y, c.xiLo / std::pow(y, c.pLo - 2.0), c.pLo, 0xB, noKernel);
    *hi = request(y, y, c.xiHi / std::pow(y, c.pHi - 2.0), c.pHi, 0xB, noKernel);
    ASSERT_EQ(famTweedieDensity(lo), 0);
    ASSERT_EQ(famTweedieDensity(hi), 0);
    EXPECT_EQ(lo->method, c.methodLo);
    EXPECT_EQ(hi->method, c.methodHi);
}

} // namespace twtest

#endif
