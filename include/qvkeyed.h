/* Keyed collections of the "qvkeyed" sibling, their lock, and the threaded tree layout the
 * collections and the engine share.
 *
 * Nodes belong to the caller: a collection links them into its trees and never frees them.
 *
 * Link words. Every node starts with two link words (QVADDAvlNode): a node address (8-byte
 * aligned) with two flag bits in its low bits.
 *   - QVLINK_THREAD (2): no child on that side; the address is then the in-order predecessor
 *     (left) or successor (right), or 0 for the first (last) node.
 *   - QVLINK_BALANCE (1): set on the left word when the left subtree is one level taller,
 *     on the right word when the right subtree is; never on both.
 *
 * Key types (QVKeyedDesc.keyType):
 *   - QVKEY_TYPE_TABLE (0): the caller's operation table (QVADDAvlOps) over trees whose root
 *     words the caller keeps; reached through qvKeyedInsertAt and qvKeyedFindAt.
 *   - QVKEY_TYPE_U32 (9): a u32 key inline at keyOffset in the node, in the collection's own
 *     threaded, height-balanced tree; reached through find, insert, first and next. A walk
 *     may follow right threads itself: when a node's right word has QVLINK_THREAD set, the
 *     next node is that word with its two low bits cleared. */
#ifndef QVKEYED_H
#define QVKEYED_H

#include <stddef.h>
#include <stdint.h>

#include "qvhost.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QVLock QVLock;
typedef struct QVKeyedCollection QVKeyedCollection;

/* ---- the lock ---- */

struct QVLock {
    QVWord reserved0[3];
    /* (lock, exclusive, 1): blocks until the lock is held, shared when exclusive is 0. */
    QVStatus (*qvLockTake)(QVLock *lock, int32_t exclusive, int64_t one); /* 3 */
    /* Releases the hold this thread took (exclusive or shared). */
    QVStatus (*qvLockRelease)(QVLock *lock); /* 4 */
};
QV_SLOT(QVLock, qvLockTake, 3);
QV_SLOT(QVLock, qvLockRelease, 4);

/* ---- the shared tree layout ---- */

#define QVLINK_BALANCE 0x1u
#define QVLINK_THREAD  0x2u
#define QVLINK_FLAGS   0x3u

/* The first 16 bytes of every node; the owner's data (and the key) follow. */
typedef struct QVADDAvlNode {
    uintptr_t left;  /* link word: left child, or thread to the predecessor */
    uintptr_t right; /* link word: right child, or thread to the successor */
} QVADDAvlNode;
QV_STATIC_ASSERT(sizeof(QVADDAvlNode) == 16, "QVADDAvlNode");

/* The header through which the operations of a QVADDAvlOps table see one tree. */
typedef struct QVADDAvlTree {
    void *root;        /* 0: the root node; null for an empty tree */
    int32_t keyOffset; /* 8: byte offset of the key pointer within a node */
    int32_t keyLength; /* 12: doubles per key */
    QVLock *lock;      /* 16: used only by the locked operations */
} QVADDAvlTree;
QV_STATIC_ASSERT(offsetof(QVADDAvlTree, keyOffset) == 8, "QVADDAvlTree.keyOffset");
QV_STATIC_ASSERT(offsetof(QVADDAvlTree, lock) == 16, "QVADDAvlTree.lock");
QV_STATIC_ASSERT(sizeof(QVADDAvlTree) == 24, "QVADDAvlTree");

/* A caller's operation table (key type 0): a key item is the address of a word that holds
 * the address of the key. */
typedef void *(*QVADDAvlInsertFn)(QVADDAvlTree *tree, void *node);
typedef void *(*QVADDAvlFindFn)(QVADDAvlTree *tree, const void *keyItem);
typedef void *(*QVADDAvlFindNearFn)(QVADDAvlTree *tree, const void *keyItem, void **lower,
                                    void **upper);
