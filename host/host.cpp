// The host kernel: creation and destruction of a host, the resource accounting behind every
// resource-making call, failure injection, and the sibling-extension registry.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <new>

#include "host_impl.h"

namespace qvhost {

namespace {

std::atomic<uint64_t> g_generation{1};

int kindIndex(Resource kind) {
    int k = int(kind);
    return (k >= 0 && k < int(Resource::Count)) ? k : -1;
}

// ---- the sibling-extension registry ----

std::string lowerAscii(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Registry {
    std::mutex m;
    std::map<std::string, QVHostExtensionLoader> loaders;
    Registry() {
        loaders["qvclock"] = clockLoad;
        loaders["qvreport"] = reportLoad;
        loaders["qvreader"] = readerLoad;
        loaders["qvkeyed"] = keyedLoad;
    }
};

Registry &registry() {
    static Registry r;
    return r;
}

QVJournal *hostJournalCreate(QVHost *host, const QVJournalDesc *desc, QVJournal *target,
                             const char *name) {
    return journalCreate(host, desc, target, name);
}

QVStatus hostFormat(QVHost *host, const QVFormatContext *ctx, const char16_t *format,
                    int64_t formatLength, char16_t *buffer, int64_t capacity, int64_t *outLength,
                    int64_t, va_list args) {
    return formatV(host, ctx, format, formatLength, buffer, capacity, outLength, args);
}

QVExtension *hostExtensionLoad(QVHost *host, const char16_t *name, int64_t length,
                               QVJournal *target) {
    return extensionLoad(host, name, length, target);
}

void hostThreadPoll(QVHost *host) { pollPoint(host); }

thread_local QVHostScope *t_scope = nullptr;

} // namespace

QVHostScope *currentScope() { return t_scope; }
void setCurrentScope(QVHostScope *scope) { t_scope = scope; }

bool takeResource(QVHost *host, Resource kind) {
    HostImpl *h = impl(host);
    int k = kindIndex(kind);
    if (!h || k < 0) return false;
    std::lock_guard<std::mutex> lk(h->accMutex);
    ++h->calls[k];
    ++h->callsTotal;
    bool fail = false;
    if (h->failAt[k] > 0 && --h->failAt[k] == 0) fail = true;
    if (h->failAtAny > 0 && --h->failAtAny == 0) fail = true;
    QVHostScope *scope = t_scope && t_scope->host == h ? t_scope : nullptr;
    if (scope) {
        ++scope->calls;
        if (scope->failAt > 0 && --scope->failAt == 0) {
            ++scope->failures;
            fail = true;
        }
    }
    if (fail) {
        ++h->failures;
        return false;
    }
    ++h->live[k];
    return true;
}

void releaseResource(QVHost *host, Resource kind) {
    HostImpl *h = impl(host);
    int k = kindIndex(kind);
    if (!h || k < 0) return;
    std::lock_guard<std::mutex> lk(h->accMutex);
    --h->live[k];
}

QVExtension *extensionLoad(QVHost *host, const char16_t *name, int64_t length, QVJournal *target) {
    HostImpl *h = impl(host);
    if (!h || !name) return nullptr;
    if (length < 0) {
        length = 0;
        while (name[length]) ++length;
    }
    std::string key;
    for (int64_t i = 0; i < length; ++i) {
        if (name[i] == 0 || name[i] > 127) return nullptr; // registry names are ASCII
        key.push_back(char(name[i]));
    }
    key = lowerAscii(key);
    for (const std::string &m : h->config.missingExtensions)
        if (lowerAscii(m) == key) return nullptr;
    QVHostExtensionLoader loader = nullptr;
    {
        std::lock_guard<std::mutex> lk(h->extMutex);
        auto it = h->extensions.find(key);
        if (it != h->extensions.end()) loader = it->second;
    }
    if (!loader) {
        Registry &r = registry();
        std::lock_guard<std::mutex> lk(r.m);
        auto it = r.loaders.find(key);
        if (it != r.loaders.end()) loader = it->second;
    }
    return loader ? loader(host, target) : nullptr;
}

// Heap blocks from kMallocMapFrom on get a mapping of their own, which goes back to the
// system when the block is freed. glibc otherwise raises that bound after each such free (up
// to 32 MiB), and the workers' freed scratch of the bases then stays in their threads' heaps
// through the fit: B1 at 1e6 rows on 8 workers peaked 38 MiB higher for it.
constexpr int kMallocMapFrom = 128 << 10;

void fixMallocThreshold() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kMallocMapFrom); });
}

} // namespace qvhost

