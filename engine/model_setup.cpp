// Model set-up (instance slot 5): the model's work pool, counts and sizes from the host's
// model and design records, the distinct covariates of the spline terms with their places in
// an input row, the data-knot terms grouped by covariate count, the role variables and the
// effect table.
#include <cstring>

#include "qvadd_hostdata.h"
#include "qvadd_host.h"
#include "qvkeyed.h"
#include "qvadd_messages.h"
#include "qvadd_setup.h"
#include "qvmissing.h"

namespace {

constexpr int32_t kTypeNoPerRow = 6; // effect type whose columns are never built per row

template <typename T> T *allocArray(QVPool *pool, int64_t n) { return qvaddPoolArray<T>(pool, n); }

// The role record's lookup of a variable by number, or null.
const QVVarHandle *roleLookup(const QVRoleRecord *role, uint32_t varNum) {
    if (!role || !role->qvRoleLookup) return nullptr;
    QVRoleRequest request{};
    request.code = QVROLE_LOOKUP_BY_NUMBER;
    request.varNumber = varNum;
    return role->qvRoleLookup(role, &request);
}

// The handle's index in the role record's list of analysis variables, or -1.
int32_t roleIndex(const QVRoleRecord *role, const QVVarHandle *handle) {
    if (!role || !role->analysis || !handle) return -1;
    for (int32_t i = 0; i < role->counts[1]; ++i)
        if (role->analysis[i] == handle) return i;
    return -1;
}

// A keyed collection of the qvkeyed sibling over u32 keys inline in the nodes; destroyed
// (its lock released first when this thread holds it) with the object.
class Collection {
public:
    Collection(QVExtension *keyed, uint32_t keyOffset) {
        auto *ext = reinterpret_cast<QVKeyedExtension *>(keyed);
        if (!ext || !ext->qvKeyedCreate) return;
        QVKeyedDesc desc{};
        desc.keyLength = 1;
        desc.keyOffset = keyOffset;
        desc.keyType = QVKEY_TYPE_U32;
        desc.unique = 1;
        c_ = ext->qvKeyedCreate(ext, &desc, 0, 0);
        if (c_ && !(c_->qvKeyedFind && c_->qvKeyedInsert && c_->qvKeyedFirst && c_->qvKeyedNext))
            destroy();
    }
    ~Collection() { destroy(); }
    Collection(const Collection &) = delete;
    Collection &operator=(const Collection &) = delete;

