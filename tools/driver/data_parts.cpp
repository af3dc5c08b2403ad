#include "data_parts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "qvmissing.h"

namespace qvdrive {

namespace {

// Bytes of the exchanges: 64-bit counts and doubles as their bits, strings with their length.
struct Writer {
    std::string out;
    void word(uint64_t v) { out.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void number(double v) { out.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void text(const std::string &s) {
        word(s.size());
        out += s;
    }
};

struct Reader {
    const std::string &in;
    size_t at = 0;
    bool ok = true;
    uint64_t word() {
        uint64_t v = 0;
        if (at + sizeof v > in.size()) {
            ok = false;
            return 0;
        }
        std::memcpy(&v, in.data() + at, sizeof v);
        at += sizeof v;
        return v;
    }
    double number() {
        const uint64_t w = word();
        double v;
        std::memcpy(&v, &w, sizeof v);
        return v;
    }
    std::string text() {
        const uint64_t n = word();
        if (!ok || n > in.size() - at) {
            ok = false;
            return {};
        }
        std::string s = in.substr(at, n);
        at += n;
        return s;
    }
};

bool anyPresent(const QVRefColumn &c) {
    if (c.isText)
        return std::any_of(c.texts.begin(), c.texts.end(),
                           [](const std::string &t) { return !t.empty(); });
    return std::any_of(c.numbers.begin(), c.numbers.end(),
                       [](double v) { return !qvIsMissing(v); });
}

struct PartHead {
    bool holds = false; // a data node's part (the coordinator holds none)
    std::string failure, source;
    uint64_t rows = 0;
    struct Column {
        std::string name, firstText;
        bool isText = false, present = false;
        int64_t firstTextRow = -1;
        int64_t numberFields = 0, otherFields = 0; // present fields that are numbers, and not
    };
    std::vector<Column> columns;
};

} // namespace

bool agreeColumns(const PartChannel &ch, const std::string &failure, const std::string &source,
                  bool rowsBefore, CsvData *data, std::string *error, const ReadAsText &asText) {
    const bool holds = ch.rank > 0 && failure.empty();
    Writer w;
    w.word(holds ? 1 : 0);
    w.text(failure);
    w.text(source);
    w.word(holds ? data->table.rows() : 0);
    w.word(holds ? data->table.columns.size() : 0);
    for (size_t j = 0; holds && j < data->table.columns.size(); ++j) {
        const QVRefColumn &c = data->table.columns[j];
        w.text(c.name);
        w.word(c.isText ? 1 : 0);
        w.word(anyPresent(c) ? 1 : 0);
        w.text(data->firstText[j]);
        w.word(static_cast<uint64_t>(data->firstTextRow[j]));
        w.word(static_cast<uint64_t>(data->numberFields[j]));
        w.word(static_cast<uint64_t>(data->otherFields[j]));
    }
    std::vector<std::string> all;
    if (!ch.gather(w.out, &all)) {
        *error = "the processes could not exchange their columns";
        return false;
    }
    std::vector<PartHead> heads(all.size());
    for (size_t r = 0; r < all.size(); ++r) {
        Reader in{all[r]};
        PartHead &h = heads[r];
        h.holds = in.word() != 0;
        h.failure = in.text();
        h.source = in.text();
        h.rows = in.word();
        h.columns.resize(in.word());
        for (PartHead::Column &c : h.columns) {
            c.name = in.text();
            c.isText = in.word() != 0;
            c.present = in.word() != 0;
            c.firstText = in.text();
            c.firstTextRow = static_cast<int64_t>(in.word());
            c.numberFields = static_cast<int64_t>(in.word());
            c.otherFields = static_cast<int64_t>(in.word());
        }
        if (!in.ok) {
            *error = "the processes' columns could not be read back";
            return false;
        }
    }
    for (const PartHead &h : heads)
        if (!h.failure.empty()) {
            *error = h.failure;
            return false;
        }
    // The first part's names; each column's kind from the first part with rows, which every
    // later part with rows must have (a column without a present value takes either).
    const PartHead *first = nullptr;
    for (const PartHead &h : heads)
        if (h.holds && !first) first = &h;
    if (!first) {
        *error = "no process holds data";
        return false;
    }
    std::vector<PartHead::Column> agreed = first->columns;
    for (PartHead::Column &c : agreed) c.numberFields = c.otherFields = 0;
    std::vector<bool> settled(agreed.size(), false);
    uint64_t before = 0;
    for (const PartHead &h : heads) {
        if (!h.holds) continue;
        bool same = h.columns.size() == agreed.size();
        for (size_t j = 0; same && j < agreed.size(); ++j)
            same = h.columns[j].name == agreed[j].name;
        if (!same) {
            *error = h.source + ": its columns differ from those of " + first->source;
            return false;
        }
        for (size_t j = 0; j < agreed.size() && h.rows > 0; ++j) {
            const PartHead::Column &c = h.columns[j];
            if (!settled[j]) {
                agreed[j].isText = c.isText;
                settled[j] = true;
            } else if (asText) {
                agreed[j].isText = agreed[j].isText || c.isText;
            } else if (c.isText != agreed[j].isText && (c.present || c.isText)) {
                *error = h.source + ": column '" + c.name + "' is " +
                         (c.isText ? "text" : "numeric") + " here but " +
                         (agreed[j].isText ? "text" : "numeric") + " in the files before it";
                return false;
            }
            agreed[j].numberFields += c.numberFields;
            agreed[j].otherFields += c.otherFields;
            if (agreed[j].firstText.empty() && !c.firstText.empty()) {
                agreed[j].firstText = c.firstText;
                agreed[j].firstTextRow = c.firstTextRow + (rowsBefore ? int64_t(before) : 0);
            }
        }
        before += h.rows;
    }
    // Columns of this part read as numbers that the agreement makes text: their texts are
    // read again.
    std::vector<std::string> reread;
    for (size_t j = 0; holds && j < agreed.size(); ++j) {
        const QVRefColumn &mine = data->table.columns[j];
        if (agreed[j].isText && !mine.isText && anyPresent(mine)) reread.push_back(mine.name);
    }
    if (!reread.empty()) {
        const size_t rows = data->table.rows();
        if (!asText || !asText(reread, data, error)) return false;
        bool same = data->table.columns.size() == agreed.size() && data->table.rows() == rows;
        for (size_t j = 0; same && j < agreed.size(); ++j) {
            const QVRefColumn &c = data->table.columns[j];
            same = c.name == agreed[j].name && (c.isText || !agreed[j].isText || !anyPresent(c));
        }
        if (!same) {
            *error = source + ": the file changed while it was read";
            return false;
        }
    }
    // This process's part in the agreed columns: a column without a present value becomes
    // missing values of the agreed kind; the coordinator's columns have no rows.
    CsvData out;
    out.totalRows = static_cast<int64_t>(before);
    for (size_t j = 0; j < agreed.size(); ++j) {
        QVRefColumn c;
        c.name = agreed[j].name;
        c.isText = agreed[j].isText;
        if (holds) {
            QVRefColumn &mine = data->table.columns[j];
            const size_t n = mine.rows();
            if (mine.isText == c.isText)
                c = std::move(mine);
            else if (c.isText)
                c.texts.assign(n, std::string());
            else
                c.numbers.assign(n, qvMissing());
        }
        out.table.columns.push_back(std::move(c));
        out.firstText.push_back(agreed[j].firstText);
        out.firstTextRow.push_back(agreed[j].firstTextRow);
        out.numberFields.push_back(agreed[j].numberFields);
        out.otherFields.push_back(agreed[j].otherFields);
    }
    *data = std::move(out);
    return true;
}

bool agreeCoding(const PartChannel &ch, const QVRefTable &part, const QVRefModelSpec &spec,
                 QVRefPartCoding *coding, std::string *error) {
    std::vector<std::string> vars = spec.classVars;
    if (spec.responseClass) vars.push_back(spec.response);
    // This part's distinct levels, sorted, per variable.
    Writer w;
    for (const std::string &name : vars) {
        const QVRefColumn *c = part.find(name);
        if (!c) {
            *error = "classification variable '" + name + "' is not a column";
            return false;
        }
        if (c->isText) {
            const std::set<std::string> s(c->texts.begin(), c->texts.end());
            w.word(s.size() - s.count(std::string()));
            for (const std::string &t : s)
                if (!t.empty()) w.text(t);
        } else {
            std::vector<double> s;
            for (double x : c->numbers)
                if (!qvIsMissing(x) && !std::isnan(x)) s.push_back(x);
            std::sort(s.begin(), s.end());
            s.erase(std::unique(s.begin(), s.end()), s.end());
            w.word(s.size());
            for (double x : s) w.number(x);
        }
    }
    std::vector<std::string> all;
    if (!ch.gather(w.out, &all)) {
        *error = "the processes could not exchange their levels";
        return false;
    }
    std::vector<std::set<std::string>> texts(vars.size());
    std::vector<std::vector<double>> numbers(vars.size());
    for (const std::string &bytes : all) {
        Reader in{bytes};
        for (size_t k = 0; k < vars.size() && in.ok; ++k) {
            const bool isText = part.find(vars[k])->isText;
            const uint64_t n = in.word();
            for (uint64_t i = 0; i < n && in.ok; ++i)
                if (isText)
                    texts[k].insert(in.text());
                else
                    numbers[k].push_back(in.number());
        }
        if (!in.ok) {
            *error = "the processes' levels could not be read back";
            return false;
        }
    }
    *coding = QVRefPartCoding{};
    for (size_t k = 0; k < vars.size(); ++k) {
        if (part.find(vars[k])->isText) {
            coding->levelTexts[vars[k]].assign(texts[k].begin(), texts[k].end());
            continue;
        }
        std::vector<double> &s = numbers[k];
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
        coding->levelNumbers[vars[k]] = s;
    }
    auto pack = [](const std::vector<double> &sums) {
        Writer o;
        for (double v : sums) o.number(v);
        return o.out;
    };
    auto unpack = [](const std::string &bytes, std::vector<double> *sums) {
        if (bytes.size() != sums->size() * sizeof(double)) return false;
        std::memcpy(sums->data(), bytes.data(), bytes.size());
        return true;
    };
    coding->before = [&ch, pack, unpack](std::vector<double> *sums) {
        std::string bytes = pack(*sums);
        return ch.chainIn(&bytes) && unpack(bytes, sums);
    };
    coding->after = [&ch, pack, unpack](std::vector<double> *sums) {
        std::string bytes = pack(*sums);
        return ch.chainOut(&bytes) && unpack(bytes, sums);
    };
    return true;
}

bool sumOverParts(const PartChannel &ch, std::vector<double> *counts, std::string *first) {
    Writer w;
    for (double v : *counts) w.number(v);
    if (first) w.text(*first);
    std::vector<std::string> all;
    if (!ch.gather(w.out, &all)) return false;
    std::fill(counts->begin(), counts->end(), 0.0);
    if (first) first->clear();
    for (const std::string &bytes : all) {
        Reader in{bytes};
        for (double &v : *counts) v += in.number();
        if (first) {
            const std::string text = in.text();
            if (first->empty()) *first = text;
        }
        if (!in.ok) return false;
    }
    return true;
}

bool collectColumns(const PartChannel &ch, const QVRefTable &part, size_t rows,
                    const std::vector<std::string> &names, CsvData *joined) {
    Writer w;
    for (const std::string &name : names) {
        const QVRefColumn *c = part.find(name);
        const size_t n = c && !c->isText ? std::min(rows, c->numbers.size()) : 0;
        w.word(n);
        for (size_t i = 0; i < n; ++i) w.number(c->numbers[i]);
    }
    std::vector<std::string> all;
    if (!ch.collect(w.out, &all)) return false;
    if (ch.rank != 0) return true;
    *joined = CsvData{};
    joined->table.columns.resize(names.size());
    for (size_t k = 0; k < names.size(); ++k) joined->table.columns[k].name = names[k];
    for (const std::string &bytes : all) {
        Reader in{bytes};
        for (QVRefColumn &c : joined->table.columns) {
            const uint64_t n = in.word();
            if (!in.ok || n > (in.in.size() - in.at) / sizeof(double)) return false;
            for (uint64_t i = 0; i < n; ++i) c.numbers.push_back(in.number());
        }
    }
    for (const QVRefColumn &c : joined->table.columns)
        joined->totalRows = std::max(joined->totalRows, static_cast<int64_t>(c.numbers.size()));
    return true;
}

} // namespace qvdrive
