// The table service of the "qvreport" sibling, driven through its slots as the engine
// drives it and read back by table and column name.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "qvrefhost.h"
#include "qvrefreport.h"

namespace test_report {

namespace {

// Exercises the table service from creation to read-back, with a new host, extension and factory
// for each test. A test makes a table from the factory, adds columns, fills the cells of the row
// buffer and emits rows. It then reads the result through the qvReport lookup and snapshot
// helpers, or through a row observer. Columns must be added before the first row is emitted,
// because the layout is fixed from then on. Teardown runs in the reverse order of setup and ends
// with the host's check that no object is still alive, so a leak in a test body fails that test.
struct Report : ::testing::Test {
    QVHost *host = nullptr;
    QVReportExtension *ext = nullptr;
    QVTableFactory *factory = nullptr;

    // A failed ASSERT here skips the test body, but GoogleTest still calls TearDown, which is why
    // that method tests the pointers before using them.
    void SetUp() override {
        host = qvHostCreate();
        // The length 8 counts the UTF-16 units of the name. The loader returns a general extension
        // pointer, and the cast gives access to the report slots; unloading later goes through the
        // base member.
        ext = reinterpret_cast<QVReportExtension *>(
            host->qvExtensionLoad(host, u"qvreport", 8, nullptr));
        ASSERT_NE(ext, nullptr);
        const QVReportRequest request = {{1, 0, 1, 0, 7}};
        factory = ext->qvReportFactoryCreate(ext, &request, host->defaultJournal);
        ASSERT_NE(factory, nullptr);
    }
    // The factory goes first because its slots belong to the extension, and the host goes last
    // because it counts what the other two leave behind. Tables that a test did not release are
    // freed with the factory.
    void TearDown() override {
        if (factory) {
            EXPECT_EQ(factory->qvTableFactoryDestroy(&factory), 0u);
        }
        // Destroy takes the address of the variable and must null it. The check also holds if
        // setup never obtained a factory.
        EXPECT_EQ(factory, nullptr);
        if (ext) ext->base.qvExtensionUnload(&ext->base);
        EXPECT_EQ(qvHostDestroy(host), 0) << "host objects left alive";
    }

