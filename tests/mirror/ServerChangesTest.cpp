#include "NorvSyncLib/mirror/ServerChanges.hpp"
#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "NorvSyncLib/mirror/ServerSql.hpp"
#include "NorvSyncLib/store/MemberMerge.hpp"
#include "testutil/MirrorDevice.hpp"
#include "testutil/PostgresCluster.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <poll.h>

namespace norv {
namespace {

using Connection = test::PostgresCluster::Connection;

// The payload of the next notification; "(none)" when none comes.
std::string notification(PGconn* listener) {
    pollfd wait{PQsocket(listener), POLLIN, 0};
    if (::poll(&wait, 1, 5000) != 1) return "(none)";
    PQconsumeInput(listener);
    std::unique_ptr<PGnotify, decltype(&PQfreemem)> note(PQnotifies(listener), &PQfreemem);
    return note ? note->extra : "(none)";
}

// Per record the greatest stamp wins, whatever order the pushes come in; every accepted change
// gets the next number, a delete stays as a tombstone, and listeners hear of each push from the
// pushing device, even when it passes on another device's change.
TEST(ServerChanges, GreatestStampWinsNumbersRiseAndListenersHear) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    Connection server = cluster.connect(), listener = cluster.connect();
    const std::string schema = "Ann's \"mirror\"";
    prepareServerSchema(server.get(), schema);
    PQclear(PQexec(listener.get(), ("LISTEN " + quotedSchema(listener.get(), notificationChannel(schema))).c_str()));

    const MirrorChange first{"transaction", "K1", "0000000000002.00000000.A", false, R"({"v":1})"};
    const MirrorChange older{"transaction", "K1", "0000000000001.00000000.B", false, R"({"v":0})"};
    const MirrorChange other{"session", "K1", "0000000000001.00000000.B", false, R"({"s":1})"};
    const MirrorChange removal{"transaction", "K1", "0000000000002.00000000.B", true, ""};
    pushChanges(server.get(), schema, {first}, "A");
    EXPECT_EQ(notification(listener.get()), "A");
    pushChanges(server.get(), schema, {older, other}, "A");
    EXPECT_EQ(notification(listener.get()), "A");
    pushChanges(server.get(), schema, {removal}, "B");

    // A refused change may use up a number: numbers rise, with gaps.
    const auto all = pullChanges(server.get(), schema, 0, 100).changes;
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (MirrorChange{"session", "K1", other.stamp, false, other.body, all[0].number}));
    EXPECT_EQ(all[1], (MirrorChange{"transaction", "K1", removal.stamp, true, "", all[1].number}));
    EXPECT_LT(all[0].number, all[1].number);
    EXPECT_EQ(pullChanges(server.get(), schema, all[0].number, 100).changes, std::vector{all[1]});
    const auto none = pullChanges(server.get(), schema, all[1].number, 100);
    EXPECT_TRUE(none.changes.empty());
    EXPECT_EQ(none.lastNumber, all[1].number);
    const auto page = pullChanges(server.get(), schema, 0, 1);
    EXPECT_EQ(page.changes, std::vector{all[0]});
    EXPECT_EQ(page.lastNumber, all[0].number);

    // A device does not get its own changes back, yet moves past them; one push may name a
    // record twice, and the greater stamp is kept.
    const MirrorChange later{"transaction", "K1", "0000000000003.00000000.B", false, R"({"v":3})"};
    const MirrorChange latest{"transaction", "K1", "0000000000004.00000000.B", false, R"({"v":4})"};
    pushChanges(server.get(), schema, {latest, later}, "B");
    const auto fromA = pullChanges(server.get(), schema, all[1].number, 100, "A");
    ASSERT_EQ(fromA.changes.size(), 1u);
    EXPECT_EQ(fromA.changes[0].body, latest.body);
    const auto fromB = pullChanges(server.get(), schema, all[1].number, 100, "B");
    EXPECT_TRUE(fromB.changes.empty());
    EXPECT_EQ(fromB.lastNumber, fromA.changes[0].number);
}

