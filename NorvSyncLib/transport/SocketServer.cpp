#include "NorvSyncLib/transport/SocketServer.hpp"

#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/LineFramer.hpp"
#include "NorvSyncLib/transport/SocketPath.hpp"

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace norv {
namespace {

using asio::local::stream_protocol;

constexpr std::string_view kInvalidJsonLine = "{\"error\":\"Invalid JSON\"}\n";
constexpr size_t kReadChunk = 64 * 1024;
// The strand takes one thread at a time; the other runs request work started from it, so that a
// quick request is answered without waking another thread.
constexpr int kThreads = 2;

// The shortest decimal form of a double that always shows a fraction digit ("5.0", "0.25").
std::string formatSeconds(double seconds) {
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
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

}  // namespace

// One client connection: its socket, its pending partial line and its write queue. Touched only
// on the server's executor.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(SocketServer::Impl& server, stream_protocol::socket socket)
        : server_(server), socket_(std::move(socket)), readBuffer_(kReadChunk) {}

    void startReading() { readMore(); }
    void close(bool logging = true);
    // Queues one complete line; lines queued while a write is in flight go out together next.
    void enqueue(std::string_view line);
    void replyArrived(std::string_view line);
    bool isClosed() const { return closed_; }

private:
    void readMore();
    void processChunk(std::string_view chunk);
    void inputEnded(bool cleanly);
    void writeQueued();
    void closeIfFinished();

    SocketServer::Impl& server_;
    stream_protocol::socket socket_;
    std::vector<char> readBuffer_;
    LineFramer framer_;
    std::string queued_;
    std::string writing_;
    size_t awaitedReplies_ = 0;
    bool inputEnded_ = false;
    bool closed_ = false;
};

struct SocketServer::Impl : std::enable_shared_from_this<SocketServer::Impl> {
    explicit Impl(std::string path) : socketPath(std::move(path)), acceptor(strand), retryTimer(strand) {}

    asio::io_context io;
    // Every listener and connection handler runs here, one at a time; the io_context's other
    // threads run request work meanwhile.
    asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
    std::string socketPath;
    RequestHandler handler;
    stream_protocol::acceptor acceptor;
    asio::steady_timer retryTimer;
    std::vector<std::shared_ptr<Connection>> connections;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::vector<std::thread> threads;

    void runThreads() {
        keepRunning.emplace(io.get_executor());
        for (int i = 0; i < kThreads; ++i) threads.emplace_back([this] { io.run(); });
    }

    // Runs `closing` on the strand, then lets the threads finish the handlers that the closing
    // aborted and the requests still in flight, and end; waits for them. Afterwards no handler
    // holds the server any more.
    template <class Closing>
    void finishThreads(Closing closing) {
        if (threads.empty()) return;
        asio::post(strand, [this, closing] {
            closing();
            keepRunning.reset();
        });
        for (auto& thread : threads) thread.join();
        threads.clear();
    }

    void listen(std::promise<bool>& ready) {
        std::error_code error;
        acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            logLine("Listener failed: " + error.message());
            ready.set_value(false);
            return;
        }
        ::chmod(socketPath.c_str(), 0600);
        logLine("Listening on " + socketPath);
        acceptNext();
        ready.set_value(true);
    }

    void acceptNext() {
        acceptor.async_accept([self = shared_from_this()](std::error_code error, stream_protocol::socket socket) {
            if (!self->acceptor.is_open()) return;
            if (error) {
                self->retryAcceptSoon();  // e.g. out of file descriptors: do not spin
                return;
            }
            self->handleConnection(std::move(socket));
            self->acceptNext();
        });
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
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        connections.push_back(connection);
        logLine("Client connected (" + std::to_string(connections.size()) + " total)");
        connection->startReading();
    }

    void removeConnection(const Connection* connection) {
        std::erase_if(connections, [&](const auto& entry) { return entry.get() == connection; });
    }

    void closeEverything(bool logging) {
        if (acceptor.is_open()) {
            std::error_code ignored;
            acceptor.close(ignored);
            retryTimer.cancel();
            if (logging) logLine("Listener cancelled");
        }
        for (auto& connection : std::vector(connections)) connection->close(logging);
        connections.clear();
    }

    void broadcastLine(const std::string& line) {
        for (auto& connection : connections) connection->enqueue(line);
    }

    SocketServer::ReplyFunction replyFunction(const std::shared_ptr<Connection>& connection) {
        return [server = weak_from_this(), target = std::weak_ptr(connection)](Response response) {
            auto line = encodeLine(response);
            // A response that cannot be encoded still answers its request, so no client waits forever.
            if (!line) line = encodeLine(Response::failure(response.id, "Response could not be encoded"));
            if (auto self = server.lock()) {
                asio::post(self->strand, [target, line = std::move(*line)] {
                    if (auto connection = target.lock()) connection->replyArrived(line);
                });
            }
        };
    }
};

