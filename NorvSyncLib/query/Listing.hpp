#pragma once
// Listings of transactions: the query for the filters present (filtered, then paged), a whole
// listing read at once, and for a long listing its keys and then its rows, a slice at a time
// (ListingStream.hpp). Internal to the query engine.

#include "NorvSyncLib/protocol/Messages.hpp"
#include "NorvSyncLib/sqlite/ReadConnections.hpp"

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace norv {

std::vector<TransactionDTO> listTransactions(sqlite::Database& db, const std::optional<Request::Params>& params);

// Small listings run at once; the rest (whole listings, searches, deep pages) on a reader thread.
bool isLongListingOf(const std::optional<Request::Params>& params);

// A row of a listing: its day (as stored) and row id, which order the listing, newest first.
struct ListedKey {
    std::int64_t date = 0, pk = 0;
    auto operator<=>(const ListedKey&) const = default;
};

// The rows a listing holds, in its order (its page only), and the store's count of changes when
// they were taken: where the count is the same, no row has changed since.
struct ListedKeys {
    std::vector<ListedKey> keys;
    std::int64_t changeCount = 0;
};

// The rows a listing holds now: read in one short read transaction along an index, or, where the
// listing must read every row (a search its index cannot answer), in slices of a read transaction
// each, and ordered here.
ListedKeys listedKeys(ReadConnections& readers, const std::optional<Request::Params>& params);

// The listing's rows for the first `end` of `listed`'s keys, from `next` on, as they are now, in the
// keys' order, inside the caller's read transaction: calls onRow for each row still there that
// still matches the listing, until it returns false. Returns the place of the first key not handled.
size_t readListedRows(sqlite::Database& db, const std::optional<Request::Params>& params, const ListedKeys& listed,
                      size_t end, size_t next, const std::function<bool(TransactionDTO&&)>& onRow);

}  // namespace norv
