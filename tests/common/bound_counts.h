// The Poisson identity-link cases whose minimum puts means of counts of 0 at 0, and their
// oracle file tests/data/accept/bound_counts_r.txt (written by tools/oracles/bound_counts_r.R):
// lines "ubre case t UBRE tr(A)", "lambda case j lambda" and "fitted case i mean".
#ifndef QVADD_TESTS_BOUND_COUNTS_H
#define QVADD_TESTS_BOUND_COUNTS_H

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qvtest {

struct BoundCountsOracle {
    bool read = false;
    std::map<std::string, double> ubre; // at t = 1e-8 of the mean count
    std::map<std::string, std::vector<double>> lambda, fitted;
    // Read, with the smoothing parameters of both cases.
    bool complete() const {
        const auto mu0 = lambda.find("mu0"), line80 = lambda.find("line80");
        return read && mu0 != lambda.end() && mu0->second.size() == 2 && line80 != lambda.end() &&
               line80->second.size() == 1;
    }
};

inline BoundCountsOracle readBoundCountsOracle(const std::string &file) {
    BoundCountsOracle o;
    std::ifstream in(file);
    o.read = static_cast<bool>(in);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind, name;
        double a = NAN, b = NAN;
        fields >> kind >> name >> a >> b;
        if (kind == "ubre" && a == 1e-8) o.ubre[name] = b;
        if (kind == "lambda") o.lambda[name].push_back(b);
        if (kind == "fitted") o.fitted[name].push_back(b);
    }
    return o;
}

// The eighty rows "y,x" (header first): counts floor(30 max(0, x - 1/4)^1.5 + (1 + sin 7i)/2)
// at x = (i + 1/2)/80.
inline std::string boundCountsLine80(std::vector<double> *counts = nullptr) {
    std::string text = "y,x\n";
    for (int i = 0; i < 80; ++i) {
        const double x = (i + 0.5) / 80.0;
        const double mean = 30.0 * std::pow(std::fmax(0.0, x - 0.25), 1.5);
        const double y = std::floor(mean + 0.5 * (1.0 + std::sin(7.0 * i)));
        if (counts) counts->push_back(y);
        char row[64];
        std::snprintf(row, sizeof row, "%.17g,%.17g\n", y, x);
        text += row;
    }
    return text;
}

// A spline term's text with its lambda given to 17 digits: spec ends before the ")".
inline std::string termWithLambda(const char *spec, double lambda) {
    std::ostringstream t;
    t.precision(17);
    t << spec << ", lambda=" << lambda << ")";
    return t.str();
}

// The sample standard deviation.
inline double sampleSd(const std::vector<double> &y) {
    double m = 0.0, v = 0.0;
    for (double u : y) m += u / static_cast<double>(y.size());
    for (double u : y) v += (u - m) * (u - m) / static_cast<double>(y.size() - 1);
    return std::sqrt(v);
}

} // namespace qvtest

#endif
