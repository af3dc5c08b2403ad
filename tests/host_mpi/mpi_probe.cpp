// One process of a distributed run under mpirun: every process builds the case's model over
// the whole data set and reads its own rows of the split; rank 0 (the coordinator, or the
// only process) writes the results to --out. Exit code 0 when every process's run succeeded,
// 3 when any failed, 2 for bad arguments.
//
//   mpirun -np 3 mpi_probe --case poisson --split scatter --rows 400 --out results.txt
//     [--threads T] [--trace PATH] [--timeout-ms N] [--check 0|1] [--chunk N]
//     [--fault-rank R --stall-at K --stall-ms MS | --kill-at K | --stop-at K]
//     [--fault-rank R --slow-at K --slow-piece-ms MS] [--piece-bytes N]
//     [--leak-rank R --leak-bytes N (rank R loses a block of N bytes)]
//     [--scenario exchanges [--short-by K] | --scenario large [--elements N]] [--fail-reader-rank R] [--slip-rank R] [--stats PATH (each rank writes PATH.<rank>)]
//     [--fit 1 (the engine's own fit in place of the passes at fixed coefficients)]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../engine_instance/test_support.h"
#include "mpi_case.h"
#include "qvrefclusterdata.h"
#include "qvrefhost.h"
#include "qvrefmpi.h"

