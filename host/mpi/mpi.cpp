// The node callbacks over MPI: nonblocking collectives and point-to-point calls waited on
// under a watchdog, the exchange log and trace, the sequence check and the fault path.
#include "qvrefmpi.h"

#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "instance_registry.h"
#include "payload_hash.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kAnyPeer = 0xFFFFFFFFu;
constexpr int32_t kOpTask = 0;
constexpr int32_t kOpTransfer = 1;
constexpr int32_t kOpBroadcast = 2;
constexpr int32_t kOpSumToRoot = 3;
constexpr int32_t kOpSumToAll = 4;
// The host program's own collectives (barrier, status agreement, byte broadcast) in the
// sequence check's headers: they are not the engine's exchanges and have no log entry.
constexpr int32_t kOpHost = 5;
constexpr int kTagCount = 11;
constexpr int kTagBlock = 12;
constexpr int kTagBeat = 13;
constexpr size_t kReportTail = 12; // log entries a fault's message shows

int64_t elementBytes(int32_t type) {
    switch (type) {
    case QVADD_NODE_INT32: return 4;
    case QVADD_NODE_BYTES: return 1;
    case QVADD_NODE_DOUBLE: return 8;
    default: return 0;
    }
}

// Integers and bytes sum modulo their width, as unsigned types.
MPI_Datatype datatype(int32_t type) {
    switch (type) {
    case QVADD_NODE_INT32: return MPI_UINT32_T;
    case QVADD_NODE_BYTES: return MPI_UINT8_T;
    default: return MPI_DOUBLE;
    }
}

// The header of a collective that the sequence check compares.
struct Header {
    uint64_t sequence; // hash of the collectives before this one
    int64_t op;
    int64_t type;
    int64_t count;
};

uint64_t mixHeader(uint64_t h, int32_t op, int32_t type, int64_t count) {
    const int64_t words[3] = {op, type, count};
    return qvPayloadHash(words, sizeof words) ^ (h * 0x9E3779B97F4A7C15ull);
}

} // namespace

// What a process's heartbeat says of it: how many exchanges it has begun, the exchange it
// waits in plus 1 (0 while it computes), how many of its waits have ended, and whether it has
// left the run.
struct Beat {
    int64_t entered = 0; // exchanges begun
    int64_t waitingIn = 0;
    int64_t waitsDone = 0;
    int64_t leaving = 0;
};

// What this process last heard from another.
struct PeerState {
    Clock::time_point seen;  // the last heartbeat from it
    Beat beat;               // what it said
    Clock::time_point still; // since when it waits in the same exchange with no wait ended
    bool left = false;       // it has left the run: no more heartbeats come
};

struct QVMpi {
    MPI_Comm comm = MPI_COMM_NULL;
    int rank = 0;
    int size = 1;
    bool startedMpi = false;
    bool check = false;
    QVMpiConfig cfg;
    std::mutex m;        // one exchange at a time
    std::mutex callLock; // one MPI call at a time (the layer asks for MPI_THREAD_SERIALIZED)
    QVStatus failed = 0;
    std::string report;
    std::vector<QVMpiLogEntry> log;
    int64_t exchanges = 0; // calls of slots 1 to 4
    uint64_t sequence = 0; // hash of the collectives so far
    int32_t anyCursor = 0; // last sender a receive from any peer took
    double exchangeSeconds = 0.0;
    int trace = -1; // the trace file; each line goes out whole in one write
    // Heartbeats: a thread of the layer's own sends this process's state to every other
    // process every `beatMs` on a communicator of its own and takes theirs, so that a wait
    // fails only when a process it waits on has gone silent for `timeoutMs`, or every process
    // has waited that long with no wait ending anywhere.
    bool beats = false;
    int64_t beatMs = 0;
    MPI_Comm beatComm = MPI_COMM_NULL;
    std::thread beatThread;
    std::mutex beatMutex; // peers, the stop flag
    std::condition_variable beatWake;
    bool beatStop = false;
    std::vector<PeerState> peers;
    // The heartbeats' messages, under callLock: the one being received, and the last sent to
    // each process (a send still under way is not doubled).
    Beat beatIn;
    MPI_Request beatRecv = MPI_REQUEST_NULL;
    std::vector<Beat> beatOut;
    std::vector<MPI_Request> beatSends;
    std::atomic<int64_t> lastBeatMs{0}; // when heartbeats last went out, ms on the clock
    std::atomic<int64_t> entered{0};
    std::atomic<int64_t> waitingIn{0};
    std::atomic<int64_t> waitsDone{0};
};

