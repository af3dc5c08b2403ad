// The reference host's own API: what tests and the host driver use to make a host, configure
// it, inject failures, read its counters and interrupt its threads. The engine never sees this
// header; it reaches the host only through the QVHost table.
//
// What the host's slots do, in short (the files named hold the details):
// - Events (event.cpp): one-slot mailboxes. Post stores the value (replacing one held) and
//   wakes waiters; take consumes it without blocking (true when a value was there); reset
//   empties. qvThreadWait blocks until one (any) or every (all) event holds a value, without
//   consuming; index gets the first full event (0 for all); timeout in ms, -1 none, 0 polls;
//   QV_WAIT_TIMEOUT when the time ran out. Any QVThread (also the fallback object) can wait.
// - Threads (thread.cpp): qvThreadCreate runs the routine on a new OS thread once its start
//   event has been posted after creation (a post that the poster takes back at once counts),
//   then posts the routine's status to the end event. qvThreadFinish joins (a thread whose
//   start was never posted leaves without running and posts QV_HOST_THREAD_CANCELLED);
//   qvThreadDestroy joins too. qvThreadCurrent gives every OS thread one object per host
//   (QVThread.threadNumber tells them apart). qvThreadJump throws QVJumpException.
// - Pools (pool.cpp): blocks are 16-byte aligned and tracked; QV_ALLOC_ZERO zero-fills; plain
//   and freed blocks are poisoned when the host poisons; destroy frees every block.
//   Allocation is a poll point (before it allocates).
// - Settings (settings.cpp): ASCII-case-insensitive names; a text read into too small a
//   buffer writes the whole units that fit, sets *bytes to the bytes written and returns
//   QV_STATUS_ACCEPTED; numbers read as text give their decimal form; other type mismatches
//   give QV_ERR_BAD_ATTRIBUTE; an unset name reads as success with 0 bytes; setting an empty text
//   clears.
// - Transcoder (textsvc.cpp): UTF-8, with bytes that are not well-formed UTF-8 read as Latin-1.
// - Locale (textsvc.cpp): one-unit upper case over ASCII, Latin-1, Latin Extended-A, Greek,
//   Cyrillic and fullwidth Latin.
// - System query (sysquery.cpp): codes 8, 16 (both selectors) and 33.
#ifndef QVREFHOST_H
#define QVREFHOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "qvhost.h"

// Host statuses of the reference host beyond those of qvhost.h.
#define QV_HOST_ERR_NOT_SET 0x803FC011u // a name/value setting that is not set
#define QV_HOST_THREAD_CANCELLED                                                                   \
    0x803FC012u                            // end-event value of a thread finished before its start
#define QV_HOST_THREAD_ABORTED 0x803FC013u // end-event value when the start routine threw

// Kinds of resource-making calls (the same numbering as the host's internal accounting).
enum class QVHostResource : int32_t {
    Pool,
    Block,
    Event,
    Thread,
    Journal,
    Extension,
    Notifier,
    Logger,
    Table,
    Store,      // row stores, row sources and host-made data stores
    Collection, // keyed collections and their locks
    Count
};

// A preset name/value setting. type is QV_NV_DOUBLE, QV_NV_INT64 or QV_NV_TEXT.
struct QVHostSetting {
    std::u16string name;
    int32_t type = QV_NV_INT64;
    double d = 0.0;
    int64_t i = 0;
    std::u16string text;
};

struct QVHostConfig {
    // qvThreadCurrent returns null on every thread (the host has no current-thread notion).
    bool noCurrentThread = false;
    // The fallback wait object (QVHost word 180) is null.
    bool noFallbackWait = false;
    // No default journal (word 26 null) even when journals can be made.
    bool noDefaultJournal = false;
    // No locale object (word 36 null).
    bool noLocale = false;
    // Sibling extensions that qvExtensionLoad refuses on this host (names as loaded, e.g. "qvkeyed").
    std::vector<std::string> missingExtensions;
    // Settings present from the start.
    std::vector<QVHostSetting> settings;
    // "host.cpucount": -1 the machine's hardware threads, 0 leave it unset, > 0 that value.
    int64_t cpuCount = -1;
    // Poisoning of plain (not zero-filled) blocks and of freed blocks: -1 as built (on when
    // NDEBUG is not defined), 0 off, 1 on.
    int32_t poison = -1;
};

// ---- life ----

// Makes a host with every slot filled (config null: defaults). Never null except on memory
// exhaustion.
QVHost *qvHostCreate(const QVHostConfig *config = nullptr);
// Destroys the host's own objects (default journal, log service, fallback wait and adopted
// thread objects) and the host. Returns the number of objects that the host's users made and
// left alive (0 when everything was released).
int64_t qvHostDestroy(QVHost *host);

// ---- accounting and failure injection ----

