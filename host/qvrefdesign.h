// The design builder: turns a table of columns and a description of the model into the host
// records the engine reads (model description, design, effects, variables and levels, role
// record, variable statistics, result handle) and the input rows with their readers.
//
//   QVRefTable data;
//   data.addNumbers("y", {...});  data.addNumbers("x", {...});  data.addTexts("A", {...});
//   QVRefModelSpec spec;
//   spec.response = "y";
//   spec.classVars = {"A"};
//   spec.effects = {"x", "A", "x*A"};        // the intercept comes first unless intercept = false
//   spec.splineCovs = {{"z", 0}, {"t", -1}}; // row position 0 in the covariate block; t found
//                                            // through the role record
//   std::string error;
//   auto model = qvRefModelBuild(host, data, spec, &error);   // null: error says why
//   options.design = model->design();
//   setAttr(13, model->resultHandle());  setAttr(14, model->modelDesc());
//   term.varNums[j] = model->varNumber("z");  term.rowPos[j] = model->rowPos("z");
//
// Rows (see qvadd_hostdata.h): the response at byte 0; the present role variables (frequency,
// weight, trials, offset), 8 bytes each; the analysis variables in the role list's order
// (the numeric variables of the effects, then the spline covariates not among them); the
// dense parametric columns at parmOffset; the spline covariates with a given position at
// covOffset + 8 * position (in a block of their own, or read in place: covariatesInPlace);
// the carried columns at carryOffset; then one double per
// classification variable (its level index, or missing) for the result handle.
//
// Parametric columns use full (less than full rank) coding: an effect of classification
// variables A (a levels) and B (b levels) has a*b columns, level row i*b + j for levels i of A
// and j of B; a numeric factor multiplies the column's value. The effects' columns follow one
// another in effect order.
//
// Classification variables: levels are the distinct non-missing values, numbers in increasing
// order, texts in byte order; a level's formatted text is its number in at most 12 characters
// (qvFormatNumber) or its text; its label is spec.levelLabels[var][formatted] or the formatted
// text. A classification response becomes 1 for its event level (spec.eventLevel, by formatted
// text; the last level when empty) and 0 for the others.
//
// Statistics and sums are taken over the usable rows (record flags 0), frequency-weighted.
// The model owns every record and its readers; destroy it before the host.
#ifndef QVREFDESIGN_H
#define QVREFDESIGN_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qvadd_hostdata.h"
#include "qvrefreader.h"

// An allocator whose value-less construction leaves the element unset: a vector resized with
// it takes its memory without writing it, and the threads that fill its slices touch it first.
template <class T> struct QVRefUnsetAlloc : std::allocator<T> {
    template <class U> struct rebind { using other = QVRefUnsetAlloc<U>; };
    QVRefUnsetAlloc() = default;
    template <class U> QVRefUnsetAlloc(const QVRefUnsetAlloc<U> &) noexcept {}
    template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template <class U, class... A> void construct(U *p, A &&...a) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
};
// The record flags of a model's rows (QVROW_* bits), one per row.
using QVRefRowFlags = std::vector<uint32_t, QVRefUnsetAlloc<uint32_t>>;

// One input column: numbers (missing values by bit pattern) or texts ("" is missing).
struct QVRefColumn {
    std::string name;
    bool isText = false;
    std::vector<double> numbers;
    std::vector<std::string> texts;
    size_t rows() const { return isText ? texts.size() : numbers.size(); }
};

struct QVRefTable {
    std::vector<QVRefColumn> columns;
    QVRefTable &addNumbers(const std::string &name, std::vector<double> values);
    QVRefTable &addTexts(const std::string &name, std::vector<std::string> values);
    const QVRefColumn *find(const std::string &name) const;
    size_t rows() const { return columns.empty() ? 0 : columns[0].rows(); }
};

// A distinct covariate of the spline terms: its row position in the covariate block, or -1
// when the engine is to locate it through the role record.
struct QVRefSplineCov {
    std::string name;
    int32_t rowPos = -1;
};

