#include "NorvSyncLib/mirror/MirrorPusher.hpp"

#include "NorvSyncLib/mirror/ServerSchema.hpp"

#include <algorithm>

namespace norv {
namespace {

std::string firstLine(std::string text) {
    text = text.substr(0, text.find('\n'));
    return text.empty() ? "unknown error" : text;
}

}  // namespace

MirrorPusher::MirrorPusher(MirrorConfig config, Outbox outbox, std::function<void(const std::string&)> log,
                           Pauses pauses)
    : config_(std::move(config)), outbox_(std::move(outbox)), log_(std::move(log)), pauses_(pauses) {
    thread_ = std::thread([this] { run(); });
}

MirrorPusher::~MirrorPusher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    woken_.notify_one();
    thread_.join();
    disconnect();
}

void MirrorPusher::wake() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    woken_.notify_one();
}

PusherState MirrorPusher::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void MirrorPusher::disconnect() {
    if (server_) PQfinish(server_);
    server_ = nullptr;
}

// Connects when needed, then pushes one batch. Errors are kept in the state, never thrown.
bool MirrorPusher::pushOnce() {
    try {
        if (!server_) {
            server_ = PQconnectdb(config_.connection.c_str());
            if (PQstatus(server_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(server_));
            prepareServerSchema(server_, config_.schema);
            log_("Mirror connected (" + config_.description() + ")");
            std::lock_guard lock(mutex_);
            state_.connected = true;
        }
        const auto batch = outbox_.oldest(kBatchChanges);
        if (batch.empty()) return true;
        std::vector<MirrorChange> changes;
        for (const auto& entry : batch) changes.push_back(entry.change);
        pushChanges(server_, config_.schema, changes);
        outbox_.removeThrough(batch.back().id);
        std::lock_guard lock(mutex_);
        state_.lastPush = std::chrono::system_clock::now();
        state_.lastError.clear();
        pending_ = pending_ || batch.size() == kBatchChanges;  // more may wait
        return true;
    } catch (const std::exception& error) {
        disconnect();
        std::lock_guard lock(mutex_);
        if (state_.lastError.empty()) log_("Mirror push failed: " + firstLine(error.what()));  // once per outage
        state_.connected = false;
        state_.lastError = firstLine(error.what());
        return false;
    }
}

void MirrorPusher::run() {
    auto pause = pauses_.first;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const bool due = pending_;
        pending_ = false;
        lock.unlock();
        const bool pushed = !due || pushOnce();
        lock.lock();
        if (!pushed) {
            woken_.wait_for(lock, pause, [this] { return stopping_; });
            pause = std::min(pause * 2, pauses_.longest);
            pending_ = true;
            continue;
        }
        pause = pauses_.first;
        woken_.wait(lock, [this] { return stopping_ || pending_; });
    }
}

}  // namespace norv
