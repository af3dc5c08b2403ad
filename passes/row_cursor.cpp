// The row loop every pass shares: the reader queries at the start of a pass, block by block
// reading of the input reader and of the design-row store in step with it.
#include "qvadd_host.h"
#include "qvadd_passes.h"

namespace {

bool query(QVRowReader *reader, int32_t code, void *out) {
    const QVRowReaderTable *t = reader->table;
    return t && t->qvRowQuery && t->qvRowQuery(reader, code, out, 0) == QV_OK;
}

// Flags, row length and, unless the block moves, the block's address.
bool openReader(QVRowReader *reader, uint32_t *flags, uint64_t *bytes, char **row) {
    *flags = 0;
    *bytes = 0;
    *row = nullptr;
    if (!query(reader, QVROWQ_FLAGS, flags)) return false;
    if (!query(reader, QVROWQ_ROW_BYTES, bytes)) return false;
    if (!(*flags & QVROWF_MOVING_BLOCK) && !query(reader, QVROWQ_BLOCK, row)) return false;
    return true;
}

int64_t readBlock(QVRowReader *reader, uint64_t consumed) {
    const QVRowReaderTable *t = reader->table;
    if (!t || !t->qvRowReadBlock) return -1;
    return t->qvRowReadBlock(reader, consumed);
}

} // namespace

QVStatus qvaddRowCursorOpen(QVADDWorker *w, QVADDRowCursor *c, bool withStore) {
    *c = QVADDRowCursor{};
    const QVADDEngine *e = w->engine;
    c->withStore = withStore ? 1 : 0;
    c->hasWeightVar = e->model && e->model->weightVar != QVADD_NO_VARIABLE ? 1 : 0;
    // A pass that runs before the first cross products (the distinct points of the bases)
    // takes the worker's reader from the model as that pass does.
    if (!w->inputReader) {
        const QVADDModelDesc *m = e->model;
        if (m && m->readers && w->index < m->readerCount) w->inputReader = m->readers[w->index];
    }
    c->input = static_cast<QVRowReader *>(w->inputReader);
    if (!c->input) return QV_OK; // this worker holds no rows
    c->handle = static_cast<QVResultHandle *>(e->resultHandle);
    if (!c->handle || !c->handle->table || !c->handle->table->qvRowRecordFill) return 1;
    char *row = nullptr;
    if (!openReader(c->input, &c->inputFlags, &c->inputBytes, &row)) return 1;
    c->inputBlock = row;
    if (withStore && w->designStore) {
        c->store = &w->designStore->reader;
        if (!openReader(c->store, &c->storeFlags, &c->storeBytes, &c->storeBlock)) return 1;
    }
    return QV_OK;
}

int64_t qvaddRowCursorIndex(const QVADDRowCursor *c) {
    return qvaddRowCursorIndexAt(c, c->consumed);
}

int64_t qvaddRowCursorIndexAt(const QVADDRowCursor *c, uint64_t consumed) {
    if (!c->input || !c->input->table || !c->input->table->qvRowQuery) return -1;
    uint64_t index = 0;
    if (c->input->table->qvRowQuery(c->input, QVROWQ_ROW_INDEX, &index,
                                    static_cast<int64_t>(consumed)) != QV_OK ||
        index > static_cast<uint64_t>(INT64_MAX))
        return -1;
    return static_cast<int64_t>(index);
}

int64_t qvaddRowCursorNext(QVADDWorker *w, QVADDRowCursor *c) {
    if (!c->input) return 0;
    int64_t rows = readBlock(c->input, c->consumed);
    if (rows <= 0) return rows < 0 ? -1 : 0;
    if (c->inputFlags & QVROWF_MOVING_BLOCK) {
        char *row = nullptr;
        if (!query(c->input, QVROWQ_BLOCK, &row)) return -1;
        c->inputBlock = row;
    }
    if (c->withStore) {
        // Both readers start their blocks at the rows consumed so far, so a store whose
        // blocks end elsewhere than the input's is walked for the shorter of the two; the
        // next read starts both where this one ends.
        if (!c->store) return -1;
        const int64_t storeRows = readBlock(c->store, c->consumed);
        if (storeRows <= 0) return -1;
        if (storeRows < rows) rows = storeRows;
        if (c->storeFlags & QVROWF_MOVING_BLOCK) {
            char *row = nullptr;
            if (!query(c->store, QVROWQ_BLOCK, &row)) return -1;
            c->storeBlock = row;
        }
    }
    // Every block is walked from its first row, also when its address stays the same.
    c->inputRow = c->inputBlock;
    c->storeRow = c->storeBlock;
    if (!c->inputRow || (c->withStore && !c->storeRow)) return -1;
    w->rowPtr = const_cast<char *>(c->inputRow);
    w->designRowPtr = c->storeRow;
    return rows;
}
