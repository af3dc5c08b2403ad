// Helpers of the family tests: reference tables, comparison with tolerances, records
// whose work fields hold the missing value, and a family table filled by distribution and
// link the way instance creation fills it.
#ifndef QVADD_TESTS_FAMILIES_FAM_TEST_UTIL_H
#define QVADD_TESTS_FAMILIES_FAM_TEST_UTIL_H

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvadd_engine.h"
#include "tests/common/ref_table.h"
#include "qvadd_family.h"
#include "qvmissing.h"
#include "tests/families/fam_fill.h"

namespace famtest {

inline bool missing(double v) { return qvIsMissing(v); }

using qvtest::near;
using qvtest::readTable;

// A record with the given inputs and every work field set to the missing value, so that a
// callback reading a field no earlier callback of its chain wrote gives a wrong result.
inline QVADDObs freshObs(double y, double mu, double scale, double w, double n,
                         double eps = 1e-10) {
    QVADDObs o;
    std::memset(&o, 0, sizeof o);
    o.mu = mu;
    o.y = y;
    o.scale = scale;
    o.weight = w;
    o.invWeight = 1.0 / w;
    o.trials = n;
    o.logFloor = eps;
    for (double &x : o.work) x = qvMissing();
    o.var = qvMissing();
    o.unitDev = qvMissing();
    return o;
}

} // namespace famtest

#endif
