// Model set-up, the run driver and the small instance operations (attributes, timer,
// prepared results, scoring request), and the frame table through which a run reaches the
// spline bases, the aliasing step, the fit and the fit tables of the other subsystems. The
// records set-up builds for the passes are in qvadd_model.h.
#ifndef QVADD_SETUP_H
#define QVADD_SETUP_H

#include <cstdint>

#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "qvadd_model.h"
#include "qvmissing.h"

// ---- the frame table ----

// What a run calls of the spline bases, the aliasing step, the fitting code and the fit-table
// builders. QVADDEngine.frameTable null means the built-in entries.
struct QVADDFrameTable {
    QVStatus (*buildSplineBases)(QVADDEngine *engine);
    QVStatus (*markAliased)(QVADDEngine *engine);
    QVStatus (*fit)(QVADDEngine *engine);
    QVTable *(*tableParameterEstimates)(QVADDEngine *engine);
    QVTable *(*tableSmoothingEstimates)(QVADDEngine *engine);
    QVTable *(*tableSmoothingTests)(QVADDEngine *engine);
    QVTable *(*tableCovariance)(QVADDEngine *engine);
};

const QVADDFrameTable *qvaddDefaultFrameTable();
// The engine's frame table, or the built-in one.
const QVADDFrameTable *qvaddFrameTable(const QVADDEngine *engine);

// ---- messages ----

// Error: the model description cannot be set up; the argument names what is inconsistent
// (a counted 8-bit text).
inline constexpr uint32_t QVADD_MSG_BAD_MODEL = 0x86FFC80Au;
// Warning: the spline column statistics (tasks 36 and 37) could not be accumulated.
inline constexpr uint32_t QVADD_MSG_COLUMN_TASKS = 0x86FFC828u;

// ---- result codes of the host's result objects (the tables' codes: qvadd_tables.h) ----

inline constexpr int32_t QVADD_RESULT_OBJECT_1 = 9;  // request 1 of the result handle
inline constexpr int32_t QVADD_RESULT_OBJECT_3 = 10; // request 3
inline constexpr int32_t QVADD_RESULT_OBJECT_2 = 3;  // request 2

// ---- instance operations ----

// Slot 10 of the extension object: a new instance or null; *status (when given) is 0 or
// the failure's status. Fails cleanly while the module's host table is null.
QVADDInstance *qvaddInstanceCreate(QVADDExtension *ext, const QVADDOptions *options,
                                   QVJournal *target, QVStatus *status);

// Fills engine->family from distCode and linkCode (a link code of 0 becomes the
// distribution's default and is written back), sets the family flags and puts the
// dispersion (shape) search range in order; a Tweedie fit asked for the outer route takes the
// performance route, with the note QVADD_MSG_TWEEDIE_PERFORMANCE. Runs once, at the end of
// instance creation, on a zero-filled engine whose options copy is in place. A distribution
// or link code outside the known ones installs no slots there; qvaddCheckFamily refuses such
// an engine.
void qvaddSetFamilyCallbacks(QVADDEngine *engine);

// 0 when the engine's family block was installed for a known distribution and link, so
// that every slot the passes and the fitting code call is filled. Otherwise issues
// QVADD_MSG_UNKNOWN_FAMILY with severity 4 and returns 0x803FC264 (QV_ERR_BAD_ATTRIBUTE);
// a null engine gives 0xFFFFFFFF. Model set-up calls it before anything evaluates a family.
QVStatus qvaddCheckFamily(QVADDEngine *engine);

// Slot 5. 0; 2 when memory or the keyed collection cannot be had (0x86FFC802); the status of
// qvaddCheckFamily for an unknown family; 0x803FC264 with QVADD_MSG_BAD_MODEL for a model
// description that cannot be laid out (nothing written then); -1 without an engine. An
// engine that still holds a work pool releases it first (as reset does).
QVStatus qvaddModelSetup(QVADDInstance *instance);
// Slot 6.
QVStatus qvaddInstanceRun(QVADDInstance *instance);
// Slots 1 and 2.
QVStatus qvaddInstanceGetAttr(QVADDInstance *instance, int32_t code, void *buffer, int64_t *size);
QVStatus qvaddInstanceSetAttr(QVADDInstance *instance, int32_t code, void *value);
// Slot 4.
QVStatus qvaddInstanceTimer(QVADDInstance *instance);
// Slot 7.
QVStatus qvaddPrepareResults(QVADDInstance *instance);
// Slot 8; `request` is a QVADDScoreRequest.
QVStatus qvaddInstanceScore(QVADDInstance *instance, void *request);

// Term i's basis record: the one in the host's term records, else the one in the engine's
// copy; null before the bases were first built (and for i outside the terms).
QVADDSplineBasis *qvaddTermBasis(const QVADDEngine *engine, int32_t i);

// Destroys the engine's work pool and clears every engine pointer into it, with the counts
// that go with them. Reset and a repeated set-up call it.
void qvaddReleaseWorkPool(QVADDEngine *engine);

#endif
