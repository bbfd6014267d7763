/*
 * Plays the listening side of a Unix socket, one connection at a time, with the test choosing when
 * to accept, read, write or hang up. Clients can connect as soon as the constructor returns, but
 * reading and writing need an accept() that succeeded. Bytes received past a line feed wait in
 * buffer_ for the next readLine(), and a new connection starts with it empty.
 */
#include "testutil/ScriptedPeer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace norv::test {

// Unlinks first, because bind fails on a socket file that already exists.
ScriptedPeer::ScriptedPeer(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 8) != 0) {
        throw std::runtime_error("scripted peer cannot listen on " + path_);
    }
}

ScriptedPeer::~ScriptedPeer() {
    closeConnection();
    ::close(listenFd_);
    ::unlink(path_.c_str());
}

bool ScriptedPeer::accept(std::chrono::milliseconds timeout) {
    pollfd waiting{listenFd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return false;
    // Comes after the wait, so a timeout leaves the current connection open.
    closeConnection();
    connectionFd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    buffer_.clear();
    return connectionFd_ >= 0;
}

std::optional<std::string> ScriptedPeer::readLine(std::chrono::milliseconds timeout) {
    while (true) {
        if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        pollfd waiting{connectionFd_, POLLIN, 0};
        // The timeout applies to each wait for bytes, not to the whole line.
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t length = ::recv(connectionFd_, chunk, sizeof chunk, 0);
        if (length <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(length));
    }
}

void ScriptedPeer::write(std::string_view bytes) {
    // MSG_NOSIGNAL turns a vanished reader into an exception here instead of a SIGPIPE.
    if (::send(connectionFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("scripted peer cannot write");
    }
}

void ScriptedPeer::closeConnection() {
    if (connectionFd_ >= 0) ::close(connectionFd_);
    connectionFd_ = -1;
}

}  // namespace norv::test
