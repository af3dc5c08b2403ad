// The "qvteam" sibling extension: thread teams on real threads.
//
// A team owns a fixed set of threads and a queue of items. Submitting queues an item; a team
// thread takes it and runs the team's work routine on it once. Completion is counted: an
// attached host event is posted once every item submitted before the attach has finished,
// and ending a round waits for every submitted item.
//
// Rounds are short (a sweep step on a few hundred rows takes microseconds), so a team thread
// that ran out of items spins for a bounded, adaptive time before it sleeps on the team's
// work word. The thread that attaches
// an event or ends a round does not sit idle: it runs the items no team thread has taken yet
// itself, then spins briefly for the ones still running before it leaves the post to the
// thread that finishes the last of them, or sleeps on the team's done word. Every item still
// runs exactly once. A round makes nothing: its words, counts and waiter slots are reused.
//
// The calling thread takes part in every round, so a team has at most one thread fewer than
// the processors it may run on, unless its descriptor asks for the exact count.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "futex.h"
#include "host_internal.h"
#include "qvrefhost.h"
#include "qvteam.h"

namespace {

using qvhost::AdaptiveSpin;
using qvhost::futexWait;
using qvhost::futexWake;
using qvhost::spinFor;

std::atomic<int64_t> g_liveTeams{0};
std::atomic<int64_t> g_liveThreads{0};

constexpr uint64_t kMaxThreads = 256;
// A team thread spins up to this long for the next item before it sleeps: between two
// pivots of a sweep the calling thread does O(n) work only. The budget adapts (see
// AdaptiveSpin) but stays at 20 us at least: the thread that ends a round runs the items no
// team thread has taken, so a team thread that is not running costs the round little.
constexpr int32_t kWorkerSpinMost = 50;
constexpr int32_t kWorkerSpinLeast = 20;
// The thread that attaches an event or ends a round spins up to this long for the items
// still running on team threads.
constexpr int32_t kAttachSpinMost = 10;
constexpr int32_t kAttachSpinLeast = 2;

thread_local AdaptiveSpin t_attachSpin{kAttachSpinMost, kAttachSpinLeast, kAttachSpinMost};

// Spins with the thread's adaptive budget and records how the spin ended.
template <class Ready> bool adaptiveSpin(AdaptiveSpin &spin, Ready &&ready) {
    const bool satisfied = spinFor(spin.budget(), ready);
    spin.spun(satisfied);
    return satisfied;
}

struct Waiter {
    QVEvent *event;
    uint64_t target; // posted once `finished` reaches this
};

struct Team;

// What the engine holds: the table of operations, followed by the team it belongs to.
struct TeamHandle {
    QVTeam table;
    Team *team;
};

// Items go through a bounded ring without locks on the taking side: the submitter writes
// slot tail and then publishes tail; a taker reads the slot at head and claims it by moving
// head on with a compare-and-swap. The submitter never writes a slot the takers may still
// claim (tail - head stays below the capacity), so a claimed slot holds the item it read.
constexpr uint64_t kRingCapacity = 1024;
// Attached events not yet posted: a round attaches one, so a few slots are plenty; beyond
// them the attach waits for its items itself.
constexpr int kWaiterSlots = 8;

constexpr unsigned kFinishingBits = 20;
constexpr uint64_t kOneFinished = uint64_t(1) << kFinishingBits;
constexpr uint64_t kFinishingMask = kOneFinished - 1;

// A word that threads sleep on, with the count of sleepers: whoever changes what they wait
// for bumps the word after the change and wakes them when the count is not 0. A sleeper
// counts itself, reads the word, checks its condition and only then sleeps on the value it
// read (all sequentially consistent), so no wake-up is lost.
struct alignas(64) SleepWord {
    std::atomic<uint32_t> seq{0};
    std::atomic<int32_t> sleepers{0};

    void wake(int count) {
        seq.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) > 0) futexWake(&seq, count);
    }
    template <class Ready> void sleepUnless(Ready &&ready) {
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t seen = seq.load(std::memory_order_seq_cst);
        if (!ready()) futexWait(&seq, seen, nullptr);
        sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
};