namespace {

QVInstanceRegistry<QVMpi> g_instances;

QVMpi *mpiOf(const QVADDInstance *instance) { return g_instances.find(instance); }

std::string tailText(const QVMpi *m) {
    std::string s;
    const size_t from = m->log.size() > kReportTail ? m->log.size() - kReportTail : 0;
    for (size_t i = from; i < m->log.size(); ++i) s += "  " + qvMpiEntryText(m->log[i]) + "\n";
    return s;
}

// One line of the trace, written whole at once, so that a process killed at any point leaves
// its trace ending at the last line it wrote.
void traceLine(QVMpi *m, const std::string &text) {
    if (m->trace < 0) return;
    const std::string line = text + "\n";
    size_t at = 0;
    while (at < line.size()) {
        const ssize_t n = ::write(m->trace, line.data() + at, line.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
}

// Fails the process once; with abortOnFault the whole run ends here.
QVStatus fault(QVMpi *m, QVStatus status, const std::string &why) {
    if (m->failed != 0) return m->failed;
    m->failed = status;
    char head[64];
    std::snprintf(head, sizeof head, "qvadd mpi: rank %d: ", m->rank);
    m->report = head + why;
    std::fprintf(stderr, "%s\n", m->report.c_str());
    if (!m->log.empty())
        std::fprintf(stderr, "qvadd mpi: rank %d: last exchanges:\n%s", m->rank,
                     tailText(m).c_str());
    std::fflush(stderr);
    traceLine(m, "# " + m->report);
    if (m->cfg.abortOnFault) {
        if (m->cfg.beforeAbort) m->cfg.beforeAbort();
        std::lock_guard<std::mutex> lk(m->callLock);
        MPI_Abort(m->comm, 3);
    }
    return m->failed;
}

std::string mpiError(int code) {
    char text[MPI_MAX_ERROR_STRING];
    int len = 0;
    if (MPI_Error_string(code, text, &len) != MPI_SUCCESS)
        return "MPI error " + std::to_string(code);
    return std::string(text, static_cast<size_t>(len));
}

long long msSince(Clock::time_point t, Clock::time_point now) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count());
}

int64_t clockMs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Takes the heartbeats that came (the caller holds callLock).
void takeBeats(QVMpi *m) {
    for (;;) {
        int flag = 0;
        MPI_Status st;
        if (MPI_Test(&m->beatRecv, &flag, &st) != MPI_SUCCESS || !flag) return;
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lk(m->beatMutex);
            PeerState &p = m->peers[static_cast<size_t>(st.MPI_SOURCE)];
            const Beat &in = m->beatIn;
            if (!in.waitingIn || in.waitingIn != p.beat.waitingIn ||
                in.waitsDone != p.beat.waitsDone)
                p.still = now;
            p.seen = now;
            p.beat = in;
            if (in.leaving) p.left = true;
        }
        MPI_Irecv(&m->beatIn, sizeof m->beatIn, MPI_BYTE, MPI_ANY_SOURCE, kTagBeat, m->beatComm,
                  &m->beatRecv);
    }
}

// Sends this process's state to process r unless the last heartbeat to it is still under way
// (the caller holds callLock). True when it went out.
bool sendBeat(QVMpi *m, size_t r, bool leaving) {
    int flag = 1;
    if (m->beatSends[r] != MPI_REQUEST_NULL) MPI_Test(&m->beatSends[r], &flag, MPI_STATUS_IGNORE);
    if (!flag) return false;
    m->beatOut[r] =
        Beat{m->entered.load(), m->waitingIn.load(), m->waitsDone.load(), leaving ? 1 : 0};
    MPI_Isend(&m->beatOut[r], sizeof(Beat), MPI_BYTE, static_cast<int>(r), kTagBeat, m->beatComm,
              &m->beatSends[r]);
    return true;
}

// A heartbeat between two pieces of an exchange when the last went out beatMs ago or more:
// a process inside a long exchange is heard even when its heartbeat thread cannot get the
// MPI lock between the exchange's calls.
void beatBetweenPieces(QVMpi *m) {
    if (!m->beats) return;
    const int64_t now = clockMs(Clock::now());
    if (now - m->lastBeatMs.load() < m->beatMs) return;
    std::lock_guard<std::mutex> lk(m->callLock);
    takeBeats(m);
    for (size_t r = 0; r < static_cast<size_t>(m->size); ++r)
        if (static_cast<int>(r) != m->rank) sendBeat(m, r, false);
    m->lastBeatMs.store(now);
}

// A process silent for the time-out, as a message; empty when there is none (the caller holds
// beatMutex).
std::string silentPeer(QVMpi *m, Clock::time_point now) {
    const long long limit = static_cast<long long>(m->cfg.timeoutMs);
    for (int r = 0; r < m->size; ++r) {
        const PeerState &p = m->peers[static_cast<size_t>(r)];
        if (r == m->rank || p.left || msSince(p.seen, now) < limit) continue;
        char b[256];
        std::snprintf(b, sizeof b,
                      "rank %d stopped answering: no heartbeat from it for %lld ms (time-out "
                      "%lld ms; in its last it %s its exchange %lld) during ",
                      r, msSince(p.seen, now), limit,
                      p.beat.waitingIn ? "waited in" : "computed after",
                      static_cast<long long>(p.beat.entered));
        return b;
    }
    return {};
}

// The watchdog's verdict on a wait that began at `start`: empty while the run is alive. With
// heartbeats, a process silent for the time-out has stopped answering (once the heartbeats
// that came are taken, so that a process that was slow to take them fails nobody);
// processes that all wait, each in the same exchange with no wait ended for the time-out,
// wait on one another. Without them, a wait longer than the time-out fails.
std::string stalled(QVMpi *m, Clock::time_point start, Clock::time_point now) {
    const long long limit = static_cast<long long>(m->cfg.timeoutMs);
    char b[256];
    if (!m->beats) {
        if (msSince(start, now) < limit) return {};
        std::snprintf(b, sizeof b, "time-out after %lld ms in ", limit);
        return b;
    }
    bool suspect;
    {
        std::lock_guard<std::mutex> lk(m->beatMutex);
        suspect = !silentPeer(m, now).empty();
    }
    if (suspect) {
        {
            std::lock_guard<std::mutex> lk(m->callLock);
            takeBeats(m);
        }
        now = Clock::now();
    }
    std::lock_guard<std::mutex> lk(m->beatMutex);
    if (suspect) {
        const std::string why = silentPeer(m, now);
        if (!why.empty()) return why;
    }
    if (msSince(start, now) < limit) return {};
    std::string where;
    for (int r = 0; r < m->size; ++r) {
        const PeerState &p = m->peers[static_cast<size_t>(r)];
        if (r == m->rank) continue;
        if (p.left || !p.beat.waitingIn || msSince(p.still, now) < limit) return {};
        where +=
            ", rank " + std::to_string(r) + " in exchange " + std::to_string(p.beat.waitingIn - 1);
    }
    std::snprintf(b, sizeof b,
                  "every process has waited %lld ms (time-out %lld ms) with no wait ending: "
                  "they wait on one another (",
                  msSince(start, now), limit);
    return b + where.substr(2) + ") during ";
}