    // Returns the service's result unchecked, so tests can expect null from it. The name must not
    // be null because its length is measured here, whereas a null label is passed on with length
    // 0.
    QVTable *create(const char16_t *name, const char16_t *label) {
        QVTableDesc d{};
        d.name = name;
        d.nameLength = std::char_traits<char16_t>::length(name);
        d.label = label;
        d.labelLength = label ? std::char_traits<char16_t>::length(label) : 0;
        return factory->qvTableCreate(factory, &d, 0);
    }
};

// Unlike the table descriptor, no lengths are filled in here, so the strings have to be
// zero-terminated. The descriptor only borrows them, and they must stay valid until
// qvTableAddColumn returns.
QVColumnDesc column(const char16_t *name, const char16_t *label, uint32_t type, uint64_t width) {
    QVColumnDesc d{};
    d.name = name;
    d.label = label;
    d.type = type;
    d.width = width;
    return d;
}

TEST_F(Report, TableWithIntegerDoubleAndTextColumnsReadBackByName) {
    // Names, labels and texts come from buffers reused at once: the service copies them.
    std::u16string name = u"ParameterEstimates", label = u"Parameter Estimates";
    QVTableDesc d{};
    d.name = name.c_str();
    d.nameLength = name.size();
    d.label = label.c_str();
    d.labelLength = label.size();
    QVTable *t = factory->qvTableCreate(factory, &d, 0);
    ASSERT_NE(t, nullptr);
    // Overwriting at the same length reuses the string's storage, so a table that had kept the
    // pointers would read back as '#' characters.
    name.assign(name.size(), u'#');
    label.assign(label.size(), u'#');
    EXPECT_EQ(t->firstColumn, nullptr);
    // Without a column there is no row layout yet, so null is expected here instead of an empty
    // buffer.
    EXPECT_EQ(t->qvTableRowBuffer(t), nullptr);

    std::u16string colName = u"Effect", colLabel = u"Effect Label";
    QVColumnDesc cd = column(colName.c_str(), colLabel.c_str(), QV_COL_TEXT, 10);
    QVTableColumn *effect = t->qvTableAddColumn(t, &cd, 0);
    ASSERT_NE(effect, nullptr);
    colName.assign(colName.size(), u'#');
    colLabel.assign(colLabel.size(), u'#');
    cd = column(u"Estimate", nullptr, QV_COL_DOUBLE, 8);
    QVTableColumn *estimate = t->qvTableAddColumn(t, &cd, 0);
    cd = column(u"DF", u"Degrees", QV_COL_INTEGER, 4);
    QVTableColumn *df = t->qvTableAddColumn(t, &cd, 0);
    cd = column(u"Flag", nullptr, QV_COL_TEXT, 3);
    QVTableColumn *flag = t->qvTableAddColumn(t, &cd, 0);
    ASSERT_TRUE(estimate && df && flag);

    // First/next links in the order added; types, widths and offsets on the column.
    EXPECT_EQ(t->firstColumn, effect);
    EXPECT_EQ(effect->next, estimate);
    EXPECT_EQ(estimate->next, df);
    EXPECT_EQ(df->next, flag);
    EXPECT_EQ(flag->next, nullptr);
    const QVTableColumn *cols[] = {effect, estimate, df, flag};
    const uint32_t types[] = {QV_COL_TEXT, QV_COL_DOUBLE, QV_COL_INTEGER, QV_COL_TEXT};
    const uint32_t widths[] = {10, 8, 4, 3};
    // Each offset is the sum of the widths before it: 0, 10, 10 + 8 = 18, 18 + 4 = 22. The last
    // column ends at 22 + 3 = 25, the row size checked further down. No alignment padding is
    // inserted.
    const uint32_t offsets[] = {0, 10, 18, 22};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cols[i]->type, types[i]) << i;
        EXPECT_EQ(cols[i]->width, widths[i]) << i;
        EXPECT_EQ(cols[i]->offset, offsets[i]) << i;
        EXPECT_EQ(cols[i]->inRow, 1) << i;
    }

    struct Row {
        std::u16string effect;
        double estimate;
        int32_t df;
        std::string flag;
        std::string effectStored; // as the row holds it: cut to 10 bytes, blank-padded
        std::string flagStored;
    };
    // The second row is cut in both text columns. In the third, the effect is converted to UTF-8,
    // where the first four characters take 2 + 3 + 2 + 2 = 9 bytes. The next one needs 2 bytes and
    // would pass the limit of 10, so it is dropped whole and one blank fills the cell. The empty
    // flag becomes three blanks.
    const Row rows[] = {
        {u"Intercept", 1.5, 1, "ab", "Intercept ", "ab "},
        {u"VeryLongEffectName", -2.25e-300, -7, "xyzw", "VeryLongEf", "xyz"},
        {u"\u00C4\u20AC\u00C4\u00C4\u00C4x", 0.0, 0, "", "\xC3\x84\xE2\x82\xAC\xC3\x84\xC3\x84 ",
         "   "},
    };
    for (const auto &r : rows) {
        std::u16string text = r.effect;
        EXPECT_EQ(effect->qvColumnSetText(effect, text.data(), int64_t(text.size())), 0u);
        text.assign(text.size(), u'#');
        EXPECT_EQ(estimate->qvColumnSetNumbers(estimate, &r.estimate, 1), 0u);
        EXPECT_EQ(df->qvColumnSetNumbers(df, &r.df, 1), 0u);
        // This setter takes bytes as they are, while qvColumnSetText above takes UTF-16 and
        // converts it. A length of 0 with a valid pointer is accepted.
        EXPECT_EQ(flag->qvColumnSetBytes(flag, r.flag.data(), int64_t(r.flag.size())), 0u);
        // The row buffer holds the cells at their offsets.
        const auto *buf = static_cast<const uint8_t *>(t->qvTableRowBuffer(t));
        ASSERT_NE(buf, nullptr);
        double e;
        int32_t i;
        // The double starts at offset 10 and the integer at 18, neither of them aligned for its
        // type, so the values are copied out instead of being read through a cast pointer.
        std::memcpy(&e, buf + 10, 8);
        std::memcpy(&i, buf + 18, 4);
        EXPECT_EQ(e, r.estimate);
        EXPECT_EQ(i, r.df);
        // The cell has no terminating zero, so the string is built with the explicit width.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf), 10), r.effectStored);
        EXPECT_EQ(t->qvTableEmitRow(t), 0u);
    }

