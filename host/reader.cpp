// The "qvreader" sibling and the host's row data: stores of fixed-size rows kept in blocks,
// input readers that hand a store's rows out block by block, and row sources that make
// stores for the engine (see qvrefreader.h for the behaviour tests rely on).
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host_impl.h"
#include "qvrefreader.h"

namespace qvhost {
namespace {

struct SourceImpl;
struct ReaderExtImpl;

constexpr uint64_t kDefaultBlockBytes = 64 * 1024;

// An explicit count wins, then the host-wide setting, then as many rows as fit in 64 KiB. Rows of
// 100 bytes give 65536 / 100 = 655 rows a block, and a row above 64 KiB gives one. The result is
// never 0, which the divisions by blockRows depend on.
uint64_t blockRowsFor(HostImpl *h, uint64_t rowBytes, uint64_t asked) {
    if (asked) return asked;
    uint64_t n = h->storeBlockRows.load();
    if (n) return n;
    n = rowBytes ? kDefaultBlockBytes / rowBytes : 1;
    return n ? n : 1;
}

// A store's first blocks come from the heap one by one; once it holds kSlabFrom bytes, its
// blocks are cut from mappings of about kSlabBytes in huge pages: a large store (the design
// rows of a million rows fill hundreds of MiB) otherwise takes a page fault per 4 KiB at its
// first write.
constexpr uint64_t kSlabFrom = uint64_t(1) << 20;
constexpr uint64_t kSlabBytes = uint64_t(4) << 20;

// A row's place follows from its index alone: block i / blockRows, row i % blockRows within it.
// The list has one entry per started block, so its length is rows / blockRows rounded up. Blocks
// are not moved when the store grows, so a row's address holds until truncation or destruction
// frees its block.
struct StoreImpl final : QVRowStore {
    HostImpl *host = nullptr;
    SourceImpl *source = nullptr; // null for a host-made data store
    uint64_t rowBytes = 0;
    uint64_t blockRows = 1;
    uint64_t rows = 0;
    // Only stored here and reported for QVROWQ_KEPT; append and truncate take no notice of it.
    uint64_t keep = 0;
    std::vector<uint8_t *> blocks;
    uint8_t *current = nullptr; // the current block of a read through the store's table
    QVRowStoreDesc desc{};

    // What holds the blocks from `first` on: one heap block, or a mapping of several.
    struct Chunk {
        uint8_t *at;
        uint64_t mapped; // length of the mapping, 0 for a heap block
        size_t first;
    };
    std::vector<Chunk> chunks;
    size_t slabEnd = 0; // blocks [blocks.size(), slabEnd) lie in the last mapping, unused

    StoreImpl() = default;
    StoreImpl(const StoreImpl &) = delete;
    StoreImpl &operator=(const StoreImpl &) = delete;
    ~StoreImpl() { freeFrom(0); }

