// Convergence reports: result code to reason, status and messages; the reason line with and
// without the message prefix; gradient and Hessian notes; the performance form.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "qvadd_tables.h"
#include "qvmissing.h"
#include "qvoptimizer.h"
#include "tests/tables/table_fixture.h"

namespace test_convergence {

namespace {

using qvhost::JournalRecordKind;
using tabletest::TableFixture;
using tabletest::utf8;

// Number and severity of a journal message. The defaulted comparison lets whole vectors of them be
// checked in one EXPECT_EQ, order included.
struct Msg {
    uint32_t number;
    int64_t severity;
    bool operator==(const Msg &) const = default;
};

// Lets googletest print readable values on a mismatch. The switch back to std::dec keeps the
// severity, and whatever is streamed later, out of hexadecimal.
std::ostream &operator<<(std::ostream &os, const Msg &m) {
    return os << std::hex << "0x" << m.number << std::dec << "/" << m.severity;
}

// A finished optimizer built by hand: opt points at the members below, so a test sets up an
// outcome by changing those members and the engine's status codes, then builds the report with
// row() and compares the table, the journal and engine->status.
class Convergence : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        if (HasFatalFailure()) return;
        loadReport();
        // Makes the factory in advance, because the convergence report returns null rather than
        // making one itself. The report extension has to be loaded by then.
        ASSERT_NE(qvaddTableFactory(engine), nullptr);
        engine->hostContext = qvHostContext(host);
        engine->workPool = pool;
        opt.technique = &technique;
        opt.results = &results;
        opt.iteration = &iteration;
        opt.progress = &progress;
        results.details = details;
        results.absconv = 1e-9;
        results.absfconv = 0;
        // More digits than the reason text shows: the expected text has seven significant digits,
        // 2.107342e-08.
        results.fconv = 2.107342425544702e-08;
        results.fconv2 = 0.5;
        results.absxconv = 1e-8;
        results.xconv = 3e-8;
        results.absgconv = 1e-5;
        results.gconv = 1e-7;
        results.gconv2 = 2.5;
        results.memoryBytes = 4096;
        results.sizeValue = 5000;
        results.sizeLimit = 1000;
        results.iterationLimit = 200;
        // Compared with results.iterationLimit: 50 iterations are below the limit of 200 set here,
        // but reach the limit of 50 that one case sets.
        iteration.iterations = 50;
        progress.gradFlag = 1;
        engine->optimizers[QVADD_OPT_INNER] = &opt;
        // Missing stands for a setting that was not given; PerformanceForm puts its own limits
        // into maxIter.
        engine->fitSettings.maxIter = qvMissing();
        engine->fitSettings.fconv = qvMissing();
        engine->fitSettings.absFconv = qvMissing();
    }
    void TearDown() override {
        // Tables go back while the engine, its factory and the report extension still exist; the
        // base TearDown takes those down.
        for (QVTable *t : made) qvaddTableRelease(engine, &t);
        TableFixture::TearDown();
    }
    // Keeps journal order, which the expected lists with two messages depend on.
    std::vector<Msg> messages() const {
        std::vector<Msg> out;
        for (const auto &r : records())
            if (r.kind == JournalRecordKind::Message) out.push_back({r.number, r.severity});
        return out;
    }
    // Reason lines are plain journal lines, kept apart from numbered messages so that each can be
    // checked without the other.
    std::vector<qvhost::JournalRecord> lines() const {
        std::vector<qvhost::JournalRecord> out;
        for (const auto &r : records())
            if (r.kind == JournalRecordKind::Line) out.push_back(r);
        return out;
    }
    // The single row of a report table: reason and status.
    std::pair<std::string, int32_t> row(QVTable *t) {
        // Noted before any check, so that the table is released in TearDown even when the early
        // return below is taken.
        made.push_back(t);
        const QVReportTableView v = qvReportSnapshot(t);
        EXPECT_EQ(v.name, "ConvergenceStatus");
        EXPECT_EQ(v.rowCount(), 1u);
        // Reading row 0 of an empty table is avoided; -99 is a status that no case expects, so the
        // caller's comparison fails as well.
        if (v.rowCount() != 1) return {"", -99};
        // The column is made exactly as wide as its text, without padding.
        EXPECT_EQ(v.column("Reason")->width, v.trimmed(0, "Reason").size());
        return {v.trimmed(0, "Reason"), v.integer(0, "Status")};
    }
    // Needed between cases that share one fixture: records would otherwise pile up and
    // engine->status would keep the value of an earlier case. The tables already made stay in the
    // list until TearDown.
    void reset() {
        qvhost::qvJournalClear(journal);
        engine->status = 0;
    }

