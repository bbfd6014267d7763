// Verification: the server's digest of its records is the one a device computes of the same
// records, and a repair takes from each side what the other holds newer.

#include "NorvSyncLib/mirror/ServerChanges.hpp"
#include "NorvSyncLib/mirror/ServerDigest.hpp"
#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "NorvSyncLib/mirror/Verification.hpp"
#include "testutil/PostgresCluster.hpp"
#include "testutil/Records.hpp"

#include <gtest/gtest.h>

namespace norv {
namespace {

std::string key(int n) { return test::numberedKey("00000007", n); }

TEST(Verification, TheServersDigestIsTheOneADeviceComputes) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    auto server = cluster.connect();
    prepareServerSchema(server.get(), "norvsync");
    std::vector<MirrorChange> changes;
    Digest expected{};
    for (int i = 0; i < 500; ++i) {
        MirrorChange change{i % 7 ? "transaction" : "session", key(i), "00000000000" + std::to_string(10 + i % 90) + ".00000000.D",
                            i % 11 == 0, i % 11 ? "{}" : "", 0};
        const DigestPlace place = digestPlace(change.kind, change.key, change.stamp);
        ++expected[place.bucket].count;
        expected[place.bucket].sum += place.hash;
        changes.push_back(change);
    }
    pushChanges(server.get(), "norvsync", changes, "D");
    // Rows no device can take part in are left out on the server's side too.
    PQclear(PQexec(server.get(), "INSERT INTO norvsync.changes VALUES ('transaction', 'lower-case-key', "
                                 "'0000000000001.00000000.X', 'X', false, '{}', 1)"));
    const ServerDigest digest = serverDigest(server.get(), "norvsync");
    EXPECT_TRUE(digest.digest == expected);
    const std::int64_t newest = pullChanges(server.get(), "norvsync", 0, 1000).lastNumber;
    EXPECT_EQ(digest.othersNotPulled, 501);
    EXPECT_EQ(serverDigest(server.get(), "norvsync", {}, 0, "D").othersNotPulled, 1);  // but for its own
    EXPECT_EQ(serverDigest(server.get(), "norvsync", {}, newest, "E").othersNotPulled, 0);

    // A record on its way from this device is left out, whatever the server holds of it.
    const DigestPlace left = digestPlace("transaction", key(1), changes[1].stamp);
    --expected[left.bucket].count;
    expected[left.bucket].sum -= left.hash;
    EXPECT_TRUE(serverDigest(server.get(), "norvsync", {{"transaction", key(1), "a newer stamp"}}).digest == expected);

    std::set<int> buckets{digestPlace("transaction", key(1), changes[1].stamp).bucket};
    const auto inBucket = serverStampsIn(server.get(), "norvsync", buckets);
    EXPECT_NE(std::find(inBucket.begin(), inBucket.end(), KeyStamp{"transaction", key(1), changes[1].stamp}), inBucket.end());
    for (const auto& record : inBucket) EXPECT_EQ(buckets.count(digestPlace(record.kind, record.key, record.stamp).bucket), 1u);
    const auto fetched = serverChangesOf(server.get(), "norvsync", {{"transaction", key(1), ""}, {"session", key(0), ""}});
    ASSERT_EQ(fetched.size(), 2u);
}

TEST(Verification, ARepairTakesFromEachSideWhatTheOtherHoldsNewer) {
    const std::vector<KeyStamp> server{{"transaction", "K1", "2"}, {"transaction", "K2", "1"}, {"transaction", "K3", "5"},
                                       {"session", "K1", "1"}};
    const std::vector<KeyStamp> local{{"transaction", "K1", "1"}, {"transaction", "K2", "3"}, {"transaction", "K4", "1"},
                                      {"session", "K1", "1"}};
    const RepairPlan plan = planRepair(server, local);
    EXPECT_EQ(plan.fetch, (std::vector<KeyStamp>{{"transaction", "K1", "2"}, {"transaction", "K3", "5"}}));
    EXPECT_EQ(plan.push, (std::vector<KeyStamp>{{"transaction", "K2", "3"}, {"transaction", "K4", "1"}}));
    EXPECT_TRUE(plan.forget.empty());
}

// A tombstone only we hold is one the server removed after every device had pulled it: it is
// forgotten here, not sent back. After a long absence, a record only we hold was deleted
// elsewhere meanwhile, and goes too.
TEST(Verification, WhatOnlyThisDeviceHoldsIsForgottenWhenTheServerIsDoneWithIt) {
    const std::vector<KeyStamp> server{{"transaction", "K1", "2"}};
    const std::vector<KeyStamp> local{{"transaction", "K1", "3", true}, {"transaction", "K2", "1", true},
                                      {"transaction", "K3", "1"}};
    const RepairPlan plan = planRepair(server, local);
    EXPECT_EQ(plan.push, (std::vector<KeyStamp>{{"transaction", "K1", "3", true}, {"transaction", "K3", "1"}}));
    EXPECT_EQ(plan.forget, (std::vector<KeyStamp>{{"transaction", "K2", "1", true}}));
    const RepairPlan afterAbsence = planRepair(server, local, true);
    EXPECT_EQ(afterAbsence.push, (std::vector<KeyStamp>{{"transaction", "K1", "3", true}}));
    EXPECT_EQ(afterAbsence.forget, (std::vector<KeyStamp>{{"transaction", "K2", "1", true}, {"transaction", "K3", "1"}}));
}

}  // namespace
}  // namespace norv
