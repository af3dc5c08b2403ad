// The "qvteam" sibling extension: thread teams on real threads.
//
// A team owns a fixed set of threads, each with its own queue of items, and one more queue
// that belongs to no team thread. Submitting queues an item; the thread that owns its queue
// takes it and runs the team's work routine on it once. Completion is counted: an attached
// host event is posted once every item submitted before the attach has finished, and ending
// a round waits for every submitted item.
//
// The items of a round go to the queues in turn, starting again with the first queue after
// every attach and end of round, so that a caller that submits the same items in every round
// (the sweep's row blocks) has each of them run by the same thread every time, on rows that
// are still in that thread's cache. The last queue is the calling thread's: the thread that
// attaches an event or ends a round runs its items itself, and then takes over the items of
// team threads that sleep or have not come to them within a short grace, rather than wait
// idle. Every item still runs exactly once.
//
// Rounds are short (a sweep step on a few hundred rows takes microseconds), so a team thread
// that ran out of items looks at its own queue for a bounded, adaptive time, yielding the
// processor between looks, before it sleeps on its own word; a submit wakes only the thread whose queue it filled, and only when that
// thread sleeps. A round makes nothing: its queues, counts and waiter slots are reused.
//
// The calling thread takes part in every round, so a team asked for k threads starts k - 1
// (at least one, and at most one fewer than the processors it may run on), unless its
// descriptor asks for the exact count.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <memory>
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
using qvhost::cpuRelax;
using qvhost::futexWait;
using qvhost::futexWake;
using qvhost::spinFor;

std::atomic<int64_t> g_liveTeams{0};
std::atomic<int64_t> g_liveThreads{0};
// Team threads between items yield the processor while they look for the next one (see
// qvTeamSetIdleYields): with more runnable threads than processors, seven spinning team
// threads kept the calling thread and each other off the processors, and rounds of 8 threads
// took 36-58 us against 7-17 us yielding (2 threads: 3-6 us against 7-10 us).
std::atomic<int> g_idleYields{1};

constexpr uint64_t kMaxThreads = 256;
// A team thread spins up to this long for its next item before it sleeps: between two
// pivots of a sweep the calling thread does O(n) work only. The budget adapts (see
// AdaptiveSpin) but stays at 20 us at least: the thread that ends a round takes over the
// items of a team thread that is not running, so such a thread costs the round little.
constexpr int32_t kWorkerSpinMost = 50;
constexpr int32_t kWorkerSpinLeast = 20;
// The thread that attaches an event or ends a round spins up to this long for the items
// still running on team threads.
constexpr int32_t kAttachSpinMost = 10;
constexpr int32_t kAttachSpinLeast = 2;
// An awake team thread takes an item from its queue within a fraction of a microsecond; one
// that has not after this long is not running, and the calling thread runs the item.
constexpr auto kStealGrace = std::chrono::microseconds(2);

thread_local AdaptiveSpin t_attachSpin{kAttachSpinMost, kAttachSpinLeast, kAttachSpinMost};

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

// A bounded ring of items without locks on the taking side: the submitter (one at a time,
// under the team's submit lock) writes slot tail and then publishes tail; a taker (the owner
// or a thread that takes over) reads the slot at head and claims it by moving head on with a
// compare-and-swap. The submitter never writes a slot a taker may still claim (tail - head
// stays below the capacity), so a claimed slot holds the item it read.
constexpr uint64_t kQueueCapacity = 256;

struct alignas(64) Queue {
    std::atomic<uint64_t> head{0}; // next item to take
    std::atomic<uint64_t> tail{0}; // items ever queued here
    // The owner's sleep: a submit bumps `seq` after it publishes tail and wakes the owner
    // when `sleeping` is set. The owner sets `sleeping`, reads `seq`, checks the queue and
    // only then sleeps on the value it read (all sequentially consistent), so no wake-up is
    // lost.
    alignas(64) std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> sleeping{0};
    alignas(64) std::atomic<void *> slots[kQueueCapacity];

    bool empty() const {
        return head.load(std::memory_order_seq_cst) == tail.load(std::memory_order_seq_cst);
    }
    // Claims one queued item; false when none is left.
    bool take(void **item) {
        uint64_t h = head.load(std::memory_order_acquire);
        for (;;) {
            if (h == tail.load(std::memory_order_acquire)) return false;
            void *candidate = slots[h % kQueueCapacity].load(std::memory_order_relaxed);
            if (head.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
                *item = candidate;
                return true;
            }
        }
    }
};

// Attached events not yet posted: a round attaches one, so a few slots are plenty; beyond
// them the attach waits for its items itself.
constexpr int kWaiterSlots = 8;

constexpr unsigned kFinishingBits = 20;
constexpr uint64_t kOneFinished = uint64_t(1) << kFinishingBits;
constexpr uint64_t kFinishingMask = kOneFinished - 1;

