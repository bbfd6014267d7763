// The daemon serving its store file, as a client meets it.

#include "NorvSyncLib/protocol/Codec.hpp"
#include "testutil/DaemonProcess.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/RawClient.hpp"
#include "testutil/Records.hpp"
#include "testutil/RequestLines.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace norv {
namespace {

using test::DaemonProcess;
using test::RawClient;
using test::TempHome;
using namespace std::chrono_literals;

// The records differ just in uuid and desc, so a test can tell from desc which write it is reading
// back.
TransactionDTO purchase(const std::string& uuid, const std::string& desc) {
    return {uuid, "2024-03-07", "RAW", desc, -2.5, std::nullopt, "Main", "Food", "Sub", {"t"}, "DEBIT", false, "", ""};
}

// The tests rely on each pair of client and number giving its own key; a shared key would let one
// upsert overwrite another and spoil the counts.
std::string keyFor(int client, int n) { return test::numberedKey(static_cast<std::uint32_t>(client), n); }

TEST(DaemonStore, ServesTransactionsThatSurviveARestart) {
    TempHome home;
    // Sent in lower case throughout, while the answer below carries it in upper case: the get and
    // the delete must find the record whichever case the client uses.
    const std::string key = "6f1c0d2e-ab12-4cde-8f00-0123456789ab";
    {
        DaemonProcess daemon(home.path());
        ASSERT_TRUE(daemon.waitUntilReady());
        RawClient client(home.socketPath());
        client.send("{\"id\":1,\"method\":\"ping\"}\n");
        EXPECT_EQ(client.readLine(), "{\"id\":1,\"result\":{\"ok\":true}}");
        client.send(test::upsertLine(2, purchase(key, "Caf\xC3\xA9")));
        EXPECT_EQ(client.readLine(), "{\"id\":2,\"result\":{\"ok\":true}}");
        // This transaction lacks its other fields, so the request fails to decode and the answer
        // carries no id. The next one decodes and fails on its uuid, so its error comes back under
        // id 4.
        client.send("{\"id\":3,\"method\":\"upsert\",\"params\":{\"transaction\":{\"uuid\":\"x\"}}}\n");
        EXPECT_EQ(client.readLine(), "{\"error\":\"Invalid JSON\"}");
        client.send(test::upsertLine(4, purchase("bad", "x")));
        EXPECT_EQ(client.readLine(), "{\"id\":4,\"error\":\"Bad UUID or date\"}");
        daemon.signal(SIGTERM);
        // The first daemon must be gone before the second starts on the same home, or the second
        // would be refused as already running.
        ASSERT_EQ(daemon.waitForExit(), 0);
    }
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    RawClient client(home.socketPath());
    client.send("{\"id\":5,\"method\":\"get\",\"params\":{\"uuid\":\"" + key + "\"}}\n");
    auto answer = decodeResponse(client.readLine().value_or(""));
    ASSERT_TRUE(answer && answer->result && answer->result->transactions);
    EXPECT_EQ(answer->id, 5);
    EXPECT_EQ(answer->result->count, 1);
    EXPECT_EQ(answer->result->transactions->at(0).uuid, "6F1C0D2E-AB12-4CDE-8F00-0123456789AB");
    EXPECT_EQ(answer->result->transactions->at(0).desc, "Caf\xC3\xA9");
    // The search is the stored word in capitals, with \xC3\x89 (É) against the stored \xC3\xA9
    // (é), so a match needs lower-casing beyond ASCII.
    client.send("{\"id\":6,\"method\":\"list\",\"params\":{\"search\":\"CAF\xC3\x89\",\"limit\":10}}\n");
    answer = decodeResponse(client.readLine().value_or(""));
    ASSERT_TRUE(answer && answer->result);
    EXPECT_EQ(answer->result->count, 1);
    client.send("{\"id\":7,\"method\":\"delete\",\"params\":{\"uuid\":\"" + key + "\"}}\n");
    EXPECT_EQ(client.readLine(), "{\"id\":7,\"result\":{\"ok\":true}}");
    client.send("{\"id\":8,\"method\":\"get\",\"params\":{\"uuid\":\"" + key + "\"}}\n");
    EXPECT_EQ(client.readLine(), "{\"id\":8,\"error\":\"Not found\"}");
}

// Several clients pipeline upserts; the daemon is killed outright in the middle. Every upsert that
// was answered "ok" before the kill is in the file afterwards.
TEST(DaemonStore, AcknowledgedUpsertsSurviveSigkill) {
    TempHome home;
    constexpr int kClients = 3, kPerClient = 400;
    // Each writer thread appends to its own inner vector and the outer one is never resized, so no
    // lock is needed. The main thread reads them after the joins.
    std::vector<std::vector<std::int64_t>> acknowledged(kClients);
    {
        DaemonProcess daemon(home.path());
        ASSERT_TRUE(daemon.waitUntilReady());
        std::vector<std::thread> writers;
        std::atomic<int> totalAcks{0};
        for (int c = 0; c < kClients; ++c) {
            writers.emplace_back([&, c] {
                RawClient client(home.socketPath());
                std::string burst;
                // The request id equals the key's number, so an acknowledged id is enough to
                // rebuild the key after the restart.
                for (int n = 1; n <= kPerClient; ++n) burst += test::upsertLine(n, purchase(keyFor(c, n), "w"));
                try {
                    client.send(burst);
                } catch (const std::exception&) {  // the daemon died while we were still sending
                }
                // The loop ends when no line comes, either because the connection has closed or
                // after 3 seconds of silence. Answers that arrived before the kill are still
                // collected, even when the send above failed.
                while (auto line = client.readLine(3s)) {
                    auto answer = decodeResponse(*line);
                    if (answer && answer->result && answer->result->ok == true) {
                        acknowledged[c].push_back(*answer->id);
                        ++totalAcks;
                    }
                }
            });
        }
        while (totalAcks < kClients * kPerClient / 4) std::this_thread::sleep_for(1ms);
        daemon.signal(SIGKILL);
        for (auto& writer : writers) writer.join();
        // A process ended by a signal has no exit status of its own; waitForExit gives -1 for it.
        EXPECT_EQ(daemon.waitForExit(), -1);
    }
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    RawClient client(home.socketPath());
    int checked = 0;
    for (int c = 0; c < kClients; ++c) {
        for (std::int64_t n : acknowledged[c]) {
            client.send("{\"id\":" + std::to_string(n) + ",\"method\":\"get\",\"params\":{\"uuid\":\"" +
                        keyFor(c, static_cast<int>(n)) + "\"}}\n");
            auto answer = decodeResponse(client.readLine().value_or(""));
            // A lost record is answered with an error and no result, which fails here.
            ASSERT_TRUE(answer && answer->result) << "acknowledged upsert " << n << " of client " << c << " is lost";
            ++checked;
        }
    }
    // Guards against passing with nothing checked: the kill came after at least 300
    // acknowledgements, and each of them must have been looked up.
    EXPECT_GE(checked, kClients * kPerClient / 4);
}

// Neither the daemon's own writes nor another program's checkpoint (file activity without any
// change of data) are announced.
TEST(DaemonStore, CommitsOfOtherProgramsAreBroadcastButOwnWritesAndCheckpointsAreNot) {
    TempHome home;
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    RawClient writer(home.socketPath());
    RawClient listener(home.socketPath());
    writer.send(test::upsertLine(1, purchase(keyFor(1, 1), "own write")));
    // The answer is awaited first, so that the silence measured next begins after the write was
    // made.
    ASSERT_EQ(writer.readLine(), "{\"id\":1,\"result\":{\"ok\":true}}");
    EXPECT_EQ(listener.readLine(1500ms), std::nullopt) << "the daemon's own write was announced";
    // No further wait is needed: the writer's connection has had the same 1.5 seconds in which an
    // event could arrive.
    EXPECT_EQ(writer.readLine(0ms), std::nullopt);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(home.storePath().c_str(), &other), SQLITE_OK);
    // Lets these statements wait up to 5 seconds for a lock the daemon may hold, where they would
    // otherwise fail at once as busy.
    sqlite3_busy_timeout(other, 5000);
    // Copies the write-ahead log into the database file and cuts the log to zero length, so both
    // files change while the rows stay as they were.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(listener.readLine(1s), std::nullopt) << "a checkpoint was announced";
    // Without a WHERE this changes every row, here the single one written above. The quotes are
    // needed because desc is an SQL keyword.
    ASSERT_EQ(sqlite3_exec(other, "UPDATE transactions SET \"desc\" = 'from elsewhere'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);

    EXPECT_EQ(listener.readLine(1s), "{\"event\":\"sync\"}");
    EXPECT_EQ(writer.readLine(1s), "{\"event\":\"sync\"}");
    EXPECT_TRUE(daemon.waitForOutput("[NorvSync] CloudKit remote change detected, broadcasting to clients"));
    // The event says nothing about what changed, so a client has to read again to see the new
    // text.
    writer.send("{\"id\":2,\"method\":\"get\",\"params\":{\"uuid\":\"" + keyFor(1, 1) + "\"}}\n");
    auto answer = decodeResponse(writer.readLine().value_or(""));
    ASSERT_TRUE(answer && answer->result);
    EXPECT_EQ(answer->result->transactions->at(0).desc, "from elsewhere");

    // The change log names the record once, for its newest change: the other program's.
    writer.send("{\"id\":3,\"method\":\"changes\",\"params\":{\"since\":0}}\n");
    const std::string line = writer.readLine().value_or("");
    // The values of n and cursor are not fixed by the test, so the line is checked in pieces
    // around them.
    EXPECT_NE(line.find("{\"id\":3,\"result\":{\"changes\":[{\"n\":"), std::string::npos) << line;
    EXPECT_NE(line.find(",\"kind\":\"transaction\",\"key\":\"" + keyFor(1, 1) +
                        "\",\"deleted\":false,\"source\":\"program\"}],\"cursor\":"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(",\"more\":false}}"), std::string::npos) << line;
}

// A client that pipelines each write with a read of the same record, without waiting for the
// write's answer, still reads what it wrote.
TEST(DaemonStore, ReadsSentAfterWritesOnOneConnectionSeeThem) {
    TempHome home;
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    RawClient client(home.socketPath());
    constexpr int kPairs = 100;
    std::string burst;
    for (int n = 1; n <= kPairs; ++n) {
        // Writes get even ids and reads the odd id that follows, so id / 2 gives the record's
        // number for both: ids 6 and 7 belong to record 3, whose text is "desc 3".
        burst += test::upsertLine(2 * n, purchase(keyFor(1, n), "desc " + std::to_string(n)));
        burst += "{\"id\":" + std::to_string(2 * n + 1) + ",\"method\":\"get\",\"params\":{\"uuid\":\"" +
                 keyFor(1, n) + "\"}}\n";
    }
    client.send(burst);
    int found = 0, written = 0;
    // Answers are told apart by content, not by position, so the test does not depend on their
    // order. A read that missed its write would come back as an error without a result and stop
    // the test at the assertion.
    for (int i = 0; i < 2 * kPairs; ++i) {
        auto answer = decodeResponse(client.readLine().value_or(""));
        ASSERT_TRUE(answer && answer->result) << i;
        if (answer->result->ok) {
            ++written;
        } else if (answer->result->transactions && answer->result->transactions->size() == 1 &&
                   answer->result->transactions->at(0).desc == "desc " + std::to_string(*answer->id / 2)) {
            ++found;
        }
    }
    EXPECT_EQ(written, kPairs);
    EXPECT_EQ(found, kPairs);
}

// Listings far larger than one piece of a streamed answer arrive whole, beside other answers.
TEST(DaemonStore, LongListingsArriveWholeBesideOtherAnswers) {
    TempHome home;
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    RawClient client(home.socketPath());
    constexpr int kRecords = 4000;  // about 1.5 MB an answer
    std::string burst;
    for (int n = 1; n <= kRecords; ++n) burst += test::upsertLine(n, purchase(keyFor(2, n), std::string(200, 'd')));
    client.send(burst);
    // Takes every upsert's answer off the connection first. The ids 1 to 4 are used again below,
    // and a leftover answer would be mistaken for one of theirs.
    for (int n = 1; n <= kRecords; ++n) ASSERT_TRUE(client.readLine()) << n;
    // Four requests in one send: a full listing, a ping, a search that matches every record but is
    // cut to 10, and a listing with empty params, which must equal one without params.
    client.send("{\"id\":1,\"method\":\"list\"}\n{\"id\":2,\"method\":\"ping\"}\n"
                "{\"id\":3,\"method\":\"list\",\"params\":{\"search\":\"DDD\",\"limit\":10}}\n"
                "{\"id\":4,\"method\":\"list\",\"params\":{}}\n");
    std::map<std::int64_t, std::int64_t> counts;
    for (int i = 0; i < 4; ++i) {
        auto answer = decodeResponse(client.readLine(10s).value_or(""));
        ASSERT_TRUE(answer && answer->id && answer->result) << i;
        // A listing is noted by its count, the ping as -1 and anything else as -2. The map is
        // keyed by id, so order does not matter, and an id answered twice would leave another
        // missing from the comparison.
        counts[*answer->id] = answer->result->count.value_or(answer->result->ok ? -1 : -2);
    }
    EXPECT_EQ(counts, (std::map<std::int64_t, std::int64_t>{{1, kRecords}, {2, -1}, {3, 10}, {4, kRecords}}));
}

// With daily backups set, the daemon takes today's copy as it starts and keeps the newest ones;
// a setting it cannot use stops it at start with the file and line.
TEST(DaemonStore, DailyBackupsAreTakenAtStartAndTheOldestRemoved) {
    TempHome home;
    const std::string backups = home.dataDirectory() + "/backups";
    std::filesystem::create_directories(backups);
    std::filesystem::permissions(home.dataDirectory(), std::filesystem::perms::owner_all);
    for (const char* day : {"2020-01-01", "2020-01-02", "2020-01-03"}) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the daemon starts. Its text is no real store, so these copies must be counted and
        // removed without being opened as one.
        std::ofstream(backups + "/orbwell-" + day + ".store") << "an old copy";
    }
    std::ofstream(home.dataDirectory() + "/norvsync.conf") << "# two days\ndaily-backups = 2\n";
    DaemonProcess daemon(home.path());
    const auto written = daemon.waitForOutput("[NorvSync] Daily backup written: " + backups + "/orbwell-");
    ASSERT_TRUE(written);
    // Cuts the file name out of the log line by the fixed length of such a name, 24 characters.
    // Taking the day from the daemon's own line keeps the test right even if midnight passes
    // meanwhile.
    const std::string today = written->substr(written->find("orbwell-"), std::string("orbwell-2020-01-01.store").size());
    EXPECT_NE(written->find(" (0 transactions, 0 sessions)"), std::string::npos) << *written;
    const auto kept = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(backups)) names.insert(entry.path().filename());
        return names;
    };
    // With two copies to keep, today's and 2020-01-03 stay while 2020-01-01 and 2020-01-02 go. The
    // directory is polled because the removal may come after the line that reports the new copy.
    EXPECT_TRUE(test::eventually([&] { return kept() == std::set<std::string>{"orbwell-2020-01-03.store", today}; }));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);

    std::ofstream(home.dataDirectory() + "/norvsync.conf") << "daily-backups = weekly\n";
    DaemonProcess refused(home.path());
    EXPECT_EQ(refused.waitForExit(), 1);
    // back() on an empty list is undefined, so the test ends here if nothing was printed.
    ASSERT_FALSE(refused.errorLines().empty());
    EXPECT_EQ(refused.errorLines().back(), "[NorvSync] Refusing to start: " + home.dataDirectory() +
                                               "/norvsync.conf line 1: daily-backups must be a number from 0 to 366");
}

}  // namespace
}  // namespace norv
