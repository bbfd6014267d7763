#include "NorvSyncLib/daemon/InstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace norv {
namespace {

// The holder writes its pid just after taking the lock; a moment's wait covers that gap.
std::string holderPid(int fd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        char text[32] = {};
        const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
        if (length > 0 && text[length - 1] == '\n') return std::string(text, static_cast<size_t>(length - 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}

}  // namespace

InstanceLock::InstanceLock(const std::string& directory) {
    const std::string path = directory + "/norv.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open the lock file " + path + ": " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const std::string pid = error == EWOULDBLOCK ? holderPid(fd_) : "";
        ::close(fd_);
        if (error != EWOULDBLOCK) throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
        throw std::runtime_error("NorvSync is already running for " + directory +
                                 (pid.empty() ? std::string() : " (pid " + pid + ")"));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; only the pid shown to a second daemon is missing.
    }
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace norv
