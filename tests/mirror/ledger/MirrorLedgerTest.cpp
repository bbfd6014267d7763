// The mirror's bookkeeping in the store file, without a server: stamps decide what an incoming
// change may overwrite, a server whose history this store does not share gets everything again,
// the outbox holds one entry per record, and what cannot go on is parked, never lost.

#include "NorvSyncLib/mirror/ledger/MirrorLedger.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "NorvSyncLib/query/QueryEngine.hpp"
#include "NorvSyncLib/sqlite/ReadConnections.hpp"
#include "NorvSyncLib/store/HybridClock.hpp"
#include "NorvSyncLib/store/MirrorPort.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

namespace norv {
namespace {

using test::key;

// A column of the stamp the file holds for a transaction ("(none)" without one).
std::string stampRowValue(const std::string& path, const std::string& uuid, const std::string& column) {
    sqlite::Database db(path);
    auto query = db.prepared("SELECT stamp IS NULL, coalesce(" + column + ", '') FROM (" + test::transactionStampSql("?1") + ")");
    const Uuid parsed = *parseUuid(uuid);
    query->bind(1, std::string_view(reinterpret_cast<const char*>(parsed.data()), parsed.size()));
    return query->step() && query->integer(0) == 0 ? query->text(1) : "(none)";
}

// The stamp of a transaction ("" without one), and its members' stamps ("" when all are at it).
std::string stampOf(const std::string& path, const std::string& uuid) {
    const std::string stamp = stampRowValue(path, uuid, "stamp");
    return stamp == "(none)" ? "" : stamp;
}
std::string membersOf(const std::string& path, const std::string& uuid) { return stampRowValue(path, uuid, "members"); }

// A ledger over the store's port, as the daemon builds it.
std::shared_ptr<MirrorLedger> ledgerOf(DataStore& store) { return std::make_shared<MirrorLedger>(store.mirrorPort()); }

std::int64_t outboxSize(const std::string& path) {
    sqlite::Database db(path);
    return db.queryInteger("SELECT count(*) FROM mirror_outbox");
}

// A stamp of another device at `wallMillis`.
std::string remoteStamp(std::int64_t wallMillis) { return Stamp{wallMillis, 0, "other"}.text(); }

std::string body(const std::string& uuid, const std::string& desc) {
    TransactionDTO record = test::transaction(uuid, "2024-03-07");
    record.desc = desc;
    record.importedAt = "2024-03-07T10:00:00.000Z";
    record.modifiedAt = "2024-03-07T11:00:00.000Z";
    std::string out;
    appendRecord(out, record);
    return out;
}

std::vector<std::string> keysOf(const std::vector<MirrorChange>& changes) {
    std::vector<std::string> keys;
    for (const auto& change : changes) keys.push_back(change.kind + " " + change.key + (change.deleted ? " deleted" : ""));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The store's own ledger, on its writer.
class MirrorLedgerTest : public test::StoreFixture {
protected:
    std::shared_ptr<MirrorLedger> ledger_ = ledgerOf(*store_);
};

TEST_F(MirrorLedgerTest, AChangeOverwritesOnlyWhatCarriesASmallerStamp) {
    run(store_->upsert(test::transaction(key(1), "2024-03-07")));
    const auto local = Stamp::parse(stampOf(path_, key(1)));
    ASSERT_TRUE(local);
    ledger_->apply({{"transaction", key(1), remoteStamp(local->wallMillis - 1), false, body(key(1), "Older"), 7}}, 7);
    EXPECT_EQ(run(store_->get(key(1)))->desc, "Desc");
    EXPECT_EQ(ledger_->lastNumber(), 7);

    ledger_->apply({{"transaction", key(1), remoteStamp(local->wallMillis + 1), false, body(key(1), "Newer"), 8},
                    {"transaction", key(2), remoteStamp(1), false, body(key(2), "New here"), 9},
                    {"transaction", "not a key", remoteStamp(1), false, "{}", 10},
                    {"receipt", key(4), remoteStamp(1), false, "{}", 11},
                    {"transaction", key(3), "not a stamp", false, body(key(3), "x"), 12}}, 12);
    const auto newer = run(store_->get(key(1)));
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->desc, "Newer");
    EXPECT_EQ(newer->importedAt, "2024-03-07T10:00:00.000Z");  // as on the device that wrote it
    EXPECT_EQ(newer->modifiedAt, "2024-03-07T11:00:00.000Z");
    EXPECT_EQ(run(store_->get(key(2)))->desc, "New here");
    EXPECT_FALSE(run(store_->get(key(3))));
    EXPECT_EQ(ledger_->lastNumber(), 12);
    EXPECT_EQ(ledger_->pending(), 1);  // only the local write; applied changes are not sent back

    // A deletion is a change like any other; what it deleted stays deleted for older changes.
    ledger_->apply({{"transaction", key(2), remoteStamp(5), true, "", 13}}, 13);
    ledger_->apply({{"transaction", key(2), remoteStamp(3), false, body(key(2), "Back?"), 14}}, 14);
    EXPECT_FALSE(run(store_->get(key(2))));
    EXPECT_EQ(run(store_->stats()).totalCount, 1);

    // The change log names what came from another device as the device's.
    std::vector<std::string> logged;
    for (const auto& change : run(store_->changes(0, 100)).changes) {
        logged.push_back(change.key.substr(24) + (change.deleted ? " deleted " : " ") + change.source);
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"000000000001 device", "000000000002 deleted device"}));
}

