// qvdrive under mpirun: rank 0 the coordinator, the other ranks data nodes, each holding a
// slice of DATA or its own file of --data-pattern. Input errors end every process with the
// input's exit code and one message naming the culprit; a process that dies ends the run
// non-zero within the bound, never a hang.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/bound_counts.h"

namespace test_mpi_drive {

namespace {

namespace fs = std::filesystem;

struct Launch {
    int exitCode = -1;
    double seconds = 0.0;
    std::string err;
};

std::string readFile(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

class DriveMpi : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(QVADD_MPIEXEC, X_OK) != 0) GTEST_SKIP() << "no mpirun";
        dir_ = fs::path(::testing::TempDir()) / ("qvdrive_mpi_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path write(const std::string &name, const std::string &text) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p;
    }
    // qvdrive on np processes; a hard limit keeps a hang from blocking the test run. mpirun's
    // kill time-out is 3 s, not 1: on a loaded machine a process that mpirun ends with SIGTERM
    // may not get to remove its staged outputs within 1 s before the SIGKILL. In
    // sanitizer builds the processes check for leaks with Open MPI's own blocks suppressed
    // (whole stacks tell every one of them from the driver's).
    Launch run(int np, const std::vector<std::string> &args) {
        std::string cmd =
            std::string("ASAN_OPTIONS=\"$ASAN_OPTIONS:fast_unwind_on_malloc=0\" "
                        "LSAN_OPTIONS=\"suppressions=") +
            QVDRIVE_MPI_LSAN_SUPP + ":print_suppressions=0\" timeout -k 5 120 " + QVADD_MPIEXEC +
            " --oversubscribe --allow-run-as-root --mca odls_base_sigkill_timeout 3 -np " +
            std::to_string(np) + " " + QVDRIVE_EXE;
        for (const std::string &a : args) cmd += " " + quoted(a);
        const fs::path errPath = dir_ / "stderr.txt";
        cmd += " >/dev/null 2>" + errPath.string();
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(cmd.c_str());
        Launch l;
        l.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        l.exitCode = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
        l.err = readFile(errPath);
        return l;
    }
    // qvdrive alone on `args`, its output in `option` `dir_ / out`; its exit code.
    int alone(const std::vector<std::string> &args, const char *option, const char *out) {
        std::string cmd = QVDRIVE_EXE;
        for (const std::string &a : args) cmd += " " + quoted(a);
        cmd += std::string(" ") + option + " " + quoted((dir_ / out).string()) + " >/dev/null 2>&1";
        return std::system(cmd.c_str());
    }
    fs::path dir_;
};

const char *const kPart1 = "y,x\n1,0.5\n2,1.5\n3,2.5\n";

TEST_F(DriveMpi, AMissingFileOfARankIsNamed) {
    write("part-1.csv", kPart1);
    const Launch l =
        run(3, {"fit", "--data-pattern", (dir_ / "part-%r.csv").string(), "--model", "y ~ x"});
    EXPECT_EQ(l.exitCode, 2) << l.err;
    EXPECT_NE(l.err.find("part-2.csv: no such file (the data of rank 2"), std::string::npos)
        << l.err;
    EXPECT_LT(l.seconds, 60.0);
}

TEST_F(DriveMpi, APatternNeedsItsRankOnceAndNoOtherDirective) {
    write("part-1.csv", kPart1);
    for (const std::string pattern : {"part.csv", "part-%r-%r.csv", "part-%d-%r.csv", "%"}) {
        const Launch l =
            run(2, {"fit", "--data-pattern", (dir_ / pattern).string(), "--model", "y ~ x"});
        EXPECT_EQ(l.exitCode, 2) << pattern << ": " << l.err;
        EXPECT_NE(l.err.find("must hold %r exactly once and no other %"), std::string::npos)
            << pattern << ": " << l.err;
    }
}

TEST_F(DriveMpi, FilesOfTheRanksMustHaveTheSameColumns) {
    write("part-1.csv", kPart1);
    write("part-2.csv", "y,z\n4,3.5\n");
    const Launch l =
        run(3, {"fit", "--data-pattern", (dir_ / "part-%r.csv").string(), "--model", "y ~ x"});
    EXPECT_EQ(l.exitCode, 2) << l.err;
    EXPECT_NE(l.err.find("part-2.csv: its columns differ from those of"), std::string::npos)
        << l.err;
    write("part-2.csv", "y,x\n4,a\n");
    const Launch t =
        run(3, {"fit", "--data-pattern", (dir_ / "part-%r.csv").string(), "--model", "y ~ x"});
    EXPECT_EQ(t.exitCode, 2) << t.err;
    EXPECT_NE(t.err.find("column 'x' is text here but numeric in the files before it"),
              std::string::npos)
        << t.err;
}

TEST_F(DriveMpi, ScoresOfDataNodesNeedTheirOwnFiles) {
    const fs::path data = write("d.csv", kPart1);
    const Launch l = run(2, {"fit", data.string(), "--model", "y ~ x", "--score", data.string()});
    EXPECT_EQ(l.exitCode, 2) << l.err;
    EXPECT_NE(l.err.find("--score under mpirun needs --score-out"), std::string::npos) << l.err;
}

TEST_F(DriveMpi, AKilledRankEndsTheRunWithAMessage) {
    std::string text = "y,x\n";
    for (int i = 0; i < 200; ++i)
        text += std::to_string(i % 7) + "," + std::to_string(0.01 * i) + "\n";
    const fs::path data = write("d.csv", text);
    const Launch l = run(3, {"fit", data.string(), "--model", "y ~ x", "--dist", "poisson",
                             "--threads", "1", "--mpi-kill", "1,5"});
    EXPECT_NE(l.exitCode, 0);
    EXPECT_LT(l.seconds, 60.0);
    const bool named = l.err.find("rank 1") != std::string::npos &&
                       (l.err.find("signal 9") != std::string::npos ||
                        l.err.find("qvadd mpi:") != std::string::npos);
    EXPECT_TRUE(named) << l.err;
}

// Numeric cells within tol relative, text cells equal.
void expectSameCsv(const std::string &a, const std::string &b, double tol) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    while (true) {
        const bool ga = static_cast<bool>(std::getline(sa, la));
        const bool gb = static_cast<bool>(std::getline(sb, lb));
        ASSERT_EQ(ga, gb);
        if (!ga) break;
        std::istringstream ca(la), cb(lb);
        std::string fa, fb;
        while (std::getline(ca, fa, ',')) {
            ASSERT_TRUE(static_cast<bool>(std::getline(cb, fb, ',')));
            char *ea = nullptr, *eb = nullptr;
            const double va = std::strtod(fa.c_str(), &ea), vb = std::strtod(fb.c_str(), &eb);
            if (!fa.empty() && *ea == '\0' && !fb.empty() && *eb == '\0')
                EXPECT_LE(std::fabs(va - vb), tol * std::max(1.0, std::fabs(vb)))
                    << la << " / " << lb;
            else
                EXPECT_EQ(fa, fb);
        }
    }
}

