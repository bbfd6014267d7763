#include "NorvSyncLib/transport/SocketServer.hpp"

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/LineFramer.hpp"
#include "NorvSyncLib/transport/SocketPath.hpp"

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace norv {
namespace {

using asio::local::stream_protocol;

constexpr std::string_view kInvalidJsonLine = "{\"error\":\"Invalid JSON\"}\n";
constexpr std::string_view kLineTooLongLine = "{\"error\":\"Request line too long\"}\n";
constexpr std::string_view kTooManyClientsLine = "{\"error\":\"Too many connections\"}\n";
// A connection is not read while this many of its requests wait for answers, or while this many
// bytes of answers wait to be sent: a client that does not read its answers can neither grow the
// daemon without bound nor push everyone else's requests behind a flood of its own.
constexpr size_t kMaxUnansweredRequests = 256;
constexpr size_t kMaxUnsentBytes = 4 << 20;
// After a burst of this many connections has ended, the memory they took is handed back.
constexpr size_t kBurstWorthTrimming = 16;
constexpr size_t kReadChunk = 64 * 1024;
// How much of a streamed answer may wait unsent before its writer waits too.
constexpr size_t kStreamWindow = 1 << 20;
// Outgoing bytes kept between writes; a connection that once sent a huge answer gives the rest back.
constexpr size_t kKeptWriteCapacity = 256 * 1024;

// The server whose loop runs on this thread, if any: a reply made here needs no hand-off.
thread_local const SocketServer::Impl* tServingLoop = nullptr;

// The shortest decimal form of a double that always shows a fraction digit ("5.0", "0.25").
std::string formatSeconds(double seconds) {
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

// Appends the answer's line; one that cannot be encoded still answers its request, so that no
// client waits forever.
void appendAnswer(std::string& out, const Response& response) {
    if (!appendLine(out, response)) appendLine(out, Response::failure(response.id, "Response could not be encoded"));
}

// Another user's process may not talk to this daemon; root may.
bool peerIsTrusted(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == geteuid() || credentials.uid == 0;
}

// Binds under a restrictive umask so that the socket file is never open to others, not even for
// the moment before it is set to 0600.
void bindOwnerOnly(stream_protocol::acceptor& acceptor, const std::string& path) {
    std::error_code error;
    acceptor.open(stream_protocol(), error);
    if (!error) {
        const mode_t previousMask = ::umask(0077);
        acceptor.bind(stream_protocol::endpoint(path), error);
        ::umask(previousMask);
    }
    if (error) {
        std::error_code ignored;
        acceptor.close(ignored);
        throw std::runtime_error("cannot create the socket " + path + ": " + error.message());
    }
}

// The kernel's own ceiling for a listen backlog; asking for more is cut to it anyway.
int systemMaxBacklog() {
    int value = 0;
    if (std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(file, "%d", &value) != 1) value = 0;
        std::fclose(file);
    }
    return value > 0 ? value : SOMAXCONN;
}

}  // namespace

// One answer streamed to a connection. write() may be called on any thread; the members marked
// so are touched only on the server's thread.
class SocketServer::StreamedAnswer final : public AnswerSink, public std::enable_shared_from_this<StreamedAnswer> {
public:
    StreamedAnswer(std::weak_ptr<Impl> server, std::weak_ptr<Connection> connection)
        : server_(std::move(server)), connection_(std::move(connection)) {}

    bool write(std::string_view piece) override;
    bool abandoned() override;
    bool hasRoom() override;
    void whenRoom(std::function<void()> resume) override;
    void finish() override;
    void abort() override;

    // Pieces written to the socket, or never to be written (the connection ended).
    void sent(size_t bytes);
    void dropped();
    // The answers before this one on its connection are complete: its pieces go out now. Until
    // then it has no room, so that its producer waits without holding anything on its behalf.
    void reachedFront();

    // Server's thread only: pieces that wait for an earlier stream of the connection, whether
    // any piece went out yet, and whether the answer is complete.
    std::string waiting;
    bool begun = false;
    bool finished = false;

private:
    // Runs step(connection) on the server's thread; false when the server is gone.
    template <class Step>
    bool onServer(Step step);

    std::weak_ptr<Impl> server_;
    std::weak_ptr<Connection> connection_;
    // Under the mutex: whether a write now would not wait.
    bool roomNow() const { return gone_ || (atFront_ && unsent_ < kStreamWindow); }
    // Under the mutex; takes the waiting resume when there is room now.
    std::function<void()> resumeIfRoom();
    // Runs change() under the mutex, then wakes whoever waits for room.
    template <class Change>
    void changeThenResume(Change change);

    std::mutex mutex_;
    std::condition_variable roomFreed_;
    size_t unsent_ = 0;
    bool gone_ = false;
    bool atFront_ = false;
    std::function<void()> resume_;
};

using StreamedAnswer = SocketServer::StreamedAnswer;

// One client connection: its socket, its pending partial line, its outgoing bytes and its open
// streamed answers. Touched only on the server's thread.
class SocketServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(SocketServer::Impl& server, stream_protocol::socket socket, std::uint64_t id)
        : server_(server), socket_(std::move(socket)), id_(id), readBuffer_(kReadChunk),
          framer_(SocketServer::kMaxRequestLineBytes) {}

    void startReading() {
        std::error_code ignored;
        socket_.non_blocking(true, ignored);  // writes are tried at once and never block the loop
        readMore();
    }
    void close(bool logging = true);
    // Before a stop: the answers already made go out as far as the socket takes them at once.
    void sendWhatFits();
    // Queues complete lines; they leave with the next write.
    void enqueue(std::string_view lines);
    // The answer to one of this connection's requests, made on the server's thread.
    void answer(const Response& response);
    // The same, encoded on another thread.
    void answerLine(std::string_view line);
    // Streamed answers: opened in request order, written one after another, each whole.
    void streamOpened(std::shared_ptr<StreamedAnswer> stream);
    void streamPiece(StreamedAnswer& stream, std::string_view piece);
    void streamFinished(StreamedAnswer& stream);

private:
    void readMore();
    void afterRead(std::error_code error, size_t length);
    void continueReading(std::error_code error);
    void processChunk(std::string_view chunk);
    void handleLine(std::string_view line);
    bool overBounds() const;
    void resumeReadingIfDrained();
    void inputEnded(bool cleanly);
    void answered();
    void scheduleFlush();
    void writeOutgoing();
    void writeFinished(std::error_code error);
    void closeIfFinished();
    // Where a complete line goes now: out, or held back while a streamed answer is midway.
    std::string& lineDestination();
    void appendStreamed(StreamedAnswer& stream, std::string_view piece);

    SocketServer::Impl& server_;
    stream_protocol::socket socket_;
    const std::uint64_t id_;
    std::vector<char> readBuffer_;
    LineFramer framer_;
    std::string outgoing_;
    std::string writing_;
    // Which streams' bytes are in outgoing_ and writing_, to tell them when they are sent.
    std::vector<std::pair<std::shared_ptr<StreamedAnswer>, size_t>> outgoingStreamed_, writingStreamed_;
    std::deque<std::shared_ptr<StreamedAnswer>> streams_;
    std::string heldLines_;
    size_t awaitedReplies_ = 0;
    // Reading stops while the connection is over its bounds; what the last read brought and was
    // not handled yet stays in readBuffer_, and how that read ended waits with it.
    bool readPaused_ = false;
    bool resumeScheduled_ = false;
    std::string_view unhandled_;
    std::error_code endOfPausedRead_;
    // While a read's lines are handled, answers only collect: the read's end writes them at once.
    bool handlingRead_ = false;
    bool flushScheduled_ = false;
    bool inputEnded_ = false;
    bool closed_ = false;
};

