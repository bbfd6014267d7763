/*
 * Makes one non-blocking Unix socket behave like a blocking line connection. Requests gather in
 * outgoing_ and leave only while something waits for input: waitAndRead() polls both directions,
 * sends through writeSome() and reads through readSome() into incoming_, from which takeLine() and
 * nextLineInPieces() cut lines. Calls that expect a particular answer match it by id and pass over
 * other lines. Failures surface as ClientFailure.
 */
#include "NorvSyncLib/transport/LineClient.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace norv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 256 << 10;

std::string noDaemonText(const std::string& socketPath, const std::string& reason) {
    return "no NorvSync daemon at " + socketPath + " (" + reason +
           ")\nStart one with `NorvSync &`, or `systemctl --user start norvsync` where the service is installed.";
}

// Gives poll() its timeout: -1 waits for ever, and a deadline already past gives 0, a single look
// without waiting. The cap keeps the value within an int.
int remainingMillis(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

sockaddr_un addressOf(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes: a 108-byte
    // sun_path takes at most 107 characters.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        throw ClientFailure(ClientFailure::Kind::badRequest, "socket path is empty or too long: " + socketPath);
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    return address;
}

}  // namespace

LineClient::LineClient(const std::string& socketPath, std::chrono::milliseconds timeout) : timeout_(timeout) {
    // Checked before the socket is opened, so that a bad path throws with no descriptor to close.
    const sockaddr_un address = addressOf(socketPath);
    const auto deadline = Clock::now() + timeout;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw ClientFailure(ClientFailure::Kind::noDaemon, noDaemonText(socketPath, std::strerror(errno)));
    // A full listen backlog refuses a non-blocking connect with EAGAIN: try again until the deadline.
    while (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved at once, because close() may change errno before the message is made. The failure
        // branches close the descriptor themselves, since a constructor that throws gets no
        // destructor call.
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN) {
            ::close(fd_);
            fd_ = -1;
            throw ClientFailure(ClientFailure::Kind::noDaemon, noDaemonText(socketPath, std::strerror(error)));
        }
        // Tested only after a refused attempt, so even a zero timeout tries to connect once.
        if (Clock::now() >= deadline) {
            ::close(fd_);
            fd_ = -1;
            throw ClientFailure(ClientFailure::Kind::timedOut, "timed out connecting to " + socketPath);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

LineClient::~LineClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t LineClient::queue(const std::string& method, std::optional<Request::Params> params) {
    // Ids start at 1, which leaves 0 free to mean "no id" in sendPipelined().
    const Request request{++lastId_, method, std::move(params)};
    if (!appendLine(outgoing_, request)) throw ClientFailure(ClientFailure::Kind::badRequest, "the request holds a number that is not finite");
    return lastId_;
}

void LineClient::queueLine(const std::string& line) { outgoing_ += line; }

void LineClient::writeSome() {
    while (sent_ < outgoing_.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end the
        // process.
        const ssize_t written = ::send(fd_, outgoing_.data() + sent_, outgoing_.size() - sent_, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            throw ClientFailure(ClientFailure::Kind::noDaemon, std::string("the daemon closed the connection (") + std::strerror(errno) + ")");
        }
        sent_ += static_cast<size_t>(written);
    }
    // Emptied only when everything has gone, since waitAndRead() takes a non-empty buffer as bytes
    // still to send. If 4 of 10 bytes were taken, sent_ stays 4 and the next call goes on from
    // there.
    if (sent_ == outgoing_.size()) {
        outgoing_.clear();
        sent_ = 0;
    }
}

bool LineClient::readSome() {
    const size_t before = incoming_.size();
    incoming_.resize(before + kReadChunk);
    ssize_t got;
    do got = ::recv(fd_, incoming_.data() + before, kReadChunk, 0);
    while (got < 0 && errno == EINTR);
    // Cuts the buffer back to what arrived; a failed read counts as 0 bytes. EAGAIN therefore
    // returns true with nothing added, and only end of stream returns false.
    incoming_.resize(before + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0 && errno != EAGAIN) {
        throw ClientFailure(ClientFailure::Kind::noDaemon, std::string("the connection to the daemon failed (") + std::strerror(errno) + ")");
    }
    return got != 0;
}

// Lines are taken from the front by moving `taken_`; the buffer is compacted only when it runs
// dry, so that thousands of short answers in one read cost no quadratic copying.
std::optional<std::string> LineClient::takeLine() {
    // With "ab\ncd" buffered, the first call returns "ab" and sets taken_ to 3. The second finds
    // no line feed, drops those 3 bytes and sets scanned_ to 2, so the search after the next read
    // skips "cd".
    const size_t end = incoming_.find('\n', std::max(scanned_, taken_));
    if (end == std::string::npos) {
        incoming_.erase(0, taken_);
        taken_ = 0;
        scanned_ = incoming_.size();
        return std::nullopt;
    }
    std::string line = incoming_.substr(taken_, end - taken_);
    taken_ = end + 1;
    return line;
}

// Returns after one read, which may bring part of a line or several lines, so callers look at the
// buffer again and loop.
void LineClient::waitAndRead(std::optional<Clock::time_point> deadline) {
    while (true) {
        // POLLOUT is asked for only while bytes are queued; an idle socket is nearly always
        // writable and would wake the poll at once, over and over.
        pollfd watch{fd_, static_cast<short>(POLLIN | (outgoing_.empty() ? 0 : POLLOUT)), 0};
        const int ready = ::poll(&watch, 1, remainingMillis(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) throw ClientFailure(ClientFailure::Kind::timedOut, "timed out waiting for the daemon's answer");
        if (watch.revents & POLLOUT) writeSome();
        // A hang-up or error is also read, so that bytes still buffered are collected before the
        // end is reported.
        if (!(watch.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!readSome()) throw ClientFailure(ClientFailure::Kind::noDaemon, "the daemon closed the connection");
        return;
    }
}

std::string LineClient::nextLine(std::optional<std::chrono::milliseconds> timeout) {
    std::optional<Clock::time_point> deadline;
    // Fixed once for the whole line, so a line trickling in does not extend it.
    if (timeout) deadline = Clock::now() + *timeout;
    while (true) {
        // A line already buffered is returned without touching the socket; queued requests then
        // stay queued until a later wait.
        if (auto line = takeLine()) return *line;
        waitAndRead(deadline);
    }
}

// Whatever has arrived of the line goes out at once; only the bytes after its line feed stay.
void LineClient::nextLineInPieces(const std::function<void(std::string_view)>& piece) {
    while (true) {
        const size_t end = incoming_.find('\n', taken_);
        const size_t stop = end == std::string::npos ? incoming_.size() : end;
        // The view points into incoming_ and holds only during the call. If "abc" arrives and then
        // "de\nf", the pieces are "abc" and "de", and "f" stays for the next line. An empty line
        // gives no piece.
        if (stop > taken_) piece(std::string_view(incoming_).substr(taken_, stop - taken_));
        if (end != std::string::npos) {
            taken_ = end + 1;
            return;
        }
        incoming_.clear();
        taken_ = scanned_ = 0;
        waitAndRead(Clock::now() + timeout_);
    }
}

std::string LineClient::call(const std::string& method, std::optional<Request::Params> params) {
    const std::int64_t id = queue(method, std::move(params));
    // The request is already queued, so the empty line adds nothing and only the wait remains.
    return callLine({}, id);
}

std::string LineClient::callLine(const std::string& line, std::int64_t id) {
    queueLine(line);
    while (true) {
        std::string answer = nextLine(timeout_);
        // Any other line is dropped, including answers to requests queued earlier, and each one
        // restarts the timeout.
        if (answerId(answer) == id) return answer;
    }
}

void LineClient::sendPipelined(const std::string& method, size_t count,
                               const std::function<Request::Params(size_t)>& paramsOf,
                               const std::function<void(size_t, const std::string&)>& answered, size_t window) {
    // Maps the id of each unanswered request to its index, so answers may come in any order. With
    // a window of 2, requests 0 and 1 go first and request 2 is queued after either is answered.
    // The window must be at least 1, or nothing would be queued.
    std::unordered_map<std::int64_t, size_t> pending;
    size_t next = 0;
    while (next < count || !pending.empty()) {
        while (next < count && pending.size() < window) {
            pending.emplace(queue(method, paramsOf(next)), next);
            ++next;
        }
        const std::string line = nextLine(timeout_);
        // A line without an id becomes 0, which is never pending.
        auto found = pending.find(answerId(line).value_or(0));
        if (found == pending.end()) continue;  // an event
        const size_t index = found->second;
        pending.erase(found);
        answered(index, line);
    }
}

std::vector<std::string> LineClient::callAll(const std::string& method, const std::vector<Request::Params>& requests) {
    // Sized beforehand because answers are stored by index as they arrive. A failure midway
    // throws, and the answers so far are lost.
    std::vector<std::string> answers(requests.size());
    sendPipelined(method, requests.size(), [&](size_t i) { return requests[i]; },
                  [&](size_t i, const std::string& line) { answers[i] = line; });
    return answers;
}

std::optional<std::int64_t> answerId(std::string_view line) {
    // The daemon writes the id first; anything else is read in full.
    constexpr std::string_view kPrefix = "{\"id\":";
    if (line.starts_with(kPrefix)) {
        std::int64_t id = 0;
        const char* begin = line.data() + kPrefix.size();
        auto [end, error] = std::from_chars(begin, line.data() + line.size(), id);
        // For {"id":17,"result" the digits end at the comma and 17 is returned without decoding
        // the rest. A number such as 1.5 stops at the point and goes to the full decoder.
        if (error == std::errc() && end != begin && (*end == ',' || *end == '}')) return id;
    }
    auto response = decodeResponse(line);
    return response ? response->id : std::nullopt;
}

}  // namespace norv