// A server not met before, or the same server after it lost changes (its newest number is below
// what was pulled), gets every record and deletion this file knows, each once.
TEST_F(MirrorLedgerTest, AServerWithoutThisStoresHistoryGetsEverythingOnce) {
    run(store_->upsert(test::transaction(key(1), "2024-03-07")));
    run(store_->upsert(test::transaction(key(2), "2024-03-08")));
    run(store_->delete_(key(2)));
    run(store_->upsertSession(test::session(key(3), {test::step(key(4), 0)})));
    // Rows written by another program have no stamp yet: they get one, whatever ids it gave them.
    test::runOnFile(path_, "INSERT INTO transactions (pk, uuid) VALUES "
                           "(-5, CAST(x'00000000000040008000000000000009' AS TEXT)),"
                           "(9223372036854775807, CAST(x'00000000000040008000000000000010' AS TEXT))");

    const std::vector<std::string> everything{"session " + key(3), "step " + key(4), "transaction " + key(1),
                                              "transaction " + key(2) + " deleted", "transaction " + key(9),
                                              "transaction " + key(10)};
    EXPECT_TRUE(ledger_->meetServer("server one", 0));
    const auto batch = ledger_->oldest(100);
    EXPECT_EQ(keysOf(batch.changes), everything);
    for (const auto& change : batch.changes) {
        EXPECT_TRUE(Stamp::parse(change.stamp)) << change.stamp;
        if (change.key == key(1)) {
            EXPECT_EQ(decodeTransaction(change.body)->date, "2024-03-07");
        }
    }
    EXPECT_EQ(outboxSize(path_), 6);
    EXPECT_EQ(ledger_->pending(), 6);
    EXPECT_FALSE(ledger_->meetServer("server one", 0));
    ledger_->finishPush(batch, {});
    EXPECT_EQ(ledger_->pending(), 0);

    ledger_->apply({{"transaction", key(5), remoteStamp(1), false, body(key(5), "From there"), 40}}, 40);
    EXPECT_FALSE(ledger_->meetServer("server one", 40));
    EXPECT_TRUE(ledger_->meetServer("server one", 30));  // restored from an older dump
    EXPECT_EQ(ledger_->lastNumber(), 0);
    EXPECT_EQ(ledger_->pending(), 7);
    EXPECT_TRUE(ledger_->meetServer("server two", 0));
    EXPECT_EQ(ledger_->pending(), 7);
}

// Another program's update and deletion travel like the daemon's own changes: stamped and queued
// once the daemon notices them (here at its next write), the deletion as a deletion.
TEST_F(MirrorLedgerTest, OtherProgramsChangesAreStampedAndQueued) {
    run(store_->upsert(test::transaction(key(1), "2024-03-07")));
    run(store_->upsert(test::transaction(key(2), "2024-03-07")));
    const auto pushed = ledger_->oldest(100);
    ledger_->finishPush(pushed, {});
    ASSERT_EQ(ledger_->pending(), 0);
    const std::string before = stampOf(path_, key(1));
    test::runOnFile(path_,
                    "UPDATE transactions SET \"desc\" = 'Edited elsewhere' "
                    "WHERE uuid = CAST(x'00000000000040008000000000000001' AS TEXT);"
                    "DELETE FROM transactions WHERE uuid = CAST(x'00000000000040008000000000000002' AS TEXT);");
    run(store_->upsert(test::transaction(key(3), "2024-03-07")));
    EXPECT_EQ(ledger_->pending(), 3);
    EXPECT_GT(stampOf(path_, key(1)), before);
    const auto batch = ledger_->oldest(100);
    ASSERT_EQ(batch.changes.size(), 3u);
    EXPECT_EQ(decodeTransaction(batch.changes[0].body)->desc, "Edited elsewhere");
    EXPECT_TRUE(batch.changes[1].deleted);
    EXPECT_EQ(batch.changes[1].key, key(2));
}