using Connection = SocketServer::Connection;

struct SocketServer::Impl : std::enable_shared_from_this<SocketServer::Impl> {
    explicit Impl(std::string path) : socketPath(std::move(path)), acceptor(io), retryTimer(io) {}
    ~Impl() {
        if (spareDescriptor >= 0) ::close(spareDescriptor);
    }

    // One thread runs it: every listener and connection handler, and the request handlers.
    asio::io_context io{1};
    std::string socketPath;
    RequestHandler handler;
    stream_protocol::acceptor acceptor;
    asio::steady_timer retryTimer;
    std::vector<std::shared_ptr<Connection>> connections;
    std::uint64_t lastConnectionId = 0;
    size_t connectionsSinceTrim = 0;
    // Held back for the moment the process runs out of descriptors: closed, it lets one waiting
    // client be accepted and told, instead of every client hanging in the backlog.
    int spareDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::thread thread;

    void runThread() {
        keepRunning.emplace(io.get_executor());
        thread = std::thread([this] {
            tServingLoop = this;
            io.run();
            tServingLoop = nullptr;
        });
    }

    // Runs `closing` on the server's thread, then lets it finish the handlers that the closing
    // aborted and end; waits for it. Afterwards no handler holds the server any more.
    template <class Closing>
    void finishThread(Closing closing) {
        if (!thread.joinable()) return;
        asio::post(io, [this, closing] {
            closing();
            keepRunning.reset();
        });
        thread.join();
    }

