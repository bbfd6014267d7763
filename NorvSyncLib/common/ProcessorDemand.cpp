#include "NorvSyncLib/common/ProcessorDemand.hpp"

#include <sched.h>

namespace norv {

int processorsAllowed() {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

}  // namespace norv
