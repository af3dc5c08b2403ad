// The reference host's row data for tests, the driver and the design builder: data stores
// that hold input rows, the input readers over them, and read-back and settings of the row
// stores that the "qvreader" sibling makes for the engine.
//
// Stores keep fixed-size rows in blocks of blockRows rows; reading a store through its own
// table gives one block per read, in place (writes into the current block stay), and reports
// QVROWF_MOVING_BLOCK. A fixed-block reader copies each block of its rows into one buffer of
// its own, whose address query code 3 gives before the first read. A moving reader hands out
// the store's own rows when the block's rows lie one after another in one store block, else
// a copy in one of two buffers used in turn, so that the block's address changes between
// reads. Before a reader reads again (or starts over) it writes a copied block back to the
// store, so changes the engine writes into a reader's block stay too.
//
// Counts (query codes): 1 the reader's rows (a store: its rows); 2 a store's keep limit
// (0: none; readers 0); 4 the rows over all readers made together (a store: its rows).
// Block reads and record fills are interrupt poll points.
#ifndef QVREFREADER_H
#define QVREFREADER_H

#include <cstdint>
#include <vector>

#include "qvhost.h"
#include "qvreader.h"

struct QVRefReaderConfig {
    uint64_t blockRows = 64; // rows per block (at least 1)
    bool moving = false;     // the block moves between reads (flag QVROWF_MOVING_BLOCK)
    int64_t failBlock = -1;  // the read of this block (from 0, in every pass) returns -1
    uint64_t firstIndex = 0; // the data index of the store's first row (query code 6)
};

// ---- data stores ----

// A store of rows of rowBytes bytes made by the host (a Store resource); blockRows 0 takes
// the host's store block size. Null on failure (also an injected one).
QVRowStore *qvRefStoreCreate(QVHost *host, uint64_t rowBytes, uint64_t blockRows = 0);
// Destroys a store made by qvRefStoreCreate (not one of a row source).
void qvRefStoreDestroy(QVRowStore *store);
// Appends rows; false when the store is not this host's or memory ran out.
bool qvRefStoreAppend(QVRowStore *store, const void *row);
// Appends `count` rows that lie one after another in one block, their bytes for the caller
// to write (threads may write different rows at once): the first row's address, or null with
// nothing appended when they do not fit in the block of the next row or memory ran out.
uint8_t *qvRefStoreAppendSpan(QVRowStore *store, uint64_t count);
// Rows held, row size, a row's address (null beyond the end), block size of the store.
uint64_t qvRefStoreRows(const QVRowStore *store);
uint64_t qvRefStoreRowBytes(const QVRowStore *store);
uint8_t *qvRefStoreRow(QVRowStore *store, uint64_t index);
uint64_t qvRefStoreBlockRows(const QVRowStore *store);
// Sets a store's keep limit (query code 2).
void qvRefStoreSetKeep(QVRowStore *store, uint64_t keep);
// Store block size for stores made from now on by this host (row sources included);
// 0 restores the default (as many rows as fill 64 KiB, at least 1).
void qvRefSetStoreBlockRows(QVHost *host, uint64_t blockRows);

// ---- readers ----

// Readers over a store, one per entry of `rows` (each the store's row indices it reads, in
// order); count 4 of each is the sum of their counts. Empty on failure.
std::vector<QVRowReader *> qvRefReadersCreate(QVRowStore *store,
                                              const std::vector<std::vector<uint64_t>> &rows,
                                              const QVRefReaderConfig &config);
// Readers over contiguous slices: reader k reads rows [k*n/count, (k+1)*n/count).
std::vector<QVRowReader *> qvRefReadersSlice(QVRowStore *store, int32_t count,
                                             const QVRefReaderConfig &config);
void qvRefReaderDestroy(QVRowReader *reader);
// Block reads made so far (failed ones included).
int64_t qvRefReaderReads(const QVRowReader *reader);

// ---- the sibling's row sources ----

// Live row sources of this host, and the stores of one source in creation order.
int64_t qvRefSourceCount(QVHost *host);
std::vector<QVRowStore *> qvRefSourceStores(QVRowSource *source);

#endif