    void listen(std::promise<bool>& ready) {
        std::error_code error;
        acceptor.listen(systemMaxBacklog(), error);
        if (error) {
            logLine("Listener failed: " + error.message());
            ready.set_value(false);
            return;
        }
        logLine("Listening on " + socketPath);
        acceptNext();
        ready.set_value(true);
    }

    void acceptNext() {
        acceptor.async_accept([self = shared_from_this()](std::error_code error, stream_protocol::socket socket) {
            if (!self->acceptor.is_open()) return;
            if (error) {
                if (error == asio::error::no_descriptors && self->turnAwayOneClient()) {
                    self->acceptNext();
                } else {
                    self->retryAcceptSoon();  // do not spin on a lasting error
                }
                return;
            }
            self->handleConnection(std::move(socket));
            self->acceptNext();
        });
    }

    // Out of descriptors: accepts the oldest waiting client on the spare descriptor, tells it why
    // and closes it. False when there is no spare to use.
    bool turnAwayOneClient() {
        if (spareDescriptor < 0) return false;
        ::close(spareDescriptor);
        const int client = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            ssize_t ignored = ::send(client, kTooManyClientsLine.data(), kTooManyClientsLine.size(),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            ::close(client);
            logLine("Refused a client: too many open files");
        }
        spareDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return client >= 0;
    }

    void retryAcceptSoon() {
        retryTimer.expires_after(std::chrono::milliseconds(100));
        retryTimer.async_wait([self = shared_from_this()](std::error_code error) {
            if (!error && self->acceptor.is_open()) self->acceptNext();
        });
    }

    void handleConnection(stream_protocol::socket socket) {
        if (!peerIsTrusted(socket.native_handle())) {
            logLine("Refused a client of another user");
            return;  // the socket closes here
        }
        auto connection = std::make_shared<Connection>(*this, std::move(socket), ++lastConnectionId);
        connections.push_back(connection);
        ++connectionsSinceTrim;
        logLine("Client connected (" + std::to_string(connections.size()) + " total)");
        connection->startReading();
    }

    void removeConnection(const Connection* connection) {
        std::erase_if(connections, [&](const auto& entry) { return entry.get() == connection; });
        // The allocator keeps freed memory for reuse; after a burst has gone it goes back.
        if (connections.empty() && connectionsSinceTrim >= kBurstWorthTrimming) {
            connectionsSinceTrim = 0;
            ::malloc_trim(0);
        }
    }

    void closeEverything(bool logging) {
        if (acceptor.is_open()) {
            std::error_code ignored;
            acceptor.close(ignored);
            retryTimer.cancel();
            if (logging) logLine("Listener cancelled");
        }
        for (auto& connection : std::vector(connections)) {
            connection->sendWhatFits();
            connection->close(logging);
        }
        connections.clear();
    }

    void broadcastLine(const std::string& line) {
        for (auto& connection : connections) connection->enqueue(line);
    }
};

void SocketServer::ReplyFunction::operator()(const Response& response) const {
    auto server = server_.lock();
    if (!server) return;
    if (tServingLoop == server.get()) {
        if (auto connection = connection_.lock()) connection->answer(response);
        return;
    }
    std::string line;
    appendAnswer(line, response);
    asio::post(server->io, [connection = connection_, line = std::move(line)] {
        if (auto target = connection.lock()) target->answerLine(line);
    });
}

