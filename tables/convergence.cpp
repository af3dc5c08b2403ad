// The convergence report at the end of a fit: an optimizer result code becomes a reason text
// (a journal line and the single row of "ConvergenceStatus"), a 0-3 status kept in the
// optimizer's results, and the notes, warnings and errors that go with the result. The
// general form serves one optimizer run to its end; the performance form reports the outer
// loop of the performance route.
#include <cmath>
#include <cstring>
#include <iterator>

#include "qvadd_host.h"
#include "qvadd_hostdata.h"
#include "qvadd_messages.h"
#include "qvadd_tables.h"
#include "qvmissing.h"
#include "qvoptimizer.h"

namespace {

constexpr int32_t kTechniqueUnits = 40;
constexpr int32_t kValueUnits = 15;

// Technique codes in the order of their texts from QV_OPT_MSG_TECHNIQUE_FIRST.
constexpr int32_t kTechniques[] = {
    QV_OPT_TECH_NONE,          QV_OPT_TECH_TRUST_REGION, QV_OPT_TECH_NEWTON,
    QV_OPT_TECH_NEWTON_RIDGE,  QV_OPT_TECH_CONJUGATE,    QV_OPT_TECH_QUASI_NEWTON,
    QV_OPT_TECH_DOUBLE_DOGLEG, QV_OPT_TECH_SIMPLEX,      QV_OPT_TECH_LIMITED_MEMORY};

struct Technique {
    char16_t text[kTechniqueUnits];
    int32_t length;
};

Technique techniqueText(QVADDEngine *engine, const QVOptimizer *optimizer) {
    Technique t{};
    const int32_t code = optimizer->technique ? *optimizer->technique : 0;
    const uint32_t number = qvaddTechniqueMessage(code);
    int64_t len = 0;
    qvaddMessageFormat(qvaddEngineJournal(engine), number, t.text, kTechniqueUnits, &len);
    // The host reports the full length; the copy holds at most its capacity less one.
    if (len < 0) len = 0;
    if (len > kTechniqueUnits - 1) len = kTechniqueUnits - 1;
    t.text[len] = 0;
    t.length = static_cast<int32_t>(len);
    return t;
}

// A criterion value as the messages show it: the host's number format in 12 characters,
// then trimmed and moved to the start.
struct ValueText {
    char16_t text[kValueUnits];
    int32_t length;
};

ValueText valueText(QVADDEngine *engine, double value) {
    ValueText v{};
    auto *context = static_cast<QVHostContext *>(engine->hostContext);
    int64_t len = 0;
    if (context && context->qvFormatNumber)
        context->qvFormatNumber(context, value, 12, 0, QVFMT_RIGHT, v.text, kValueUnits, &len);
    if (len < 0) len = 0;
    if (len > kValueUnits - 1) len = kValueUnits - 1;
    int32_t trimmed = 0, start = 0;
    qvaddWTrimJustify(v.text, static_cast<int32_t>(len), u'L', &trimmed, &start);
    if (start != 0 && trimmed > 0)
        std::memmove(v.text, v.text + start, static_cast<size_t>(trimmed) * sizeof(char16_t));
    v.text[trimmed] = 0;
    v.length = trimmed;
    return v;
}

struct Criterion {
    const char16_t *name;
    double QVOptimizerResults::*value;
};
// Results 1 to 9.
constexpr Criterion kCriteria[] = {
    {u"ABSCONV", &QVOptimizerResults::absconv},   {u"ABSFCONV", &QVOptimizerResults::absfconv},
    {u"ABSGCONV", &QVOptimizerResults::absgconv}, {u"ABSXCONV", &QVOptimizerResults::absxconv},
    {u"FCONV", &QVOptimizerResults::fconv},       {u"GCONV", &QVOptimizerResults::gconv},
    {u"XCONV", &QVOptimizerResults::xconv},       {u"FCONV2", &QVOptimizerResults::fconv2},
    {u"GCONV2", &QVOptimizerResults::gconv2},
};

struct Reason {
    int64_t length; // units in engine->textBuf
    int32_t status; // 0 .. 3
};

// Formats a reason message into the shared text buffer; its length is clamped so that the
// terminator and every later use stay inside the buffer.
int64_t formatReason(QVADDEngine *engine, uint32_t number, ...) {
    QVJournal *journal = qvaddEngineJournal(engine);
    int64_t len = 0;
    if (journal && journal->qvMessageFormat) {
        va_list args;
        va_start(args, number);
        journal->qvMessageFormat(journal, static_cast<int64_t>(number), engine->textBuf,
                                 QVADD_TEXT_BUF_UNITS, &len, args);
        va_end(args);
    }
    if (len < 0) len = 0;
    if (len > QVADD_TEXT_BUF_UNITS - 1) len = QVADD_TEXT_BUF_UNITS - 1;
    engine->textBuf[len] = 0;
    return len;
}

int64_t criterionReason(QVADDEngine *engine, const char16_t *name, double value) {
    const ValueText v = valueText(engine, value);
    return formatReason(engine, QV_OPT_MSG_CRITERION_MET, static_cast<int32_t>(qvaddWStrLen(name)),
                        name, v.length, v.text);
}

// The reason of optimizer result r; the status goes into the optimizer's results.
Reason reasonOf(QVADDEngine *engine, QVOptimizer *optimizer, int32_t r, const Technique &tech) {
    QVOptimizerResults *res = optimizer->results;
    Reason out{0, 2};
    if (r >= 1 && r <= 9) {
        const Criterion &c = kCriteria[r - 1];
        out = {criterionReason(engine, c.name, res ? res->*c.value : qvMissing()), 0};
    } else if (r == QV_OPT_NO_PROGRESS) {
        out = {formatReason(engine, QV_OPT_MSG_NO_PROGRESS), 0};
    } else if (r >= 101 && r <= 108) {
        const int32_t detail = res && res->details ? res->details[r - 101] : 0;
        out = {formatReason(engine, QV_OPT_MSG_STOPPED, 0, static_cast<const char16_t *>(nullptr),
                            detail),
               0};
    } else if (r == QV_OPT_NO_TECHNIQUE) {
        out = {formatReason(engine, QV_OPT_MSG_NO_TECHNIQUE, tech.length, tech.text), 2};
    } else if (r == QV_OPT_NOT_OPTIMIZED) {
        out = {formatReason(engine, QV_OPT_MSG_NOT_OPTIMIZED), 0};
    } else if (r == QV_OPT_FAIL_SETUP) {
        out = {formatReason(engine, QV_OPT_MSG_FAIL_SETUP), 3};
    } else if (r == QV_OPT_FAIL_START_DERIV) {
        out = {formatReason(engine, QV_OPT_MSG_FAIL_START_DERIV), 3};
    } else if (r == QV_OPT_FAIL_MEMORY) {
        out = {formatReason(engine, QV_OPT_MSG_FAIL_MEMORY, res ? res->memoryBytes : int64_t{0}),
               2};
    } else if (r == QV_OPT_FAIL_SIZE) {
        out = {formatReason(engine, QV_OPT_MSG_FAIL_SIZE, tech.length, tech.text,
                            res ? res->sizeValue : int64_t{0}, res ? res->sizeLimit : int64_t{0}),
               2};
    } else if (r == QV_OPT_FAIL_LIMIT) {
        out = {formatReason(engine, QV_OPT_MSG_FAIL_LIMIT), 1};
    } else if (r == QV_OPT_FAIL_RADIUS) {
        out = {formatReason(engine, QV_OPT_MSG_FAIL_RADIUS), 3};
    } else if (r == QV_OPT_FAIL_LINESEARCH) {
        out = {formatReason(engine, QV_OPT_MSG_FAIL_LINESEARCH), 3};
    } else if (r == QV_OPT_FAIL_HESSIAN) {
        out = {formatReason(engine, QV_OPT_MSG_FAIL_HESSIAN), 3};
    } else if (r == QV_OPT_FAIL_EVAL || r == QV_OPT_NO_SOLUTION) {
        out = {formatReason(engine, QV_OPT_MSG_NO_SOLUTION), 3};
    }
    if (out.length == 0) out = {formatReason(engine, QV_OPT_MSG_UNKNOWN_REASON), 2};
    if (res) res->statusClass = out.status;
    return out;
}

void raiseStatus(QVADDEngine *engine, int32_t severity) {
    if (severity > engine->status) engine->status = severity;
}

// Writes the reason now in the text buffer as a journal line: at level 2, or with the
// message-prefix flag as a note line "%3z" + reason built in the line buffer. The reason is
// always an argument of a fixed format, so a '%' in it prints as it stands.
void reasonLine(QVADDEngine *engine, int64_t length) {
    QVJournal *journal = qvaddEngineJournal(engine);
    if (!journal) return;
    const int32_t n = static_cast<int32_t>(length);
    if (!engine->msgPrefix) {
        qvaddJournalPrint(journal, 2, u"%.*s", 4, n, engine->textBuf);
        return;
    }
    raiseStatus(engine, QVADD_SEV_NOTE);
    constexpr int64_t p = 3;
    char16_t *buf = qvaddLineBuffer(engine, length + p + 1);
    if (!buf) return; // the line is dropped; the engine keeps no buffer
    std::memcpy(buf, u"%3z", p * sizeof(char16_t));
    std::memcpy(buf + p, engine->textBuf, static_cast<size_t>(length) * sizeof(char16_t));
    buf[p + length] = 0;
    qvaddJournalPrint(journal, 0, u"%3z%.*s", 7, n, buf + p);
}

// Steps that follow the reason of a general report: the start-value warning, the reason and
// its severity, the gradient and Hessian notes. Leaves the reason in the text buffer.
Reason reportResult(QVADDEngine *engine, QVOptimizer *optimizer, int32_t r, const Technique &tech) {
    if ((r == QV_OPT_FAIL_START_DERIV || r == QV_OPT_NO_SOLUTION) && optimizer->warnFlag == 1)
        qvaddMessageIssue(engine, QVADD_SEV_WARNING, QV_OPT_MSG_START_MOVED);

    Reason reason = reasonOf(engine, optimizer, r, tech);
    // The issues below format into the journal's own buffers; the reason stays in textBuf
    // until the table copies it, so the lines are written from a copy of its length.
    const int32_t code = optimizer->technique ? *optimizer->technique : 0;
    if (code == QV_OPT_TECH_NONE) {
        qvaddMessageIssue(engine, QVADD_SEV_NOTE, QV_OPT_MSG_NOT_OPTIMIZED);
    } else if (r >= 0) {
        reasonLine(engine, reason.length);
    } else {
        int32_t v = QVADD_SEV_ERROR;
        if (r == QV_OPT_FAIL_LIMIT) {
            const QVOptimizerResults *res = optimizer->results;
            const QVOptimizerIteration *it = optimizer->iteration;
            const double limit = res ? static_cast<double>(res->iterationLimit) : 0.0;
            const double done = it ? it->iterations : 0.0;
            v = limit > done ? QVADD_SEV_NOTE : QVADD_SEV_ERROR;
        } else if (r == QV_OPT_FAIL_MEMORY || r == QV_OPT_FAIL_SIZE) {
            v = reason.status == 0 ? QVADD_SEV_NOTE
                                   : (reason.status < 3 ? QVADD_SEV_WARNING : QVADD_SEV_ERROR);
        }
        raiseStatus(engine, v);
        // QV_OPT_MSG_NOT_CONVERGED is formatted by the journal, not into textBuf, so the reason survives it.
        qvaddMessageIssue(engine, v, QV_OPT_MSG_NOT_CONVERGED, tech.length, tech.text);
        if (reason.status != 0) {
            reasonLine(engine, reason.length);
            raiseStatus(engine, QVADD_SEV_NOTE);
        }
    }

    const QVOptimizerIteration *it = optimizer->iteration;
    const QVOptimizerProgress *cfg = optimizer->progress;
    if (it && it->largestGradient > 0.001 && r > 0) {
        const bool analytic = cfg && cfg->gradFlag > 0;
        uint32_t note = analytic ? QV_OPT_MSG_GRADIENT_LARGE : QV_OPT_MSG_GRADIENT_LARGE_FD;
        if (r == QV_OPT_GCONV) note = analytic ? QV_OPT_MSG_GCONV_LARGE : QV_OPT_MSG_GCONV_LARGE_FD;
        qvaddMessageIssue(engine, QVADD_SEV_NOTE, note);
    }
    if (cfg && cfg->noteFlag != 0)
        qvaddMessageIssue(engine, QVADD_SEV_NOTE, QV_OPT_MSG_HESSIAN_NOT_PD);
    return reason;
}

// The one-row table: "Reason" of the given width and "Status".
bool statusTable(QVADDEngine *engine, QVADDTableBuild &b, int64_t reasonWidth) {
    return b.open(false) && b.createLabelled(u"ConvergenceStatus", QVADD_MSG_TITLE_CONVERGENCE) &&
           b.column(u"Reason", qvaddMessageText(engine, QVADD_MSG_COL_REASON, nullptr), QV_COL_TEXT,
                    static_cast<uint64_t>(reasonWidth)) &&
           b.column(u"Status", qvaddMessageText(engine, QVADD_MSG_COL_STATUS, nullptr),
                    QV_COL_INTEGER, 4);
}

// Integer part of the performance iteration limit: missing or not a number gives 200, and
// values beyond the 32-bit range are clamped before the conversion.
int32_t iterationLimit(double limit) {
    if (qvIsMissing(limit) || std::isnan(limit)) return 200;
    if (limit >= 2147483647.0) return INT32_MAX;
    if (limit <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(limit);
}

double orDefault(double v, double fallback) { return qvIsMissing(v) ? fallback : v; }

} // namespace

uint32_t qvaddTechniqueMessage(int64_t code) {
    for (size_t i = 0; i < std::size(kTechniques); ++i)
        if (kTechniques[i] == code) return QV_OPT_MSG_TECHNIQUE_FIRST + static_cast<uint32_t>(i);
    return 0;
}

QVTable *qvaddTableConvergenceStatus(QVADDEngine *engine) {
    if (!engine) return nullptr;
    const bool smooth = engine->termCount != 0 && engine->nTermsActive != 0 && engine->nSmooth != 0;
    QVOptimizer *optimizer =
        smooth ? engine->optimizers[QVADD_OPT_SMOOTH] : engine->optimizers[QVADD_OPT_INNER];
    const int32_t r = smooth ? engine->smoothOptStatus : engine->fitOptStatus;
    if (!optimizer) return nullptr;

    const Technique tech = techniqueText(engine, optimizer);
    Reason reason = reportResult(engine, optimizer, r, tech);
    // A search that met its criterion with smoothing parameters, or a fit with family
    // parameters, at a bound of their range (the notes name them) says so: its minimum is one
    // of the bounds', not plainly the data's.
    const bool smoothBound = smooth && engine->smoothAtBound > 0;
    if ((smoothBound || engine->familyAtBound > 0) && r >= 1 && r <= 9) {
        const Criterion &c = kCriteria[r - 1];
        const QVOptimizerResults *res = optimizer->results;
        const ValueText v = valueText(engine, res ? res->*c.value : qvMissing());
        reason = {formatReason(engine,
                               smoothBound ? QVADD_MSG_CONVERGED_AT_BOUND
                                           : QVADD_MSG_CONVERGED_FAMILY_AT_BOUND,
                               static_cast<int32_t>(qvaddWStrLen(c.name)), c.name, v.length, v.text,
                               smoothBound ? engine->smoothAtBound : engine->familyAtBound),
                  reason.status};
    }

    // The table texts reuse the text buffer: keep the reason in work memory meanwhile.
    QVPool *pool = engine->workPool;
    const int64_t len = reason.length > 0 ? reason.length : 0;
    auto *copy = pool && pool->qvPoolAlloc
                     ? static_cast<char16_t *>(pool->qvPoolAlloc(
                           pool, static_cast<uint64_t>(len + 1) * sizeof(char16_t), 0))
                     : nullptr;
    if (!copy) return nullptr;
    std::memcpy(copy, engine->textBuf, static_cast<size_t>(len) * sizeof(char16_t));
    copy[len] = 0;

    QVADDTableBuild b(engine);
    QVTable *table = nullptr;
    if (statusTable(engine, b, len)) {
        QVADDRowWriter row(b.table());
        row.text(copy, len);
        row.integer(reason.status);
        row.emit();
        table = b.finish();
    }
    if (pool->qvPoolFree) pool->qvPoolFree(pool, copy);
    return table;
}

QVTable *qvaddTableConvergenceStatusPerf(QVADDEngine *engine) {
    if (!engine) return nullptr;
    QVOptimizer *optimizer = engine->optimizers[QVADD_OPT_SMOOTH];
    const int32_t p = engine->fitOptStatus;
    // Only a failed search reports the smoothing optimizer's result; a fit without one
    // (no smoothing parameter estimated) comes here only for its family parameters' failure.
    if (!optimizer && p != QVADD_PERF_POWER_FAILED) return nullptr;
    const int64_t n64 = static_cast<int64_t>(engine->iterCount) + 1;
    const int32_t n = n64 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n64);
    int32_t t = 0;

