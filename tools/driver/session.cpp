#include "session.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "qvmissing.h"
#include "qvrefclusterdata.h"
#include "qvrefhost.h"
#include "qvrefjournal.h"
#include "qvrefreader.h"
#include "qvrefreport.h"

namespace qvdrive {

namespace {

// Name of the carried column that gives every scored row its data row number.
const char *const kRowColumn = "__qvdrive_row";

// The engine module, loaded as a host kernel loads it.
class Module {
public:
    ~Module() {
        if (ext_) ext_->qvaddExtensionDestroy(ext_);
        if (handle_) dlclose(handle_);
    }
    bool load(const std::string &path, QVHost *host, QVJournal *target, std::string *error) {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            *error = "cannot load the engine " + path + ": " + dlerror();
            return false;
        }
        auto extver = reinterpret_cast<QVADDExtverFn>(dlsym(handle_, "qvextver"));
        auto entry = reinterpret_cast<QVADDEntryFn>(dlsym(handle_, "qvadd"));
        if (!extver || !entry) {
            *error = "the engine " + path + " lacks qvextver or qvadd";
            return false;
        }
        int64_t major = 0, minor = 0;
        if (extver(host, &major, &minor) != QV_OK || major != QVADD_INTERFACE_MAJOR) {
            *error = "the engine " + path + " has interface " + std::to_string(major) + "." +
                     std::to_string(minor) + ", this driver needs " +
                     std::to_string(QVADD_INTERFACE_MAJOR);
            return false;
        }
        ext_ = entry(host, target);
        if (!ext_) {
            *error = "the engine made no extension object";
            return false;
        }
        return true;
    }
    QVADDExtension *extension() const { return ext_; }

private:
    void *handle_ = nullptr;
    QVADDExtension *ext_ = nullptr;
};

// What the result receiver collects; one run at a time per process.
struct Receiving {
    std::vector<Table> tables;
    std::vector<const void *> resultObjects; // the handle's own objects, not tables
    Progress *progress = nullptr;
    bool splines = false;  // the model has spline terms
    std::string criterion; // ModelInfo's smoothing criterion, once delivered
    std::string smoothing; // the progress text of the latest smoothing iteration
};
Receiving *g_receiving = nullptr;

// The stage that follows a delivered table: the bases after the model summary, the tests
// and tables after the iteration history.
std::string stageAfter(const Receiving &r, const Table &t) {
    if (t.name == "ModelInfo") return r.splines ? "building the spline bases" : "fitting";
    if (t.name == "SmoothingHist" || t.name == "LikelihoodHist")
        return r.splines ? "tests of the smooth components and tables" : "tables";
    return "received " + t.name;
}

QVStatus receive(QVADDInstance *, int32_t, void *object, QVADDEngine *) {
    Receiving *r = g_receiving;
    if (!r || !object) return QV_OK;
    if (std::find(r->resultObjects.begin(), r->resultObjects.end(), object) !=
        r->resultObjects.end())
        return QV_OK;
    r->tables.push_back(tableFromReport(qvReportSnapshot(static_cast<const QVTable *>(object))));
    const Table &t = r->tables.back();
    if (t.name == "ModelInfo") {
        const int d = t.column("Description"), v = t.column("Value");
        for (size_t i = 0; d >= 0 && v >= 0 && i < t.rows.size(); ++i) {
            const auto *what = std::get_if<std::string>(&t.rows[i][static_cast<size_t>(d)]);
            const auto *value = std::get_if<std::string>(&t.rows[i][static_cast<size_t>(v)]);
            if (what && value && *what == "Smoothing Criterion") r->criterion = *value;
        }
    }
    if (r->progress) r->progress->stage(stageAfter(*r, t));
    return QV_OK;
}

// Each row of an iteration history as the engine emits it: one progress line per iteration.
void observeRow(void *context, const QVTable *table, const uint8_t *row) {
    auto *r = static_cast<Receiving *>(context);
    QVReportTableView v = qvReportLayout(table);
    if (v.name != "SmoothingHist" && v.name != "LikelihoodHist") return;
    v.rows.emplace_back(row, row + v.rowBytes);
    const std::string text = iterationText(v, r->criterion);
    if (text.empty()) return;
    if (!r->splines) {
        r->progress->stage(text);
    } else if (v.name == "SmoothingHist") {
        r->smoothing = text;
        r->progress->stage(text);
    } else {
        // The penalized fits inside the search: many, quick, shown beside its latest step.
        const std::string inner =
            "inner fit, iteration " + std::to_string(v.integer(0, "Iteration"));
        r->progress->stage((r->smoothing.empty() ? "start values" : r->smoothing) + "; " + inner,
                           true);
    }
}

void collectJournal(QVJournal *j, std::vector<JournalLine> *out) {
    for (const auto &rec : qvhost::qvJournalRecords(j)) {
        JournalLine l;
        l.severity = rec.severity;
        l.number = rec.kind == qvhost::JournalRecordKind::Message ? rec.number : 0;
        l.text = qvhost::toUtf8(rec.text);
        while (!l.text.empty() && (l.text.back() == '\n' || l.text.back() == ' '))
            l.text.pop_back();
        if (!l.text.empty()) out->push_back(std::move(l));
    }
}

// Each row's reason to be left out, counted under the first that applies.
RowAccount countRows(const QVRefRowFlags &flags, size_t rows, const std::vector<size_t> &outside,
                     const QVRefTable &t, const ModelPlan &plan, uint32_t distCode,
                     double tweediePower) {
    RowAccount a;
    a.read = static_cast<int64_t>(rows);
    a.range = responseRange(plan, distCode, tweediePower);
    const QVRefColumn *w = plan.spec.weight.empty() ? nullptr : t.find(plan.spec.weight);
    const QVRefColumn *f = plan.spec.freq.empty() ? nullptr : t.find(plan.spec.freq);
    auto missingIn = [](const QVRefColumn *c, size_t i) {
        return c && !c->isText && i < c->numbers.size() && qvIsMissing(c->numbers[i]);
    };
    constexpr uint32_t kVariable =
        QVROW_SPLINE_MISSING | QVROW_COVARIATE_MISSING | QVROW_PARM_MISSING | QVROW_TRIALS_OFFSET;
    size_t next = 0; // into `outside`, which is in row order
    for (size_t i = 0; i < rows; ++i) {
        const uint32_t fl = flags[i];
        const bool out = next < outside.size() && outside[next] == i;
        if (out) ++next;
        if (fl == 0)
            ++a.used;
        else if (out)
            ++a.responseOutside;
        else if (fl & QVROW_RESPONSE_MISSING)
            ++a.responseMissing;
        else if ((fl & kVariable) || missingIn(w, i) || missingIn(f, i))
            ++a.variableMissing;
        else
            ++a.notPositive;
    }
    return a;
}

// The reasons of an account that left rows out, for messages, the commonest first.
std::vector<std::pair<int64_t, std::string>> reasons(const RowAccount &a,
                                                     const std::string &response) {
    std::vector<std::pair<int64_t, std::string>> r = {
        {a.responseMissing, "the response '" + response + "' is missing"},
        {a.responseOutside,
         "the response '" + response + "' is outside the distribution's range (" + a.range + ")"},
        {a.variableMissing, "a covariate or other model variable is missing"},
        {a.notPositive, "the weight or frequency is not above 0"},
    };
    r.erase(std::remove_if(r.begin(), r.end(), [](const auto &p) { return p.first == 0; }),
            r.end());
    std::stable_sort(r.begin(), r.end(),
                     [](const auto &x, const auto &y) { return x.first > y.first; });
    return r;
}

// "in 2 rows the response 'y' is missing; in 1 ...", the first count followed by `of`.
std::string reasonList(const RowAccount &a, const std::string &response, const std::string &of) {
    std::string text;
    for (const auto &[n, why] : reasons(a, response)) {
        text += (text.empty() ? "in " + std::to_string(n) + of : "; in " + std::to_string(n));
        text += (n == 1 ? " row " : " rows ") + why;
    }
    return text;
}

} // namespace

