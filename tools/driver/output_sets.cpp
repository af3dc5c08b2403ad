// The output sets: staging folders, their removal on SIGINT and SIGTERM, and the moves into
// place.
#include "output_sets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "fit_args.h"
#include "plot.h"

namespace qvdrive {

int64_t gTermAfterFiles = 0;
std::string gReadCountPath;
int64_t gKillWhenStaged = -1;
bool gTermInGuardedFile = false;
int gTestSignal = SIGTERM;

namespace {

std::string safeName(const std::string &s) {
    std::string o;
    for (char c : s)
        o += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return o;
}

// The staging folders of the output sets being written, for the signal handler: it removes
// their files and them, the folders made to hold them (left empty), and a temporary file
// being written outside the sets, then ends the process with 128 + the signal's number.
constexpr int kStagingSlots = 2;
constexpr size_t kPathBytes = 4096;
char gStaging[kStagingSlots][kPathBytes];
// The outermost folder made as a parent of the staging folder (empty: none).
char gMadeTop[kStagingSlots][kPathBytes];
volatile sig_atomic_t gStagingUsed[kStagingSlots];
char gTemporary[kPathBytes];
volatile sig_atomic_t gTemporaryUsed;

// Removes the files of folder `dir` (no subfolders), with async-signal-safe calls only.
void removeFilesOf(const char *dir) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        alignas(8) char buf[4096];
        // Passes over the listing until one removes nothing (it changes under the removals).
        for (bool removed = true; removed;) {
            removed = false;
            lseek(fd, 0, SEEK_SET);
            for (;;) {
                const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
                if (n <= 0) break;
                for (long at = 0; at < n;) {
                    const auto *e = reinterpret_cast<const struct dirent64 *>(buf + at);
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                        unlinkat(fd, e->d_name, 0) == 0)
                        removed = true;
                    at += e->d_reclen;
                }
            }
        }
        close(fd);
    }
}

// Removes the empty folders from the parent of `inner` up to `top`, with async-signal-safe
// calls only (a folder that is not empty stays, and the folders around it).
void removeMadeParents(const char *inner, const char *top) {
    if (top[0] == '\0') return;
    char path[kPathBytes];
    size_t n = std::strlen(inner);
    if (n >= sizeof path) return;
    std::memcpy(path, inner, n + 1);
    const size_t topLen = std::strlen(top);
    for (;;) {
        while (n > 0 && path[n - 1] != '/') --n;
        if (n <= 1) return;
        path[--n] = '\0';
        if (n < topLen || rmdir(path) != 0 || n == topLen) return;
    }
}

// Removes the files of folder `dir` (no subfolders) and the folder, with async-signal-safe
// calls only. A signal's handler may run on another thread than the one writing the set's
// files: the folder is first renamed out of the way, so that no file is made in it by its
// name any more, and a file made in it meanwhile is removed by the next pass.
void removeFlatDir(const char *given) {
    char dir[sizeof gStaging[0] + 8];
    size_t n = 0;
    for (; given[n] && n + 1 < sizeof gStaging[0]; ++n) dir[n] = given[n];
    std::memcpy(dir + n, ".gone", 6);
    // Both names: another thread may have renamed it already and be removing it.
    rename(given, dir);
    for (const char *d : {static_cast<const char *>(dir), given})
        for (int pass = 0; pass < 100; ++pass) {
            removeFilesOf(d);
            if (rmdir(d) == 0 || errno != ENOTEMPTY) break;
        }
}

// The staged or placed files of sets across processes, for the signal handler.
constexpr int kFileSlots = 2;
char gFiles[kFileSlots][4096];
volatile sig_atomic_t gFileUsed[kFileSlots];

extern "C" void onTerminatingSignal(int sig) {
    removeStagedOutputs();
    _exit(128 + sig);
}

// The handler of SIGINT and SIGTERM that removes the staged outputs.
void installRemoval() {
    struct sigaction sa {};
    sa.sa_handler = onTerminatingSignal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The mode mkdir gives a new folder under the process's umask.
mode_t folderMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0777 & ~mask;
}

// SIGINT and SIGTERM held back (true) or let through again.
void holdSignals(bool hold) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

} // namespace

