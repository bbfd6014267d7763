#pragma once
// A stand-in daemon for client tests: listens on a Unix socket, accepts connections one at a time,
// and writes exactly the bytes a test chooses. Blocking calls on the test's thread.

#include "testutil/RawClient.hpp"

#include <string>

namespace norv::test {

class ScriptedPeer {
public:
    explicit ScriptedPeer(std::string path);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Waits for the next client; false when none comes in time.
    bool accept(std::chrono::milliseconds timeout = 5s);
    // The next line the client sent, without its line feed; empty when none comes in time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5s);
    void write(std::string_view bytes);
    // Ends the current connection from the peer's side.
    void closeConnection();

private:
    std::string path_;
    int listenFd_ = -1;
    int connectionFd_ = -1;
    std::string buffer_;
};

}  // namespace norv::test
