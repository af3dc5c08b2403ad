// The fit command from the reading of its rows to its outputs.
#include "fit_command.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <fstream>
#include <set>

#include "output_sets.h"
#include "qvrefhost.h"
#include "scoring.h"

namespace qvdrive {
namespace {

// The catalogue's note that some listed knots of a term lie outside its covariates' range.
constexpr uint32_t kKnotsOutsideNote = 0x86FFC80Eu;
// The engine's messages of a fit that failed on rows whose terms are not finite.
constexpr uint32_t kRowNotFinite = 0x86FFC85Au, kRowsNotFinite = 0x86FFC85Du;

const char *severityWord(int64_t s) {
    return s >= QV_SEV_ERROR ? "ERROR" : s == QV_SEV_WARNING ? "WARNING" : "NOTE";
}

// A path with "%r" standing for the rank. The pattern must hold "%r" once and no other '%', so
// that the file of each rank differs from the pattern only by its number.
bool rankPath(const std::string &pattern, int32_t rank, std::string *path, std::string *error) {
    const size_t at = pattern.find("%r");
    if (at == std::string::npos || pattern.find("%r", at + 2) != std::string::npos ||
        pattern.find('%', at + 2) != std::string::npos || pattern.find('%') != at) {
        *error = "--data-pattern '" + pattern + "' must hold %r exactly once and no other %";
        return false;
    }
    *path = pattern.substr(0, at) + std::to_string(rank) + pattern.substr(at + 2);
    return true;
}

// The columns a fit in one process keeps of DATA: the model's, its role variables' and the
// --class names; every column when the fit's own rows are scored (the scores file repeats
// them) or when the formula does not parse (its error follows the reading). A wide file is
// then read at the cost of its bytes, not of its columns.
std::vector<std::string> neededColumns(const FitArgs &a) {
    Formula f;
    std::string ignored;
    if (a.scoreFit || !parseFormula(a.model, &f, &ignored)) return {};
    std::vector<std::string> names = {f.response.name};
    for (const FormulaEffect &e : f.effects)
        for (const FormulaName &n : e.factors) names.push_back(n.name);
    for (const FormulaSpline &sp : f.splines)
        for (const FormulaName &c : sp.covariates) names.push_back(c.name);
    for (const std::string *r : {&a.mo.weight, &a.mo.freq, &a.mo.offset, &a.mo.trials})
        if (!r->empty()) names.push_back(*r);
    names.insert(names.end(), a.classes.begin(), a.classes.end());
    return names;
}

// The data of a fit in one process: DATA (--data-pattern needs a run across processes).
bool readData(const FitArgs &a, CsvData *data, std::string *err) {
    if (!a.dataPattern.empty()) {
        *err = "--data-pattern needs a run under mpirun with at least 2 processes";
        return false;
    }
    if (a.data.empty()) {
        *err = "no data: give DATA (or --data-pattern under mpirun)";
        return false;
    }
    return readCsv(a.data, RowRange{a.firstRow, a.rowCount}, data, err, a.eo.threads,
                   neededColumns(a));
}

// The rows [from, from + count) of a table's columns.
CsvData rowsOf(const CsvData &in, size_t from, size_t count) {
    CsvData out;
    out.firstText = in.firstText;
    out.firstTextRow = in.firstTextRow;
    out.numberFields = in.numberFields;
    out.otherFields = in.otherFields;
    out.totalRows = in.totalRows;
    for (const QVRefColumn &c : in.table.columns) {
        QVRefColumn k;
        k.name = c.name;
        k.isText = c.isText;
        if (c.isText)
            k.texts.assign(c.texts.begin() + static_cast<long>(from),
                           c.texts.begin() + static_cast<long>(from + count));
        else
            k.numbers.assign(c.numbers.begin() + static_cast<long>(from),
                             c.numbers.begin() + static_cast<long>(from + count));
        out.table.columns.push_back(std::move(k));
    }
    return out;
}

// The bytes this process has read so far (reads of every kind, as the kernel counts them).
int64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// A data node's contiguous slice of the rows.
CsvData sliceOf(const CsvData &in, const Distributed &d) {
    const QVClusterSplit s =
        qvClusterSplitSlices(static_cast<int64_t>(in.table.rows()), d.size - 1);
    const std::vector<int64_t> &mine = s.rows[static_cast<size_t>(d.rank)];
    return rowsOf(in, mine.empty() ? 0 : static_cast<size_t>(mine.front()), mine.size());
}

// A data node's contiguous slice of the rows of `path`, the coordinator nothing. A slice of a
// regular file is its share of the file's bytes, parsed alone (*asText then reads it again
// with columns as text); with a row range, or from a pipe, the rows are read whole and the
// slice taken.
bool readShare(const std::string &path, const RowRange &range, const Distributed &d, CsvData *data,
               ReadAsText *asText, std::string *err) {
    std::error_code ec;
    if (range.first == 0 && range.count < 0 && std::filesystem::is_regular_file(path, ec)) {
        ByteRange share;
        share.part = std::max(d.rank, 1) - 1;
        share.parts = d.size - 1;
        *asText = [path, share](const std::vector<std::string> &names, CsvData *part,
                                std::string *error) {
            *part = CsvData{};
            return readCsvBytes(path, share, part, error, 0, names);
        };
        return d.rank == 0 || readCsvBytes(path, share, data, err);
    }
    if (d.rank == 0) return true;
    CsvData whole;
    if (!readCsv(path, range, &whole, err)) return false;
    *data = sliceOf(whole, d);
    return true;
}

// This process's own part of the data of a run in parts: a data node's file of --data-pattern
// or its contiguous slice of DATA, the coordinator nothing. False with *err on an argument
// or read error. *source names the part's file. A slice is read by readShare.
bool readPart(const FitArgs &a, const Distributed &d, CsvData *data, std::string *source,
              ReadAsText *asText, std::string *err) {
    if (!a.dataPattern.empty()) {
        if (!a.data.empty()) {
            *err = "give DATA or --data-pattern, not both";
            return false;
        }
        if (a.firstRow != 0 || a.rowCount >= 0) {
            *err = "--first-row and --rows do not apply to --data-pattern";
            return false;
        }
        if (!rankPath(a.dataPattern, std::max(d.rank, 1), source, err)) return false;
        if (d.rank == 0) return true;
        if (!std::filesystem::exists(*source)) {
            *err = *source + ": no such file (the data of rank " + std::to_string(d.rank) +
                   " under --data-pattern)";
            return false;
        }
        return readCsv(*source, RowRange{}, data, err);
    }
    if (a.data.empty()) {
        *err = "no data: give DATA (or --data-pattern under mpirun)";
        return false;
    }
    *source = a.data;
    const int64_t before = bytesReadSoFar();
    const bool ok = readShare(a.data, RowRange{a.firstRow, a.rowCount}, d, data, asText, err);
    if (!gReadCountPath.empty())
        std::ofstream(gReadCountPath + "." + std::to_string(d.rank))
            << bytesReadSoFar() - before << "\n";
    return ok;
}

// The scoring rows of a run in parts, on every process once the levels are agreed: each data
// node reads its share of the score file (the coordinator none) and appends its rows to its
// part. A level of a classification variable that no part's fit rows have makes the row's
// scores missing, as in the fit alone; the coordinator's *note counts such rows over every
// part. False with *error, the same on every process.
bool appendScoreShare(const FitArgs &a, const Distributed &d, const ModelPlan &plan,
                      const QVRefPartCoding &coding, CsvData *data, CsvData *score,
                      std::string *note, std::string *error) {
    std::string own;
    ReadAsText asText;
    readShare(a.scoreData, RowRange{}, d, score, &asText, &own);
    if (!agreeColumns(d.parts, own, a.scoreData, static_cast<bool>(asText), score, error, asText))
        return false;
    UnseenLevels unseen;
    const bool appended = appendScoreRows(data, *score, plan, a.scoreData, error, &unseen, &coding);
    // Every process decides alike from the agreed columns; the exchange keeps them in step
    // whatever happens.
    std::vector<double> counts = {appended ? 0.0 : 1.0, static_cast<double>(unseen.count)};
    if (!sumOverParts(d.parts, &counts, &unseen.first)) {
        *error = "the processes could not exchange their scoring rows";
        return false;
    }
    if (counts[0] > 0) {
        if (appended) *error = a.scoreData + ": another process could not append its rows";
        return false;
    }
    unseen.count = static_cast<int64_t>(counts[1]);
    if (d.rank == 0 && unseen.count > 0) *note = unseenNote(unseen, score->totalRows);
    return true;
}

// Scores of a data node go to its own file: %r in the path stands for the rank, else
// ".<rank>" is appended.
std::string nodeScorePath(const std::string &path, int32_t rank) {
    const size_t at = path.find("%r");
    if (at != std::string::npos)
        return path.substr(0, at) + std::to_string(rank) + path.substr(at + 2);
    return path + "." + std::to_string(rank);
}

// One fit command's state, from the reading of its rows to its outputs.
struct FitRun {
    FitArgs &a;
    Distributed *dist;
    bool coordinator, inParts;
    std::string who; // "rank N: " before a data node's messages
    CsvData data, scoreData;
    std::vector<int32_t> rankOfRow; // a run in parts: every row's process
    Formula formula;
    ModelPlan plan;
    ScoreRequest req;
    std::string err, unseenText, cutNote, residNote;
    size_t fitRows = 0; // the data's rows before any scoring rows
    QVRefPartCoding coding;
    FitRun(FitArgs &args, Distributed *d)
        : a(args), dist(d), coordinator(!d || d->rank == 0), inParts(d && d->size > 1),
          who(d && d->rank > 0 ? "rank " + std::to_string(d->rank) + ": " : std::string()) {}
    bool scoring() const { return !a.scoreData.empty() || a.scoreFit; }
};

// The rows of the fit: alone all of DATA; a run across processes reads in parts, each data
// node its own rows and the coordinator none, and the processes agree the columns.
bool readFitRows(FitRun &run) {
    const FitArgs &a = run.a;
    if (run.inParts) {
        std::string own, source;
        ReadAsText asText;
        readPart(a, *run.dist, &run.data, &source, &asText, &own);
        if (!agreeColumns(run.dist->parts, own, source, !a.dataPattern.empty() || asText, &run.data,
                          &run.err, asText))
            return false;
        run.rankOfRow.assign(run.data.table.rows(), run.dist->rank);
    } else if (!readData(a, &run.data, &run.err)) {
        return false;
    }
    if ((run.inParts ? static_cast<size_t>(run.data.totalRows) : run.data.table.rows()) == 0) {
        run.err = (a.data.empty() ? a.dataPattern : a.data) + ": no data rows";
        return false;
    }
    return true;
}

// The model of --model and the model options over the fit's rows.
bool planFit(FitRun &run) {
    FitArgs &a = run.a;
    if (!parseFormula(a.model, &run.formula, &run.err)) {
        run.err = "--model: " + run.err;
        return false;
    }
    if (!checkSplines(run.formula, a.mo.defaultDim, &run.err)) return false;
    a.mo.distCode = kDists.at(a.dist);
    a.mo.classVars = a.classes;
    for (const std::string &t : a.splineTables) a.mo.tableFlags |= kSplineTables.at(t);
    if (!planModel(run.formula, a.mo, run.data, &run.plan, &run.err) ||
        !refuseExtremes(run.plan, run.data, !run.inParts, &run.err))
        return false;
    // The parametric Tweedie fit takes the dispersion by likelihood with the coefficients.
    if (a.dist == "tweedie" && a.scaleMethod != "none" && run.plan.splines.empty()) {
        run.err = "--scale-method " + a.scaleMethod +
                  ": a Tweedie model without spline terms fits its dispersion by likelihood";
        return false;
    }
    run.fitRows = run.data.table.rows();
    // Levels longer than the tables show are cut there (the design builder marks cuts that
    // would read alike with ~1, ~2, ...).
    for (const std::string &c : run.plan.spec.classVars) {
        const QVRefColumn *col = run.data.table.find(c);
        if (!col || !col->isText) continue;
        if (std::any_of(col->texts.begin(), col->texts.end(),
                        [](const std::string &t) { return t.size() > kQVRefLevelTextWidth; }))
            run.cutNote += std::string(run.cutNote.empty() ? "" : "; ") + "levels of '" + c +
                           "' longer than " + std::to_string(kQVRefLevelTextWidth) +
                           " bytes are cut to that in the tables (levels alike in their first "
                           "bytes end in ~1, ~2, ...)";
    }
    return true;
}

// The scoring rows and the scoring request. Alone the rows of --score are appended to the
// data here; in parts they are read once the processes agree the levels (appendScoreShare).
bool prepareScoring(FitRun &run, Progress &progress) {
    const FitArgs &a = run.a;
    if (a.scoreFit && !a.scoreData.empty()) {
        run.err = "give --score FILE or --score-fit, not both";
        return false;
    }
    if (run.scoring() && run.inParts && a.scoreOut.empty()) {
        run.err = std::string(a.scoreFit ? "--score-fit" : "--score") +
                  " under mpirun needs --score-out (each data node writes its own file)";
        return false;
    }
    if (!a.scoreData.empty() && !run.inParts) {
        progress.stage("reading " + a.scoreData);
        if (!readCsv(a.scoreData, RowRange{}, &run.scoreData, &run.err)) return false;
        UnseenLevels unseen;
        if (!appendScoreRows(&run.data, run.scoreData, run.plan, a.scoreData, &run.err, &unseen))
            return false;
        if (unseen.count > 0)
            run.unseenText = unseenNote(unseen, static_cast<int64_t>(run.scoreData.table.rows()));
        run.req.firstRow = static_cast<int64_t>(run.fitRows);
    } else if (a.scoreFit) {
        run.scoreData = run.data;
        run.req.firstRow = 0;
    }
    // The rows of --score enter with a missing response: they have no residuals.
    if (!a.scoreData.empty() &&
        std::any_of(a.items.begin(), a.items.end(),
                    [](const std::string &i) { return i == "resid" || i == "pearson"; }))
        run.residNote = "resid and pearson are missing for the rows of --score (their responses "
                        "take no part in the fit; --score-fit scores the fit's own rows with "
                        "their residuals)";
    return !run.scoring() || scoreRequest(a, run.plan, &run.req, &run.err);
}

// The end of a run across processes after a step that every process took: the agreed code,
// with the coordinator's message.
int endInParts(FitRun &run, Progress &progress) {
    progress.clear();
    if (run.coordinator) sayLine(run.err);
    return run.dist->agree(kExitInput);
}

// The verdict on the input, `rc` this process's: alone, an input error ends the command; across
// processes every process takes part, failed or not, so that none is left waiting for
// another, and in parts the processes then agree the levels, append the scoring rows and
// assign the rows. False when the command ends, with *exit its code.
bool agreeInput(FitRun &run, Progress &progress, int rc, int *exit) {
    Distributed *dist = run.dist;
    if (!dist) {
        if (rc == 0) return true;
        progress.clear();
        *exit = inputError(run.err);
        return false;
    }
    // Rank 0's message stands for all; a process that alone failed says so itself.
    const std::string first = dist->share(run.coordinator ? run.err : std::string());
    const int agreed = dist->agree(rc);
    if (agreed != 0) {
        progress.clear();
        if (rc != 0 && (run.coordinator || first.empty())) sayLine(run.who + run.err);
        *exit = agreed;
        return false;
    }
    if (run.inParts) {
        if (!agreeCoding(dist->parts, run.data.table, run.plan.spec, &run.coding, &run.err)) {
            *exit = endInParts(run, progress);
            return false;
        }
        if (!run.a.scoreData.empty()) {
            if (!appendScoreShare(run.a, *dist, run.plan, run.coding, &run.data, &run.scoreData,
                                  &run.unseenText, &run.err)) {
                *exit = endInParts(run, progress);
                return false;
            }
            run.req.firstRow = static_cast<int64_t>(run.fitRows);
            run.rankOfRow.resize(run.data.table.rows(), dist->rank);
        }
        dist->node.part = &run.coding;
        dist->node.sumCounts = [dist](std::vector<double> *c) {
            return sumOverParts(dist->parts, c);
        };
    }
    dist->node.split = qvClusterSplitAssign(run.rankOfRow, dist->size);
    return true;
}

// The plots' rug in a run in parts: the spline covariates of every data node's rows, on the
// coordinator (every process takes part, whatever its fit's outcome).
CsvData collectRug(const FitRun &run, FitOutcome *r) {
    CsvData rug;
    if (!run.inParts || run.a.plotDir.empty()) return rug;
    std::vector<std::string> names;
    for (const auto &sp : run.plan.splines)
        for (const auto &c : sp.covariates)
            if (std::find(names.begin(), names.end(), c.name) == names.end())
                names.push_back(c.name);
    if (!collectColumns(run.dist->parts, run.data.table, run.fitRows, names, &rug) &&
        r->failure.empty())
        r->failure = "the data of the plots could not be handed to the coordinator";
    return rug;
}

// The engine's messages: warnings and errors always, notes unless quiet; a data node's
// errors only. Then the driver's notes on the rows.
void printMessages(const FitRun &run, const FitOutcome &r) {
    std::set<std::string> shown;
    for (const JournalLine &l : r.journal) {
        if (l.severity < QV_SEV_NOTE || (run.a.quiet && l.severity < QV_SEV_WARNING)) continue;
        if (!run.coordinator && l.severity < QV_SEV_ERROR) continue;
        // The engine's note that some listed knots go unused: the driver's says how many.
        if (l.number == kKnotsOutsideNote && !r.knotNotes.empty()) continue;
        // The data rows a failed fit failed on end its failure line.
        if ((l.number == kRowNotFinite || l.number == kRowsNotFinite) && !r.failure.empty())
            continue;
        const std::string line = run.who + severityWord(l.severity) + ": " + l.text;
        if (!shown.insert(line).second) continue;
        writeText(stderr, line + "\n");
    }
    const std::string leftOut = rowAccountNote(r.rows, run.plan.spec.response);
    if (run.coordinator && !r.inputError && !leftOut.empty()) sayLine("note: " + leftOut);
    if (!r.inputError && !run.unseenText.empty()) sayLine("note: " + run.unseenText);
    if (run.coordinator && !(run.a.quiet))
        for (const std::string &n : r.knotNotes) sayLine("note: " + n);
    if (run.coordinator && !r.inputError && !run.cutNote.empty() && !run.a.quiet)
        sayLine("note: " + run.cutNote);
    if (run.coordinator && !r.inputError && !run.residNote.empty() && !run.a.quiet)
        sayLine("note: " + run.residNote);
}

// The tables on standard output (--quiet: the fit statistics only), each with the file it is
// saved to.
void printTables(const FitArgs &a, const FitOutcome &r, const std::vector<Table> &tables) {
    const bool saved = !a.outDir.empty() && !r.inputError;
    const std::vector<std::string> files =
        saved ? tableFiles(a.outDir, tables) : std::vector<std::string>(tables.size());
    for (size_t i = 0; i < tables.size(); ++i) {
        const Table &t = tables[i];
        if (a.quiet && t.name != "FitStatistics") continue;
        std::string text = formatTable(t, static_cast<size_t>(a.maxRows), files[i]);
        // The gamma family's parameter is its shape: the table keeps the row's name.
        if (t.name == "ParameterEstimates" && a.dist == "gamma")
            text += "   The Dispersion row holds the gamma shape nu = 1/phi.\n";
        writeText(stdout, text + "\n");
    }
}

// A run that returned 0 after an optimizer that did not converge has no estimates. A failed
// fit's line ends with the engine's message of the data rows it failed on.
void failUnconverged(FitOutcome *r) {
    for (const Table &t : r->tables) {
        const int st = t.column("Status"), why = t.column("Reason");
        if (!r->failure.empty()) break;
        if (t.name != "ConvergenceStatus" || st < 0 || t.rows.empty()) continue;
        const double code = t.number(0, st);
        if (code == 0.0) continue;
        const auto *reason =
            why >= 0 ? std::get_if<std::string>(&t.rows[0][static_cast<size_t>(why)]) : nullptr;
        r->failure =
            "the fit did not converge: " + (reason ? *reason : "status " + formatNumber(code));
    }
    if (r->failure.empty() || r->inputError) return;
    for (const JournalLine &l : r->journal)
        if (l.number == kRowNotFinite || l.number == kRowsNotFinite)
            r->failure += (r->failure.back() == '.' ? " " : "; ") + l.text;
}

// A failed fit's message, and on the coordinator what the engine delivered.
void reportFailure(const FitRun &run, const FitOutcome &r) {
    std::string got;
    for (const Table &t : r.tables) got += (got.empty() ? "" : ", ") + t.name;
    sayLine(run.who + r.failure);
    if (!r.inputError && run.coordinator)
        std::fprintf(stderr, "qvdrive: the engine delivered %s\n",
                     got.empty() ? "no tables" : ("only: " + got).c_str());
}

void reportPlots(int plotted, const std::string &dir) {
    std::fprintf(stderr, "qvdrive: %d component plot%s written to %s\n", plotted,
                 plotted == 1 ? "" : "s", dir.c_str());
}

// The output sets of a fit across processes, whole or absent together: the data nodes' score
// files and the coordinator's plots and tables are staged, then moved into place in steps
// that every process agrees on (the scores, then the plots and the tables, the tables' index
// last), and each keeps what it placed only once every process has placed its own. A process
// that fails a step makes every process remove what it staged or placed; one that dies makes
// the layer end the run, and every other removes its own (the signal handler, or the layer's
// hook before it aborts). The tables say "fitted" only when every part was staged.
int saveInParts(FitRun &run, const FitOutcome &r, const std::vector<Table> &tables,
                const CsvData &rug) {
    const FitArgs &a = run.a;
    Distributed &d = *run.dist;
    const bool saveTables = run.coordinator && !a.outDir.empty() && !r.inputError;
    const bool failed = !r.failure.empty();
    OutputSet tableSet(a.outDir), plotSet(a.plotDir);
    std::unique_ptr<StagedFile> scores;
    std::fflush(stdout);
    int rc = 0, plotted = -1;
    if (failed) {
        reportFailure(run, r);
        rc = r.inputError ? kExitInput : kExitFit;
    } else {
        if (run.coordinator && !a.plotDir.empty())
            rc = writePlots(plotSet, r.tables, rug, run.plan, static_cast<size_t>(rug.totalRows),
                            &plotted);
        if (rc == 0 && r.scored && !run.coordinator) {
            scores = std::make_unique<StagedFile>(nodeScorePath(a.scoreOut, d.rank));
            std::string err;
            if (!scores->write(scoresCsv(run.scoreData, r, run.req.names), &err))
                rc = inputError(err);
        }
    }
    if (gKillWhenStaged == d.rank) raise(SIGKILL);
    const int parts = d.agree(failed ? 0 : rc);
    if (!failed) rc = parts;
    const int staged =
        saveTables ? writeTables(tableSet, tables, !failed && parts == 0 && r.status == 0) : 0;
    const int lost = std::max(rc, kExitInput);
    if (d.agree(staged) != 0) return lost;
    std::string err;
    int moved = 0;
    if (scores && parts == 0 && !scores->place(&err)) moved = inputError(err);
    if (d.agree(moved) != 0) return lost;
    int committed = 0;
    if (!failed && parts == 0 && plotted >= 0) {
        if (plotSet.commit("", &run.err))
            reportPlots(plotted, a.plotDir);
        else
            committed = inputError(run.err);
    }
    if (committed == 0 && saveTables && !tableSet.commit("tables.json", &run.err))
        committed = inputError(run.err);
    if (d.agree(committed) != 0) return lost;
    if (scores) scores->keep();
    return rc;
}

// The output sets of the fit: tables, plots and scores. Input errors leave no output; a failed
// fit saves what it delivered, marked failed. The command's exit code.
int saveOutputs(FitRun &run, const FitOutcome &r, const std::vector<Table> &tables,
                const CsvData &rug) {
    if (run.inParts) return saveInParts(run, r, tables, rug);
    const FitArgs &a = run.a;
    const bool saveTables = !a.outDir.empty() && !r.inputError;
    OutputSet tableSet(a.outDir), plotSet(a.plotDir);
    std::fflush(stdout);
    if (!r.failure.empty()) {
        reportFailure(run, r);
        if (saveTables && writeTables(tableSet, tables, false) == 0 &&
            !tableSet.commit("tables.json", &run.err))
            inputError(run.err);
        return r.inputError ? kExitInput : kExitFit;
    }
    int rc = 0, plotted = -1;
    if (!a.plotDir.empty())
        rc = writePlots(plotSet, r.tables, run.data, run.plan, run.fitRows, &plotted);
    if (rc == 0 && r.scored) rc = writeScores(run.a, run.scoreData, r, run.req.names);
    // Both sets are made before either is moved into place: the tables say "fitted" only
    // beside whole plots (and scores).
    const int staged = saveTables ? writeTables(tableSet, tables, rc == 0 && r.status == 0) : 0;
    if (rc == 0) rc = staged;
    if (rc == 0 && plotted >= 0) {
        if (!plotSet.commit("", &run.err))
            rc = inputError(run.err);
        else
            reportPlots(plotted, a.plotDir);
    }
    if (saveTables && staged == 0 && !tableSet.commit("tables.json", &run.err))
        rc = inputError(run.err);
    return rc;
}

} // namespace

int runFitCommand(FitArgs &a, Distributed *dist) {
    FitRun run(a, dist);
    Progress progress(run.coordinator && isatty(STDERR_FILENO) && !a.quiet);
    progress.stage("reading " + (a.data.empty() ? a.dataPattern : a.data));
    int rc = readFitRows(run) && planFit(run) && prepareScoring(run, progress) ? 0 : kExitInput;
    if (rc == 0) dropUnusedColumns(run.plan, &run.data);
    if (!agreeInput(run, progress, rc, &rc)) return rc;
    setEngineOptions(a);
    run.req.alpha = a.eo.alpha;

    QVHost *host = makeHost(a.eo.threads);
    if (!host) {
        progress.clear();
        std::fprintf(stderr, "qvdrive: %sthe host could not be made\n", run.who.c_str());
        return dist ? dist->agree(kExitFit) : kExitFit;
    }
    // The fit takes over the columns; the plots' rug needs the spline covariates after it.
    std::vector<std::string> keep;
    if (!a.plotDir.empty())
        for (const QVRefSplineCov &c : run.plan.spec.splineCovs) keep.push_back(c.name);
    FitOutcome r =
        runFit(host, &run.data, keep, run.plan, a.mo, a.eo, run.coordinator && !a.plotDir.empty(),
               run.scoring() ? &run.req : nullptr, &progress, dist ? &dist->node : nullptr);
    progress.clear();
    const CsvData rug = collectRug(run, &r);
    failUnconverged(&r);
    printMessages(run, r);
    const std::vector<Table> tables = tablesWithRows(r);
    if (run.coordinator) printTables(a, r, tables);
    rc = saveOutputs(run, r, tables, rug);
    const int64_t left = qvHostDestroy(host);
    if (left != 0)
        std::fprintf(stderr, "qvdrive: %swarning: %" PRId64 " host objects were left alive\n",
                     run.who.c_str(), left);
    return dist ? dist->agree(rc) : rc;
}

} // namespace qvdrive
