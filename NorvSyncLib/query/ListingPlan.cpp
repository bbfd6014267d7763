#include "NorvSyncLib/query/ListingPlan.hpp"

#include "NorvSyncLib/common/ProcessorDemand.hpp"
#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/query/SearchIndex.hpp"
#include "NorvSyncLib/store/Rows.hpp"
#include "NorvSyncLib/store/TransactionRows.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace norv {

using sqlite::Database;
using sqlite::Statement;

#define FOLDING_SEARCH_RULE "norv_search(\"desc\", raw, cat, sub, account, :search)"
const char* const kSearchRule = FOLDING_SEARCH_RULE;
const char* const kStoredTextSearchRule =
    "CASE WHEN folded IS NULL OR pk IN (SELECT id FROM search_pending) THEN " FOLDING_SEARCH_RULE
    " ELSE norv_search_folded(folded, :search) END";
#undef FOLDING_SEARCH_RULE

ListingAsk::ListingAsk(const std::optional<Request::Params>& params)
    : p(params.value_or(Request::Params{})),
      searching(p.search && !p.search->empty()),
      folded(searching ? foldedForSearch(*p.search) : std::string()),
      storedTextAnswers(folded.find_first_of(std::string_view("\n\0", 2)) == std::string::npos),
      limit(p.limit.value_or(-1)),
      offset(std::max<std::int64_t>(p.offset.value_or(0), 0)) {}

namespace {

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

// From this many row ids on, a read of every row takes the upper half of them on a thread of its
// own beside the caller's: on two processors, at 1,000,000 rows, a whole listing of a search for
// 'ä' (13 MB, its time mostly the keys) took 0.22-0.25 s instead of 0.35-0.37 s.
constexpr std::uint64_t kRowIdsReadInTwoHalves = 100000;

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

}  // namespace

std::string filterConditions(const Request::Params& p, bool searching, bool noIndex, const char* searchRule,
                             UnindexedKey unindexedKey) {
    const std::string plus = noIndex ? "+" : "";
    std::string where;
    if (p.from && parseDayDate(*p.from)) where += " AND " + plus + "date >= :from";
    if (p.to && parseDayDate(*p.to)) where += " AND " + plus + "date <= :to";
    if (searching) where += std::string(" AND ") + searchRule;
    if (p.category) where += " AND " + (unindexedKey == UnindexedKey::category ? "+" : plus) + "catKey = :category";
    if (p.account) where += " AND " + (unindexedKey == UnindexedKey::account ? "+" : plus) + "accountKey = :account";
    return where;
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

// Whether a read of every row may check the search by the text its index stores (see
// everyRowSliceSql): while few rows wait to be indexed, each query reads those few and folds their
// fields only.
bool checksStoredText(Database& db, const ListingAsk& ask) {
    return ask.searching && ask.storedTextAnswers && fewRowsWaiting(db, kMostRowsWaitingForStoredText);
}

void bindFilters(Statement& query, const ListingAsk& ask) {
    const Request::Params& p = ask.p;
    if (int index = query.indexOf(":from"); index > 0) query.bind(index, rows::micros(*parseDayDate(*p.from)));
    if (int index = query.indexOf(":to"); index > 0) query.bind(index, rows::micros(*parseDayDate(*p.to)));
    if (int index = query.indexOf(":search"); index > 0) query.bind(index, ask.folded);
    bindIfPresent(query, ":category", p.category ? std::optional(canonicalForm(*p.category)) : std::nullopt);
    bindIfPresent(query, ":account", p.account ? std::optional(canonicalForm(*p.account)) : std::nullopt);
}

bool readsInTwoHalves(std::uint64_t ids) { return anotherProcessorAllowed() && ids >= kRowIdsReadInTwoHalves; }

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

sqlite::Statement& preparedListing(Database& db, const ListingAsk& ask, const ListingPlan& plan, bool keysOnly) {
    sqlite::Statement& query = *db.prepared(listingSql(ask.p, ask.searching, plan.walk, keysOnly, plan.unindexedKey));
    if (plan.candidates) query.bind(query.indexOf(":candidates"), *plan.candidates);
    bindFilters(query, ask);
    query.bind(query.indexOf(":limit"), plan.limit);
    query.bind(query.indexOf(":offset"), plan.offset);
    return query;
}

}  // namespace norv
