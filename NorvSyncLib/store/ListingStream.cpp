#include "NorvSyncLib/store/ListingStream.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/store/Listing.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace norv {

using sqlite::Database;

namespace {

// Pieces of a streamed listing are about this large: big enough for few hand-offs, small enough
// that the answer's memory stays small.
constexpr size_t kPieceBytes = 128 * 1024;
// A slice of rows is read in one read transaction for about this long: a read keeps the log from
// being reset only so long, and a connection that maps the file, which drops its mapping at the
// first read after another commit, does not do so for every few rows.
constexpr auto kSliceTime = std::chrono::milliseconds(20);

// The pages of the file a connection has mapped count as the daemon's memory (they are the
// system's cache of the file): once a long listing is done, its connection lets go of them.
void letGoOfMapping(Database& db) {
    const std::int64_t mapped = db.queryInteger("PRAGMA mmap_size");
    if (mapped <= 0) return;
    db.execute("PRAGMA mmap_size = 0");
    db.execute("PRAGMA mmap_size = " + std::to_string(mapped));
}

// While the receiver has no room the stream pauses without holding a thread, a connection or a
// read: the sink calls back once there is room, and the next pump goes on, on a reader thread. It
// reads the keys only when the receiver first has room; it shares the connections' owner, so it
// may outlive the store harmlessly.
class ListingStream : public std::enable_shared_from_this<ListingStream> {
public:
    // Told once: the failure that left nothing written (for the caller to answer), or nothing.
    using Done = std::function<void(std::exception_ptr)>;

    ListingStream(std::shared_ptr<ReadConnections> readers, std::optional<Request::Params> params, std::int64_t id,
                  std::shared_ptr<AnswerSink> sink, std::weak_ptr<asio::thread_pool> pumps,
                  std::chrono::milliseconds longestPause, Done done)
        : readers_(std::move(readers)), params_(std::move(params)), writer_(id), sink_(std::move(sink)),
          pumps_(std::move(pumps)), longestPause_(longestPause), done_(std::move(done)) {}

    // Starts on a reader thread once the receiver has room.
    void start() { sink_->whenRoom([self = shared_from_this()] { self->resume(); }); }

private:
    enum class Slice { more, paused, ended };

    // Mid-answer: the receiver has this long to make room.
    void pause() {
        if (auto pumps = pumps_.lock()) {
            std::lock_guard lock(pauseMutex_);
            paused_ = true;
            // Owned by its own wait, so that it goes with the threads' pool if that ends first.
            auto timer = std::make_shared<asio::steady_timer>(pumps->get_executor(), longestPause_);
            timer->async_wait([self = shared_from_this(), timer](const std::error_code& error) {
                if (!error) self->expire();
            });
            timer_ = timer;
        }
        start();
    }

    void resume() {
        {
            std::lock_guard lock(pauseMutex_);
            if (expired_) return;
            paused_ = false;
            if (auto timer = timer_.lock()) timer->cancel();
        }
        pumpLater();
    }

    // Half a line cannot be taken back: the answer ends with its connection.
    void expire() {
        {
            std::lock_guard lock(pauseMutex_);
            if (!paused_) return;
            paused_ = false;
            expired_ = true;
        }
        sink_->abort();
        end(nullptr);
    }

    void pumpLater() {
        auto pumps = pumps_.lock();
        if (!pumps) {  // the store has gone: the answer cannot be completed
            if (begun_) sink_->abort();
            end(begun_ ? nullptr : std::make_exception_ptr(std::runtime_error("The store has closed")));
            return;
        }
        asio::post(*pumps, [self = shared_from_this()] { self->pump(); });
    }

    // Each way out is the last thing it does: a pause may resume on another thread at once.
    void pump() {
        if (!keysRead_ && sink_->abandoned()) return end(nullptr);  // e.g. its client left before it began
        try {
            if (!keysRead_) {
                keys_ = listedKeys(*readers_, params_);
                keysRead_ = true;
                writer_.begin(piece_);
            }
            Slice slice = Slice::more;
            while (slice == Slice::more && next_ < keys_.size()) slice = serveSlice();
            if (slice == Slice::paused) return pause();
            if (slice == Slice::ended) return;
            writer_.end(piece_);
            if (!send()) return;
            sink_->finish();
            end(nullptr);
        } catch (...) {
            if (!begun_) return end(std::current_exception());  // nothing written: answered whole
            sink_->abort();
            end(nullptr);
        }
    }

    // Reads and writes rows in one read transaction, for a slice's time or until the receiver has
    // no room; the transaction and the connection are given back before the stream pauses.
    Slice serveSlice() {
        readers_->waitForCheckpoint();
        auto db = readers_->borrow();
        Slice outcome = Slice::more;
        {
            sqlite::ScopedTransaction snapshot(*db, sqlite::ScopedTransaction::Kind::read);
            const auto sliceEnds = std::chrono::steady_clock::now() + kSliceTime;
            size_t rows = 0;
            next_ = readListedRows(*db, params_, keys_, next_, [&](TransactionDTO&& row) {
                if (!writer_.add(piece_, row)) throw std::runtime_error("Response could not be encoded");
                if (piece_.size() >= kPieceBytes) outcome = sendPiece();
                return outcome == Slice::more && (++rows % 64 != 0 || std::chrono::steady_clock::now() < sliceEnds);
            });
        }
        if (next_ == keys_.size()) letGoOfMapping(*db);
        return outcome;
    }

    Slice sendPiece() {
        if (!send()) return Slice::ended;
        return sink_->hasRoom() ? Slice::more : Slice::paused;
    }

    // False when nobody receives the answer any more.
    bool send() {
        begun_ = true;
        const bool received = sink_->write(piece_);
        piece_.clear();
        if (!received) end(nullptr);
        return received;
    }

    void end(std::exception_ptr failure) {
        if (done_) std::exchange(done_, nullptr)(std::move(failure));
    }

    std::shared_ptr<ReadConnections> readers_;
    const std::optional<Request::Params> params_;
    ListAnswerWriter writer_;
    std::shared_ptr<AnswerSink> sink_;
    std::weak_ptr<asio::thread_pool> pumps_;
    const std::chrono::milliseconds longestPause_;
    std::mutex pauseMutex_;
    bool paused_ = false, expired_ = false;
    std::weak_ptr<asio::steady_timer> timer_;
    Done done_;
    bool keysRead_ = false;
    std::vector<ListedKey> keys_;
    size_t next_ = 0;
    std::string piece_;
    bool begun_ = false;
};

}  // namespace

void streamListing(std::shared_ptr<ReadConnections> readers, std::optional<Request::Params> params, std::int64_t id,
                   std::shared_ptr<AnswerSink> sink, std::weak_ptr<asio::thread_pool> pumps,
                   std::chrono::milliseconds longestPause, std::function<void(std::exception_ptr)> done) {
    auto stream = std::make_shared<ListingStream>(std::move(readers), std::move(params), id, std::move(sink),
                                                  std::move(pumps), longestPause, std::move(done));
    stream->start();
}

}  // namespace norv
