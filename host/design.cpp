// The design builder (qvrefdesign.h): host records of one model made from a table of
// columns, the rows laid out as the records say, and the result handle and variable
// statistics over them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <thread>
#include <unistd.h>

#include "host_impl.h"
#include "qvmissing.h"
#include "qvrefdesign.h"

// Turns a column table and a model specification into one Model that owns its rows, readers and
// linked records. qvRefModelBuild runs Builder::build, whose steps depend on each other: variables
// and effects are collected, layout() gives them row offsets, the effect records and the fill plan
// are derived from those, and then the rows are filled, summed and given readers. Afterwards the
// callbacks find the Model again through the handle, info or role record they are passed, and
// Model::fill decodes a row by the same plan that served while building. The records refer to each
// other by raw pointer, so nothing they point at may move once built.
QVRefTable &QVRefTable::addNumbers(const std::string &name, std::vector<double> values) {
    QVRefColumn c;
    c.name = name;
    c.numbers = std::move(values);
    columns.push_back(std::move(c));
    return *this;
}

QVRefTable &QVRefTable::addTexts(const std::string &name, std::vector<std::string> values) {
    QVRefColumn c;
    c.name = name;
    c.isText = true;
    c.texts = std::move(values);
    columns.push_back(std::move(c));
    return *this;
}

// With two columns of one name the first is found. The pointer goes into `columns`, so adding a
// column afterwards can invalidate it.
const QVRefColumn *QVRefTable::find(const std::string &name) const {
    for (const QVRefColumn &c : columns)
        if (c.name == name) return &c;
    return nullptr;
}

namespace qvhost {
namespace {

// The lead byte alone picks the sequence length, and each length is tried only if that many bytes
// remain, so nothing past the string is read. For example C3 A9 gives 0x03 << 6 | 0x29 = 0xE9, one
// code unit.
std::u16string toUtf16(const std::string &s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = c;
        size_t len = 1;
        if (c >= 0xF0 && i + 3 < s.size() + 0) {
            cp = char32_t(c & 0x07) << 18 | char32_t(s[i + 1] & 0x3F) << 12 |
                 char32_t(s[i + 2] & 0x3F) << 6 | char32_t(s[i + 3] & 0x3F);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = char32_t(c & 0x0F) << 12 | char32_t(s[i + 1] & 0x3F) << 6 |
                 char32_t(s[i + 2] & 0x3F);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = char32_t(c & 0x1F) << 6 | char32_t(s[i + 1] & 0x3F);
            len = 2;
        }
        // Code points past the 16-bit range need a surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += len;
    }
    return out;
}

// The widest level text the engine is handed; longer ones are cut, back to a UTF-8
// character boundary.
constexpr size_t kLevelTextWidth = kQVRefLevelTextWidth;

// `s` cut to `width` bytes (not inside a UTF-8 sequence) and padded with blanks to it.
void appendPadded(std::string *out, const std::string &s, size_t width) {
    // The step back runs while the first byte cut off is a continuation byte. "a" followed by the
    // two-byte C3 A9, cut at width 2, would split the second character, so n goes from 2 to 1 and
    // a blank fills the slot. The output grows by exactly `width` bytes either way, which lets
    // callers find slot l at l * width.
    size_t n = std::min(s.size(), width);
    if (n < s.size())
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    out->append(s, 0, n);
    out->append(width - n, ' ');
}

// The texts as the tables show them, each cut to `width` bytes (not inside a UTF-8 sequence):
// texts whose cuts would read alike end instead in "~1", "~2", ... (in level order), so
// that every level keeps a label of its own.
std::vector<std::string> uniqueCuts(const std::vector<std::string> &texts, size_t width) {
    auto cut = [](const std::string &s, size_t w) {
        size_t n = std::min(s.size(), w);
        if (n < s.size())
            while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        return s.substr(0, n);
    };
    std::vector<std::string> out;
    // Keyed by the shortened text, with the levels that were shortened to it. Only texts longer
    // than `width` enter here, so a level that fits is not altered further down.
    std::map<std::string, std::vector<size_t>> byCut;
    for (size_t l = 0; l < texts.size(); ++l) {
        out.push_back(cut(texts[l], width));
        if (texts[l].size() > width) byCut[out.back()].push_back(l);
    }
    for (const std::string &t : texts)
        if (t.size() <= width) {
            auto it = byCut.find(t);
            // The out-of-range index stands for a level that already reads like the cut. It makes
            // the group count as a clash but is skipped when suffixes are given. At width 4,
            // "abcde", "abcdf" and "abcd" form the group 0, 1, 3 and come out as "ab~1", "ab~2"
            // and "abcd".
            if (it != byCut.end()) it->second.push_back(texts.size()); // a level shown whole
        }
    for (auto &[shown, levels] : byCut) {
        if (levels.size() < 2) continue;
        std::sort(levels.begin(), levels.end());
        size_t k = 0;
        for (size_t l : levels) {
            if (l >= texts.size()) continue;
            const std::string suffix = "~" + std::to_string(++k);
            // The text is cut again to leave room for the suffix, so the result still fits in
            // `width` bytes, also when the number grows to two or more digits.
            out[l] = cut(texts[l], width - suffix.size()) + suffix;
        }
    }
    return out;
}

struct Model;

// One variable of the model with every record the engine can reach for it.
struct VarRec {
    // Borrowed from the caller's table. The building steps read values through it; the callbacks
    // that serve a finished model do not.
    const QVRefColumn *col = nullptr;
    std::string name8;
    std::u16string name16;
    QVVariable var{};
    QVVarHandle handle{};
    QVVarStatsRecord stats{};
    QVVarRangeStats range{};
    QVVarLevelStats levelStats{};
    std::vector<int64_t> counts;
    bool isClass = false;
    uint32_t role = QVSTATS_ROLE_OTHER;
    int32_t offset = -1;    // value in the row (response, role, analysis, carry)
    int32_t classSlot = -1; // classification: byte offset of its level index in the row
    int32_t rowPos = -1;    // spline covariate: given position
    bool analysis = false;
    // classification
    std::vector<double> levelNums;
    std::vector<std::string> levelKeys; // text levels
    // Parallel to the levels: `formatted` is the level's text, `labels` the text shown for it,
    // which is the same unless the specification gives a label.
    std::vector<std::string> formatted, labels;
    std::vector<int32_t> rowLevel; // per table row, -1 when missing
    QVLevels levels{};
    std::vector<QVLevelValue> values;
    // Blocks of fixed-width slots, one per level, without terminators. `levels` and `values` point
    // into them, so they must not be changed after makeLevels() has set those pointers.
    std::string textBlock, valueTexts, labelTexts;

    double number(size_t row) const { return col->numbers[row]; }
};

// One effect of the model. The pointers inside `eff` lead to this record's own name16, varIndex,
// vars and levelTable, so those stay as they are once effectRecords() has run. `strides` runs
// parallel to classVars and turns one level per variable into a column number of the effect;
// levelTable holds the reverse, one line per column with one level index per classification
// variable.
struct EffectRec {
    QVEffect eff{};
    std::string name8;
    std::u16string name16;
    std::vector<VarRec *> classVars, numVars;
    std::vector<int32_t> varIndex;
    std::vector<QVVariable *> vars;
    std::vector<int32_t> strides;
    std::vector<int32_t> levelTable;
};

// `rec` has to stay the first member: roleLookup() is handed a pointer to it and casts that back
// to the RoleImpl to reach the model.
struct RoleImpl {
    QVRoleRecord rec;
    Model *model;
};

// What modelOf() casts a result handle back to; every handle given to these callbacks must
// therefore be one of these.
struct HandleImpl final : QVResultHandle {
    Model *model = nullptr;
};

// The same arrangement for the variable statistics: the base part is what callers see, and the two
// statistics callbacks cast back to this type for the model.
struct InfoImpl final : QVVarInfo {
    Model *model = nullptr;
};

// What a record fill reads, as flat offsets (built once the layout is fixed).
struct FillPlan {
    // An offset of -1 says that the role has no variable, and fill() then keeps the role's neutral
    // value.
    int32_t roleOff[QVROLE_OPTIONAL] = {-1, -1, -1, -1};
    std::vector<int32_t> splineOffs;
    // Half-open ranges: numBegin to numEnd into numOffs, classBegin to classEnd into classOffs
    // and, with the same index, into strides. An intercept has two empty ranges.
    struct Effect {
        int32_t numBegin, numEnd, classBegin, classEnd;
    };
    std::vector<Effect> effs;
    std::vector<int32_t> numOffs, classOffs, strides;
};

struct Model final : QVRefModel {
    QVHost *host = nullptr;
    FillPlan plan;
    size_t nRows = 0;
    // A deque, as is `effects`, because appending to it leaves earlier elements where they are.
    // byName, the role and variable lists and the records hold pointers to the elements while more
    // are still being added.
    std::deque<VarRec> vars;
    std::map<std::string, VarRec *> byName;
    std::deque<EffectRec> effects;
    VarRec *response = nullptr;
    VarRec *roleVar[QVROLE_OPTIONAL] = {};
    std::vector<VarRec *> classVars, analysisVars, splineVars, carryVars;
    std::vector<const QVVarHandle *> analysisHandles;
    std::vector<QVVariable *> designVars;
    int32_t nParm = 0;
    int32_t parmOffset = 0, covOffset = 0, carryOffset = 0, classOffset = 0;
    uint64_t bytes = 0;
    // One entry per table row, as fill() found it. Zero means that the row is usable, and
    // statistics() sums only such rows.
    QVRefRowFlags flags;

