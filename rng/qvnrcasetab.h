// Built-in UTF-16 case tables of the random-number library (data in qvnrcasetab.cpp).
#ifndef QVNRCASETAB_H
#define QVNRCASETAB_H

#include <cstdint>

namespace qvnr {

struct CasePair {
    uint16_t source;
    uint16_t target;
};

// Block index, one entry per 128 code units: -1 when nothing in the block changes case,
// otherwise the block's start in the delta tables.
extern const int16_t kCaseBlock[512];
// Deltas to add to a unit; -128 marks a unit mapped through the exception list.
extern const int8_t kUpperDelta[19 * 128];
extern const int8_t kLowerDelta[19 * 128];
// Exception pairs, ended by a pair with source 0.
extern const CasePair kUpperExceptions[21];
extern const CasePair kLowerExceptions[20];

} // namespace qvnr

#endif
