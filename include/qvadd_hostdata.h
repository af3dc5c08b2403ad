/* The host's records of one model as the engine reads them by position: the model
 * description (set-attribute 14) with its counts and summary records, the design (the
 * options' design) with its effects, variables, levels and role record, the variable
 * statistics, the result handle (set-attribute 13), and the host context's number
 * formatter.
 *
 * Rows the reference host's design builder writes (the engine relies only on the offsets
 * the records give):
 *   byte 0                         the response
 *   8, 16, ...                     the present role variables, in flag order (frequency,
 *                                  weight, trials, offset), 8 bytes each
 *   8 + 8*roles + 8*i              analysis variable i of the role list
 *   parmOffset                     the dense parametric design columns (nParmCols doubles)
 *   covOffset + 8*p                the spline covariate with given row position p
 *   carryOffset                    the columns that scoring rows carry
 * followed by the host's own fields (classification levels). */
#ifndef QVADD_HOSTDATA_H
#define QVADD_HOSTDATA_H

#include <stddef.h>
#include <stdint.h>

#include "qvadd_row.h"
#include "qvhost.h"
#include "qvreader.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QVVariable QVVariable;
typedef struct QVEffect QVEffect;
typedef struct QVVarInfo QVVarInfo;
typedef struct QVRoleRecord QVRoleRecord;
typedef struct QVResultHandle QVResultHandle;

/* ---- the model description ---- */

/* 88 bytes, copied whole by model set-up (the engine's span inputRows .. reservedCounts). */
typedef struct QVADDModelCounts {
    uint64_t inputRows; /* 0: rows over all readers; 0: no input rows */
    double nObs;        /* 8: observations used: the frequencies of the usable rows, summed */
    int32_t nParmCols;  /* 16: parametric design columns (1: intercept only) */
    int32_t rowBytes;   /* 20: bytes of input columns a scoring row carries (carryBytes) */
    uint8_t reserved24[64];
} QVADDModelCounts;
QV_STATIC_ASSERT(offsetof(QVADDModelCounts, nObs) == 8, "QVADDModelCounts.nObs");
QV_STATIC_ASSERT(offsetof(QVADDModelCounts, nParmCols) == 16, "QVADDModelCounts.nParmCols");
QV_STATIC_ASSERT(offsetof(QVADDModelCounts, rowBytes) == 20, "QVADDModelCounts.rowBytes");
QV_STATIC_ASSERT(sizeof(QVADDModelCounts) == 88, "QVADDModelCounts is 88 bytes");

/* Sums over the usable rows (flags 0), frequency-weighted; set-up copies them. */
typedef struct QVADDModelSummary {
    double respEvents; /* events total of an events/trials response: sum f*w*y */
    double respTrials; /* trials total: sum f*w*n */
    double respWeight; /* total weight: sum f*w */
} QVADDModelSummary;
QV_STATIC_ASSERT(sizeof(QVADDModelSummary) == 24, "QVADDModelSummary");

#define QVADD_NO_VARIABLE 0xFFFFFFFFu /* a variable number that names no variable */

