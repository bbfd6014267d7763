#include "NorvSyncLib/store/Listing.hpp"

#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/store/SearchIndex.hpp"
#include "NorvSyncLib/store/TransactionRows.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

namespace norv {

using sqlite::Database;
using sqlite::Statement;

namespace {

constexpr const char* kSearchRule = "norv_search(\"desc\", raw, cat, sub, account, :search)";

// The newest rows a search with a small page tries first; past them it reads every row.
constexpr std::int64_t kSearchFirstRows = 20000, kSmallestPageOfAll = 1000;
// A search with at most this many candidates in the index reads just them, by row id.
constexpr size_t kMostCandidates = 5000;

// Whether the listing has a range of days (a `from` or `to` that reads as a day; others are left out).
bool hasDays(const Request::Params& p) { return (p.from && parseDayDate(*p.from)) || (p.to && parseDayDate(*p.to)); }

bool searchesAlone(const Request::Params& p, bool searching) {
    return searching && !hasDays(p) && !p.category && !p.account;
}

// How a listing reaches its rows (its query's shape; each shape is prepared once):
// - newestFirst walks the date index from the newest row and stops at the page's end;
// - fileOrder reads every row in file order and sorts what it keeps ("+" keeps the date index
//   out), rather than fetching every row from a random place through the date index: a search
//   alone, unless its page is known to fill among the newest rows;
// - candidates reads just the rows a search's index names, by row id ("+" keeps every other
//   index out), and sorts them;
// - oldestFirst walks the date index from the oldest row, for a page past the middle of what the
//   listing holds, and turns the page around: the shorter walk.
enum class Walk { newestFirst, fileOrder, candidates, oldestFirst };

std::string listingSql(const Request::Params& p, bool searching, Walk walk) {
    std::string where = " FROM transactions WHERE 1";
    const std::string noIndex = walk == Walk::candidates ? "+" : "";
    if (walk == Walk::candidates) where += " AND pk IN (SELECT value FROM json_each(:candidates))";
    if (p.from && parseDayDate(*p.from)) where += " AND " + noIndex + "date >= :from";
    if (p.to && parseDayDate(*p.to)) where += " AND " + noIndex + "date <= :to";
    if (searching) where += std::string(" AND ") + kSearchRule;
    if (p.category) where += " AND " + noIndex + "catKey = :category";
    if (p.account) where += " AND " + noIndex + "accountKey = :account";
    const std::string columns = kTransactionColumns;
    if (walk == Walk::oldestFirst) {
        return "SELECT " + columns + " FROM (SELECT pk, " + columns + where +
               " ORDER BY date, pk LIMIT :limit OFFSET :offset) ORDER BY date DESC, pk DESC";
    }
    const char* order = walk == Walk::newestFirst ? " ORDER BY date DESC, pk DESC" : " ORDER BY +date DESC, pk DESC";
    return "SELECT " + columns + where + order + " LIMIT :limit OFFSET :offset";
}

// How many rows a listing holds, from the counts the store keeps, when its only filter is a
// category or an account, or it has none.
std::optional<std::int64_t> keptRowCount(Database& db, const Request::Params& p, bool searching) {
    if (searching || hasDays(p) || (p.category && p.account)) return std::nullopt;
    if (!p.category && !p.account) return db.queryInteger("SELECT rowCount FROM transaction_totals WHERE id = 1");
    auto refs = db.prepared(p.category ? "SELECT refs FROM category_refs WHERE key = ?" : "SELECT refs FROM account_refs WHERE key = ?");
    refs->bind(1, canonicalForm(p.category ? *p.category : *p.account));
    return refs->step() ? refs->integer(0) : 0;
}

// The page counted from the oldest row (its limit and offset there), when it lies past the middle.
std::optional<std::pair<std::int64_t, std::int64_t>> pageFromOldest(Database& db, const Request::Params& p,
                                                                    bool searching, std::int64_t limit,
                                                                    std::int64_t offset) {
    if (limit < 0 || offset <= 0) return std::nullopt;
    const auto rows = keptRowCount(db, p, searching);
    if (!rows || offset <= *rows / 2) return std::nullopt;
    return std::pair{std::clamp<std::int64_t>(*rows - offset, 0, limit), std::max<std::int64_t>(*rows - offset - limit, 0)};
}

// Whether the first `needed` matches of a search are among the newest rows (then they are the
// page, in date order): read as far as the needed ones, within kSearchFirstRows rows.
bool pageFillsAmongNewest(Database& db, const std::string& folded, std::int64_t needed) {
    auto probe = db.prepared(std::string("SELECT count(*) FROM (SELECT 1 FROM (SELECT \"desc\", raw, cat, sub, account FROM "
                                         "transactions ORDER BY date DESC, pk DESC LIMIT :rows) WHERE ") +
                             kSearchRule + " LIMIT :needed)");
    probe->bind(probe->indexOf(":rows"), kSearchFirstRows).bind(probe->indexOf(":search"), folded);
    probe->bind(probe->indexOf(":needed"), needed);
    return probe->step() && probe->integer(0) >= needed;
}

void bindIfPresent(Statement& statement, const char* name, const std::optional<std::string>& value) {
    if (int index = statement.indexOf(name); index > 0 && value) statement.bind(index, *value);
}

// The listing query for `params`, bound and ready to step, on `db`'s statement cache; inside the
// caller's read transaction, so that a search's candidates and its rows are of one state.
sqlite::Statement& preparedListing(Database& db, const std::optional<Request::Params>& params) {
    const Request::Params p = params.value_or(Request::Params{});
    const bool searching = p.search && !p.search->empty();
    const std::int64_t limit = p.limit.value_or(-1), offset = std::max<std::int64_t>(p.offset.value_or(0), 0);
    const bool smallPage = limit >= 0 && limit + offset <= kSmallestPageOfAll;
    const std::string folded = searching ? foldedForSearch(*p.search) : std::string();
    const auto candidates = searching ? fewSearchCandidates(db, folded, kMostCandidates) : std::nullopt;
    const auto fromOldest = pageFromOldest(db, p, searching, limit, offset);
    const Walk walk = candidates   ? Walk::candidates
                      : fromOldest ? Walk::oldestFirst
                      : !searchesAlone(p, searching) || (smallPage && pageFillsAmongNewest(db, folded, limit + offset))
                          ? Walk::newestFirst
                          : Walk::fileOrder;
    // The loan resets it, unbound.
    sqlite::Statement& query = *db.prepared(listingSql(p, searching, walk));
    if (candidates) query.bind(query.indexOf(":candidates"), *candidates);
    if (int index = query.indexOf(":from"); index > 0) query.bind(index, rows::micros(*parseDayDate(*p.from)));
    if (int index = query.indexOf(":to"); index > 0) query.bind(index, rows::micros(*parseDayDate(*p.to)));
    if (searching) query.bind(query.indexOf(":search"), folded);
    bindIfPresent(query, ":category", p.category ? std::optional(canonicalForm(*p.category)) : std::nullopt);
    bindIfPresent(query, ":account", p.account ? std::optional(canonicalForm(*p.account)) : std::nullopt);
    // A negative limit means no limit (SQLite's -1); a negative offset means none.
    query.bind(query.indexOf(":limit"), fromOldest ? fromOldest->first : limit >= 0 ? limit : std::int64_t{-1});
    query.bind(query.indexOf(":offset"), fromOldest ? fromOldest->second : offset);
    return query;
}

// Calls onRecord(TransactionDTO&&) for each listed transaction, in order, as its row is read.
template <class OnRecord>
void forEachListed(Database& db, const std::optional<Request::Params>& params, OnRecord onRecord) {
    sqlite::Statement& query = preparedListing(db, params);
    struct ResetAtEnd {
        sqlite::Statement& query;
        ~ResetAtEnd() { query.reset(); }
    } resetAtEnd{query};
    TransactionReader reader;
    while (query.step()) onRecord(reader.read(query));
}

}  // namespace

std::vector<TransactionDTO> listTransactions(Database& db, const std::optional<Request::Params>& params) {
    sqlite::ScopedTransaction snapshot(db, sqlite::ScopedTransaction::Kind::read);  // candidates and rows alike
    std::vector<TransactionDTO> records;
    forEachListed(db, params, [&](TransactionDTO&& record) { records.push_back(std::move(record)); });
    return records;
}

namespace {

// Pieces of a streamed listing are about this large: big enough for few hand-offs, small enough
// that the answer's memory stays small.
constexpr size_t kPieceBytes = 128 * 1024;

// A long listing written into its sink as its rows are read. While the receiver has no room it
// pauses without holding a thread: the sink calls back once there is room, and the next pump goes
// on, on a reader thread. It takes a read connection only when the receiver first has room, and
// reads inside one read transaction, so the answer shows one state of the store however slowly it
// is taken; it shares the connections' owner, so it may outlive the store harmlessly.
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
    // Mid-answer, with the read transaction open: the receiver has this long to make room.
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

