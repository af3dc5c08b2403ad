// The driver's formula grammar and CSV reading and writing, called directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "csv_io.h"
#include "formula.h"
#include "model_build.h"
#include "qvmissing.h"
#include "qvrefhost.h"
#include "session.h"

namespace test_pieces {

namespace {

using namespace qvdrive;
namespace fs = std::filesystem;

fs::path writeTemp(const std::string &name, const std::string &text) {
    const fs::path p =
        fs::temp_directory_path() / ("qvdrive_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

} // namespace

TEST(Formula, TermsOfEveryKind) {
    Formula f;
    std::string err;
    ASSERT_TRUE(
        parseFormula("y ~ x1 + c(g) + g:x1 + s(x2) + s(x3, x4, k = 30, m = 3) - 1", &f, &err))
        << err;
    EXPECT_EQ(f.response.name, "y");
    EXPECT_FALSE(f.intercept);
    ASSERT_EQ(f.effects.size(), 3u);
    EXPECT_EQ(f.effects[1].factors[0].name, "g");
    EXPECT_TRUE(f.effects[1].marked[0]);
    ASSERT_EQ(f.effects[2].factors.size(), 2u);
    EXPECT_EQ(f.effects[2].factors[1].name, "x1");
    ASSERT_EQ(f.splines.size(), 2u);
    EXPECT_EQ(f.splines[0].k, -1);
    EXPECT_EQ(f.splines[1].covariates.size(), 2u);
    EXPECT_EQ(f.splines[1].k, 30);
    EXPECT_EQ(f.splines[1].m, 3);
    ASSERT_TRUE(parseFormula(
        "`my y` ~ s(t, knots = grid, nknots = 7, lambda = 0.5) + s(u, at = c(0, -1.5, 2))", &f,
        &err))
        << err;
    EXPECT_EQ(f.response.name, "my y");
    EXPECT_TRUE(f.intercept);
    EXPECT_EQ(f.splines[0].knots, KnotKind::Grid);
    EXPECT_EQ(f.splines[0].nknots, 7);
    EXPECT_EQ(*f.splines[0].lambda, 0.5);
    EXPECT_EQ(f.splines[1].knots, KnotKind::List);
    EXPECT_EQ(f.splines[1].at, (std::vector<double>{0, -1.5, 2}));
}

TEST(Formula, ErrorsGiveThePosition) {
    struct Case {
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"y x", "position 3: expected '~'"},
        {"~ x", "position 1: expected the response"},
        {"y ~ x +", "position 8: expected a column name"},
        {"y ~ s()", "position 7: s() needs at least one covariate"},
        {"y ~ s(x, k = 2.5)", "position 14: k = 2.5 is outside its range [1, 100000]"},
        {"y ~ s(x, k = 1000000000)",
         "position 14: k = 1000000000 is outside its range [1, 100000]"},
        {"y ~ s(x, m = 172)", "position 14: m = 172 is outside its range [1, 171]"},
        {"y ~ s(x, knots = fancy)", "position 18: knots must be data, grid or list"},
        {"y ~ s(x, df = 4)", "position 10: the engine takes no degrees of freedom"},
        {"y ~ s(x, q = 1)", "position 10: unknown spline option 'q'"},
        {"y ~ s(x, knots = list)", "knots = list needs the knots"},
        {"y ~ s(x, z, at = c(1, 2, 3))", "whole number of knots (2 values each)"},
        {"y ~ x - z", "position 9: only the intercept can be removed"},
        {"y ~ 2", "position 5: only 1 and 0"},
        {"y ~ x $ z", "position 7: unexpected character '$'"},
        {"y ~ x)", "position 6: unexpected ')'"},
        {"y ~ `x", "position 5: unterminated"},
        // Spline options given twice, knots from two sources, a knot listed twice, bounds in
        // the wrong order, a character of two UTF-8 bytes.
        {"y ~ s(x, k = 5, k = 20)", "position 17: the spline option 'k' is given twice"},
        {"y ~ s(x, at = c(-1.5, 0, 1.5), at = c(0.2, 0.4))",
         "position 32: the spline option 'at' is given twice"},
        {"y ~ s(x, at = c(0.1, 0.5), knots = data)",
         "position 10: 'at' lists the knots, but knots = data takes them elsewhere"},
        {"y ~ s(x, knots = grid, at = c(0.1))", "'at' lists the knots, but knots = grid"},
        {"y ~ s(x, nknots = 5)", "position 10: 'nknots' sizes a grid: it needs knots = grid"},
        {"y ~ s(x, at = c(0.5, 0.5, 0.5, 0.5))", "the knot (0.5) is listed twice in 'at'"},
        {"y ~ s(x, z, at = c(1, 2, 3, 4, 1, 2))", "the knot (1, 2) is listed twice"},
        {"y ~ s(x1, lower = 10, upper = 1)", "position 5: lower = 10 is above upper = 1"},
        {"y ~ s(x\xC3\xA9)",
         "position 8: unexpected character '\xC3\xA9' (a name with such characters goes in "
         "backticks"},
    };
    for (const Case &c : cases) {
        Formula f;
        std::string err;
        EXPECT_FALSE(parseFormula(c.text, &f, &err)) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << " gave: " << err;
    }
}

// The intercept as R's terms() reads it (checked with R 4: attr(terms(f), "intercept")): the
// last of '1', '- 1' and '0' holds.
TEST(Formula, InterceptAsRReadsIt) {
    const std::pair<const char *, bool> cases[] = {
        {"y ~ 0 + 1", true},     {"y ~ 1 + 0", false}, {"y ~ 1 - 1", false}, {"y ~ -1 + 1", true},
        {"y ~ 0 + x + 1", true}, {"y ~ x - 1", false}, {"y ~ x", true},
    };
    for (const auto &[text, intercept] : cases) {
        Formula f;
        std::string err;
        ASSERT_TRUE(parseFormula(text, &f, &err)) << text << ": " << err;
        EXPECT_EQ(f.intercept, intercept) << text;
    }
}

// A number too small for a double reads as 0 with its sign, as R's read.csv reads it (R 4:
// read.csv(text = "a\n1e-400") gives 0); a subnormal keeps its value; one too large is not a
// finite number.
TEST(Csv, NumbersTooSmallReadAsZero) {
    const fs::path p = writeTemp("tiny.csv", "a,b\n1e-400,1e309\n-1e-400,2\n4.9e-324,3\n");
    CsvData d;
    std::string err;
    ASSERT_TRUE(readCsv(p.string(), {}, &d, &err)) << err;
    const QVRefColumn *a = d.table.find("a");
    ASSERT_TRUE(a && !a->isText);
    EXPECT_EQ(a->numbers[0], 0.0);
    EXPECT_FALSE(std::signbit(a->numbers[0]));
    EXPECT_EQ(a->numbers[1], 0.0);
    EXPECT_TRUE(std::signbit(a->numbers[1]));
    EXPECT_EQ(a->numbers[2], 4.9406564584124654e-324);
    EXPECT_TRUE(d.table.find("b")->isText);
    EXPECT_EQ(d.firstText[1], "1e309");
    fs::remove(p);
}

// With the columns to keep named, the table holds those alone, in the file's order, with the
// same cells as a read of every column; the other columns' fields are still counted, so that a
// short row is refused as before.
TEST(Csv, OnlyTheNamedColumnsAreKept) {
    std::string text = "a,b,c,d\n";
    for (int i = 0; i < 50; ++i)
        text += std::to_string(i) + ",t" + std::to_string(i % 3) + "," + std::to_string(i * 0.5) +
                ",x\n";
    const fs::path p = writeTemp("only.csv", text);
    CsvData all, some;
    std::string err;
    ASSERT_TRUE(readCsv(p.string(), {}, &all, &err)) << err;
    ASSERT_TRUE(readCsv(p.string(), {}, &some, &err, 2, {"c", "b", "nope"})) << err;
    ASSERT_EQ(some.table.columns.size(), 2u);
    EXPECT_EQ(some.table.columns[0].name, "b");
    EXPECT_EQ(some.table.columns[1].name, "c");
    EXPECT_EQ(some.table.columns[0].texts, all.table.find("b")->texts);
    EXPECT_EQ(some.table.columns[1].numbers, all.table.find("c")->numbers);
    EXPECT_EQ(some.totalRows, 50);
    const fs::path bad = writeTemp("only_bad.csv", "a,b,c\n1,2,3\n4,5\n");
    EXPECT_FALSE(readCsv(bad.string(), {}, &some, &err, 1, {"a"}));
    EXPECT_NE(err.find("data row 2 has 2 fields, the header has 3"), std::string::npos) << err;
    fs::remove(p);
    fs::remove(bad);
}

// A field echoed in a message is cut to 200 bytes (not inside a UTF-8 character), with its
// length.
TEST(Csv, LongFieldsAreCutInMessages) {
    EXPECT_EQ(shownField("short"), "short");
    EXPECT_EQ(shownField(std::string(200, 'q')), std::string(200, 'q'));
    EXPECT_EQ(shownField(std::string(10000000, 'q')),
              std::string(200, 'q') + "... (10000000 bytes)");
    std::string utf8 = std::string(199, 'q') + "\xC3\xA9" + std::string(50, 'q');
    EXPECT_EQ(shownField(utf8), std::string(199, 'q') + "... (251 bytes)");
}

// RFC 4180 fields: quotes, embedded separators, quotes and newlines; missing as empty, NA, '.'.
TEST(Csv, QuotedAndMissingFieldsRoundTrip) {
    const fs::path p = writeTemp("quoted.csv", "id,name,v\r\n"
                                               "1,\"Smith, J.\",2.5\r\n"
                                               "2,\"says \"\"hi\"\"\",NA\r\n"
                                               "3,\"two\nlines\",.\n"
                                               "4,,\n"
                                               "5,plain,-1e-3\n");
    CsvData d;
    std::string err;
    ASSERT_TRUE(readCsv(p.string(), RowRange{}, &d, &err)) << err;
    ASSERT_EQ(d.table.columns.size(), 3u);
    ASSERT_EQ(d.table.rows(), 5u);
    const QVRefColumn *name = d.table.find("name");
    const QVRefColumn *v = d.table.find("v");
    ASSERT_TRUE(name && name->isText);
    ASSERT_TRUE(v && !v->isText);
    EXPECT_EQ(name->texts[0], "Smith, J.");
    EXPECT_EQ(name->texts[1], "says \"hi\"");
    EXPECT_EQ(name->texts[2], "two\nlines");
    EXPECT_EQ(name->texts[3], "");
    EXPECT_EQ(v->numbers[0], 2.5);
    for (int i : {1, 2, 3}) EXPECT_TRUE(qvIsMissing(v->numbers[i])) << i;
    EXPECT_EQ(v->numbers[4], -1e-3);
    // Written back and read again: the same cells.
    std::string out = "id,name,v\n";
    const QVRefColumn *id = d.table.find("id");
    for (size_t i = 0; i < d.table.rows(); ++i)
        out += csvNumber(id->numbers[i]) + "," + csvField(name->texts[i]) + "," +
               csvNumber(v->numbers[i]) + "\n";
    const fs::path q = writeTemp("quoted2.csv", out);
    CsvData e;
    ASSERT_TRUE(readCsv(q.string(), RowRange{}, &e, &err)) << err;
    EXPECT_EQ(e.table.find("name")->texts, name->texts);
    for (size_t i = 0; i < 5; ++i) {
        const double a = v->numbers[i], b = e.table.find("v")->numbers[i];
        EXPECT_EQ(qvIsMissing(a), qvIsMissing(b));
        if (!qvIsMissing(a)) {
            EXPECT_EQ(a, b);
        }
    }
    fs::remove(p);
    fs::remove(q);
}

TEST(Csv, NumbersWriteBackExactly) {
    for (double x : {0.1, 1.0 / 3.0, -2.5e-300, 1e300, 123456789.123456789}) {
        double y = 0;
        EXPECT_EQ(std::sscanf(csvNumber(x).c_str(), "%lf", &y), 1);
        EXPECT_EQ(x, y);
    }
    EXPECT_EQ(csvNumber(qvMissing()), "");
    EXPECT_EQ(csvField("a b"), "a b");
    EXPECT_EQ(csvField(" a"), "\" a\"");
}

TEST(Csv, RowRangeReadsItsRowsOnly) {
    const fs::path p = writeTemp("range.csv", "a,b\n1,x\n2,y\n3,z\n4,w\n");
    CsvData d;
    std::string err;
    ASSERT_TRUE(readCsv(p.string(), RowRange{1, 2}, &d, &err)) << err;
    EXPECT_EQ(d.totalRows, 4);
    EXPECT_EQ(d.table.find("a")->numbers, (std::vector<double>{2, 3}));
    EXPECT_EQ(d.table.find("b")->texts, (std::vector<std::string>{"y", "z"}));
    ASSERT_TRUE(readCsv(p.string(), RowRange{3, -1}, &d, &err)) << err;
    EXPECT_EQ(d.table.find("a")->numbers, (std::vector<double>{4}));
    fs::remove(p);
}

// A file of several read chunks, whose values the test knows: a numeric column, a text column
// with quoted separators, quotes and newlines (one field of 1.5 MB, so that chunk splits fall
// inside quotes), and a column that is numeric for 60000 rows before its first text (the texts
// of its numbers kept as written). Read whole on 1 and 8 threads, by row ranges and by byte
// ranges that cover the file, it gives the same cells.
TEST(Csv, ChunkedReadKeepsEveryCell) {
    const int n = 90000;
    std::vector<double> num;
    std::vector<std::string> txt, late;
    std::string s = "\xEF\xBB\xBF"
                    "num,\"t, x\",late\r\n";
    for (int i = 0; i < n; ++i) {
        num.push_back(i * 0.25 - 7);
        std::string t =
            i % 3 == 0 ? "plain" + std::to_string(i) : "a, \"b\"\nc" + std::to_string(i);
        if (i == 40000) t = std::string(1500000, 'q') + "\"\n,\r\n" + std::string(1000, 'r');
        txt.push_back(t);
        late.push_back(i < 60000 ? "00" + std::to_string(i % 7) : i % 2 ? "zz" : "");
        std::string q;
        for (char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        s += (i % 5 == 0 ? " " : "") + std::to_string(num.back()) + ",\"" + q + "\"," +
             late.back() + (i % 2 ? "\r\n" : "\n");
    }
    const fs::path p = writeTemp("chunks.csv", s);
    std::string err;
    auto check = [&](const CsvData &d, size_t from, size_t count, const char *what) {
        SCOPED_TRACE(what);
        ASSERT_EQ(d.table.rows(), count);
        const QVRefColumn *a = d.table.find("num"), *b = d.table.find("t, x"),
                          *c = d.table.find("late");
        ASSERT_TRUE(a && b && c);
        ASSERT_FALSE(a->isText);
        ASSERT_TRUE(b->isText);
        // "late" is numeric in a part of the first 60000 rows only.
        ASSERT_EQ(c->isText, from + count > 60001);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(a->numbers[i], num[from + i]) << i;
            ASSERT_EQ(b->texts[i], txt[from + i]) << i;
            if (c->isText)
                ASSERT_EQ(c->texts[i], late[from + i]) << i;
            else
                ASSERT_EQ(c->numbers[i], std::stod(late[from + i])) << i;
        }
    };
    for (int threads : {1, 8}) {
        CsvData d;
        ASSERT_TRUE(readCsv(p.string(), RowRange{}, &d, &err, threads)) << err;
        check(d, 0, n, threads == 1 ? "whole, 1 thread" : "whole, 8 threads");
        EXPECT_EQ(d.firstTextRow[2], 60002); // the first "zz"
        EXPECT_EQ(d.numberFields[2], 60000);
        EXPECT_EQ(d.otherFields[2], 15000);
    }
    CsvData r;
    ASSERT_TRUE(readCsv(p.string(), RowRange{39990, 30000}, &r, &err)) << err;
    check(r, 39990, 30000, "rows 39990 to 69989");
    EXPECT_EQ(r.totalRows, n);
    EXPECT_EQ(r.firstRow, 39990);
    // Byte ranges with ends inside the long field, inside a quoted newline and on a boundary.
    const size_t inLong = s.find("qqqq") + 700000, inQuoted = s.find("\n", s.find("a, \"\"b"));
    std::vector<int64_t> cuts = {0,
                                 5,
                                 static_cast<int64_t>(inQuoted),
                                 3000000,
                                 static_cast<int64_t>(inLong),
                                 static_cast<int64_t>(s.size()) - 3};
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(-1);
    size_t at = 0;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        CsvData part;
        ASSERT_TRUE(readCsvBytes(p.string(), ByteRange{cuts[k], cuts[k + 1]}, &part, &err)) << err;
        const size_t m = part.table.rows();
        ASSERT_LE(at + m, static_cast<size_t>(n));
        if (m) check(part, at, m, "a byte range");
        at += m;
    }
    EXPECT_EQ(at, static_cast<size_t>(n));
    fs::remove(p);
}

// Bad records far into a file of several chunks are named by their data row, the first in the
// file's order when there are more.
TEST(Csv, ChunkedReadNamesTheFirstBadRecord) {
    std::string head = "a,b\n", body;
    for (int i = 0; i < 300000; ++i) body += std::to_string(i) + "," + std::to_string(i % 9) + "\n";
    auto withRow = [&](size_t data, const std::string &bad, const std::string &bad2) {
        std::string t = body;
        size_t pos = 0;
        for (size_t k = 0; k < data; ++k) pos = t.find('\n', pos) + 1;
        t.insert(pos, bad);
        if (!bad2.empty()) t += bad2;
        return head + t;
    };
    struct Case {
        std::string bad, bad2;
        std::string message;
    };
    const Case cases[] = {
        {"1,2,3\n", "", "data row 200001 has 3 fields, the header has 2"},
        {"1,2\"x\n", "", "malformed CSV after data row 200000"},
        {"1,\"2\n", "", "malformed CSV after data row 200000"},
        {"5\n", "1,\"2\n", "data row 200001 has 1 fields, the header has 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bad);
        const fs::path p = writeTemp("bad.csv", withRow(200000, c.bad, c.bad2));
        CsvData d;
        std::string err;
        EXPECT_FALSE(readCsv(p.string(), RowRange{}, &d, &err, 8));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        fs::remove(p);
    }
}

TEST(Csv, WriteFileAtomicLeavesNoPartialFile) {
    const fs::path dir =
        fs::temp_directory_path() / ("qvdrive_atomic_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string err;
    ASSERT_TRUE(writeFileAtomic((dir / "t.csv").string(), "a\n1\n", &err)) << err;
    EXPECT_FALSE(writeFileAtomic((dir / "missing" / "t.csv").string(), "x", &err));
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
    int n = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename(), "t.csv");
        ++n;
    }
    EXPECT_EQ(n, 1);
    fs::remove_all(dir);
}

// A caller that sets no optimizer setting gets the optimizer's defaults: every tolerance and
// limit starts missing (a zero tolerance is one no search meets). Through the real engine: a
// spline fit with the default options converges, and the inspection hook sees the instance
// once, before it goes.
TEST(Session, DefaultOptionsFitAndInspectTheInstance) {
    const EngineOptions eo0;
    const QVADDOptimizerSettings &s = eo0.optimizer;
    for (double v : {s.maxIter, s.fconv, s.absFconv, s.absconv, s.absgconv, s.absxconv, s.xconv,
                     s.gconv, s.instep, s.smoothMaxIter, s.smoothFconv, s.smoothAbsFconv})
        EXPECT_TRUE(qvIsMissing(v));
    for (double v : s.smoothSet) EXPECT_TRUE(qvIsMissing(v));

    CsvData data;
    std::string err;
    ASSERT_TRUE(readCsv(QVDRIVE_DATA_DIR "/quakes.csv", RowRange{}, &data, &err)) << err;
    Formula f;
    ModelPlan plan;
    ModelOptions mo;
    mo.distCode = 4;
    ASSERT_TRUE(parseFormula("stations ~ s(mag)", &f, &err)) << err;
    ASSERT_TRUE(planModel(f, mo, data, &plan, &err)) << err;
    EngineOptions eo;
    eo.enginePath = QVDRIVE_ENGINE;
    eo.threads = 1;
    int seen = 0;
    eo.inspect = [&](QVADDInstance *inst) {
        ++seen;
        EXPECT_NE(inst, nullptr);
        EXPECT_NE(inst->engine, nullptr);
    };
    QVHost *host = makeHost(1);
    ASSERT_NE(host, nullptr);
    const FitOutcome r = runFit(host, data, plan, mo, eo, false, nullptr, nullptr);
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(seen, 1);
    bool statusSeen = false;
    for (const Table &t : r.tables)
        if (t.name == "ConvergenceStatus") {
            statusSeen = true;
            EXPECT_EQ(t.number(0, t.column("Status")), 0.0) << formatTable(t);
        }
    EXPECT_TRUE(statusSeen);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// A fit that takes over the data's columns gives the bits of one over the data left as it is:
// every table and score, with rows whose response the distribution cannot take. Afterwards
// only the columns it was asked to keep hold their values.
TEST(Session, AFitThatTakesTheColumnsGivesTheSameBits) {
    CsvData data;
    std::string err;
    ASSERT_TRUE(readCsv(QVDRIVE_DATA_DIR "/quakes.csv", RowRange{}, &data, &err)) << err;
    std::vector<double> &y = data.table.columns[0].numbers;
    ASSERT_EQ(data.table.columns[0].name, "stations");
    y[3] = y[17] = -1.0; // outside the Poisson's range
    Formula f;
    ModelPlan plan;
    ModelOptions mo;
    mo.distCode = 4;
    ASSERT_TRUE(parseFormula("stations ~ s(mag) + s(depth, k = 5) + lat", &f, &err)) << err;
    ASSERT_TRUE(planModel(f, mo, data, &plan, &err)) << err;
    EngineOptions eo;
    eo.enginePath = QVDRIVE_ENGINE;
    eo.threads = 2;
    eo.seed = 20261216;
    ScoreRequest score;
    score.codes = {QVADD_SCORE_PRED, QVADD_SCORE_RESID, QVADD_SCORE_STDXB};
    score.names = {"pred", "resid", "stdp"};
    const size_t rows = data.table.rows();

    QVHost *host = makeHost(2);
    ASSERT_NE(host, nullptr);
    const CsvData kept = data;
    const FitOutcome a = runFit(host, kept, plan, mo, eo, false, &score, nullptr);
    const FitOutcome b = runFit(host, &data, {"depth"}, plan, mo, eo, false, &score, nullptr);
    EXPECT_EQ(qvHostDestroy(host), 0);

    ASSERT_EQ(a.failure, "");
    ASSERT_EQ(b.failure, "");
    EXPECT_EQ(a.rows.responseOutside, 2);
    EXPECT_EQ(b.rows.responseOutside, 2);
    ASSERT_EQ(a.tables.size(), b.tables.size());
    for (size_t i = 0; i < a.tables.size(); ++i)
        EXPECT_EQ(tableCsv(a.tables[i]), tableCsv(b.tables[i])) << a.tables[i].name;
    ASSERT_TRUE(a.scored && b.scored);
    ASSERT_EQ(a.scores.size(), rows);
    ASSERT_EQ(b.scores.size(), rows);
    for (size_t i = 0; i < rows; ++i)
        EXPECT_EQ(std::memcmp(a.scores[i].data(), b.scores[i].data(), 8 * score.codes.size()), 0)
            << "row " << i;
    for (const QVRefColumn &c : data.table.columns)
        EXPECT_EQ(c.numbers.size(), c.name == "depth" ? rows : 0u) << c.name;
    EXPECT_EQ(kept.table.columns[0].numbers[3], -1.0) << "the data left as it is";
}

} // namespace test_pieces