// The word the end of a round sleeps on, with the count of sleepers: a finisher bumps it
// after counting its item and wakes the sleepers when there are any. A sleeper counts
// itself, reads the word, checks its condition and only then sleeps on the value it read.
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
    int32_t members = 0; // team threads; queue `members` is the calling thread's

    // Items finished (the high bits) and threads between counting an item and making the
    // posts it led to (the low bits): one word, so that a finisher counts itself in both at
    // once and a round's end is read in one load.
    alignas(64) std::atomic<uint64_t> progress{0};
    std::atomic<uint64_t> submitted{0};
    std::atomic<bool> stopFlag{false};
    alignas(64) std::mutex submitMutex; // submitters among themselves, and against stop
    int32_t nextQueue = 0;              // guarded by submitMutex

    // Attached events not yet posted. Whoever takes a waiter out of the slots posts it.
    std::mutex waitMutex;
    Waiter waiters[kWaiterSlots];
    int32_t waiterUsed = 0; // guarded by waitMutex
    std::atomic<int32_t> waiterCount{0};

    SleepWord doneWord; // ending a round sleeps here for the last item

    std::vector<std::thread> threads;
    std::unique_ptr<Queue[]> queues; // members + 1
};

struct TeamExtension {
    QVTeamExtension table; // first
    QVHost *host = nullptr;
};

Team *asTeam(QVTeam *t) { return reinterpret_cast<TeamHandle *>(t)->team; }

void postEvent(QVEvent *event) { event->qvEventPost(event, 0); }

uint64_t finishedCount(Team *team) {
    return team->progress.load(std::memory_order_seq_cst) >> kFinishingBits;
}