void removeStagedOutputs() {
    if (gTemporaryUsed) unlink(gTemporary);
    for (int i = 0; i < kStagingSlots; ++i)
        if (gStagingUsed[i]) removeFlatDir(gStaging[i]);
    for (int i = 0; i < kStagingSlots; ++i)
        if (gStagingUsed[i]) removeMadeParents(gStaging[i], gMadeTop[i]);
    for (int i = 0; i < kFileSlots; ++i)
        if (gFileUsed[i]) unlink(gFiles[i]);
}

StagedFile::StagedFile(std::string path) : path_(std::move(path)), slot_(kFileSlots) {}

StagedFile::~StagedFile() { abandon(); }

// The slot's path becomes `path` (signals held, so that the handler never reads half of it).
void StagedFile::mark(const std::string &path) {
    if (slot_ >= kFileSlots) return;
    holdSignals(true);
    if (path.size() < sizeof gFiles[0]) {
        std::memcpy(gFiles[slot_], path.c_str(), path.size() + 1);
        gFileUsed[slot_] = 1;
    } else {
        gFileUsed[slot_] = 0;
    }
    holdSignals(false);
}

bool StagedFile::write(const std::string &content, std::string *error) {
    namespace fs = std::filesystem;
    const fs::path target(path_);
    staged_ = (target.parent_path() / ("." + target.filename().string() + ".part" +
                                       std::to_string(static_cast<long>(getpid()))))
                  .string();
    for (slot_ = 0; slot_ < kFileSlots && gFileUsed[slot_]; ++slot_) {}
    installRemoval();
    mark(staged_);
    std::ofstream o(staged_, std::ios::binary | std::ios::trunc);
    if (o) o.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (o) o.flush();
    if (!o) {
        *error = path_ + ": cannot write: " + std::strerror(errno);
        o.close();
        abandon();
        return false;
    }
    return true;
}

bool StagedFile::place(std::string *error) {
    holdSignals(true);
    const bool ok = std::rename(staged_.c_str(), path_.c_str()) == 0;
    if (ok) placed_ = true;
    holdSignals(false);
    if (!ok) {
        *error = path_ + ": cannot rename into place: " + std::strerror(errno);
        return false;
    }
    mark(path_);
    return true;
}

void StagedFile::keep() {
    if (slot_ < kFileSlots) gFileUsed[slot_] = 0;
    slot_ = kFileSlots;
    staged_.clear();
    placed_ = false;
}

void StagedFile::abandon() {
    if (staged_.empty()) return;
    holdSignals(true);
    std::remove((placed_ ? path_ : staged_).c_str());
    if (slot_ < kFileSlots) gFileUsed[slot_] = 0;
    holdSignals(false);
    slot_ = kFileSlots;
    staged_.clear();
    placed_ = false;
}

OutputSet::OutputSet(std::string dir) : dir_(std::move(dir)), slot_(kStagingSlots) {}

OutputSet::~OutputSet() { abandon(); }

bool OutputSet::open(std::string *error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target = fs::absolute(dir_, ec);
    const bool into = fs::is_directory(target, ec);
    if (!into && fs::exists(target, ec)) {
        *error = dir_ + ": cannot make the directory: a file of that name exists";
        return false;
    }
    const fs::path parent = into ? target : target.parent_path();
    // The outermost of the parents that do not exist yet: made here, removed with the set
    // when they are left empty.
    fs::path top;
    for (fs::path p = parent; !into && !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        top = p;
        if (p == p.parent_path()) break;
    }
    if (!into && !parent.empty()) fs::create_directories(parent, ec);
    std::string tmpl =
        (parent /
         ((into ? std::string(".qvdrive") : "." + target.filename().string()) + ".part-XXXXXX"))
            .string();
    // The handler is in place, and SIGINT and SIGTERM held, from before the folder exists until
    // its slot names it: a signal in between (mpirun ends the other processes of a run with
    // SIGTERM) would otherwise leave the folder behind.
    installRemoval();
    holdSignals(true);
    if (tmpl.size() >= sizeof gStaging[0] || !mkdtemp(tmpl.data())) {
        const int err = errno;
        holdSignals(false);
        *error = dir_ + ": cannot make the directory: " + std::strerror(err);
        if (tmpl.size() < kPathBytes) removeMadeParents(tmpl.c_str(), top.c_str());
        return false;
    }
    // A new folder takes the mode mkdir would give it, not mkdtemp's 0700.
    if (!into) chmod(tmpl.c_str(), folderMode());
    staging_ = tmpl;
    madeTop_ = top.string();
    for (slot_ = 0; slot_ < kStagingSlots && gStagingUsed[slot_]; ++slot_) {}
    if (slot_ < kStagingSlots && madeTop_.size() < kPathBytes) {
        std::memcpy(gStaging[slot_], staging_.c_str(), staging_.size() + 1);
        std::memcpy(gMadeTop[slot_], madeTop_.c_str(), madeTop_.size() + 1);
        gStagingUsed[slot_] = 1;
    }
    holdSignals(false);
    return true;
}

