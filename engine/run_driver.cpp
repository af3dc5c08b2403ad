// The run driver (instance slot 6): the model summary and the host's result objects, the
// spline bases, the first cross-product pass and the aliasing step, the spline column
// statistics, the fit, and the fit tables, every product handed to the host's result
// receiver.
#include <cstdio>
#include <initializer_list>

#include "qvadd_basis.h"
#include "qvadd_host.h"
#include "qvadd_hostdata.h"
#include "qvadd_messages.h"
#include "qvadd_passes.h"
#include "qvadd_setup.h"
#include "qvadd_tables.h"
#include "qvmissing.h"

namespace {

// Only objects that exist are handed over.
void deliver(QVADDEngine *e, int32_t code, void *object) {
    if (object) qvaddResultHandOver(e, code, object);
}

// Result objects 1, 3 and 2 of the result handle, handed over as codes 9, 10 and 3.
void deliverResultObjects(QVADDEngine *e) {
    auto *handle = static_cast<QVResultHandle *>(e->resultHandle);
    if (!handle || !handle->table || !handle->table->qvResultObject) return;
    const struct {
        int32_t request;
        int32_t code;
    } order[] = {{QVRESULT_REQUEST_MODEL, QVADD_RESULT_OBJECT_1},
                 {QVRESULT_REQUEST_LEVELS, QVADD_RESULT_OBJECT_3},
                 {QVRESULT_REQUEST_COUNTS, QVADD_RESULT_OBJECT_2}};
    for (const auto &o : order)
        deliver(e, o.code,
                const_cast<QVResultObject *>(handle->table->qvResultObject(handle, o.request, 0)));
}

// The fit results the tables read start missing once the bases stand, so that tables built
// after a failed pass or aliasing step show no zeros as results, and no failure of an
// earlier fit is left standing. The fit overwrites what it computes.
void clearFitResults(QVADDEngine *e) {
    const double m = qvMissing();
    for (double *f : {&e->aic, &e->aicc, &e->bic, &e->edfTotal, &e->residualDf, &e->penLogLik,
                      &e->penalty, &e->criterionFinal, &e->scaleEstimate, &e->scaleStdErr,
                      &e->powerEstimate, &e->powerStdErr})
        *f = m;
    e->scaleDf = 0.0;
    e->powerDf = 0.0;
    e->fitStatus = 0;
    e->rowFault = QVADDRowFault{0, -1, 0.0, 0.0, 0.0, 0.0, 0, 0};
    for (int32_t i = 0; i < e->termCount; ++i) {
        QVADDSplineBasis *b = qvaddTermBasis(e, i);
        if (b) b->edf = b->lambda = b->penaltyValue = b->testStat = b->testPValue = m;
    }
}

// Appends ", " (after the first), the name, " = " and the value to the text (UTF-16, at
// most `cap` units).
void appendValue(char16_t *text, int32_t *len, int32_t cap, const char16_t *name, int32_t nameLen,
                 double value) {
    auto put = [&](char16_t c) {
        if (*len < cap) text[(*len)++] = c;
    };
    if (*len > 0) {
        put(u',');
        put(u' ');
    }
    for (int32_t i = 0; name && i < nameLen; ++i) put(name[i]);
    char number[40];
    if (qvIsMissing(value) || value != value)
        std::snprintf(number, sizeof number, " = NaN");
    else
        std::snprintf(number, sizeof number, " = %.9g", value);
    for (const char *c = number; *c; ++c) put(static_cast<char16_t>(*c));
}
void appendVariable(char16_t *text, int32_t *len, int32_t cap, const void *variable, double value) {
    const auto *v = static_cast<const QVVariable *>(variable);
    if (v) appendValue(text, len, cap, v->name, v->nameLen, value);
}

// A fit that failed on rows whose log-likelihood term is not finite (the last objective pass
// found them): the first such row by its index in the data, with its response,
// weight and offset and the mean the fit had reached there.
void reportRowFault(QVADDEngine *e, QVStatus status, int32_t severityBefore) {
    const QVADDRowFault &f = e->rowFault;
    const bool failed = status != QV_OK || e->fitStatus != 0 ||
                        (e->status >= QVADD_SEV_ERROR && severityBefore < QVADD_SEV_ERROR);
    if (!failed || f.rows < 1 || f.index < 0) return;
    constexpr int32_t kCap = 600;
    char16_t text[kCap];
    int32_t len = 0;
    appendVariable(text, &len, kCap, e->responseVar, f.response);
    appendVariable(text, &len, kCap, e->roleVarB, f.weight);
    appendVariable(text, &len, kCap, e->offsetVar, f.offset);
    appendValue(text, &len, kCap, u"fitted mean", 11, f.mean);
    const int64_t row = f.index + 1;
    if (f.rows == 1)
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_ROW_NOT_FINITE, row, len, text);
    else
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_ROWS_NOT_FINITE, f.rows, row, len, text);
}

} // namespace