    const auto view = qvReportFindTable(factory, "ParameterEstimates");
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->name, "ParameterEstimates");
    EXPECT_EQ(view->label, "Parameter Estimates");
    EXPECT_EQ(view->rowBytes, 25u);
    ASSERT_EQ(view->columns.size(), 4u);
    const char *names[] = {"Effect", "Estimate", "DF", "Flag"};
    const char *labels[] = {"Effect Label", "", "Degrees", ""};
    // A null label and an empty one are told apart by this flag; the label text alone reads as ""
    // for a column added without one.
    const bool hasLabel[] = {true, false, true, false};
    for (int c = 0; c < 4; ++c) {
        const QVReportColumnInfo *info = view->column(names[c]);
        ASSERT_NE(info, nullptr) << names[c];
        // Lookup by name returns a pointer into the view's own column vector, so comparing
        // addresses proves both the match and the position.
        EXPECT_EQ(info, &view->columns[c]) << "column order";
        EXPECT_EQ(info->label, labels[c]);
        EXPECT_EQ(info->hasLabel, hasLabel[c]);
        EXPECT_EQ(info->type, types[c]);
        EXPECT_EQ(info->width, widths[c]);
        EXPECT_EQ(info->offset, offsets[c]);
    }
    ASSERT_EQ(view->rowCount(), 3u);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(view->text(r, "Effect"), rows[r].effectStored) << r;
        // Exact equality is intended: the eight bytes are stored unchanged, even for a value as
        // small as -2.25e-300.
        EXPECT_EQ(view->number(r, "Estimate"), rows[r].estimate) << r;
        EXPECT_EQ(view->integer(r, "DF"), rows[r].df) << r;
        EXPECT_EQ(view->text(r, "Flag"), rows[r].flagStored) << r;
    }
    EXPECT_EQ(view->trimmed(0, "Effect"), "Intercept");
    // The accessors are strict about type, column name and row. Valid rows are 0 to 2, so row 3 is
    // the first one out of range. Since std::out_of_range derives from std::logic_error, the first
    // check would accept either exception.
    EXPECT_THROW(view->integer(0, "Estimate"), std::logic_error);
    EXPECT_THROW(view->number(0, "Missing"), std::out_of_range);
    EXPECT_THROW(view->number(3, "Estimate"), std::out_of_range);
    EXPECT_FALSE(qvReportFindTable(factory, "ModelInfo").has_value());

    EXPECT_EQ(factory->qvTableRelease(factory, 0, 0, &t), 0u);
    EXPECT_EQ(t, nullptr);
}

