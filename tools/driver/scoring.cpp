// Scoring rows, the scoring request and the scores file.
#include "scoring.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "output_sets.h"
#include "qvmissing.h"

namespace qvdrive {

std::string unseenNote(const UnseenLevels &u, int64_t rows) {
    return std::to_string(u.count) + " of " + std::to_string(rows) + " scoring row" +
           (rows == 1 ? " has" : "s have") +
           " a level the fit did not see, their scores are missing (the first: " + u.first + ")";
}

namespace {

// The levels of a classification variable the fit knows: those of the data's first `fitRows`
// rows, or the levels agreed over every part.
template <typename T>
std::set<T> fitLevels(const std::vector<T> &values, size_t fitRows, const std::vector<T> *agreed) {
    if (agreed) return std::set<T>(agreed->begin(), agreed->end());
    return std::set<T>(values.begin(), values.begin() + static_cast<long>(fitRows));
}

} // namespace

// The score file's rows appended to the data: same columns by name; model variables must
// be present; the response is missing in every appended row. A level of a classification
// variable that the fit does not know (no row of the data has it, or, with `agreed`, no
// part's) is made missing in the appended row, so that it never becomes a level of the fit
// and the row's scores are missing; *unseen counts those rows.
bool appendScoreRows(CsvData *data, const CsvData &score, const ModelPlan &plan,
                     const std::string &scorePath, std::string *error, UnseenLevels *unseen,
                     const QVRefPartCoding *agreed) {
    std::set<std::string> needed;
    for (const std::string &e : plan.spec.effects) {
        size_t at = 0;
        while (at <= e.size()) {
            const size_t star = e.find('*', at);
            needed.insert(e.substr(at, star == std::string::npos ? std::string::npos : star - at));
            if (star == std::string::npos) break;
            at = star + 1;
        }
    }
    for (const auto &c : plan.spec.splineCovs) needed.insert(c.name);
    for (const std::string *r : {&plan.spec.offset, &plan.spec.trials})
        if (!r->empty()) needed.insert(*r);
    const size_t n = score.table.rows(), fitRows = data->table.rows();
    std::vector<char> blanked(n, 0);
    std::string first;
    for (QVRefColumn &col : data->table.columns) {
        const QVRefColumn *s = score.table.find(col.name);
        const bool isResponse = col.name == plan.spec.response;
        if (!s && needed.count(col.name)) {
            *error = scorePath + ": lacks the model variable '" + col.name + "'";
            return false;
        }
        if (s && !isResponse && s->isText && !col.isText) {
            const size_t j = static_cast<size_t>(s - score.table.columns.data());
            *error = scorePath + ": column '" + col.name + "'";
            if (j < score.firstTextRow.size() && score.firstTextRow[j] > 0)
                *error += ", data row " + std::to_string(score.firstTextRow[j]) + ": '" +
                          shownField(score.firstText[j]) + "' is not a finite number";
            else
                *error += " is text";
            *error += " (in the data the column is numeric)";
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            if (col.isText) {
                std::string v;
                if (s && !isResponse) v = s->isText ? s->texts[i] : csvNumber(s->numbers[i]);
                col.texts.push_back(v);
            } else {
                double v = qvMissing();
                if (s && !isResponse && !s->isText) v = s->numbers[i];
                // Weights and frequencies of scored rows take no part in the fit anyway.
                col.numbers.push_back(v);
            }
        }
        const auto &cv = plan.spec.classVars;
        if (std::find(cv.begin(), cv.end(), col.name) == cv.end()) continue;
        if (col.isText) {
            const std::set<std::string> levels =
                fitLevels(col.texts, fitRows, agreed ? &agreed->levelTexts.at(col.name) : nullptr);
            for (size_t i = 0; i < n; ++i) {
                std::string &v = col.texts[fitRows + i];
                if (v.empty() || levels.count(v)) continue;
                if (first.empty()) first = col.name + " = '" + v + "'";
                v.clear();
                blanked[i] = 1;
            }
        } else {
            const std::set<double> levels = fitLevels(
                col.numbers, fitRows, agreed ? &agreed->levelNumbers.at(col.name) : nullptr);
            for (size_t i = 0; i < n; ++i) {
                double &v = col.numbers[fitRows + i];
                if (qvIsMissing(v) || levels.count(v)) continue;
                if (first.empty()) first = col.name + " = " + csvNumber(v);
                v = qvMissing();
                blanked[i] = 1;
            }
        }
    }
    unseen->count = std::count(blanked.begin(), blanked.end(), 1);
    unseen->first = first;
    return true;
}

// The engine's request for the --items, in their order. With --by-term, xbeta, lower, upper
// and stdp are each followed by one entry per spline term (the engine fills them with the
// term's component, its limits or its standard error; their codes are not read).
bool scoreRequest(const FitArgs &a, const ModelPlan &plan, ScoreRequest *req, std::string *error) {
    const size_t terms = plan.splines.size();
    if (a.byTerm && terms == 0) {
        *error = "--by-term needs spline terms in the model";
        return false;
    }
    req->byTerm = a.byTerm;
    for (const std::string &it : a.items) {
        const uint32_t code = kScoreItems.at(it);
        req->codes.push_back(code);
        req->names.push_back(it);
        const bool perTerm = code == QVADD_SCORE_XBETA || code == QVADD_SCORE_LOWER ||
                             code == QVADD_SCORE_UPPER || code == QVADD_SCORE_STDXB;
        if (!a.byTerm || !perTerm) continue;
        for (size_t t = 1; t <= terms; ++t) {
            req->codes.push_back(code);
            req->names.push_back(it + "_s" + std::to_string(t));
        }
    }
    return true;
}

std::string scoresCsv(const CsvData &score, const FitOutcome &r,
                      const std::vector<std::string> &items) {
    std::string csv;
    const auto &cols = score.table.columns;
    for (size_t j = 0; j < cols.size(); ++j) csv += (j ? "," : "") + csvField(cols[j].name);
    for (const std::string &it : items) csv += (cols.empty() ? "" : ",") + csvField(it);
    csv += "\n";
    for (size_t i = 0; i < score.table.rows(); ++i) {
        for (size_t j = 0; j < cols.size(); ++j) {
            if (j) csv += ",";
            csv += cols[j].isText ? csvField(cols[j].texts[i]) : csvNumber(cols[j].numbers[i]);
        }
        for (size_t k = 0; k < items.size(); ++k)
            csv += (cols.empty() && k == 0 ? "" : ",") + csvNumber(r.scores[i][k]);
        csv += "\n";
    }
    return csv;
}

int writeScores(const FitArgs &a, const CsvData &score, const FitOutcome &r,
                const std::vector<std::string> &items) {
    const std::string csv = scoresCsv(score, r, items);
    if (a.scoreOut.empty()) {
        writeText(stdout, csv);
        return 0;
    }
    std::string err;
    if (!writeFileGuarded(a.scoreOut, csv, &err)) return inputError(err);
    return 0;
}

} // namespace qvdrive
