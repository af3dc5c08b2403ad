// Output tables: the table factory made on first use, the frame every table builder follows
// (a table created from a name and a catalogue label, typed columns added in order, rows
// filled along the column links and emitted), and the result codes with which the callers
// hand finished tables to the host through QVADDHostCallbacks slot 5.
//
// Builders run on the thread that drives the engine and share engine->textBuf with the
// message operations: every text formatted there is handed to the table service (which
// copies it) before the next one is formatted.
#ifndef QVADD_TABLES_H
#define QVADD_TABLES_H

#include <cstdarg>
#include <cstdint>

#include "qvadd_engine.h"
#include "qvhost.h"

// ---- result codes of the hand-over ----
inline constexpr int32_t QVADD_RESULT_MODEL_INFO = 1;
inline constexpr int32_t QVADD_RESULT_FIT_STATISTICS = 5;
inline constexpr int32_t QVADD_RESULT_PARAMETER_ESTIMATES = 6;
inline constexpr int32_t QVADD_RESULT_SMOOTHING_ESTIMATES = 7;
inline constexpr int32_t QVADD_RESULT_SMOOTHING_TESTS = 8;
inline constexpr int32_t QVADD_RESULT_LIKELIHOOD_HIST = 13;
inline constexpr int32_t QVADD_RESULT_ITERATION_HIST = 14; // outer or performance route
inline constexpr int32_t QVADD_RESULT_CONVERGENCE = 16;
inline constexpr int32_t QVADD_RESULT_COVARIANCE = 17;
inline constexpr int32_t QVADD_RESULT_SPLINE_DETAILS = 18;
inline constexpr int32_t QVADD_RESULT_SPLINE_KNOTS = 19;
inline constexpr int32_t QVADD_RESULT_SPLINE_PENALTY = 20;
inline constexpr int32_t QVADD_RESULT_SPLINE_EIGVAL = 21;
inline constexpr int32_t QVADD_RESULT_SPLINE_EIGVEC = 22;
inline constexpr int32_t QVADD_RESULT_SPLINE_USED_PENALTY = 23;
inline constexpr int32_t QVADD_RESULT_COMP_PLOT_DATA = 24;
// Term table flag of "SplinePenalty" (it prints E itself for a full-rank term).
inline constexpr uint32_t QVADD_TABLE_FLAG_PENALTY = 0x8u;

// ---- catalogue numbers of the tables' texts ----
// Messages of the convergence status and of the performance iteration.
inline constexpr uint32_t QVADD_MSG_CONVERGED_AT_BOUND = 0x86FFC809u;   // criterion, bounds n
inline constexpr uint32_t QVADD_MSG_PERF_NOT_CONVERGED = 0x86FFC81Au;   // within n iterations
inline constexpr uint32_t QVADD_MSG_PERF_NOT_CONVERGED_1 = 0x86FFC81Bu; // within 1 iteration
inline constexpr uint32_t QVADD_MSG_PERF_CONVERGED = 0x86FFC81Cu;       // after n iterations
inline constexpr uint32_t QVADD_MSG_PERF_CONVERGED_1 = 0x86FFC81Du;     // at iteration 1
inline constexpr uint32_t QVADD_MSG_SCALE_RESET = 0x86FFC81Eu;          // dispersion set to 1
inline constexpr uint32_t QVADD_MSG_POWER_RESET = 0x86FFC81Fu;          // Tweedie power failed
// The performance loop's status (QVADDEngine.fitOptStatus) of a fit whose estimated Tweedie
// power could not be fitted: the fit has not converged.
inline constexpr int32_t QVADD_PERF_POWER_FAILED = -4;
inline constexpr uint32_t QVADD_MSG_FINAL_LOGLIK_FAILED = 0x86FFC820u;
// A fit that failed on rows whose log-likelihood term is not finite: the row (and how many).
inline constexpr uint32_t QVADD_MSG_ROW_NOT_FINITE = 0x86FFC85Au;  // data row, values
inline constexpr uint32_t QVADD_MSG_ROWS_NOT_FINITE = 0x86FFC85Du; // rows, first row, values
inline constexpr uint32_t QVADD_MSG_PERF_STOPPED = 0x86FFC821u;    // at iteration n
inline constexpr uint32_t QVADD_MSG_PERF_CONVERGED_AT_BOUND = 0x86FFC822u; // n iterations, n bounds
inline constexpr uint32_t QVADD_MSG_CONVERGED_FAMILY_AT_BOUND = 0x86FFC844u;      // criterion, n
inline constexpr uint32_t QVADD_MSG_PERF_CONVERGED_FAMILY_AT_BOUND = 0x86FFC83Du; // n iter., n
// Note: the estimate of a scaled column is beyond the doubles' range in the data's units:
// name, exponent.
inline constexpr uint32_t QVADD_MSG_ESTIMATE_UNREPRESENTABLE = 0x86FFC89Eu;
// Texts of the family parameters' rows and of a spline component's name.
inline constexpr uint32_t QVADD_MSG_DISPERSION = 0x86FFC888u;       // Dispersion
inline constexpr uint32_t QVADD_MSG_POWER = 0x86FFC89Cu;            // Power
inline constexpr uint32_t QVADD_MSG_SPLINE_COMPONENT = 0x86FFC84Fu; // Spline(label)
// Table titles.
inline constexpr uint32_t QVADD_MSG_TITLE_SPLINE_DETAILS = 0x86FFC82Cu; // Spline Details for %.*hs
inline constexpr uint32_t QVADD_MSG_TITLE_SPLINE_KNOTS = 0x86FFC82Du;   // Spline Knots for %.*hs
inline constexpr uint32_t QVADD_MSG_TITLE_SPLINE_PENALTY =
    0x86FFC82Eu; // Spline Penalty Matrix for %.*hs
