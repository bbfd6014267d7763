#include "NorvSyncLib/store/Listing.hpp"

#include "NorvSyncLib/common/ProcessorDemand.hpp"
#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/store/Schema.hpp"
#include "NorvSyncLib/store/SearchIndex.hpp"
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

#define FOLDING_SEARCH_RULE "norv_search(\"desc\", raw, cat, sub, account, :search)"
constexpr const char* kSearchRule = FOLDING_SEARCH_RULE;
// The same rule where the rows are joined with the folded text the search's index keeps: a row
// indexed and unchanged since is checked by a byte search of that text, the others by folding
// their fields. The rows that wait are read once per query.
constexpr const char* kStoredTextSearchRule =
    "CASE WHEN folded IS NULL OR pk IN (SELECT id FROM search_pending) THEN " FOLDING_SEARCH_RULE
    " ELSE norv_search_folded(folded, :search) END";
#undef FOLDING_SEARCH_RULE
// While at most this many rows wait to be indexed, a search may check the others by their stored text.
constexpr int kMostRowsWaitingForStoredText = 1000;

// The newest rows a search with a small page tries first; past them it reads every row.
constexpr std::int64_t kSearchFirstRows = 20000, kSmallestPageOfAll = 1000;
// A search with at most this many candidates in the index reads just them, by row id (a long
// listing's search, more: see mostCandidates).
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

// With both a category and an account, the one whose index is kept out (see unindexedKeyOf).
enum class UnindexedKey { none, category, account };

// The listing's filters as conditions, each " AND ..."; with `noIndex`, none of them may choose an
// index (the rows are reached another way).
std::string filterConditions(const Request::Params& p, bool searching, bool noIndex,
                             const char* searchRule = kSearchRule, UnindexedKey unindexedKey = UnindexedKey::none) {
    const std::string plus = noIndex ? "+" : "";
    std::string where;
    if (p.from && parseDayDate(*p.from)) where += " AND " + plus + "date >= :from";
    if (p.to && parseDayDate(*p.to)) where += " AND " + plus + "date <= :to";
    if (searching) where += std::string(" AND ") + searchRule;
    if (p.category) where += " AND " + (unindexedKey == UnindexedKey::category ? "+" : plus) + "catKey = :category";
    if (p.account) where += " AND " + (unindexedKey == UnindexedKey::account ? "+" : plus) + "accountKey = :account";
    return where;
}

// The listing's query, selecting its rows' columns, or with `keysOnly` just their days and row ids.
std::string listingSql(const Request::Params& p, bool searching, Walk walk, bool keysOnly, UnindexedKey unindexedKey) {
    std::string where = " FROM transactions WHERE 1";
    if (walk == Walk::candidates) where += " AND pk IN (SELECT value FROM json_each(:candidates))";
    where += filterConditions(p, searching, walk == Walk::candidates, kSearchRule, unindexedKey);
    const std::string selected = keysOnly ? "date, pk" : kTransactionColumns;
    if (walk == Walk::oldestFirst) {
        return "SELECT " + selected + " FROM (SELECT pk, " + (keysOnly ? std::string("date") : selected) + where +
               " ORDER BY date, pk LIMIT :limit OFFSET :offset) ORDER BY date DESC, pk DESC";
    }
    const char* order = walk == Walk::newestFirst ? " ORDER BY date DESC, pk DESC" : " ORDER BY +date DESC, pk DESC";
    return "SELECT " + selected + where + order + " LIMIT :limit OFFSET :offset";
}

// How many rows the store holds, as its statistics keep it.
std::int64_t storedRowCount(Database& db) {
    return db.queryInteger("SELECT rowCount FROM transaction_totals WHERE id = 1");
}

constexpr const char* kCategoryRows = "SELECT refs FROM category_refs WHERE key = ?";
constexpr const char* kAccountRows = "SELECT refs FROM account_refs WHERE key = ?";

// How many rows hold the key, as the store counts them: `rowsQuery` is kCategoryRows or kAccountRows.
std::int64_t keptRowsOf(Database& db, const char* rowsQuery, const std::string& key) {
    auto refs = db.prepared(rowsQuery);
    refs->bind(1, canonicalForm(key));
    return refs->step() ? refs->integer(0) : 0;
}

