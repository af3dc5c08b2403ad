// Fixture of the row-pass tests: in-memory input readers and design-row stores that hand out
// their rows in blocks (fixed or moving, failing or short at a chosen block), a result handle
// that fills the row record and the effect entries, and an engine configured for a model
// directly in its fields, so that each pass can be run through the task runner.
#ifndef TEST_PASSES_FIXTURE_H
#define TEST_PASSES_FIXTURE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "../engine_instance/test_support.h"
#include "qvadd_passes.h"
#include "qvadd_setup.h"

namespace qvtest {
struct OracleFitRows;
}

namespace passtest {

// One observation: its record, dense parametric values, effect entries and the spline
// columns of its design-store row.
struct Row {
    double y = 0.0, w = 1.0, trials = 1.0, offset = 0.0, freq = 1.0;
    uint32_t flags = 0;
    std::vector<double> parms;
    std::vector<QVADDEffectLevel> levels;
    std::vector<double> spline;
    double storeLead = 0.0; // first double of the design-store row (not a column)
};

struct BlockPlan {
    int64_t block = 1000; // rows per block
    bool moving = false;  // the block's address changes at every read (flag 4)
    int64_t failAt = -1;  // the read of this block (0-based) fails
    int64_t shortAt = -1; // this block comes one row short
};

// A reader or store over encoded rows.
struct Reader {
    QVRowStore store{};     // first: the engine's pointer is this reader's address
    std::vector<char> data; // the rows, rowBytes apart
    uint64_t rowBytes = 0;
    uint64_t rows = 0;
    BlockPlan plan;
    std::vector<char> buffers[2];
    int current = 0;
    char *block = nullptr;
    int64_t reads = 0;   // block reads
    int64_t queries = 0; // queries
    int64_t blockIndex = 0;
    // The current block's rows, written back into data at the next read (a store keeps
    // what a pass writes into its block).
    uint64_t heldAt = 0;
    int64_t held = 0;
    std::vector<uint64_t> index; // each row's index in the data (query code 6)
};

// The row layout of the input: y, w, trials, offset, freq, flags, then the dense parametric
// values at byte 48, then (value, level) per effect.
inline constexpr int32_t kParmOffset = 48;

struct Model {
    int32_t parmCols = 1;             // nParmCols
    std::vector<QVADDEffect> effects; // empty: dense parametric columns only
    bool classRows = false;           // buildDesign
    bool sparse = false;              // sparseCross
    bool weightVar = false;
    bool trialsVar = false;
    bool offsetVar = false;
    // Spline terms: per term its basis columns and nNull; 0 columns is a term without basis.
    struct Term {
        int32_t cols = 0;
        int32_t nNull = 1;
        double lambda = 0.0; // fixed smoothing parameter; missing: estimated
        std::vector<double> penalty;
    };
    std::vector<Term> terms;
    int32_t splineCols() const;
};

// Assignment of rows to workers: contiguous slices, or by a given worker index per row.
struct Split {
    std::vector<int32_t> owner; // empty: contiguous slices
};

// What one engine reads of a model: its readers and stores per worker, the model
// description and counts, the result handle, the term and basis records.
struct Loaded {
    QVADDModelDesc desc{};
    QVADDModelCounts counts{};
    QVResultHandle handle{};
    std::vector<std::unique_ptr<Reader>> inputs, stores;
    std::vector<QVRowReader *> readerPtrs;
    std::vector<QVADDTerm> termRecords;
    std::vector<QVADDSplineBasis> bases;
    std::vector<std::vector<double>> penalties;
    Model model;
    int dummyVar = 0;
};

// Gives the engine the model and the rows: readers and stores per worker, the counts, the
// column layout (everything kept until the aliasing step runs). The engine needs a work pool.
void loadInto(QVADDEngine *e, Loaded &d, const Model &m, const std::vector<Row> &rows,
              const Split &split = {}, const BlockPlan &inputPlan = {},
              const BlockPlan &storePlan = {}, bool withStores = true);
// Every column kept, nCoef = nCols.
void keepAll(QVADDEngine *e);
// A work pool for an engine whose model was not set up.
bool makeWorkPool(QVHost *host, QVADDEngine *e);
// Coefficients in the engine's work pool (one more entry for a family parameter).
void setCoefficients(QVADDEngine *e, const std::vector<double> &b);

struct Fixture : enginetest::HostFixture, Loaded {
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;

    void TearDown() override;

    // An instance of `threads` workers for the family and link, with a fixed scale (missing:
    // none).
    void make(int32_t threads, uint32_t dist, uint32_t link, double scaleFixed, uint32_t mode = 0);
    void load(const Model &m, const std::vector<Row> &rows, const Split &split = {},
              const BlockPlan &inputPlan = {}, const BlockPlan &storePlan = {},
              bool withStores = true) {
        loadInto(e, *this, m, rows, split, inputPlan, storePlan, withStores);
    }
    // Task through the runner.
    QVStatus run(uint32_t code);
    // Worker 0's merged packed array (n elements).
    std::vector<double> packed(uint64_t n) const;
    void keepAll() { passtest::keepAll(e); }
    // The rows of an oracle fit (tests/common/oracle_fits.h; defined in two_term_fit.h): 2
    // parametric columns and two terms of 5 penalized columns (penalty diag((a + 1)^4)),
    // every column kept, the smoothing parameters estimated or fixed at lambda, no start
    // values or bounds.
    void loadTwoTermFit(const qvtest::OracleFitRows &f, bool estimated, double lambda);
};

// The rows of a store that a row source made, in order, as doubles (none for a null store).
std::vector<std::vector<double>> storeRows(QVRowSource *source, QVRowStore *store);

// Record fills since the last load (all workers).
int64_t fillCount();
// The host interrupts the worker thread that makes the n-th fill after the last load (0: none).
void interruptAtFill(QVHost *host, int64_t n);

// The packed lower triangle (by rows) of X' diag(w) X, X with n columns.
std::vector<double> crossProduct(const std::vector<std::vector<double>> &X,
                                 const std::vector<double> &w, int32_t n);

} // namespace passtest

#endif
