// Fixture of the spline-step tests: an instance with a chosen number of workers and a work
// pool, spline terms given directly in the engine's fields (knots, order, dimension), and the
// host's variable statistics answered from a table of ranges.
#ifndef TESTS_SPLINES_FIXTURE_H
#define TESTS_SPLINES_FIXTURE_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../passes/pass_fixture.h"
#include "qvadd_radial.h"

namespace splinetest {

// One term: d covariates (variable numbers 1..d unless given), order m, kept dimension k and
// its knots (n points of d coordinates) when they are given directly.
struct TermSpec {
    int32_t d = 1;
    int32_t m = 2;
    int32_t k = 5;
    std::vector<double> knots; // n * d
    int32_t knotMethod = 0;
    int32_t knotCount = 0;
    int32_t maxKnots = 0;
    std::vector<double> list;   // knotList
    std::vector<uint32_t> vars; // empty: 1..d
};

// Variable statistics: a range per variable number, or kind 1 (no range).
struct VarStats {
    QVVarInfo info{};
    std::map<uint32_t, QVVarStatsRecord> records;
    std::map<uint32_t, std::array<double, 2>> ranges;
    void set(uint32_t var, double lo, double hi);
    void noRange(uint32_t var);
};

struct Fixture : passtest::Fixture {
    std::vector<QVADDTerm> terms;
    std::vector<QVADDSplineBasis> bases;
    std::vector<std::vector<uint32_t>> vars;
    std::vector<std::vector<int32_t>> rowPos, nameLens, covIdx;
    std::vector<int32_t *> covIdxPtr;
    std::vector<std::vector<const char *>> names;
    std::vector<std::vector<double>> lists;
    std::vector<std::string> nameText;
    VarStats stats;

    // A local instance (or of the given mode) with `threads` workers and seed 4711.
    void makeEngine(int32_t threads, uint32_t mode = 0, int32_t seed = 4711);
    // The engine's terms; knots given in a spec are copied into the work pool.
    void setTerms(const std::vector<TermSpec> &specs);
    QVStatus task(uint32_t code) { return qvaddRunTask(e, code); }
    // The packed radial matrix of term t as a vector.
    std::vector<double> radial(int32_t t) const;
    // Catalogue numbers of the instance journal's messages, in order.
    std::vector<uint32_t> messages() const;
    std::vector<std::pair<uint32_t, int64_t>> messagesWithSeverity() const;
    // Eigen arrays of k values and k vectors per reduced-rank term, as the construction makes.
    void allocEigen();
};

// Squared distance of two points of d coordinates.
double dist2(const double *a, const double *b, int32_t d);

// n points of d uniform coordinates in [0, 1) from a fixed 64-bit generator.
std::vector<double> randomKnots(int32_t n, int32_t d, uint64_t seed);
// The c x c (d = 2) grid of points on [0, 1]^2.
std::vector<double> gridKnots(int32_t c);

} // namespace splinetest

#endif