// A model over one part of the data (a process of a run across processes holds only its own
// rows): the level lists of the classification variables come given, agreed over every part,
// in place of the levels of the part's rows; and the statistics and sums, which run over the
// usable rows in order, continue from the parts before this one. `before` fills the running
// sums of the parts before (left as they are for the first part); `after` hands the sums with
// this part's rows added on and gives back those over every part. The sums are packed as: the
// number of observations, the response's events, trials and weight, then for each variable
// in the model's order its minimum, maximum, sum, sum of squares and count (numeric) or its
// frequency per level (classification). Every part ends with the coding, statistics and
// sums of the model over all parts' rows in turn, bit for bit.
struct QVRefPartCoding {
    std::map<std::string, std::vector<double>> levelNumbers;    // numeric classification variables
    std::map<std::string, std::vector<std::string>> levelTexts; // text ones
    std::function<bool(std::vector<double> *sums)> before, after;
};

// The most parameter columns (over every effect) a model may have: the engine holds their
// cross products densely, so that a model past this many is refused before anything is made.
inline constexpr int64_t kQVRefMaxParmColumns = 32768;
// The most bytes of a level's text the engine's tables show; longer levels are cut there (back
// to a UTF-8 character boundary), and levels whose cuts read alike end in "~1", "~2", ....
inline constexpr size_t kQVRefLevelTextWidth = 1023;

struct QVRefModelSpec {
    std::string response;
    bool responseClass = false; // a classification (binary) response
    std::string eventLevel;     // its event level's formatted text; empty: the last level
    bool eventIsZero = false;   // a numeric binary response whose event is 0: coded 1 - y
    std::string freq, weight, trials, offset; // role variables; empty: none
    std::vector<std::string> classVars;       // classification variables
    bool intercept = true;
    std::vector<std::string> effects;       // "x", "A", "A*B", "x*A", "x*z", ...
    std::vector<QVRefSplineCov> splineCovs; // positions given must be 0 .. nKnown - 1
    std::vector<std::string> carry;         // numeric columns scoring rows carry
    std::map<std::string, std::map<std::string, std::string>> levelLabels; // var: text -> label
    // Readers: `readers` contiguous slices, or by `assignment` (a reader index per row).
    int32_t readers = 1;
    std::vector<int32_t> assignment;
    QVRefReaderConfig reader;
    const QVRefPartCoding *part = nullptr; // null: the table is all the data
    // The spline covariates with given positions have no block of their own when they lie
    // among the analysis variables one after another in position order: covOffset is then
    // the offset of the one at position 0 there, and each row holds them once.
    bool covariatesInPlace = false;
};

class QVRefModel {
public:
    virtual ~QVRefModel() = default;
    virtual QVADDModelDesc *modelDesc() = 0;
    virtual QVDesign *design() = 0;
    virtual QVResultHandle *resultHandle() = 0;
    virtual QVVarInfo *varInfo() = 0;
    virtual QVRowStore *rows() = 0; // the input rows, one per table row
    virtual QVRowReader *reader(int32_t index) = 0;
    virtual int32_t readerCount() const = 0;

    // Variable numbers are the column's position in the table, from 1; 0 for no such column.
    virtual uint32_t varNumber(const std::string &name) const = 0;
    // A spline covariate's given row position (-1 when none, or not a spline covariate).
    virtual int32_t rowPos(const std::string &name) const = 0;
    // Byte offset in a row of a model variable's value (response, role, analysis or carried
    // variable, or a spline covariate with a position); -1 when it has none.
    virtual int32_t rowOffset(const std::string &name) const = 0;
    virtual uint64_t rowBytes() const = 0;
    virtual int32_t nParmCols() const = 0;
    // The record flags each row's fill gives (QVROW_* bits).
    virtual const QVRefRowFlags &rowFlags() const = 0;
    // A variable's record, or null.
    virtual QVVariable *variable(const std::string &name) = 0;
    // An effect by its name ("Intercept", "A*B", ...), or null.
    virtual QVEffect *effect(const std::string &name) = 0;
};

std::unique_ptr<QVRefModel> qvRefModelBuild(QVHost *host, const QVRefTable &data,
                                            const QVRefModelSpec &spec, std::string *error);

#endif
