// The module's exported entry points, the extension object and its operations.
#include <cstring>

#include "qvadd.h"
#include "qvadd_host.h"
#include "qvadd_setup.h"
#include "qvadd_version_info.h"

namespace {

// ---- the version record, fixed when the module is built ----

constexpr char kHotfix[] = "VEK_VERSION_HOTFIX_NUMBER=                                       ";
constexpr char kImageDescription[] =
    "VERCON_IMAGE_DESCRIPTION=                                        ";
static_assert(sizeof kHotfix == QVADD_VERSION_PADDED_WIDTH + 1);
static_assert(sizeof kImageDescription == QVADD_VERSION_PADDED_WIDTH + 1);

constexpr QVADDVersionRecord kVersionRecord = {
    QVADD_BUILD_PRODUCT_VERSION,
    QVADD_BUILD_PATH,
    "",
    QVADD_BUILD_TIME,
    "qvstat",
    QVADD_BUILD_ID1,
    "qvstat",
    QVADD_BUILD_ID2,
    "",
    "version",
    "::",
    "",
    kHotfix,
    "",
    kImageDescription,
    QVADD_BUILD_SITE,
    QVADD_BUILD_DATE,
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// ---- extension operations ----

QVStatus interfaceVersion(QVADDExtension *, int64_t *major, int64_t *minor, int64_t *patch) {
    if (major) *major = QVADD_INTERFACE_MAJOR;
    if (minor) *minor = QVADD_INTERFACE_MINOR;
    if (patch) *patch = QVADD_INTERFACE_PATCH;
    return QV_OK;
}

QVStatus extensionVersion(QVADDExtension *, int64_t *major, int64_t *minor, int64_t *patch) {
    if (major) *major = QVADD_EXTENSION_MAJOR;
    if (minor) *minor = QVADD_EXTENSION_MINOR;
    if (patch) *patch = QVADD_EXTENSION_PATCH;
    return QV_OK;
}

// Destroying the pool frees the extension object, which lives in it: read the pool first.
QVStatus extensionDestroy(QVADDExtension *ext) {
    if (!ext) return QV_OK;
    QVPool *pool = ext->pool;
    if (pool && pool->qvPoolDestroy) pool->qvPoolDestroy(pool);
    return QV_OK;
}

void issueIfTarget(QVJournal *target, uint32_t number) {
    if (target && target->qvMessageIssue) qvaddMessageSend(target, QV_SEV_ERROR, number);
}

} // namespace

extern "C" {

QVADD_EXPORT QVStatus qvextent(QVHost *host) {
    qvaddSetHost(host);
    return QV_OK;
}

QVADD_EXPORT QVStatus qvextver(QVHost *host, int64_t *major, int64_t *minor) {
    if (major) *major = QVADD_INTERFACE_MAJOR;
    if (minor) *minor = QVADD_INTERFACE_MINOR;
    qvaddSetHost(host);
    return QV_OK;
}

QVADD_EXPORT QVADDExtension *qvadd(QVHost *host, QVJournal *target) {
    if (!host || !host->qvPoolCreate) {
        issueIfTarget(target, QVADD_MSG_OUT_OF_MEMORY);
        return nullptr;
    }
    QVPoolDesc desc;
    std::memset(&desc, 0, sizeof desc);
    QVPool *pool = host->qvPoolCreate(host, &desc, target, "qvadd extension pool");
    if (!pool) {
        issueIfTarget(target, QVADD_MSG_OUT_OF_MEMORY);
        return nullptr;
    }
    auto *ext = pool->qvPoolAlloc ? static_cast<QVADDExtension *>(pool->qvPoolAlloc(
                                        pool, sizeof(QVADDExtension), QV_ALLOC_ZERO))
                                  : nullptr;
    if (!ext) {
        issueIfTarget(target, QVADD_MSG_OUT_OF_MEMORY);
        if (pool->qvPoolDestroy) pool->qvPoolDestroy(pool);
        return nullptr;
    }
    ext->qvaddInterfaceVersion = interfaceVersion;
    ext->qvaddExtensionVersion = extensionVersion;
    ext->qvaddExtensionDestroy = extensionDestroy;
    ext->pool = pool;
    ext->qvaddInstanceCreate = qvaddInstanceCreate;
    return ext;
}

QVADD_EXPORT void qvvercn1(uint64_t *buffer) {
    if (!buffer) return;
    std::memcpy(buffer, &kVersionRecord, sizeof kVersionRecord);
}

} // extern "C"
