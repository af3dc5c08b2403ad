// Pools, live-object counters and failure at the Nth resource-making call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "host_internal.h"
#include "qvrefhost.h"

namespace test_pools {

namespace {

// 1 turns the filling of fresh blocks on and 0 turns it off, whatever the build type; the other
// settings keep their defaults.
QVHost *hostWithPoison(int32_t poison) {
    QVHostConfig cfg;
    cfg.poison = poison;
    return qvHostCreate(&cfg);
}

QVPool *makePool(QVHost *host, uint32_t flags = 0) {
    QVPoolDesc d{};
    d.flags = flags;
    return host->qvPoolCreate(host, &d, nullptr, "WORKPOOL");
}

// Every byte is b: the first is, and each equals the next (one memcmp, which the sanitizers
// check as one range rather than byte by byte).
bool allBytes(const void *p, size_t n, uint8_t b) {
    const uint8_t *q = static_cast<const uint8_t *>(p);
    // Comparing the block with itself shifted by one byte stays inside n bytes. For 5, 5, 6 and b
    // = 5 it compares (5, 5) with (5, 6) and fails. With n = 1 it compares nothing, and the
    // first-byte test decides.
    return n == 0 || (q[0] == b && std::memcmp(q, q + 1, n - 1) == 0);
}

TEST(Pools, ZeroFilledVersusPoisonedBlocks) {
    QVHost *host = hostWithPoison(1);
    ASSERT_TRUE(qvHostPoisons(host));
    // Pool descriptor flags do not change what a block holds; the allocation flag does.
    for (uint32_t poolFlags : {0u, 1u, 0x80000000u, 0x80000001u}) {
        SCOPED_TRACE(poolFlags);
        QVPool *p = makePool(host, poolFlags);
        ASSERT_NE(p, nullptr);
        for (uint64_t size : {1ull, 7ull, 64ull, 4097ull}) {
            void *z = p->qvPoolAlloc(p, size, QV_ALLOC_ZERO);
            void *plain = p->qvPoolAlloc(p, size, 0);
            ASSERT_NE(z, nullptr);
            ASSERT_NE(plain, nullptr);
            EXPECT_TRUE(allBytes(z, size, 0));
            EXPECT_TRUE(allBytes(plain, size, kQVHostPoisonFresh));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % 16, 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(plain) % 16, 0u);
        }
        // The blocks were not freed one by one; destroying the pool releases all eight, which the
        // host's final check confirms.
        p->qvPoolDestroy(p);
    }
    EXPECT_EQ(qvHostDestroy(host), 0);

    host = hostWithPoison(0);
    EXPECT_FALSE(qvHostPoisons(host));
    QVPool *p = makePool(host);
    void *z = p->qvPoolAlloc(p, 256, QV_ALLOC_ZERO);
    // Only the zero-filled block is checked, because an unpoisoned plain block promises no
    // particular contents.
    EXPECT_TRUE(allBytes(z, 256, 0));
    p->qvPoolDestroy(p);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// Blocks from a few MiB on have mappings of their own: the same contents, alignment and
// accounting as small ones, also when a block takes the place of a written and freed one.
TEST(Pools, LargeBlocksZeroPoisonAndRelease) {
    for (int32_t poison : {0, 1}) {
        SCOPED_TRACE(poison);
        QVHost *host = hostWithPoison(poison);
        QVPool *p = makePool(host);
        const uint64_t mib = uint64_t(1) << 20;
        // The sizes straddle 4 MiB by a few bytes, so blocks just below, at and just above it are
        // all tried, and most are not multiples of 16.
        for (uint64_t size : {4 * mib - 17, 4 * mib, 4 * mib + 1, 16 * mib + 8, 37 * mib + 3}) {
            SCOPED_TRACE(size);
            // The second round is the one that may receive used memory: a block passed on without
            // fresh filling would show the 0xA5 or 0x5A written in the first.
            for (int round = 0; round < 2; ++round) {
                auto *z = static_cast<uint8_t *>(p->qvPoolAlloc(p, size, QV_ALLOC_ZERO));
                auto *plain = static_cast<uint8_t *>(p->qvPoolAlloc(p, size, 0));
                ASSERT_NE(z, nullptr);
                ASSERT_NE(plain, nullptr);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % 16, 0u);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(plain) % 16, 0u);
                EXPECT_TRUE(allBytes(z, size, 0));
                if (poison) {
                    EXPECT_TRUE(allBytes(plain, size, kQVHostPoisonFresh));
                }
                EXPECT_EQ(qvHostLive(host, QVHostResource::Block), 2);
                // Written to the last byte, then freed: the next round's blocks may take
                // their place.
                std::memset(z, 0xA5, size);
                std::memset(plain, 0x5A, size);
                p->qvPoolFree(p, z);
                p->qvPoolFree(p, plain);
                EXPECT_EQ(qvHostLive(host, QVHostResource::Block), 0);
            }
        }
        // Destroying the pool releases large blocks left in it.
        ASSERT_NE(p->qvPoolAlloc(p, 8 * mib, QV_ALLOC_ZERO), nullptr);
        ASSERT_NE(p->qvPoolAlloc(p, 8 * mib, 0), nullptr);
        EXPECT_EQ(p->qvPoolDestroy(p), 0u);
        // The total over all kinds is 0 here, so the pool and the two 8 MiB blocks left in it were
        // all accounted for.
        EXPECT_EQ(qvHostLiveTotal(host), 0);
        EXPECT_EQ(qvHostBadFrees(host), 0);
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Whether the page holding p is resident (mincore).
bool resident(const void *p) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char v = 0;
    // mincore needs a page-aligned address, so p is rounded down: with 4096-byte pages, 0x12345
    // becomes 0x12000.
    void *at = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) / page * page);
    // Bit 0 tells residency. A failed call counts as not resident, so the checks that expect true
    // also show that the call works.
    return mincore(at, page, &v) == 0 && (v & 1) != 0;
}

