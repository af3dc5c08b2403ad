// Fixture of the smoothing-criterion and performance-iteration tests: a Gaussian working
// model (rows with dense parametric columns and spline columns, spline terms with given
// penalties) loaded into an engine of the row-pass fixture, its working cross products formed
// by the working pass, and the fields the criteria read (penalized matrix, sweep, work area,
// log smoothing parameters) allocated as the performance route allocates them.
#ifndef TEST_PERF_FIXTURE_H
#define TEST_PERF_FIXTURE_H

#include <cstdint>
#include <vector>

#include "../passes/pass_fixture.h"

namespace perftest {

// One spline term: its unpenalized and penalized kept columns, its packed penalty over the
// penalized ones, and whether its smoothing parameter is estimated.
struct TermSpec {
    int32_t unpen = 0;
    int32_t pen = 0;
    std::vector<double> penalty; // packed, lower triangle by rows
    bool estimated = true;
    double lambda = 1.0; // fixed value when not estimated
};

struct WorkingModel {
    int32_t parmCols = 2;
    std::vector<TermSpec> terms;
    // Rows: y, w, then the parametric and spline columns in order.
    std::vector<double> y, w;
    std::vector<std::vector<double>> x;
    int32_t K() const;
};

// A model read from the criteria oracle's file: terms 1 and 2 estimated, term 3 fixed.
WorkingModel oracleModel();
// A random model of n rows with 2 parametric columns and terms of (1, 3), (0, 2), (0, 2) and
// (0, 2) columns, the first M estimated and the rest fixed.
WorkingModel randomModel(int32_t n, int32_t M, uint64_t seed);

struct Fixture : passtest::Fixture {
    WorkingModel wm;
    std::vector<double> rho;
    // Loads the model on one worker (Gaussian, identity link), runs the working pass at b = 0
    // and allocates the criteria's fields; rho has one entry per estimated term.
    void prepare(const WorkingModel &m);
    // Sets the log smoothing parameters of the estimated terms and the fixed ones' lambda.
    void setRho(const std::vector<double> &r);
    int32_t M() const;
    void TearDown() override;
};

} // namespace perftest

#endif
