// The display name of a spline term: its covariate names joined by single blanks, made
// once from the instance pool and cached in the term's basis record.
#include <cstring>

#include "qvadd_basis.h"
#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"

char *qvaddTermLabel(QVADDEngine *engine, QVADDTerm *term, int32_t *length) {
    if (!engine || !term || !term->basis) return nullptr;
    QVADDSplineBasis *basis = term->basis;
    if (basis->label) {
        if (length) *length = basis->labelLen;
        return basis->label;
    }
    const int32_t d = term->nCovariates > 0 ? term->nCovariates : 0;
    int64_t total = d > 0 ? d - 1 : 0;
    for (int32_t c = 0; c < d; ++c) {
        const int32_t n = term->nameLens ? term->nameLens[c] : 0;
        if (n > 0 && term->names && term->names[c]) total += n;
    }
    if (total <= 0 || total > INT32_MAX) {
        // A label of length 0 stays null and is made again at the next call.
        if (length) *length = 0;
        return nullptr;
    }
    QVPool *pool = engine->pool;
    auto *label = pool && pool->qvPoolAlloc
                      ? static_cast<char *>(
                            pool->qvPoolAlloc(pool, static_cast<uint64_t>(total), QV_ALLOC_ZERO))
                      : nullptr;
    if (!label) return nullptr;
    int64_t at = 0;
    for (int32_t c = 0; c < d; ++c) {
        if (c > 0) label[at++] = ' ';
        const int32_t n = term->nameLens ? term->nameLens[c] : 0;
        if (n > 0 && term->names && term->names[c]) {
            std::memcpy(label + at, term->names[c], static_cast<size_t>(n));
            at += n;
        }
    }
    basis->label = label;
    basis->labelLen = static_cast<int32_t>(total);
    if (length) *length = basis->labelLen;
    return label;
}