    static void release(const Chunk &c) {
        if (c.mapped)
            unmapHuge(c.at, c.mapped);
        else
            delete[] c.at;
    }
    // Frees the chunks that hold only blocks from `n` on; the blocks list becomes n long.
    void freeFrom(size_t n) {
        // Chunks are freed whole, from the back. With a mapping over blocks 16 to 79 and n = 20,
        // the mapping stays, blocks 20 to 79 leave the list, and slabEnd is worked out again as
        // 80, so that newBlock hands the same memory out once more.
        while (!chunks.empty() && chunks.back().first >= n) {
            release(chunks.back());
            chunks.pop_back();
        }
        blocks.resize(n);
        slabEnd = !chunks.empty() && chunks.back().mapped
                      ? chunks.back().first + size_t(chunks.back().mapped / (blockRows * rowBytes))
                      : 0;
    }
    uint8_t *rowAt(uint64_t i) const {
        return blocks[size_t(i / blockRows)] + (i % blockRows) * rowBytes;
    }
    bool newBlock() {
        const uint64_t bytes = blockRows * rowBytes;
        const size_t b = blocks.size();
        try { // room for one more of each first, so that nothing below can throw
            // The capacity is at least doubled by hand, because reserving just one more entry
            // could copy the whole list at each new block.
            if (blocks.size() == blocks.capacity()) blocks.reserve(2 * blocks.size() + 8);
            if (chunks.size() == chunks.capacity()) chunks.reserve(2 * chunks.size() + 8);
        } catch (const std::bad_alloc &) {
            return false;
        }
        // The last listed block lies in the last mapping here: a mapping enters the list together
        // with its first block, and freeFrom drops it when that block goes. The next free block
        // therefore starts right behind the last one.
        if (b < slabEnd) {
            blocks.push_back(blocks.back() + bytes);
            return true;
        }
        // With blocks of 64 KiB, blocks 0 to 15 come from the heap and block 16 opens a mapping of
        // 64 blocks. Blocks above 4 MiB stay on the heap, since not even one would fit in a
        // mapping and the length asked for would be 0.
        if (uint64_t(b) * bytes >= kSlabFrom && bytes <= kSlabBytes) {
            uint64_t mapped = 0;
            // The length is rounded down to whole blocks: for blocks of 65500 bytes it is 64 *
            // 65500 = 4192000. If no mapping is to be had, control falls through to a single heap
            // block.
            if (void *m = mapHuge(kSlabBytes / bytes * bytes, &mapped)) {
                chunks.push_back(Chunk{static_cast<uint8_t *>(m), mapped, b});
                blocks.push_back(static_cast<uint8_t *>(m));
                // Counted from the length actually mapped, not the length asked for, so that any
                // extra whole blocks are used too.
                slabEnd = b + size_t(mapped / bytes);
                return true;
            }
        }
        uint8_t *h = new (std::nothrow) uint8_t[size_t(bytes)];
        if (!h) return false;
        chunks.push_back(Chunk{h, 0, b});
        blocks.push_back(h);
        slabEnd = 0;
        return true;
    }
    bool append(const void *row) {
        // A block is obtained before anything else changes, so a failed append leaves the row
        // count as it was.
        if (rows % blockRows == 0 && rows / blockRows == blocks.size() && !newBlock()) return false;
        std::memcpy(rowAt(rows), row, size_t(rowBytes));
        ++rows;
        return true;
    }
    // `count` more rows in one run of the block of the next row, their bytes left to the
    // caller: the first one's address, or null (nothing appended) when they do not fit.
    uint8_t *appendSpan(uint64_t count) {
        // A span never crosses into another block. With 100 rows a block and 130 rows stored, 70
        // more fit; asking for 71 returns null even though memory is available, and the caller
        // must ask for less or append row by row.
        if (count == 0 || count > blockRows - rows % blockRows) return nullptr;
        if (rows % blockRows == 0 && rows / blockRows == blocks.size() && !newBlock())
            return nullptr;
        uint8_t *at = rowAt(rows);
        // The rows count as stored from here on, before their bytes are written, so the caller has
        // to fill them before anyone reads them.
        rows += count;
        return at;
    }
    void truncate(uint64_t n) {
        if (n >= rows) return;
        rows = n;
        // Rounds up to keep a partly filled last block: with 100 rows a block, 250 rows keep three
        // blocks and 200 rows keep two.
        freeFrom(size_t((rows + blockRows - 1) / blockRows));
        // The block last handed out may just have been freed, so its address must not be reported
        // again.
        current = nullptr;
    }
};

struct ReaderImpl final : QVRowReader {
    HostImpl *host = nullptr;
    // Not owned. The store has to outlive the reader, because destroying the reader can still
    // write rows back into it.
    StoreImpl *store = nullptr;
    // The store rows this reader reads, in order: the list, or with no list the `count` rows
    // from `sliceFirst` (a contiguous slice needs no list).
    std::vector<uint64_t> rows;
    uint64_t sliceFirst = 0, sliceCount = 0;
    uint64_t total = 0; // count 4
    QVRefReaderConfig config;
    std::vector<uint8_t> buffers[2];
    int which = 0;              // the buffer of the current block
    uint8_t *current = nullptr; // the current block, or null
    uint64_t currentFirst = 0;  // its first row (index into rows)
    uint64_t currentCount = 0;
    bool direct = false; // the current block is the store's own rows (a moving reader)
    int64_t reads = 0;

