#pragma once
// The mirror's bookkeeping inside the store file (tables mirror_state, mirror_stamps and
// mirror_outbox). The writer stamps every local change of a record and, while the store is
// mirrored, queues the record's key in the outbox in the same savepoint as the change itself. The
// ledger, on a connection of its own, turns the outbox into changes for the pusher (each record as
// it stands, with its stamp, read in one snapshot, so the writer does no encoding) and applies the
// changes the puller brings: in one transaction per batch with the last change number, only where
// the incoming stamp is greater than the record's, and without outbox entries. Because those
// commits come from another connection, the store announces them as changes from elsewhere.
// Internal to the store.

#include "NorvSyncLib/mirror/HybridClock.hpp"
#include "NorvSyncLib/mirror/MirrorPusher.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/store/Sqlite.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norv {

constexpr const char* kTransactionKind = "transaction";
constexpr const char* kSessionKind = "session";

// The body of a record as it is stored now, as the JSON the protocol uses; empty when there is
// no such record. Defined with the store's operations on transactions and sessions.
std::optional<std::string> mirroredTransactionBody(sqlite::Database& db, const Uuid& key);
std::optional<std::string> mirroredSessionBody(sqlite::Database& db, const Uuid& key);
// Makes the stored record equal to the body, timestamps included. False when the body does not read.
bool applyMirroredTransaction(sqlite::Database& db, const Uuid& key, std::string_view body);
bool applyMirroredSession(sqlite::Database& db, const Uuid& key, std::string_view body);

// The device id of the store file (made when its mirror tables were).
std::string deviceIdOf(sqlite::Database& db);
// The latest stamp this file's clock gave or saw, so that a restarted clock goes on from it.
std::optional<Stamp> savedClockOf(sqlite::Database& db);
void saveClock(sqlite::Database& db, const Stamp& latest);

// Writer's thread, inside a write's savepoint: stamps the change of one record and, when
// `outbox` is true, queues the record for the server.
void recordLocalChange(sqlite::Database& db, HybridClock& clock, bool outbox, const char* kind, const Uuid& key);

// The store was opened without a mirror: forget the server and the outbox, so that a mirror set
// up later starts from the whole store.
void forgetMirror(sqlite::Database& db);

class MirrorLedger {
public:
    // Opens a read-write connection of its own to the store file; `applied` is told after each
    // commit of pulled changes.
    MirrorLedger(const std::string& path, std::shared_ptr<HybridClock> clock, std::function<void()> applied = {});

    // The oldest outbox entries, in order, each as its record now stands (a deletion when it is
    // gone) with the stamp of its latest change.
    OutboxBatch oldest(size_t limit);

    // A server met on connecting: when it is not the one met last, the last change number goes
    // back to 0 and the outbox is rebuilt from every record and deletion this file knows, so the
    // server learns all of it. True when that happened.
    bool meetServer(const std::string& serverId);
    // The number pulled up to.
    std::int64_t lastNumber();
    // Applies a batch pulled from the server (in number order) and keeps the number it reaches,
    // in one transaction. A batch with nothing to apply only moves the number in memory: pulling
    // again from an older number is harmless, and the file is not written for nothing.
    void apply(const std::vector<MirrorChange>& changes, std::int64_t lastNumber);
    std::string device();

private:
    void applyOne(const MirrorChange& change);
    void queueEverything();

    std::mutex mutex_;
    sqlite::Database db_;
    std::shared_ptr<HybridClock> clock_;
    std::function<void()> applied_;
    std::optional<std::int64_t> lastNumber_;  // once read from the file
};

}  // namespace norv
