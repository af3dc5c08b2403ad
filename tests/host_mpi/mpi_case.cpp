/*
 * Builds reproducible models and row splits, runs them through the engine, and turns the outcome
 * into text that another process can read back. makeCase, makeSplit and caseOptions prepare the
 * input; wholeRun then registers the caller's Results under the instance, sets the model up and
 * runs it. The registry is needed because the result callback and the replacement fit are called
 * by the engine and get no Results pointer, only something that leads to the instance. Its mutex
 * guards the map, not the Results it points to. Call forget once a run is over, before the
 * instance or its Results goes away.
 */
#include "mpi_case.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "qvadd_engine.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvadd_setup.h"
#include "qvadd_tables.h"
#include "qvmissing.h"
#include "qvrefreport.h"

namespace mpicase {

namespace {

double missing() { return qvMissing(); }

// Deterministic values in [0, 1) from the row number (no generator state to keep in step).
double unit(int64_t i, int64_t salt) {
    // Each value depends only on the row and the salt, so processes agree on a row whichever rows
    // they work out. Different salts give the columns separate series. The arithmetic is unsigned,
    // so overflow wraps in a defined way.
    uint64_t z = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(salt);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Keeps the top 53 bits, which a double holds exactly. The largest result is (2^53 - 1) /
    // 2^53, so 1 is not reached.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

std::mutex g_mutex;
// Holds borrowed pointers: wholeRun's caller owns the Results and must keep it alive until forget
// is called.
std::map<const QVADDInstance *, Results *> g_results;

// Null means the instance isn't registered. The lock is released on return, so the caller uses the
// Results without it.
Results *resultsOf(const QVADDInstance *instance) {
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_results.find(instance);
    return it == g_results.end() ? nullptr : it->second;
}

std::string cellText(const QVReportTableView &t, size_t row, const QVReportColumnInfo &c) {
    char b[64];
    switch (c.type) {
    case QV_COL_INTEGER: std::snprintf(b, sizeof b, "%d", t.integer(row, c.name)); return b;
    // Seventeen significant digits tell any two different finite doubles apart, so a tiny
    // difference between runs still shows in the text.
    case QV_COL_DOUBLE: std::snprintf(b, sizeof b, "%.17g", t.number(row, c.name)); return b;
    default: return t.trimmed(row, c.name);
    }
}

QVStatus receive(QVADDInstance *instance, int32_t code, void *object, QVADDEngine *) {
    Results *r = resultsOf(instance);
    // Other result codes and unregistered instances are answered with QV_OK, so that the engine
    // carries on as if the result had been taken.
    if (!r || !object || code != QVADD_RESULT_MODEL_INFO) return QV_OK;
    const QVReportTableView t = qvReportSnapshot(static_cast<const QVTable *>(object));
    // A table that is sent again replaces the earlier lines and isn't added to them.
    r->modelInfo.clear();
    for (size_t i = 0; i < t.rowCount(); ++i) {
        std::string line;
        for (const QVReportColumnInfo &c : t.columns)
            line += (line.empty() ? "" : " | ") + cellText(t, i, c);
        r->modelInfo.push_back(line);
    }
    return QV_OK;
}

// Bases only for models without spline terms (none to build).
QVStatus bases(QVADDEngine *e) {
    return e->termCount == 0 ? QV_OK : qvaddDefaultFrameTable()->buildSplineBases(e);
}

// In place of the fit: the constant and the objective passes at fixed coefficients (set on
// the coordinator, which broadcasts them with every objective pass).
QVStatus passesAsFit(QVADDEngine *e) {
    // Stands in the frame's fit slot, so it runs inside qvaddInstanceRun and finds its Results
    // through the engine's instance. Any failing pass ends it with that status, and the values not
    // yet reached keep what they held.
    Results *r = resultsOf(e->instance);
    if (!r) return QVADD_STATUS_RESOURCE;
    const QVADDWorkerResult *r0 = e->workers[0].result;
    // The packed values and the column mask may be absent in this process; the matching field of
    // the Results then stays as it was.
    if (r0 && r0->packed) r->cross.assign(r0->packed, r0->packed + e->packedColsAug);
    if (e->colMask) r->mask.assign(e->colMask, e->colMask + e->nCols);
    QVStatus s = qvaddStartTask(e, QVADD_TASK_LOGLIK_CONST);
    if (s != QV_OK) return s;
    r->llConst = e->workers[0].result ? e->workers[0].result->llConst : 0.0;
    if (e->mode == QVADD_MODE_LOCAL) {
        // The parameters as the distributed set-up counts them: the kept columns, then the
        // dispersion when it is estimated.
        int32_t kept = 0;
        // A mask of "1101" gives nCoef 3, and nParms 4 if the scale is estimated, which a missing
        // scaleFixed signals. In the other modes both counts are used as the engine already holds
        // them.
        for (int32_t j = 0; j < e->nCols; ++j) kept += e->colMask && e->colMask[j] == '1';
        e->nCoef = e->nParms = kept;
        if (e->hasScale && qvIsMissing(e->scaleFixed)) ++e->nParms;
    }
    r->nCoef = e->nCoef;
    // Allocated only if the engine has no array yet. The extra element keeps the request above
    // zero bytes even with no parameters.
    if (!e->coefficients)
        e->coefficients = static_cast<double *>(e->workPool->qvPoolAlloc(
            e->workPool, 8 * static_cast<uint64_t>(e->nParms + 1), QV_ALLOC_ZERO));
    if (!e->coefficients) return QVADD_STATUS_RESOURCE;
    // The first nCoef values are 0.05 * cos(1 + j), about 0.027 for j = 0; a dispersion parameter
    // behind them gets 1.3. They depend on the position alone, so local and distributed runs
    // evaluate the same point.
    if (e->mode != QVADD_MODE_DATA_NODE)
        for (int32_t j = 0; j < e->nParms; ++j)
            e->coefficients[j] = j < e->nCoef ? 0.05 * std::cos(1.0 + j) : 1.3;
    e->objScale = -1.0;
    // Pairs each task with the field that takes its value. Three of the tasks leave it in
    // objValue, so it has to be copied out before the next pass starts; the Pearson pass uses
    // pearsonValue.
    const struct {
        uint32_t task;
        double *value;
        bool pearson;
    } passes[] = {{QVADD_TASK_OBJECTIVE, &r->loglik, false},
                  {QVADD_TASK_DEVIANCE_OBJECTIVE, &r->deviance, false},
                  {QVADD_TASK_PEARSON_OBJECTIVE, &r->pearson, true},
                  {QVADD_TASK_LOGLIK, &r->scaleStat, false}};
    for (const auto &p : passes) {
        if ((s = qvaddStartTask(e, p.task)) != QV_OK) return s;
        *p.value = p.pearson ? e->pearsonValue : e->objValue;
    }
    r->nObs = e->nObs;
    // No fit tables: the fit results they show are not computed here.
    e->fitStatus = 1;
    return QV_OK;
}

// The built-in frame with the bases and the fit above; its tables follow a failed pass.
const QVADDFrameTable *frame() {
    // The engine keeps only a pointer to this table, so it has to outlive the runs. Initialising a
    // static local happens once even if several threads arrive together.
    static const QVADDFrameTable table = [] {
        QVADDFrameTable t = *qvaddDefaultFrameTable();
        t.buildSplineBases = bases;
        t.fit = passesAsFit;
        return t;
    }();
    return &table;
}

// Doubles travel as their bit patterns: exact, and missing values survive.
std::string bitsOf(double x) {
    // Copying through memcpy reads the bits without breaking the aliasing rules. The output has a
    // fixed 16 digits, on which readBits relies: 1.0 becomes 3ff0000000000000.
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    char b[24];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(u));
    return b;
}

bool readBits(std::istream &in, double *x) {
    std::string word;
    // A word of another length means truncated or shifted text; x is then left as it was.
    if (!(in >> word) || word.size() != 16) return false;
    const uint64_t u = std::stoull(word, nullptr, 16);
    std::memcpy(x, &u, sizeof u);
    return true;
}

// The count comes first so that parse knows how many words to read; an empty vector is written as
// the key and 0.
void putVector(std::ostringstream &o, const char *key, const std::vector<double> &v) {
    o << key << ' ' << v.size();
    for (double x : v) o << ' ' << bitsOf(x);
    o << '\n';
}

} // namespace

// The same name and n give the same table in each process, so no data has to be sent around. An
// unknown name returns false and leaves *out untouched.
bool makeCase(const std::string &name, int64_t n, Case *out) {
    Case c;
    std::vector<double> y, x1, x2, f, w;
    std::vector<std::string> a, ev;
    for (int64_t i = 0; i < n; ++i) {
        // x1 lies in [-1, 1). The class levels cycle red, green, blue and the frequencies 1, 2, 3,
        // both from i % 3; the weights lie in [0.5, 1.5).
        x1.push_back(2.0 * unit(i, 1) - 1.0);
        x2.push_back(std::sin(0.37 * static_cast<double>(i)));
        a.push_back(i % 3 == 0 ? "red" : i % 3 == 1 ? "green" : "blue");
        f.push_back(1.0 + static_cast<double>(i % 3));
        w.push_back(0.5 + unit(i, 5));
    }
    if (name == "normal") {
        for (int64_t i = 0; i < n; ++i)
            y.push_back(1.0 + 2.0 * x1[i] - 0.5 * x2[i] + 0.3 * (unit(i, 2) - 0.5));
        c.table.addNumbers("y", y).addNumbers("x1", x1).addNumbers("x2", x2);
        c.spec.response = "y";
        c.spec.effects = {"x1", "x2"};
        c.distCode = 1;
    } else if (name == "poisson") {
        for (int64_t i = 0; i < n; ++i) {
            // Rows with i % 3 == 1, the green ones, get the extra 0.3. The response is a whole
            // number from 0 to below 2 * mu; as mu stays under exp(1.5), about 4.48, it is at most
            // 8.
            const double mu = std::exp(0.4 + 0.8 * x1[i] + (i % 3 == 1 ? 0.3 : 0.0));
            y.push_back(std::floor(mu * 2.0 * unit(i, 3)));
        }
        // Rejected rows: a missing response, covariate or level, every few rows.
        for (int64_t i = 0; i < n; ++i) {
            if (i % 11 == 4) y[i] = missing();
            if (i % 13 == 7) x1[i] = missing();
            if (i % 17 == 9) a[i] = "";
        }
        c.table.addNumbers("y", y).addNumbers("x", x1).addTexts("A", a).addNumbers("f", f);
        c.spec.response = "y";
        c.spec.classVars = {"A"};
        c.spec.effects = {"x", "A"};
        c.spec.freq = "f";
        c.distCode = 4;
        c.linkCode = 4;
    } else if (name == "binary") {
        // The event gets the logistic probability of x1 + 0.5 * x2: a uniform value below it gives
        // "yes". Afterwards rows 0, 19, 38 and so on lose their response level.
        for (int64_t i = 0; i < n; ++i)
            ev.push_back(unit(i, 4) < 1.0 / (1.0 + std::exp(-x1[i] - 0.5 * x2[i])) ? "yes" : "no");
        for (int64_t i = 0; i < n; i += 19) ev[i] = "";
        c.table.addTexts("e", ev).addNumbers("x", x1).addTexts("A", a).addNumbers("w", w);
        c.spec.response = "e";
        c.spec.responseClass = true;
        c.spec.eventLevel = "yes";
        c.spec.classVars = {"A"};
        c.spec.effects = {"x", "A", "x*A"};
        c.spec.weight = "w";
        c.distCode = 2;
        c.linkCode = 2;
    } else {
        return false;
    }
    c.spec.reader.blockRows = 7;
    *out = std::move(c);
    return true;
}

// The process count includes the coordinator, hence processes - 1 in the slice calls. Returns
// false for a count below 1 or an unknown name.
bool makeSplit(const std::string &name, int64_t n, int32_t processes, QVClusterSplit *out) {
    if (processes < 1) return false;
    if (name == "slices") {
        *out = qvClusterSplitSlices(n, processes - 1);
    } else if (name == "coordinator") {
        *out = qvClusterSplitSlices(n, processes - 1, true);
    } else if (name == "scatter") {
        // Rows are dealt in turn to the ranks from 2 upwards, which leaves rank 1 without rows:
        // with 5 processes, rows 0 to 3 go to ranks 2, 3, 4 and 2. With 2 processes rank 1 takes
        // everything, and with a single one rank 0 does.
        std::vector<int32_t> rank(static_cast<size_t>(n), 0);
        const int32_t holders = processes > 2 ? processes - 2 : 1;
        for (int64_t i = 0; i < n; ++i)
            rank[static_cast<size_t>(i)] =
                processes > 2 ? 2 + static_cast<int32_t>(i % holders) : processes - 1;
        *out = qvClusterSplitAssign(rank, processes);
    } else {
        return false;
    }
    return true;
}

QVADDOptions caseOptions(QVHost *host, const Case &c, void *design, int32_t threads) {
    QVADDOptions o;
    // Options not set below are zero. Those for which zero would be a real value are set to
    // missing instead; a missing scaleFixed is what passesAsFit reads as an estimated dispersion.
    std::memset(&o, 0, sizeof o);
    o.threads = threads;
    o.distCode = c.distCode;
    o.linkCode = c.linkCode;
    o.alpha = 0.05;
    o.scaleStart = o.scaleLower = o.scaleUpper = o.scaleFixed = missing();
    o.gamma = missing();
    o.tweediePower = missing();
    o.logFloor = 1e-12;
    o.seed = 20261215; // the same stream, and the same "ModelInfo", on every process
    o.hostContext = qvHostContext(host);
    o.design = design;
    return o;
}

// With fit set, the instance keeps its own frame table and does the real fit; otherwise the passes
// of passesAsFit take its place.
void wholeRun(QVADDInstance *instance, Results *out, bool fit) {
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        // Registration comes first, because the callback and the replacement fit look the Results
        // up while the engine is working.
        g_results[instance] = out;
    }
    instance->callbacks->qvResultReceive = receive;
    if (!fit) instance->engine->frameTable = frame();
    const auto start = std::chrono::steady_clock::now();
    out->setupStatus = instance->table->qvaddModelSetup(instance);
    const auto setUp = std::chrono::steady_clock::now();
    out->setupSeconds = std::chrono::duration<double>(setUp - start).count();
    // After a failed set-up the run is skipped: runStatus and passSeconds keep the caller's
    // values, and the registration stays until forget.
    if (out->setupStatus != QV_OK) return;
    out->runStatus = instance->table->qvaddInstanceRun(instance);
    out->passSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - setUp).count();
}

