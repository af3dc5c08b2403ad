// Helpers of the Tweedie library tests: reference tables and comparison with tolerances.
#ifndef QVADD_TESTS_TWEEDIE_TW_TEST_UTIL_H
#define QVADD_TESTS_TWEEDIE_TW_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace twtest {

// Rows of whitespace-separated numbers ("-Inf" and "Inf" read as infinities); '#' lines skipped.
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
  if (got == ref) return ::testing::AssertionSuccess();
  const double err = std::fabs(got - ref);
  if (err <= rel * std::fabs(ref) + abs) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " ref " << ref << " rel err "
                                       << (ref != 0.0 ? err / std::fabs(ref) : err);
}

}  // namespace twtest

#endif