// Offsets are the running sums of the widths, whatever the mix of columns.
TEST_F(Report, RowBufferOffsetsAreRunningSumsOfWidths) {
    struct Col {
        uint32_t type;
        uint64_t width;    // as declared
        uint32_t inBuffer; // bytes it takes in the row
    };
    const std::vector<std::vector<Col>> cases = {
        {{QV_COL_INTEGER, 4, 4}},
        {{QV_COL_DOUBLE, 8, 8}, {QV_COL_DOUBLE, 8, 8}, {QV_COL_INTEGER, 4, 4}},
        {{QV_COL_TEXT, 1, 1}, {QV_COL_DOUBLE, 8, 8}, {QV_COL_TEXT, 13, 13}, {QV_COL_INTEGER, 4, 4}},
        {{QV_COL_TEXT, 0, 0}, {QV_COL_TEXT, 7, 7}, {QV_COL_INTEGER, 4, 4}, {QV_COL_TEXT, 200, 200}},
        // a formatted numeric column still holds one double
        {{QV_COL_INTEGER, 4, 4}, {QV_COL_DOUBLE, 12, 8}, {QV_COL_TEXT, 5, 5}},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        QVTable *t = create(u"Offsets", nullptr);
        ASSERT_NE(t, nullptr);
        // Holds the expected offset of the next column before it is added, and the row size after
        // the loop. In the fourth case the offsets are 0, 0, 7 and 11 with a total of 211: a
        // zero-width column shares its offset with the one after it.
        uint32_t sum = 0;
        const QVTableColumn *prev = nullptr;
        for (const auto &c : cases[k]) {
            // All columns of a table get the same name here; duplicates are accepted and each
            // still gets its own place in the row.
            QVColumnDesc d = column(u"c", nullptr, c.type, c.width);
            QVTableColumn *col = t->qvTableAddColumn(t, &d, 0);
            ASSERT_NE(col, nullptr);
            EXPECT_EQ(col->offset, sum) << "case " << k;
            // The column reports the bytes it occupies, not the declared width: the double
            // declared with 12 reports 8, so the text after it starts at 4 + 8 = 12.
            EXPECT_EQ(col->width, c.inBuffer) << "case " << k;
            if (prev) {
                EXPECT_EQ(prev->next, col);
            }
            prev = col;
            sum += c.inBuffer;
        }
        // A snapshot can be taken before any row exists and still carries the layout.
        EXPECT_EQ(qvReportSnapshot(t).rowBytes, sum) << "case " << k;
        EXPECT_EQ(factory->qvTableRelease(factory, 0, 0, &t), 0u);
    }
}