typedef struct QVADDModelDesc {
    QVWord reserved0[10];
    QVADDModelCounts *counts; /* 80 (word 10) */
    uint32_t weightVar;       /* 88: the weight variable's number, or QVADD_NO_VARIABLE */
    int32_t parmOffset;       /* 92: byte offset of the dense parametric columns in a row */
    int32_t covOffset;        /* 96: byte offset of the covariate block in a row */
    int32_t readerCount;      /* 100: entries of readers (the host's own) */
    QVRowReader **readers;    /* 104: one input reader per worker index */
    int32_t carryOffset;      /* 112: byte offset of the columns scoring rows carry */
    uint32_t reserved116;
    uint64_t carryLayout;      /* 120: non-zero when scoring rows carry input columns */
    QVVarInfo *varInfo;        /* 128: the variable statistics of the input data */
    QVADDModelSummary summary; /* 136 */
} QVADDModelDesc;
QV_STATIC_ASSERT(offsetof(QVADDModelDesc, counts) == 80, "QVADDModelDesc.counts");
QV_STATIC_ASSERT(offsetof(QVADDModelDesc, weightVar) == 88, "QVADDModelDesc.weightVar");
QV_STATIC_ASSERT(offsetof(QVADDModelDesc, parmOffset) == 92, "QVADDModelDesc.parmOffset");
QV_STATIC_ASSERT(offsetof(QVADDModelDesc, covOffset) == 96, "QVADDModelDesc.covOffset");
QV_STATIC_ASSERT(offsetof(QVADDModelDesc, readers) == 104, "QVADDModelDesc.readers");
QV_STATIC_ASSERT(offsetof(QVADDModelDesc, carryOffset) == 112, "QVADDModelDesc.carryOffset");
QV_STATIC_ASSERT(offsetof(QVADDModelDesc, carryLayout) == 120, "QVADDModelDesc.carryLayout");
QV_STATIC_ASSERT(offsetof(QVADDModelDesc, varInfo) == 128, "QVADDModelDesc.varInfo");
QV_STATIC_ASSERT(offsetof(QVADDModelDesc, summary) == 136, "QVADDModelDesc.summary");
QV_STATIC_ASSERT(sizeof(QVADDModelDesc) == 160, "QVADDModelDesc");

/* ---- variables and levels ---- */

/* One level of a classification variable. Texts are 8-bit (UTF-8), blank-padded. */
typedef struct QVLevelValue {
    double value;      /* 0: the level as a number (a text variable: its level index) */
    const char *text;  /* 8: classification-column text, the variable's formattedWidth long */
    const char *label; /* 16: level-label text, the variable's labelWidth long */
} QVLevelValue;
QV_STATIC_ASSERT(offsetof(QVLevelValue, text) == 8, "QVLevelValue.text");
QV_STATIC_ASSERT(offsetof(QVLevelValue, label) == 16, "QVLevelValue.label");
QV_STATIC_ASSERT(sizeof(QVLevelValue) == 24, "QVLevelValue");

/* The levels of a classification variable, in level-index order (sorted). */
typedef struct QVLevels {
    int32_t levelCount; /* 0 */
    int32_t textWidth;  /* 4: longest formatted text */
    /* 8: the formatted texts, text i at texts + i * the variable's labelWidth, each
     * textWidth long (blank-padded) */
    const char *texts;
    const QVLevelValue *values; /* 16: levelCount records */
} QVLevels;
QV_STATIC_ASSERT(offsetof(QVLevels, textWidth) == 4, "QVLevels.textWidth");
QV_STATIC_ASSERT(offsetof(QVLevels, texts) == 8, "QVLevels.texts");
QV_STATIC_ASSERT(offsetof(QVLevels, values) == 16, "QVLevels.values");
QV_STATIC_ASSERT(sizeof(QVLevels) == 24, "QVLevels");

#define QVVAR_KIND_NUMERIC 1u
#define QVVAR_KIND_TEXT    2u

/* QVVariable.flags bits. */
#define QVVAR_CLASS         0x1u  /* a classification variable (levels present) */
#define QVVAR_NO_LEVEL_TEXT 0x40u /* left out of level labels */