struct Team {
    TeamHandle handle;
    QVTeamWork work = nullptr;
    void *argument = nullptr;

    alignas(64) std::atomic<uint64_t> head{0}; // next item to take
    alignas(64) std::atomic<uint64_t> tail{0}; // items submitted (also the submitted count)
    // Items finished (the high bits) and threads between counting an item and making the
    // posts it led to (the low bits): one word, so that a finisher counts itself in both at
    // once and a round's end is read in one load.
    alignas(64) std::atomic<uint64_t> progress{0};
    std::atomic<bool> stopFlag{false};
    alignas(64) std::mutex submitMutex; // submitters among themselves, and against stop

    // Attached events not yet posted. Whoever takes a waiter out of the slots posts it.
    std::mutex waitMutex;
    Waiter waiters[kWaiterSlots];
    int32_t waiterUsed = 0; // guarded by waitMutex
    std::atomic<int32_t> waiterCount{0};

    SleepWord workWord; // team threads sleep here for items or the stop
    SleepWord doneWord; // ending a round sleeps here for the last item

    std::vector<std::thread> threads;
    std::atomic<void *> ring[kRingCapacity];
};

struct TeamExtension {
    QVTeamExtension table; // first
    QVHost *host = nullptr;
};

Team *asTeam(QVTeam *t) { return reinterpret_cast<TeamHandle *>(t)->team; }

void postEvent(QVEvent *event) { event->qvEventPost(event, 0); }

bool anyQueued(Team *team) {
    return team->head.load(std::memory_order_seq_cst) != team->tail.load(std::memory_order_seq_cst);
}

// Claims one queued item; false when none is left.
bool takeItem(Team *team, void **item) {
    uint64_t h = team->head.load(std::memory_order_acquire);
    for (;;) {
        if (h == team->tail.load(std::memory_order_acquire)) return false;
        void *candidate = team->ring[h % kRingCapacity].load(std::memory_order_relaxed);
        if (team->head.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            *item = candidate;
            return true;
        }
    }
}

uint64_t finishedCount(Team *team) {
    return team->progress.load(std::memory_order_seq_cst) >> kFinishingBits;
}

// Every submitted item has finished, and every post it led to has been made.
bool roundComplete(Team *team) {
    const uint64_t p = team->progress.load(std::memory_order_seq_cst);
    return (p & kFinishingMask) == 0 &&
           (p >> kFinishingBits) == team->tail.load(std::memory_order_seq_cst);
}

// Posts (and removes) every waiter whose items have all finished.
void postDueWaiters(Team *team) {
    QVEvent *due[kWaiterSlots];
    int dueCount = 0;
    {
        std::lock_guard<std::mutex> lk(team->waitMutex);
        const uint64_t f = finishedCount(team);
        for (int32_t i = 0; i < team->waiterUsed;) {
            if (team->waiters[i].target <= f) {
                due[dueCount++] = team->waiters[i].event;
                team->waiters[i] = team->waiters[--team->waiterUsed];
                team->waiterCount.fetch_sub(1, std::memory_order_seq_cst);
            } else {
                ++i;
            }
        }
    }
    for (int i = 0; i < dueCount; ++i) postEvent(due[i]);
}

void finishOne(Team *team) {
    team->progress.fetch_add(kOneFinished + 1, std::memory_order_seq_cst);
    if (team->waiterCount.load(std::memory_order_seq_cst) > 0) postDueWaiters(team);
    team->progress.fetch_sub(1, std::memory_order_seq_cst);
    if (team->doneWord.sleepers.load(std::memory_order_seq_cst) > 0 && roundComplete(team))
        team->doneWord.wake(INT_MAX);
}

void runItem(Team *team, void *item) {
    team->work(team->argument, item);
    finishOne(team);
}

