#include "NorvSyncLib/query/ListingStream.hpp"

#include "NorvSyncLib/common/ProcessorDemand.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/query/Listing.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <malloc.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace norv {

namespace {

// The rows are read in parts of this many keys, two parts at once (one per reader thread), so
// that reading and encoding a long listing takes both cores while its receiver keeps up; a few
// parts read ahead wait for their turn to be sent.
constexpr size_t kKeysPerPart = 512;
constexpr size_t kPartsReadAtOnce = 2;
constexpr size_t kPartsAhead = 4;
// A part is read in one read transaction, for at most about this long and this much of the
// answer (a read keeps the log from being reset only so long); what it did not reach is read as a
// part of its own.
constexpr auto kPartTime = std::chrono::milliseconds(20);
constexpr size_t kPartBytes = 1 << 20;

// Keys [first, end) of the listing, to be read as one part.
struct KeyRange {
    size_t first, end;
};

// A part as read: its records (appendRecord, commas between), and where it stopped.
struct ReadPart {
    size_t stoppedAt = 0;
    std::string records;
    std::int64_t count = 0;
    std::exception_ptr failure;
};

// While the receiver has no room the stream pauses without holding a thread, a connection or a
// read: the sink calls back once there is room, and the stream goes on, on the reader threads. It
// reads the keys only when the receiver first has room; it shares the connections' owner, so it
// may outlive the store harmlessly. Parts are sent in the order of their keys, by one thread at a
// time.
class ListingStream : public std::enable_shared_from_this<ListingStream> {
public:
    // Told once: the failure that left nothing written (for the caller to answer), or nothing.
    using Done = std::function<void(std::exception_ptr)>;

    ListingStream(std::shared_ptr<ReadConnections> readers, std::optional<Request::Params> params, std::int64_t id,
                  std::shared_ptr<AnswerSink> sink, std::weak_ptr<asio::thread_pool> pumps,
                  std::chrono::milliseconds longestPause, Done done)
        : readers_(std::move(readers)), params_(std::move(params)), writer_(id), sink_(std::move(sink)),
          pumps_(std::move(pumps)), longestPause_(longestPause), done_(std::move(done)) {}

    // Nothing waits for the stream any more (no part read or to send, no pause) without its answer
    // being complete: the receiver is not left waiting for the rest of a line.
    ~ListingStream() {
        if (!ended_) {
            endUnfinished(begun_, std::make_exception_ptr(std::runtime_error("The listing could not be completed")));
        }
        // The keys (16 bytes a row) and the parts came from the reader threads' heaps, which keep
        // what is freed (after a few whole listings of 1,000,000 rows, 30 MB a thread): they go back.
        keys_ = {};
        ::malloc_trim(0);
    }

    // Starts on a reader thread once the receiver has room.
    void start() { sink_->whenRoom([self = shared_from_this()] { self->resume(); }); }

private:
    // Mid-answer: the receiver has this long to make room.
    void pause() {
        if (auto pumps = pumps_.lock()) {
            std::lock_guard lock(mutex_);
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
            std::lock_guard lock(mutex_);
            if (ended_) return;
            paused_ = false;
            if (auto timer = timer_.lock()) timer->cancel();
        }
        post([self = shared_from_this()] { self->pump(); });
    }

    // Half a line cannot be taken back: the answer ends with its connection.
    void expire() {
        {
            std::lock_guard lock(mutex_);
            if (!paused_ || ended_) return;
            ended_ = true;
        }
        sink_->abort();
        end(nullptr);
    }

    // On a reader thread; false when the store (and its threads) has gone.
    template <class Work>
    bool post(Work work) {
        if (auto pumps = pumps_.lock()) {
            asio::post(*pumps, std::move(work));
            return true;
        }
        bool begun = false;
        {
            std::lock_guard lock(mutex_);
            if (ended_) return false;
            ended_ = true;
            begun = begun_;
        }
        endUnfinished(begun, std::make_exception_ptr(std::runtime_error("The store has closed")));
        return false;
    }

    void pump() {
        const ProcessorDemand reading;
        if (!keysRead_) {
            if (sink_->abandoned()) return end(nullptr);  // e.g. its client left before it began
            try {
                keys_ = listedKeys(*readers_, params_);
            } catch (...) {
                return end(std::current_exception());  // nothing written: answered whole
            }
            keysRead_ = true;
        }
        sendReady();
        startParts();  // after sending: what was sent no longer counts as read ahead
    }

