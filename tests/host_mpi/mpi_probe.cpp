// One process of a distributed run under mpirun: every process builds the case's model over
// the whole data set and reads its own rows of the split; rank 0 (the coordinator, or the
// only process) writes the results to --out. Exit code 0 when every process's run succeeded,
// 3 when any failed, 2 for bad arguments.
//
//   mpirun -np 3 mpi_probe --case poisson --split scatter --rows 400 --out results.txt
//     [--threads T] [--trace PATH] [--timeout-ms N] [--check 0|1] [--chunk N]
//     [--fault-rank R --stall-at K --stall-ms MS | --kill-at K]
//     [--fail-reader-rank R] [--slip-rank R] [--stats PATH (each rank writes PATH.<rank>)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "../engine_instance/test_support.h"
#include "mpi_case.h"
#include "qvrefclusterdata.h"
#include "qvrefhost.h"
#include "qvrefmpi.h"

namespace {

int usage(const char *why) {
    std::fprintf(stderr, "mpi_probe: %s\n", why);
    return 2;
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
    double runSeconds = 0.0;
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
        if (mine == QV_OK) {
            const auto start = std::chrono::steady_clock::now();
            mpicase::wholeRun(inst, &results);
            runSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            mine = results.setupStatus ? results.setupStatus : results.runStatus;
        }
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
        stats << "run_seconds " << runSeconds << "\nexchange_seconds " << qvMpiExchangeSeconds(mpi)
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
