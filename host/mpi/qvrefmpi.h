// The engine's distributed modes across processes over MPI: the host side of the node
// callbacks of QVADDHostCallbacks (slots 1 to 4, and the task-runner override of slot 0) on a
// communicator of the run, with the byte layouts and element types of the in-process cluster
// (qvrefcluster.h), so that the engine cannot tell the two apart.
//
//   QVMpi *mpi = qvMpiInit(&argc, &argv, config, &status);  // every process
//   options.mode = qvMpiMode(mpi);                          // 0 alone, 1 rank 0, 2 the others
//   options.channel = mpi;
//   ... create the instance ...
//   qvMpiAttach(mpi, instance);                             // callbacks, attributes 6 and 7
//   ... set up, run; the coordinator delivers, data nodes write their own files ...
//   return qvMpiFinish(mpi, exitCode);
//
// Exchanges: broadcast from rank 0; sum to rank 0 (in place on rank 0, data nodes keep their
// buffers); sum to all as a sum to rank 0 followed by a broadcast, so that every process holds
// the same bits. Element types: 0 32-bit integers and 1 bytes (summed modulo their width),
// 4 doubles. Counts are 64-bit; each MPI call moves at most `chunkElements` elements (below
// 2^31) and at most `pieceBytes` bytes (1 MiB by default), each piece waited on by itself. Transfer (slot 1) is point to point: a send passes its count, then the block; a
// receive from peer 0xFFFFFFFF takes the other processes in turn, in rank order.
//
// Faults: the communicator's error handler returns, and every wait has a watchdog. Each
// process sends a heartbeat to every other from a thread of the layer (every timeoutMs / 8,
// at most 250 ms, on a communicator of its own), and between two pieces of an exchange when
// the last went out that long ago (a process inside a long exchange is heard, as no MPI call
// of a piece holds the layer for long): a wait fails when a process has sent none
// for `timeoutMs` ("rank P stopped answering"; the heartbeats that came are taken first), or
// when every process has waited that long in
// the same exchange with no wait ending anywhere (they wait on one another); a process that
// only computes long is never failed. Without heartbeats (MPI started by the program at less
// than MPI_THREAD_MULTIPLE) a wait fails after `timeoutMs`. A failed
// MPI call, a watchdog's verdict, a bad argument, a receive of another count than was
// sent, or (when the sequence check is on) processes whose exchanges differ, fails the
// process: one line "qvadd mpi: rank R: ..." with the tail of its exchange log goes to stderr,
// and then, with `abortOnFault`, MPI_Abort ends every process of the run (mpirun ends
// non-zero); without it the failure is sticky and every later exchange returns it at once.
// The sequence check (on by default in builds without NDEBUG) gathers each collective's header
// (a hash of the sequence so far, the call, the element type and the count) from every process
// before the payload moves.
#ifndef QVREFMPI_H
#define QVREFMPI_H

#include <cstdint>
#include <string>
#include <vector>

#include "qvadd_instance.h"
#include "qvhost.h"

// Statuses of the MPI layer (host status range).
#define QV_MPI_ERR_MISMATCH 0x803FC050u // the processes' exchanges differ
#define QV_MPI_ERR_TIMEOUT  0x803FC051u // a wait ran out of time
#define QV_MPI_ERR_COMM     0x803FC052u // an MPI call failed (a process died, the link broke)
#define QV_MPI_ERR_ARGUMENT 0x803FC053u // a bad element type, count, buffer, peer or call
#define QV_MPI_ERR_INIT     0x803FC054u // MPI could not be started

struct QVMpiConfig {
    int64_t timeoutMs = 45000;             // watchdog of every wait
    int64_t chunkElements = INT32_MAX;     // elements per MPI call, 1 .. 2^31 - 1
    int64_t pieceBytes = int64_t(1) << 20; // and at most this many bytes per MPI call
    std::string tracePath;                 // empty: no trace; "%r" becomes the rank, else
                                           // ".<rank>" is appended when there are several ranks
    int32_t checkSequence = -1;            // -1 the build's default, 0 off, 1 on
    bool abortOnFault = true;              // MPI_Abort after the fault's message
    // Called (when set) right before the layer's MPI_Abort, which ends the process without
    // its exit handlers: the host removes its partial outputs there.
    void (*beforeAbort)() = nullptr;
    // Fault injection for tests: the process of rank `faultRank` sleeps `stallMs` before its
    // `stallAtExchange`-th exchange (counted from 1), ends itself by SIGKILL at its
    // `killAtExchange`-th, or stops itself by SIGSTOP at its `stopAtExchange`-th.
    int32_t faultRank = -1;
    int64_t stallAtExchange = 0;
    int64_t stallMs = 0;
    int64_t killAtExchange = 0;
    int64_t stopAtExchange = 0;
    // ... or, in its `slowAtExchange`-th exchange, holds the layer's MPI lock for `slowPieceMs`
    // after starting each piece, as a slow MPI call would: nothing of the layer calls MPI then.
    int64_t slowAtExchange = 0;
    int64_t slowPieceMs = 0;
};