// A large block's allocation writes none of its pages (zero-filled or not, without poison):
// the thread that first writes one takes its fault.
TEST(Pools, LargeBlockPagesUntouchedUntilWritten) {
    // Poison must be off, since filling a block would write its pages and make them resident.
    QVHost *host = hostWithPoison(0);
    QVPool *p = makePool(host);
    const uint64_t size = uint64_t(8) << 20;
    for (uint32_t flags : {0u, uint32_t(QV_ALLOC_ZERO)}) {
        SCOPED_TRACE(flags);
        auto *b = static_cast<uint8_t *>(p->qvPoolAlloc(p, size, flags));
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(resident(b));
        // Looks at the far end too, as an allocator could touch only the last page.
        EXPECT_FALSE(resident(b + size - 1));
        b[0] = 1;
        EXPECT_TRUE(resident(b));
        p->qvPoolFree(p, b);
    }
    EXPECT_EQ(p->qvPoolDestroy(p), 0u);
    EXPECT_EQ(qvHostBadFrees(host), 0);
    EXPECT_EQ(qvHostDestroy(host), 0);
}
#endif

TEST(Pools, PoisoningFollowsTheBuildByDefault) {
    // Created without a config, so the default applies: poisoning is expected exactly when NDEBUG
    // is not defined.
    QVHost *host = qvHostCreate();
#ifdef NDEBUG
    // The test and the host library are built with the same build type.
    EXPECT_FALSE(qvHostPoisons(host));
#else
    EXPECT_TRUE(qvHostPoisons(host));
#endif
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(Pools, FreeAndDestroyReleaseBlocks) {
    QVHost *host = qvHostCreate();
    QVPool *a = makePool(host);
    QVPool *b = makePool(host);
    std::vector<void *> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.push_back(a->qvPoolAlloc(a, uint64_t(8 * (i + 1)), i % 2 ? QV_ALLOC_ZERO : 0));
    void *zero = a->qvPoolAlloc(a, 0, 0);
    EXPECT_NE(zero, nullptr) << "a zero-size request gives a block";
    void *inB = b->qvPoolAlloc(b, 32, 0);
    // Ten sized blocks, the zero-size one and the one in b make 12.
    EXPECT_EQ(qvHostLive(host, QVHostResource::Block), 12);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Pool), 2);

    a->qvPoolFree(a, blocks[3]);
    a->qvPoolFree(a, nullptr); // nothing
    EXPECT_EQ(qvHostLive(host, QVHostResource::Block), 11);
    // A second free of the same block and a block of another pool are refused and counted.
    a->qvPoolFree(a, blocks[3]);
    a->qvPoolFree(a, inB);
    EXPECT_EQ(qvHostBadFrees(host), 2);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Block), 11);

    // Blocks stay usable to their end.
    std::memset(blocks[9], 0x5A, 80);
    EXPECT_EQ(a->qvPoolDestroy(a), 0u);
    // Destroying a released its nine remaining sized blocks and the zero-size one, which leaves
    // only the block in b.
    EXPECT_EQ(qvHostLive(host, QVHostResource::Block), 1);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Pool), 1);
    b->qvPoolFree(b, inB);
    EXPECT_EQ(b->qvPoolDestroy(b), 0u);
    EXPECT_EQ(qvHostLiveTotal(host), 0);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(Pools, HostDestroyReportsWhatWasLeft) {
    QVHost *host = qvHostCreate();
    QVPool *p = makePool(host);
    p->qvPoolAlloc(p, 10, 0);
    ASSERT_TRUE(qvhost::takeResource(host, qvhost::Resource::Table)); // an object never released
    // The pool, its block and the table taken directly from the accounting. Destroying the pool
    // removes the first two, so the host reports 1.
    EXPECT_EQ(qvHostLiveTotal(host), 3);
    p->qvPoolDestroy(p);
    EXPECT_EQ(qvHostDestroy(host), 1);
}

