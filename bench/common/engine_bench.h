// What the engine benchmarks over generated rows share: a host with stand-ins for the sibling
// extensions they do not use, the engine extension and a local instance of T workers (log
// link, no scale or power, log floor 1e-12); the model description of the input rows (two
// parametric columns at byte 48) with their fill; and K columns, every one kept.
#ifndef QVADD_BENCH_COMMON_ENGINE_BENCH_H
#define QVADD_BENCH_COMMON_ENGINE_BENCH_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "qvadd.h"
#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "qvmissing.h"
#include "qvrefhost.h"
#include "tests/engine_instance/test_support.h"

namespace benchcommon {

// Input rows: y, w, trials, offset, freq, flags, then the two parametric columns.
inline QVStatus fillInputRow(QVResultHandle *, const void *row, QVADDRowRecord *rec,
                             QVADDEffectLevel *, int64_t, int64_t) {
    const auto *v = static_cast<const double *>(row);
    rec->response = v[0];
    rec->weight = v[1];
    rec->trials = v[2];
    rec->offset = v[3];
    rec->freq = v[4];
    rec->flags = 0;
    return QV_OK;
}
inline constexpr QVResultHandleTable kInputHandleTable = {
    {0, 0, 0, 0}, nullptr, 0, fillInputRow, nullptr};

struct EngineBench {
    QVHost *host = nullptr;
    QVADDExtension *ext = nullptr;
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr; // null when the instance could not be made
    QVADDModelDesc desc{};
    QVADDModelCounts counts{};
    QVResultHandle handle{};
    std::vector<QVRowReader *> readers; // one input reader a worker
    std::vector<char> mask;
    std::vector<int32_t> colMap;

    EngineBench() = default;
    EngineBench(const EngineBench &) = delete;
    EngineBench &operator=(const EngineBench &) = delete;

    // The instance of T workers for distribution `dist`; standInReader: a stand-in for the
    // host's row stores (passes that write rows want the real ones).
    void open(int32_t T, uint32_t dist, bool standInReader) {
        host = qvHostCreate();
        if (standInReader) qvHostSetExtension(host, "qvreader", enginetest::standInLoad);
        qvHostSetExtension(host, "qvkeyed", enginetest::standInLoad);
        qvextent(host);
        ext = qvadd(host, nullptr);
        QVADDOptions o;
        std::memset(&o, 0, sizeof o);
        o.threads = T;
        o.distCode = dist;
        o.linkCode = 4;
        o.gamma = o.scaleFixed = o.scaleStart = o.scaleLower = o.scaleUpper = qvMissing();
        o.tweediePower = qvMissing();
        o.logFloor = 1e-12;
        o.hostContext = qvHostContext(host);
        inst = ext->qvaddInstanceCreate(ext, &o, nullptr, nullptr);
        if (inst) e = inst->engine;
    }

    // The model description of nRows input rows over `readers`, and the engine's counts.
    void describe(int64_t nRows) {
        counts.inputRows = static_cast<uint64_t>(nRows);
        counts.nObs = static_cast<double>(nRows);
        counts.nParmCols = 2;
        desc.counts = &counts;
        desc.weightVar = QVADD_NO_VARIABLE;
        desc.parmOffset = 48;
        desc.readerCount = static_cast<int32_t>(readers.size());
        desc.readers = readers.data();
        handle.table = &kInputHandleTable;
        e->model = &desc;
        e->resultHandle = &handle;
        e->inputRows = static_cast<uint64_t>(nRows);
        e->nObs = static_cast<double>(nRows);
        e->nParmCols = 2;
    }

    // K columns, the first two (intercept and x) parametric, every column kept.
    void keepColumns(int32_t K) {
        e->nCols = K;
        e->nColsPlus1 = K + 1;
        e->packedCols = static_cast<int64_t>(K) * (K + 1) / 2;
        e->packedColsAug = static_cast<int64_t>(K + 1) * (K + 2) / 2;
        mask.assign(static_cast<size_t>(K + 1), '1');
        colMap = {0, 1};
        e->colMask = mask.data();
        e->colMap = colMap.data();
        e->nParmActive = 2;
        e->nCoef = e->nParms = K;
    }

    ~EngineBench() {
        if (e) {
            // The arrays above belong to the benchmark, not to the engine's pools.
            e->colMask = nullptr;
            e->colMap = nullptr;
        }
        if (inst) inst->table->qvaddInstanceDestroy(&inst);
        if (ext) ext->qvaddExtensionDestroy(ext);
        if (host) qvHostDestroy(host);
    }
};

} // namespace benchcommon

#endif