inline constexpr uint32_t QVADD_MSG_TITLE_SPLINE_EIGVAL =
    0x86FFC82Fu; // Spline Eigenvalues for %.*hs
inline constexpr uint32_t QVADD_MSG_TITLE_SPLINE_EIGVEC =
    0x86FFC830u; // Spline Eigenvectors for %.*hs
inline constexpr uint32_t QVADD_MSG_TITLE_SPLINE_USED_PENALTY =
    0x86FFC831u; // Penalty Matrix Used for %.*hs
inline constexpr uint32_t QVADD_MSG_TITLE_CONVERGENCE = 0x86FFC835u;         // Convergence Status
inline constexpr uint32_t QVADD_MSG_TITLE_PARAMETER_ESTIMATES = 0x86FFC837u; // Parameter Estimates
inline constexpr uint32_t QVADD_MSG_TITLE_SMOOTHING_ESTIMATES =
    0x86FFC838u; // Estimates for Smoothing Components
inline constexpr uint32_t QVADD_MSG_TITLE_SMOOTHING_TESTS =
    0x86FFC839u; // Tests for Smoothing Components
inline constexpr uint32_t QVADD_MSG_TITLE_COVARIANCE =
    0x86FFC83Bu; // Covariance of Parameter Estimates
// Column headers.
inline constexpr uint32_t QVADD_MSG_COL_KNOT_NUMBER = 0x86FFC83Cu;    // Knot Number
inline constexpr uint32_t QVADD_MSG_COL_REASON = 0x86FFC83Eu;         // Reason
inline constexpr uint32_t QVADD_MSG_COL_STATUS = 0x86FFC83Fu;         // Status
inline constexpr uint32_t QVADD_MSG_COL_EFFECT = 0x86FFC840u;         // Effect
inline constexpr uint32_t QVADD_MSG_COL_PARAMETER = 0x86FFC841u;      // Parameter
inline constexpr uint32_t QVADD_MSG_COL_CHISQ = 0x86FFC845u;          // Chi-Square
inline constexpr uint32_t QVADD_MSG_COL_PROB_CHISQ = 0x86FFC846u;     // Pr > ChiSq
inline constexpr uint32_t QVADD_MSG_COL_COMPONENT = 0x86FFC847u;      // Component
inline constexpr uint32_t QVADD_MSG_COL_SMOOTHING_PARM = 0x86FFC848u; // Smoothing Parameter
inline constexpr uint32_t QVADD_MSG_COL_PENALTY = 0x86FFC849u;        // Roughness Penalty
inline constexpr uint32_t QVADD_MSG_COL_N_PARMS = 0x86FFC84Au;        // Number of Parameters
inline constexpr uint32_t QVADD_MSG_COL_EDF = 0x86FFC84Bu;            // Effective DF
inline constexpr uint32_t QVADD_MSG_COL_TEST_DF = 0x86FFC84Cu;        // Test DF
inline constexpr uint32_t QVADD_MSG_COL_RANK = 0x86FFC84Du;           // Rank
inline constexpr uint32_t QVADD_MSG_COL_N_KNOTS = 0x86FFC84Eu;        // Number of Knots
inline constexpr uint32_t QVADD_MSG_COL_F_VALUE = 0x86FFC850u;        // F Value
inline constexpr uint32_t QVADD_MSG_COL_PROB_F = 0x86FFC851u;         // Pr > F
// Row labels of "SplineDetails".
inline constexpr uint32_t QVADD_MSG_ROW_N_VARIABLES = 0x86FFC877u;  // Number of Variables
inline constexpr uint32_t QVADD_MSG_ROW_FIXED_LAMBDA = 0x86FFC878u; // Fixed Smoothing Parameter
inline constexpr uint32_t QVADD_MSG_ROW_LAMBDA_LOWER =
    0x86FFC879u; // Lower Bound of Smoothing Parameter