// Waits for the requests under the watchdog; a short spin, then sleeps that grow to 1 ms.
QVStatus waitAll(QVMpi *m, int n, MPI_Request *requests, const std::string &what) {
    const auto start = Clock::now();
    m->waitingIn.store(m->exchanges + 1);
    int64_t polls = 0;
    for (;;) {
        int done = 0;
        int rc;
        {
            std::lock_guard<std::mutex> lk(m->callLock);
            rc = MPI_Testall(n, requests, &done, MPI_STATUSES_IGNORE);
        }
        if (rc != MPI_SUCCESS || done) {
            m->waitingIn.store(0);
            m->waitsDone.fetch_add(1);
        }
        if (rc != MPI_SUCCESS) return fault(m, QV_MPI_ERR_COMM, what + " failed: " + mpiError(rc));
        if (done) return QV_OK;
        ++polls;
        if (polls % 16 == 0) {
            const std::string why = stalled(m, start, Clock::now());
            if (!why.empty()) {
                m->waitingIn.store(0);
                return fault(m, QV_MPI_ERR_TIMEOUT, why + what);
            }
        }
        if (polls < 200)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(polls < 2000 ? 50 : 1000));
    }
}

// Elements of `bytes` bytes each that one MPI call moves: at most chunkElements and at most
// pieceBytes, so that a large exchange goes in pieces with heartbeats between them.
int64_t pieceOf(const QVMpi *m, int64_t bytes) {
    return std::max<int64_t>(1, std::min(m->cfg.chunkElements, m->cfg.pieceBytes / bytes));
}

// The injected slow piece: the process holds the MPI lock, as an MPI call that takes that long
// would, so that neither its heartbeat thread nor anything else of the layer calls MPI.
void slowPiece(QVMpi *m, int64_t index) {
    if (m->rank != m->cfg.faultRank || index != m->cfg.slowAtExchange || m->cfg.slowPieceMs <= 0)
        return;
    std::lock_guard<std::mutex> lk(m->callLock);
    std::this_thread::sleep_for(std::chrono::milliseconds(m->cfg.slowPieceMs));
}

// One MPI call of the layer, under the call lock (the heartbeat thread calls MPI too).
template <typename F> QVStatus call(QVMpi *m, F &&f, const std::string &what) {
    int rc;
    {
        std::lock_guard<std::mutex> lk(m->callLock);
        rc = f();
    }
    return rc == MPI_SUCCESS ? QV_OK : fault(m, QV_MPI_ERR_COMM, what + " failed: " + mpiError(rc));
}

std::string callText(int32_t op, int32_t type, int64_t count) {
    char b[96];
    std::snprintf(b, sizeof b, "%s %s %lld", qvExchangeName(op), qvNodeTypeName(type),
                  static_cast<long long>(count));
    return b;
}

std::string exchangeText(const QVMpiLogEntry &e) {
    return "exchange " + std::to_string(e.index) + " (" + callText(e.op, e.type, e.count) + ")";
}

// Opens a log entry and applies the injected faults. True when the call ends at once.
bool enter(QVMpi *m, QVMpiLogEntry &e, QVStatus *status) {
    e.index = ++m->exchanges;
    m->entered.store(e.index);
    if (m->rank == m->cfg.faultRank) {
        if (m->cfg.killAtExchange == e.index) {
            std::raise(SIGKILL);
        }
        if (m->cfg.stopAtExchange == e.index) std::raise(SIGSTOP);
        if (m->cfg.stallAtExchange == e.index && m->cfg.stallMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m->cfg.stallMs));
    }
    *status = m->failed;
    return m->failed != 0;
}

void close(QVMpi *m, QVMpiLogEntry &e, QVStatus status, Clock::time_point start) {
    e.status = status;
    e.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m->exchangeSeconds += e.seconds;
    m->log.push_back(e);
    traceLine(m, qvMpiEntryText(e));
}

std::string headerText(const Header &h) {
    if (h.op == kOpHost) return "an exchange of the host program";
    return callText(static_cast<int32_t>(h.op), static_cast<int32_t>(h.type), h.count);
}

// Every process must call the same collective with the same type and count after the same
// sequence: their headers are gathered and compared. `where` names the call for messages.
QVStatus checkHeaders(QVMpi *m, const Header &mine, const std::string &where) {
    std::vector<Header> all(static_cast<size_t>(m->size));
    MPI_Request rq = MPI_REQUEST_NULL;
    QVStatus s = call(
        m,
        [&] {
            return MPI_Iallgather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE,
                                  m->comm, &rq);
        },
        "the sequence check of " + where);
    if (s == QV_OK) s = waitAll(m, 1, &rq, "the sequence check of " + where);
    if (s != QV_OK) return s;
    for (int r = 0; r < m->size; ++r) {
        const Header &h = all[static_cast<size_t>(r)];
        if (h.op == mine.op && h.type == mine.type && h.count == mine.count &&
            h.sequence == mine.sequence)
            continue;
        const Header &a = all[0];
        const int other = r == 0 ? m->rank : r;
        const Header &b = all[static_cast<size_t>(other)];
        std::string why = "the processes' exchanges differ at " + where + ": rank 0 calls " +
                          headerText(a) + ", rank " + std::to_string(other) + " calls " +
                          headerText(b);
        if (a.op == b.op && a.type == b.type && a.count == b.count)
            why += " after a different sequence of exchanges";
        // The first process that differs from rank 0 names the exchange as it sees it; the
        // others give it a moment to end the run first, so that the message does not depend on
        // which process gets there first.
        if (m->rank != other)
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min<int64_t>(1000, m->cfg.timeoutMs)));
        return fault(m, QV_MPI_ERR_MISMATCH, why);
    }
    return QV_OK;
}

