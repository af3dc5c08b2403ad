// Distributed runs across processes: the probe under mpirun with 2, 3 and 4 processes gives
// the results of mode 0 and of the in-process cluster on the same split; a process that
// stops, dies, slips in its exchanges or fails its reads ends the run non-zero with a clear
// message within a bound, never a hang; one that only computes long ends nothing.
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "../engine_instance/test_support.h"
#include "mpi_case.h"
#include "qvrefclusterdata.h"

namespace test_mpi {

namespace {

constexpr int64_t kRows = 300;
constexpr int32_t kThreads = 2;
constexpr double kTol = 1e-10;

struct Launch {
    int exitCode = -1;
    double seconds = 0.0;
    std::string err;
    std::string out; // the results file
};

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool mpiAvailable() { return access(QVADD_MPIEXEC, X_OK) == 0; }

// Runs the probe on np processes with the arguments; a hard limit keeps a hang from blocking
// the test run.
Launch launch(int np, const std::string &args) {
    const std::string dir = ::testing::TempDir();
    const std::string tag = std::to_string(getpid()) + "_" + std::to_string(np);
    const std::string outPath = dir + "mpi_out_" + tag + ".txt";
    const std::string errPath = dir + "mpi_err_" + tag + ".txt";
    std::remove(outPath.c_str());
    // In sanitizer builds the processes under mpirun check for leaks with Open MPI's own
    // blocks suppressed: it keeps blocks from its start to the exit, which whole stacks (the
    // slower unwinder) tell from ours.
    const std::string cmd =
        std::string("ASAN_OPTIONS=\"$ASAN_OPTIONS:fast_unwind_on_malloc=0\" LSAN_OPTIONS=\"") +
        "suppressions=" + QVADD_MPI_LSAN_SUPP + ":print_suppressions=0\" timeout -k 5 150 " +
        QVADD_MPIEXEC + " --oversubscribe --allow-run-as-root -np " + std::to_string(np) + " " +
        QVADD_MPI_PROBE + " " + args + " --out " + outPath + " >" + errPath + " 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    Launch l;
    l.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    l.exitCode = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
    l.err = readFile(errPath);
    l.out = readFile(outPath);
    return l;
}

::testing::AssertionResult near(double a, double b, double scale) {
    if (std::fabs(a - b) <= kTol * std::max({std::fabs(a), std::fabs(b), scale}))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " and " << b << " differ by " << a - b;
}

void expectSame(const mpicase::Results &got, const mpicase::Results &want) {
    EXPECT_EQ(got.setupStatus, want.setupStatus);
    EXPECT_EQ(got.runStatus, want.runStatus);
    EXPECT_EQ(got.mask, want.mask);
    EXPECT_EQ(got.nCoef, want.nCoef);
    EXPECT_EQ(got.modelInfo, want.modelInfo);
    EXPECT_TRUE(near(got.nObs, want.nObs, 0.0));
    EXPECT_TRUE(near(got.llConst, want.llConst, 1e-300));
    EXPECT_TRUE(near(got.loglik, want.loglik, 0.0));
    EXPECT_TRUE(near(got.deviance, want.deviance, 0.0));
    EXPECT_TRUE(near(got.pearson, want.pearson, 0.0));
    EXPECT_TRUE(near(got.scaleStat, want.scaleStat, 1e-300));
    ASSERT_EQ(got.cross.size(), want.cross.size());
    double scale = 0.0;
    for (double v : want.cross) scale = std::max(scale, std::fabs(v));
    for (size_t k = 0; k < want.cross.size(); ++k)
        EXPECT_TRUE(near(got.cross[k], want.cross[k], 1e-3 * scale)) << "cross " << k;
}

// The first pass's sums straight from the table: columns 1, x1, x2 and the response, every
// row usable with frequency and weight 1, packed by rows.
void expectCrossOfTable(const mpicase::Results &got) {
    mpicase::Case c;
    ASSERT_TRUE(mpicase::makeCase("normal", kRows, &c));
    const std::vector<double> *cols[3] = {
        &c.table.find("x1")->numbers, &c.table.find("x2")->numbers, &c.table.find("y")->numbers};
    std::vector<double> want(10, 0.0);
    for (int64_t r = 0; r < kRows; ++r) {
        const double v[4] = {1.0, (*cols[0])[r], (*cols[1])[r], (*cols[2])[r]};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j <= i; ++j) want[i * (i + 1) / 2 + j] += v[i] * v[j];
    }
    ASSERT_EQ(got.cross.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
        EXPECT_TRUE(near(got.cross[k], want[k], 1e-3 * kRows)) << "cross " << k;
}

struct Mpi : enginetest::HostFixture {
    void SetUp() override {
        HostFixture::SetUp();
        if (!mpiAvailable()) {
            // CI installs Open MPI; only a local build may lack it.
            if (std::getenv("QVADD_REQUIRE_MPI")) FAIL() << QVADD_MPIEXEC << " is missing";
            GTEST_SKIP() << "mpirun is missing: install openmpi-bin to run these tests";
        }
        // Shared memory without the kernel's cross-memory attach, which containers refuse.
        setenv("OMPI_MCA_btl_vader_single_copy_mechanism", "none", 1);
    }