// ---- failure at the Nth call ----

// One resource-making operation per kind that this part of the host makes, with its undoing.
struct Maker {
    // Objects pass as void pointers so that one table can cover every kind. Both functions receive
    // a pool because blocks need one to be made and freed; the other kinds ignore it.
    const char *name;
    QVHostResource kind;
    std::function<void *(QVHost *, QVPool *)> make;
    std::function<void(void *, QVPool *)> unmake;
};

QVStatus idle(void *) { return 0; }

std::vector<Maker> makers() {
    return {
        {"pool", QVHostResource::Pool, [](QVHost *h, QVPool *) -> void * { return makePool(h); },
         [](void *p, QVPool *) {
             static_cast<QVPool *>(p)->qvPoolDestroy(static_cast<QVPool *>(p));
         }},
        {"block", QVHostResource::Block,
         [](QVHost *, QVPool *p) -> void * { return p->qvPoolAlloc(p, 24, 0); },
         [](void *b, QVPool *p) { p->qvPoolFree(p, b); }},
        {"event", QVHostResource::Event,
         [](QVHost *h, QVPool *) -> void * {
             QVEventDesc d{};
             return h->qvEventCreate(h, &d, 0, 0);
         },
         [](void *e, QVPool *) {
             static_cast<QVEvent *>(e)->qvEventDestroy(static_cast<QVEvent *>(e));
         }},
        {"notifier", QVHostResource::Notifier,
         [](QVHost *h, QVPool *) -> void * {
             QVNotifierDesc d{};
             return h->qvNotifierCreate(h, &d, nullptr, 0);
         },
         [](void *n, QVPool *) {
             static_cast<QVNotifier *>(n)->qvNotifierDestroy(static_cast<QVNotifier *>(n));
         }},
        {"thread", QVHostResource::Thread,
         [](QVHost *h, QVPool *) -> void * {
             QVThreadDesc d{idle, nullptr, nullptr, nullptr, 0x80000000u};
             return h->qvThreadCreate(h, &d, 0, "t");
         },
         [](void *t, QVPool *) {
             static_cast<QVThread *>(t)->qvThreadDestroy(static_cast<QVThread *>(t));
         }},
        {"extension", QVHostResource::Extension,
         [](QVHost *h, QVPool *) -> void * {
             // The length 7 counts the characters of the name without its terminator.
             return h->qvExtensionLoad(h, u"qvclock", 7, nullptr);
         },
         [](void *x, QVPool *) {
             static_cast<QVExtension *>(x)->qvExtensionUnload(static_cast<QVExtension *>(x));
         }},
    };
}

TEST(FailAt, NthCallOfEachKindFailsOnce) {
    for (const Maker &m : makers()) {
        for (int64_t n : {1, 2, 3}) {
            SCOPED_TRACE(std::string(m.name) + " n=" + std::to_string(n));
            QVHost *host = qvHostCreate();
            QVPool *pool = makePool(host);
            // The pool above was made before the failure is armed, so it does not use up a call,
            // but it does count as live: for the pool kind this starts at 1.
            int64_t before = qvHostLive(host, m.kind);
            qvHostFailAt(host, m.kind, n);
            std::vector<void *> made;
            // Four calls with n at most 3 leave at least one call after the failure, which shows
            // that it fires once and then clears. With n = 2 the results are made, null, made,
            // made.
            for (int64_t i = 1; i <= 4; ++i) {
                void *obj = m.make(host, pool);
                EXPECT_EQ(obj == nullptr, i == n) << "call " << i;
                if (obj) made.push_back(obj);
            }
            EXPECT_EQ(qvHostFailures(host), 1);
            // Four calls less the refused one.
            EXPECT_EQ(qvHostLive(host, m.kind), before + 3);
            for (void *obj : made) m.unmake(obj, pool);
            EXPECT_EQ(qvHostLive(host, m.kind), before);
            pool->qvPoolDestroy(pool);
            EXPECT_EQ(qvHostLiveTotal(host), 0);
            EXPECT_EQ(qvHostDestroy(host), 0);
        }
    }
}

