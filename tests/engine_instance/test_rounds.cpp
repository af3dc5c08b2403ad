// Long runs of task rounds: a round makes no host object, and 100000 rounds with random
// delays in the bodies, failing bodies, interrupts and refused go posts lose no report.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "test_support.h"

namespace test_rounds {

using namespace enginetest;

namespace {

constexpr int kWorkers = 4;
constexpr QVStatus kUnexpected = 0x803FC009u;

enum Action : uint8_t { Succeed, Resource, Odd, Interrupt };

// The plan of the current round, written by the calling thread before the go posts.
struct Plan {
    uint32_t round = 0;
    Action action[kWorkers] = {};
    uint32_t delayMicros[kWorkers] = {};
    bool sleeps[kWorkers] = {};
};
Plan g_plan;
// Written by worker i's body only, read by the calling thread after the round.
uint32_t g_seenRound[kWorkers];
uint64_t g_runs[kWorkers];
QVHost *g_host = nullptr;
int g_merges = 0;
QVStatus g_mergeSeen = 0;

QVStatus plannedBody(QVADDWorker *w) {
    const int i = w->index;
    g_seenRound[i] = g_plan.round;
    ++g_runs[i];
    if (g_plan.sleeps[i]) {
        std::this_thread::sleep_for(std::chrono::microseconds(g_plan.delayMicros[i]));
    } else if (g_plan.delayMicros[i] > 0) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::microseconds(g_plan.delayMicros[i]);
        while (std::chrono::steady_clock::now() < end) {}
    }
    switch (g_plan.action[i]) {
    case Resource: return QVADD_STATUS_RESOURCE;
    case Odd: return 5;
    case Interrupt:
        qvHostInterrupt(g_host->qvThreadCurrent(g_host), 31);
        g_host->qvThreadPoll(g_host); // unwinds to the worker's jump point
        return 0;
    default: return 0;
    }
}

QVStatus countingMerge(QVADDEngine *, QVStatus status) {
    ++g_merges;
    g_mergeSeen = status;
    return 0;
}

QVStatus emptyBody(QVADDWorker *) { return 0; }

struct Rounds : HostFixture {
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;
    QVADDTaskTable table{};
    void make(int threads) {
        inst = create(defaultOptions(host, threads));
        ASSERT_NE(inst, nullptr);
        e = inst->engine;
        e->taskTable = &table;
        g_host = host;
    }
    void TearDown() override {
        if (inst) destroy(inst);
        HostFixture::TearDown();
    }
};

TEST_F(Rounds, ARoundMakesNoHostObject) {
    make(kWorkers);
    table.entries[8] = QVADDTaskEntry{nullptr, emptyBody, countingMerge, 1, {}};
    ASSERT_EQ(qvaddRunTask(e, 8), 0u); // the first round makes the workers' pools
    const int64_t calls = qvHostCallsTotal(host);
    const int64_t live = qvHostLiveTotal(host);
    int failures = 0;
    for (int r = 0; r < 2000; ++r) failures += qvaddRunTask(e, 8) != 0;
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(qvHostCallsTotal(host), calls);
    EXPECT_EQ(qvHostLiveTotal(host), live);
}

// The status the runner folds from the plan: a later worker's report overwrites an earlier
// one; an interrupted worker reports 7.
QVStatus expectedStatus(const Plan &p) {
    QVStatus s = 0;
    for (int i = 0; i < kWorkers; ++i) {
        switch (p.action[i]) {
        case Resource: s = QVADD_STATUS_RESOURCE; break;
        case Odd: s = kUnexpected; break;
        case Interrupt: s = QVADD_STATUS_INTERRUPTED; break;
        default: break;
        }
    }
    return s;
}

TEST_F(Rounds, HundredThousandRoundsWithDelaysFailuresAndInterrupts) {
    make(kWorkers);
    table.entries[8] = QVADDTaskEntry{nullptr, plannedBody, countingMerge, 1, {}};
    for (int i = 0; i < kWorkers; ++i) {
        g_seenRound[i] = 0;
        g_runs[i] = 0;
    }
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int> pct(0, 999);
    constexpr uint32_t kRounds = 100000;
    uint64_t expectedRuns[kWorkers] = {};
    int wrongStatus = 0, wrongMerge = 0, lostReports = 0, refused = 0;
    for (uint32_t r = 1; r <= kRounds; ++r) {
        Plan p;
        p.round = r;
        for (int i = 0; i < kWorkers; ++i) {
            const int a = pct(rng);
            p.action[i] = a < 970 ? Succeed : a < 980 ? Resource : a < 990 ? Odd : Interrupt;
            const int d = pct(rng);
            if (d < 960) {
                p.delayMicros[i] = 0;
            } else if (d < 998) {
                p.delayMicros[i] = uint32_t(d - 959); // 1 to 38 us of work
            } else {
                p.delayMicros[i] = 200; // asleep past every spin
                p.sleeps[i] = true;
            }
        }
        const bool refuse = pct(rng) < 2; // the first go post fails: no worker runs
        g_plan = p;
        const int mergesBefore = g_merges;
        if (refuse) qvHostFailPostAt(host, 1);
        const QVStatus status = qvaddRunTask(e, 8);
        if (refuse) {
            ++refused;
            qvHostFailPostAt(host, 0);
            wrongStatus += status != QVADD_STATUS_RESOURCE;
            wrongMerge += g_merges != mergesBefore;
            continue;
        }
        const QVStatus expected = expectedStatus(p);
        wrongStatus += status != expected;
        wrongMerge += g_merges != mergesBefore + 1 || g_mergeSeen != expected;
        for (int i = 0; i < kWorkers; ++i) {
            ++expectedRuns[i];
            lostReports += g_seenRound[i] != r;
        }
        if (wrongStatus + wrongMerge + lostReports > 20) break; // enough to see the fault
    }
    EXPECT_EQ(wrongStatus, 0);
    EXPECT_EQ(wrongMerge, 0);
    EXPECT_EQ(lostReports, 0);
    EXPECT_GT(refused, 0);
    for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(g_runs[i], expectedRuns[i]) << "worker " << i;
}

} // namespace

namespace {

// Every manner of waiting for the next go (yielding poll, spinning poll, none) hands each
// round to every worker once, with gaps between rounds shorter and longer than the polls.
TEST_F(Rounds, EveryGoPollHandsEachRoundToEveryWorker) {
    make(kWorkers);
    table.entries[8] = QVADDTaskEntry{nullptr, plannedBody, countingMerge, 1, {}};
    const QVADDGoPoll polls[] = {{0, 0, 0}, {10000, 200000, 1}, {10000, 200000, 0}};
    const QVADDGoPoll engineDefault = qvaddSetGoPoll(polls[0]);
    std::mt19937 rng(20261216);
    uint32_t round = 0;
    int lost = 0, failed = 0;
    for (const QVADDGoPoll &poll : polls) {
        qvaddSetGoPoll(poll);
        for (int r = 0; r < 3000; ++r) {
            Plan p;
            p.round = ++round;
            for (int i = 0; i < kWorkers; ++i) p.delayMicros[i] = rng() % 8 == 0 ? rng() % 20 : 0;
            g_plan = p;
            failed += qvaddRunTask(e, 8) != 0;
            for (int i = 0; i < kWorkers; ++i) lost += g_seenRound[i] != round;
            if (rng() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    const QVADDGoPoll last = qvaddSetGoPoll(engineDefault);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(last.mostNs, 200000);
    EXPECT_EQ(last.yields, 0);
}

} // namespace

} // namespace test_rounds
