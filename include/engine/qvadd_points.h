// Distinct covariate points of the data-knot terms and the tools they are built with: the
// index-carrying sorts, the threaded AVL tree operations handed to the qvkeyed collections,
// the point node and list, task 1 (bodies, merge, list union), the point exchange of instance
// slots 12 and 13, and the vector operations of task 26.
//
// Point lists. After task 1, worker 0 holds for every data-knot slot s (QVADDDataTerm.slot):
//   result->pointLists[s]  the first QVADDPointNode of the slot's list, or null when empty
//   pointCounts[s]         the number of nodes in it
// The list is in ascending key order (lexicographic over the d coordinates, the first
// coordinate deciding first) and duplicate-free; no coordinate is NaN. Each node's `next`
// leads on (null after the last), `prev` back (null before the first), `coords` to its d
// doubles in the term's covariate order. Nodes and coordinates live in worker 0's point pools
// until task 2 starts.
#ifndef QVADD_POINTS_H
#define QVADD_POINTS_H

#include <cstddef>
#include <cstdint>

#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "qvkeyed.h"

// ---- the point node ----

// 24 bytes: during task 1 a tree node (two link words, QVADDAvlNode), afterwards a list node.
struct QVADDPointNode {
    uintptr_t left;  // tree: left link word; list: the previous node
    uintptr_t right; // tree: right link word; list: the next node
    double *coords;  // the point's d coordinates
};
static_assert(sizeof(QVADDPointNode) == 24, "QVADDPointNode is 24 bytes");
static_assert(offsetof(QVADDPointNode, left) == offsetof(QVADDAvlNode, left));
static_assert(offsetof(QVADDPointNode, right) == offsetof(QVADDAvlNode, right));
static_assert(offsetof(QVADDPointNode, coords) == 16, "the key pointer sits at byte 16");
static_assert(sizeof(QVKeyedDesc) == 24, "QVKeyedDesc is 24 bytes");

// A worker's list of one slot after its pass of task 1, sampled for the merge's split: at[i] is
// node i * stride of the list (count of them).
struct QVADDPointSamples {
    QVADDPointNode **at;
    int64_t count;
    int64_t stride;
};

// Byte offset of the key pointer in a point node, as the collections are told.
inline constexpr uint32_t QVADD_POINT_KEY_OFFSET = offsetof(QVADDPointNode, coords);

inline QVADDPointNode *qvaddPointNext(const QVADDPointNode *node) {
    return reinterpret_cast<QVADDPointNode *>(node->right);
}
inline QVADDPointNode *qvaddPointPrev(const QVADDPointNode *node) {
    return reinterpret_cast<QVADDPointNode *>(node->left);
}
// Worker 0's list and count of a slot after task 1 (null and 0 when there is none).
QVADDPointNode *qvaddPointList(const QVADDEngine *engine, int32_t slot);
uint32_t qvaddPointCount(const QVADDEngine *engine, int32_t slot);

// ---- index-carrying sorts ----

// Sort values[0..n-1] in place and apply every exchange to index[0..n-1]. Not stable; no
// allocation. Decreasing value; decreasing absolute value; decreasing absolute value with
// the missing values (by bit pattern) after all others.
void qvaddSortDesc(double *values, int32_t n, uint32_t *index);
void qvaddSortAbsDesc(double *values, int32_t n, uint32_t *index);
void qvaddSortAbsDescMissingLast(double *values, int32_t n, uint32_t *index);
// Sort values[0..n-1] (no NaN) into ascending order, -0 before +0: by buckets of the value
// where the values spread evenly over their range, else by radix over the bits (a comparison
// sort below 1024 values); work: 2 n + QVADD_SORT_COUNTS words of scratch.
inline constexpr int64_t QVADD_SORT_COUNTS = 6 * 2048;
void qvaddSortAscending(double *values, int64_t n, uint64_t *work);

// ---- the threaded AVL tree of points ----