TEST(FailAt, OtherKindsAreNotCounted) {
    QVHost *host = qvHostCreate();
    // Arms the first event call. The pool and block made next must succeed without using it up.
    qvHostFailAt(host, QVHostResource::Event, 1);
    QVPool *p = makePool(host);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->qvPoolAlloc(p, 8, 0), nullptr);
    QVEventDesc d{};
    EXPECT_EQ(host->qvEventCreate(host, &d, 0, 0), nullptr);
    QVEvent *e = host->qvEventCreate(host, &d, 0, 0);
    EXPECT_NE(e, nullptr);
    e->qvEventDestroy(e);
    p->qvPoolDestroy(p);
    // Disarming: 0.
    qvHostFailAt(host, QVHostResource::Pool, 1);
    // Replaces the armed failure before any pool call could meet it, so the next pool is made.
    qvHostFailAt(host, QVHostResource::Pool, 0);
    p = makePool(host);
    EXPECT_NE(p, nullptr);
    p->qvPoolDestroy(p);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(FailAt, EveryKindThroughTheAccounting) {
    // The kinds that other parts of the host make (journals, loggers, tables, stores) go
    // through the same accounting.
    for (int k = 0; k < int(QVHostResource::Count); ++k) {
        SCOPED_TRACE(k);
        QVHost *host = qvHostCreate();
        // The public and internal enums are converted by number, so their kinds must stay in the
        // same order.
        auto kind = qvhost::Resource(k);
        // Read, not assumed to be 0, so the check holds even for a kind the host already has live
        // objects of.
        int64_t base = qvHostLive(host, QVHostResource(k));
        qvHostFailAt(host, QVHostResource(k), 2);
        EXPECT_TRUE(qvhost::takeResource(host, kind));
        EXPECT_FALSE(qvhost::takeResource(host, kind));
        EXPECT_TRUE(qvhost::takeResource(host, kind));
        EXPECT_EQ(qvHostLive(host, QVHostResource(k)), base + 2);
        // Two releases match the two successful takes; the refused one took nothing and must not
        // be released.
        qvhost::releaseResource(host, kind);
        qvhost::releaseResource(host, kind);
        EXPECT_EQ(qvHostLive(host, QVHostResource(k)), base);
        // The refused call counts as a call as well, though it made nothing. The comparison leaves
        // room for calls counted earlier.
        EXPECT_EQ(qvHostCalls(host, QVHostResource(k)) >= 3, true);
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
}

// A small creation sequence with clean-up on failure, as an engine would write it.
bool buildAndTearDown(QVHost *host) {
    QVPool *pool = makePool(host);
    if (!pool) return false;
    bool ok = false;
    void *block = pool->qvPoolAlloc(pool, 100, QV_ALLOC_ZERO);
    QVEventDesc ed{};
    QVEvent *start = host->qvEventCreate(host, &ed, 0, 0);
    QVEvent *end = host->qvEventCreate(host, &ed, 0, 0);
    QVNotifierDesc nd{};
    QVNotifier *n = host->qvNotifierCreate(host, &nd, nullptr, 0);
    QVExtension *clock = host->qvExtensionLoad(host, u"qvclock", 7, nullptr);
    QVThread *t = nullptr;
    if (block && start && end && n && clock) {
        QVThreadDesc td{idle, nullptr, start, end, 0x80000000u};
        t = host->qvThreadCreate(host, &td, 0, "t");
        if (t) {
            start->qvEventPost(start, 0);
            t->qvThreadFinish(t, 0, 0);
            ok = true;
        }
    }
    // Undoes in reverse order, skipping whatever is null. The thread goes before the events its
    // descriptor points to, and the block is released with its pool.
    if (t) t->qvThreadDestroy(t);
    if (clock) clock->qvExtensionUnload(clock);
    if (n) n->qvNotifierDestroy(n);
    if (end) end->qvEventDestroy(end);
    if (start) start->qvEventDestroy(start);
    pool->qvPoolDestroy(pool);
    return ok;
}

TEST(FailAt, SweepOverEveryCall) {
    QVHost *host = qvHostCreate();
    // Read after the host is made, so the difference counts only the calls of the sequence.
    int64_t c0 = qvHostCallsTotal(host);
    ASSERT_TRUE(buildAndTearDown(host));
    int64_t calls = qvHostCallsTotal(host) - c0;
    EXPECT_EQ(calls, 7);
    EXPECT_EQ(qvHostDestroy(host), 0);
    // Has no upper bound: each pass refuses a later call, and the first pass whose failure never
    // fires ends the loop. With 7 calls, passes 1 to 7 fail and pass 8 succeeds.
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        host = qvHostCreate();
        qvHostFailAtAny(host, n);
        bool ok = buildAndTearDown(host);
        bool fired = qvHostFailures(host) == 1;
        EXPECT_EQ(ok, !fired);
        // Checked on every pass, so clean-up is proved for a failure at each point of the
        // sequence.
        EXPECT_EQ(qvHostLiveTotal(host), 0);
        EXPECT_EQ(qvHostDestroy(host), 0);
        if (!fired) {
            // Confirms that the sweep stopped just past the last call and skipped none.
            EXPECT_EQ(n, calls + 1);
            break;
        }
    }
}

} // namespace

} // namespace test_pools
