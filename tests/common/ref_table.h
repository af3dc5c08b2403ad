// Reference tables of the numerical tests and comparison with a stated tolerance.
#ifndef QVADD_TESTS_COMMON_REF_TABLE_H
#define QVADD_TESTS_COMMON_REF_TABLE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvtest {

// The lines of the file `name` under the test-data directory that are neither empty nor
// comments ('#'). A file that cannot be opened or holds no such line fails the test.
inline std::vector<std::string> readLines(const std::string &name) {
    std::vector<std::string> lines;
    std::ifstream in(std::string(QVADD_TEST_DATA) + "/" + name);
    EXPECT_TRUE(in.good()) << "cannot open " << name;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        lines.push_back(line);
    }
    EXPECT_FALSE(lines.empty()) << name << " has no rows";
    return lines;
}

// The same lines split at blanks, as text (for tables with names, hexadecimal or integers).
inline std::vector<std::vector<std::string>> readTokens(const std::string &name) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string &line : readLines(name)) {
        std::istringstream ss(line);
        std::vector<std::string> row;
        for (std::string w; ss >> w;) row.push_back(w);
        if (!row.empty()) rows.push_back(row);
    }
    return rows;
}

// The numbers after the first token of the rows of `name` whose first token is `kind` (tables
// that mix kinds of rows), as long double; no such row fails the test.
inline std::vector<std::vector<long double>> rowsOfKind(const std::string &name,
                                                        const std::string &kind) {
    std::vector<std::vector<long double>> rows;
    for (const std::vector<std::string> &t : readTokens(name)) {
        if (t[0] != kind) continue;
        std::vector<long double> row;
        for (size_t i = 1; i < t.size(); ++i) row.push_back(std::strtold(t[i].c_str(), nullptr));
        rows.push_back(row);
    }
    EXPECT_FALSE(rows.empty()) << name << " has no rows of kind " << kind;
    return rows;
}

// Rows of whitespace-separated numbers of the file `name` under the test-data directory
// ("Inf", "-Inf" and "NaN" included); '#' lines are skipped and a row ends at its first token
// that is not a number. Kept as T (long double keeps 19-digit references whole).
template <class T = double> std::vector<std::vector<T>> readTable(const std::string &name) {
    std::vector<std::vector<T>> rows;
    for (const std::string &line : readLines(name)) {
        std::vector<T> row;
        const char *p = line.c_str();
        for (;;) {
            char *end = nullptr;
            const long double v = std::strtold(p, &end);
            if (end == p) break;
            row.push_back(static_cast<T>(v));
            p = end;
        }
        if (!row.empty()) rows.push_back(row);
    }
    EXPECT_FALSE(rows.empty()) << name << " has no rows";
    return rows;
}

// |got - ref| <= rel |ref| + abs; equal values (infinities included) always pass.
inline ::testing::AssertionResult near(double got, double ref, double rel, double abs = 0.0) {
    if (got == ref) return ::testing::AssertionSuccess();
    const double err = std::fabs(got - ref);
    if (err <= rel * std::fabs(ref) + abs) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " ref " << ref << " rel err "
                                         << (ref != 0.0 ? err / std::fabs(ref) : err);
}

} // namespace qvtest

#endif
