// A small, fully scriptable stand-in for the host used by the random-number tests: a typed
// settings store with injected failures, a default journal that records lines and
// messages (with their arguments decoded by a signature per message number), a
// transcoder, a locale, system queries with a scripted clock and processor record, and a
// current thread with a thread number.
#ifndef RNG_FAKE_HOST_H
#define RNG_FAKE_HOST_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qvhost.h"

namespace rngtest {

struct Record {
    bool message;     // a catalogue message (else a journal line)
    int64_t level;    // severity of a message, level of a line
    uint32_t code;    // message number (0 for a line)
    std::string text; // a line's formatted text, or a message's decoded arguments "a|b|c"
};

struct Setting {
    int32_t type; // QV_NV_DOUBLE, QV_NV_INT64 or QV_NV_TEXT
    std::vector<uint8_t> bytes;
};

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost &) = delete;
    FakeHost &operator=(const FakeHost &) = delete;

    QVHost *host() { return &host_; }

    // Settings.
    void setText(const std::u16string &name, const std::u16string &value);
    void setLong(const std::u16string &name, int64_t value);
    void setDouble(const std::u16string &name, double value);
    void erase(const std::u16string &name) { store_.erase(name); }
    bool has(const std::u16string &name) const { return store_.count(name) != 0; }
    const Setting *get(const std::u16string &name) const;
    std::u16string textOf(const std::u16string &name) const;
    int64_t longOf(const std::u16string &name) const;
    std::map<std::u16string, QVStatus> failGet; // reads of a name answer this status
    std::map<std::u16string, QVStatus> failSet; // writes of a name answer this status
    bool refuseLongWrites = false;              // long writes answer 0x803FC264
    int getCalls = 0;

    // Journal.
    std::vector<Record> records;
    std::vector<Record> messages() const;
    std::vector<Record> lines() const;
    void clear() { records.clear(); }
    bool noJournal = false;   // the host has no default journal
    QVStatus issueStatus = 0; // status answered by message issue
    QVStatus printStatus = 0; // status answered by journal print

    // Transcoder and locale.
    bool noTranscoder = false;
    QVStatus transcodeStatus = 0;
    bool withLocale = false;
    int localeCalls = 0;

    // System queries.
    std::function<double()> clock; // seconds; default: a counter that advances per read
    int64_t clockReads = 0;
    bool cpuRecord = true; // the processor query yields a record
    uint32_t cpuInvalid = 0;
    bool cpuRdrand = false;
    uint64_t entropy = 0x1234;
    uint64_t threadNumber = 3;

    void install(); // makes this the module's host (qvextent)
    void refreshPointers();

    static FakeHost *current;

private:
    QVHost host_{};
    QVJournal journal_{};
    QVTranscoder transcoder_{};
    QVLocale locale_{};
    QVThread thread_{};
    QVProcessorRecord processor_{};
    std::map<std::u16string, Setting> store_;
    double clockValue_ = 1000.0;

    friend struct FakeOps;
};

// UTF-8 view of UTF-16 text (ASCII only; others as '?').
std::string narrow(const std::u16string &s);

} // namespace rngtest

#endif
