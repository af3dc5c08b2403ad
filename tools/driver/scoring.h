// Scoring: the rows of a --score file appended to the data, the engine's request for the
// --items, and the scores written out.
#ifndef QVDRIVE_SCORING_H
#define QVDRIVE_SCORING_H

#include <cstdint>
#include <string>
#include <vector>

#include "csv_io.h"
#include "data_parts.h"
#include "fit_args.h"
#include "model_build.h"
#include "session.h"

namespace qvdrive {

// Scoring rows with a level of a classification variable that the fit did not see: how many,
// and the first of them.
struct UnseenLevels {
    int64_t count = 0;
    std::string first;
};

std::string unseenNote(const UnseenLevels &u, int64_t rows);

// The score file's rows appended to the data: same columns by name; model variables must
// be present; the response is missing in every appended row. A level of a classification
// variable that the fit does not know (no row of the data has it, or, with `agreed`, no
// part's) is made missing in the appended row, so that it never becomes a level of the fit
// and the row's scores are missing; *unseen counts those rows.
bool appendScoreRows(CsvData *data, const CsvData &score, const ModelPlan &plan,
                     const std::string &scorePath, std::string *error, UnseenLevels *unseen,
                     const QVRefPartCoding *agreed = nullptr);

// The engine's request for the --items, in their order. With --by-term, xbeta, lower, upper
// and stdp are each followed by one entry per spline term (the engine fills them with the
// term's component, its limits or its standard error; their codes are not read).
bool scoreRequest(const FitArgs &a, const ModelPlan &plan, ScoreRequest *req, std::string *error);

// The scores of `score`'s rows, with its columns first, as CSV.
std::string scoresCsv(const CsvData &score, const FitOutcome &r,
                      const std::vector<std::string> &items);
// The same to --score-out (or standard output).
int writeScores(const FitArgs &a, const CsvData &score, const FitOutcome &r,
                const std::vector<std::string> &items);

} // namespace qvdrive

#endif
