// qvdrive: the command-line host of the qvadd engine. It reads a CSV file, turns a model
// formula and flags into the reference host's model and design records, loads the engine
// with dlopen as a host kernel does, runs the fit, and prints, saves, scores and plots what
// the engine delivers.
//
//   qvdrive fit DATA.csv --model "y ~ x1 + c(g) + s(x2) + s(x3, x4, k = 30)" [options]
//   qvdrive version [--engine PATH]
//
// Exit codes: 0 success, 2 usage or input error, 3 the fit (or a later engine step) failed.
#include <dlfcn.h>

#include <CLI/CLI.hpp>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fit_args.h"
#include "fit_command.h"
#include "output_sets.h"
#include "qvrefhost.h"
#ifdef QVDRIVE_HAVE_MPI
#include "qvrefmpi.h"
#endif

#ifndef QVDRIVE_DEFAULT_ENGINE
#define QVDRIVE_DEFAULT_ENGINE "libqvadd.so"
#endif

namespace {

using namespace qvdrive;

#ifdef QVDRIVE_HAVE_MPI
// Open MPI's launcher tells each process its place in the run.
bool underMpirun() {
    return std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr || std::getenv("PMIX_RANK") != nullptr;
}

// The fit as one process of a run under mpirun.
int runDistributed(int *argc, char ***argv, FitArgs &a) {
    QVMpiConfig mc;
    mc.timeoutMs = a.mpiTimeoutMs;
    mc.tracePath = a.tracePath;
    mc.checkSequence = a.mpiNoCheck ? 0 : 1;
    mc.beforeAbort = removeStagedOutputs;
    if (a.mpiKill.size() == 2) {
        mc.faultRank = static_cast<int32_t>(a.mpiKill[0]);
        mc.killAtExchange = a.mpiKill[1];
    }
    QVStatus status = 0;
    QVMpi *mpi = qvMpiInit(argc, argv, mc, &status);
    if (!mpi) {
        std::fprintf(stderr, "qvdrive: MPI could not be started (status 0x%08" PRIX32 ")\n",
                     status);
        return kExitFit;
    }
    Distributed d;
    d.rank = qvMpiRank(mpi);
    d.size = qvMpiSize(mpi);
    d.agree = [mpi](int code) {
        QVStatus agreed = static_cast<QVStatus>(code);
        if (qvMpiAgree(mpi, static_cast<QVStatus>(code), &agreed) != QV_OK) return kExitFit;
        return static_cast<int>(agreed);
    };
    d.share = [mpi](std::string text) {
        if (qvMpiShare(mpi, &text) != QV_OK) text = "the processes could not exchange";
        return text;
    };
    d.parts.rank = d.rank;
    d.parts.size = d.size;
    d.parts.gather = [mpi](const std::string &mine, std::vector<std::string> *all) {
        return qvMpiGather(mpi, mine, all) == QV_OK;
    };
    d.parts.collect = [mpi](const std::string &mine, std::vector<std::string> *all) {
        return qvMpiCollect(mpi, mine, all) == QV_OK;
    };
    d.parts.chainIn = [mpi](std::string *b) { return qvMpiChainIn(mpi, b) == QV_OK; };
    d.parts.chainOut = [mpi](std::string *b) { return qvMpiChainOut(mpi, b) == QV_OK; };
    d.node.rank = d.rank;
    d.node.mode = qvMpiMode(mpi);
    d.node.channel = d.node.mode == QVADD_MODE_LOCAL ? nullptr : mpi;
    d.node.attach = [mpi](QVADDInstance *inst) { return qvMpiAttach(mpi, inst); };
    d.node.detach = [mpi](QVADDInstance *inst) { qvMpiDetach(mpi, inst); };
    const int rc = runFitCommand(a, &d);
    return qvMpiFinish(mpi, rc);
}
#endif

// The module's identity, as the engine reports it.
int runVersion(const std::string &path) {
    QVHost *host = qvHostCreate();
    if (!host) return inputError("no host");
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    int rc = 0;
    if (!module) {
        std::fprintf(stderr, "qvdrive: cannot load the engine %s: %s\n", path.c_str(), dlerror());
        rc = kExitInput;
    } else {
        auto extver = reinterpret_cast<QVADDExtverFn>(dlsym(module, "qvextver"));
        auto vercn1 = reinterpret_cast<QVADDVercn1Fn>(dlsym(module, "qvvercn1"));
        if (!extver || !vercn1) {
            std::fprintf(stderr, "qvdrive: %s lacks qvextver or qvvercn1\n", path.c_str());
            rc = kExitInput;
        } else {
            int64_t major = -1, minor = -1;
            extver(host, &major, &minor);
            QVADDVersionRecord rec;
            std::memset(&rec, 0, sizeof rec);
            vercn1(reinterpret_cast<uint64_t *>(&rec));
            auto text = [](const char *s) { return s ? s : "(none)"; };
            std::printf("engine:     %s\n", path.c_str());
            std::printf("interface:  %" PRId64 ".%" PRId64 "\n", major, minor);
            std::printf("product:    %s\n", text(rec.productVersion));
            std::printf("component:  %s\n", text(rec.component));
            std::printf("build date: %s\n", text(rec.buildDate));
        }
        dlclose(module);
    }
    qvHostDestroy(host);
    return rc;
}

} // namespace

// Fontconfig (reached through PLplot and cairo by the plots) keeps its caches for the life of
// the process and frees them at no exit: LeakSanitizer, in a build with it, leaves that one
// library's blocks out of its report.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char **argv) {
    // A write past the file-size limit fails with a message (EFBIG) instead of ending the
    // process with its temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    CLI::App app{"qvdrive: fit generalized additive models with the qvadd engine.\n"
                 "  qvdrive fit DATA.csv --model \"y ~ x1 + c(g) + s(x2)\" --dist poisson\n"
                 "  qvdrive version"};
    app.require_subcommand(1);
    app.fallthrough();
    std::string engine = QVDRIVE_DEFAULT_ENGINE;
    app.add_option("--engine", engine, "the engine module to load")->capture_default_str();
    FitArgs fa;
    CLI::App *fit = app.add_subcommand("fit", "fit a model to a CSV file");
    addFitOptions(fit, fa);
    CLI::App *version = app.add_subcommand("version", "show the engine module's version");
    if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "fit") != 0 &&
        std::strcmp(argv[1], "version") != 0)
        return inputError(std::string("unknown command '") + argv[1] +
                          "' (commands: fit, version)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        for (char &c : what)
            if (c == '\n') c = ' ';
        std::fprintf(stderr, "qvdrive: %s (see qvdrive --help, qvdrive fit --help)\n",
                     what.c_str());
        return kExitInput;
    }
    fa.eo.enginePath = engine;
    if (version->parsed()) return runVersion(engine);
    std::string bad;
    if (!checkOptions(fa, &bad)) return inputError(bad);
#ifdef QVDRIVE_HAVE_MPI
    if (underMpirun()) return runDistributed(&argc, &argv, fa);
#endif
    if (!fa.tracePath.empty() || !fa.mpiKill.empty())
        return inputError("--trace applies to runs under mpirun");
    return runFitCommand(fa);
}
