// Fixture of the distinct-point tests: the row-pass fixture's in-memory rows with three
// covariates among the parametric values, two data-knot terms over them (one of two
// covariates found by row position, one of one covariate found through the role offsets),
// and the oracle: the distinct points computed directly with std::set.
#ifndef TEST_POINTS_FIXTURE_H
#define TEST_POINTS_FIXTURE_H

#include <set>
#include <vector>

#include "../passes/pass_fixture.h"
#include "qvadd_points.h"

namespace pointtest {

using Point = std::vector<double>;

// The two terms: A over covariates 0 and 1 (row positions 0 and 1, slot 1), B over
// covariate 2 (through the row offsets, slot 0). Rows carry (x0, x1, x2) as parametric values.
struct PointModel {
    QVADDTerm terms[2]{};
    int32_t rowPosA[2] = {0, 1};
    int32_t rowPosB[1] = {-1};
    int32_t covA[2] = {0, 1};
    int32_t covB[1] = {2};
    int32_t *covEntry[2] = {covA, covB};
    QVADDDataTerm pairs[2]{};
    int32_t dimCounts[2] = {1, 1};
    int32_t rowOffsets[3] = {-1, -1, passtest::kParmOffset + 16};

    // Gives the engine (after passtest::loadInto) the data-knot terms and covariate layout.
    void install(QVADDEngine *e, passtest::Loaded &data, int64_t pointBudget = 200);
};

passtest::Model pointRowsModel();
passtest::Row pointRow(double x0, double x1, double x2, uint32_t flags = 0);

// The expected distinct points of term A (d 2) and B (d 1): rows with flags are left out
// unless everyRow; a point with a NaN coordinate never counts.
std::set<Point> expectedPoints(const std::vector<passtest::Row> &rows, int term, bool everyRow);

// Worker 0's list of a slot as points, checking the links on the way (prev of each node is
// the one before it, the list ends with null). Fails the test when the links are broken.
std::vector<Point> listOf(const QVADDEngine *e, int32_t slot, int32_t d);

} // namespace pointtest

#endif
