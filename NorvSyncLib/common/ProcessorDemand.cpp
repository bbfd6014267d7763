/*
 * Asks the scheduler once for the calling thread's processor mask and keeps the answer.
 */
#include "NorvSyncLib/common/ProcessorDemand.hpp"

#include <sched.h>

namespace norv {

bool anotherProcessorAllowed() {
    static const bool allowed = [] {
        cpu_set_t set;
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
    }();
    return allowed;
}

}  // namespace norv