Table rowAccountTable(const RowAccount &a) {
    Table t;
    t.name = "DataRows";
    t.label = "Data Rows";
    t.columns = {{"Description", "", ColumnType::Text}, {"Rows", "", ColumnType::Integer}};
    const std::pair<const char *, int64_t> rows[] = {
        {"Rows read", a.read},
        {"Rows used", a.used},
        {"Left out: response missing", a.responseMissing},
        {"Left out: response outside the distribution's range", a.responseOutside},
        {"Left out: covariate or other model variable missing", a.variableMissing},
        {"Left out: weight or frequency not above 0", a.notPositive},
    };
    for (const auto &[what, n] : rows) t.rows.push_back({std::string(what), n});
    return t;
}

std::string rowAccountNote(const RowAccount &a, const std::string &response) {
    if (a.leftOut() == 0) return "";
    return std::to_string(a.leftOut()) + " of " + std::to_string(a.read) +
           " data rows left out of the fit: " + reasonList(a, response, "");
}

namespace {

std::string noUsableRows(const RowAccount &a, const std::string &response) {
    return "no usable data rows: " + reasonList(a, response, " of " + std::to_string(a.read));
}

} // namespace

EngineOptions::EngineOptions()
    : gamma(qvMissing()), scaleStart(qvMissing()), scaleLower(qvMissing()), scaleUpper(qvMissing()),
      scaleFixed(qvMissing()), tweediePower(qvMissing()) {
    // Techniques and counts 0 take the defaults; every tolerance and limit starts missing
    // (zero would be a tolerance of zero).
    QVADDOptimizerSettings &s = optimizer;
    for (double *v :
         {&s.maxIter, &s.fconv, &s.absFconv, &s.absconv, &s.absgconv, &s.absxconv, &s.xconv,
          &s.gconv, &s.instep, &s.smoothMaxIter, &s.smoothFconv, &s.smoothAbsFconv})
        *v = qvMissing();
    for (double &v : s.smoothSet) v = qvMissing();
}

