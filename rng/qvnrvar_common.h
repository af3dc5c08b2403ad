// Helpers of the gamma, beta and discrete variates.
#ifndef QVNRVAR_COMMON_H
#define QVNRVAR_COMMON_H

#include <cfloat>
#include <cmath>

#include "qvnr_families.h"
#include "qvconst.h"
#include "qvnr_internal.h"
#include "qvsf.h"

namespace qvnrvar {

// One uniform from the stream's generator. The open forms give the missing value (or, in a
// form that allows it, 0.0) only when the generator produced no usable output for their whole
// bounded run: the stream reports the stuck generator, and the value is taken as the smallest
// positive double, so that logarithms and quotients stay finite.
inline double uniformPositive(qvnrstream *s) {
    double u = s->uniformfn(s->state);
    if (qvIsMissing(u) || u == 0.0) {
        qvnr::reportStuck(s);
        return 0x1p-1074;
    }
    return u;
}

inline bool badVector(const qvnrstream *s) { return !s->out || s->n < 1; }

// The vector rule: n successive one-value draws into out.
template <typename F> int32_t fill(qvnrstream *s, F draw) {
    if (badVector(s)) return 1;
    double *out = s->out;
    for (int64_t i = 0; i < s->n; ++i) out[i] = draw();
    return 0;
}

} // namespace qvnrvar

#endif