std::shared_ptr<AnswerSink> SocketServer::ReplyFunction::openStream() const {
    auto stream = std::make_shared<StreamedAnswer>(server_, connection_);
    if (auto connection = connection_.lock()) {
        connection->streamOpened(stream);
    } else {
        stream->dropped();
    }
    return stream;
}

template <class Step>
bool StreamedAnswer::onServer(Step step) {
    auto server = server_.lock();
    if (!server) {
        dropped();
        return false;
    }
    asio::post(server->io, [self = shared_from_this(), step = std::move(step)]() mutable {
        if (auto connection = self->connection_.lock()) {
            step(*connection);
        } else {
            self->dropped();
        }
    });
    return true;
}

bool StreamedAnswer::abandoned() {
    std::lock_guard lock(mutex_);
    return gone_;
}

bool StreamedAnswer::hasRoom() {
    std::lock_guard lock(mutex_);
    return roomNow();
}

std::function<void()> StreamedAnswer::resumeIfRoom() {
    if (!resume_ || !roomNow()) return nullptr;
    return std::exchange(resume_, nullptr);
}

void StreamedAnswer::whenRoom(std::function<void()> resume) {
    changeThenResume([&] { resume_ = std::move(resume); });
}

// The waiting producer is woken outside the lock: it may write again at once.
template <class Change>
void StreamedAnswer::changeThenResume(Change change) {
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex_);
        change();
        roomFreed_.notify_all();
        resume = resumeIfRoom();
    }
    if (resume) resume();
}

bool StreamedAnswer::write(std::string_view piece) {
    {
        std::unique_lock lock(mutex_);
        roomFreed_.wait(lock, [this] { return gone_ || unsent_ < kStreamWindow; });
        if (gone_) return false;
        unsent_ += piece.size();
    }
    return onServer([self = shared_from_this(), piece = std::string(piece)](Connection& connection) {
        connection.streamPiece(*self, piece);
    });
}

void StreamedAnswer::finish() {
    onServer([self = shared_from_this()](Connection& connection) { connection.streamFinished(*self); });
}

void StreamedAnswer::abort() {
    onServer([](Connection& connection) { connection.close(); });
}

void StreamedAnswer::sent(size_t bytes) {
    changeThenResume([&] { unsent_ -= std::min(unsent_, bytes); });
}

void StreamedAnswer::dropped() {
    changeThenResume([&] { gone_ = true; });
}

void StreamedAnswer::reachedFront() {
    changeThenResume([&] { atFront_ = true; });
}

void Connection::readMore() {
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = shared_from_this()](std::error_code error, size_t length) {
                                if (!self->closed_) self->afterRead(error, length);
                            });
}

void Connection::afterRead(std::error_code error, size_t length) {
    if (length > 0) processChunk({readBuffer_.data(), length});
    if (closed_) return;
    if (readPaused_) {
        endOfPausedRead_ = error;
        return;
    }
    continueReading(error);
}

void Connection::continueReading(std::error_code error) {
    if (error) {
        inputEnded(error == asio::error::eof);
    } else {
        readMore();
    }
}

void Connection::processChunk(std::string_view chunk) {
    handlingRead_ = true;
    const size_t handled = framer_.feed(
        chunk,
        [this](std::string_view line) {
            handleLine(line);
            return !overBounds();
        },
        [this] { lineDestination().append(kLineTooLongLine); });
    handlingRead_ = false;
    unhandled_ = chunk.substr(handled);
    readPaused_ = !unhandled_.empty() || overBounds();
    if (!closed_ && writing_.empty() && !outgoing_.empty()) writeOutgoing();
    resumeReadingIfDrained();
}

void Connection::handleLine(std::string_view line) {
    auto request = decodeRequest(line);
    if (!request) {
        lineDestination().append(kInvalidJsonLine);
        return;
    }
    if (!server_.handler) return;
    ++awaitedReplies_;
    try {
        server_.handler(std::move(*request), ReplyFunction(server_.weak_from_this(), weak_from_this(), id_));
    } catch (const std::exception& error) {
        logLine(std::string("Request handler failed: ") + error.what());
    }
}