// Objects of one kind (or of all kinds) made through the host and not yet destroyed, not
// counting the host's own default journal and log service.
int64_t qvHostLive(QVHost *host, QVHostResource kind);
int64_t qvHostLiveTotal(QVHost *host);
// Resource-making calls made so far (failed ones included), by kind and in total.
int64_t qvHostCalls(QVHost *host, QVHostResource kind);
int64_t qvHostCallsTotal(QVHost *host);
// Injected failures that fired so far.
int64_t qvHostFailures(QVHost *host);
// The n-th resource-making call of `kind` from now fails (n = 1: the next one); 0 disarms.
// The failure fires once.
void qvHostFailAt(QVHost *host, QVHostResource kind, int64_t n);
// The n-th resource-making call of any kind from now fails; 0 disarms. Fires once.
void qvHostFailAtAny(QVHost *host, int64_t n);
// The n-th qvEventPost from now (on any event of the host) fails with 0x803FC002 and posts
// nothing; 0 disarms. Fires once. The host's own posts (a thread's end event) do not count.
void qvHostFailPostAt(QVHost *host, int64_t n);
// The n-th qvEventPost from now on this one event fails as above; 0 disarms. Fires once.
void qvHostFailPostOn(QVEvent *event, int64_t n);
// ---- accounting scopes ----

// A scope groups threads whose resource-making calls are also counted apart and can be made
// to fail apart: the processes of an in-process cluster each run in their own scope, so that
// "the n-th call of this process" means the same as it would on a host of its own. A thread
// joins a scope with qvHostScopeEnter; threads it then makes with qvThreadCreate start in the
// same scope. Host-wide counts and injections still see every call.
struct QVHostScope;
QVHostScope *qvHostScopeCreate(QVHost *host);
// Threads must have left the scope (or ended) before it is destroyed.
void qvHostScopeDestroy(QVHostScope *scope);
// The calling thread joins `scope` (null: no scope); returns the scope it was in.
QVHostScope *qvHostScopeEnter(QVHostScope *scope);
// Resource-making calls made in the scope so far (failed ones included).
int64_t qvHostScopeCalls(QVHostScope *scope);
// The n-th resource-making call made in the scope from now fails; 0 disarms. Fires once.
void qvHostScopeFailAt(QVHostScope *scope, int64_t n);
// Injected failures of the scope that fired so far.
int64_t qvHostScopeFailures(QVHostScope *scope);

// qvPoolFree calls with a block that is not live in that pool (ignored, but counted).
int64_t qvHostBadFrees(QVHost *host);
// Whether this host poisons plain and freed blocks.
bool qvHostPoisons(QVHost *host);
// Byte values of poisoned memory: plain fresh blocks, freed blocks.
inline constexpr uint8_t kQVHostPoisonFresh = 0xCD;
inline constexpr uint8_t kQVHostPoisonFreed = 0xDD;

// ---- interrupts ----

// Marks a thread interrupted with `code`: at that thread's next poll point (a pool allocation,
// qvThreadPoll, later the row-block reads and record fills) the host calls the callback most
// recently registered with it, on that thread, as callback(thread, argument, code). A mark on a
// thread without a registration stays until one is registered and a poll point is reached.
void qvHostInterrupt(QVThread *thread, int64_t code);
// Whether a mark is still pending on the thread.
bool qvHostInterruptPending(QVThread *thread);
// Interrupt callbacks registered with the thread and not unregistered.
int64_t qvHostRegistrations(QVThread *thread);

// ---- notifier ----

int64_t qvHostNotifierArms(QVNotifier *notifier);
int64_t qvHostNotifierSignals(QVNotifier *notifier);
// Over all notifiers the host made, also destroyed ones.
int64_t qvHostNotifierArmsTotal(QVHost *host);
int64_t qvHostNotifierSignalsTotal(QVHost *host);

// ---- sibling extensions ----

// A loader makes one extension object. It must count the object through the host's resource
// accounting (kind Extension) and release that in the extension's unload.
typedef QVExtension *(*QVHostExtensionLoader)(QVHost *host, QVJournal *target);
// Registers (or replaces; null removes) a loader for every host, by name (ASCII, matched
// without regard to case). Built in: "qvclock", "qvreport",
// "qvreader" (qvrefreader.h), "qvkeyed" (qvrefkeyed.h).
void qvHostRegisterExtension(const char *name, QVHostExtensionLoader loader);
// The same for one host only; it takes precedence over the process-wide registry.
void qvHostSetExtension(QVHost *host, const char *name, QVHostExtensionLoader loader);

// ---- the clock sibling ----

// A test clock for "qvclock" on this host: each reading returns (seconds, microseconds) and
// then advances by stepMicroseconds. qvHostClearFakeClock returns to the real time of day.
void qvHostSetFakeClock(QVHost *host, uint64_t seconds, uint64_t microseconds,
                        uint64_t stepMicroseconds = 0);
void qvHostClearFakeClock(QVHost *host);

// ---- settings (convenience over slots 13 to 15; names ASCII) ----

QVStatus qvHostSetInt(QVHost *host, const char *name, int64_t value);
QVStatus qvHostSetDouble(QVHost *host, const char *name, double value);
QVStatus qvHostSetText(QVHost *host, const char *name, const std::u16string &value);
void qvHostClearSetting(QVHost *host, const char *name);

// ---- the processor record of system query 16 (process-wide, for tests) ----

enum class QVHostProcessorMode : int32_t {
    Real,     // features from the processor this runs on
    NoRdrand, // a valid record without RDRAND
    Rdrand,   // a valid record with RDRAND
    Invalid,  // a record whose first word is non-zero
    None      // the query leaves a null record pointer
};
void qvHostSetProcessorMode(QVHostProcessorMode mode);

// ---- the host context record ----

// The record that QVADDOptions.hostContext points to: its word 3 points to a record whose
// word 5 is this host. Owned by the host.
void *qvHostContext(QVHost *host);

#endif
