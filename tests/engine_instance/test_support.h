// Shared fixture of the instance and runner tests: a reference host with stand-ins for the
// sibling extensions it does not have, the module's host table, an extension object and a
// default options record.
#ifndef TEST_ENGINE_INSTANCE_SUPPORT_H
#define TEST_ENGINE_INSTANCE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>

#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvrefhost.h"
#include "qvrefjournal.h"

namespace enginetest {

// A sibling extension that does nothing, counted as a live host object while loaded.
QVExtension *standInLoad(QVHost *host, QVJournal *target);
// Loads of stand-ins so far (all hosts).
int64_t standInLoads();

// Messages `number` with severity 4 in the journal.
int errorMessages(QVJournal *journal, uint32_t number);

// Options of a local instance with `threads` workers: normal distribution, no seed, gamma
// missing, the host context as the journals' parent.
QVADDOptions defaultOptions(QVHost *host, int32_t threads);

struct HostFixture : ::testing::Test {
    QVHost *host = nullptr;
    QVADDExtension *ext = nullptr;
    QVJournal *target = nullptr; // the caller's message target
    int64_t baseline = 0;        // live host objects before any instance

    // Hosts made with this configuration (stand-ins for "qvreader" and "qvkeyed" added).
    virtual QVHostConfig config() const { return QVHostConfig{}; }

    void SetUp() override;
    void TearDown() override;

    QVADDInstance *create(const QVADDOptions &options, QVStatus *status = nullptr,
                          QVJournal *to = nullptr);
    void destroy(QVADDInstance *&instance);
};

} // namespace enginetest

#endif