// Scores of the fit's own rows under mpirun: each data node writes its slice, in order, and
// the slices together are the rows of the same fit alone. The coordinator reads no rows and
// writes no file. A normal linear model: its fit is one Newton step, the same on every process.
TEST_F(DriveMpi, ScoresOfTheFitsRowsAreSplitOverTheDataNodes) {
    const std::string data = std::string(QVADD_TEST_DATA) + "/scoring/trunc_normal.csv";
    const std::vector<std::string> fit = {"fit",         data,        "--model",
                                          "y ~ z + x0",  "--threads", "1",
                                          "--score-fit", "--items",   "xbeta,pred,resid,pearson"};
    std::string alone = std::string(QVDRIVE_EXE);
    for (const auto &a : fit) alone += " " + quoted(a);
    alone += " --score-out " + quoted((dir_ / "alone.csv").string()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(alone.c_str()), 0);
    std::vector<std::string> args = fit;
    args.insert(args.end(), {"--score-out", (dir_ / "node-%r.csv").string()});
    const Launch l = run(3, args);
    ASSERT_EQ(l.exitCode, 0) << l.err;
    EXPECT_FALSE(fs::exists(dir_ / "node-0.csv"));
    const std::string one = readFile(dir_ / "node-1.csv"), two = readFile(dir_ / "node-2.csv");
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    // The header once, then the rows of node 1 and node 2.
    const std::string joined = one + two.substr(two.find('\n') + 1);
    expectSameCsv(joined, readFile(dir_ / "alone.csv"), 1e-10);
}

