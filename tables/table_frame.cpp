// The frame of every output table: the factory on first use, table creation with a
// catalogue label, column adds that release a partly built table on failure, generated
// column names in the shared text buffer, row filling along the column links, row clearing
// and trailing-blank trimming.
#include <cstring>

#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_tables.h"

QVTableFactory *qvaddTableFactory(QVADDEngine *engine) {
    if (!engine) return nullptr;
    if (engine->tableFactory) return engine->tableFactory;
    QVReportExtension *report = engine->reportExt;
    QVTableFactory *factory = nullptr;
    if (report && report->qvReportFactoryCreate) {
        QVReportRequest request{};
        request.words[0] = 1;
        request.words[2] = 1;
        request.words[4] = engine->reportSetting;
        factory = report->qvReportFactoryCreate(report, &request, qvaddEngineJournal(engine));
    }
    engine->tableFactory = factory;
    return factory;
}

int64_t qvaddTrimTrailing(const char *text, int64_t length) {
    if (length <= 0 || !text) return length;
    while (length > 0 && text[length - 1] == ' ') --length;
    return length;
}

void qvaddTableClearRow(QVTable *table) {
    if (!table || !table->qvTableRowBuffer) return;
    auto *row = static_cast<uint8_t *>(table->qvTableRowBuffer(table));
    if (!row) return;
    const double missing = qvaddMissingFromChar(u'_');
    for (QVTableColumn *c = table->firstColumn; c; c = c->next) {
        if (!c->inRow) continue;
        if (c->type == QV_COL_DOUBLE)
            std::memcpy(row + c->offset, &missing, sizeof missing);
        else if (c->type == QV_COL_TEXT)
            std::memset(row + c->offset, ' ', c->width);
    }
}

QVStatus qvaddResultHandOver(QVADDEngine *engine, int32_t code, void *object) {
    if (!engine || !engine->instance) return 0;
    QVADDHostCallbacks *cb = engine->instance->callbacks;
    if (!cb || !cb->qvResultReceive) return 0;
    return cb->qvResultReceive(engine->instance, code, object, engine);
}

void qvaddTableRelease(QVADDEngine *engine, QVTable **table) {
    if (!table || !*table) return;
    QVTableFactory *factory = engine ? engine->tableFactory : nullptr;
    if (factory && factory->qvTableRelease) factory->qvTableRelease(factory, 0, 0, table);
    // A factory that cannot release still loses the table from the caller's view.
    *table = nullptr;
}

char16_t *qvaddFormatNameV(QVADDEngine *engine, int64_t *length, const char16_t *format,
                           va_list args) {
    int64_t len = 0;
    qvaddFormatTextV(engine->hostContext, format, qvaddWStrLen(format), engine->textBuf,
                     QVADD_TEXT_BUF_UNITS, &len, args);
    // The host reports the full length; the buffer holds at most its capacity less one.
    if (len < 0) len = 0;
    if (len > QVADD_TEXT_BUF_UNITS - 1) len = QVADD_TEXT_BUF_UNITS - 1;
    engine->textBuf[len] = 0;
    if (length) *length = len;
    return engine->textBuf;
}

char16_t *qvaddFormatName(QVADDEngine *engine, int64_t *length, const char16_t *format, ...) {
    va_list args;
    va_start(args, format);
    char16_t *name = qvaddFormatNameV(engine, length, format, args);
    va_end(args);
    return name;
}

QVADDTerm *qvaddTableTerm(QVADDEngine *engine, int32_t i) {
    if (!engine || !engine->terms || i < 0 || i >= engine->termCount) return nullptr;
    QVADDTerm *term = &engine->terms[i];
    if (!term->basis && engine->termCopy && engine->termCopy[i].basis) term = &engine->termCopy[i];
    return term;
}

// ---- QVADDTableBuild ----

bool QVADDTableBuild::open(bool make) {
    if (!engine_) return false;
    factory_ = make ? qvaddTableFactory(engine_) : engine_->tableFactory;
    return factory_ != nullptr;
}

bool QVADDTableBuild::create(const char16_t *name, const char16_t *label, int64_t labelLength) {
    if (!factory_ || !factory_->qvTableCreate) return false;
    QVTableDesc desc{};
    desc.kind = 0;
    desc.name = name;
    desc.nameLength = static_cast<uint64_t>(qvaddWStrLen(name));
    desc.label = label;
    desc.labelLength = label && labelLength > 0 ? static_cast<uint64_t>(labelLength) : 0;
    desc.flag = 0;
    *holder_ = factory_->qvTableCreate(factory_, &desc, 0);
    failed_ = *holder_ == nullptr;
    return !failed_;
}

bool QVADDTableBuild::createLabelled(const char16_t *name, uint32_t labelMessage, ...) {
    va_list args;
    va_start(args, labelMessage);
    int64_t len = 0;
    const char16_t *label = qvaddMessageTextV(engine_, labelMessage, &len, args);
    va_end(args);
    return create(name, label, label ? len : 0);
}

bool QVADDTableBuild::column(const char16_t *name, const char16_t *label, uint32_t type,
                             uint64_t width, uint8_t formatted) {
    if (failed_ || !*holder_) return false;
    QVTable *table = *holder_;
    QVTableColumn *added = nullptr;
    if (table->qvTableAddColumn) {
        QVColumnDesc desc{};
        desc.name = name;
        desc.label = label;
        desc.type = type;
        desc.width = width;
        desc.formatted = formatted;
        added = table->qvTableAddColumn(table, &desc, 0);
    }
    if (!added) {
        abandon();
        return false;
    }
    last_ = added;
    return true;
}

void QVADDTableBuild::abandon() {
    failed_ = true;
    last_ = nullptr;
    qvaddTableRelease(engine_, holder_);
}

// ---- QVADDRowWriter ----

void QVADDRowWriter::integer(int32_t value) {
    if (column_ && column_->qvColumnSetNumbers) column_->qvColumnSetNumbers(column_, &value, 1);
    advance();
}

void QVADDRowWriter::number(double value) {
    if (column_ && column_->qvColumnSetNumbers) column_->qvColumnSetNumbers(column_, &value, 1);
    advance();
}

void QVADDRowWriter::value(double value) {
    if (column_ && column_->qvColumnSetValue) column_->qvColumnSetValue(column_, 3, &value);
    advance();
}

void QVADDRowWriter::text(const char16_t *text, int64_t units) {
    if (column_ && column_->qvColumnSetText)
        column_->qvColumnSetText(column_, text, text && units > 0 ? units : 0);
    advance();
}

void QVADDRowWriter::bytes(const char *text, int64_t length) {
    if (column_ && column_->qvColumnSetBytes)
        column_->qvColumnSetBytes(column_, text, text && length > 0 ? length : 0);
    advance();
}

void QVADDRowWriter::skip() { advance(); }

void QVADDRowWriter::emit() {
    if (table_ && table_->qvTableEmitRow) table_->qvTableEmitRow(table_);
    column_ = table_ ? table_->firstColumn : nullptr;
}
