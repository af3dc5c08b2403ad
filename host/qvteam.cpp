// The "qvteam" sibling extension: thread teams on real threads.
//
// A team owns a fixed set of threads and a queue of items. Submitting queues an item; a team
// thread takes it and runs the team's work routine on it once. Completion is counted: an
// attached host event is posted once every item submitted before the attach has finished,
// and ending a round waits for every submitted item.
//
// Rounds are short (a sweep step on a few hundred rows takes microseconds), so team threads
// spin for a while on an atomic count before they sleep on a condition variable. The thread
// that attaches an event or ends a round does not sit idle: it runs the items no team
// thread has taken yet itself, then spins briefly for the ones still running before it
// leaves the post to the thread that finishes the last of them. Every item still runs
// exactly once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "host_internal.h"
#include "qvrefhost.h"
#include "qvteam.h"

namespace {

std::atomic<int64_t> g_liveTeams{0};
std::atomic<int64_t> g_liveThreads{0};

constexpr uint64_t kMaxThreads = 256;
constexpr std::chrono::microseconds kWorkerSpin{50};
constexpr std::chrono::microseconds kAttachSpin{10};

// One step of a spin wait: a pause, and now and then a yield, so that spinning threads give
// way on a machine with more runnable threads than processors.
inline void spinStep(uint32_t n) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((n & 255u) == 255u) std::this_thread::yield();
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

struct Team {
    TeamHandle handle;
    QVTeamWork work = nullptr;
    void *argument = nullptr;

    std::atomic<void *> ring[kRingCapacity];
    std::atomic<uint64_t> head{0}; // next item to take
    std::atomic<uint64_t> tail{0}; // items submitted (also the submitted count)
    std::atomic<uint64_t> finished{0};
    std::atomic<int32_t> finishing{0}; // threads between counting an item and its posts
    std::atomic<bool> stopFlag{false};
    std::mutex submitMutex; // submitters among themselves, and against stop

    // Attached events not yet posted. Whoever takes a waiter out of the list posts it.
    std::mutex waitMutex;
    std::vector<Waiter> waiters;
    std::atomic<int32_t> waiterCount{0};

    // Sleeping: team threads wait on workCv, ending a round waits on doneCv, both under
    // sleepMutex. A thread announces itself in sleepers or roundWaiters before it checks its
    // condition; whoever changes the condition reads those counts afterwards and, when one
    // is set, notifies under the mutex, so no wake-up is lost.
    std::mutex sleepMutex;
    std::condition_variable workCv;
    std::condition_variable doneCv;
    std::atomic<int32_t> sleepers{0};
    std::atomic<int32_t> roundWaiters{0};