// A key as the store keeps it (16 bytes in a text value), as an SQL expression.
std::string keySql(const std::string& uuid) {
    std::string hex = uuid;
    std::erase(hex, '-');
    return "CAST(x'" + hex + "' AS TEXT)";
}

// A record's stamp lives in its row and stays the record's whatever another program does to the
// row (deletes it, writes the key twice, gives the row another key); writing stamps is no change
// of the data. The program works while no daemon has the file open, so that nothing is stamped
// meanwhile.
TEST_F(MirrorLedgerTest, AStampStaysWithItsRecordWhateverAnotherProgramDoesWithItsRow) {
    for (int n = 1; n <= 3; ++n) run(store_->upsert(test::transaction(key(n), "2024-03-07")));
    EXPECT_TRUE(ledger_->meetServer("server", 0));  // stamps and queues every record again
    ledger_->finishPush(ledger_->oldest(100), {});
    EXPECT_EQ(store_->newestChange(), 3);
    EXPECT_EQ(test::integerOnFile(path_, "SELECT changes FROM transaction_totals"), 3);
    EXPECT_EQ(test::integerOnFile(path_, "SELECT count(*) FROM mirror_stamps"), 0);
    std::map<int, std::string> stamps;
    for (int n = 1; n <= 3; ++n) stamps[n] = stampOf(path_, key(n));
    ASSERT_FALSE(stamps[1].empty());

    ledger_.reset();
    store_.reset();
    test::runOnFile(path_, "DELETE FROM transactions WHERE uuid = " + keySql(key(1)) + ";"
                           "INSERT INTO transactions (uuid, mirrorStamp) SELECT uuid, mirrorStamp FROM transactions WHERE uuid = " +
                               keySql(key(2)) + ";" + "UPDATE transactions SET uuid = " + keySql(key(4)) +
                               " WHERE uuid = " + keySql(key(3)));
    EXPECT_EQ(stampOf(path_, key(1)), stamps[1]) << "kept as the record's tombstone";
    EXPECT_EQ(test::integerOnFile(path_, "SELECT count(*) FROM transactions WHERE mirrorStamp IS NOT NULL AND uuid = " +
                                             keySql(key(2))), 1) << "only the key's first row holds it";
    test::runOnFile(path_, "DELETE FROM transactions WHERE pk = (SELECT min(pk) FROM transactions WHERE uuid = " +
                               keySql(key(2)) + ")");
    EXPECT_EQ(stampOf(path_, key(2)), stamps[2]) << "the key's other row takes it";
    EXPECT_EQ(stampOf(path_, key(3)), stamps[3]);
    EXPECT_EQ(stampOf(path_, key(4)), "") << "a stamp does not go with its row to another key";

    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    ledger_ = ledgerOf(*store_);
    run(store_->upsert(test::transaction(key(5), "2024-03-07")));  // after the program's changes are stamped
    const auto batch = ledger_->oldest(100);
    EXPECT_EQ(keysOf(batch.changes), (std::vector<std::string>{"transaction " + key(1) + " deleted", "transaction " + key(2),
                                                               "transaction " + key(3) + " deleted", "transaction " + key(4),
                                                               "transaction " + key(5)}));
    for (int n = 1; n <= 3; ++n) EXPECT_GT(stampOf(path_, key(n)), stamps[n]) << n;
}

