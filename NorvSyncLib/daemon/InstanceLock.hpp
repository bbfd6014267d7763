#pragma once
// One daemon per data directory: an exclusive record lock on a file in it, taken before the store
// is opened or the socket path touched and held until the process ends. The lock goes with the
// process however it ends (the kernel drops it), so a crash never leaves a stale lock behind, and
// the kernel names the holder's pid to a second daemon. The process must not open and close the
// lock file elsewhere: closing any descriptor of it would release a record lock.

#include "NorvSyncLib/daemon/DataPaths.hpp"

#include <optional>
#include <string>

namespace norv {

class InstanceLock {
public:
    // Takes the lock on the lock file (created owner-only when missing) and writes this
    // process's pid into it. Throws std::runtime_error naming the daemon that holds it (its pid
    // when known) or why the file cannot be used.
    explicit InstanceLock(const DataPaths& paths);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;

    // The pid of the daemon holding the lock on `directory`, when one does. For other programs
    // only: the daemon itself must not call it (it opens and closes the lock file).
    static std::optional<int> holder(const DataPaths& paths);

    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace norv
