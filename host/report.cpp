// The "qvreport" sibling: a table factory whose tables hold typed columns and emitted rows
// in memory, laid out row by row as the row buffer is.
//
// Ownership: the extension owns its factories, a factory its tables, a table its columns.
// Unloading the extension frees whatever is still alive. Tables count as Table resources,
// the extension as an Extension resource, so failures can be injected and leaks seen.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_internal.h"
#include "qvrefreport.h"

namespace qvhost {
namespace {

// Serves report tables through structs of function pointers: loading fills the extension's slots,
// through which callers get factories, then tables, then columns. Column setters write into the
// owner table's single row buffer at the column's offset, and emitting copies that buffer to the
// end of the stored rows. Columns therefore have to be added before the first row is emitted or
// appended. The view functions at the end copy a table's layout and rows out, so cells can be read
// by column name with the same offsets. The row observer is shared by the whole process and
// guarded by its own mutex.
struct ReportExt;
struct Factory;
struct Table;

struct Column final : QVTableColumn {
    Table *owner = nullptr;
    std::u16string name;
    std::u16string label;
    // Tells a column given an empty label from one given no label at all.
    bool hasLabel = false;
    // The width as the caller gave it. An integer column declared with width 12 keeps 12 here,
    // while its stored width is 4 bytes.
    uint64_t declaredWidth = 0;
    uint8_t formatted = 0;
};

struct Table final : QVTable {
    Factory *factory = nullptr;
    uint32_t kind = 0;
    uint8_t flag = 0;
    std::u16string name;
    std::u16string label;
    // Held by pointer so that a column's address survives growth of the vector; callers and the
    // firstColumn/next chain keep raw pointers to it.
    std::vector<std::unique_ptr<Column>> columns;
    // Its size is the sum of the column widths, which is also the offset the next added column
    // gets.
    std::vector<uint8_t> row;               // the current row: the row buffer
    std::vector<std::vector<uint8_t>> rows; // emitted rows
};

struct Factory final : QVTableFactory {
    // Back pointer to the owner: it leads to the host for resource counting and to the list that
    // factoryDestroy erases from.
    ReportExt *ext = nullptr;
    QVJournal *journal = nullptr;
    QVReportRequest request{};
    std::vector<std::unique_ptr<Table>> tables;
};

struct ReportExt final : QVReportExtension {
    QVHost *host = nullptr;
    std::vector<std::unique_ptr<Factory>> factories;
};

QVHost *hostOf(const Factory *f) { return f->ext->host; }

// ---- UTF-16 to 8-bit (UTF-8) ----

void appendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // Two bytes carry 5 + 6 bits: U+00E9 gives 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // Three bytes carry 4 + 6 + 6 bits: U+20AC gives 0xE2 0x82 0xAC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        // Four bytes carry 3 + 6 + 6 + 6 bits: U+1F600 gives 0xF0 0x9F 0x98 0x80.
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Encodes the units, stopping before a character that would not fit in `limit` bytes, so
// that a cut never splits a character. Unpaired surrogates become '?'.
std::string toUtf8(const char16_t *text, size_t length, size_t limit = SIZE_MAX) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        char32_t c = text[i];
        // The i + 1 < length test comes before the look at the next unit, so a high surrogate at
        // the very end falls to the '?' branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra ++i skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = u'?';
        }
        std::string one;
        appendUtf8(one, c);
        // Stops instead of skipping, so the result is a true prefix. With limit 4, "ab" followed
        // by a three-byte character yields just "ab", since 2 + 3 > 4.
        if (out.size() + one.size() > limit) break;
        out += one;
    }
    return out;
}

std::string toUtf8(const std::u16string &s) { return toUtf8(s.data(), s.size()); }