// The warp-breaks Poisson fit on 2, 3 and 4 processes against the same fit alone: the
// coordinator's optimizer decides, the data nodes run the passes it starts. The rows fall
// to other processes than to the threads of the fit alone, so the sums differ in their last
// bits; the finishing Newton steps take both to the same point. Two data nodes holding the
// rows of the fit alone's two threads give its bits: a sum of two partial sums does not
// depend on their order.
TEST_F(DriveMpi, AParametricFitEqualsTheFitAlone) {
    const std::string data = std::string(QVDRIVE_DATA_DIR) + "/warpbreaks.csv";
    const std::vector<std::string> fit = {
        "fit", data, "--model", "breaks ~ wool + tension", "--dist", "poisson", "--threads", "1"};
    std::vector<std::string> alone = fit;
    alone.insert(alone.end(), {"--out", (dir_ / "alone").string()});
    ASSERT_EQ(std::system((std::string(QVDRIVE_EXE) + " " +
                           [&] {
                               std::string s;
                               for (const auto &a : alone) s += " " + quoted(a);
                               return s;
                           }() +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    for (int np : {2, 3, 4}) {
        std::vector<std::string> args = fit;
        const fs::path out = dir_ / ("np" + std::to_string(np));
        args.insert(args.end(), {"--out", out.string()});
        const Launch l = run(np, args);
        ASSERT_EQ(l.exitCode, 0) << l.err;
        for (const char *t : {"ParameterEstimates.csv", "FitStatistics.csv"})
            expectSameCsv(readFile(out / t), readFile(dir_ / "alone" / t), 1e-10);
    }
    std::string two = std::string(QVDRIVE_EXE);
    for (const auto &a : fit) two += " " + quoted(a == "1" ? "2" : a);
    two += " --out " + quoted((dir_ / "alone2").string()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(two.c_str()), 0);
    for (const char *t : {"ParameterEstimates.csv", "FitStatistics.csv"})
        EXPECT_EQ(readFile(dir_ / "np3" / t), readFile(dir_ / "alone2" / t)) << t;
}

// Perfect separation across processes: b = (x >= 0.5) on forty points, b ~ x. Once the
// slope passes 1000, every row but the two beside 0.5 has a fitted probability within 10 eps
// of 0 or 1 (|eta| >= 37 there), and the note of the coordinator names those 38 rows, summed
// over the data nodes' slices, as a fit alone does. A response that does not separate gets no
// note.
TEST_F(DriveMpi, SeparationIsNamedInANoteAcrossProcesses) {
    std::string rows = "b,x,c\n";
    for (int i = 0; i < 40; ++i) {
        const double x = (i + 0.5) / 40.0;
        rows += std::to_string(x >= 0.5 ? 1 : 0) + "," + std::to_string(x) + "," +
                std::to_string(std::sin(7.0 * i) > 0.0 ? 1 : 0) + "\n";
    }
    const std::string data = write("sep.csv", rows).string();
    const std::string note = "Fitted probabilities numerically 0 or 1 occurred in ";
    for (const char *model : {"b ~ x", "b ~ s(x, k=5)"}) {
        for (int np : {2, 3}) {
            SCOPED_TRACE(std::string(model) + " np " + std::to_string(np));
            const Launch l =
                run(np, {"fit", data, "--model", model, "--dist", "binary", "--threads", "1"});
            ASSERT_EQ(l.exitCode, 0) << l.err;
            const size_t at = l.err.find(note);
            ASSERT_NE(at, std::string::npos) << l.err;
            EXPECT_EQ(std::strtod(l.err.c_str() + at + note.size(), nullptr), 38.0) << l.err;
            EXPECT_EQ(l.err.find(note, at + 1), std::string::npos) << "one note: " << l.err;
        }
    }
    const Launch c = run(3, {"fit", data, "--model", "c ~ x", "--dist", "binary"});
    ASSERT_EQ(c.exitCode, 0) << c.err;
    EXPECT_EQ(c.err.find(note), std::string::npos) << c.err;
}

// Rows for the spline fits: a Poisson and a normal response over three covariates and a
// class variable, with weights; some responses, some x2 values missing and some weights 0,
// so that every process rejects some of its rows.
std::string splineRows(int n, int from, int to) {
    std::string text = "y,z,x0,x1,x2,g,w\n";
    auto frac = [](double v) { return v - std::floor(v); };
    for (int i = 0; i < n; ++i) {
        if (i < from || i >= to) continue;
        const double x0 = frac(0.6180339887 * (i + 1)), x1 = frac(0.7548776662 * (i + 1)),
                     x2 = frac(0.5698402910 * (i + 1));
        const int g = i % 3;
        const double eta = 1.0 + std::sin(6.283185307 * x0) + 0.5 * std::cos(3.0 * x1) +
                           (g == 1 ? 0.3 : 0.0) + 0.4 * x2;
        const double y = std::floor(std::exp(eta) + 0.5 + 0.9 * std::sin(17.3 * i));
        const double z = std::sin(6.283185307 * x0) * x1 + x2 + 0.2 * std::sin(11.1 * i);
        char line[256];
        std::snprintf(line, sizeof line, "%s,%.17g,%.17g,%.17g,%s,%c,%g\n",
                      i % 37 == 5 ? "" : std::to_string(std::max(0.0, y)).c_str(), z, x0, x1,
                      i % 41 == 7 ? "" : std::to_string(x2).c_str(), "abc"[g],
                      i % 53 == 11 ? 0.0 : 1.0 + 0.5 * (i % 3));
        text += line;
    }
    return text;
}

// Spline fits on 2, 3 and 4 processes against the fit alone, both routes, with data knots,
// grid knots and a knot list, a classification effect, a 2-D term, weights and rejected
// rows on every process, and (on 4) a process without rows. The fit alone runs on two
// threads; every number agrees within 1e-10 relative (1e-10 absolute below 1), not to the
// bit: the set-up and the inner fit of spline terms take other routes across processes than
// alone, so that even one data node on one worker differs from one worker alone in the last
// bits.
TEST_F(DriveMpi, SplineFitsEqualTheFitAlone) {
    const int n = 240;
    const fs::path all = write("all.csv", splineRows(n, 0, n));
    write("part-1.csv", splineRows(n, 0, n / 2));
    write("part-2.csv", splineRows(n, 0, 0));
    write("part-3.csv", splineRows(n, n / 2, n));
    const std::string pattern = (dir_ / "part-%r.csv").string();
    const std::vector<std::string> poisson = {
        "--model",
        "y ~ c(g) + s(x0, k=8) + s(x1, knots=grid, nknots=6) + "
        "s(x2, at=c(0.1,0.3,0.5,0.7,0.9,0.2,0.6))",
        "--weight",
        "w",
        "--dist",
        "poisson",
        "--criterion",
        "ubre",
        "--route",
        "outer",
        "--seed",
        "7"};
    const std::vector<std::string> normal = {
        "--model",     "z ~ c(g) + s(x0, x1, k=15) + s(x2, k=6)",
        "--weight",    "w",
        "--dist",      "normal",
        "--criterion", "gcv",
        "--route",     "performance",
        "--seed",      "7",
        "--score",     all.string(),
        "--items",     "pred",
        "stdp",        "lower",
        "resid"};
    struct Case {
        const char *name;
        const std::vector<std::string> *model;
        int np, threads;
        bool pattern;
    } cases[] = {{"poisson-np3", &poisson, 3, 1, false},
                 {"normal-np2", &normal, 2, 2, false},
                 {"poisson-np4-empty-rank", &poisson, 4, 1, true}};
    const char *const tables[] = {"FitStatistics.csv", "ParameterEstimates.csv",
                                  "SmoothingEstimates.csv", "SmoothingTests.csv",
                                  "ConvergenceStatus.csv"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path alone = dir_ / (std::string(c.name) + "-alone");
        const fs::path out = dir_ / c.name;
        const bool scores = c.model == &normal;
        std::string cmd = std::string(QVDRIVE_EXE) + " fit " + quoted(all.string());
        for (const std::string &a : *c.model) cmd += " " + quoted(a);
        cmd += " --threads 2 --out " + quoted(alone.string());
        if (scores) cmd += " --score-out " + quoted((dir_ / "alone-scores.csv").string());
        ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;

        std::vector<std::string> args = {"fit"};
        if (c.pattern)
            args.insert(args.end(), {"--data-pattern", pattern});
        else
            args.push_back(all.string());
        args.insert(args.end(), c.model->begin(), c.model->end());
        args.insert(args.end(), {"--threads", std::to_string(c.threads), "--out", out.string()});
        if (scores) args.insert(args.end(), {"--score-out", (dir_ / "scores-%r.csv").string()});
        const Launch l = run(c.np, args);
        ASSERT_EQ(l.exitCode, 0) << l.err;
        for (const char *t : tables) {
            SCOPED_TRACE(t);
            std::string got = readFile(out / t), want = readFile(alone / t);
            ASSERT_FALSE(want.empty());
            // The smoothing search stops at its tolerance: a term on the flat end of its
            // criterion (edf near its null space) has its lambda, and the last step's
            // criterion change in the convergence reason, only to that tolerance.
            const bool search = std::string(t) == "SmoothingEstimates.csv";
            if (std::string(t) == "ConvergenceStatus.csv") {
                got = got.substr(0, got.find('='));
                want = want.substr(0, want.find('='));
            }
            expectSameCsv(got, want, search ? 1e-8 : 1e-10);
        }
        // One data node holds every row: its scores are those of the fit alone.
        if (scores)
            expectSameCsv(readFile(dir_ / "scores-1.csv"), readFile(dir_ / "alone-scores.csv"),
                          1e-10);
    }
}

// Rows of a Poisson model with a class variable whose levels come from `levels`.
std::string classRows(int from, int to, const std::string &levels) {
    std::string text = "y,x,g\n";
    for (int i = from; i < to; ++i) {
        const double x = 0.01 * (i % 97);
        const char g = levels[static_cast<size_t>(i) % levels.size()];
        text +=
            std::to_string((i * 7 + (g - 'a') * 3) % 11) + "," + std::to_string(x) + "," + g + "\n";
    }
    return text;
}

// Each process reads only its part and the processes agree the coding: a level that only the
// last file holds ("c") codes alike everywhere. The results are those of the fit alone within
// the rounding of the sums' order, and a run that draws plots (its rug handed to the
// coordinator after the fit) has the same bits.
TEST_F(DriveMpi, ALevelOfOnePartCodesAlikeOnEveryProcess) {
    write("part-1.csv", classRows(0, 60, "ab"));
    write("part-2.csv", classRows(60, 100, "b"));
    write("part-3.csv", classRows(100, 130, "c"));
    const fs::path all =
        write("all.csv", classRows(0, 60, "ab") + classRows(60, 100, "b").substr(6) +
                             classRows(100, 130, "c").substr(6));
    const std::vector<std::string> model = {
        "--model", "y ~ c(g) + x", "--dist", "poisson", "--threads", "1", "--seed", "7"};
    auto args = [&](std::vector<std::string> head, const fs::path &out) {
        head.insert(head.end(), model.begin(), model.end());
        head.insert(head.end(), {"--out", out.string()});
        return head;
    };
    const std::string pattern = (dir_ / "part-%r.csv").string();
    Launch l = run(4, args({"fit", "--data-pattern", pattern}, dir_ / "parts"));
    ASSERT_EQ(l.exitCode, 0) << l.err;
    l = run(4, args({"fit", "--data-pattern", pattern, "--plots", (dir_ / "plots").string()},
                    dir_ / "whole"));
    ASSERT_EQ(l.exitCode, 0) << l.err;
    std::string alone = std::string(QVDRIVE_EXE);
    for (const auto &a : args({"fit", all.string()}, dir_ / "alone")) alone += " " + quoted(a);
    ASSERT_EQ(std::system((alone + " >/dev/null 2>&1").c_str()), 0);
    const std::string est = readFile(dir_ / "parts" / "ParameterEstimates.csv");
    for (const char *level : {"g a,", "g b,", "g c,"})
        EXPECT_NE(est.find(level), std::string::npos) << level << "\n" << est;
    for (const char *t : {"ParameterEstimates.csv", "FitStatistics.csv", "ModelInfo.csv"}) {
        EXPECT_EQ(readFile(dir_ / "parts" / t), readFile(dir_ / "whole" / t)) << t;
        expectSameCsv(readFile(dir_ / "parts" / t), readFile(dir_ / "alone" / t), 1e-10);
    }
}

// With --data-pattern each data node opens its own file only and the coordinator none: each
// file is a pipe that gives its rows once, to its first reader, and blocks any other.
TEST_F(DriveMpi, EachProcessOpensOnlyItsOwnFile) {
    const std::string parts[] = {classRows(0, 50, "ab"), classRows(50, 90, "bc")};
    std::vector<std::thread> writers;
    std::vector<int> opened(2, 0);
    for (int r = 0; r < 2; ++r) {
        const fs::path p = dir_ / ("part-" + std::to_string(r + 1) + ".csv");
        ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        writers.emplace_back([p, text = parts[r], &flag = opened[static_cast<size_t>(r)]] {
            // Wait up to 60 s for a reader; give it the rows and close.
            for (int i = 0; i < 6000; ++i) {
                const int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                fcntl(fd, F_SETFL, 0);
                flag = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                ::close(fd);
                return;
            }
        });
    }
    const Launch l = run(3, {"fit", "--data-pattern", (dir_ / "part-%r.csv").string(), "--model",
                             "y ~ c(g) + x", "--dist", "poisson", "--mpi-timeout-ms", "20000"});
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(l.exitCode, 0) << l.err;
    EXPECT_EQ(opened, (std::vector<int>{1, 1}));
    EXPECT_LT(l.seconds, 60.0);
}

// Rows of one length each (so that a share of the bytes is a known count of rows): a count y,
// a covariate x and a class g; `level(i)` is row i's g, one byte.
struct EvenRows {
    static constexpr int kHeader = 6, kRow = 12; // "y,x,g\n", "07,0.4200,a\n"
    std::string text = "y,x,g\n";
    explicit EvenRows(
        int n, char (*level)(int) = [](int i) { return "ab"[i % 2]; }) {
        for (int i = 0; i < n; ++i) {
            char line[32];
            std::snprintf(line, sizeof line, "%02d,%.4f,%c\n", (i * 7 + i % 3) % 11,
                          0.01 * (i % 97), level(i));
            text += line;
        }
    }
    // The first byte of data node k's share (of d), and the first row that starts there.
    int64_t shareStart(int k, int d) const {
        return kHeader + (static_cast<int64_t>(text.size()) - kHeader) * k / d;
    }
    int firstRow(int k, int d) const {
        return static_cast<int>((shareStart(k, d) - kHeader + kRow - 1) / kRow);
    }
    std::string rows(int from, int to) const {
        return "y,x,g\n" + text.substr(static_cast<size_t>(kHeader + from * kRow),
                                       static_cast<size_t>((to - from) * kRow));
    }
};

// Each data node parses only its share of DATA: a row with a field too many in the share of
// node k is reported from node k's byte range (the first failure in rank order is the one
// named, so a node before it that parsed the row would have been named instead).
TEST_F(DriveMpi, EachDataNodeParsesOnlyItsShareOfTheFile) {
    const int n = 90;
    const EvenRows even(n);
    const struct Case {
        int np, node; // the share (from 0) that holds the bad row
    } cases[] = {{2, 0}, {3, 1}, {4, 1}, {4, 2}};
    for (const Case &c : cases) {
        const int d = c.np - 1;
        SCOPED_TRACE(testing::Message() << "np " << c.np << ", share " << c.node);
        // The second row of the share gets a comma for its point: 4 fields, the same bytes.
        const int bad = even.firstRow(c.node, d) + 1;
        std::string text = even.text;
        text[static_cast<size_t>(EvenRows::kHeader + bad * EvenRows::kRow + 4)] = ',';
        const fs::path data = write("bad.csv", text);
        const Launch l = run(c.np, {"fit", data.string(), "--model", "y ~ x", "--dist", "poisson",
                                    "--threads", "1"});
        EXPECT_EQ(l.exitCode, 2) << l.err;
        // The range as the node was given it; the row counted from its first record.
        const std::string to =
            c.node + 1 == d ? "the end" : std::to_string(even.shareStart(c.node + 1, d));
        const std::string want = data.string() + " (bytes " +
                                 std::to_string(even.shareStart(c.node, d)) + " to " + to +
                                 "): data row 2 has 4 fields, the header has 3";
        EXPECT_NE(l.err.find(want), std::string::npos) << want << "\n" << l.err;
    }
}

// Each data node reads about its own share of DATA, as the kernel counts the bytes the
// process read while reading its part: from the byte before its share to the first line end
// past it, the header and a look-ahead of at most 16 KiB at each end; the coordinator none.
TEST_F(DriveMpi, EachDataNodeReadsAboutItsOwnShareOfTheBytes) {
    const int n = 100000; // 1.2 MB
    const EvenRows even(n);
    const fs::path data = write("big.csv", even.text);
    const fs::path reads = dir_ / "reads";
    const Launch l = run(4, {"fit", data.string(), "--model", "y ~ x", "--dist", "poisson",
                             "--threads", "1", "--count-reads", reads.string()});
    ASSERT_EQ(l.exitCode, 0) << l.err;
    const int d = 3;
    EXPECT_LT(std::stoll(readFile(reads.string() + ".0")), 4096);
    for (int k = 0; k < d; ++k) {
        SCOPED_TRACE(testing::Message() << "share " << k);
        const int64_t share = even.shareStart(k + 1, d) - even.shareStart(k, d);
        const int64_t got = std::stoll(readFile(reads.string() + "." + std::to_string(k + 1)));
        EXPECT_GE(got, share);
        EXPECT_LE(got, share + 64 * 1024);
    }
}

// A share is cut at line ends: a file whose quoted field holds a line break is refused in
// shares, with its share and row named, while quoted fields on one line (separators and
// doubled quotes inside) read as in the file read whole. With one data node its share is the
// whole file and is read as alone.
TEST_F(DriveMpi, SharesOfAFileNeedRecordsOfOneLine) {
    std::string text = "y,x,g\n";
    for (int i = 0; i < 60; ++i)
        text += std::to_string(i % 5) + "," + std::to_string(0.01 * i) + "," +
                (i % 3 == 0 ? "\"a,\"\"b\"\"\"" : "c") + "\n";
    const std::vector<std::string> model = {"--model", "y ~ c(g) + x", "--dist",
                                            "poisson", "--threads",    "1"};
    auto fit = [&](const fs::path &data, int np, const char *out) {
        std::vector<std::string> args = {"fit", data.string()};
        args.insert(args.end(), model.begin(), model.end());
        args.insert(args.end(), {"--out", (dir_ / out).string()});
        return run(np, args);
    };
    const fs::path good = write("good.csv", text);
    std::vector<std::string> alone = {"fit", good.string()};
    alone.insert(alone.end(), model.begin(), model.end());
    ASSERT_EQ(this->alone(alone, "--out", "alone"), 0);
    Launch l = fit(good, 3, "good");
    ASSERT_EQ(l.exitCode, 0) << l.err;
    const std::string est = readFile(dir_ / "good" / "ParameterEstimates.csv");
    EXPECT_NE(est.find("g a,\"\"b\"\""), std::string::npos) << est;
    expectSameCsv(est, readFile(dir_ / "alone" / "ParameterEstimates.csv"), 1e-10);
    // Row 45 (the 16th of the second share) holds a line break inside its quotes.
    size_t at = 0;
    for (int line = 0; line < 46; ++line) at = text.find('\n', at) + 1;
    at = text.find("\"a,", at);
    text.insert(at + 2, "\n");
    const fs::path bad = write("bad.csv", text);
    l = fit(bad, 3, "bad");
    EXPECT_EQ(l.exitCode, 2) << l.err;
    EXPECT_NE(l.err.find(bad.string() + " (bytes "), std::string::npos) << l.err;
    EXPECT_NE(l.err.find(" to the end): data row 16 holds a line break inside quotes"),
              std::string::npos)
        << l.err;
    EXPECT_NE(l.err.find("--data-pattern"), std::string::npos) << l.err;
    EXPECT_FALSE(fs::exists(dir_ / "bad"));
    l = fit(bad, 2, "one");
    EXPECT_EQ(l.exitCode, 0) << l.err;
}

// Shares of one file against the same rows split into files of their own: the same coding
// and the same fit, bit for bit. A field that is not a number in a later share names the
// row of the whole file, as the fit alone does.
TEST_F(DriveMpi, SharesOfAFileFitAsTheirRowsInFilesOfTheirOwn) {
    const int n = 150;
    const EvenRows even(n, [](int i) { return "abc"[(i * i) % 3]; });
    const fs::path data = write("all.csv", even.text);
    const std::vector<std::string> model = {
        "--model", "y ~ c(g) + x", "--dist", "poisson", "--threads", "1", "--seed", "7"};
    for (int np : {3, 4}) {
        SCOPED_TRACE(testing::Message() << "np " << np);
        const int d = np - 1;
        for (int k = 0; k < d; ++k)
            write("part-" + std::to_string(k + 1) + ".csv",
                  even.rows(even.firstRow(k, d), k + 1 == d ? n : even.firstRow(k + 1, d)));
        std::vector<std::string> shares = {"fit", data.string()},
                                 files = {"fit", "--data-pattern", (dir_ / "part-%r.csv").string()};
        for (auto *args : {&shares, &files}) args->insert(args->end(), model.begin(), model.end());
        shares.insert(shares.end(), {"--out", (dir_ / "shares").string()});
        files.insert(files.end(), {"--out", (dir_ / "files").string()});
        Launch l = run(np, shares);
        ASSERT_EQ(l.exitCode, 0) << l.err;
        l = run(np, files);
        ASSERT_EQ(l.exitCode, 0) << l.err;
        for (const char *t :
             {"ParameterEstimates.csv", "FitStatistics.csv", "ModelInfo.csv", "DataRows.csv"})
            EXPECT_EQ(readFile(dir_ / "shares" / t), readFile(dir_ / "files" / t)) << t;
        fs::remove_all(dir_ / "shares");
        fs::remove_all(dir_ / "files");
    }
    std::string text = even.text;
    const size_t at = static_cast<size_t>(EvenRows::kHeader + 140 * EvenRows::kRow + 3);
    text.replace(at, 6, "oops  ");
    const fs::path bad = write("oops.csv", text);
    const Launch l = run(4, {"fit", bad.string(), "--model", "y ~ x", "--dist", "poisson"});
    EXPECT_EQ(l.exitCode, 2) << l.err;
    EXPECT_NE(l.err.find("column 'x', data row 141: 'oops' is not a finite number"),
              std::string::npos)
        << l.err;
}

// A column of numbers in one share and of texts in another is text, as in the file read
// whole: the share of numbers reads them again as texts, and the levels are the file's.
TEST_F(DriveMpi, AColumnOfTextInOneShareIsTextInEvery) {
    const int n = 120;
    const EvenRows even(n, [](int i) { return i < 60 ? "12"[i % 2] : "a2"[i % 2]; });
    const fs::path data = write("mixed.csv", even.text);
    const std::vector<std::string> fit = {
        "fit",     data.string(), "--model", "y ~ c(g) + x", "--dist",
        "poisson", "--seed",      "7",       "--threads",    "1"};
    ASSERT_EQ(alone(fit, "--out", "alone"), 0);
    for (int np : {3, 4}) {
        SCOPED_TRACE(testing::Message() << "np " << np);
        std::vector<std::string> args = fit;
        const fs::path out = dir_ / ("np" + std::to_string(np));
        args.insert(args.end(), {"--out", out.string()});
        const Launch l = run(np, args);
        ASSERT_EQ(l.exitCode, 0) << l.err;
        const std::string est = readFile(out / "ParameterEstimates.csv");
        for (const char *level : {"g 1,", "g 2,", "g a,"})
            EXPECT_NE(est.find(level), std::string::npos) << level << "\n" << est;
        for (const char *t : {"ParameterEstimates.csv", "FitStatistics.csv", "ModelInfo.csv"})
            expectSameCsv(readFile(out / t), readFile(dir_ / "alone" / t), 1e-10);
    }
}

// Plots of a run in parts: the coordinator holds no rows, and the rug comes from the data
// nodes after the fit. The plot data are the fit alone's within 1e-10, the picture the same
// file, its rug one tick per row.
TEST_F(DriveMpi, PlotsOfARunInPartsDrawEveryDataNodesRows) {
    const int n = 150;
    const EvenRows even(n);
    const fs::path data = write("plots.csv", even.text);
    const std::vector<std::string> fit = {
        "fit",     data.string(), "--model", "y ~ s(x, k=6)", "--dist",
        "poisson", "--seed",      "7",       "--threads",     "1"};
    ASSERT_EQ(alone(fit, "--plots", "alone"), 0);
    for (int np : {2, 4}) {
        SCOPED_TRACE(testing::Message() << "np " << np);
        std::vector<std::string> args = fit;
        const fs::path out = dir_ / ("np" + std::to_string(np));
        args.insert(args.end(), {"--plots", out.string()});
        const Launch l = run(np, args);
        ASSERT_EQ(l.exitCode, 0) << l.err;
        expectSameCsv(readFile(out / "s1_x.csv"), readFile(dir_ / "alone" / "s1_x.csv"), 1e-10);
        const std::string svg = readFile(out / "s1_x.svg");
        EXPECT_EQ(svg, readFile(dir_ / "alone" / "s1_x.svg"));
        size_t ticks = 0;
        for (size_t at = 0; (at = svg.find("stroke-width:0.5;", at)) != std::string::npos; ++at)
            ++ticks;
        EXPECT_EQ(ticks, static_cast<size_t>(n));
    }
}

// The outputs of a run in parts are one set, whole or absent: the coordinator's tables and
// plots and the data nodes' score files. A run that ends well leaves every file and nothing
// staged; a process killed (SIGKILL) once its part is staged leaves no file of the set in
// place, and every process that lives on removes what it staged (only the killed one's hidden
// staging stays).
TEST_F(DriveMpi, AProcessKilledWhileTheOutputsAreWrittenLeavesNoneOfThem) {
    const EvenRows even(150);
    const fs::path data = write("fit.csv", even.text);
    const std::vector<std::string> fit = {"fit",
                                          data.string(),
                                          "--model",
                                          "y ~ c(g) + s(x, k=6)",
                                          "--dist",
                                          "poisson",
                                          "--seed",
                                          "7",
                                          "--threads",
                                          "1",
                                          "--score-fit",
                                          "--items",
                                          "pred",
                                          "--out",
                                          (dir_ / "out").string(),
                                          "--plots",
                                          (dir_ / "plots").string(),
                                          "--score-out",
                                          (dir_ / "node-%r.csv").string()};
    const char *const outputs[] = {"out", "plots", "node-1.csv", "node-2.csv"};
    for (int killed : {-1, 2, 0}) {
        SCOPED_TRACE(testing::Message() << "rank " << killed << " killed");
        std::vector<std::string> args = fit;
        if (killed >= 0) args.insert(args.end(), {"--kill-when-staged", std::to_string(killed)});
        const Launch l = run(3, args);
        // The staging of the killed process: the coordinator's folders, a data node's file.
        const std::string own = killed == 0 ? ".out.part-|.plots.part-"
                                            : ".node-" + std::to_string(killed) + ".csv.part";
        for (const auto &e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            if (name == "fit.csv" || name == "stderr.txt") continue;
            if (killed < 0) {
                EXPECT_TRUE(std::find(std::begin(outputs), std::end(outputs), name) !=
                            std::end(outputs))
                    << name;
                continue;
            }
            const bool staging = name.rfind(own.substr(0, own.find('|')), 0) == 0 ||
                                 (own.find('|') != std::string::npos &&
                                  name.rfind(own.substr(own.find('|') + 1), 0) == 0);
            EXPECT_TRUE(staging) << name << " is left by a run whose rank " << killed
                                 << " was killed";
        }
        if (killed < 0) {
            ASSERT_EQ(l.exitCode, 0) << l.err;
            for (const char *o : outputs) EXPECT_TRUE(fs::exists(dir_ / o)) << o;
            EXPECT_NE(readFile(dir_ / "out" / "tables.json").find("fitted"), std::string::npos);
            EXPECT_TRUE(fs::exists(dir_ / "plots" / "s1_x.svg"));
        } else {
            EXPECT_NE(l.exitCode, 0);
            EXPECT_LT(l.seconds, 60.0);
        }
        for (const auto &e : fs::directory_iterator(dir_))
            if (e.path().filename() != "fit.csv") fs::remove_all(e.path());
    }
}

// Scoring rows of a run in parts: each data node reads only its share of the score file and
// codes it by the levels the processes agreed over the fit's rows, so that a level no fit row
// has ('z', in later shares only) scores missing as in the fit alone and never becomes a level
// of the fit; a column that is text in a later share only ("id") is carried as text. The
// nodes' score files in rank order are the scores of the fit alone (within the rounding of
// the sums' order; bit for bit with one data node), and the note counts the rows of every
// share.
TEST_F(DriveMpi, ScoringRowsInPartsAreReadInSharesAndCodedAsAlone) {
    const EvenRows even(150, [](int i) { return "abc"[i % 3]; });
    const fs::path data = write("fit.csv", even.text);
    constexpr int kHeader = 7, kRow = 13; // "x,g,id\n", "0.4200,a,007\n"
    std::string text = "x,g,id\n";
    for (int i = 0; i < 60; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%.4f,%c,%c%02d\n", 0.013 * (i % 89),
                      i >= 30 && i % 4 == 1 ? 'z' : "abc"[i % 3], i < 40 ? '0' : 'k', i);
        text += line;
    }
    const fs::path score = write("score.csv", text);
    std::vector<std::string> fit = {"fit",       data.string(),
                                    "--model",   "y ~ c(g) + x",
                                    "--dist",    "poisson",
                                    "--seed",    "7",
                                    "--score",   score.string(),
                                    "--items",   "pred,stdp,xbeta",
                                    "--threads", "1"};
    std::string cmd = QVDRIVE_EXE;
    for (const std::string &a : fit) cmd += " " + quoted(a);
    cmd += " --out " + quoted((dir_ / "alone").string()) + " --score-out " +
           quoted((dir_ / "alone.csv").string()) + " >/dev/null 2>" +
           quoted((dir_ / "alone.err").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string aloneErr = readFile(dir_ / "alone.err");
    const size_t at = aloneErr.find("qvdrive: note: 7 of 60 scoring rows have a level");
    ASSERT_NE(at, std::string::npos) << aloneErr;
    const std::string note = aloneErr.substr(at, aloneErr.find('\n', at) - at);
    EXPECT_NE(note.find("(the first: g = 'z')"), std::string::npos) << note;
    for (int np : {2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "np " << np);
        std::vector<std::string> args = fit;
        const fs::path out = dir_ / ("np" + std::to_string(np));
        args.insert(args.end(), {"--out", out.string(), "--score-out",
                                 (dir_ / ("np" + std::to_string(np) + "-%r.csv")).string()});
        const Launch l = run(np, args);
        ASSERT_EQ(l.exitCode, 0) << l.err;
        EXPECT_NE(l.err.find(note + "\n"), std::string::npos) << l.err;
        EXPECT_EQ(l.err.find("qvdrive: note:", l.err.find(note) + 1), std::string::npos) << l.err;
        EXPECT_EQ(readFile(out / "ParameterEstimates.csv").find("g z"), std::string::npos);
        for (const char *t : {"ParameterEstimates.csv", "FitStatistics.csv", "ModelInfo.csv"})
            expectSameCsv(readFile(out / t), readFile(dir_ / "alone" / t), 1e-10);
        std::string joined;
        for (int r = 1; r < np; ++r) {
            const std::string part =
                readFile(dir_ / ("np" + std::to_string(np) + "-" + std::to_string(r) + ".csv"));
            ASSERT_FALSE(part.empty()) << "rank " << r;
            joined += r == 1 ? part : part.substr(part.find('\n') + 1);
        }
        expectSameCsv(joined, readFile(dir_ / "alone.csv"), 1e-10);
        // One data node on one worker sums as the fit alone on one worker: the same bits.
        if (np == 2) {
            EXPECT_EQ(joined, readFile(dir_ / "alone.csv"));
        }
    }
    // A record with a field too many in the second share is named from that share's bytes.
    const int d = 2, bad = 31;
    text[static_cast<size_t>(kHeader + bad * kRow + 1)] = ',';
    write("score.csv", text);
    std::vector<std::string> args = fit;
    args.insert(args.end(), {"--score-out", (dir_ / "bad-%r.csv").string()});
    const Launch l = run(d + 1, args);
    EXPECT_EQ(l.exitCode, 2) << l.err;
    const int64_t half = kHeader + (static_cast<int64_t>(text.size()) - kHeader) / d;
    const std::string want = score.string() + " (bytes " + std::to_string(half) +
                             " to the end): data row 2 has 4 fields, the header has 3";
    EXPECT_NE(l.err.find(want), std::string::npos) << want << "\n" << l.err;
}

// The UBRE Score of a run's FitStatistics.csv.
double ubreOf(const std::string &table) {
    const size_t at = table.find("UBRE Score,");
    return at == std::string::npos ? NAN : std::strtod(table.c_str() + at + 11, nullptr);
}

// The last column of every row after the header of each text in turn.
std::vector<double> lastColumn(const std::vector<std::string> &texts) {
    std::vector<double> v;
    for (const std::string &text : texts) {
        std::istringstream in(text);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
            v.push_back(std::strtod(line.substr(line.rfind(',') + 1).c_str(), nullptr));
    }
    return v;
}

// Poisson fits under the identity link whose minimum puts means of counts of 0 at 0, across
// 2 and 3 processes: the coordinator's barrier (the counts of 0 taken as 1e-8 of the mean
// count from the first inner fit held there) goes to the data nodes with the parameters, and
// the fit reaches the minimum with the barrier's note, never the held one. Against
// tools/oracles/bound_counts_r.R (mgcv with the counts of 0 at t, the criterion as the engine
// forms it), as the fit alone is: at mgcv's smoothing parameters the UBRE to 1e-6 and the
// fitted means to 1e-6 sd(y), of the oracle and of the fit alone (the steps behind the barrier
// end within the objective's rounding, so the sums' order moves the UBRE by about 1e-7); the
// default search ends within 1e-6 of the oracle's minimum on the 887 rows, at least as low on
// the eighty. Cases: tests/data/accept/bound_counts.csv, and counts floor(30 max(0, x -
// 1/4)^1.5 + (1 + sin 7i) / 2) at x = (i + 1/2)/80.
TEST_F(DriveMpi, MeansOfCountsAtTheBoundReachTheMinimumAcrossProcesses) {
    qvtest::BoundCountsOracle o =
        qvtest::readBoundCountsOracle(std::string(QVADD_TEST_DATA) + "/accept/bound_counts_r.txt");
    ASSERT_TRUE(o.complete()) << "bound_counts_r.txt";
    const std::string line80 = write("line80.csv", qvtest::boundCountsLine80()).string();
    const std::string mu0 = std::string(QVADD_TEST_DATA) + "/accept/bound_counts.csv";
    const auto term = qvtest::termWithLambda;
    struct Case {
        std::string name, data, model, fixed;
        bool sameOptimum; // the search ends within 1e-6 of the oracle, else at least as low
    };
    const Case cases[] = {
        {"mu0", mu0, "y ~ s(x1a, x1b, k = 29) + s(x2, k = 10, m = 3) + c(g) + xl",
         "y ~ " + term("s(x1a, x1b, k = 29", o.lambda["mu0"][0]) + " + " +
             term("s(x2, k = 10, m = 3", o.lambda["mu0"][1]) + " + c(g) + xl",
         true},
        {"line80", line80, "y ~ s(x, k=8)", "y ~ " + term("s(x, k = 8", o.lambda["line80"][0]),
         false},
    };
    const std::string barrier = "The minimum of the fit puts means of counts of 0 at the bound 0";
    const std::string held = "The fit is held where a fitted mean meets the bound of its range";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> fixed = {"fit",         c.data,    "--model", c.fixed,
                                                "--dist",      "poisson", "--link",  "identity",
                                                "--score-fit", "--items", "pred"};
        std::vector<std::string> aloneArgs = fixed;
        aloneArgs.insert(aloneArgs.end(), {"--out", (dir_ / "alone").string()});
        ASSERT_EQ(alone(aloneArgs, "--score-out", "alone.csv"), 0);
        const double aloneUbre = ubreOf(readFile(dir_ / "alone" / "FitStatistics.csv"));
        const std::vector<double> aloneMeans = lastColumn({readFile(dir_ / "alone.csv")});
        ASSERT_EQ(aloneMeans.size(), o.fitted[c.name].size());
        const double sdY = qvtest::sampleSd(lastColumn({readFile(c.data)}));
        EXPECT_NEAR(aloneUbre, o.ubre[c.name], 1e-6);
        for (int np : {2, 3}) {
            SCOPED_TRACE(np);
            std::vector<std::string> args = fixed;
            const fs::path out = dir_ / ("np" + std::to_string(np));
            args.insert(args.end(), {"--threads", "1", "--out", out.string(), "--score-out",
                                     (dir_ / "node-%r.csv").string()});
            const Launch l = run(np, args);
            ASSERT_EQ(l.exitCode, 0) << l.err;
            EXPECT_NE(l.err.find(barrier), std::string::npos) << l.err;
            EXPECT_EQ(l.err.find(held), std::string::npos) << l.err;
            const double u = ubreOf(readFile(out / "FitStatistics.csv"));
            EXPECT_NEAR(u, o.ubre[c.name], 1e-6);
            EXPECT_NEAR(u, aloneUbre, 1e-6);
            std::vector<std::string> parts;
            for (int r = 1; r < np; ++r)
                parts.push_back(readFile(dir_ / ("node-" + std::to_string(r) + ".csv")));
            const std::vector<double> means = lastColumn(parts);
            ASSERT_EQ(means.size(), o.fitted[c.name].size());
            double worstOracle = 0.0, worstAlone = 0.0;
            for (size_t i = 0; i < means.size(); ++i) {
                worstOracle = std::fmax(worstOracle, std::fabs(means[i] - o.fitted[c.name][i]));
                worstAlone = std::fmax(worstAlone, std::fabs(means[i] - aloneMeans[i]));
            }
            EXPECT_LT(worstOracle, 1e-6 * sdY);
            EXPECT_LT(worstAlone, 1e-6 * sdY);
        }
        const Launch s = run(3, {"fit", c.data, "--model", c.model, "--dist", "poisson", "--link",
                                 "identity", "--seed", "1", "--out", (dir_ / "search").string()});
        ASSERT_EQ(s.exitCode, 0) << s.err;
        EXPECT_NE(s.err.find(barrier), std::string::npos) << s.err;
        EXPECT_EQ(s.err.find(held), std::string::npos) << s.err;
        const double u = ubreOf(readFile(dir_ / "search" / "FitStatistics.csv"));
        if (c.sameOptimum)
            EXPECT_NEAR(u, o.ubre[c.name], 1e-6);
        else
            EXPECT_LE(u, o.ubre[c.name] + 1e-6);
        // The performance route, which puts a mean at the bound, is refused as alone.
        const Launch p = run(2, {"fit", c.data, "--model", c.model, "--dist", "poisson", "--link",
                                 "identity", "--route", "performance"});
        EXPECT_EQ(p.exitCode, 3) << p.err;
        EXPECT_NE(p.err.find("The performance iteration puts means of counts of 0 at the bound"),
                  std::string::npos)
            << p.err;
    }
}

} // namespace

} // namespace test_mpi_drive
