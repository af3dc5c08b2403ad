// Pools: every block is tracked in its pool (a header before the block links it into the
// pool's list), zero-filled on request, poisoned otherwise when the host poisons, and freed
// one by one or all together when the pool is destroyed. Allocation is a poll point.
//
// Large blocks are mapped on their own, 2 MiB-aligned and marked for transparent huge pages:
// the first touch of a block of small pages costs a page fault per 4 KiB, which on a
// virtual machine with slow faults made the first write of a 16 MiB block take 60-100 ms
// (a few ms in huge pages). A fresh mapping reads as zeros, so a zero-filled large block
// needs no fill, and its header lives apart from it, so that the allocation writes none of
// its pages: the thread that first writes a page (a worker filling its share) takes its
// fault. A freed large block's mapping is kept (up to 256 MiB) for the row stores'
// blocks, which are taken from it before fresh mappings. Sanitizer builds keep every block on
// the heap, where the sanitizer sees it.
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "host_impl.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVHOST_POOL_MAPS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define QVHOST_POOL_MAPS 0
#endif
#endif
#ifndef QVHOST_POOL_MAPS
#define QVHOST_POOL_MAPS 1
#endif

namespace qvhost {

namespace {

struct PoolImpl;

// Before a heap block; apart from a mapped one (which starts its mapping).
struct alignas(16) BlockHeader {
    uint64_t size;
    uint64_t mapped; // length of the block's own mapping, 0 for a heap block
};
static_assert(sizeof(BlockHeader) % 16 == 0, "blocks stay 16-byte aligned");

constexpr uint64_t kHugePage = uint64_t(2) << 20;
// Blocks from this size on get a mapping of their own.
constexpr uint64_t kMapFrom = uint64_t(4) << 20;

// A mapping of at least `bytes`, its start on a huge-page boundary, or null.
void *mapBlock(uint64_t bytes, uint64_t *length) {
    const uint64_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void *raw =
        mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (base + kHugePage - 1) / kHugePage * kHugePage;
    if (start > base) munmap(raw, start - base);
    const uintptr_t end = base + len + kHugePage;
    if (end > start + len) munmap(reinterpret_cast<void *>(start + len), end - (start + len));
    madvise(reinterpret_cast<void *>(start), len, MADV_HUGEPAGE);
    *length = len;
    return reinterpret_cast<void *>(start);
}

// The mappings of freed large blocks, kept (up to kKeepBytes) for the row stores' blocks: the
// points and radial matrices of the bases go back before the design rows fill their store,
// whose first writes would otherwise take a fresh page for every page the bases gave back.
// Every range starts on a huge-page boundary and is a whole number of huge pages.
constexpr uint64_t kKeepBytes = uint64_t(256) << 20;

struct KeptMappings {
    std::mutex m;
    std::vector<std::pair<uintptr_t, uint64_t>> ranges;
    uint64_t bytes = 0;
};

// Never destroyed: pools may free blocks while static objects are torn down.
KeptMappings &kept() {
    static auto *k = new KeptMappings;
    return *k;
}

// Keeps a block's mapping for later stores; false (the caller unmaps it) when full.
bool keepMapping(void *block, uint64_t length) {
    KeptMappings &k = kept();
    try {
        std::lock_guard<std::mutex> lk(k.m);
        if (k.bytes + length > kKeepBytes) return false;
        k.ranges.emplace_back(reinterpret_cast<uintptr_t>(block), length);
        k.bytes += length;
        return true;
    } catch (...) {
        return false;
    }
}

// The front `length` bytes of a kept range that has them, the latest kept first, or null.
void *takeKept(uint64_t length) {
    KeptMappings &k = kept();
    std::lock_guard<std::mutex> lk(k.m);
    for (size_t i = k.ranges.size(); i-- > 0;) {
        auto &[at, len] = k.ranges[i];
        if (len < length) continue;
        void *p = reinterpret_cast<void *>(at);
        at += length;
        len -= length;
        k.bytes -= length;
        if (len == 0) k.ranges.erase(k.ranges.begin() + static_cast<std::ptrdiff_t>(i));
        return p;
    }
    return nullptr;
}

} // namespace

void *mapHuge(uint64_t bytes, uint64_t *length) {
    if (!QVHOST_POOL_MAPS) return nullptr;
    const uint64_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (void *p = takeKept(len)) {
        *length = len;
        return p;
    }
    return mapBlock(bytes, length);
}

void unmapHuge(void *block, uint64_t length) {
    if (block) munmap(block, length);
}

namespace {

void freeBlock(void *block, BlockHeader *b) {
    if (b->mapped) {
        if (!keepMapping(block, b->mapped)) munmap(block, b->mapped);
        delete b;
    } else {
        std::free(b);
    }
}

struct PoolImpl {
    QVPool ops;
    HostImpl *host;
    uint32_t flags;
    std::mutex m;
    std::unordered_map<void *, BlockHeader *> blocks; // every live block and its header
    std::string name;
};

PoolImpl *poolFrom(QVPool *p) { return reinterpret_cast<PoolImpl *>(p); }
void releaseBlock(PoolImpl *p, void *block, BlockHeader *b) {
    if (p->host->poison) std::memset(block, kQVHostPoisonFreed, b->size);
    freeBlock(block, b);
    releaseResource(&p->host->ops, Resource::Block);
}

QVStatus poolDestroy(QVPool *pool) {
    PoolImpl *p = poolFrom(pool);
    if (!p) return 0;
    for (auto &[block, b] : p->blocks) releaseBlock(p, block, b);
    p->blocks.clear();
    HostImpl *h = p->host;
    delete p;
    releaseResource(&h->ops, Resource::Pool);
    return 0;
}

void *poolAlloc(QVPool *pool, uint64_t size, uint32_t flags) {
    PoolImpl *p = poolFrom(pool);
    if (!p) return nullptr;
    pollPoint(&p->host->ops);
    if (size > (uint64_t(1) << 48)) return nullptr; // no sane request is that large
    if (!takeResource(&p->host->ops, Resource::Block)) return nullptr;
    uint64_t mapped = 0;
    BlockHeader *b = nullptr;
    void *block = nullptr;
    if (QVHOST_POOL_MAPS && size >= kMapFrom) {
        b = new (std::nothrow) BlockHeader();
        block = b ? mapBlock(size, &mapped) : nullptr;
        if (!block) {
            delete b;
            b = nullptr;
        }
    }
    if (!b) {
        mapped = 0;
        b = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + size));
        block = b + 1;
    }
    if (!b) {
        releaseResource(&p->host->ops, Resource::Block);
        return nullptr;
    }
    b->size = size;
    b->mapped = mapped;
    if (flags & QV_ALLOC_ZERO) {
        if (!mapped) std::memset(block, 0, size);
    } else if (p->host->poison) {
        std::memset(block, kQVHostPoisonFresh, size);
    }
    try {
        std::lock_guard<std::mutex> lk(p->m);
        p->blocks.emplace(block, b);
    } catch (...) {
        freeBlock(block, b);
        releaseResource(&p->host->ops, Resource::Block);
        return nullptr;
    }
    return block;
}

