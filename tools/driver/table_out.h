// The driver's copy of a delivered table and its three presentations: aligned text with its
// title, one CSV file, and a JSON document of every table.
#ifndef QVDRIVE_TABLE_OUT_H
#define QVDRIVE_TABLE_OUT_H

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "qvrefreport.h"

namespace qvdrive {

enum class ColumnType { Integer, Number, Text };

struct TableColumn {
    std::string name;
    std::string label; // empty: none
    ColumnType type = ColumnType::Number;
};

// Cells: integers, doubles (missing values by bit pattern) or trimmed texts.
using Cell = std::variant<int64_t, double, std::string>;

struct Table {
    std::string name;
    std::string label;
    std::vector<TableColumn> columns;
    std::vector<std::vector<Cell>> rows;

    int column(const std::string &columnName) const; // -1 when absent
    // A numeric cell (integer or double); missing for text cells and missing values.
    double number(size_t row, int column) const;
};

Table tableFromReport(const QVReportTableView &view);

// A number as the printed tables show it: up to 8 significant digits, '.' when missing.
std::string formatNumber(double value);
// The table aligned under its title (the label, or the name). With maxRows > 0, only the
// first maxRows rows, then a line that says how many more there are and, when `whereAll` is
// not empty, where they all are.
std::string formatTable(const Table &t, size_t maxRows = 0, const std::string &whereAll = "");
// One CSV document: a header of column names, then the rows (missing numbers empty).
std::string tableCsv(const Table &t);
// {"status": status, "tables": [{"name", "label", "columns": [{"name", "label", "type"}],
// "rows": [[...]]}]} with missing numbers as null.
std::string tablesJson(const std::vector<Table> &tables, const std::string &status);

} // namespace qvdrive

#endif
