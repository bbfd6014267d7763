#pragma once
// How many of the daemon's threads have work that wants a processor now (the writer from taking a
// batch until it sleeps again, a long listing's reads, the helper of a turn of point reads). A
// thread that would rather watch for its next work than sleep does so only while none has: on a
// machine of two processors, a thread that watches would take the processor that another of ours
// needs.

#include <atomic>

namespace norv {

class ProcessorDemand {
public:
    ProcessorDemand() { threads().fetch_add(1, std::memory_order_relaxed); }
    ~ProcessorDemand() { threads().fetch_sub(1, std::memory_order_relaxed); }
    ProcessorDemand(const ProcessorDemand&) = delete;
    ProcessorDemand& operator=(const ProcessorDemand&) = delete;

    static bool none() { return threads().load(std::memory_order_relaxed) == 0; }

private:
    static std::atomic<int>& threads() {
        static std::atomic<int> count{0};
        return count;
    }
};

// Whether the process may run on more than one processor (no, when that cannot be told): watching
// for work, or reading beside another thread of ours, makes sense only beside another processor.
// Read once.
bool anotherProcessorAllowed();

}  // namespace norv