    // The case on the in-process cluster: processes 1 is mode 0.
    mpicase::Results inProcess(const std::string &name, const std::string &splitName,
                               int32_t processes) {
        mpicase::Case c;
        QVClusterSplit split;
        EXPECT_TRUE(mpicase::makeCase(name, kRows, &c));
        EXPECT_TRUE(
            mpicase::makeSplit(processes == 1 ? "slices" : splitName, kRows, processes, &split));
        std::string error;
        auto data = QVClusterData::build(host, c.table, c.spec, split, kThreads, &error);
        EXPECT_NE(data, nullptr) << error;
        if (!data) return {};
        QVClusterConfig cfg;
        cfg.dataNodes = processes - 1;
        cfg.options = mpicase::caseOptions(host, c, data->model().design(), kThreads);
        cfg.split = split;
        cfg.timeoutMs = 20000;
        cfg.attach = [&](QVClusterNode &n) { return data->attach(n); };
        QVCluster *cl = qvClusterCreate(host, ext, cfg);
        EXPECT_NE(cl, nullptr);
        if (!cl) return {};
        std::vector<mpicase::Results> all(static_cast<size_t>(processes));
        const QVStatus s = qvClusterRun(cl, [&](QVClusterNode &n) -> QVStatus {
            mpicase::wholeRun(n.instance, &all[static_cast<size_t>(n.rank)]);
            mpicase::forget(n.instance);
            return QV_OK;
        });
        EXPECT_EQ(s, QV_OK) << qvClusterReport(cl);
        qvClusterDestroy(cl);
        return all[0];
    }

    mpicase::Results overMpi(int np, const std::string &args) {
        const Launch l = launch(np, args);
        EXPECT_EQ(l.exitCode, 0) << l.err;
        mpicase::Results r;
        EXPECT_TRUE(mpicase::Results::parse(l.out, &r)) << l.out << l.err;
        return r;
    }
};

TEST_F(Mpi, RunsOnTwoThreeAndFourProcessesGiveTheLocalResults) {
    struct Case {
        const char *name;
        const char *split;
        int np;
    };
    // Data nodes with slices of the rows, and a data node without rows while the rejected
    // rows fall on the others.
    const Case cases[] = {
        {"normal", "slices", 2}, {"poisson", "scatter", 3}, {"binary", "scatter", 4}};
    std::map<std::string, mpicase::Results> local;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.split + " np " + std::to_string(c.np));
        if (!local.count(c.name)) local[c.name] = inProcess(c.name, "", 1);
        const mpicase::Results &want = local[c.name];
        ASSERT_EQ(want.runStatus, QV_OK);
        ASSERT_FALSE(want.cross.empty());
        ASSERT_FALSE(want.modelInfo.empty());
        const mpicase::Results cluster = inProcess(c.name, c.split, c.np);
        const mpicase::Results mpi =
            overMpi(c.np, std::string("--case ") + c.name + " --split " + c.split + " --rows " +
                              std::to_string(kRows) + " --threads " + std::to_string(kThreads) +
                              (c.np == 3 ? " --chunk 3" : "")); // the packed sums in chunks
        if (std::string(c.name) == "normal") expectCrossOfTable(mpi);
        expectSame(cluster, want);
        expectSame(mpi, want);
        expectSame(mpi, cluster);
    }
}

} // namespace

