// The mirror's bookkeeping in the store file, without a server: stamps decide what an incoming
// change may overwrite, and meeting a new server queues everything the file knows.

#include "NorvSyncLib/mirror/HybridClock.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/store/MirrorLedger.hpp"
#include "store/StoreFixture.hpp"
#include "testutil/Records.hpp"

namespace norv {
namespace {

using test::key;

// The stamp the file holds for a transaction.
std::string stampOf(const std::string& path, const std::string& uuid) {
    // Reads through a connection of its own, so it sees what has been committed to the file.
    sqlite::Database db(path);
    auto query = db.prepared("SELECT stamp FROM mirror_stamps WHERE kind = 'transaction' AND key = ?");
    const Uuid parsed = *parseUuid(uuid);
    // The key column holds the 16 raw bytes of the UUID, not its text form. They are bound with an
    // explicit length because keys such as key(1) start with zero bytes, which would end a C
    // string.
    query->bind(1, std::string_view(reinterpret_cast<const char*>(parsed.data()), parsed.size()));
    return query->step() ? query->text(0) : "";
}

// Counts the changes still waiting to be sent, whatever their kind.
std::int64_t outboxSize(const std::string& path) {
    sqlite::Database db(path);
    return db.queryInteger("SELECT count(*) FROM mirror_outbox");
}

// A stamp of another device at `wallMillis`.
std::string remoteStamp(std::int64_t wallMillis) { return Stamp{wallMillis, 0, "other"}.text(); }

// An encoded transaction with fixed times, so a test can tell whether the ledger kept the sender's
// times or set its own.
std::string body(const std::string& uuid, const std::string& desc) {
    TransactionDTO record = test::transaction(uuid, "2024-03-07");
    record.desc = desc;
    record.importedAt = "2024-03-07T10:00:00.000Z";
    record.modifiedAt = "2024-03-07T11:00:00.000Z";
    std::string out;
    appendRecord(out, record);
    return out;
}

class MirrorLedgerTest : public test::StoreFixture {
protected:
    std::shared_ptr<HybridClock> clock_ = std::make_shared<HybridClock>("mine");
    // Works on the same file as store_, so each sees what the other wrote. It must stay below
    // clock_, since members are initialised in the order they are declared.
    MirrorLedger ledger_{path_, clock_};
};

// The local stamp is read back from the file and used as the pivot: one millisecond less must
// lose, one more must win.
TEST_F(MirrorLedgerTest, AChangeOverwritesOnlyWhatCarriesASmallerStamp) {
    run(store_->upsert(test::transaction(key(1), "2024-03-07")));
    const auto local = Stamp::parse(stampOf(path_, key(1)));
    ASSERT_TRUE(local);
    ledger_.apply({{"transaction", key(1), remoteStamp(local->wallMillis - 1), false, body(key(1), "Older"), 7}}, 7);
    EXPECT_EQ(run(store_->get(key(1)))->desc, "Desc");
    // The number moves on even though the change lost; otherwise the same change would be fetched
    // again.
    EXPECT_EQ(ledger_.lastNumber(), 7);

    // One batch mixes a winner, a record new to this file, an unusable key and an unusable stamp.
    // The last two are skipped without stopping the others, and the number still reaches 11.
    ledger_.apply({{"transaction", key(1), remoteStamp(local->wallMillis + 1), false, body(key(1), "Newer"), 8},
                   {"transaction", key(2), remoteStamp(1), false, body(key(2), "New here"), 9},
                   {"transaction", "not a key", remoteStamp(1), false, "{}", 10},
                   {"transaction", key(3), "not a stamp", false, body(key(3), "x"), 11}}, 11);
    const auto newer = run(store_->get(key(1)));
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->desc, "Newer");
    EXPECT_EQ(newer->importedAt, "2024-03-07T10:00:00.000Z");  // as on the device that wrote it
    EXPECT_EQ(newer->modifiedAt, "2024-03-07T11:00:00.000Z");
    EXPECT_EQ(run(store_->get(key(2)))->desc, "New here");
    EXPECT_FALSE(run(store_->get(key(3))));
    EXPECT_EQ(ledger_.lastNumber(), 11);

    // A deletion is a change like any other; what it deleted stays deleted for older changes.
    ledger_.apply({{"transaction", key(2), remoteStamp(5), true, "", 12}}, 12);
    // The deletion carries 5 and this change 3, so the record stays deleted although the change
    // arrives later and has a higher number.
    ledger_.apply({{"transaction", key(2), remoteStamp(3), false, body(key(2), "Back?"), 13}}, 13);
    EXPECT_FALSE(run(store_->get(key(2))));
    EXPECT_EQ(run(store_->stats()).totalCount, 1);
}

TEST_F(MirrorLedgerTest, ANewServerGetsEveryRecordAndDeletionOnce) {
    run(store_->upsert(test::transaction(key(1), "2024-03-07")));
    run(store_->upsert(test::transaction(key(2), "2024-03-08")));
    run(store_->delete_(key(2)));
    // The step inside the session is not queued by itself: only the session's key is expected
    // below.
    run(store_->upsertSession(test::session(key(3), {test::step(key(4), 0)})));
    // A row written by another program has no stamp yet: it gets one.
    test::runOnFile(path_, "INSERT INTO transactions (uuid) VALUES (CAST(x'00000000000040008000000000000009' AS TEXT))");

    EXPECT_TRUE(ledger_.meetServer("server one"));
    const auto batch = ledger_.oldest(100);
    std::vector<std::string> seen;
    for (const auto& change : batch.changes) seen.push_back(change.kind + " " + change.key + (change.deleted ? " deleted" : ""));
    // Sorted so that the comparison does not depend on the order of the batch.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"session " + key(3), "transaction " + key(1), "transaction " + key(2) + " deleted",
                                              "transaction " + key(9)}));
    for (const auto& change : batch.changes) {
        EXPECT_TRUE(Stamp::parse(change.stamp)) << change.stamp;
        if (change.key == key(1)) {
            EXPECT_EQ(decodeTransaction(change.body)->date, "2024-03-07");
        }
    }
    // Reading the oldest changes does not remove them, so all four still wait.
    EXPECT_EQ(outboxSize(path_), 4);
    // Meeting the same server again returns false and queues nothing more.
    EXPECT_FALSE(ledger_.meetServer("server one"));
    EXPECT_EQ(outboxSize(path_), 4);
}

}  // namespace
}  // namespace norv
