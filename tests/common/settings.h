// The optimizer settings of an engine as a host leaves them when it gives none: every double
// missing, so that each takes its default.
#ifndef QVADD_TESTS_COMMON_SETTINGS_H
#define QVADD_TESTS_COMMON_SETTINGS_H

#include "qvadd_engine.h"
#include "qvmissing.h"

namespace qvtest {

// Every double of one run's settings missing; the technique and the call limit stay.
inline void settingsMissing(QVADDRunSettings &s) {
    for (double *v : {&s.maxIter, &s.fconv, &s.absFconv, &s.absconv, &s.absgconv, &s.absxconv,
                      &s.xconv, &s.gconv})
        *v = qvMissing();
}

// The coefficient fit's settings and initial step missing, and with `search` the smoothing
// search's as well.
inline void settingsMissing(QVADDEngine *e, bool search) {
    settingsMissing(e->fitSettings);
    e->fitInstep = qvMissing();
    if (search) settingsMissing(e->smoothSettings);
}

} // namespace qvtest

#endif