void poolFree(QVPool *pool, void *block) {
    PoolImpl *p = poolFrom(pool);
    if (!p || !block) return;
    BlockHeader *b = nullptr;
    {
        std::lock_guard<std::mutex> lk(p->m);
        // Only a live block of this pool is freed; anything else is counted and left alone.
        auto it = p->blocks.find(block);
        if (it == p->blocks.end()) {
            ++p->host->badFrees;
            return;
        }
        b = it->second;
        p->blocks.erase(it);
    }
    releaseBlock(p, block, b);
}

QVPool *poolCreate(QVHost *host, const QVPoolDesc *desc, QVJournal *, const char *name) {
    if (!takeResource(host, Resource::Pool)) return nullptr;
    PoolImpl *p = new (std::nothrow) PoolImpl();
    if (!p) {
        releaseResource(host, Resource::Pool);
        return nullptr;
    }
    p->ops.qvPoolDestroy = poolDestroy;
    p->ops.qvPoolAlloc = poolAlloc;
    p->ops.qvPoolFree = poolFree;
    p->host = impl(host);
    p->flags = desc ? desc->flags : 0;
    p->name = name ? name : "";
    return &p->ops;
}

} // namespace

void fillPoolSlots(QVHost *host) { host->qvPoolCreate = poolCreate; }

} // namespace qvhost