// The row observer sees every emitted row at once, in order, with its table and bytes; rows
// appended from a store and rows after the observer is removed are not seen.
TEST_F(Report, RowObserverSeesEachEmittedRow) {
    struct Seen {
        std::vector<std::string> tables;
        std::vector<int32_t> iterations;
        std::vector<double> objectives;
    } seen;
    // The lambda captures nothing, so that it can be passed as a plain callback; its results
    // travel through the context pointer instead.
    auto observe = [](void *ctx, const QVTable *table, const uint8_t *row) {
        auto *s = static_cast<Seen *>(ctx);
        // The layout view has the columns but no rows. Appending the observed bytes as row 0 lets
        // the usual typed accessors decode them by column name.
        QVReportTableView v = qvReportLayout(table);
        EXPECT_TRUE(v.rows.empty());
        s->tables.push_back(v.name);
        v.rows.emplace_back(row, row + v.rowBytes);
        s->iterations.push_back(v.integer(0, "Iteration"));
        s->objectives.push_back(v.number(0, "Objective"));
    };
    // Registration names no factory or table, so the observer already covers the table created
    // next. The context must stay alive until the observer is removed.
    qvReportObserveRows(observe, &seen);
    QVTable *t = create(u"SmoothingHist", nullptr);
    ASSERT_NE(t, nullptr);
    QVColumnDesc d = column(u"Iteration", nullptr, QV_COL_INTEGER, 4);
    ASSERT_NE(t->qvTableAddColumn(t, &d, 0), nullptr);
    d = column(u"Objective", nullptr, QV_COL_DOUBLE, 8);
    ASSERT_NE(t->qvTableAddColumn(t, &d, 0), nullptr);
    for (int32_t i = 0; i < 3; ++i) {
        uint8_t *buf = static_cast<uint8_t *>(t->qvTableRowBuffer(t));
        const double obj = 10.0 - i;
        // Writes the cells straight into the buffer, bypassing the column setters. Offsets 0 and 4
        // follow from the integer's width of 4.
        std::memcpy(buf, &i, 4);
        std::memcpy(buf + 4, &obj, 8);
        ASSERT_EQ(t->qvTableEmitRow(t), 0u);
        EXPECT_EQ(seen.iterations.size(), size_t(i) + 1) << "seen at once";
    }
    // A null callback removes the observer. The row emitted next still reaches the table, which is
    // why the snapshot has four rows and the observer only three.
    qvReportObserveRows(nullptr, &seen);
    ASSERT_EQ(t->qvTableEmitRow(t), 0u);
    EXPECT_EQ(qvReportSnapshot(t).rowCount(), 4u);
    EXPECT_EQ(seen.tables, std::vector<std::string>(3, "SmoothingHist"));
    EXPECT_EQ(seen.iterations, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(seen.objectives, (std::vector<double>{10.0, 9.0, 8.0}));
    EXPECT_EQ(factory->qvTableRelease(factory, 0, 0, &t), 0u);
}

TEST_F(Report, ReleaseLeavesNullAndFreesTheTable) {
    QVTable *t = create(u"A", u"a");
    QVTable *keep = create(u"B", nullptr);
    ASSERT_TRUE(t && keep);
    // The host's live count and the factory's table count are separate tallies, and a release has
    // to lower both.
    EXPECT_EQ(qvHostLive(host, QVHostResource::Table), 2);
    EXPECT_EQ(factory->qvTableRelease(factory, 0, 0, &t), 0u);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Table), 1);
    EXPECT_EQ(qvReportTableCount(factory), 1);
    EXPECT_FALSE(qvReportFindTable(factory, "A").has_value());
    // Releasing through a variable that is already null does nothing.
    EXPECT_EQ(factory->qvTableRelease(factory, 0, 0, &t), 0u);
    EXPECT_EQ(qvReportTableCount(factory), 1);
    // A table of another factory is refused and the variable keeps it.
    QVTableFactory *other = ext->qvReportFactoryCreate(ext, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    // Ownership is checked before anything is freed, so the table is still valid and its own
    // factory can release it below.
    EXPECT_EQ(other->qvTableRelease(other, 0, 0, &keep), QV_REPORT_ERR_NOT_OURS);
    EXPECT_NE(keep, nullptr);
    EXPECT_EQ(other->qvTableFactoryDestroy(&other), 0u);
    EXPECT_EQ(other, nullptr);
    // A null address is an argument error, unlike the address of a variable that holds null, which
    // succeeded above.
    EXPECT_EQ(factory->qvTableRelease(factory, 0, 0, nullptr), QV_REPORT_ERR_ARGUMENT);
    EXPECT_EQ(factory->qvTableRelease(factory, 0, 0, &keep), 0u);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Table), 0);
}

TEST_F(Report, InjectedFailuresGiveNull) {
    // Counting starts with this call: the second creation from here fails and the ones after it
    // succeed again. The failed attempt must leave nothing behind, so both counts stay at 1 until
    // the third table is made.
    qvHostFailAt(host, QVHostResource::Table, 2);
    QVTable *first = create(u"T", nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(create(u"T", nullptr), nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Table), 1);
    EXPECT_EQ(qvReportTableCount(factory), 1);
    QVTable *third = create(u"T", nullptr);
    EXPECT_NE(third, nullptr);
    // Two tables of one name are both found, in the order made.
    EXPECT_EQ(qvReportFindTables(factory, "T").size(), 2u);

    // Loading the sibling itself can fail too.
    qvHostFailAt(host, QVHostResource::Extension, 1);
    // The count of 1 expected after this failed load is the extension that SetUp loaded.
    EXPECT_EQ(host->qvExtensionLoad(host, u"qvreport", 8, nullptr), nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Extension), 1);
}

