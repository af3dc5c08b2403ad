// The two-argument form of the task-term field: every term callback has a twin of the
// form (obs, trials) that ignores the trials, found by famTaskTermOf when a pass selects its
// term (once per task, never per observation).
#include "families/fam_internal.h"

namespace {

template <QVADDObsFn F> double taskTwin(QVADDObs *obs, double) { return F(obs); }

struct TwinEntry {
    QVADDObsFn term;
    QVADDTaskTermFn twin;
};

#define QVADD_TWIN(f)                                                                              \
    { f, taskTwin<f> }
constexpr TwinEntry kTwins[] = {
    QVADD_TWIN(famNormalNegLogLik),
    QVADD_TWIN(famNormalDeviance),
    QVADD_TWIN(famNormalPearson),
    QVADD_TWIN(famBinaryNegLogLik),
    QVADD_TWIN(famBinaryDeviance),
    QVADD_TWIN(famBinaryPearson),
    QVADD_TWIN(famBinomialNegLogLik),
    QVADD_TWIN(famBinomialDeviance),
    QVADD_TWIN(famBinomialPearson),
    QVADD_TWIN(famPoissonNegLogLik),
    QVADD_TWIN(famPoissonDeviance),
    QVADD_TWIN(famPoissonPearson),
    QVADD_TWIN(famGammaNegLogLik),
    QVADD_TWIN(famGammaDeviance),
    QVADD_TWIN(famGammaPearson),
    QVADD_TWIN(famInvGaussNegLogLik),
    QVADD_TWIN(famInvGaussDeviance),
    QVADD_TWIN(famInvGaussPearson),
    QVADD_TWIN(famNegBinNegLogLik),
    QVADD_TWIN(famNegBinDeviance),
    QVADD_TWIN(famNegBinPearson),
    {static_cast<QVADDObsFn>(famZero), taskTwin<static_cast<QVADDObsFn>(famZero)>},
};
#undef QVADD_TWIN

} // namespace

QVADDTaskTermFn famTaskTermOf(QVADDObsFn term) {
    for (const TwinEntry &e : kTwins)
        if (e.term == term) return e.twin;
    return nullptr;
}
