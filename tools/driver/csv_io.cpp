#include "csv_io.h"

#include <csv.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <malloc.h>
#include <unistd.h>

#include "qvmissing.h"

namespace qvdrive {

namespace {

struct Parse {
    std::vector<std::vector<std::string>> rows; // header included
    std::vector<std::vector<bool>> present;     // false: the field was empty and unquoted
    std::vector<std::string> row;
    std::vector<bool> rowPresent;
    std::vector<int64_t> lines; // line of each record's start
    int64_t line = 1;
};

void onField(void *s, size_t len, void *data) {
    auto *p = static_cast<Parse *>(data);
    if (s) {
        p->row.emplace_back(static_cast<const char *>(s), len);
        p->rowPresent.push_back(true);
    } else {
        p->row.emplace_back();
        p->rowPresent.push_back(false);
    }
}

void onRow(int, void *data) {
    auto *p = static_cast<Parse *>(data);
    p->rows.push_back(std::move(p->row));
    p->present.push_back(std::move(p->rowPresent));
    p->row.clear();
    p->rowPresent.clear();
}

std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return s.substr(a, b - a);
}

bool isMissingText(const std::string &t) { return t.empty() || t == "NA" || t == "."; }

// A full-field number (blanks around it allowed); inf and nan are not numbers here.
bool readNumber(const std::string &t, double *v) {
    const std::string s = trim(t);
    if (s.empty()) return false;
    const char *b = s.data(), *e = s.data() + s.size();
    if (*b == '+') ++b;
    const auto r = std::from_chars(b, e, *v);
    return r.ec == std::errc() && r.ptr == e && std::isfinite(*v);
}

} // namespace

bool readCsv(const std::string &path, const RowRange &range, CsvData *out, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    csv_parser parser;
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_EMPTY_IS_NULL) != 0) {
        *error = "cannot start the CSV reader";
        return false;
    }
    Parse p;
    char buf[1 << 16];
    size_t total = 0;
    bool ok = true;
    while (in) {
        in.read(buf, sizeof buf);
        const size_t n = static_cast<size_t>(in.gcount());
        if (n == 0) break;
        total += n;
        if (csv_parse(&parser, buf, n, onField, onRow, &p) != n) {
            ok = false;
            break;
        }
    }
    if (ok && csv_fini(&parser, onField, onRow, &p) != 0) ok = false;
    if (!ok) {
        *error = path + ": malformed CSV after data row " +
                 std::to_string(p.rows.empty() ? 0 : p.rows.size() - 1) + ": " +
                 csv_strerror(csv_error(&parser));
        csv_free(&parser);
        return false;
    }
    csv_free(&parser);
    if (total == 0 || p.rows.empty()) {
        *error = path + ": the file is empty (no header row)";
        return false;
    }
    const std::vector<std::string> &header = p.rows[0];
    std::map<std::string, size_t> seen;
    for (size_t j = 0; j < header.size(); ++j) {
        const std::string name = trim(header[j]);
        if (name.empty()) {
            *error = path + ": column " + std::to_string(j + 1) + " has no name";
            return false;
        }
        auto [it, fresh] = seen.emplace(name, j);
        if (!fresh) {
            *error = path + ": column '" + name + "' appears twice (columns " +
                     std::to_string(it->second + 1) + " and " + std::to_string(j + 1) + ")";
            return false;
        }
    }
    const size_t ncol = header.size();
    const int64_t dataRows = static_cast<int64_t>(p.rows.size()) - 1;
    for (int64_t i = 0; i < dataRows; ++i) {
        const auto &r = p.rows[static_cast<size_t>(i + 1)];
        if (r.size() != ncol) {
            *error = path + ": data row " + std::to_string(i + 1) + " has " +
                     std::to_string(r.size()) + " fields, the header has " + std::to_string(ncol);
            return false;
        }
    }
    const int64_t first = std::min(std::max<int64_t>(range.first, 0), dataRows);
    const int64_t last =
        range.count < 0 ? dataRows : std::min(dataRows, first + std::max<int64_t>(range.count, 0));
    out->totalRows = dataRows;
    out->table = QVRefTable{};
    out->firstText.assign(ncol, "");
    out->firstTextRow.assign(ncol, -1);
    for (size_t j = 0; j < ncol; ++j) {
        bool numeric = true;
        for (int64_t i = first; i < last && numeric; ++i) {
            const std::string &f = p.rows[static_cast<size_t>(i + 1)][j];
            double v;
            if (isMissingText(trim(f)) || readNumber(f, &v)) continue;
            numeric = false;
            out->firstText[j] = f;
            out->firstTextRow[j] = i + 1;
        }
        const std::string name = trim(header[j]);
        if (numeric) {
            std::vector<double> v;
            v.reserve(static_cast<size_t>(last - first));
            for (int64_t i = first; i < last; ++i) {
                const std::string &f = p.rows[static_cast<size_t>(i + 1)][j];
                double x;
                v.push_back(readNumber(f, &x) ? x : qvMissing());
            }
            out->table.addNumbers(name, std::move(v));
        } else {
            std::vector<std::string> v;
            for (int64_t i = first; i < last; ++i) {
                const std::string &f = p.rows[static_cast<size_t>(i + 1)][j];
                v.push_back(isMissingText(trim(f)) ? std::string() : f);
            }
            out->table.addTexts(name, std::move(v));
        }
    }
    // The parse held every field as a text of its own, a few small blocks per row; the
    // allocator keeps such freed blocks for the process unless told to hand them back.
    p = Parse{};
    malloc_trim(0);
    return true;
}

std::string csvField(const std::string &text) {
    bool quote = !text.empty() && (text.front() == ' ' || text.back() == ' ');
    for (char c : text)
        if (c == ',' || c == '"' || c == '\n' || c == '\r') quote = true;
    if (!quote) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csvNumber(double value) {
    if (qvIsMissing(value) || !std::isfinite(value)) return "";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

bool writeFileAtomic(const std::string &path, const std::string &content, std::string *error) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".part" +
                                                 std::to_string(static_cast<long>(getpid())));
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        if (!o) {
            *error = path + ": cannot write: " + std::strerror(errno);
            return false;
        }
        o.write(content.data(), static_cast<std::streamsize>(content.size()));
        o.flush();
        if (!o) {
            *error = path + ": write failed: " + std::strerror(errno);
            o.close();
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        *error = path + ": cannot rename into place: " + ec.message();
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

} // namespace qvdrive
