// Verification: the server's digest of its records is the one a device computes of the same
// records, contents and all, and a repair fetches what differs and gives what only a device holds.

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

// Bodies as devices write them and as a hand might: the server reads each as jsonb, the device
// canonically, and both find the same digest.
const char* const kBodies[] = {
    R"({"desc":"Shop","amount":-1250,"cat":""})",
    R"({ "b" : 1.50, "a": [1, 2e2, {"y":null,"x":true}], "desc" : "caf\u00e9 \"quoted\" \\ \n\t\u0001" })",
    R"({"amount":-0,"n":1E-3,"big":123456789012345678901234567890,"aa":{},"a":[]})",
    R"({"dup":1,"dup":2,"\ud83d\ude00":"emoji"})",
};

TEST(Verification, TheServersDigestIsTheOneADeviceComputes) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    auto server = cluster.connect();
    prepareServerSchema(server.get(), "norvsync");
    std::vector<MirrorChange> changes;
    Digest expected{};
    std::vector<std::string> digests;
    for (int i = 0; i < 500; ++i) {
        const bool deleted = i % 11 == 0;
        MirrorChange change{i % 7 ? "transaction" : "session", key(i), "00000000000" + std::to_string(10 + i % 90) + ".00000000.D",
                            deleted, deleted ? "" : kBodies[i % std::size(kBodies)], 0,
                            i % 3 ? "" : R"({"":["0000000000001.00000000.D",""],"desc":["0000000000005.00000000.D","x"]})",
                            i % 4};
        digests.push_back(recordDigest({change.kind, change.key, change.stamp, change.life, deleted, change.body, change.members}));
        const DigestPlace place = digestPlace(digests.back());
        ++expected[place.bucket].count;
        expected[place.bucket].sum += place.hash;
        changes.push_back(change);
    }
    pushChanges(server.get(), "norvsync", changes, "D");
    // Rows no device can take part in are left out on the server's side too.
    PQclear(PQexec(server.get(), "INSERT INTO norvsync.changes VALUES ('transaction', 'lower-case-key', "
                                 "'0000000000001.00000000.X', 'X', false, '{}', 1)"));
    // A row written by hand that jsonb cannot read counts as its text, on both sides.
    const std::string unreadable = R"({"desc":"a\u0000b"})";
    PQclear(PQexec(server.get(), ("INSERT INTO norvsync.changes VALUES ('transaction', '" + key(600) +
                                  "', '0000000000001.00000000.X', 'X', false, '" + unreadable + "', 2)").c_str()));
    const DigestPlace byHand = digestPlace(recordDigest({"transaction", key(600), "0000000000001.00000000.X", 0, false, unreadable, ""}));
    ++expected[byHand.bucket].count;
    expected[byHand.bucket].sum += byHand.hash;
    const ServerDigest digest = serverDigest(server.get(), "norvsync");
    EXPECT_TRUE(digest.digest == expected);
    const std::int64_t newest = pullChanges(server.get(), "norvsync", 0, 1000).lastNumber;
    EXPECT_EQ(digest.othersNotPulled, 502);
    EXPECT_EQ(serverDigest(server.get(), "norvsync", {}, 0, "D").othersNotPulled, 2);  // but for its own
    EXPECT_EQ(serverDigest(server.get(), "norvsync", {}, newest, "E").othersNotPulled, 0);

    // A record on its way from this device is left out, whatever the server holds of it.
    const DigestPlace left = digestPlace(digests[1]);
    --expected[left.bucket].count;
    expected[left.bucket].sum -= left.hash;
    EXPECT_TRUE(serverDigest(server.get(), "norvsync", {{"transaction", key(1), "a newer stamp"}}).digest == expected);

    std::set<int> buckets{left.bucket};
    const auto inBucket = serverStampsIn(server.get(), "norvsync", buckets);
    EXPECT_NE(std::find(inBucket.begin(), inBucket.end(), KeyStamp{"transaction", key(1), changes[1].stamp, false, digests[1]}),
              inBucket.end());
    for (const auto& record : inBucket) EXPECT_EQ(buckets.count(digestPlace(record.digest).bucket), 1u);
    const auto fetched = serverChangesOf(server.get(), "norvsync", {{"transaction", key(1), ""}, {"session", key(0), ""}});
    ASSERT_EQ(fetched.size(), 2u);

    // A row changed by hand is compared as it now is.
    PQclear(PQexec(server.get(), "UPDATE norvsync.changes SET body = '{\"desc\":\"by hand\"}' WHERE NOT deleted"));
    EXPECT_FALSE(serverDigest(server.get(), "norvsync").digest == digest.digest);
}

TEST(Verification, ARepairFetchesWhatDiffersAndGivesWhatOnlyThisDeviceHolds) {
    const std::vector<KeyStamp> server{{"transaction", "K1", "2", false, "a"}, {"transaction", "K2", "1", false, "b"},
                                       {"transaction", "K3", "5", false, "c"}, {"session", "K1", "1", false, "d"},
                                       {"session", "K2", "1", false, "e"}};
    const std::vector<KeyStamp> local{{"transaction", "K1", "1", false, "x"}, {"transaction", "K2", "3", false, "y"},
                                      {"transaction", "K4", "1", false, "z"}, {"session", "K1", "1", false, "d"},
                                      {"session", "K2", "1", false, "contents differ at one stamp"}};
    const RepairPlan plan = planRepair(server, local);
    EXPECT_EQ(plan.fetch, (std::vector<KeyStamp>{{"transaction", "K1", "2", false, "a"}, {"transaction", "K2", "1", false, "b"},
                                                 {"session", "K2", "1", false, "e"}, {"transaction", "K3", "5", false, "c"}}));
    EXPECT_EQ(plan.push, (std::vector<KeyStamp>{{"transaction", "K4", "1", false, "z"}}));
    EXPECT_TRUE(plan.forget.empty());
}

// A tombstone only we hold is one the server removed after every device had pulled it: it is
// forgotten here, not sent back. After a long absence, a record only we hold was deleted
// elsewhere meanwhile, and goes too.
TEST(Verification, WhatOnlyThisDeviceHoldsIsForgottenWhenTheServerIsDoneWithIt) {
    const std::vector<KeyStamp> server{{"transaction", "K1", "2", false, "a"}};
    const std::vector<KeyStamp> local{{"transaction", "K1", "3", true, "b"}, {"transaction", "K2", "1", true, "c"},
                                      {"transaction", "K3", "1", false, "d"}};
    const RepairPlan plan = planRepair(server, local);
    EXPECT_EQ(plan.fetch, (std::vector<KeyStamp>{{"transaction", "K1", "2", false, "a"}}));
    EXPECT_EQ(plan.push, (std::vector<KeyStamp>{{"transaction", "K3", "1", false, "d"}}));
    EXPECT_EQ(plan.forget, (std::vector<KeyStamp>{{"transaction", "K2", "1", true, "c"}}));
    const RepairPlan afterAbsence = planRepair(server, local, true);
    EXPECT_TRUE(afterAbsence.push.empty());
    EXPECT_EQ(afterAbsence.forget, (std::vector<KeyStamp>{{"transaction", "K2", "1", true, "c"}, {"transaction", "K3", "1", false, "d"}}));
}

}  // namespace
}  // namespace norv