void threadMain(Team *team) {
    AdaptiveSpin spin{kWorkerSpinMost, kWorkerSpinLeast, kWorkerSpinMost};
    for (;;) {
        void *item = nullptr;
        if (takeItem(team, &item)) {
            runItem(team, item);
            continue;
        }
        // Spin for a while: the next round usually comes within microseconds. A lost race
        // for an item goes back to spinning; only a whole idle spin period leads to sleep.
        if (adaptiveSpin(spin,
                         [team] {
                             return anyQueued(team) ||
                                    team->stopFlag.load(std::memory_order_acquire);
                         }) &&
            !team->stopFlag.load(std::memory_order_acquire))
            continue;
        if (team->stopFlag.load(std::memory_order_acquire) && !anyQueued(team)) return;
        team->workWord.sleepUnless(
            [team] { return anyQueued(team) || team->stopFlag.load(std::memory_order_seq_cst); });
    }
}

// Runs, on the calling thread, every item that no team thread has taken yet.
void runQueuedHere(Team *team) {
    void *item = nullptr;
    while (takeItem(team, &item)) runItem(team, item);
}

QVStatus teamSubmit(QVTeam *t, void *item, int64_t, int64_t, int64_t) {
    if (t == nullptr || item == nullptr) return QV_TEAM_ERR_ARGUMENT;
    Team *team = asTeam(t);
    {
        std::lock_guard<std::mutex> lk(team->submitMutex);
        if (team->stopFlag.load(std::memory_order_acquire)) return QV_TEAM_ERR_STOPPED;
        const uint64_t tl = team->tail.load(std::memory_order_relaxed);
        // A full ring (far more items than any round queues) is drained here.
        while (tl - team->head.load(std::memory_order_acquire) >= kRingCapacity) {
            void *other = nullptr;
            if (takeItem(team, &other)) runItem(team, other);
        }
        team->ring[tl % kRingCapacity].store(item, std::memory_order_relaxed);
        team->tail.store(tl + 1, std::memory_order_seq_cst);
    }
    team->workWord.wake(1);
    return QV_OK;
}

QVStatus teamAttachEvent(QVTeam *t, QVEvent *event) {
    if (t == nullptr || event == nullptr) return QV_TEAM_ERR_ARGUMENT;
    Team *team = asTeam(t);
    uint64_t target;
    {
        std::lock_guard<std::mutex> lk(team->submitMutex);
        if (team->stopFlag.load(std::memory_order_acquire)) return QV_TEAM_ERR_STOPPED;
        target = team->tail.load(std::memory_order_relaxed);
    }
    runQueuedHere(team);
    // The items still running usually finish within microseconds: spin briefly, then leave
    // the post to the thread that finishes the last of them.
    auto finishedAll = [team, target] { return finishedCount(team) >= target; };
    if (adaptiveSpin(t_attachSpin, finishedAll)) {
        postEvent(event);
        return QV_OK;
    }
    bool listed = false;
    {
        std::lock_guard<std::mutex> lk(team->waitMutex);
        if (team->waiterUsed < kWaiterSlots) {
            team->waiters[team->waiterUsed++] = Waiter{event, target};
            team->waiterCount.fetch_add(1, std::memory_order_seq_cst);
            listed = true;
        }
    }
    if (!listed) {
        // Every slot is taken (attaches without waits in between): wait here instead.
        while (!finishedAll()) {
            runQueuedHere(team);
            sched_yield();
        }
        postEvent(event);
        return QV_OK;
    }
    // The last item may have finished before the waiter was listed.
    if (finishedAll()) postDueWaiters(team);
    return QV_OK;
}

QVStatus teamEndRound(QVTeam *t) {
    if (t == nullptr) return QV_TEAM_ERR_ARGUMENT;
    Team *team = asTeam(t);
    runQueuedHere(team);
    auto complete = [team] { return roundComplete(team); };
    if (adaptiveSpin(t_attachSpin, complete)) return QV_OK;
    while (!complete()) team->doneWord.sleepUnless(complete);
    return QV_OK;
}

