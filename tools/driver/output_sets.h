// The output sets of a fit (the tables of --out, the plots of --plots), each whole or absent:
// written into a staging folder, moved into place at the end, removed on a signal or a failure.
#ifndef QVDRIVE_OUTPUT_SETS_H
#define QVDRIVE_OUTPUT_SETS_H

#include <cstdint>
#include <string>
#include <vector>

#include "csv_io.h"
#include "model_build.h"
#include "table_out.h"

namespace qvdrive {

// Tests: SIGTERM after this many files of the output sets (0: never).
extern int64_t gTermAfterFiles;
// Tests: each process of a run in parts writes to this path with ".<rank>" the bytes that the
// reading of its part of DATA read, as the kernel counted them.
extern std::string gReadCountPath;
// Tests: the process of this rank ends itself by SIGKILL once its part of the outputs of a run
// in parts is staged (-1: none).
extern int64_t gKillWhenStaged;

// Removes the staging folders and staged files of this process with async-signal-safe calls
// only (on SIGINT and SIGTERM, and before the MPI layer ends a failed run).
void removeStagedOutputs();

// One file of an output set made across processes (a data node's scores), whole or absent:
// written under a hidden name beside its own, moved to its name by place(), and removed (staged
// or placed) by abandon(), by the destructor unless keep() came first, and on SIGINT or
// SIGTERM.
class StagedFile {
public:
    explicit StagedFile(std::string path);
    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;
    bool write(const std::string &content, std::string *error);
    bool place(std::string *error);
    void keep();
    void abandon();

private:
    void mark(const std::string &path);
    std::string path_, staged_;
    bool placed_ = false;
    int slot_;
};
// Tests: SIGTERM once the temporary file of writeFileGuarded is whole, before its rename.
extern bool gTermInGuardedFile;
// Tests: the signal the two hooks above raise (SIGTERM or SIGINT).
extern int gTestSignal;

// One output set (the tables of --out, the plots of --plots), whole or absent. Its files are
// written into a staging folder that is then moved into place: for a folder that does not
// exist yet, a staging folder beside it renamed to it in one step; for a folder that exists
// when the set is moved (the user's, never removed, or the other set's), its files moved in
// one by one with SIGINT and SIGTERM held back, the set's index file last (an earlier set's
// index is removed first, so that no index stands beside a mixed set). A signal or a failed
// write removes the staging folder.
class OutputSet {
public:
    explicit OutputSet(std::string dir);
    ~OutputSet();
    bool open(std::string *error);
    std::string path(const std::string &name) const { return staging_ + "/" + name; }
    // A message about a file of the set, naming it where it is going.
    std::string named(std::string message) const;
    // One more file of the set written (the tests' signal comes here).
    void wrote() const;
    // The files of an earlier set in the folder, removed when this one moves in (those it
    // does not write again).
    void replacing(std::vector<std::string> files) { earlier_ = std::move(files); }
    const std::string &dir() const { return dir_; }
    // Moves the set into place; `last` (when not empty) is moved last.
    bool commit(const std::string &last, std::string *error);
    void abandon();

private:
    void release();
    std::string dir_, staging_, madeTop_;
    std::vector<std::string> earlier_;
    int slot_;
};

// writeFileAtomic with its temporary file removed by SIGINT or SIGTERM.
bool writeFileGuarded(const std::string &path, const std::string &content, std::string *error);

// The CSV file of each table under DIR: its name, and _2, _3, ... for a name delivered again
// (one spline table per term).
std::vector<std::string> tableFiles(const std::string &dir, const std::vector<Table> &tables);

// The tables as a set made by `set` (moved into place by the caller): one CSV file each, and
// tables.json with the run's status ("fitted" only when the whole run succeeded) last.
int writeTables(OutputSet &set, const std::vector<Table> &tables, bool fitted);

// The plots of the spline components as a set in DIR (made by `set`, moved into place by the
// caller once the rest of the run has succeeded).
int writePlots(OutputSet &set, const std::vector<Table> &tables, const CsvData &data,
               const ModelPlan &plan, size_t fitRows, int *count);

} // namespace qvdrive

#endif