std::string OutputSet::named(std::string message) const {
    const size_t at = staging_.empty() ? std::string::npos : message.find(staging_);
    if (at != std::string::npos) message.replace(at, staging_.size(), dir_);
    return message;
}

void OutputSet::wrote() const {
    static int64_t files = 0;
    if (gTermAfterFiles > 0 && ++files == gTermAfterFiles) raise(gTestSignal);
}

bool OutputSet::commit(const std::string &last, std::string *error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    holdSignals(true);
    bool ok = true;
    // The folder may have come into being since (the other set's, inside or around it).
    if (!fs::is_directory(dir_, ec)) {
        fs::rename(staging_, dir_, ec);
        ok = !ec;
    } else {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(staging_, ec))
            if (e.path().filename() != last) names.push_back(e.path().filename().string());
        if (!last.empty() && fs::exists(path(last))) {
            fs::remove(dir_ + "/" + last, ec);
            names.push_back(last);
        }
        // The files of the earlier set that this one does not write again go, so that the
        // folder holds this set alone beside the files that are not the driver's.
        for (const std::string &f : earlier_)
            if (std::find(names.begin(), names.end(), f) == names.end())
                fs::remove(dir_ + "/" + f, ec);
        ec.clear();
        for (const std::string &n : names) {
            fs::rename(path(n), dir_ + "/" + n, ec);
            if (ec) {
                ok = false;
                break;
            }
        }
        if (ok) fs::remove(staging_, ec);
    }
    if (ok) release();
    holdSignals(false);
    if (!ok) *error = dir_ + ": cannot move the output into place: " + ec.message();
    return ok;
}

void OutputSet::abandon() {
    if (staging_.empty()) return;
    holdSignals(true);
    removeFlatDir(staging_.c_str());
    removeMadeParents(staging_.c_str(), madeTop_.c_str());
    release();
    holdSignals(false);
}

bool writeFileGuarded(const std::string &path, const std::string &content, std::string *error) {
    const std::string part = partPath(path);
    const bool guarded = part.size() < kPathBytes;
    if (guarded) {
        holdSignals(true);
        std::memcpy(gTemporary, part.c_str(), part.size() + 1);
        gTemporaryUsed = 1;
        installRemoval();
        holdSignals(false);
    }
    const bool ok = writeFileAtomic(path, content, error, [] {
        if (gTermInGuardedFile) raise(gTestSignal);
    });
    if (guarded) gTemporaryUsed = 0;
    return ok;
}

void OutputSet::release() {
    if (slot_ < kStagingSlots) gStagingUsed[slot_] = 0;
    staging_.clear();
}

// The CSV file of each table under DIR: its name, and _2, _3, ... for a name delivered again
// (one spline table per term).
std::vector<std::string> tableFiles(const std::string &dir, const std::vector<Table> &tables) {
    std::map<std::string, int> used;
    std::vector<std::string> files;
    for (const Table &t : tables) {
        const int k = ++used[t.name];
        files.push_back((dir.empty() ? "" : dir + "/") + safeName(t.name) +
                        (k > 1 ? "_" + std::to_string(k) : "") + ".csv");
    }
    return files;
}

namespace {

// The table files an earlier run's tables.json in DIR names (none when there is none).
std::vector<std::string> earlierTableFiles(const std::string &dir) {
    std::ifstream in(dir + "/tables.json", std::ios::binary);
    if (!in) return {};
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains("tables") || !doc["tables"].is_array()) return {};
    std::vector<Table> named;
    for (const auto &t : doc["tables"])
        if (t.is_object() && t.contains("name") && t["name"].is_string())
            named.emplace_back().name = t["name"].get<std::string>();
    return tableFiles("", named);
}

} // namespace