struct QVVariable {
    uint32_t kind;           /* 0: QVVAR_KIND_NUMERIC or QVVAR_KIND_TEXT */
    uint32_t varNumber;      /* 4: the variable's number in the input data */
    const char16_t *name;    /* 8: UTF-16 name */
    int32_t nameLen;         /* 16: its length in units */
    uint8_t flags;           /* 20: QVVAR_* bits */
    uint8_t reserved21[3];   /* 21 */
    uint64_t formattedWidth; /* 24: width of its formatted (classification) texts */
    uint64_t labelWidth;     /* 32: width of its level-label texts */
    void *columnLink;        /* 40: set by the "ParameterEstimates" builder */
    const QVLevels *levels;  /* 48: null for a variable that is not a classification one */
    int32_t designIndex;     /* 56: index in the design's variables, -1 when not there */
    uint32_t reserved60;
};
QV_STATIC_ASSERT(offsetof(QVVariable, varNumber) == 4, "QVVariable.varNumber");
QV_STATIC_ASSERT(offsetof(QVVariable, name) == 8, "QVVariable.name");
QV_STATIC_ASSERT(offsetof(QVVariable, nameLen) == 16, "QVVariable.nameLen");
QV_STATIC_ASSERT(offsetof(QVVariable, flags) == 20, "QVVariable.flags");
QV_STATIC_ASSERT(offsetof(QVVariable, formattedWidth) == 24, "QVVariable.formattedWidth");
QV_STATIC_ASSERT(offsetof(QVVariable, labelWidth) == 32, "QVVariable.labelWidth");
QV_STATIC_ASSERT(offsetof(QVVariable, columnLink) == 40, "QVVariable.columnLink");
QV_STATIC_ASSERT(offsetof(QVVariable, levels) == 48, "QVVariable.levels");
QV_STATIC_ASSERT(sizeof(QVVariable) == 64, "QVVariable");

/* ---- effects ---- */

/* QVEffect.type codes. */
#define QVEFFECT_INTERCEPT  1u
#define QVEFFECT_CONTINUOUS 2u /* numeric variables only (one, or a product) */
#define QVEFFECT_CLASS      3u /* classification variables only (main effect or crossed) */
#define QVEFFECT_MIXED      4u /* numeric variables times classification variables */
#define QVEFFECT_DENSE      6u /* columns given whole in the row; never built per row */

/* One parametric effect; effects are linked in design-column order. Its paramCount columns
 * are the level rows: for classification variables A (a levels) and B (b levels) crossed,
 * level row r = i*b + j for level i of A and j of B (the last variable varies fastest). */
struct QVEffect {
    int32_t nameLen;         /* 0: length of the name in units */
    uint32_t reserved4;      /* 4 */
    const char16_t *name;    /* 8: UTF-16 name, e.g. "A*B" */
    int32_t number;          /* 16: the effect's number in the model, from 1 */
    uint32_t perRow;         /* 20: non-zero: its design columns are built per row */
    int32_t order;           /* 24: variables in the effect, numeric ones included (0: intercept) */
    int32_t paramCount;      /* 28: its design columns */
    uint32_t type;           /* 32: QVEFFECT_* */
    int32_t firstColumn;     /* 36: its first design column */
    QVEffect *next;          /* 40: the next effect, or null */
    int32_t nVars;           /* 48: classification variables of the effect */
    int32_t nLevelRows;      /* 52: level rows (paramCount for an effect with classification) */
    const int32_t *varIndex; /* 56: nVars indices into the design's variables (-1: none) */
    QVVariable *const *vars; /* 64: the nVars classification variables */
};
QV_STATIC_ASSERT(offsetof(QVEffect, name) == 8, "QVEffect.name");
QV_STATIC_ASSERT(offsetof(QVEffect, number) == 16, "QVEffect.number");
QV_STATIC_ASSERT(offsetof(QVEffect, perRow) == 20, "QVEffect.perRow");
QV_STATIC_ASSERT(offsetof(QVEffect, order) == 24, "QVEffect.order");
QV_STATIC_ASSERT(offsetof(QVEffect, paramCount) == 28, "QVEffect.paramCount");
QV_STATIC_ASSERT(offsetof(QVEffect, type) == 32, "QVEffect.type");
QV_STATIC_ASSERT(offsetof(QVEffect, firstColumn) == 36, "QVEffect.firstColumn");
QV_STATIC_ASSERT(offsetof(QVEffect, next) == 40, "QVEffect.next");
QV_STATIC_ASSERT(offsetof(QVEffect, nVars) == 48, "QVEffect.nVars");
QV_STATIC_ASSERT(offsetof(QVEffect, nLevelRows) == 52, "QVEffect.nLevelRows");
QV_STATIC_ASSERT(offsetof(QVEffect, varIndex) == 56, "QVEffect.varIndex");
QV_STATIC_ASSERT(offsetof(QVEffect, vars) == 64, "QVEffect.vars");
QV_STATIC_ASSERT(sizeof(QVEffect) == 72, "QVEffect");