// A store from before stamps lived in rows keeps each stamp where it was; a record's next change
// moves its stamp into its row, and every record counts once in the digest throughout.
TEST_F(MirrorLedgerTest, AnOlderStoresStampsMoveIntoTheirRowsOneChangeAtATime) {
    for (int n = 1; n <= 3; ++n) run(store_->upsert(test::transaction(key(n), "2024-03-07")));
    ledger_->finishPush(ledger_->oldest(100), {});
    ledger_.reset();
    store_.reset();
    test::runOnFile(path_, "UPDATE transactions SET mirrorLife = 0");  // as records from before lives were counted
    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    ledger_ = ledgerOf(*store_);
    const auto before = ledger_->digestAtRest(0);
    ASSERT_TRUE(before);
    ledger_.reset();
    store_.reset();
    test::runOnFile(path_, test::stampsOutOfRowsSql() + "PRAGMA user_version = 11000");

    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    ledger_ = ledgerOf(*store_);
    const auto upgraded = ledger_->digestAtRest(0);
    ASSERT_TRUE(upgraded);
    EXPECT_TRUE(upgraded->digest == before->digest);
    const std::string oldStamp = stampOf(path_, key(3));
    EXPECT_FALSE(oldStamp.empty());

    run(store_->upsert(test::transaction(key(1), "2024-03-09")));
    run(store_->delete_(key(2)));
    EXPECT_EQ(test::integerOnFile(path_, "SELECT count(*) FROM transactions WHERE mirrorStamp IS NOT NULL"), 1);
    EXPECT_EQ(test::integerOnFile(path_, "SELECT count(*) FROM mirror_stamps"), 2) << "key 2's tombstone, key 3 not moved yet";
    EXPECT_EQ(stampOf(path_, key(3)), oldStamp);
    const auto batch = ledger_->oldest(100);
    EXPECT_EQ(keysOf(batch.changes), (std::vector<std::string>{"transaction " + key(1), "transaction " + key(2) + " deleted"}));
    EXPECT_EQ(batch.changes[0].life, 0) << "an edit of a record last changed before lives were counted";
    EXPECT_EQ(batch.changes[1].life, 2);
    ledger_->finishPush(batch, {});
    const auto after = ledger_->digestAtRest(0);
    ASSERT_TRUE(after);
    std::int64_t counted = 0;
    for (const auto& bucket : after->digest) counted += bucket.count;
    EXPECT_EQ(counted, 3);
}

// One entry per record, at the place of its latest change: an entry changed while its batch was
// on its way stays for the next push.
TEST_F(MirrorLedgerTest, TheOutboxHoldsOneEntryPerRecordAndKeepsWhatChangedDuringAPush) {
    for (const char* desc : {"one", "two", "three"}) {
        TransactionDTO record = test::transaction(key(1), "2024-03-07");
        record.desc = desc;
        run(store_->upsert(record));
    }
    run(store_->upsert(test::transaction(key(2), "2024-03-07")));
    EXPECT_EQ(ledger_->pending(), 2);
    const auto batch = ledger_->oldest(100);
    ASSERT_EQ(batch.changes.size(), 2u);
    EXPECT_EQ(decodeTransaction(batch.changes[0].body)->desc, "three");

    run(store_->upsert(test::transaction(key(1), "2024-03-09")));  // while the batch is on its way
    ledger_->finishPush(batch, {});
    EXPECT_EQ(ledger_->pending(), 1);
    const auto next = ledger_->oldest(100);
    ASSERT_EQ(next.changes.size(), 1u);
    EXPECT_EQ(decodeTransaction(next.changes[0].body)->date, "2024-03-09");

    // The only entry changes while on its way: the outbox empties and fills again meanwhile.
    run(store_->upsert(test::transaction(key(1), "2024-03-10")));
    ledger_->finishPush(next, {});
    EXPECT_EQ(ledger_->pending(), 1);
    EXPECT_EQ(decodeTransaction(ledger_->oldest(100).changes.at(0).body)->date, "2024-03-10");
}

// A verification compares what is at rest, by contents: the records waiting to be pushed are
// left out of the digest and named; a record at rest counts with what it is, as it was sent.
TEST_F(MirrorLedgerTest, TheDigestAtRestLeavesOutWhatWaitsToBePushed) {
    run(store_->upsert(test::transaction(key(1), "2024-03-07")));
    const OutboxBatch sent = ledger_->oldest(100);
    ledger_->finishPush(sent, {});
    run(store_->upsert(test::transaction(key(2), "2024-03-07")));
    const auto resting = ledger_->digestAtRest(10);
    ASSERT_TRUE(resting);
    ASSERT_EQ(resting->waiting.size(), 1u);
    EXPECT_EQ(resting->waiting[0], (KeyStamp{"transaction", key(2)}));
    const MirrorChange& change = sent.changes.at(0);
    const std::string digest = recordDigest({change.kind, change.key, change.stamp, change.life, false, change.body, change.members});
    Digest expected{};
    const DigestPlace place = digestPlace(digest);
    expected[place.bucket] = {1, place.hash};
    EXPECT_TRUE(resting->digest == expected);
    EXPECT_EQ(change.life, 1);
    EXPECT_EQ(ledger_->stampsIn({place.bucket}).atRest,
              (std::vector<KeyStamp>{{"transaction", key(1), change.stamp, false, digest}}));
    EXPECT_FALSE(ledger_->digestAtRest(0));  // busier than allowed: not now

    EXPECT_TRUE(ledger_->digestAtRest(10)->digest == expected) << "kept for the record's stamp, and read back so";
    test::runOnFile(path_, "UPDATE transactions SET \"desc\" = 'changed by hand' WHERE \"desc\" IS NOT 'changed by hand'");
    run(store_->upsert(test::transaction(key(3), "2024-03-07")));  // after the program's change is stamped
    const OutboxBatch byHand = ledger_->oldest(100);
    ledger_->finishPush(byHand, {});
    std::set<int> everyBucket;
    for (int bucket = 0; bucket < kDigestBuckets; ++bucket) everyBucket.insert(bucket);
    const auto atRest = ledger_->stampsIn(everyBucket).atRest;
    const auto first = std::find_if(atRest.begin(), atRest.end(), [&](const KeyStamp& record) { return record.key == key(1); });
    ASSERT_NE(first, atRest.end());
    const MirrorChange& changed = byHand.changes.at(0);
    ASSERT_EQ(changed.key, key(1));
    EXPECT_EQ(first->digest, recordDigest({changed.kind, changed.key, changed.stamp, changed.life, false, changed.body, changed.members}))
        << "another program's change is digested with its contents";
    EXPECT_NE(first->digest, digest);
}

