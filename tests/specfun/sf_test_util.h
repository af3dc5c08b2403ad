// Helpers of the special-function tests: reference files, ulp errors, raise recording.
#ifndef QVADD_TESTS_SPECFUN_SF_TEST_UTIL_H
#define QVADD_TESTS_SPECFUN_SF_TEST_UTIL_H

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvmissing.h"
#include "tests/common/ref_table.h"
#include "qvplatform.h"

namespace sftest {

inline bool isMissing(double v) { return qvIsMissing(v) != 0; }
// the standard missing value exactly
inline bool isStandardMissing(double v) { return std::bit_cast<uint64_t>(v) == QV_MISSING_BITS; }
inline uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Reference rows kept as long double, so that 19-digit references keep their extra digits.
inline std::vector<std::vector<long double>> readTable(const std::string &name) {
    return qvtest::readTable<long double>(name);
}

// Rows of tests/data/specfun_extreme_shapes_mp.txt of one kind: the numbers after the kind.
inline std::vector<std::vector<long double>> extremeRows(const std::string &kind) {
    std::vector<std::vector<long double>> rows;
    for (const std::vector<std::string> &t : qvtest::readTokens("specfun_extreme_shapes_mp.txt")) {
        if (t.empty() || t[0] != kind) continue;
        std::vector<long double> row;
        for (size_t i = 1; i < t.size(); ++i) row.push_back(std::strtold(t[i].c_str(), nullptr));
        rows.push_back(row);
    }
    EXPECT_FALSE(rows.empty()) << "no rows of kind " << kind;
    return rows;
}

// Error of v in units in the last place of the double nearest to the reference r.
inline double ulpError(double v, long double r) {
    if (std::isinf(v) || std::isnan(v)) return HUGE_VAL;
    const double rd = static_cast<double>(r);
    int e = 0;
    std::frexp(rd == 0 ? 1e-300 : rd, &e);
    long double ulp = std::ldexp(1.0L, e - 53);
    const long double minUlp = std::ldexp(1.0L, -1074);
    if (ulp < minUlp) ulp = minUlp;
    return static_cast<double>(std::fabs(static_cast<long double>(v) - r) / ulp);
}

inline double relError(double v, long double r) {
    if (r == 0) return std::fabs(v);
    return static_cast<double>(std::fabs((static_cast<long double>(v) - r) / r));
}

// Records every code raised through qvPlatformRaise while alive.
class RaiseRecorder {
public:
    RaiseRecorder() { prev_ = qvPlatformSetRaiseHandler(&handler, this, &prevUser_); }
    ~RaiseRecorder() { qvPlatformSetRaiseHandler(prev_, prevUser_, nullptr); }
    RaiseRecorder(const RaiseRecorder &) = delete;
    RaiseRecorder &operator=(const RaiseRecorder &) = delete;
    std::vector<uint32_t> codes;
    void clear() { codes.clear(); }

private:
    static void handler(uint32_t code, uint32_t flags, void *user) {
        auto *self = static_cast<RaiseRecorder *>(user);
        EXPECT_EQ(flags, 0u);
        self->codes.push_back(code);
    }
    QVPlatformRaiseHandler prev_ = nullptr;
    void *prevUser_ = nullptr;
};

} // namespace sftest

#endif