inline constexpr uint32_t QVADD_MSG_ROW_LAMBDA_UPPER =
    0x86FFC87Au; // Upper Bound of Smoothing Parameter
inline constexpr uint32_t QVADD_MSG_ROW_LAMBDA_START = 0x86FFC87Bu;  // Initial Smoothing Parameter
inline constexpr uint32_t QVADD_MSG_ROW_BASIS_DIM = 0x86FFC87Cu;     // Basis Dimension
inline constexpr uint32_t QVADD_MSG_ROW_PENALTY_ORDER = 0x86FFC87Eu; // Penalty Order
inline constexpr uint32_t QVADD_MSG_ROW_MAX_KNOTS = 0x86FFC87Fu;     // Maximum Number of Knots
inline constexpr uint32_t QVADD_MSG_ROW_DEFAULT_DIM = 0x86FFC880u;   // Default Basis Dimension
// "ModelInfo" and "FitStatistics": titles, row labels and value texts.
inline constexpr uint32_t QVADD_MSG_TITLE_MODEL_INFO = 0x86FFC82Bu;     // Model Information
inline constexpr uint32_t QVADD_MSG_TITLE_FIT_STATISTICS = 0x86FFC836u; // Fit Statistics
inline constexpr uint32_t QVADD_MSG_INFO_DATA = 0x86FFC852u;            // Data
inline constexpr uint32_t QVADD_MSG_INFO_RESPONSE = 0x86FFC853u;        // Response Variable
inline constexpr uint32_t QVADD_MSG_INFO_CLASS_PARM = 0x86FFC854u;      // Class Parameterization
inline constexpr uint32_t QVADD_MSG_INFO_CLASS_GLM = 0x86FFC855u;       // GLM
inline constexpr uint32_t QVADD_MSG_INFO_CLASS_REFERENCE = 0x86FFC856u; // Reference
inline constexpr uint32_t QVADD_MSG_INFO_EVENTS = 0x86FFC857u;       // Response Variable (Events)
inline constexpr uint32_t QVADD_MSG_INFO_TRIALS = 0x86FFC858u;       // Response Variable (Trials)
inline constexpr uint32_t QVADD_MSG_INFO_FREQUENCY = 0x86FFC85Bu;    // Frequency Variable
inline constexpr uint32_t QVADD_MSG_INFO_WEIGHT = 0x86FFC85Cu;       // Weight Variable
inline constexpr uint32_t QVADD_MSG_INFO_OFFSET = 0x86FFC85Eu;       // Offset Variable
inline constexpr uint32_t QVADD_MSG_INFO_DISTRIBUTION = 0x86FFC85Fu; // Distribution
inline constexpr uint32_t QVADD_MSG_INFO_LINK = 0x86FFC860u;         // Link Function
inline constexpr uint32_t QVADD_MSG_INFO_FIT_METHOD = 0x86FFC861u;   // Fitting Method
inline constexpr uint32_t QVADD_MSG_INFO_CRITERION = 0x86FFC862u;    // Smoothing Criterion
inline constexpr uint32_t QVADD_MSG_INFO_SMOOTH_TECHNIQUE =
    0x86FFC863u; // Smoothing Optimization Technique
