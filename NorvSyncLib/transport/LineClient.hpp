#pragma once
// A plain blocking connection to the daemon's socket for programs that do one thing after
// another (the command-line tool, scripts): request lines out, answer lines in, with a deadline
// on connecting and on each awaited line, and many requests in flight at once. Writing and
// reading go on together, so that neither side blocks the other. One thread at a time.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norv {

class ClientFailure : public std::runtime_error {
public:
    enum class Kind {
        noDaemon,    // nothing serves the socket, or the daemon ended the connection
        timedOut,    // connecting or an answer took longer than the deadline
        badRequest,  // the request cannot be sent (a path too long, a number not finite)
    };
    ClientFailure(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

class LineClient {
public:
    // Requests in flight at once by default: below the daemon's own bound of unanswered requests,
    // so that it never stops reading, and well above what one group commit takes, so that the
    // next group arrives while one is written.
    static constexpr size_t kDefaultWindow = 2000;

    // Connects within `timeout`, which also bounds each awaited line later. Throws ClientFailure.
    LineClient(const std::string& socketPath, std::chrono::milliseconds timeout);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    // Queues a request with a new id and returns that id; sent by the next wait for a line.
    std::int64_t queue(const std::string& method, std::optional<Request::Params> params = std::nullopt);
    // Queues a line as it stands (it must end in a line feed).
    void queueLine(const std::string& line);
    // Sends what is queued while waiting for the next line from the daemon (without its line
    // feed). Throws ClientFailure: timedOut after `timeout` (empty: wait for ever), noDaemon when
    // the daemon closes the connection.
    std::string nextLine(std::optional<std::chrono::milliseconds> timeout);
    // The same, for a line of any length: its bytes are handed to `piece` as they arrive, so that
    // nothing holds the whole line; the last piece ends before the line feed. The deadline
    // applies to each wait for more bytes.
    void nextLineInPieces(const std::function<void(std::string_view)>& piece);
    // Sends one request and returns the raw line answering it; event lines met on the way are
    // dropped.
    std::string call(const std::string& method, std::optional<Request::Params> params = std::nullopt);
    // Like call(), but for a request line of the caller's own (its id must be `id`).
    std::string callLine(const std::string& line, std::int64_t id);

    // Sends `count` requests of one method, at most `window` of them unanswered at a time, and
    // calls answered(i, line) for the answer to request i as it arrives.
    void sendPipelined(const std::string& method, size_t count, const std::function<Request::Params(size_t)>& paramsOf,
                       const std::function<void(size_t, const std::string&)>& answered,
                       size_t window = kDefaultWindow);

    // One request per params, pipelined as above; the answer lines in the order sent.
    std::vector<std::string> callAll(const std::string& method, const std::vector<Request::Params>& requests);

    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    // Waits until the socket can be read (writing what is queued meanwhile); then reads.
    void waitAndRead(std::optional<std::chrono::steady_clock::time_point> deadline);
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

// The id of an answer line, when it has one.
std::optional<std::int64_t> answerId(std::string_view line);

}  // namespace norv
