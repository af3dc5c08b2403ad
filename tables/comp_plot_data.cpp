// "CompPlotData": the workers' rows of the component plot tasks (30 for terms in one
// covariate, 31 for terms in two) moved into one table. Each stored row is a table row of
// its kind; with both kinds the two parts are joined side by side, row by row, and the
// shorter part is padded with missing values.
#include <cstring>
#include <initializer_list>

#include "qvadd_instance.h"
#include "qvadd_tables.h"
#include "qvmissing.h"
#include "qvreader.h"

namespace {

constexpr uint32_t kLabel = 0x86FFC83Au;
constexpr int64_t kOneCovariateBytes = 4 * 8; // x, component, lower and upper limit
constexpr int64_t kTwoCovariateBytes = 3 * 8; // x1, x2, component

bool plotted(const QVADDTerm &term, int32_t d) {
    return term.nCovariates == d && term.basisDim != 0;
}

QVRowStore *storeOf(const QVADDWorker &w, int kind) {
    return kind == 1 ? w.plotStore1 : w.plotStore2;
}

uint64_t query(const QVADDWorker &w, QVRowStore *store, int32_t code) {
    QVRowSource *src = w.rowSource;
    if (!store || !src || !src->table || !src->table->qvRowSourceQuery) return 0;
    uint64_t out = 0;
    if (src->table->qvRowSourceQuery(src, store, code, &out, 0) != 0) return 0;
    return out;
}

// Rows of one worker's store of a kind; a null store or source counts as empty.
uint64_t rowsOf(const QVADDWorker &w, int kind) { return query(w, storeOf(w, kind), QVSRCQ_ROWS); }

// Every store that holds rows must have the row size the columns declare.
bool sizesAgree(const QVADDEngine *engine, int kind, int64_t bytes) {
    for (int32_t i = 0; i < engine->threadCount; ++i) {
        const QVADDWorker &w = engine->workers[i];
        if (rowsOf(w, kind) == 0) continue;
        if (query(w, storeOf(w, kind), QVSRCQ_ROW_BYTES) != static_cast<uint64_t>(bytes))
            return false;
    }
    return true;
}

bool readRow(const QVADDWorker &w, int kind, uint64_t index, void *buffer) {
    QVRowSource *src = w.rowSource;
    return src && src->table && src->table->qvRowSourceRead &&
           src->table->qvRowSourceRead(src, storeOf(w, kind), index, buffer) == 0;
}

// A cursor over the (worker, row) pairs of all stores of one kind, in worker order.
class Cursor {
public:
    Cursor(const QVADDEngine *engine, int kind) : engine_(engine), kind_(kind) { settle(); }
    bool done() const { return worker_ >= engine_->threadCount; }
    // Copies the next row into the buffer; false (and nothing copied) when none is left.
    bool next(void *buffer) {
        if (done()) return false;
        const bool ok = readRow(engine_->workers[worker_], kind_, row_, buffer);
        ++row_;
        settle();
        return ok;
    }

private:
    void settle() {
        while (!done() && row_ >= rowsOf(engine_->workers[worker_], kind_)) {
            ++worker_;
            row_ = 0;
        }
    }
    const QVADDEngine *engine_;
    int kind_;
    int32_t worker_ = 0;
    uint64_t row_ = 0;
};

void fillMissing(uint8_t *part, int64_t bytes) {
    const double missing = qvMissing();
    for (int64_t off = 0; off + 8 <= bytes; off += 8) std::memcpy(part + off, &missing, 8);
}

} // namespace

QVTable *qvaddTableCompPlotData(QVADDEngine *engine, int32_t oneCovariateTerms,
                                int32_t twoCovariateTerms) {
    if (!engine) return nullptr;
    QVADDTableBuild b(engine);
    if (!b.open() || !b.createLabelled(u"CompPlotData", kLabel)) return nullptr;
    const QVADDTerm *terms = engine->terms;
    const int32_t nTerms = terms ? engine->termCount : 0;

    // Columns only for the terms the plot tasks write (those with a basis), numbered by
    // their position among all terms.
    int64_t t1 = 0, t2 = 0;
    if (oneCovariateTerms != 0)
        for (int32_t i = 0; i < nTerms; ++i) {
            if (!plotted(terms[i], 1)) continue;
            for (const char16_t *f : {u"s%ix1", u"p_s%ix1", u"lcb_s%ix1", u"ucb_s%ix1"})
                if (!b.column(qvaddFormatName(engine, nullptr, f, i + 1), nullptr, QV_COL_DOUBLE,
                              8))
                    return nullptr;
            ++t1;
        }
    if (twoCovariateTerms != 0)
        for (int32_t i = 0; i < nTerms; ++i) {
            if (!plotted(terms[i], 2)) continue;
            if (!b.column(qvaddFormatName(engine, nullptr, u"s%ix%i", i + 1, 1), nullptr,
                          QV_COL_DOUBLE, 8) ||
                !b.column(qvaddFormatName(engine, nullptr, u"s%ix%i", i + 1, 2), nullptr,
                          QV_COL_DOUBLE, 8) ||
                !b.column(qvaddFormatName(engine, nullptr, u"p_s%ix1x2", i + 1), nullptr,
                          QV_COL_DOUBLE, 8))
                return nullptr;
            ++t2;
        }
    QVTable *table = b.table();
    const int64_t s1 = kOneCovariateBytes * t1, s2 = kTwoCovariateBytes * t2;
    if (t1 + t2 == 0 || !engine->workers || engine->threadCount <= 0) return b.finish();
    // A store whose rows are not the declared columns would be read past the row buffer.
    if ((t1 && !sizesAgree(engine, 1, s1)) || (t2 && !sizesAgree(engine, 2, s2))) {
        b.abandon();
        return nullptr;
    }
    auto *buffer =
        table->qvTableRowBuffer ? static_cast<uint8_t *>(table->qvTableRowBuffer(table)) : nullptr;
    if (!buffer) return b.finish();

    if (t1 == 0 || t2 == 0) {
        const int kind = t1 ? 1 : 2;
        if (engine->threadCount == 1) {
            QVRowStore *store = storeOf(engine->workers[0], kind);
            if (store && rowsOf(engine->workers[0], kind) && table->qvTableAppendStore)
                table->qvTableAppendStore(table, store);
            return b.finish();
        }
        Cursor c(engine, kind);
        while (!c.done())
            if (c.next(buffer) && table->qvTableEmitRow) table->qvTableEmitRow(table);
        return b.finish();
    }

    Cursor one(engine, 1), two(engine, 2);
    while (!one.done() || !two.done()) {
        if (!one.next(buffer)) fillMissing(buffer, s1);
        if (!two.next(buffer + s1)) fillMissing(buffer + s1, s2);
        if (table->qvTableEmitRow) table->qvTableEmitRow(table);
    }
    return b.finish();
}
