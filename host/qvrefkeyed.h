// The reference host's "qvkeyed" sibling as tests see it: the lock option and the lock
// counters.
//
// Collections and their locks count as Collection resources (a collection with a lock is
// two), so creation failures can be injected and leaks seen. With locking on, a collection
// has a reader-writer lock at word 5; the collection's own operations take it (exclusive
// for inserts, shared otherwise) around the tree work. Type 0 collections apply the caller's
// unlocked entries under that lock, on a tree header made from the root word.
#ifndef QVREFKEYED_H
#define QVREFKEYED_H

#include <cstdint>

#include "qvhost.h"
#include "qvkeyed.h"

// Collections this host makes from now on get a lock (default: none).
void qvRefKeyedSetLocking(QVHost *host, bool on);
// Takes and releases of the host's collection locks so far (all locks, destroyed ones too).
int64_t qvRefLockTakes(QVHost *host);
int64_t qvRefLockReleases(QVHost *host);
// Holds a lock has now: -1 held exclusive, n > 0 shared by n, 0 free.
int64_t qvRefLockState(QVLock *lock);

#endif
