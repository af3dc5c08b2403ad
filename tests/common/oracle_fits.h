// Whole fits of the oracle files written by tools/oracles/*_fit_r.R: per fit a line
// "dist link n [criterion fixed]", n rows "y trials fitted x...", and a line of results.
#ifndef QVADD_TESTS_ORACLE_FITS_H
#define QVADD_TESTS_ORACLE_FITS_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "qvmissing.h"
#include "ref_table.h"

namespace qvtest {

struct OracleFitRows {
    uint32_t dist = QVADD_DIST_NORMAL, link = QVADD_LINK_IDENTITY;
    uint32_t criterion = 0;     // 0: the route's rule
    double fixed = qvMissing(); // the "fixed" field as written; missing when the line has none
    std::vector<double> y, trials, fitted;
    std::vector<std::vector<double>> x;
    std::vector<double> results; // the line after the rows
};

inline std::vector<OracleFitRows> readOracleFits(const char *file) {
    const auto rows = readTable<double>(file);
    std::vector<OracleFitRows> fits;
    size_t i = 0;
    while (i < rows.size()) {
        OracleFitRows f;
        f.dist = static_cast<uint32_t>(rows[i][0]);
        f.link = static_cast<uint32_t>(rows[i][1]);
        const size_t n = static_cast<size_t>(rows[i][2]);
        if (rows[i].size() >= 5) {
            f.criterion = static_cast<uint32_t>(rows[i][3]);
            f.fixed = rows[i][4];
        }
        ++i;
        for (size_t r = 0; r < n; ++r, ++i) {
            f.y.push_back(rows[i][0]);
            f.trials.push_back(rows[i][1]);
            f.fitted.push_back(rows[i][2]);
            f.x.emplace_back(rows[i].begin() + 3, rows[i].end());
        }
        f.results = rows[i++];
        fits.push_back(f);
    }
    return fits;
}

// The inverse links of the oracle fits: identity, logit, log and reciprocal.
inline double oracleInverseLink(uint32_t link, double eta) {
    switch (link) {
    case 1: return eta;
    case 2: return 1.0 / (1.0 + std::exp(-eta));
    case 4: return std::exp(eta);
    case 7: return 1.0 / eta;
    default: return NAN;
    }
}

} // namespace qvtest

#endif