/* ---- the role record ---- */

/* Presence flags and record pointers of the optional role variables, in this order. */
#define QVROLE_FREQ     0 /* frequency (the engine's roleVarA) */
#define QVROLE_WEIGHT   1 /* weight (roleVarB) */
#define QVROLE_TRIALS   2 /* trials of an events/trials response */
#define QVROLE_OFFSET   3 /* offset */
#define QVROLE_OPTIONAL 4

/* A variable as the role record's list and lookup name it; compared by address. */
typedef struct QVVarHandle {
    QVVariable *variable; /* 0 */
    uint32_t varNumber;   /* 8 */
    int32_t rowOffset;    /* 12: byte offset of its value in a row */
} QVVarHandle;
QV_STATIC_ASSERT(sizeof(QVVarHandle) == 16, "QVVarHandle");

#define QVROLE_LOOKUP_BY_NUMBER 3u

typedef struct QVRoleRequest {
    uint32_t code;      /* 0: QVROLE_LOOKUP_BY_NUMBER */
    uint32_t varNumber; /* 4 */
    uint64_t reserved8;
} QVRoleRequest;
QV_STATIC_ASSERT(sizeof(QVRoleRequest) == 16, "QVRoleRequest");

struct QVRoleRecord {
    /* 0: classification variables, analysis variables (the length of `analysis`), the
     * design's variables */
    int32_t counts[3];
    int32_t roleCount;                     /* 12: role variables present */
    uint32_t present[QVROLE_OPTIONAL];     /* 16: presence flags, QVROLE_* order */
    QVVariable *roleVars[QVROLE_OPTIONAL]; /* 32 (words 4 to 7): their records, or null */
    const QVVarHandle *const *analysis;    /* 64 (word 8): the analysis-variable handles */
    const QVVarHandle *response;           /* 72 (word 9): reaches the response's record */
    QVWord reserved80[3];                  /* words 10 to 12 */
    /* 13: (role, request): the handle of the variable with the request's number (code 3),
     * or null. */
    const QVVarHandle *(*qvRoleLookup)(const QVRoleRecord *role, const QVRoleRequest *request);
};
QV_STATIC_ASSERT(offsetof(QVRoleRecord, roleCount) == 12, "QVRoleRecord.roleCount");
QV_STATIC_ASSERT(offsetof(QVRoleRecord, present) == 16, "QVRoleRecord.present");
QV_SLOT(QVRoleRecord, roleVars, 4);
QV_SLOT(QVRoleRecord, analysis, 8);
QV_SLOT(QVRoleRecord, response, 9);
QV_SLOT(QVRoleRecord, qvRoleLookup, 13);
QV_STATIC_ASSERT(sizeof(QVRoleRecord) == 14 * 8, "QVRoleRecord");

/* ---- the design ---- */

typedef struct QVDesign {
    QVVarInfo *stats;       /* 0: the statistics object (qvVarStatsGet) */
    QVVariable **variables; /* 8: classification variables first, then the others */
    uint32_t variableCount; /* 16 */
    int32_t effectCount;    /* 20 (sixth 32-bit word): effects in the list */
    QVWord reserved24[13];  /* 24 */
    QVRoleRecord *role;     /* 128 (word 16) */
    QVWord reserved136;     /* 136 */
    QVEffect *effects;      /* 144 (word 18): the head of the effect list */
} QVDesign;
QV_STATIC_ASSERT(offsetof(QVDesign, variables) == 8, "QVDesign.variables");
QV_STATIC_ASSERT(offsetof(QVDesign, variableCount) == 16, "QVDesign.variableCount");
QV_STATIC_ASSERT(offsetof(QVDesign, effectCount) == 20, "QVDesign.effectCount");
QV_SLOT(QVDesign, role, 16);
QV_SLOT(QVDesign, effects, 18);
QV_STATIC_ASSERT(sizeof(QVDesign) == 19 * 8, "QVDesign");

/* ---- variable statistics ---- */