    std::vector<std::thread> threads;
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

// Every submitted item has finished, and every post it led to has been made.
bool roundComplete(Team *team) {
    return team->finished.load(std::memory_order_seq_cst) ==
               team->tail.load(std::memory_order_seq_cst) &&
           team->finishing.load(std::memory_order_seq_cst) == 0;
}

// Posts (and removes) every waiter whose items have all finished.
void postDueWaiters(Team *team) {
    std::vector<QVEvent *> due;
    {
        std::lock_guard<std::mutex> lk(team->waitMutex);
        const uint64_t f = team->finished.load(std::memory_order_seq_cst);
        for (size_t i = 0; i < team->waiters.size();) {
            if (team->waiters[i].target <= f) {
                due.push_back(team->waiters[i].event);
                team->waiters[i] = team->waiters.back();
                team->waiters.pop_back();
                team->waiterCount.fetch_sub(1, std::memory_order_seq_cst);
            } else {
                ++i;
            }
        }
    }
    for (QVEvent *e : due) postEvent(e);
}

void finishOne(Team *team) {
    team->finishing.fetch_add(1, std::memory_order_seq_cst);
    team->finished.fetch_add(1, std::memory_order_seq_cst);
    if (team->waiterCount.load(std::memory_order_seq_cst) > 0) postDueWaiters(team);
    team->finishing.fetch_sub(1, std::memory_order_seq_cst);
    if (team->roundWaiters.load(std::memory_order_seq_cst) > 0 && roundComplete(team)) {
        std::lock_guard<std::mutex> lk(team->sleepMutex);
        team->doneCv.notify_all();
    }
}

void runItem(Team *team, void *item) {
    team->work(team->argument, item);
    finishOne(team);
}

void threadMain(Team *team) {
    for (;;) {
        // Spin for a while: the next round usually comes within microseconds. A lost race
        // for an item goes back to spinning; only a whole idle spin period leads to sleep.
        const auto spinEnd = std::chrono::steady_clock::now() + kWorkerSpin;
        bool ran = false;
        for (uint32_t n = 0;; ++n) {
            void *item = nullptr;
            if (takeItem(team, &item)) {
                runItem(team, item);
                ran = true;
                break;
            }
            if (team->stopFlag.load(std::memory_order_acquire)) break;
            spinStep(n);
            if ((n & 63u) == 63u && std::chrono::steady_clock::now() >= spinEnd) break;
        }
        if (ran) continue;
        if (team->stopFlag.load(std::memory_order_acquire) && !anyQueued(team)) return;
        std::unique_lock<std::mutex> lk(team->sleepMutex);
        team->sleepers.fetch_add(1, std::memory_order_seq_cst);
        team->workCv.wait(lk, [team] {
            return anyQueued(team) || team->stopFlag.load(std::memory_order_seq_cst);
        });
        team->sleepers.fetch_sub(1, std::memory_order_seq_cst);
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
    if (team->sleepers.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lk(team->sleepMutex);
        team->workCv.notify_one();
    }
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
    const auto spinEnd = std::chrono::steady_clock::now() + kAttachSpin;
    for (uint32_t n = 0;; ++n) {
        if (team->finished.load(std::memory_order_acquire) >= target) {
            postEvent(event);
            return QV_OK;
        }
        spinStep(n);
        if ((n & 63u) == 63u && std::chrono::steady_clock::now() >= spinEnd) break;
    }
    {
        std::lock_guard<std::mutex> lk(team->waitMutex);
        team->waiters.push_back(Waiter{event, target});
        team->waiterCount.fetch_add(1, std::memory_order_seq_cst);
    }
    // The last item may have finished before the waiter was listed.
    if (team->finished.load(std::memory_order_seq_cst) >= target) postDueWaiters(team);
    return QV_OK;
}

QVStatus teamEndRound(QVTeam *t) {
    if (t == nullptr) return QV_TEAM_ERR_ARGUMENT;
    Team *team = asTeam(t);
    runQueuedHere(team);
    const auto spinEnd = std::chrono::steady_clock::now() + kAttachSpin;
    for (uint32_t n = 0;; ++n) {
        if (roundComplete(team)) return QV_OK;
        spinStep(n);
        if ((n & 63u) == 63u && std::chrono::steady_clock::now() >= spinEnd) break;
    }
    std::unique_lock<std::mutex> lk(team->sleepMutex);
    team->roundWaiters.fetch_add(1, std::memory_order_seq_cst);
    team->doneCv.wait(lk, [team] { return roundComplete(team); });
    team->roundWaiters.fetch_sub(1, std::memory_order_seq_cst);
    return QV_OK;
}

QVStatus teamStop(QVTeam *t, int64_t, int64_t, int64_t) {
    if (t == nullptr) return QV_TEAM_ERR_ARGUMENT;
    Team *team = asTeam(t);
    {
        std::lock_guard<std::mutex> lk(team->submitMutex);
        team->stopFlag.store(true, std::memory_order_seq_cst);
    }
    std::lock_guard<std::mutex> lk(team->sleepMutex);
    team->workCv.notify_all();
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
    // Events attached after the last items finished were posted by their attach; none is
    // left waiting once every item has run.
    postDueWaiters(team);
    delete team;
    g_liveTeams.fetch_sub(1, std::memory_order_relaxed);
    return QV_OK;
}

QVTeam *teamCreate(QVTeamExtension *ext, const QVTeamDesc *desc, int64_t, int64_t) {
    if (ext == nullptr || desc == nullptr || desc->work == nullptr) return nullptr;
    if (desc->threadCount < 1 || desc->threadCount > kMaxThreads ||
        desc->threadCount2 != desc->threadCount) {
        return nullptr;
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
        team->threads.reserve(desc->threadCount);
        for (uint64_t i = 0; i < desc->threadCount; ++i) {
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
