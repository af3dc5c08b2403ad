// The "ModelInfo" and "FitStatistics" tables: two-column summaries of the model before the
// fit and of the fit's likelihood-based statistics. Every description and coded value is a
// catalogue text.
#include <algorithm>

#include "qvadd_hostdata.h"
#include "qvadd_host.h"
#include "qvadd_messages.h"
#include "qvadd_tables.h"

namespace {

constexpr uint32_t msg(uint32_t last3) { return 0x86FFC000u | last3; }

constexpr uint32_t kModelInfoLabel = msg(0x82B);
constexpr uint32_t kFitStatisticsLabel = msg(0x836);

// Value texts of the distribution codes 1 to 9 (8 has none) and the link codes 1 to 8.
uint32_t distributionText(uint32_t code) {
    switch (code) {
    case 1: return msg(0x867);
    case 2: return msg(0x868);
    case 3: return msg(0x869);
    case 4: return msg(0x86A);
    case 5: return msg(0x86B);
    case 6: return msg(0x86C);
    case 7: return msg(0x86D);
    case 9: return msg(0x86E);
    default: return 0;
    }
}

uint32_t linkText(uint32_t code) {
    // Codes 4, 5 and 6 run backwards through the catalogue.
    static constexpr uint32_t texts[] = {0x86F, 0x870, 0x871, 0x874, 0x873, 0x872, 0x875, 0x876};
    return code >= 1 && code <= 8 ? msg(texts[code - 1]) : 0;
}

// Optimizer techniques with a text: codes 1 to 4, 9 to 11, 13 and 14.
uint32_t techniqueText(uint32_t code) {
    static constexpr struct {
        uint32_t code;
        uint32_t message;
    } texts[] = {{1, 0x843FE832u},  {2, 0x843FE833u},  {3, 0x843FE834u},
                 {4, 0x843FE835u},  {9, 0x843FE836u},  {10, 0x843FE837u},
                 {11, 0x843FE838u}, {13, 0x843FE839u}, {14, 0x843FE83Au}};
    for (const auto &t : texts)
        if (t.code == code) return t.message;
    return 0;
}

// The criterion the tables show: the default (0) as the one it selects, GCV (1) for a
// family with a scale parameter other than the negative binomial, else UBRE (2).
uint32_t shownCriterion(const QVADDEngine *e) {
    if (e->criterion != 0) return e->criterion;
    return e->hasScale && e->distCode != QVADD_DIST_NEG_BIN ? 1 : 2;
}

uint32_t criterionText(const QVADDEngine *e, uint32_t first) {
    const uint32_t c = shownCriterion(e);
    return c >= 1 && c <= 3 ? msg(first + c - 1) : 0;
}

// ---- ModelInfo rows ----

enum class ValueKind { InfoText, Variable, Message, Technique, Seed };

struct InfoRow {
    uint32_t description;
    ValueKind kind;
    uint32_t value = 0; // message or technique number
    const void *variable = nullptr;
};

// A text of the row's value formatted into engine->textBuf (null when the host fails), with
// its length.
struct Text {
    const char16_t *units = nullptr;
    int64_t length = 0;
};

Text variableName(const void *variable) {
    const auto *v = static_cast<const QVVariable *>(variable);
    return v ? Text{v->name, v->name ? v->nameLen : 0} : Text{};
}

Text techniqueValue(QVADDEngine *e, uint32_t message) {
    int64_t len = 0;
    qvaddMessageFormat(qvaddEngineJournal(e), message, e->textBuf, QVADD_TEXT_BUF_UNITS, &len);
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

Text messageValue(QVADDEngine *e, uint32_t number) {
    int64_t len = 0;
    const char16_t *t = number ? qvaddMessageText(e, number, &len) : nullptr;
    return {t, t ? len : 0};
}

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

int32_t modelInfoRows(const QVADDEngine *e, InfoRow *rows) {
    int32_t n = 0;
    auto add = [&](uint32_t description, ValueKind kind, uint32_t value = 0,
                   const void *variable = nullptr) {
        rows[n++] = InfoRow{msg(description), kind, value, variable};
    };
    if (e->infoTextLen != 0) add(0x852, ValueKind::InfoText);
    if (!e->trialsVar) {
        add(0x853, ValueKind::Variable, 0, e->responseVar);
    } else {
        add(0x857, ValueKind::Variable, 0, e->responseVar);
        add(0x858, ValueKind::Variable, 0, e->trialsVar);
    }
    if (e->roleVarB) add(0x85C, ValueKind::Variable, 0, e->roleVarB);
    if (e->offsetVar) add(0x85E, ValueKind::Variable, 0, e->offsetVar);
    if (e->roleVarA) add(0x85B, ValueKind::Variable, 0, e->roleVarA);
    if (e->roleCounts[0] != 0)
        add(0x854, ValueKind::Message, e->infoVariant == 2 ? msg(0x856) : msg(0x855));
    add(0x85F, ValueKind::Message, distributionText(e->distCode));
    add(0x860, ValueKind::Message, linkText(e->linkCode));
    const bool smoothing = e->termCount != 0 && e->nSmoothEst > 0;
    if (smoothing) {
        add(0x861, ValueKind::Message, e->fitRoute != 0 ? msg(0x881) : msg(0x882));
        add(0x862, ValueKind::Message, criterionText(e, 0x891));
    }
    if ((!smoothing || e->fitRoute == 0) && techniqueText(e->fitSettings.technique))
        add(0x864, ValueKind::Technique, techniqueText(e->fitSettings.technique));
    if (smoothing && techniqueText(e->smoothSettings.technique))
        add(0x863, ValueKind::Technique, techniqueText(e->smoothSettings.technique));
    add(0x866, ValueKind::Seed);
    return n;
}

constexpr int32_t kMaxInfoRows = 14;

} // namespace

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

    if (!build.createLabelled(u"ModelInfo", kModelInfoLabel)) return nullptr;
    if (!build.column(u"Description", nullptr, QV_COL_TEXT, static_cast<uint64_t>(descWidth)) ||
        !build.column(u"Value", nullptr, QV_COL_TEXT, static_cast<uint64_t>(valWidth)))
        return nullptr;

    QVADDRowWriter row(build.table());
    for (int32_t i = 0; i < n; ++i) {
        const InfoRow &r = rows[i];
        const Text d = messageValue(engine, r.description);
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

QVTable *qvaddTableFitStatistics(QVADDEngine *engine) {
    if (!engine) return nullptr;
    QVADDTableBuild build(engine);
    if (!build.open()) return nullptr;

    const struct {
        uint32_t description;
        double value;
    } rows[] = {
        {msg(0x88A), engine->penLogLik}, {msg(0x88B), engine->penalty},
        {msg(0x88C), engine->edfTotal},  {msg(0x88D), engine->residualDf},
        {msg(0x88E), engine->aic},       {msg(0x88F), engine->aicc},
        {msg(0x890), engine->bic},       {criterionText(engine, 0x894), engine->criterionFinal},
    };
    const int32_t n = engine->termCount != 0 && engine->nTermsActive != 0 ? 8 : 7;
    int64_t width = 0;
    for (int32_t i = 0; i < n; ++i)
        width = std::max(width, messageValue(engine, rows[i].description).length);

    if (!build.createLabelled(u"FitStatistics", kFitStatisticsLabel)) return nullptr;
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
