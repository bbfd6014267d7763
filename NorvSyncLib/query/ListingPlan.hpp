#pragma once
// How a listing reaches its rows: what its parameters ask (read once), the walk it takes (an
// index from either end, every row in file order, or the candidates of the search's index), the
// page along that walk, and its query, bound. Shared by the listings read at once and the long
// ones read a slice at a time (Listing.cpp); internal to the query engine.

#include "NorvSyncLib/protocol/Messages.hpp"
#include "NorvSyncLib/query/Listing.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norv {

// The search rule a listing's query checks each row by, folding its fields.
extern const char* const kSearchRule;
// The same rule where the rows are joined with the folded text the search's index keeps: a row
// indexed and unchanged since is checked by a byte search of that text, the others by folding
// their fields. The rows that wait are read once per query.
extern const char* const kStoredTextSearchRule;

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

// What a listing's parameters ask, read once.
struct ListingAsk {
    explicit ListingAsk(const std::optional<Request::Params>& params);

    Request::Params p;
    bool searching;
    std::string folded;
    // The stored text holds a row's folded fields one per line: a text without a line break is in
    // it exactly when it is in one of them.
    bool storedTextAnswers;
    std::int64_t limit, offset;
};

// How the listing reaches its rows, and the page's limit and offset along that walk; for a
// search's small page found among the newest rows, its rows' keys, read already.
struct ListingPlan {
    Walk walk;
    std::optional<std::string> candidates;
    std::int64_t limit, offset;
    std::optional<std::vector<ListedKey>> newestPage;
    UnindexedKey unindexedKey;
};

// Inside the caller's read transaction, so that a search's candidates and its rows are of one state.
ListingPlan planListing(sqlite::Database& db, const ListingAsk& ask);

// The listing query for `ask` along `plan`, bound and ready to step, on `db`'s statement cache
// (the loan resets it, unbound); selecting its rows' columns, or with `keysOnly` their days and
// row ids.
sqlite::Statement& preparedListing(sqlite::Database& db, const ListingAsk& ask, const ListingPlan& plan, bool keysOnly);

// The listing's filters as conditions, each " AND ..."; with `noIndex`, none of them may choose an
// index (the rows are reached another way).
std::string filterConditions(const Request::Params& p, bool searching, bool noIndex,
                             const char* searchRule = kSearchRule, UnindexedKey unindexedKey = UnindexedKey::none);
// Binds the filters' values wherever the statement names them.
void bindFilters(sqlite::Statement& query, const ListingAsk& ask);
// With both a category and an account, the one that holds more rows keeps its index out.
UnindexedKey unindexedKeyOf(sqlite::Database& db, const Request::Params& p);
// Whether a read of every row may check the search by the text its index stores: while few rows
// wait to be indexed, each query reads those few and folds their fields only.
bool checksStoredText(sqlite::Database& db, const ListingAsk& ask);
// Whether a read of every row over this many ids takes its two halves at once.
bool readsInTwoHalves(std::uint64_t ids);

}  // namespace norv
