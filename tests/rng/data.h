// Reading of the reference files under tests/data, through the shared reader.
#ifndef RNG_TEST_DATA_H
#define RNG_TEST_DATA_H

#include <string>
#include <vector>

#include "tests/common/ref_table.h"

namespace rngtest {

// The non-comment lines of a data file, split at blanks; a missing or empty file fails the
// test.
inline std::vector<std::vector<std::string>> readData(const std::string &file) {
    return qvtest::readTokens(file);
}

} // namespace rngtest

#endif