// Keys are vectors of tree->keyLength doubles reached through the pointer at tree->keyOffset
// in a node; a key item is the address of a word holding the key's address. A coordinate at
// which neither value is greater (equal, or a NaN on either side) counts as equal.
void *qvaddAvlInsert(QVADDAvlTree *tree, void *node);
void *qvaddAvlFind(QVADDAvlTree *tree, const void *keyItem);
void *qvaddAvlFindNear(QVADDAvlTree *tree, const void *keyItem, void **lower, void **upper);
void *qvaddAvlDelete(QVADDAvlTree *tree, const void *keyItem);
// The same under tree->lock: exclusive for insert and delete, shared for the finds.
void *qvaddAvlInsertLocked(QVADDAvlTree *tree, void *node);
void *qvaddAvlFindLocked(QVADDAvlTree *tree, const void *keyItem);
void *qvaddAvlFindNearLocked(QVADDAvlTree *tree, const void *keyItem, void **lower, void **upper);
void *qvaddAvlDeleteLocked(QVADDAvlTree *tree, const void *keyItem);
// The eight operations in table order, for the collections of key type 0.
extern const QVADDAvlOps qvaddAvlOps;

// ---- task 1 ----

// Per-worker set-up of both bodies (and of the coordinator's merge): result block, scratch
// point, collections per covariate count, root words, counts, covariate addresses. 0 or 2.
QVStatus qvaddTask1Scratch(QVADDWorker *worker);
// The bodies: 0, 1 (a block read failed) or 2 (memory). qvaddTask1Points skips rows with
// flags; qvaddTask1PointsAlt uses every row. Neither lets a point with a NaN coordinate
// (missing values included) into a tree.
QVStatus qvaddTask1Points(QVADDWorker *worker);
QVStatus qvaddTask1PointsAlt(QVADDWorker *worker);
// Unites the workers' sorted lists (the bodies turn their trees into them) into worker 0's,
// in two rounds of task 26 on the workers. After a failed pass it releases the collections
// and returns the pass's status. 0 or 2 (a failed merge leaves worker 0 no lists).
QVStatus qvaddTask1Merge(QVADDEngine *engine, QVStatus status);

// Unites the sorted, duplicate-free source list srcFirst..srcLast into the destination list
// (*destFirst .. *destLast, *destCount nodes) by copying each source point not already there
// into a new node at its ordered place; *destCount grows by one per copy. 0, or 2 when a chunk
// cannot be had (what was copied before stays linked).
QVStatus qvaddMergePointLists(QVADDEngine *engine, QVADDPointNode **destFirst,
                              QVADDPointNode **destLast, QVADDPointNode *srcFirst,
                              QVADDPointNode *srcLast, uint32_t *destCount, int32_t d,
                              QVADDPointNode **nodeChunk, double **coordChunk, int64_t *nodeFill,
                              int64_t *coordFill);

// Clears the worker's point fields (trees, lists, counts) without freeing: its point pools
// are gone. The task runner calls it for worker 0 when task 2 destroys those pools.
void qvaddPointsForget(QVADDWorker *worker);

// ---- slots 12 and 13 ----

// Slot 12 (data nodes): sends worker 0's points of every data-knot term to the peer named by
// the low 32 bits of `peer`: the count as one double, then the points in order. The
// coordinator returns 0.
QVStatus qvaddPackPoints(QVADDInstance *instance, void *peer);
// Slot 13 (coordinator): receives one data node's messages for every data-knot term and unites
// them into worker 0's lists. A count that is not a whole number in [0, 2^32) gives 2 before
// anything is allocated or received.
QVStatus qvaddReceivePoints(QVADDInstance *instance, void *unused);

// ---- task 26 ----

QVStatus qvaddTask26VectorOp(QVADDWorker *worker);
QVStatus qvaddTask26Merge(QVADDEngine *engine, QVStatus status);
// One round of task 26 in which every worker runs fn(worker, arg) (vector operation 12): 0,
// 7 when interrupted, 2 for any other failure of a worker or of the round. The calling
// thread waits.
QVStatus qvaddRunOnWorkers(QVADDEngine *engine, QVStatus (*fn)(QVADDWorker *, void *), void *arg);

#endif