// The tables as a set made by `set` (moved into place by the caller): one CSV file each, and
// tables.json with the run's status ("fitted" only when the whole run succeeded) last.
int writeTables(OutputSet &set, const std::vector<Table> &tables, bool fitted) {
    std::string err;
    if (!set.open(&err)) return inputError(err);
    set.replacing(earlierTableFiles(set.dir()));
    const std::vector<std::string> files = tableFiles("", tables);
    for (size_t i = 0; i < tables.size(); ++i) {
        if (!writeFileAtomic(set.path(files[i]), tableCsv(tables[i]), &err)) {
            err = set.named(err);
            set.abandon();
            return inputError(err);
        }
        set.wrote();
    }
    // The run's status beside the tables, so that a failed run's file cannot pass as complete.
    if (!writeFileAtomic(set.path("tables.json"), tablesJson(tables, fitted ? "fitted" : "failed"),
                         &err)) {
        err = set.named(err);
        set.abandon();
        return inputError(err);
    }
    set.wrote();
    return 0;
}

// The plots of the spline components as a set in DIR (made by `set`, moved into place by the
// caller once the rest of the run has succeeded).
int writePlots(OutputSet &set, const std::vector<Table> &tables, const CsvData &data,
               const ModelPlan &plan, size_t fitRows, int *count) {
    const Table *comp = nullptr;
    for (const Table &t : tables)
        if (t.name == "CompPlotData") comp = &t;
    if (plan.splines.empty()) {
        std::fprintf(stderr, "qvdrive: note: the model has no spline terms to plot\n");
        return 0;
    }
    if (!comp) {
        std::fprintf(stderr, "qvdrive: the engine delivered no CompPlotData: nothing plotted\n");
        return kExitFit;
    }
    std::string err;
    if (!set.open(&err)) return inputError(err);
    Components parts = componentsFromTable(*comp);
    auto column = [&](const std::string &name) -> std::vector<double> {
        const QVRefColumn *c = data.table.find(name);
        if (!c || c->isText) return {};
        return std::vector<double>(c->numbers.begin(),
                                   c->numbers.begin() +
                                       static_cast<long>(std::min(fitRows, c->numbers.size())));
    };
    auto covName = [&](int term, size_t j) -> std::string {
        const size_t i = static_cast<size_t>(term - 1);
        if (i < plan.splines.size() && j < plan.splines[i].covariates.size())
            return plan.splines[i].covariates[j].name;
        return "x" + std::to_string(j + 1);
    };
    int written = 0;
    for (ComponentCurve &c : parts.curves) {
        c.covariate = covName(c.term, 0);
        c.rug = column(c.covariate);
        const std::string stem =
            set.path("s" + std::to_string(c.term) + "_" + safeName(c.covariate));
        std::string csv = c.covariate + ",component,lower,upper\n";
        for (size_t i = 0; i < c.x.size(); ++i)
            csv += csvNumber(c.x[i]) + "," + csvNumber(c.fit[i]) + "," + csvNumber(c.lower[i]) +
                   "," + csvNumber(c.upper[i]) + "\n";
        if (!writeFileAtomic(stem + ".csv", csv, &err) || !plotCurve(c, stem, &err))
            return inputError(set.named(err));
        set.wrote();
        ++written;
    }
    for (ComponentSurface &s : parts.surfaces) {
        s.covariate1 = covName(s.term, 0);
        s.covariate2 = covName(s.term, 1);
        s.px = column(s.covariate1);
        s.py = column(s.covariate2);
        const std::string stem = set.path("s" + std::to_string(s.term) + "_" +
                                          safeName(s.covariate1) + "_" + safeName(s.covariate2));
        std::string csv = s.covariate1 + "," + s.covariate2 + ",component\n";
        for (size_t i = 0; i < s.x1.size(); ++i)
            csv += csvNumber(s.x1[i]) + "," + csvNumber(s.x2[i]) + "," + csvNumber(s.fit[i]) + "\n";
        if (!writeFileAtomic(stem + ".csv", csv, &err) || !plotSurface(s, stem, &err))
            return inputError(set.named(err));
        set.wrote();
        ++written;
    }
    *count = written;
    return 0;
}

} // namespace qvdrive
