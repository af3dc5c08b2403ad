// The fit command: the rows read (alone or in parts under mpirun), the model planned, the
// fit run, its messages and tables printed and its output sets saved.
#ifndef QVDRIVE_FIT_COMMAND_H
#define QVDRIVE_FIT_COMMAND_H

#include <cstdint>
#include <functional>
#include <string>

#include "data_parts.h"
#include "fit_args.h"
#include "session.h"

namespace qvdrive {

// One process's part in a run under mpirun (rank 0 the coordinator, 1..N-1 the data nodes).
struct Distributed {
    int32_t rank = 0, size = 1;
    std::function<int(int)> agree;                 // the largest of the processes' codes
    std::function<std::string(std::string)> share; // rank 0's text on every process
    PartChannel parts;
    NodeRun node;
};

// The fit command alone, or as one process of a run across processes (`dist`); its exit code.
int runFitCommand(FitArgs &a, Distributed *dist = nullptr);

} // namespace qvdrive

#endif
