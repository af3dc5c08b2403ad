// The "ModelInfo" and "FitStatistics" tables: two-column summaries of the model before the
// fit and of the fit's likelihood-based statistics. Every description and coded value is a
// catalogue text.
#include <algorithm>

#include "qvadd_hostdata.h"
#include "qvadd_host.h"
#include "qvadd_messages.h"
#include "qvadd_tables.h"

namespace {

// Value texts of the distribution codes 1 to 9 (8 has none) and the link codes 1 to 8.
uint32_t distributionText(uint32_t code) {
    switch (code) {
    case QVADD_DIST_NORMAL: return QVADD_MSG_DIST_NORMAL;
    case QVADD_DIST_BINARY: return QVADD_MSG_DIST_BINARY;
    case QVADD_DIST_BINOMIAL: return QVADD_MSG_DIST_BINOMIAL;
    case QVADD_DIST_POISSON: return QVADD_MSG_DIST_POISSON;
    case QVADD_DIST_GAMMA: return QVADD_MSG_DIST_GAMMA;
    case QVADD_DIST_INV_GAUSS: return QVADD_MSG_DIST_INV_GAUSS;
    case QVADD_DIST_NEG_BIN: return QVADD_MSG_DIST_NEG_BIN;
    case QVADD_DIST_TWEEDIE: return QVADD_MSG_DIST_TWEEDIE;
    // Zero marks a code with no text: messageValue then asks the catalogue for nothing and gives
    // an empty text, so the row still appears with a blank value.
    default: return 0;
    }
}

uint32_t linkText(uint32_t code) {
    switch (code) {
    case QVADD_LINK_IDENTITY: return QVADD_MSG_LINK_IDENTITY;
    case QVADD_LINK_LOGIT: return QVADD_MSG_LINK_LOGIT;
    case QVADD_LINK_PROBIT: return QVADD_MSG_LINK_PROBIT;
    case QVADD_LINK_LOG: return QVADD_MSG_LINK_LOG;
    case QVADD_LINK_CLOGLOG: return QVADD_MSG_LINK_CLOGLOG;
    case QVADD_LINK_LOGLOG: return QVADD_MSG_LINK_LOGLOG;
    case QVADD_LINK_RECIP: return QVADD_MSG_LINK_RECIP;
    case QVADD_LINK_RECIP_SQ: return QVADD_MSG_LINK_RECIP_SQ;
    default: return 0;
    }
}

// The criterion the tables show: the default (0) as the one it selects, GCV (1) for a
// family with a scale parameter other than the negative binomial, else UBRE (2).
uint32_t shownCriterion(const QVADDEngine *e) {
    if (e->criterion != 0) return e->criterion;
    return e->hasScale && e->distCode != QVADD_DIST_NEG_BIN ? 1 : 2;
}

// The three texts of a set have consecutive numbers starting at first, so criterion 2 gives first
// + 1. A criterion above 3 gives 0, the no-text marker. ModelInfo passes the base of the names,
// FitStatistics that of the scores.
uint32_t criterionText(const QVADDEngine *e, uint32_t first) {
    const uint32_t c = shownCriterion(e);
    return c >= 1 && c <= 3 ? first + c - 1 : 0;
}

// ---- ModelInfo rows ----

enum class ValueKind { InfoText, Variable, Message, Technique, Seed };

// The kind decides which members count: value is read for Message and Technique, variable for
// Variable alone. InfoText and Seed take their content straight from the engine.
struct InfoRow {
    uint32_t description;
    ValueKind kind;
    uint32_t value = 0; // message or technique number
    const void *variable = nullptr;
};

// A text of the row's value formatted into engine->textBuf (null when the host fails), with
// its length.
struct Text {
    // Often points into engine->textBuf, so it holds only until the next text is formatted there;
    // a variable's name points at the variable's own storage instead.
    const char16_t *units = nullptr;
    int64_t length = 0;
};

// A null variable or a null name gives an empty text, so the length is not trusted without units
// behind it.
Text variableName(const void *variable) {
    const auto *v = static_cast<const QVVariable *>(variable);
    return v ? Text{v->name, v->name ? v->nameLen : 0} : Text{};
}

Text techniqueValue(QVADDEngine *e, uint32_t message) {
    int64_t len = 0;
    qvaddMessageFormat(qvaddEngineJournal(e), message, e->textBuf, QVADD_TEXT_BUF_UNITS, &len);
    // The reported length can exceed what was stored, so it is cut to the last index of the
    // buffer, which keeps the terminator below inside it.
    len = std::clamp<int64_t>(len, 0, QVADD_TEXT_BUF_UNITS - 1);
    e->textBuf[len] = 0;
    return {e->textBuf, len};
}

Text seedValue(QVADDEngine *e) {
    int64_t len = 0;
    qvaddFormatText(e->hostContext, u"%i", 2, e->textBuf, QVADD_TEXT_BUF_UNITS, &len,
                    static_cast<int32_t>(e->seedUsed));
    len = std::clamp<int64_t>(len, 0, QVADD_TEXT_BUF_UNITS - 1);
    e->textBuf[len] = 0;
    return {e->textBuf, len};
}

// The length is forced to 0 when no text comes back, because a failed format can still have left a
// value in len.
Text messageValue(QVADDEngine *e, uint32_t number) {
    int64_t len = 0;
    const char16_t *t = number ? qvaddMessageText(e, number, &len) : nullptr;
    return {t, t ? len : 0};
}

// Formats the same text that the row pass will write and keeps only its length. Each branch must
// match the one for its kind in qvaddTableModelInfo, or the column width will not fit the values.
int64_t valueWidth(QVADDEngine *e, const InfoRow &r) {
    switch (r.kind) {
    case ValueKind::InfoText: return e->infoTextLen;
    case ValueKind::Variable: return variableName(r.variable).length;
    case ValueKind::Message: return messageValue(e, r.value).length;
    case ValueKind::Technique: return techniqueValue(e, r.value).length;
    case ValueKind::Seed: return seedValue(e).length;
    }
    return 0;
}

// Fills rows in display order and returns how many were used. Nothing here checks the capacity, so
// the caller's array must have room for the longest combination, kMaxInfoRows.
int32_t modelInfoRows(const QVADDEngine *e, InfoRow *rows) {
    int32_t n = 0;
    auto add = [&](uint32_t description, ValueKind kind, uint32_t value = 0,
                   const void *variable = nullptr) {
        rows[n++] = InfoRow{description, kind, value, variable};
    };
    if (e->infoTextLen != 0) add(QVADD_MSG_INFO_DATA, ValueKind::InfoText);
    if (!e->trialsVar) {
        add(QVADD_MSG_INFO_RESPONSE, ValueKind::Variable, 0, e->responseVar);
    } else {
        add(QVADD_MSG_INFO_EVENTS, ValueKind::Variable, 0, e->responseVar);
        add(QVADD_MSG_INFO_TRIALS, ValueKind::Variable, 0, e->trialsVar);
    }
    if (e->roleVarB) add(QVADD_MSG_INFO_WEIGHT, ValueKind::Variable, 0, e->roleVarB);
    if (e->offsetVar) add(QVADD_MSG_INFO_OFFSET, ValueKind::Variable, 0, e->offsetVar);
    if (e->roleVarA) add(QVADD_MSG_INFO_FREQUENCY, ValueKind::Variable, 0, e->roleVarA);
    if (e->roleCounts[0] != 0)
        add(QVADD_MSG_INFO_CLASS_PARM, ValueKind::Message,
            e->infoVariant == 2 ? QVADD_MSG_INFO_CLASS_REFERENCE : QVADD_MSG_INFO_CLASS_GLM);
    add(QVADD_MSG_INFO_DISTRIBUTION, ValueKind::Message, distributionText(e->distCode));
    add(QVADD_MSG_INFO_LINK, ValueKind::Message, linkText(e->linkCode));
    // Terms alone are not enough: at least one smoothing parameter must be estimated for the
    // method, criterion and smoothing technique rows to appear.
    const bool smoothing = e->termCount != 0 && e->nSmoothEst > 0;
    if (smoothing) {
        add(QVADD_MSG_INFO_FIT_METHOD, ValueKind::Message,
            e->fitRoute != 0 ? QVADD_MSG_ROUTE_PERFORMANCE : QVADD_MSG_ROUTE_OUTER);
        add(QVADD_MSG_INFO_CRITERION, ValueKind::Message,
            criterionText(e, QVADD_MSG_CRITERION_NAMES));
    }
    const uint32_t fitTechnique = qvaddTechniqueMessage(e->fitSettings.technique);
    const uint32_t smoothTechnique = qvaddTechniqueMessage(e->smoothSettings.technique);
    // The performance route with smoothing lists no fit technique; without smoothing the route
    // does not matter. A technique code missing from the technique table gives 0 and drops its
    // row, unlike an unknown distribution or link.
    if ((!smoothing || e->fitRoute == 0) && fitTechnique)
        add(QVADD_MSG_INFO_TECHNIQUE, ValueKind::Technique, fitTechnique);
    if (smoothing && smoothTechnique)
        add(QVADD_MSG_INFO_SMOOTH_TECHNIQUE, ValueKind::Technique, smoothTechnique);
    add(QVADD_MSG_INFO_SEED, ValueKind::Seed);
    return n;
}

// The longest case: data, events, trials, weight, offset, frequency, class parameterization,
// distribution, link, fit method, criterion, two techniques and seed make 14. Raise this with each
// row added to modelInfoRows.
constexpr int32_t kMaxInfoRows = 14;

} // namespace