namespace {

const std::string kBase = "--case poisson --split slices --rows 300 --threads 2";

TEST_F(Mpi, TheCallbacksMoveEveryElementTypeAndBlocksInChunks) {
    // Chunks of 2 elements: every call but the smallest goes in several MPI calls.
    const Launch l = launch(4, kBase + " --scenario exchanges --chunk 2");
    EXPECT_EQ(l.exitCode, 0) << l.err;
    EXPECT_EQ(l.err.find("wrong"), std::string::npos) << l.err;
}

// In builds with AddressSanitizer every run of these tests checks for leaks with Open MPI's
// own blocks suppressed; a block that the probe loses on rank 1 is reported, and it alone.
TEST_F(Mpi, ALeakOfOursUnderMpirunIsReportedAndOnlyIt) {
#if defined(__SANITIZE_ADDRESS__)
    const Launch l = launch(2, kBase + " --scenario exchanges --leak-rank 1 --leak-bytes 4242");
    EXPECT_NE(l.exitCode, 0);
    EXPECT_NE(l.err.find("Direct leak of 4242 byte(s) in 1 object(s)"), std::string::npos) << l.err;
    size_t leaks = 0;
    for (const char *kind : {"Direct leak of", "Indirect leak of"})
        for (size_t at = 0; (at = l.err.find(kind, at)) != std::string::npos; ++at) ++leaks;
    EXPECT_EQ(leaks, 1u) << l.err;
#else
    GTEST_SKIP() << "a build without AddressSanitizer";
#endif
}

TEST_F(Mpi, AReceiveOfAnotherCountThanWasSentEndsTheRun) {
    const Launch l = launch(3, kBase + " --scenario exchanges --short-by 1 --timeout-ms 20000");
    EXPECT_NE(l.exitCode, 0);
    EXPECT_NE(l.err.find("rank 0: receives 3 doubles from rank 1, which sent 4"), std::string::npos)
        << l.err;
    EXPECT_EQ(l.err.find("time-out"), std::string::npos) << l.err;
}

// The watchdog counts from a process's last heartbeat, not from the start of a wait: a
// process that computes three times the time-out before its tenth exchange keeps the run
// alive, and the run gives the results of the fit alone.
TEST_F(Mpi, AProcessThatComputesLongerThanTheTimeOutFailsNothing) {
    const Launch l =
        launch(3, kBase + " --timeout-ms 1000 --fault-rank 2 --stall-at 10 --stall-ms 3000");
    EXPECT_EQ(l.exitCode, 0) << l.err;
    EXPECT_EQ(l.err.find("qvadd mpi:"), std::string::npos) << l.err;
    mpicase::Results r;
    ASSERT_TRUE(mpicase::Results::parse(l.out, &r)) << l.out << l.err;
    EXPECT_EQ(r.runStatus, QV_OK);
}

// A process inside a long exchange is heard between its pieces: rank 1 holds the layer's MPI
// lock for 400 ms in each of the 8 pieces of its sum to the coordinator (3.2 s in one
// exchange, 1.6 times the time-out, its heartbeat thread shut out), and the run ends well
// with every sum exact. The same 3.2 s in one piece, silent throughout, names rank 1. The
// time-out is 2 s, not the smallest of 1 s, so that a loaded machine (the test suite runs
// many programs at once) cannot stretch a 400 ms gap between heartbeats past it.
TEST_F(Mpi, AProcessSlowInsideALongExchangeIsHeardBetweenItsPieces) {
    const struct Case {
        const char *pieceBytes, *slowMs;
        bool passes;
    } cases[] = {{"1048576", "400", true}, {"8388608", "3200", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("pieces of ") + c.pieceBytes + " bytes");
        const std::string stats = ::testing::TempDir() + "mpi_slow_" + std::to_string(getpid());
        const Launch l =
            launch(3, kBase +
                          " --scenario large --elements 1048576 --timeout-ms "
                          "2000 --fault-rank 1 --slow-at 2 --piece-bytes " +
                          c.pieceBytes + " --slow-piece-ms " + c.slowMs + " --stats " + stats);
        const std::string rank1 = readFile(stats + ".1");
        for (int r = 0; r < 3; ++r) std::remove((stats + "." + std::to_string(r)).c_str());
        if (!c.passes) {
            EXPECT_NE(l.exitCode, 0);
            EXPECT_NE(l.err.find("rank 1 stopped answering"), std::string::npos) << l.err;
            EXPECT_NE(l.err.find("during exchange 2 (sumRoot f64 1048576)"), std::string::npos)
                << l.err;
            continue;
        }
        EXPECT_EQ(l.exitCode, 0) << l.err;
        EXPECT_EQ(l.err.find("qvadd mpi:"), std::string::npos) << l.err;
        EXPECT_EQ(l.err.find("wrong"), std::string::npos) << l.err;
        const size_t at = rank1.find("exchange_seconds ");
        ASSERT_NE(at, std::string::npos) << rank1;
        EXPECT_GE(std::strtod(rank1.c_str() + at + 17, nullptr), 3.2) << rank1;
    }
}

// A process stopped by SIGSTOP sends no more heartbeats: the others name it within the
// time-out plus a second of its last one, and the run ends.
TEST_F(Mpi, AStoppedProcessIsNamedWithinTheTimeOut) {
    const Launch l = launch(3, kBase + " --timeout-ms 2000 --fault-rank 2 --stop-at 10");
    EXPECT_NE(l.exitCode, 0);
    EXPECT_LT(l.seconds, 30.0);
    const std::string said = "rank 2 stopped answering: no heartbeat from it for ";
    const size_t at = l.err.find(said);
    ASSERT_NE(at, std::string::npos) << l.err;
    const long silent = std::strtol(l.err.c_str() + at + said.size(), nullptr, 10);
    EXPECT_GE(silent, 2000) << l.err;
    EXPECT_LT(silent, 3000) << l.err;
    EXPECT_NE(l.err.find("last exchanges:"), std::string::npos) << l.err;
}

TEST_F(Mpi, AKilledProcessEndsTheRunWithAMessage) {
    const Launch l = launch(3, kBase + " --fault-rank 1 --kill-at 20");
    EXPECT_NE(l.exitCode, 0);
    EXPECT_LT(l.seconds, 60.0);
    // mpirun names the process that died, or a watchdog names the exchange it missed.
    const bool named = l.err.find("rank 1") != std::string::npos &&
                       (l.err.find("signal 9") != std::string::npos ||
                        l.err.find("qvadd mpi:") != std::string::npos);
    EXPECT_TRUE(named) << l.err;
}

TEST_F(Mpi, TheSequenceCheckNamesAnExchangeThatDiffers) {
    // Rank 1 makes one broadcast more than the others before the run.
    const Launch l = launch(2, kBase + " --check 1 --timeout-ms 20000 --slip-rank 1");
    EXPECT_NE(l.exitCode, 0);
    EXPECT_LT(l.seconds, 20.0);
    EXPECT_NE(l.err.find("the processes' exchanges differ at exchange 1"), std::string::npos)
        << l.err;
    EXPECT_NE(l.err.find("bcast i32 1"), std::string::npos) << l.err;
    EXPECT_EQ(l.err.find("time-out"), std::string::npos) << l.err;
}

// Also with the engine's own fit: the coordinator's verdict on the first pass keeps every
// data node out of the fit, so that none waits for passes the coordinator never starts.
TEST_F(Mpi, AProcessWhoseReadsFailFailsEveryProcessWithoutWaiting) {
    for (const char *fit : {"0", "1"}) {
        SCOPED_TRACE(std::string("fit ") + fit);
        const Launch l = launch(3, kBase + " --timeout-ms 20000 --fail-reader-rank 2 --fit " + fit);
        EXPECT_EQ(l.exitCode, 3) << l.err;
        EXPECT_LT(l.seconds, 20.0);
        EXPECT_EQ(l.err.find("time-out"), std::string::npos) << l.err;
        // Every process reports the failure it agreed on.
        for (int r = 0; r < 3; ++r)
            EXPECT_NE(l.err.find("mpi_probe: rank " + std::to_string(r) + ": run status"),
                      std::string::npos)
                << l.err;
        mpicase::Results results;
        ASSERT_TRUE(mpicase::Results::parse(l.out, &results)) << l.out;
        EXPECT_NE(results.runStatus, QV_OK);
    }
}

} // namespace