QVStatus checkSequence(QVMpi *m, const QVMpiLogEntry &e) {
    return checkHeaders(m, Header{m->sequence, e.op, e.type, e.count}, exchangeText(e));
}

// A collective of the host program takes part in the check too, so that a process that made
// an exchange more than the others meets a header there, not a collective of another kind
// (mismatched collectives are undefined in MPI and may end in a transport error).
QVStatus checkHostStep(QVMpi *m, const std::string &what) {
    if (!m->check) return QV_OK;
    return checkHeaders(m, Header{m->sequence, kOpHost, 0, 0}, what);
}

QVStatus collective(QVADDInstance *instance, int32_t op, void *buffer, int64_t count,
                    int32_t type) {
    QVMpi *m = mpiOf(instance);
    if (!m) return QV_MPI_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(m->m);
    const auto start = Clock::now();
    QVMpiLogEntry e;
    e.op = op;
    e.type = type;
    e.count = count;
    QVStatus s = 0;
    if (enter(m, e, &s)) {
        close(m, e, s, start);
        return s;
    }
    const int64_t bytes = elementBytes(type);
    if (bytes == 0 || count < 0 || (count > 0 && !buffer)) {
        close(m, e, QV_MPI_ERR_ARGUMENT, start);
        char b[128];
        std::snprintf(b, sizeof b, "%s called with element type %d, count %lld, buffer %s",
                      qvExchangeName(op), type, static_cast<long long>(count),
                      buffer ? "given" : "null");
        return fault(m, QV_MPI_ERR_ARGUMENT, b);
    }
    e.hashIn = qvPayloadHash(buffer, static_cast<uint64_t>(count * bytes));
    if (m->check) s = checkSequence(m, e);
    m->sequence = mixHeader(m->sequence, op, type, count);
    const MPI_Datatype dt = datatype(type);
    const bool root = m->rank == 0;
    const int64_t chunk = pieceOf(m, bytes);
    for (int64_t at = 0; s == QV_OK && at < count; at += chunk) {
        if (at > 0) beatBetweenPieces(m);
        const int n = static_cast<int>(std::min(chunk, count - at));
        auto *p = static_cast<unsigned char *>(buffer) + at * bytes;
        MPI_Request rq = MPI_REQUEST_NULL;
        if (op == kOpSumToRoot || op == kOpSumToAll) {
            s = call(
                m,
                [&] {
                    return MPI_Ireduce(root ? MPI_IN_PLACE : p, root ? p : nullptr, n, dt, MPI_SUM,
                                       0, m->comm, &rq);
                },
                exchangeText(e));
            if (s == QV_OK) slowPiece(m, e.index);
            if (s == QV_OK) s = waitAll(m, 1, &rq, exchangeText(e));
        }
        if (s == QV_OK && (op == kOpBroadcast || op == kOpSumToAll)) {
            s = call(
                m, [&] { return MPI_Ibcast(p, n, dt, 0, m->comm, &rq); }, exchangeText(e));
            if (s == QV_OK) slowPiece(m, e.index);
            if (s == QV_OK) s = waitAll(m, 1, &rq, exchangeText(e));
        }
    }
    e.hashOut = qvPayloadHash(buffer, static_cast<uint64_t>(count * bytes));
    close(m, e, s, start);
    return s;
}

QVStatus cbBroadcast(QVADDInstance *i, void *b, int64_t n, int32_t t) {
    return collective(i, kOpBroadcast, b, n, t);
}
QVStatus cbSumToRoot(QVADDInstance *i, void *b, int64_t n, int32_t t) {
    return collective(i, kOpSumToRoot, b, n, t);
}
QVStatus cbSumToAll(QVADDInstance *i, void *b, int64_t n, int32_t t) {
    return collective(i, kOpSumToAll, b, n, t);
}

// Moves `count` doubles to or from `peer` in pieces, in exchange `index`.
QVStatus moveBlock(QVMpi *m, double *buffer, uint64_t count, int peer, bool send, int64_t index,
                   const std::string &what) {
    QVStatus s = QV_OK;
    const uint64_t chunk = static_cast<uint64_t>(pieceOf(m, 8));
    for (uint64_t at = 0; s == QV_OK && at < count; at += chunk) {
        if (at > 0) beatBetweenPieces(m);
        const int n = static_cast<int>(std::min(chunk, count - at));
        MPI_Request rq = MPI_REQUEST_NULL;
        s = call(
            m,
            [&] {
                return send ? MPI_Isend(buffer + at, n, MPI_DOUBLE, peer, kTagBlock, m->comm, &rq)
                            : MPI_Irecv(buffer + at, n, MPI_DOUBLE, peer, kTagBlock, m->comm, &rq);
            },
            what);
        if (s == QV_OK) slowPiece(m, index);
        if (s == QV_OK) s = waitAll(m, 1, &rq, what);
    }
    return s;
}

