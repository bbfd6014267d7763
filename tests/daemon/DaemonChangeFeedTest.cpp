// Subscribers of the real daemon's change log: what they hear of writes through the daemon and
// of another program's commits, and what a subscriber that comes back with its cursor gets.

#include "NorvSyncLib/protocol/Codec.hpp"
#include "testutil/DaemonProcess.hpp"
#include "testutil/RawClient.hpp"
#include "testutil/Records.hpp"
#include "testutil/RequestLines.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>

#include <sys/socket.h>

#include <set>

namespace norv {
namespace {

using test::RawClient;
using namespace std::chrono_literals;

constexpr int kSmallBuffer = 4096;

std::string keyOf(int n) { return test::numberedKey("C0FFEE00", n); }

TransactionDTO recordOf(int n) {
    return {keyOf(n), "2024-03-07", "RAW", "Desc", -2.5, std::nullopt, "Main", "Food", "Sub", {}, "DEBIT", false, "", ""};
}

// Subscribes and returns the cursor the daemon answered.
std::int64_t subscribe(RawClient& client, std::optional<std::int64_t> since = std::nullopt) {
    client.send(*encodeLine(Request{1, "changes.subscribe", Request::Params{.since = since}}));
    auto answer = decodeResponse(client.readLine().value_or(""));
    EXPECT_TRUE(answer && answer->result && answer->result->cursor);
    return answer && answer->result ? answer->result->cursor.value_or(-1) : -1;
}

// The next changes event's entries, as "key-end source" texts.
std::vector<std::string> nextEvent(RawClient& client) {
    auto event = decodeResponse(client.readLine(5s).value_or(""));
    std::vector<std::string> entries;
    if (!event || event->event != "changes" || !event->changes) return {"no changes event"};
    for (const auto& change : *event->changes) {
        entries.push_back(change.key.substr(30) + (change.deleted ? " deleted " : " ") + change.source);
    }
    return entries;
}

class DaemonChangeFeed : public ::testing::Test {
protected:
    test::TempHome home_;
    test::DaemonProcess daemon_{home_.path()};
    void SetUp() override { ASSERT_TRUE(daemon_.waitUntilReady()); }
};

TEST_F(DaemonChangeFeed, SubscribersHearEveryWriteInOrderTheWriterAfterItsAnswer) {
    RawClient first(home_.socketPath()), second(home_.socketPath()), writer(home_.socketPath());
    subscribe(first);
    subscribe(second);
    subscribe(writer);
    writer.send(test::upsertLine(2, recordOf(1)) + test::upsertLine(3, recordOf(2)));
    // The writer hears of each of its writes only after that write's answer.
    std::set<std::int64_t> answered;
    std::vector<std::string> heardByWriter;
    while (heardByWriter.size() < 2) {
        auto line = decodeResponse(writer.readLine().value_or(""));
        ASSERT_TRUE(line);
        if (line->id) {
            answered.insert(*line->id);
            continue;
        }
        ASSERT_TRUE(line->changes);
        for (const auto& change : *line->changes) {
            EXPECT_TRUE(answered.count(change.key == keyOf(1) ? 2 : 3)) << change.key << " before its answer";
            heardByWriter.push_back(change.key.substr(30) + " " + change.source);
        }
    }
    EXPECT_EQ(heardByWriter, (std::vector<std::string>{"000001 client", "000002 client"}));
    for (RawClient* client : {&first, &second}) {
        std::vector<std::string> heard;
        while (heard.size() < 2) {
            auto entries = nextEvent(*client);
            if (entries == std::vector<std::string>{"no changes event"}) break;
            heard.insert(heard.end(), entries.begin(), entries.end());
        }
        EXPECT_EQ(heard, (std::vector<std::string>{"000001 client", "000002 client"}));
    }

    // Another program's commit reaches them too, as its own.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(home_.storePath().c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "DELETE FROM transactions WHERE uuid = (SELECT uuid FROM transactions LIMIT 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    for (RawClient* client : {&first, &second}) {
        EXPECT_EQ(client->readLine(5s), "{\"event\":\"sync\"}");
        auto entries = nextEvent(*client);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_NE(entries[0].find(" deleted program"), std::string::npos) << entries[0];
    }