// Also keeps a later instance at the same address from finding an old entry. An instance that
// isn't registered is ignored.
void forget(QVADDInstance *instance) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_results.erase(instance);
}

// The order of the fields is the format: parse reads them back in this sequence, so a change here
// needs the same change there. The two timings are left out, and a parsed Results has their
// defaults.
std::string Results::serialize() const {
    std::ostringstream o;
    o << "setup " << setupStatus << "\nrun " << runStatus << "\nncoef " << nCoef << '\n';
    // An empty mask is written as "-", because reading with >> skips blanks and would take the
    // next key for the mask.
    o << "mask " << (mask.empty() ? "-" : mask) << '\n';
    for (const auto &[key, v] :
         std::initializer_list<std::pair<const char *, double>>{{"nobs", nObs},
                                                                {"llconst", llConst},
                                                                {"loglik", loglik},
                                                                {"deviance", deviance},
                                                                {"pearson", pearson},
                                                                {"scalestat", scaleStat}}) {
        o << key << ' ' << bitsOf(v) << '\n';
    }
    putVector(o, "cross", cross);
    o << "info " << modelInfo.size() << '\n';
    for (const std::string &line : modelInfo) o << line << '\n';
    return o.str();
}

// Fills a local Results and moves it to *out only at the end, so a failure at any point leaves the
// caller's object unchanged.
bool Results::parse(const std::string &text, Results *out) {
    std::istringstream in(text);
    Results r;
    std::string key;
    size_t n = 0;
    if (!(in >> key >> r.setupStatus) || key != "setup") return false;
    if (!(in >> key >> r.runStatus) || key != "run") return false;
    if (!(in >> key >> r.nCoef) || key != "ncoef") return false;
    if (!(in >> key >> r.mask) || key != "mask") return false;
    if (r.mask == "-") r.mask.clear();
    // These six values are matched by position: their keys are read past, and the order must be
    // the one serialize uses.
    for (double *v : {&r.nObs, &r.llConst, &r.loglik, &r.deviance, &r.pearson, &r.scaleStat})
        if (!(in >> key) || !readBits(in, v)) return false;
    if (!(in >> key >> n) || key != "cross") return false;
    r.cross.resize(n);
    for (double &v : r.cross)
        if (!readBits(in, &v)) return false;
    if (!(in >> key >> n) || key != "info") return false;
    std::string line;
    // Takes the rest of the "info" line. Without it the first getline in the loop would return an
    // empty string and the last table line would be left unread. Whole lines are read because the
    // cells can contain blanks.
    std::getline(in, line);
    for (size_t i = 0; i < n; ++i) {
        if (!std::getline(in, line)) return false;
        r.modelInfo.push_back(line);
    }
    *out = std::move(r);
    return true;
}

} // namespace mpicase