    // A reader made from an empty list has sliceCount 0, so it correctly counts as having no rows
    // and is not mistaken for a slice.
    uint64_t rowCount() const { return rows.empty() ? sliceCount : rows.size(); }
    uint64_t storeRow(uint64_t i) const { return rows.empty() ? sliceFirst + i : rows[size_t(i)]; }

    // Copies the block's rows between the buffer and the store (toStore: write back), one
    // memcpy per run of rows that lie one after another in one store block.
    void copyBlock(uint8_t *buffer, uint64_t first, uint64_t count, bool toStore) const {
        const uint64_t rb = store->rowBytes;
        for (uint64_t i = 0; i < count;) {
            const uint64_t start = storeRow(first + i);
            uint64_t run = 1;
            // A run ends at a gap in the row numbers or at a store block's edge, as the next block
            // may lie anywhere in memory. With 10 rows a block, the rows 7, 8, 9, 10, 20 take
            // three copies: 7 to 9, then 10, then 20.
            while (i + run < count && storeRow(first + i + run) == start + run &&
                   (start + run) % store->blockRows != 0)
                ++run;
            uint8_t *s = store->rowAt(start);
            uint8_t *b = buffer + i * rb;
            if (toStore)
                std::memcpy(s, b, size_t(run * rb));
            else
                std::memcpy(b, s, size_t(run * rb));
            i += run;
        }
    }
    // The user of a block may change its rows in place, and this carries the changes from a copy
    // to the store. A direct block needs nothing, as the changes were made in the store itself.
    // Where a row is listed twice in one block, the later position wins.
    void writeBack() {
        if (current && !direct) copyBlock(current, currentFirst, currentCount, true);
    }
    // Whether rows [first, first + count) lie one after another in one store block.
    bool contiguous(uint64_t first, uint64_t count) const {
        const uint64_t start = storeRow(first);
        // Needs count >= 1, which readerReadBlock ensures. With 100 rows a block, 10 rows from row
        // 95 reach from block 0 into block 1 and are refused.
        if (start / store->blockRows != (start + count - 1) / store->blockRows) return false;
        // A slice skips this loop, since its row numbers are consecutive by construction.
        for (uint64_t i = 1; i < count && !rows.empty(); ++i)
            if (rows[size_t(first + i)] != start + i) return false;
        return true;
    }
};

struct SourceImpl final : QVRowSource {
    HostImpl *host = nullptr;
    ReaderExtImpl *ext = nullptr;
    // Owns the stores. Callers get plain pointers, which end with the source.
    std::vector<std::unique_ptr<StoreImpl>> stores;
};

struct ReaderExtImpl final : QVReaderExtension {
    HostImpl *host = nullptr;
    // Workers make and release their row sources at once: the list is locked.
    std::mutex lock;
    std::vector<std::unique_ptr<SourceImpl>> sources;
};

// ---- the reader table of stores ----

QVStatus storeQuery(QVRowReader *reader, int32_t code, void *out, int64_t) {
    // The table's functions receive a store as a plain reader. The cast back relies on the reader
    // part standing at the very start of QVRowStore.
    auto *s = static_cast<StoreImpl *>(reinterpret_cast<QVRowStore *>(reader));
    if (!s || !out) return QVREADER_ERR_ARGUMENT;
    // The code decides what `out` must point to: a uint64_t for the counts, a pointer for the
    // block, a uint32_t for the flags.
    switch (code) {
    case QVROWQ_ROW_BYTES: *static_cast<uint64_t *>(out) = s->rowBytes; return QV_OK;
    case QVROWQ_ROWS:
    case QVROWQ_TOTAL: *static_cast<uint64_t *>(out) = s->rows; return QV_OK;
    case QVROWQ_KEPT: *static_cast<uint64_t *>(out) = s->keep; return QV_OK;
    case QVROWQ_BLOCK: *static_cast<void **>(out) = s->current; return QV_OK;
    case QVROWQ_FLAGS: *static_cast<uint32_t *>(out) = QVROWF_MOVING_BLOCK; return QV_OK;
    default: return QVREADER_ERR_CODE;
    }
}

// `consumed` is the index of the first row wanted, and the result is how many rows lie together
// from there. With 100 rows a block and 250 rows, 0 gives 100, 130 gives 70, 200 gives 50 and 250
// gives 0. The address is then fetched with QVROWQ_BLOCK.
int64_t storeReadBlock(QVRowReader *reader, uint64_t consumed) {
    auto *s = static_cast<StoreImpl *>(reinterpret_cast<QVRowStore *>(reader));
    if (!s) return -1;
    pollPoint(&s->host->ops);
    if (consumed >= s->rows) {
        s->current = nullptr;
        return 0;
    }
    const uint64_t within = consumed % s->blockRows;
    const uint64_t n = std::min(s->blockRows - within, s->rows - consumed);
    s->current = s->rowAt(consumed);
    return int64_t(n);
}

QVStatus storeTruncate(QVRowReader *reader, uint64_t n) {
    auto *s = static_cast<StoreImpl *>(reinterpret_cast<QVRowStore *>(reader));
    if (!s) return QVREADER_ERR_ARGUMENT;
    s->truncate(n);
    return QV_OK;
}

QVStatus storeAppend(QVRowReader *reader, const void *row) {
    auto *s = static_cast<StoreImpl *>(reinterpret_cast<QVRowStore *>(reader));
    if (!s || !row) return QVREADER_ERR_ARGUMENT;
    return s->append(row) ? QV_OK : QV_ERR_MEMORY;
}

// The address of this table also marks an object as one of these stores: ourStore compares against
// it before casting.
const QVRowReaderTable kStoreTable = {storeQuery, storeReadBlock, storeTruncate, storeAppend};

// ---- the reader table of input readers ----

QVStatus readerQuery(QVRowReader *reader, int32_t code, void *out, int64_t a0) {
    auto *r = static_cast<ReaderImpl *>(reader);
    if (!r || !out) return QVREADER_ERR_ARGUMENT;
    switch (code) {
    case QVROWQ_ROW_INDEX:
        // The index counts in the reader's own order, and the sign is tested before the cast to
        // unsigned. With firstIndex 1000 and the listed rows 4 and 9, index 1 answers 1009.
        if (a0 < 0 || uint64_t(a0) >= r->rowCount()) return QVREADER_ERR_ARGUMENT;
        *static_cast<uint64_t *>(out) = r->config.firstIndex + r->storeRow(uint64_t(a0));
        return QV_OK;
    case QVROWQ_ROW_BYTES: *static_cast<uint64_t *>(out) = r->store->rowBytes; return QV_OK;
    case QVROWQ_ROWS: *static_cast<uint64_t *>(out) = r->rowCount(); return QV_OK;
    case QVROWQ_KEPT: *static_cast<uint64_t *>(out) = 0; return QV_OK;
    case QVROWQ_TOTAL: *static_cast<uint64_t *>(out) = r->total; return QV_OK;
    case QVROWQ_BLOCK:
        // A fixed block has its address before the first read; a moving one only after a read.
        *static_cast<void **>(out) = r->config.moving ? r->current : r->buffers[0].data();
        return QV_OK;
    case QVROWQ_FLAGS:
        *static_cast<uint32_t *>(out) = r->config.moving ? QVROWF_MOVING_BLOCK : 0u;
        return QV_OK;
    default: return QVREADER_ERR_CODE;
    }
}

int64_t readerReadBlock(QVRowReader *reader, uint64_t consumed) {
    auto *r = static_cast<ReaderImpl *>(reader);
    if (!r) return -1;
    pollPoint(&r->host->ops);
    ++r->reads;
    // This must come before the current block's fields are reset or its buffer is refilled. It
    // also runs on the call that reports the end, so changes to the last block reach the store.
    r->writeBack();
    r->current = nullptr;
    r->currentCount = 0;
    const uint64_t n = r->rowCount();
    if (consumed >= n) return 0;
    const uint64_t k = r->config.blockRows;
    // With 100 rows a block and failBlock 2, a read at any of the rows 200 to 299 fails. The block
    // before it has been written back by then, and no block is current afterwards. A negative
    // failBlock turns this off.
    if (r->config.failBlock >= 0 && consumed / k == uint64_t(r->config.failBlock)) return -1;
    const uint64_t count = std::min(k, n - consumed);
    // Kept for the write back, which must put the rows where they came from.
    r->currentFirst = consumed;
    r->currentCount = count;
    // A moving block may be the store's own rows when they lie together; else a copy.
    r->direct = r->config.moving && r->contiguous(consumed, count);
    if (r->direct) {
        r->current = r->store->rowAt(r->storeRow(consumed));
        return int64_t(count);
    }
    // Copies of a moving reader alternate between the two buffers, so each lies at another address
    // than the copy before it. A fixed reader stays with buffer 0, whose address it may already
    // have given out.
    if (r->config.moving) r->which ^= 1;
    uint8_t *b = r->buffers[r->which].data();
    r->copyBlock(b, consumed, count, false);
    r->current = b;
    return int64_t(count);
}

// Input readers share the table layout with stores but cannot be shortened or appended to, so both
// entries answer with an error.
QVStatus readerRefuse(QVRowReader *, uint64_t) { return QVREADER_ERR_NOT_STORE; }
QVStatus readerRefuseAppend(QVRowReader *, const void *) { return QVREADER_ERR_NOT_STORE; }

const QVRowReaderTable kReaderTable = {readerQuery, readerReadBlock, readerRefuse,
                                       readerRefuseAppend};

// Returns null for a null pointer or for a store with another table, so callers need one test for
// both. The const is cast away so that reading and changing functions can share this check.
StoreImpl *ourStore(const QVRowStore *store) {
    if (!store || store->reader.table != &kStoreTable) return nullptr;
    return static_cast<StoreImpl *>(const_cast<QVRowStore *>(store));
}

// Leaves `source` null, which marks a host-made store until sourceStoreCreate sets it. Taking and
// giving back the Store resource is up to the callers.
StoreImpl *newStore(HostImpl *h, uint64_t rowBytes, uint64_t blockRows) {
    auto *s = new (std::nothrow) StoreImpl();
    if (!s) return nullptr;
    s->reader.reserved0 = nullptr;
    s->reader.table = &kStoreTable;
    s->host = h;
    s->rowBytes = rowBytes;
    s->blockRows = blockRowsFor(h, rowBytes, blockRows);
    return s;
}

// ---- row sources ----

SourceImpl *sourceFrom(QVRowSource *source);

QVStatus sourceRelease(QVRowSource **handle) {
    if (!handle) return QVREADER_ERR_ARGUMENT;
    SourceImpl *src = sourceFrom(*handle);
    // A handle that is already null counts as released, so releasing twice through the same handle
    // is harmless.
    if (!src) return *handle ? QVREADER_ERR_NOT_OURS : QV_OK;
    // Copied out now, because erasing the list entry below destroys the source together with its
    // stores.
    HostImpl *h = src->host;
    for (size_t i = 0; i < src->stores.size(); ++i) releaseResource(&h->ops, Resource::Store);
    {
        // The mutex belongs to the extension and not to the source, so the guard can still unlock
        // it after the source is gone.
        std::lock_guard<std::mutex> guard(src->ext->lock);
        auto &list = src->ext->sources;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->get() == src) {
                list.erase(it);
                break;
            }
        }
        --h->liveSources;
    }
    // One more Store unit for the source itself, matching the one sourceCreate took. A source with
    // three stores gives back four in all.
    releaseResource(&h->ops, Resource::Store);
    *handle = nullptr;
    return QV_OK;
}