    QVOptimizer opt{};
    int32_t technique = QV_OPT_TECH_NEWTON;
    QVOptimizerResults results{};
    QVOptimizerIteration iteration{};
    QVOptimizerProgress progress{};
    // Reason codes for results 101 to 108, found at index r - 101: 101 reads the 7 at index 0 and
    // 108 the 42 at index 7. The zeros between them would expose a wrong index.
    int32_t details[8] = {7, 0, 0, 0, 0, 0, 0, 42};
    std::vector<QVTable *> made;
};

// Runs the report once per result code. Codes 1 to 10 name a satisfied criterion or an unchanged
// step, 101 and 108 take their number from details, and the negative ones are failures that also
// issue a message.
TEST_F(Convergence, ResultCodesGiveReasonStatusAndMessages) {
    const std::string crit = "Convergence criterion (";
    struct Case {
        int32_t r;
        uint8_t warnFlag;
        int32_t iterationLimit;
        std::string reason;
        // Expected both in the table's Status column and in results.statusClass.
        int32_t s;
        std::vector<Msg> msgs;
        bool line; // the reason written as a journal line
        // Equals the highest severity among the expected messages, or 0 without any; writing the
        // reason line does not raise it.
        int32_t status;
    };
    // The same message at three severities, since the result code decides how serious it is. The
    // start-moved warning depends on warnFlag and comes before it.
    const Msg f2{QV_OPT_MSG_NOT_CONVERGED, 2}, f3{QV_OPT_MSG_NOT_CONVERGED, 3},
        f4{QV_OPT_MSG_NOT_CONVERGED, 4}, warn{QV_OPT_MSG_START_MOVED, 3};
    // Result -5 appears twice: with 50 iterations done, a limit of 200 was not reached and the
    // message has severity 2, while a limit of 50 was reached and raises it to 4. The unknown
    // codes -77 and 77 share one reason and status, but just the negative one issues a message.
    // Result -12 has a message and no reason line.
    const Case cases[] = {
        {1, 0, 200, crit + "ABSCONV=1e-09) satisfied.", 0, {}, true, 0},
        {2, 0, 200, crit + "ABSFCONV=0) satisfied.", 0, {}, true, 0},
        {3, 0, 200, crit + "ABSGCONV=1e-05) satisfied.", 0, {}, true, 0},
        {4, 0, 200, crit + "ABSXCONV=1e-08) satisfied.", 0, {}, true, 0},
        {5, 0, 200, crit + "FCONV=2.107342e-08) satisfied.", 0, {}, true, 0},
        {6, 0, 200, crit + "GCONV=1e-07) satisfied.", 0, {}, true, 0},
        {7, 0, 200, crit + "XCONV=3e-08) satisfied.", 0, {}, true, 0},
        {8, 0, 200, crit + "FCONV2=0.5) satisfied.", 0, {}, true, 0},
        {9, 0, 200, crit + "GCONV2=2.5) satisfied.", 0, {}, true, 0},
        {10,
         0,
         200,
         "The optimization stopped: the last step left the parameters unchanged.",
         0,
         {},
         true,
         0},
        {101, 0, 200, "The optimization stopped (reason code 7).", 0, {}, true, 0},
        {108, 0, 200, "The optimization stopped (reason code 42).", 0, {}, true, 0},
        {1234567,
         0,
         200,
         "The optimization technique Newton-Raphson is not available.",
         2,
         {},
         true,
         0},
        {-12,
         0,
         200,
         "No optimization was done; the objective was evaluated at the starting values only.",
         0,
         {f4},
         false,
         4},
        {-11,
         0,
         200,
         "The optimization was not started: a bound pair or an option is invalid.",
         3,
         {f4},
         true,
         4},
        {-10,
         0,
         200,
         "The derivatives could not be computed at the starting values.",
         3,
         {f4},
         true,
         4},
        {-10,
         1,
         200,
         "The derivatives could not be computed at the starting values.",
         3,
         {warn, f4},
         true,
         4},
        {-9, 0, 200, "Work space of 4096 bytes could not be allocated.", 2, {f3}, true, 3},
        {-8,
         0,
         200,
         "The Newton-Raphson technique cannot optimize 5000 parameters; it takes at most 1000.",
         2,
         {f3},
         true,
         3},
        {-5,
         0,
         200,
         "The optimization reached its iteration or function-call limit before converging.",
         1,
         {f2},
         true,
         2},
        {-5,
         0,
         50,
         "The optimization reached its iteration or function-call limit before converging.",
         1,
         {f4},
         true,
         4},
        {-4,
         0,
         200,
         "The trust region shrank to nothing without a lower objective.",
         3,
         {f4},
         true,
         4},
        {-3, 0, 200, "The line search found no point with a lower objective.", 3, {f4}, true, 4},
        {-2, 0, 200, "The Hessian could not be made usable.", 3, {f4}, true, 4},
        {-1, 0, 200, "The optimization found no solution.", 3, {f4}, true, 4},
        {-10000000, 0, 200, "The optimization found no solution.", 3, {f4}, true, 4},
        {-10000000, 1, 200, "The optimization found no solution.", 3, {warn, f4}, true, 4},
        {-77, 0, 200, "The optimization ended for an unrecognized reason.", 2, {f4}, true, 4},
        {77, 0, 200, "The optimization ended for an unrecognized reason.", 2, {}, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "r = " << c.r << " warnFlag " << int(c.warnFlag)
                                        << " limit " << c.iterationLimit);
        reset();
        engine->fitOptStatus = c.r;
        opt.warnFlag = c.warnFlag;
        results.iterationLimit = c.iterationLimit;
        // A value outside the expected 0 to 3, so that a report that never writes the field cannot
        // pass by keeping an earlier case's result.
        results.statusClass = -1;
        const auto [reason, s] = row(qvaddTableConvergenceStatus(engine));
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(s, c.s);
        EXPECT_EQ(results.statusClass, c.s);
        EXPECT_EQ(messages(), c.msgs);
        const auto ls = lines();
        // A fatal check, because ls[0] is read next.
        ASSERT_EQ(ls.size(), c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(utf8(ls[0].text.data(), ls[0].text.size()), c.reason);
            EXPECT_EQ(ls[0].level, 2);
        }
        EXPECT_EQ(engine->status, c.status);
    }
}

