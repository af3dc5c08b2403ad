/* Row readers, row stores and row sources: how observations reach the engine, and the
 * "qvreader" sibling that makes a row source for each worker.
 *
 * A reader hands out its rows block by block: qvRowReadBlock makes the next block current
 * and returns its row count; query code 3 gives the address of the current block's first
 * row; rows lie rowBytes apart. A store is a reader the engine can also append to and
 * truncate; it keeps fixed-size rows in blocks, and a change written into its current
 * block stays in the store. Block reads are interrupt poll points. */
#ifndef QVREADER_H
#define QVREADER_H

#include <stddef.h>
#include <stdint.h>

#include "qvhost.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QVRowReader QVRowReader;
typedef struct QVRowReaderTable QVRowReaderTable;
typedef struct QVRowStore QVRowStore;
typedef struct QVRowSource QVRowSource;
typedef struct QVRowSourceTable QVRowSourceTable;

/* qvRowQuery codes. Every count is a u64. */
#define QVROWQ_ROW_BYTES 0 /* u64: bytes per row */
#define QVROWQ_ROWS      1 /* u64: this reader's rows (a store: the rows it holds) */
#define QVROWQ_KEPT      2 /* u64: a store's keep limit (0: it keeps every row); a reader: 0 */
#define QVROWQ_BLOCK     3 /* pointer: the current block's first row (null before a block) */
#define QVROWQ_TOTAL     4 /* u64: rows over all readers of the same data (a store: its rows) */
#define QVROWQ_FLAGS     5 /* u32: QVROWF_* bits */
#define QVROWQ_ROW_INDEX                                                                           \
    6 /* u64: (a0 = a row of this reader, from 0) that row's index in the
                              data, from 0, for messages that name a row */

/* Reader flags (query code 5). */
#define QVROWF_MOVING_BLOCK 0x4u /* the block moves between reads: ask code 3 after each one */

struct QVRowReaderTable {
    /* (reader, code, out, 0): QV_OK, or QVREADER_ERR_CODE for an unknown code. */
    QVStatus (*qvRowQuery)(QVRowReader *reader, int32_t code, void *out, int64_t a0); /* 0 */
    /* (reader, rows consumed so far in this pass; 0 starts over): the next block's row count,
     * 0 at the end, -1 on failure. The next block starts at row `consumed`. */
    int64_t (*qvRowReadBlock)(QVRowReader *reader, uint64_t consumed); /* 1 */
    /* (store, n): rows beyond n dropped. Readers refuse it (QVREADER_ERR_NOT_STORE). */
    QVStatus (*qvRowTruncate)(QVRowReader *store, uint64_t n); /* 2 */
    /* (store, row): a copy of rowBytes bytes added at the end. Readers refuse it. */
    QVStatus (*qvRowAppend)(QVRowReader *store, const void *row); /* 3 */
};
QV_SLOT(QVRowReaderTable, qvRowQuery, 0);
QV_SLOT(QVRowReaderTable, qvRowReadBlock, 1);
QV_SLOT(QVRowReaderTable, qvRowTruncate, 2);
QV_SLOT(QVRowReaderTable, qvRowAppend, 3);

/* Readers and stores: the second word leads to the table. */
struct QVRowReader {
    QVWord reserved0;
    const QVRowReaderTable *table; /* 1 */
};
QV_SLOT(QVRowReader, table, 1);

/* A store is a reader: pass &store->reader to the table's operations. */
struct QVRowStore {
    QVRowReader reader;
};

/* Statuses of the reader sibling. */
#define QVREADER_ERR_ARGUMENT  0x803FC040u /* a null or malformed argument */
#define QVREADER_ERR_CODE      0x803FC041u /* an unknown query code */
#define QVREADER_ERR_NOT_STORE 0x803FC042u /* append or truncate on a reader that is not a store */
#define QVREADER_ERR_NOT_OURS  0x803FC043u /* a store that the source did not make */
#define QVREADER_ERR_RANGE     0x803FC044u /* a row index beyond the store's rows */

/* Kinds a store descriptor may carry. */
#define QVROWSTORE_KIND_LOCAL     7u
#define QVROWSTORE_KIND_DATA_NODE 15u

/* Zero but for the fields below (48 bytes). */
typedef struct QVRowStoreDesc {
    uint64_t rowBytes;     /* 0: bytes per row (at least 1) */
    uint64_t expectedRows; /* 8: rows the writer expects to append (capacity hint) */
    uint32_t kind;         /* 16: QVROWSTORE_KIND_* */
    uint32_t reserved20;
    void *parm1; /* 24: host values from the options record, or null */
    void *parm2; /* 32 */
    uint64_t reserved40;
} QVRowStoreDesc;
QV_STATIC_ASSERT(offsetof(QVRowStoreDesc, expectedRows) == 8, "QVRowStoreDesc.expectedRows");
QV_STATIC_ASSERT(offsetof(QVRowStoreDesc, kind) == 16, "QVRowStoreDesc.kind");
QV_STATIC_ASSERT(offsetof(QVRowStoreDesc, parm1) == 24, "QVRowStoreDesc.parm1");
QV_STATIC_ASSERT(offsetof(QVRowStoreDesc, parm2) == 32, "QVRowStoreDesc.parm2");
QV_STATIC_ASSERT(sizeof(QVRowStoreDesc) == 48, "QVRowStoreDesc");

/* qvRowSourceQuery codes. */
#define QVSRCQ_ROW_BYTES 0 /* u64: the store's row size */
#define QVSRCQ_ROWS      1 /* u64: the store's rows */

struct QVRowSourceTable {
    QVWord reserved0;
    /* (address of the handle): releases the source and every store it made; clears the
     * handle. */
    QVStatus (*qvRowSourceRelease)(QVRowSource **source); /* 1 */
    /* (source, descriptor): a new empty store, or null. */
    QVRowStore *(*qvRowStoreCreate)(QVRowSource *source, const QVRowStoreDesc *desc); /* 2 */
    /* (source, store, code, out, 0). */
    QVStatus (*qvRowSourceQuery)(QVRowSource *source, QVRowStore *store, int32_t code, void *out,
                                 int64_t a0); /* 3 */
    /* (source, store, row index, buffer): copies one stored row into the buffer. */
    QVStatus (*qvRowSourceRead)(QVRowSource *source, QVRowStore *store, uint64_t index,
                                void *buffer); /* 4 */
};
QV_SLOT(QVRowSourceTable, qvRowSourceRelease, 1);
QV_SLOT(QVRowSourceTable, qvRowStoreCreate, 2);
QV_SLOT(QVRowSourceTable, qvRowSourceQuery, 3);
QV_SLOT(QVRowSourceTable, qvRowSourceRead, 4);

/* A row source: the third word leads to the table. */
struct QVRowSource {
    QVWord reserved0[2];
    const QVRowSourceTable *table; /* 2 */
};
QV_SLOT(QVRowSource, table, 2);

/* The "qvreader" sibling. */
typedef struct QVReaderExtension {
    QVExtension base; /* 0..2 */
    QVWord reserved3[7];
    /* (extension, 0): a new row source, or null. */
    QVRowSource *(*qvRowSourceCreate)(struct QVReaderExtension *ext, int64_t a0); /* 10 */
} QVReaderExtension;
QV_SLOT(QVReaderExtension, qvRowSourceCreate, 10);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
