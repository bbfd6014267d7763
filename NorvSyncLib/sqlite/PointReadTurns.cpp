#include "NorvSyncLib/sqlite/PointReadTurns.hpp"

#include "NorvSyncLib/common/ProcessorDemand.hpp"

#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <iterator>

namespace norv {

PointReadTurns::~PointReadTurns() {
    helper_.stop();
    helper_.join();
}

// A caller that keeps its loop running while it waits (a callback's executor tracks work; a
// coroutine's does not, its spawn does) is on the same loop as one that does not.
asio::any_io_executor PointReadTurns::loopOf(const PointRead& read) {
    return asio::prefer(read.executor(), asio::execution::outstanding_work.untracked);
}

void PointReadTurns::add(std::unique_ptr<PointRead> read) {
    auto executor = loopOf(*read);
    std::unique_lock lock(mutex_);
    if (turn_ && *turn_ != executor) {
        // Another loop's turn is collecting: this read takes a turn of its own.
        lock.unlock();
        postAlone(std::move(read));
        return;
    }
    waiting_.push_back(std::move(read));
    if (turn_) return;
    turn_ = executor;
    lock.unlock();
    // Held weakly: a turn still queued on a loop when the store closes finds nothing to do.
    asio::post(executor, [turns = weak_from_this()] {
        if (auto self = turns.lock()) self->endTurn();
    });
}

void PointReadTurns::postAlone(std::unique_ptr<PointRead> read) {
    auto executor = read->executor();
    asio::post(executor, [turns = weak_from_this(), read = std::move(read)]() mutable {
        auto self = turns.lock();
        if (!self) return;
        Reads alone;
        alone.push_back(std::move(read));
        self->readTogether(alone);
        alone.front()->deliver();
    });
}

void PointReadTurns::endTurn() {
    Reads reads;
    asio::any_io_executor executor;
    {
        std::lock_guard lock(mutex_);
        reads.swap(waiting_);
        executor = *turn_;
        turn_.reset();
    }
    if (reads.size() >= kSharedFrom && !helperBusy_.exchange(true)) {
        const auto half = reads.begin() + static_cast<std::ptrdiff_t>(reads.size() / 2);
        Reads theirs(std::make_move_iterator(half), std::make_move_iterator(reads.end()));
        reads.erase(half, reads.end());
        asio::post(helper_, [this, theirs = std::move(theirs), executor]() mutable {
            const ProcessorDemand reading;
            readTogether(theirs);
            helperBusy_ = false;
            asio::post(executor, [theirs = std::move(theirs)] {
                for (auto& read : theirs) read->deliver();
            });
        });
    }
    readTogether(reads);
    for (auto& read : reads) read->deliver();
}

void PointReadTurns::readTogether(Reads& reads) noexcept {
    try {
        auto db = readers_.borrow();
        std::optional<sqlite::ScopedTransaction> snapshot;
        if (reads.size() > 1) snapshot.emplace(*db, sqlite::ScopedTransaction::Kind::read);
        for (auto& read : reads) read->run(*db);
    } catch (...) {
        // No connection or no transaction: nothing was read.
        for (auto& read : reads) read->fail(std::current_exception());
    }
}

}  // namespace norv
