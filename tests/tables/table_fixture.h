// An engine as instance creation leaves it, with the instance journal and the qvreport
// sibling of the reference host, for building tables and reading them back. A wrapping
// factory can make the n-th column add fail.
#ifndef TESTS_TABLES_TABLE_FIXTURE_H
#define TESTS_TABLES_TABLE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/qvrefhost.h"
#include "host/qvrefjournal.h"
#include "host/qvrefreport.h"
#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "tests/engine_context/engine_fixture.h"

namespace tabletest {

class TableFixture : public ctxtest::EngineFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads qvreport into engine->reportExt.
    void loadReport();
    // Makes the engine's factory now and wraps it, so that the n-th column add from now on
    // fails (n = 1: the next one).
    void failColumnAt(int n);
    // Live tables of the engine's (real) factory.
    int64_t liveTables() const;
    // Zero-filled work-pool memory that lives as long as the test.
    template <typename T> T *alloc(size_t n = 1) {
        return static_cast<T *>(pool->qvPoolAlloc(pool, sizeof(T) * (n ? n : 1), QV_ALLOC_ZERO));
    }

    QVExtension *report = nullptr;
};

// Text of a catalogue message formatted with no arguments (UTF-8).
std::string catalogue(uint32_t number);
using ctxtest::u16;
using ctxtest::utf8;

} // namespace tabletest

#endif
