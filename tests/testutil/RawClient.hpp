#pragma once
// A blocking test client for the daemon's socket: writes raw bytes, reads lines with a deadline.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace norv::test {

using namespace std::chrono_literals;

class RawClient {
public:
    // Connects to the socket at `path`; throws std::runtime_error when that fails.
    explicit RawClient(const std::string& path);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::string_view bytes);
    // The next line without its line feed; empty when none arrives in time or the peer closed.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5s);
    // True when the peer closes the connection (end of stream) within the timeout.
    bool waitForClose(std::chrono::milliseconds timeout = 5s);
    // True once the daemon has begun to answer (bytes wait to be read), within the timeout; reads
    // nothing, so that the daemon's answer is left unread.
    bool waitForAnswer(std::chrono::milliseconds timeout = 10s);
    void shutdownSending();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Polls until `path` exists as a socket or the timeout passes.
bool waitForSocket(const std::string& path, std::chrono::milliseconds timeout = 5s);

}  // namespace norv::test
