// Pools: every block is tracked in its pool (a header before the block links it into the
// pool's list), zero-filled on request, poisoned otherwise when the host poisons, and freed
// one by one or all together when the pool is destroyed. Allocation is a poll point.
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "host_impl.h"

namespace qvhost {

namespace {

struct PoolImpl;

struct alignas(16) BlockHeader {
    uint64_t size;
};
static_assert(sizeof(BlockHeader) % 16 == 0, "blocks stay 16-byte aligned");

struct PoolImpl {
    QVPool ops;
    HostImpl *host;
    uint32_t flags;
    std::mutex m;
    std::unordered_set<BlockHeader *> blocks; // every live block of the pool
    std::string name;
};

PoolImpl *poolFrom(QVPool *p) { return reinterpret_cast<PoolImpl *>(p); }
BlockHeader *headerOf(void *block) { return reinterpret_cast<BlockHeader *>(block) - 1; }

void releaseBlock(PoolImpl *p, BlockHeader *b) {
    if (p->host->poison) std::memset(b + 1, kQVHostPoisonFreed, b->size);
    std::free(b);
    releaseResource(&p->host->ops, Resource::Block);
}

QVStatus poolDestroy(QVPool *pool) {
    PoolImpl *p = poolFrom(pool);
    if (!p) return 0;
    for (BlockHeader *b : p->blocks) releaseBlock(p, b);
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
    BlockHeader *b = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + size));
    if (!b) {
        releaseResource(&p->host->ops, Resource::Block);
        return nullptr;
    }
    b->size = size;
    if (flags & QV_ALLOC_ZERO)
        std::memset(b + 1, 0, size);
    else if (p->host->poison)
        std::memset(b + 1, kQVHostPoisonFresh, size);
    try {
        std::lock_guard<std::mutex> lk(p->m);
        p->blocks.insert(b);
    } catch (...) {
        std::free(b);
        releaseResource(&p->host->ops, Resource::Block);
        return nullptr;
    }
    return b + 1;
}

void poolFree(QVPool *pool, void *block) {
    PoolImpl *p = poolFrom(pool);
    if (!p || !block) return;
    BlockHeader *b = headerOf(block);
    {
        std::lock_guard<std::mutex> lk(p->m);
        // Only a live block of this pool is freed; anything else is counted and left alone.
        if (p->blocks.erase(b) == 0) {
            ++p->host->badFrees;
            return;
        }
    }
    releaseBlock(p, b);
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