    explicit operator bool() const { return c_ != nullptr; }
    void *find(uint32_t key) const { return c_->qvKeyedFind(c_, &key); }
    // The node now in the collection with the node's key (the node itself when new).
    void *insert(void *node) { return c_->qvKeyedInsert(c_, node); }
    void *first() const { return c_->qvKeyedFirst(c_); }
    // The next node in key order: a right thread word leads to it directly.
    void *next(void *node) const {
        const uintptr_t right = static_cast<const QVADDAvlNode *>(node)->right;
        if (right & QVLINK_THREAD)
            return reinterpret_cast<void *>(right & ~uintptr_t{QVLINK_FLAGS});
        return c_->qvKeyedNext(c_, node);
    }
    void lockShared() {
        QVLock *lock = c_->lock;
        if (lock && lock->qvLockTake && lock->qvLockTake(lock, 0, 1) == QV_OK) locked_ = true;
    }
    void unlock() {
        QVLock *lock = c_ ? c_->lock : nullptr;
        if (locked_ && lock && lock->qvLockRelease) lock->qvLockRelease(lock);
        locked_ = false;
    }

private:
    void destroy() {
        unlock();
        if (c_ && c_->qvKeyedDestroy) c_->qvKeyedDestroy(c_);
        c_ = nullptr;
    }
    QVKeyedCollection *c_ = nullptr;
    bool locked_ = false;
};

bool hasBasis(const QVADDTerm &t) { return t.basisDim != 0; }

bool isDataKnot(const QVADDTerm &t) { return t.knotCount == 0 && hasBasis(t); }

// ---- checks made before anything is written ----

struct Refusal {
    const char *reason = nullptr;
    explicit operator bool() const { return reason != nullptr; }
};

// Whether occurrence (t, j) is the first of its variable number over the terms with a basis.
bool firstOccurrence(const QVADDTerm *terms, int32_t t, int32_t j) {
    const uint32_t v = terms[t].varNums[j];
    for (int32_t s = 0; s <= t; ++s) {
        if (!hasBasis(terms[s])) continue;
        const int32_t end = s == t ? j : terms[s].nCovariates;
        for (int32_t k = 0; k < end; ++k)
            if (terms[s].varNums[k] == v) return false;
    }
    return true;
}

template <typename F> void forEachDistinct(const QVADDTerm *terms, int32_t n, F f) {
    for (int32_t t = 0; t < n; ++t) {
        if (!hasBasis(terms[t])) continue;
        for (int32_t j = 0; j < terms[t].nCovariates; ++j)
            if (firstOccurrence(terms, t, j)) f(terms[t], j);
    }
}

Refusal checkEffects(const QVADDEngine *e, const QVDesign *design, int32_t nParmCols) {
    const int32_t count = design ? design->effectCount : 0;
    if (count < 0) return {"a negative effect count"};
    int64_t sum = 0;
    const QVEffect *effect = design ? design->effects : nullptr;
    for (int32_t i = 0; i < count; ++i, effect = effect->next) {
        if (!effect) return {"an effect list shorter than its count"};
        if (effect->paramCount < 0) return {"an effect with a negative parameter count"};
        sum += effect->paramCount;
    }
    (void)e;
    if (sum != nParmCols) return {"effect parameter counts that do not add up to the columns"};
    return {};
}

// The covariate layout: every known row position is one of 0 .. nKnown-1 and none repeats;
// the others are found through the role record's lookup, and at most one of those lies
// outside the role record's list.
Refusal checkCovariates(const QVADDTerm *terms, int32_t n, const QVRoleRecord *role) {
    for (int32_t t = 0; t < n; ++t) {
        const QVADDTerm &term = terms[t];
        if (!hasBasis(term)) continue;
        if (term.nCovariates < 1) return {"a spline term without covariates"};
        if (!term.varNums || !term.rowPos) return {"a spline term without covariate records"};
    }
    int32_t known = 0;
    forEachDistinct(terms, n, [&](const QVADDTerm &t, int32_t j) { known += t.rowPos[j] >= 0; });
    Refusal refusal;
    int32_t outsideList = 0;
    forEachDistinct(terms, n, [&](const QVADDTerm &t, int32_t j) {
        if (refusal) return;
        const int32_t pos = t.rowPos[j];
        if (pos >= known) {
            refusal = {"a known row position outside the known covariates"};
            return;
        }
        if (pos >= 0) return;
        if (!role || !role->qvRoleLookup) {
            refusal = {"a covariate without row position and no role lookup"};
            return;
        }
        const QVVarHandle *handle = roleLookup(role, t.varNums[j]);
        if (!handle) {
            refusal = {"a covariate the role record does not know"};
            return;
        }
        if (roleIndex(role, handle) < 0 && ++outsideList > 1)
            refusal = {"a second covariate outside the role list"};
    });
    if (refusal) return refusal;
    // Known positions below nKnown that do not repeat fill 0 .. nKnown-1.
    for (int32_t t = 0; t < n; ++t) {
        if (!hasBasis(terms[t])) continue;
        for (int32_t j = 0; j < terms[t].nCovariates; ++j) {
            const int32_t pos = terms[t].rowPos[j];
            if (pos < 0 || !firstOccurrence(terms, t, j)) continue;
            for (int32_t s = t; s < n; ++s) {
                if (!hasBasis(terms[s])) continue;
                for (int32_t k = s == t ? j + 1 : 0; k < terms[s].nCovariates; ++k)
                    if (terms[s].rowPos[k] == pos && terms[s].varNums[k] != terms[t].varNums[j] &&
                        firstOccurrence(terms, s, k))
                        return {"two covariates at one row position"};
            }
        }
    }
    return {};
}

QVStatus refuse(QVADDEngine *e, const Refusal &r) {
    qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_BAD_MODEL,
                      static_cast<int32_t>(std::strlen(r.reason)), r.reason);
    return QV_ERR_BAD_ATTRIBUTE;
}

QVStatus outOfMemory(QVADDEngine *e) {
    qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_OUT_OF_MEMORY);
    return QVADD_STATUS_RESOURCE;
}

// ---- the distinct covariates ----