    QVADDModelCounts counts{};
    QVADDModelDesc desc{};
    QVDesign designRec{};
    RoleImpl role{};
    HandleImpl handle;
    InfoImpl info;
    QVResultObject objects[3]{};
    QVRowStore *store = nullptr;
    std::vector<QVRowReader *> readers;

    ~Model() override {
        // The readers work on the store, so they are destroyed before it.
        for (QVRowReader *r : readers) qvRefReaderDestroy(r);
        if (store) qvRefStoreDestroy(store);
    }

    QVADDModelDesc *modelDesc() override { return &desc; }
    QVDesign *design() override { return &designRec; }
    QVResultHandle *resultHandle() override { return &handle; }
    QVVarInfo *varInfo() override { return &info; }
    QVRowStore *rows() override { return store; }
    QVRowReader *reader(int32_t index) override {
        return index >= 0 && size_t(index) < readers.size() ? readers[size_t(index)] : nullptr;
    }
    int32_t readerCount() const override { return int32_t(readers.size()); }
    // An unknown name gives 0, which is free for this because var() numbers the columns from 1.
    uint32_t varNumber(const std::string &name) const override {
        auto it = byName.find(name);
        return it == byName.end() ? 0 : it->second->var.varNumber;
    }
    int32_t rowPos(const std::string &name) const override {
        auto it = byName.find(name);
        return it == byName.end() ? -1 : it->second->rowPos;
    }
    // A variable with a value slot gives that slot's offset, and otherwise its place among the
    // positioned covariates counts. One that is only a classification variable, or only carried,
    // has neither and gives -1; the slot with its level index is in the handle's rowOffset
    // instead.
    int32_t rowOffset(const std::string &name) const override {
        auto it = byName.find(name);
        if (it == byName.end()) return -1;
        if (it->second->offset >= 0) return it->second->offset;
        return it->second->rowPos >= 0 ? covOffset + 8 * it->second->rowPos : -1;
    }
    uint64_t rowBytes() const override { return bytes; }
    int32_t nParmCols() const override { return nParm; }
    const QVRefRowFlags &rowFlags() const override { return flags; }
    QVVariable *variable(const std::string &name) override {
        auto it = byName.find(name);
        return it == byName.end() ? nullptr : &it->second->var;
    }
    // Looked up by the name in the specification, for example "a*b"; the intercept answers to
    // "Intercept".
    QVEffect *effect(const std::string &name) override {
        for (EffectRec &e : effects)
            if (e.name8 == name) return &e.eff;
        return nullptr;
    }

    // Compares addresses, not contents, so a caller has to pass the record it got from this model;
    // a copy of it is not found.
    const EffectRec *effectRec(const QVEffect *e) const {
        for (const EffectRec &r : effects)
            if (&r.eff == e) return &r;
        return nullptr;
    }

    // The record (and effect entries) of one row.
    void fill(const uint8_t *row, QVADDRowRecord *rec, QVADDEffectLevel *levels) const;
};

double at(const uint8_t *row, int32_t offset) {
    // Copied byte by byte, as a row is only a byte pointer here and reading it as a double
    // directly would need alignment and aliasing guarantees.
    double v;
    std::memcpy(&v, row + offset, sizeof v);
    return v;
}

void put(uint8_t *row, int32_t offset, double v) { std::memcpy(row + offset, &v, sizeof v); }

void Model::fill(const uint8_t *row, QVADDRowRecord *rec, QVADDEffectLevel *levels) const {
    // The flags gather every problem of the row instead of stopping at the first, and the record
    // is filled in even when some are set. It is up to the reader of the record to look at the
    // flags before using the numbers.
    uint32_t f = 0;
    rec->response = at(row, 0);
    if (qvIsMissing(rec->response)) f |= QVROW_RESPONSE_MISSING;
    // Roles without a variable keep these neutral values, so that an absent frequency, weight or
    // trials counts as 1 and an absent offset adds 0.
    double role[QVROLE_OPTIONAL] = {1.0, 1.0, 1.0, 0.0}; // frequency, weight, trials, offset
    for (int r = 0; r < QVROLE_OPTIONAL; ++r) {
        if (plan.roleOff[r] < 0) continue;
        role[r] = at(row, plan.roleOff[r]);
        const bool missing = qvIsMissing(role[r]);
        // Written as !(x > 0) rather than x <= 0 so that a NaN is caught as well. Frequency and
        // weight have to be positive; trials and offset are flagged only when missing, whatever
        // their size.
        if (r == QVROLE_FREQ && (missing || !(role[r] > 0))) f |= QVROW_FREQ_BAD;
        if (r == QVROLE_WEIGHT && (missing || !(role[r] > 0))) f |= QVROW_WEIGHT_BAD;
        if (r >= QVROLE_TRIALS && missing) f |= QVROW_TRIALS_OFFSET;
    }
    rec->freq = role[QVROLE_FREQ];
    rec->weight = role[QVROLE_WEIGHT];
    rec->trials = role[QVROLE_TRIALS];
    rec->offset = role[QVROLE_OFFSET];
    for (int32_t off : plan.splineOffs)
        if (qvIsMissing(at(row, off))) f |= QVROW_SPLINE_MISSING | QVROW_COVARIATE_MISSING;
    const size_t nEff = plan.effs.size();
    for (size_t e = 0; e < nEff; ++e) {
        const FillPlan::Effect &p = plan.effs[e];
        // Starting from 1 and level 0 makes the intercept come out right with no further case: no
        // variable is read, and its single column gets the value 1.
        double value = 1.0;
        int32_t level = 0;
        bool missing = false;
        for (int32_t k = p.numBegin; k < p.numEnd; ++k) {
            const double x = at(row, plan.numOffs[size_t(k)]);
            missing = missing || qvIsMissing(x);
            value *= x;
        }
        // The level indices combine into one column number of the effect. With variables of 2 and
        // 3 levels the strides are 3 and 1, so levels 1 and 2 give 1 * 3 + 2 = 5, the last of six
        // columns.
        for (int32_t k = p.classBegin; k < p.classEnd; ++k) {
            const double li = at(row, plan.classOffs[size_t(k)]);
            if (qvIsMissing(li))
                missing = true;
            else
                level += int32_t(li) * plan.strides[size_t(k)];
        }
        // One missing part makes the whole effect missing for this row. The level -1 is the mark
        // fillRows() goes by when it sets all columns of the effect to missing.
        if (missing) {
            f |= QVROW_PARM_MISSING;
            value = 0.0;
            level = -1;
        }
        // The effect entries are optional: statistics() passes null and still gets the full record
        // and flags. Otherwise `levels` needs room for one entry per effect.
        if (levels) {
            levels[e].value = value;
            levels[e].level = level;
            levels[e].reserved0 = 0;
        }
    }
    rec->flags = f;
    rec->reserved0 = 0;
}

// ---- host operations ----

Model *modelOf(QVResultHandle *h) { return h ? static_cast<HandleImpl *>(h)->model : nullptr; }

// Requests are numbered 1 to 3 and anything else gives null. The three objects differ only in
// their request number; records() gives them all the same design record.
const QVResultObject *resultObject(QVResultHandle *h, int32_t request, int64_t) {
    Model *m = modelOf(h);
    if (!m || request < 1 || request > 3) return nullptr;
    return &m->objects[request - 1];
}

// `row` must have the layout made by Builder::layout() for this same model, since the plan's
// offsets are applied to it unchecked by size. `levels` may be null, as in Model::fill; the two
// trailing numbers are not used.
QVStatus rowRecordFill(QVResultHandle *h, const void *row, QVADDRowRecord *record,
                       QVADDEffectLevel *levels, int64_t, int64_t) {
    Model *m = modelOf(h);
    if (!m || !row || !record) return QV_ERR_BAD_ATTRIBUTE;
    pollPoint(m->host);
    m->fill(static_cast<const uint8_t *>(row), record, levels);
    return QV_OK;
}

// Gives the table from effectRecords(): one line per parameter column, one level index per
// classification variable. The answer is null for an effect without classification variables and
// for a record that is not this model's.
const int32_t *resultLevels(QVResultHandle *h, const QVEffect *effect, int64_t) {
    Model *m = modelOf(h);
    if (!m) return nullptr;
    const EffectRec *r = m->effectRec(effect);
    return r && !r->levelTable.empty() ? r->levelTable.data() : nullptr;
}

// One constant table serves every model, because the callbacks take the model from the handle and
// keep no state of their own.
const QVResultHandleTable kHandleTable = {
    {nullptr, nullptr, nullptr, nullptr}, resultObject, nullptr, rowRecordFill, resultLevels};

// Finds the statistics by variable number, while varStatsGet() below finds them by the address of
// the variable record. Both give null when nothing matches, and both records belong to the model.
const QVVarStatsRecord *varStatistics(QVVarInfo *info, const QVVarStatsRequest *request, int64_t) {
    if (!info || !request) return nullptr;
    Model *m = static_cast<InfoImpl *>(info)->model;
    for (const VarRec &v : m->vars)
        if (v.var.varNumber == request->varNumber) return &v.stats;
    return nullptr;
}

QVVarStatsRecord *varStatsGet(QVVarInfo *info, const QVVariable *variable, int64_t) {
    if (!info || !variable) return nullptr;
    Model *m = static_cast<InfoImpl *>(info)->model;
    for (VarRec &v : m->vars)
        if (&v.var == variable) return &v.stats;
    return nullptr;
}

// Lookup by number is the only request served; any other code gives null. The handle found tells
// where the variable lies in a row. The cast back from the role record relies on it being the
// first member of RoleImpl.
const QVVarHandle *roleLookup(const QVRoleRecord *role, const QVRoleRequest *request) {
    if (!role || !request || request->code != QVROLE_LOOKUP_BY_NUMBER) return nullptr;
    const Model *m = reinterpret_cast<const RoleImpl *>(role)->model;
    for (const VarRec &v : m->vars)
        if (v.var.varNumber == request->varNumber) return &v.handle;
    return nullptr;
}

// ---- building ----

struct Builder {
    // The host, the table and the specification are borrowed for the length of the build. The
    // model is owned here until qvRefModelBuild() takes it out, so an early failure destroys
    // whatever was made so far.
    QVHost *host;
    const QVRefTable &data;
    const QVRefModelSpec &spec;
    std::string error;
    std::unique_ptr<Model> m;

