/*
 * Gives each test a fresh host and pool holding a zeroed engine and instance that point at each
 * other. The journal is optional: a test calls makeJournal after setup, and teardown releases
 * whatever exists.
 */
#include "tests/engine_context/engine_fixture.h"

namespace ctxtest {

void EngineFixture::SetUp() {
    host = qvHostCreate();
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(qvextent(host), 0u);
    QVPoolDesc desc{};
    desc.flags = 0x80000001u;
    pool = host->qvPoolCreate(host, &desc, nullptr, "WORKPOOL");
    ASSERT_NE(pool, nullptr);
    instance =
        static_cast<QVADDInstance *>(pool->qvPoolAlloc(pool, sizeof(QVADDInstance), QV_ALLOC_ZERO));
    engine =
        static_cast<QVADDEngine *>(pool->qvPoolAlloc(pool, sizeof(QVADDEngine), QV_ALLOC_ZERO));
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(engine, nullptr);
    instance->engine = engine;
    engine->pool = pool;
    engine->instance = instance;
}

void EngineFixture::makeJournal() {
    QVJournalDesc desc{};
    desc.capacity = 0xFA000;
    // Read at call time, so a test must set msgPrefix first; the zeroed engine gives 1.
    desc.flags = engine->msgPrefix ? 0x100001u : 1u;
    journal = host->qvJournalCreate(host, &desc, nullptr, "qvaddJnl");
    ASSERT_NE(journal, nullptr);
    instance->journal = journal;
}

void EngineFixture::TearDown() {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, so any of these may still
    // be null.
    if (journal) journal->qvJournalDestroy(journal);
    if (pool) pool->qvPoolDestroy(pool);
    if (host) {
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
}

std::string utf8(const char16_t *text, int64_t n) {
    // n counts UTF-16 code units, so a surrogate pair counts as 2; no terminator is needed.
    return qvhost::toUtf8(std::u16string_view(text, n));
}
std::u16string u16(const std::string &text) { return qvhost::fromUtf8(text); }

} // namespace ctxtest
