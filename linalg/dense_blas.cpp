#include "linalg/dense_blas.h"

namespace qvdense {

std::mutex &blasLock() {
    static std::mutex lock;
    return lock;
}

} // namespace qvdense