typedef void *(*QVADDAvlDeleteFn)(QVADDAvlTree *tree, const void *keyItem);
typedef struct QVADDAvlOps {
    QVADDAvlInsertFn insert;           /* 0 */
    QVADDAvlFindFn find;               /* 1 */
    QVADDAvlFindNearFn findNear;       /* 2 */
    QVADDAvlDeleteFn remove;           /* 3 */
    QVADDAvlInsertFn insertLocked;     /* 4 */
    QVADDAvlFindFn findLocked;         /* 5 */
    QVADDAvlFindNearFn findNearLocked; /* 6 */
    QVADDAvlDeleteFn removeLocked;     /* 7 */
} QVADDAvlOps;
QV_SLOT(QVADDAvlOps, insert, 0);
QV_SLOT(QVADDAvlOps, find, 1);
QV_SLOT(QVADDAvlOps, remove, 3);
QV_SLOT(QVADDAvlOps, insertLocked, 4);
QV_SLOT(QVADDAvlOps, removeLocked, 7);

/* ---- collections ---- */

#define QVKEY_TYPE_TABLE 0u
#define QVKEY_TYPE_U32   9u

/* 24 bytes. */
typedef struct QVKeyedDesc {
    uint32_t keyLength;     /* 0: doubles per key (type 0; type 9: 1) */
    uint32_t keyOffset;     /* 4: byte offset of the key (type 0: of the key pointer) in a node */
    uint32_t keyType;       /* 8: QVKEY_TYPE_* */
    uint32_t unique;        /* 12: 1: an equal key finds the node already there (the only mode) */
    const QVADDAvlOps *ops; /* 16: type 0: the caller's operation table; type 9: null */
} QVKeyedDesc;
QV_STATIC_ASSERT(offsetof(QVKeyedDesc, keyType) == 8, "QVKeyedDesc.keyType");
QV_STATIC_ASSERT(offsetof(QVKeyedDesc, ops) == 16, "QVKeyedDesc.ops");
QV_STATIC_ASSERT(sizeof(QVKeyedDesc) == 24, "QVKeyedDesc");

struct QVKeyedCollection {
    QVWord reserved0[2];
    /* Releases the collection and its lock; nodes stay the caller's. Never waits on the lock,
     * so it returns also while a hold is outstanding. */
    QVStatus (*qvKeyedDestroy)(QVKeyedCollection *collection); /* 2 */
    QVWord reserved3[2];
    QVLock *lock; /* 5: the collection's lock, or null (a host option) */
    /* Type 9: the node whose key equals the u32 at keyItem, or null. */
    void *(*qvKeyedFind)(QVKeyedCollection *collection, const void *keyItem); /* 6 */
    /* Type 9: the node already there with the node's key (the node is then not linked), else
     * the node, now linked. */
    void *(*qvKeyedInsert)(QVKeyedCollection *collection, void *node); /* 7 */
    /* Type 9: the first node in key order, or null. */
    void *(*qvKeyedFirst)(QVKeyedCollection *collection); /* 8 */
    /* Type 9: the node after `node` in key order, or null. */
    void *(*qvKeyedNext)(QVKeyedCollection *collection, void *node); /* 9 */
    QVWord reserved10[4];
    /* Type 0: the table's insert applied to the tree whose root *rootWord holds; *rootWord
     * then holds the tree's root. Returns what the insert returned. */
    void *(*qvKeyedInsertAt)(QVKeyedCollection *collection, void **rootWord, void *node); /* 14 */
    /* Type 0: the table's find applied to that tree. */
    void *(*qvKeyedFindAt)(QVKeyedCollection *collection, void **rootWord,
                           const void *keyItem); /* 15 */
};
QV_SLOT(QVKeyedCollection, qvKeyedDestroy, 2);
QV_SLOT(QVKeyedCollection, lock, 5);
QV_SLOT(QVKeyedCollection, qvKeyedFind, 6);
QV_SLOT(QVKeyedCollection, qvKeyedInsert, 7);
QV_SLOT(QVKeyedCollection, qvKeyedFirst, 8);
QV_SLOT(QVKeyedCollection, qvKeyedNext, 9);
QV_SLOT(QVKeyedCollection, qvKeyedInsertAt, 14);
QV_SLOT(QVKeyedCollection, qvKeyedFindAt, 15);

/* The "qvkeyed" sibling. */
typedef struct QVKeyedExtension {
    QVExtension base; /* 0..2 */
    QVWord reserved3[6];
    /* (extension, descriptor, 0, 0): a new collection, or null. */
    QVKeyedCollection *(*qvKeyedCreate)(struct QVKeyedExtension *ext, const QVKeyedDesc *desc,
                                        int64_t a0, int64_t a1); /* 9 */
} QVKeyedExtension;
QV_SLOT(QVKeyedExtension, qvKeyedCreate, 9);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