namespace {

// The words of a trace line after its index: "bcast f64 5 #..>.. 0.000012s" gives
// "bcast f64 5", a transfer "send>0 f64 4".
std::string callOf(const std::string &line) {
    std::istringstream in(line);
    std::string index, op, type, count;
    in >> index >> op >> type >> count;
    return op + " " + type + " " + count;
}

// Each trace line is written whole when it happens: after a kill -9 of rank 1 at its 20th
// exchange every process's trace ends with a whole line, rank 1's with its 19th exchange.
TEST_F(Mpi, TracesOfAKilledRunEndWithWholeLines) {
    const std::string trace = ::testing::TempDir() + "mpi_killtrace_" + std::to_string(getpid());
    const Launch l = launch(3, kBase + " --fault-rank 1 --kill-at 20 --trace " + trace + ".%r");
    EXPECT_NE(l.exitCode, 0);
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        const std::string path = trace + "." + std::to_string(r);
        const std::string text = readFile(path);
        std::remove(path.c_str());
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        if (r != 1) continue;
        std::istringstream in(text);
        std::string line, last;
        while (std::getline(in, line))
            if (line.rfind("task", 0) != 0 && line.rfind("#", 0) != 0) last = line;
        EXPECT_EQ(last.rfind("19 ", 0), 0u) << last;
    }
}