// A batch from the server is written in parts, all of it with the pull mark; the digests its rows
// keep from the first verification are those a second one computes anew (members this version
// does not know included).
TEST_F(MirrorLedgerTest, ABatchTakenFromTheServerIsWrittenWholeInParts) {
    std::vector<MirrorChange> batch;
    for (int i = 1; i <= 450; ++i) {
        std::string text = body(key(i), "From the server " + std::to_string(i));
        if (i % 100 == 7) text.insert(text.size() - 1, R"(,"merchant":{"name":"Le Pain"})");
        batch.push_back({"transaction", key(i), remoteStamp(1000 + i), false, text, i});
    }
    EXPECT_EQ(ledger_->apply(batch, 450), 450);
    const auto kept = ledger_->digestAtRest(0);
    test::runOnFile(path_, "UPDATE transactions SET mirrorDigest = NULL");
    const auto fresh = ledger_->digestAtRest(0);
    ASSERT_TRUE(kept && fresh);
    EXPECT_TRUE(kept->digest == fresh->digest);
    EXPECT_EQ(ledger_->lastNumber(), 450);
    EXPECT_EQ(outboxSize(path_), 0);
}

// A record that another program made unencodable is parked and named, never sent as a deletion;
// once changed into something that encodes, it goes and is no longer parked.
TEST_F(MirrorLedgerTest, AnUnencodableRecordIsParkedNotSentAsADeletion) {
    run(store_->upsert(test::transaction(key(1), "2024-03-07")));
    test::runOnFile(path_, "UPDATE transactions SET amount = 9e999");
    run(store_->upsert(test::transaction(key(2), "2024-03-07")));
    auto batch = ledger_->oldest(100);
    EXPECT_EQ(keysOf(batch.changes), std::vector<std::string>{"transaction " + key(2)});
    ASSERT_EQ(batch.unencodable.size(), 1u);
    EXPECT_EQ(batch.unencodable[0].change.key, key(1));
    ledger_->finishPush(batch, {{batch.changes[0], "the server refused it: no"}});
    EXPECT_EQ(ledger_->pending(), 0);
    auto notes = ledger_->parkedNotes();
    ASSERT_EQ(notes.size(), 2u);
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes[0], "transaction " + key(1) + " is not sent: it cannot be encoded (a number that is not finite?)");
    EXPECT_EQ(notes[1], "transaction " + key(2) + " is not sent: the server refused it: no");

    run(store_->upsert(test::transaction(key(1), "2024-03-08")));
    batch = ledger_->oldest(100);
    EXPECT_EQ(keysOf(batch.changes), std::vector<std::string>{"transaction " + key(1)});
    ledger_->finishPush(batch, {});
    EXPECT_EQ(ledger_->parkedNotes().size(), 1u);
}