QVHost *makeHost(int32_t threads) {
    QVHostConfig cfg;
    cfg.cpuCount = threads > 0 ? threads : -1;
    return qvHostCreate(&cfg);
}

std::vector<Table> tablesWithRows(const FitOutcome &r) {
    std::vector<Table> all = r.tables;
    if (!r.counted) return all;
    const bool info = !all.empty() && all[0].name == "ModelInfo";
    all.insert(all.begin() + (info ? 1 : 0), rowAccountTable(r.rows));
    return all;
}

std::string statusText(QVStatus status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08" PRIX32, status);
    if (const std::u16string *t = qvhost::qvCatalogueText(status))
        return std::string("status ") + code + ": " + qvhost::toUtf8(*t);
    return std::string("status ") + code;
}

namespace {

int32_t workerThreads(const EngineOptions &eo) {
    return eo.threads > 0 ? eo.threads
                          : static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

// The rows the model is described over: the data's table, with the responses the
// distribution cannot take made missing and, for scoring, each row's number carried
// through. The changes go into the table itself when the fit may change it, else into a
// copy.
struct FitRows {
    const QVRefTable *table = nullptr;
    QVRefTable copy;
    size_t rows = 0;    // rows of the table
    size_t fitRows = 0; // the first rows, which the fit uses; the others are only scored
    std::vector<size_t> outside;
};

void prepareRows(QVRefTable *own, const QVRefTable &data, const ModelPlan &plan, uint32_t distCode,
                 double tweediePower, const ScoreRequest *score, FitRows *r) {
    r->rows = data.rows();
    // Rows appended for scoring take no part in the fit; scoring from row 0 scores the fit's
    // own rows.
    r->fitRows = score && score->firstRow > 0 ? static_cast<size_t>(score->firstRow) : r->rows;
    // A response the distribution cannot take enters as a missing one: the row then takes no
    // part in any step of the fit (distinct points, knots, bases, passes, statistics).
    r->outside = responsesOutside(plan, distCode, tweediePower, data, r->fitRows);
    r->table = own ? own : &data;
    if (!score && r->outside.empty()) return;
    if (!own) {
        r->copy = data;
        own = &r->copy;
        r->table = own;
    }
    for (QVRefColumn &c : own->columns)
        if (!r->outside.empty() && c.name == plan.spec.response)
            for (size_t i : r->outside) c.numbers[i] = qvMissing();
    if (score) {
        std::vector<double> rowNo(r->rows);
        for (size_t i = 0; i < rowNo.size(); ++i) rowNo[i] = static_cast<double>(i);
        own->addNumbers(kRowColumn, std::move(rowNo));
    }
}

// For each term of listed knots with some outside the range of its covariates over the rows
// used (the engine's statistics, which it drops them by): how many, as one line.
std::vector<std::string> knotsOutside(const TermRecords &terms, QVRefModel &model) {
    std::vector<std::string> notes;
    QVVarInfo *info = model.varInfo();
    if (!info || !info->qvVarStatistics) return notes;
    for (const QVADDTerm &t : terms.terms) {
        const int32_t d = t.nCovariates;
        if (t.knotMethod != 2 || !t.knots || d < 1) continue;
        std::vector<double> lo(static_cast<size_t>(d)), hi(static_cast<size_t>(d));
        bool ranged = true;
        for (int32_t j = 0; j < d; ++j) {
            QVVarStatsRequest req{};
            req.varNumber = t.varNums[j];
            const QVVarStatsRecord *rec = info->qvVarStatistics(info, &req, 4);
            if (!rec || rec->kind != QVSTATS_KIND_RANGE || !rec->block) {
                ranged = false;
                break;
            }
            const auto *range = static_cast<const QVVarRangeStats *>(rec->block);
            lo[static_cast<size_t>(j)] = range->min;
            hi[static_cast<size_t>(j)] = range->max;
        }
        if (!ranged) continue;
        const int64_t count = t.knotCount / d;
        int64_t outside = 0;
        for (int64_t i = 0; i < count; ++i)
            for (int32_t j = 0; j < d; ++j) {
                const double x = t.knots[i * d + j];
                if (!(lo[static_cast<size_t>(j)] <= x && x <= hi[static_cast<size_t>(j)])) {
                    ++outside;
                    break;
                }
            }
        if (outside == 0 || outside == count) continue; // none dropped, or the fit's error
        std::string term;
        for (int32_t j = 0; j < d; ++j) term += (j ? ", " : "") + std::string(t.names[j]);
        std::string ranges;
        for (int32_t j = 0; j < d; ++j)
            ranges += (j ? ", " : "") + formatNumber(lo[static_cast<size_t>(j)]) + " to " +
                      formatNumber(hi[static_cast<size_t>(j)]);
        notes.push_back("s(" + term + "): " + std::to_string(outside) + " of the " +
                        std::to_string(count) + " listed knots lie outside the range of its " +
                        "covariates over the rows used (" + ranges + ") and are not used");
    }
    return notes;
}

// The model's records over the rows: one model, or, for a process of a run across
// processes, the shared design with each process's readers.
struct DescribedModel {
    std::unique_ptr<QVRefModel> local;
    std::unique_ptr<QVClusterData> shared;
    QVRefModel *model = nullptr;
};

bool describeModel(QVHost *host, const QVRefTable &table, const QVRefModelSpec &spec,
                   const NodeRun *node, int32_t threads, DescribedModel *d, std::string *why) {
    if (node) {
        d->shared = QVClusterData::build(host, table, spec, node->split, threads, why);
        if (d->shared) d->model = &d->shared->model();
    } else {
        d->local = qvRefModelBuild(host, table, spec, why);
        d->model = d->local.get();
    }
    return d->model != nullptr;
}

// The account of the data rows; a process of its own part only counts over every part
// (false when the processes could not sum their counts).
bool accountRows(const DescribedModel &d, const FitRows &rows, const ModelPlan &plan,
                 uint32_t distCode, double tweediePower, const NodeRun *node, RowAccount *a) {
    *a = countRows(d.model->rowFlags(), rows.fitRows, rows.outside, *rows.table, plan, distCode,
                   tweediePower);
    if (!node || !node->part) return true;
    int64_t *fields[] = {
        &a->read,       &a->used, &a->responseMissing, &a->responseOutside, &a->variableMissing,
        &a->notPositive};
    std::vector<double> counts;
    for (int64_t *f : fields) counts.push_back(static_cast<double>(*f));
    if (!node->sumCounts(&counts)) return false;
    for (size_t k = 0; k < counts.size(); ++k) *fields[k] = static_cast<int64_t>(counts[k]);
    return true;
}

// Gives back the memory of every column of `table` not named in `keep`: the model's rows
// hold what the fit reads of them.
void releaseColumns(QVRefTable *table, const std::vector<std::string> &keep) {
    for (QVRefColumn &c : table->columns) {
        if (std::find(keep.begin(), keep.end(), c.name) != keep.end()) continue;
        std::vector<double>().swap(c.numbers);
        std::vector<std::string>().swap(c.texts);
    }
    malloc_trim(0);
}

QVADDOptions instanceOptions(const EngineOptions &eo, const ModelOptions &mo, int32_t threads,
                             TermRecords &terms, QVRefModel &model, const NodeRun *node,
                             QVHost *host) {
    QVADDOptions o;
    std::memset(&o, 0, sizeof o);
    o.flags = eo.flags;
    o.threads = threads;
    o.termCount = static_cast<int32_t>(terms.terms.size());
    o.prefixMessages = eo.prefixMessages;
    o.noTables = eo.noTables;
    o.design = model.design();
    o.mode = node ? node->mode : eo.mode;
    o.channel = node ? node->channel : nullptr;
    o.alpha = eo.alpha;
    o.scaleStart = eo.scaleStart;
    o.scaleLower = eo.scaleLower;
    o.scaleUpper = eo.scaleUpper;
    o.scaleFixed = eo.scaleFixed;
    o.gamma = eo.gamma;
    o.fitRoute = eo.fitRoute;
    o.scaleMethod = eo.scaleMethod;
    o.criterion = eo.criterion;
    o.eigenMethod = eo.eigenMethod;
    o.seed = eo.seed;
    o.linkCode = eo.linkCode;
    o.distCode = mo.distCode;
    o.infoVariant = eo.infoVariant;
    o.testMethod = eo.testMethod;
    o.fitFlag = eo.fitFlag;
    o.tweediePower = eo.tweediePower;
    o.saddleShift = eo.saddleShift;
    o.logFloor = eo.logFloor;
    o.sweepTol = eo.sweepTol;
    o.optimizer = eo.optimizer;
    o.terms = terms.terms.empty() ? nullptr : terms.terms.data();
    o.infoText = eo.infoText.empty() ? nullptr : eo.infoText.c_str();
    o.infoTextLen = static_cast<int32_t>(eo.infoText.size());
    o.hostContext = qvHostContext(host);
    o.reportSetting = eo.reportSetting;
    o.transcoder = host->transcoder;
    return o;
}

// A failure line names the status by its catalogue text. Where that text takes arguments,
// the line shows the engine's own message of that number, which holds their values; with no
// such message it keeps the status code alone rather than the bare template.
void fillFailureArguments(QVStatus st, const std::vector<JournalLine> &journal,
                          std::string *failure) {
    const std::u16string *t = qvhost::qvCatalogueText(st);
    if (!t || qvhost::qvFormatArguments(*t).empty()) return;
    const std::string bare = ": " + qvhost::toUtf8(*t);
    const size_t at = failure->find(bare);
    if (at == std::string::npos) return;
    for (auto l = journal.rbegin(); l != journal.rend(); ++l)
        if (l->number == st) {
            failure->replace(at, bare.size(), ": " + l->text);
            return;
        }
    failure->erase(at, bare.size());
}

// The model's records as attributes, set-up and run; the status, with out->failure saying
// what failed.
QVStatus setUpAndRun(QVADDInstance *inst, const DescribedModel &d, const NodeRun *node,
                     const std::function<void(const std::string &)> &say, FitOutcome *out) {
    QVADDInstanceTable *t = inst->table;
    QVStatus st = node && node->attach ? node->attach(inst) : QV_OK;
    if (st == QV_OK) st = t->qvaddInstanceSetAttr(inst, 13, d.model->resultHandle());
    if (st == QV_OK)
        st = t->qvaddInstanceSetAttr(inst, 14,
                                     node ? d.shared->modelDesc(node->rank) : d.model->modelDesc());
    if (st != QV_OK) {
        out->failure = "the engine refused the model description: " + statusText(st);
        return st;
    }
    say("setting the model up");
    st = t->qvaddModelSetup(inst);
    if (st != QV_OK) {
        out->failure = "model set-up failed: " + statusText(st);
        return st;
    }
    say("starting the run");
    st = t->qvaddInstanceRun(inst);
    if (st != QV_OK) out->failure = "the fit failed: " + statusText(st);
    return st;
}

void requestPlotData(QVADDInstance *inst) {
    // 100 intervals along a curve, 30 along each axis of a surface.
    QVADDPlotRequest preq;
    std::memset(&preq, 0, sizeof preq);
    preq.n1 = 100;
    preq.n2 = 30;
    inst->table->qvaddInstancePlotData(inst, &preq);
}

// Scores the rows from score->firstRow on into out->scores (one row per scored data row of
// the table's `rows`).
void scoreRows(QVADDInstance *inst, const ScoreRequest &score, size_t rows, int32_t threads,
               const NodeRun *node, FitOutcome *out) {
    QVADDInstanceTable *t = inst->table;
    std::vector<QVADDScoreItem> items(score.codes.size());
    for (size_t i = 0; i < items.size(); ++i) {
        std::memset(&items[i], 0, sizeof items[i]);
        items[i].code = score.codes[i];
    }
    QVADDScoreRequest req;
    std::memset(&req, 0, sizeof req);
    req.count = static_cast<uint32_t>(items.size());
    req.items = items.data();
    req.alpha = score.alpha;
    req.kept = score.byTerm ? 1u : 0u;
    const QVStatus ss = t->qvaddInstanceScore(inst, &req);
    QVRowStore **stores = nullptr;
    int64_t size = sizeof stores;
    if (ss != QV_OK) {
        out->status = ss;
        out->failure = "scoring failed: " + statusText(ss);
        return;
    }
    if (node && node->mode == QVADD_MODE_COORDINATOR) {
        // The coordinator reads no rows: the data nodes hold every score.
        out->scored = true;
        return;
    }
    if (t->qvaddInstanceGetAttr(inst, 15, &stores, &size) != QV_OK || !stores) {
        out->status = 0xFFFFFFFFu;
        out->failure = "scoring failed: the engine handed back no score rows";
        return;
    }
    const size_t n = items.size();
    const size_t firstRow = static_cast<size_t>(score.firstRow);
    out->scores.assign(rows - firstRow, std::vector<double>(n, qvMissing()));
    for (int32_t w = 0; w < threads; ++w) {
        QVRowStore *s = stores[w];
        if (!s || qvRefStoreRowBytes(s) != 8 * (n + 1)) continue;
        for (uint64_t r = 0; r < qvRefStoreRows(s); ++r) {
            const uint8_t *row = qvRefStoreRow(s, r);
            double v[1];
            std::memcpy(v, row, 8);
            if (!(v[0] >= static_cast<double>(firstRow))) continue;
            const size_t at = static_cast<size_t>(v[0]) - firstRow;
            if (at >= out->scores.size()) continue;
            std::memcpy(out->scores[at].data(), row + 8, 8 * n);
        }
    }
    out->scored = true;
}

// The engine's refusals of covariates in units whose squares or penalties the doubles cannot
// hold (a parametric column, a spline term): the input's to mend, exit 2.
bool unitsRefused(const std::vector<JournalLine> &journal, std::string *why) {
    constexpr uint32_t kColumnUnits = 0x86FFC899u, kTermUnits = 0x86FFC89Au;
    for (const JournalLine &l : journal)
        if (l.severity >= QV_SEV_ERROR && (l.number == kColumnUnits || l.number == kTermUnits)) {
            *why = l.text;
            return true;
        }
    return false;
}

// One instance's life: made from the options, the run, plot data and scores, the tables and
// journal collected, destroyed.
void runInstance(const Module &module, const QVADDOptions &o, QVJournal *journal,
                 const DescribedModel &d, bool splines, const EngineOptions &eo, bool plotData,
                 const ScoreRequest *score, size_t rows, Progress *progress, const NodeRun *node,
                 const std::function<void(const std::string &)> &say, FitOutcome *out) {
    say("creating the engine instance");
    QVStatus st = 0;
    QVADDInstance *inst =
        module.extension()->qvaddInstanceCreate(module.extension(), &o, journal, &st);
    if (!inst) {
        collectJournal(journal, &out->journal);
        out->failure = "the engine refused the options: " + statusText(st);
        out->status = st ? st : 0xFFFFFFFFu;
        // Options the engine refuses are the caller's to mend.
        out->inputError = true;
        return;
    }
    Receiving recv;
    recv.progress = progress;
    recv.splines = splines;
    const bool follow = progress && progress->active();
    if (follow) qvReportObserveRows(observeRow, &recv);
    QVResultHandle *handle = d.model->resultHandle();
    for (int32_t req = 1; req <= 3; ++req)
        if (handle && handle->table && handle->table->qvResultObject)
            recv.resultObjects.push_back(handle->table->qvResultObject(handle, req, 0));
    g_receiving = &recv;
    inst->callbacks->qvResultReceive = receive;
    st = setUpAndRun(inst, d, node, say, out);
    out->status = st;
    if (st == QV_OK && plotData && splines) {
        say("component plot data");
        requestPlotData(inst);
    }
    if (st == QV_OK && score) {
        say("scoring");
        scoreRows(inst, *score, rows, o.threads, node, out);
    }
    if (follow) qvReportObserveRows(nullptr, nullptr);
    if (eo.inspect) eo.inspect(inst);
    g_receiving = nullptr;
    out->tables = std::move(recv.tables);
    collectJournal(inst->journal, &out->journal);
    if (st != QV_OK) fillFailureArguments(st, out->journal, &out->failure);
    if (st != QV_OK && unitsRefused(out->journal, &out->failure)) out->inputError = true;
    if (node && node->detach) node->detach(inst);
    inst->table->qvaddInstanceDestroy(&inst);
}

FitOutcome fit(QVHost *host, const CsvData &data, CsvData *own,
               const std::vector<std::string> &keep, const ModelPlan &planIn,
               const ModelOptions &mo, const EngineOptions &eo, bool plotData,
               const ScoreRequest *score, Progress *progress, const NodeRun *node) {
    FitOutcome out;
    auto say = [&](const std::string &s) {
        if (progress) progress->stage(s);
    };
    auto inputFailure = [&](const std::string &why) {
        out.failure = why;
        out.inputError = true;
        out.status = 0xFFFFFFFFu;
        return out;
    };
    const int32_t threads = workerThreads(eo);

    // The model's records over the data; scoring carries each row's number through.
    ModelPlan plan = planIn;
    FitRows rows;
    prepareRows(own ? &own->table : nullptr, data.table, plan, mo.distCode, eo.tweediePower, score,
                &rows);
    if (score) plan.spec.carry = {kRowColumn};
    plan.spec.readers = threads;
    if (node) plan.spec.part = node->part;
    // The readers hand out the table's own rows (each slice lies in one run): no copy of
    // every block into a reader's buffer and back on every pass.
    plan.spec.reader.moving = true;
    // Rows the engine names are counted as data rows are.
    plan.spec.reader.firstIndex = static_cast<uint64_t>(data.firstRow);
    // The rows hold each spline covariate once.
    plan.spec.covariatesInPlace = true;
    say("describing the model");
    std::string why;
    DescribedModel described;
    if (!describeModel(host, *rows.table, plan.spec, node, threads, &described, &why))
        return inputFailure("the model cannot be described: " + why);
    const bool counted =
        accountRows(described, rows, plan, mo.distCode, eo.tweediePower, node, &out.rows);
    out.counted = true;
    if (!counted) return inputFailure("the processes could not count their usable rows");
    if (own) releaseColumns(&own->table, keep);
    if (out.rows.used == 0) return inputFailure(noUsableRows(out.rows, plan.spec.response));
    TermRecords terms;
    buildTerms(plan, mo, *described.model, &terms);
    out.knotNotes = knotsOutside(terms, *described.model);

    QVJournalDesc jd{};
    jd.capacity = 0xFA000;
    jd.flags = 1;
    QVJournal *journal = host->qvJournalCreate(host, &jd, nullptr, "qvdriveJnl");
    if (!journal) {
        out.failure = "the host could not make a journal";
        out.status = 2;
        return out;
    }
    if (progress) progress->watch(journal);
    {
        Module module;
        say("loading the engine");
        if (!module.load(eo.enginePath, host, journal, &why)) {
            collectJournal(journal, &out.journal);
            if (progress) progress->watch(nullptr);
            journal->qvJournalDestroy(journal);
            out.failure = why;
            out.status = 0xFFFFFFFFu;
            out.inputError = true; // a wrong --engine is the caller's to mend
            return out;
        }
        const QVADDOptions o =
            instanceOptions(eo, mo, threads, terms, *described.model, node, host);
        runInstance(module, o, journal, described, !terms.terms.empty(), eo, plotData, score,
                    rows.rows, progress, node, say, &out);
        collectJournal(journal, &out.journal);
    }
    if (progress) progress->watch(nullptr);
    journal->qvJournalDestroy(journal);
    return out;
}

} // namespace

FitOutcome runFit(QVHost *host, const CsvData &data, const ModelPlan &plan, const ModelOptions &mo,
                  const EngineOptions &eo, bool plotData, const ScoreRequest *score,
                  Progress *progress, const NodeRun *node) {
    return fit(host, data, nullptr, {}, plan, mo, eo, plotData, score, progress, node);
}

FitOutcome runFit(QVHost *host, CsvData *data, const std::vector<std::string> &keep,
                  const ModelPlan &plan, const ModelOptions &mo, const EngineOptions &eo,
                  bool plotData, const ScoreRequest *score, Progress *progress,
                  const NodeRun *node) {
    return fit(host, *data, data, keep, plan, mo, eo, plotData, score, progress, node);
}

} // namespace qvdrive