TEST_F(Convergence, NotConvergedNamesTheTechnique) {
    engine->fitOptStatus = -3;
    row(qvaddTableConvergenceStatus(engine));
    const auto r = records();
    ASSERT_FALSE(r.empty());
    // The message is the first record; the reason line follows it, so index 0 is the text that
    // names the technique.
    EXPECT_EQ(utf8(r[0].text.data(), r[0].text.size()),
              "The Newton-Raphson optimization did not converge.");
}

TEST_F(Convergence, TechniqueNoneGivesOneNote) {
    // opt.technique points at this member, so the change reaches the optimizer without further
    // setup.
    technique = QV_OPT_TECH_NONE;
    engine->fitOptStatus = QV_OPT_NOT_OPTIMIZED;
    const auto [reason, s] = row(qvaddTableConvergenceStatus(engine));
    EXPECT_EQ(s, 0);
    // Without a technique, skipping the optimization is expected: a note of severity 2 takes the
    // place of the not-converged error, the status is 0 and no reason line is written.
    EXPECT_EQ(messages(), (std::vector<Msg>{{QV_OPT_MSG_NOT_OPTIMIZED, 2}}));
    EXPECT_TRUE(lines().empty());
}

TEST_F(Convergence, PrefixedReasonLine) {
    // With the prefix on, the reason goes out through a format that starts with %3z, at level 0
    // and with severity 2, instead of as a plain line at level 2.
    engine->msgPrefix = 1;
    for (int32_t r : {3, -3}) {
        SCOPED_TRACE(r);
        reset();
        engine->fitOptStatus = r;
        row(qvaddTableConvergenceStatus(engine));
        const auto ls = lines();
        ASSERT_FALSE(ls.empty());
        // The last line is the reason.
        const auto &line = ls.back();
        EXPECT_EQ(line.level, 0);
        EXPECT_EQ(utf8(line.format.data(), 3), "%3z");
        EXPECT_EQ(line.severity, 2);
        // A lower bound, because the prefixed line alone accounts for 2 while result -3 also
        // issues the not-converged message of severity 4.
        EXPECT_GE(engine->status, 2);
        ASSERT_NE(engine->msgBuf, nullptr);
        // The format is put together in the engine's own message buffer, so the prefix must be
        // found there too.
        EXPECT_EQ(utf8(engine->msgBuf, 3), "%3z");
    }
}