// A copy of the file (another place, or put back from a backup) takes a device id of its own and
// keeps what it knew of the server (how far it pulled, for the purge check); the original keeps
// its id.
TEST_F(MirrorLedgerTest, ACopiedStoreTakesANewDeviceIdAndTheOriginalKeepsItsOwn) {
    run(store_->upsert(test::transaction(key(1), "2024-03-07")));
    EXPECT_TRUE(ledger_->meetServer("server", 0));
    ledger_->apply({{"transaction", key(2), remoteStamp(1), false, body(key(2), "x"), 9}}, 9);
    const std::string original = ledger_->device();
    EXPECT_FALSE(store_->tookNewDeviceId());
    ledger_.reset();
    store_.reset();
    const std::string copyPath = home_.path() + "/copy.store";
    std::filesystem::copy_file(path_, copyPath);

    DataStore copy(copyPath, std::make_unique<QueryEngine>());
    EXPECT_TRUE(copy.tookNewDeviceId());
    auto copied = ledgerOf(copy);
    EXPECT_NE(copied->device(), original);
    EXPECT_EQ(copied->lastNumber(), 9);
    EXPECT_FALSE(copied->meetServer("server", 9));

    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    EXPECT_FALSE(store_->tookNewDeviceId());
    EXPECT_EQ(ledgerOf(*store_)->device(), original);
    EXPECT_FALSE(ledgerOf(*store_)->meetServer("server", 9));
}

// A ledger whose wall clock the test sets, on a file of its own.
class ParkingTest : public test::StoreFixture {
protected:
    ParkingTest() {
        store_->mirrorPort();  // the file's tables exist from here on
        store_.reset();
        auto writer = std::make_shared<sqlite::Database>(path_);
        writer->execute("PRAGMA busy_timeout = 5000");
        ledger_ = std::make_shared<MirrorLedger>(MirrorPort{
            .readers = std::make_shared<ReadConnections>(path_, [](sqlite::Database&) {}),
            .writeAndWait =
                [writer](MirrorPort::WriteBody body) {
                    sqlite::ScopedTransaction writing(*writer, sqlite::ScopedTransaction::Kind::write);
                    body(*writer);
                    writing.commit();
                },
            .writeAllAndWait =
                [writer](std::vector<MirrorPort::WriteBody> bodies) {
                    for (auto& body : bodies) {
                        sqlite::ScopedTransaction writing(*writer, sqlite::ScopedTransaction::Kind::write);
                        body(*writer);
                        writing.commit();
                    }
                },
            .clock = clock_,
            .device = "mine",
            .announce = [this] { ++announced_; },
            .onQueued = [](std::function<void()>) {}});
    }
    std::int64_t wall_ = 1'700'000'000'000;
    std::shared_ptr<HybridClock> clock_ = std::make_shared<HybridClock>("mine", [this] { return wall_; });
    std::shared_ptr<MirrorLedger> ledger_;
    int announced_ = 0;
};

// A stamp far ahead of this clock is neither applied nor believed (the clock stays where it is);
// it waits, named, and is applied once the clock has caught up, with its members' stamps.
TEST_F(ParkingTest, AChangeFarAheadWaitsUntilTheClockCatchesUp) {
    constexpr std::int64_t day = 24 * 3600 * 1000;
    const std::string aheadStamp = Stamp{wall_ + 3 * day, 0, "fast"}.text(), earlier = remoteStamp(wall_ - day);
    const MirrorChange ahead{"transaction", key(1), aheadStamp, false, body(key(1), "Ahead"), 1,
                             R"({"":[")" + earlier + R"(",""],"desc":[")" + aheadStamp + R"(",")" + earlier + R"("]})"};
    const MirrorChange near{"transaction", key(2), Stamp{wall_ + 60 * 1000, 0, "near"}.text(), false, body(key(2), "Near"), 2};
    ledger_->apply({ahead, near}, 2);
    EXPECT_EQ(announced_, 1);
    EXPECT_LT(clock_->tick().wallMillis, wall_ + day);
    EXPECT_EQ(ledger_->parkedNotes(), std::vector<std::string>{"a change from device fast is 3 days ahead of this clock (transaction " +
                                                               key(1) + "); it waits until this clock catches up"});
    EXPECT_EQ(stampOf(path_, key(1)), "");

    wall_ += 3 * day - 1000;
    ledger_->apply({}, 2);
    EXPECT_EQ(stampOf(path_, key(1)), ahead.stamp);
    EXPECT_EQ(membersOf(path_, key(1)), ahead.members);
    EXPECT_TRUE(ledger_->parkedNotes().empty());
    EXPECT_EQ(announced_, 2);
}