QVRowStore *sourceStoreCreate(QVRowSource *source, const QVRowStoreDesc *desc) {
    SourceImpl *src = sourceFrom(source);
    if (!src || !desc || desc->rowBytes == 0 || desc->rowBytes > (uint64_t(1) << 31))
        return nullptr;
    if (!takeResource(&src->host->ops, Resource::Store)) return nullptr;
    StoreImpl *s = newStore(src->host, desc->rowBytes, 0);
    if (s) {
        s->source = src;
        s->desc = *desc;
        try {
            // The source owns the store only once this succeeds. If the list cannot grow, the
            // store is still ours and is deleted below, and the resource taken above is given
            // back.
            src->stores.emplace_back(s);
            return s;
        } catch (const std::bad_alloc &) {
            delete s;
        }
    }
    releaseResource(&src->host->ops, Resource::Store);
    return nullptr;
}

// Also refuses stores of another source and host-made ones, so a source answers only for stores it
// created.
StoreImpl *sourceStore(SourceImpl *src, QVRowStore *store) {
    StoreImpl *s = ourStore(store);
    return s && s->source == src ? s : nullptr;
}

QVStatus sourceQuery(QVRowSource *source, QVRowStore *store, int32_t code, void *out, int64_t) {
    SourceImpl *src = sourceFrom(source);
    if (!src || !out) return QVREADER_ERR_ARGUMENT;
    StoreImpl *s = sourceStore(src, store);
    if (!s) return QVREADER_ERR_NOT_OURS;
    if (code == QVSRCQ_ROW_BYTES) {
        *static_cast<uint64_t *>(out) = s->rowBytes;
    } else if (code == QVSRCQ_ROWS) {
        *static_cast<uint64_t *>(out) = s->rows;
    } else {
        return QVREADER_ERR_CODE;
    }
    return QV_OK;
}