// A row numbered by hand beyond anything the sequence gave is passed over (it would move every
// device past all later changes); a pull names the server and its newest number; the server
// refuses rows no device would write.
// Pushes merge member by member. A row equal to what its pusher sent is named after the pusher
// (which does not pull it back); a state that neither side held is named after no device, so that
// every device pulls it, and keeps the greater record stamp (its contents tell it from either).
TEST(ServerChanges, PushesMergeMemberByMember) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    Connection server = cluster.connect();
    prepareServerSchema(server.get(), "norvsync");
    const std::string s1 = "0000000000001.00000000.A", s2 = "0000000000002.00000000.B", s3 = "0000000000003.0000000f.A";
    const auto only = [&](const std::string& member, const std::string& stamp) {
        return R"({"":[")" + s1 + R"(",""],")" + member + R"(":[")" + stamp + R"(",")" + s1 + R"("]})";
    };
    pushChanges(server.get(), "norvsync", {{"transaction", "K1", s1, false, R"({"a":1,"b":1})"}}, "A");
    pushChanges(server.get(), "norvsync", {{"transaction", "K1", s2, false, R"({"a":1,"b":2})", 0, only("b", s2)}}, "B");
    auto pulled = pullChanges(server.get(), "norvsync", 0, 100);
    ASSERT_EQ(pulled.changes.size(), 1u);
    EXPECT_EQ(pulled.changes[0].stamp, s2);
    EXPECT_TRUE(pullChanges(server.get(), "norvsync", 0, 100, "B").changes.empty());

    pushChanges(server.get(), "norvsync", {{"transaction", "K1", s3, false, R"({"a":3,"b":1})", 0, only("a", s3)}}, "A");
    pulled = pullChanges(server.get(), "norvsync", 0, 100, "A");
    ASSERT_EQ(pulled.changes.size(), 1u);
    const MirrorChange& merged = pulled.changes[0];
    EXPECT_EQ(merged.stamp, s3);
    EXPECT_EQ(test::serverValue(cluster, "SELECT body::jsonb = '{\"a\":3,\"b\":2}' AND device = '' FROM norvsync.changes"), "t");
    const MemberStamps members = MemberStamps::read(merged.stamp, merged.members);
    EXPECT_EQ(members.of("a"), (MemberStamp{s3, s1}));
    EXPECT_EQ(members.of("b"), (MemberStamp{s2, s1}));
}

TEST(ServerChanges, RowsNumberedBeyondTheSequenceArePassedOverAndBadRowsRefused) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    Connection server = cluster.connect();
    prepareServerSchema(server.get(), "norvsync");
    pushChanges(server.get(), "norvsync", {{"transaction", "K1", "0000000000001.00000000.A", false, "{}"},
                                           {"transaction", "K2", "0000000000001.00000000.A", false, "{}"}}, "A");
    PQclear(PQexec(server.get(), "UPDATE norvsync.changes SET seq = 9000000000000000000 WHERE key = 'K1'"));
    const auto pulled = pullChanges(server.get(), "norvsync", 0, 100);
    ASSERT_EQ(pulled.changes.size(), 1u);
    EXPECT_EQ(pulled.changes[0].key, "K2");
    EXPECT_EQ(pulled.lastNumber, pulled.changes[0].number);
    EXPECT_EQ(pulled.newestNumber, pulled.changes[0].number);
    EXPECT_EQ(pulled.serverId, serverIdentity(server.get(), "norvsync"));

    // jsonb holds no NUL, and the merge reads every body as jsonb: such a record stays parked on
    // its device, named, instead of merging one way there and another here.
    for (const MirrorChange& bad : {MirrorChange{"receipt", "K3", "0000000000001.00000000.A", false, "{}"},
                                    MirrorChange{"transaction", "K3", "yesterday", false, "{}"},
                                    MirrorChange{"transaction", "K3", "0000000000001.00000000.A", false, R"({"desc":"a\u0000b"})"},
                                    MirrorChange{"transaction", "K3", "0000000000001.00000000.A", false, "[1]"}}) {
        try {
            pushChanges(server.get(), "norvsync", {bad}, "A");
            ADD_FAILURE() << bad.kind << " " << bad.stamp << " was taken";
        } catch (const ServerError& error) {
            EXPECT_TRUE(error.refusesData()) << error.sqlState();
        }
    }
}

}  // namespace
}  // namespace norv
