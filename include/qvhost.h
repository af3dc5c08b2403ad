/* The host kernel's interface as the engine sees it: the service table QVHost and the
 * tables of operations of every object it hands out.
 *
 * Every table is a struct of 8-byte words; the member for slot N lies at byte 8*N, which
 * the static_asserts below pin. Objects are their own tables: an operation takes the
 * object first. Slots the engine never calls are explicit reserved words. */
#ifndef QVHOST_H
#define QVHOST_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QV_STATIC_ASSERT static_assert
#else
#define QV_STATIC_ASSERT _Static_assert
#endif

#define QV_SLOT(type, member, n)                                                                   \
    QV_STATIC_ASSERT(offsetof(type, member) == 8 * (n), #type "." #member)

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QVStatus;

/* Host status codes. */
#define QV_OK                0u
#define QV_ERR_MEMORY        0x803FC002u
#define QV_ERR_NO_WAIT       0x803FC009u
#define QV_ERR_BAD_ATTRIBUTE 0x803FC264u
#define QV_ERR_BUFFER_SMALL  0x803FC268u
#define QV_STATUS_ACCEPTED   0x803FC26Au

/* Name/value setting types. */
#define QV_NV_DOUBLE 2
#define QV_NV_INT64  3
#define QV_NV_TEXT   4

/* Pool allocation and pool descriptor flags. */
#define QV_ALLOC_ZERO 0x80000000u

typedef struct QVHost QVHost;
typedef struct QVPool QVPool;
typedef struct QVEvent QVEvent;
typedef struct QVNotifier QVNotifier;
typedef struct QVJournal QVJournal;
typedef struct QVThread QVThread;
typedef struct QVExtension QVExtension;
typedef struct QVLogService QVLogService;
typedef struct QVLogger QVLogger;
typedef struct QVTranscoder QVTranscoder;
typedef struct QVLocale QVLocale;

typedef void *QVWord; /* a reserved or unused slot */

/* ---- descriptors passed to QVHost ---- */

typedef struct QVPoolDesc {
    uint32_t flags; /* 0, 1, 0x80000000 or 0x80000001 */
    uint32_t reserved0;
    uint64_t reserved[2];
} QVPoolDesc;
QV_STATIC_ASSERT(sizeof(QVPoolDesc) == 24, "QVPoolDesc");

typedef struct QVEventDesc {
    uint64_t reserved[4];
} QVEventDesc;
QV_STATIC_ASSERT(sizeof(QVEventDesc) == 32, "QVEventDesc");

typedef struct QVNotifierDesc {
    uint64_t reserved[3];
} QVNotifierDesc;
QV_STATIC_ASSERT(sizeof(QVNotifierDesc) == 24, "QVNotifierDesc");

typedef struct QVJournalDesc {
    uint64_t reserved0;
    uint64_t capacity; /* 0xFA000 */
    uint64_t flags;    /* 1 or 0x100001 */
    void *parent;      /* the host context, or null */
} QVJournalDesc;
QV_STATIC_ASSERT(sizeof(QVJournalDesc) == 32, "QVJournalDesc");

/* Start routine of a host thread: gets the descriptor's argument, returns its status,
 * which the thread posts to its end event. */
typedef QVStatus (*QVThreadStart)(void *argument);

typedef struct QVThreadDesc {
    QVThreadStart start;
    void *argument;
    QVEvent *startEvent; /* the thread runs its routine once this is posted */
    QVEvent *endEvent;   /* receives the routine's status when it returns */
    uint64_t flags;      /* 0x80000000 */
} QVThreadDesc;
QV_STATIC_ASSERT(sizeof(QVThreadDesc) == 40, "QVThreadDesc");

typedef struct QVFormatContext {
    void *context; /* a context object or null */
    uint64_t reserved;
} QVFormatContext;

/* ---- QVHost ---- */

struct QVHost {
    QVWord reserved0[2];
    QVEvent *(*qvEventCreate)(QVHost *host, const QVEventDesc *desc, int64_t a0,
                              int64_t a1); /* 2 */
    QVNotifier *(*qvNotifierCreate)(QVHost *host, const QVNotifierDesc *desc, QVJournal *target,
                                    int64_t a0); /* 3 */
    QVWord reserved4;
    QVJournal *(*qvJournalCreate)(QVHost *host, const QVJournalDesc *desc, QVJournal *target,
                                  const char *name); /* 5 */
    QVPool *(*qvPoolCreate)(QVHost *host, const QVPoolDesc *desc, QVJournal *target,
                            const char *name); /* 6 */
    QVWord reserved7[2];
    QVExtension *(*qvExtensionLoad)(QVHost *host, const char16_t *name, int64_t length,
                                    QVJournal *target); /* 9 */
    QVThread *(*qvThreadCreate)(QVHost *host, const QVThreadDesc *desc, int64_t a0,
                                const char *name); /* 10 */
    QVThread *(*qvThreadCurrent)(QVHost *host);    /* 11 */
    /* Explicit interrupt poll point for long loops on the calling thread. */
    void (*qvThreadPoll)(QVHost *host);                                               /* 12 */
    uint8_t (*qvNameValueExists)(QVHost *host, const char16_t *name, int64_t length); /* 13 */
    QVStatus (*qvNameValueGet)(QVHost *host, const char16_t *name, int64_t length, int32_t type,
                               void *buffer, int64_t *bytes); /* 14 */
    QVStatus (*qvNameValueSet)(QVHost *host, const char16_t *name, int64_t length, int32_t one,
                               int32_t type, const void *value, int64_t bytes, int64_t a0,
                               int64_t a1); /* 15 */
    QVWord reserved16[10];
    QVJournal *defaultJournal; /* 26 */
    QVWord reserved27[4];
    QVLogService *logService; /* 31 */
    QVWord reserved32;
    QVStatus (*qvSystemQuery)(int32_t code, void *record, uint32_t flags); /* 33 */
    QVWord reserved34;
    QVTranscoder *transcoder; /* 35 */
    QVLocale *locale;         /* 36 */
    QVWord reserved37[143];
    QVThread *fallbackWait; /* 180 */
    QVWord reserved181[50];
    QVStatus (*qvFormat)(QVHost *host, const QVFormatContext *ctx, const char16_t *format,
                         int64_t formatLength, char16_t *buffer, int64_t capacity,
                         int64_t *outLength, int64_t a0, va_list args); /* 231 */
};
QV_SLOT(QVHost, qvEventCreate, 2);
QV_SLOT(QVHost, qvNotifierCreate, 3);
QV_SLOT(QVHost, qvJournalCreate, 5);
QV_SLOT(QVHost, qvPoolCreate, 6);
QV_SLOT(QVHost, qvExtensionLoad, 9);
QV_SLOT(QVHost, qvThreadCreate, 10);
QV_SLOT(QVHost, qvThreadCurrent, 11);
QV_SLOT(QVHost, qvThreadPoll, 12);
QV_SLOT(QVHost, qvNameValueExists, 13);
QV_SLOT(QVHost, qvNameValueGet, 14);
QV_SLOT(QVHost, qvNameValueSet, 15);
QV_SLOT(QVHost, defaultJournal, 26);
QV_SLOT(QVHost, logService, 31);
QV_SLOT(QVHost, qvSystemQuery, 33);
QV_SLOT(QVHost, transcoder, 35);
QV_SLOT(QVHost, locale, 36);
QV_SLOT(QVHost, fallbackWait, 180);
QV_SLOT(QVHost, qvFormat, 231);

/* System query codes and selectors. */
#define QV_SYSQ_SYSTEM        8  /* selector 0x10000000: QVSystemRecord */
#define QV_SYSQ_CLOCK_CPU     16 /* selector 0x10800000: QVClockPair; 0x10200000: QVProcessorQuery */
#define QV_SYSQ_ABORT_STATUS  33 /* selector 0x10000000: a 32-bit status left by an abort jump */
#define QV_SYSQ_SEL_SYSTEM    0x10000000u
#define QV_SYSQ_SEL_CLOCK     0x10800000u
#define QV_SYSQ_SEL_PROCESSOR 0x10200000u

typedef struct QVSystemRecord {
    uint64_t words[5];
    uint64_t entropy; /* byte 40: a value that changes between processes and calls */
    uint64_t more[10];
} QVSystemRecord;
QV_STATIC_ASSERT(offsetof(QVSystemRecord, entropy) == 40, "QVSystemRecord.entropy");

/* Clock in seconds as first - second. */
typedef struct QVClockPair {
    double first;
    double second;
} QVClockPair;

typedef struct QVProcessorRecord {
    uint32_t invalid; /* 0 when the record is valid */
    uint8_t bytes[115];
    uint8_t features; /* byte 119: bit 6 set when the processor has RDRAND */
    uint8_t more[8];
} QVProcessorRecord;
QV_STATIC_ASSERT(offsetof(QVProcessorRecord, features) == 119, "QVProcessorRecord.features");
#define QV_CPU_RDRAND_BIT 0x40u

typedef struct QVProcessorQuery {
    uint8_t bytes[344];
    QVProcessorRecord *processor; /* byte 344 */
} QVProcessorQuery;
QV_STATIC_ASSERT(offsetof(QVProcessorQuery, processor) == 344, "QVProcessorQuery.processor");

/* ---- objects ---- */

struct QVPool {
    QVWord reserved0[2];
    QVStatus (*qvPoolDestroy)(QVPool *pool); /* 2: frees every block */
    void *(*qvPoolAlloc)(QVPool *pool, uint64_t size,
                         uint32_t flags);          /* 3: zero-filled for 0x80000000 */
    void (*qvPoolFree)(QVPool *pool, void *block); /* 4 */
};
QV_SLOT(QVPool, qvPoolDestroy, 2);
QV_SLOT(QVPool, qvPoolAlloc, 3);
QV_SLOT(QVPool, qvPoolFree, 4);

struct QVEvent {
    QVWord reserved0[2];
    QVStatus (*qvEventDestroy)(QVEvent *event); /* 2 */
    QVWord reserved3;
    void (*qvEventReset)(QVEvent *event);                    /* 4 */
    QVStatus (*qvEventPost)(QVEvent *event, uint64_t value); /* 5: 0 when posted */
    uint8_t (*qvEventTake)(QVEvent *event, uint32_t *value); /* 6: true when a value was taken */
};
QV_SLOT(QVEvent, qvEventDestroy, 2);
QV_SLOT(QVEvent, qvEventReset, 4);
QV_SLOT(QVEvent, qvEventPost, 5);
QV_SLOT(QVEvent, qvEventTake, 6);

struct QVNotifier {
    QVWord reserved0[2];
    QVStatus (*qvNotifierDestroy)(QVNotifier *notifier); /* 2 */
    QVStatus (*qvNotifierArm)(QVNotifier *notifier, int64_t a0,
                              int64_t a1);              /* 3: called with (1, 1) */
    QVStatus (*qvNotifierSignal)(QVNotifier *notifier); /* 4 */
};
QV_SLOT(QVNotifier, qvNotifierDestroy, 2);
QV_SLOT(QVNotifier, qvNotifierArm, 3);
QV_SLOT(QVNotifier, qvNotifierSignal, 4);

/* Interrupt callback registered with a thread: (thread, argument, code). */
typedef void (*QVInterruptCallback)(QVThread *thread, void *argument, int64_t code);

struct QVThread {
    QVWord reserved0[2];
    QVStatus (*qvThreadDestroy)(QVThread *thread); /* 2 */
    QVWord reserved3[4];
    uint64_t threadNumber; /* 7: a number that tells the host's threads apart */
    QVWord reserved8[2];
    void (*qvThreadUnregister)(QVThread *thread, void *registration); /* 10 */
    void *(*qvThreadRegister)(QVThread *thread, QVInterruptCallback callback, void *argument,
                              int64_t a0); /* 11 */
    QVWord reserved12;
    /* Unwinds to the point armed on the jump area (throws QVJumpException); never returns. */
    void (*qvThreadJump)(QVThread *thread, void *jumpArea, int64_t code); /* 13 */
    QVStatus (*qvThreadWait)(QVThread *thread, int32_t count, QVEvent **events, int32_t *index,
                             uint8_t waitAll, int32_t timeout); /* 14: -1 = no limit */
    QVWord reserved15[11];
    QVStatus (*qvThreadFinish)(QVThread *thread, int64_t a0, int64_t a1); /* 26: joins */
};
QV_SLOT(QVThread, qvThreadDestroy, 2);
QV_SLOT(QVThread, threadNumber, 7);
QV_SLOT(QVThread, qvThreadUnregister, 10);
QV_SLOT(QVThread, qvThreadRegister, 11);
QV_SLOT(QVThread, qvThreadJump, 13);
QV_SLOT(QVThread, qvThreadWait, 14);
QV_SLOT(QVThread, qvThreadFinish, 26);

/* Wait results. */
#define QV_WAIT_TIMEOUT 0x803FC00Cu

/* Journal message severities. */
#define QV_SEV_NOTE    2
#define QV_SEV_WARNING 3
#define QV_SEV_ERROR   4

struct QVJournal {
    QVWord reserved0[2];
    QVStatus (*qvJournalDestroy)(QVJournal *journal); /* 2 */
    QVWord reserved3;
    void (*qvJournalFormat)(QVJournal *journal, const char16_t *format, int64_t formatLength,
                            char16_t *buffer, int64_t capacity, int64_t *outLength,
                            va_list args); /* 4 */
    QVStatus (*qvJournalPrint)(QVJournal *journal, int64_t level, const char16_t *format,
                               int64_t formatLength, va_list args); /* 5 */
    /* Formats catalogue message `number`; a null buffer only measures. Writes the full
     * length (units, without terminator) to *outLength; the text is cut to the capacity. */
    QVStatus (*qvMessageFormat)(QVJournal *journal, int64_t number, char16_t *buffer,
                                int64_t capacity, int64_t *outLength, va_list args); /* 6 */
    QVStatus (*qvMessageIssue)(QVJournal *journal, int64_t severity, int64_t number,
                               va_list args);                                        /* 7 */
    QVStatus (*qvJournalAppend)(QVJournal *journal, QVJournal *other, int64_t move); /* 8 */
    QVWord reserved9;
    uint8_t (*qvJournalPending)(QVJournal *journal); /* 10 */
};
QV_SLOT(QVJournal, qvJournalDestroy, 2);
QV_SLOT(QVJournal, qvJournalFormat, 4);
QV_SLOT(QVJournal, qvJournalPrint, 5);
QV_SLOT(QVJournal, qvMessageFormat, 6);
QV_SLOT(QVJournal, qvMessageIssue, 7);
QV_SLOT(QVJournal, qvJournalAppend, 8);
QV_SLOT(QVJournal, qvJournalPending, 10);

#define QV_ERR_UNKNOWN_MESSAGE 0x803FC010u

struct QVExtension {
    QVWord reserved0[2];
    QVStatus (*qvExtensionUnload)(QVExtension *extension); /* 2 */
};
QV_SLOT(QVExtension, qvExtensionUnload, 2);

struct QVLogService {
    QVWord reserved0[18];
    QVLogger *(*qvLoggerGet)(QVLogService *service, const char16_t *name, int64_t length); /* 18 */
};
QV_SLOT(QVLogService, qvLoggerGet, 18);

/* A logger: enabled-level query, formatted trace line, and the levels it carries. A
 * logger is enabled for level L when its own level (or, when that is 0, its inherited
 * level) is non-zero and at most L; with both 0 the level query decides. */
struct QVLogger {
    QVWord reserved0[5];
    uint8_t (*qvLoggerEnabled)(QVLogger *logger, int64_t level); /* 5 */
    QVWord reserved6[5];
    QVStatus (*qvLoggerTrace)(QVLogger *logger, int64_t a0, const char16_t *format,
                              int64_t formatLength, va_list args); /* 11 */
    int32_t level;                                                 /* 12: own level, 0 = inherit */
    int32_t inheritedLevel;                                        /* 12 + 4 */
};
QV_SLOT(QVLogger, qvLoggerEnabled, 5);
QV_SLOT(QVLogger, qvLoggerTrace, 11);
QV_SLOT(QVLogger, level, 12);

struct QVTranscoder {
    QVWord reserved0[2];
    /* 8-bit text to UTF-16: (source, bytes, destination, capacity in bytes, out bytes written, 0). */
    QVStatus (*qvTranscode)(QVTranscoder *transcoder, const char *source, int64_t sourceBytes,
                            char16_t *dest, int64_t destBytes, int64_t *written,
                            int64_t a0); /* 2 */
};
QV_SLOT(QVTranscoder, qvTranscode, 2);

struct QVLocale {
    QVWord reserved0[2];
    char16_t (*qvLocaleUpper)(QVLocale *locale, char16_t unit, int64_t one); /* 2 */
};
QV_SLOT(QVLocale, qvLocaleUpper, 2);

/* ---- the clock sibling, "qvclock" ---- */

typedef struct QVClockReading {
    uint64_t seconds;
    uint64_t microseconds;
} QVClockReading;

typedef struct QVClockExtension {
    QVExtension base; /* 0..2 */
    QVWord reserved3[11];
    QVStatus (*qvClockNow)(struct QVClockExtension *clock, QVClockReading *reading); /* 14 */
} QVClockExtension;
QV_SLOT(QVClockExtension, qvClockNow, 14);

/* ---- the table service of the report sibling, "qvreport" ---- */

typedef struct QVTableFactory QVTableFactory;
typedef struct QVTable QVTable;
typedef struct QVTableColumn QVTableColumn;
typedef struct QVRowStore QVRowStore;

#define QV_COL_INTEGER 0
#define QV_COL_DOUBLE  3
#define QV_COL_TEXT    4

typedef struct QVTableDesc {
    uint32_t kind; /* 0 */
    uint32_t reserved0;
    uint64_t nameLength;  /* units */
    uint64_t labelLength; /* units */
    const char16_t *name;
    const char16_t *label;
    uint64_t reserved5[2];
    uint8_t flag;
    uint8_t reserved7[7];
    uint64_t reserved8[2];
} QVTableDesc;
QV_STATIC_ASSERT(sizeof(QVTableDesc) == 80, "QVTableDesc");
QV_STATIC_ASSERT(offsetof(QVTableDesc, name) == 24, "QVTableDesc.name");
QV_STATIC_ASSERT(offsetof(QVTableDesc, flag) == 56, "QVTableDesc.flag");

typedef struct QVColumnDesc {
    const char16_t *name; /* NUL-terminated */
    uint64_t reserved1;
    const char16_t *label; /* NUL-terminated or null */
    uint64_t reserved3;
    uint32_t type; /* QV_COL_INTEGER, QV_COL_DOUBLE or QV_COL_TEXT */
    uint32_t reserved4;
    uint64_t width; /* 4, 8, or the text width in characters */
    uint64_t reserved6;
    uint8_t formatted; /* 1 for a column of a host variable's formatted values */
    uint8_t reserved7[7];
    uint64_t reserved8;
} QVColumnDesc;
QV_STATIC_ASSERT(sizeof(QVColumnDesc) == 72, "QVColumnDesc");
QV_STATIC_ASSERT(offsetof(QVColumnDesc, type) == 32, "QVColumnDesc.type");
QV_STATIC_ASSERT(offsetof(QVColumnDesc, formatted) == 56, "QVColumnDesc.formatted");

typedef struct QVReportRequest {
    uint64_t words[5]; /* word 0 = 1, word 2 = 1, word 4 = the engine's report setting */
} QVReportRequest;

typedef struct QVReportExtension {
    QVExtension base;
    QVWord reserved3[7];
    QVTableFactory *(*qvReportFactoryCreate)(struct QVReportExtension *ext,
                                             const QVReportRequest *request,
                                             QVJournal *journal); /* 10 */
} QVReportExtension;
QV_SLOT(QVReportExtension, qvReportFactoryCreate, 10);

struct QVTableFactory {
    QVWord reserved0;
    QVStatus (*qvTableFactoryDestroy)(QVTableFactory **factory); /* 1 */
    QVStatus (*qvTableFactoryReset)(QVTableFactory *factory);    /* 2 */
    QVWord reserved3;
    QVTable *(*qvTableCreate)(QVTableFactory *factory, const QVTableDesc *desc, int64_t a0); /* 4 */
    QVStatus (*qvTableRelease)(QVTableFactory *factory, int64_t a0, int64_t a1,
                               QVTable **table); /* 5 */
};
QV_SLOT(QVTableFactory, qvTableFactoryDestroy, 1);
QV_SLOT(QVTableFactory, qvTableFactoryReset, 2);
QV_SLOT(QVTableFactory, qvTableCreate, 4);
QV_SLOT(QVTableFactory, qvTableRelease, 5);

struct QVTable {
    QVWord reserved0;
    QVTableColumn *(*qvTableAddColumn)(QVTable *table, const QVColumnDesc *desc,
                                       int64_t a0); /* 1 */
    QVStatus (*qvTableEmitRow)(QVTable *table);     /* 2 */
    void *(*qvTableRowBuffer)(QVTable *table);      /* 3 */
    QVWord reserved4[2];
    QVStatus (*qvTableAppendStore)(QVTable *table, QVRowStore *store); /* 6 */
    QVTableColumn *firstColumn;                                        /* 7 */
};
QV_SLOT(QVTable, qvTableAddColumn, 1);
QV_SLOT(QVTable, qvTableEmitRow, 2);
QV_SLOT(QVTable, qvTableRowBuffer, 3);
QV_SLOT(QVTable, qvTableAppendStore, 6);
QV_SLOT(QVTable, firstColumn, 7);

struct QVTableColumn {
    QVStatus (*qvColumnSetNumbers)(QVTableColumn *column, const void *values,
                                   int64_t count);                                         /* 0 */
    QVStatus (*qvColumnSetBytes)(QVTableColumn *column, const char *text, int64_t length); /* 1 */
    QVStatus (*qvColumnSetText)(QVTableColumn *column, const char16_t *text,
                                int64_t length);                                            /* 2 */
    QVStatus (*qvColumnSetValue)(QVTableColumn *column, int32_t type, const double *value); /* 3 */
    QVTableColumn *next; /* 4: null after the last column */
    uint32_t type;       /* 5 */
    uint32_t width;      /* bytes in the row buffer */
    uint32_t offset;     /* 6: byte offset in the row buffer */
    uint8_t inRow;
    uint8_t reserved[3];
    int32_t displayWidth; /* 7: the engine may set it */
    uint32_t reserved2;
};
QV_SLOT(QVTableColumn, qvColumnSetNumbers, 0);
QV_SLOT(QVTableColumn, qvColumnSetBytes, 1);
QV_SLOT(QVTableColumn, qvColumnSetText, 2);
QV_SLOT(QVTableColumn, qvColumnSetValue, 3);
QV_SLOT(QVTableColumn, next, 4);
QV_SLOT(QVTableColumn, type, 5);
QV_SLOT(QVTableColumn, offset, 6);
QV_SLOT(QVTableColumn, displayWidth, 7);

#ifdef __cplusplus
} /* extern "C" */

/* What qvThreadJump throws: the arm point catches it, checks the jump area is its own
 * and takes the code. Destructors run on the way. */
struct QVJumpException {
    void *jumpArea;
    int64_t code;
};
#endif

#endif