// Counts UTF-16 units, not characters, without the terminator. The pointer must be non-null and
// the text NUL-terminated.
size_t u16Length(const char16_t *s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// ---- columns ----

void putText(Column *col, const char *bytes, size_t length) {
    if (col->width == 0) return;
    uint8_t *cell = col->owner->row.data() + col->offset;
    // Fits the text to the cell: with width 5, "abc" is copied and followed by two blanks, while
    // "abcdefg" keeps its first 5 bytes. The cut is by bytes; columnSetText has already cut at a
    // character boundary.
    const size_t n = length < col->width ? length : col->width;
    // With nothing to copy, bytes may be null, which memcpy must not be given.
    if (n) std::memcpy(cell, bytes, n);
    // The row buffer still holds the previous row's values, so a shorter text has to blank out the
    // tail of a longer one.
    std::memset(cell + n, ' ', col->width - n);
}

// The type behind `values` follows the column: an int32_t for an integer column, a double for a
// double column. Exactly one value is taken per call.
QVStatus columnSetNumbers(QVTableColumn *column, const void *values, int64_t count) {
    auto *col = static_cast<Column *>(column);
    if (!col || !values || count != 1) return QV_REPORT_ERR_ARGUMENT;
    // Computed anew on each call, because adding a column can move the row buffer.
    uint8_t *cell = col->owner->row.data() + col->offset;
    if (col->type == QV_COL_INTEGER) {
        // Cells are packed without padding, so a number may be unaligned: after a 3-byte text it
        // starts at offset 3. Copying bytes avoids a misaligned store.
        std::memcpy(cell, values, sizeof(int32_t));
    } else if (col->type == QV_COL_DOUBLE) {
        std::memcpy(cell, values, sizeof(double));
    } else {
        return QV_REPORT_ERR_TYPE;
    }
    return QV_OK;
}

QVStatus columnSetBytes(QVTableColumn *column, const char *text, int64_t length) {
    auto *col = static_cast<Column *>(column);
    // Null text with length 0 is accepted and blanks the cell.
    if (!col || length < 0 || (!text && length > 0)) return QV_REPORT_ERR_ARGUMENT;
    if (col->type != QV_COL_TEXT) return QV_REPORT_ERR_TYPE;
    putText(col, text, static_cast<size_t>(length));
    return QV_OK;
}

QVStatus columnSetText(QVTableColumn *column, const char16_t *text, int64_t length) {
    auto *col = static_cast<Column *>(column);
    if (!col || length < 0 || (!text && length > 0)) return QV_REPORT_ERR_ARGUMENT;
    if (col->type != QV_COL_TEXT) return QV_REPORT_ERR_TYPE;
    try {
        // The column width is passed as the byte limit, so encoding stops once the cell is full.
        // This is also the step that allocates: if it fails, the cell keeps its old contents.
        const std::string bytes =
            text ? toUtf8(text, static_cast<size_t>(length), col->width) : std::string();
        putText(col, bytes.data(), bytes.size());
    } catch (const std::bad_alloc &) {
        return QV_ERR_MEMORY;
    }
    return QV_OK;
}

// Accepts doubles only: both the type argument and the column itself must be double, and an
// integer column is refused, not converted.
QVStatus columnSetValue(QVTableColumn *column, int32_t type, const double *value) {
    auto *col = static_cast<Column *>(column);
    if (!col || !value || type != QV_COL_DOUBLE) return QV_REPORT_ERR_ARGUMENT;
    if (col->type != QV_COL_DOUBLE) return QV_REPORT_ERR_TYPE;
    std::memcpy(col->owner->row.data() + col->offset, value, sizeof(double));
    return QV_OK;
}

// ---- tables ----

QVTableColumn *tableAddColumn(QVTable *table, const QVColumnDesc *desc, int64_t) {
    auto *t = static_cast<Table *>(table);
    if (!t || !desc || !desc->name) return nullptr;
    if (!t->rows.empty()) return nullptr; // the row layout is fixed once rows exist
    uint32_t width = 0;
    switch (desc->type) {
    case QV_COL_INTEGER: width = sizeof(int32_t); break;
    case QV_COL_DOUBLE: width = sizeof(double); break;
    case QV_COL_TEXT:
        // Checked on the declared width before it is narrowed to 32 bits, so a huge value cannot
        // wrap into a small one.
        if (desc->width > kQVReportMaxTextWidth) return nullptr;
        width = static_cast<uint32_t>(desc->width);
        break;
    default: return nullptr;
    }
    try {
        auto col = std::make_unique<Column>();
        // Clears just the C-style base, including the next link. The memset must not reach the
        // strings and other members of Column, which are already constructed.
        std::memset(static_cast<QVTableColumn *>(col.get()), 0, sizeof(QVTableColumn));
        col->qvColumnSetNumbers = columnSetNumbers;
        col->qvColumnSetBytes = columnSetBytes;
        col->qvColumnSetText = columnSetText;
        col->qvColumnSetValue = columnSetValue;
        col->type = desc->type;
        col->width = width;
        // The new column starts where the row ends now: an integer, a double and a text of width
        // 10 get offsets 0, 4 and 12, and the row becomes 22 bytes.
        col->offset = static_cast<uint32_t>(t->row.size());
        col->inRow = 1;
        // The display width is a signed 32-bit field, so larger declared widths are clamped;
        // declaredWidth keeps the full value.
        col->displayWidth = desc->width > INT32_MAX ? INT32_MAX : static_cast<int32_t>(desc->width);
        col->owner = t;
        col->name.assign(desc->name, u16Length(desc->name));
        if (desc->label) {
            col->label.assign(desc->label, u16Length(desc->label));
            col->hasLabel = true;
        }
        col->declaredWidth = desc->width;
        col->formatted = desc->formatted;
        // Numbers start at 0, texts blank.
        t->row.resize(t->row.size() + width, desc->type == QV_COL_TEXT ? uint8_t{' '} : uint8_t{0});
        Column *raw = col.get();
        t->columns.push_back(std::move(col));
        // Extends the linked list that callers can walk. The new column is already in the vector,
        // so its predecessor sits at size() - 2.
        if (t->columns.size() == 1)
            t->firstColumn = raw;
        else
            t->columns[t->columns.size() - 2]->next = raw;
        return raw;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The process's row observer (qvReportObserveRows).
struct RowObserver {
    // Guards observer and context as a pair, so an emitting thread cannot combine a new function
    // with an old context.
    std::mutex mutex;
    QVReportRowObserver observer = nullptr;
    void *context = nullptr;
};
RowObserver &rowObserver() {
    static RowObserver o;
    return o;
}

// Stores a copy of the row buffer, then reports it to the observer. A column that is not set again
// before the next emit repeats its value in that row.
QVStatus tableEmitRow(QVTable *table) {
    auto *t = static_cast<Table *>(table);
    if (!t) return QV_REPORT_ERR_ARGUMENT;
    if (t->columns.empty()) return QV_REPORT_ERR_LAYOUT;
    try {
        t->rows.push_back(t->row); // the row buffer keeps its contents
    } catch (const std::bad_alloc &) {
        return QV_ERR_MEMORY;
    }
    RowObserver &o = rowObserver();
    QVReportRowObserver observer;
    void *context;
    {
        // The pair is copied under the lock and called after it is released, so an observer may
        // itself call qvReportObserveRows without deadlocking. A call already under way may thus
        // still reach an observer that was just replaced.
        std::lock_guard<std::mutex> lock(o.mutex);
        observer = o.observer;
        context = o.context;
    }
    if (observer) observer(context, t, t->rows.back().data());
    return QV_OK;
}

// Lets the caller fill cells directly at the column offsets. The pointer must be fetched again
// after a column is added, since the buffer may have moved.
void *tableRowBuffer(QVTable *table) {
    auto *t = static_cast<Table *>(table);
    if (!t || t->columns.empty()) return nullptr;
    return t->row.data();
}

// Appends every row of a row store of this host as an emitted row; the store's rows must
// be laid out as the table's row buffer is. Nothing is appended on a failure.
QVStatus tableAppendStore(QVTable *table, QVRowStore *store) {
    auto *t = static_cast<Table *>(table);
    if (!t || !store) return QV_REPORT_ERR_ARGUMENT;
    uint64_t rowBytes = 0, rows = 0;
    if (!storeShape(store, &rowBytes, &rows)) return QV_REPORT_ERR_NO_STORES;
    // Just the total row size is compared; matching column order and types is up to the caller.
    // The row observer is not called for rows added this way.
    if (t->columns.empty() || rowBytes != t->row.size()) return QV_REPORT_ERR_LAYOUT;
    const size_t before = t->rows.size();
    try {
        t->rows.reserve(before + size_t(rows));
        for (uint64_t i = 0; i < rows; ++i) {
            const uint8_t *r = storeRowAt(store, i);
            t->rows.emplace_back(r, r + rowBytes);
        }
    } catch (const std::bad_alloc &) {
        // Drops the rows appended so far, so the table is back at its earlier row count.
        t->rows.resize(before);
        return QV_ERR_MEMORY;
    }
    return QV_OK;
}

// ---- factories ----

void dropTables(Factory *f) {
    // Gives back one Table resource per table before the list is cleared. Needs the factory's
    // extension to be still alive, as the host is reached through it.
    for (size_t i = 0; i < f->tables.size(); ++i) releaseResource(hostOf(f), Resource::Table);
    f->tables.clear();
}

QVTable *tableCreate(QVTableFactory *factory, const QVTableDesc *desc, int64_t) {
    auto *f = static_cast<Factory *>(factory);
    if (!f || !desc) return nullptr;
    if ((!desc->name && desc->nameLength > 0) || (!desc->label && desc->labelLength > 0))
        return nullptr;
    // Counted before anything is allocated; the failure path below has to give it back.
    if (!takeResource(hostOf(f), Resource::Table)) return nullptr;
    try {
        auto t = std::make_unique<Table>();
        std::memset(static_cast<QVTable *>(t.get()), 0, sizeof(QVTable));
        t->qvTableAddColumn = tableAddColumn;
        t->qvTableEmitRow = tableEmitRow;
        t->qvTableRowBuffer = tableRowBuffer;
        t->qvTableAppendStore = tableAppendStore;
        t->factory = f;
        t->kind = desc->kind;
        t->flag = desc->flag;
        // The name comes with an explicit length and needs no terminator, unlike a column's name,
        // which is read up to its NUL.
        if (desc->name) t->name.assign(desc->name, desc->nameLength);
        if (desc->label) t->label.assign(desc->label, desc->labelLength);
        Table *raw = t.get();
        f->tables.push_back(std::move(t));
        return raw;
    } catch (const std::bad_alloc &) {
        releaseResource(hostOf(f), Resource::Table);
        return nullptr;
    }
}

QVStatus tableRelease(QVTableFactory *factory, int64_t, int64_t, QVTable **table) {
    auto *f = static_cast<Factory *>(factory);
    if (!f || !table) return QV_REPORT_ERR_ARGUMENT;
    if (!*table) return QV_OK;
    for (auto it = f->tables.begin(); it != f->tables.end(); ++it) {
        // The handle is compared by address and not dereferenced, so a table of another factory is
        // refused with its pointer left as it was.
        if (it->get() == *table) {
            // Destroys the table with its columns and rows, so column handles and row buffer
            // pointers taken from it end here too.
            f->tables.erase(it);
            releaseResource(hostOf(f), Resource::Table);
            *table = nullptr;
            return QV_OK;
        }
    }
    return QV_REPORT_ERR_NOT_OURS;
}

// Frees the tables but keeps the factory usable; table and column handles obtained earlier become
// invalid.
QVStatus factoryReset(QVTableFactory *factory) {
    auto *f = static_cast<Factory *>(factory);
    if (!f) return QV_REPORT_ERR_ARGUMENT;
    dropTables(f);
    return QV_OK;
}

QVStatus factoryDestroy(QVTableFactory **factory) {
    if (!factory || !*factory) return QV_OK;
    auto *f = static_cast<Factory *>(*factory);
    // Saved first because erasing the list entry below deletes f.
    ReportExt *ext = f->ext;
    // Must precede the erase: destroying the factory alone would free its tables without giving
    // back their Table resources.
    dropTables(f);
    for (auto it = ext->factories.begin(); it != ext->factories.end(); ++it) {
        if (it->get() == f) {
            ext->factories.erase(it);
            break;
        }
    }
    *factory = nullptr;
    return QV_OK;
}

QVTableFactory *factoryCreate(QVReportExtension *extension, const QVReportRequest *request,
                              QVJournal *journal) {
    auto *ext = static_cast<ReportExt *>(extension);
    if (!ext) return nullptr;
    try {
        auto f = std::make_unique<Factory>();
        std::memset(static_cast<QVTableFactory *>(f.get()), 0, sizeof(QVTableFactory));
        f->qvTableFactoryDestroy = factoryDestroy;
        f->qvTableFactoryReset = factoryReset;
        f->qvTableCreate = tableCreate;
        f->qvTableRelease = tableRelease;
        f->ext = ext;
        f->journal = journal;
        // Copied by value; without a request the zero-initialised one stays.
        if (request) f->request = *request;
        Factory *raw = f.get();
        ext->factories.push_back(std::move(f));
        return raw;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

QVStatus reportUnload(QVExtension *extension) {
    if (!extension) return QV_OK;
    // Reverses reportLoad, which handed out the address of `base`; the cast relies on that member
    // lying at the start of QVReportExtension.
    auto *ext = static_cast<ReportExt *>(reinterpret_cast<QVReportExtension *>(extension));
    for (auto &f : ext->factories) dropTables(f.get());
    // Read before the delete, as the resource is given back to the host afterwards.
    QVHost *host = ext->host;
    delete ext;
    releaseResource(host, Resource::Extension);
    return QV_OK;
}

// ---- read-back ----

const Table *asTable(const QVTable *t) { return static_cast<const Table *>(t); }

} // namespace

QVExtension *reportLoad(QVHost *host, QVJournal *) {
    if (!takeResource(host, Resource::Extension)) return nullptr;
    ReportExt *ext = new (std::nothrow) ReportExt();
    if (!ext) {
        releaseResource(host, Resource::Extension);
        return nullptr;
    }
    // Clears the function table part only, before the slots are filled; the host pointer and
    // factory list lie outside it.
    std::memset(static_cast<QVReportExtension *>(ext), 0, sizeof(QVReportExtension));
    ext->base.qvExtensionUnload = reportUnload;
    ext->qvReportFactoryCreate = factoryCreate;
    ext->host = host;
    return &ext->base;
}

} // namespace qvhost

using qvhost::asTable;

// Compares the UTF-8 name exactly, case included; of duplicate names the first added wins. The
// result points into this view and lives no longer than it does.
const QVReportColumnInfo *QVReportTableView::column(std::string_view columnName) const {
    for (const auto &c : columns)
        if (c.name == columnName) return &c;
    return nullptr;
}

namespace {
const uint8_t *cellOf(const QVReportTableView &v, size_t row, std::string_view columnName,
                      const QVReportColumnInfo **info) {
    const QVReportColumnInfo *c = v.column(columnName);
    if (!c) throw std::out_of_range("no column " + std::string(columnName) + " in table " + v.name);
    // A view from qvReportLayout carries no rows, so every row index ends here.
    if (row >= v.rows.size())
        throw std::out_of_range("no row " + std::to_string(row) + " in table " + v.name);
    *info = c;
    return v.rows[row].data() + c->offset;
}
} // namespace

int32_t QVReportTableView::integer(size_t row, std::string_view columnName) const {
    const QVReportColumnInfo *c = nullptr;
    const uint8_t *cell = cellOf(*this, row, columnName, &c);
    if (c->type != QV_COL_INTEGER)
        throw std::logic_error("column " + c->name + " is not an integer column");
    int32_t v;
    std::memcpy(&v, cell, sizeof v);
    return v;
}

double QVReportTableView::number(size_t row, std::string_view columnName) const {
    const QVReportColumnInfo *c = nullptr;
    const uint8_t *cell = cellOf(*this, row, columnName, &c);
    if (c->type != QV_COL_DOUBLE)
        throw std::logic_error("column " + c->name + " is not a double column");
    double v;
    std::memcpy(&v, cell, sizeof v);
    return v;
}

std::string QVReportTableView::text(size_t row, std::string_view columnName) const {
    const QVReportColumnInfo *c = nullptr;
    const uint8_t *cell = cellOf(*this, row, columnName, &c);
    if (c->type != QV_COL_TEXT)
        throw std::logic_error("column " + c->name + " is not a text column");
    // Returns the full cell with its padding: "abc" in a column of width 5 comes back with two
    // trailing blanks.
    return std::string(reinterpret_cast<const char *>(cell), c->width);
}

// Blanks that ended the original value cannot be told from padding and are removed as well; an
// all-blank cell gives an empty string.
std::string QVReportTableView::trimmed(size_t row, std::string_view columnName) const {
    std::string s = text(row, columnName);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// There is one slot for the process, so a new observer replaces the previous one. Passing null
// switches observing off and drops the context.
void qvReportObserveRows(QVReportRowObserver observer, void *context) {
    qvhost::RowObserver &o = qvhost::rowObserver();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.observer = observer;
    o.context = observer ? context : nullptr;
}

// Copies the rows, so the view stays usable after the table is released. A null table gives an
// empty view.
QVReportTableView qvReportSnapshot(const QVTable *table) {
    QVReportTableView v = qvReportLayout(table);
    if (const auto *t = asTable(table)) v.rows = t->rows;
    return v;
}

// Describes the table without copying its rows, which suits callers that need just names, types
// and offsets.
QVReportTableView qvReportLayout(const QVTable *table) {
    QVReportTableView v;
    const auto *t = asTable(table);
    if (!t) return v;
    v.name = qvhost::toUtf8(t->name);
    v.label = qvhost::toUtf8(t->label);
    v.kind = t->kind;
    v.flag = t->flag;
    v.rowBytes = static_cast<uint32_t>(t->row.size());
    for (const auto &c : t->columns) {
        QVReportColumnInfo info;
        info.name = qvhost::toUtf8(c->name);
        info.label = qvhost::toUtf8(c->label);
        info.hasLabel = c->hasLabel;
        info.type = c->type;
        info.width = c->width;
        info.offset = c->offset;
        info.declaredWidth = c->declaredWidth;
        info.formatted = c->formatted;
        info.displayWidth = c->displayWidth;
        v.columns.push_back(std::move(info));
    }
    return v;
}

// Returns matches in creation order, each a full copy with its rows; table names may repeat within
// a factory.
std::vector<QVReportTableView> qvReportFindTables(const QVTableFactory *factory,
                                                  std::string_view name) {
    std::vector<QVReportTableView> out;
    const auto *f = static_cast<const qvhost::Factory *>(factory);
    if (!f) return out;
    for (const auto &t : f->tables)
        if (qvhost::toUtf8(t->name) == name) out.push_back(qvReportSnapshot(t.get()));
    return out;
}

// Takes the earliest created table of that name that is still alive.
std::optional<QVReportTableView> qvReportFindTable(const QVTableFactory *factory,
                                                   std::string_view name) {
    const auto *f = static_cast<const qvhost::Factory *>(factory);
    if (!f) return std::nullopt;
    for (const auto &t : f->tables)
        if (qvhost::toUtf8(t->name) == name) return qvReportSnapshot(t.get());
    return std::nullopt;
}

// Counts live tables: released ones have left the list, and a reset brings it to 0.
int64_t qvReportTableCount(const QVTableFactory *factory) {
    const auto *f = static_cast<const qvhost::Factory *>(factory);
    return f ? static_cast<int64_t>(f->tables.size()) : 0;
}

int64_t qvReportFactoryCount(const QVExtension *report) {
    if (!report) return 0;
    const auto *ext =
        static_cast<const qvhost::ReportExt *>(reinterpret_cast<const QVReportExtension *>(report));
    return static_cast<int64_t>(ext->factories.size());
}
