/*
 * Drives one engine instance from option setup to teardown and keeps what it reports. A test calls
 * configure, then open, optionally tighten, then run, and reads the engine fields or the copied
 * tables before close. Results arrive through a callback that finds its fixture in a file-level
 * pointer, so one fixture at a time can collect them.
 */
#include "fit_fixture.h"

#include "qvadd_setup.h"
#include "qvmissing.h"
#include "tests/common/settings.h"

namespace fittest {

namespace {

// The fixture whose instance is running (tests run one at a time).
FitFixture *g_current = nullptr;

QVStatus receive(QVADDInstance *, int32_t code, void *object, QVADDEngine *) {
    FitFixture *f = g_current;
    if (!f) return 0;
    f->codes.push_back(code);
    // The snapshot outlives the callback. A code handed over twice gets two entries, while codes
    // 3, 9 and 10 are recorded in the code list only.
    if (object && code != 3 && code != 9 && code != 10)
        f->tables.emplace(code, qvReportSnapshot(static_cast<const QVTable *>(object)));
    return 0;
}

} // namespace

void FitFixture::SetUp() {
    HostFixture::SetUp();
    qvHostSetExtension(host, "qvkeyed", nullptr);
}

void FitFixture::TearDown() {
    close();
    HostFixture::TearDown();
}

void FitFixture::configure(uint32_t dist, uint32_t link, int32_t threads) {
    options = enginetest::defaultOptions(host, threads);
    options.distCode = dist;
    options.linkCode = link;
    options.flags = QVADD_OPT_HISTORIES | QVADD_OPT_COVARIANCE;
    options.logFloor = 1e-12;
}

bool FitFixture::open(const QVRefTable &data, const QVRefModelSpec &spec) {
    std::string error;
    model = qvRefModelBuild(host, data, spec, &error);
    EXPECT_NE(model, nullptr) << error;
    if (!model) return false;
    options.design = model->design();
    QVStatus status = 0;
    inst = create(options, &status);
    EXPECT_NE(inst, nullptr) << std::hex << status;
    if (!inst) return false;
    e = inst->engine;
    g_current = this;
    // A host that gives no optimizer settings leaves them missing: the defaults.
    qvtest::settingsMissing(e, false);
    inst->callbacks->qvResultReceive = receive;
    EXPECT_EQ(inst->table->qvaddInstanceSetAttr(inst, 13, model->resultHandle()), 0u);
    EXPECT_EQ(inst->table->qvaddInstanceSetAttr(inst, 14, model->modelDesc()), 0u);
    const QVStatus s = inst->table->qvaddModelSetup(inst);
    EXPECT_EQ(s, 0u) << std::hex << s;
    return s == 0;
}

// Call after open, which creates the engine and resets its settings to missing.
void FitFixture::tighten() {
    e->fitSettings.absgconv = 1e-10;
    e->fitSettings.gconv = 1e-12;
}

QVStatus FitFixture::run() {
    // Clearing drops anything received during setup or an earlier run, so pointers obtained from
    // table() do not survive this call.
    tables.clear();
    codes.clear();
    return inst->table->qvaddInstanceRun(inst);
}

void FitFixture::close() {
    if (inst) {
        // The instance goes before the model, because its options point at the model's design.
        inst->table->qvaddInstanceReset(inst);
        destroy(inst);
    }
    e = nullptr;
    model.reset();
    if (g_current == this) g_current = nullptr;
}

const QVReportTableView *FitFixture::table(int32_t code) const {
    auto it = tables.find(code);
    return it == tables.end() ? nullptr : &it->second;
}

} // namespace fittest
