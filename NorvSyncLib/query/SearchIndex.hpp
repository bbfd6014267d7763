#pragma once
// The search's index of candidates (tables search_pending, search_text and search_index): the
// writer indexes the rows that wait, a slice at a time, when it has nothing else to do; a search
// takes from it the rows holding every three-character piece of its folded text (for a text of one
// or two characters, any piece that begins with it, and the rows whose text ends in it), and the
// rows that still wait, and checks each against the search rule. A search that reads every row may
// check the rows that do not wait against their text in search_text instead of folding their fields.

#include "NorvSyncLib/sqlite/Sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace norv {

// Adds the search rule to a connection: norv_search(desc, raw, cat, sub, account, foldedNeedle)
// folds the fields, norv_search_folded(folded, foldedNeedle) looks in the text the index stores.
void addSearchFunctions(sqlite::Database& db);

// Indexes the rows of the oldest `entries` waiting entries in one transaction. Returns whether
// entries still wait.
bool indexWaitingRows(sqlite::Database& db, int entries);

// Whether at most `most` rows wait to be indexed: every other row's stored text is current.
bool fewRowsWaiting(sqlite::Database& db, int most);

// The ids of the rows that may match `folded` (a search's folded text), as a JSON array, when
// there are at most `most`; nothing when there are more, or when the text is empty or holds a NUL.
// Read inside the caller's transaction, so that the candidates and the rows are of one state.
std::optional<std::string> fewSearchCandidates(sqlite::Database& db, std::string_view folded, size_t most);

}  // namespace norv