    // Returns false so that a bool step can end with `return fail(...)`; var() calls it for the
    // message and then returns null.
    bool fail(const std::string &why) {
        error = why;
        return false;
    }

    // The variable of a column, made on first use.
    VarRec *var(const std::string &name, bool numeric, const char *what) {
        // A column gets a single record however many times it is named, so its role and flags show
        // later steps how it is already used. The text check is repeated here, as the first use
        // may have allowed text and this one may not.
        auto it = m->byName.find(name);
        if (it != m->byName.end()) {
            if (numeric && it->second->col->isText) {
                fail(std::string(what) + " \"" + name + "\" is a text column");
                return nullptr;
            }
            return it->second;
        }
        const QVRefColumn *col = data.find(name);
        if (!col) {
            fail(std::string(what) + " \"" + name + "\" is not a column");
            return nullptr;
        }
        if (numeric && col->isText) {
            fail(std::string(what) + " \"" + name + "\" is a text column");
            return nullptr;
        }
        VarRec &v = m->vars.emplace_back();
        v.col = col;
        v.name8 = name;
        v.name16 = toUtf16(name);
        v.var.kind = col->isText ? QVVAR_KIND_TEXT : QVVAR_KIND_NUMERIC;
        // The number is the column's place in the table counted from 1, not the order of use: the
        // third column is 3 even when it is the first one named.
        v.var.varNumber = uint32_t(col - data.columns.data()) + 1;
        // Points into this record's own string, which is why name16 is set first and not touched
        // again.
        v.var.name = v.name16.c_str();
        v.var.nameLen = int32_t(v.name16.size());
        v.var.designIndex = -1;
        v.handle.variable = &v.var;
        v.handle.varNumber = v.var.varNumber;
        v.handle.rowOffset = -1;
        m->byName[name] = &v;
        return &v;
    }

    // Can come up only when the levels were given from outside: levels collected from the column
    // itself contain every value it has.
    bool levelMissing(const std::string &var, const std::string &level) {
        return fail("classification variable \"" + var + "\" has the level \"" + level +
                    "\", which the given levels lack");
    }

