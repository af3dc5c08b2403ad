// The records model set-up builds for the passes, the bases and the tables: the parametric
// effects, the data-knot terms, and which terms have their smoothing parameter estimated.
#ifndef QVADD_MODEL_H
#define QVADD_MODEL_H

#include <cstdint>

#include "qvadd_engine.h"
#include "qvmissing.h"

// One entry per parametric effect, in list order (QVADDEngine.effects), zero-filled. Set-up
// fills effect, name, nameLen, levelIndex, paramCount, pairField, typeCode, furtherCode and
// firstCol; the "ParameterEstimates" builder fills the label fields.
struct QVADDEffect {
    void *effect;         // the host's effect record
    const char16_t *name; // its UTF-16 name
    int32_t nameLen;      // units
    uint32_t reserved0;
    char16_t **levelLabels; // filled by the "ParameterEstimates" builder
    int32_t *levelLabelLens;
    int32_t labelWidth;
    int32_t levelIndex; // the effect's index in the list
    int32_t paramCount; // its parameters, its full design columns (nLevels)
    uint32_t reserved1;
    void *levelRowMap; // left null at set-up
    int32_t pairField; // the first field of the pair whose second is paramCount
    int32_t typeCode;
    int32_t furtherCode;
    int32_t firstCol; // its first full design column: sum of earlier paramCounts
    uint8_t labelsBuilt;
    uint8_t reserved2[7];
};
static_assert(sizeof(QVADDEffect) == 88);

// One per data-knot term, in term order (QVADDEngine.dataKnotPairs): the term's record in
// QVADDEngine.termCopy and its distinct-point slot. Slots group the terms by covariate count
// (d = 1 lowest); within one d the terms take the group's slots from its highest down.
struct QVADDDataTerm {
    QVADDTerm *term;
    int32_t slot;
    uint32_t reserved;
};
static_assert(sizeof(QVADDDataTerm) == 16);

// A term whose smoothing parameter is estimated: a basis of the default (negative) dimension and
// no fixed smoothing parameter. Model set-up counts these terms in nSmoothEst.
inline bool qvaddTermSmoothEstimated(const QVADDTerm &t) {
    return t.basisDim < 0 && qvIsMissing(t.fixedLambda);
}

#endif
