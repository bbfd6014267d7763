#include "NorvSyncLib/daemon/InstanceLock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace norv {
namespace {

// A record lock over the whole file: the kernel names its holder's pid to anyone who asks, and
// drops it when the holder ends, however it ends.
struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The pid of the process that holds the lock, or 0 when it has just been released.
pid_t holderOf(int fd) {
    struct flock probe = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
    return probe.l_pid;
}

}  // namespace

std::optional<int> InstanceLock::holder(const DataPaths& paths) {
    const int fd = ::open(paths.lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    const pid_t pid = holderOf(fd);
    ::close(fd);
    return pid > 0 ? std::optional<int>(pid) : std::nullopt;
}

InstanceLock::InstanceLock(const DataPaths& paths) {
    const std::string& path = paths.lockPath;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open the lock file " + path + ": " + std::strerror(errno));
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd_, F_SETLK, &lock) != 0) {
        const int error = errno;
        const pid_t holder = error == EACCES || error == EAGAIN ? holderOf(fd_) : 0;
        ::close(fd_);
        if (error != EACCES && error != EAGAIN) {
            throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
        }
        throw std::runtime_error("NorvSync is already running for " + paths.dataDirectory +
                                 (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()));
    }
    // For people and tools that look: the kernel's answer above is the one the daemon relies on.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same.
    }
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace norv
