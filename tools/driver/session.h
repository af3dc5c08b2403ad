// One fit through the reference host: the host, the engine module loaded with dlopen, an
// instance with the options, the model's records as attributes, set-up, run, the tables the
// result receiver is handed, plot data and scoring.
#ifndef QVDRIVE_SESSION_H
#define QVDRIVE_SESSION_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model_build.h"
#include "progress.h"
#include "qvadd.h"
#include "qvadd_instance.h"
#include "qvhost.h"
#include "qvrefcluster.h"
#include "table_out.h"

namespace qvdrive {

// Every engine option that is not part of the model description.
struct EngineOptions {
    std::string enginePath;
    int32_t threads = 0; // 0: the machine's hardware threads
    uint32_t mode = QVADD_MODE_LOCAL;
    uint32_t linkCode = 0;
    uint32_t criterion = 0;
    uint32_t fitRoute = 0;
    uint32_t scaleMethod = 0;
    uint32_t eigenMethod = 1;
    uint32_t testMethod = 1;
    int32_t seed = 0;
    int32_t infoVariant = 0;
    uint8_t fitFlag = 0;
    uint8_t prefixMessages = 0;
    uint8_t noTables = 0;
    uint32_t flags = QVADD_OPT_HISTORIES;
    double alpha = 0.05;
    double gamma;                                          // missing: 1
    double scaleStart, scaleLower, scaleUpper, scaleFixed; // missing: engine defaults
    double tweediePower;                                   // missing: estimated
    double saddleShift = 0.0;
    double logFloor = 1e-12;
    double sweepTol = 1e-12;
    // Optimizer settings of the coefficient fit and the smoothing search; doubles missing
    // take the optimizer's defaults.
    QVADDOptimizerSettings optimizer{};
    uint32_t reportSetting = 0;
    std::string infoText;
    // Called with the instance after the run (and plot data and scoring), before it goes:
    // for callers that read the engine's own state, such as its timers.
    std::function<void(QVADDInstance *)> inspect;
    EngineOptions();
};

// The host of one process. Separate from the rest so that a distributed run can make its
// own (one per rank) before it reads its rows.
QVHost *makeHost(int32_t threads);

// What the engine said in its journals, oldest first.
struct JournalLine {
    int64_t severity = 0; // 2 note, 3 warning, 4 error; 0 plain line
    uint32_t number = 0;
    std::string text;
};

struct ScoreRequest {
    std::vector<uint32_t> codes; // QVADD_SCORE_* in output order
    std::vector<std::string> names;
    double alpha = 0.05;
    int64_t firstRow = 0; // rows of the data from here on are scored
    bool byTerm = false;  // codes and names hold the per-term entries too
};

// The data rows of the fit: how many were read, how many the fit used, and how many it left
// out for each reason. A row left out for several reasons counts under the first of them, in
// this order.
struct RowAccount {
    int64_t read = 0, used = 0;
    int64_t responseMissing = 0;
    int64_t responseOutside = 0; // outside the distribution's range (`range`)
    int64_t variableMissing = 0; // a covariate, level, weight, frequency, trials or offset
    int64_t notPositive = 0;     // a weight or frequency of 0 or less
    std::string range;           // what the distribution takes
    int64_t leftOut() const { return read - used; }
};

// The account as the driver's own two-column table ("DataRows").
Table rowAccountTable(const RowAccount &a);
// One line for a fit that left rows out ("3 of 300 data rows left out of the fit: ..."); empty
// when it left none out.
std::string rowAccountNote(const RowAccount &a, const std::string &response);

struct FitOutcome {
    QVStatus status = 0;       // the run's status (0: fitted)
    std::string failure;       // why the fit or a later step failed; empty when none
    bool inputError = false;   // the failure is the input's (exit 2), not the fit's (3)
    std::vector<Table> tables; // in delivery order
    RowAccount rows;           // the data rows, once the model is described
    bool counted = false;      // `rows` holds the account
    std::vector<JournalLine> journal;
    // The driver's notes on the listed knots that the fit does not use (how many, and why).
    std::vector<std::string> knotNotes;
    // Scores: one row per scored data row, columns as in the request; missing when the
    // engine wrote no row for it.
    std::vector<std::vector<double>> scores;
    bool scored = false;
};

// One process of a distributed run: its engine mode and rank, the rows of the data that each
// rank holds, and the host's node callbacks (set on the instance before set-up, taken off
// before it goes).
struct NodeRun {
    uint32_t mode = QVADD_MODE_LOCAL;
    int32_t rank = 0;
    void *channel = nullptr;
    QVClusterSplit split;
    // The data is this process's part only (data_parts.h): the coding over every part, and the
    // sums of counts over every process.
    const QVRefPartCoding *part = nullptr;
    std::function<bool(std::vector<double> *)> sumCounts;
    std::function<QVStatus(QVADDInstance *)> attach;
    std::function<void(QVADDInstance *)> detach;
};

// Runs the model on `host`. With a score request, data rows from request->firstRow on are
// scored after the fit (they enter with a missing response and take no part in it). With
// `node`, the process describes the model over the whole data, or over its own part with the
// coding of node->part, and its readers read only its own rows of node->split.
FitOutcome runFit(QVHost *host, const CsvData &data, const ModelPlan &plan, const ModelOptions &mo,
                  const EngineOptions &eo, bool plotData, const ScoreRequest *score,
                  Progress *progress, const NodeRun *node = nullptr);
// The same fit over data the fit may change: the rows it leaves out or scores are marked in
// the table itself, not in a copy, and once the model's rows hold the data every column not
// named in `keep` is emptied and its memory given back, so that the fit does not hold the
// data twice.
FitOutcome runFit(QVHost *host, CsvData *data, const std::vector<std::string> &keep,
                  const ModelPlan &plan, const ModelOptions &mo, const EngineOptions &eo,
                  bool plotData, const ScoreRequest *score, Progress *progress,
                  const NodeRun *node = nullptr);

// The tables as the driver prints and saves them: the delivered ones with the account of the
// data rows after ModelInfo (first when there is none), once the rows were counted.
std::vector<Table> tablesWithRows(const FitOutcome &r);

// A status as text: the catalogue's text when it has one, else its code.
std::string statusText(QVStatus status);

} // namespace qvdrive

#endif