using namespace qvhost;

QVHost *qvHostCreate(const QVHostConfig *config) {
    fixMallocThreshold();
    HostImpl *h = new (std::nothrow) HostImpl();
    if (!h) return nullptr;
    if (config) h->config = *config;
    h->generation = g_generation.fetch_add(1);
#ifdef NDEBUG
    h->poison = h->config.poison == 1;
#else
    h->poison = h->config.poison != 0;
#endif
    registerLiveHost(h);
    QVHost *host = &h->ops;
    std::memset(static_cast<void *>(host), 0, sizeof(QVHost));
    host->qvJournalCreate = hostJournalCreate;
    host->qvExtensionLoad = hostExtensionLoad;
    host->qvThreadPoll = hostThreadPoll;
    host->qvSystemQuery = systemQuery;
    host->qvFormat = hostFormat;
    fillEventSlots(host);
    fillThreadSlots(host);
    fillPoolSlots(host);
    fillSettingSlots(host);
    fillTextServices(host);

    h->contextRecord.host = host;
    h->context.record = &h->contextRecord;
    h->context.qvFormatNumber = formatNumber;

    if (!h->config.noFallbackWait) {
        h->fallback = makeHostThread(h, ThreadImpl::Fallback);
        host->fallbackWait = &h->fallback->ops;
    }
    if (h->config.cpuCount != 0) {
        int64_t n = h->config.cpuCount;
        if (n < 0) n = std::max<int64_t>(1, int64_t(std::thread::hardware_concurrency()));
        settingSet(h, u"host.cpucount", QV_NV_INT64, &n, 8);
    }
    for (const QVHostSetting &s : h->config.settings) {
        if (s.type == QV_NV_DOUBLE)
            settingSet(h, s.name, s.type, &s.d, 8);
        else if (s.type == QV_NV_INT64)
            settingSet(h, s.name, s.type, &s.i, 8);
        else if (s.type == QV_NV_TEXT)
            settingSet(h, s.name, s.type, s.text.data(), int64_t(s.text.size() * 2));
    }

    if (!h->config.noDefaultJournal) {
        QVJournalDesc desc{};
        desc.capacity = 0xFA000;
        desc.flags = 1;
        desc.parent = &h->context;
        host->defaultJournal = journalCreate(host, &desc, nullptr, "host");
    }
    host->logService = logServiceCreate(host);
    // The host's own objects are not counted as its users'.
    {
        std::lock_guard<std::mutex> lk(h->accMutex);
        std::copy(std::begin(h->live), std::end(h->live), std::begin(h->baseline));
    }
    return host;
}

int64_t qvHostDestroy(QVHost *host) {
    HostImpl *h = impl(host);
    if (!h) return 0;
    if (host->defaultJournal) host->defaultJournal->qvJournalDestroy(host->defaultJournal);
    host->defaultJournal = nullptr;
    if (host->logService) logServiceDestroy(host->logService);
    host->logService = nullptr;
    {
        std::lock_guard<std::mutex> lk(h->accMutex);
        std::fill(std::begin(h->baseline), std::end(h->baseline), 0);
    }
    int64_t left = qvHostLiveTotal(host);
    unregisterLiveHost(h);
    for (ThreadImpl *t : h->adopted) freeHostThread(t);
    h->adopted.clear();
    if (h->fallback) freeHostThread(h->fallback);
    h->fallback = nullptr;
    delete h;
    return left;
}

