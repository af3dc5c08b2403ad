// Reading of the reference files under tests/data.
#ifndef RNG_TEST_DATA_H
#define RNG_TEST_DATA_H

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rngtest {

// The non-comment lines of a data file, split at blanks.
inline std::vector<std::vector<std::string>> readData(const std::string &file) {
    std::ifstream in(std::string(QVADD_TEST_DATA) + "/" + file);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        std::vector<std::string> f;
        std::string w;
        while (ss >> w) f.push_back(w);
        rows.push_back(f);
    }
    return rows;
}

} // namespace rngtest

#endif