bool Connection::overBounds() const {
    return awaitedReplies_ >= kMaxUnansweredRequests ||
           outgoing_.size() + writing_.size() + heldLines_.size() >= kMaxUnsentBytes;
}

// Called when answers were sent or made: a paused connection that is back within its bounds goes
// on with the lines it had not handled, then reads again. Always from a fresh turn of the loop,
// never from inside the read or write that drained it.
void Connection::resumeReadingIfDrained() {
    if (!readPaused_ || resumeScheduled_ || closed_ || overBounds()) return;
    resumeScheduled_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->resumeScheduled_ = false;
        if (!self->readPaused_ || self->closed_ || self->overBounds()) return;
        self->readPaused_ = false;
        if (!self->unhandled_.empty()) {
            self->processChunk(self->unhandled_);
            if (self->closed_ || self->readPaused_) return;
        }
        self->continueReading(std::exchange(self->endOfPausedRead_, {}));
    });
}

// A client that closes its sending side still gets the answers to the requests it sent before;
// the connection ends once they are written. A read error ends it at once.
void Connection::inputEnded(bool cleanly) {
    inputEnded_ = true;
    framer_.clear();
    if (!cleanly) {
        close();
        return;
    }
    closeIfFinished();
}

void Connection::answer(const Response& response) {
    if (closed_) return;
    appendAnswer(lineDestination(), response);
    answered();
}

void Connection::answerLine(std::string_view line) {
    if (closed_) return;
    lineDestination().append(line);
    answered();
}

std::string& Connection::lineDestination() {
    return !streams_.empty() && streams_.front()->begun ? heldLines_ : outgoing_;
}

void Connection::streamOpened(std::shared_ptr<StreamedAnswer> stream) {
    if (closed_) {
        stream->dropped();
        return;
    }
    streams_.push_back(std::move(stream));
    if (streams_.size() == 1) streams_.front()->reachedFront();
}

void Connection::appendStreamed(StreamedAnswer& stream, std::string_view piece) {
    stream.begun = true;
    outgoing_.append(piece);
    if (outgoingStreamed_.empty() || outgoingStreamed_.back().first.get() != &stream) {
        outgoingStreamed_.emplace_back(stream.shared_from_this(), 0);
    }
    outgoingStreamed_.back().second += piece.size();
}

void Connection::streamPiece(StreamedAnswer& stream, std::string_view piece) {
    if (closed_) {
        stream.dropped();
        return;
    }
    if (streams_.front().get() == &stream) {
        appendStreamed(stream, piece);
        scheduleFlush();
    } else {
        stream.waiting.append(piece);
    }
}

// The lines held back during a finished stream follow it; then the next stream goes on.
void Connection::streamFinished(StreamedAnswer& stream) {
    if (closed_) return;
    stream.finished = true;
    while (!streams_.empty() && streams_.front()->finished) {
        streams_.pop_front();
        outgoing_.append(heldLines_);
        heldLines_.clear();
        answered();
        if (streams_.empty()) continue;
        streams_.front()->reachedFront();
        if (streams_.front()->waiting.empty()) continue;
        auto& next = *streams_.front();
        appendStreamed(next, next.waiting);
        next.waiting.clear();
        next.waiting.shrink_to_fit();
    }
    scheduleFlush();
}

void Connection::answered() {
    if (awaitedReplies_ > 0) --awaitedReplies_;
    scheduleFlush();
}

void Connection::enqueue(std::string_view lines) {
    if (closed_) return;
    lineDestination().append(lines);
    scheduleFlush();
}

// Answers that arrive one by one between reads (a write batch's, say) collect until the loop
// turns, then leave together.
void Connection::scheduleFlush() {
    if (handlingRead_ || flushScheduled_ || !writing_.empty()) return;
    flushScheduled_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->flushScheduled_ = false;
        if (self->closed_) return;
        if (self->writing_.empty() && !self->outgoing_.empty()) {
            self->writeOutgoing();
        } else {
            self->closeIfFinished();
        }
        self->resumeReadingIfDrained();
    });
}