    bool makeLevels(VarRec &v) {
        // Four stages build on each other: the sorted list of levels, each row's index into it,
        // the texts and labels in slots of equal width, and last the records that point at those
        // slots. A column may have no levels at all, which gives a level count of 0 and rows that
        // are all missing.
        v.isClass = true;
        v.var.flags |= QVVAR_CLASS;
        const size_t n = data.rows();
        const QVRefPartCoding *part = spec.part;
        if (v.col->isText) {
            // Given levels are taken as they stand, also those that no row here has, so the level
            // numbers do not depend on this table's rows. They have to be in ascending order,
            // because the rows are matched by binary search below. Without `part` the iterator is
            // a mere placeholder that is not compared.
            auto given = part ? part->levelTexts.find(v.name8) : decltype(part->levelTexts.end()){};
            if (part && given != part->levelTexts.end()) {
                v.levelKeys = given->second;
            } else {
                // The set sorts the texts and drops duplicates. An empty text means missing and
                // does not become a level.
                std::set<std::string> s;
                for (const std::string &t : v.col->texts)
                    if (!t.empty()) s.insert(t);
                v.levelKeys.assign(s.begin(), s.end());
            }
            for (const std::string &t : v.levelKeys) v.formatted.push_back(t);
        } else {
            auto given =
                part ? part->levelNumbers.find(v.name8) : decltype(part->levelNumbers.end()){};
            if (part && given != part->levelNumbers.end()) {
                v.levelNums = given->second;
            } else {
                // Missing values and NaN are left out before sorting, since a NaN has no place in
                // the order and would upset both the sort and the search.
                std::vector<double> s;
                for (double x : v.col->numbers)
                    if (!qvIsMissing(x) && !std::isnan(x)) s.push_back(x);
                std::sort(s.begin(), s.end());
                s.erase(std::unique(s.begin(), s.end()), s.end());
                v.levelNums = s;
            }
            for (double x : v.levelNums) v.formatted.push_back(formatNumberText(x, 12, 0));
        }
        // Rows keep -1 unless a level is found, so the empty texts and missing numbers skipped
        // below count as missing.
        v.rowLevel.assign(n, -1);
        for (size_t i = 0; i < n; ++i) {
            if (v.col->isText) {
                const std::string &t = v.col->texts[i];
                // The search gives the first level not less than the value, so equality still has
                // to be tested. With levels "a" and "c", "c" gives index 1, while "b" also lands
                // on "c" and is refused.
                auto it = std::lower_bound(v.levelKeys.begin(), v.levelKeys.end(), t);
                if (t.empty()) continue;
                if (it == v.levelKeys.end() || *it != t) return levelMissing(v.name8, t);
                v.rowLevel[i] = int32_t(it - v.levelKeys.begin());
            } else {
                const double x = v.col->numbers[i];
                if (qvIsMissing(x) || std::isnan(x)) continue;
                auto it = std::lower_bound(v.levelNums.begin(), v.levelNums.end(), x);
                if (it == v.levelNums.end() || !(*it == x))
                    return levelMissing(v.name8, formatNumberText(x, 12, 0));
                v.rowLevel[i] = int32_t(it - v.levelNums.begin());
            }
        }
        // Labels are looked up by the formatted text of the level, also for numeric variables; a
        // level without an entry is labelled by that text.
        auto lab = spec.levelLabels.find(v.name8);
        size_t textWidth = 0, labelWidth = 0;
        for (const std::string &t : v.formatted) {
            std::string label = t;
            if (lab != spec.levelLabels.end()) {
                auto l = lab->second.find(t);
                if (l != lab->second.end()) label = l->second;
            }
            v.labels.push_back(label);
            textWidth = std::max(textWidth, t.size());
            labelWidth = std::max(labelWidth, label.size());
        }
        // The label slots are made at least as wide as the texts because textBlock holds the level
        // texts in slots of the label width.
        labelWidth = std::max(labelWidth, textWidth);
        // The engine's tables show no more of a level than kLevelTextWidth bytes: the slots of
        // the texts (one per level, all of the longest one's width) are cut there, so that one
        // long level does not cost every other its length.
        textWidth = std::min(textWidth, kLevelTextWidth);
        labelWidth = std::min(labelWidth, kLevelTextWidth);
        const size_t nl = v.formatted.size();
        v.textBlock.clear();
        v.valueTexts.clear();
        v.labelTexts.clear();
        v.textBlock.reserve(nl * labelWidth);
        v.valueTexts.reserve(nl * textWidth);
        v.labelTexts.reserve(nl * labelWidth);
        // Shortening happens only where the cap applied, as the widths are otherwise those of the
        // longest text. Each of the three blocks gets cuts of its own, since the widths and the
        // texts differ.
        const std::vector<std::string> shownBlock = uniqueCuts(v.formatted, labelWidth),
                                       shownTexts = uniqueCuts(v.formatted, textWidth),
                                       shownLabels = uniqueCuts(v.labels, labelWidth);
        for (size_t l = 0; l < nl; ++l) {
            appendPadded(&v.textBlock, shownBlock[l], labelWidth);
            appendPadded(&v.valueTexts, shownTexts[l], textWidth);
            appendPadded(&v.labelTexts, shownLabels[l], labelWidth);
        }
        // The pointers are taken only now that the blocks are complete, as an append could have
        // moved them. Slots are found by multiplication: with a text width of 5, the text of level
        // 2 begins at byte 10.
        v.values.resize(nl);
        for (size_t l = 0; l < nl; ++l) {
            // A text level has no number of its own, so its index stands in.
            v.values[l].value = v.col->isText ? double(l) : v.levelNums[l];
            v.values[l].text = v.valueTexts.data() + l * textWidth;
            v.values[l].label = v.labelTexts.data() + l * labelWidth;
        }
        v.levels.levelCount = int32_t(nl);
        v.levels.textWidth = int32_t(textWidth);
        v.levels.texts = v.textBlock.data();
        v.levels.values = v.values.data();
        v.var.formattedWidth = textWidth;
        v.var.labelWidth = labelWidth;
        v.var.levels = &v.levels;
        return true;
    }