// One exchange as a process logged it. op: 0 a task through the runner override (type holds
// the task code), 1 transfer, 2 broadcast, 3 sum to the coordinator, 4 sum to all.
struct QVMpiLogEntry {
    int64_t index = 0; // from 1
    int32_t op = 0;
    int32_t type = 0;
    int64_t count = 0;
    int32_t peer = -1;      // transfer: the other process
    int32_t direction = -1; // transfer: 1 send, 0 receive
    uint64_t hashIn = 0;    // the buffer's bytes as passed in
    uint64_t hashOut = 0;   // as handed back
    double seconds = 0.0;   // time in the call
    QVStatus status = 0;
};

struct QVMpi;

// Starts MPI when it is not started yet (threads serialized), duplicates MPI_COMM_WORLD and
// sets its error handler to return. Null with *status set on failure.
QVMpi *qvMpiInit(int *argc, char ***argv, const QVMpiConfig &config, QVStatus *status = nullptr);
int32_t qvMpiRank(const QVMpi *mpi);
int32_t qvMpiSize(const QVMpi *mpi);
// The engine mode of this process: local when it runs alone, else coordinator on rank 0 and
// data node on the others.
uint32_t qvMpiMode(const QVMpi *mpi);

// Sets the instance's callbacks and, in the distributed modes, attributes 6 (data nodes) and 7
// (this data node's index from 0). Detach before the instance is destroyed.
QVStatus qvMpiAttach(QVMpi *mpi, QVADDInstance *instance);
void qvMpiDetach(QVMpi *mpi, QVADDInstance *instance);

// The host program's own collective steps, with the same watchdog: a barrier; the largest of
// the processes' statuses (so that every process ends with the same verdict); rank 0's bytes to
// every process.
QVStatus qvMpiBarrier(QVMpi *mpi);
QVStatus qvMpiAgree(QVMpi *mpi, QVStatus mine, QVStatus *agreed);
QVStatus qvMpiShare(QVMpi *mpi, std::string *bytes);
// Every process's bytes to every process, in rank order.
QVStatus qvMpiGather(QVMpi *mpi, const std::string &mine, std::vector<std::string> *all);
// Every process's bytes to rank 0 alone, in rank order (another rank's *all holds its own).
QVStatus qvMpiCollect(QVMpi *mpi, const std::string &mine, std::vector<std::string> *all);
// A value handed along the processes in rank order: qvMpiChainIn gives rank r the bytes that
// rank r - 1 handed on (rank 0 keeps its own), qvMpiChainOut hands this process's bytes to
// rank r + 1 and gives every process the last rank's.
QVStatus qvMpiChainIn(QVMpi *mpi, std::string *bytes);
QVStatus qvMpiChainOut(QVMpi *mpi, std::string *bytes);

// The sticky failure (0 while the layer works) and its message.
QVStatus qvMpiStatus(const QVMpi *mpi);
std::string qvMpiReport(const QVMpi *mpi);
std::vector<QVMpiLogEntry> qvMpiLog(const QVMpi *mpi);
// A log entry as one trace line.
std::string qvMpiEntryText(const QVMpiLogEntry &entry);
// Seconds spent in the node callbacks so far.
double qvMpiExchangeSeconds(const QVMpi *mpi);

// Ends the layer: closes the trace (each line was written whole when it happened, so that a
// trace of a killed process ends at its last complete line), stops the heartbeats, then
// MPI_Finalize, or MPI_Abort with exitCode when the
// layer failed (a failed collective cannot be finished). Returns exitCode (3 when the layer
// failed and exitCode was 0).
int qvMpiFinish(QVMpi *mpi, int exitCode);

#endif
