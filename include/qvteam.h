/* The thread team of the sibling extension "qvteam": a fixed set of threads that run a
 * work routine on submitted items, with completion reported through host events.
 *
 * Loaded by name through QVHost.qvExtensionLoad. The extension and the team are tables of
 * operations whose slot N lies at byte 8*N; slots the engine never calls are reserved
 * words. */
#ifndef QVTEAM_H
#define QVTEAM_H

#include <stddef.h>
#include <stdint.h>

#include "qvhost.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QVTeam QVTeam;
typedef struct QVTeamExtension QVTeamExtension;

/* Work routine of a team: (team argument, item). The team argument is the descriptor's
 * `argument` word (the engine passes 0 and ignores it). */
typedef void (*QVTeamWork)(void *teamArgument, void *item);

/* Descriptor handed to qvTeamCreate: 96 bytes, zero except for the fields named. */
typedef struct QVTeamDesc {
    uint64_t threadCount;  /* 0: number of team threads, 1 to 256 */
    uint64_t threadCount2; /* 8: the thread count again (must equal threadCount) */
    uint64_t one;          /* 16: 1 */
    QVTeamWork work;       /* 24: the routine the team threads run on each item */
    void *argument;        /* 32: first argument of every call of `work` */
    uint64_t reserved5;    /* 40: 0 */
    uint32_t flags;        /* 48: 0x80000000 */
    uint32_t reserved6;
    uint64_t reserved7[5];
} QVTeamDesc;
QV_STATIC_ASSERT(sizeof(QVTeamDesc) == 96, "QVTeamDesc");
QV_STATIC_ASSERT(offsetof(QVTeamDesc, threadCount2) == 8, "QVTeamDesc.threadCount2");
QV_STATIC_ASSERT(offsetof(QVTeamDesc, one) == 16, "QVTeamDesc.one");
QV_STATIC_ASSERT(offsetof(QVTeamDesc, work) == 24, "QVTeamDesc.work");
QV_STATIC_ASSERT(offsetof(QVTeamDesc, argument) == 32, "QVTeamDesc.argument");
QV_STATIC_ASSERT(offsetof(QVTeamDesc, flags) == 48, "QVTeamDesc.flags");

#define QV_TEAM_DESC_FLAGS 0x80000000u
/* Reference host: without this flag a team starts at most one thread fewer than the
 * processors (the thread that attaches or ends a round runs items too); with it, exactly
 * threadCount threads. */
#define QV_TEAM_DESC_EXACT 0x00000001u

/* Statuses of the team operations. */
#define QV_TEAM_ERR_STOPPED  0x803FC0A1u /* submit or attach after qvTeamStop */
#define QV_TEAM_ERR_ARGUMENT 0x803FC0A2u /* null team, item or event */

struct QVTeam {
    QVWord reserved0[2];
    /* 2: stops the team if it is running, joins its threads and frees it. */
    QVStatus (*qvTeamDestroy)(QVTeam *team);
    /* 3: queues one item; 0 means work(argument, item) will run exactly once, on a team
     * thread or on a thread that attaches an event or ends the round (those run the items
     * no team thread has taken yet rather than wait idle). The call happens-before that run. */
    QVStatus (*qvTeamSubmit)(QVTeam *team, void *item, int64_t a0, int64_t a1, int64_t a2);
    /* 4: refuses further items; items already queued still run. */
    QVStatus (*qvTeamStop)(QVTeam *team, int64_t a0, int64_t a1, int64_t a2);
    /* 5: ends a round: returns once every item submitted so far has finished and every
     * event attached before has been posted. */
    QVStatus (*qvTeamEndRound)(QVTeam *team);
    QVWord reserved6;
    /* 7: posts `event` (value 0, through its own table) once every item submitted so far has
     * finished; at once when none is pending. Every run of those items happens-before the
     * post. The event must stay alive until it has been taken or the round has ended. */
    QVStatus (*qvTeamAttachEvent)(QVTeam *team, QVEvent *event);
};
QV_SLOT(QVTeam, qvTeamDestroy, 2);
QV_SLOT(QVTeam, qvTeamSubmit, 3);
QV_SLOT(QVTeam, qvTeamStop, 4);
QV_SLOT(QVTeam, qvTeamEndRound, 5);
QV_SLOT(QVTeam, qvTeamAttachEvent, 7);

struct QVTeamExtension {
    QVExtension base; /* 0..2: slot 2 unloads the extension (its teams must be destroyed first) */
    QVWord reserved3[6];
    /* 9: a team that runs its items on up to desc->threadCount threads (see
     * QV_TEAM_DESC_EXACT); null on failure. */
    QVTeam *(*qvTeamCreate)(QVTeamExtension *extension, const QVTeamDesc *desc, int64_t a0,
                            int64_t a1);
};
QV_SLOT(QVTeamExtension, qvTeamCreate, 9);

/* The reference host's loader of "qvteam" (part of libqvhost): a new extension object on
 * the reference host `host` (counted as one live extension until it is unloaded), or null.
 * libqvhost registers it under the name "qvteam" when it is loaded. */
QVExtension *qvTeamExtensionLoad(QVHost *host, QVJournal *target);

/* Test support of the reference implementation: teams and team threads alive in the
 * process (both 0 once every team is destroyed). */
int64_t qvTeamLiveTeams(void);
int64_t qvTeamLiveThreads(void);
/* Whether team threads between items yield the processor while they look for their next
 * item (1, the default) or spin on it (0); process-wide, taken at a thread's next look.
 * Returns the previous setting. */
int qvTeamSetIdleYields(int yields);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
