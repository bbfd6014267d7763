/*
 * Readies a file-system path for a Unix stream socket, binds a socket there, and judges a
 * connected peer by its credentials. SocketServer::start calls prepareSocketPath and then
 * bindOwnerOnly, in that order, because bind fails while an old entry occupies the path. Failures
 * become exceptions with the system's reason, and a returned descriptor is the caller's to close.
 * The functions keep no state of their own, but bindOwnerOnly changes the process-wide umask for
 * the length of the bind.
 */
#include "NorvSyncLib/transport/SocketPath.hpp"

#include "NorvSyncLib/common/Files.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace norv {
namespace {

std::string reason(int error) { return std::strerror(error); }

// True when something accepts connections on the socket at `path`.
bool someoneListensAt(const std::string& path) {
    // Bounds the memcpy below; the zeroed address then still holds a terminator after the longest
    // path.
    if (path.size() > kMaxSocketPathLength) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

void checkSocketPathLength(const std::string& path) {
    if (path.empty()) throw std::runtime_error("the socket path is empty");
    if (path.size() > kMaxSocketPathLength) {
        throw std::runtime_error("the socket path is " + std::to_string(path.size()) +
                                 " bytes long, more than the " + std::to_string(kMaxSocketPathLength) +
                                 " a Unix socket address holds: " + path);
    }
}

void prepareSocketPath(const std::string& path) {
    checkSocketPathLength(path);
    struct stat info {};
    // lstat looks at a symbolic link itself, just as unlink removes the link and not its target.
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISSOCK(info.st_mode) && someoneListensAt(path)) {
            throw std::runtime_error("another process is already listening on " + path);
        }
        if (::unlink(path.c_str()) != 0) {
            throw std::runtime_error("cannot remove the old entry " + path + ": " + reason(errno));
        }
    }
    createPrivateDirectories(parentDirectory(path));
}

int bindOwnerOnly(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot create the socket " + path + ": " + reason(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most 107 of the 108 bytes, so the zeroed last one ends even the longest path.
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
    const mode_t previousMask = ::umask(0077);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved at once, since close may overwrite errno before the message is built.
    const int error = errno;
    ::umask(previousMask);
    if (bound != 0) {
        ::close(fd);
        throw std::runtime_error("cannot create the socket " + path + ": " + reason(error));
    }
    return fd;
}

bool peerIsTrusted(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == geteuid() || credentials.uid == 0;
}

int systemMaxBacklog() {
    int value = 0;
    if (std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(file, "%d", &value) != 1) value = 0;
        std::fclose(file);
    }
    // An unreadable or non-positive setting falls back to the compile-time constant.
    return value > 0 ? value : SOMAXCONN;
}

}  // namespace norv
