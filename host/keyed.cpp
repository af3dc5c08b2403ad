// The "qvkeyed" sibling: keyed collections over caller-owned nodes, with an optional
// reader-writer lock. Key type 9 keeps a u32-keyed threaded AVL tree of its own (balance and
// thread bits in the nodes' link words); key type 0 applies the caller's operation table to
// trees whose root words the caller keeps.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host_impl.h"
#include "qvrefkeyed.h"

namespace qvhost {
namespace {

// Builds an extension object whose create slot checks a descriptor and returns a collection filled
// with function pointers. Each collection operation casts the public struct back to its
// implementation, tests the key type, holds the optional lock and then works on the tree. The code
// links and reads the callers' nodes but never allocates or frees them. The extension lists its
// live collections, and unloading frees those still listed, so neither they nor their locks may be
// used afterwards. Extensions, collections and locks are counted as resources on the host, and
// each release must match a take.
struct KeyedExtImpl;

struct LockImpl final : QVLock {
    HostImpl *host = nullptr;
    std::mutex m;
    std::condition_variable cv;
    int64_t readers = 0;
    bool writer = false;
};

// Blocks until the lock is free for the mode asked; the third argument is ignored, so there is no
// time limit. The lock does not know its holders: a thread that holds it and asks for exclusive
// use waits for itself.
QVStatus lockTake(QVLock *lock, int32_t exclusive, int64_t) {
    auto *l = static_cast<LockImpl *>(lock);
    if (!l) return QV_ERR_BAD_ATTRIBUTE;
    std::unique_lock<std::mutex> lk(l->m);
    if (exclusive) {
        l->cv.wait(lk, [l] { return !l->writer && l->readers == 0; });
        l->writer = true;
    } else {
        l->cv.wait(lk, [l] { return !l->writer; });
        ++l->readers;
    }
    // The counter belongs to the host and is shared by the locks of its collections, so this
    // lock's mutex alone does not guard it.
    ++l->host->lockTakes;
    return QV_OK;
}

// The caller does not say which mode it held. The state tells, because a writer and readers never
// hold together: with two readers, the first release leaves 1 and the second 0.
QVStatus lockRelease(QVLock *lock) {
    auto *l = static_cast<LockImpl *>(lock);
    if (!l) return QV_ERR_BAD_ATTRIBUTE;
    {
        std::lock_guard<std::mutex> lk(l->m);
        if (l->writer)
            l->writer = false;
        else if (l->readers > 0)
            --l->readers;
        else
            return QV_ERR_BAD_ATTRIBUTE; // nothing held
        ++l->host->lockReleases;
    }
    // Readers and writers wait on the same condition variable with different conditions, and
    // several readers may enter at once, so all are woken to test again.
    l->cv.notify_all();
    return QV_OK;
}

// Holds the collection's lock (when it has one) for one operation.
class Hold {
public:
    // A null lock means the collection was made without locking, and the hold does nothing. A
    // thread that already has the collection's lock exclusively must not call an operation that
    // makes a Hold, as it would block.
    Hold(QVLock *lock, bool exclusive) : lock_(lock) {
        if (lock_) lockTake(lock_, exclusive ? 1 : 0, 1);
    }
    ~Hold() {
        if (lock_) lockRelease(lock_);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    QVLock *lock_;
};

struct CollectionImpl final : QVKeyedCollection {
    HostImpl *host = nullptr;
    KeyedExtImpl *ext = nullptr;
    QVKeyedDesc desc{};
    void *root = nullptr; // type 9
    // Owns the object that the public lock field points to; null when the collection has no lock.
    std::unique_ptr<LockImpl> lockImpl;
};

struct KeyedExtImpl final : QVKeyedExtension {
    HostImpl *host = nullptr;
    // Collections are made and destroyed from any thread (every worker makes its own).
    std::mutex m;
    std::vector<CollectionImpl *> collections;
};

// ---- the type-9 threaded tree ----

uintptr_t &link(void *node, int dir) {
    // Side 0 is left and side 1 is right, so the insertion code can be written once for both
    // mirror images.
    return static_cast<QVADDAvlNode *>(node)->*(dir ? &QVADDAvlNode::right : &QVADDAvlNode::left);
}
bool isThread(uintptr_t w) { return (w & QVLINK_THREAD) != 0; }
// Flags share the word with the address, so node addresses must have those low bits clear.
void *target(uintptr_t w) { return reinterpret_cast<void *>(w & ~uintptr_t(QVLINK_FLAGS)); }
uintptr_t word(void *node) { return reinterpret_cast<uintptr_t>(node); }
void *child(void *node, int dir) {
    uintptr_t w = link(node, dir);
    return isThread(w) ? nullptr : target(w);
}
// Right bit minus left bit: -1 is left-heavy, 0 even, 1 right-heavy. setBalance clears both bits
// first, so at most one is set.
int balanceOf(void *node) { return int(link(node, 1) & 1) - int(link(node, 0) & 1); }
void setBalance(void *node, int b) {
    link(node, 0) &= ~uintptr_t(QVLINK_BALANCE);
    link(node, 1) &= ~uintptr_t(QVLINK_BALANCE);
    if (b < 0) link(node, 0) |= QVLINK_BALANCE;
    if (b > 0) link(node, 1) |= QVLINK_BALANCE;
}
// Makes `value` (a child or a thread to `threadTo`) the link of `node` on side dir, keeping the
// node's balance bit on that side.
void setLink(void *node, int dir, void *childNode, void *threadTo) {
    uintptr_t keepBit = link(node, dir) & QVLINK_BALANCE;
    link(node, dir) = (childNode ? word(childNode) : (word(threadTo) | QVLINK_THREAD)) | keepBit;
}

// Copied bytewise, so the read does not depend on the type the caller gave the key field.
uint32_t keyOf(const CollectionImpl *c, const void *node) {
    uint32_t k;
    std::memcpy(&k, static_cast<const uint8_t *>(node) + c->desc.keyOffset, sizeof k);
    return k;
}

// Bounds the path arrays in treeInsert. With two 8-byte links in a node, a 64-bit address space
// holds fewer than 2^60 nodes, and an AVL tree of that many is under 1.45 * 60 = 87 levels high.
constexpr int kMaxDepth = 96;

// Returns the node itself when it was linked, or the node already holding the key, in which case
// nothing changes. Callers detect a duplicate by comparing the result with what they passed.
void *treeInsert(CollectionImpl *c, void *node) {
    if (!c->root) {
        // Null threads mark both ends of the order. Later leaves inherit them, which is how
        // keyedNext comes to return null after the last node.
        link(node, 0) = QVLINK_THREAD;
        link(node, 1) = QVLINK_THREAD;
        c->root = node;
        return node;
    }
    const uint32_t key = keyOf(c, node);
    void *path[kMaxDepth];
    int dirs[kMaxDepth];
    int depth = 0;
    void *p = c->root;
    for (;;) {
        const uint32_t pk = keyOf(c, p);
        if (key == pk) return p;
        const int dir = key < pk ? 0 : 1;
        path[depth] = p;
        dirs[depth] = dir;
        ++depth;
        if (isThread(link(p, dir))) break;
        p = target(link(p, dir));
    }
    // Link the node as p's child on side dir: it inherits p's thread on that side.
    const int dir = dirs[depth - 1];
    link(node, dir) = link(p, dir) & ~uintptr_t(QVLINK_BALANCE);
    // The parent is the new leaf's neighbour on the other side. Putting 5 to the left of 8, whose
    // left thread led to 3, gives 5 a left thread to 3 and a right thread to 8.
    link(node, 1 - dir) = word(p) | QVLINK_THREAD;
    // Must follow the copy of the parent's old thread above. Leaving out the thread bit turns the
    // link into a child link.
    link(p, dir) = word(node) | (link(p, dir) & QVLINK_BALANCE);

    // Climbs from the new leaf's parent for as long as the subtree below has grown taller.
    for (int i = depth - 1; i >= 0; --i) {
        void *w = path[i];
        const int d = dirs[i];
        const int grow = d ? 1 : -1;
        const int b = balanceOf(w);
        if (b == 0) {
            // An even node now leans and its subtree is one level higher, so the parent must be
            // looked at too.
            setBalance(w, grow);
            continue;
        }
        if (b == -grow) {
            // The shorter side caught up; the height is unchanged and nothing above is affected.
            setBalance(w, 0);
            break;
        }
        // w is heavy on the side that grew: rotate.
        const int o = 1 - d;
        void *y = child(w, d);
        void *top;
        if (balanceOf(y) == grow) {
            // single rotation
            void *inner = child(y, o);
            setLink(w, d, inner, y);
            setLink(y, o, w, nullptr);
            setBalance(w, 0);
            setBalance(y, 0);
            top = y;
        } else {
            // double rotation through y's inner child z
            void *z = child(y, o);
            const int bz = balanceOf(z);
            void *zo = child(z, o);
            void *zd = child(z, d);
            setLink(w, d, zo, z);
            setLink(y, o, zd, z);
            setLink(z, o, w, nullptr);
            setLink(z, d, y, nullptr);
            // z's subtrees are shared out: w gets the one on side o, y the one on side d. If z
            // leaned to one side, the node given the shorter subtree ends up leaning outward, away
            // from z.
            setBalance(w, bz == grow ? -grow : 0);
            setBalance(y, bz == -grow ? grow : 0);
            setBalance(z, 0);
            top = z;
        }
        if (i == 0) {
            c->root = top;
        } else {
            void *parent = path[i - 1];
            const int pd = dirs[i - 1];
            // The rotated subtree is as high as before the insertion, so the parent keeps its
            // balance bit and the climb ends.
            link(parent, pd) = word(top) | (link(parent, pd) & QVLINK_BALANCE);
        }
        break;
    }
    return node;
}

void *treeFind(const CollectionImpl *c, uint32_t key) {
    void *p = c->root;
    while (p) {
        const uint32_t pk = keyOf(c, p);
        if (key == pk) return p;
        const int dir = key < pk ? 0 : 1;
        // A thread leads back to a neighbour in key order, not down, so following it here could
        // circle forever.
        if (isThread(link(p, dir))) return nullptr;
        p = target(link(p, dir));
    }
    return nullptr;
}

void *leftmost(void *p) {
    while (p && !isThread(link(p, 0))) p = target(link(p, 0));
    return p;
}

// ---- collection operations ----

CollectionImpl *collectionFrom(QVKeyedCollection *c) { return static_cast<CollectionImpl *>(c); }

// The key item points at the four key bytes themselves, not at a node.
void *keyedFind(QVKeyedCollection *collection, const void *keyItem) {
    CollectionImpl *c = collectionFrom(collection);
    if (!c || !keyItem || c->desc.keyType != QVKEY_TYPE_U32) return nullptr;
    uint32_t key;
    std::memcpy(&key, keyItem, sizeof key);
    Hold hold(c->lock, false);
    return treeFind(c, key);
}

void *keyedInsert(QVKeyedCollection *collection, void *node) {
    CollectionImpl *c = collectionFrom(collection);
    if (!c || !node || c->desc.keyType != QVKEY_TYPE_U32) return nullptr;
    Hold hold(c->lock, true);
    return treeInsert(c, node);
}

void *keyedFirst(QVKeyedCollection *collection) {
    CollectionImpl *c = collectionFrom(collection);
    if (!c || c->desc.keyType != QVKEY_TYPE_U32) return nullptr;
    Hold hold(c->lock, false);
    return leftmost(c->root);
}

// The node must be linked in this collection. With keys 1, 2, 3 and 2 as root, 1 has a thread
// straight to 2, 2 descends to 3, and 3 has a null thread. The lock covers one step only, so
// inserts may come between steps.
void *keyedNext(QVKeyedCollection *collection, void *node) {
    CollectionImpl *c = collectionFrom(collection);
    if (!c || !node || c->desc.keyType != QVKEY_TYPE_U32) return nullptr;
    Hold hold(c->lock, false);
    const uintptr_t w = link(node, 1);
    if (isThread(w)) return target(w);
    return leftmost(target(w));
}

// Wraps a caller's root word in a temporary header for the operation table. The lock in it is
// already held by the calling slot, so an insert operation that took it again would block.
QVADDAvlTree headerFor(const CollectionImpl *c, void *root) {
    QVADDAvlTree t{};
    t.root = root;
    t.keyOffset = int32_t(c->desc.keyOffset);
    t.keyLength = int32_t(c->desc.keyLength);
    t.lock = c->lock;
    return t;
}

void *keyedInsertAt(QVKeyedCollection *collection, void **rootWord, void *node) {
    CollectionImpl *c = collectionFrom(collection);
    if (!c || !rootWord || !node || c->desc.keyType != QVKEY_TYPE_TABLE) return nullptr;
    Hold hold(c->lock, true);
    // The root word is read only after the lock is held. The insertion may change the root in the
    // temporary header, so it is copied back before the lock is released.
    QVADDAvlTree t = headerFor(c, *rootWord);
    void *r = c->desc.ops->insert(&t, node);
    *rootWord = t.root;
    return r;
}

void *keyedFindAt(QVKeyedCollection *collection, void **rootWord, const void *keyItem) {
    CollectionImpl *c = collectionFrom(collection);
    if (!c || !rootWord || !keyItem || c->desc.keyType != QVKEY_TYPE_TABLE) return nullptr;
    Hold hold(c->lock, false);
    // The header is dropped after the search, so the caller's root word stays as it was.
    QVADDAvlTree t = headerFor(c, *rootWord);
    return c->desc.ops->find(&t, keyItem);
}

void freeCollection(CollectionImpl *c) {
    HostImpl *h = c->host;
    // Read before the delete, since a collection with a lock gives back two resource units and one
    // without gives back one.
    const bool locked = c->lockImpl != nullptr;
    delete c; // never waits on the lock: a hold still outstanding goes with it
    if (locked) releaseResource(&h->ops, Resource::Collection);
    releaseResource(&h->ops, Resource::Collection);
}

QVStatus keyedDestroy(QVKeyedCollection *collection) {
    CollectionImpl *c = collectionFrom(collection);
    if (!c) return QV_ERR_BAD_ATTRIBUTE;
    {
        // Unlisted before it is freed; otherwise keyedUnload would free it a second time.
        std::lock_guard<std::mutex> lk(c->ext->m);
        auto &list = c->ext->collections;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == c) {
                list.erase(it);
                break;
            }
        }
    }
    freeCollection(c);
    return QV_OK;
}

// The key must lie behind the link words, because linking a node overwrites them. Only unique keys
// are accepted, which matches treeInsert returning the existing node for an equal key.
bool descOk(const QVKeyedDesc *d) {
    if (!d || d->unique != 1) return false;
    if (d->keyType == QVKEY_TYPE_U32)
        return d->keyOffset >= sizeof(QVADDAvlNode) && d->keyOffset % 4 == 0;
    if (d->keyType == QVKEY_TYPE_TABLE)
        return d->ops && d->ops->insert && d->ops->find && d->keyOffset >= sizeof(QVADDAvlNode) &&
               d->keyOffset % 8 == 0;
    return false;
}

QVKeyedCollection *keyedCreate(QVKeyedExtension *extension, const QVKeyedDesc *desc, int64_t,
                               int64_t) {
    auto *ext = static_cast<KeyedExtImpl *>(extension);
    if (!ext || !descOk(desc)) return nullptr;
    QVHost *host = &ext->host->ops;
    // Read once, so that the units taken, the lock made and the cleanup agree even if the setting
    // changes meanwhile.
    const bool locked = ext->host->keyedLocks.load();
    if (!takeResource(host, Resource::Collection)) return nullptr;
    if (locked && !takeResource(host, Resource::Collection)) {
        releaseResource(host, Resource::Collection);
        return nullptr;
    }
    CollectionImpl *c = new (std::nothrow) CollectionImpl();
    LockImpl *l = locked ? new (std::nothrow) LockImpl() : nullptr;
    bool ok = c && (!locked || l);
    if (ok) {
        try {
            std::lock_guard<std::mutex> lk(ext->m);
            // Listing comes last among the steps that can fail, so the cleanup below has nothing
            // to unlist.
            ext->collections.push_back(c);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        delete c;
        delete l;
        if (locked) releaseResource(host, Resource::Collection);
        releaseResource(host, Resource::Collection);
        return nullptr;
    }
    // Clears only the public base, and must come before the slots and the lock pointer are set in
    // it.
    std::memset(static_cast<QVKeyedCollection *>(c), 0, sizeof(QVKeyedCollection));
    c->qvKeyedDestroy = keyedDestroy;
    c->qvKeyedFind = keyedFind;
    c->qvKeyedInsert = keyedInsert;
    c->qvKeyedFirst = keyedFirst;
    c->qvKeyedNext = keyedNext;
    c->qvKeyedInsertAt = keyedInsertAt;
    c->qvKeyedFindAt = keyedFindAt;
    c->host = ext->host;
    c->ext = ext;
    // A shallow copy: the operation table it points to must outlive the collection.
    c->desc = *desc;
    if (l) {
        std::memset(static_cast<QVLock *>(l), 0, sizeof(QVLock));
        l->qvLockTake = lockTake;
        l->qvLockRelease = lockRelease;
        l->host = ext->host;
        c->lockImpl.reset(l);
        c->lock = l;
    }
    return c;
}

// Does not take the extension's mutex, so no other thread may still be creating, destroying or
// using its collections. The cast relies on base being at the start of QVKeyedExtension, as
// keyedLoad returns its address.
QVStatus keyedUnload(QVExtension *extension) {
    auto *ext = static_cast<KeyedExtImpl *>(reinterpret_cast<QVKeyedExtension *>(extension));
    if (!ext) return 0;
    HostImpl *h = ext->host;
    // Calls freeCollection directly, because keyedDestroy would erase from the list being walked.
    for (CollectionImpl *c : ext->collections) freeCollection(c);
    delete ext;
    releaseResource(&h->ops, Resource::Extension);
    return 0;
}

} // namespace

QVExtension *keyedLoad(QVHost *host, QVJournal *) {
    if (!takeResource(host, Resource::Extension)) return nullptr;
    auto *ext = new (std::nothrow) KeyedExtImpl();
    if (!ext) {
        releaseResource(host, Resource::Extension);
        return nullptr;
    }
    std::memset(static_cast<QVKeyedExtension *>(ext), 0, sizeof(QVKeyedExtension));
    ext->base.qvExtensionUnload = keyedUnload;
    ext->qvKeyedCreate = keyedCreate;
    ext->host = impl(host);
    return &ext->base;
}

} // namespace qvhost

using namespace qvhost;

// Applies to collections created afterwards; existing ones keep the lock, or the lack of one, that
// they were made with.
void qvRefKeyedSetLocking(QVHost *host, bool on) {
    if (host) impl(host)->keyedLocks = on;
}

int64_t qvRefLockTakes(QVHost *host) { return host ? impl(host)->lockTakes.load() : 0; }
int64_t qvRefLockReleases(QVHost *host) { return host ? impl(host)->lockReleases.load() : 0; }

// Gives -1 for a writer, otherwise the number of readers. The slot comparison recognises locks
// made here before the cast; null or any other lock gives 0, the same as a free one.
int64_t qvRefLockState(QVLock *lock) {
    if (!lock || lock->qvLockTake != lockTake) return 0;
    auto *l = static_cast<LockImpl *>(lock);
    std::lock_guard<std::mutex> lk(l->m);
    return l->writer ? -1 : l->readers;
}
