// The two-argument form of the task-term field: every term callback has a twin of the
// form (obs, trials) that ignores the trials, found by famTaskTermOf when a pass selects its
// term (once per task, never per observation); and the running-pass slots that each
// likelihood, Pearson or deviance pass reads, loaded before the pass starts.
#include "families/fam_internal.h"
#include "qvadd_instance.h"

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

void famLoadTaskSlots(QVADDFamily *family, uint32_t code) {
    if (!family) return;
    QVADDFamily &f = *family;
    switch (code) {
    case QVADD_TASK_OBJECTIVE:
    case QVADD_TASK_GRADIENT:
    case QVADD_TASK_HESSIAN:
        f.taskTerm = famTaskTermOf(f.negLogLik);
        f.taskEtaD1 = f.logLikEtaD1;
        if (code != QVADD_TASK_OBJECTIVE) f.taskTermD1 = f.negLogLikD1;
        if (code == QVADD_TASK_HESSIAN) {
            f.taskTermD2 = f.negLogLikD2;
            f.taskEtaD2 = f.logLikEtaD2;
        }
        break;
    case QVADD_TASK_PEARSON_OBJECTIVE:
    case QVADD_TASK_PEARSON_GRADIENT:
    case QVADD_TASK_PEARSON_HESSIAN:
        // The objective leaves the eta slot as the previous pass left it.
        f.taskTerm = famTaskTermOf(f.pearson);
        if (code != QVADD_TASK_PEARSON_OBJECTIVE) {
            f.taskTermD1 = f.pearsonD1;
            f.taskEtaD1 = famChainEtaD1;
        }
        if (code == QVADD_TASK_PEARSON_HESSIAN) {
            f.taskTermD2 = f.pearsonD2;
            f.taskEtaD2 = famChainEtaD2;
        }
        break;
    case QVADD_TASK_DEVIANCE_OBJECTIVE:
    case QVADD_TASK_DEVIANCE_GRADIENT:
    case QVADD_TASK_DEVIANCE_HESSIAN:
        f.taskTerm = famTaskTermOf(f.deviance);
        f.taskEtaD1 = f.devianceEtaD1;
        if (code != QVADD_TASK_DEVIANCE_OBJECTIVE) f.taskTermD1 = f.devianceD1;
        if (code == QVADD_TASK_DEVIANCE_HESSIAN) {
            f.taskTermD2 = f.devianceD2;
            f.taskEtaD2 = f.devianceEtaD2;
        }
        break;
    default: break;
    }
}