inline constexpr uint32_t QVADD_MSG_INFO_TECHNIQUE = 0x86FFC864u;    // Optimization Technique
inline constexpr uint32_t QVADD_MSG_INFO_SEED = 0x86FFC866u;         // Random Number Seed
inline constexpr uint32_t QVADD_MSG_DIST_NORMAL = 0x86FFC867u;       // Normal
inline constexpr uint32_t QVADD_MSG_DIST_BINARY = 0x86FFC868u;       // Binary
inline constexpr uint32_t QVADD_MSG_DIST_BINOMIAL = 0x86FFC869u;     // Binomial
inline constexpr uint32_t QVADD_MSG_DIST_POISSON = 0x86FFC86Au;      // Poisson
inline constexpr uint32_t QVADD_MSG_DIST_GAMMA = 0x86FFC86Bu;        // Gamma
inline constexpr uint32_t QVADD_MSG_DIST_INV_GAUSS = 0x86FFC86Cu;    // Inverse Gaussian
inline constexpr uint32_t QVADD_MSG_DIST_NEG_BIN = 0x86FFC86Du;      // Negative Binomial
inline constexpr uint32_t QVADD_MSG_DIST_TWEEDIE = 0x86FFC86Eu;      // Tweedie
inline constexpr uint32_t QVADD_MSG_LINK_IDENTITY = 0x86FFC86Fu;     // Identity
inline constexpr uint32_t QVADD_MSG_LINK_LOGIT = 0x86FFC870u;        // Logit
inline constexpr uint32_t QVADD_MSG_LINK_PROBIT = 0x86FFC871u;       // Probit
inline constexpr uint32_t QVADD_MSG_LINK_LOGLOG = 0x86FFC872u;       // Log-log
inline constexpr uint32_t QVADD_MSG_LINK_CLOGLOG = 0x86FFC873u;      // Complementary log-log
inline constexpr uint32_t QVADD_MSG_LINK_LOG = 0x86FFC874u;          // Log
inline constexpr uint32_t QVADD_MSG_LINK_RECIP = 0x86FFC875u;        // Reciprocal
inline constexpr uint32_t QVADD_MSG_LINK_RECIP_SQ = 0x86FFC876u;     // Reciprocal square
inline constexpr uint32_t QVADD_MSG_ROUTE_PERFORMANCE = 0x86FFC881u; // Performance Iteration
inline constexpr uint32_t QVADD_MSG_ROUTE_OUTER = 0x86FFC882u;       // Outer Iteration
inline constexpr uint32_t QVADD_MSG_STAT_PEN_LOGLIK = 0x86FFC88Au;   // Penalized Log Likelihood
inline constexpr uint32_t QVADD_MSG_STAT_PENALTY = 0x86FFC88Bu;      // Roughness Penalty
inline constexpr uint32_t QVADD_MSG_STAT_EDF = 0x86FFC88Cu;          // Effective Degrees of Freedom
inline constexpr uint32_t QVADD_MSG_STAT_ERROR_DF =
    0x86FFC88Du; // Effective Degrees of Freedom for Error
inline constexpr uint32_t QVADD_MSG_STAT_AIC = 0x86FFC88Eu;  // AIC (smaller is better)
inline constexpr uint32_t QVADD_MSG_STAT_AICC = 0x86FFC88Fu; // AICC (smaller is better)
inline constexpr uint32_t QVADD_MSG_STAT_BIC = 0x86FFC890u;  // BIC (smaller is better)
// The criteria GCV, UBRE and GACV (1 to 3) in order: their names, then their scores' names.
inline constexpr uint32_t QVADD_MSG_CRITERION_NAMES = 0x86FFC891u;  // GCV, UBRE, GACV
inline constexpr uint32_t QVADD_MSG_CRITERION_SCORES = 0x86FFC894u; // GCV Score, ...