QVStatus sourceRead(QVRowSource *source, QVRowStore *store, uint64_t index, void *buffer) {
    SourceImpl *src = sourceFrom(source);
    if (!src || !buffer) return QVREADER_ERR_ARGUMENT;
    StoreImpl *s = sourceStore(src, store);
    if (!s) return QVREADER_ERR_NOT_OURS;
    // The row count is the limit, not the space in the blocks: a started block can have room for
    // rows that were never appended.
    if (index >= s->rows) return QVREADER_ERR_RANGE;
    std::memcpy(buffer, s->rowAt(index), size_t(s->rowBytes));
    return QV_OK;
}

const QVRowSourceTable kSourceTable = {nullptr, sourceRelease, sourceStoreCreate, sourceQuery,
                                       sourceRead};

// Defined after kSourceTable because it compares against that table, while functions in the table
// call it; hence the declaration further up.
SourceImpl *sourceFrom(QVRowSource *source) {
    if (!source || source->table != &kSourceTable) return nullptr;
    return static_cast<SourceImpl *>(source);
}

QVRowSource *sourceCreate(QVReaderExtension *extension, int64_t) {
    auto *ext = static_cast<ReaderExtImpl *>(extension);
    if (!ext) return nullptr;
    // A source is charged as a Store unit, just like each store it later makes.
    if (!takeResource(&ext->host->ops, Resource::Store)) return nullptr;
    auto *src = new (std::nothrow) SourceImpl();
    if (src) {
        src->reserved0[0] = src->reserved0[1] = nullptr;
        src->table = &kSourceTable;
        src->host = ext->host;
        src->ext = ext;
        try {
            // The lock covers the list and the count of live sources together, as it does in
            // sourceRelease.
            std::lock_guard<std::mutex> guard(ext->lock);
            ext->sources.emplace_back(src);
            ++ext->host->liveSources;
            return src;
        } catch (const std::bad_alloc &) {
            delete src;
        }
    }
    releaseResource(&ext->host->ops, Resource::Store);
    return nullptr;
}