// Extra notes after convergence. A largest gradient of 0.002 draws one and 0.001 does not; result
// 6 (GCONV) has its own wording; a gradFlag of 1 selects the plain message, 0 and -1 the _FD one.
// The Hessian note depends on noteFlag and follows the gradient note when both apply. A failed run
// gets neither gradient note.
TEST_F(Convergence, GradientAndHessianNotes) {
    struct Case {
        int32_t r;
        double largest;
        int32_t gradFlag;
        int32_t noteFlag;
        std::vector<uint32_t> notes;
    };
    const Case cases[] = {
        {3, 0.002, 1, 0, {QV_OPT_MSG_GRADIENT_LARGE}},
        {3, 0.002, 0, 0, {QV_OPT_MSG_GRADIENT_LARGE_FD}},
        {6, 0.002, 1, 0, {QV_OPT_MSG_GCONV_LARGE}},
        {6, 0.002, -1, 0, {QV_OPT_MSG_GCONV_LARGE_FD}},
        {3, 0.001, 1, 0, {}},
        {-3, 0.002, 1, 0, {QV_OPT_MSG_NOT_CONVERGED}},
        {3, 0.0, 1, 1, {QV_OPT_MSG_HESSIAN_NOT_PD}},
        {6, 0.5, 1, 1, {QV_OPT_MSG_GCONV_LARGE, QV_OPT_MSG_HESSIAN_NOT_PD}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << " " << c.largest << " " << c.gradFlag);
        reset();
        engine->fitOptStatus = c.r;
        iteration.largestGradient = c.largest;
        progress.gradFlag = c.gradFlag;
        progress.noteFlag = c.noteFlag;
        row(qvaddTableConvergenceStatus(engine));
        std::vector<uint32_t> got;
        for (const Msg &m : messages()) got.push_back(m.number);
        EXPECT_EQ(got, c.notes);
        // Notes raise the status to 2. The failed case is left out, as its not-converged message
        // raises it further.
        if (c.r > 0 && !c.notes.empty()) {
            EXPECT_EQ(engine->status, 2);
        }
    }
}

TEST_F(Convergence, OptimizerChoiceUsesTheNames) {
    // The copy shares technique, iteration and progress with opt but gets its own results, so what
    // the report writes for one optimizer does not land in the other's.
    QVOptimizer smooth = opt;
    QVOptimizerResults smoothResults = results;
    smooth.results = &smoothResults;
    engine->optimizers[QVADD_OPT_SMOOTH] = &smooth;
    engine->fitOptStatus = 3;
    // The two status codes differ so that the reason shows which optimizer was read: 5 gives FCONV
    // for the smoothing one, 3 gives ABSGCONV for the inner one.
    engine->smoothOptStatus = 5;
    engine->termCount = 1;
    engine->nTermsActive = 1;
    engine->nSmooth = 1;
    EXPECT_EQ(row(qvaddTableConvergenceStatus(engine)).first,
              "Convergence criterion (FCONV=2.107342e-08) satisfied.");
    // Without smoothing terms the report goes back to the inner optimizer, although a smoothing
    // optimizer is still set.
    engine->nSmooth = 0;
    EXPECT_EQ(row(qvaddTableConvergenceStatus(engine)).first,
              "Convergence criterion (ABSGCONV=1e-05) satisfied.");
}