// How many rows a listing holds, from the counts the store keeps, when its only filter is a
// category or an account, or it has none.
std::optional<std::int64_t> keptRowCount(Database& db, const Request::Params& p, bool searching) {
    if (searching || hasDays(p) || (p.category && p.account)) return std::nullopt;
    if (!p.category && !p.account) return storedRowCount(db);
    return p.category ? keptRowsOf(db, kCategoryRows, *p.category) : keptRowsOf(db, kAccountRows, *p.account);
}

// With both a category and an account, the one that holds more rows keeps its index out, so that
// the walk takes the shorter index and checks the other key: SQLite, knowing neither count, walked
// the account's, and a page of 50 of a small category in a large account read 12,500 rows to find
// them (26 ms at 1,000,000 records; now 0.2 ms).
UnindexedKey unindexedKeyOf(Database& db, const Request::Params& p) {
    if (!p.category || !p.account) return UnindexedKey::none;
    const bool categoryIsSmaller = keptRowsOf(db, kCategoryRows, *p.category) <= keptRowsOf(db, kAccountRows, *p.account);
    return categoryIsSmaller ? UnindexedKey::account : UnindexedKey::category;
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

// The first `needed` matches of a search among the newest kSearchFirstRows rows, in date order:
// when there are that many, they are the page's rows (with its offset before them).
std::vector<ListedKey> matchesAmongNewest(Database& db, const std::string& folded, std::int64_t needed) {
    // The oldest of the newest rows (none: fewer rows in all): the walk goes no further.
    ListedKey oldest{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
    {
        auto bound = db.prepared("SELECT date, pk FROM transactions ORDER BY date DESC, pk DESC LIMIT 1 OFFSET :skipped");
        bound->bind(bound->indexOf(":skipped"), kSearchFirstRows - 1);
        if (bound->step()) oldest = {bound->integer(0), bound->integer(1)};
    }
    auto walk = db.prepared(std::string("SELECT date, pk FROM transactions WHERE (date, pk) >= (:day, :pk) AND ") +
                            kSearchRule + " ORDER BY date DESC, pk DESC LIMIT :needed");
    walk->bind(walk->indexOf(":day"), oldest.date).bind(walk->indexOf(":pk"), oldest.pk);
    walk->bind(walk->indexOf(":search"), folded).bind(walk->indexOf(":needed"), needed);
    std::vector<ListedKey> found;
    while (walk->step()) found.push_back({walk->integer(0), walk->integer(1)});
    return found;
}

void bindIfPresent(Statement& statement, const char* name, const std::optional<std::string>& value) {
    if (int index = statement.indexOf(name); index > 0 && value) statement.bind(index, *value);
}

// What a listing's parameters ask, read once.
struct ListingAsk {
    explicit ListingAsk(const std::optional<Request::Params>& params)
        : p(params.value_or(Request::Params{})),
          searching(p.search && !p.search->empty()),
          folded(searching ? foldedForSearch(*p.search) : std::string()),
          storedTextAnswers(folded.find_first_of(std::string_view("\n\0", 2)) == std::string::npos),
          limit(p.limit.value_or(-1)),
          offset(std::max<std::int64_t>(p.offset.value_or(0), 0)) {}

    Request::Params p;
    bool searching;
    std::string folded;
    // The stored text holds a row's folded fields one per line: a text without a line break is in
    // it exactly when it is in one of them.
    bool storedTextAnswers;
    std::int64_t limit, offset;
};

// Whether a read of every row may check the search by the text its index stores (see
// everyRowSliceSql): while few rows wait to be indexed, each query reads those few and folds their
// fields only.
bool checksStoredText(Database& db, const ListingAsk& ask) {
    return ask.searching && ask.storedTextAnswers && fewRowsWaiting(db, kMostRowsWaitingForStoredText);
}

// Binds the filters' values wherever the statement names them.
void bindFilters(Statement& query, const ListingAsk& ask) {
    const Request::Params& p = ask.p;
    if (int index = query.indexOf(":from"); index > 0) query.bind(index, rows::micros(*parseDayDate(*p.from)));
    if (int index = query.indexOf(":to"); index > 0) query.bind(index, rows::micros(*parseDayDate(*p.to)));
    if (int index = query.indexOf(":search"); index > 0) query.bind(index, ask.folded);
    bindIfPresent(query, ":category", p.category ? std::optional(canonicalForm(*p.category)) : std::nullopt);
    bindIfPresent(query, ":account", p.account ? std::optional(canonicalForm(*p.account)) : std::nullopt);
}

// How the listing reaches its rows, and the page's limit and offset along that walk; for a
// search's small page found among the newest rows, its rows' keys, read already.
struct ListingPlan {
    Walk walk;
    std::optional<std::string> candidates;
    std::int64_t limit, offset;
    std::optional<std::vector<ListedKey>> newestPage;
    UnindexedKey unindexedKey;
};

// From this many row ids on, a read of every row takes the upper half of them on a thread of its
// own beside the caller's: on two processors, at 1,000,000 rows, a whole listing of a search for
// 'ä' (13 MB, its time mostly the keys) took 0.22-0.25 s instead of 0.35-0.37 s.
constexpr std::uint64_t kRowIdsReadInTwoHalves = 100000;

// Whether a read of every row over this many ids takes its two halves at once.
bool readsInTwoHalves(std::uint64_t ids) { return anotherProcessorAllowed() && ids >= kRowIdsReadInTwoHalves; }

// How many candidates a search may read by row id. A small page finds its rows among the newest
// sooner than among many candidates. A long listing reads its candidates up to a tenth of all rows
// where reading every row checks the stored text (at 1,000,000 rows, a whole listing of a word in
// 77,000 took 0.43-0.46 s by its candidates, 0.54-0.55 s reading every row; one in 160,000 took
// 0.99-1.00 s by its candidates, 0.82 s reading every row), else up to a fifth (folding every
// row's fields: 77,000 candidates took a third of the time, 162,000 two thirds, 262,000 as long).
// Those were reads of every row on one thread; read in two halves at once, they take about half as
// long, and so do half as many candidates (a text in 85,000 rows: 0.43 s by its candidates, 0.30 s
// reading every row in halves; one in 35,000: 0.15 s, 0.21 s).
size_t mostCandidates(Database& db, const ListingAsk& ask, bool smallPage) {
    if (smallPage) return kMostCandidates;
    const std::int64_t rows = std::max<std::int64_t>(storedRowCount(db), 0);
    const bool inHalves = readsInTwoHalves(static_cast<std::uint64_t>(rows));
    const std::int64_t share = (checksStoredText(db, ask) ? 10 : 5) * (inHalves ? 2 : 1);
    return std::max(kMostCandidates, static_cast<size_t>(rows / share));
}

ListingPlan planListing(Database& db, const ListingAsk& ask) {
    const bool smallPage = ask.limit >= 0 && ask.limit + ask.offset <= kSmallestPageOfAll;
    auto candidates = ask.searching ? fewSearchCandidates(db, ask.folded, mostCandidates(db, ask, smallPage)) : std::nullopt;
    const auto fromOldest = pageFromOldest(db, ask.p, ask.searching, ask.limit, ask.offset);
    std::optional<std::vector<ListedKey>> newestPage;
    if (!candidates && !fromOldest && searchesAlone(ask.p, ask.searching) && smallPage) {
        auto matches = matchesAmongNewest(db, ask.folded, ask.limit + ask.offset);
        if (static_cast<std::int64_t>(matches.size()) >= ask.limit + ask.offset) {
            newestPage.emplace(matches.begin() + static_cast<std::ptrdiff_t>(ask.offset), matches.end());
        }
    }
    const Walk walk = candidates   ? Walk::candidates
                      : fromOldest ? Walk::oldestFirst
                      : !searchesAlone(ask.p, ask.searching) || newestPage ? Walk::newestFirst
                                                                           : Walk::fileOrder;
    // A negative limit means no limit (SQLite's -1); a negative offset means none.
    const std::int64_t limit = fromOldest ? fromOldest->first : ask.limit >= 0 ? ask.limit : std::int64_t{-1};
    return {walk, std::move(candidates), limit, fromOldest ? fromOldest->second : ask.offset, std::move(newestPage),
            unindexedKeyOf(db, ask.p)};
}

// The listing query for `ask` along `plan`, bound and ready to step, on `db`'s statement cache;
// inside the caller's read transaction, so that a search's candidates and its rows are of one state.
sqlite::Statement& preparedListing(Database& db, const ListingAsk& ask, const ListingPlan& plan, bool keysOnly) {
    // The loan resets it, unbound.
    sqlite::Statement& query = *db.prepared(listingSql(ask.p, ask.searching, plan.walk, keysOnly, plan.unindexedKey));
    if (plan.candidates) query.bind(query.indexOf(":candidates"), *plan.candidates);
    bindFilters(query, ask);
    query.bind(query.indexOf(":limit"), plan.limit);
    query.bind(query.indexOf(":offset"), plan.offset);
    return query;
}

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
