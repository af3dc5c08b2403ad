// A zero-filled engine in a pool of the reference host, with an instance whose first word is
// the instance journal, as instance creation leaves them.
#ifndef TESTS_ENGINE_CONTEXT_ENGINE_FIXTURE_H
#define TESTS_ENGINE_CONTEXT_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/qvrefhost.h"
#include "host/qvrefjournal.h"
#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_instance.h"

namespace ctxtest {

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the instance journal (flags 1, or 0x100001 with the prefix flag, as creation does).
    void makeJournal();
    std::vector<qvhost::JournalRecord> records() const { return qvhost::qvJournalRecords(journal); }

    QVHost *host = nullptr;
    QVPool *pool = nullptr;
    QVJournal *journal = nullptr;
    QVADDInstance *instance = nullptr;
    QVADDEngine *engine = nullptr;
};

std::string utf8(const char16_t *text, int64_t n);
std::u16string u16(const std::string &text);

} // namespace ctxtest

#endif
