// From a parsed formula, the driver's options and the data to the design builder's model
// description and the engine's spline-term records.
#ifndef QVDRIVE_MODEL_BUILD_H
#define QVDRIVE_MODEL_BUILD_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "csv_io.h"
#include "formula.h"
#include "qvadd_instance.h"
#include "qvrefdesign.h"

namespace qvdrive {

// Options of the model itself (the rest of the engine's options are in session.h).
struct ModelOptions {
    uint32_t distCode = 1;
    std::vector<std::string> classVars; // --class
    std::string weight, freq, offset, trials;
    std::string eventLevel;
    int32_t defaultDim = 10; // basis dimension of s() without k
    int32_t maxKnots = 2000; // most data knots per term without maxknots
    uint32_t tableFlags = 0; // spline tables of every term
};

struct ModelPlan {
    QVRefModelSpec spec;
    std::vector<FormulaSpline> splines;
};

// Checks every name against the data and builds the design builder's description. False
// with *error naming the culprit.
bool planModel(const Formula &f, const ModelOptions &o, const CsvData &data, ModelPlan *plan,
               std::string *error);

// The data rows whose response the distribution cannot take, among the first `rows`: a count
// below 0 (Poisson, negative binomial, Tweedie), a response not above 0 (gamma, inverse
// Gaussian, Tweedie of a fixed power from 2 on; tweediePower is missing when estimated), a numeric binary response other than 0 and 1, binomial events below 0 or above
// their trials or trials not above 0. A missing response or trials is left to the design
// builder's row flags. Such a row enters the fit as a row whose response is missing does.
std::vector<size_t> responsesOutside(const ModelPlan &plan, uint32_t distCode, double tweediePower,
                                     const QVRefTable &t, size_t rows);
// What the distribution takes, for messages: "0 or more", "above 0", ...
std::string responseRange(const ModelPlan &plan, uint32_t distCode, double tweediePower);

// Refuses values whose fit would overflow, naming the column and the data row: a response or
// offset whose square passes the largest double, a weight or frequency above 0 but below the
// smallest normal double, or one whose product with the response squared overflows.
// With `whole` (the data holds every row of the fit), refuseWeightedSums as well.
bool refuseExtremes(const ModelPlan &plan, const CsvData &data, bool whole, std::string *error);
// Over the rows that enter the fit (every model variable present, weight and frequency above
// 0): refuses one row whose weight times frequency is more than 2^52 times the sum over the
// other rows (beside it they vanish from every sum), and a sum of the weights, or of the
// weighted squares of a column the cross products hold (the response, the offset, each
// parametric effect's numeric factors, a spline covariate), that overflows; named by column
// and by the row where the sum overflows (or that alone overflows it).
bool refuseWeightedSums(const ModelPlan &plan, const CsvData &data, std::string *error);

// Drops the columns the model does not use (a --class name no term uses among them): after
// the model's description, only its own columns are read again.
void dropUnusedColumns(const ModelPlan &plan, CsvData *data);

// The term records and the arrays they point to, kept together.
struct TermRecords {
    std::vector<QVADDTerm> terms;
    std::deque<std::vector<uint32_t>> varNums;
    std::deque<std::vector<int32_t>> rowPos, nameLens;
    std::deque<std::vector<std::string>> names;
    std::deque<std::vector<const char *>> namePtrs;
    std::deque<std::vector<double>> knots;
};

// One record per s() term, with the covariates' variable numbers and row positions from the
// built model.
void buildTerms(const ModelPlan &plan, const ModelOptions &o, const QVRefModel &model,
                TermRecords *out);

} // namespace qvdrive

#endif