    // Unsubscribed, a client hears no more changes.
    first.send(*encodeLine(Request{9, "changes.unsubscribe", std::nullopt}));
    EXPECT_EQ(first.readLine(), "{\"id\":9,\"result\":{\"ok\":true}}");
    writer.send(test::upsertLine(4, recordOf(3)));
    std::optional<std::string> line;
    while ((line = writer.readLine()) && line->starts_with("{\"event\"")) {
    }
    EXPECT_EQ(line, "{\"id\":4,\"result\":{\"ok\":true}}");
    EXPECT_EQ(nextEvent(second), (std::vector<std::string>{"000003 client"}));
    EXPECT_EQ(first.readLine(500ms), std::nullopt);
}

TEST_F(DaemonChangeFeed, AResubscriberWithItsCursorGetsWhatItMissedOnce) {
    std::int64_t cursor = 0;
    {
        RawClient leaving(home_.socketPath());
        cursor = subscribe(leaving);
    }
    RawClient writer(home_.socketPath());
    std::string burst;
    for (int n = 1; n <= 1000; ++n) burst += test::upsertLine(n + 1, recordOf(n));
    writer.send(burst);
    for (int n = 1; n <= 1000; ++n) ASSERT_TRUE(writer.readLine()) << n;

    RawClient back(home_.socketPath());
    EXPECT_EQ(subscribe(back, cursor), cursor);
    std::set<std::string> heard;
    size_t entries = 0;
    while (entries < 1000) {
        auto event = nextEvent(back);
        if (event == std::vector<std::string>{"no changes event"}) break;
        entries += event.size();
        heard.insert(event.begin(), event.end());
    }
    EXPECT_EQ(entries, 1000u);
    EXPECT_EQ(heard.size(), 1000u) << "each record once";
    EXPECT_EQ(back.readLine(300ms), std::nullopt);
}

// A subscriber that never reads while others write: the daemon does not hold its events without
// bound; once it reads again it is told to list again, with a cursor to go on from.
TEST_F(DaemonChangeFeed, ASubscriberThatDoesNotReadIsToldToResync) {
    RawClient idle(home_.socketPath());
    ::setsockopt(idle.fd(), SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
    subscribe(idle);
    RawClient writer(home_.socketPath());
    constexpr int kWrites = 50000;  // about 5 MiB of entries, past the bound of 4
    for (int first = 1; first <= kWrites; first += 1000) {
        std::string burst;
        for (int n = first; n < first + 1000; ++n) burst += test::upsertLine(n + 1, recordOf(n));
        writer.send(burst);
        for (int n = first; n < first + 1000; ++n) ASSERT_TRUE(writer.readLine()) << n;
    }
    bool resynced = false;
    std::int64_t cursor = 0;
    while (auto line = idle.readLine(2s)) {
        auto event = decodeResponse(*line);
        ASSERT_TRUE(event && event->event == "changes");
        resynced = resynced || event->resync.value_or(false);
        cursor = event->cursor.value_or(cursor);
    }
    EXPECT_TRUE(resynced);
    EXPECT_GT(cursor, 0);
}

// The log keeps deletions for 90 days: a subscriber back with a cursor from before one that was
// forgotten could miss it, so it is told to list again instead of being sent entries.
TEST_F(DaemonChangeFeed, ACursorFromBeforeAForgottenDeletionIsToldToResync) {
    std::int64_t early = 0;
    {
        RawClient writer(home_.socketPath());
        writer.send(test::upsertLine(2, recordOf(1)) + test::upsertLine(3, recordOf(2)));
        for (int answer = 0; answer < 2; ++answer) ASSERT_TRUE(writer.readLine());
        early = subscribe(writer);
        writer.send(*encodeLine(Request{4, "delete", Request::Params{.uuid = keyOf(1)}}) + test::upsertLine(5, recordOf(2)));
        std::set<std::string> answers;
        while (answers.size() < 2) {
            auto line = writer.readLine(5s);
            ASSERT_TRUE(line);
            if (!line->starts_with("{\"event\"")) answers.insert(*line);
        }
    }
    daemon_.signal(SIGTERM);
    ASSERT_EQ(daemon_.waitForExit(), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(home_.storePath().c_str(), &db), SQLITE_OK);
    const std::string asIfLongAgo = "DELETE FROM change_days; INSERT INTO change_days VALUES (date('now', '-95 days'), " +
                                    std::to_string(early + 3) + ");";
    ASSERT_EQ(sqlite3_exec(db, asIfLongAgo.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    test::DaemonProcess again(home_.path());
    ASSERT_TRUE(again.waitUntilReady());
    RawClient back(home_.socketPath());
    back.send(test::upsertLine(6, recordOf(3)));  // the day's first write forgets the old deletion
    EXPECT_EQ(back.readLine(), "{\"id\":6,\"result\":{\"ok\":true}}");
    EXPECT_EQ(subscribe(back, early), early);
    auto event = decodeResponse(back.readLine(5s).value_or(""));
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->resync.value_or(false));
    EXPECT_GE(event->cursor.value_or(0), early + 2);  // past the forgotten deletion
    back.send(*encodeLine(Request{7, "changes", Request::Params{.since = early}}));
    std::optional<std::string> line;
    while ((line = back.readLine()) && line->starts_with("{\"event\"")) {
        // the write's own entry may follow the resync
    }
    EXPECT_EQ(line, "{\"id\":7,\"error\":\"Cursor too old; list again\"}");
}

}  // namespace
}  // namespace norv
