#include "NorvSyncLib/query/Listing.hpp"

#include "NorvSyncLib/common/ProcessorDemand.hpp"
#include "NorvSyncLib/query/ListingPlan.hpp"
#include "NorvSyncLib/store/Schema.hpp"
#include "NorvSyncLib/store/TransactionRows.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

namespace norv {

using sqlite::Database;
using sqlite::Statement;

namespace {

// Calls onRecord(TransactionDTO&&) for each listed transaction, in order, as its row is read.
template <class OnRecord>
void forEachListed(Database& db, const std::optional<Request::Params>& params, OnRecord onRecord) {
    const ListingAsk ask(params);
    sqlite::Statement& query = preparedListing(db, ask, planListing(db, ask), false);
    const sqlite::Prepared resetAtEnd(query);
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

// A search that reads every row takes its keys in slices of about this long, each in a read
// transaction of its own.
constexpr auto kKeySliceTime = std::chrono::milliseconds(20);

// The query of a slice of keysReadingEveryRow. Where it can, it checks rows by the folded text the
// search's index stores for them, read beside each row in the same order, instead of folding each
// row's fields: at 1,000,000 rows the keys of a search took 0.36-0.39 s instead of 0.97-1.00 s.
// (Reading rows by id in another order, as the rows of a listing are read, the stored text cost
// more than it saved.)
std::string everyRowSliceSql(Database& db, const ListingAsk& ask) {
    const bool storedText = checksStoredText(db, ask);
    return "SELECT pk, date, (1" +
           filterConditions(ask.p, ask.searching, false, storedText ? kStoredTextSearchRule : kSearchRule) + ")" +
           (storedText ? " FROM transactions LEFT JOIN search_text ON id = pk" : " FROM transactions") +
           " WHERE pk >= :first AND pk <= :last ORDER BY pk";
}

// Row ids from `first` to `last`, both included. Any id may be stored, 0 and below too (another
// program may choose them).
struct RowIds {
    std::int64_t first, last;

    std::uint64_t span() const { return static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first); }
    RowIds lowerHalf() const { return {first, first + static_cast<std::int64_t>(span() / 2)}; }
    RowIds upperHalf() const { return {lowerHalf().last + 1, last}; }
};

// The matching keys of the rows with ids in `ids`, in file order, each slice in a read transaction
// of its own (a row's id does not change, so each row is seen once).
std::vector<ListedKey> keysOfRowsIn(ReadConnections& readers, const ListingAsk& ask, RowIds ids) {
    std::vector<ListedKey> found;
    while (true) {
        readers.waitForCheckpoint();
        auto db = readers.borrow();
        sqlite::ScopedTransaction slice(*db, sqlite::ScopedTransaction::Kind::read);
        auto query = (*db).prepared(everyRowSliceSql(*db, ask));
        query->bind(query->indexOf(":first"), ids.first).bind(query->indexOf(":last"), ids.last);
        bindFilters(*query, ask);
        const auto sliceEnds = std::chrono::steady_clock::now() + kKeySliceTime;
        std::int64_t seen = ids.last;
        bool more = false;
        for (size_t read = 1; query->step(); ++read) {
            seen = query->integer(0);
            if (query->integer(2) != 0) found.push_back({query->integer(1), seen});
            if (read % 1024 == 0 && std::chrono::steady_clock::now() >= sliceEnds) {
                more = true;
                break;
            }
        }
        if (!more || seen == ids.last) return found;
        ids.first = seen + 1;
    }
}

// The matching keys of the rows with ids in `ids`, in two halves at once where that pays.
std::vector<ListedKey> keysOfRows(ReadConnections& readers, const ListingAsk& ask, RowIds ids) {
    if (!readsInTwoHalves(ids.span())) return keysOfRowsIn(readers, ask, ids);
    std::vector<ListedKey> upper;
    std::exception_ptr upperFailed;
    std::thread helper;
    try {
        helper = std::thread([&] {
            const ProcessorDemand reading;
            try {
                upper = keysOfRowsIn(readers, ask, ids.upperHalf());
            } catch (...) {
                upperFailed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        return keysOfRowsIn(readers, ask, ids);  // no thread to be had: one half after the other
    }
    std::vector<ListedKey> found;
    try {
        found = keysOfRowsIn(readers, ask, ids.lowerHalf());
    } catch (...) {
        helper.join();
        throw;
    }
    helper.join();
    if (upperFailed) std::rethrow_exception(upperFailed);
    found.insert(found.end(), upper.begin(), upper.end());
    return found;
}

// The keys of a listing whose walk reads every row: every row in file order, then the matches
// sorted by date and paged. Rows added after `ids` were taken came after the listing began.
std::vector<ListedKey> keysReadingEveryRow(ReadConnections& readers, const ListingAsk& ask, RowIds ids) {
    std::vector<ListedKey> found = keysOfRows(readers, ask, ids);
    std::sort(found.begin(), found.end(), std::greater<>());
    const size_t first = std::min(found.size(), static_cast<size_t>(ask.offset));
    const size_t end = ask.limit < 0 ? found.size() : std::min(found.size(), first + static_cast<size_t>(ask.limit));
    return std::vector<ListedKey>(found.begin() + static_cast<std::ptrdiff_t>(first), found.begin() + static_cast<std::ptrdiff_t>(end));
}

// Rows are read by key this many at a time.
constexpr size_t kKeysPerRead = 256;

// The rows of `keys` as they are now, each at its key's place in `rows`; nothing where the row is
// gone or (unless `unchanged`: no row changed since the keys were taken) no longer matches.
void readKeyedRows(Database& db, const ListingAsk& ask, std::span<const ListedKey> keys,
                   std::vector<std::optional<TransactionDTO>>& rows, bool unchanged = false) {
    std::vector<std::pair<std::int64_t, size_t>> places;  // row id, place in `keys`
    places.reserve(keys.size());
    std::string list = "[";
    for (size_t i = 0; i < keys.size(); ++i) {
        places.emplace_back(keys[i].pk, i);
        if (i > 0) list += ',';
        list += std::to_string(keys[i].pk);
    }
    list += ']';
    std::sort(places.begin(), places.end());
    rows.assign(keys.size(), std::nullopt);
    auto query = db.prepared(std::string("SELECT ") + kTransactionColumns +
                             ", pk FROM transactions WHERE pk IN (SELECT value FROM json_each(:keys))" +
                             (unchanged ? std::string() : filterConditions(ask.p, ask.searching, true)));
    query->bind(query->indexOf(":keys"), list);
    bindFilters(*query, ask);
    TransactionReader reader;
    const int pkColumn = query->columnCount() - 1;
    while (query->step()) {
        const std::int64_t pk = query->integer(pkColumn);
        const auto place = std::lower_bound(places.begin(), places.end(), std::pair{pk, size_t{0}});
        if (place != places.end() && place->first == pk) rows[place->second] = reader.read(*query);
    }
}

// A search's rows, read by key: the index a walk would take cannot find them. While the store's
// count of changes is what it was when the keys were taken, every row still matches as it did
// then and is not checked again: the check folds each row's fields (at 1,000,000 rows, a whole
// listing of a search for 'a' took 3.1 s with it, 2.5 s without).
size_t readRowsByKey(Database& db, const ListingAsk& ask, const ListedKeys& listed, std::span<const ListedKey> keys,
                     size_t next, const std::function<bool(TransactionDTO&&)>& onRow) {
    const bool unchanged = db.queryInteger(kReadChangeCount) == listed.changeCount;
    std::vector<std::optional<TransactionDTO>> rows;
    while (next < keys.size()) {
        const size_t count = std::min(kKeysPerRead, keys.size() - next);
        readKeyedRows(db, ask, keys.subspan(next, count), rows, unchanged);
        for (auto& row : rows) {
            ++next;
            if (row && !onRow(std::move(*row))) return next;
        }
    }
    return next;
}

// The other listings' rows, read along the listing's own order from the next key on: while nothing
// changed, the walk meets the keys one after another. A row the walk meets that is not the next
// key came since (or moved there) and is passed over; a key the walk passes without meeting it
// (deleted, or changed: another day, no match) is read by itself.
size_t readRowsAlongTheWalk(Database& db, const ListingAsk& ask, std::span<const ListedKey> keys, size_t next,
                            const std::function<bool(TransactionDTO&&)>& onRow) {
    if (next >= keys.size()) return next;
    auto walk = db.prepared(std::string("SELECT ") + kTransactionColumns +
                            ", date, pk FROM transactions WHERE (date, pk) <= (:day, :pk)" +
                            filterConditions(ask.p, false, false, kSearchRule, unindexedKeyOf(db, ask.p)) +
                            " ORDER BY date DESC, pk DESC");
    walk->bind(walk->indexOf(":day"), keys[next].date).bind(walk->indexOf(":pk"), keys[next].pk);
    bindFilters(*walk, ask);
    const int dateColumn = walk->columnCount() - 2, pkColumn = dateColumn + 1;
    TransactionReader reader;
    std::vector<std::optional<TransactionDTO>> alone;
    bool walking = walk->step();
    while (next < keys.size()) {
        const ListedKey met = walking ? ListedKey{walk->integer(dateColumn), walk->integer(pkColumn)} : ListedKey{};
        if (walking && met > keys[next]) {
            walking = walk->step();
            continue;
        }
        const ListedKey key = keys[next++];
        std::optional<TransactionDTO> row;
        if (walking && met == key) {
            row = reader.read(*walk);
            walking = walk->step();
        } else {
            readKeyedRows(db, ask, std::span(&key, 1), alone);
            row = std::move(alone.front());
        }
        if (row && !onRow(std::move(*row))) break;
    }
    return next;
}

}  // namespace

ListedKeys listedKeys(ReadConnections& readers, const std::optional<Request::Params>& params) {
    const ListingAsk ask(params);
    ListedKeys listed;
    RowIds ids{};
    {
        auto db = readers.borrow();
        sqlite::ScopedTransaction snapshot(*db, sqlite::ScopedTransaction::Kind::read);
        // Before the slices of a read of every row too: while it is the same, they all read one state.
        listed.changeCount = (*db).queryInteger(kReadChangeCount);
        ListingPlan plan = planListing(*db, ask);
        if (plan.newestPage) {
            listed.keys = std::move(*plan.newestPage);
            return listed;
        }
        if (plan.walk != Walk::fileOrder) {
            sqlite::Statement& query = preparedListing(*db, ask, plan, true);
            const sqlite::Prepared resetAtEnd(query);
            while (query.step()) listed.keys.push_back({query.integer(0), query.integer(1)});
            return listed;
        }
        // Each its own query: SQLite finds a lone min() or max() at an end of the table, not both at once.
        auto bounds = (*db).prepared("SELECT (SELECT min(pk) FROM transactions), (SELECT max(pk) FROM transactions)");
        if (!bounds->step() || bounds->isNull(0)) return listed;  // no rows
        ids = {bounds->integer(0), bounds->integer(1)};
    }
    listed.keys = keysReadingEveryRow(readers, ask, ids);
    return listed;
}

size_t readListedRows(Database& db, const std::optional<Request::Params>& params, const ListedKeys& listed,
                      size_t end, size_t next, const std::function<bool(TransactionDTO&&)>& onRow) {
    const ListingAsk ask(params);
    const auto keys = std::span(listed.keys).first(end);
    return ask.searching ? readRowsByKey(db, ask, listed, keys, next, onRow)
                         : readRowsAlongTheWalk(db, ask, keys, next, onRow);
}

bool isLongListingOf(const std::optional<Request::Params>& params) {
    constexpr std::int64_t kShortLimit = 200, kShortOffset = 1000;
    if (!params) return true;
    const bool searching = params->search && !params->search->empty();
    return searching || !params->limit || *params->limit < 0 || *params->limit > kShortLimit ||
           params->offset.value_or(0) > kShortOffset;
}

}  // namespace norv
