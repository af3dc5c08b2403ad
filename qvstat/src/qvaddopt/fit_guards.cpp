// The guarded exponential and logarithm of the fitting code, and the interrupt of a fit on
// the calling thread: the callback, its registration, and the deferral of an interrupt that
// arrives while no abort point is armed.
#include <cmath>

#include "qvadd_fit.h"
#include "qvconst.h"
#include "qvmissing.h"
#include "qvsf.h"

namespace {

// 2^-53 as written 1.110223024625157e-16 (two ulps above) and the logarithm of 2^-53.
constexpr double kLogLineAt = qv::kHalfUlpDec;
constexpr double kLogAtLine = -36.7368005696771;

// The host's callback type returns nothing.
void fitInterruptCallback(QVThread *thread, void *engine, int64_t code) {
    (void)qvaddFitInterrupt(thread, engine, code);
}

QVThread *currentThread() {
    QVHost *host = qvaddHost();
    return host && host->qvThreadCurrent ? host->qvThreadCurrent(host) : nullptr;
}

} // namespace

double qvaddSafeExp(double x) {
    if (std::isnan(x)) return x; // missing values too: their bit pattern is kept
    if (x > qv::kExpHigh) return qvMissing();
    if (x < qv::kExpLow) return 0.0;
    return sfExp(x);
}

double qvaddSafeLog(double x) {
    if (std::isnan(x)) return x;
    if (x > kLogLineAt) return std::log(x);
    return (x - kLogLineAt) / kLogLineAt + kLogAtLine;
}

int32_t qvaddFitInterrupt(QVThread *thread, void *argument, int64_t code) {
    auto *e = static_cast<QVADDEngine *>(argument);
    if (!e) return 2;
    e->interrupted = 1;
    e->interruptCode = code;
    // A jump outside an armed abort point would land in an evaluation that has returned:
    // the interrupt waits for the next abort point instead.
    if (e->abortDepth > 0 && e->jumpArea && thread && thread->qvThreadJump)
        thread->qvThreadJump(thread, e->jumpArea, code);
    return 2;
}

QVStatus qvaddFitRegisterInterrupt(QVADDEngine *e) {
    if (!e) return QV_ERR_MEMORY;
    if (e->interruptReg) return QV_OK;
    QVThread *self = currentThread();
    if (self && self->qvThreadRegister)
        e->interruptReg = self->qvThreadRegister(self, fitInterruptCallback, e, 0);
    return e->interruptReg ? QV_OK : QV_ERR_MEMORY;
}

void qvaddFitUnregisterInterrupt(QVADDEngine *e) {
    if (!e || !e->interruptReg) return;
    QVThread *self = currentThread();
    if (self && self->qvThreadUnregister) self->qvThreadUnregister(self, e->interruptReg);
    e->interruptReg = nullptr;
}