// The optimizer catalogue's text of a technique code, or 0 for a code without one.
uint32_t qvaddTechniqueMessage(int64_t code);

// ---- frame operations ----

// The engine's table factory, made from the qvreport sibling on first use with the request
// {1, 0, 1, 0, reportSetting}. Null without the sibling or when the sibling refuses; the
// null is stored too, so the next call tries again.
QVTableFactory *qvaddTableFactory(QVADDEngine *engine);

// Length of an 8-bit text without its trailing blanks: 0 for an all-blank text, the length
// itself for a length of 0 or less.
int64_t qvaddTrimTrailing(const char *text, int64_t length);

// Clears the current row buffer: every in-row double column gets the '_' missing value,
// every in-row text column blanks over its width; other columns are left alone. Does
// nothing without a table, row-buffer operation or buffer.
void qvaddTableClearRow(QVTable *table);

// Hands a result object (a table, or null) to the host: QVADDHostCallbacks slot 5 with
// (instance, code, object, engine). Returns the host's status, or 0 when the host has no
// receiver.
QVStatus qvaddResultHandOver(QVADDEngine *engine, int32_t code, void *object);

// Releases *table through the engine's factory and leaves null there.
void qvaddTableRelease(QVADDEngine *engine, QVTable **table);

// Formats a generated column name ("_Col%i", "Parm%i", ...) with the host's formatter into
// engine->textBuf and terminates it; a name longer than the buffer is cut to
// QVADD_TEXT_BUF_UNITS - 1 units. Returns engine->textBuf; *length (when given) receives the
// length in units.
char16_t *qvaddFormatName(QVADDEngine *engine, int64_t *length, const char16_t *format, ...);
char16_t *qvaddFormatNameV(QVADDEngine *engine, int64_t *length, const char16_t *format,
                           va_list args);

// Element (i, j) of a packed symmetric matrix stored as its lower triangle by rows.
inline double qvaddPackedAt(const double *a, int64_t i, int64_t j) {
    return i >= j ? a[i * (i + 1) / 2 + j] : a[j * (j + 1) / 2 + i];
}

struct QVADDTerm;
// Term i's record as the tables read it: the host's record, or the engine's copy when only
// the copy holds the basis record. Null for i outside the terms.
QVADDTerm *qvaddTableTerm(QVADDEngine *engine, int32_t i);

// One table under construction. The table is held in a variable of the caller's choice
// (its own by default, an engine field for the iteration histories), so that a failure
// releases it through that variable and leaves null there.
class QVADDTableBuild {
public:
    explicit QVADDTableBuild(QVADDEngine *engine, QVTable **holder = nullptr)
        : engine_(engine), holder_(holder ? holder : &own_) {}

    // The factory: made on first use when `make` is set, else only an existing one.
    bool open(bool make = true);
    // Creates the table with a name literal and a label text (null allowed). Needs open().
    bool create(const char16_t *name, const char16_t *label, int64_t labelLength);
    // The same with the label formatted from catalogue message `labelMessage`.
    bool createLabelled(const char16_t *name, uint32_t labelMessage, ...);
    // Appends a column. On failure the table is released and every later call fails.
    bool column(const char16_t *name, const char16_t *label, uint32_t type, uint64_t width,
                uint8_t formatted = 0);
    // The column just added (valid after a successful column()).
    QVTableColumn *lastColumn() const { return last_; }

    QVTable *table() const { return *holder_; }
    QVTableFactory *factory() const { return factory_; }
    bool ok() const { return *holder_ != nullptr && !failed_; }
    // Releases the table (a builder that cannot finish) and leaves null.
    void abandon();
    // The finished table, or null; the caller owns the hand-over.
    QVTable *finish() { return ok() ? *holder_ : nullptr; }

private:
    QVADDEngine *engine_;
    QVTable *own_ = nullptr;
    QVTable **holder_;
    QVTableFactory *factory_ = nullptr;
    QVTableColumn *last_ = nullptr;
    bool failed_ = false;
};

