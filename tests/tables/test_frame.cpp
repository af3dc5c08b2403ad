// The table frame: the factory on first use, tables and columns through the reference
// host's table service, the release of a partly built table, row clearing, trimming and
// generated column names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qvadd_host.h"
#include "qvadd_tables.h"
#include "qvmissing.h"
#include "tests/tables/table_fixture.h"

namespace test_frame {

namespace {

using tabletest::catalogue;
using tabletest::TableFixture;

// A message number, not text: createLabelled takes it, and the expected wording comes from
// catalogue, so that check does not depend on the wording of the message.
constexpr uint32_t kParameterEstimates =
    QVADD_MSG_TITLE_PARAMETER_ESTIMATES;                      // "Parameter Estimates"
// The %.*hs in this message takes two arguments, a length and then a narrow string, so a
// createLabelled call with it must pass both in that order.
constexpr uint32_t kDetails = QVADD_MSG_TITLE_SPLINE_DETAILS; // "Spline Details for %.*hs"

// Compares bit patterns instead of values, so that one particular missing code is told apart from
// other doubles, including other missing codes that floating-point equality could not separate.
bool isUnderscoreMissing(double v) {
    uint64_t bits;
    // Copying the bytes is the defined way to read a double's bits; reading them through a cast
    // pointer would break the aliasing rules.
    std::memcpy(&bits, &v, sizeof bits);
    return bits == QV_MISSING_UNDERSCORE_BITS;
}

class Frame : public TableFixture {};

// The first request stores the factory in engine->tableFactory and later requests return that
// pointer. The count of 1 also rules out a second factory that was made and then dropped.
TEST_F(Frame, FactoryIsMadeOnceAndReused) {
    loadReport();
    engine->reportSetting = 0x55;
    QVTableFactory *f = qvaddTableFactory(engine);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(engine->tableFactory, f);
    EXPECT_EQ(qvaddTableFactory(engine), f);
    EXPECT_EQ(qvReportFactoryCount(report), 1);

    QVADDTableBuild b(engine);
    ASSERT_TRUE(b.open());
    EXPECT_EQ(b.factory(), f);
    EXPECT_EQ(qvReportFactoryCount(report), 1);
}

// Runs its first half before loadReport, so there is no factory to get. Each builder step then
// fails by its return value alone: no record is written and engine->status stays 0.
TEST_F(Frame, WithoutReportEveryBuildGivesNull) {
    EXPECT_EQ(qvaddTableFactory(engine), nullptr);
    EXPECT_EQ(engine->tableFactory, nullptr);
    QVADDTableBuild b(engine);
    EXPECT_FALSE(b.open());
    EXPECT_FALSE(b.create(u"T", nullptr, 0));
    EXPECT_FALSE(b.column(u"A", nullptr, QV_COL_DOUBLE, 8));
    EXPECT_EQ(b.finish(), nullptr);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(engine->status, 0);
    // The null is stored, so a later call tries again and finds the sibling.
    loadReport();
    EXPECT_NE(qvaddTableFactory(engine), nullptr);
}

// open(false) only looks for a stored factory and leaves the field null when there is none. Once b
// has made one with open(true), a second builder finds it through the engine, even with
// open(false).
TEST_F(Frame, OpenWithoutMakeUsesOnlyAnExistingFactory) {
    loadReport();
    QVADDTableBuild b(engine);
    EXPECT_FALSE(b.open(false));
    EXPECT_EQ(engine->tableFactory, nullptr);
    ASSERT_TRUE(b.open(true));
    QVADDTableBuild c(engine);
    EXPECT_TRUE(c.open(false));
}

TEST_F(Frame, TableTakesNameAndCatalogueLabel) {
    loadReport();
    QVADDTableBuild b(engine);
    ASSERT_TRUE(b.open());
    const char term[] = "x1 x2";
    // The length 5 and the text fill the message's %.*hs, so "x1 x2" gives "Spline Details for x1
    // x2".
    ASSERT_TRUE(b.createLabelled(u"SplineDetails", kDetails, 5, term));
    ASSERT_TRUE(b.column(u"Value", nullptr, QV_COL_DOUBLE, 8));
    QVTable *t = b.finish();
    ASSERT_NE(t, nullptr);
    const QVReportTableView v = qvReportSnapshot(t);
    EXPECT_EQ(v.name, "SplineDetails");
    EXPECT_EQ(v.label, "Spline Details for x1 x2");
    EXPECT_EQ(v.kind, 0u);
    EXPECT_EQ(v.flag, 0u);
}

TEST_F(Frame, ColumnsKeepTypeWidthLabelAndOrder) {
    loadReport();
    QVADDTableBuild b(engine);
    ASSERT_TRUE(b.open());
    ASSERT_TRUE(b.createLabelled(u"T", kParameterEstimates));
    ASSERT_TRUE(b.column(u"Effect", u"Eff", QV_COL_TEXT, 7));
    // A null label is recorded as no label at all, which hasLabel shows below; it is not replaced
    // by the column's name.
    ASSERT_TRUE(b.column(u"DF", nullptr, QV_COL_INTEGER, 4));
    // A generated name passed as its own label: the label is the text in the buffer.
    const char16_t *name = qvaddFormatName(engine, nullptr, u"Parm%i", 3);
    // Name and label both point into engine->textBuf here, so the column has to be added before
    // the next qvaddFormatName call overwrites that buffer.
    ASSERT_TRUE(b.column(name, engine->textBuf, QV_COL_DOUBLE, 8, 1));
    const QVReportTableView v = qvReportSnapshot(b.finish());
    EXPECT_EQ(v.label, catalogue(kParameterEstimates));
    ASSERT_EQ(v.columns.size(), 3u);
    EXPECT_EQ(v.columns[0].name, "Effect");
    EXPECT_EQ(v.columns[0].label, "Eff");
    EXPECT_EQ(v.columns[0].type, uint32_t{QV_COL_TEXT});
    EXPECT_EQ(v.columns[0].width, 7u);
    EXPECT_EQ(v.columns[1].name, "DF");
    EXPECT_FALSE(v.columns[1].hasLabel);
    EXPECT_EQ(v.columns[1].width, 4u);
    EXPECT_EQ(v.columns[2].name, "Parm3");
    EXPECT_EQ(v.columns[2].label, "Parm3");
    EXPECT_EQ(v.columns[2].formatted, 1u);
}

// The failure sticks: the third add releases the table, after which table() and finish() give null
// and even a fourth add, for which no failure was arranged, returns false.
TEST_F(Frame, FailingThirdColumnLeavesNoTable) {
    loadReport();
    failColumnAt(3);
    QVADDTableBuild b(engine);
    ASSERT_TRUE(b.open());
    ASSERT_TRUE(b.create(u"T", nullptr, 0));
    EXPECT_EQ(liveTables(), 1);
    EXPECT_TRUE(b.column(u"A", nullptr, QV_COL_DOUBLE, 8));
    EXPECT_TRUE(b.column(u"B", nullptr, QV_COL_DOUBLE, 8));
    EXPECT_FALSE(b.column(u"C", nullptr, QV_COL_DOUBLE, 8));
    EXPECT_EQ(b.table(), nullptr);
    EXPECT_EQ(b.finish(), nullptr);
    EXPECT_FALSE(b.column(u"D", nullptr, QV_COL_DOUBLE, 8));
    EXPECT_EQ(liveTables(), 0);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(engine->status, 0);
}

// The builder is given the address of engine->likHist as its holder. create puts the table there
// before any column exists, so releasing the table after a failure must also null that field, or
// the engine would keep a dangling pointer.
TEST_F(Frame, FailureReleasesThroughTheHolder) {
    loadReport();
    failColumnAt(1);
    QVADDTableBuild b(engine, &engine->likHist);
    ASSERT_TRUE(b.open());
    ASSERT_TRUE(b.create(u"LikelihoodHist", nullptr, 0));
    EXPECT_NE(engine->likHist, nullptr);
    EXPECT_FALSE(b.column(u"Iteration", nullptr, QV_COL_INTEGER, 4));
    EXPECT_EQ(engine->likHist, nullptr);
    EXPECT_EQ(liveTables(), 0);
}

// The writer has no column argument: each call fills the current column and steps to the next, so
// the calls must follow the order in which the columns were added. After emit it starts again at
// the first column.
TEST_F(Frame, RowsFillAlongTheColumnLinks) {
    loadReport();
    QVADDTableBuild b(engine);
    ASSERT_TRUE(b.open());
    ASSERT_TRUE(b.create(u"T", nullptr, 0));
    ASSERT_TRUE(b.column(u"I", nullptr, QV_COL_INTEGER, 4));
    ASSERT_TRUE(b.column(u"D", nullptr, QV_COL_DOUBLE, 8));
    ASSERT_TRUE(b.column(u"V", nullptr, QV_COL_DOUBLE, 8));
    ASSERT_TRUE(b.column(u"W", nullptr, QV_COL_TEXT, 6));
    ASSERT_TRUE(b.column(u"B", nullptr, QV_COL_TEXT, 4));
    QVTable *t = b.finish();
    QVADDRowWriter row(t);
    row.integer(-7);
    row.number(2.5);
    row.value(-1e300);
    // Three units in a column of width 6 are padded with blanks to "abc   ".
    row.text(u"abc", 3);
    // Five bytes do not fit the width of 4, so the cell is cut to "xyzz".
    row.bytes("xyzzy", 5);
    row.emit();
    row.integer(8); // the rest of the row keeps the buffer's contents
    row.emit();
    const QVReportTableView v = qvReportSnapshot(t);
    ASSERT_EQ(v.rowCount(), 2u);
    EXPECT_EQ(v.integer(0, "I"), -7);
    EXPECT_EQ(v.number(0, "D"), 2.5);
    EXPECT_EQ(v.number(0, "V"), -1e300);
    EXPECT_EQ(v.text(0, "W"), "abc   ");
    EXPECT_EQ(v.text(0, "B"), "xyzz");
    EXPECT_EQ(v.integer(1, "I"), 8);
    EXPECT_EQ(v.number(1, "D"), 2.5);
}

TEST_F(Frame, ClearingTheRow) {
    loadReport();
    QVADDTableBuild b(engine);
    ASSERT_TRUE(b.open());
    ASSERT_TRUE(b.create(u"T", nullptr, 0));
    ASSERT_TRUE(b.column(u"I", nullptr, QV_COL_INTEGER, 4));
    ASSERT_TRUE(b.column(u"D", nullptr, QV_COL_DOUBLE, 8));
    ASSERT_TRUE(b.column(u"W", nullptr, QV_COL_TEXT, 5));
    ASSERT_TRUE(b.column(u"Out", nullptr, QV_COL_DOUBLE, 8));
    ASSERT_TRUE(b.column(u"OutW", nullptr, QV_COL_TEXT, 3));
    QVTable *t = b.finish();
    // The last two columns are not in the row: clearing leaves them alone.
    QVTableColumn *c = t->firstColumn->next->next->next;
    c->inRow = 0;
    c->next->inRow = 0;
    // The writer still fills columns with inRow 0, so both have known contents before the
    // clearing.
    QVADDRowWriter row(t);
    row.integer(11);
    row.number(1.5);
    row.text(u"hello", 5);
    row.number(4.0);
    row.text(u"abc", 3);
    row.emit();
    qvaddTableClearRow(t);
    row.emit();
    const QVReportTableView v = qvReportSnapshot(t);
    ASSERT_EQ(v.rowCount(), 2u);
    // Clearing resets numbers to the underscore missing value and text to blanks, but leaves
    // integers alone, so the 11 of the first row appears again.
    EXPECT_EQ(v.integer(1, "I"), 11);
    EXPECT_TRUE(isUnderscoreMissing(v.number(1, "D")));
    EXPECT_EQ(v.text(1, "W"), "     ");
    EXPECT_EQ(v.number(1, "Out"), 4.0);
    EXPECT_EQ(v.text(1, "OutW"), "abc");
    // Nothing to clear: no table, or a table without a row buffer.
    qvaddTableClearRow(nullptr);
    // Value-initialised, so its pointers, the row buffer among them, are null.
    QVTable bare{};
    qvaddTableClearRow(&bare);
}

TEST_F(Frame, TrimTrailing) {
    struct Case {
        const char *text;
        int64_t length;
        int64_t trimmed;
    };
    // Only trailing blanks count: " a " gives 2 because the leading one stays. An all-blank text
    // gives 0, and a negative length comes back unchanged.
    const Case cases[] = {
        {"ab  ", 4, 2}, {"    ", 4, 0}, {"", 0, 0}, {"a b", 3, 3}, {"x", -3, -3}, {" a ", 3, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvaddTrimTrailing(c.text, c.length), c.trimmed) << '"' << c.text << '"';
}

TEST_F(Frame, LongGeneratedNameIsCutInsideTheBuffer) {
    const std::u16string big(2000, u'n');
    int64_t len = -1;
    // A marker in the last unit, so that the zero found there afterwards must have been written by
    // the call.
    engine->textBuf[QVADD_TEXT_BUF_UNITS - 1] = u'?';
    const char16_t *name =
        qvaddFormatName(engine, &len, u"%.*s_%i", static_cast<int32_t>(big.size()), big.data(), 9);
    EXPECT_EQ(name, engine->textBuf);
    // The length reported is that of the cut text, without the terminator, and not the 2002 units
    // the full name would need.
    EXPECT_EQ(len, QVADD_TEXT_BUF_UNITS - 1);
    EXPECT_EQ(engine->textBuf[QVADD_TEXT_BUF_UNITS - 1], 0);
    EXPECT_EQ(engine->textBuf[QVADD_TEXT_BUF_UNITS - 2], u'n');

    // 2 to the power 40 does not fit in 32 bits, so this fails if the argument is read as a plain
    // int. The result has 17 units: "_Col" and 13 digits.
    qvaddFormatName(engine, &len, u"_Col%lli", int64_t{1} << 40);
    EXPECT_EQ(tabletest::utf8(engine->textBuf, len), "_Col1099511627776");
    EXPECT_EQ(engine->textBuf[len], 0);
}

TEST_F(Frame, ReleaseLeavesNull) {
    loadReport();
    QVADDTableBuild b(engine);
    ASSERT_TRUE(b.open());
    ASSERT_TRUE(b.create(u"T", nullptr, 0));
    // After finish the table is the caller's to release; it is still live at this point.
    QVTable *t = b.finish();
    EXPECT_EQ(liveTables(), 1);
    qvaddTableRelease(engine, &t);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(liveTables(), 0);
    qvaddTableRelease(engine, &t); // a null table is nothing to release
}

} // namespace

} // namespace test_frame