QVStatus cbTransfer(QVADDInstance *instance, uint32_t *peer, double *buffer, uint64_t count,
                    int32_t direction) {
    QVMpi *m = mpiOf(instance);
    if (!m) return QV_MPI_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(m->m);
    const auto start = Clock::now();
    QVMpiLogEntry e;
    e.op = kOpTransfer;
    e.type = QVADD_NODE_DOUBLE;
    e.count = static_cast<int64_t>(count);
    e.direction = direction;
    e.peer = peer ? static_cast<int32_t>(*peer) : -1;
    QVStatus s = 0;
    if (enter(m, e, &s)) {
        close(m, e, s, start);
        return s;
    }
    const uint32_t want = peer ? *peer : kAnyPeer - 1;
    const bool sizeOk = count <= (uint64_t(1) << 60) && (count == 0 || buffer);
    const bool peerOk = peer && ((want < uint32_t(m->size) && want != uint32_t(m->rank)) ||
                                 (direction == 0 && want == kAnyPeer));
    if (!sizeOk || !peerOk || (direction != 0 && direction != 1) || m->size < 2) {
        close(m, e, QV_MPI_ERR_ARGUMENT, start);
        char b[160];
        std::snprintf(b, sizeof b, "transfer called with peer %lld, direction %d, count %llu",
                      peer ? static_cast<long long>(*peer) : -1LL, direction,
                      static_cast<unsigned long long>(count));
        return fault(m, QV_MPI_ERR_ARGUMENT, b);
    }
    if (direction == 1) {
        e.hashIn = qvPayloadHash(buffer, count * 8);
        const std::string what =
            "the send of " + exchangeText(e) + " to rank " + std::to_string(want);
        uint64_t head = count;
        MPI_Request rq = MPI_REQUEST_NULL;
        s = call(
            m,
            [&] {
                return MPI_Isend(&head, 1, MPI_UINT64_T, static_cast<int>(want), kTagCount, m->comm,
                                 &rq);
            },
            what);
        if (s == QV_OK) s = waitAll(m, 1, &rq, what);
        if (s == QV_OK)
            s = moveBlock(m, buffer, count, static_cast<int>(want), true, e.index, what);
        e.hashOut = e.hashIn;
        close(m, e, s, start);
        return s;
    }
    int from = static_cast<int>(want);
    if (want == kAnyPeer) {
        from = m->anyCursor;
        do from = (from + 1) % m->size;
        while (from == m->rank);
        m->anyCursor = from;
    }
    e.peer = from;
    const std::string what =
        "the receive of " + exchangeText(e) + " from rank " + std::to_string(from);
    uint64_t sent = 0;
    MPI_Request rq = MPI_REQUEST_NULL;
    s = call(
        m, [&] { return MPI_Irecv(&sent, 1, MPI_UINT64_T, from, kTagCount, m->comm, &rq); }, what);
    if (s == QV_OK) s = waitAll(m, 1, &rq, what);
    if (s == QV_OK && sent != count) {
        close(m, e, QV_MPI_ERR_MISMATCH, start);
        char b[160];
        std::snprintf(b, sizeof b, "receives %llu doubles from rank %d, which sent %llu",
                      static_cast<unsigned long long>(count), from,
                      static_cast<unsigned long long>(sent));
        return fault(m, QV_MPI_ERR_MISMATCH, b);
    }
    if (s == QV_OK) s = moveBlock(m, buffer, count, from, false, e.index, what);
    if (s == QV_OK) {
        *peer = static_cast<uint32_t>(from);
        e.hashOut = qvPayloadHash(buffer, count * 8);
    }
    close(m, e, s, start);
    return s;
}

QVStatus cbRunTask(QVADDInstance *instance, uint32_t code) {
    QVMpi *m = mpiOf(instance);
    if (!m || !instance->table || !instance->table->qvaddRunTaskLocal) return QV_MPI_ERR_ARGUMENT;
    {
        std::lock_guard<std::mutex> lk(m->m);
        QVMpiLogEntry e;
        e.op = kOpTask;
        e.type = static_cast<int32_t>(code);
        m->log.push_back(e);
        traceLine(m, qvMpiEntryText(e));
    }
    QVADDInstanceTable *t = instance->table;
    QVStatus s = t->qvaddRunTaskLocal(instance, code);
    // After the distinct points (task 1) every data node sends its points to the coordinator,
    // which unites them once per data node, in rank order, before anything places knots.
    if (s == QV_OK && code == QVADD_TASK_POINTS) {
        if (m->rank != 0) {
            s = t->qvaddPackPoints ? t->qvaddPackPoints(instance, nullptr) : QV_MPI_ERR_ARGUMENT;
        } else {
            for (int k = 1; k < m->size && s == QV_OK; ++k)
                s = t->qvaddReceivePoints ? t->qvaddReceivePoints(instance, nullptr)
                                          : QV_MPI_ERR_ARGUMENT;
        }
    }
    return s;
}

QVStatus setAttr(QVADDInstance *inst, int32_t code, uint32_t value) {
    if (!inst->table->qvaddInstanceSetAttr) return QV_MPI_ERR_ARGUMENT;
    return inst->table->qvaddInstanceSetAttr(inst, code, &value);
}