QVStatus readerUnload(QVExtension *extension) {
    auto *ext = static_cast<ReaderExtImpl *>(reinterpret_cast<QVReaderExtension *>(extension));
    if (!ext) return 0;
    HostImpl *h = ext->host;
    for (;;) {
        QVRowSource *s = nullptr;
        {
            std::lock_guard<std::mutex> guard(ext->lock);
            if (ext->sources.empty()) break;
            // Only the pointer is picked under the lock. sourceRelease takes the same mutex, which
            // is not recursive, so calling it with the lock held would deadlock. Each pass removes
            // one source, and so the loop ends.
            s = ext->sources.back().get();
        }
        sourceRelease(&s);
    }
    // The host pointer was read before the loop, since the extension no longer exists when its
    // resource is given back.
    delete ext;
    releaseResource(&h->ops, Resource::Extension);
    return 0;
}

} // namespace

QVExtension *readerLoad(QVHost *host, QVJournal *) {
    if (!takeResource(host, Resource::Extension)) return nullptr;
    auto *ext = new (std::nothrow) ReaderExtImpl();
    if (!ext) {
        releaseResource(host, Resource::Extension);
        return nullptr;
    }
    // Clears the C interface part only, so entries not set below are null; the mutex and the list
    // behind it are already constructed and must not be overwritten. It has to come before the
    // assignments.
    std::memset(static_cast<QVReaderExtension *>(ext), 0, sizeof(QVReaderExtension));
    ext->base.qvExtensionUnload = readerUnload;
    ext->qvRowSourceCreate = sourceCreate;
    ext->host = impl(host);
    return &ext->base;
}

