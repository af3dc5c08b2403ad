// The design builder's records, read the way the engine reads them: the effect list, levels
// and level tables, the role record and its lookup, the row layout, the record fill with its
// flags and effect entries, and the variable statistics (also with the rows filled and summed
// on threads).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvadd_hostdata.h"
#include "qvmissing.h"
#include "qvrefdesign.h"
#include "qvrefhost.h"

namespace test_design {

namespace {

// The missing value used in the tables below. Where a cell may hold it, the tests compare bytes or
// bits, or ask qvIsMissing, and never rely on ==.
const double M = qvMissing();

// Intercept, x, a 2-level A, a 3-level B, A*B, with frequency, weight, trials and offset, and
// two spline covariates: z at row position 0, t located through the role record. Rows 0 to 4
// are usable; each later row breaks one thing.
QVRefTable fixtureTable() {
    // What breaks in each row: 5 response, 6 to 8 weight (0, -1, missing), 9 frequency, 10 z, 11
    // the level of A, 12 x, 13 trials, 14 offset, 15 frequency 0. RecordFlags names these rows by
    // number and the thread test takes rows 0 to 4 of each 16 as usable, so a moved or added row
    // must be followed there.
    QVRefTable t;
    t.addNumbers("y", {1.0, 2.0, 3.5, 0.5, 2.5, M, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    t.addNumbers("x", {0.5, 1.0, 1.5, 2.0, 2.5, 1, 1, 1, 1, 1, 1, 1, M, 1, 1, 1});
    t.addTexts("A", {"a1", "a1", "a2", "a2", "a1", "a1", "a1", "a1", "a1", "a1", "a1", "", "a1",
                     "a1", "a1", "a1"});
    t.addNumbers("B", {1, 2, 3, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    t.addNumbers("w", {1, 2, 1, 1, 0.5, 1, 0, -1, M, 1, 1, 1, 1, 1, 1, 1});
    // The usable rows have frequencies 1, 1, 2, 3 and 1, which sum to the 8 that the tests expect
    // as nObs.
    t.addNumbers("f", {1, 1, 2, 3, 1, 1, 1, 1, 1, M, 1, 1, 1, 1, 1, 0});
    t.addNumbers("off", {0.1, 0.2, 0.3, 0.0, 0.1, 0, 0, 0, 0, 0, 0, 0, 0, 0, M, 0});
    t.addNumbers("n", {5, 5, 6, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, M, 5, 5});
    t.addNumbers("z", {0.2, 0.4, 0.6, 0.8, 1.0, 0, 0, 0, 0, 0, M, 0, 0, 0, 0, 0});
    // In the usable rows t is 10 plus the row number, so a value read from a row tells which row
    // it came from: 13 can only be row 3.
    t.addNumbers("t", {10, 11, 12, 13, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    return t;
}

// The order of the effects and of the spline covariates matters here: the expected column numbers
// and byte offsets in the tests below are worked out from it.
QVRefModelSpec fixtureSpec() {
    QVRefModelSpec s;
    s.response = "y";
    s.freq = "f";
    s.weight = "w";
    s.trials = "n";
    s.offset = "off";
    s.classVars = {"A", "B"};
    s.effects = {"x", "A", "B", "A*B"};
    // A position of 0 or more asks for a place in the row's covariate block. With -1 a covariate
    // gets none and is reached through its handle in the role record.
    s.splineCovs = {{"z", 0}, {"t", -1}};
    // The label has 10 characters where the formatted level "3" has one, so a mix-up of label
    // width and text width shows in the level test.
    s.levelLabels["B"]["3"] = "three-high";
    return s;
}

// Gives every test its own host and a freshly built model, so that a test may raise interrupts or
// fill records without touching another test's state.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        host = qvHostCreate();
        std::string error;
        model = qvRefModelBuild(host, fixtureTable(), fixtureSpec(), &error);
        // A fatal failure in SetUp keeps the test body from running, so the tests use model
        // without a null check. TearDown still runs then, and resetting an empty pointer does
        // nothing.
        ASSERT_NE(model, nullptr) << error;
    }
    void TearDown() override {
        // The model was built on the host, so it has to go first; the destroy call is then
        // expected to return 0.
        model.reset();
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
    const uint8_t *row(uint64_t i) { return qvRefStoreRow(model->rows(), i); }
    QVHost *host = nullptr;
    std::unique_ptr<QVRefModel> model;
};

// Narrows each 16-bit unit to one char, which is right for ASCII names such as the fixture's. The
// length is passed in, so no terminator is needed.
std::string utf8(const char16_t *s, int32_t n) {
    std::string out;
    for (int32_t i = 0; i < n; ++i) out.push_back(char(s[i]));
    return out;
}

TEST_F(Fixture, EffectList) {
    const QVDesign *d = model->design();
    ASSERT_EQ(d->effectCount, 5);
    struct Want {
        const char *name;
        uint32_t type, perRow;
        int32_t order, params, first, nVars;
    };
    // Each first column is the running sum of the parameter counts before it: 0, then 1, 2, 4 and
    // 7, with 13 in all. The cross A*B has 2 x 3 = 6 parameters.
    const Want want[] = {
        {"Intercept", QVEFFECT_INTERCEPT, 0, 0, 1, 0, 0},
        {"x", QVEFFECT_CONTINUOUS, 0, 1, 1, 1, 0},
        {"A", QVEFFECT_CLASS, 1, 1, 2, 2, 1},
        {"B", QVEFFECT_CLASS, 1, 1, 3, 4, 1},
        {"A*B", QVEFFECT_CLASS, 1, 2, 6, 7, 2},
    };
    int32_t sum = 0, i = 0;
    for (const QVEffect *e = d->effects; e; e = e->next, ++i) {
        // Stops the walk before it reads past the end of want if the linked list is longer than
        // its stated count. The check on i after the loop catches a shorter list.
        ASSERT_LT(i, 5);
        const Want &w = want[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(utf8(e->name, e->nameLen), w.name);
        EXPECT_EQ(e->number, i + 1);
        EXPECT_EQ(e->type, w.type);
        EXPECT_EQ(e->perRow, w.perRow);
        EXPECT_EQ(e->order, w.order);
        EXPECT_EQ(e->paramCount, w.params);
        EXPECT_EQ(e->firstColumn, w.first);
        EXPECT_EQ(e->nVars, w.nVars);
        // Only effects with classification variables have level rows, one for each parameter; the
        // intercept and x have none.
        EXPECT_EQ(e->nLevelRows, w.nVars ? w.params : 0);
        for (int32_t k = 0; k < e->nVars; ++k) {
            // An effect names its variables twice, by pointer and by index into the design's
            // array. Both must lead to the same object.
            EXPECT_EQ(d->variables[e->varIndex[k]], e->vars[k]) << "index into the design";
            EXPECT_NE(e->vars[k]->levels, nullptr);
        }
        sum += e->paramCount;
    }
    EXPECT_EQ(i, 5);
    EXPECT_EQ(sum, model->nParmCols());
    EXPECT_EQ(model->modelDesc()->counts->nParmCols, 13);
    // Classification variables first among the design's variables, then x.
    ASSERT_EQ(d->variableCount, 3u);
    // This order is also the order of the level indices at the end of a row: A's at byte 176, B's
    // at 184.
    EXPECT_EQ(d->variables[0], model->variable("A"));
    EXPECT_EQ(d->variables[1], model->variable("B"));
    EXPECT_EQ(d->variables[2], model->variable("x"));
    EXPECT_EQ(d->role->counts[0], 2) << "classification variables";
    EXPECT_EQ(d->stats, model->varInfo());
}

TEST_F(Fixture, LevelsAndLevelTables) {
    const QVVariable *a = model->variable("A");
    const QVVariable *b = model->variable("B");
    ASSERT_TRUE(a && b && a->levels && b->levels);
    EXPECT_EQ(a->kind, QVVAR_KIND_TEXT);
    EXPECT_EQ(b->kind, QVVAR_KIND_NUMERIC);
    EXPECT_EQ(a->levels->levelCount, 2);
    EXPECT_EQ(b->levels->levelCount, 3);
    // The string is built with an explicit width, because the texts are fixed-width fields and are
    // not assumed to end in a null.
    EXPECT_EQ(std::string(a->levels->values[1].text, a->formattedWidth), "a2");
    EXPECT_EQ(a->levels->values[1].value, 1.0) << "a text level's number is its index";
    // A numeric level keeps its own value: the level with index 2 has value 3.0, whereas the text
    // level a2 above has its index, 1.0.
    EXPECT_EQ(b->levels->values[2].value, 3.0);

    // B's level 3 has a label longer than its formatted text.
    EXPECT_EQ(b->formattedWidth, 1u);
    EXPECT_EQ(b->levels->textWidth, 1);
    EXPECT_EQ(b->labelWidth, 10u);
    EXPECT_EQ(std::string(b->levels->values[2].text, b->formattedWidth), "3");
    EXPECT_EQ(std::string(b->levels->values[2].label, b->labelWidth), "three-high");
    // Shorter labels are filled up with blanks to the common width: "1" and nine blanks make 10
    // characters.
    EXPECT_EQ(std::string(b->levels->values[0].label, b->labelWidth), "1         ");
    // Formatted texts lie labelWidth apart.
    for (int l = 0; l < 3; ++l)
        EXPECT_EQ(b->levels->texts[size_t(l) * b->labelWidth], char('1' + l));

    QVResultHandle *h = model->resultHandle();
    // Fetches an effect's level table through the result handle's function table, as a caller
    // outside the builder would.
    auto levels = [&](const char *name) {
        return h->table->qvResultLevels(h, model->effect(name), 0);
    };
    // Without classification variables there is no level table, so callers have to expect a null
    // here.
    EXPECT_EQ(levels("x"), nullptr);
    EXPECT_EQ(levels("Intercept"), nullptr);
    const int32_t *ta = levels("A");
    ASSERT_NE(ta, nullptr);
    EXPECT_EQ(ta[0], 0);
    EXPECT_EQ(ta[1], 1);
    const int32_t *tab = levels("A*B");
    ASSERT_NE(tab, nullptr);
    // One row for each parameter column and one level index for each variable, the last variable
    // moving fastest. For A*B the row number is 3 * (index of A) + (index of B), so a2 with B = 3
    // is row 5.
    const int32_t want[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(tab[2 * r], want[r][0]) << "row " << r;
        EXPECT_EQ(tab[2 * r + 1], want[r][1]) << "row " << r;
    }
    // Result objects for requests 1 to 3 only.
    for (int32_t q = 0; q <= 4; ++q) {
        const QVResultObject *o = h->table->qvResultObject(h, q, 0);
        if (q >= 1 && q <= 3) {
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->request, q);
        } else {
            EXPECT_EQ(o, nullptr);
        }
    }
}

TEST_F(Fixture, RoleRecordAndLookup) {
    const QVRoleRecord *r = model->design()->role;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->roleCount, 4);
    // The fixed order of the roles in the record: frequency, weight, trials, offset. The same
    // order gives their places in a row, from byte 8 on.
    const char *names[4] = {"f", "w", "n", "off"};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r->present[k], 1u);
        EXPECT_EQ(r->roleVars[k], model->variable(names[k])) << "flag order " << k;
    }
    EXPECT_EQ(r->response->variable, model->variable("y"));
    // Analysis variables: x (effect), then the spline covariates z and t.
    ASSERT_EQ(r->counts[1], 3);
    // x comes first as an effect variable and the spline covariates follow in the order of the
    // specification. That gives t the index 2 used below.
    const char *analysis[3] = {"x", "z", "t"};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(r->analysis[k]->variable, model->variable(analysis[k]));

    // Model set-up's rule: offset = 8 + 8 * roles + 8 * (index of the handle in the list).
    QVRoleRequest q{};
    q.code = QVROLE_LOOKUP_BY_NUMBER;
    q.varNumber = model->varNumber("t");
    const QVVarHandle *ht = r->qvRoleLookup(r, &q);
    ASSERT_NE(ht, nullptr);
    int index = -1;
    for (int k = 0; k < r->counts[1]; ++k)
        if (r->analysis[k] == ht) index = k;
    EXPECT_EQ(index, 2);
    // With 4 roles and index 2 this is byte 8 + 32 + 16 = 56 of row 3, where t is 13.
    const double *t = reinterpret_cast<const double *>(row(3) + 8 + 8 * r->roleCount + 8 * index);
    EXPECT_EQ(*t, 13.0);
    EXPECT_EQ(ht->rowOffset, 8 + 8 * 4 + 8 * 2);
    q.varNumber = 999;
    EXPECT_EQ(r->qvRoleLookup(r, &q), nullptr);
    // The valid number is put back so that the request code is the one thing wrong with the next
    // lookup.
    q.varNumber = model->varNumber("t");
    q.code = 2;
    EXPECT_EQ(r->qvRoleLookup(r, &q), nullptr) << "only code 3 looks up";
}

TEST_F(Fixture, RowByteOffsetsByHand) {
    const QVADDModelDesc *d = model->modelDesc();
    // response 0; f 8, w 16, n 24, off 32; x 40, z 48, t 56; 13 parametric columns from 64;
    // z (position 0) at 168; no carried columns (176); A's and B's level indices at 176, 184.
    struct Want {
        const char *name;
        int32_t offset;
    };
    const Want want[] = {{"y", 0},    {"f", 8},  {"w", 16}, {"n", 24},
                         {"off", 32}, {"x", 40}, {"z", 48}, {"t", 56}};
    // Every variable takes one 8-byte word, so these offsets are the word numbers 0 to 7 that
    // want2 checks below.
    for (const Want &w : want) EXPECT_EQ(model->rowOffset(w.name), w.offset) << w.name;
    EXPECT_EQ(d->parmOffset, 64);
    // The 13 parametric columns take 104 bytes: 64 + 104 = 168. One positioned covariate then
    // moves the next offset on by 8 to 176.
    EXPECT_EQ(d->covOffset, 168);
    EXPECT_EQ(d->carryOffset, 176);
    EXPECT_EQ(d->carryLayout, 0u);
    // The last word is B's level index at 184, so a row ends at 192. The reader must report the
    // same size, because callers step through its blocks by it.
    EXPECT_EQ(model->rowBytes(), 192u);
    EXPECT_EQ(model->rowPos("z"), 0);
    EXPECT_EQ(model->rowPos("t"), -1);
    EXPECT_EQ(d->weightVar, model->varNumber("w"));
    EXPECT_EQ(model->varNumber("y"), 1u);
    EXPECT_EQ(d->readerCount, 1);
    EXPECT_EQ(d->readers[0], model->reader(0));
    EXPECT_EQ(d->varInfo, model->varInfo());
    EXPECT_EQ(d->counts->inputRows, 16u);
    EXPECT_EQ(d->counts->nObs, 8.0) << "frequencies of the usable rows";
    uint64_t rb = 0;
    d->readers[0]->table->qvRowQuery(d->readers[0], QVROWQ_ROW_BYTES, &rb, 0);
    EXPECT_EQ(rb, 192u);

    const double *r2 = reinterpret_cast<const double *>(row(2));
    const double want2[] = {3.5, 2, 1, 6, 0.3, 1.5, 0.6, 12};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(r2[k], want2[k]) << "word " << k;
    // Dense columns of row 2 (x = 1.5, A = a2, B = 3).
    const double dense[13] = {1, 1.5, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    // The dense block starts at word 64 / 8 = 8. Its columns are the intercept 0, x 1, A 2 to 3, B
    // 4 to 6 and A*B 7 to 12. Level a2 sets column 2 + 1 = 3, B = 3 sets 4 + 2 = 6 and the cross
    // sets 7 + 1 * 3 + 2 = 12.
    for (int c = 0; c < 13; ++c) EXPECT_EQ(r2[8 + c], dense[c]) << "column " << c;
    EXPECT_EQ(r2[168 / 8], 0.6) << "z in the covariate block";
    EXPECT_EQ(r2[176 / 8], 1.0) << "A's level index";
    EXPECT_EQ(r2[184 / 8], 2.0) << "B's level index";
}

TEST_F(Fixture, OneRowsEffectEntries) {
    QVResultHandle *h = model->resultHandle();
    QVADDRowRecord rec{};
    QVADDEffectLevel lv[5];
    // Fills the entries with a pattern that is none of the expected values, so an entry the fill
    // leaves untouched fails the comparison.
    std::memset(lv, 0x7F, sizeof lv);
    ASSERT_EQ(h->table->qvRowRecordFill(h, row(2), &rec, lv, -1, -1), 0u);
    // A continuous effect gives its value with level 0. A classification effect gives value 1 and
    // the column within the effect: 1 for a2, 2 for B = 3, and 1 * 3 + 2 = 5 for the cross. These
    // entries say in short form what the 13 dense columns say.
    const QVADDEffectLevel want[5] = {{1, 0, 0}, {1.5, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 5, 0}};
    for (int e = 0; e < 5; ++e) {
        EXPECT_EQ(lv[e].value, want[e].value) << "effect " << e;
        EXPECT_EQ(lv[e].level, want[e].level) << "effect " << e;
    }
    EXPECT_EQ(rec.flags, 0u);
    EXPECT_EQ(rec.response, 3.5);
    EXPECT_EQ(rec.freq, 2.0);
    EXPECT_EQ(rec.weight, 1.0);
    EXPECT_EQ(rec.trials, 6.0);
    EXPECT_EQ(rec.offset, 0.3);
    // Without an effect array only the record is filled.
    ASSERT_EQ(h->table->qvRowRecordFill(h, row(3), &rec, nullptr, -1, -1), 0u);
    EXPECT_EQ(rec.response, 0.5);
}

int g_fillInterrupts = 0;
// The code 5 adds 1 and any other code adds 100, so a wrong code cannot pass for a single correct
// delivery.
void onFillInterrupt(QVThread *, void *, int64_t code) { g_fillInterrupts += code == 5 ? 1 : 100; }

// A record fill is a poll point: a mark on the calling thread reaches its callback there.
TEST_F(Fixture, RecordFillIsAPollPoint) {
    QVThread *self = host->qvThreadCurrent(host);
    // The callback is registered on the calling thread, since the fill polls for the thread it
    // runs on. It is taken off again before the fixture destroys the host.
    void *reg = self->qvThreadRegister(self, onFillInterrupt, nullptr, 0);
    g_fillInterrupts = 0;
    // This only leaves a mark; the callback runs at the next poll point, which here is the first
    // record fill. The second fill must find the mark already used up.
    qvHostInterrupt(self, 5);
    QVResultHandle *h = model->resultHandle();
    QVADDRowRecord rec{};
    h->table->qvRowRecordFill(h, row(0), &rec, nullptr, -1, -1);
    EXPECT_EQ(g_fillInterrupts, 1);
    h->table->qvRowRecordFill(h, row(1), &rec, nullptr, -1, -1);
    EXPECT_EQ(g_fillInterrupts, 1) << "delivered once";
    self->qvThreadUnregister(self, reg);
}

TEST_F(Fixture, RecordFlags) {
    QVResultHandle *h = model->resultHandle();
    struct Case {
        uint64_t row;
        const char *what;
        uint32_t flags;
    };
    // Each broken row differs from a usable one in a single column, so the flags can be compared
    // for equality. Row 10 still raises two flags, because z is a spline covariate and also has a
    // place in the covariate block.
    const Case cases[] = {
        {0, "usable", 0},
        {5, "response missing", QVROW_RESPONSE_MISSING},
        {6, "weight 0", QVROW_WEIGHT_BAD},
        {7, "weight -1", QVROW_WEIGHT_BAD},
        {8, "weight missing", QVROW_WEIGHT_BAD},
        {9, "frequency missing", QVROW_FREQ_BAD},
        {15, "frequency 0", QVROW_FREQ_BAD},
        {10, "spline covariate missing", QVROW_SPLINE_MISSING | QVROW_COVARIATE_MISSING},
        {11, "level missing", QVROW_PARM_MISSING},
        {12, "parametric variable missing", QVROW_PARM_MISSING},
        {13, "trials missing", QVROW_TRIALS_OFFSET},
        {14, "offset missing", QVROW_TRIALS_OFFSET},
    };
    for (const Case &c : cases) {
        QVADDRowRecord rec{};
        // Starts with bits set, so the fill has to assign the flags and cannot merely add to what
        // was there. Row 0 must come out as 0.
        rec.flags = 0xFFFF;
        QVADDEffectLevel lv[5];
        ASSERT_EQ(h->table->qvRowRecordFill(h, row(c.row), &rec, lv, -1, -1), 0u);
        EXPECT_EQ(rec.flags, c.flags) << c.what;
        // The flags kept when the model was built must agree with those worked out at the fill, or
        // the sums and the records would use different rows.
        EXPECT_EQ(model->rowFlags()[c.row], c.flags) << c.what;
        // A row with a missing level or parametric value has no column in that effect.
        const bool parm = c.flags & QVROW_PARM_MISSING;
        // Row 11 lacks the level of A, which is effect 2, and row 12 lacks x, which is effect 1.
        // All other rows look at x, whose level is 0 when its value is present.
        EXPECT_EQ(lv[c.row == 11 ? 2 : 1].level, parm ? -1 : 0) << c.what;
    }
    QVADDRowRecord rec{};
    h->table->qvRowRecordFill(h, row(7), &rec, nullptr, -1, -1);
    EXPECT_EQ(rec.weight, -1.0) << "the record keeps the value";
}

// The direct sums over the usable rows 0 to 4.
TEST_F(Fixture, VariableStatistics) {
    // The expected figures come from the source table itself and not from the stored rows, so an
    // error in filling the rows cannot cancel out here.
    const QVRefTable t = fixtureTable();
    QVVarInfo *info = model->varInfo();
    // Looks a record up by variable number; a number that belongs to no variable, such as 99
    // below, gives null.
    auto stats = [&](const char *name) {
        QVVarStatsRequest q{};
        q.varNumber = model->varNumber(name);
        return info->qvVarStatistics(info, &q, 4);
    };
    for (const char *name : {"x", "z", "t", "y", "w"}) {
        SCOPED_TRACE(name);
        const QVRefColumn *c = t.find(name);
        double lo = 1e300, hi = -1e300;
        // Only rows 0 to 4 count. For w the range is 0.5 to 2, although the unusable rows hold 0
        // and -1.
        for (int i = 0; i < 5; ++i) {
            lo = std::min(lo, c->numbers[size_t(i)]);
            hi = std::max(hi, c->numbers[size_t(i)]);
        }
        const QVVarStatsRecord *s = stats(name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->kind, QVSTATS_KIND_RANGE);
        // For a range record the block is an array of doubles. Slots 0 and 1 are the minimum and
        // maximum, 2 and 3 the weighted sums of the values and of their squares, and 6 the sum of
        // the frequencies.
        const double *range = static_cast<const double *>(s->block);
        EXPECT_EQ(range[0], lo);
        EXPECT_EQ(range[1], hi);
    }
    const QVVarStatsRecord *a = stats("A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, QVSTATS_KIND_CLASS);
    const auto *al = static_cast<const QVVarLevelStats *>(a->block);
    EXPECT_EQ(al->levelCount, 2);
    EXPECT_EQ(al->counts[0], 3) << "a1: rows 0, 1, 4 with frequency 1";
    EXPECT_EQ(al->counts[1], 5) << "a2: rows 2, 3 with frequencies 2, 3";
    QVVarStatsRequest none{};
    none.varNumber = 99;
    EXPECT_EQ(info->qvVarStatistics(info, &none, 4), nullptr);
    // Compares addresses: the lookup by variable and the lookup by number must return the same
    // record.
    EXPECT_EQ(info->qvVarStatsGet(info, model->variable("B"), 1), stats("B"));

    // The engine's walk: the list at byte 80, linked at byte 128; the first role-1 record.
    const uint8_t *rec = reinterpret_cast<const uint8_t *const *>(info)[10];
    const uint8_t *found = nullptr;
    int listed = 0;
    // Reads through raw byte offsets instead of the struct's members, so a moved member fails here
    // even if everything still compiles. Index 10 in the line above is byte 80, counted in 8-byte
    // pointers.
    for (; rec; rec = *reinterpret_cast<const uint8_t *const *>(rec + 128), ++listed) {
        uint32_t role;
        std::memcpy(&role, rec + 8, 4);
        if (role == 1 && !found) found = rec;
    }
    EXPECT_EQ(listed, 10) << "every variable of the model";
    ASSERT_NE(found, nullptr);
    const double *block = *reinterpret_cast<const double *const *>(found + 216);
    double s1 = 0, s2 = 0, n = 0, sw = 0, se = 0, sn = 0;
    const QVRefColumn *y = t.find("y"), *w = t.find("w"), *f = t.find("f"), *tr = t.find("n");
    for (size_t i = 0; i < 5; ++i) {
        // Moments use frequency times weight, while n adds the frequency alone. Over the five rows
        // the products are 1, 2, 2, 3 and 0.5, so sw is 8.5 while n is 8, and s1 comes to 14.75.
        const double fw = f->numbers[i] * w->numbers[i];
        s1 += fw * y->numbers[i];
        s2 += fw * y->numbers[i] * y->numbers[i];
        n += f->numbers[i];
        sw += fw;
        se += fw * y->numbers[i];
        sn += fw * tr->numbers[i];
    }
    // These comparisons allow a few units in the last place, since the builder may add the terms
    // in another order than this loop.
    EXPECT_DOUBLE_EQ(block[2], s1);
    EXPECT_DOUBLE_EQ(block[3], s2);
    EXPECT_DOUBLE_EQ(block[6], n);
    const QVADDModelSummary &sum = model->modelDesc()->summary;
    EXPECT_DOUBLE_EQ(sum.respWeight, sw);
    EXPECT_DOUBLE_EQ(sum.respEvents, se);
    EXPECT_DOUBLE_EQ(sum.respTrials, sn);
}

// A two-level text response is stored in the rows as 0 and 1, with 1 for the event level, and its
// statistics become level counts instead of a range.
TEST(DesignBinary, ResponseLevelCountsAndEventLevel) {
    QVHost *host = qvHostCreate();
    QVRefTable t;
    t.addTexts("y", {"no", "yes", "yes", "no", "yes", ""});
    t.addNumbers("f", {1, 2, 1, 1, 3, 1});
    QVRefModelSpec s;
    s.response = "y";
    s.responseClass = true;
    s.eventLevel = "yes";
    s.freq = "f";
    std::string error;
    auto m = qvRefModelBuild(host, t, s, &error);
    ASSERT_NE(m, nullptr) << error;
    const double want[6] = {0, 1, 1, 0, 1, M};
    for (uint64_t i = 0; i < 6; ++i) {
        double y;
        std::memcpy(&y, qvRefStoreRow(m->rows(), i), 8);
        // Compares bit patterns, because the last row holds the missing value and has to hold
        // exactly that one.
        EXPECT_EQ(qvBitsOf(y), qvBitsOf(want[i])) << "row " << i;
    }
    const QVVarStatsRecord *r = m->varInfo()->first;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->role, QVSTATS_ROLE_RESPONSE);
    EXPECT_EQ(r->kind, QVSTATS_KIND_CLASS);
    const auto *l = static_cast<const QVVarLevelStats *>(r->block);
    EXPECT_EQ(l->levelCount, 2);
    EXPECT_EQ(l->eventLevel, 1);
    // Counts are sums of frequencies: "no" has 1 + 1 = 2 and "yes" has 2 + 1 + 3 = 6. The last row
    // has no response level and its frequency 1 is in neither.
    EXPECT_EQ(l->counts[0], 2);
    EXPECT_EQ(l->counts[1], 6);
    EXPECT_EQ(m->modelDesc()->counts->nParmCols, 1) << "intercept only";
    // The model has to be released by hand here, since its own destructor would run only after the
    // host is gone.
    m.reset();
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(DesignRefusals, BadModelDescriptionsSayWhy) {
    QVHost *host = qvHostCreate();
    const QVRefTable t = fixtureTable();
    struct Case {
        const char *what;
        // A plain function pointer is enough, as the edits capture nothing. Each one is applied to
        // a fresh copy of a specification that builds, so its single change is what causes the
        // refusal.
        void (*edit)(QVRefModelSpec &);
    };
    const Case cases[] = {
        {"no response", [](QVRefModelSpec &s) { s.response.clear(); }},
        {"unknown column", [](QVRefModelSpec &s) { s.effects.push_back("nope"); }},
        {"text column as a number", [](QVRefModelSpec &s) { s.weight = "A"; }},
        {"positions with a gap",
         [](QVRefModelSpec &s) {
             // Position 1 is taken while no covariate has position 0; positions must run from 0
             // without holes.
             s.splineCovs = {{"z", 1}};
         }},
        {"duplicate position",
         [](QVRefModelSpec &s) {
             s.splineCovs = {{"z", 0}, {"t", 0}};
         }},
        {"two roles", [](QVRefModelSpec &s) { s.offset = "w"; }},
        {"bad assignment",
         [](QVRefModelSpec &s) {
             // Two entries for a table of 16 rows; an assignment names a reader for every row.
             s.assignment = {0, 1};
         }},
        {"block size 0", [](QVRefModelSpec &s) { s.reader.blockRows = 0; }},
        {"a classification variable twice in one effect",
         [](QVRefModelSpec &s) { s.effects.push_back("A*B*A"); }},
        {"a numeric variable twice in one effect",
         [](QVRefModelSpec &s) { s.effects.push_back("x*x"); }},
    };
    for (const Case &c : cases) {
        QVRefModelSpec s = fixtureSpec();
        c.edit(s);
        std::string error;
        EXPECT_EQ(qvRefModelBuild(host, t, s, &error), nullptr) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        // A refused build must give back everything it took from the host. Checking after each
        // case ties a leftover to the case that caused it.
        EXPECT_EQ(qvHostLiveTotal(host), 0) << c.what;
    }
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// The parameter columns of an effect are the product of its variables' level counts, taken in
// 64 bits: a cross past the stated limit (or past any integer) is refused with its count and
// the level counts, and a model at the limit is built.
TEST(DesignRefusals, ParameterColumnsPastTheLimitAreRefusedWithTheirCount) {
    QVHost *host = qvHostCreate();
    // Eight columns of 256 levels over 256 rows (each row its own level in each column).
    QVRefTable t;
    std::vector<double> y(256);
    for (size_t i = 0; i < y.size(); ++i) y[i] = double(i % 7);
    t.addNumbers("y", y);
    std::vector<std::string> names;
    for (int c = 0; c < 8; ++c) {
        std::vector<double> v(256);
        // The multiplier 2c + 1 is odd, so it has no factor in common with 256 and the products
        // run through all 256 values once. For c = 1, row 86 gives 258 % 256 = 2.
        for (size_t i = 0; i < v.size(); ++i) v[i] = double((i * (2 * c + 1)) % 256);
        names.push_back(std::string(1, char('a' + c)));
        t.addNumbers(names.back(), v);
    }
    struct Case {
        std::string effect, message;
    };
    const Case cases[] = {
        // 256^2 = 65536.
        {"a*b", "the effect \"a*b\" has 65536 parameter columns (levels 256 x 256), more than "
                "the 32768 a model may have"},
        // 256^4 = 2^32, which a 32-bit count wraps to 0.
        {"a*b*c*d", "has 4294967296 parameter columns"},
        // 256^8 = 2^64, past any 64-bit count.
        {"a*b*c*d*e*f*g*h", "has more than 9223372036854775806 parameter columns"},
    };
    for (const Case &c : cases) {
        QVRefModelSpec s;
        s.response = "y";
        // All eight columns are classification variables in every case, but only the effect adds
        // parameter columns, so the refusal depends on the cross alone.
        s.classVars = names;
        s.effects = {c.effect};
        std::string error;
        EXPECT_EQ(qvRefModelBuild(host, t, s, &error), nullptr) << c.effect;
        // Searches for a part of the message, so the later cases can pin down the count without
        // spelling out the whole text.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(qvHostLiveTotal(host), 0) << c.effect;
    }
    // Over the effects together: the intercept, 127 effects a*uR of 256 columns and one of
    // `levels` columns: 32768 at 255 levels (built), 32769 at 256 (refused).
    for (const int levels : {255, 256}) {
        QVRefTable u = t;
        QVRefModelSpec s;
        s.response = "y";
        // The u columns are left out of this list, so they stay numeric and a*uR has 256 x 1
        // columns. With the intercept that makes 1 + 127 * 256 = 32513 before w is added.
        s.classVars = {"a", "w"};
        for (int r = 0; r < 127; ++r) {
            // Each u column reuses the values of y under a new name; only the number of columns
            // matters in this test.
            u.addNumbers("u" + std::to_string(r), y);
            s.effects.push_back("a*u" + std::to_string(r));
        }
        std::vector<double> w(256);
        // With 256 rows, i % levels takes exactly the wanted number of distinct values, for 255 as
        // well as for 256.
        for (size_t i = 0; i < w.size(); ++i) w[i] = double(i % size_t(levels));
        u.addNumbers("w", w);
        s.effects.push_back("w");
        std::string error;
        auto m = qvRefModelBuild(host, u, s, &error);
        if (levels == 255) {
            ASSERT_NE(m, nullptr) << error;
            EXPECT_EQ(m->nParmCols(), kQVRefMaxParmColumns);
        } else {
            EXPECT_EQ(m, nullptr);
            // The limit is checked on the running total, so the message names the effect that went
            // past it: 32513 + 256 = 32769.
            EXPECT_NE(error.find("the effects up to \"w\" have 32769 parameter columns"),
                      std::string::npos)
                << error;
        }
    }
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// Spline covariates read in place: where the positioned ones lie among the analysis variables
// one after another in position order, covOffset points there and the rows have no block of
// them; out of that order the block stays. Either way every row holds each covariate's value
// at covOffset + 8 * position, and every other offset is the block layout's.
TEST(DesignCovariates, InPlaceWhereTheAnalysisVariablesHoldThemInOrder) {
    struct Case {
        const char *what;
        std::vector<QVRefSplineCov> covs;
        int32_t covOffset; // in place; -1: the block stays
    };
    // In the fixture's layout x lies at 40 and the spline covariates follow from 48 in the order
    // listed. "t and z at 0 and 1" therefore works, as t is listed first and lies at 48. For x at
    // 1 and z at 0 the order is wrong, because x lies before z.
    const Case cases[] = {
        {"z at 0, t through the role record", {{"z", 0}, {"t", -1}}, 48},
        {"z and t at 0 and 1", {{"z", 0}, {"t", 1}}, 48},
        {"t and z at 0 and 1", {{"t", 0}, {"z", 1}}, 48},
        {"z and t at 1 and 0: out of order", {{"z", 1}, {"t", 0}}, -1},
        {"x, an effect variable, at 0", {{"x", 0}, {"t", 1}}, 40},
        {"z at 0, the effect variable x at 1: out of order", {{"z", 0}, {"x", 1}}, -1},
        {"none positioned", {{"z", -1}}, -1},
    };
    QVHost *host = qvHostCreate();
    const QVRefTable t = fixtureTable();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QVRefModelSpec s = fixtureSpec();
        s.splineCovs = c.covs;
        std::string error;
        auto block = qvRefModelBuild(host, t, s, &error);
        ASSERT_NE(block, nullptr) << error;
        // The only difference between the two models, so any change in layout or bytes comes from
        // sharing the covariates.
        s.covariatesInPlace = true;
        auto shared = qvRefModelBuild(host, t, s, &error);
        ASSERT_NE(shared, nullptr) << error;
        const QVADDModelDesc *db = block->modelDesc(), *ds = shared->modelDesc();
        int32_t known = 0;
        // Counts the covariates that have a position; each takes 8 bytes in the block layout and
        // none when read in place.
        for (const QVRefSplineCov &v : c.covs) known += v.rowPos >= 0;
        const bool inPlace = c.covOffset >= 0;
        EXPECT_EQ(ds->covOffset, inPlace ? c.covOffset : db->covOffset);
        // With z and t positioned, a row shrinks from 200 to 184 bytes, and the carried columns
        // start at 168 instead of 184.
        EXPECT_EQ(shared->rowBytes(), block->rowBytes() - (inPlace ? 8u * uint64_t(known) : 0u));
        EXPECT_EQ(ds->parmOffset, db->parmOffset);
        const int32_t shift = inPlace ? 8 * known : 0;
        EXPECT_EQ(ds->carryOffset, db->carryOffset - shift);
        for (const char *v : {"y", "f", "w", "n", "off", "x", "z", "t"})
            EXPECT_EQ(shared->rowOffset(v), block->rowOffset(v)) << v;
        for (const char *v : {"A", "B"})
            EXPECT_EQ(shared->variable(v)->designIndex, block->variable(v)->designIndex) << v;
        EXPECT_EQ(shared->rowFlags(), block->rowFlags());
        for (uint64_t i = 0; i < t.rows(); ++i) {
            const uint8_t *rb = qvRefStoreRow(block->rows(), i);
            const uint8_t *rs = qvRefStoreRow(shared->rows(), i);
            for (const QVRefSplineCov &v : c.covs) {
                if (v.rowPos < 0) continue;
                const double want = t.find(v.name)->numbers[i];
                // The same address rule must work for both layouts, so a consumer need not know
                // which one it has. Bytes are compared because row 10 holds a missing z.
                EXPECT_EQ(std::memcmp(rs + ds->covOffset + 8 * v.rowPos, &want, 8), 0)
                    << v.name << " in row " << i;
                EXPECT_EQ(std::memcmp(rb + db->covOffset + 8 * v.rowPos, &want, 8), 0)
                    << v.name << " in row " << i;
            }
            // Up to the end of the parametric columns the two layouts are identical. Behind that
            // the shared row lacks the block, so the later bytes lie at other offsets and are left
            // out.
            EXPECT_EQ(std::memcmp(rs, rb, size_t(db->parmOffset + 8 * block->nParmCols())), 0)
                << "row " << i;
        }
    }
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(DesignReaders, AssignmentSplitsTheRows) {
    QVHost *host = qvHostCreate();
    QVRefModelSpec s = fixtureSpec();
    // Entry i is the reader of row i: reader 0 gets the even rows and reader 1 the odd ones, eight
    // each.
    s.assignment = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    s.reader.blockRows = 3;
    std::string error;
    auto m = qvRefModelBuild(host, fixtureTable(), s, &error);
    ASSERT_NE(m, nullptr) << error;
    ASSERT_EQ(m->readerCount(), 2);
    for (int k = 0; k < 2; ++k) {
        QVRowReader *r = m->reader(k);
        uint64_t rows = 0, total = 0;
        r->table->qvRowQuery(r, QVROWQ_ROWS, &rows, 0);
        // ROWS is the reader's own share, while TOTAL is the number of rows in the whole store.
        r->table->qvRowQuery(r, QVROWQ_TOTAL, &total, 0);
        EXPECT_EQ(rows, 8u);
        EXPECT_EQ(total, 16u);
        // The call returns the number of rows delivered: a full block of 3 out of the reader's 8.
        ASSERT_EQ(r->table->qvRowReadBlock(r, 0), 3);
        const uint8_t *b = nullptr;
        r->table->qvRowQuery(r, QVROWQ_BLOCK, &b, 0);
        // A block holds its rows one after another, so the second starts rowBytes in. Reader 0
        // delivers rows 0, 2, 4 and reader 1 rows 1, 3, 5, which makes the second row 2 + k.
        EXPECT_EQ(std::memcmp(b + m->rowBytes(), qvRefStoreRow(m->rows(), uint64_t(2 + k)),
                              size_t(m->rowBytes())),
                  0)
            << "reader " << k << "'s second row is row " << 2 + k;
    }
    m.reset();
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// 40,000 rows (the fixture's 16 repeated, x and z moved a little each time) on 4 readers fill
// and sum on threads: every row's bytes, the flags, the statistics and the summary equal those
// of one reader bit for bit, and the sums equal a direct walk over the usable rows.
TEST(DesignThreads, RowsAndSumsOnThreadsEqualOneWalk) {
    const QVRefTable base = fixtureTable();
    QVRefTable t;
    const size_t copies = 2500;
    for (const QVRefColumn &c : base.columns) {
        // Texts are repeated unchanged, so A keeps its two levels however many copies there are.
        if (c.isText) {
            std::vector<std::string> v;
            for (size_t k = 0; k < copies; ++k) v.insert(v.end(), c.texts.begin(), c.texts.end());
            t.addTexts(c.name, v);
            continue;
        }
        // Copy k moves x and z by k / 1000, up to 2.499 in the last one. Missing cells are left
        // alone, so the same rows stay unusable in every copy.
        std::vector<double> v;
        for (size_t k = 0; k < copies; ++k)
            for (double x : c.numbers)
                v.push_back(
                    (c.name == "x" || c.name == "z") && !qvIsMissing(x) ? x + 1e-3 * double(k) : x);
        t.addNumbers(c.name, v);
    }
    QVHost *host = qvHostCreate();
    std::string error;
    QVRefModelSpec s = fixtureSpec();
    s.readers = 1;
    auto one = qvRefModelBuild(host, t, s, &error);
    ASSERT_NE(one, nullptr) << error;
    s.readers = 4;
    auto four = qvRefModelBuild(host, t, s, &error);
    ASSERT_NE(four, nullptr) << error;
    ASSERT_EQ(qvRefStoreRows(four->rows()), t.rows());
    EXPECT_EQ(four->rowFlags(), one->rowFlags());
    const size_t bytes = size_t(one->rowBytes());
    // Differing rows are counted and checked once, so a fault gives one failure and not up to
    // 40,000.
    size_t differ = 0;
    for (uint64_t i = 0; i < t.rows(); ++i)
        differ +=
            std::memcmp(qvRefStoreRow(four->rows(), i), qvRefStoreRow(one->rows(), i), bytes) != 0;
    EXPECT_EQ(differ, 0u);
    const QVADDModelSummary &a = one->modelDesc()->summary, &b = four->modelDesc()->summary;
    // Rounding makes a floating-point sum depend on how its terms are grouped. Equal bits
    // therefore require that the grouping does not change with the number of readers.
    EXPECT_EQ(qvBitsOf(b.respWeight), qvBitsOf(a.respWeight));
    EXPECT_EQ(qvBitsOf(b.respEvents), qvBitsOf(a.respEvents));
    EXPECT_EQ(qvBitsOf(b.respTrials), qvBitsOf(a.respTrials));
    EXPECT_EQ(qvBitsOf(four->modelDesc()->counts->nObs), qvBitsOf(one->modelDesc()->counts->nObs));
    // Goes straight through the returned record, so the name must be that of a variable in the
    // model.
    const auto block = [](QVRefModel &m, const char *name) {
        QVVarStatsRequest q{};
        q.varNumber = m.varNumber(name);
        return m.varInfo()->qvVarStatistics(m.varInfo(), &q, 4)->block;
    };
    for (const char *name : {"x", "z", "t", "y", "w", "f", "n", "off"}) {
        const auto *r1 = static_cast<const double *>(block(*one, name));
        const auto *r4 = static_cast<const double *>(block(*four, name));
        // The slots compared are the minimum, the maximum, the two weighted sums and the frequency
        // sum.
        for (int k : {0, 1, 2, 3, 6}) EXPECT_EQ(qvBitsOf(r4[k]), qvBitsOf(r1[k])) << name << k;
    }
    for (const char *name : {"A", "B"}) {
        const auto *l1 = static_cast<const QVVarLevelStats *>(block(*one, name));
        const auto *l4 = static_cast<const QVVarLevelStats *>(block(*four, name));
        // Must be fatal: the loop below indexes both count arrays with the first model's level
        // count.
        ASSERT_EQ(l4->levelCount, l1->levelCount) << name;
        for (int32_t k = 0; k < l1->levelCount; ++k) EXPECT_EQ(l4->counts[k], l1->counts[k]);
    }
    // The direct walk: rows 0 to 4 of every copy are the usable ones.
    const std::vector<double> &x = t.find("x")->numbers, &f = t.find("f")->numbers,
                              &w = t.find("w")->numbers;
    double sx = 0, sw = 0, n = 0;
    for (size_t i = 0; i < t.rows(); ++i) {
        if (i % 16 >= 5) continue;
        sx += f[i] * w[i] * x[i];
        sw += f[i] * w[i];
        n += f[i];
    }
    const auto *rx = static_cast<const double *>(block(*four, "x"));
    // Only near equality is asked here, since this loop adds the rows one by one and the builder
    // may group them differently.
    EXPECT_DOUBLE_EQ(rx[2], sx);
    EXPECT_DOUBLE_EQ(rx[6], n);
    EXPECT_DOUBLE_EQ(b.respWeight, sw);
    // a, b and rx point into the models, so their last use has to come before these resets, and
    // both models must be gone before the host is destroyed.
    one.reset();
    four.reset();
    EXPECT_EQ(qvHostDestroy(host), 0);
}

} // namespace

} // namespace test_design
