// The loader of the two-term oracle fits that the outer and the performance fit tests share.
#ifndef QVADD_TESTS_TWO_TERM_FIT_H
#define QVADD_TESTS_TWO_TERM_FIT_H

#include <cmath>

#include "../common/oracle_fits.h"
#include "pass_fixture.h"

namespace passtest {

// Each row of f.x holds two parametric values, then the spline values, which must number ten for
// the two terms of five columns.
inline void Fixture::loadTwoTermFit(const qvtest::OracleFitRows &f, bool estimated, double lambda) {
    Model model;
    model.parmCols = 2;
    model.trialsVar = f.dist == QVADD_DIST_BINOMIAL;
    std::vector<double> pen;
    // Packed lower triangle of a diagonal penalty, 15 values with 1, 16, 81, 256 and 625 on the
    // diagonal.
    for (int a = 0; a < 5; ++a)
        for (int b = 0; b <= a; ++b) pen.push_back(a == b ? std::pow(a + 1.0, 4) : 0.0);
    // A missing lambda stands for one to be estimated; otherwise both terms share the given value.
    for (int t = 0; t < 2; ++t)
        model.terms.push_back(Model::Term{5, 1, estimated ? qvMissing() : lambda, pen});
    std::vector<Row> rows(f.y.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].y = f.y[i];
        rows[i].trials = f.trials[i];
        rows[i].parms.assign(f.x[i].begin(), f.x[i].begin() + 2);
        rows[i].spline.assign(f.x[i].begin() + 2, f.x[i].end());
    }
    load(model, rows);
    // Set after load, which supplies the basis records; all five columns count as penalized and
    // kept.
    for (QVADDSplineBasis &b : bases) {
        b.nUnpenKept = 0;
        b.nPenKept = 5;
        b.nKept = 5;
    }
    for (QVADDTerm &t : termRecords) t.startLambda = t.lowerLambda = t.upperLambda = qvMissing();
}

} // namespace passtest

#endif
