// Keyed collections of the reference host's "qvkeyed" sibling: the u32-keyed threaded tree
// against std::map, the caller's operation table over root words, the lock, and creation
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "qvkeyed.h"
#include "qvrefhost.h"
#include "qvrefkeyed.h"

namespace test_keyed {

namespace {

// The distinct-covariate node of model set-up: two link words, then the key at byte 16.
struct CovNode {
    QVADDAvlNode links;
    uint32_t varNumber;
    int32_t rowPos;
    int32_t offset;
    int32_t index;
};
static_assert(offsetof(CovNode, varNumber) == 16);

QVKeyedExtension *loadKeyed(QVHost *host) {
    return reinterpret_cast<QVKeyedExtension *>(
        host->qvExtensionLoad(host, u"qvkeyed", 7, nullptr));
}

QVKeyedDesc u32Desc() {
    QVKeyedDesc d{};
    d.keyLength = 1;
    d.keyOffset = 16;
    d.keyType = QVKEY_TYPE_U32;
    d.unique = 1;
    return d;
}

CovNode *addr(uintptr_t w) { return reinterpret_cast<CovNode *>(w & ~uintptr_t(QVLINK_FLAGS)); }

// Height of the subtree, checking on the way that each node's balance bits match its subtrees'
// heights and that every thread points at the in-order neighbour.
int checkedHeight(CovNode *n, CovNode *pred, CovNode *succ, bool &ok) {
    if (!n) return 0;
    const uintptr_t l = n->links.left, r = n->links.right;
    int hl = 0, hr = 0;
    if (l & QVLINK_THREAD) {
        ok = ok && addr(l) == pred;
    } else {
        hl = checkedHeight(addr(l), pred, n, ok);
    }
    if (r & QVLINK_THREAD) {
        ok = ok && addr(r) == succ;
    } else {
        hr = checkedHeight(addr(r), n, succ, ok);
    }
    const int bits = int(r & QVLINK_BALANCE) - int(l & QVLINK_BALANCE);
    ok = ok && bits == hr - hl && std::abs(hr - hl) <= 1;
    return 1 + std::max(hl, hr);
}

CovNode *rootOf(QVKeyedCollection *c) {
    // The root is the node reached from the first node by climbing is not exposed; find it as
    // the node that no other node links to as a child.
    std::vector<CovNode *> all;
    for (void *p = c->qvKeyedFirst(c); p; p = c->qvKeyedNext(c, p))
        all.push_back(static_cast<CovNode *>(p));
    for (CovNode *cand : all) {
        bool child = false;
        for (CovNode *o : all) {
            if (!(o->links.left & QVLINK_THREAD) && addr(o->links.left) == cand) child = true;
            if (!(o->links.right & QVLINK_THREAD) && addr(o->links.right) == cand) child = true;
        }
        if (!child) return cand;
    }
    return nullptr;
}

void checkAgainstMap(QVKeyedCollection *c, const std::map<uint32_t, CovNode *> &want,
                     uint32_t keyRange) {
    for (uint32_t k = 0; k < keyRange; ++k) {
        auto it = want.find(k);
        void *got = c->qvKeyedFind(c, &k);
        ASSERT_EQ(got, it == want.end() ? nullptr : it->second) << "key " << k;
    }
    // In-order walk through the collection's next, and through right threads where set.
    std::vector<uint32_t> walked, threaded;
    for (void *p = c->qvKeyedFirst(c); p; p = c->qvKeyedNext(c, p))
        walked.push_back(static_cast<CovNode *>(p)->varNumber);
    for (void *p = c->qvKeyedFirst(c); p;) {
        auto *n = static_cast<CovNode *>(p);
        threaded.push_back(n->varNumber);
        p = (n->links.right & QVLINK_THREAD) ? addr(n->links.right) : c->qvKeyedNext(c, p);
    }
    std::vector<uint32_t> keys;
    for (const auto &kv : want) keys.push_back(kv.first);
    EXPECT_EQ(walked, keys);
    EXPECT_EQ(threaded, keys);
    bool ok = true;
    const int h = checkedHeight(rootOf(c), nullptr, nullptr, ok);
    EXPECT_TRUE(ok) << "balance bits or threads wrong";
    EXPECT_LE(h, int(1.45 * std::log2(double(want.size()) + 2)) + 1) << "not balanced";
}

TEST(KeyedU32, RandomKeysAgainstStdMap) {
    QVHost *host = qvHostCreate();
    QVKeyedExtension *ext = loadKeyed(host);
    ASSERT_NE(ext, nullptr);
    const QVKeyedDesc d = u32Desc();
    QVKeyedCollection *c = ext->qvKeyedCreate(ext, &d, 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->lock, nullptr) << "no lock unless the host option asks for one";
    EXPECT_EQ(c->qvKeyedFirst(c), nullptr);

    std::mt19937 gen(20261215);
    std::uniform_int_distribution<uint32_t> key(0, 1499);
    std::vector<CovNode> nodes(1000);
    std::map<uint32_t, CovNode *> want;
    for (CovNode &n : nodes) {
        n.varNumber = key(gen);
        n.links.left = n.links.right = 0x55;
        CovNode *got = static_cast<CovNode *>(c->qvKeyedInsert(c, &n));
        auto it = want.find(n.varNumber);
        if (it != want.end()) {
            EXPECT_EQ(got, it->second) << "an equal key finds the node already there";
            EXPECT_EQ(n.links.left, 0x55u) << "the refused node is left as it was";
        } else {
            EXPECT_EQ(got, &n);
            want[n.varNumber] = &n;
        }
    }
    checkAgainstMap(c, want, 1500);
    EXPECT_EQ(c->qvKeyedDestroy(c), 0u);
    ext->base.qvExtensionUnload(&ext->base);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(KeyedU32, IncreasingAndDecreasingKeysStayBalanced) {
    QVHost *host = qvHostCreate();
    QVKeyedExtension *ext = loadKeyed(host);
    const QVKeyedDesc d = u32Desc();
    for (bool up : {true, false}) {
        QVKeyedCollection *c = ext->qvKeyedCreate(ext, &d, 0, 0);
        std::vector<CovNode> nodes(257);
        std::map<uint32_t, CovNode *> want;
        for (size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].varNumber = up ? uint32_t(i) : uint32_t(1000 - i);
            ASSERT_EQ(c->qvKeyedInsert(c, &nodes[i]), &nodes[i]);
            want[nodes[i].varNumber] = &nodes[i];
        }
        checkAgainstMap(c, want, 1001);
        // The first node's left word and the last node's right word are bare threads.
        const auto *first = static_cast<CovNode *>(c->qvKeyedFirst(c));
        EXPECT_EQ(first->links.left & ~uintptr_t(QVLINK_BALANCE), QVLINK_THREAD);
        EXPECT_EQ(want.rbegin()->second->links.right & ~uintptr_t(QVLINK_BALANCE), QVLINK_THREAD);
        c->qvKeyedDestroy(c);
    }
    ext->base.qvExtensionUnload(&ext->base);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// ---- type 0: a stand-in operation table (a sorted list through the left links) ----

struct PointNode {
    QVADDAvlNode links;
    const double *key; // key offset 16: the address of the key's doubles
};

struct Seen {
    int32_t keyOffset = -1, keyLength = -1;
    int64_t lockState = 99;
    int calls = 0;
};
Seen g_seen;

double keyOf(const QVADDAvlTree *t, const void *node) {
    const double *const *p =
        reinterpret_cast<const double *const *>(static_cast<const uint8_t *>(node) + t->keyOffset);
    return **p;
}

void note(QVADDAvlTree *t) {
    g_seen.keyOffset = t->keyOffset;
    g_seen.keyLength = t->keyLength;
    g_seen.lockState = t->lock ? qvRefLockState(t->lock) : 0;
    ++g_seen.calls;
}

void *standInFind(QVADDAvlTree *t, const void *keyItem) {
    note(t);
    const double k = **static_cast<const double *const *>(keyItem);
    for (void *p = t->root; p; p = reinterpret_cast<void *>(static_cast<QVADDAvlNode *>(p)->left))
        if (keyOf(t, p) == k) return p;
    return nullptr;
}

void *standInInsert(QVADDAvlTree *t, void *node) {
    note(t);
    const double k = keyOf(t, node);
    void **link = &t->root;
    while (*link && keyOf(t, *link) < k)
        link = reinterpret_cast<void **>(&static_cast<QVADDAvlNode *>(*link)->left);
    if (*link && keyOf(t, *link) == k) return *link;
    static_cast<QVADDAvlNode *>(node)->left = reinterpret_cast<uintptr_t>(*link);
    *link = node;
    return node;
}

const QVADDAvlOps kStandIn = {standInInsert, standInFind, nullptr, nullptr,
                              nullptr,       nullptr,     nullptr, nullptr};

TEST(KeyedTable, AppliesTheTableToRootWords) {
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        QVHost *host = qvHostCreate();
        qvRefKeyedSetLocking(host, locked);
        QVKeyedExtension *ext = loadKeyed(host);
        QVKeyedDesc d{};
        d.keyLength = 2;
        d.keyOffset = 16;
        d.keyType = QVKEY_TYPE_TABLE;
        d.unique = 1;
        d.ops = &kStandIn;
        QVKeyedCollection *c = ext->qvKeyedCreate(ext, &d, 0, 0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->lock != nullptr, locked);
        g_seen = Seen{};

        const double keys[] = {3.0, 1.0, 2.0, 1.0};
        PointNode nodes[4];
        void *rootA = nullptr, *rootB = nullptr;
        for (int i = 0; i < 4; ++i) {
            nodes[i].key = &keys[i];
            void *got = c->qvKeyedInsertAt(c, &rootA, &nodes[i]);
            EXPECT_EQ(got, i == 3 ? &nodes[1] : &nodes[i]);
            EXPECT_EQ(g_seen.lockState, locked ? -1 : 0) << "inserts hold the lock exclusive";
        }
        EXPECT_EQ(rootA, &nodes[1]) << "the root word holds the tree's root";
        EXPECT_EQ(g_seen.keyOffset, 16);
        EXPECT_EQ(g_seen.keyLength, 2);
        PointNode other;
        const double five = 5.0;
        other.key = &five;
        EXPECT_EQ(c->qvKeyedInsertAt(c, &rootB, &other), &other);
        EXPECT_EQ(rootB, &other) << "a second tree in the same collection";

        const double two = 2.0, nine = 9.0;
        const double *item = &two;
        EXPECT_EQ(c->qvKeyedFindAt(c, &rootA, &item), &nodes[2]);
        EXPECT_EQ(g_seen.lockState, locked ? 1 : 0) << "finds hold the lock shared";
        item = &nine;
        EXPECT_EQ(c->qvKeyedFindAt(c, &rootA, &item), nullptr);
        item = &two;
        EXPECT_EQ(c->qvKeyedFindAt(c, &rootB, &item), nullptr);
        EXPECT_EQ(g_seen.calls, 8);
        // Every operation took the lock once and gave it back.
        EXPECT_EQ(qvRefLockTakes(host), locked ? 8 : 0);
        EXPECT_EQ(qvRefLockReleases(host), qvRefLockTakes(host));
        if (locked) {
            EXPECT_EQ(qvRefLockState(c->lock), 0);
        }
        c->qvKeyedDestroy(c);
        ext->base.qvExtensionUnload(&ext->base);
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
}

// With the lock, inserts from several threads into one root word are serialised: every node
// ends up in the tree once.
TEST(KeyedLock, ConcurrentInsertsIntoOneTree) {
    QVHost *host = qvHostCreate();
    qvRefKeyedSetLocking(host, true);
    QVKeyedExtension *ext = loadKeyed(host);
    QVKeyedDesc d{};
    d.keyLength = 1;
    d.keyOffset = 16;
    d.keyType = QVKEY_TYPE_TABLE;
    d.unique = 1;
    d.ops = &kStandIn;
    QVKeyedCollection *c = ext->qvKeyedCreate(ext, &d, 0, 0);
    ASSERT_NE(c, nullptr);
    constexpr int kThreads = 4, kEach = 100;
    std::vector<double> keys(kThreads * kEach);
    std::vector<PointNode> nodes(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        keys[i] = double(i);
        nodes[i].key = &keys[i];
    }
    void *root = nullptr;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                c->qvKeyedInsertAt(c, &root, &nodes[size_t(t + kThreads * i)]);
        });
    for (std::thread &t : threads) t.join();
    size_t count = 0;
    double prev = -1;
    for (void *p = root; p; p = reinterpret_cast<void *>(static_cast<QVADDAvlNode *>(p)->left)) {
        const double k = *static_cast<PointNode *>(p)->key;
        EXPECT_GT(k, prev);
        prev = k;
        ++count;
    }
    EXPECT_EQ(count, keys.size());
    EXPECT_EQ(qvRefLockTakes(host), int64_t(keys.size()));
    EXPECT_EQ(qvRefLockReleases(host), int64_t(keys.size()));
    c->qvKeyedDestroy(c);
    ext->base.qvExtensionUnload(&ext->base);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(KeyedLock, SharedHoldsAndDestroyWhileHeld) {
    QVHost *host = qvHostCreate();
    qvRefKeyedSetLocking(host, true);
    QVKeyedExtension *ext = loadKeyed(host);
    const QVKeyedDesc d = u32Desc();
    QVKeyedCollection *c = ext->qvKeyedCreate(ext, &d, 0, 0);
    ASSERT_NE(c, nullptr);
    QVLock *lock = c->lock;
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Collection), 2);
    CovNode n{};
    n.varNumber = 4;
    c->qvKeyedInsert(c, &n);
    // Model set-up's walk: a shared hold, then the collection's own (shared) operations.
    ASSERT_EQ(lock->qvLockTake(lock, 0, 1), 0u);
    EXPECT_EQ(qvRefLockState(lock), 1);
    EXPECT_EQ(c->qvKeyedFirst(c), &n);
    EXPECT_EQ(c->qvKeyedNext(c, &n), nullptr);
    EXPECT_EQ(qvRefLockState(lock), 1);
    EXPECT_EQ(qvRefLockTakes(host) - qvRefLockReleases(host), 1);
    // Destroy with the hold outstanding returns and frees the collection and its lock.
    EXPECT_EQ(c->qvKeyedDestroy(c), 0u);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Collection), 0);
    ext->base.qvExtensionUnload(&ext->base);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(KeyedLock, ReleaseWithoutAHoldIsRefused) {
    QVHost *host = qvHostCreate();
    qvRefKeyedSetLocking(host, true);
    QVKeyedExtension *ext = loadKeyed(host);
    const QVKeyedDesc d = u32Desc();
    QVKeyedCollection *c = ext->qvKeyedCreate(ext, &d, 0, 0);
    EXPECT_NE(c->lock->qvLockRelease(c->lock), 0u);
    ASSERT_EQ(c->lock->qvLockTake(c->lock, 1, 1), 0u);
    EXPECT_EQ(qvRefLockState(c->lock), -1);
    EXPECT_EQ(c->lock->qvLockRelease(c->lock), 0u);
    EXPECT_EQ(qvRefLockState(c->lock), 0);
    ext->base.qvExtensionUnload(&ext->base); // frees the collection left alive
    EXPECT_EQ(qvHostLiveTotal(host), 0);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(KeyedCreate, FailuresAndBadDescriptorsLeaveNothing) {
    for (bool locked : {false, true}) {
        QVHost *host = qvHostCreate();
        qvRefKeyedSetLocking(host, locked);
        QVKeyedExtension *ext = loadKeyed(host);
        const QVKeyedDesc d = u32Desc();
        const int calls = locked ? 2 : 1;
        for (int n = 1; n <= calls + 1; ++n) {
            SCOPED_TRACE(::testing::Message() << "locked " << locked << " fail at " << n);
            qvHostFailAt(host, QVHostResource::Collection, n);
            QVKeyedCollection *c = ext->qvKeyedCreate(ext, &d, 0, 0);
            qvHostFailAt(host, QVHostResource::Collection, 0);
            if (n <= calls) {
                EXPECT_EQ(c, nullptr);
                EXPECT_EQ(qvHostLive(host, QVHostResource::Collection), 0);
            } else {
                ASSERT_NE(c, nullptr);
                c->qvKeyedDestroy(c);
            }
        }
        QVKeyedDesc bad = d;
        bad.unique = 0;
        EXPECT_EQ(ext->qvKeyedCreate(ext, &bad, 0, 0), nullptr);
        bad = d;
        bad.keyType = 5;
        EXPECT_EQ(ext->qvKeyedCreate(ext, &bad, 0, 0), nullptr);
        bad = d;
        bad.keyType = QVKEY_TYPE_TABLE; // no table
        EXPECT_EQ(ext->qvKeyedCreate(ext, &bad, 0, 0), nullptr);
        bad = d;
        bad.keyOffset = 8; // inside the link words
        EXPECT_EQ(ext->qvKeyedCreate(ext, &bad, 0, 0), nullptr);
        EXPECT_EQ(ext->qvKeyedCreate(ext, nullptr, 0, 0), nullptr);
        EXPECT_EQ(qvHostLive(host, QVHostResource::Collection), 0);
        ext->base.qvExtensionUnload(&ext->base);
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
}

} // namespace

} // namespace test_keyed
