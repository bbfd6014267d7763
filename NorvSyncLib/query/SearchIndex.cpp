#include "NorvSyncLib/query/SearchIndex.hpp"

#include "NorvSyncLib/common/UnicodeText.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace norv {

using sqlite::Database;

namespace {

// The searched fields of a row, folded, one per line: a piece of text never spans two fields
// unless the search's own text holds a line break, and the search rule decides in the end anyway.
// A NUL (another program may write one) becomes a line break too: the index reads a text only up
// to its first NUL, and a search whose text holds either is checked against the fields themselves.
std::optional<std::string> foldedRow(Database& db, std::int64_t id) {
    auto row = db.prepared("SELECT \"desc\", raw, cat, sub, account FROM transactions WHERE pk = ?");
    row->bind(1, id);
    if (!row->step()) return std::nullopt;
    std::string folded;
    for (int field = 0; field < 5; ++field) {
        if (field > 0) folded += '\n';
        folded += foldedForSearch(row->text(field));
    }
    std::replace(folded.begin(), folded.end(), '\0', '\n');
    return folded;
}

void forgetIndexed(Database& db, std::int64_t id) {
    auto indexed = db.prepared("SELECT folded FROM search_text WHERE id = ?");
    indexed->bind(1, id);
    if (!indexed->step()) return;
    // The index removes a row given the text it was indexed with.
    db.prepared("INSERT INTO search_index (search_index, rowid, folded) VALUES ('delete', ?, ?)")
        ->bind(1, id)
        .bind(2, indexed->text(0))
        .run();
    db.prepared("DELETE FROM search_text WHERE id = ?")->bind(1, id).run();
}

void indexRow(Database& db, std::int64_t id) {
    forgetIndexed(db, id);
    if (auto folded = foldedRow(db, id)) {
        db.prepared("INSERT INTO search_text (id, folded) VALUES (?, ?)")->bind(1, id).bind(2, *folded).run();
        db.prepared("INSERT INTO search_index (rowid, folded) VALUES (?, ?)")->bind(1, id).bind(2, *folded).run();
    }
}

// The oldest `entries` entries waiting: the rows they name, each once, and the last entry's number.
struct Waiting {
    std::set<std::int64_t> ids;
    std::int64_t last = 0;
    size_t entries = 0;
};

Waiting oldestWaiting(Database& db, int entries) {
    Waiting waiting;
    auto oldest = db.prepared("SELECT n, id FROM search_pending ORDER BY n LIMIT ?");
    oldest->bind(1, std::int64_t{entries});
    while (oldest->step()) {
        waiting.last = oldest->integer(0);
        waiting.ids.insert(oldest->integer(1));
        ++waiting.entries;
    }
    return waiting;
}

// A piece of text as a string of a full-text query.
std::string quotedPiece(std::string_view piece) {
    std::string quoted = "\"";
    for (char c : piece) {
        quoted += c;
        if (c == '"') quoted += c;
    }
    return quoted + '"';
}

// Pieces of three characters of a search's text asked of the index at most: a long text is
// told apart by a few of them as well as by all.
constexpr size_t kMostPieces = 12;

// Pieces of three characters that cover the text side by side (and the last one), as a
// full-text query that wants them all, in any order: the index keeps no positions, and the search
// rule checks the order. Overlapping pieces would tell little more, and a piece found in every row
// costs the reading of its whole list.
std::string piecesQuery(std::string_view folded) {
    std::vector<size_t> starts;
    for (size_t at = 0; at < folded.size(); ++at) {
        if (beginsCharacter(folded[at])) starts.push_back(at);
    }
    starts.push_back(folded.size());
    std::vector<size_t> pieces;  // indexes into `starts` of each piece's first character
    for (size_t first = 0; first + 3 < starts.size(); first += 3) pieces.push_back(first);
    if (pieces.back() != starts.size() - 4) pieces.push_back(starts.size() - 4);
    const size_t asked = std::min(pieces.size(), kMostPieces);
    std::string query;
    for (size_t n = 0; n < asked; ++n) {
        const size_t first = pieces[asked == 1 ? 0 : n * (pieces.size() - 1) / (asked - 1)];
        if (!query.empty()) query += " AND ";
        query += quotedPiece(folded.substr(starts[first], starts[first + 3] - starts[first]));
    }
    return query;
}

std::string_view textArgument(sqlite3_value* value) {
    auto data = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return std::string_view(data ? data : "", static_cast<size_t>(sqlite3_value_bytes(value)));
}

// norv_search(desc, raw, cat, sub, account, foldedNeedle): the search rule of a listing,
// evaluated inside the query.
void searchFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    const std::string_view needle = textArgument(argv[argc - 1]);
    for (int i = 0; i < argc - 1; ++i) {
        if (containsFolded(textArgument(argv[i]), needle)) {
            sqlite3_result_int(context, 1);
            return;
        }
    }
    sqlite3_result_int(context, 0);
}

// norv_search_folded(folded, foldedNeedle): the search rule against a row's folded fields as the
// search's index stores them.
void storedTextSearchFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    sqlite3_result_int(context, textArgument(argv[0]).find(textArgument(argv[1])) != std::string_view::npos ? 1 : 0);
}

