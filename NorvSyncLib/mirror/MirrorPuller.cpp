#include "NorvSyncLib/mirror/MirrorPuller.hpp"

#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace norv {

MirrorPuller::MirrorPuller(MirrorConfig config, Inbox inbox, MirrorLog log, MirrorPauses pauses)
    : ServerLink(std::move(config), std::move(log), pauses, "Mirror pull"), inbox_(std::move(inbox)) {
    thread_ = std::thread([this] { run(); });
}

MirrorPuller::~MirrorPuller() { stop(); }

void MirrorPuller::stop() {
    stop_.raise();
    if (thread_.joinable()) thread_.join();
}

void MirrorPuller::connect() {
    server_ = connectToServer(config_, stop_);
    execute(server_.get(), "LISTEN " + quotedSchema(server_.get(), notificationChannel(config_.schema)));
    inbox_.meetServer(serverIdentity(server_.get(), config_.schema));
    markConnected();
}

void MirrorPuller::pullAll() {
    while (true) {
        const std::int64_t after = inbox_.lastNumber();
        const auto pulled = pullChanges(server_.get(), config_.schema, after, kBatchChanges, inbox_.device);
        if (!pulled.changes.empty() || pulled.lastNumber != after) inbox_.apply(pulled.changes, pulled.lastNumber);
        markSucceeded();
        if (pulled.changes.size() < static_cast<size_t>(kBatchChanges)) return;
    }
}

// Takes every notification waiting, as one pull covers them all; this device's own pushes are
// no news. Notifications that arrived during the last pull are already read: they count first.
bool MirrorPuller::waitForNews(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (server_ && takeNews()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {server_ ? PQsocket(server_.get()) : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) < 0 && errno != EINTR) {
            return !stop_.raised();
        }
        if (fds[0].revents) return false;
        if (!server_ || !fds[1].revents) return true;  // the time is up: a pull now and then
        if (!PQconsumeInput(server_.get())) throw std::runtime_error(PQerrorMessage(server_.get()));
    }
}

bool MirrorPuller::takeNews() {
    bool news = false;
    while (PGnotify* note = PQnotifies(server_.get())) {
        news = news || inbox_.device != note->extra;
        PQfreemem(note);
    }
    return news;
}

void MirrorPuller::run() {
    auto pause = pauses_.first;
    while (!stop_.raised()) {
        try {
            if (!server_) connect();
            pullAll();
            pause = pauses_.first;
            if (!waitForNews(pauses_.longest)) break;
        } catch (const std::exception& error) {
            fail(error);
            if (!waitForNews(pause)) break;
            pause = std::min(pause * 2, pauses_.longest);
        }
    }
    disconnect();
}

}  // namespace norv