    bool build();

private:
    void addAnalysis(VarRec *v);
    bool variables();
    bool effects(std::vector<int32_t> &known);
    bool layout(size_t nKnown);
    void designVariables();
    void effectRecords();
    void fillPlan();
    bool rows(int32_t &eventLevel);
    void fillRows(size_t from, size_t to, uint8_t *first, int32_t eventLevel) const;
    bool statistics(int32_t eventLevel, QVADDModelSummary &sum, double &nObs);
    void records(double nObs);
    bool readers(const QVADDModelSummary &sum);
};

// A numeric variable of the effects or the spline covariates is an analysis variable, in
// the order first named.
void Builder::addAnalysis(VarRec *v) {
    // A variable named by several effects, or by an effect and as a spline covariate, is listed
    // once and so gets one slot in the row.
    if (v->analysis) return;
    v->analysis = true;
    if (v->role == QVSTATS_ROLE_OTHER) v->role = QVSTATS_ROLE_ANALYSIS;
    m->analysisVars.push_back(v);
}

// The response, the role variables and the classification variables.
bool Builder::variables() {
    // The response comes first so that its role is already set when the others are checked: naming
    // it again as a role or classification variable is then refused. It may be a text column only
    // when it is a classification response.
    m->response = var(spec.response, !spec.responseClass, "response");
    if (!m->response) return false;
    m->response->role = QVSTATS_ROLE_RESPONSE;
    const std::string *roleNames[QVROLE_OPTIONAL] = {&spec.freq, &spec.weight, &spec.trials,
                                                     &spec.offset};
    const uint32_t roleCodes[QVROLE_OPTIONAL] = {QVSTATS_ROLE_FREQ, QVSTATS_ROLE_WEIGHT,
                                                 QVSTATS_ROLE_TRIALS, QVSTATS_ROLE_OFFSET};
    for (int r = 0; r < QVROLE_OPTIONAL; ++r) {
        if (roleNames[r]->empty()) continue;
        VarRec *v = var(*roleNames[r], true, "role variable");
        if (!v) return false;
        if (v->role != QVSTATS_ROLE_OTHER) return fail("\"" + v->name8 + "\" has two roles");
        v->role = roleCodes[r];
        m->roleVar[r] = v;
    }
    for (const std::string &c : spec.classVars) {
        VarRec *v = var(c, false, "classification variable");
        if (!v) return false;
        // isClass catches a name listed twice, and the role catches the response and the role
        // variables. The role is set after makeLevels() has succeeded.
        if (v->isClass || v->role != QVSTATS_ROLE_OTHER)
            return fail("classification variable \"" + c + "\" named twice or with a role");
        if (!makeLevels(*v)) return false;
        v->role = QVSTATS_ROLE_CLASS;
        m->classVars.push_back(v);
    }
    // A classification response gets levels like the others but does not join classVars. It
    // therefore has no slot for a level index and no design index; fillRows() codes it as 0 or 1
    // instead.
    if (spec.responseClass && !makeLevels(*m->response)) return false;
    return true;
}

// Effects: the numeric variables among them are the first analysis variables; then the
// spline covariates (the given row positions into `known`, sorted) and the carried columns.
bool Builder::effects(std::vector<int32_t> &known) {
    std::vector<std::string> effectNames;
    // The intercept travels as an empty name and becomes an effect without variables, placed
    // first.
    if (spec.intercept) effectNames.push_back("");
    for (const std::string &e : spec.effects) effectNames.push_back(e);
    for (const std::string &ename : effectNames) {
        EffectRec &r = m->effects.emplace_back();
        r.name8 = ename.empty() ? "Intercept" : ename;
        if (!ename.empty()) {
            size_t start = 0;
            // Splits the name at each '*'. For "a*b" the first round takes "a" and moves start to
            // 2; the second finds no star, takes the rest, "b", and ends. Classification and
            // numeric variables go to separate lists, each in the order named.
            for (;;) {
                const size_t star = ename.find('*', start);
                const std::string part = ename.substr(start, star - start);
                auto it = m->byName.find(part);
                // A classification response is deliberately not accepted here. It falls to the
                // numeric branch, which refuses it as the response or as a text column.
                const bool isClass =
                    it != m->byName.end() && it->second->isClass && it->second != m->response;
                if (isClass) {
                    if (std::find(r.classVars.begin(), r.classVars.end(), it->second) !=
                        r.classVars.end())
                        return fail("the effect \"" + ename + "\" names \"" + part + "\" twice");
                    r.classVars.push_back(it->second);
                } else {
                    VarRec *v = var(part, true, "effect variable");
                    if (!v) return false;
                    if (v == m->response ||
                        (v->role != QVSTATS_ROLE_OTHER && v->role != QVSTATS_ROLE_ANALYSIS))
                        return fail("effect variable \"" + part + "\" has another role");
                    if (std::find(r.numVars.begin(), r.numVars.end(), v) != r.numVars.end())
                        return fail("the effect \"" + ename + "\" names \"" + part + "\" twice");
                    r.numVars.push_back(v);
                    addAnalysis(v);
                }
                if (star == std::string::npos) break;
                start = star + 1;
            }
        }
    }
    for (const QVRefSplineCov &s : spec.splineCovs) {
        VarRec *v = var(s.name, true, "spline covariate");
        if (!v) return false;
        if (v->isClass || (v->role != QVSTATS_ROLE_OTHER && v->role != QVSTATS_ROLE_ANALYSIS))
            return fail("spline covariate \"" + s.name + "\" has another role");
        if (std::find(m->splineVars.begin(), m->splineVars.end(), v) != m->splineVars.end())
            return fail("spline covariate \"" + s.name + "\" named twice");
        // Any negative position is brought to -1, meaning that the covariate has no given place
        // and is read only from its analysis slot.
        v->rowPos = s.rowPos < 0 ? -1 : s.rowPos;
        m->splineVars.push_back(v);
        addAnalysis(v);
    }
    for (const VarRec *v : m->splineVars)
        if (v->rowPos >= 0) known.push_back(v->rowPos);
    // The positions index a gapless block in the row, hence the demand for 0, 1, 2 and so on.
    // After sorting, a gap such as 0, 2 and a repeat such as 0, 0 both fail at index 1.
    std::sort(known.begin(), known.end());
    for (size_t i = 0; i < known.size(); ++i)
        if (known[i] != int32_t(i))
            return fail("given spline covariate positions must be 0 .. " +
                        std::to_string(known.size()) + " - 1, each once");
    // Carried columns may have any other role as well, or none, and may repeat; each entry gets a
    // slot of its own, in the order given.
    for (const std::string &c : spec.carry) {
        VarRec *v = var(c, true, "carried column");
        if (!v) return false;
        m->carryVars.push_back(v);
    }
    return true;
}

// The row layout: response, role variables, analysis variables, the parametric columns,
// the nKnown spline covariates at given positions (or none, read in place), the carried
// columns, the class slots.
bool Builder::layout(size_t nKnown) {
    // Each slot is 8 bytes. With a weight, two analysis variables, an intercept and one
    // three-level classification effect, the response is at 0, the weight at 8, the analysis
    // variables at 16 and 24 and the four parameter columns from 32; without covariates or carried
    // columns the class slot is at 64 and a row has 72 bytes.
    int32_t off = 8;
    m->response->offset = 0;
    for (VarRec *v : m->roleVar)
        if (v) {
            v->offset = off;
            off += 8;
        }
    for (VarRec *v : m->analysisVars) {
        v->offset = off;
        off += 8;
    }
    // Counted in 64 bits, saturating: a cross of many classification variables multiplies
    // their level counts past any integer, and is refused before anything is allocated.
    int64_t nParm = 0;
    for (EffectRec &r : m->effects) {
        // An effect without classification variables keeps one column. Otherwise there is a column
        // for each combination of levels, so 2 and 3 levels give 6.
        int64_t cols = 1;
        std::string levels;
        for (const VarRec *v : r.classVars) {
            if (__builtin_mul_overflow(cols, int64_t(v->levels.levelCount), &cols))
                cols = INT64_MAX;
            levels += (levels.empty() ? "" : " x ") + std::to_string(v->levels.levelCount);
        }
        if (cols > kQVRefMaxParmColumns)
            return fail(
                "the effect \"" + r.name8 + "\" has " +
                (cols == INT64_MAX ? "more than 9223372036854775806" : std::to_string(cols)) +
                " parameter columns (levels " + levels + "), more than the " +
                std::to_string(kQVRefMaxParmColumns) + " a model may have");
        // Narrowed only after the limit test above; the running total in firstColumn was tested in
        // the round before.
        r.eff.paramCount = int32_t(cols);
        r.eff.firstColumn = int32_t(nParm);
        nParm += cols;
        if (nParm > kQVRefMaxParmColumns)
            return fail("the effects up to \"" + r.name8 + "\" have " + std::to_string(nParm) +
                        " parameter columns, more than the " +
                        std::to_string(kQVRefMaxParmColumns) + " a model may have");
    }
    m->nParm = int32_t(nParm);
    m->parmOffset = off;
    off += 8 * int32_t(nParm);
    // The covariates with given positions are read where the analysis variables hold them when
    // they lie there one after another in position order: each row then holds them once.
    int32_t first = -1;
    // The covariate at position 0 fixes where the block would begin. With x at offset 16 and z at
    // 24, positions x = 0 and z = 1 fit and the block is read at 16. With the positions swapped it
    // would begin at 24 and x would have to lie at 32, so the values are copied to a block of
    // their own.
    for (const VarRec *v : m->splineVars)
        if (v->rowPos == 0) first = v->offset;
    bool inPlace = spec.covariatesInPlace && nKnown > 0 && first >= 0;
    for (const VarRec *v : m->splineVars)
        if (v->rowPos >= 0 && v->offset != first + 8 * v->rowPos) inPlace = false;
    if (inPlace) {
        // No space is added here: the covariates share the analysis variables' slots.
        m->covOffset = first;
    } else {
        m->covOffset = off;
        off += 8 * int32_t(nKnown);
    }
    m->carryOffset = off;
    off += 8 * int32_t(m->carryVars.size());
    m->classOffset = off;
    // The slots hold level indices as doubles, so a missing level can be stored as the missing
    // value.
    for (VarRec *v : m->classVars) {
        v->classSlot = off;
        off += 8;
    }
    m->bytes = uint64_t(off);
    // The handles are made before any offset is known and get theirs here: the value slot where
    // there is one, else the class slot, else -1.
    for (VarRec &v : m->vars) v.handle.rowOffset = v.offset >= 0 ? v.offset : v.classSlot;
    return true;
}

// Design variables: classification first, then the numeric effect variables.
void Builder::designVariables() {
    // A design index is the place in designVars. This has to run before effectRecords(), which
    // copies the indices into the effects.
    for (VarRec *v : m->classVars) {
        v->var.designIndex = int32_t(m->designVars.size());
        m->designVars.push_back(&v->var);
    }
    // A variable that already has an index is passed over, so one used in several effects appears
    // once, at its first use.
    for (EffectRec &r : m->effects)
        for (VarRec *v : r.numVars)
            if (v->var.designIndex < 0) {
                v->var.designIndex = int32_t(m->designVars.size());
                m->designVars.push_back(&v->var);
            }
}

// The effect records, linked in order.
void Builder::effectRecords() {
    // Needs the column counts from layout() and the indices from designVariables(). Numbers start
    // at 1 and follow the order of the specification, the intercept first where there is one.
    int32_t number = 0;
    EffectRec *prev = nullptr;
    for (EffectRec &r : m->effects) {
        r.name16 = toUtf16(r.name8);
        QVEffect &e = r.eff;
        e.nameLen = int32_t(r.name16.size());
        e.name = r.name16.c_str();
        e.number = ++number;
        const bool hasClass = !r.classVars.empty(), hasNum = !r.numVars.empty();
        e.perRow = hasClass ? 1u : 0u;
        e.order = int32_t(r.classVars.size() + r.numVars.size());
        e.type = !hasClass && !hasNum ? QVEFFECT_INTERCEPT
                 : !hasClass          ? QVEFFECT_CONTINUOUS
                 : !hasNum            ? QVEFFECT_CLASS
                                      : QVEFFECT_MIXED;
        e.nVars = int32_t(r.classVars.size());
        e.nLevelRows = hasClass ? e.paramCount : 0;
        // The last classification variable varies fastest. Levels of 2, 3 and 4 give strides 12, 4
        // and 1, computed from the back; with one variable, or none, the loop does not run.
        r.strides.assign(r.classVars.size(), 1);
        for (size_t k = r.classVars.size(); k-- > 1;)
            r.strides[k - 1] = r.strides[k] * r.classVars[k]->levels.levelCount;
        for (VarRec *v : r.classVars) {
            r.varIndex.push_back(v->var.designIndex);
            r.vars.push_back(&v->var);
        }
        // Set after the vectors are complete, since growing them could move their contents. Only
        // the classification variables are listed in varIndex and vars, while e.order counts the
        // numeric ones too.
        e.varIndex = r.varIndex.empty() ? nullptr : r.varIndex.data();
        e.vars = r.vars.empty() ? nullptr : r.vars.data();
        if (hasClass) {
            // The reverse of the sum in Model::fill. For 2 and 3 levels, column 5 gives (5 / 3) %
            // 2 = 1 and (5 / 1) % 3 = 2.
            r.levelTable.resize(size_t(e.paramCount) * r.classVars.size());
            for (int32_t row = 0; row < e.paramCount; ++row)
                for (size_t k = 0; k < r.classVars.size(); ++k)
                    r.levelTable[size_t(row) * r.classVars.size() + k] =
                        (row / r.strides[k]) % r.classVars[k]->levels.levelCount;
        }
        // Each effect is linked from the one before, so a walk from the first effect reaches them
        // all.
        if (prev) prev->eff.next = &e;
        prev = &r;
    }
}

// The fill's plan: the row offsets the fill reads for each role and effect.
void Builder::fillPlan() {
    // Copies offsets and strides into flat arrays, so it has to follow both layout() and
    // effectRecords(). It must also come before rows(), whose filling already goes through
    // Model::fill.
    FillPlan &plan = m->plan;
    for (int r = 0; r < QVROLE_OPTIONAL; ++r)
        if (m->roleVar[r]) plan.roleOff[r] = m->roleVar[r]->offset;
    // Taken from the analysis slots, which every spline covariate has, so those without a given
    // position are checked for missing values as well.
    for (const VarRec *v : m->splineVars) plan.splineOffs.push_back(v->offset);
    for (const EffectRec &r : m->effects) {
        FillPlan::Effect pe;
        pe.numBegin = int32_t(plan.numOffs.size());
        for (const VarRec *v : r.numVars) plan.numOffs.push_back(v->offset);
        pe.numEnd = int32_t(plan.numOffs.size());
        pe.classBegin = int32_t(plan.classOffs.size());
        for (size_t k = 0; k < r.classVars.size(); ++k) {
            plan.classOffs.push_back(r.classVars[k]->classSlot);
            plan.strides.push_back(r.strides[k]);
        }
        pe.classEnd = int32_t(plan.classOffs.size());
        plan.effs.push_back(pe);
    }
}

// Runs jobs 0 .. count - 1 on up to `threads` threads of their own while the calling thread
// waits (its time is the fit's serial part), each job on one thread; with one thread, or
// where no thread can be started, in order on the calling thread.
template <typename Job> void runJobs(size_t count, int32_t threads, const Job &job) {
    // No more threads than jobs are started, and a `threads` below 2 means none at all.
    const size_t t = std::min<size_t>(count, threads > 1 ? size_t(threads) : 1);
    std::atomic<size_t> next{0};
    const auto loop = [&] {
        // The shared counter hands each index out once, so a thread that finishes early simply
        // takes the next job. The order in which jobs finish is therefore open, and jobs must not
        // write to the same data.
        for (size_t j = next++; j < count; j = next++) job(j);
    };
    std::vector<std::thread> pool;
    try {
        for (size_t k = 0; t > 1 && k < t; ++k) pool.emplace_back(loop);
    } catch (const std::exception &) { // no further thread: the ones there do all
    }
    // Reached with an empty pool when one thread was asked for or when not even the first could be
    // started. If only some were started, those drain the counter between them.
    if (pool.empty()) loop();
    // Joining also makes all that the jobs wrote visible to the caller, which reads it without
    // locks afterwards.
    for (std::thread &th : pool) th.join();
}

// Rows below this many are filled and summed on the calling thread alone.
constexpr size_t kThreadedRows = size_t(1) << 15;

// With 4 readers, 32767 rows stay on one thread and 32768 use 4.
int32_t threadsFor(size_t rows, int32_t readers) { return rows >= kThreadedRows ? readers : 1; }

// Rows [from, to) in place (row i at first + i * bytes), with their flags.
void Builder::fillRows(size_t from, size_t to, uint8_t *first, int32_t eventLevel) const {
    // Scratch space of this call, so that slices running at once do not share it. The method also
    // writes m->flags, but only at the indices from `from` up to `to`.
    std::vector<QVADDEffectLevel> levels(m->effects.size());
    const double miss = qvMissing();
    const size_t bytes = size_t(m->bytes);
    const VarRec &y = *m->response;
    for (size_t i = from; i < to; ++i) {
        uint8_t *row = first + i * bytes;
        std::memset(row, 0, bytes);
        if (spec.responseClass) {
            // A classification response becomes 1 for the event level, 0 for any other level and
            // missing where the row has no level.
            put(row, 0, y.rowLevel[i] < 0 ? miss : (y.rowLevel[i] == eventLevel ? 1 : 0));
        } else if (spec.eventIsZero) {
            // 0 is the event: 0 and 1 swap, any other value (a row left out) stays.
            const double v = y.number(i);
            put(row, 0, v == 0.0 ? 1.0 : (v == 1.0 ? 0.0 : v));
        } else {
            put(row, 0, y.number(i));
        }
        for (const VarRec *v : m->roleVar)
            if (v) put(row, v->offset, v->number(i));
        for (const VarRec *v : m->analysisVars) put(row, v->offset, v->number(i));
        // Where the covariates are read in place this writes the same value to the same slot once
        // more; otherwise it fills their separate block.
        for (const VarRec *v : m->splineVars)
            if (v->rowPos >= 0) put(row, m->covOffset + 8 * v->rowPos, v->number(i));
        for (size_t k = 0; k < m->carryVars.size(); ++k)
            put(row, m->carryOffset + 8 * int32_t(k), m->carryVars[k]->number(i));
        // Level indices go in as doubles. They and the slots above must be written before the call
        // of fill() below, which reads them back from the row.
        for (const VarRec *v : m->classVars)
            put(row, v->classSlot, v->rowLevel[i] < 0 ? miss : double(v->rowLevel[i]));
        QVADDRowRecord rec{};
        m->fill(row, &rec, levels.data());
        m->flags[i] = rec.flags;
        size_t e = 0;
        // Spreads each effect over its columns: with three columns, level 2 and value 1.5 the row
        // gets 0, 0, 1.5. A continuous effect has one column and level 0, so its value lands
        // there. A level of -1 makes every column of the effect missing.
        for (const EffectRec &r : m->effects) {
            const QVADDEffectLevel &l = levels[e++];
            for (int32_t c = 0; c < r.eff.paramCount; ++c)
                put(row, m->parmOffset + 8 * (r.eff.firstColumn + c),
                    l.level < 0 ? miss : (c == l.level ? l.value : 0.0));
        }
    }
}

// The rows, filled into one store block in place, slices of them on as many threads as the
// model has readers; eventLevel receives the event level of a classification response (else
// -1).
bool Builder::rows(int32_t &eventLevel) {
    const size_t n = m->nRows;
    eventLevel = -1;
    if (spec.responseClass) {
        const VarRec &y = *m->response;
        // Without a named event level the last level in sorted order is the event. A name is
        // compared with the formatted level text, not with its label.
        eventLevel = y.levels.levelCount - 1;
        if (!spec.eventLevel.empty()) {
            auto it = std::find(y.formatted.begin(), y.formatted.end(), spec.eventLevel);
            if (it == y.formatted.end())
                return fail("event level \"" + spec.eventLevel + "\" is not a level");
            eventLevel = int32_t(it - y.formatted.begin());
        }
    }
    // One store block for all rows, so that a moving reader hands out the rows in place.
    m->store = qvRefStoreCreate(host, m->bytes, n ? n : 1);
    if (!m->store) return fail("no memory for the rows");
    // Each slice writes its rows' flags (no fill here: the slices' threads touch them first).
    m->flags.clear();
    m->flags.resize(n);
    if (n == 0) return true;
    // The whole span is taken at once and is contiguous. The slices can then write their rows at
    // computed addresses without touching the store itself.
    uint8_t *first = qvRefStoreAppendSpan(m->store, n);
    if (!first) return fail("no memory for the rows");
    const int32_t threads = threadsFor(n, spec.readers);
    const size_t slices = size_t(threads);
    // The bounds j * n / slices meet exactly: 10 rows in 4 slices begin at 0, 2, 5 and 7, and the
    // last ends at 10. No row belongs to two slices, so the threads need no locks.
    runJobs(slices, threads,
            [&](size_t j) { fillRows(j * n / slices, (j + 1) * n / slices, first, eventLevel); });
    return true;
}

// Statistics and sums over the usable rows (continued from and handed on to the other
// parts' rows), and the statistics records linked in order.
bool Builder::statistics(int32_t eventLevel, QVADDModelSummary &sum, double &nObs) {
    const double miss = qvMissing();
    const size_t n = m->nRows;
    for (VarRec &v : m->vars) {
        // A missing minimum and maximum mean that no value has been seen yet; the first one
        // replaces them. They stay missing for a variable without usable values.
        v.range.min = v.range.max = miss;
        v.counts.assign(v.isClass ? size_t(v.levels.levelCount) : 0, 0);
    }
    // One vector per variable, indexed by its place in m->vars. It is empty for variables that are
    // not classification variables, whose sums are kept in their range record.
    std::vector<std::vector<double>> levelSums(m->vars.size());
    {
        size_t vi = 0;
        for (VarRec &v : m->vars)
            if (v.isClass)
                levelSums[vi++].assign(size_t(v.levels.levelCount), 0.0);
            else
                ++vi;
    }
    // The running sums as one vector (QVRefPartCoding), to continue from other parts' rows.
    auto packSums = [&] {
        // The order is the four totals, then for each variable either its level sums or five range
        // numbers. One classification variable of 3 levels and two numeric ones make 4 + 3 + 10 =
        // 17 entries. The parts must have the same variables and levels for the entries to line
        // up.
        std::vector<double> p = {nObs, sum.respEvents, sum.respTrials, sum.respWeight};
        size_t vi = 0;
        for (VarRec &v : m->vars) {
            const std::vector<double> &ls = levelSums[vi++];
            if (v.isClass)
                p.insert(p.end(), ls.begin(), ls.end());
            else
                p.insert(p.end(),
                         {v.range.min, v.range.max, v.range.sum, v.range.sumSq, v.range.count});
        }
        return p;
    };
    auto unpackSums = [&](const std::vector<double> &p) {
        // A vector of another length is refused before anything is changed. The reading order
        // below must stay in step with packSums().
        if (p.size() != packSums().size()) return false;
        size_t at = 0;
        nObs = p[at++];
        sum.respEvents = p[at++];
        sum.respTrials = p[at++];
        sum.respWeight = p[at++];
        size_t vi = 0;
        for (VarRec &v : m->vars) {
            std::vector<double> &ls = levelSums[vi++];
            if (v.isClass) {
                for (double &x : ls) x = p[at++];
                continue;
            }
            v.range.min = p[at++];
            v.range.max = p[at++];
            v.range.sum = p[at++];
            v.range.sumSq = p[at++];
            v.range.count = p[at++];
        }
        return true;
    };
    // The starting sums come in before any row is added. Continuing from them, rather than adding
    // partial sums at the end, keeps the order of the additions, on which the last bits of a
    // floating-point sum depend.
    if (spec.part && spec.part->before) {
        std::vector<double> p = packSums();
        if (!spec.part->before(&p) || !unpackSums(p))
            return fail("the statistics of the parts before could not be had");
    }
    // Each sum runs over the rows in order; the response's sums and each variable's are apart
    // from one another, so that they run on threads at once with the bits of one walk.
    const uint8_t *rowsAt = n ? qvRefStoreRow(m->store, 0) : nullptr;
    const size_t bytes = size_t(m->bytes);
    std::vector<VarRec *> byVar;
    for (VarRec &v : m->vars) byVar.push_back(&v);
    // A row's frequency and weight as fill() gives them.
    const int32_t freqOff = m->plan.roleOff[QVROLE_FREQ],
                  weightOff = m->plan.roleOff[QVROLE_WEIGHT];
    const auto freqWeight = [&](size_t i, double *f, double *w) {
        const uint8_t *row = rowsAt + i * bytes;
        *f = freqOff < 0 ? 1.0 : at(row, freqOff);
        *w = weightOff < 0 ? 1.0 : at(row, weightOff);
    };
    // One job per variable plus a last one for the response totals. Each job walks all rows but
    // writes only its own sums, so the result does not depend on the number of threads.
    runJobs(byVar.size() + 1, threadsFor(n, spec.readers), [&](size_t job) {
        if (job == byVar.size()) {
            for (size_t i = 0; i < n; ++i) {
                // A row with any flag is left out here and in the variables' jobs alike, so all
                // statistics cover the same rows.
                if (m->flags[i] != 0) continue;
                QVADDRowRecord rec{};
                m->fill(rowsAt + i * bytes, &rec, nullptr);
                const double f = rec.freq, w = rec.weight;
                // The observation count takes the frequency alone, the others frequency times
                // weight. A row with frequency 2, weight 0.5, response 1 and 4 trials adds 2 to
                // nObs, 1 to the events, 4 to the trials and 1 to the weight.
                nObs += f;
                sum.respEvents += f * w * rec.response;
                sum.respTrials += f * w * rec.trials;
                sum.respWeight += f * w;
            }
            return;
        }
        VarRec &v = *byVar[job];
        std::vector<double> &ls = levelSums[job];
        for (size_t i = 0; i < n; ++i) {
            if (m->flags[i] != 0) continue;
            double f, w;
            freqWeight(i, &f, &w);
            if (v.isClass) {
                ls.resize(size_t(v.levels.levelCount), 0.0);
                // Level counts use the frequency without the weight. A row can be usable and still
                // lack a level here, when the variable is in no effect.
                if (v.rowLevel[i] >= 0) ls[size_t(v.rowLevel[i])] += f;
                continue;
            }
            // Read from the table column, not from the row, so with eventIsZero the range of the
            // response is that of the values before the swap.
            const double x = v.number(i);
            // A value that is missing without making the row unusable, as in a carried column, is
            // left out for this variable only.
            if (qvIsMissing(x)) continue;
            if (qvIsMissing(v.range.min) || x < v.range.min) v.range.min = x;
            if (qvIsMissing(v.range.max) || x > v.range.max) v.range.max = x;
            // Sums are weighted but the count is not: frequency 2, weight 0.5 and value 3 add 3 to
            // the sum, 9 to the sum of squares and 2 to the count.
            v.range.sum += f * w * x;
            v.range.sumSq += f * w * x * x;
            v.range.count += f;
        }
    });
    // The callback receives the sums including this table's rows and may replace them; what it
    // leaves in the vector is what the records report.
    if (spec.part && spec.part->after) {
        std::vector<double> p = packSums();
        if (!spec.part->after(&p) || !unpackSums(p))
            return fail("the statistics over the parts could not be had");
    }
    size_t vi = 0;
    QVVarStatsRecord *last = nullptr;
    auto link = [&](VarRec *v) {
        // A nonzero recordBytes marks a record as already linked. Absent roles come in as null and
        // are passed over.
        if (!v || v->stats.recordBytes) return;
        v->stats.recordBytes = sizeof(QVVarStatsRecord);
        if (last)
            last->next = &v->stats;
        else
            m->info.first = &v->stats;
        last = &v->stats;
    };
    for (VarRec &v : m->vars) {
        std::vector<double> &ls = levelSums[vi++];
        v.stats.kind = v.isClass ? QVSTATS_KIND_CLASS : QVSTATS_KIND_RANGE;
        v.stats.role = v.role;
        v.stats.varNumber = v.var.varNumber;
        v.stats.variable = &v.var;
        if (v.isClass) {
            ls.resize(size_t(v.levels.levelCount), 0.0);
            // The sums are doubles, as frequencies may be fractional, and are rounded only here,
            // after all parts have been added.
            for (size_t l = 0; l < ls.size(); ++l) v.counts[l] = std::llround(ls[l]);
            v.levelStats.levelCount = v.levels.levelCount;
            // Only the response has a chosen event level; for the other classification variables
            // the last level is entered.
            v.levelStats.eventLevel = &v == m->response ? eventLevel : v.levels.levelCount - 1;
            v.levelStats.counts = v.counts.data();
            v.stats.block = &v.levelStats;
        } else {
            v.stats.block = &v.range;
        }
    }
    // This is the order of the chain: response, roles, classification, analysis. The closing walk
    // over all variables adds those not reached before, which are columns that are only carried.
    link(m->response);
    for (VarRec *v : m->roleVar) link(v);
    for (VarRec *v : m->classVars) link(v);
    for (VarRec *v : m->analysisVars) link(v);
    for (VarRec &v : m->vars) link(&v);
    return true;
}

// The role, statistics and design records and the counts.
void Builder::records(double nObs) {
    const size_t n = m->nRows;
    for (VarRec *v : m->analysisVars) m->analysisHandles.push_back(&v->handle);
    QVRoleRecord &role = m->role.rec;
    // This pointer stays good when the model is handed to the caller, as moving the unique_ptr
    // does not move the Model.
    m->role.model = m.get();
    // The three entries are the numbers of classification, analysis and design variables, in that
    // order.
    role.counts[0] = int32_t(m->classVars.size());
    role.counts[1] = int32_t(m->analysisVars.size());
    role.counts[2] = int32_t(m->designVars.size());
    for (int r = 0; r < QVROLE_OPTIONAL; ++r) {
        role.present[r] = m->roleVar[r] ? 1u : 0u;
        role.roleVars[r] = m->roleVar[r] ? &m->roleVar[r]->var : nullptr;
        role.roleCount += int32_t(role.present[r]);
    }
    // Taken after the list is complete. It is null when there are no analysis variables, and so
    // are the design's variable and effect pointers when those lists are empty.
    role.analysis = m->analysisHandles.empty() ? nullptr : m->analysisHandles.data();
    role.response = &m->response->handle;
    role.qvRoleLookup = roleLookup;

    m->info.qvVarStatistics = varStatistics;
    m->info.qvVarStatsGet = varStatsGet;
    m->info.model = m.get();

    m->designRec.stats = &m->info;
    m->designRec.variables = m->designVars.empty() ? nullptr : m->designVars.data();
    m->designRec.variableCount = uint32_t(m->designVars.size());
    m->designRec.effectCount = int32_t(m->effects.size());
    m->designRec.role = &role;
    // The first effect only; the others follow through its `next` links.
    m->designRec.effects = m->effects.empty() ? nullptr : &m->effects.front().eff;

    m->handle.table = &kHandleTable;
    m->handle.model = m.get();
    for (int q = 0; q < 3; ++q) {
        m->objects[q].request = q + 1;
        m->objects[q].model = &m->designRec;
    }

    m->counts.inputRows = n;
    m->counts.nObs = nObs;
    m->counts.nParmCols = m->nParm;
    // This counts the carried columns alone, so three of them give 24. The width of a whole row is
    // m->bytes.
    m->counts.rowBytes = 8 * int32_t(m->carryVars.size());
}

// The readers of the rows and the model description.
bool Builder::readers(const QVADDModelSummary &sum) {
    const size_t n = m->nRows;
    if (!spec.assignment.empty()) {
        // With an assignment, entry i names the reader of row i. The entries 0, 1, 0, 1 give
        // reader 0 the rows 0 and 2 and reader 1 the rows 1 and 3, in table order.
        if (spec.assignment.size() != n) return fail("the assignment needs one reader per row");
        int32_t nReaders = 0;
        for (int32_t a : spec.assignment) {
            if (a < 0) return fail("a negative reader index in the assignment");
            // The number of readers is the highest index plus one, so an index that is never used
            // still makes a reader, with no rows.
            nReaders = std::max(nReaders, a + 1);
        }
        std::vector<std::vector<uint64_t>> rows(static_cast<size_t>(nReaders));
        for (size_t i = 0; i < n; ++i) rows[size_t(spec.assignment[i])].push_back(i);
        m->readers = qvRefReadersCreate(m->store, rows, spec.reader);
    } else {
        if (spec.readers < 1) return fail("at least one reader");
        m->readers = qvRefReadersSlice(m->store, spec.readers, spec.reader);
    }
    if (m->readers.empty()) return fail("the readers could not be made (block size 0?)");

    QVADDModelDesc &d = m->desc;
    // The description owns nothing. Its counts, readers and variable information are parts of the
    // same Model and are valid as long as that lives; `readers` in particular must not be resized
    // after this.
    d.counts = &m->counts;
    d.weightVar =
        m->roleVar[QVROLE_WEIGHT] ? m->roleVar[QVROLE_WEIGHT]->var.varNumber : QVADD_NO_VARIABLE;
    d.parmOffset = m->parmOffset;
    d.covOffset = m->covOffset;
    d.readerCount = int32_t(m->readers.size());
    d.readers = m->readers.data();
    d.carryOffset = m->carryOffset;
    d.carryLayout = m->carryVars.size();
    d.varInfo = &m->info;
    d.summary = sum;
    return true;
}

bool Builder::build() {
    // Every step works on what the ones before left in the model, and the first that fails ends
    // the build with its reason in `error`. The row counts are compared first, because all later
    // steps index the columns with the same row numbers.
    const size_t n = data.rows();
    for (const QVRefColumn &c : data.columns)
        if (c.rows() != n) return fail("column \"" + c.name + "\" has a different row count");
    if (spec.response.empty()) return fail("no response");
    m->nRows = n;

    std::vector<int32_t> known;
    // `known` links two of these steps: effects() collects the given covariate positions in it,
    // and layout() needs only how many there are.
    if (!variables() || !effects(known) || !layout(known.size())) return false;
    // The rows are held whole: refused before any is made when they would not fit in memory.
    const double rowBytes = double(m->bytes) * double(n);
    // Computed in doubles, so large row counts cannot overflow. sysconf gives -1 for a value it
    // cannot tell; a product that is not positive then skips the test instead of refusing the
    // data.
    const double memory = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
    if (memory > 0 && rowBytes > memory)
        return fail(std::to_string(n) + " rows of " + std::to_string(m->bytes) + " bytes each (" +
                    std::to_string(m->nParm) +
                    " parameter columns) need more than the machine's memory (" +
                    std::to_string(std::llround(memory / 1048576.0)) + " MiB)");
    designVariables();
    effectRecords();
    fillPlan();
    int32_t eventLevel = -1;
    if (!rows(eventLevel)) return false;
    QVADDModelSummary sum{};
    double nObs = 0;
    // `sum` and nObs start at zero and are filled here, then go on to the description and the
    // counts.
    if (!statistics(eventLevel, sum, nObs)) return false;
    records(nObs);
    return readers(sum);
}

} // namespace
} // namespace qvhost

// The entry point for building a model. Failure gives null with the reason in `error`, if one was
// passed, and success clears it. Running out of memory is turned into such a failure too; other
// exceptions pass through to the caller.
std::unique_ptr<QVRefModel> qvRefModelBuild(QVHost *host, const QVRefTable &data,
                                            const QVRefModelSpec &spec, std::string *error) {
    using namespace qvhost;
    if (!host) {
        if (error) *error = "no host";
        return nullptr;
    }
    try {
        Builder b{host, data, spec, std::string(), std::make_unique<Model>()};
        // Kept in the model as well, because rowRecordFill() needs the host long after the builder
        // is gone.
        b.m->host = host;
        if (!b.build()) {
            if (error) *error = b.error;
            return nullptr;
        }
        if (error) error->clear();
        // The explicit move is needed because b.m is a member and not a local variable; it also
        // converts to a pointer to the base class.
        return std::move(b.m);
    } catch (const std::bad_alloc &) {
        if (error) *error = "out of memory";
        return nullptr;
    }
}
