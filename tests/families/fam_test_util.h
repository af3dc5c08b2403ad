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
#include "qvadd_family.h"
#include "qvmissing.h"
#include "tests/families/fam_fill.h"

namespace famtest {

inline bool missing(double v) { return qvIsMissing(v); }

// Rows of whitespace-separated numbers; '#' lines skipped.
inline std::vector<std::vector<double>> readTable(const std::string &name) {
  std::vector<std::vector<double>> rows;
  std::ifstream in(std::string(QVADD_TEST_DATA) + "/" + name);
  EXPECT_TRUE(in.good()) << "cannot open " << name;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::vector<double> r;
    std::string tok;
    while (ss >> tok) r.push_back(std::strtod(tok.c_str(), nullptr));
    rows.push_back(r);
  }
  EXPECT_FALSE(rows.empty()) << name << " has no rows";
  return rows;
}

// |got - ref| <= rel |ref| + abs.
inline ::testing::AssertionResult near(double got, double ref, double rel, double abs = 0.0) {
  const double err = std::fabs(got - ref);
  if (err <= rel * std::fabs(ref) + abs) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " ref " << ref << " rel err "
                                       << (ref != 0.0 ? err / std::fabs(ref) : err);
}

// A record with the given inputs and every work field set to the missing value, so that a
// callback reading a field no earlier callback of its chain wrote gives a wrong result.
inline QVADDObs freshObs(double y, double mu, double scale, double w, double n, double eps = 1e-10) {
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

}  // namespace famtest

#endif