    void pump() {
        if (!db_ && sink_->abandoned()) return end(nullptr);  // e.g. its client left before it began
        try {
            if (!db_) open();
            while (query_->step()) {
                if (!writer_.add(piece_, reader_.read(*query_))) throw std::runtime_error("Response could not be encoded");
                if (piece_.size() < kPieceBytes) continue;
                if (!send()) return;
                if (!sink_->hasRoom()) return pause();
            }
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

    void open() {
        db_ = readers_->take();
        db_->execute("BEGIN");
        query_ = &preparedListing(*db_, params_);
        writer_.begin(piece_);
    }

    // False when nobody receives the answer any more.
    bool send() {
        begun_ = true;
        const bool received = sink_->write(piece_);
        piece_.clear();
        if (!received) end(nullptr);
        return received;
    }

    // The connection goes back to the pool with no statement running and no transaction open.
    void end(std::exception_ptr failure) {
        if (db_) {
            if (query_) query_->reset();
            query_ = nullptr;
            if (!sqlite3_get_autocommit(db_->handle())) {
                try {
                    db_->execute("ROLLBACK");
                } catch (const std::exception&) {
                    db_.reset();  // not reusable: closed instead
                }
            }
            if (db_) readers_->giveBack(std::move(db_));
        }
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
    std::unique_ptr<Database> db_;
    sqlite::Statement* query_ = nullptr;
    TransactionReader reader_;
    std::string piece_;
    bool begun_ = false;
};

}  // namespace

bool isLongListingOf(const std::optional<Request::Params>& params) {
    constexpr std::int64_t kShortLimit = 200, kShortOffset = 1000;
    if (!params) return true;
    const bool searching = params->search && !params->search->empty();
    return searching || !params->limit || *params->limit < 0 || *params->limit > kShortLimit ||
           params->offset.value_or(0) > kShortOffset;
}

void streamListing(std::shared_ptr<ReadConnections> readers, std::optional<Request::Params> params, std::int64_t id,
                   std::shared_ptr<AnswerSink> sink, std::weak_ptr<asio::thread_pool> pumps,
                   std::chrono::milliseconds longestPause, std::function<void(std::exception_ptr)> done) {
    auto stream = std::make_shared<ListingStream>(std::move(readers), std::move(params), id, std::move(sink),
                                                  std::move(pumps), longestPause, std::move(done));
    stream->start();
}

}  // namespace norv
