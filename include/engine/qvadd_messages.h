// Engine messages: the catalogue text of a message formatted into the engine's shared text
// buffer, and the issue of a message with a severity through the instance journal, which
// keeps the highest severity issued in QVADDEngine.status.
//
// Both run only on the thread that drives the engine; nothing here is locked.
#ifndef QVADD_MESSAGES_H
#define QVADD_MESSAGES_H

#include <cstdarg>
#include <cstdint>

#include "qvadd_engine.h"
#include "qvhost.h"

// Severities.
inline constexpr int32_t QVADD_SEV_NOTE = 2;
inline constexpr int32_t QVADD_SEV_WARNING = 3;
inline constexpr int32_t QVADD_SEV_ERROR = 4;

// Status of an engine operation given no engine.
inline constexpr QVStatus QVADD_STATUS_NO_ENGINE = 0xFFFFFFFFu;

// The instance journal of the engine's instance, or null (no engine, no instance, no journal).
QVJournal *qvaddEngineJournal(const QVADDEngine *engine);

// The line buffer of prefixed message lines with room for at least `units` units. A buffer
// that is too small is replaced by one of exactly `units` units (its contents are not kept);
// when that cannot be had the engine is left with no buffer and a capacity of 0, and the
// result is null.
char16_t *qvaddLineBuffer(QVADDEngine *engine, int64_t units);

// Formats catalogue message `number` into engine->textBuf (QVADD_TEXT_BUF_UNITS units) through
// the instance journal, or the host's default journal when the instance has none, and returns
// the terminated text. *length (when given) receives its length in units; a text longer than
// the buffer is cut to QVADD_TEXT_BUF_UNITS - 1 units and *length says so. Null when there is
// no journal, when the host fails to format (*length is then what the host left) or when the
// text is empty. The text stays valid until the next text is formatted into the buffer.
char16_t *qvaddMessageText(QVADDEngine *engine, uint32_t number, int64_t *length, ...);
char16_t *qvaddMessageTextV(QVADDEngine *engine, uint32_t number, int64_t *length, va_list args);

// Issues message `number` with `severity` to the instance journal and raises
// engine->status to the severity when it is higher (it never goes down). With the message-
// prefix flag and a severity of 2, 3 or 4 the engine writes the line itself: "%3z", "%2z" or
// "%1z" and the message text, through the journal's print operation with the text passed as
// an argument (never as a format). Returns 0, the host's status of the issue, the format or
// the print, or 0x803FC002 when the line buffer cannot grow (then nothing is written and the
// status is unchanged). Without an instance journal nothing happens and the result is 0; an
// empty prefixed text writes nothing and leaves the status.
QVStatus qvaddMessageIssue(QVADDEngine *engine, int32_t severity, uint32_t number, ...);
QVStatus qvaddMessageIssueV(QVADDEngine *engine, int32_t severity, uint32_t number, va_list args);

// The term's label, by which messages and tables name a spline term: its covariate names
// joined by single blanks, 8-bit, not terminated. Made once from the instance pool and cached
// in the basis record; *length gets its length. Null (length unwritten) when it cannot be made.
char *qvaddTermLabel(QVADDEngine *engine, QVADDTerm *term, int32_t *length);

#endif
