// Read-back of the reference host's table service (the "qvreport" sibling) for tests and
// the host driver: the tables a factory holds, found by name, with their columns and typed
// rows. Everything returned is a copy, so it stays valid after the table is released.
#ifndef QVREFREPORT_H
#define QVREFREPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvhost.h"

// Statuses of the table service.
#define QV_REPORT_ERR_ARGUMENT  0x803FC030u // a null or malformed argument
#define QV_REPORT_ERR_TYPE      0x803FC031u // the operation does not fit the column's type
#define QV_REPORT_ERR_LAYOUT    0x803FC032u // no columns yet, or columns added after rows
#define QV_REPORT_ERR_NO_STORES 0x803FC033u // appending a row store that is not one of this host's
#define QV_REPORT_ERR_NOT_OURS  0x803FC034u // the table does not belong to this factory

// Longest text column the service accepts, in characters.
inline constexpr uint64_t kQVReportMaxTextWidth = 1u << 20;

struct QVReportColumnInfo {
    std::string name;  // UTF-8
    std::string label; // UTF-8; empty when the column has none
    bool hasLabel = false;
    uint32_t type = 0;          // QV_COL_INTEGER, QV_COL_DOUBLE or QV_COL_TEXT
    uint32_t width = 0;         // bytes in the row buffer: 4, 8 or the text width
    uint32_t offset = 0;        // byte offset in the row buffer
    uint64_t declaredWidth = 0; // the width the column descriptor gave
    uint8_t formatted = 0;      // the descriptor's flag byte
    int32_t displayWidth = 0;   // as the caller left it on the column
};

class QVReportTableView {
public:
    std::string name;  // UTF-8
    std::string label; // UTF-8
    uint32_t kind = 0;
    uint8_t flag = 0;
    uint32_t rowBytes = 0; // size of one row
    std::vector<QVReportColumnInfo> columns;
    std::vector<std::vector<uint8_t>> rows; // emitted rows, each rowBytes long

    size_t rowCount() const { return rows.size(); }
    // The column of that name, or null.
    const QVReportColumnInfo *column(std::string_view columnName) const;
    // Typed cells; they throw std::out_of_range for an unknown column or row and
    // std::logic_error when the column is not of that type.
    int32_t integer(size_t row, std::string_view columnName) const;
    double number(size_t row, std::string_view columnName) const;
    // The cell's bytes over the column's full width (blank padding kept).
    std::string text(size_t row, std::string_view columnName) const;
    // The same without trailing blanks.
    std::string trimmed(size_t row, std::string_view columnName) const;
};

// A copy of one table as it stands.
QVReportTableView qvReportSnapshot(const QVTable *table);
// The same without its rows: name, label, kind and columns.
QVReportTableView qvReportLayout(const QVTable *table);

// Watching the rows as tables are filled (a program's progress display follows the iteration
// histories this way): after every row that qvTableEmitRow emits, the observer is called on
// the emitting thread with the table and the row's bytes (laid out as qvReportLayout says).
// One observer per process; null stops. The observer must not make or release tables.
using QVReportRowObserver = void (*)(void *context, const QVTable *table, const uint8_t *row);
void qvReportObserveRows(QVReportRowObserver observer, void *context);
// Copies of the factory's live tables of that name, in the order they were made.
std::vector<QVReportTableView> qvReportFindTables(const QVTableFactory *factory,
                                                  std::string_view name);
// The first live table of that name, if any.
std::optional<QVReportTableView> qvReportFindTable(const QVTableFactory *factory,
                                                   std::string_view name);
// Live tables of a factory; live factories of a loaded qvreport extension.
int64_t qvReportTableCount(const QVTableFactory *factory);
int64_t qvReportFactoryCount(const QVExtension *report);

#endif