    switch (p) {
    case 3: {
        const int32_t limit = iterationLimit(engine->fitSettings.maxIter);
        qvaddMessageIssue(engine, QVADD_SEV_WARNING,
                          limit > 1 ? QVADD_MSG_PERF_NOT_CONVERGED : QVADD_MSG_PERF_NOT_CONVERGED_1,
                          limit);
        t = 1;
        break;
    }
    case 2:
        reasonLine(engine,
                   criterionReason(engine, u"FCONV",
                                   orDefault(engine->fitSettings.fconv, QVADD_DEFAULT_FCONV)));
        break;
    case 1:
        reasonLine(engine, criterionReason(engine, u"ABSFCONV",
                                           orDefault(engine->fitSettings.absFconv, 0)));
        break;
    case -1:
        reportResult(engine, optimizer, engine->smoothOptStatus, techniqueText(engine, optimizer));
        qvaddMessageIssue(engine, QVADD_SEV_NOTE, QVADD_MSG_PERF_STOPPED, n);
        t = 1;
        break;
    case -2:
    case -3:
    case QVADD_PERF_POWER_FAILED:
        qvaddMessageIssue(engine, QVADD_SEV_ERROR,
                          p == -2   ? QVADD_MSG_SCALE_RESET
                          : p == -3 ? QVADD_MSG_FINAL_LOGLIK_FAILED
                                    : QVADD_MSG_POWER_RESET);
        qvaddMessageIssue(engine, QVADD_SEV_NOTE, QVADD_MSG_PERF_STOPPED, n);
        raiseStatus(engine, QVADD_SEV_ERROR);
        t = 1;
        break;
    default: break;
    }