/* QVVarStatsRecord.kind values. */
#define QVSTATS_KIND_RANGE 0u /* numeric: the block is a QVVarRangeStats */
#define QVSTATS_KIND_CLASS 1u /* classification (no range): the block is a QVVarLevelStats */

/* QVVarStatsRecord.role values. */
#define QVSTATS_ROLE_OTHER    0u
#define QVSTATS_ROLE_RESPONSE 1u
#define QVSTATS_ROLE_FREQ     2u
#define QVSTATS_ROLE_WEIGHT   3u
#define QVSTATS_ROLE_TRIALS   4u
#define QVSTATS_ROLE_OFFSET   5u
#define QVSTATS_ROLE_ANALYSIS 6u
#define QVSTATS_ROLE_CLASS    7u

/* Sums over the usable rows (flags 0) where the variable is not missing. */
typedef struct QVVarRangeStats {
    double min;   /* 0 */
    double max;   /* 8 */
    double sum;   /* 16: S1 = sum f*w*x */
    double sumSq; /* 24: S2 = sum f*w*x^2 */
    double reserved32[2];
    double count; /* 48: N = sum f */
} QVVarRangeStats;
QV_STATIC_ASSERT(offsetof(QVVarRangeStats, sum) == 16, "QVVarRangeStats.sum");
QV_STATIC_ASSERT(offsetof(QVVarRangeStats, sumSq) == 24, "QVVarRangeStats.sumSq");
QV_STATIC_ASSERT(offsetof(QVVarRangeStats, count) == 48, "QVVarRangeStats.count");

typedef struct QVVarLevelStats {
    int32_t levelCount; /* 0 */
    int32_t reserved4;
    int32_t eventLevel; /* 8: index of the event level */
    int32_t reserved12;
    uint8_t reserved16[32];
    const int64_t *counts; /* 48: frequency-weighted count per level index */
} QVVarLevelStats;
QV_STATIC_ASSERT(offsetof(QVVarLevelStats, eventLevel) == 8, "QVVarLevelStats.eventLevel");
QV_STATIC_ASSERT(offsetof(QVVarLevelStats, counts) == 48, "QVVarLevelStats.counts");

/* 256 bytes. */
typedef struct QVVarStatsRecord {
    uint32_t recordBytes; /* 0: 256 */
    uint32_t kind;        /* 4: QVSTATS_KIND_* */
    uint32_t role;        /* 8: QVSTATS_ROLE_* */
    uint32_t reserved12[2];
    uint32_t varNumber;            /* 20 */
    const QVVariable *variable;    /* 24 */
    uint8_t reserved32[96];        /* 32 */
    struct QVVarStatsRecord *next; /* 128: the next record of the list, or null */
    void *columnLink;              /* 136: set by the "ParameterEstimates" builder */
    uint8_t reserved144[72];       /* 144 */
    /* 216: QVVarRangeStats (kind 0) or QVVarLevelStats (kind 1); the first two doubles of
     * either are read as the range */
    void *block;
    uint8_t reserved224[32];
} QVVarStatsRecord;
QV_STATIC_ASSERT(offsetof(QVVarStatsRecord, kind) == 4, "QVVarStatsRecord.kind");
QV_STATIC_ASSERT(offsetof(QVVarStatsRecord, role) == 8, "QVVarStatsRecord.role");
QV_STATIC_ASSERT(offsetof(QVVarStatsRecord, varNumber) == 20, "QVVarStatsRecord.varNumber");
QV_STATIC_ASSERT(offsetof(QVVarStatsRecord, next) == 128, "QVVarStatsRecord.next");
QV_STATIC_ASSERT(offsetof(QVVarStatsRecord, block) == 216, "QVVarStatsRecord.block");
QV_STATIC_ASSERT(sizeof(QVVarStatsRecord) == 256, "QVVarStatsRecord");

/* 256 bytes, zero but for the variable number. */
typedef struct QVVarStatsRequest {
    uint32_t reserved0[5];
    uint32_t varNumber; /* 20 */
    uint8_t reserved24[232];
} QVVarStatsRequest;
QV_STATIC_ASSERT(offsetof(QVVarStatsRequest, varNumber) == 20, "QVVarStatsRequest.varNumber");
QV_STATIC_ASSERT(sizeof(QVVarStatsRequest) == 256, "QVVarStatsRequest");