// Fills rows cell by cell along the column links, in column order. Set operations a column
// lacks are skipped; their results are not looked at.
class QVADDRowWriter {
public:
    explicit QVADDRowWriter(QVTable *table)
        : table_(table), column_(table ? table->firstColumn : nullptr) {}

    QVTableColumn *current() const { return column_; }
    void integer(int32_t value);
    void number(double value);                      // qvColumnSetNumbers with one double
    void value(double value);                       // qvColumnSetValue (3, &value)
    void text(const char16_t *text, int64_t units); // qvColumnSetText
    void bytes(const char *text, int64_t length);   // qvColumnSetBytes
    void skip();                                    // leaves the cell as the row buffer has it
    // Appends the current row and starts again at the first column.
    void emit();

private:
    void advance() {
        if (column_) column_ = column_->next;
    }
    QVTable *table_;
    QVTableColumn *column_;
};

// ---- table builders; each gives its table or null, and the caller owns the hand-over ----

// Iteration histories, kept in engine->likHist and engine->smoothHist. They exist only with
// option flag 0x80 while tables are not switched off; the creation functions do nothing
// while their field holds a table, and the row writers nothing while it is null.
void qvaddTableLikelihoodHist(QVADDEngine *engine);
void qvaddTableLikelihoodHistRow(QVADDEngine *engine);
void qvaddTableSmoothingHist(QVADDEngine *engine, uint8_t performance);
void qvaddTableSmoothingHistRow(QVADDEngine *engine, uint8_t performance);

struct QVADDTerm;

// Spline tables of one term (the term's basis record must exist).
QVTable *qvaddTableSplineDetails(QVADDEngine *engine, const QVADDTerm *term);
QVTable *qvaddTableSplineKnots(QVADDEngine *engine, const QVADDTerm *term);
QVTable *qvaddTableSplinePenalty(QVADDEngine *engine, const QVADDTerm *term);
QVTable *qvaddTableSplineEigVal(QVADDEngine *engine, const QVADDTerm *term);
QVTable *qvaddTableSplineEigVec(QVADDEngine *engine, const QVADDTerm *term);
QVTable *qvaddTableSplineUsedPenalty(QVADDEngine *engine, const QVADDTerm *term);

// Builds the spline tables the term's table flags ask for, hands each to the host (result
// codes 18 to 23, a null table too) and releases it. Before the constraints (constrained
// false): SplineDetails for any flag, then SplineKnots (0x4), SplinePenalty (0x8),
// SplineEigVal (0x20) and SplineEigVec (0x40) for a term with a basis; after them
// (constrained true): SplineUsedPenalty (0x200) for a term with a basis.
void qvaddSplineTablesHandOver(QVADDEngine *engine, QVADDTerm *term, bool constrained);

// Convergence reports: the general form (coefficient fit, outer route) and the form of the
// performance route. Their messages are issued even when no table can be made; the table
// needs a factory that already exists.
QVTable *qvaddTableConvergenceStatus(QVADDEngine *engine);
QVTable *qvaddTableConvergenceStatusPerf(QVADDEngine *engine);

// Result tables of the run driver.
QVTable *qvaddTableSmoothingEstimates(QVADDEngine *engine);
QVTable *qvaddTableSmoothingTests(QVADDEngine *engine);
QVTable *qvaddTableCovariance(QVADDEngine *engine);

// "ParameterEstimates": the parametric effects' parameters, optionally the spline
// coefficients (option flag 0x1000), then the dispersion and the Tweedie power.
QVTable *qvaddTableParameterEstimates(QVADDEngine *engine);

// "CompPlotData" from the workers' plot stores of tasks 30 (terms in one covariate) and 31
// (terms in two); the counts are the numbers of terms of each kind the pass plotted.
QVTable *qvaddTableCompPlotData(QVADDEngine *engine, int32_t oneCovariateTerms,
                                int32_t twoCovariateTerms);

// The summary tables of a run, "ModelInfo" and "FitStatistics"; null when no table could be
// made.
QVTable *qvaddTableModelInfo(QVADDEngine *engine);
QVTable *qvaddTableFitStatistics(QVADDEngine *engine);

#endif