void Connection::closeIfFinished() {
    if (inputEnded_ && awaitedReplies_ == 0 && writing_.empty() && outgoing_.empty()) close();
}

// Most answers fit in the socket's buffer at once: written right here, they cost no further turn
// of the loop. The rest waits for the socket to take it.
void Connection::writeOutgoing() {
    writing_.swap(outgoing_);
    writingStreamed_.swap(outgoingStreamed_);
    std::error_code error;
    const size_t written = socket_.write_some(asio::buffer(writing_), error);
    if (error != asio::error::would_block && (error || written == writing_.size())) {
        writeFinished(error);
        return;
    }
    const size_t done = error ? 0 : written;
    asio::async_write(socket_, asio::buffer(writing_.data() + done, writing_.size() - done),
                      [self = shared_from_this()](std::error_code error, size_t) { self->writeFinished(error); });
}

void Connection::writeFinished(std::error_code error) {
    for (auto& [stream, bytes] : writingStreamed_) stream->sent(bytes);
    writingStreamed_.clear();
    writing_.clear();
    if (writing_.capacity() > kKeptWriteCapacity) writing_.shrink_to_fit();
    if (closed_) return;
    if (error) {
        close();
    } else if (!outgoing_.empty()) {
        writeOutgoing();
    } else {
        closeIfFinished();
    }
    resumeReadingIfDrained();
}

void Connection::sendWhatFits() {
    if (closed_ || !writing_.empty() || outgoing_.empty()) return;
    std::error_code ignored;
    socket_.write_some(asio::buffer(outgoing_), ignored);
}

void Connection::close(bool logging) {
    if (closed_) return;
    closed_ = true;
    // Every unfinished stream is here; a finished one has no writer left to wake.
    for (auto& stream : streams_) stream->dropped();
    streams_.clear();
    std::error_code ignored;
    socket_.close(ignored);
    server_.removeConnection(this);
    if (logging) logLine("Client disconnected");
}

SocketServer::SocketServer(std::string socketPath)
    : socketPath_(std::move(socketPath)), impl_(std::make_shared<Impl>(socketPath_)) {}

SocketServer::~SocketServer() {
    impl_->finishThread([impl = impl_.get()] { impl->closeEverything(false); });
}

bool SocketServer::start(double timeoutSeconds) {
    if (handedSocket_) {
        std::error_code error;
        impl_->acceptor.assign(stream_protocol(), *handedSocket_, error);
        if (error) throw std::runtime_error("cannot use the socket handed over: " + error.message());
    } else {
        prepareSocketPath(socketPath_);
        bindOwnerOnly(impl_->acceptor, socketPath_);
        ::chmod(socketPath_.c_str(), 0600);
        boundSocket_ = identityOf(socketPath_);
    }
    impl_->handler = onRequest;
    impl_->runThread();

    // Shared with the listen step, which may still run after a timed-out wait has returned.
    auto ready = std::make_shared<std::promise<bool>>();
    auto readiness = ready->get_future();
    asio::post(impl_->io, [impl = impl_.get(), ready] { impl->listen(*ready); });
    if (readiness.wait_for(std::chrono::duration<double>(timeoutSeconds)) != std::future_status::ready) {
        logLine("Listener timed out waiting for .ready state after " + formatSeconds(timeoutSeconds) + "s");
        return false;
    }
    return readiness.get();
}

void SocketServer::stop() {
    impl_->finishThread([impl = impl_.get()] { impl->closeEverything(true); });
    // Another daemon may have put its own socket at the path since (after this one's was removed).
    if (boundSocket_) removeIfStill(socketPath_, *boundSocket_);
    logLine("Stopped");
}

void SocketServer::broadcast(const Response& response) {
    auto line = encodeLine(response);
    if (!line) return;
    // A raw pointer: a handler queued on the server's own io_context never outlives the server,
    // while a shared one would keep a stopped server alive through its own queue.
    asio::post(impl_->io, [impl = impl_.get(), line = std::move(*line)] { impl->broadcastLine(line); });
}

asio::any_io_executor SocketServer::requestExecutor() { return impl_->io.get_executor(); }

}  // namespace norv
