#pragma once
// The handling (handling/): the store contract, the method table and the dispatcher that turns a
// request into its answer; it knows only the protocol.
//
// This header: the store contract. Fourteen awaitable operations over transaction and session
// records, each able to fail by throwing: nine that every store implements (list, get, upsert,
// delete_, stats, and listSessions, getSession, upsertSession, deleteSession) and five with a
// default (getMany, changes, report, backup, conflicts); beside them, two capabilities a store may
// offer (streamed listings, point gets). Implemented by DataStore (persistent), MockSyncStore and
// SimulatedSyncStore (in memory). Every implementation accepts concurrent calls from any thread,
// and each operation sees one consistent state and is atomic: the in-memory stores run their
// operations one at a time on their own executor, DataStore reads on read connections and writes
// through its one writer. A missing record is never an error: look-ups answer empty, deletes
// answer false. A thrown exception's what() is the text clients see.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace norv {

class PointGets;
class StreamedListing;

// Entries of a change log after a cursor, in number order.
struct ChangePage {
    std::vector<ChangeDTO> changes;
    std::int64_t cursor = 0;  // the number to read on from
    bool more = false;        // whether entries after the cursor were left for the next read
};

class SyncStore {
public:
    virtual ~SyncStore() = default;

    // The transactions that the parameters select, in the store's order, filtered then paged.
    virtual asio::awaitable<std::vector<TransactionDTO>> list(std::optional<Request::Params> params) = 0;
    // The transaction with that key, or empty.
    virtual asio::awaitable<std::optional<TransactionDTO>> get(std::string uuid) = 0;
    // The transactions with these keys that exist, in the order asked (one per key found). By
    // default one get() after another.
    virtual asio::awaitable<std::vector<TransactionDTO>> getMany(std::vector<std::string> uuids);
    // Creates the transaction, or updates the one with the same key.
    virtual asio::awaitable<void> upsert(TransactionDTO record) = 0;
    // Removes the transaction with that key; false when there was none.
    virtual asio::awaitable<bool> delete_(std::string uuid) = 0;
    // Totals over every transaction.
    virtual asio::awaitable<Response::StatsPayload> stats() = 0;
    // Every session with its steps.
    virtual asio::awaitable<std::vector<SessionDTO>> listSessions() = 0;
    // The session with that id, or empty.
    virtual asio::awaitable<std::optional<SessionDTO>> getSession(std::string uuid) = 0;
    // Creates the session, or updates the one with the same id, steps included.
    virtual asio::awaitable<void> upsertSession(SessionDTO session) = 0;
    // Removes the session with that id and its steps; false when there was none.
    virtual asio::awaitable<bool> deleteSession(std::string uuid) = 0;

    // The newest change of each record changed after `since` (every record's for 0), at most
    // `limit` of them. Throws when the log no longer reaches back to `since`, and in a store that
    // keeps no change log.
    virtual asio::awaitable<ChangePage> changes(std::int64_t since, std::int64_t limit);

    // Sums of debits and credits with their counts per group (see Report.hpp) over the days from
    // `from` to `to`, grouped by `groupBy`. By default computed from list().
    virtual asio::awaitable<std::vector<ReportRowDTO>> report(std::optional<Request::Params> params);

    // Writes a copy of the store, as it is at one moment, to the absolute path `path` (where no
    // file may be yet), owner-only. By default refused: only a store kept in a file has one.
    virtual asio::awaitable<BackupDTO> backup(std::string path);

    // The values that concurrent changes from other devices overwrote here in the last 30 days,
    // newest first. By default none: only a mirrored store merges changes from elsewhere.
    virtual asio::awaitable<std::vector<ConflictDTO>> conflicts();

    // The store's streamed listings, when it offers them (see StreamedListing.hpp).
    virtual StreamedListing* streamedListing() { return nullptr; }
    // Its look-ups through a callback, when it offers them (see PointGets.hpp).
    virtual PointGets* pointGets() { return nullptr; }
};

}  // namespace norv
