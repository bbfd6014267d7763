#include "NorvSyncLib/mirror/ServerConnection.hpp"

#include "NorvSyncLib/mirror/ServerSchema.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace norv {

MirrorStop::MirrorStop() : fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("eventfd failed");
}

MirrorStop::~MirrorStop() { ::close(fd_); }

void MirrorStop::raise() {
    std::lock_guard lock(mutex_);
    if (raised_) return;
    raised_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
    if (attached_ && PQsocket(attached_) >= 0) ::shutdown(PQsocket(attached_), SHUT_RDWR);
}

bool MirrorStop::raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
}

void MirrorStop::attach(PGconn* connection) {
    std::lock_guard lock(mutex_);
    attached_ = connection;
    if (raised_ && PQsocket(connection) >= 0) ::shutdown(PQsocket(connection), SHUT_RDWR);
}

void MirrorStop::detach() {
    std::lock_guard lock(mutex_);
    attached_ = nullptr;
}

namespace {

// The first line of an error text, for log lines and the mirror's state.
std::string firstLineOf(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "unknown error" : line;
}

// A device that vanishes while it holds a lock, or a statement that never ends, holds the other
// devices up for seconds rather than until the server's TCP keep-alive gives up (hours). The push
// lock is held for one statement, so a device that waits longer than lock_timeout waits for
// a device that is gone, or for a server that is overloaded; either way it tries again later.
constexpr const char* kSessionTimeouts =
    "-c lock_timeout=10000 -c statement_timeout=30000 -c idle_in_transaction_session_timeout=15000";

// Drives a connection started with PQconnectStartParams to its end.
void finishConnecting(PGconn* server, MirrorStop& stop, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK) {
        if (polling == PGRES_POLLING_FAILED) throw std::runtime_error(firstLineOf(PQerrorMessage(server)));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("timeout expired while connecting");
        pollfd fds[2] = {{stop.fd(), POLLIN, 0},
                         {PQsocket(server), static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            throw std::runtime_error("poll failed while connecting");
        }
        if (fds[0].revents) throw std::runtime_error("stopping");
        if (fds[1].revents) polling = PQconnectPoll(server);
    }
}

}  // namespace

PgConnection connectToServer(const MirrorConfig& config, MirrorStop& stop, std::chrono::milliseconds timeout) {
    // Ours first: values in the connection string, expanded from "dbname", override them.
    const char* keywords[] = {"keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                              "options", "application_name", "dbname", nullptr};
    const char* values[] = {"30", "10", "3", "20000", kSessionTimeouts, "NorvSync", config.connection.c_str(), nullptr};
    PgConnection server(PQconnectStartParams(keywords, values, 1), &PQfinish);
    if (!server) throw std::runtime_error("out of memory while connecting");
    if (PQstatus(server.get()) == CONNECTION_BAD) throw std::runtime_error(firstLineOf(PQerrorMessage(server.get())));
    finishConnecting(server.get(), stop, timeout);
    // The server's notices ("schema ... already exists, skipping") would go to standard error.
    PQsetNoticeProcessor(server.get(), [](void*, const char*) {}, nullptr);
    stop.attach(server.get());
    try {
        prepareServerSchema(server.get(), config.schema);
    } catch (...) {
        stop.detach();
        throw;
    }
    return server;
}

ServerLink::ServerLink(MirrorConfig config, MirrorLog log, MirrorPauses pauses, const char* what)
    : config_(std::move(config)), log_(std::move(log)), pauses_(pauses), what_(what) {}

LinkState ServerLink::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

void ServerLink::markConnected() {
    std::lock_guard lock(stateMutex_);
    state_.connected = true;
}

void ServerLink::markSucceeded() {
    std::lock_guard lock(stateMutex_);
    state_.lastSuccess = std::chrono::system_clock::now();
    state_.lastError.clear();
    state_.failingSince.reset();
    state_.waitingFor.clear();
}

void ServerLink::markWaiting(std::string what) {
    std::lock_guard lock(stateMutex_);
    state_.waitingFor = std::move(what);
}

void ServerLink::fail(const std::exception& error) {
    disconnect();
    if (stop_.raised()) return;
    const std::string text = firstLineOf(error.what());
    std::lock_guard lock(stateMutex_);
    if (state_.lastError.empty()) log_(std::string(what_) + " failed: " + text);
    if (!state_.failingSince) state_.failingSince = std::chrono::system_clock::now();
    state_.connected = false;
    state_.lastError = text;
}

void ServerLink::disconnect() {
    stop_.detach();
    server_.reset();
}

}  // namespace norv