// The heartbeat thread: every beatMs it takes the heartbeats that came and sends this
// process's state to every other process. On the stop, it sends its last heartbeat, marked
// leaving, and takes the others' until each has left too or fell silent for the time-out, so
// that no message is left unmatched.
void beatLoop(QVMpi *m) {
    const size_t n = static_cast<size_t>(m->size);
    bool leaving = false;
    std::vector<bool> told(n, false); // the leaving heartbeat went out to the process
    for (;;) {
        if (leaving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::unique_lock<std::mutex> lk(m->beatMutex);
            if (!leaving && !m->beatStop)
                m->beatWake.wait_for(lk, std::chrono::milliseconds(m->beatMs),
                                     [&] { return m->beatStop; });
            leaving = m->beatStop;
        }
        std::lock_guard<std::mutex> call(m->callLock);
        takeBeats(m);
        bool allTold = true;
        for (size_t r = 0; r < n; ++r) {
            if (static_cast<int>(r) == m->rank || told[r]) continue;
            if (!sendBeat(m, r, leaving)) {
                allTold = false;
                continue;
            }
            told[r] = leaving;
            allTold = allTold && leaving;
        }
        m->lastBeatMs.store(clockMs(Clock::now()));
        if (!leaving) continue;
        // Leaving: done once every other process has left or fell silent, and every send is
        // through.
        bool othersGone = true;
        {
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lk(m->beatMutex);
            for (size_t r = 0; r < n; ++r)
                if (static_cast<int>(r) != m->rank && !m->peers[r].left &&
                    msSince(m->peers[r].seen, now) < m->cfg.timeoutMs)
                    othersGone = false;
        }
        int sent = 0;
        MPI_Testall(static_cast<int>(n), m->beatSends.data(), &sent, MPI_STATUSES_IGNORE);
        if (allTold && othersGone && sent) break;
    }
    MPI_Cancel(&m->beatRecv);
    MPI_Wait(&m->beatRecv, MPI_STATUS_IGNORE);
}

std::string tracePathOf(const std::string &path, int rank, int size) {
    const std::string r = std::to_string(rank);
    const size_t at = path.find("%r");
    if (at != std::string::npos) return path.substr(0, at) + r + path.substr(at + 2);
    return size > 1 ? path + "." + r : path;
}

} // namespace

std::string qvMpiEntryText(const QVMpiLogEntry &e) {
    char b[192];
    if (e.op == kOpTask) {
        std::snprintf(b, sizeof b, "task %d", e.type);
        return b;
    }
    if (e.op == kOpTransfer)
        std::snprintf(
            b, sizeof b, "%lld %s%d f64 %lld #%016llx %.6fs", static_cast<long long>(e.index),
            e.direction == 1 ? "send>" : "recv<", e.peer, static_cast<long long>(e.count),
            static_cast<unsigned long long>(e.direction == 1 ? e.hashIn : e.hashOut), e.seconds);
    else
        std::snprintf(b, sizeof b, "%lld %s #%016llx>%016llx %.6fs",
                      static_cast<long long>(e.index), callText(e.op, e.type, e.count).c_str(),
                      static_cast<unsigned long long>(e.hashIn),
                      static_cast<unsigned long long>(e.hashOut), e.seconds);
    std::string s = b;
    if (e.status != 0) {
        std::snprintf(b, sizeof b, " !%08X", e.status);
        s += b;
    }
    return s;
}

QVMpi *qvMpiInit(int *argc, char ***argv, const QVMpiConfig &config, QVStatus *status) {
    if (status) *status = QV_OK;
    auto failInit = [&](QVStatus s, const char *why) -> QVMpi * {
        std::fprintf(stderr, "qvadd mpi: %s\n", why);
        if (status) *status = s;
        return nullptr;
    };
    if (config.chunkElements < 1 || config.chunkElements > INT32_MAX || config.pieceBytes < 1 ||
        config.timeoutMs < 1)
        return failInit(QV_MPI_ERR_ARGUMENT,
                        "the chunk size, the piece size or the time-out is out of range");
    int started = 0;
    MPI_Initialized(&started);
    bool startedHere = false;
    int provided = 0;
    if (!started) {
        if (MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS)
            return failInit(QV_MPI_ERR_INIT, "MPI could not be started");
        startedHere = true;
    } else {
        MPI_Query_thread(&provided);
    }
    auto *m = new QVMpi();
    m->startedMpi = startedHere;
    m->cfg = config;
#ifdef NDEBUG
    m->check = config.checkSequence == 1;
#else
    m->check = config.checkSequence != 0;
#endif
    if (MPI_Comm_dup(MPI_COMM_WORLD, &m->comm) != MPI_SUCCESS) {
        delete m;
        return failInit(QV_MPI_ERR_INIT, "the run's communicator could not be made");
    }
    MPI_Comm_set_errhandler(m->comm, MPI_ERRORS_RETURN);
    MPI_Comm_rank(m->comm, &m->rank);
    MPI_Comm_size(m->comm, &m->size);
    // The heartbeat thread calls MPI beside the thread of the exchanges. The layer's lock
    // serializes the two, which is enough at MPI_THREAD_SERIALIZED when every MPI call of the
    // process is the layer's (MPI started here); MPI started by the program needs
    // MPI_THREAD_MULTIPLE, as the program's own calls do not take the lock. Else the watchdog
    // counts from the start of each wait.
    m->beats = m->size > 1 && ((startedHere && provided >= MPI_THREAD_SERIALIZED) ||
                               provided >= MPI_THREAD_MULTIPLE);
    if (m->beats && MPI_Comm_dup(MPI_COMM_WORLD, &m->beatComm) != MPI_SUCCESS) {
        MPI_Comm_free(&m->comm);
        delete m;
        return failInit(QV_MPI_ERR_INIT, "the heartbeat communicator could not be made");
    }
    if (!config.tracePath.empty()) {
        const std::string path = tracePathOf(config.tracePath, m->rank, m->size);
        m->trace = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m->trace < 0) {
            std::fprintf(stderr, "qvadd mpi: rank %d: the trace file %s cannot be written\n",
                         m->rank, path.c_str());
            if (m->beatComm != MPI_COMM_NULL) MPI_Comm_free(&m->beatComm);
            MPI_Comm_free(&m->comm);
            delete m;
            if (status) *status = QV_MPI_ERR_ARGUMENT;
            return nullptr;
        }
        traceLine(m, "# rank " + std::to_string(m->rank) + " of " + std::to_string(m->size) + ", " +
                         (m->size == 1   ? "local"
                          : m->rank == 0 ? "coordinator"
                                         : "data node"));
    }
    if (m->beats) {
        m->beatMs = std::clamp<int64_t>(config.timeoutMs / 8, 1, 250);
        m->peers.resize(static_cast<size_t>(m->size));
        const auto now = Clock::now();
        for (PeerState &p : m->peers) p.seen = p.still = now;
        m->beatOut.resize(static_cast<size_t>(m->size));
        m->beatSends.assign(static_cast<size_t>(m->size), MPI_REQUEST_NULL);
        MPI_Irecv(&m->beatIn, sizeof m->beatIn, MPI_BYTE, MPI_ANY_SOURCE, kTagBeat, m->beatComm,
                  &m->beatRecv);
        m->lastBeatMs.store(clockMs(now));
        m->beatThread = std::thread(beatLoop, m);
    }
    return m;
}