TEST_F(Mpi, EveryProcessTracesTheSameCollectives) {
    const std::string trace = ::testing::TempDir() + "mpi_trace_" + std::to_string(getpid());
    const Launch l = launch(3, kBase + " --scenario exchanges --trace " + trace + ".%r");
    ASSERT_EQ(l.exitCode, 0) << l.err;
    std::vector<std::vector<std::string>> collectives(3), transfers(3);
    for (int r = 0; r < 3; ++r) {
        const std::string path = trace + "." + std::to_string(r);
        std::istringstream in(readFile(path));
        std::remove(path.c_str());
        std::string line;
        ASSERT_TRUE(std::getline(in, line)) << path;
        EXPECT_EQ(line.rfind("# rank " + std::to_string(r) + " of 3", 0), 0u) << line;
        while (std::getline(in, line)) {
            if (line.rfind("task", 0) == 0 || line.rfind("#", 0) == 0) continue;
            const std::string call = callOf(line);
            (call.find('>') != std::string::npos || call.find('<') != std::string::npos
                 ? transfers
                 : collectives)[static_cast<size_t>(r)]
                .push_back(call);
        }
    }
    const std::vector<std::string> want = {"bcast f64 5", "sumAll u8 3", "sumAll i32 2",
                                           "sumRoot f64 11"};
    for (int r = 0; r < 3; ++r) EXPECT_EQ(collectives[static_cast<size_t>(r)], want) << r;
    EXPECT_EQ(transfers[0], (std::vector<std::string>{"recv<1 f64 4", "recv<2 f64 7"}));
    EXPECT_EQ(transfers[1], (std::vector<std::string>{"send>0 f64 4"}));
    EXPECT_EQ(transfers[2], (std::vector<std::string>{"send>0 f64 7"}));
}

} // namespace

} // namespace test_mpi