// Row ids gathered as a JSON array, up to a bound.
class CandidateIds {
public:
    explicit CandidateIds(size_t most) : most_(most) {}

    // Adds the ids the statement steps to (its first column). Returns false once past the bound.
    bool add(sqlite::Statement& rows) {
        while (rows.step()) {
            if (++count_ > most_) return false;
            if (count_ > 1) json_ += ',';
            json_ += std::to_string(rows.integer(0));
        }
        return true;
    }

    size_t roomLeft() const { return most_ + 1 - std::min(count_, most_ + 1); }
    std::string json() const { return json_ + "]"; }

private:
    size_t most_, count_ = 0;
    std::string json_ = "[";
};

// Adds the rows the index names for a full-text query.
bool addIndexed(Database& db, const std::string& query, CandidateIds& ids) {
    auto indexed = db.prepared("SELECT rowid FROM search_index WHERE search_index MATCH ? LIMIT ?");
    indexed->bind(1, query).bind(2, static_cast<std::int64_t>(ids.roomLeft()));
    return ids.add(*indexed);
}

// Above every text that starts with a given one: no UTF-8 text holds these bytes.
constexpr std::string_view kAboveEveryCharacter = "\xF4\x90\x80\x80";

// The pieces of three characters the index holds that begin with `folded`, as a full-text query
// that wants any of them; nothing when they name more than `most` rows between them.
std::optional<std::string> piecesBeginningWith(Database& db, std::string_view folded, size_t most) {
    // Lists the index's pieces with the number of rows holding each, in byte order.
    db.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_terms USING fts5vocab(main, search_index, row)");
    auto terms = db.prepared("SELECT term, doc FROM temp.search_terms WHERE term >= ? AND term < ?");
    terms->bind(1, std::string(folded)).bind(2, std::string(folded) + std::string(kAboveEveryCharacter));
    std::string query;
    size_t rows = 0;
    while (terms->step()) {
        // A common text stops at its first few pieces: counting a piece's rows reads its list.
        rows += static_cast<size_t>(terms->integer(1));
        if (rows > most) return std::nullopt;
        if (!query.empty()) query += " OR ";
        query += quotedPiece(terms->text(0));
    }
    return query;
}

// Adds the rows that may hold `folded`, of one or two characters: those holding a piece of three
// characters that begins with it, and those whose folded text ends in it (or, for one character,
// holds it among its last two).
bool addShortTextCandidates(Database& db, std::string_view folded, CandidateIds& ids) {
    const auto pieces = piecesBeginningWith(db, folded, ids.roomLeft());
    if (!pieces) return false;
    if (!pieces->empty() && !addIndexed(db, *pieces, ids)) return false;
    const std::string text(folded);
    auto ending = db.prepared(characterCount(folded) == 1
                                  ? "SELECT id FROM search_text WHERE substr(folded, -1) = :text UNION ALL "
                                    "SELECT id FROM search_text WHERE substr(folded, -2) >= :text AND "
                                    "substr(folded, -2) < :above LIMIT :room"
                                  : "SELECT id FROM search_text WHERE substr(folded, -2) = :text LIMIT :room");
    ending->bind(ending->indexOf(":text"), text);
    if (int above = ending->indexOf(":above"); above > 0) ending->bind(above, text + std::string(kAboveEveryCharacter));
    ending->bind(ending->indexOf(":room"), static_cast<std::int64_t>(ids.roomLeft()));
    return ids.add(*ending);
}

}  // namespace

void addSearchFunctions(Database& db) {
    sqlite3_create_function_v2(db.handle(), "norv_search", 6, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               searchFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db.handle(), "norv_search_folded", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               storedTextSearchFunction, nullptr, nullptr, nullptr);
}

bool indexWaitingRows(Database& db, int entries) {
    if (oldestWaiting(db, 1).entries == 0) return false;
    sqlite::ScopedTransaction indexing(db, sqlite::ScopedTransaction::Kind::write);
    const Waiting waiting = oldestWaiting(db, entries);
    for (std::int64_t id : waiting.ids) indexRow(db, id);
    db.prepared("DELETE FROM search_pending WHERE n <= ?")->bind(1, waiting.last).run();
    indexing.commit();
    return waiting.entries == static_cast<size_t>(entries);
}

bool fewRowsWaiting(Database& db, int most) {
    auto waiting = db.prepared("SELECT count(*) FROM (SELECT 1 FROM search_pending LIMIT ?)");
    waiting->bind(1, std::int64_t{most} + 1);
    return waiting->step() && waiting->integer(0) <= most;
}

std::optional<std::string> fewSearchCandidates(Database& db, std::string_view folded, size_t most) {
    if (folded.empty() || folded.find('\0') != std::string_view::npos) return std::nullopt;
    CandidateIds ids(most);
    const bool added = characterCount(folded) >= 3 ? addIndexed(db, piecesQuery(folded), ids)
                                                   : addShortTextCandidates(db, folded, ids);
    if (!added) return std::nullopt;
    auto waiting = db.prepared("SELECT id FROM search_pending LIMIT ?");
    waiting->bind(1, static_cast<std::int64_t>(ids.roomLeft()));
    if (!ids.add(*waiting)) return std::nullopt;
    return ids.json();
}

}  // namespace norv