bool storeShape(const QVRowStore *store, uint64_t *rowBytes, uint64_t *rows) {
    StoreImpl *s = ourStore(store);
    if (!s) return false;
    if (rowBytes) *rowBytes = s->rowBytes;
    if (rows) *rows = s->rows;
    return true;
}

// Gives null for an index past the last row and for a store that is not ours.
const uint8_t *storeRowAt(const QVRowStore *store, uint64_t index) {
    StoreImpl *s = ourStore(store);
    return s && index < s->rows ? s->rowAt(index) : nullptr;
}

} // namespace qvhost

using namespace qvhost;

// A blockRows of 0 leaves the block size to blockRowsFor. The Store unit taken here is given back
// by qvRefStoreDestroy.
QVRowStore *qvRefStoreCreate(QVHost *host, uint64_t rowBytes, uint64_t blockRows) {
    if (!host || rowBytes == 0 || rowBytes > (uint64_t(1) << 31)) return nullptr;
    if (!takeResource(host, Resource::Store)) return nullptr;
    StoreImpl *s = newStore(impl(host), rowBytes, blockRows);
    if (!s) releaseResource(host, Resource::Store);
    return s;
}

void qvRefStoreDestroy(QVRowStore *store) {
    StoreImpl *s = ourStore(store);
    // A store made by a source is left alone: the source's list owns it, and deleting it here
    // would free it a second time when the source is released.
    if (!s || s->source) return;
    HostImpl *h = s->host;
    delete s;
    releaseResource(&h->ops, Resource::Store);
}

bool qvRefStoreAppend(QVRowStore *store, const void *row) {
    StoreImpl *s = ourStore(store);
    return s && row && s->append(row);
}

uint8_t *qvRefStoreAppendSpan(QVRowStore *store, uint64_t count) {
    StoreImpl *s = ourStore(store);
    return s ? s->appendSpan(count) : nullptr;
}

uint64_t qvRefStoreRows(const QVRowStore *store) {
    StoreImpl *s = ourStore(store);
    return s ? s->rows : 0;
}

uint64_t qvRefStoreRowBytes(const QVRowStore *store) {
    StoreImpl *s = ourStore(store);
    return s ? s->rowBytes : 0;
}

// The rows may be changed through this pointer, which holds until the row's block is freed.
uint8_t *qvRefStoreRow(QVRowStore *store, uint64_t index) {
    StoreImpl *s = ourStore(store);
    return s && index < s->rows ? s->rowAt(index) : nullptr;
}

uint64_t qvRefStoreBlockRows(const QVRowStore *store) {
    StoreImpl *s = ourStore(store);
    return s ? s->blockRows : 0;
}

void qvRefStoreSetKeep(QVRowStore *store, uint64_t keep) {
    if (StoreImpl *s = ourStore(store)) s->keep = keep;
}

// Applies to stores made afterwards without a block size of their own, as a store fixes its size
// when it is created. Setting 0 brings back the size computed from 64 KiB.
void qvRefSetStoreBlockRows(QVHost *host, uint64_t blockRows) {
    if (host) impl(host)->storeBlockRows = blockRows;
}

