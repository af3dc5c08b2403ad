// A stand-in engine module for the driver's tests: it loads, makes instances and accepts a
// model, and every run fails with a fit status, so that the driver's handling of a failed
// fit can be seen whatever the real engine can fit. With QVDRIVE_STUB_OPTIONS set, it writes
// the bytes of the options it was created with to that file, so that a test can see what each
// flag of the driver set.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qvadd.h"
#include "qvadd_instance.h"

namespace {

constexpr QVStatus kFitFailed = 0x86FFC801u;

struct StubInstance {
    QVADDInstance handle{};
    QVADDInstanceTable table{};
    QVADDHostCallbacks callbacks{};
};

QVStatus destroy(QVADDInstance **inst) {
    if (inst && *inst) {
        delete reinterpret_cast<StubInstance *>(*inst);
        *inst = nullptr;
    }
    return 0;
}
QVStatus getAttr(QVADDInstance *, int32_t, void *, int64_t *) { return QV_ERR_BAD_ATTRIBUTE; }
QVStatus setAttr(QVADDInstance *, int32_t, void *) { return 0; }
QVStatus ok(QVADDInstance *) { return 0; }
QVStatus plotData(QVADDInstance *, void *) { return 0; }
QVStatus run(QVADDInstance *) { return kFitFailed; }
QVStatus score(QVADDInstance *, void *) { return kFitFailed; }

QVADDInstance *create(QVADDExtension *, const QVADDOptions *options, QVJournal *,
                      QVStatus *status) {
    if (const char *path = std::getenv("QVDRIVE_STUB_OPTIONS"); path && options) {
        if (std::FILE *f = std::fopen(path, "wb")) {
            std::fwrite(options, sizeof *options, 1, f);
            std::fclose(f);
        }
    }
    auto *s = new (std::nothrow) StubInstance;
    if (!s) return nullptr;
    s->table.qvaddInstanceDestroy = destroy;
    s->table.qvaddInstanceGetAttr = getAttr;
    s->table.qvaddInstanceSetAttr = setAttr;
    s->table.qvaddInstanceReset = ok;
    s->table.qvaddInstanceTimer = ok;
    s->table.qvaddModelSetup = ok;
    s->table.qvaddInstanceRun = run;
    s->table.qvaddPrepareResults = ok;
    s->table.qvaddInstanceScore = score;
    s->table.qvaddInstancePlotData = plotData;
    s->table.qvaddInstanceNothing = ok;
    s->handle.table = &s->table;
    s->handle.callbacks = &s->callbacks;
    if (status) *status = 0;
    return &s->handle;
}

QVStatus version(QVADDExtension *, int64_t *a, int64_t *b, int64_t *c) {
    *a = 1;
    *b = *c = 0;
    return 0;
}

QVStatus destroyExt(QVADDExtension *ext) {
    delete ext;
    return 0;
}

} // namespace

extern "C" {
QVADD_EXPORT QVStatus qvextver(QVHost *, int64_t *major, int64_t *minor) {
    *major = QVADD_INTERFACE_MAJOR;
    *minor = QVADD_INTERFACE_MINOR;
    return 0;
}
QVADD_EXPORT QVADDExtension *qvadd(QVHost *, QVJournal *) {
    auto *ext = new (std::nothrow) QVADDExtension;
    if (!ext) return nullptr;
    std::memset(ext, 0, sizeof *ext);
    ext->qvaddInterfaceVersion = version;
    ext->qvaddExtensionVersion = version;
    ext->qvaddExtensionDestroy = destroyExt;
    ext->qvaddInstanceCreate = create;
    return ext;
}
}
