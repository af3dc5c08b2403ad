// Helpers of the Tweedie library tests: reference tables and comparison with tolerances.
#ifndef QVADD_TESTS_TWEEDIE_TW_TEST_UTIL_H
#define QVADD_TESTS_TWEEDIE_TW_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/common/ref_table.h"

namespace twtest {

using qvtest::near;
using qvtest::readTable;

}  // namespace twtest

#endif