// Every submitted item has finished, and every post it led to has been made.
bool roundComplete(Team *team) {
    const uint64_t p = team->progress.load(std::memory_order_seq_cst);
    return (p & kFinishingMask) == 0 &&
           (p >> kFinishingBits) == team->submitted.load(std::memory_order_seq_cst);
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

void threadMain(Team *team, int32_t index) {
    Queue &q = team->queues[size_t(index)];
    AdaptiveSpin spin{kWorkerSpinMost, kWorkerSpinLeast, kWorkerSpinMost};
    auto ready = [team, &q] {
        return !q.empty() || team->stopFlag.load(std::memory_order_seq_cst);
    };
    using Clock = std::chrono::steady_clock;
    bool idle = false; // the thread is between two items
    Clock::time_point idleSince{};
    for (;;) {
        void *item = nullptr;
        if (q.take(&item)) {
            if (idle) spin.ended(Clock::now() - idleSince);
            idle = false;
            runItem(team, item);
            continue;
        }
        if (!idle) {
            idle = true;
            idleSince = Clock::now();
        }
        // Spin for a while: the next round usually comes within microseconds. An item that
        // another thread took first leads back to spinning; only a whole idle spin period
        // leads to sleep.
        const bool satisfied = g_idleYields.load(std::memory_order_relaxed)
                                   ? qvhost::yieldFor(spin.budget(), ready)
                                   : spinFor(spin.budget(), ready);
        if (team->stopFlag.load(std::memory_order_acquire) && q.empty()) return;
        if (satisfied) continue;
        q.sleeping.store(1, std::memory_order_seq_cst);
        const uint32_t seen = q.seq.load(std::memory_order_seq_cst);
        if (!ready()) futexWait(&q.seq, seen, nullptr);
        q.sleeping.store(0, std::memory_order_seq_cst);
    }
}

// Runs, on the calling thread, the items of its own queue.
void runOwnQueue(Team *team) {
    Queue &q = team->queues[size_t(team->members)];
    void *item = nullptr;
    while (q.take(&item)) runItem(team, item);
}

// Runs, on the calling thread, every item that no thread has taken yet.
void runQueuedHere(Team *team) {
    for (int32_t i = team->members; i >= 0; --i) {
        Queue &q = team->queues[size_t(i)];
        void *item = nullptr;
        while (q.take(&item)) runItem(team, item);
    }
}

// Takes over one item from a team thread that sleeps or, once `late`, from any team thread.
bool runOneTakenOver(Team *team, bool late) {
    for (int32_t i = 0; i < team->members; ++i) {
        Queue &q = team->queues[size_t(i)];
        if (q.empty()) continue;
        if (!late && q.sleeping.load(std::memory_order_seq_cst) == 0) continue;
        void *item = nullptr;
        if (q.take(&item)) {
            runItem(team, item);
            return true;
        }
    }
    return false;
}

// Runs the calling thread's items, then spins with its adaptive budget until done() holds,
// taking over the items of team threads that do not come to them; true when done() held.
template <class Done> bool helpAndSpin(Team *team, Done &&done) {
    runOwnQueue(team);
    if (done()) return true;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto budget = t_attachSpin.budget();
    bool late = false;
    for (uint32_t n = 1;; ++n) {
        if (runOneTakenOver(team, late)) continue;
        if (done()) {
            t_attachSpin.ended(Clock::now() - start);
            return true;
        }
        cpuRelax();
        if ((n & 15u) == 0) {
            const auto waited = Clock::now() - start;
            late = waited >= kStealGrace;
            if (waited >= budget) break;
        }
    }
    t_attachSpin.ended(Clock::now() - start);
    // Before the calling thread sleeps it runs whatever is still queued.
    runQueuedHere(team);
    return done();
}

QVStatus teamSubmit(QVTeam *t, void *item, int64_t, int64_t, int64_t) {
    if (t == nullptr || item == nullptr) return QV_TEAM_ERR_ARGUMENT;
    Team *team = asTeam(t);
    Queue *q = nullptr;
    {
        std::lock_guard<std::mutex> lk(team->submitMutex);
        if (team->stopFlag.load(std::memory_order_acquire)) return QV_TEAM_ERR_STOPPED;
        const int32_t index = team->nextQueue;
        team->nextQueue = index == team->members ? 0 : index + 1;
        q = &team->queues[size_t(index)];
        const uint64_t tl = q->tail.load(std::memory_order_relaxed);
        // A full queue (far more items than any round queues) is drained here.
        while (tl - q->head.load(std::memory_order_acquire) >= kQueueCapacity) {
            void *other = nullptr;
            if (q->take(&other)) runItem(team, other);
        }
        q->slots[tl % kQueueCapacity].store(item, std::memory_order_relaxed);
        team->submitted.fetch_add(1, std::memory_order_seq_cst);
        q->tail.store(tl + 1, std::memory_order_seq_cst);
        if (index == team->members) return QV_OK; // the calling thread's own queue
    }
    q->seq.fetch_add(1, std::memory_order_seq_cst);
    if (q->sleeping.load(std::memory_order_seq_cst) != 0) futexWake(&q->seq, 1);
    return QV_OK;
}

QVStatus teamAttachEvent(QVTeam *t, QVEvent *event) {
    if (t == nullptr || event == nullptr) return QV_TEAM_ERR_ARGUMENT;
    Team *team = asTeam(t);
    uint64_t target;
    {
        std::lock_guard<std::mutex> lk(team->submitMutex);
        if (team->stopFlag.load(std::memory_order_acquire)) return QV_TEAM_ERR_STOPPED;
        target = team->submitted.load(std::memory_order_relaxed);
        team->nextQueue = 0; // the next round's items go to the same threads
    }
    // The items still running usually finish within microseconds: help and spin briefly,
    // then leave the post to the thread that finishes the last of them.
    auto finishedAll = [team, target] { return finishedCount(team) >= target; };
    if (helpAndSpin(team, finishedAll)) {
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
    {
        std::lock_guard<std::mutex> lk(team->submitMutex);
        team->nextQueue = 0;
    }
    auto complete = [team] { return roundComplete(team); };
    if (helpAndSpin(team, complete)) return QV_OK;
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
    for (int32_t i = 0; i < team->members; ++i) {
        Queue &q = team->queues[size_t(i)];
        q.seq.fetch_add(1, std::memory_order_seq_cst);
        if (q.sleeping.load(std::memory_order_seq_cst) != 0) futexWake(&q.seq, 1);
    }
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
    // Items nobody ran (the calling thread's queue, or a team whose threads could not all
    // be made) run here, so that every accepted item still runs once and every attached
    // event is posted.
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
        if (count > processors) count = processors;
        count = count > 1 ? count - 1 : 1;
    }
    Team *team = new (std::nothrow) Team();
    if (team == nullptr) return nullptr;
    team->queues.reset(new (std::nothrow) Queue[count + 1]);
    if (!team->queues) {
        delete team;
        return nullptr;
    }
    team->handle.team = team;
    QVTeam &table = team->handle.table;
    table.qvTeamDestroy = teamDestroy;
    table.qvTeamSubmit = teamSubmit;
    table.qvTeamStop = teamStop;
    table.qvTeamEndRound = teamEndRound;
    table.qvTeamAttachEvent = teamAttachEvent;
    team->work = desc->work;
    team->argument = desc->argument;
    team->members = int32_t(count);
    g_liveTeams.fetch_add(1, std::memory_order_relaxed);
    try {
        team->threads.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
            team->threads.emplace_back(threadMain, team, int32_t(i));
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
extern "C" int qvTeamSetIdleYields(int yields) {
    return g_idleYields.exchange(yields ? 1 : 0, std::memory_order_relaxed);
}