int64_t qvHostLive(QVHost *host, QVHostResource kind) {
    HostImpl *h = impl(host);
    int k = int(kind);
    if (!h || k < 0 || k >= int(Resource::Count)) return 0;
    std::lock_guard<std::mutex> lk(h->accMutex);
    return h->live[k] - h->baseline[k];
}

int64_t qvHostLiveTotal(QVHost *host) {
    HostImpl *h = impl(host);
    if (!h) return 0;
    std::lock_guard<std::mutex> lk(h->accMutex);
    int64_t n = 0;
    for (int k = 0; k < int(Resource::Count); ++k) n += h->live[k] - h->baseline[k];
    return n;
}

int64_t qvHostCalls(QVHost *host, QVHostResource kind) {
    HostImpl *h = impl(host);
    int k = int(kind);
    if (!h || k < 0 || k >= int(Resource::Count)) return 0;
    std::lock_guard<std::mutex> lk(h->accMutex);
    return h->calls[k];
}

int64_t qvHostCallsTotal(QVHost *host) {
    HostImpl *h = impl(host);
    if (!h) return 0;
    std::lock_guard<std::mutex> lk(h->accMutex);
    return h->callsTotal;
}

int64_t qvHostFailures(QVHost *host) {
    HostImpl *h = impl(host);
    if (!h) return 0;
    std::lock_guard<std::mutex> lk(h->accMutex);
    return h->failures;
}

void qvHostFailAt(QVHost *host, QVHostResource kind, int64_t n) {
    HostImpl *h = impl(host);
    int k = int(kind);
    if (!h || k < 0 || k >= int(Resource::Count)) return;
    std::lock_guard<std::mutex> lk(h->accMutex);
    h->failAt[k] = n > 0 ? n : 0;
}

void qvHostFailAtAny(QVHost *host, int64_t n) {
    HostImpl *h = impl(host);
    if (!h) return;
    std::lock_guard<std::mutex> lk(h->accMutex);
    h->failAtAny = n > 0 ? n : 0;
}

QVHostScope *qvHostScopeCreate(QVHost *host) {
    return host ? new (std::nothrow) QVHostScope{impl(host)} : nullptr;
}

void qvHostScopeDestroy(QVHostScope *scope) { delete scope; }

QVHostScope *qvHostScopeEnter(QVHostScope *scope) {
    QVHostScope *previous = currentScope();
    setCurrentScope(scope);
    return previous;
}

int64_t qvHostScopeCalls(QVHostScope *scope) {
    if (!scope) return 0;
    std::lock_guard<std::mutex> lk(scope->host->accMutex);
    return scope->calls;
}

void qvHostScopeFailAt(QVHostScope *scope, int64_t n) {
    if (!scope) return;
    std::lock_guard<std::mutex> lk(scope->host->accMutex);
    scope->failAt = n > 0 ? n : 0;
}

int64_t qvHostScopeFailures(QVHostScope *scope) {
    if (!scope) return 0;
    std::lock_guard<std::mutex> lk(scope->host->accMutex);
    return scope->failures;
}

int64_t qvHostBadFrees(QVHost *host) { return host ? impl(host)->badFrees.load() : 0; }

bool qvHostPoisons(QVHost *host) { return host && impl(host)->poison; }

void qvHostRegisterExtension(const char *name, QVHostExtensionLoader loader) {
    if (!name) return;
    Registry &r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    std::string key = lowerAscii(name);
    if (loader)
        r.loaders[key] = loader;
    else
        r.loaders.erase(key);
}

void qvHostSetExtension(QVHost *host, const char *name, QVHostExtensionLoader loader) {
    HostImpl *h = impl(host);
    if (!h || !name) return;
    std::lock_guard<std::mutex> lk(h->extMutex);
    std::string key = lowerAscii(name);
    if (loader)
        h->extensions[key] = loader;
    else
        h->extensions.erase(key);
}

void *qvHostContext(QVHost *host) { return host ? &impl(host)->context : nullptr; }
