// Per-process model descriptions over one design: see qvrefclusterdata.h.
#include "qvrefclusterdata.h"

#include <algorithm>

#include "qvadd_instance.h"

// Builds one model over the whole data, then gives each process of the split its own description
// of it: the same layout and row store, but readers over that process's rows alone. build() deals
// a process's rows out to its workers and returns null, with the reason in `error`, when something
// fails; attach() later hands an instance the shared result handle and the description for its
// node's rank. The descriptions point into this object, so it has to outlive their use.
std::unique_ptr<QVClusterData> QVClusterData::build(QVHost *host, const QVRefTable &data,
                                                    const QVRefModelSpec &spec,
                                                    const QVClusterSplit &split, int32_t workers,
                                                    std::string *error) {
    auto fail = [&](const std::string &why) -> std::unique_ptr<QVClusterData> {
        if (error) *error = why;
        return nullptr;
    };
    if (workers < 1) return fail("a process needs at least one worker");
    std::unique_ptr<QVClusterData> d(new QVClusterData());
    std::string why;
    d->model_ = qvRefModelBuild(host, data, spec, &why);
    if (!d->model_) return fail(why);
    const uint64_t n = qvRefStoreRows(d->model_->rows());
    const QVADDModelDesc *whole = d->model_->modelDesc();
    d->procs_.resize(split.rows.size());
    for (size_t r = 0; r < split.rows.size(); ++r) {
        Process &p = d->procs_[r];
        const std::vector<int64_t> &rows = split.rows[r];
        // The process's rows over its workers by the share rule.
        const size_t total = rows.size(), w = static_cast<size_t>(workers);
        // Ten rows over four workers give base 2 and extra 2: lengths 3, 3, 2, 2 from starts 0, 3,
        // 6, 8.
        const size_t base = total / w, extra = total % w;
        p.workerRows.resize(w);
        for (size_t k = 0; k < w; ++k) {
            const size_t start = k * base + std::min(k, extra);
            const size_t len = base + (k < extra ? 1 : 0);
            for (size_t i = start; i < start + len; ++i) {
                if (rows[i] < 0 || static_cast<uint64_t>(rows[i]) >= n)
                    return fail("row " + std::to_string(rows[i]) +
                                " of the split is not in the data");
                p.workerRows[k].push_back(static_cast<uint64_t>(rows[i]));
            }
        }
        p.readers = qvRefReadersCreate(d->model_->rows(), p.workerRows, spec.reader);
        if (p.readers.size() != w) return fail("the readers of a process could not be made");
        // A copy, so that inputRows can be the process's own number while the other counts stay
        // the whole model's. desc keeps its address, which holds because procs_ got its full size
        // before the loop.
        p.counts = *whole->counts;
        p.counts.inputRows = total;
        p.desc = *whole;
        p.desc.counts = &p.counts;
        p.desc.readerCount = workers;
        p.desc.readers = p.readers.data();
    }
    return d;
}

QVClusterData::~QVClusterData() {
    // The readers go first: model_, which holds the rows they read, is destroyed after this body.
    for (Process &p : procs_)
        for (QVRowReader *r : p.readers) qvRefReaderDestroy(r);
}

QVADDModelDesc *QVClusterData::modelDesc(int32_t rank) {
    return rank >= 0 && rank < processes() ? &procs_[static_cast<size_t>(rank)].desc : nullptr;
}

const std::vector<std::vector<uint64_t>> &QVClusterData::workerRows(int32_t rank) const {
    static const std::vector<std::vector<uint64_t>> kNone;
    return rank >= 0 && rank < processes() ? procs_[static_cast<size_t>(rank)].workerRows : kNone;
}

QVStatus QVClusterData::attach(QVClusterNode &node) {
    QVADDModelDesc *desc = modelDesc(node.rank);
    QVADDInstance *inst = node.instance;
    if (!desc || !inst || !inst->table->qvaddInstanceSetAttr) return QV_CLUSTER_ERR_ARGUMENT;
    for (auto [code, value] : {std::pair<int32_t, void *>{13, model_->resultHandle()},
                               std::pair<int32_t, void *>{14, desc}}) {
        // Pointer attributes take the pointer itself.
        const QVStatus s = inst->table->qvaddInstanceSetAttr(inst, code, value);
        // The first failure ends the loop, so attribute 14 can be refused after 13 was accepted.
        if (s != QV_OK) return s;
    }
    return QV_OK;
}
