#pragma once
// What the daemon says to and takes from a service manager (systemd): the listening socket it
// hands over for socket activation, and the readiness and stopping notices of Type=notify. Both
// are no-ops when the daemon was not started by one.

#include <optional>
#include <string>

namespace norv {

struct HandedSocket {
    int fd;
    std::string path;
};

// The listening Unix stream socket passed as LISTEN_FDS, if any. Throws std::runtime_error when
// the service manager passed something else (several descriptors, or not such a socket).
std::optional<HandedSocket> takeHandedSocket();

// "READY=1", "STOPPING=1": sent only when NOTIFY_SOCKET names the manager's socket.
void notifyServiceManager(const char* state);

}  // namespace norv