int32_t qvMpiRank(const QVMpi *m) { return m ? m->rank : 0; }
int32_t qvMpiSize(const QVMpi *m) { return m ? m->size : 1; }

uint32_t qvMpiMode(const QVMpi *m) {
    if (!m || m->size == 1) return QVADD_MODE_LOCAL;
    return m->rank == 0 ? QVADD_MODE_COORDINATOR : QVADD_MODE_DATA_NODE;
}

QVStatus qvMpiAttach(QVMpi *m, QVADDInstance *instance) {
    if (!m || !instance || !instance->callbacks || !instance->table) return QV_MPI_ERR_ARGUMENT;
    if (qvMpiMode(m) == QVADD_MODE_LOCAL) return QV_OK;
    g_instances.add(instance, m);
    QVADDHostCallbacks *cb = instance->callbacks;
    cb->qvTaskRunner = cbRunTask;
    cb->qvNodeTransfer = cbTransfer;
    cb->qvNodeBroadcast = cbBroadcast;
    cb->qvNodeSumToRoot = cbSumToRoot;
    cb->qvNodeSumToAll = cbSumToAll;
    if (QVStatus s = setAttr(instance, 6, static_cast<uint32_t>(m->size - 1))) return s;
    if (m->rank > 0)
        if (QVStatus s = setAttr(instance, 7, static_cast<uint32_t>(m->rank - 1))) return s;
    return QV_OK;
}

void qvMpiDetach(QVMpi *, QVADDInstance *instance) { g_instances.remove(instance); }

QVStatus qvMpiBarrier(QVMpi *m) {
    if (!m) return QV_MPI_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(m->m);
    if (m->failed) return m->failed;
    QVStatus s = checkHostStep(m, "a barrier of the host program");
    if (s != QV_OK) return s;
    MPI_Request rq = MPI_REQUEST_NULL;
    s = call(
        m, [&] { return MPI_Ibarrier(m->comm, &rq); }, "a barrier of the host program");
    return s == QV_OK ? waitAll(m, 1, &rq, "a barrier of the host program") : s;
}

QVStatus qvMpiAgree(QVMpi *m, QVStatus mine, QVStatus *agreed) {
    if (!m || !agreed) return QV_MPI_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(m->m);
    *agreed = mine;
    if (m->failed) return m->failed;
    uint32_t value = mine;
    MPI_Request rq = MPI_REQUEST_NULL;
    const std::string what = "the host program's exchange of statuses";
    QVStatus s = checkHostStep(m, what);
    if (s != QV_OK) return s;
    s = call(
        m,
        [&] {
            return MPI_Iallreduce(MPI_IN_PLACE, &value, 1, MPI_UINT32_T, MPI_MAX, m->comm, &rq);
        },
        what);
    if (s == QV_OK) s = waitAll(m, 1, &rq, what);
    if (s == QV_OK) *agreed = value;
    return s;
}

