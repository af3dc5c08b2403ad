// Fixture of the summary, statistics and smooth-test programs: an engine instance on the
// reference host whose fit results (W, V, coefficients, terms) are set directly, with the
// host's task runner standing in for the test cross-product pass.
#ifndef TEST_SUMMARY_FIXTURE_H
#define TEST_SUMMARY_FIXTURE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../engine_instance/test_support.h"
#include "qvadd_basis.h"
#include "qvadd_engine.h"
#include "qvadd_instance.h"

namespace summarytest {

// Lines "<case> <key> values..." of a test-data file: values by case and key; keys that
// repeat (one row per data set) keep every row.
struct CaseTable {
    std::map<std::string, std::map<std::string, std::vector<std::vector<double>>>> rows;
    explicit CaseTable(const std::string &file);
    const std::vector<double> &get(const std::string &c, const std::string &key) const;
};

// One spline term of a fixture: kept columns (unpenalized first), a fixed smoothing
// parameter or missing, its packed penalty over the penalized columns.
struct TermSpec {
    int32_t nUnpen = 0;
    int32_t nPen = 0;
    double fixedLambda;
    std::vector<double> penalty;
    int32_t basisDim = -1;
    bool skipped = false;
};

// The mgcv reference file, read once.
const CaseTable &oracle();
// |got - want| / |want|.
double rel(double got, double want);
bool missing(double x);

struct SummaryFixture : enginetest::HostFixture {
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;
    std::vector<QVADDTerm> terms;
    std::vector<QVADDSplineBasis> bases;
    std::vector<std::vector<double>> penalties;
    std::vector<double> coef, hess, penHess, rho, familyHess;
    std::vector<char> marks;
    // What the test pass leaves in worker 0's packed array; the runner's status.
    std::vector<double> testCross;
    QVStatus runnerStatus = 0;
    int runnerCalls = 0;

    void SetUp() override;
    void TearDown() override;

    // K coefficients after nParm parametric columns; route 1 (performance) or 0 (outer).
    void model(int32_t nParm, const std::vector<TermSpec> &specs, int32_t route);
    // W: worker 0's packed array (performance route) or hessOut (outer route); an empty
    // vector leaves it absent. V: penHess (empty: absent).
    void setW(const std::vector<double> &W);
    void setV(const std::vector<double> &V);
    // Journal messages with this number.
    int messages(uint32_t number) const;
    // One parametric column and one fully penalized two-column term with W = V = I and the
    // test pass leaving I, testDf 2, and 42 in the test fields.
    void unitTerm();
};

} // namespace summarytest

#endif
