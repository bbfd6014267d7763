#pragma once
// One connection of `norv` to the daemon: lines out, lines in, with a deadline on connecting and
// on each awaited line. Writing and reading go on together, so that many requests can be in
// flight without either side blocking the other.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace norv::cli {

class DaemonLink {
public:
    // Connects within `timeout`. Throws CliFailure: kNoDaemon when nothing listens at `socketPath`
    // (with a hint how to start the daemon), kTimedOut when connecting takes too long.
    DaemonLink(const std::string& socketPath, std::chrono::milliseconds timeout);
    ~DaemonLink();
    DaemonLink(const DaemonLink&) = delete;
    DaemonLink& operator=(const DaemonLink&) = delete;

    // Queues a request with a new id and returns that id; sent by the next wait for a line.
    std::int64_t queue(const std::string& method, std::optional<Request::Params> params = std::nullopt);
    // Queues a line as it stands (it must end in a line feed).
    void queueLine(const std::string& line);
    // Sends what is queued while waiting for the next line from the daemon (without its line
    // feed). Throws CliFailure kTimedOut after `timeout` (empty: wait for ever), and kNoDaemon
    // when the daemon closes the connection.
    std::string nextLine(std::optional<std::chrono::milliseconds> timeout);
    // Sends one request and returns the raw line answering it; event lines met on the way are
    // dropped.
    std::string call(const std::string& method, std::optional<Request::Params> params = std::nullopt);
    // Like call(), but for a request line of the caller's own (its id must be `id`).
    std::string callLine(const std::string& line, std::int64_t id);

    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    void writeSome();
    bool readSome();  // false at end of stream
    std::optional<std::string> takeLine();

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::int64_t lastId_ = 0;
    std::string outgoing_;
    size_t sent_ = 0;
    std::string incoming_;
    size_t taken_ = 0;    // bytes of incoming_ already returned as lines
    size_t scanned_ = 0;  // bytes of incoming_ known to hold no line feed
};

// Sends `count` requests of one method on one connection, at most `window` of them unanswered at
// a time (below the daemon's own bound, so that it never stops reading), and calls
// `answered(i, line)` for the answer to request i as it arrives.
void sendPipelined(DaemonLink& link, const std::string& method, size_t count,
                   const std::function<Request::Params(size_t)>& paramsOf,
                   const std::function<void(size_t, const std::string&)>& answered, size_t window = 200);

// The id of an answer line, when it has one.
std::optional<std::int64_t> answerId(const std::string& line);

}  // namespace norv::cli
