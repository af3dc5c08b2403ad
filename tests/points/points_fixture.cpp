/*
 * Sets up an engine for the distinct-point tests and supplies the answers to compare with. Tests
 * load rows built by pointRow, install the model, run a task and read the result with listOf,
 * while expectedPoints computes the same points from the rows alone.
 */
#include "points_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pointtest {

// The engine keeps pointers into this object's arrays, so the model must stay in place for as long
// as the engine uses them.
void PointModel::install(QVADDEngine *e, passtest::Loaded &data, int64_t pointBudget) {
    terms[0].nCovariates = 2;
    terms[0].rowPos = rowPosA;
    terms[0].covIndex = &covEntry[0];
    terms[0].basisDim = 5;
    terms[1].nCovariates = 1;
    terms[1].rowPos = rowPosB;
    terms[1].covIndex = &covEntry[1];
    terms[1].basisDim = 5;
    pairs[0] = QVADDDataTerm{&terms[0], 1, 0};
    pairs[1] = QVADDDataTerm{&terms[1], 0, 0};
    e->dataKnotPairs = pairs;
    e->dataKnotTermCount = 2;
    e->nDataKnotTerms = 2;
    e->maxKnotDim = 2;
    e->dimCounts = dimCounts;
    e->pointBudget = pointBudget;
    e->nCovariates = 3;
    e->rowOffsets = rowOffsets;
    data.desc.covOffset = passtest::kParmOffset;
}

passtest::Model pointRowsModel() {
    passtest::Model m;
    m.parmCols = 3;
    return m;
}

passtest::Row pointRow(double x0, double x1, double x2, uint32_t flags) {
    passtest::Row r;
    r.parms = {x0, x1, x2};
    r.flags = flags;
    return r;
}

std::set<Point> expectedPoints(const std::vector<passtest::Row> &rows, int term, bool everyRow) {
    std::set<Point> out;
    for (const passtest::Row &r : rows) {
        if (!everyRow && r.flags != 0) continue;
        Point p = term == 0 ? Point{r.parms[0], r.parms[1]} : Point{r.parms[2]};
        bool nan = false;
        // NaN compares false with everything, so letting one into the set would break its
        // ordering.
        for (double v : p) nan |= std::isnan(v);
        if (!nan) out.insert(p);
    }
    return out;
}

std::vector<Point> listOf(const QVADDEngine *e, int32_t slot, int32_t d) {
    std::vector<Point> out;
    const QVADDPointNode *prev = nullptr;
    for (const QVADDPointNode *n = qvaddPointList(e, slot); n; n = qvaddPointNext(n)) {
        EXPECT_EQ(qvaddPointPrev(n), prev) << "broken back link at " << out.size();
        out.emplace_back(n->coords, n->coords + d);
        prev = n;
        // A cycle in the links would otherwise hang the test.
        if (out.size() > 1000000) {
            ADD_FAILURE() << "list does not end";
            break;
        }
    }
    return out;
}

} // namespace pointtest