QVStatus qvaddInstanceRun(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_NO_ENGINE;
    const QVADDFrameTable *frame = qvaddFrameTable(e);

    // Model summary and the result objects.
    if (!e->noTables) {
        deliver(e, QVADD_RESULT_MODEL_INFO, qvaddTableModelInfo(e));
        deliverResultObjects(e);
    }

    // Spline bases: a failure ends the run at once.
    QVStatus status = frame->buildSplineBases(e);
    if (status != QV_OK) return status;
    clearFitResults(e);

    // First cross-product pass.
    const double start = qvaddClockSeconds(e->clock);
    const uint32_t first = e->termCount == 0   ? QVADD_TASK_CROSS_START
                           : e->nParmCols == 1 ? QVADD_TASK_CROSS_INTERCEPT
                                               : QVADD_TASK_CROSS;
    e->parmScaled = 0;
    status = qvaddStartTimedTask(e, first);
    // Parametric columns in units whose squares leave the doubles: the pass again, scaled.
    bool again = false;
    if (status == QV_OK) status = qvaddScaleParmColumns(e, &again);
    if (status == QV_OK && again) status = qvaddStartTimedTask(e, first);

    // Aliasing.
    if (status == QV_OK) status = frame->markAliased(e);

    // Spline column statistics; their failure is only reported.
    if (status == QV_OK && first != QVADD_TASK_CROSS_START && (e->flags & QVADD_OPT_COLUMN_TASKS) &&
        !(e->nParmActive == 1 && e->nTermsActive == 0)) {
        QVStatus s = qvaddStartTask(e, QVADD_TASK_COLUMN_SUMS);
        if (s == QV_OK) s = qvaddStartTask(e, QVADD_TASK_COLUMN_CROSS);
        if (s != QV_OK) qvaddMessageIssue(e, QVADD_SEV_NOTE, QVADD_MSG_COLUMN_TASKS);
    }

    // Fit. In the distributed modes the coordinator's verdict on the steps before holds
    // for every process: a data node fits (follows the coordinator's fit) exactly when the
    // coordinator does, so that neither waits for the other.
    if (e->mode == QVADD_MODE_COORDINATOR || e->mode == QVADD_MODE_DATA_NODE) {
        int32_t verdict = static_cast<int32_t>(status);
        qvaddNodeBroadcast(e, &verdict, 1, QVADD_NODE_INT32);
        if (e->mode == QVADD_MODE_DATA_NODE) status = static_cast<QVStatus>(verdict);
    }
    const int32_t severityBefore = e->status;
    if (status == QV_OK) {
        status = frame->fit(e);
        reportRowFault(e, status, severityBefore);
    }

    // Fit tables, also after a failed pass, aliasing step or fit, unless the fit stored a
    // failure. A data node holds no fit results: the coordinator reports the fit.
    if (e->fitStatus == 0 && !e->noTables && e->mode != QVADD_MODE_DATA_NODE) {
        deliver(e, QVADD_RESULT_FIT_STATISTICS, qvaddTableFitStatistics(e));
        deliver(e, QVADD_RESULT_PARAMETER_ESTIMATES, frame->tableParameterEstimates(e));
        deliver(e, QVADD_RESULT_SMOOTHING_ESTIMATES, frame->tableSmoothingEstimates(e));
        deliver(e, QVADD_RESULT_SMOOTHING_TESTS, frame->tableSmoothingTests(e));
        if (e->flags & QVADD_OPT_COVARIANCE)
            deliver(e, QVADD_RESULT_COVARIANCE, frame->tableCovariance(e));
    }

    // The run time counts from the first pass.
    e->timeRun += qvaddClockSeconds(e->clock) - start;
    return status;
}
