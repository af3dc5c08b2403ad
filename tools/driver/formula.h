// The model formula: a small recursive-descent grammar.
//
//   formula  := name '~' rhs
//   rhs      := ['-'] item (('+' | '-') item)*  '- 1' (or a term '0') drops the intercept,
//                                              '+ 1' keeps it: the last of them holds (as R)
//   item     := '1' | '0' | spline | effect
//   effect   := factor (':' factor)*           an interaction (crossed effect)
//   factor   := name | 'c' '(' name ')'        c(...) marks a classification variable
//   spline   := 's' '(' name (',' name)* (',' key '=' value)* ')'
//   key      := k | m | knots | nknots | maxknots | at | lambda | start | lower | upper | df
//   value    := number | name | 'c' '(' number (',' number)* ')'
//   name     := [A-Za-z_.][A-Za-z0-9_.]* | '`' any text but '`' '`'
//
// An s() option may be given once; `at` lists knots (knots = list), `nknots` needs knots =
// grid, a listed knot appears once, and lower is not above upper.
// Errors give the 1-based character position of the offending token.
#ifndef QVDRIVE_FORMULA_H
#define QVDRIVE_FORMULA_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvdrive {

// The largest basis dimension k of a spline term, and the largest penalty order m whose
// Gamma(m) is a double (the driver checks each term's order and k further).
inline constexpr int32_t kMaxSplineDim = 100000;
inline constexpr int32_t kMaxPenaltyOrder = 171;

struct FormulaName {
    std::string name;
    size_t pos = 0; // 1-based position in the formula text
};

struct FormulaEffect {
    std::vector<FormulaName> factors; // one for a main effect, more for an interaction
    std::vector<bool> marked;         // per factor: written c(...)
};

enum class KnotKind { Data, Grid, List };

struct FormulaSpline {
    std::vector<FormulaName> covariates;
    size_t pos = 0;
    int32_t k = -1; // basis dimension; -1: the default
    int32_t m = 2;  // penalty order
    KnotKind knots = KnotKind::Data;
    int32_t nknots = 0;     // grid points per axis
    int32_t maxknots = 0;   // most knots taken from the data; 0: the driver's default
    std::vector<double> at; // listed knots, knot after knot
    std::optional<double> lambda, start, lower, upper;
};

struct Formula {
    FormulaName response;
    bool intercept = true;
    std::vector<FormulaEffect> effects;
    std::vector<FormulaSpline> splines;
};

// Parses `text`; false with *error ("position N: ...") when it is not a formula.
bool parseFormula(const std::string &text, Formula *out, std::string *error);

} // namespace qvdrive

#endif