// A tombstone the server let go of is set aside: no longer compared with the server, it still
// refuses an older change of its record and goes to the server again in its place, it goes to a
// server whose history went back, and it is forgotten 400 days after it was set aside.
TEST_F(ParkingTest, ATombstoneTheServerLetGoOfIsKeptAsideAndGoesAgainWhereNeeded) {
    constexpr std::int64_t day = 24 * 3600 * 1000;
    const std::string created = Stamp{wall_ - 2 * day, 0, "other"}.text(), deleted = Stamp{wall_ - day, 0, "other"}.text();
    ASSERT_TRUE(ledger_->meetServer("server", 0));
    ledger_->apply({{"transaction", key(1), created, false, body(key(1), "Deleted elsewhere"), 1, "", 1},
                    {"transaction", key(1), deleted, true, "", 2, "", 2}}, 2);
    const auto aside = [&] { return test::integerOnFile(path_, "SELECT count(*) FROM mirror_stamps WHERE gone IS NOT NULL"); };
    const auto compared = [&] {
        const auto resting = ledger_->digestAtRest(100);
        std::int64_t records = 0;
        for (const auto& bucket : resting->digest) records += bucket.count;
        return records;
    };
    EXPECT_EQ(compared(), 1);
    EXPECT_EQ(ledger_->forgetGone({{"transaction", key(1), deleted, true}}).tombstones, 1);
    EXPECT_EQ(aside(), 1);
    EXPECT_EQ(compared(), 0) << "the server let go of it";

    // The record from before its deletion, offered again: refused, and the deletion goes again.
    ledger_->apply({{"transaction", key(1), created, false, body(key(1), "Deleted elsewhere"), 3, "", 1}}, 3);
    EXPECT_EQ(test::integerOnFile(path_, "SELECT count(*) FROM transactions"), 0);
    const auto again = ledger_->oldest(10);
    ASSERT_EQ(again.changes.size(), 1u);
    EXPECT_TRUE(again.changes[0].deleted);
    EXPECT_EQ(again.changes[0].stamp, deleted);
    EXPECT_EQ(aside(), 0) << "compared again: the server gets it back";
    ledger_->finishPush(again, {});

    // Aside again, it goes to a server whose history went back, with everything else.
    ledger_->forgetGone({{"transaction", key(1), deleted, true}});
    EXPECT_TRUE(ledger_->meetServer("server", 1));
    EXPECT_EQ(keysOf(ledger_->oldest(10).changes), std::vector<std::string>{"transaction " + key(1) + " deleted"});
    ledger_->finishPush(ledger_->oldest(10), {});

    ledger_->forgetGone({{"transaction", key(1), deleted, true}});
    wall_ += 400 * day;
    ledger_->forgetGone({});
    EXPECT_EQ(aside(), 1) << "kept 400 days";
    wall_ += day;
    ledger_->forgetGone({});
    EXPECT_EQ(aside(), 0) << "then forgotten";
    EXPECT_EQ(test::integerOnFile(path_, "SELECT count(*) FROM mirror_stamps"), 0);
}

// Members a newer version added to a record travel on through this one: kept from the body that
// brought them, written into the body of the record's next change made here, and gone once a
// newer body has none or the record is deleted.
TEST_F(MirrorLedgerTest, MembersThisVersionDoesNotKnowGoBackWithTheNextChange) {
    const std::string extra = R"("merchant":{"name":"Le Pain","mcc":5462},"geo":[48.85,2.35])";
    std::string withExtra = body(key(1), "From a newer device");
    withExtra.insert(withExtra.size() - 1, "," + extra);
    ledger_->apply({{"transaction", key(1), remoteStamp(1), false, withExtra, 1}}, 1);
    TransactionDTO edited = *run(store_->get(key(1)));
    edited.cat = "Bakery";
    run(store_->upsert(edited));
    auto sent = ledger_->oldest(10).changes;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("\"cat\":\"Bakery\""), std::string::npos) << sent[0].body;
    EXPECT_TRUE(sent[0].body.ends_with("," + extra + "}")) << sent[0].body;
    EXPECT_EQ(decodeTransaction(sent[0].body)->cat, "Bakery");

    // A later body without them: they were removed where they are known.
    ledger_->apply({{"transaction", key(1), remoteStamp(HybridClock::systemWallMillis() + 10), false,
                     body(key(1), "Newer, without"), 2}}, 2);
    run(store_->upsert(*run(store_->get(key(1)))));
    sent = ledger_->oldest(10).changes;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.find("merchant"), std::string::npos) << sent[0].body;

    std::string second = body(key(2), "Another");
    second.insert(second.size() - 1, "," + extra);
    ledger_->apply({{"transaction", key(2), remoteStamp(1), false, second, 3}}, 3);
    EXPECT_EQ(test::integerOnFile(path_, "SELECT count(*) FROM mirror_extras"), 1);
    EXPECT_TRUE(run(store_->delete_(key(2))));
    EXPECT_EQ(test::integerOnFile(path_, "SELECT count(*) FROM mirror_extras"), 0);
}

