/*
 * Takes over a listening socket passed by systemd and sends state notices back to it. A descriptor
 * is accepted when it is the single one passed, is a listening Unix stream socket and is bound to
 * a path; otherwise the call throws, except that no descriptor at all gives an empty result.
 */
#include "ServiceManager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>

#include <cstring>
#include <stdexcept>

namespace norv {

std::optional<HandedSocket> takeHandedSocket() {
    // Unsets LISTEN_PID and LISTEN_FDS, so that nothing the daemon starts takes them for its own.
    const int count = sd_listen_fds(1);
    if (count == 0) return std::nullopt;
    // sd_listen_fds reports failure as a negative errno value, hence the flipped sign.
    if (count < 0) throw std::runtime_error(std::string("cannot read the sockets handed over: ") + std::strerror(-count));
    if (count > 1) throw std::runtime_error("the service manager handed over " + std::to_string(count) + " sockets; one is served");
    const int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        throw std::runtime_error("the descriptor handed over is not a listening Unix stream socket");
    }
    sockaddr_un address{};
    socklen_t length = sizeof address;
    // An abstract name starts with a zero byte and an unbound socket leaves the zeroed buffer as
    // it was, so testing the first byte turns both away.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_path[0] == '\0') {
        throw std::runtime_error("the socket handed over has no path");
    }
    // A path may fill sun_path with no terminating zero, so the array's size bounds the length.
    return HandedSocket{fd, std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path))};
}

void notifyServiceManager(const char* state) { sd_notify(0, state); }

}  // namespace norv