// Two ways to get a null table with different side effects: without an optimizer nothing is
// written and the status stays 0, whereas without a factory the message and the reason line still
// reach the journal.
TEST_F(Convergence, NoOptimizerOrNoFactory) {
    engine->optimizers[QVADD_OPT_INNER] = nullptr;
    engine->fitOptStatus = -3;
    EXPECT_EQ(qvaddTableConvergenceStatus(engine), nullptr);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(engine->status, 0);

    engine->optimizers[QVADD_OPT_INNER] = &opt;
    QVTableFactory *f = engine->tableFactory;
    engine->tableFactory = nullptr; // the report does not make a factory
    EXPECT_EQ(qvaddTableConvergenceStatus(engine), nullptr);
    EXPECT_EQ(messages(), (std::vector<Msg>{{QV_OPT_MSG_NOT_CONVERGED, 4}}));
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_EQ(engine->tableFactory, nullptr);
    // Put back so that teardown finds the engine as SetUp left it.
    engine->tableFactory = f;
}

// A journal whose technique text for Newton-Raphson holds a '%'.
QVStatus (*gFormat)(QVJournal *, int64_t, char16_t *, int64_t, int64_t *, va_list) = nullptr;
QVStatus percentTechnique(QVJournal *j, int64_t number, char16_t *buf, int64_t cap, int64_t *len,
                          va_list args) {
    // Answers for one message number and passes the others on, with the argument list untouched,
    // so gFormat must hold the real function before this one is installed.
    if (number != qvaddTechniqueMessage(QV_OPT_TECH_NEWTON))
        return gFormat(j, number, buf, cap, len, args);
    const std::u16string t = u"50% Newton %s";
    for (size_t i = 0; i < t.size() && static_cast<int64_t>(i) < cap - 1; ++i) buf[i] = t[i];
    buf[t.size()] = 0;
    *len = static_cast<int64_t>(t.size());
    return 0;
}

// The technique text is inserted into other texts, which must not treat it as a format again: a
// second pass would take "%s" for a conversion with no argument behind it. Result
// QV_OPT_NO_TECHNIQUE checks the table and the reason line, -4 the not-converged message.
TEST_F(Convergence, PercentInTechniquePrintsLiterally) {
    gFormat = journal->qvMessageFormat;
    journal->qvMessageFormat = percentTechnique;
    engine->fitOptStatus = QV_OPT_NO_TECHNIQUE;
    const auto [reason, s] = row(qvaddTableConvergenceStatus(engine));
    EXPECT_EQ(reason, "The optimization technique 50% Newton %s is not available.");
    const auto ls = lines();
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(utf8(ls[0].text.data(), ls[0].text.size()), reason);
    reset();
    engine->fitOptStatus = -4;
    row(qvaddTableConvergenceStatus(engine));
    const auto r = records();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(utf8(r[0].text.data(), r[0].text.size()),
              "The 50% Newton %s optimization did not converge.");
    // gFormat is shared with the overlong test, which saves it afresh; the journal gets its own
    // function back before teardown.
    journal->qvMessageFormat = gFormat;
}

// A journal that fills the buffer to its capacity and reports far more.
QVStatus overlong(QVJournal *j, int64_t number, char16_t *buf, int64_t cap, int64_t *len,
                  va_list args) {
    // Two texts are made overlong, the technique name and the line-search reason, because they are
    // copied into buffers of different sizes.
    if (number != qvaddTechniqueMessage(QV_OPT_TECH_NEWTON) && number != QV_OPT_MSG_FAIL_LINESEARCH)
        return gFormat(j, number, buf, cap, len, args);
    if (buf && cap > 0) {
        // Fills the buffer to its last usable unit and terminates it, so the contents are valid
        // and just the reported length of 100000 is wrong. A caller that trusts that length reads
        // past the end.
        for (int64_t i = 0; i < cap - 1; ++i) buf[i] = u'N';
        buf[cap - 1] = 0;
    }
    *len = 100000;
    return 0;
}

