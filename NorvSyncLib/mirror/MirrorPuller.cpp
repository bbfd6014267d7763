#include "NorvSyncLib/mirror/MirrorPuller.hpp"

#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace norv {

MirrorPuller::MirrorPuller(MirrorConfig config, Inbox inbox, std::function<void(const std::string&)> log,
                           MirrorPusher::Pauses pauses)
    : config_(std::move(config)), inbox_(std::move(inbox)), log_(std::move(log)), pauses_(pauses) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) throw std::runtime_error("eventfd failed");
    thread_ = std::thread([this] { run(); });
}

MirrorPuller::~MirrorPuller() {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(stopFd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
    if (server_) PQfinish(server_);
    ::close(stopFd_);
}

PullerState MirrorPuller::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void MirrorPuller::connect() {
    server_ = PQconnectdb(config_.connection.c_str());
    if (PQstatus(server_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(server_));
    prepareServerSchema(server_, config_.schema);
    execute(server_, "LISTEN " + quotedSchema(server_, notificationChannel(config_.schema)));
    std::lock_guard lock(mutex_);
    state_.connected = true;
}

void MirrorPuller::pullAll() {
    while (true) {
        const auto changes = pullChanges(server_, config_.schema, inbox_.lastNumber(), kBatchChanges);
        if (!changes.empty()) inbox_.apply(changes);
        {
            std::lock_guard lock(mutex_);
            state_.lastPull = std::chrono::system_clock::now();
            state_.lastError.clear();
        }
        if (changes.size() < static_cast<size_t>(kBatchChanges)) return;
    }
}

// Waits for a notification (or the stop, or the timeout); takes every notification waiting, as
// one pull covers them all.
bool MirrorPuller::waitForNews(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {server_ ? PQsocket(server_) : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) < 0 && errno != EINTR) return true;
    if (fds[0].revents) return false;
    if (server_ && fds[1].revents) {
        if (!PQconsumeInput(server_)) throw std::runtime_error(PQerrorMessage(server_));
        while (PGnotify* note = PQnotifies(server_)) PQfreemem(note);
    }
    return true;
}

void MirrorPuller::fail(const std::exception& error) {
    if (server_) PQfinish(server_);
    server_ = nullptr;
    std::string text = error.what();
    text = text.substr(0, text.find('\n'));
    std::lock_guard lock(mutex_);
    if (state_.lastError.empty()) log_("Mirror pull failed: " + text);  // once per outage
    state_.connected = false;
    state_.lastError = text.empty() ? "unknown error" : text;
}

void MirrorPuller::run() {
    auto pause = pauses_.first;
    while (true) {
        try {
            if (!server_) connect();
            pullAll();
            pause = pauses_.first;
            // A notification can be lost with the connection; a pull now and then covers that.
            if (!waitForNews(pauses_.longest)) return;
        } catch (const std::exception& error) {
            fail(error);
            if (!waitForNews(pause)) return;
            pause = std::min(pause * 2, pauses_.longest);
        }
    }
}

}  // namespace norv
