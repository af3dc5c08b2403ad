// The shared library's dynamic symbol table: exactly the four exports, and undefined
// symbols only from the C and C++ runtimes, the math library, BLAS and libqvplatform.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qvadd.h"
#include "qvrefhost.h"
#include "qvrefjournal.h"

namespace test_exports {

namespace {

std::vector<std::string> runLines(const std::string &command) {
    std::vector<std::string> lines;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (!s.empty()) lines.push_back(s);
    }
    EXPECT_EQ(pclose(p), 0) << command;
    return lines;
}

struct NmSymbol {
    char type;
    std::string name;    // without version
    std::string version; // after '@', empty when none
};

// nm -D lines: "[address] type name[@version]".
std::vector<NmSymbol> nmSymbols(const char *which) {
    std::vector<NmSymbol> out;
    for (const auto &line :
         runLines(std::string(QVADD_NM) + " -D " + which + " '" + QVADD_MODULE_PATH + "'")) {
        std::istringstream in(line);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        if (f.size() < 2) continue;
        const std::string &type = f[f.size() - 2];
        std::string name = f.back();
        std::string version;
        if (auto at = name.find('@'); at != std::string::npos) {
            version = name.substr(name.find_first_not_of('@', at));
            name = name.substr(0, at);
        }
        out.push_back({type.empty() ? '?' : type[0], name, version});
    }
    return out;
}

bool startsWith(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

// Where an undefined symbol may come from.
bool allowedUndefined(const NmSymbol &s) {
    for (const char *v : {"GLIBC_", "GLIBCXX_", "CXXABI_", "GCC_"})
        if (startsWith(s.version, v)) return true; // libc, libm, libstdc++, libgcc
    if (!s.version.empty()) return false;
    if (startsWith(s.name, "qvPlatform")) return true;
    if (startsWith(s.name, "cblas_") || startsWith(s.name, "openblas")) return true;
    // BLAS in its reference form (routine name and an underscore); LAPACK, which OpenBLAS
    // also carries, is not allowed in the engine.
    static const std::set<std::string> blas = {
        "dasum_",  "daxpy_", "dcopy_", "ddot_",   "dnrm2_", "drot_",  "drotg_", "drotm_",
        "drotmg_", "dscal_", "dswap_", "idamax_", "dgemv_", "dgbmv_", "dsymv_", "dsbmv_",
        "dspmv_",  "dtrmv_", "dtbmv_", "dtpmv_",  "dtrsv_", "dtbsv_", "dtpsv_", "dger_",
        "dsyr_",   "dspr_",  "dsyr2_", "dspr2_",  "dgemm_", "dsymm_", "dsyrk_", "dsyr2k_",
        "dtrmm_",  "dtrsm_", "lsame_", "xerbla_"};
    if (blas.count(s.name)) return true;
    // Weak references the C runtime's start-up files leave (never resolved by us).
    if (s.type == 'w' && (startsWith(s.name, "_ITM_") || s.name == "__gmon_start__")) return true;
#ifdef QVADD_SANITIZED
    for (const char *p : {"__asan_", "__ubsan_", "__sanitizer_", "__lsan_", "__tsan_"})
        if (startsWith(s.name, p)) return true;
    // The sanitizer runtime intercepts C library functions, so the library refers to them
    // without a version: accept a name the C++ runtime or its dependencies (libm, libc,
    // libgcc) define.
    static void *runtimes = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (runtimes && dlsym(runtimes, s.name.c_str())) return true;
#endif
    return false;
}

TEST(DynamicSymbols, ExportsExactlyTheFourEntryPoints) {
    std::set<std::string> names;
    for (const auto &s : nmSymbols("--defined-only")) {
        EXPECT_EQ(s.type, 'T') << s.name << " is exported but is not a function";
        names.insert(s.name);
    }
    const std::set<std::string> expected = {"qvadd", "qvextent", "qvextver", "qvvercn1"};
    EXPECT_EQ(names, expected);
}

TEST(DynamicSymbols, UndefinedOnlyFromRuntimesMathBlasAndPlatform) {
    const auto undefined = nmSymbols("--undefined-only");
    ASSERT_FALSE(undefined.empty());
    for (const auto &s : undefined)
        EXPECT_TRUE(allowedUndefined(s))
            << "undefined symbol " << s.name << (s.version.empty() ? "" : "@") << s.version;
}

// The classifier itself: symbols a stray dependency would bring in are refused.
TEST(DynamicSymbols, ClassifierRefusesForeignSymbols) {
    const NmSymbol refused[] = {
        {'U', "dgetrf_", "LAPACK_3"},           {'U', "qvHostCreate", ""},
        {'U', "_ZN6qvhost12takeResourceE", ""}, {'U', "dsyev_", ""},
        {'U', "gzopen", "ZLIB_1.2.0"},          {'U', "omp_get_num_threads", "OMP_1.0"},
    };
    for (const auto &s : refused) EXPECT_FALSE(allowedUndefined(s)) << s.name;
    const NmSymbol accepted[] = {
        {'U', "memcpy", "GLIBC_2.14"},
        {'U', "qvPlatformRaise", ""},
        {'U', "dgemv_", ""},
        {'U', "__cxa_guard_acquire", "CXXABI_1.3"},
        {'U', "_Unwind_Resume", "GCC_3.0"},
    };
    for (const auto &s : accepted) EXPECT_TRUE(allowedUndefined(s)) << s.name;
}

TEST(DynamicSymbols, NeedsOnlyRuntimesMathBlasAndPlatform) {
    std::vector<std::string> needed;
    for (const auto &line :
         runLines(std::string(QVADD_OBJDUMP) + " -p '" + QVADD_MODULE_PATH + "'")) {
        std::istringstream in(line);
        std::string key, lib;
        in >> key >> lib;
        if (key == "NEEDED") needed.push_back(lib);
    }
    ASSERT_FALSE(needed.empty());
    for (const auto &lib : needed) {
        bool ok = false;
        for (const char *p : {"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "libopenblas",
                              "libblas", "libqvplatform.so", "ld-linux"})
            ok = ok || startsWith(lib, p);
#ifdef QVADD_SANITIZED
        for (const char *p : {"libasan", "libubsan", "libtsan"}) ok = ok || startsWith(lib, p);
#endif
        EXPECT_TRUE(ok) << "libqvadd.so needs " << lib;
    }
}

int messagesOf(QVJournal *journal, uint32_t number, int64_t severity) {
    int n = 0;
    for (const auto &r : qvhost::qvJournalRecords(journal))
        if (r.kind == qvhost::JournalRecordKind::Message && r.number == number &&
            r.severity == severity)
            ++n;
    return n;
}

// The module as a host sees it: loaded with dlopen, its own module-wide host table still
// null because only qvadd was called. Instance creation must then fail cleanly.
TEST(ModuleLoad, InstanceCreateBeforeHostTableFailsCleanly) {
    void *module = dlopen(QVADD_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<QVADDEntryFn>(dlsym(module, "qvadd"));
    auto extent = reinterpret_cast<QVADDExtentFn>(dlsym(module, "qvextent"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(extent, nullptr);

    QVHostConfig cfg;
    cfg.missingExtensions = {"qvreader"};
    QVHost *host = qvHostCreate(&cfg);
    QVJournal *target = host->defaultJournal;
    ASSERT_NE(target, nullptr);
    QVADDExtension *ext = entry(host, target);
    ASSERT_NE(ext, nullptr);
    EXPECT_TRUE(qvhost::qvJournalRecords(target).empty());

    // An options record is never read on this path; any non-null record will do.
    alignas(16) static const uint8_t options[4096] = {};
    const auto *opts = reinterpret_cast<const QVADDOptions *>(options);

    QVStatus status = 0xDEADBEEF;
    EXPECT_EQ(ext->qvaddInstanceCreate(ext, opts, target, &status), nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(messagesOf(target, QVADD_MSG_CREATE_FAILED, QV_SEV_ERROR), 1);
    EXPECT_EQ(qvhost::qvJournalRecords(target).size(), 1u);

    // Without a target nothing is issued anywhere, and a null status is fine.
    qvhost::qvJournalClear(target);
    EXPECT_EQ(ext->qvaddInstanceCreate(ext, opts, nullptr, nullptr), nullptr);
    EXPECT_TRUE(qvhost::qvJournalRecords(target).empty());
    EXPECT_EQ(qvHostLive(host, QVHostResource::Pool), 1); // only the extension pool

    // With the host table handed over, creation goes as far as the first sibling this host
    // lacks ("qvreader"): that failure is issued twice, with status 0, and nothing is left.
    ASSERT_EQ(extent(host), 0u);
    qvhost::qvJournalClear(target);
    status = 0xDEADBEEF;
    EXPECT_EQ(ext->qvaddInstanceCreate(ext, opts, target, &status), nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(messagesOf(target, QVADD_MSG_CREATE_FAILED, QV_SEV_ERROR), 2);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Pool), 1);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Thread), 0);

    EXPECT_EQ(ext->qvaddExtensionDestroy(ext), 0u);
    EXPECT_EQ(qvHostDestroy(host), 0);
    dlclose(module);
}

} // namespace

} // namespace test_exports