TEST_F(Convergence, OverlongTextsAreClamped) {
    gFormat = journal->qvMessageFormat;
    journal->qvMessageFormat = overlong;
    engine->fitOptStatus = QV_OPT_FAIL_LINESEARCH;
    QVTable *t = qvaddTableConvergenceStatus(engine);
    ASSERT_NE(t, nullptr);
    // Noted by hand, since the test needs the view itself for the column width and row() returns
    // just the reason and status.
    made.push_back(t);
    const QVReportTableView v = qvReportSnapshot(t);
    // The reason is cut to 1023 units, and the width follows the cut text rather than the reported
    // 100000.
    EXPECT_EQ(v.column("Reason")->width, 1023u);
    EXPECT_EQ(v.trimmed(0, "Reason"), std::string(1023, 'N'));
    const auto r = records();
    ASSERT_FALSE(r.empty());
    // The technique copy holds 39 units and its terminator.
    EXPECT_EQ(utf8(r[0].text.data(), r[0].text.size()),
              "The " + std::string(39, 'N') + " optimization did not converge.");
    journal->qvMessageFormat = gFormat;
}

// The performance form takes the outer iteration's result from fitOptStatus and, for some codes,
// reports the smoothing optimizer's result as well. The table holds the sentence about the
// performance iteration, while the criterion or failure text goes to the journal as a line, so the
// two can differ.
TEST_F(Convergence, PerformanceForm) {
    QVOptimizer smooth = opt;
    engine->optimizers[QVADD_OPT_SMOOTH] = &smooth;
    // With the inner optimizer gone, the report has to work from the smoothing one alone.
    engine->optimizers[QVADD_OPT_INNER] = nullptr;
    const double miss = qvMissing();
    const std::string within = "The performance iteration did not converge within ";
    const std::string kPowerFailed =
        "The Tweedie power could not be estimated; the fit stopped with it at 1.75.";
    struct Case {
        // Goes into engine->fitOptStatus: in the cases below 3 means not converged, negative
        // values a stop, and the others convergence.
        int32_t p;
        // Goes into fitSettings.maxIter, a double that may also be missing, huge or not a number.
        double limit;
        int32_t iterCount;
        int32_t smoothStatus;
        std::vector<Msg> msgs;
        std::string line; // reason line written, or empty
        std::string reason;
        int32_t t;
        int32_t status;
    };
    // The count in the text is iterCount + 1, except that 0 stays 0: 4 gives "5 iterations" and 0
    // gives "0 iteration". A limit of exactly 1 selects the _1 message; 200, missing, 1e300 and
    // NaN select the general one. Codes 1 and 2 write the criterion line, and -1 adds the
    // smoothing optimizer's own failure (-3), so its messages come before the stop note.
    const Case cases[] = {
        {3, 1, 0, 0, {{QVADD_MSG_PERF_NOT_CONVERGED_1, 3}}, "", within + "0 iteration.", 1, 3},
        {3, 1, 4, 0, {{QVADD_MSG_PERF_NOT_CONVERGED_1, 3}}, "", within + "5 iterations.", 1, 3},
        {3, 200, 4, 0, {{QVADD_MSG_PERF_NOT_CONVERGED, 3}}, "", within + "5 iterations.", 1, 3},
        {3, miss, 0, 0, {{QVADD_MSG_PERF_NOT_CONVERGED, 3}}, "", within + "0 iteration.", 1, 3},
        {3, 1e300, 2, 0, {{QVADD_MSG_PERF_NOT_CONVERGED, 3}}, "", within + "3 iterations.", 1, 3},
        {3,
         std::nan(""),
         2,
         0,
         {{QVADD_MSG_PERF_NOT_CONVERGED, 3}},
         "",
         within + "3 iterations.",
         1,
         3},
        {2,
         0,
         3,
         0,
         {},
         "Convergence criterion (FCONV=2.107342e-08) satisfied.",
         "The performance iteration converged after 4 iterations.",
         0,
         0},
        {1,
         0,
         0,
         0,
         {},
         "Convergence criterion (ABSFCONV=0) satisfied.",
         "The performance iteration converged at iteration 0.",
         0,
         0},
        {-1,
         0,
         2,
         -3,
         {{QV_OPT_MSG_NOT_CONVERGED, 4}, {QVADD_MSG_PERF_STOPPED, 2}},
         "The line search found no point with a lower objective.",
         within + "3 iterations.",
         1,
         4},
        {-2,
         0,
         2,
         0,
         {{QVADD_MSG_SCALE_RESET, 4}, {QVADD_MSG_PERF_STOPPED, 2}},
         "",
         within + "3 iterations.",
         1,
         4},
        {-3,
         0,
         0,
         0,
         {{QVADD_MSG_FINAL_LOGLIK_FAILED, 4}, {QVADD_MSG_PERF_STOPPED, 2}},
         "",
         within + "0 iteration.",
         1,
         4},
        {QVADD_PERF_POWER_FAILED,
         0,
         2,
         0,
         {{QVADD_MSG_POWER_RESET, 4}, {QVADD_MSG_PERF_STOPPED, 2}},
         "",
         kPowerFailed,
         1,
         4},
        {0, 0, 6, 0, {}, "", "The performance iteration converged after 7 iterations.", 0, 0},
        {9, 0, 0, 0, {}, "", "The performance iteration converged at iteration 0.", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "p = " << c.p << " L = " << c.limit << " iterCount = " << c.iterCount);
        reset();
        engine->fitOptStatus = c.p;
        engine->fitSettings.maxIter = c.limit;
        engine->iterCount = c.iterCount;
        engine->smoothOptStatus = c.smoothStatus;
        const auto [reason, t] = row(qvaddTableConvergenceStatusPerf(engine));
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(t, c.t);
        EXPECT_EQ(messages(), c.msgs);
        const auto ls = lines();
        ASSERT_EQ(ls.size(), c.line.empty() ? 0u : 1u);
        if (!c.line.empty()) {
            EXPECT_EQ(utf8(ls[0].text.data(), ls[0].text.size()), c.line);
        }
        // Again the highest severity issued, so the stop note of severity 2 does not lower the 4
        // set before it.
        EXPECT_EQ(engine->status, c.status);
    }
    // The iteration-limit warning's argument.
    for (double limit : {1e300, -1e300, 37.9}) {
        reset();
        engine->fitOptStatus = 3;
        engine->fitSettings.maxIter = limit;
        row(qvaddTableConvergenceStatusPerf(engine));
        const auto r = records();
        ASSERT_FALSE(r.empty());
        const std::string want = limit > 1e10    ? "2147483647 iterations."
                                 : limit < -1e10 ? "-2147483648 iteration."
                                                 : "37 iterations.";
        EXPECT_EQ(utf8(r[0].text.data(), r[0].text.size()), within + want);
    }
    // No smoothing optimizer or no factory: null; the messages are still issued.
    reset();
    // fitOptStatus is still 3 from the loop above, yet without a smoothing optimizer no warning is
    // written.
    engine->optimizers[QVADD_OPT_SMOOTH] = nullptr;
    EXPECT_EQ(qvaddTableConvergenceStatusPerf(engine), nullptr);
    EXPECT_TRUE(records().empty());
    // ... except for a failed Tweedie power, which a fit without a search reports too.
    engine->fitOptStatus = QVADD_PERF_POWER_FAILED;
    // A table is made here although the smoothing optimizer is still null.
    const auto [reason, t] = row(qvaddTableConvergenceStatusPerf(engine));
    EXPECT_EQ(reason, kPowerFailed);
    EXPECT_EQ(t, 1);
    reset();
    engine->optimizers[QVADD_OPT_SMOOTH] = &smooth;
    QVTableFactory *f = engine->tableFactory;
    engine->tableFactory = nullptr;
    engine->fitOptStatus = -2;
    EXPECT_EQ(qvaddTableConvergenceStatusPerf(engine), nullptr);
    // The scale-reset message and the stop note are both written before the absent factory ends
    // the report with null.
    EXPECT_EQ(messages().size(), 2u);
    engine->tableFactory = f;
}

} // namespace

} // namespace test_convergence