// A node of the keyed collection, ordered by variable number.
struct CovNode {
    QVWord links[2];
    uint32_t varNum; // the key, at byte 16
    int32_t rowPos;  // from the term; negative: through the role record
    int32_t offset;  // byte offset of the value in a row
    int32_t index;   // final index among the distinct covariates
};
static_assert(offsetof(CovNode, varNum) == 16);
static_assert(sizeof(CovNode) == 32);

// The distinct covariates of the spline terms: each gets an index (those in the row record
// keep their position, those found through the role record follow in key order) and a row
// offset, and each term a map from its covariates to those indices. Returns 0 or 2 (message
// issued).
QVStatus layOutCovariates(QVADDEngine *e, const QVRoleRecord *role) {
    QVADDTerm *terms = e->terms;
    const int32_t n = e->termCount;
    Collection coll(e->keyedExt, offsetof(CovNode, varNum));
    if (!coll) return outOfMemory(e);

    // Offsets of covariates found through the role record follow the response and the
    // present role variables.
    int32_t base = 8;
    if (role)
        for (int32_t k = 0; k < 4; ++k) base += role->present[k] ? 8 : 0;

    // One node per distinct covariate, in a collection keyed by variable number.
    auto **entries = allocArray<int32_t *>(e->workPool, n);
    if (!entries) return outOfMemory(e);
    for (int32_t t = 0; t < n; ++t) {
        QVADDTerm &term = terms[t];
        term.covIndex = &entries[t];
        if (!hasBasis(term)) continue;
        for (int32_t j = 0; j < term.nCovariates; ++j) {
            if (coll.find(term.varNums[j])) continue;
            auto *node = allocArray<CovNode>(e->workPool, 1);
            if (!node) return outOfMemory(e);
            node->varNum = term.varNums[j];
            node->rowPos = term.rowPos[j];
            node->offset = -1;
            if (node->rowPos < 0) {
                const int32_t at = roleIndex(role, roleLookup(role, node->varNum));
                node->offset = base + 8 * (at >= 0 ? at : role->counts[1]);
            }
            if (coll.insert(node) != node) return outOfMemory(e);
            ++e->nCovariates;
        }
        entries[t] = allocArray<int32_t>(e->workPool, term.nCovariates);
        if (!entries[t]) return outOfMemory(e);
    }

    // The means and the row offsets, one per distinct covariate.
    e->covMeans = allocArray<double>(e->workPool, e->nCovariates);
    e->rowOffsets = allocArray<int32_t>(e->workPool, e->nCovariates);
    if (!e->covMeans || !e->rowOffsets) return outOfMemory(e);
    for (int32_t i = 0; i < e->nCovariates; ++i) e->rowOffsets[i] = -1;

    // The indices, by a walk in key order, under the collection's shared lock.
    coll.lockShared();
    int32_t known = 0;
    for (auto *node = static_cast<CovNode *>(coll.first()); node;
         node = static_cast<CovNode *>(coll.next(node)))
        known += node->rowPos >= 0;
    int32_t next = known;
    for (auto *node = static_cast<CovNode *>(coll.first()); node;
         node = static_cast<CovNode *>(coll.next(node))) {
        if (node->rowPos >= 0) {
            node->index = node->rowPos;
        } else {
            node->index = next++;
            e->rowOffsets[node->index] = node->offset;
        }
    }
    coll.unlock();

    // Each term's map from its covariates to their indices.
    for (int32_t t = 0; t < n; ++t) {
        const QVADDTerm &term = terms[t];
        if (!hasBasis(term)) continue;
        for (int32_t j = 0; j < term.nCovariates; ++j)
            entries[t][j] = static_cast<CovNode *>(coll.find(term.varNums[j]))->index;
    }
    return QV_OK; // the collection goes with its object
}

