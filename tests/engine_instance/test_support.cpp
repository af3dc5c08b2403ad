#include "test_support.h"

#include <atomic>
#include <cstring>

#include "host_internal.h"

namespace enginetest {

namespace {

struct StandIn {
    QVExtension ops;
    QVHost *host;
};

std::atomic<int64_t> g_loads{0};

QVStatus standInUnload(QVExtension *x) {
    auto *s = reinterpret_cast<StandIn *>(x);
    qvhost::releaseResource(s->host, qvhost::Resource::Extension);
    delete s;
    return 0;
}

} // namespace

QVExtension *standInLoad(QVHost *host, QVJournal *) {
    if (!qvhost::takeResource(host, qvhost::Resource::Extension)) return nullptr;
    auto *s = new StandIn{};
    s->ops.qvExtensionUnload = standInUnload;
    s->host = host;
    ++g_loads;
    return &s->ops;
}

int64_t standInLoads() { return g_loads.load(); }

int errorMessages(QVJournal *journal, uint32_t number) {
    int n = 0;
    for (const auto &r : qvhost::qvJournalRecords(journal))
        n += r.kind == qvhost::JournalRecordKind::Message && r.number == number &&
             r.severity == QV_SEV_ERROR;
    return n;
}

QVADDOptions defaultOptions(QVHost *host, int32_t threads) {
    QVADDOptions o;
    std::memset(&o, 0, sizeof o);
    o.threads = threads;
    o.distCode = QVADD_DIST_NORMAL;
    o.alpha = 0.05;
    o.scaleStart = o.scaleLower = o.scaleUpper = o.scaleFixed = qvMissing();
    o.gamma = qvMissing();
    o.tweediePower = qvMissing();
    o.hostContext = qvHostContext(host);
    return o;
}

void HostFixture::SetUp() {
    QVHostConfig cfg = config();
    host = qvHostCreate(&cfg);
    ASSERT_NE(host, nullptr);
    // Stand-ins for the row-store and keyed-collection siblings: creation makes one call each.
    qvHostSetExtension(host, "qvreader", standInLoad);
    qvHostSetExtension(host, "qvkeyed", standInLoad);
    qvextent(host);
    ext = qvadd(host, nullptr);
    ASSERT_NE(ext, nullptr);
    // The caller's own journal: the host's default journal also receives other libraries' lines.
    QVJournalDesc desc{};
    desc.capacity = 0xFA000;
    desc.flags = 1;
    target = host->qvJournalCreate(host, &desc, nullptr, "callerJnl");
    ASSERT_NE(target, nullptr);
    baseline = qvHostLiveTotal(host);
}

void HostFixture::TearDown() {
    EXPECT_EQ(qvHostLiveTotal(host), baseline) << "instance objects left alive";
    if (target) target->qvJournalDestroy(target);
    if (ext) ext->qvaddExtensionDestroy(ext);
    EXPECT_EQ(qvHostDestroy(host), 0) << "host objects left alive";
}

QVADDInstance *HostFixture::create(const QVADDOptions &options, QVStatus *status, QVJournal *to) {
    return ext->qvaddInstanceCreate(ext, &options, to ? to : target, status);
}

void HostFixture::destroy(QVADDInstance *&instance) {
    if (instance) {
        EXPECT_EQ(instance->table->qvaddInstanceDestroy(&instance), 0u);
    }
    EXPECT_EQ(instance, nullptr);
}

} // namespace enginetest