// Works in two passes over the same row list, because the text columns need their widths before
// any row is written. Texts are formatted again in the second pass, since textBuf holds just one
// at a time.
QVTable *qvaddTableModelInfo(QVADDEngine *engine) {
    if (!engine) return nullptr;
    QVADDTableBuild build(engine);
    if (!build.open()) return nullptr;

    InfoRow rows[kMaxInfoRows];
    const int32_t n = modelInfoRows(engine, rows);
    int64_t descWidth = 0;
    int64_t valWidth = 0;
    for (int32_t i = 0; i < n; ++i) {
        descWidth = std::max(descWidth, messageValue(engine, rows[i].description).length);
        valWidth = std::max(valWidth, valueWidth(engine, rows[i]));
    }

    if (!build.createLabelled(u"ModelInfo", QVADD_MSG_TITLE_MODEL_INFO)) return nullptr;
    if (!build.column(u"Description", nullptr, QV_COL_TEXT, static_cast<uint64_t>(descWidth)) ||
        !build.column(u"Value", nullptr, QV_COL_TEXT, static_cast<uint64_t>(valWidth)))
        return nullptr;

    QVADDRowWriter row(build.table());
    for (int32_t i = 0; i < n; ++i) {
        const InfoRow &r = rows[i];
        const Text d = messageValue(engine, r.description);
        // The description goes to the row before the value is formatted. Fetching both first would
        // leave two pointers to the same buffer, both showing the value.
        row.text(d.units, d.length);
        switch (r.kind) {
        case ValueKind::InfoText: row.bytes(engine->infoText, engine->infoTextLen); break;
        case ValueKind::Variable: {
            const Text name = variableName(r.variable);
            row.text(name.units, name.length);
            break;
        }
        case ValueKind::Message: {
            const Text v = messageValue(engine, r.value);
            row.text(v.units, v.length);
            break;
        }
        case ValueKind::Technique: {
            const Text v = techniqueValue(engine, r.value);
            row.text(v.units, v.length);
            break;
        }
        case ValueKind::Seed: {
            const Text v = seedValue(engine);
            row.text(v.units, v.length);
            break;
        }
        }
        row.emit();
    }
    return build.finish();
}

