// The threaded AVL tree of points: random inserts and deletes against std::set with a full
// invariant check (order, balance bits against heights, threads to the in-order neighbours,
// the two end threads), the find-near table, key length 0, the only node, a duplicate insert,
// and the locked entries shared by readers and a writer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "qvadd_points.h"
#include "qvrefhost.h"
#include "qvrefkeyed.h"

namespace test_avl {

namespace {

using Key = std::array<double, 2>;

// Owns the nodes and their coordinates. Each node points into keys, so neither vector may be
// resized after construction, and a copied pool would still point at the first pool's keys.
struct Pool {
    std::vector<QVADDPointNode> nodes;
    std::vector<Key> keys;
    explicit Pool(size_t n) : nodes(n), keys(n) {
        for (size_t i = 0; i < n; ++i) nodes[i].coords = keys[i].data();
    }
};

// Masks the flag bits off a link word to get the node address. A link made of flags alone gives
// null, which is how the end threads compare equal to a missing neighbour.
QVADDPointNode *at(uintptr_t w) {
    return reinterpret_cast<QVADDPointNode *>(w & ~uintptr_t(QVLINK_FLAGS));
}

// Walks a tree and records the first broken rule in why. The flag ok is not reset between runs, so
// one failure stays visible through later runs of the same checker.
struct Checker {
    explicit Checker(int32_t dims) : d(dims) {}
    int32_t d;
    std::vector<const QVADDPointNode *> order;
    bool ok = true;
    std::string why;