// The data-knot terms, grouped by covariate count (d = 1 first) and numbered backwards
// within one count.
QVStatus groupDataKnotTerms(QVADDEngine *e) {
    const int32_t n = e->termCount;
    e->maxKnotDim = 1;
    for (int32_t t = 0; t < n; ++t) {
        const QVADDTerm &term = e->termCopy[t];
        if (!isDataKnot(term)) continue;
        ++e->dataKnotTermCount;
        if (term.nCovariates > e->maxKnotDim) e->maxKnotDim = term.nCovariates;
    }
    if (e->dataKnotTermCount == 0) return QV_OK;
    e->dataKnotPairs = allocArray<QVADDDataTerm>(e->workPool, e->dataKnotTermCount);
    e->dimCounts = allocArray<int32_t>(e->workPool, e->maxKnotDim);
    auto *scratch = allocArray<int32_t>(e->workPool, e->maxKnotDim);
    if (!e->dataKnotPairs || !e->dimCounts || !scratch) return outOfMemory(e);
    int32_t k = 0;
    for (int32_t t = 0; t < n; ++t) {
        QVADDTerm &term = e->termCopy[t];
        if (!isDataKnot(term)) continue;
        e->dataKnotPairs[k++].term = &term;
        ++e->dimCounts[term.nCovariates - 1];
    }
    int32_t sum = 0;
    for (int32_t d = 0; d < e->maxKnotDim; ++d) scratch[d] = sum += e->dimCounts[d];
    e->nDataKnotTerms = sum;
    e->pointBudget = 100 * static_cast<int64_t>(sum);
    for (int32_t i = 0; i < e->dataKnotTermCount; ++i) {
        QVADDDataTerm &pair = e->dataKnotPairs[i];
        pair.slot = --scratch[pair.term->nCovariates - 1];
    }
    if (e->workPool->qvPoolFree) e->workPool->qvPoolFree(e->workPool, scratch);
    return QV_OK;
}

// The classification effects of the design, and whether a design row must be built per
// observation.
QVStatus buildEffects(QVADDEngine *e, const QVDesign *design) {
    const int32_t count = design ? design->effectCount : 0;
    for (const QVEffect *f = design ? design->effects : nullptr; f; f = f->next)
        if (f->type != kTypeNoPerRow && f->perRow != 0) e->buildDesign = 1;
    e->effectCount = e->effectCount2 = count;
    if (count >= 1) {
        e->effects = allocArray<QVADDEffect>(e->workPool, count);
        if (!e->effects) return outOfMemory(e);
        const QVEffect *f = design->effects;
        int32_t col = 0;
        for (int32_t i = 0; i < count; ++i, f = f->next) {
            QVADDEffect &x = e->effects[i];
            x.effect = const_cast<QVEffect *>(f);
            x.name = f->name;
            x.nameLen = f->nameLen;
            x.levelIndex = i;
            x.paramCount = f->paramCount;
            x.pairField = f->order;
            x.typeCode = static_cast<int32_t>(f->type);
            x.furtherCode = f->firstColumn;
            x.firstCol = col;
            col += f->paramCount;
        }
    }
    if (e->flags & QVADD_OPT_SPARSE_B) {
        e->sparseCross = 1;
    } else if ((e->flags & QVADD_OPT_SPARSE_A) || e->termCount != 0) {
        e->sparseCross = 0;
    } else if (count >= 1) {
        int32_t small = 0;
        int64_t others = 0;
        for (int32_t i = 0; i < count; ++i) {
            const QVEffect *f = static_cast<const QVEffect *>(e->effects[i].effect);
            if (f->perRow == 0 || f->paramCount < 3)
                ++small;
            else
                others += f->paramCount;
        }
        if (small < others) e->sparseCross = 1; // otherwise it keeps its value
    }
    return QV_OK;
}

} // namespace

void qvaddSetFamilyCallbacks(QVADDEngine *engine) {
    if (qvaddInstallFamily(engine))
        qvaddMessageIssue(engine, QVADD_SEV_NOTE, QVADD_MSG_TWEEDIE_PERFORMANCE);
}

QVStatus qvaddCheckFamily(QVADDEngine *engine) {
    if (!engine) return QVADD_STATUS_NO_ENGINE;
    if (qvaddFamilyKnown(engine)) return 0;
    qvaddMessageIssue(engine, QVADD_SEV_ERROR, QVADD_MSG_UNKNOWN_FAMILY);
    return QV_ERR_BAD_ATTRIBUTE;
}