void Connection::readMore() {
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = shared_from_this()](std::error_code error, size_t length) {
                                if (self->closed_) return;
                                if (length > 0) self->processChunk({self->readBuffer_.data(), length});
                                if (self->closed_) return;
                                if (error) {
                                    self->inputEnded(error == asio::error::eof);
                                } else {
                                    self->readMore();
                                }
                            });
}

void Connection::processChunk(std::string_view chunk) {
    framer_.feed(chunk, [this](std::string_view line) {
        auto request = decodeRequest(line);
        if (!request) {
            enqueue(kInvalidJsonLine);
            return;
        }
        if (!server_.handler) return;
        ++awaitedReplies_;
        try {
            server_.handler(std::move(*request), server_.replyFunction(shared_from_this()));
        } catch (const std::exception& error) {
            logLine(std::string("Request handler failed: ") + error.what());
        }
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

void Connection::replyArrived(std::string_view line) {
    if (awaitedReplies_ > 0) --awaitedReplies_;
    enqueue(line);
    closeIfFinished();
}

void Connection::closeIfFinished() {
    if (inputEnded_ && awaitedReplies_ == 0 && writing_.empty() && queued_.empty()) close();
}

void Connection::enqueue(std::string_view line) {
    if (closed_) return;
    queued_.append(line);
    if (writing_.empty()) writeQueued();
}

void Connection::writeQueued() {
    writing_.swap(queued_);
    asio::async_write(socket_, asio::buffer(writing_), [self = shared_from_this()](std::error_code error, size_t) {
        self->writing_.clear();
        if (self->closed_) return;
        if (error) {
            self->close();
        } else if (!self->queued_.empty()) {
            self->writeQueued();
        } else {
            self->closeIfFinished();
        }
    });
}

void Connection::close(bool logging) {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.close(ignored);
    server_.removeConnection(this);
    if (logging) logLine("Client disconnected");
}

SocketServer::SocketServer(std::string socketPath)
    : socketPath_(std::move(socketPath)), impl_(std::make_shared<Impl>(socketPath_)) {}

SocketServer::~SocketServer() {
    impl_->finishThreads([impl = impl_.get()] { impl->closeEverything(false); });
}

bool SocketServer::start(double timeoutSeconds) {
    prepareSocketPath(socketPath_);
    bindOwnerOnly(impl_->acceptor, socketPath_);
    impl_->handler = onRequest;
    impl_->runThreads();

    // Shared with the listen step, which may still run after a timed-out wait has returned.
    auto ready = std::make_shared<std::promise<bool>>();
    auto readiness = ready->get_future();
    asio::post(impl_->strand, [impl = impl_.get(), ready] { impl->listen(*ready); });
    if (readiness.wait_for(std::chrono::duration<double>(timeoutSeconds)) != std::future_status::ready) {
        logLine("Listener timed out waiting for .ready state after " + formatSeconds(timeoutSeconds) + "s");
        return false;
    }
    return readiness.get();
}

void SocketServer::stop() {
    impl_->finishThreads([impl = impl_.get()] { impl->closeEverything(true); });
    ::unlink(socketPath_.c_str());
    logLine("Stopped");
}

void SocketServer::broadcast(const Response& response) {
    auto line = encodeLine(response);
    if (!line) return;
    // A raw pointer: a handler queued on the server's own io_context never outlives the server,
    // while a shared one would keep a stopped server alive through its own queue.
    asio::post(impl_->strand, [impl = impl_.get(), line = std::move(*line)] { impl->broadcastLine(line); });
}

}  // namespace norv

namespace norv {

asio::any_io_executor SocketServer::requestExecutor() { return impl_->io.get_executor(); }

}  // namespace norv