namespace {

// `count` readers of the store with `total` rows over all; set(k, reader) gives reader k its
// rows. Empty when memory runs out.
template <typename Set>
std::vector<QVRowReader *> makeReaders(StoreImpl *s, size_t count, uint64_t total,
                                       const QVRefReaderConfig &config, Set set) {
    std::vector<QVRowReader *> out;
    try {
        for (size_t k = 0; k < count; ++k) {
            auto reader = std::make_unique<ReaderImpl>();
            reader->reserved0 = nullptr;
            reader->table = &kReaderTable;
            reader->host = s->host;
            reader->store = s;
            set(k, reader.get());
            reader->total = total;
            reader->config = config;
            // Can be asked only after `set` has given the reader its rows.
            const uint64_t n = reader->rowCount();
            // No block is longer than the reader's rows, so a reader of 10 rows of 8 bytes with
            // blockRows 1000 gets 80 bytes. A reader without rows still gets room for one, so that
            // a fixed block has an address to report.
            const size_t bytes =
                size_t(std::min<uint64_t>(config.blockRows, n ? n : 1) * s->rowBytes);
            reader->buffers[0].assign(bytes, 0);
            if (config.moving) reader->buffers[1].assign(bytes, 0);
            out.push_back(reader.release());
        }
    } catch (const std::bad_alloc &) {
        // They were made as ReaderImpl and are deleted as that type, so that their lists and
        // buffers are freed too.
        for (QVRowReader *r : out) delete static_cast<ReaderImpl *>(r);
        out.clear();
    }
    return out;
}

} // namespace

std::vector<QVRowReader *> qvRefReadersCreate(QVRowStore *store,
                                              const std::vector<std::vector<uint64_t>> &rows,
                                              const QVRefReaderConfig &config) {
    StoreImpl *s = ourStore(store);
    // readerReadBlock divides by the block size, so 0 is refused here.
    if (!s || config.blockRows == 0) return {};
    uint64_t total = 0;
    // Row numbers are checked only here, and later reads index the store without a test; the store
    // must not be truncated below a listed row while its readers live. Duplicates are allowed and
    // count each time: the lists {0, 1, 2} and {2} make a total of 4.
    for (const auto &r : rows) {
        for (uint64_t i : r)
            if (i >= s->rows) return {};
        total += r.size();
    }
    return makeReaders(s, rows.size(), total, config,
                       [&](size_t k, ReaderImpl *r) { r->rows = rows[k]; });
}

std::vector<QVRowReader *> qvRefReadersSlice(QVRowStore *store, int32_t count,
                                             const QVRefReaderConfig &config) {
    StoreImpl *s = ourStore(store);
    if (!s || count < 1 || config.blockRows == 0) return {};
    // The row count is taken once, so rows appended later belong to no slice.
    const uint64_t n = s->rows;
    return makeReaders(s, size_t(count), n, config, [&](size_t k, ReaderImpl *r) {
        // Each slice ends where the next begins, so no row is lost or read twice. Ten rows over
        // three readers start at 0, 3 and 6 and have 3, 3 and 4 rows. With more readers than rows,
        // some slices are empty.
        r->sliceFirst = n * uint64_t(k) / uint64_t(count);
        r->sliceCount = n * uint64_t(k + 1) / uint64_t(count) - r->sliceFirst;
    });
}

void qvRefReaderDestroy(QVRowReader *reader) {
    if (!reader || reader->table != &kReaderTable) return;
    auto *r = static_cast<ReaderImpl *>(reader);
    // Saves changes to a block that was still current, when the reader is dropped before it was
    // read to its end.
    r->writeBack();
    delete r;
}

// Counts every call of readerReadBlock on this reader, including those that reported the end or
// failed.
int64_t qvRefReaderReads(const QVRowReader *reader) {
    if (!reader || reader->table != &kReaderTable) return 0;
    return static_cast<const ReaderImpl *>(reader)->reads;
}

int64_t qvRefSourceCount(QVHost *host) { return host ? impl(host)->liveSources.load() : 0; }

// The stores come in order of creation and stay owned by the source, so the pointers must not be
// used after its release.
std::vector<QVRowStore *> qvRefSourceStores(QVRowSource *source) {
    std::vector<QVRowStore *> out;
    SourceImpl *src = sourceFrom(source);
    if (!src) return out;
    for (const auto &s : src->stores) out.push_back(s.get());
    return out;
}