// Only descriptions are measured, as the values go into a fixed 8-byte numeric column.
QVTable *qvaddTableFitStatistics(QVADDEngine *engine) {
    if (!engine) return nullptr;
    QVADDTableBuild build(engine);
    if (!build.open()) return nullptr;

    const struct {
        uint32_t description;
        double value;
    } rows[] = {
        {QVADD_MSG_STAT_PEN_LOGLIK, engine->penLogLik},
        {QVADD_MSG_STAT_PENALTY, engine->penalty},
        {QVADD_MSG_STAT_EDF, engine->edfTotal},
        {QVADD_MSG_STAT_ERROR_DF, engine->residualDf},
        {QVADD_MSG_STAT_AIC, engine->aic},
        {QVADD_MSG_STAT_AICC, engine->aicc},
        {QVADD_MSG_STAT_BIC, engine->bic},
        {criterionText(engine, QVADD_MSG_CRITERION_SCORES), engine->criterionFinal},
    };
    // The criterion score is last in the array so that a count of 7 leaves it out. The test is for
    // active terms, not for estimated smoothing parameters as in ModelInfo, so the score can
    // appear where ModelInfo has no criterion row.
    const int32_t n = engine->termCount != 0 && engine->nTermsActive != 0 ? 8 : 7;
    int64_t width = 0;
    // Stops at n, so a criterion description that is left out does not widen the column.
    for (int32_t i = 0; i < n; ++i)
        width = std::max(width, messageValue(engine, rows[i].description).length);

    if (!build.createLabelled(u"FitStatistics", QVADD_MSG_TITLE_FIT_STATISTICS)) return nullptr;
    if (!build.column(u"Description", nullptr, QV_COL_TEXT, static_cast<uint64_t>(width)) ||
        !build.column(u"Value", nullptr, QV_COL_DOUBLE, 8))
        return nullptr;

    QVADDRowWriter row(build.table());
    for (int32_t i = 0; i < n; ++i) {
        const Text d = messageValue(engine, rows[i].description);
        row.text(d.units, d.length);
        row.number(rows[i].value);
        row.emit();
    }
    return build.finish();
}
