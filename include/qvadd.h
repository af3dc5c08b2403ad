/* The engine module's exported interface: the four entry points of libqvadd.so, the
 * extension object that qvadd hands back, and the module's version record.
 *
 * Both the engine and any host compile against this header; the layouts below are
 * read by position (word N at byte 8*N), which the static_asserts pin. */
#ifndef QVADD_H
#define QVADD_H

#include <stddef.h>
#include <stdint.h>

#include "qvhost.h"

#if defined(__GNUC__)
#define QVADD_EXPORT __attribute__((visibility("default")))
#else
#define QVADD_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Catalogue numbers the entry points issue. */
#define QVADD_MSG_OUT_OF_MEMORY 0x86FFC802u /* a pool or block could not be had */
#define QVADD_MSG_CREATE_FAILED 0x86FFC80Bu /* an engine instance could not be created */

/* Interface version written by qvextver and qvaddInterfaceVersion; extension version
 * written by qvaddExtensionVersion. */
#define QVADD_INTERFACE_MAJOR 7
#define QVADD_INTERFACE_MINOR 1
#define QVADD_INTERFACE_PATCH 1
#define QVADD_EXTENSION_MAJOR 1
#define QVADD_EXTENSION_MINOR 0
#define QVADD_EXTENSION_PATCH 0

typedef struct QVADDExtension QVADDExtension;
typedef struct QVADDInstance QVADDInstance; /* the instance handle (instance creation) */
typedef struct QVADDOptions QVADDOptions;   /* the options record of instance creation */

/* The extension object: eleven 8-byte words in the extension's own pool, zero-filled
 * when made; words 3, 4, 6, 9 and 10 are set, the others stay zero. Each operation takes
 * the extension first. */
struct QVADDExtension {
    QVWord reserved0[3];
    /* 3: writes 7, 1, 1; returns 0 */
    QVStatus (*qvaddInterfaceVersion)(QVADDExtension *ext, int64_t *major, int64_t *minor,
                                      int64_t *patch);
    /* 4: writes 1, 0, 0; returns 0 */
    QVStatus (*qvaddExtensionVersion)(QVADDExtension *ext, int64_t *major, int64_t *minor,
                                      int64_t *patch);
    QVWord reserved5;
    /* 6: destroys the extension pool, which frees this object; returns 0 */
    QVStatus (*qvaddExtensionDestroy)(QVADDExtension *ext);
    QVWord reserved7[2];
    QVPool *pool; /* 9: the extension pool */
    /* 10: a new instance, or null with *status (when given) saying why */
    QVADDInstance *(*qvaddInstanceCreate)(QVADDExtension *ext, const QVADDOptions *options,
                                          QVJournal *target, QVStatus *status);
};
QV_STATIC_ASSERT(sizeof(QVADDExtension) == 11 * 8, "QVADDExtension is eleven words");
QV_SLOT(QVADDExtension, qvaddInterfaceVersion, 3);
QV_SLOT(QVADDExtension, qvaddExtensionVersion, 4);
QV_SLOT(QVADDExtension, qvaddExtensionDestroy, 6);
QV_SLOT(QVADDExtension, pool, 9);
QV_SLOT(QVADDExtension, qvaddInstanceCreate, 10);

/* Width, terminator excluded, of the two blank-padded entries of the version record. */
#define QVADD_VERSION_PADDED_WIDTH 65

/* The version record: 26 words, fixed when the module is built; qvvercn1 copies it
 * whole. Text entries point to constant NUL-terminated 8-bit strings in the module. */
typedef struct QVADDVersionRecord {
    const char *productVersion;   /* 0 */
    const char *buildPath;        /* 1: the build tree */
    const char *empty2;           /* 2: "" */
    int64_t buildTime;            /* 3: seconds since 1970-01-01 UTC */
    const char *component;        /* 4: "qvstat" */
    const char *buildId1;         /* 5 */
    const char *component2;       /* 6: "qvstat" */
    const char *buildId2;         /* 7 */
    const char *empty8;           /* 8: "" */
    const char *versionWord;      /* 9: "version" */
    const char *separator;        /* 10: "::" */
    const char *empty11;          /* 11: "" */
    const char *hotfix;           /* 12: "VEK_VERSION_HOTFIX_NUMBER=" blank-padded to 65 */
    const char *empty13;          /* 13: "" */
    const char *imageDescription; /* 14: "VERCON_IMAGE_DESCRIPTION=" blank-padded to 65 */
    const char *buildSite;        /* 15 */
    const char *buildDate;        /* 16: weekday month day hh:mm:ss zone year */
    uint64_t reserved17[9];       /* 17 to 25: zero */
} QVADDVersionRecord;
QV_STATIC_ASSERT(sizeof(QVADDVersionRecord) == 26 * 8, "QVADDVersionRecord is 26 words");
QV_SLOT(QVADDVersionRecord, buildPath, 1);
QV_SLOT(QVADDVersionRecord, buildTime, 3);
QV_SLOT(QVADDVersionRecord, component, 4);
QV_SLOT(QVADDVersionRecord, buildId2, 7);
QV_SLOT(QVADDVersionRecord, versionWord, 9);
QV_SLOT(QVADDVersionRecord, separator, 10);
QV_SLOT(QVADDVersionRecord, hotfix, 12);
QV_SLOT(QVADDVersionRecord, imageDescription, 14);
QV_SLOT(QVADDVersionRecord, buildSite, 15);
QV_SLOT(QVADDVersionRecord, buildDate, 16);
QV_SLOT(QVADDVersionRecord, reserved17, 17);

/* ---- the four exports ---- */

/* Stores the host table as the module's; returns 0. */
QVADD_EXPORT QVStatus qvextent(QVHost *host);
/* Writes the interface version 7 and 1, stores the host table; returns 0. */
QVADD_EXPORT QVStatus qvextver(QVHost *host, int64_t *major, int64_t *minor);
/* A new extension object made through `host` alone (the module's table is neither read
 * nor set), or null; failures issue 0x86FFC802 to `target` when it is given. */
QVADD_EXPORT QVADDExtension *qvadd(QVHost *host, QVJournal *target);
/* Copies the 26-word version record into `buffer`. */
QVADD_EXPORT void qvvercn1(uint64_t *buffer);

/* Types of the exports as a host looks them up with dlsym. */
typedef QVStatus (*QVADDExtentFn)(QVHost *host);
typedef QVStatus (*QVADDExtverFn)(QVHost *host, int64_t *major, int64_t *minor);
typedef QVADDExtension *(*QVADDEntryFn)(QVHost *host, QVJournal *target);
typedef void (*QVADDVercn1Fn)(uint64_t *buffer);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
