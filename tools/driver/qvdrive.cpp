// qvdrive: loads the engine module into a reference host the way a host kernel does and
// reports what the module hands back.
//
//   qvdrive path/to/libqvadd.so
//
// It looks up the four exports with dlsym, hands the host table over (qvextver), makes the
// extension (qvadd, with the host's default journal as message target), asks both version
// queries, copies the version record (qvvercn1), prints all of it, destroys the extension
// and exits 0. Any step that fails prints why and exits 1.
#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "qvadd.h"
#include "qvrefhost.h"
#include "qvrefjournal.h"

namespace {

const char *textOr(const char *s) { return s ? s : "(null)"; }

int fail(const char *what) {
    std::fprintf(stderr, "qvdrive: %s\n", what);
    return 1;
}

void printJournal(QVJournal *journal) {
    for (const auto &r : qvhost::qvJournalRecords(journal)) {
        if (r.kind == qvhost::JournalRecordKind::Message)
            std::printf("  journal: message 0x%08" PRIX32 " severity %" PRId64 ": %s\n", r.number,
                        r.severity, qvhost::toUtf8(r.text).c_str());
        else
            std::printf("  journal: %s\n", qvhost::toUtf8(r.text).c_str());
    }
}

int drive(const char *path, QVHost *host) {
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "qvdrive: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    auto extver = reinterpret_cast<QVADDExtverFn>(dlsym(module, "qvextver"));
    auto entry = reinterpret_cast<QVADDEntryFn>(dlsym(module, "qvadd"));
    auto vercn1 = reinterpret_cast<QVADDVercn1Fn>(dlsym(module, "qvvercn1"));
    auto extent = reinterpret_cast<QVADDExtentFn>(dlsym(module, "qvextent"));
    if (!extver || !entry || !vercn1 || !extent) {
        dlclose(module);
        return fail("the module lacks one of qvextver, qvextent, qvadd, qvvercn1");
    }
    std::printf("module: %s\n", path);

    int64_t major = -1, minor = -1;
    QVStatus st = extver(host, &major, &minor);
    std::printf("qvextver: status %" PRIu32 ", interface %" PRId64 ".%" PRId64 "\n", st, major,
                minor);

    QVADDExtension *ext = entry(host, host->defaultJournal);
    if (!ext) {
        printJournal(host->defaultJournal);
        dlclose(module);
        return fail("qvadd returned no extension");
    }
    std::printf("qvadd: extension %p, pool %p\n", static_cast<void *>(ext),
                static_cast<void *>(ext->pool));

    int64_t v[3] = {-1, -1, -1};
    st = ext->qvaddInterfaceVersion(ext, &v[0], &v[1], &v[2]);
    std::printf("interface version: status %" PRIu32 ", %" PRId64 ".%" PRId64 ".%" PRId64 "\n", st,
                v[0], v[1], v[2]);
    st = ext->qvaddExtensionVersion(ext, &v[0], &v[1], &v[2]);
    std::printf("extension version: status %" PRIu32 ", %" PRId64 ".%" PRId64 ".%" PRId64 "\n", st,
                v[0], v[1], v[2]);

    QVADDVersionRecord rec;
    std::memset(&rec, 0xAB, sizeof rec);
    vercn1(reinterpret_cast<uint64_t *>(&rec));
    std::printf("qvvercn1:\n");
    std::printf("  product version:   %s\n", textOr(rec.productVersion));
    std::printf("  build path:        %s\n", textOr(rec.buildPath));
    std::printf("  build time stamp:  %" PRId64 "\n", rec.buildTime);
    std::printf("  build date:        %s\n", textOr(rec.buildDate));
    std::printf("  component:         %s / %s\n", textOr(rec.component), textOr(rec.component2));
    std::printf("  build identifiers: %s / %s\n", textOr(rec.buildId1), textOr(rec.buildId2));
    std::printf("  build site:        %s\n", textOr(rec.buildSite));
    std::printf("  words 9, 10:       \"%s\" \"%s\"\n", textOr(rec.versionWord),
                textOr(rec.separator));
    std::printf("  hot-fix entry:     \"%s\"\n", textOr(rec.hotfix));
    std::printf("  image description: \"%s\"\n", textOr(rec.imageDescription));
    int zeros = 0;
    for (uint64_t w : rec.reserved17) zeros += w == 0;
    std::printf("  words 17 to 25:    %d of 9 zero\n", zeros);

    printJournal(host->defaultJournal);
    st = ext->qvaddExtensionDestroy(ext);
    std::printf("extension destroyed: status %" PRIu32 "\n", st);
    dlclose(module);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qvdrive path/to/libqvadd.so\n");
        return 2;
    }
    QVHost *host = qvHostCreate();
    if (!host) return fail("no host");
    int rc = drive(argv[1], host);
    const int64_t left = qvHostDestroy(host);
    if (left != 0) {
        std::fprintf(stderr, "qvdrive: %" PRId64 " host objects left alive\n", left);
        if (rc == 0) rc = 1;
    }
    return rc;
}