    if (!engine->tableFactory) return nullptr;
    // The reason is measured for the width, then formatted again for the row, because the
    // table's own texts pass through the same buffer in between.
    const bool after = engine->iterCount > 0;
    uint32_t number = t == 1
                          ? (after ? QVADD_MSG_PERF_NOT_CONVERGED : QVADD_MSG_PERF_NOT_CONVERGED_1)
                          : (after ? QVADD_MSG_PERF_CONVERGED : QVADD_MSG_PERF_CONVERGED_1);
    // A power that could not be fitted is the reason itself.
    if (p == QVADD_PERF_POWER_FAILED) number = QVADD_MSG_POWER_RESET;
    const int32_t arg = after ? n : engine->iterCount;
    // Converged with smoothing parameters at a bound of their range (the notes name them).
    int32_t bound = engine->smoothAtBound;
    if (t == 0 && after && bound > 0) {
        number = QVADD_MSG_PERF_CONVERGED_AT_BOUND;
    } else if (t == 0 && after && engine->familyAtBound > 0) {
        number = QVADD_MSG_PERF_CONVERGED_FAMILY_AT_BOUND;
        bound = engine->familyAtBound;
    }
    int64_t width = 0;
    if (!qvaddMessageText(engine, number, &width, arg, bound)) width = 0;
    QVADDTableBuild b(engine);
    if (!statusTable(engine, b, width)) return nullptr;
    int64_t len = 0;
    const char16_t *reason = qvaddMessageText(engine, number, &len, arg, bound);
    QVADDRowWriter row(b.table());
    row.text(reason, reason ? len : 0);
    row.integer(t);
    row.emit();
    return b.finish();
}