QVStatus qvaddModelSetup(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_NO_ENGINE;
    QVStatus status = qvaddCheckFamily(e);
    if (status != QV_OK) return status;

    // Checks on the host's records before anything is written.
    const QVADDModelDesc *model = e->model;
    if (!model || !model->counts) return refuse(e, {"no model description"});
    // The coordinator's passes read no rows: rows handed to it would be left out of every sum.
    if (e->mode == QVADD_MODE_COORDINATOR && model->counts->inputRows > 0)
        return refuse(e, {"input rows on the coordinator, which reads none (give them to a "
                          "data node)"});
    const auto *design = static_cast<const QVDesign *>(e->design);
    const QVRoleRecord *role = design ? design->role : nullptr;
    const int32_t nParmCols = model->counts->nParmCols;
    const int32_t termCount = e->termCountOpt > 0 ? e->termCountOpt : 0;
    if (termCount > 0 && !e->terms) return refuse(e, {"term records missing"});
    if (Refusal r = checkEffects(e, design, nParmCols)) return refuse(e, r);
    if (termCount > 0)
        if (Refusal r = checkCovariates(e->terms, termCount, role)) return refuse(e, r);

    // The work pool; an earlier model's pool goes first, with every pointer into it.
    qvaddReleaseWorkPool(e);
    QVHost *host = qvaddHost();
    QVPoolDesc poolDesc;
    std::memset(&poolDesc, 0, sizeof poolDesc);
    e->workPool = host && host->qvPoolCreate
                      ? host->qvPoolCreate(host, &poolDesc, qvaddEngineJournal(e), nullptr)
                      : nullptr;
    if (!e->workPool) return outOfMemory(e);

    // Counts of the model and of the role record.
    std::memcpy(qvaddEngineCounts(e), model->counts, QVADD_ENGINE_COUNTS_BYTES);
    for (int32_t k = 0; k < 3; ++k) e->roleCounts[k] = role ? role->counts[k] : 0;
    e->roleCounts[3] = role ? role->roleCount : 0;
    e->varInfo = model->varInfo;
    e->respEvents = model->summary.respEvents;
    e->respTrials = model->summary.respTrials;
    e->respWeight = model->summary.respWeight;

    // Sizes of the parametric columns and counts of the spline terms.
    const int64_t q = e->nParmCols;
    e->nParmPlus1 = e->nParmCols + 1;
    e->packedParm = q * (q + 1) / 2;
    e->packedParmAug = (q + 1) * (q + 2) / 2;
    e->termCount = termCount;
    e->nEffects = design ? design->effectCount : 0;
    e->nTermCovariates = 0;
    e->nSmoothEst = 0;
    e->nCovariates = 0;
    for (int32_t t = 0; t < termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (!hasBasis(term)) continue;
        e->nTermCovariates += term.nCovariates;
        if (qvaddTermSmoothEstimated(term)) ++e->nSmoothEst;
    }

    // Distinct covariates.
    if (termCount > 0 && (status = layOutCovariates(e, role)) != QV_OK) return status;

    // The full column counts start as the parametric ones (the bases add theirs), and the
    // spline terms get a copy of their own.
    e->nCols = e->nParmCols;
    e->nColsPlus1 = e->nParmCols + 1;
    e->packedCols = e->packedParm;
    e->packedColsAug = e->packedParmAug;
    if (termCount > 0) {
        e->termCopy = allocArray<QVADDTerm>(e->workPool, termCount);
        if (!e->termCopy) return outOfMemory(e);
        std::memcpy(e->termCopy, e->terms, sizeof(QVADDTerm) * static_cast<size_t>(termCount));
    }

    // The data-knot terms.
    e->nDataKnotTerms = 0;
    e->pointBudget = 0;
    if ((status = groupDataKnotTerms(e)) != QV_OK) return status;

    // Role variables: A frequency, B weight, trials, offset, in flag order.
    void **roleVars[4] = {&e->roleVarA, &e->roleVarB, &e->trialsVar, &e->offsetVar};
    for (int32_t k = 0; k < 4; ++k)
        *roleVars[k] = role && role->present[k] ? role->roleVars[k] : nullptr;
    e->responseVar = role && role->response ? role->response->variable : nullptr;

    // Options the run reads, with their defaults.
    e->infoVariant = e->infoVariantOpt != 0 ? e->infoVariantOpt : 1;
    e->plotAlpha = e->alpha;
    e->startAdjust = 0.25;
    e->fitFlag = e->fitFlagOpt != 0 ? 1 : 0;
    e->designRef = e->design;

    // Classification effects.
    e->buildDesign = 0;
    return buildEffects(e, design);
}