    void startParts() {
        std::vector<KeyRange> started;
        {
            std::lock_guard lock(mutex_);
            // What parts that stopped early left comes first (the earliest of it is what the
            // answer waits for); new parts only while few are read ahead.
            while (!paused_ && !ended_ && reading_ < kPartsReadAtOnce) {
                if (!rest_.empty()) {
                    started.push_back({rest_.begin()->first, rest_.begin()->second});
                    rest_.erase(rest_.begin());
                } else if (nextKey_ < keys_.keys.size() && read_.size() + reading_ < kPartsAhead) {
                    started.push_back({nextKey_, std::min(keys_.keys.size(), nextKey_ + kKeysPerPart)});
                    nextKey_ = started.back().end;
                } else {
                    break;
                }
                ++reading_;
            }
        }
        for (const KeyRange& range : started) post([self = shared_from_this(), range] { self->readPart(range); });
    }

    void readPart(KeyRange range) {
        const ProcessorDemand reading;
        ReadPart part{range.first};
        try {
            readers_->waitForCheckpoint();
            auto db = readers_->borrow();
            sqlite::ScopedTransaction snapshot(*db, sqlite::ScopedTransaction::Kind::read);
            const auto partEnds = std::chrono::steady_clock::now() + kPartTime;
            part.stoppedAt = readListedRows(*db, params_, keys_, range.end, range.first,
                                            [&](TransactionDTO&& row) { return addRow(part, row, partEnds); });
        } catch (...) {
            part.failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            --reading_;
            if (!part.failure && part.stoppedAt < range.end) rest_.emplace(part.stoppedAt, range.end);
            read_.emplace(range.first, std::move(part));
        }
        sendReady();
        startParts();
    }

    static bool addRow(ReadPart& part, const TransactionDTO& row, std::chrono::steady_clock::time_point partEnds) {
        if (part.count > 0) part.records += ',';
        if (!appendRecord(part.records, row)) throw std::runtime_error("Response could not be encoded");
        ++part.count;
        return part.records.size() < kPartBytes &&
               (part.count % 64 != 0 || std::chrono::steady_clock::now() < partEnds);
    }

    // Sends the parts that are next in order; one thread at a time sends.
    void sendReady() {
        std::unique_lock lock(mutex_);
        if (sending_ || ended_ || !keysRead_) return;
        sending_ = true;
        bool pausing = false;
        while (!paused_ && !ended_) {
            auto next = read_.find(sentUpTo_);
            const bool nothingToRead = keys_.keys.empty() && !begun_;
            if (next == read_.end() && !nothingToRead) break;
            ReadPart part = nothingToRead ? ReadPart{} : std::move(next->second);
            if (!nothingToRead) read_.erase(next);
            if (part.failure) {
                ended_ = true;
                const bool begun = begun_;
                lock.unlock();
                endUnfinished(begun, part.failure);
                lock.lock();
                break;
            }
            sentUpTo_ = part.stoppedAt;
            const bool last = sentUpTo_ == keys_.keys.size();
            const bool first = !begun_;
            begun_ = true;
            lock.unlock();
            const bool received = send(part, first, last);
            const bool room = received && !last && sink_->hasRoom();
            lock.lock();
            if (!received || last) {
                ended_ = true;
                lock.unlock();
                if (received) sink_->finish();
                end(nullptr);
                lock.lock();
                break;
            }
            if (!room) pausing = paused_ = true;
        }
        sending_ = false;
        lock.unlock();
        if (pausing) pause();
    }

    // False when nobody receives the answer any more.
    bool send(const ReadPart& part, bool first, bool last) {
        std::string piece;
        if (first) writer_.begin(piece);
        writer_.join(piece, part.records, part.count);
        if (last) writer_.end(piece);
        return sink_->write(piece);
    }

    // An answer that cannot be completed: one begun is cut off (half a line cannot be taken
    // back), one not begun is answered with `failure` whole.
    void endUnfinished(bool begun, std::exception_ptr failure) {
        if (begun) sink_->abort();
        end(begun ? nullptr : std::move(failure));
    }

    void end(std::exception_ptr failure) {
        Done done;
        {
            std::lock_guard lock(mutex_);
            done = std::exchange(done_, nullptr);
        }
        if (done) done(std::move(failure));
    }

    std::shared_ptr<ReadConnections> readers_;
    const std::optional<Request::Params> params_;
    ListAnswerWriter writer_;  // the sending thread's
    std::shared_ptr<AnswerSink> sink_;
    std::weak_ptr<asio::thread_pool> pumps_;
    const std::chrono::milliseconds longestPause_;
    // Read only once read, by the first pump (before any part starts).
    bool keysRead_ = false;
    ListedKeys keys_;
    std::mutex mutex_;
    // Under the mutex: what is being read and waits to be sent, and how far the answer has come.
    size_t nextKey_ = 0, sentUpTo_ = 0;
    std::map<size_t, size_t> rest_;  // the key ranges that parts which stopped early did not reach
    std::map<size_t, ReadPart> read_;  // by their first key
    size_t reading_ = 0;
    bool sending_ = false, paused_ = false, ended_ = false, begun_ = false;
    std::weak_ptr<asio::steady_timer> timer_;
    Done done_;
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