QVStatus teamStop(QVTeam *t, int64_t, int64_t, int64_t) {
    if (t == nullptr) return QV_TEAM_ERR_ARGUMENT;
    Team *team = asTeam(t);
    {
        std::lock_guard<std::mutex> lk(team->submitMutex);
        team->stopFlag.store(true, std::memory_order_seq_cst);
    }
    team->workWord.wake(INT_MAX);
    return QV_OK;
}

QVStatus teamDestroy(QVTeam *t) {
    if (t == nullptr) return QV_TEAM_ERR_ARGUMENT;
    Team *team = asTeam(t);
    teamStop(t, 0, 0, 0);
    for (std::thread &th : team->threads) {
        th.join();
        g_liveThreads.fetch_sub(1, std::memory_order_relaxed);
    }
    team->threads.clear();
    // Items nobody ran (a team whose threads could not all be made) run here, so that every
    // accepted item still runs once and every attached event is posted.
    runQueuedHere(team);
    postDueWaiters(team);
    delete team;
    g_liveTeams.fetch_sub(1, std::memory_order_relaxed);
    return QV_OK;
}

// Processors this process may run on.
uint64_t processorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return uint64_t(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

QVTeam *teamCreate(QVTeamExtension *ext, const QVTeamDesc *desc, int64_t, int64_t) {
    if (ext == nullptr || desc == nullptr || desc->work == nullptr) return nullptr;
    if (desc->threadCount < 1 || desc->threadCount > kMaxThreads ||
        desc->threadCount2 != desc->threadCount) {
        return nullptr;
    }
    uint64_t count = desc->threadCount;
    if ((desc->flags & QV_TEAM_DESC_EXACT) == 0) {
        const uint64_t processors = processorCount();
        const uint64_t cap = processors > 1 ? processors - 1 : 1;
        if (count > cap) count = cap;
    }
    Team *team = new (std::nothrow) Team();
    if (team == nullptr) return nullptr;
    team->handle.team = team;
    QVTeam &table = team->handle.table;
    table.qvTeamDestroy = teamDestroy;
    table.qvTeamSubmit = teamSubmit;
    table.qvTeamStop = teamStop;
    table.qvTeamEndRound = teamEndRound;
    table.qvTeamAttachEvent = teamAttachEvent;
    team->work = desc->work;
    team->argument = desc->argument;
    g_liveTeams.fetch_add(1, std::memory_order_relaxed);
    try {
        team->threads.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
            team->threads.emplace_back(threadMain, team);
            g_liveThreads.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (const std::exception &) {
        teamDestroy(&team->handle.table);
        return nullptr;
    }
    return &team->handle.table;
}

QVStatus extensionUnload(QVExtension *e) {
    TeamExtension *ext = reinterpret_cast<TeamExtension *>(e);
    if (ext == nullptr) return QV_OK;
    QVHost *host = ext->host;
    delete ext;
    qvhost::releaseResource(host, qvhost::Resource::Extension);
    return QV_OK;
}

} // namespace

static_assert(offsetof(TeamHandle, table) == 0, "a team is its own table");
static_assert(offsetof(TeamExtension, table) == 0, "the extension is its own table");

extern "C" QVExtension *qvTeamExtensionLoad(QVHost *host, QVJournal * /*target*/) {
    if (!qvhost::takeResource(host, qvhost::Resource::Extension)) return nullptr;
    TeamExtension *ext = new (std::nothrow) TeamExtension();
    if (ext == nullptr) {
        qvhost::releaseResource(host, qvhost::Resource::Extension);
        return nullptr;
    }
    ext->table.base.qvExtensionUnload = extensionUnload;
    ext->table.qvTeamCreate = teamCreate;
    ext->host = host;
    return &ext->table.base;
}

namespace {
// "qvteam" is found by name through every reference host's qvExtensionLoad.
struct Registrar {
    Registrar() { qvHostRegisterExtension("qvteam", qvTeamExtensionLoad); }
} g_registrar;
} // namespace

extern "C" int64_t qvTeamLiveTeams(void) { return g_liveTeams.load(std::memory_order_relaxed); }
extern "C" int64_t qvTeamLiveThreads(void) { return g_liveThreads.load(std::memory_order_relaxed); }
