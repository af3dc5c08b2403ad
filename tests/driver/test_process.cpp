// qvdrive run as a process on small files: bad input gives one line naming the culprit and
// exit code 2, a failed fit exit code 3; the JSON document holds what the tables printed;
// scoring writes one row per input row in order; no file is left half-written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "../common/ref_table.h"
#include "csv_io.h"
#include "plot.h"
#include "qvadd_instance.h"
#include "qvmissing.h"
#include "svg_curve.h"
#include "table_out.h"

namespace test_process {

namespace {

namespace fs = std::filesystem;

struct Result {
    int rc = -1;
    std::string out, err;
};

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quote(const std::string &s) {
    std::string o = "'";
    for (char c : s) {
        if (c == '\'')
            o += "'\\''";
        else
            o += c;
    }
    return o + "'";
}

class Process : public testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("qvdrive_proc_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path file(const std::string &name, const std::string &text) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // `shell`: commands of /bin/sh before the driver (limits, the environment).
    Result run(const std::vector<std::string> &args, const std::string &shell = "") {
        std::string cmd = shell + (shell.empty() ? "" : " ") + "exec " + quote(QVDRIVE_EXE);
        for (const std::string &a : args) cmd += " " + quote(a);
        cmd += " > " + quote((dir / "stdout").string()) + " 2> " + quote((dir / "stderr").string());
        const int status = std::system(cmd.c_str());
        Result r;
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(dir / "stdout");
        r.err = slurp(dir / "stderr");
        return r;
    }
    // The same with stderr on a pseudo-terminal (stdout still to a file): what the terminal
    // was sent.
    Result runOnTerminal(const std::vector<std::string> &args) {
        Result r;
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
        const std::string outPath = (dir / "stdout").string();
        std::vector<std::string> argv = {QVDRIVE_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargs;
        for (std::string &a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(slave, STDERR_FILENO);
            close(master);
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        close(slave);
        char buf[4096];
        for (;;) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                r.err.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break; // EIO once the child has closed the terminal
        }
        close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(dir / "stdout");
        return r;
    }
    // y = 1 + 2 x + 0.5 [g = b] + noise, 40 rows, with a text column that is not numeric.
    fs::path goodData() {
        std::string s = "y,x,g,x2,note\n";
        for (int i = 0; i < 40; ++i) {
            const double x = (i % 10) / 10.0, x2 = ((i * 7) % 13) / 13.0;
            const double noise = ((i * 37) % 11 - 5) / 50.0;
            const double y = 1 + 2 * x + (i % 2 ? 0.5 : 0.0) + noise;
            s += std::to_string(y) + "," + std::to_string(x) + "," + (i % 2 ? "b" : "a") + "," +
                 std::to_string(x2) + ",row" + std::to_string(i) + "\n";
        }
        return file("good.csv", s);
    }
    // y ~ x over x = 1, 2, 2, 3, 5, with the responses and weights given as words, and a
    // frequency f of 1.
    fs::path weighted(const std::string &name, const std::string &ys, const std::string &ws) {
        std::string s = "y,x,w,f\n";
        std::istringstream yi(ys), wi(ws);
        std::string y, w;
        for (const char *x : {"1", "2", "2", "3", "5"}) {
            std::getline(yi, y, ' ');
            std::getline(wi, w, ' ');
            s += y + "," + x + "," + w + ",1\n";
        }
        return file(name, s);
    }
    // 300 rows, x1 taking 3 values, with the field `bad` in x1 at data row 17.
    std::string badNumber(const std::string &bad, const std::string &bom = "") {
        std::string s = bom + "y,x1,x2\n";
        for (int i = 0; i < 300; ++i) {
            const std::string x1 = i == 16 ? bad : std::to_string(i % 3);
            s += std::to_string(1 + (i % 3) + ((i * 37) % 11) / 50.0) + "," + x1 + "," +
                 std::to_string((i % 17) / 17.0) + "\n";
        }
        return file("x1_" + std::to_string(bad.size()) + bad.substr(0, 1) + ".csv", s).string();
    }
};

// A table of tables.json as the driver held it.
qvdrive::Table tableFromJson(const nlohmann::json &jt) {
    qvdrive::Table t;
    t.name = jt["name"];
    t.label = jt["label"];
    for (const auto &c : jt["columns"]) {
        const std::string type = c["type"];
        t.columns.push_back({c["name"], c["label"],
                             type == "integer"  ? qvdrive::ColumnType::Integer
                             : type == "number" ? qvdrive::ColumnType::Number
                                                : qvdrive::ColumnType::Text});
    }
    for (const auto &jr : jt["rows"]) {
        std::vector<qvdrive::Cell> row;
        for (size_t j = 0; j < jr.size(); ++j) {
            if (t.columns[j].type == qvdrive::ColumnType::Integer)
                row.emplace_back(jr[j].get<int64_t>());
            else if (t.columns[j].type == qvdrive::ColumnType::Number)
                row.emplace_back(jr[j].is_null() ? qvMissing() : jr[j].get<double>());
            else
                row.emplace_back(jr[j].get<std::string>());
        }
        t.rows.push_back(row);
    }
    return t;
}

} // namespace

// Each bad input: exit code, the line on stderr (one line), and no output directory filled.
TEST_F(Process, BadInputGivesOneLineAndExitCode) {
    const std::string good = goodData().string();
    const std::string dup = file("dup.csv", "y,x,x\n1,2,3\n").string();
    const std::string empty = file("empty.csv", "").string();
    const std::string header = file("header.csv", "y,x\n").string();
    const std::string allMissing = file("allna.csv", "y,x\nNA,1\n.,2\n,3\n").string();
    const std::string ragged = file("ragged.csv", "y,x\n1,2\n3\n").string();
    const std::string badQuote = file("quote.csv", "y,x\n1,\"2\n").string();
    const std::string noName = file("noname.csv", "y,,x\n1,2,3\n").string();
    const std::string bad = "is not a finite number (c(x1) or --class x1 makes it a "
                            "classification variable)";
    // Text columns whose crosses pass any 32-bit count: seven of 22 levels over 22 rows
    // (22^7 = 2494357888 cells), four of 300 levels over 300 rows, and one of 3 levels.
    auto levels = [&](const char *name, int cols, int rows) {
        std::string s = "y";
        for (int c = 0; c < cols; ++c) s += std::string(",") + char('a' + c);
        s += "\n";
        for (int i = 0; i < rows; ++i) {
            s += std::to_string((i * 7) % 5);
            for (int c = 0; c < cols; ++c) s += ",L" + std::to_string((i + c) % rows);
            s += "\n";
        }
        return file(name, s).string();
    };
    const std::string seven = levels("seven.csv", 7, 22), four = levels("four.csv", 4, 300),
                      three = levels("three.csv", 1, 3);
    // Files a reader must name rightly: UTF-16 (with and without its byte-order mark), a NUL
    // byte in a column's name, a field of 10 MB that is not a number, a score file with Inf in
    // a covariate, and values whose fit would overflow.
    auto utf16 = [&](const char *name, bool bom) {
        std::string s = bom ? "\xFF\xFE" : "";
        for (char c : std::string("y,x\n1,2\n2,3\n3,5\n")) s += std::string(1, c) + '\0';
        return file(name, s).string();
    };
    const std::string u16 = utf16("u16.csv", true), u16bare = utf16("u16bare.csv", false);
    static constexpr char kNulNameCsv[] = "y,x\0z\n1,2\n2,3\n"; // a NUL inside a column name
    const std::string nulName =
        file("nulname.csv", std::string(kNulNameCsv, sizeof kNulNameCsv - 1)).string();
    std::string big = "y,x1\n";
    for (int i = 0; i < 30; ++i)
        big += std::to_string(i) + "," +
               (i == 4 ? std::string(10000000, 'q') : std::to_string(i % 3)) + "\n";
    const std::string bigField = file("bigfield.csv", big).string();
    const std::string scoreInf = file("scoreinf.csv", "y,x,g\n1,0.5,a\n,Inf,b\n").string();
    auto extreme = [&](const char *name, const std::string &cells) {
        return file(name, "y,x,w,o\n1,1,1,0\n" + cells + "\n2,2,1,0\n3,3,1,0\n4,5,1,0\n").string();
    };
    const std::string hugeY = extreme("hugey.csv", "1e300,2,1,0"),
                      tinyW = extreme("tinyw.csv", "2,2,4.9e-324,0"),
                      hugeWY = extreme("hugewy.csv", "1e150,2,1e10,0"),
                      hugeO = extreme("hugeo.csv", "2,2,1,1e300");
    // Weights one row of which swamps the others, and sums of weights or weighted squares
    // that overflow though no row's own value does.
    const std::string
        swamp = weighted("swamp.csv", "1 1 2 3 4", "1 1e308 1 1 1").string(),
        swamp300 = weighted("swamp300.csv", "1 2 2 3 4", "1 1e300 1 1 1").string(),
        swampFreq = weighted("swampfreq.csv", "1 1 2 3 4", "1 1 1 1 2e16").string(),
        wxSum =
            weighted("wxsum.csv", "0.1 0.1 0.2 0.3 0.4", "1e307 1e307 1e307 1e307 1e307").string(),
        wSum =
            weighted("wsum.csv", "0.1 0.1 0.2 0.3 0.4", "1e308 1e308 1e308 1e308 1e308").string(),
        ySum =
            weighted("ysum.csv", "1.2e154 1.2e154 1.2e154 1.2e154 1.2e154", "1 1 1 1 1").string(),
        yAll = weighted("yall.csv", "1e308 1e308 1e308 1e308 1e308", "1 1 1 1 1").string();
    std::string crossText = "y,x,z\n";
    for (int i = 1; i <= 5; ++i)
        crossText += std::to_string(i) + "," + std::to_string(i) + "e100,1e60\n";
    const std::string cross = file("cross.csv", crossText).string();
    // A FIFO whose writer gives more than the stream limit (and a device read under a file
    // size limit below it: no SIGXFSZ, the input named).
    const std::string fifo = (dir / "fifo.csv").string();
    const std::string fifoWriter =
        "mkfifo " + quote(fifo) + " && (head -c 2000000 /dev/zero > " + quote(fifo) + " &);";
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string line;
        std::string shell = ""; // commands of /bin/sh before the driver
    };
    const std::string m = "--model";
    const Case cases[] = {
        {{"fit", (dir / "none.csv").string(), m, "y ~ x"},
         2,
         "none.csv: cannot open: No such file"},
        {{"fit", dup, m, "y ~ x"}, 2, "dup.csv: column 'x' appears twice (columns 2 and 3)"},
        {{"fit", empty, m, "y ~ x"}, 2, "empty.csv: the file is empty"},
        {{"fit", header, m, "y ~ x"}, 2, "header.csv: no data rows"},
        {{"fit", ragged, m, "y ~ x"}, 2, "ragged.csv: data row 2 has 1 fields, the header has 2"},
        {{"fit", badQuote, m, "y ~ x"}, 2, "quote.csv: malformed CSV"},
        {{"fit", noName, m, "y ~ x"}, 2, "noname.csv: column 2 has no name"},
        {{"fit", badNumber("oops"), m, "y ~ x1"}, 2, "column 'x1', data row 17: 'oops' " + bad},
        {{"fit", badNumber("Inf"), m, "y ~ x1"}, 2, "data row 17: 'Inf' " + bad},
        {{"fit", badNumber("nan"), m, "y ~ x1"}, 2, "data row 17: 'nan' " + bad},
        {{"fit", badNumber("1e309"), m, "y ~ x1"}, 2, "data row 17: '1e309' " + bad},
        {{"fit", badNumber("oops"), m, "y ~ x2 + s(x1)"}, 2, "data row 17: 'oops' " + bad},
        {{"fit", badNumber("oops"), m, "y ~ x2", "--weight", "x1"}, 2, "'oops' " + bad},
        {{"fit", badNumber("oops"), m, "x1 ~ x2"}, 2, "data row 17: 'oops' is not a finite number"},
        {{"fit", dir.string(), m, "y ~ x"}, 2, "is a directory, not a data file"},
        {{"fit", good, m, "note ~ x"},
         2,
         "the response 'note' is not numeric (data row 1: 'row0')"},
        {{"fit", good, m, "y ~ x + s(note)"}, 2, "the spline covariate 'note' is not numeric"},
        {{"fit", good, m, "y ~ x + zz"},
         2,
         "the model term 'zz' (position 9) is not a column of the data"},
        {{"fit", good, m, "y ~ s(x, qq)"},
         2,
         "the spline covariate 'qq' (position 10) is not a column"},
        {{"fit", good, m, "y ~ x", "--weight", "w"}, 2, "the weight variable 'w' is not a column"},
        {{"fit", good, m, "y ~ x", "--offset", "note"},
         2,
         "the offset variable 'note' is not numeric"},
        {{"fit", good, m, "y ~ x + x"}, 2, "the model term 'x' (position 9) appears twice"},
        {{"fit", good, m, "y ~ x +"}, 2, "--model: position 8: expected a column name"},
        // Crosses past the column limit, refused before the rows are made.
        {{"fit", seven, m, "y ~ a:b:c:d:e:f:g"},
         2,
         "the effect \"a*b*c*d*e*f*g\" has 2494357888 parameter columns (levels 22 x 22 x 22 x "
         "22 x 22 x 22 x 22), more than the 32768 a model may have"},
        {{"fit", four, m, "y ~ a:b:c:d"}, 2, "has 8100000000 parameter columns"},
        {{"fit", four, m, "y ~ a:b"}, 2, "has 90000 parameter columns"},
        // Spline options given twice, knots from two sources, a knot listed twice, bounds in
        // the wrong order (their positions are checked in the formula's own tests).
        {{"fit", good, m, "y ~ s(x, k = 5, k = 20)"}, 2, "the spline option 'k' is given twice"},
        {{"fit", good, m, "y ~ s(x, k = 5, at = c(-1.5, -1, 0, 1, 1.5), at = c(0.2, 0.4, 0.6))"},
         2,
         "the spline option 'at' is given twice"},
        {{"fit", good, m, "y ~ s(x, at = c(0.1, 0.5), knots = data)"},
         2,
         "'at' lists the knots, but knots = data takes them elsewhere"},
        {{"fit", good, m, "y ~ s(x, at = c(0.5, 0.5, 0.5, 0.5))"},
         2,
         "the knot (0.5) is listed twice in 'at'"},
        {{"fit", good, m, "y ~ s(x, lower = 10, upper = 1)"},
         2,
         "--model: position 5: lower = 10 is above upper = 1"},
        {{"fit", good, m, "y ~ s(x\xC3\xA9)"},
         2,
         "unexpected character '\xC3\xA9' (a name with such characters goes in backticks"},
        // Options: an empty path, a value outside its range, a start outside its bounds, a
        // score item twice.
        {{"fit", good, m, "y ~ x", "--out", ""}, 2, "--out: an empty path names no file"},
        {{"fit", good, m, "y ~ x", "--score-fit", "--score-out", ""},
         2,
         "--score-out: an empty path names no file"},
        {{"fit", good, m, "y ~ x", "--info-variant", "-5"},
         2,
         "--info-variant: -5 is outside its range [0, 2] (whole numbers)"},
        {{"fit", good, m, "y ~ x", "--scale-start", "100", "--scale-upper", "1"},
         2,
         "--scale-start 100 is above --scale-upper 1"},
        {{"fit", good, m, "y ~ x", "--scale-start", "0.5", "--scale-lower", "1"},
         2,
         "--scale-start 0.5 is below --scale-lower 1"},
        {{"fit", good, m, "y ~ x", "--score-fit", "--items", "pred,pred"},
         2,
         "--items: 'pred' is given twice"},
        // Files read rightly or named rightly.
        {{"fit", u16, m, "y ~ x"}, 2, "u16.csv: the file looks like UTF-16"},
        {{"fit", u16bare, m, "y ~ x"}, 2, "u16bare.csv: the file looks like UTF-16"},
        {{"fit", nulName, m, "y ~ x"}, 2, "nulname.csv: the name of column 2 holds a NUL byte"},
        {{"fit", bigField, m, "y ~ x1"},
         2,
         "column 'x1', data row 5: '" + std::string(200, 'q') +
             "... (10000000 bytes)' is not a "
             "finite number"},
        {{"fit", "/dev/zero", m, "y ~ x", "--stream-limit", "1000000"},
         2,
         "/dev/zero: a pipe or device that holds more than 1000000 bytes (the limit)"},
        {{"fit", "/dev/zero", m, "y ~ x", "--stream-limit", "1000000"},
         2,
         "/dev/zero: cannot buffer: File too large",
         "ulimit -f 100;"},
        {{"fit", fifo, m, "y ~ x", "--stream-limit", "1000000"},
         2,
         "fifo.csv: a pipe or device that holds more than 1000000 bytes (the limit)",
         fifoWriter},
        {{"fit", good, m, "y ~ x", "--score", scoreInf},
         2,
         "scoreinf.csv: column 'x', data row 2: 'Inf' is not a finite number (in the data the "
         "column is numeric)"},
        {{"fit", hugeY, m, "y ~ x"},
         2,
         "column 'y', data row 2: 1e+300 is too large: its square overflows a double"},
        {{"fit", tinyW, m, "y ~ x", "--weight", "w"},
         2,
         "column 'w', data row 2: 4.9406565e-324 is below the smallest normal double"},
        {{"fit", hugeWY, m, "y ~ x", "--weight", "w"},
         2,
         "column 'w', data row 2: 1e+10 times the response squared overflows a double"},
        {{"fit", hugeO, m, "y ~ x", "--offset", "o"},
         2,
         "column 'o', data row 2: 1e+300 is too large: its square overflows"},
        {{"fit", swamp, m, "y ~ x", "--weight", "w"},
         2,
         "column 'w', data row 2: the weight 'w', 1e+308, is more than 2^52 times the sum over "
         "the other rows used (4): beside it they vanish from every sum of the fit"},
        {{"fit", swamp300, m, "y ~ x", "--weight", "w", "--dist", "gamma"},
         2,
         "column 'w', data row 2: the weight 'w', 1e+300, is more than 2^52 times"},
        {{"fit", swampFreq, m, "y ~ x", "--weight", "w", "--freq", "f"},
         2,
         "column 'w', data row 5: the weight 'w' times frequency 'f', 2e+16, is more than 2^52 "
         "times the sum over the other rows used (4)"},
        {{"fit", swampFreq, m, "y ~ x", "--freq", "w"},
         2,
         "column 'w', data row 5: the frequency 'w', 2e+16, is more than 2^52 times"},
        {{"fit", wxSum, m, "y ~ x", "--weight", "w"},
         2,
         "column 'x', data row 4: the sum over the rows up to this one of the weight 'w' times "
         "'x' squared overflows a double; rescale the weights or the column"},
        {{"fit", wxSum, m, "y ~ s(x)", "--weight", "w", "--dist", "poisson"},
         2,
         "column 'x', data row 4: the sum over the rows up to this one of the weight 'w' times "
         "'x' squared overflows"},
        {{"fit", wSum, m, "y ~ 1", "--weight", "w"},
         2,
         "column 'w', data row 2: the sum of the weight 'w' over the rows up to this one "
         "overflows a double"},
        {{"fit", ySum, m, "y ~ x"},
         2,
         "column 'y', data row 2: the sum over the rows up to this one of 'y' squared overflows "
         "a double; rescale the column"},
        {{"fit", yAll, m, "y ~ x"},
         2,
         "column 'y', data row 1: 1e+308 is too large: its square overflows a double"},
        {{"fit", cross, m, "y ~ x:z"},
         2,
         "column 'x', data row 1: in this row alone, the product x:z squared overflows a double"},
        // A name crossed with itself, and a spline term given twice.
        {{"fit", three, m, "y ~ a:a:a:a:a:a:a:a:a:a:a:a:a:a:a:a:a:a:a:a"},
         2,
         "the model term 'a:a:a:a:a:a:a:a:a:a:a:a:a:a:a:a:a:a:a:a' (position 5) names 'a' twice"},
        {{"fit", three, m, "y ~ a:a"}, 2, "the model term 'a:a' (position 5) names 'a' twice"},
        {{"fit", good, m, "y ~ x:x"}, 2, "the model term 'x:x' (position 5) names 'x' twice"},
        {{"fit", good, m, "y ~ g:x:g"}, 2, "names 'g' twice"},
        {{"fit", good, m, "y ~ s(x, x)"},
         2,
         "the spline covariate 'x' (position 10) appears twice in one term"},
        {{"fit", good, m, "y ~ s(x) + s(x)"},
         2,
         "the spline term s(x) (position 12) appears twice"},
        {{"fit", good, m, "y ~ s(x, x2, k = 20) + s(x2, x, maxknots = 20)"},
         2,
         "the spline term s(x2, x) (position 24) appears twice"},
        {{"fit", good, m, "y ~ x", "--dist", "cauchy"}, 2, "--dist: cauchy not in"},
        {{"fit", good, m, "y ~ x", "--link", "sqrt"}, 2, "--link: sqrt not in"},
        {{"fit", good, m, "y ~ x", "--dist", "binomial"},
         2,
         "binomial distribution needs a trials variable"},
        {{"fit", allMissing, m, "y ~ x"},
         2,
         "no usable data rows: in 3 of 3 rows the response 'y' is missing"},
        {{"fit", good}, 2, "--model is required"},
        {{"fit", good, m, "y ~ x", "--engine", (dir / "nolib.so").string()},
         2,
         "cannot load the engine"},
        {{"fit", good, m, "y ~ x", "--score", (dir / "none.csv").string()},
         2,
         "none.csv: cannot open"},
        {{"fit", good, m, "y ~ x", "--score-fit", "--by-term"},
         2,
         "--by-term needs spline terms in the model"},
        {{"fit", good, m, "y ~ x", "--score-fit", "--score", good},
         2,
         "give --score FILE or --score-fit, not both"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        // Options outside their range: the option, its value and its range.
        {{"fit", good, m, "y ~ x", "--scale", "-1"},
         2,
         "--scale: -1 is outside its range (0, Inf)"},
        {{"fit", good, m, "y ~ x", "--scale", "0"}, 2, "--scale: 0 is outside its range (0, Inf)"},
        {{"fit", good, m, "y ~ x", "--dist", "tweedie", "--power", "0.5"},
         2,
         "--power: 0.5 is outside its range (1, Inf)"},
        {{"fit", good, m, "y ~ x", "--gamma", "0"}, 2, "--gamma: 0 is outside its range [1, Inf)"},
        {{"fit", good, m, "y ~ x", "--gamma", "nan"},
         2,
         "--gamma: nan is outside its range [1, Inf)"},
        {{"fit", good, m, "y ~ x", "--fconv", "-1e-8"},
         2,
         "--fconv: -1e-8 is outside its range [0, Inf)"},
        {{"fit", good, m, "y ~ x", "--smooth-gconv", "NaN"},
         2,
         "--smooth-gconv: NaN is outside its range [0, Inf)"},
        {{"fit", good, m, "y ~ x", "--absgconv", "x"},
         2,
         "--absgconv: 'x' is not a number; its range is [0, Inf)"},
        {{"fit", good, m, "y ~ x", "--max-iter", "-1"},
         2,
         "--max-iter: -1 is outside its range [0, 2147483647]"},
        {{"fit", good, m, "y ~ x", "--smooth-max-iter", "2.5"},
         2,
         "--smooth-max-iter: 2.5 is outside its range [0, 2147483647] (whole numbers)"},
        {{"fit", good, m, "y ~ x", "--rows", "-1"},
         2,
         "--rows: -1 is outside its range [0, 9007199254740992]"},
        {{"fit", good, m, "y ~ x", "--threads", "-1"},
         2,
         "--threads: -1 is outside its range [0, 2147483647]"},
        // The heartbeats' time-out has a floor that no healthy run at any load falls under.
        {{"fit", good, m, "y ~ x", "--mpi-timeout-ms", "999"},
         2,
         "--mpi-timeout-ms: 999 is outside its range [1000, 86400000] (whole numbers)"},
        {{"fit", good, m, "y ~ x", "--scale-lower", "5", "--scale-upper", "2"},
         2,
         "--scale-lower 5 is above --scale-upper 2"},
        // A moment estimate where there is no dispersion to take it of.
        {{"fit", good, m, "y ~ x", "--dist", "poisson", "--scale-method", "pearson"},
         2,
         "--scale-method pearson: the poisson distribution has no dispersion to estimate"},
        {{"fit", good, m, "y ~ x", "--dist", "negbin", "--scale-method", "deviance"},
         2,
         "--scale-method deviance: the negative-binomial k is no dispersion"},
        {{"fit", good, m, "y ~ x", "--dist", "tweedie", "--scale-method", "pearson"},
         2,
         "--scale-method pearson: an estimated Tweedie power is fitted by likelihood"},
        {{"fit", good, m, "y ~ x", "--dist", "tweedie", "--power", "1.5", "--scale-method",
          "deviance"},
         2,
         "--scale-method deviance: the Tweedie family takes the Pearson moment estimate only"},
        {{"fit", good, m, "y ~ x", "--dist", "tweedie", "--power", "1.5", "--scale-method",
          "pearson"},
         2,
         "--scale-method pearson: a Tweedie model without spline terms fits its dispersion by "
         "likelihood"},
        {{"fit", good, m, "y ~ x", "--technique", "5"},
         2,
         "--technique: 5 is not a technique; the techniques are 0, 1, 2, 3, 4, 9, 10, 11, 13, 14"},
        {{"fit", good, m, "y ~ x", "--smooth-technique", "-1"},
         2,
         "--smooth-technique: -1 is not a technique"},
        {{"fit", good, m, "y ~ x", "--log-floor", "0"},
         2,
         "--log-floor: 0 is outside its range [2.2250738585072014e-308, 0.5)"},
        {{"fit", good, m, "y ~ x", "--log-floor", "0.5"},
         2,
         "--log-floor: 0.5 is outside its range [2.2250738585072014e-308, 0.5)"},
        {{"fit", good, m, "y ~ x", "--alpha", "0"},
         2,
         "--alpha: 0 is outside its range [1e-10, 0.999999]"},
        {{"fit", good, m, "y ~ x", "--k", "0"}, 2, "--k: 0 is outside its range [1, 100000]"},
        {{"fit", good, m, "y ~ s(x, k = 1000000000)"},
         2,
         "--model: position 14: k = 1000000000 is outside its range [1, 100000]"},
        {{"fit", good, m, "y ~ s(x, m = 10)"},
         2,
         "--model: position 5: k = 10 (the default) is outside its range [11, 100000] for s(x) "
         "with m = 10 (its penalty's null space has 10 functions)"},
        {{"fit", good, m, "y ~ s(x, m = 120, k = 400)"},
         2,
         "--model: position 5: m = 120 is outside its range [1, 85] for s(x) in 1 covariate"},
        {{"fit", good, m, "y ~ s(x, x2, m = 1)"},
         2,
         "--model: position 5: m = 1 is outside its range [2, "},
        {{"fit", good, m, "y ~ x", "--dist", "poisson", "--link", "logit"},
         2,
         "--link logit: the poisson distribution takes the links identity, log, recip and recip2"},
        {{"fit", good, m, "y ~ x", "--dist", "gamma", "--link", "cloglog"},
         2,
         "--link cloglog: the gamma distribution takes the links identity, log, recip and recip2"},
        {{"fit", good, m, "y ~ x", "--link", "probit"},
         2,
         "--link probit: the normal distribution takes the links identity, log, recip and recip2"},
        {{"fit", good, m, "y ~ x", "--engine", QVDRIVE_STUB_ENGINE},
         3,
         "the fit failed: status 0x86FFC801"},
    };
    for (const Case &c : cases) {
        std::string all;
        for (const auto &a : c.args) all += a + " ";
        SCOPED_TRACE(all);
        std::vector<std::string> args = c.args;
        args.push_back("--out");
        args.push_back((dir / "out").string());
        // Options after the subcommand's own belong to it; --out only for fit.
        if (args[0] != "fit") args.resize(c.args.size());
        fs::remove_all(dir / "out");
        const Result r = run(args, c.shell);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err.rfind("qvdrive: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        if (c.rc == 2) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(fs::exists(dir / "out"));
        }
        EXPECT_EQ(r.err.find("Segmentation"), std::string::npos);
    }
}

// Fields that are not finite numbers in a numeric column are refused only where the column
// is used as numeric; a classification variable by the model's word takes them as levels. A
// byte-order mark before the header is skipped.
TEST_F(Process, NumericColumnWithBadFieldAsClassAndByteOrderMark) {
    const struct {
        std::string file, model, flag, shows;
    } cases[] = {
        {badNumber("oops"), "y ~ x2", "", "Parameter Estimates"},
        {badNumber("oops"), "y ~ c(x1)", "", "oops"},
        {badNumber("oops"), "y ~ x1", "--class", "oops"},
        {badNumber("1", "\xEF\xBB\xBF"), "y ~ x1", "", "x1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model + " " + c.flag);
        std::vector<std::string> args = {"fit", c.file, "--model", c.model};
        if (!c.flag.empty()) args.insert(args.end(), {c.flag, "x1"});
        const Result r = run(args);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
    }
}

// A failed fit still prints and saves what was delivered; its JSON says it failed and no
// temporary file is left in the directory.
TEST_F(Process, FailedFitSavesWhatWasDeliveredMarkedFailed) {
    const Result r = run({"fit", goodData().string(), "--model", "y ~ x", "--engine",
                          QVDRIVE_STUB_ENGINE, "--out", (dir / "out").string(), "--score",
                          goodData().string(), "--score-out", (dir / "scores.csv").string()});
    EXPECT_EQ(r.rc, 3);
    EXPECT_NE(r.err.find("the engine delivered no tables"), std::string::npos) << r.err;
    const auto doc = nlohmann::json::parse(slurp(dir / "out" / "tables.json"));
    EXPECT_EQ(doc["status"], "failed");
    // The engine delivered nothing: only the driver's account of the data rows is there.
    ASSERT_EQ(doc["tables"].size(), 1u);
    EXPECT_EQ(doc["tables"][0]["name"], "DataRows");
    EXPECT_FALSE(fs::exists(dir / "scores.csv"));
    for (const auto &e : fs::directory_iterator(dir / "out"))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos);
}

// Every table in tables.json, formatted as the driver prints, appears in the printed output:
// the document holds the printed numbers (to the printed digits) and texts; each table's CSV
// file holds the same cells.
TEST_F(Process, JsonHoldsThePrintedTables) {
    // A parametric model, and a spline model with its spline and plot-data tables.
    const std::string quakes = std::string(QVADD_TEST_DATA) + "/../../tools/data/quakes.csv";
    const std::vector<std::vector<std::string>> models = {
        {"fit", goodData().string(), "--model", "y ~ x + c(g)", "--threads", "2"},
        {"fit", quakes, "--model", "stations ~ s(mag) + s(depth)", "--dist", "poisson", "--threads",
         "1", "--spline-tables", "details,knots", "--plots", (dir / "plots").string()},
    };
    for (std::vector<std::string> args : models) {
        SCOPED_TRACE(args[3]);
        fs::remove_all(dir / "out");
        args.push_back("--out");
        args.push_back((dir / "out").string());
        const Result r = run(args);
        ASSERT_TRUE(r.rc == 0 || r.rc == 3) << r.err;
        const auto doc = nlohmann::json::parse(slurp(dir / "out" / "tables.json"));
        EXPECT_EQ(doc["status"], r.rc == 0 ? "fitted" : "failed");
        ASSERT_FALSE(doc["tables"].empty());
        EXPECT_EQ(doc["tables"][0]["name"], "ModelInfo");
        size_t at = 0;
        std::map<std::string, int> seen;
        for (const auto &jt : doc["tables"]) {
            const qvdrive::Table t = tableFromJson(jt);
            const std::string printed = qvdrive::formatTable(t);
            const size_t found = r.out.find(printed, at);
            EXPECT_NE(found, std::string::npos) << "table " << t.name << " not printed as held";
            if (found != std::string::npos) at = found + printed.size(); // in delivery order
            // A name delivered again (one spline table per term) gets _2, _3, ...
            const int k = ++seen[t.name];
            const std::string csv = t.name + (k > 1 ? "_" + std::to_string(k) : "") + ".csv";
            EXPECT_EQ(slurp(dir / "out" / csv), qvdrive::tableCsv(t)) << csv;
        }
        if (args[3] != "y ~ x + c(g)") {
            EXPECT_EQ(r.rc, 0) << r.err;
            EXPECT_EQ(seen["CompPlotData"], 1);
            EXPECT_EQ(seen["SmoothingEstimates"], 1);
            EXPECT_GE(doc["tables"].size(), 10u) << "with the spline tables of both terms";
        }
    }
}

// Scores: one row per row of the scoring file, in its order, its columns carried through.
TEST_F(Process, ScoringWritesOneRowPerInputRowInOrder) {
    std::string s = "x,g,y,id\n";
    for (int i = 0; i < 7; ++i)
        s += std::to_string(0.1 * i) + "," + (i % 3 ? "a" : "b") + ",," + "\"id, " +
             std::to_string(i) + "\"\n";
    const fs::path score = file("score.csv", s);
    const Result r = run({"fit", goodData().string(), "--model", "y ~ x + c(g)", "--threads", "2",
                          "--score", score.string(), "--score-out", (dir / "scores.csv").string(),
                          "--items", "xbeta,pred,resid"});
    ASSERT_EQ(r.rc, 0) << r.err;
    qvdrive::CsvData d;
    std::string err;
    ASSERT_TRUE(qvdrive::readCsv((dir / "scores.csv").string(), {}, &d, &err)) << err;
    ASSERT_EQ(d.table.rows(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(d.table.find("id")->texts[i], "id, " + std::to_string(i));
        EXPECT_NEAR(d.table.find("x")->numbers[i], 0.1 * i, 1e-12);
    }
    ASSERT_NE(d.table.find("xbeta"), nullptr);
    ASSERT_NE(d.table.find("pred"), nullptr);
    // Identity link: the predicted mean is the linear predictor.
    for (size_t i = 0; i < 7; ++i)
        EXPECT_DOUBLE_EQ(d.table.find("pred")->numbers[i], d.table.find("xbeta")->numbers[i]);
}

TEST_F(Process, HelpListsOptionsWithDefaults) {
    const Result r = run({"fit", "--help"});
    EXPECT_EQ(r.rc, 0);
    for (const char *s : {"--dist",  "--link",   "--criterion", "--route", "--gamma", "--test",
                          "--eigen", "--seed",   "--threads",   "--power", "--scale", "--weight",
                          "--freq",  "--offset", "--trials",    "--out",   "--plots", "--score",
                          "--items", "--quiet",  "=normal",     "=auto",   "=0.05"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
}

// The bundled warp-breaks data, Poisson with an interaction: the estimates and standard
// errors of the non-aliased parameters are R glm's (tools/oracles/driver_warpbreaks_r.R).
// With the gradient tolerances tightened to 1e-12 (relative) and 1e-10 (absolute) the fit
// stops within about 1e-10 of the optimum: 1e-8 relative leaves room for that and no more.
TEST_F(Process, WarpBreaksPoissonMatchesGlm) {
    const std::string data = std::string(QVADD_TEST_DATA) + "/../../tools/data/warpbreaks.csv";
    const Result r = run({"fit", data, "--model", "breaks ~ wool + tension + wool:tension",
                          "--dist", "poisson", "--threads", "2", "--gconv", "1e-12", "--absgconv",
                          "1e-10", "--out", (dir / "out").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto ref = qvtest::readTable("driver_warpbreaks.txt");
    ASSERT_EQ(ref.size(), 7u);
    qvdrive::CsvData pe;
    std::string err;
    ASSERT_TRUE(qvdrive::readCsv((dir / "out" / "ParameterEstimates.csv").string(), {}, &pe, &err))
        << err;
    const QVRefColumn *est = pe.table.find("Estimate"), *se = pe.table.find("StdErr"),
                      *df = pe.table.find("DF");
    ASSERT_TRUE(est && se && df);
    size_t k = 0;
    for (size_t i = 0; i < pe.table.rows(); ++i) {
        if (!(df->numbers[i] > 0)) continue;
        ASSERT_LT(k, 6u);
        EXPECT_TRUE(qvtest::near(est->numbers[i], ref[k][0], 1e-8, 1e-10)) << "parameter " << k;
        EXPECT_TRUE(qvtest::near(se->numbers[i], ref[k][1], 1e-8)) << "parameter " << k;
        ++k;
    }
    EXPECT_EQ(k, 6u);
}

// A fit that fails on rows whose log-likelihood terms (or their derivatives) are not finite
// ends with exit 3 and a line naming the data row (counted in the file, also when the run
// starts at a later row or its rows are split among threads), its values by column and the
// mean the fit had reached there, or how many rows failed and the first of them.
TEST_F(Process, FitsThatFailOnRowsNameThem) {
    const std::string offset =
        file("offset.csv", "y,x,o\n1,1,0\n2,2,0\n2,2,0\n3,3,0\n4,5,0\n3,4,1e100\n2,3,0\n5,6,0\n")
            .string();
    const std::string heavy =
        weighted("heavy.csv", "1 2 2 3 4", "1e300 1e300 1e300 1e300 1e300").string();
    const std::string spread = weighted("spread.csv", "1e-300 2e150 2 3 4", "1 1 1 1 1").string();
    const std::string notFinite = "The log likelihood or a derivative of it is not finite ";
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{offset, "--offset", "o", "--dist", "poisson"},
         "the fit did not converge: The optimization found no solution. " + notFinite +
             "at data row 6 (y = 3, o = 1e+100, fitted mean = NaN)."},
        {{offset, "--offset", "o", "--dist", "poisson", "--first-row", "2", "--threads", "3"},
         notFinite + "at data row 6 (y = 3, o = 1e+100, fitted mean = NaN)."},
        {{heavy, "--weight", "w", "--dist", "gamma"},
         "The derivatives could not be computed at the starting values. " + notFinite +
             "in 5 data rows, the first data row 1 (y = 1, w = 1e+300, fitted mean = "},
        {{spread, "--dist", "igaussian"},
         notFinite + "in 5 data rows, the first data row 1 (y = 1e-300, fitted mean = "},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"fit",   c.args[0], "--model",
                                         "y ~ x", "--out",   (dir / "out").string()};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        fs::remove_all(dir / "out");
        const Result r = run(args);
        EXPECT_EQ(r.rc, 3);
        // On the failure line, and there only.
        const size_t at = r.err.find(c.line);
        ASSERT_NE(at, std::string::npos) << r.err;
        const size_t line = r.err.rfind('\n', at);
        EXPECT_EQ(r.err.compare(line == std::string::npos ? 0 : line + 1, 35,
                                "qvdrive: the fit did not converge: "),
                  0)
            << r.err;
        EXPECT_EQ(r.err.find(c.line, at + 1), std::string::npos) << r.err;
    }
}

// Weights that are huge but that no sum of the fit overflows or swamps: every weight 1e300,
// every weight 4e306 (the weighted squares of x sum to 1.7e308, just below the largest
// double), and one weight of 1e6. The estimates and the dispersion are R glm's
// (tools/oracles/driver_weights_r.R).
TEST_F(Process, HugeWeightsThatTheSumsCarryFitAsGlm) {
    const auto ref = qvtest::readTable("driver_weights.txt");
    ASSERT_EQ(ref.size(), 3u);
    const struct {
        const char *ys, *ws;
    } cases[] = {
        {"0.1 0.1 0.2 0.3 0.4", "1e300 1e300 1e300 1e300 1e300"},
        {"0.1 0.1 0.2 0.3 0.4", "4e306 4e306 4e306 4e306 4e306"},
        {"1 1 2 3 4", "1 1e6 1 1 1"},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].ws);
        const fs::path out = dir / ("out" + std::to_string(k));
        const fs::path data = weighted("w" + std::to_string(k) + ".csv", cases[k].ys, cases[k].ws);
        const Result r = run({"fit", data.string(), "--model", "y ~ x", "--weight", "w", "-q",
                              "--out", out.string()});
        ASSERT_EQ(r.rc, 0) << r.err;
        qvdrive::CsvData pe;
        std::string err;
        ASSERT_TRUE(qvdrive::readCsv((out / "ParameterEstimates.csv").string(), {}, &pe, &err))
            << err;
        const QVRefColumn *est = pe.table.find("Estimate");
        ASSERT_TRUE(est);
        ASSERT_EQ(pe.table.rows(), 3u);
        for (size_t j = 0; j < 3; ++j)
            EXPECT_TRUE(qvtest::near(est->numbers[j], ref[k][j], 1e-9)) << "parameter " << j;
    }
}

// An optimizer stopped by its iteration limit leaves no estimates: exit 3 with the reason,
// the tables printed and saved as a failed run's.
TEST_F(Process, FitThatDidNotConvergeFails) {
    const std::string data = std::string(QVADD_TEST_DATA) + "/../../tools/data/warpbreaks.csv";
    const Result r =
        run({"fit", data, "--model", "breaks ~ wool + tension + wool:tension", "--dist", "poisson",
             "--threads", "2", "--max-iter", "1", "--out", (dir / "out").string()});
    EXPECT_EQ(r.rc, 3) << r.err;
    EXPECT_NE(r.err.find("qvdrive: the fit did not converge: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Convergence Status"), std::string::npos);
    const auto doc = nlohmann::json::parse(slurp(dir / "out" / "tables.json"));
    EXPECT_EQ(doc["status"], "failed");
}

// The distinct points of a spline term come from the data rows before any other pass has run:
// every distinct covariate value is a knot. The fit itself may or may not converge here.
TEST_F(Process, SplineKnotsAreTheDataPoints) {
    const fs::path data = goodData(); // x takes 10 distinct values, x2 13
    const Result r = run({"fit", data.string(), "--model", "y ~ s(x2, k=5)", "--threads", "3",
                          "--out", (dir / "out").string()});
    ASSERT_TRUE(r.rc == 0 || r.rc == 3) << r.err;
    EXPECT_EQ(r.err.find("are too few for the null space"), std::string::npos) << r.err;
    qvdrive::CsvData se;
    std::string err;
    ASSERT_TRUE(qvdrive::readCsv((dir / "out" / "SmoothingEstimates.csv").string(), {}, &se, &err))
        << err << "\n"
        << r.err;
    const QVRefColumn *knots = se.table.find("NKnots");
    ASSERT_TRUE(knots);
    ASSERT_EQ(se.table.rows(), 1u);
    EXPECT_EQ(knots->numbers[0], 13.0);
    // k sets the dimension and the smoothing parameter is estimated: the term is penalized.
    const QVRefColumn *lambda = se.table.find("SParameter"), *edf = se.table.find("EDF"),
                      *np = se.table.find("NParam");
    ASSERT_TRUE(lambda && edf && np);
    EXPECT_GT(lambda->numbers[0], 0.0);
    EXPECT_LT(edf->numbers[0], np->numbers[0]);
}

// A spline fit over more rows than one block of the host's readers: the design-row store's
// blocks end at other rows than the input's, and every pass still walks each row once.
TEST_F(Process, SplineFitOverManyBlocks) {
    const std::string data = std::string(QVADD_TEST_DATA) + "/../../tools/data/quakes.csv";
    const Result r = run({"fit", data, "--model", "stations ~ s(mag) + s(depth)", "--dist",
                          "poisson", "--threads", "2", "--out", (dir / "out").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto doc = nlohmann::json::parse(slurp(dir / "out" / "tables.json"));
    EXPECT_EQ(doc["status"], "fitted");
}

// Each redraw on the terminal: "\r\033[K" and the line; the output ends with the line cleared.
std::vector<std::string> progressLines(const std::string &sent) {
    const std::string redraw = "\r\033[K";
    std::vector<std::string> lines;
    EXPECT_GE(sent.size(), redraw.size());
    if (sent.size() < redraw.size()) return lines;
    EXPECT_EQ(sent.substr(sent.size() - redraw.size()), redraw) << "the line is left cleared";
    for (size_t at = sent.find(redraw); at != std::string::npos;) {
        const size_t next = sent.find(redraw, at + redraw.size());
        const size_t from = at + redraw.size();
        lines.push_back(sent.substr(from, next == std::string::npos ? next : next - from));
        at = next;
    }
    return lines;
}

// On a terminal the progress line shows each iteration of the fit with its criterion value,
// the values of the delivered iteration history: the smoothing search of a spline model with
// its criterion, the likelihood iterations of a parametric one. With --quiet or when stderr
// is not a terminal there is no progress at all.
TEST_F(Process, ProgressLineShowsEachIterationOnATerminal) {
    const std::string data = std::string(QVADD_TEST_DATA) + "/../../tools/data/";
    struct Case {
        std::vector<std::string> args;
        std::string history, text, stage;
    };
    const Case cases[] = {
        {{"fit", data + "quakes.csv", "--model", "stations ~ s(mag) + s(depth)", "--dist",
          "poisson"},
         "SmoothingHist",
         "smoothing iteration %d: UBRE %.8g",
         "tests of the smooth components"},
        {{"fit", data + "warpbreaks.csv", "--model", "breaks ~ wool + tension", "--dist",
          "poisson"},
         "LikelihoodHist",
         "likelihood iteration %d: objective %.8g",
         "tables"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.history);
        std::vector<std::string> args = c.args;
        for (const char *a : {"--threads", "1", "--out"}) args.push_back(a);
        args.push_back((dir / "out").string());
        const Result r = runOnTerminal(args);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress on stdout";
        EXPECT_NE(r.out.find("Iteration History"), std::string::npos);
        const std::vector<std::string> lines = progressLines(r.err);
        auto shown = [&](const std::string &text) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
                return l.rfind("qvdrive: " + text, 0) == 0;
            });
        };
        EXPECT_TRUE(shown("reading ")) << r.err;
        EXPECT_TRUE(shown(c.stage)) << r.err;
        qvdrive::CsvData hist;
        std::string err;
        ASSERT_TRUE(
            qvdrive::readCsv((dir / "out" / (c.history + ".csv")).string(), {}, &hist, &err))
            << err;
        ASSERT_GE(hist.table.rows(), 1u);
        for (size_t i = 0; i < hist.table.rows(); ++i) {
            char text[128];
            std::snprintf(text, sizeof text, c.text.c_str(),
                          static_cast<int>(hist.table.find("Iteration")->numbers[i]),
                          hist.table.find("Objective")->numbers[i]);
            EXPECT_TRUE(shown(text)) << text << "\n" << r.err;
        }

        std::vector<std::string> quiet = args;
        quiet.push_back("--quiet");
        const Result q = runOnTerminal(quiet);
        ASSERT_EQ(q.rc, 0) << q.err;
        EXPECT_EQ(q.err.find("iteration"), std::string::npos) << q.err;
        EXPECT_EQ(q.err.find('\r'), std::string::npos) << q.err;

        const Result p = run(args);
        ASSERT_EQ(p.rc, 0) << p.err;
        EXPECT_EQ(p.err.find("iteration"), std::string::npos) << p.err;
        EXPECT_EQ(p.err.find('\r'), std::string::npos) << p.err;
    }
}

// A spline term fitted to data on a straight line: its component is that line, centred on the
// data (2 (x - mean x) for y = 1 + 2 x), in the plot file and in the drawn curve of the SVG;
// both pictures are valid files.
TEST_F(Process, PlotOfAStraightLineComponent) {
    std::string s = "y,x\n";
    double mean = 0;
    const int n = 30;
    for (int i = 0; i < n; ++i) {
        const double x = (i * 7 % n) / 10.0;
        mean += x / n;
        s += qvdrive::csvNumber(1 + 2 * x) + "," + qvdrive::csvNumber(x) + "\n";
    }
    const fs::path data = file("line.csv", s);
    const Result r = run({"fit", data.string(), "--model", "y ~ s(x)", "--threads", "1", "--plots",
                          (dir / "plots").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("1 component plot written"), std::string::npos) << r.err;
    qvdrive::CsvData pd;
    std::string err;
    ASSERT_TRUE(qvdrive::readCsv((dir / "plots" / "s1_x.csv").string(), {}, &pd, &err)) << err;
    const QVRefColumn *x = pd.table.find("x"), *fit = pd.table.find("component"),
                      *lower = pd.table.find("lower"), *upper = pd.table.find("upper");
    ASSERT_TRUE(x && fit && lower && upper);
    ASSERT_EQ(pd.table.rows(), 101u);
    qvdrive::ComponentCurve c;
    for (size_t i = 0; i < pd.table.rows(); ++i) {
        // A zero residual leaves only rounding: 1e-9 of the component's range of 5.8.
        EXPECT_NEAR(fit->numbers[i], 2 * (x->numbers[i] - mean), 1e-9) << "x " << x->numbers[i];
        EXPECT_LE(lower->numbers[i], fit->numbers[i]);
        EXPECT_GE(upper->numbers[i], fit->numbers[i]);
        c.x.push_back(x->numbers[i]);
        c.fit.push_back(fit->numbers[i]);
        c.lower.push_back(lower->numbers[i]);
        c.upper.push_back(upper->numbers[i]);
    }
    EXPECT_EQ(x->numbers.front(), 0.0);
    EXPECT_NEAR(x->numbers.back(), 2.9, 1e-12);
    const std::string png = slurp(dir / "plots" / "s1_x.png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const std::string svg = slurp(dir / "plots" / "s1_x.svg");
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    const auto pts = svgCurveVertices(svg, qvdrive::curveBox(c));
    ASSERT_GE(pts.size(), 10u);
    const qvdrive::PlotBox b = qvdrive::curveBox(c);
    // Within one page unit of the window in each direction.
    const double ux =
        (b.xmax - b.xmin) / (qvdrive::kPageWidth * (qvdrive::kViewport[1] - qvdrive::kViewport[0]));
    const double uy = (b.ymax - b.ymin) /
                      (qvdrive::kPageHeight * (qvdrive::kViewport[3] - qvdrive::kViewport[2]));
    for (const auto &[px, py] : pts) EXPECT_NEAR(py, 2 * (px - mean), uy + 2 * ux) << "x " << px;
    EXPECT_NEAR(pts.front().first, 0.0, ux);
    EXPECT_NEAR(pts.back().first, 2.9, ux);
}

// Through the process: quoted fields (separators, quotes, newlines) and missing fields (empty,
// NA, .) of the scoring file come back in the scores file cell for cell, in row order; the
// scores of rows with a missing covariate are missing.
TEST_F(Process, ScoresCarryQuotedAndMissingFieldsThrough) {
    const std::vector<std::string> notes = {"a, b", "say \"hi\"", "two\nlines", "", "plain"};
    const std::vector<std::string> xs = {"0.25", "NA", "0.5", ".", ""};
    std::string s = "note,x,g,y\r\n";
    auto quoted = [](const std::string &t) {
        std::string q = "\"";
        for (char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    };
    for (size_t i = 0; i < notes.size(); ++i) s += quoted(notes[i]) + "," + xs[i] + ",a,\r\n";
    const fs::path score = file("carry.csv", s);
    const Result r =
        run({"fit", goodData().string(), "--model", "y ~ x + c(g)", "--threads", "1", "--score",
             score.string(), "--score-out", (dir / "scores.csv").string(), "--items", "pred"});
    ASSERT_EQ(r.rc, 0) << r.err;
    qvdrive::CsvData d;
    std::string err;
    ASSERT_TRUE(qvdrive::readCsv((dir / "scores.csv").string(), {}, &d, &err)) << err;
    ASSERT_EQ(d.table.rows(), notes.size());
    const QVRefColumn *note = d.table.find("note"), *x = d.table.find("x"),
                      *pred = d.table.find("pred");
    ASSERT_TRUE(note && x && pred);
    for (size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(note->texts[i], notes[i]) << "row " << i;
        const bool missing = xs[i] != "0.25" && xs[i] != "0.5";
        EXPECT_EQ(qvIsMissing(x->numbers[i]) != 0, missing) << "row " << i;
        EXPECT_EQ(qvIsMissing(pred->numbers[i]) != 0, missing) << "row " << i;
    }
    EXPECT_EQ(x->numbers[0], 0.25);
    EXPECT_EQ(x->numbers[2], 0.5);
}

// Every setting of the engine's options is reachable by a flag: each flag given a value of its
// own reaches its field of the options the engine is created with (the stand-in engine
// writes them out), and without flags the fields hold the documented defaults.
TEST_F(Process, EveryEngineOptionIsReachableByAFlag) {
    const fs::path dump = dir / "options.bin";
    auto optionsOf = [&](const std::vector<std::string> &flags, QVADDOptions *o) {
        std::vector<std::string> args = {"fit",   goodData().string(), "--model",
                                         "y ~ x", "--engine",          QVDRIVE_STUB_ENGINE};
        args.insert(args.end(), flags.begin(), flags.end());
        fs::remove(dump);
        ::setenv("QVDRIVE_STUB_OPTIONS", dump.string().c_str(), 1);
        const Result r = run(args);
        ::unsetenv("QVDRIVE_STUB_OPTIONS");
        EXPECT_EQ(r.rc, 3) << r.err; // the stand-in's fits fail
        const std::string bytes = slurp(dump);
        ASSERT_EQ(bytes.size(), sizeof *o) << r.err;
        std::memcpy(o, bytes.data(), sizeof *o);
    };
    QVADDOptions d;
    optionsOf({}, &d);
    EXPECT_EQ(d.flags, uint32_t{QVADD_OPT_HISTORIES});
    EXPECT_GE(d.threads, 1);
    EXPECT_EQ(d.criterion, 0u);
    EXPECT_EQ(d.fitRoute, 0u);
    EXPECT_EQ(d.distCode, 1u);
    EXPECT_EQ(d.alpha, 0.05);
    EXPECT_EQ(d.testMethod, 1u);
    EXPECT_EQ(d.eigenMethod, 1u);
    for (double v :
         {d.gamma, d.scaleStart, d.scaleLower, d.scaleUpper, d.scaleFixed, d.tweediePower,
          d.optimizer.maxIter, d.optimizer.gconv, d.optimizer.smoothAbsFconv,
          d.optimizer.smoothSet[0], d.optimizer.smoothSet[4]})
        EXPECT_TRUE(qvIsMissing(v));

    struct Case {
        std::vector<std::string> flags;
        std::function<bool(const QVADDOptions &)> holds;
    };
    const Case cases[] = {
        {{"--threads", "3"}, [](const QVADDOptions &o) { return o.threads == 3; }},
        {{"--dist", "gamma"}, [](const QVADDOptions &o) { return o.distCode == 5; }},
        {{"--dist", "tweedie"}, [](const QVADDOptions &o) { return o.distCode == 9; }},
        // Links that the distributions above take (cloglog, loglog: binary and binomial only).
        {{"--link", "log"}, [](const QVADDOptions &o) { return o.linkCode == 4; }},
        {{"--link", "recip2"}, [](const QVADDOptions &o) { return o.linkCode == 8; }},
        {{"--criterion", "gacv"}, [](const QVADDOptions &o) { return o.criterion == 3; }},
        {{"--route", "performance"}, [](const QVADDOptions &o) { return o.fitRoute == 1; }},
        {{"--gamma", "1.4"}, [](const QVADDOptions &o) { return o.gamma == 1.4; }},
        {{"--test", "wald"}, [](const QVADDOptions &o) { return o.testMethod == 0; }},
        {{"--eigen", "zeigen2"}, [](const QVADDOptions &o) { return o.eigenMethod == 3; }},
        {{"--eigen", "lanczos-quiet"}, [](const QVADDOptions &o) { return o.eigenMethod == 0; }},
        {{"--eigen", "lanczos-stop"}, [](const QVADDOptions &o) { return o.eigenMethod == 4; }},
        {{"--seed", "77"}, [](const QVADDOptions &o) { return o.seed == 77; }},
        {{"--power", "1.6"}, [](const QVADDOptions &o) { return o.tweediePower == 1.6; }},
        {{"--scale", "2.5"}, [](const QVADDOptions &o) { return o.scaleFixed == 2.5; }},
        {{"--scale-start", "0.5"}, [](const QVADDOptions &o) { return o.scaleStart == 0.5; }},
        {{"--scale-lower", "0.25"}, [](const QVADDOptions &o) { return o.scaleLower == 0.25; }},
        {{"--scale-upper", "9"}, [](const QVADDOptions &o) { return o.scaleUpper == 9; }},
        {{"--scale-method", "deviance"},
         [](const QVADDOptions &o) { return o.scaleMethod == QVADD_SCALE_DEVIANCE; }},
        {{"--alpha", "0.1"}, [](const QVADDOptions &o) { return o.alpha == 0.1; }},
        {{"--covariance"}, [](const QVADDOptions &o) { return o.flags & QVADD_OPT_COVARIANCE; }},
        {{"--no-histories"},
         [](const QVADDOptions &o) { return !(o.flags & QVADD_OPT_HISTORIES); }},
        {{"--spline-rows"}, [](const QVADDOptions &o) { return o.flags & QVADD_OPT_SPLINE_ROWS; }},
        {{"--column-tasks"},
         [](const QVADDOptions &o) { return o.flags & QVADD_OPT_COLUMN_TASKS; }},
        {{"--skip-missing-points"},
         [](const QVADDOptions &o) { return o.flags & QVADD_OPT_SKIP_MISSING_POINTS; }},
        {{"--sparse-a"}, [](const QVADDOptions &o) { return o.flags & QVADD_OPT_SPARSE_A; }},
        {{"--sparse-b"}, [](const QVADDOptions &o) { return o.flags & QVADD_OPT_SPARSE_B; }},
        {{"--info-variant", "2"}, [](const QVADDOptions &o) { return o.infoVariant == 2; }},
        {{"--info-text", "Run 7"}, [](const QVADDOptions &o) { return o.infoTextLen == 5; }},
        {{"--fit-flag", "3"}, [](const QVADDOptions &o) { return o.fitFlag == 3; }},
        {{"--saddle-shift", "0.125"}, [](const QVADDOptions &o) { return o.saddleShift == 0.125; }},
        {{"--log-floor", "1e-9"}, [](const QVADDOptions &o) { return o.logFloor == 1e-9; }},
        {{"--sweep-tol", "1e-10"}, [](const QVADDOptions &o) { return o.sweepTol == 1e-10; }},
        {{"--report-setting", "4"}, [](const QVADDOptions &o) { return o.reportSetting == 4; }},
        {{"--prefix-messages"}, [](const QVADDOptions &o) { return o.prefixMessages == 1; }},
        {{"--no-tables"}, [](const QVADDOptions &o) { return o.noTables == 1; }},
        {{"--technique", "10"}, [](const QVADDOptions &o) { return o.optimizer.technique == 10; }},
        {{"--max-func", "99"}, [](const QVADDOptions &o) { return o.optimizer.maxFunc == 99; }},
        {{"--max-iter", "31"}, [](const QVADDOptions &o) { return o.optimizer.maxIter == 31; }},
        {{"--fconv", "1e-5"}, [](const QVADDOptions &o) { return o.optimizer.fconv == 1e-5; }},
        {{"--absfconv", "2e-5"},
         [](const QVADDOptions &o) { return o.optimizer.absFconv == 2e-5; }},
        {{"--absconv", "-7"}, [](const QVADDOptions &o) { return o.optimizer.absconv == -7; }},
        {{"--absgconv", "3e-5"},
         [](const QVADDOptions &o) { return o.optimizer.absgconv == 3e-5; }},
        {{"--absxconv", "4e-5"},
         [](const QVADDOptions &o) { return o.optimizer.absxconv == 4e-5; }},
        {{"--xconv", "5e-5"}, [](const QVADDOptions &o) { return o.optimizer.xconv == 5e-5; }},
        {{"--gconv", "6e-5"}, [](const QVADDOptions &o) { return o.optimizer.gconv == 6e-5; }},
        {{"--instep", "0.5"}, [](const QVADDOptions &o) { return o.optimizer.instep == 0.5; }},
        {{"--smooth-technique", "3"},
         [](const QVADDOptions &o) { return o.optimizer.smoothTechnique == 3; }},
        {{"--smooth-max-func", "17"},
         [](const QVADDOptions &o) { return o.optimizer.smoothMaxFunc == 17; }},
        {{"--smooth-max-iter", "12"},
         [](const QVADDOptions &o) { return o.optimizer.smoothMaxIter == 12; }},
        {{"--smooth-fconv", "1e-6"},
         [](const QVADDOptions &o) { return o.optimizer.smoothFconv == 1e-6; }},
        {{"--smooth-absfconv", "2e-6"},
         [](const QVADDOptions &o) { return o.optimizer.smoothAbsFconv == 2e-6; }},
        {{"--smooth-absconv", "-3"},
         [](const QVADDOptions &o) { return o.optimizer.smoothSet[0] == -3; }},
        {{"--smooth-absgconv", "3e-6"},
         [](const QVADDOptions &o) { return o.optimizer.smoothSet[1] == 3e-6; }},
        {{"--smooth-absxconv", "4e-6"},
         [](const QVADDOptions &o) { return o.optimizer.smoothSet[2] == 4e-6; }},
        {{"--smooth-xconv", "5e-6"},
         [](const QVADDOptions &o) { return o.optimizer.smoothSet[3] == 5e-6; }},
        {{"--smooth-gconv", "6e-6"},
         [](const QVADDOptions &o) { return o.optimizer.smoothSet[4] == 6e-6; }},
        {{"--fconv-runs", "2"}, [](const QVADDOptions &o) { return o.optimizer.fconvRuns == 2; }},
        {{"--absfconv-runs", "3"},
         [](const QVADDOptions &o) { return o.optimizer.absFconvRuns == 3; }},
        {{"--xconv-runs", "4"}, [](const QVADDOptions &o) { return o.optimizer.xconvRuns == 4; }},
        {{"--absxconv-runs", "5"},
         [](const QVADDOptions &o) { return o.optimizer.absxconvRuns == 5; }},
        {{"--smooth-fconv-runs", "6"},
         [](const QVADDOptions &o) { return o.optimizer.smoothFconvRuns == 6; }},
        {{"--smooth-absfconv-runs", "7"},
         [](const QVADDOptions &o) { return o.optimizer.smoothAbsFconvRuns == 7; }},
    };
    // As few runs as the flags allow: a case joins the first run that lacks its flag.
    std::vector<std::vector<const Case *>> runs;
    for (const Case &c : cases) {
        auto lacks = [&](const std::vector<const Case *> &r) {
            return std::none_of(r.begin(), r.end(),
                                [&](const Case *o) { return o->flags[0] == c.flags[0]; });
        };
        auto it = std::find_if(runs.begin(), runs.end(), lacks);
        if (it == runs.end())
            runs.push_back({&c});
        else
            it->push_back(&c);
    }
    EXPECT_LE(runs.size(), 3u);
    for (const auto &r : runs) {
        std::vector<std::string> flags;
        for (const Case *c : r) flags.insert(flags.end(), c->flags.begin(), c->flags.end());
        QVADDOptions o;
        optionsOf(flags, &o);
        for (const Case *c : r) EXPECT_TRUE(c->holds(o)) << c->flags[0];
    }
}

// --max-rows N prints the first N rows of each table and says how many more there are and in
// which file; the files and tables.json keep every row.
TEST_F(Process, MaxRowsPrintsTheFirstRowsAndNamesTheFile) {
    const std::string data = std::string(QVADD_TEST_DATA) + "/../../tools/data/quakes.csv";
    const fs::path out = dir / "out";
    const Result r = run({"fit", data, "--model", "stations ~ s(mag) + s(depth)", "--dist",
                          "poisson", "--threads", "1", "--max-rows", "2", "--out", out.string(),
                          "--plots", (dir / "plots").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto doc = nlohmann::json::parse(slurp(out / "tables.json"));
    bool cut = false;
    for (const auto &jt : doc["tables"]) {
        const qvdrive::Table t = tableFromJson(jt);
        SCOPED_TRACE(t.name);
        const std::string file = (out / (t.name + ".csv")).string();
        const std::string printed = qvdrive::formatTable(t, 2, file);
        EXPECT_NE(r.out.find(printed), std::string::npos) << r.out;
        const size_t more = t.rows.size() > 2 ? t.rows.size() - 2 : 0;
        const std::string note = "   ... " + std::to_string(more) + " more row" +
                                 (more == 1 ? "" : "s") + " (all of them in " + file + ")\n";
        EXPECT_EQ(printed.find(note) != std::string::npos, t.rows.size() > 2) << printed;
        if (t.rows.size() > 2) {
            cut = true;
            EXPECT_EQ(slurp(file), qvdrive::tableCsv(t));
        }
    }
    EXPECT_TRUE(cut) << "CompPlotData has 101 rows";
}

// What `make run` runs: every bundled model fits, the tables a user looks for are printed,
// each spline term has its picture, and every saved run says "fitted".
TEST_F(Process, BundledDemoFitsEveryModel) {
    const fs::path build = fs::path(QVDRIVE_EXE).parent_path().parent_path().parent_path();
    const std::string script = std::string(QVADD_TEST_DATA) + "/../../tools/driver/run-demo.sh";
    const fs::path out = dir / "run";
    const std::string cmd = "bash " + quote(script) + " " + quote(build.string()) + " " +
                            quote(out.string()) + " > " + quote((dir / "stdout").string()) +
                            " 2> " + quote((dir / "stderr").string());
    const int status = std::system(cmd.c_str());
    const std::string text = slurp(dir / "stdout");
    ASSERT_TRUE(WIFEXITED(status)) << text;
    ASSERT_EQ(WEXITSTATUS(status), 0) << text << slurp(dir / "stderr");
    for (const char *s : {"Model Information", "Parameter Estimates",
                          "Estimates for Smoothing Components", "Tests for Smoothing Components"})
        EXPECT_NE(text.find(s), std::string::npos) << s;
    EXPECT_EQ(text.find("NOT FITTED"), std::string::npos);
    EXPECT_EQ(text.find("NOT RUN"), std::string::npos);
    for (const char *png : {"quakes/plots/s1_mag.png", "quakes/plots/s2_depth.png",
                            "volcano/plots/s1_east_north.png"})
        EXPECT_TRUE(fs::exists(out / png)) << png;
    for (const char *run : {"warpbreaks", "quakes", "volcano"}) {
        const auto doc = nlohmann::json::parse(slurp(out / run / "tables.json"));
        EXPECT_EQ(doc["status"], "fitted") << run;
    }
}

namespace {

// A field of rangeRows: data row (from 0), column, the text it holds instead.
struct Field {
    int row;
    std::string column, value;
};

// 60 rows in every family's range: a count, a positive response, a 0/1 response, events of
// trials, a normal response, a weight and a frequency, and two covariates; the given fields hold
// other texts.
std::string rangeRows(const std::vector<Field> &fields = {}) {
    const std::vector<std::string> names = {"count", "pos", "bin", "ev", "n",
                                            "yn",    "w",   "f",   "x1", "x2"};
    std::string s;
    for (const std::string &c : names) s += (s.empty() ? "" : ",") + c;
    s += "\n";
    for (int i = 0; i < 60; ++i) {
        const double x1 = (i * 17 % 60) / 60.0, x2 = (i * 7 % 13) / 13.0;
        const double noise = ((i * 37) % 11 - 5) / 20.0;
        const int trials = 1 + i % 5;
        const std::vector<double> v = {
            static_cast<double>((i * i + i / 7) % 5 + (x1 > 0.5 ? 2 : 0)),
            0.5 + x1 + (noise + 0.25) * (noise + 0.25),
            (i * 5 % 7 < 3) != (x1 > 0.6) ? 1.0 : 0.0,
            static_cast<double>((i * 3) % (trials + 1)),
            static_cast<double>(trials),
            std::sin(3 * x1) + noise,
            1.0 + i % 3,
            1.0 + i % 2,
            x1,
            x2};
        for (size_t j = 0; j < v.size(); ++j) {
            std::string text = qvdrive::csvNumber(v[j]);
            for (const Field &f : fields)
                if (f.row == i && f.column == names[j]) text = f.value;
            s += (j ? "," : "") + text;
        }
        s += "\n";
    }
    return s;
}

// The rows of the driver's DataRows table in tables.json: read, used, then each reason's.
std::vector<int64_t> dataRows(const nlohmann::json &doc) {
    std::vector<int64_t> n;
    for (const auto &t : doc["tables"])
        if (t["name"] == "DataRows")
            for (const auto &r : t["rows"]) n.push_back(r[1].get<int64_t>());
    return n;
}

// The delivered tables of tables.json, without the driver's DataRows.
nlohmann::json engineTables(const nlohmann::json &doc) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto &t : doc["tables"])
        if (t["name"] != "DataRows") all.push_back(t);
    return all;
}

} // namespace

// A row whose response the distribution cannot take (or whose weight or frequency is not above
// 0) takes no part in the fit: the fit is the fit of the same data with that row's response
// missing, bit for bit in every delivered table, and the driver counts the row under its
// reason, in one note on stderr, in the printed tables, in DataRows.csv and in tables.json.
TEST_F(Process, RowsTheDistributionRejectsAreLeftOutWhole) {
    struct Case {
        std::string response, column, value;
        std::vector<std::string> args;
        int reason; // entry of DataRows: 3 outside the range, 5 weight or frequency
        std::string note;
    };
    const std::string outside = "is outside the distribution's range";
    const std::vector<Case> cases = {
        {"count",
         "count",
         "-3",
         {"count ~ s(x1) + x2", "--dist", "poisson"},
         3,
         outside + " (0 or more)"},
        {"count",
         "count",
         "-1",
         {"count ~ x1 + x2", "--dist", "negbin"},
         3,
         outside + " (0 or more)"},
        {"count",
         "count",
         "-0.5",
         {"count ~ s(x1)", "--dist", "tweedie", "--power", "1.5"},
         3,
         outside},
        {"pos", "pos", "0", {"pos ~ s(x1)", "--dist", "gamma"}, 3, outside + " (above 0)"},
        {"pos",
         "pos",
         "0",
         {"pos ~ s(x1)", "--dist", "tweedie", "--power", "2.5"},
         3,
         outside + " (above 0)"},
        {"pos", "pos", "-2", {"pos ~ x1 + x2", "--dist", "igaussian"}, 3, outside + " (above 0)"},
        {"bin", "bin", "2", {"bin ~ s(x1)", "--dist", "binary"}, 3, outside + " (0 or 1)"},
        {"bin", "bin", "-1", {"bin ~ x1 + x2", "--dist", "binary"}, 3, outside + " (0 or 1)"},
        {"ev", "ev", "9", {"ev ~ s(x1)", "--dist", "binomial", "--trials", "n"}, 3, outside},
        {"ev", "n", "0", {"ev ~ x1", "--dist", "binomial", "--trials", "n"}, 3, outside},
        {"ev", "ev", "-1", {"ev ~ x1", "--dist", "binomial", "--trials", "n"}, 3, outside},
        {"yn",
         "w",
         "0",
         {"yn ~ s(x1) + x2", "--weight", "w"},
         5,
         "the weight or frequency is not above 0"},
        {"yn",
         "w",
         "-1",
         {"yn ~ x1", "--weight", "w"},
         5,
         "the weight or frequency is not above 0"},
        {"count",
         "f",
         "0",
         {"count ~ s(x1)", "--dist", "poisson", "--freq", "f"},
         5,
         "the weight or frequency is not above 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() > 2 ? 2 : 0] + ", " + c.column + " = " +
                     c.value);
        auto fit = [&](const std::string &name, const std::string &value,
                       const std::string &column) {
            std::vector<std::string> args = {
                "fit", file(name + ".csv", rangeRows({{17, column, value}})).string(), "--model",
                c.args[0]};
            args.insert(args.end(), c.args.begin() + 1, c.args.end());
            for (const std::string a : {"--threads", "2", "--seed", "7", "--out"})
                args.push_back(a);
            args.push_back((dir / name).string());
            return run(args);
        };
        const Result bad = fit("bad", c.value, c.column),
                     missing = fit("missing", "NA", c.response);
        ASSERT_EQ(bad.rc, 0) << bad.err;
        ASSERT_EQ(missing.rc, 0) << missing.err;
        const std::string note = "qvdrive: note: 1 of 60 data rows left out of the fit: in 1 row ";
        EXPECT_NE(bad.err.find(note), std::string::npos) << bad.err;
        EXPECT_NE(bad.err.find(c.note), std::string::npos) << bad.err;
        EXPECT_NE(missing.err.find(note + "the response '" + c.response + "' is missing"),
                  std::string::npos)
            << missing.err;
        const auto a = nlohmann::json::parse(slurp(dir / "bad" / "tables.json"));
        const auto b = nlohmann::json::parse(slurp(dir / "missing" / "tables.json"));
        EXPECT_EQ(a["status"], "fitted");
        EXPECT_GT(engineTables(a).size(), 3u);
        EXPECT_EQ(engineTables(a), engineTables(b));
        std::vector<int64_t> counts = {60, 59, 0, 0, 0, 0};
        counts[static_cast<size_t>(c.reason)] = 1;
        EXPECT_EQ(dataRows(a), counts);
        counts[static_cast<size_t>(c.reason)] = 0;
        counts[2] = 1;
        EXPECT_EQ(dataRows(b), counts);
        EXPECT_NE(bad.out.find("Data Rows"), std::string::npos);
    }
}

// Rows left out for each reason are counted under it, once each (a row with two reasons under
// the first: response missing, response outside the range, a model variable missing, weight or
// frequency not above 0), in the printed table, DataRows.csv and tables.json; a fit that left
// out no row says nothing about rows. With every row left out the run is refused, naming the
// reasons.
TEST_F(Process, RowsReadUsedAndLeftOutAreCountedByReason) {
    const std::vector<Field> fields = {
        {3, "count", "NA"}, {4, "count", "NA"}, {4, "x1", "NA"},    {5, "x1", "NA"},
        {6, "x2", "."},     {8, "count", "-1"}, {9, "count", "-2"}, {9, "w", "0"},
        {11, "w", "0"},     {12, "w", "-4"},    {13, "w", "NA"},
    };
    const fs::path data = file("mixed.csv", rangeRows(fields));
    const Result r =
        run({"fit", data.string(), "--model", "count ~ s(x1) + x2", "--dist", "poisson", "--weight",
             "w", "--threads", "2", "--out", (dir / "out").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string line = "qvdrive: note: 9 of 60 data rows left out of the fit: in 3 rows a "
                             "covariate or other model variable is missing; in 2 rows the "
                             "response 'count' is missing; in 2 rows the response 'count' is "
                             "outside the distribution's range (0 or more); in 2 rows the weight "
                             "or frequency is not above 0\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    const auto doc = nlohmann::json::parse(slurp(dir / "out" / "tables.json"));
    const std::vector<int64_t> counts = {60, 51, 2, 2, 3, 2};
    EXPECT_EQ(dataRows(doc), counts);
    ASSERT_GE(doc["tables"].size(), 2u);
    EXPECT_EQ(doc["tables"][1]["name"], "DataRows") << "after ModelInfo";
    const qvdrive::Table t = tableFromJson(doc["tables"][1]);
    EXPECT_NE(r.out.find(qvdrive::formatTable(t)), std::string::npos) << r.out;
    EXPECT_EQ(slurp(dir / "out" / "DataRows.csv"),
              "Description,Rows\nRows read,60\nRows used,51\nLeft out: response missing,2\n"
              "Left out: response outside the distribution's range,2\nLeft out: covariate or "
              "other model variable missing,3\nLeft out: weight or frequency not above 0,2\n");

    const Result clean =
        run({"fit", file("clean.csv", rangeRows()).string(), "--model", "count ~ x1", "--dist",
             "poisson", "--threads", "1", "--out", (dir / "clean").string()});
    ASSERT_EQ(clean.rc, 0) << clean.err;
    EXPECT_EQ(clean.err.find("left out"), std::string::npos) << clean.err;
    const std::vector<int64_t> all = {60, 60, 0, 0, 0, 0};
    EXPECT_EQ(dataRows(nlohmann::json::parse(slurp(dir / "clean" / "tables.json"))), all);

    struct Refused {
        std::vector<Field> fields;
        std::vector<std::string> args;
        std::string line;
    };
    std::vector<Field> negative, zeroWeight, mixed;
    for (int i = 0; i < 60; ++i) {
        negative.push_back({i, "count", "-1"});
        zeroWeight.push_back({i, "w", "0"});
        mixed.push_back({i, i % 3 ? "bin" : "x1", i % 3 ? "3" : "NA"});
    }
    const Refused refused[] = {
        {negative,
         {"count ~ x1", "--dist", "poisson"},
         "no usable data rows: in 60 of 60 rows the response 'count' is outside the "
         "distribution's range (0 or more)\n"},
        {zeroWeight,
         {"yn ~ x1", "--weight", "w"},
         "no usable data rows: in 60 of 60 rows the weight or frequency is not above 0\n"},
        {mixed,
         {"bin ~ s(x1)", "--dist", "binary"},
         "no usable data rows: in 40 of 60 rows the response 'bin' is outside the "
         "distribution's range (0 or 1); in 20 rows a covariate or other model variable is "
         "missing\n"},
    };
    for (const Refused &c : refused) {
        std::vector<std::string> args = {"fit", file("all.csv", rangeRows(c.fields)).string(),
                                         "--model"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--out");
        args.push_back((dir / "refused").string());
        const Result x = run(args);
        EXPECT_EQ(x.rc, 2);
        EXPECT_EQ(x.err, "qvdrive: " + c.line);
        EXPECT_FALSE(fs::exists(dir / "refused"));
    }
}

// --threads far above the hardware threads is cut to a stated multiple of them, with a note.
TEST_F(Process, ThreadsAreCappedAtAMultipleOfTheHardwareThreads) {
    const fs::path dump = dir / "options.bin";
    ::setenv("QVDRIVE_STUB_OPTIONS", dump.string().c_str(), 1);
    const Result r = run({"fit", goodData().string(), "--model", "y ~ x", "--engine",
                          QVDRIVE_STUB_ENGINE, "--threads", "100000"});
    ::unsetenv("QVDRIVE_STUB_OPTIONS");
    EXPECT_EQ(r.rc, 3) << r.err; // the stand-in's fits fail
    const unsigned hw = std::thread::hardware_concurrency();
    ASSERT_GT(hw, 0u);
    EXPECT_NE(r.err.find("qvdrive: note: --threads 100000 is more than 4 per hardware thread: " +
                         std::to_string(4 * hw) + " threads are used"),
              std::string::npos)
        << r.err;
    QVADDOptions o;
    const std::string bytes = slurp(dump);
    ASSERT_EQ(bytes.size(), sizeof o);
    std::memcpy(&o, bytes.data(), sizeof o);
    EXPECT_EQ(o.threads, static_cast<int32_t>(4 * hw));
}

// A level of any length: its texts in the tables are cut to 1023 bytes (back to a character
// boundary), the fit keeps its ParameterEstimates and takes no longer for it.
TEST_F(Process, LongLevelsAreCutInTheTables) {
    std::string s = "y,x,g\n";
    const std::string longAscii(1100000, '7'), longUtf8 = [] {
        std::string t;
        for (int i = 0; i < 600; ++i) t += "\xC3\xA9"; // e acute, 2 bytes
        return t;
    }();
    for (int i = 0; i < 60; ++i) {
        const std::string g = i == 7 ? longAscii : i == 8 ? longUtf8 : "L" + std::to_string(i % 20);
        s += std::to_string((i * 37 % 11) / 10.0) + "," + std::to_string(i / 60.0) + "," + g + "\n";
    }
    const fs::path data = file("long.csv", s);
    const Result r = run({"fit", data.string(), "--model", "y ~ x + c(g)", "--threads", "2",
                          "--out", (dir / "out").string()});
    ASSERT_EQ(r.rc, 0) << r.err.substr(0, 400);
    qvdrive::CsvData pe;
    std::string err;
    ASSERT_TRUE(qvdrive::readCsv((dir / "out" / "ParameterEstimates.csv").string(), {}, &pe, &err))
        << err;
    const QVRefColumn *g = pe.table.find("g"), *param = pe.table.find("Parameter");
    ASSERT_TRUE(g && param);
    std::set<size_t> lengths;
    for (size_t i = 0; i < pe.table.rows(); ++i) {
        lengths.insert(g->texts[i].size());
        if (g->texts[i].empty()) continue;
        EXPECT_EQ(param->texts[i], "g " + g->texts[i]);
        EXPECT_EQ(g->texts[i].size() > 3 ? g->texts[i] : "",
                  g->texts[i].size() > 3 ? (g->texts[i][0] == '7' ? longAscii.substr(0, 1023)
                                                                  : longUtf8.substr(0, 1022))
                                         : "");
    }
    EXPECT_TRUE(lengths.count(1023)) << "the long level cut to 1023 bytes";
    EXPECT_TRUE(lengths.count(1022)) << "the two-byte characters cut before the one that spans";
}

// Two levels alike in their first 1023 bytes keep labels of their own: each cut ends in ~1 or
// ~2 (in level order), and a note says that levels were cut.
TEST_F(Process, LevelsAlikeWhereTheyAreCutStayApart) {
    std::string s = "y,x,g\n";
    const std::string stem(1100, '7'), first = stem + "a", second = stem + "b";
    for (int i = 0; i < 60; ++i) {
        const std::string g = i % 3 == 0 ? first : i % 3 == 1 ? second : "short";
        s += std::to_string((i * 37 % 11) / 10.0 + i % 3) + "," + std::to_string(i / 60.0) + "," +
             g + "\n";
    }
    const Result r = run({"fit", file("alike.csv", s).string(), "--model", "y ~ x + c(g)",
                          "--threads", "2", "--out", (dir / "out").string()});
    ASSERT_EQ(r.rc, 0) << r.err.substr(0, 400);
    EXPECT_NE(r.err.find("note: levels of 'g' longer than 1023 bytes are cut to that in the "
                         "tables (levels alike in their first bytes end in ~1, ~2, ...)"),
              std::string::npos)
        << r.err.substr(0, 400);
    qvdrive::CsvData pe;
    std::string err;
    ASSERT_TRUE(qvdrive::readCsv((dir / "out" / "ParameterEstimates.csv").string(), {}, &pe, &err))
        << err;
    const QVRefColumn *g = pe.table.find("g");
    ASSERT_TRUE(g);
    std::vector<std::string> levels;
    for (const std::string &t : g->texts)
        if (!t.empty()) levels.push_back(t);
    EXPECT_EQ(levels, (std::vector<std::string>{stem.substr(0, 1021) + "~1",
                                                stem.substr(0, 1021) + "~2", "short"}));
}

// Output sets are whole or absent: a SIGTERM while --out or --plots is being written, or a
// write that fails (a file size limit standing in for a full disk), removes what was started,
// with exit 128 + 15 or 2; a folder that existed keeps the user's files and its earlier set.
TEST_F(Process, OutputSetsAreWholeOrAbsent) {
    const std::string good = goodData().string();
    const fs::path mine = dir / "mine";
    fs::create_directories(mine);
    std::ofstream(mine / "notes.txt") << "mine\n";
    const std::vector<std::string> fit = {"fit",       good, "--model", "y ~ s(x2, k = 5)",
                                          "--threads", "2"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = fit;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // The user's folder with a first set.
    Result r = run(with({"--out", mine.string()}));
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string firstJson = slurp(mine / "tables.json");
    EXPECT_EQ(nlohmann::json::parse(firstJson)["status"], "fitted");

    struct Case {
        std::vector<std::string> args;
        std::string shell;
        int rc;
        std::string line; // empty: a signal, no message
    };
    const std::string out = (dir / "out").string(), plots = (dir / "plots").string();
    const Case cases[] = {
        {with({"--out", out, "--term-after-files", "3"}), "", 128 + SIGTERM, ""},
        {with({"--out", out, "--plots", plots, "--term-after-files", "1"}), "", 128 + SIGTERM, ""},
        {with({"--out", mine.string(), "--term-after-files", "2", "--max-iter", "30"}), "",
         128 + SIGTERM, ""},
        {with({"--out", out}), "trap '' XFSZ; ulimit -f 4;", 2, "write failed: File too large"},
        {with({"--plots", plots}), "trap '' XFSZ; ulimit -f 4;", 2, "write failed: File too large"},
        {with({"--out", mine.string()}), "trap '' XFSZ; ulimit -f 4;", 2,
         "write failed: File too large"},
        // The folder made as the parent of the plots' staging folder goes with it.
        {with({"--out", out, "--plots", out + "/plots", "--term-after-files", "1"}), "",
         128 + SIGTERM, ""},
        {with({"--plots", plots + "/a/b", "--term-after-files", "1"}), "", 128 + SIGTERM, ""},
        // The scores' temporary file goes on a signal, and with a write that fails.
        {with({"--score-fit", "--score-out", (dir / "s.csv").string(), "--term-in-scores"}), "",
         128 + SIGTERM, ""},
        {with({"--score-fit", "--score-out", (dir / "s.csv").string()}), "ulimit -f 1;", 2,
         "write failed: File too large"},
        // SIGINT as SIGTERM: the scores' temporary file, and the parent of the plots' staging.
        {with({"--score-fit", "--score-out", (dir / "s.csv").string(), "--term-in-scores",
               "--test-signal", std::to_string(SIGINT)}),
         "", 128 + SIGINT, ""},
        {with({"--out", out, "--plots", out + "/plots", "--term-after-files", "1", "--test-signal",
               std::to_string(SIGINT)}),
         "", 128 + SIGINT, ""},
    };
    for (const Case &c : cases) {
        std::string all = c.shell;
        for (const auto &a : c.args) all += " " + a;
        SCOPED_TRACE(all);
        r = run(c.args, c.shell + " exec > /dev/null;");
        EXPECT_EQ(r.rc, c.rc) << r.err;
        if (!c.line.empty()) {
            EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(plots));
        EXPECT_FALSE(fs::exists(dir / "s.csv"));
        // Nothing but the user's files and the first set, no staging folder anywhere.
        EXPECT_EQ(slurp(mine / "tables.json"), firstJson);
        EXPECT_EQ(slurp(mine / "notes.txt"), "mine\n");
        for (const fs::path &d : {dir, mine})
            for (const auto &e : fs::directory_iterator(d))
                EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos)
                    << e.path();
    }
    // A whole run into the user's folder replaces its set and keeps its files.
    r = run(with({"--out", mine.string(), "--plots", plots}));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(slurp(mine / "notes.txt"), "mine\n");
    EXPECT_TRUE(fs::exists(fs::path(plots) / "s1_x2.png"));
    EXPECT_EQ(nlohmann::json::parse(slurp(mine / "tables.json"))["status"], "fitted");
    // A second model into the same folder: its tables alone (those of the first that it does
    // not write again are gone), the user's file kept.
    r = run({"fit", good, "--model", "y ~ x", "--out", mine.string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::set<std::string> listed = {"tables.json", "notes.txt"}, present;
    const nlohmann::json second = nlohmann::json::parse(slurp(mine / "tables.json"));
    for (const auto &t : second["tables"]) listed.insert(t["name"].get<std::string>() + ".csv");
    for (const auto &e : fs::directory_iterator(mine)) present.insert(e.path().filename());
    EXPECT_EQ(present, listed);
    EXPECT_FALSE(fs::exists(mine / "SplineDetails.csv"));
    // Both sets in one new folder, and the plots in a folder inside the tables' one; a new
    // folder has the mode mkdir gives under the umask.
    const mode_t mask = umask(0);
    umask(mask);
    for (const auto &[tables, pictures] :
         {std::pair{dir / "both", dir / "both"}, std::pair{dir / "nest", dir / "nest" / "plots"}}) {
        r = run(with({"--out", tables.string(), "--plots", pictures.string()}));
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(fs::exists(tables / "tables.json"));
        EXPECT_TRUE(fs::exists(pictures / "s1_x2.png"));
        for (const fs::path &d : {tables, pictures})
            EXPECT_EQ(static_cast<mode_t>(fs::status(d).permissions()), 0777 & ~mask) << d;
    }
}

// A level holding a NUL byte is written whole: the printed tables and the scores on standard
// output go on past it, as the files do.
TEST_F(Process, FieldsWithANulByteArePrintedWhole) {
    std::string csv = "y,x1,g\n";
    const std::string levels[] = {std::string("A\0B", 3), "C", "D"};
    for (int i = 0; i < 300; ++i)
        csv += std::to_string(i % 3 + ((i * 37) % 11) / 50.0) + "," + std::to_string(i / 300.0) +
               "," + levels[i % 3] + "\n";
    const std::string data = file("nul.csv", csv).string();
    Result r = run({"fit", data, "--model", "y ~ x1 + g", "--score-fit", "-q"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const size_t header = r.out.find("y,x1,g,pred\n");
    ASSERT_NE(header, std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin() + static_cast<long>(header), r.out.end(), '\n'), 301);
    EXPECT_NE(r.out.find(std::string(",A\0B,", 5)), std::string::npos);
    r = run({"fit", data, "--model", "y ~ x1 + g"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const size_t a = r.out.find(std::string("g A\0B", 5)), c = r.out.find("g C");
    EXPECT_NE(a, std::string::npos) << r.out;
    EXPECT_NE(c, std::string::npos) << r.out;
    EXPECT_LT(a, c);
    EXPECT_NE(r.out.find("Fit Statistics"), std::string::npos);
}

// tables.json says "fitted" only when the whole run succeeded: plots that cannot be made leave
// the tables saved as a failed run's, and no plots.
TEST_F(Process, TablesSayFittedOnlyWhenTheWholeRunSucceeded) {
    const fs::path blocker = file("blocker", "a file, not a folder\n");
    const Result r =
        run({"fit", goodData().string(), "--model", "y ~ s(x2, k = 5)", "--threads", "2", "--out",
             (dir / "out").string(), "--plots", (blocker / "plots").string()});
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_NE(r.err.find("plots: cannot make the directory"), std::string::npos) << r.err;
    EXPECT_EQ(nlohmann::json::parse(slurp(dir / "out" / "tables.json"))["status"], "failed");
}

// Under AddressSanitizer a run with plots exits 0 without a suppression file: the driver
// leaves fontconfig's process-lifetime caches out of LeakSanitizer's report itself.
TEST_F(Process, PlotsRunExitsCleanlyWithoutLeakSuppressionFile) {
    const Result r = run({"fit", goodData().string(), "--model", "y ~ s(x2, k = 5)", "--threads",
                          "2", "--plots", (dir / "plots").string()},
                         "unset LSAN_OPTIONS;");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
}

namespace {

// A cell of a table of tables.json by the row's first text and the column's name; NaN for a
// null (missing) cell or no such cell.
double cellOf(const nlohmann::json &doc, const std::string &table, const std::string &row,
              const std::string &column) {
    for (const auto &t : doc["tables"]) {
        if (t["name"] != table) continue;
        size_t at = 0;
        while (at < t["columns"].size() && t["columns"][at]["name"] != column) ++at;
        for (const auto &r : t["rows"])
            if (at < r.size() && r[0].is_string() && r[0] == row)
                return r[at].is_number() ? r[at].get<double>() : NAN;
    }
    return NAN;
}

} // namespace

// With no more observations than coefficients the fit interpolates the data: an estimated
// dispersion has no value, and every standard error, test, limit and the log-likelihood that
// depend on it are missing, with a note that says why. Without a dispersion to estimate (a
// Poisson model, a fixed dispersion) the same data keep their inference: the closed forms of
// a one-observation fit, intercept log y with standard error 1/sqrt(y) (Poisson), y with
// sqrt(phi) (normal, phi given).
TEST_F(Process, InferenceWithoutErrorDegreesOfFreedomIsMissing) {
    const std::string note = "The model has no degrees of freedom for error";
    struct Case {
        std::string data;
        std::vector<std::string> args;
        bool missing;
        double intercept, stdErr; // NaN: not checked
    };
    const Case cases[] = {
        {"y,x1\n2.5,0.3\n", {"y ~ x1"}, true, 2.5, NAN},
        {"y,x1\n1,0\n3,1\n", {"y ~ x1"}, true, 1.0, NAN},
        {"y,x1\n2.5,0.3\n", {"y ~ x1", "--dist", "gamma"}, true, NAN, NAN},
        {"y,x1\n3,0.3\n",
         {"y ~ x1", "--dist", "poisson"},
         false,
         std::log(3.0),
         1 / std::sqrt(3.0)},
        {"y,x1\n2.5,0.3\n", {"y ~ x1", "--scale", "2"}, false, 2.5, std::sqrt(2.0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data + c.args.back());
        std::vector<std::string> args = {"fit", file("few.csv", c.data).string(), "--model"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (const char *a : {"--threads", "1", "--gconv", "1e-12", "--score-fit", "--items",
                              "pred,lower,upper", "--score-out"})
            args.push_back(a);
        args.push_back((dir / "scores.csv").string());
        args.push_back("--out");
        args.push_back((dir / "out").string());
        const Result r = run(args);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err.find(note) != std::string::npos, c.missing) << r.err;
        const auto doc = nlohmann::json::parse(slurp(dir / "out" / "tables.json"));
        const double b0 = cellOf(doc, "ParameterEstimates", "Intercept", "Estimate");
        const double se = cellOf(doc, "ParameterEstimates", "Intercept", "StdErr");
        if (!std::isnan(c.intercept)) {
            EXPECT_NEAR(b0, c.intercept, 1e-8 * std::fabs(c.intercept));
        }
        EXPECT_FALSE(std::isnan(b0));
        EXPECT_EQ(std::isnan(se), c.missing) << se;
        EXPECT_EQ(std::isnan(cellOf(doc, "ParameterEstimates", "Intercept", "ProbChisq")),
                  c.missing);
        if (!std::isnan(c.stdErr)) {
            EXPECT_NEAR(se, c.stdErr, 1e-6 * c.stdErr);
        }
        const bool scale = c.args.size() == 1 || c.args[1] != "--dist" || c.args[2] != "poisson";
        if (scale && c.missing) {
            for (const char *name : {"Dispersion", "Scale"})
                if (!std::isnan(cellOf(doc, "ParameterEstimates", name, "Estimate")))
                    ADD_FAILURE() << name << " has an estimate";
        }
        for (const char *stat : {"Penalized Log Likelihood", "AIC (smaller is better)"})
            EXPECT_EQ(std::isnan(cellOf(doc, "FitStatistics", stat, "Value")), c.missing) << stat;
        qvdrive::CsvData s;
        std::string err;
        ASSERT_TRUE(qvdrive::readCsv((dir / "scores.csv").string(), {}, &s, &err)) << err;
        ASSERT_TRUE(s.table.find("pred") && s.table.find("lower"));
        EXPECT_FALSE(qvIsMissing(s.table.find("pred")->numbers[0]));
        EXPECT_EQ(qvIsMissing(s.table.find("lower")->numbers[0]) != 0, c.missing);
        EXPECT_EQ(qvIsMissing(s.table.find("upper")->numbers[0]) != 0, c.missing);
    }
}

// A basis dimension above the knots of a term (its distinct points, or maxknots of them) makes
// the term full-rank with the knots' dimension, and a note says so; k equal to the knots is no
// reduction and says nothing.
TEST_F(Process, BasisDimensionAboveTheKnotsIsNoted) {
    std::string s = "y,x,z\n";
    for (int i = 0; i < 40; ++i) {
        const double x = (i * 7 % 20) / 20.0, z = (i % 5) / 5.0;
        s += qvdrive::csvNumber(std::sin(4 * x) + z + ((i * 37) % 11 - 5) / 40.0) + "," +
             qvdrive::csvNumber(x) + "," + qvdrive::csvNumber(z) + "\n";
    }
    const fs::path data = file("knots.csv", s);
    struct Case {
        std::string model, note; // note empty: none
    };
    const Case cases[] = {
        {"y ~ s(x, k=21)", "NOTE: The basis dimension 21 of the spline term x is reduced to 20, "
                           "the number of its knots.\n"},
        {"y ~ s(x, k=20)", ""},
        {"y ~ s(x, k=30, maxknots=12)", "NOTE: The basis dimension 30 of the spline term x is "
                                        "reduced to 12, the number of its knots.\n"},
        {"y ~ s(x, k=8) + s(z)", "NOTE: The basis dimension 10 of the spline term z is "
                                 "reduced to 5, the number of its knots.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        const Result r = run({"fit", data.string(), "--model", c.model, "--threads", "2"});
        EXPECT_EQ(r.rc, 0) << r.err;
        const size_t at = r.err.find("reduced to");
        if (c.note.empty()) {
            EXPECT_EQ(at, std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("reduced to", at + 1), std::string::npos) << "one note";
        }
    }
}

// What a fit takes but does not use is said in one line: listed knots outside the covariates'
// range over the rows used (how many, with the range: x here runs 0 to 0.95), and residuals
// asked of --score rows (which enter with a missing response).
TEST_F(Process, WhatAFitLeavesUnusedIsSaidInOneLine) {
    const fs::path data = goodData();
    const std::string score = file("sc.csv", "y,x,g,x2\n1,0.5,a,0.2\n").string();
    struct Case {
        std::vector<std::string> args;
        std::string note;
    };
    const Case cases[] = {
        {{"--model", "y ~ s(x, k = 5, at = c(-1.5, -1, 0, 0.1, 0.2, 0.5, 0.7, 0.9, 1, 1.5, 2))"},
         "qvdrive: note: s(x): 5 of the 11 listed knots lie outside the range of its covariates "
         "over the rows used (0 to 0.9) and are not used\n"},
        {{"--model", "y ~ x", "--score", score, "--items", "pred,resid"},
         "qvdrive: note: resid and pearson are missing for the rows of --score"},
        // A response in the score file that is not a number changes nothing of that.
        {{"--model", "y ~ x", "--score",
          file("abc.csv", "y,x,g,x2\n1,0.5,a,0.2\nabc,0.3,b,0.1\n").string(), "--items",
          "pred,resid"},
         "qvdrive: note: resid and pearson are missing for the rows of --score"},
        {{"--model", "y ~ x", "--score",
          file("nan.csv", "y,x,g,x2\n1,0.5,a,0.2\nnan,0.3,b,0.1\n").string(), "--items",
          "pred,resid"},
         "qvdrive: note: resid and pearson are missing for the rows of --score"},
        {{"--model", "y ~ x", "--score",
          file("inf.csv", "y,x,g,x2\n1,0.5,a,0.2\ninf,0.3,b,0.1\n").string(), "--items",
          "pred,resid"},
         "qvdrive: note: resid and pearson are missing for the rows of --score"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"fit", data.string(), "--threads", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[1]);
        const Result r = run(args);
        EXPECT_EQ(r.rc, 0) << r.err;
        const size_t at = r.err.find(c.note);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Some knots given"), std::string::npos) << "one line: " << r.err;
    }
}

// A scoring row whose level the fit never saw gets missing scores and adds no level to the
// fit: its tables are those of the fit without it, bit for bit, and the seen levels score
// their closed-form means (a normal model of one classification effect: each level's mean).
TEST_F(Process, ScoringRowsWithALevelTheFitNeverSawAreMissing) {
    const fs::path data = file("levels.csv", "y,g,h\n1,a,1\n3,a,2\n2,b,1\n6,b,2\n");
    const struct Case {
        const char *model, *scores, *note;
        std::vector<double> means; // NaN: missing
    } cases[] = {
        {"y ~ c(g)", "g,h\na,0\nzz,0\nb,0\nzz,0\n", "(the first: g = 'zz')", {2, NAN, 4, NAN}},
        {"y ~ c(h)", "g,h\na,1\na,7\na,2\n", "(the first: h = 7)", {1.5, NAN, 4.5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        const fs::path score = file("score.csv", c.scores);
        auto fit = [&](const std::string &out, bool scored) {
            std::vector<std::string> args = {"fit",       data.string(), "--model", c.model,
                                             "--threads", "1",           "--out",   out};
            if (scored)
                for (const std::string &a : std::vector<std::string>{
                         "--score", score.string(), "--score-out", (dir / "scores.csv").string(),
                         "--items", "pred,stdp"})
                    args.push_back(a);
            return run(args);
        };
        const Result plain = fit((dir / "plain").string(), false);
        ASSERT_EQ(plain.rc, 0) << plain.err;
        const Result r = fit((dir / "scored").string(), true);
        ASSERT_EQ(r.rc, 0) << r.err;
        const size_t unseen =
            std::count_if(c.means.begin(), c.means.end(), [](double m) { return std::isnan(m); });
        EXPECT_NE(r.err.find("qvdrive: note: " + std::to_string(unseen) + " of " +
                             std::to_string(c.means.size()) +
                             " scoring rows have a level the fit did not see, their scores are "
                             "missing " +
                             c.note),
                  std::string::npos)
            << r.err;
        for (const char *t : {"ParameterEstimates.csv", "FitStatistics.csv", "ClassLevels.csv"})
            if (fs::exists(dir / "plain" / t)) {
                EXPECT_EQ(slurp(dir / "scored" / t), slurp(dir / "plain" / t)) << t;
            }
        qvdrive::CsvData s;
        std::string err;
        ASSERT_TRUE(qvdrive::readCsv((dir / "scores.csv").string(), {}, &s, &err)) << err;
        ASSERT_EQ(s.table.rows(), c.means.size());
        const QVRefColumn *pred = s.table.find("pred"), *stdp = s.table.find("stdp");
        ASSERT_TRUE(pred && stdp);
        for (size_t i = 0; i < c.means.size(); ++i) {
            SCOPED_TRACE(i);
            if (std::isnan(c.means[i])) {
                EXPECT_TRUE(qvIsMissing(pred->numbers[i]));
                EXPECT_TRUE(qvIsMissing(stdp->numbers[i]));
            } else {
                EXPECT_NEAR(pred->numbers[i], c.means[i], 1e-12 * c.means[i]);
                EXPECT_FALSE(qvIsMissing(stdp->numbers[i]));
            }
        }
        fs::remove_all(dir / "plain");
        fs::remove_all(dir / "scored");
    }
}

// A Tweedie fit beyond p = 2 end to end: the log likelihood of an intercept-only fit at a
// fixed power and scale (whose mean is the responses' mean) against the V series at high
// precision (tests/data/tweedie_beyond_two_mp.txt, tools/oracles/tweedie_mp_beyond_two.py).
TEST_F(Process, TweedieBeyondTwoLogLikelihood) {
    const auto rows = qvtest::rowsOfKind("tweedie_beyond_two_mp.txt", "loglik");
    ASSERT_EQ(rows.size(), 1u);
    const auto &r = rows[0];
    const int n = static_cast<int>(r[2]);
    std::string csv = "y\n";
    for (int i = 0; i < n; ++i)
        csv += qvdrive::csvNumber(static_cast<double>(r[3]) +
                                  static_cast<double>(r[4] - r[3]) * i / (n - 1)) +
               "\n";
    const Result res =
        run({"fit", file("tw.csv", csv).string(), "--model", "y ~ 1", "--dist", "tweedie",
             "--power", "2.12", "--scale", "1.1", "--out", (dir / "out").string()});
    ASSERT_EQ(res.rc, 0) << res.err;
    const auto doc = nlohmann::json::parse(slurp(dir / "out" / "tables.json"));
    const double ll = cellOf(doc, "FitStatistics", "Penalized Log Likelihood", "Value");
    EXPECT_NEAR(ll, static_cast<double>(r[5]), 1e-6);
}

} // namespace test_process
