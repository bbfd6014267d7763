/*
 * Runs the accept chain of a Unix socket server on an asio loop. A bound descriptor goes in
 * through adopt(), which must succeed before listen(); from then on the completion of one accept
 * begins the next, or sets a short timer after an error. A peer that passes the user check becomes
 * a Connection held in connections_ until it reports its end. Closing the acceptor ends the chain,
 * since the accept and timer handlers look at it before going on.
 */
#include "NorvSyncLib/transport/Listener.hpp"

#include "NorvSyncLib/common/Log.hpp"
#include "NorvSyncLib/transport/SocketPath.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norv {
namespace {

using asio::local::stream_protocol;

constexpr std::string_view kTooManyClientsLine = "{\"error\":\"Too many connections\"}\n";
// After a burst of this many connections has ended, the memory they took is handed back.
constexpr size_t kBurstWorthTrimming = 16;

}  // namespace

// The spare is opened now, while descriptors can still be had; if that fails it is -1, and
// turnAwayOneClient() leaves the matter to the retry timer.
Listener::Listener(asio::io_context& io, std::weak_ptr<asio::io_context> loop, const RequestHandler& handler)
    : acceptor_(io), retryTimer_(io), loop_(std::move(loop)), handler_(handler),
      spareDescriptor_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

Listener::~Listener() {
    if (spareDescriptor_ >= 0) ::close(spareDescriptor_);
}

void Listener::adopt(int fd) {
    std::error_code error;
    acceptor_.assign(stream_protocol(), fd, error);
    // A failed assign() has not taken the descriptor over, so it is closed here; either way the
    // caller no longer owns it.
    if (error) {
        ::close(fd);
        throw std::runtime_error("cannot use the socket: " + error.message());
    }
}

bool Listener::listen(const std::string& socketPath) {
    std::error_code error;
    acceptor_.listen(systemMaxBacklog(), error);
    if (error) {
        logLine("Listener failed: " + error.message());
        return false;
    }
    logLine("Listening on " + socketPath);
    acceptNext();
    return true;
}

void Listener::acceptNext() {
    acceptor_.async_accept([self = shared_from_this()](std::error_code error, stream_protocol::socket socket) {
        // Closing the acceptor completes the waiting accept with an error; without this check that
        // would start the retry timer on a closed listener.
        if (!self->acceptor_.is_open()) return;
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
bool Listener::turnAwayOneClient() {
    if (spareDescriptor_ < 0) return false;
    ::close(spareDescriptor_);
    const int client = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
        // The flags keep a client that has gone from raising SIGPIPE, and one that does not read
        // from stalling the loop.
        ssize_t ignored = ::send(client, kTooManyClientsLine.data(), kTooManyClientsLine.size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
        ::close(client);
        logLine("Refused a client: too many open files");
    }
    // Reopened only after the client's descriptor is closed, which frees the place it needs.
    spareDescriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return client >= 0;
}

void Listener::retryAcceptSoon() {
    retryTimer_.expires_after(std::chrono::milliseconds(100));
    retryTimer_.async_wait([self = shared_from_this()](std::error_code error) {
        if (!error && self->acceptor_.is_open()) self->acceptNext();
    });
}

void Listener::handleConnection(stream_protocol::socket socket) {
    if (!peerIsTrusted(socket.native_handle())) {
        logLine("Refused a client of another user");
        return;  // the socket closes here
    }
    // The callback holds the listener weakly: connections_ owns the connection, and a strong
    // pointer back would keep both alive.
    Connection::Host host{&handler_, loop_, [listener = weak_from_this()](const Connection* connection) {
                              if (auto self = listener.lock()) self->removeConnection(connection);
                          }};
    auto connection = std::make_shared<Connection>(std::move(host), std::move(socket), ++lastConnectionId_);
    connections_.push_back(connection);
    ++connectionsSinceTrim_;
    logLine("Client connected (" + std::to_string(connections_.size()) + " total)");
    connection->startReading();
}

void Listener::removeConnection(const Connection* connection) {
    std::erase_if(connections_, [&](const auto& entry) { return entry.get() == connection; });
    // The allocator keeps freed memory for reuse; after a burst has gone it goes back.
    if (connections_.empty() && connectionsSinceTrim_ >= kBurstWorthTrimming) {
        // The count covers accepts since the last trim, not clients open at once: 16 that come one
        // after another also reach the bound.
        connectionsSinceTrim_ = 0;
        ::malloc_trim(0);
    }
}

void Listener::closeEverything(bool logging) {
    if (acceptor_.is_open()) {
        std::error_code ignored;
        acceptor_.close(ignored);
        retryTimer_.cancel();
        if (logging) logLine("Listener cancelled");
    }
    // Walks a copy, because a closing connection may call removeConnection(), which erases from
    // connections_.
    for (auto& connection : std::vector(connections_)) {
        connection->sendWhatFits();
        connection->close(logging);
    }
    connections_.clear();
}

void Listener::broadcastLine(const std::string& line) {
    for (auto& connection : connections_) connection->enqueue(line);
}

}  // namespace norv
