// The threaded AVL tree of points: the operations the qvkeyed collections apply to trees whose
// root words the engine keeps. Empty child links are threads to the in-order neighbours (bit
// 2), the balance sits in bit 1 of the link on the taller side. Nothing here allocates: nodes
// belong to the caller and the paths live in fixed arrays.
#include <cstdint>
#include <cstring>

#include "qvadd_points.h"

namespace {

constexpr int kInsertPath = 91; // no AVL tree that fits in 64-bit memory is taller
constexpr int kDeletePath = 90;

using Word = uintptr_t;

Word &link(void *node, int dir) {
    auto *n = static_cast<QVADDAvlNode *>(node);
    return dir ? n->right : n->left;
}
bool isThread(Word w) { return (w & QVLINK_THREAD) != 0; }
void *target(Word w) { return reinterpret_cast<void *>(w & ~Word(QVLINK_FLAGS)); }
Word addr(const void *node) { return reinterpret_cast<Word>(node); }
void *child(void *node, int dir) {
    const Word w = link(node, dir);
    return isThread(w) ? nullptr : target(w);
}
// -1 left-heavy, 0 balanced, +1 right-heavy.
int balanceOf(void *node) {
    return static_cast<int>(link(node, 1) & QVLINK_BALANCE) -
           static_cast<int>(link(node, 0) & QVLINK_BALANCE);
}
void setBalance(void *node, int b) {
    link(node, 0) &= ~Word(QVLINK_BALANCE);
    link(node, 1) &= ~Word(QVLINK_BALANCE);
    if (b < 0) link(node, 0) |= QVLINK_BALANCE;
    if (b > 0) link(node, 1) |= QVLINK_BALANCE;
}
// The link of `node` on side dir becomes the child `c`, or a thread to `threadTo` when c is
// null; the node's balance bit on that side stays.
void setLink(void *node, int dir, void *c, void *threadTo) {
    const Word keep = link(node, dir) & QVLINK_BALANCE;
    link(node, dir) = (c ? addr(c) : (addr(threadTo) | QVLINK_THREAD)) | keep;
}
// Replaces a child link word keeping the balance bit.
void setChild(void *node, int dir, void *c) {
    link(node, dir) = addr(c) | (link(node, dir) & QVLINK_BALANCE);
}
int heavy(int dir) { return dir ? 1 : -1; }

const double *keyOfNode(const QVADDAvlTree *t, const void *node) {
    const double *k;
    std::memcpy(&k, static_cast<const char *>(node) + t->keyOffset, sizeof k);
    return k;
}
const double *keyOfItem(const void *keyItem) {
    const double *k;
    std::memcpy(&k, keyItem, sizeof k);
    return k;
}

// -1, 0 or 1: the lexicographic order; a coordinate at which neither value is greater counts
// as equal, so a NaN on either side never decides.
int compare(const double *a, const double *b, int32_t d) {
    for (int32_t i = 0; i < d; ++i) {
        if (a[i] > b[i]) return 1;
        if (b[i] > a[i]) return -1;
    }
    return 0;
}

// The in-order neighbour of x on side dir (0 predecessor, 1 successor), or null.
void *neighbour(void *x, int dir) {
    const Word w = link(x, dir);
    if (isThread(w)) return target(w);
    void *p = target(w);
    while (!isThread(link(p, 1 - dir))) p = target(link(p, 1 - dir));
    return p;
}

// The node with an equal key, or null; *lastNode and *lastDir tell where an absent key's
// descent left the tree along a thread.
void *descend(const QVADDAvlTree *t, const double *key, void **lastNode, int *lastDir) {
    void *p = t->root;
    *lastNode = nullptr;
    *lastDir = 0;
    while (p) {
        const int c = compare(key, keyOfNode(t, p), t->keyLength);
        if (c == 0) return p;
        const int dir = c > 0;
        if (isThread(link(p, dir))) {
            *lastNode = p;
            *lastDir = dir;
            return nullptr;
        }
        p = target(link(p, dir));
    }
    return nullptr;
}

// Rotates the subtree at w, heavy on side o, whose height shrank or grew; returns the new top.
// *heightSame is set when the rotated subtree keeps its height (a delete then stops).
void *rotate(void *w, int o, bool *heightSame) {
    const int d = 1 - o;
    void *y = child(w, o);
    const int by = balanceOf(y);
    *heightSame = false;
    if (by != -heavy(o)) {
        // Single rotation: y up, w down on side d; y's inner subtree goes to w.
        void *inner = child(y, d);
        setLink(w, o, inner, y);
        setLink(y, d, w, nullptr);
        if (by == 0) {
            // Only after a delete: the height stays.
            setBalance(w, heavy(o));
            setBalance(y, heavy(d));
            *heightSame = true;
        } else {
            setBalance(w, 0);
            setBalance(y, 0);
        }
        return y;
    }
    // Double rotation through y's inner child z.
    void *z = child(y, d);
    const int bz = balanceOf(z);
    void *zd = child(z, d);
    void *zo = child(z, o);
    setLink(w, o, zd, z);
    setLink(y, d, zo, z);
    setLink(z, d, w, nullptr);
    setLink(z, o, y, nullptr);
    setBalance(w, bz == heavy(o) ? heavy(d) : 0);
    setBalance(y, bz == heavy(d) ? heavy(o) : 0);
    setBalance(z, 0);
    return z;
}

void replaceInParent(QVADDAvlTree *t, void *const *path, const int *dirs, int i, void *top) {
    if (i == 0)
        t->root = top;
    else
        setChild(path[i - 1], dirs[i - 1], top);
}

class Hold {
public:
    Hold(const QVADDAvlTree *t, int32_t exclusive) : lock_(t ? t->lock : nullptr) {
        if (lock_ && lock_->qvLockTake) lock_->qvLockTake(lock_, exclusive, 1);
    }
    ~Hold() {
        if (lock_ && lock_->qvLockRelease) lock_->qvLockRelease(lock_);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    QVLock *lock_;
};

} // namespace

void *qvaddAvlInsert(QVADDAvlTree *t, void *node) {
    if (!t || !node) return nullptr;
    if (!t->root) {
        link(node, 0) = QVLINK_THREAD;
        link(node, 1) = QVLINK_THREAD;
        t->root = node;
        return node;
    }
    const double *key = keyOfNode(t, node);
    void *path[kInsertPath];
    int dirs[kInsertPath];
    int depth = 0;
    void *p = t->root;
    for (;;) {
        const int c = compare(key, keyOfNode(t, p), t->keyLength);
        if (c == 0) return p;
        const int dir = c > 0;
        path[depth] = p;
        dirs[depth] = dir;
        ++depth;
        if (isThread(link(p, dir))) break;
        p = target(link(p, dir));
    }
    // The new node inherits p's thread on that side and threads back to p on the other.
    const int dir = dirs[depth - 1];
    link(node, dir) = link(p, dir) & ~Word(QVLINK_BALANCE);
    link(node, 1 - dir) = addr(p) | QVLINK_THREAD;
    setChild(p, dir, node);

    for (int i = depth - 1; i >= 0; --i) {
        void *w = path[i];
        const int d = dirs[i];
        const int b = balanceOf(w);
        if (b == 0) {
            setBalance(w, heavy(d));
            continue;
        }
        if (b == -heavy(d)) {
            setBalance(w, 0);
            break;
        }
        bool same = false;
        void *top = rotate(w, d, &same);
        replaceInParent(t, path, dirs, i, top);
        break;
    }
    return node;
}

void *qvaddAvlFind(QVADDAvlTree *t, const void *keyItem) {
    if (!t || !keyItem) return nullptr;
    void *last = nullptr;
    int lastDir = 0;
    return descend(t, keyOfItem(keyItem), &last, &lastDir);
}

void *qvaddAvlFindNear(QVADDAvlTree *t, const void *keyItem, void **lower, void **upper) {
    void *lo = nullptr, *hi = nullptr, *found = nullptr;
    if (t && keyItem && t->root) {
        void *last = nullptr;
        int lastDir = 0;
        found = descend(t, keyOfItem(keyItem), &last, &lastDir);
        if (found) {
            lo = neighbour(found, 0);
            hi = neighbour(found, 1);
        } else if (last) {
            void *across = target(link(last, lastDir));
            lo = lastDir ? last : across;
            hi = lastDir ? across : last;
        }
    }
    if (lower) *lower = lo;
    if (upper) *upper = hi;
    return found;
}

void *qvaddAvlDelete(QVADDAvlTree *t, const void *keyItem) {
    if (!t || !keyItem || !t->root) return nullptr;
    const double *key = keyOfItem(keyItem);
    void *path[kDeletePath];
    int dirs[kDeletePath];
    int k = 0;
    void *n = t->root;
    for (;;) {
        const int c = compare(key, keyOfNode(t, n), t->keyLength);
        if (c == 0) break;
        const int dir = c > 0;
        if (isThread(link(n, dir))) return nullptr;
        path[k] = n;
        dirs[k] = dir;
        ++k;
        n = target(link(n, dir));
    }

    void *left = child(n, 0), *right = child(n, 1);
    if (!left || !right) {
        // At most one child: unlink n.
        if (!left && !right) {
            if (k == 0) {
                t->root = nullptr;
            } else {
                // The parent takes the thread n had on the side n hung from.
                const int pd = dirs[k - 1];
                void *parent = path[k - 1];
                const Word keep = link(parent, pd) & QVLINK_BALANCE;
                link(parent, pd) = (link(n, pd) & ~Word(QVLINK_BALANCE)) | keep;
            }
        } else {
            // A lone child is a leaf (AVL); it takes n's thread on its empty side.
            const int cd = left ? 0 : 1;
            void *c = left ? left : right;
            const Word keep = link(c, 1 - cd) & QVLINK_BALANCE;
            link(c, 1 - cd) = (link(n, 1 - cd) & ~Word(QVLINK_BALANCE)) | keep;
            replaceInParent(t, path, dirs, k, c);
        }
    } else {
        // Two children: the in-order predecessor replaces n when n is balanced or left-heavy,
        // the successor when n is right-heavy.
        const int s = balanceOf(n) > 0 ? 1 : 0;
        const int o = 1 - s;
        const int j = k; // n's place on the path, taken over by the replacement
        path[k] = n;
        dirs[k] = s;
        ++k;
        void *r = child(n, s);
        while (!isThread(link(r, o))) {
            path[k] = r;
            dirs[k] = o;
            ++k;
            r = target(link(r, o));
        }
        if (k - 1 > j) {
            // r sits deeper: its parent takes r's subtree on side s, or a thread to r.
            void *q = path[k - 1];
            setLink(q, o, child(r, s), r);
            // r takes n's subtree on side s.
            setLink(r, s, target(link(n, s)), nullptr);
        }
        // r takes n's subtree on side o and its balance.
        setLink(r, o, target(link(n, o)), nullptr);
        setBalance(r, balanceOf(n));
        // The thread that pointed at n from side o's subtree now points at r.
        void *edge = target(link(n, o));
        while (!isThread(link(edge, s))) edge = target(link(edge, s));
        link(edge, s) = addr(r) | QVLINK_THREAD | (link(edge, s) & QVLINK_BALANCE);
        replaceInParent(t, path, dirs, j, r);
        path[j] = r;
    }

    // Rebalance upward from where the height was lost.
    for (int i = k - 1; i >= 0; --i) {
        void *w = path[i];
        const int d = dirs[i];
        const int b = balanceOf(w);
        if (b == 0) {
            setBalance(w, -heavy(d));
            break;
        }
        if (b == heavy(d)) {
            setBalance(w, 0);
            continue;
        }
        bool same = false;
        void *top = rotate(w, 1 - d, &same);
        replaceInParent(t, path, dirs, i, top);
        if (same) break;
    }
    link(n, 0) = 0;
    link(n, 1) = 0;
    return n;
}

void *qvaddAvlInsertLocked(QVADDAvlTree *t, void *node) {
    Hold hold(t, 1);
    return qvaddAvlInsert(t, node);
}
void *qvaddAvlFindLocked(QVADDAvlTree *t, const void *keyItem) {
    Hold hold(t, 0);
    return qvaddAvlFind(t, keyItem);
}
void *qvaddAvlFindNearLocked(QVADDAvlTree *t, const void *keyItem, void **lower, void **upper) {
    Hold hold(t, 0);
    return qvaddAvlFindNear(t, keyItem, lower, upper);
}
void *qvaddAvlDeleteLocked(QVADDAvlTree *t, const void *keyItem) {
    Hold hold(t, 1);
    return qvaddAvlDelete(t, keyItem);
}

const QVADDAvlOps qvaddAvlOps = {
    qvaddAvlInsert,       qvaddAvlFind,       qvaddAvlFindNear,       qvaddAvlDelete,
    qvaddAvlInsertLocked, qvaddAvlFindLocked, qvaddAvlFindNearLocked, qvaddAvlDeleteLocked,
};
