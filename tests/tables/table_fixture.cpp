/*
 * Sets up an engine with a journal and a work pool for table tests, loads the report extension on
 * request and lets a test make a chosen column add fail. For the failure, a wrapping factory takes
 * the place of engine->tableFactory, forwards to the real one and swaps the column-add pointer of
 * the tables it creates. The wrapper, the countdown and the saved pointer are globals that outlive
 * a test, so SetUp and TearDown both zero the countdown.
 */
#include "tests/tables/table_fixture.h"

#include "host/qvrefreport.h"

namespace tabletest {
namespace {

// The wrapping factory: forwards to the real one and puts a counting column add into the
// tables it creates.
struct WrapFactory : QVTableFactory {
    QVTableFactory *real = nullptr;
};
WrapFactory gWrap;
int gFailIn = 0; // column adds until the failing one; 0: none fails
QVTableColumn *(*gRealAdd)(QVTable *, const QVColumnDesc *, int64_t) = nullptr;

QVTableColumn *countingAdd(QVTable *table, const QVColumnDesc *desc, int64_t a0) {
    // With a countdown of 2, the first add lowers it to 1 and goes through, the second lowers it
    // to 0 and returns null; from then on the > 0 test lets adds pass.
    if (gFailIn > 0 && --gFailIn == 0) return nullptr;
    return gRealAdd(table, desc, a0);
}
QVTable *wrapCreate(QVTableFactory *f, const QVTableDesc *desc, int64_t a0) {
    QVTableFactory *real = static_cast<WrapFactory *>(f)->real;
    QVTable *t = real->qvTableCreate(real, desc, a0);
    if (t) {
        gRealAdd = t->qvTableAddColumn;
        t->qvTableAddColumn = countingAdd;
    }
    return t;
}
QVStatus wrapRelease(QVTableFactory *f, int64_t a0, int64_t a1, QVTable **table) {
    QVTableFactory *real = static_cast<WrapFactory *>(f)->real;
    return real->qvTableRelease(real, a0, a1, table);
}
QVStatus wrapReset(QVTableFactory *f) {
    QVTableFactory *real = static_cast<WrapFactory *>(f)->real;
    return real->qvTableFactoryReset(real);
}

} // namespace

void TableFixture::SetUp() {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    makeJournal();
    engine->workPool = pool;
    gFailIn = 0;
}

void TableFixture::loadReport() {
    report = host->qvExtensionLoad(host, u"qvreport", 8, journal);
    ASSERT_NE(report, nullptr);
    engine->reportExt = reinterpret_cast<QVReportExtension *>(report);
}

void TableFixture::failColumnAt(int n) {
    // Wrapping twice would make gWrap.real point at gWrap itself and the forwarding calls recurse
    // without end, so a repeated call just resets the countdown.
    if (engine->tableFactory != &gWrap) {
        QVTableFactory *real = engine->tableFactory;
        if (!real) {
            ASSERT_NE(engine->reportExt, nullptr);
            QVReportRequest request{};
            real = engine->reportExt->qvReportFactoryCreate(engine->reportExt, &request, journal);
        }
        ASSERT_NE(real, nullptr);
        gWrap = WrapFactory{};
        gWrap.real = real;
        gWrap.qvTableCreate = wrapCreate;
        gWrap.qvTableRelease = wrapRelease;
        gWrap.qvTableFactoryReset = wrapReset;
        engine->tableFactory = &gWrap;
    }
    gFailIn = n;
}

int64_t TableFixture::liveTables() const {
    QVTableFactory *f = engine->tableFactory;
    if (f == &gWrap) f = gWrap.real;
    return qvReportTableCount(f);
}

void TableFixture::TearDown() {
    gFailIn = 0;
    if (report) report->qvExtensionUnload(report);
    EngineFixture::TearDown();
}

std::string catalogue(uint32_t number) {
    const std::u16string *t = qvhost::qvCatalogueText(number);
    return t ? qvhost::toUtf8(*t) : std::string();
}

} // namespace tabletest
