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

} // namespace twtest

#endif