/* The variable-information object of the input data; it is its own table. */
struct QVVarInfo {
    QVWord reserved0[3];
    /* 3: (info, request, 4): the statistics record of the request's variable number, or
     * null for a number the data does not have. */
    const QVVarStatsRecord *(*qvVarStatistics)(QVVarInfo *info, const QVVarStatsRequest *request,
                                               int64_t a0);
    /* 4: (info, variable, 1): the variable's statistics record, or null. */
    QVVarStatsRecord *(*qvVarStatsGet)(QVVarInfo *info, const QVVariable *variable, int64_t a0);
    QVWord reserved5[5];
    QVVarStatsRecord *first; /* 10 (byte 80): the first record of the list */
};
QV_SLOT(QVVarInfo, qvVarStatistics, 3);
QV_SLOT(QVVarInfo, qvVarStatsGet, 4);
QV_SLOT(QVVarInfo, first, 10);

/* ---- the result handle ---- */

/* Requests of qvResultObject (the run hands the objects on with codes 9, 10 and 3). */
#define QVRESULT_REQUEST_MODEL  1
#define QVRESULT_REQUEST_COUNTS 2
#define QVRESULT_REQUEST_LEVELS 3

/* What qvResultObject gives: a record the handle keeps. */
typedef struct QVResultObject {
    int32_t request; /* 0: the request that made it */
    uint32_t reserved4;
    const void *model; /* 8: the design */
} QVResultObject;

typedef struct QVResultHandleTable {
    QVWord reserved0[4];
    /* 4: (handle, request, 0): the handle's result object for that request, or null. */
    const QVResultObject *(*qvResultObject)(QVResultHandle *handle, int32_t request, int64_t a0);
    QVWord reserved5;
    /* 6: (handle, row, record, effect array or null, -1, -1): fills the record and, when the
     * array is given, one QVADDEffectLevel per design effect in list order. A poll point. */
    QVStatus (*qvRowRecordFill)(QVResultHandle *handle, const void *row, QVADDRowRecord *record,
                                QVADDEffectLevel *levels, int64_t a0, int64_t a1);
    /* 7: (handle, effect, 0): the effect's level table, nLevelRows rows of nVars level
     * indices (row-major), kept by the handle; null for an effect without classification
     * variables. */
    const int32_t *(*qvResultLevels)(QVResultHandle *handle, const QVEffect *effect, int64_t a0);
} QVResultHandleTable;
QV_SLOT(QVResultHandleTable, qvResultObject, 4);
QV_SLOT(QVResultHandleTable, qvRowRecordFill, 6);
QV_SLOT(QVResultHandleTable, qvResultLevels, 7);

/* The third word leads to the table. */
struct QVResultHandle {
    QVWord reserved0[2];
    const QVResultHandleTable *table; /* 2 */
};
QV_SLOT(QVResultHandle, table, 2);

/* ---- the host context record (QVADDOptions.hostContext) ---- */

/* qvFormatNumber flags. */
#define QVFMT_RIGHT 0x800u /* right-justify the text in the width (blanks before it) */

/* (context, value, width, decimals, flags, buffer, capacity, length out): the value in at
 * most `width` characters (decimals 0: the most digits that fit; > 0: that many decimals),
 * missing values as their missing character, a value that does not fit as asterisks. The
 * text is cut to capacity - 1 units and terminated; *length gets its length. */
typedef QVStatus (*QVFormatNumberFn)(void *context, double value, int32_t width, int32_t decimals,
                                     uint32_t flags, char16_t *buffer, int64_t capacity,
                                     int64_t *length);

typedef struct QVHostContext {
    QVWord reserved0;
    QVFormatNumberFn qvFormatNumber; /* 1 */
    QVWord reserved2;
    void *record; /* 3: a record whose word 5 is the host */
} QVHostContext;
QV_SLOT(QVHostContext, qvFormatNumber, 1);
QV_SLOT(QVHostContext, record, 3);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