// A change of a kind this version does not know is kept, shown, and applied once a version that
// knows the kind mirrors the store (here: the kept change is renamed to a known kind, as an upgrade
// would make it known).
TEST_F(MirrorLedgerTest, AChangeOfAnUnknownKindIsKeptAndAppliedOnceTheKindIsKnown) {
    ledger_->apply({{"budget", key(1), remoteStamp(1), false, body(key(1), "Kept for later"), 1}}, 1);
    EXPECT_FALSE(run(store_->get(key(1))));
    const auto notes = ledger_->parkedNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "a change of kind \"budget\" (" + key(1) + ") from a newer version is kept until this one is upgraded");
    ledger_.reset();
    store_.reset();

    test::runOnFile(path_, "UPDATE mirror_parked SET kind = 'transaction' WHERE direction = 'kind'");
    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    ledger_ = ledgerOf(*store_);
    EXPECT_TRUE(ledger_->applyKeptKinds());  // as a mirror does when it starts
    EXPECT_EQ(run(store_->get(key(1)))->desc, "Kept for later");
    EXPECT_TRUE(ledger_->parkedNotes().empty());
    EXPECT_EQ(run(store_->changes(0, 10)).changes.at(0).source, "device");
}

std::string stepBody(const std::string& uuid, const std::string& session, const std::string& title) {
    SessionStepDTO step = test::step(uuid, 0, session);
    step.title = title;
    std::string out;
    appendRecord(out, step);
    return out;
}

std::string sessionBody(const std::string& uuid) {
    std::string out;
    appendRecord(out, test::session(uuid));
    return out;
}

// A step can come before its session: it waits for it, and goes in with it. One of a session
// deleted here goes with the session.
TEST_F(MirrorLedgerTest, AStepWaitsForItsSessionAndOneOfADeletedSessionIsDropped) {
    ledger_->apply({{"step", key(2), remoteStamp(2), false, stepBody(key(2), key(1), "Early"), 1}}, 1);
    EXPECT_FALSE(run(store_->getSession(key(1))));
    EXPECT_EQ(ledger_->parkedNotes(), std::vector<std::string>{"a change of step " + key(2) + " waits for the record it belongs to"});

    ledger_->apply({{"session", key(1), remoteStamp(1), false, sessionBody(key(1)), 2}}, 2);
    auto session = run(store_->getSession(key(1)));
    ASSERT_TRUE(session);
    ASSERT_EQ(session->steps.size(), 1u);
    EXPECT_EQ(session->steps[0].title, "Early");
    EXPECT_TRUE(ledger_->parkedNotes().empty());

    ASSERT_TRUE(run(store_->deleteSession(key(1))));
    ledger_->apply({{"step", key(3), remoteStamp(3), false, stepBody(key(3), key(1), "Late"), 3}}, 3);
    EXPECT_FALSE(run(store_->getSession(key(1))));
    EXPECT_TRUE(ledger_->parkedNotes().empty());
    sqlite::Database db(path_);
    EXPECT_EQ(db.queryInteger("SELECT count(*) FROM mirror_stamps WHERE kind = 'step' AND stamp = '" + remoteStamp(3) + "'"), 1)
        << "its stamp is kept, so that verification finds the store in step";
}

// A store from before steps travelled alone: the steps of each stamped session take its stamp,
// and those of a session waiting to be sent wait with it.
TEST_F(MirrorLedgerTest, AnOlderStoresStepsTakeTheirSessionsStampAndPlace) {
    run(store_->upsertSession(test::session(key(1), {test::step(key(2), 0), test::step(key(3), 1)})));
    ledger_.reset();
    store_.reset();
    test::runOnFile(path_, test::stampsOutOfRowsSql() + "DELETE FROM mirror_outbox WHERE kind = 'step'; DELETE FROM mirror_stamps WHERE kind = 'step';"
                           "DROP TRIGGER session_steps_logged_move; DROP TRIGGER session_steps_extras_gone;"
                           "DROP TABLE search_index; DROP TABLE search_text; DROP TABLE search_pending; DROP TRIGGER search_row_added;"
                           "DROP TRIGGER search_row_changed; DROP TRIGGER search_row_removed;"
                           "PRAGMA user_version = 10800");
    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    ledger_ = ledgerOf(*store_);
    const auto batch = ledger_->oldest(100);
    EXPECT_EQ(keysOf(batch.changes), (std::vector<std::string>{"session " + key(1), "step " + key(2), "step " + key(3)}));
    for (const auto& change : batch.changes) EXPECT_EQ(change.stamp, batch.changes.front().stamp) << change.key;
}

}  // namespace
}  // namespace norv