namespace {

char *volatile g_lost = nullptr; // the block --leak-bytes loses

int usage(const char *why) {
    std::fprintf(stderr, "mpi_probe: %s\n", why);
    return 2;
}

// The node callbacks alone, as the engine calls them: a broadcast, sums of every element type
// (integers and bytes modulo their width), a sum to the coordinator that leaves the data
// nodes' buffers as they were, and blocks sent by every data node that the coordinator takes
// from any peer, in rank order. `shortBy` makes the coordinator expect fewer doubles than
// rank 1 sends. Returns the number of wrong results.
int exchanges(QVADDInstance *inst, int32_t rank, int32_t size, int64_t shortBy) {
    QVADDHostCallbacks *cb = inst->callbacks;
    int wrong = 0;
    auto expect = [&](bool ok, const char *what) {
        if (!ok) {
            std::fprintf(stderr, "mpi_probe: rank %d: wrong %s\n", rank, what);
            ++wrong;
        }
    };
    double b[5];
    for (int i = 0; i < 5; ++i) b[i] = rank == 0 ? 0.5 + i : -1.0;
    cb->qvNodeBroadcast(inst, b, 5, QVADD_NODE_DOUBLE);
    for (int i = 0; i < 5; ++i) expect(b[i] == 0.5 + i, "broadcast");
    uint8_t bytes[3] = {200, 1, 255};
    cb->qvNodeSumToAll(inst, bytes, 3, QVADD_NODE_BYTES);
    expect(bytes[0] == static_cast<uint8_t>(200 * size) && bytes[1] == size &&
               bytes[2] == static_cast<uint8_t>(255 * size),
           "byte sum");
    int32_t ints[2] = {0x7fffffff, -rank};
    cb->qvNodeSumToAll(inst, ints, 2, QVADD_NODE_INT32);
    expect(static_cast<uint32_t>(ints[0]) == static_cast<uint32_t>(0x7fffffffu * size) &&
               ints[1] == -(size * (size - 1) / 2),
           "integer sum");
    std::vector<double> v(11);
    for (size_t i = 0; i < v.size(); ++i) v[i] = rank + 0.25 * static_cast<double>(i);
    cb->qvNodeSumToRoot(inst, v.data(), static_cast<int64_t>(v.size()), QVADD_NODE_DOUBLE);
    for (size_t i = 0; i < v.size(); ++i) {
        const double mine = rank + 0.25 * static_cast<double>(i);
        const double total = size * (size - 1) / 2.0 + size * 0.25 * static_cast<double>(i);
        expect(v[i] == (rank == 0 ? total : mine), "sum to the coordinator");
    }
    // Blocks: data node r sends 3r + 1 doubles, r * 1000 + i.
    if (rank > 0) {
        std::vector<double> block(static_cast<size_t>(3 * rank + 1));
        for (size_t i = 0; i < block.size(); ++i) block[i] = rank * 1000.0 + static_cast<double>(i);
        uint32_t to = 0;
        cb->qvNodeTransfer(inst, &to, block.data(), block.size(), 1);
    } else {
        for (int32_t from = 1; from < size; ++from) {
            const uint64_t n = static_cast<uint64_t>(3 * from + 1 - (from == 1 ? shortBy : 0));
            std::vector<double> block(n, -1.0);
            uint32_t peer = 0xFFFFFFFFu;
            cb->qvNodeTransfer(inst, &peer, block.data(), n, 0);
            expect(peer == static_cast<uint32_t>(from), "sender of a block");
            for (size_t i = 0; i < block.size(); ++i)
                expect(block[i] == from * 1000.0 + static_cast<double>(i), "block");
        }
    }
    return wrong;
}

// Large exchanges of n doubles each, in many pieces: a broadcast (exchange 1), a sum to the
// coordinator (2), a sum to all (3), and a block from every data node to the coordinator.
// Every value is a multiple of 1/2 below 2^30, so that every sum is exact. Returns the number
// of wrong results.
int largeExchanges(QVADDInstance *inst, int32_t rank, int32_t size, int64_t n) {
    QVADDHostCallbacks *cb = inst->callbacks;
    const size_t count = static_cast<size_t>(n);
    std::vector<double> v(count);
    int wrong = 0;
    auto check = [&](auto want, const char *what) {
        for (size_t i = 0; i < count; ++i)
            if (v[i] != want(static_cast<double>(i))) {
                std::fprintf(stderr, "mpi_probe: rank %d: wrong %s at %zu\n", rank, what, i);
                ++wrong;
                return;
            }
    };
    const double all = size * (size - 1) / 2.0;
    for (size_t i = 0; i < count; ++i) v[i] = rank == 0 ? 0.5 * static_cast<double>(i) : -1.0;
    cb->qvNodeBroadcast(inst, v.data(), n, QVADD_NODE_DOUBLE);
    check([](double i) { return 0.5 * i; }, "broadcast");
    for (size_t i = 0; i < count; ++i) v[i] = rank + 0.5 * static_cast<double>(i);
    cb->qvNodeSumToRoot(inst, v.data(), n, QVADD_NODE_DOUBLE);
    check([&](double i) { return rank == 0 ? all + size * 0.5 * i : rank + 0.5 * i; },
          "sum to the coordinator");
    for (size_t i = 0; i < count; ++i) v[i] = rank + 0.5 * static_cast<double>(i);
    cb->qvNodeSumToAll(inst, v.data(), n, QVADD_NODE_DOUBLE);
    check([&](double i) { return all + size * 0.5 * i; }, "sum to all");
    if (rank > 0) {
        for (size_t i = 0; i < count; ++i) v[i] = rank * 1e6 + static_cast<double>(i);
        uint32_t to = 0;
        cb->qvNodeTransfer(inst, &to, v.data(), count, 1);
    } else {
        for (int32_t from = 1; from < size; ++from) {
            uint32_t peer = 0xFFFFFFFFu;
            cb->qvNodeTransfer(inst, &peer, v.data(), count, 0);
            check([&](double i) { return peer * 1e6 + i; }, "block");
        }
    }
    return wrong;
}

} // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> arg;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) return usage("arguments come as --name value");
        arg[argv[i] + 2] = argv[i + 1];
    }
    auto num = [&](const char *key, int64_t fallback) {
        auto it = arg.find(key);
        return it == arg.end() ? fallback : std::strtoll(it->second.c_str(), nullptr, 10);
    };
    QVMpiConfig mc;
    mc.timeoutMs = num("timeout-ms", 30000);
    mc.chunkElements = num("chunk", INT32_MAX);
    mc.tracePath = arg.count("trace") ? arg["trace"] : "";
    mc.checkSequence = static_cast<int32_t>(num("check", -1));
    mc.faultRank = static_cast<int32_t>(num("fault-rank", -1));
    mc.stallAtExchange = num("stall-at", 0);
    mc.stallMs = num("stall-ms", 0);
    mc.killAtExchange = num("kill-at", 0);
    mc.stopAtExchange = num("stop-at", 0);
    mc.slowAtExchange = num("slow-at", 0);
    mc.slowPieceMs = num("slow-piece-ms", 0);
    mc.pieceBytes = num("piece-bytes", mc.pieceBytes);
    QVStatus status = 0;
    QVMpi *mpi = qvMpiInit(&argc, &argv, mc, &status);
    if (!mpi) return 3;
    const int32_t rank = qvMpiRank(mpi), size = qvMpiSize(mpi);
    const int64_t rows = num("rows", 300);
    const int32_t threads = static_cast<int32_t>(num("threads", 2));

    mpicase::Case c;
    QVClusterSplit split;
    if (!mpicase::makeCase(arg["case"], rows, &c)) return qvMpiFinish(mpi, usage("unknown case"));
    if (!mpicase::makeSplit(arg.count("split") ? arg["split"] : "slices", rows, size, &split))
        return qvMpiFinish(mpi, usage("unknown split"));
    if (rank == num("fail-reader-rank", -1)) c.spec.reader.failBlock = 0;

    QVHostConfig hc{};
    QVHost *host = qvHostCreate(&hc);
    qvHostSetExtension(host, "qvreader", enginetest::standInLoad);
    qvHostSetExtension(host, "qvkeyed", enginetest::standInLoad);
    qvextent(host);
    QVADDExtension *ext = qvadd(host, nullptr);
    std::string error;
    auto data = QVClusterData::build(host, c.table, c.spec, split, threads, &error);
    if (!ext || !data) {
        std::fprintf(stderr, "mpi_probe: rank %d: %s\n", rank, error.c_str());
        return qvMpiFinish(mpi, 3);
    }
    QVJournalDesc jd{};
    jd.capacity = 0xFA000;
    jd.flags = 1;
    QVJournal *journal = host->qvJournalCreate(host, &jd, nullptr, "nodeJnl");
    QVADDOptions o = mpicase::caseOptions(host, c, data->model().design(), threads);
    o.mode = qvMpiMode(mpi);
    o.channel = o.mode == QVADD_MODE_LOCAL ? nullptr : mpi;
    QVADDInstance *inst = ext->qvaddInstanceCreate(ext, &o, journal, &status);
    mpicase::Results results;
    double runSeconds = 0.0, cpuSeconds = 0.0;
    QVStatus mine = inst ? QV_OK : (status ? status : 3u);
    if (inst) {
        QVClusterNode node;
        node.rank = rank;
        node.mode = o.mode;
        node.instance = inst;
        mine = qvMpiAttach(mpi, inst);
        if (mine == QV_OK) mine = data->attach(node);
        if (mine == QV_OK && rank == num("slip-rank", -1)) {
            // A protocol slip: one exchange that the other processes do not make.
            int32_t extra = 1;
            inst->callbacks->qvNodeBroadcast(inst, &extra, 1, QVADD_NODE_INT32);
        }
        // Every process starts the run together, so that the run's time is the run's.
        if (mine == QV_OK) mine = qvMpiBarrier(mpi);
        if (mine == QV_OK && arg["scenario"] == "exchanges") {
            if (exchanges(inst, rank, size, num("short-by", 0)) != 0) mine = 3;
        } else if (mine == QV_OK && arg["scenario"] == "large") {
            if (largeExchanges(inst, rank, size, num("elements", 1 << 20)) != 0) mine = 3;
        } else if (mine == QV_OK) {
            const auto start = std::chrono::steady_clock::now();
            const std::clock_t cpu = std::clock();
            mpicase::wholeRun(inst, &results, num("fit", 0) != 0);
            cpuSeconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
            runSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            mine = results.setupStatus ? results.setupStatus : results.runStatus;
        }
    }
    if (rank == num("leak-rank", -1)) {
        // A block lost on purpose, for the leak checker of sanitizer builds.
        g_lost = new char[static_cast<size_t>(num("leak-bytes", 1))];
        g_lost = nullptr;
    }
    QVStatus agreed = mine;
    const QVStatus layer = qvMpiAgree(mpi, mine, &agreed);
    if (rank == 0 && arg.count("out")) {
        std::ofstream out(arg["out"]);
        out << results.serialize();
    }
    if (arg.count("stats")) {
        // Per process: the run's time and the time in exchanges (waits included).
        std::ofstream stats(arg["stats"] + "." + std::to_string(rank));
        stats << "run_seconds " << runSeconds << "\ncpu_seconds " << cpuSeconds
              << "\nsetup_seconds " << results.setupSeconds << "\npass_seconds "
              << results.passSeconds << "\nexchange_seconds " << qvMpiExchangeSeconds(mpi)
              << "\nexchanges " << qvMpiLog(mpi).size() << '\n';
    }
    if (agreed != QV_OK)
        std::fprintf(stderr, "mpi_probe: rank %d: run status %08X, agreed %08X\n", rank, mine,
                     agreed);
    if (inst) {
        mpicase::forget(inst);
        qvMpiDetach(mpi, inst);
        inst->table->qvaddInstanceDestroy(&inst);
    }
    if (journal) journal->qvJournalDestroy(journal);
    data.reset();
    ext->qvaddExtensionDestroy(ext);
    qvHostDestroy(host);
    return qvMpiFinish(mpi, layer != QV_OK || agreed != QV_OK ? 3 : 0);
}