TEST_F(Report, ResetDropsTablesAndTheFactoryGoesOn) {
    ASSERT_NE(create(u"A", nullptr), nullptr);
    ASSERT_NE(create(u"B", nullptr), nullptr);
    // Reset frees the tables themselves, so pointers obtained from earlier creations are dead
    // afterwards; the test keeps none.
    EXPECT_EQ(factory->qvTableFactoryReset(factory), 0u);
    EXPECT_EQ(qvReportTableCount(factory), 0);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Table), 0);
    EXPECT_NE(create(u"C", nullptr), nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Table), 1);
    // Destroying the factory (TearDown) releases what is left; unloading frees factories
    // the caller never destroyed.
    QVTableFactory *stray = ext->qvReportFactoryCreate(ext, nullptr, nullptr);
    // This factory is deliberately never destroyed, nor is its table released. Unloading in
    // TearDown has to free both, or the host's final check reports them.
    ASSERT_NE(stray, nullptr);
    QVTableDesc d{};
    EXPECT_NE(stray->qvTableCreate(stray, &d, 0), nullptr); // an unnamed table is allowed
    EXPECT_EQ(qvReportFactoryCount(&ext->base), 2);
}

TEST_F(Report, BadInputGetsAClearStatusAndChangesNothing) {
    QVTable *t = create(u"Bad", nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->qvTableEmitRow(t), QV_REPORT_ERR_LAYOUT); // no columns yet

    QVColumnDesc d = column(u"x", nullptr, 1, 8); // no such type
    EXPECT_EQ(t->qvTableAddColumn(t, &d, 0), nullptr);
    // A column must have a name, although a table may go without one.
    d = column(nullptr, nullptr, QV_COL_DOUBLE, 8);
    EXPECT_EQ(t->qvTableAddColumn(t, &d, 0), nullptr);
    d = column(u"huge", nullptr, QV_COL_TEXT, kQVReportMaxTextWidth + 1);
    EXPECT_EQ(t->qvTableAddColumn(t, &d, 0), nullptr);
    EXPECT_EQ(t->qvTableAddColumn(t, nullptr, 0), nullptr);
    // None of the refused columns may have been linked into the table.
    EXPECT_EQ(t->firstColumn, nullptr);

    d = column(u"num", nullptr, QV_COL_DOUBLE, 8);
    QVTableColumn *num = t->qvTableAddColumn(t, &d, 0);
    d = column(u"txt", nullptr, QV_COL_TEXT, 4);
    QVTableColumn *txt = t->qvTableAddColumn(t, &d, 0);
    d = column(u"int", nullptr, QV_COL_INTEGER, 4);
    QVTableColumn *in = t->qvTableAddColumn(t, &d, 0);
    ASSERT_TRUE(num && txt && in);

    // A complete valid row is set first, so that any cell altered by the refused calls below would
    // show up in the emitted row.
    const double v = 3.25;
    const int32_t iv = 9;
    ASSERT_EQ(num->qvColumnSetNumbers(num, &v, 1), 0u);
    ASSERT_EQ(txt->qvColumnSetBytes(txt, "ok", 2), 0u);
    ASSERT_EQ(in->qvColumnSetNumbers(in, &iv, 1), 0u);
    const double other = -1.0;
    struct Bad {
        const char *what;
        QVStatus got;
        QVStatus expected;
    };
    // The calls run while this array is being initialized, in the order of the entries, so all of
    // them are over before the row is emitted. The value -1.0 differs from the 3.25 already stored
    // and would reveal a write. A numeric setter takes exactly one value, hence the refusal of
    // count 2.
    const Bad bad[] = {
        {"numbers on text", txt->qvColumnSetNumbers(txt, &other, 1), QV_REPORT_ERR_TYPE},
        {"numbers count 2", num->qvColumnSetNumbers(num, &other, 2), QV_REPORT_ERR_ARGUMENT},
        {"numbers null", num->qvColumnSetNumbers(num, nullptr, 1), QV_REPORT_ERR_ARGUMENT},
        {"bytes on double", num->qvColumnSetBytes(num, "zz", 2), QV_REPORT_ERR_TYPE},
        {"bytes negative length", txt->qvColumnSetBytes(txt, "zz", -1), QV_REPORT_ERR_ARGUMENT},
        {"bytes null with length", txt->qvColumnSetBytes(txt, nullptr, 2), QV_REPORT_ERR_ARGUMENT},
        {"text on integer", in->qvColumnSetText(in, u"zz", 2), QV_REPORT_ERR_TYPE},
        {"value type 0", num->qvColumnSetValue(num, 0, &other), QV_REPORT_ERR_ARGUMENT},
        {"value on text", txt->qvColumnSetValue(txt, 3, &other), QV_REPORT_ERR_TYPE},
        {"value on integer", in->qvColumnSetValue(in, 3, &other), QV_REPORT_ERR_TYPE},
        {"append without store", t->qvTableAppendStore(t, nullptr), QV_REPORT_ERR_ARGUMENT},
        {"append store", t->qvTableAppendStore(t, reinterpret_cast<QVRowStore *>(t)),
         QV_REPORT_ERR_NO_STORES},
    };
    for (const auto &b : bad) EXPECT_EQ(b.got, b.expected) << b.what;
    ASSERT_EQ(t->qvTableEmitRow(t), 0u);

    // Nothing above changed the row.
    const auto view = qvReportSnapshot(t);
    ASSERT_EQ(view.rowCount(), 1u);
    EXPECT_EQ(view.number(0, "num"), 3.25);
    EXPECT_EQ(view.text(0, "txt"), "ok  ");
    EXPECT_EQ(view.integer(0, "int"), 9);

    // A table of one zero-width text column has an empty row and takes texts.
    QVTable *empty = create(u"Empty", nullptr);
    d = column(u"none", nullptr, QV_COL_TEXT, 0);
    QVTableColumn *none = empty->qvTableAddColumn(empty, &d, 0);
    ASSERT_NE(none, nullptr);
    // Text longer than the column is cut, not refused, so even a width of 0 returns success.
    EXPECT_EQ(none->qvColumnSetBytes(none, "abc", 3), 0u);
    EXPECT_EQ(none->qvColumnSetText(none, u"abc", 3), 0u);
    // Emitting depends on having a column, not on having bytes: this zero-byte row is accepted,
    // while the table without columns was refused at the start.
    EXPECT_EQ(empty->qvTableEmitRow(empty), 0u);
    EXPECT_EQ(qvReportSnapshot(empty).text(0, "none"), "");
    EXPECT_EQ(factory->qvTableRelease(factory, 0, 0, &empty), 0u);

    // The layout is fixed once rows exist; the value operation sets doubles.
    d = column(u"late", nullptr, QV_COL_DOUBLE, 8);
    EXPECT_EQ(t->qvTableAddColumn(t, &d, 0), nullptr);
    const double w = 0.5;
    // Value type 3 is accepted with a pointer to a double on a double column; the same type was
    // refused above for the text and integer columns.
    EXPECT_EQ(num->qvColumnSetValue(num, 3, &w), 0u);
    ASSERT_EQ(t->qvTableEmitRow(t), 0u);
    EXPECT_EQ(qvReportSnapshot(t).number(1, "num"), 0.5);
    EXPECT_EQ(qvReportSnapshot(t).text(1, "txt"), "ok  "); // the row buffer keeps its cells
    EXPECT_EQ(factory->qvTableRelease(factory, 0, 0, &t), 0u);
}

} // namespace

} // namespace test_report
