// The "qvteam" sibling on the reference host: items run exactly once, attached events are
// posted after every earlier item, ending a round waits, stop refuses, destroy joins.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "qvrefhost.h"
#include "qvteam.h"

namespace test_team {

namespace {

// Holds atomics, so it can be neither copied nor moved: the vectors below are built at full size
// and never grow. The team is handed raw pointers, so an item and the counter it points to must
// stay alive until the round has ended or the team is destroyed.
struct Item {
    std::atomic<int32_t> runs{0};
    std::atomic<int32_t> *order = nullptr;
    int32_t finishedAt = -1;
    int32_t spin = 0;
};

void work(void *argument, void *item) {
    Item *it = static_cast<Item *>(item);
    // volatile keeps the compiler from dropping the loop, so spin really sets how long an item
    // takes.
    volatile int32_t sink = 0;
    for (int32_t i = 0; i < it->spin; ++i) sink = sink + i;
    it->runs.fetch_add(1);
    // fetch_add returns the count before the add, so the first item to finish on a counter gets 0,
    // the next 1.
    it->finishedAt = it->order->fetch_add(1);
    static_cast<std::atomic<int32_t> *>(argument)->fetch_add(1);
}

class TeamTest : public ::testing::Test {
protected:
    QVHost *host = nullptr;
    QVTeamExtension *ext = nullptr;
    // Passed to work as its argument by create(), so it sums runs over all teams of one test.
    // Tests that check it read it with exchange(0), which also clears it for the next team.
    std::atomic<int32_t> calls{0};
    void SetUp() override {
        host = qvHostCreate();
        ASSERT_NE(host, nullptr);
        // The 6 is the length of the name in UTF-16 units, without the terminator.
        ext =
            reinterpret_cast<QVTeamExtension *>(host->qvExtensionLoad(host, u"qvteam", 6, nullptr));
        ASSERT_NE(ext, nullptr);
    }
    void TearDown() override {
        // The order matters: the extension goes first, then the live counts must have dropped to
        // zero, and the host goes last because qvHostLiveTotal still needs it.
        ext->base.qvExtensionUnload(&ext->base);
        EXPECT_EQ(qvTeamLiveTeams(), 0);
        EXPECT_EQ(qvTeamLiveThreads(), 0);
        EXPECT_EQ(qvHostLiveTotal(host), 0);
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
    // Both counts get the same value, since a descriptor whose counts differ is expected to be
    // refused. A refused request comes back as null, which the bad-size checks rely on.
    QVTeam *create(uint64_t threads, uint32_t extraFlags = 0) {
        QVTeamDesc d{};
        d.threadCount = d.threadCount2 = threads;
        d.one = 1;
        d.work = work;
        d.argument = &calls;
        d.flags = QV_TEAM_DESC_FLAGS | extraFlags;
        return ext->qvTeamCreate(ext, &d, 0, 0);
    }
    bool waitEvent(QVEvent *e) {
        QVEvent *events[1] = {e};
        int32_t index = -1;
        QVThread *t = host->qvThreadCurrent(host);
        // With one event in the array the index written back tells nothing new, so only the return
        // code is judged.
        return t->qvThreadWait(t, 1, events, &index, 1, 10000) == 0;
    }
};

// Team threads the reference host starts for a request: the calling thread takes part in
// every round as one of the threads asked for, so one fewer than asked (at least one, and at
// most one fewer than the processors), unless the exact count is asked.
int64_t expectedThreads(uint64_t asked, bool exact) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, which can be fewer than the machine has. If
    // the query fails, one is assumed.
    int64_t processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const int64_t used = std::min<int64_t>(int64_t(asked), processors);
    // With 8 processors, asking for 64 gives used = 8 and 7 threads, asking for 3 gives 2, and
    // asking for 1 gives max(1, 0) = 1. An exact request for 12 stays 12 whatever the processor
    // count.
    return exact ? int64_t(asked) : std::max<int64_t>(1, used - 1);
}

TEST_F(TeamTest, EveryItemRunsOnceAndTheEventFollowsThem) {
    struct Case {
        uint64_t threads;
        bool exact;
    };
    for (Case c :
         {Case{1, false}, Case{3, false}, Case{8, false}, Case{64, false}, Case{12, true}}) {
        const uint64_t threads = c.threads;
        SCOPED_TRACE(threads);
        QVTeam *team = create(threads, c.exact ? QV_TEAM_DESC_EXACT : 0);
        ASSERT_NE(team, nullptr);
        // The count covers all live teams, so it matches only because each case destroys its team
        // before the next is created.
        EXPECT_EQ(qvTeamLiveThreads(), expectedThreads(threads, c.exact));
        std::atomic<int32_t> order{0};
        for (int round = 0; round < 20; ++round) {
            // Fresh items each round start with runs at 0, and they outlive the qvTeamEndRound
            // call at the bottom of the loop.
            std::vector<Item> items(13);
            for (Item &it : items) {
                it.order = &order;
                it.spin = 2000;
                ASSERT_EQ(team->qvTeamSubmit(team, &it, 0, 0, 0), 0u);
            }
            QVEventDesc ed{};
            QVEvent *ev = host->qvEventCreate(host, &ed, 0, 0);
            ASSERT_EQ(team->qvTeamAttachEvent(team, ev), 0u);
            ASSERT_TRUE(waitEvent(ev));
            // Checked before the round is ended, so the event alone has to prove that the items
            // are done.
            for (Item &it : items) EXPECT_EQ(it.runs.load(), 1); // finished before the post
            ev->qvEventDestroy(ev);
            EXPECT_EQ(team->qvTeamEndRound(team), 0u);
        }
        EXPECT_EQ(calls.exchange(0), 20 * 13);
        team->qvTeamStop(team, 0, 0, 0);
        team->qvTeamDestroy(team);
    }
}

TEST_F(TeamTest, AttachWithNothingPendingPostsAtOnce) {
    QVTeam *team = create(2);
    ASSERT_NE(team, nullptr);
    QVEventDesc ed{};
    QVEvent *ev = host->qvEventCreate(host, &ed, 0, 0);
    ASSERT_EQ(team->qvTeamAttachEvent(team, ev), 0u);
    // 99 is a marker that the take has to overwrite; reading 0 afterwards shows that a value was
    // delivered.
    uint32_t value = 99;
    EXPECT_EQ(ev->qvEventTake(ev, &value), 1);
    EXPECT_EQ(value, 0u);
    ev->qvEventDestroy(ev);
    EXPECT_EQ(team->qvTeamEndRound(team), 0u);
    team->qvTeamDestroy(team); // destroy stops a running team itself
}

TEST_F(TeamTest, EndRoundWaitsForEveryItem) {
    QVTeam *team = create(4);
    ASSERT_NE(team, nullptr);
    std::atomic<int32_t> order{0};
    std::vector<Item> items(40);
    for (Item &it : items) {
        it.order = &order;
        it.spin = 20000;
        ASSERT_EQ(team->qvTeamSubmit(team, &it, 0, 0, 0), 0u);
    }
    // No event is attached here, so this call is the only thing that makes the reads of runs below
    // valid.
    EXPECT_EQ(team->qvTeamEndRound(team), 0u);
    for (Item &it : items) EXPECT_EQ(it.runs.load(), 1);
    team->qvTeamStop(team, 0, 0, 0);
    team->qvTeamDestroy(team);
}

TEST_F(TeamTest, StopRefusesAndBadDescriptorsFail) {
    QVTeam *team = create(2);
    ASSERT_NE(team, nullptr);
    // Tried while the team still runs, so the refusal is about the null item and not about a
    // stopped team.
    EXPECT_EQ(team->qvTeamSubmit(team, nullptr, 0, 0, 0), QV_TEAM_ERR_ARGUMENT);
    team->qvTeamStop(team, 0, 0, 0);
    Item it;
    std::atomic<int32_t> order{0};
    it.order = &order;
    EXPECT_EQ(team->qvTeamSubmit(team, &it, 0, 0, 0), QV_TEAM_ERR_STOPPED);
    QVEventDesc ed{};
    QVEvent *ev = host->qvEventCreate(host, &ed, 0, 0);
    EXPECT_EQ(team->qvTeamAttachEvent(team, ev), QV_TEAM_ERR_STOPPED);
    ev->qvEventDestroy(ev);
    team->qvTeamDestroy(team);
    // Read only after destroy, when no team thread is left that could still run the refused item.
    EXPECT_EQ(it.runs.load(), 0);
    EXPECT_EQ(create(0), nullptr);
    EXPECT_EQ(create(257), nullptr);
    QVTeamDesc d{};
    d.threadCount = 2;
    d.threadCount2 = 3;
    d.work = work;
    EXPECT_EQ(ext->qvTeamCreate(ext, &d, 0, 0), nullptr);
    d.threadCount2 = 2;
    d.work = nullptr;
    EXPECT_EQ(ext->qvTeamCreate(ext, &d, 0, 0), nullptr);
}

// Rounds of random sizes with random item lengths, and pauses between some rounds long
// enough for the team threads to fall asleep: items are then run by the thread that attaches
// or by a woken owner, never twice and never lost, and each event follows its items.
TEST_F(TeamTest, RandomRoundsWithSleepingThreadsLoseNothing) {
    // The setter returns the previous setting and takes no team, so the change outlasts each team
    // and is put back at the end.
    const int idleDefault = qvTeamSetIdleYields(1);
    for (const auto &[threads, yields] : {std::pair{2u, 1}, {4u, 1}, {8u, 1}, {4u, 0}, {8u, 0}}) {
        SCOPED_TRACE(threads);
        SCOPED_TRACE(yields ? "idle threads yield" : "idle threads spin");
        qvTeamSetIdleYields(yields);
        QVTeam *team = create(threads);
        ASSERT_NE(team, nullptr);
        // Seeding with the thread count makes runs repeatable, and the two cases with 4 threads
        // replay the same rounds, once yielding and once spinning, as do the two with 8.
        std::mt19937 g{uint32_t(threads)};
        std::atomic<int32_t> order{0};
        std::vector<Item> items(24);
        int64_t expected = 0;
        for (int round = 0; round < 400; ++round) {
            // Gives 1 to 24 items, never an empty round.
            const int count = 1 + int(g() % items.size());
            for (int i = 0; i < count; ++i) {
                // Items are reused across rounds; resetting them is sound only because the
                // previous round was ended first.
                items[i].runs.store(0);
                items[i].order = &order;
                items[i].spin = int32_t(g() % 4000);
                ASSERT_EQ(team->qvTeamSubmit(team, &items[i], 0, 0, 0), 0u);
            }
            expected += count;
            if (g() % 3 == 0) {
                QVEventDesc ed{};
                QVEvent *ev = host->qvEventCreate(host, &ed, 0, 0);
                ASSERT_EQ(team->qvTeamAttachEvent(team, ev), 0u);
                ASSERT_TRUE(waitEvent(ev));
                // Only the first count items belong to this round; the rest keep values from
                // earlier ones.
                for (int i = 0; i < count; ++i) ASSERT_EQ(items[i].runs.load(), 1);
                ev->qvEventDestroy(ev);
            }
            ASSERT_EQ(team->qvTeamEndRound(team), 0u);
            for (int i = 0; i < count; ++i) ASSERT_EQ(items[i].runs.load(), 1);
            if (g() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_EQ(calls.exchange(0), expected);
        team->qvTeamStop(team, 0, 0, 0);
        team->qvTeamDestroy(team);
    }
    qvTeamSetIdleYields(idleDefault);
}

// Items submitted with no attach and no end of round still run once, the last by destroy.
TEST_F(TeamTest, DestroyRunsWhatWasNeverWaitedFor) {
    QVTeam *team = create(3);
    ASSERT_NE(team, nullptr);
    std::atomic<int32_t> order{0};
    std::vector<Item> items(1000); // more than the queues hold
    for (Item &it : items) {
        it.order = &order;
        ASSERT_EQ(team->qvTeamSubmit(team, &it, 0, 0, 0), 0u);
    }
    // Called without a stop or an end of round, while items and order are still in scope, because
    // leftover items may run inside this call.
    team->qvTeamDestroy(team);
    for (Item &it : items) EXPECT_EQ(it.runs.load(), 1);
    EXPECT_EQ(calls.exchange(0), 1000);
}

// Uses its own host rather than the fixture, whose SetUp would already have loaded the extension
// before a failure could be arranged.
TEST(TeamExtension, LoadIsCountedAndCanBeMadeToFail) {
    QVHost *host = qvHostCreate();
    ASSERT_NE(host, nullptr);
    qvHostFailAt(host, QVHostResource::Extension, 1);
    EXPECT_EQ(host->qvExtensionLoad(host, u"qvteam", 6, nullptr), nullptr);
    QVExtension *e = host->qvExtensionLoad(host, u"QVTEAM", 6, nullptr); // names match without case
    ASSERT_NE(e, nullptr);
    // One, not two: the load that failed must leave nothing counted.
    EXPECT_EQ(qvHostLive(host, QVHostResource::Extension), 1);
    e->qvExtensionUnload(e);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Extension), 0);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

} // namespace

} // namespace test_team
