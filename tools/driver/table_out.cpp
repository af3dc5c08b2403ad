/*
 * Copies a report's table view into a Table of typed cells, then renders that copy as aligned
 * text, CSV or JSON. tableFromReport adds cells in column order, so a cell's index in its row is
 * also its column's index, and the lookups and text layout rely on that. Cell values are written
 * by the variant alternative they hold, while text alignment and the JSON "type" follow the
 * column's declared type. Missing numbers stay in the cells as special doubles until a renderer
 * writes them.
 */
#include "table_out.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "csv_io.h"
#include "qvmissing.h"

namespace qvdrive {

// Exact match by linear search; with duplicate names the first column wins.
int Table::column(const std::string &columnName) const {
    for (size_t j = 0; j < columns.size(); ++j)
        if (columns[j].name == columnName) return static_cast<int>(j);
    return -1;
}

double Table::number(size_t row, int col) const {
    // The row test comes first because the last test reads rows[row]. A -1 from column() ends here
    // too, so looking up an absent column gives missing.
    if (row >= rows.size() || col < 0 || static_cast<size_t>(col) >= rows[row].size())
        return qvMissing();
    const Cell &c = rows[row][static_cast<size_t>(col)];
    if (const auto *i = std::get_if<int64_t>(&c)) return static_cast<double>(*i);
    if (const auto *d = std::get_if<double>(&c)) return *d;
    return qvMissing();
}

Table tableFromReport(const QVReportTableView &view) {
    Table t;
    t.name = view.name;
    t.label = view.label;
    for (const auto &c : view.columns) {
        TableColumn col;
        col.name = c.name;
        col.label = c.hasLabel ? c.label : "";
        // Any type other than integer or text is treated as Number and read through view.number.
        col.type = c.type == QV_COL_INTEGER ? ColumnType::Integer
                   : c.type == QV_COL_TEXT  ? ColumnType::Text
                                            : ColumnType::Number;
        t.columns.push_back(col);
    }
    for (size_t r = 0; r < view.rowCount(); ++r) {
        std::vector<Cell> row;
        for (const auto &c : t.columns) {
            switch (c.type) {
            // The braces fix the cell's alternative as int64_t and would reject a narrowing
            // conversion at compile time.
            case ColumnType::Integer: row.emplace_back(int64_t{view.integer(r, c.name)}); break;
            case ColumnType::Number: row.emplace_back(view.number(r, c.name)); break;
            case ColumnType::Text: row.emplace_back(view.trimmed(r, c.name)); break;
            }
        }
        t.rows.push_back(std::move(row));
    }
    return t;
}

std::string formatNumber(double value) {
    // Missing is a bit pattern, so it is tested before the general NaN check and prints as "."
    // whatever isnan says of it.
    if (qvIsMissing(value)) return ".";
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
    char buf[40];
    // For example, 1234567.891 gives 1234567.9 and 123456789 gives 1.2345679e+08.
    std::snprintf(buf, sizeof buf, "%.8g", value);
    return buf;
}

namespace {

std::string cellText(const Cell &c) {
    if (const auto *i = std::get_if<int64_t>(&c)) return std::to_string(*i);
    if (const auto *d = std::get_if<double>(&c)) return formatNumber(*d);
    return std::get<std::string>(c);
}

// Display width in characters of UTF-8 text.
size_t width(const std::string &s) {
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9, and only C3
    // counts, so its width is 1.
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

} // namespace

std::string formatTable(const Table &t, size_t maxRows, const std::string &whereAll) {
    std::string out;
    const std::string title = t.label.empty() ? t.name : t.label;
    out += title + "\n";
    const size_t nc = t.columns.size();
    std::vector<std::string> head(nc);
    std::vector<size_t> w(nc, 0);
    for (size_t j = 0; j < nc; ++j) {
        head[j] = t.columns[j].label.empty() ? t.columns[j].name : t.columns[j].label;
        w[j] = width(head[j]);
    }
    // maxRows of 0 means every row. Only the shown rows are turned into text, so hidden ones don't
    // widen a column.
    const size_t shown = maxRows > 0 ? std::min(maxRows, t.rows.size()) : t.rows.size();
    std::vector<std::vector<std::string>> cells;
    for (size_t i = 0; i < shown; ++i) {
        const auto &r = t.rows[i];
        std::vector<std::string> line;
        for (size_t j = 0; j < nc; ++j) {
            // A row shorter than the column list is filled with empty text, because emit reads nc
            // entries from each line.
            line.push_back(j < r.size() ? cellText(r[j]) : "");
            w[j] = std::max(w[j], width(line.back()));
        }
        cells.push_back(std::move(line));
    }
    auto emit = [&](const std::vector<std::string> &line, bool header) {
        std::string s = " ";
        for (size_t j = 0; j < nc; ++j) {
            // Cannot wrap below zero: w[j] is the maximum over the header and all the lines passed
            // to emit.
            const size_t pad = w[j] - width(line[j]);
            const bool right = !header && t.columns[j].type != ColumnType::Text;
            s += "  ";
            if (right)
                s += std::string(pad, ' ') + line[j];
            else
                s += line[j] + std::string(pad, ' ');
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        out += s + "\n";
    };
    emit(head, true);
    for (const auto &line : cells) emit(line, false);
    if (t.rows.empty()) out += "   (no rows)\n";
    if (shown < t.rows.size()) {
        // With 25 rows and maxRows 10, this reports "... 15 more rows".
        const size_t more = t.rows.size() - shown;
        out += "   ... " + std::to_string(more) + " more row" + (more == 1 ? "" : "s");
        out += whereAll.empty() ? "\n" : " (all of them in " + whereAll + ")\n";
    }
    return out;
}

std::string tableCsv(const Table &t) {
    std::string out;
    for (size_t j = 0; j < t.columns.size(); ++j)
        out += (j ? "," : "") + csvField(t.columns[j].name);
    out += "\n";
    for (const auto &r : t.rows) {
        for (size_t j = 0; j < r.size(); ++j) {
            if (j) out += ",";
            // Doubles go through csvNumber, not formatNumber, so the 8-digit rounding of the
            // printed table isn't applied here.
            if (const auto *i = std::get_if<int64_t>(&r[j]))
                out += std::to_string(*i);
            else if (const auto *d = std::get_if<double>(&r[j]))
                out += csvNumber(*d);
            else
                out += csvField(std::get<std::string>(r[j]));
        }
        out += "\n";
    }
    return out;
}

std::string tablesJson(const std::vector<Table> &tables, const std::string &status) {
    using json = nlohmann::ordered_json;
    // ordered_json keeps keys in insertion order, so the assignments below set the output order.
    // Starting from json::array() makes an empty list print as [] rather than null.
    json all = json::array();
    for (const Table &t : tables) {
        json cols = json::array();
        for (const auto &c : t.columns) {
            json col = json::object();
            col["name"] = c.name;
            col["label"] = c.label;
            col["type"] = c.type == ColumnType::Integer  ? "integer"
                          : c.type == ColumnType::Number ? "number"
                                                         : "text";
            cols.push_back(std::move(col));
        }
        json rows = json::array();
        for (const auto &r : t.rows) {
            json row = json::array();
            // JSON has no NaN or infinity, so these become null just like missing values; the
            // three can't be told apart in this output.
            for (const Cell &c : r) {
                if (const auto *i = std::get_if<int64_t>(&c))
                    row.push_back(*i);
                else if (const auto *d = std::get_if<double>(&c))
                    row.push_back(qvIsMissing(*d) || !std::isfinite(*d) ? json(nullptr) : json(*d));
                else
                    row.push_back(std::get<std::string>(c));
            }
            rows.push_back(std::move(row));
        }
        json one = json::object();
        one["name"] = t.name;
        one["label"] = t.label;
        one["columns"] = std::move(cols);
        one["rows"] = std::move(rows);
        all.push_back(std::move(one));
    }
    json doc = json::object();
    doc["status"] = status;
    doc["tables"] = all;
    // Indents by one space. The replace handler turns invalid UTF-8 into U+FFFD, where the default
    // handler would make dump throw.
    return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace qvdrive