    void fail(const std::string &s) {
        if (ok) why = s;
        ok = false;
    }
    // Recurses left, node, right, which fills order with the nodes in key order while the heights
    // are computed. A thread counts as an empty subtree of height 0.
    int height(const QVADDPointNode *n) {
        const uintptr_t l = n->left, r = n->right;
        if ((l & QVLINK_BALANCE) && (r & QVLINK_BALANCE)) fail("both balance bits set");
        const int hl = (l & QVLINK_THREAD) ? 0 : height(at(l));
        order.push_back(n);
        const int hr = (r & QVLINK_THREAD) ? 0 : height(at(r));
        // Bit 0 of a link marks its side as the taller one. With heights 1 on the left and 2 on
        // the right, only the right bit may be set, giving 1. As bal stays within -1 to 1, a
        // height difference of 2 can never match, so this also enforces the AVL limit.
        const int bal = static_cast<int>(r & 1) - static_cast<int>(l & 1);
        if (hr - hl != bal) fail("balance bits do not match the heights");
        return 1 + (hl > hr ? hl : hr);
    }
    // Checks the tree and returns its keys in order.
    std::vector<Key> run(const QVADDAvlTree &t) {
        order.clear();
        if (t.root) height(static_cast<const QVADDPointNode *>(t.root));
        std::vector<Key> keys;
        for (size_t i = 0; i < order.size(); ++i) {
            const QVADDPointNode *n = order[i];
            const QVADDPointNode *pred = i ? order[i - 1] : nullptr;
            const QVADDPointNode *succ = i + 1 < order.size() ? order[i + 1] : nullptr;
            // For the first node pred is null, so its thread must carry no address; the right
            // thread of the last node is treated alike.
            if ((n->left & QVLINK_THREAD) && at(n->left) != pred) fail("left thread");
            if ((n->right & QVLINK_THREAD) && at(n->right) != succ) fail("right thread");
            // With one dimension the second coordinate is not read, since it may not exist.
            keys.push_back(Key{n->coords[0], d > 1 ? n->coords[1] : 0.0});
            // The comparison is strict, so a duplicate key fails here too.
            if (i && !(keys[i - 1] < keys[i])) fail("keys out of order");
        }
        if (!order.empty()) {
            if (order.front()->left > 3) fail("first left link is not an end thread");
            if (order.back()->right > 3) fail("last right link is not an end thread");
        }
        return keys;
    }
};

// Makes an empty tree over keys of two doubles. Keys are reached through a pointer, as in a node's
// coords, so lookups and deletes are given &kp, the address of a key pointer.
QVADDAvlTree tree2() {
    QVADDAvlTree t{};
    t.keyOffset = 16;
    t.keyLength = 2;
    return t;
}

TEST(AvlTree, RandomInsertsAndDeletesAgreeWithStdSet) {
    std::mt19937_64 rng(7);
    // There are 61 * 61 = 3721 possible keys, so duplicates and successful deletes are frequent,
    // and the 20000 nodes of the pool cannot run out.
    std::uniform_int_distribution<int> coord(0, 60);
    std::uniform_int_distribution<int> coin(0, 99);
    Pool pool(20000);
    std::vector<QVADDPointNode *> freeNodes;
    for (auto &n : pool.nodes) freeNodes.push_back(&n);
    QVADDAvlTree t = tree2();
    std::set<Key> model;
    Checker check(2);
    for (int step = 0; step < 100000; ++step) {
        const Key k{static_cast<double>(coord(rng)), static_cast<double>(coord(rng))};
        const double *kp = k.data();
        // Insert more often early, so that the tree grows and then churns.
        if (coin(rng) < (step < 50000 ? 65 : 45)) {
            // The node is only looked at here; it leaves the free list once the tree has accepted
            // it, so a refused node is used again.
            QVADDPointNode *node = freeNodes.back();
            *reinterpret_cast<Key *>(node->coords) = k;
            // A marker value that shows whether a refused insert touched the links.
            node->left = node->right = 0x5550;
            void *got = qvaddAvlInsert(&t, node);
            // The model is asked before it is changed, because the expected return value depends
            // on whether the key was already present.
            if (model.count(k)) {
                ASSERT_NE(got, node);
                ASSERT_EQ(*reinterpret_cast<Key *>(static_cast<QVADDPointNode *>(got)->coords), k);
                ASSERT_EQ(node->left, 0x5550u) << "a refused node keeps its links";
                ASSERT_EQ(node->right, 0x5550u);
            } else {
                ASSERT_EQ(got, node);
                model.insert(k);
                freeNodes.pop_back();
            }
        } else {
            void *got = qvaddAvlDelete(&t, &kp);
            // erase returns the number of keys removed, so this updates the model and tells
            // whether the tree should have found the key.
            if (model.erase(k)) {
                ASSERT_NE(got, nullptr);
                auto *n = static_cast<QVADDPointNode *>(got);
                ASSERT_EQ(*reinterpret_cast<Key *>(n->coords), k);
                // A deleted node comes back with cleared links and can go straight to the free
                // list.
                ASSERT_EQ(n->left, 0u);
                ASSERT_EQ(n->right, 0u);
                freeNodes.push_back(n);
            } else {
                ASSERT_EQ(got, nullptr);
            }
        }
        // The full check visits the whole tree, so it runs every 500 steps. The last step is named
        // separately because 99999 is not a multiple of 500.
        if (step % 500 == 0 || step == 99999) {
            const std::vector<Key> keys = check.run(t);
            ASSERT_TRUE(check.ok) << check.why << " at step " << step;
            ASSERT_EQ(keys, std::vector<Key>(model.begin(), model.end())) << step;
            for (const Key &m : model) {
                const double *mp = m.data();
                ASSERT_NE(qvaddAvlFind(&t, &mp), nullptr);
            }
        }
    }
}

// Sorted input is the worst case for a tree that does not rebalance: it would become a chain of
// 4096 nodes.
TEST(AvlTree, IncreasingInsertsStayBalanced) {
    Pool pool(4096);
    QVADDAvlTree t = tree2();
    for (size_t i = 0; i < pool.nodes.size(); ++i) {
        pool.keys[i] = Key{static_cast<double>(i), 0.0};
        ASSERT_EQ(qvaddAvlInsert(&t, &pool.nodes[i]), &pool.nodes[i]);
    }
    Checker check(2);
    check.run(t);
    EXPECT_TRUE(check.ok) << check.why;
    // Height of 4096 keys is at most 1.44 log2(n) + 1.
    std::function<int(uintptr_t)> h = [&](uintptr_t w) -> int {
        if (w & QVLINK_THREAD) return 0;
        const int a = h(at(w)->left), b = h(at(w)->right);
        return 1 + (a > b ? a : b);
    };
    // log2(4096) is 12, and 1.44 * 12 + 1 = 18.28, so 18 is the greatest whole height allowed.
    EXPECT_LE(h(reinterpret_cast<uintptr_t>(t.root)), 18);
}

TEST(AvlTree, FindNearTable) {
    Pool pool(3);
    QVADDAvlTree t = tree2();
    const double xs[] = {10, 20, 30};
    for (int i = 0; i < 3; ++i) {
        pool.keys[static_cast<size_t>(i)] = Key{xs[i], 1.0};
        qvaddAvlInsert(&t, &pool.nodes[static_cast<size_t>(i)]);
    }
    QVADDPointNode *n10 = &pool.nodes[0], *n20 = &pool.nodes[1], *n30 = &pool.nodes[2];
    // Lower and upper are the strict neighbours of the key, even when the key itself is found.
    // Order is by first coordinate, then second: (20, 0) falls between n10 and n20, while (20, 2)
    // falls between n20 and n30.
    struct Case {
        Key key;
        void *found, *lower, *upper;
    } cases[] = {
        {{5, 1}, nullptr, nullptr, n10}, {{35, 0}, nullptr, n30, nullptr},
        {{15, 9}, nullptr, n10, n20},    {{20, 0}, nullptr, n10, n20},
        {{20, 1}, n20, n10, n30},        {{10, 1}, n10, nullptr, n20},
        {{30, 1}, n30, n20, nullptr},    {{20, 2}, nullptr, n20, n30},
    };
    for (const Case &c : cases) {
        const double *kp = c.key.data();
        // Address 1 is no real node, so an output left unwritten fails the comparison.
        void *lo = reinterpret_cast<void *>(1), *hi = reinterpret_cast<void *>(1);
        EXPECT_EQ(qvaddAvlFindNear(&t, &kp, &lo, &hi), c.found) << c.key[0] << "," << c.key[1];
        EXPECT_EQ(lo, c.lower) << c.key[0] << "," << c.key[1];
        EXPECT_EQ(hi, c.upper) << c.key[0] << "," << c.key[1];
    }
    // Null outputs are allowed; an empty tree gives 0 everywhere.
    const double *kp = cases[0].key.data();
    EXPECT_EQ(qvaddAvlFindNear(&t, &kp, nullptr, nullptr), nullptr);
    QVADDAvlTree empty = tree2();
    void *lo = &t, *hi = &t;
    EXPECT_EQ(qvaddAvlFindNear(&empty, &kp, &lo, &hi), nullptr);
    EXPECT_EQ(lo, nullptr);
    EXPECT_EQ(hi, nullptr);
}

TEST(AvlTree, KeyLengthZeroMakesEveryKeyTheRoot) {
    Pool pool(3);
    QVADDAvlTree t = tree2();
    t.keyLength = 0;
    ASSERT_EQ(qvaddAvlInsert(&t, &pool.nodes[0]), &pool.nodes[0]);
    // With no coordinates to compare, all keys are equal, so the second insert is refused as a
    // duplicate and returns the first node.
    EXPECT_EQ(qvaddAvlInsert(&t, &pool.nodes[1]), &pool.nodes[0]);
    const double *kp = pool.keys[2].data();
    EXPECT_EQ(qvaddAvlFind(&t, &kp), &pool.nodes[0]);
    void *lo = &t, *hi = &t;
    EXPECT_EQ(qvaddAvlFindNear(&t, &kp, &lo, &hi), &pool.nodes[0]);
    EXPECT_EQ(lo, nullptr);
    EXPECT_EQ(hi, nullptr);
    EXPECT_EQ(qvaddAvlDelete(&t, &kp), &pool.nodes[0]);
    EXPECT_EQ(t.root, nullptr);
}

TEST(AvlTree, DeletingTheOnlyNodeEmptiesTheTree) {
    Pool pool(1);
    pool.keys[0] = Key{1, 2};
    QVADDAvlTree t = tree2();
    qvaddAvlInsert(&t, &pool.nodes[0]);
    // Exactly the thread flag: no balance bit, and no address because the node is both first and
    // last.
    EXPECT_EQ(pool.nodes[0].left, QVLINK_THREAD);
    EXPECT_EQ(pool.nodes[0].right, QVLINK_THREAD);
    // Differs only in the second coordinate, so a delete that compared just the first would
    // wrongly remove the node.
    const Key other{1, 3};
    const double *op = other.data();
    EXPECT_EQ(qvaddAvlDelete(&t, &op), nullptr);
    const double *kp = pool.keys[0].data();
    EXPECT_EQ(qvaddAvlDelete(&t, &kp), &pool.nodes[0]);
    EXPECT_EQ(t.root, nullptr);
    EXPECT_EQ(qvaddAvlDelete(&t, &kp), nullptr);
}

// The keyed collection below is given this table. Find and remove are called with the same
// arguments, so swapped entries could compile unnoticed.
TEST(AvlTree, OperationTableOrder) {
    EXPECT_EQ(qvaddAvlOps.insert, &qvaddAvlInsert);
    EXPECT_EQ(qvaddAvlOps.find, &qvaddAvlFind);
    EXPECT_EQ(qvaddAvlOps.findNear, &qvaddAvlFindNear);
    EXPECT_EQ(qvaddAvlOps.remove, &qvaddAvlDelete);
    EXPECT_EQ(qvaddAvlOps.insertLocked, &qvaddAvlInsertLocked);
    EXPECT_EQ(qvaddAvlOps.findLocked, &qvaddAvlFindLocked);
    EXPECT_EQ(qvaddAvlOps.findNearLocked, &qvaddAvlFindNearLocked);
    EXPECT_EQ(qvaddAvlOps.removeLocked, &qvaddAvlDeleteLocked);
}

// Four readers look up keys that stay in the tree while one writer inserts and deletes others,
// all through the locked entries on a lock of the host's collections.
TEST(AvlTree, LockedEntriesShareTheTree) {
    QVHost *host = qvHostCreate();
    ASSERT_NE(host, nullptr);
    // Locking is switched on before the collection is created, because the test needs the
    // collection's lock.
    qvRefKeyedSetLocking(host, true);
    auto *ext =
        reinterpret_cast<QVKeyedExtension *>(host->qvExtensionLoad(host, u"qvkeyed", 7, nullptr));
    ASSERT_NE(ext, nullptr);
    QVKeyedDesc desc{2, QVADD_POINT_KEY_OFFSET, QVKEY_TYPE_TABLE, 1, &qvaddAvlOps};
    QVKeyedCollection *coll = ext->qvKeyedCreate(ext, &desc, 0, 0);
    ASSERT_NE(coll, nullptr);
    ASSERT_NE(coll->lock, nullptr);
    // Setup may already have taken locks, so the later check looks for growth from this count.
    const int64_t takes0 = qvRefLockTakes(host);

    constexpr int kStable = 200, kChurn = 200;
    Pool pool(kStable + kChurn);
    QVADDAvlTree t = tree2();
    // The tree only borrows the lock; the collection must outlive its use by the threads.
    t.lock = coll->lock;
    // Signs alternate with i (0, 1, -2, 3, ...), so the stable keys span -198 to 199 and the
    // churned ones fall beyond both ends, from -398 to 399.
    for (int i = 0; i < kStable + kChurn; ++i)
        pool.keys[static_cast<size_t>(i)] = Key{static_cast<double>(i % 2 ? i : -i), 0.5};
    // Only the stable keys go in before the threads start, so any failed lookup of one is an
    // error.
    for (int i = 0; i < kStable; ++i) qvaddAvlInsertLocked(&t, &pool.nodes[static_cast<size_t>(i)]);

    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            // Readers start at different keys and step by 7, which shares no factor with 200, so
            // each cycles through all stable keys.
            int i = r;
            while (!stop.load()) {
                const double *kp = pool.keys[static_cast<size_t>(i % kStable)].data();
                if (!qvaddAvlFindLocked(&t, &kp)) ++misses;
                void *lo = nullptr, *hi = nullptr;
                if (!qvaddAvlFindNearLocked(&t, &kp, &lo, &hi)) ++misses;
                i += 7;
            }
        });
    }
    std::thread writer([&] {
        for (int round = 0; round < 30; ++round) {
            // Each round removes everything it inserted, which is why exactly kStable keys are
            // expected at the end.
            for (int i = kStable; i < kStable + kChurn; ++i)
                qvaddAvlInsertLocked(&t, &pool.nodes[static_cast<size_t>(i)]);
            for (int i = kStable; i < kStable + kChurn; ++i) {
                const double *kp = pool.keys[static_cast<size_t>(i)].data();
                qvaddAvlDeleteLocked(&t, &kp);
            }
        }
        // Set after the last round, so the readers are not told to stop while the tree is still
        // changing.
        stop = true;
    });
    writer.join();
    for (auto &th : readers) th.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(qvRefLockState(coll->lock), 0) << "every hold released";
    EXPECT_GT(qvRefLockTakes(host), takes0);
    EXPECT_EQ(qvRefLockTakes(host), qvRefLockReleases(host));
    // The checker reads the tree without the lock, so it may run only after all threads have been
    // joined.
    Checker check(2);
    EXPECT_EQ(check.run(t).size(), static_cast<size_t>(kStable));
    EXPECT_TRUE(check.ok) << check.why;
    // Torn down in reverse order of creation: collection, extension, host.
    coll->qvKeyedDestroy(coll);
    ext->base.qvExtensionUnload(&ext->base);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

} // namespace

} // namespace test_avl