namespace {

// rank `root`'s bytes to every process (the caller holds the exchange lock).
QVStatus shareFrom(QVMpi *m, int root, std::string *bytes, const std::string &what) {
    QVStatus s = checkHostStep(m, what);
    if (s != QV_OK) return s;
    uint64_t n = bytes->size();
    MPI_Request rq = MPI_REQUEST_NULL;
    s = call(
        m, [&] { return MPI_Ibcast(&n, 1, MPI_UINT64_T, root, m->comm, &rq); }, what);
    if (s == QV_OK) s = waitAll(m, 1, &rq, what);
    if (s != QV_OK) return s;
    bytes->resize(n);
    const uint64_t chunk = static_cast<uint64_t>(pieceOf(m, 1));
    for (uint64_t at = 0; s == QV_OK && at < n; at += chunk) {
        if (at > 0) beatBetweenPieces(m);
        s = call(
            m,
            [&] {
                return MPI_Ibcast(bytes->data() + at, static_cast<int>(std::min(chunk, n - at)),
                                  MPI_BYTE, root, m->comm, &rq);
            },
            what);
        if (s == QV_OK) s = waitAll(m, 1, &rq, what);
    }
    return s;
}

// Bytes to or from one other process: the count, then the bytes in chunks.
QVStatus moveBytes(QVMpi *m, int peer, bool send, std::string *bytes, const std::string &what) {
    uint64_t n = bytes->size();
    MPI_Request rq = MPI_REQUEST_NULL;
    QVStatus s = call(
        m,
        [&] {
            return send ? MPI_Isend(&n, 1, MPI_UINT64_T, peer, kTagCount, m->comm, &rq)
                        : MPI_Irecv(&n, 1, MPI_UINT64_T, peer, kTagCount, m->comm, &rq);
        },
        what);
    if (s == QV_OK) s = waitAll(m, 1, &rq, what);
    if (s != QV_OK) return s;
    if (!send) bytes->resize(n);
    const uint64_t chunk = static_cast<uint64_t>(pieceOf(m, 1));
    for (uint64_t at = 0; s == QV_OK && at < n; at += chunk) {
        if (at > 0) beatBetweenPieces(m);
        const int c = static_cast<int>(std::min(chunk, n - at));
        s = call(
            m,
            [&] {
                return send ? MPI_Isend(bytes->data() + at, c, MPI_BYTE, peer, kTagBlock, m->comm,
                                        &rq)
                            : MPI_Irecv(bytes->data() + at, c, MPI_BYTE, peer, kTagBlock, m->comm,
                                        &rq);
            },
            what);
        if (s == QV_OK) s = waitAll(m, 1, &rq, what);
    }
    return s;
}

} // namespace

QVStatus qvMpiShare(QVMpi *m, std::string *bytes) {
    if (!m || !bytes) return QV_MPI_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(m->m);
    if (m->failed) return m->failed;
    return shareFrom(m, 0, bytes, "the host program's broadcast");
}

QVStatus qvMpiGather(QVMpi *m, const std::string &mine, std::vector<std::string> *all) {
    if (!m || !all) return QV_MPI_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(m->m);
    if (m->failed) return m->failed;
    all->assign(static_cast<size_t>(m->size), std::string());
    (*all)[static_cast<size_t>(m->rank)] = mine;
    QVStatus s = QV_OK;
    for (int r = 0; r < m->size && s == QV_OK; ++r)
        s = shareFrom(m, r, &(*all)[static_cast<size_t>(r)], "the host program's gather");
    return s;
}

QVStatus qvMpiCollect(QVMpi *m, const std::string &mine, std::vector<std::string> *all) {
    if (!m || !all) return QV_MPI_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(m->m);
    if (m->failed) return m->failed;
    all->assign(static_cast<size_t>(m->size), std::string());
    (*all)[static_cast<size_t>(m->rank)] = mine;
    if (m->rank != 0)
        return moveBytes(m, 0, true, &(*all)[static_cast<size_t>(m->rank)],
                         "the host program's send to rank 0");
    QVStatus s = QV_OK;
    for (int r = 1; r < m->size && s == QV_OK; ++r)
        s = moveBytes(m, r, false, &(*all)[static_cast<size_t>(r)],
                      "the host program's receive from rank " + std::to_string(r));
    return s;
}

QVStatus qvMpiChainIn(QVMpi *m, std::string *bytes) {
    if (!m || !bytes) return QV_MPI_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(m->m);
    if (m->failed) return m->failed;
    if (m->rank == 0) return QV_OK;
    return moveBytes(m, m->rank - 1, false, bytes,
                     "the host program's receive from rank " + std::to_string(m->rank - 1));
}

QVStatus qvMpiChainOut(QVMpi *m, std::string *bytes) {
    if (!m || !bytes) return QV_MPI_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(m->m);
    if (m->failed) return m->failed;
    QVStatus s = QV_OK;
    if (m->rank + 1 < m->size)
        s = moveBytes(m, m->rank + 1, true, bytes,
                      "the host program's send to rank " + std::to_string(m->rank + 1));
    if (s == QV_OK) s = shareFrom(m, m->size - 1, bytes, "the host program's broadcast");
    return s;
}

QVStatus qvMpiStatus(const QVMpi *m) { return m ? m->failed : QV_MPI_ERR_ARGUMENT; }
std::string qvMpiReport(const QVMpi *m) { return m ? m->report : std::string(); }
std::vector<QVMpiLogEntry> qvMpiLog(const QVMpi *m) {
    return m ? m->log : std::vector<QVMpiLogEntry>();
}
double qvMpiExchangeSeconds(const QVMpi *m) { return m ? m->exchangeSeconds : 0.0; }

int qvMpiFinish(QVMpi *m, int exitCode) {
    if (!m) return exitCode;
    if (m->trace >= 0) {
        ::close(m->trace);
        m->trace = -1;
    }
    if (m->failed) {
        // A collective that ran out of time cannot be finished: end every process.
        if (m->cfg.beforeAbort) m->cfg.beforeAbort();
        std::lock_guard<std::mutex> lk(m->callLock);
        MPI_Abort(m->comm, exitCode != 0 ? exitCode : 3);
        return exitCode != 0 ? exitCode : 3;
    }
    if (m->beatThread.joinable()) {
        {
            std::lock_guard<std::mutex> lk(m->beatMutex);
            m->beatStop = true;
        }
        m->beatWake.notify_all();
        m->beatThread.join();
        MPI_Comm_free(&m->beatComm);
    }
    MPI_Comm_free(&m->comm);
    const bool finalize = m->startedMpi;
    delete m;
    if (finalize) MPI_Finalize();
    return exitCode;
}
