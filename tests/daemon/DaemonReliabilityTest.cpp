// The daemon under the conditions a careless or hostile local program makes: two starts at once,
// a log reader that goes away, a stop with much work queued, its files removed under it, too few
// file descriptors, a client that never reads.

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/sqlite/Sqlite.hpp"
#include "testutil/DaemonProcess.hpp"
#include "testutil/RawClient.hpp"
#include "testutil/Records.hpp"
#include "testutil/RequestLines.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace norv {
namespace {

using test::DaemonProcess;
using test::RawClient;
using test::TempHome;
using namespace std::chrono_literals;

constexpr const char* kPing = "{\"id\":1,\"method\":\"ping\"}\n";
constexpr const char* kPong = "{\"id\":1,\"result\":{\"ok\":true}}";

// A purchase of record `n` with a bank text of `rawBytes` bytes.
TransactionDTO purchase(int n, size_t rawBytes = 8) {
    return {test::key(n), "2024-03-07", std::string(rawBytes, 'r'), "Description of a purchase", -2.5, std::nullopt,
            "Main", "Food", "Sub", {"t"}, "DEBIT", false, "", ""};
}

// Upserts `count` records through one pipelined connection and waits for every answer.
void fillStore(const std::string& socketPath, int count, size_t rawBytes = 8) {
    RawClient client(socketPath);
    std::string lines;
    for (int n = 1; n <= count; ++n) lines += test::upsertLine(n, purchase(n, rawBytes));
    client.send(lines);
    for (int n = 1; n <= count; ++n) ASSERT_TRUE(client.readLine(30s)) << n;
}

bool pings(const std::string& socketPath) {
    try {
        RawClient client(socketPath);
        client.send(kPing);
        return client.readLine() == kPong;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Two daemons started at the same instant, again and again, on a fresh store and on one that
// exists: always exactly one serves, and the other's exit leaves its socket alone.
TEST(DaemonReliability, PairsStartedAtOnceLeaveExactlyOneServing) {
    TempHome existing;
    for (int round = 0; round < 16; ++round) {
        const bool fresh = round % 2 == 0;
        TempHome freshHome;
        const TempHome& home = fresh ? freshHome : existing;
        auto first = std::make_unique<DaemonProcess>(home.path());
        auto second = std::make_unique<DaemonProcess>(home.path());
        // Whichever lost ends with status 1 and the running daemon's pid.
        std::optional<int> firstExit, secondExit;
        for (int wait = 0; wait < 500 && !firstExit && !secondExit; ++wait) {
            firstExit = first->waitForExit(5ms);
            secondExit = second->waitForExit(5ms);
        }
        const bool firstLost = firstExit.has_value();
        DaemonProcess& winner = firstLost ? *second : *first;
        DaemonProcess& loser = firstLost ? *first : *second;
        ASSERT_NE(firstExit.has_value(), secondExit.has_value()) << "round " << round;
        EXPECT_EQ(firstLost ? firstExit : secondExit, 1) << "round " << round;
        ASSERT_EQ(loser.errorLines().size(), 1u) << "round " << round;
        EXPECT_EQ(loser.errorLines()[0], "[NorvSync] Failed to start socket server: NorvSync is already running for " +
                                             home.dataDirectory() + " (pid " + std::to_string(winner.pid()) + ")");
        ASSERT_TRUE(winner.waitUntilReady()) << "round " << round;
        EXPECT_TRUE(pings(home.socketPath())) << "round " << round;
        winner.signal(SIGTERM);
        EXPECT_EQ(winner.waitForExit(), 0) << "round " << round << ", last line: " << winner.outputLines().back();
        EXPECT_FALSE(identityOf(home.socketPath()));
    }
}

TEST(DaemonReliability, LogReaderThatGoesAwayIsNotFatal) {
    TempHome home;
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    daemon.closeOutput();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pings(home.socketPath()));  // each logs two lines nobody reads
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
    EXPECT_FALSE(identityOf(home.socketPath()));
}

// Listings queued for a client that will never read them are dropped at a stop; the process ends
// at once, with its socket removed, and every write it acknowledged stays.
TEST(DaemonReliability, StopDoesNotRunQueuedWork) {
    TempHome home;
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    fillStore(home.socketPath(), 2000);
    RawClient flood(home.socketPath());
    std::string lines;
    for (int id = 1; id <= 300; ++id) lines += "{\"id\":" + std::to_string(id) + ",\"method\":\"list\"}\n";
    flood.send(lines);
    ASSERT_TRUE(flood.waitForAnswer()) << "the listings have begun";
    const auto signalled = std::chrono::steady_clock::now();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_FALSE(identityOf(home.socketPath()));

    DaemonProcess again(home.path());
    ASSERT_TRUE(again.waitUntilReady());
    RawClient client(home.socketPath());
    client.send("{\"id\":1,\"method\":\"stats\"}\n");
    auto answer = decodeResponse(client.readLine().value_or(""));
    ASSERT_TRUE(answer && answer->result && answer->result->stats);
    EXPECT_EQ(answer->result->stats->totalCount, 2000);
}

// A client that asks for many long listings and never reads them holds no reader thread: other
// clients' listings, point reads and pings go on.
TEST(DaemonReliability, ClientThatNeverReadsStarvesNobody) {
    TempHome home;
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    fillStore(home.socketPath(), 3000, 2000);  // each listing is about 7 MB
    RawClient flood(home.socketPath());
    std::string lines;
    for (int id = 1; id <= 400; ++id) lines += "{\"id\":" + std::to_string(id) + ",\"method\":\"list\"}\n";
    flood.send(lines);
    ASSERT_TRUE(flood.waitForAnswer()) << "the listings have begun";
    RawClient other(home.socketPath());
    for (int id = 1; id <= 3; ++id) {
        other.send("{\"id\":" + std::to_string(id) + ",\"method\":\"list\",\"params\":{\"search\":\"purchase\"}}\n");
        auto answer = decodeResponse(other.readLine(10s).value_or(""));
        ASSERT_TRUE(answer && answer->result && answer->result->transactions) << id;
        EXPECT_EQ(answer->result->transactions->size(), 3000u);
    }
    other.send(kPing);
    EXPECT_EQ(other.readLine(), kPong);
}

// A client that begins a long listing and stops reading holds no read of the store: writes go on
// and a checkpoint takes in the whole write-ahead log meanwhile. When it reads again it gets every
// row that was there when the listing began, each as it is now, and none added since.
TEST(DaemonReliability, AnUnreadListingHoldsNoReadOfTheStore) {
    TempHome home;
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    fillStore(home.socketPath(), 3000, 2000);  // a listing of about 7 MB
    RawClient paused(home.socketPath());
    paused.send("{\"id\":1,\"method\":\"list\"}\n");
    ASSERT_TRUE(paused.waitForAnswer()) << "the listing has begun";
    RawClient writer(home.socketPath());
    for (int n = 1; n <= 30; ++n) {
        writer.send(test::upsertLine(n, purchase(5000 + n)) + test::upsertLine(100 + n, purchase(n, 3000)));  // a new row; a row listed last, changed
        ASSERT_TRUE(writer.readLine(10s)) << n;
        ASSERT_TRUE(writer.readLine(10s)) << n;
    }
    sqlite::Database file(home.storePath());
    auto checkpoint = file.prepared("PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(checkpoint->step());
    EXPECT_EQ(checkpoint->integer(0), 0) << "busy";
    EXPECT_EQ(checkpoint->integer(2), checkpoint->integer(1)) << "frames checkpointed of the log's";

    auto answer = decodeResponse(paused.readLine(30s).value_or(""));
    ASSERT_TRUE(answer && answer->result && answer->result->transactions);
    const auto& listed = *answer->result->transactions;
    ASSERT_EQ(listed.size(), 3000u) << "the rows of when it began";
    EXPECT_EQ(answer->result->count, 3000);
    EXPECT_EQ(listed.front().uuid, "00000000-0000-4000-8000-000000003000");
    EXPECT_EQ(listed.back().uuid, "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(listed.back().raw.size(), 3000u) << "a row read after the pause is as it is now";
}

// A client that stays away from its listing longer than the pause (NORV_STREAM_PAUSE, in seconds)
// loses the answer with its connection.
TEST(DaemonReliability, AListingLeftUnreadPastItsPauseEndsWithItsConnection) {
    TempHome home;
    DaemonProcess daemon(home.path(), std::map<std::string, std::string>{{"NORV_STREAM_PAUSE", "1"}});
    ASSERT_TRUE(daemon.waitUntilReady());
    fillStore(home.socketPath(), 3000, 2000);
    RawClient stalled(home.socketPath());
    stalled.send("{\"id\":1,\"method\":\"list\"}\n");
    std::this_thread::sleep_for(2500ms);  // reading would make room and let it go on
    EXPECT_TRUE(stalled.waitForClose(10s)) << "the stalled answer ends with its connection";
}

// With its data directory removed, the daemon acknowledges no write: it answers with an error
// (or has already gone) and ends with status 1 for its supervisor to start it afresh.
TEST(DaemonReliability, NoWriteIsAcknowledgedIntoARemovedStore) {
    TempHome home;
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    RawClient client(home.socketPath());
    client.send(test::upsertLine(1, purchase(1)));
    ASSERT_EQ(client.readLine(), "{\"id\":1,\"result\":{\"ok\":true}}");
    std::filesystem::remove_all(home.dataDirectory());
    std::string lines;
    for (int n = 2; n <= 50; ++n) lines += test::upsertLine(n, purchase(n));
    try {
        client.send(lines);
    } catch (const std::runtime_error&) {
        // Already gone: nothing was acknowledged.
    }
    while (auto line = client.readLine(2s)) {
        auto answer = decodeResponse(*line);
        ASSERT_TRUE(answer) << *line;
        EXPECT_TRUE(answer->error) << *line;
        EXPECT_EQ(answer->error.value_or(""), "The store file was removed or replaced; the write was not made");
    }
    EXPECT_EQ(daemon.waitForExit(), 1);
    EXPECT_TRUE(daemon.waitForOutput("[NorvSync] Store file removed or replaced: " + home.storePath(), 0ms));
}

// Past the open-file limit a client is told and closed, never left hanging in the backlog; the
// daemon keeps serving the clients it has.
TEST(DaemonReliability, ClientsPastTheOpenFileLimitAreToldNotLeftWaiting) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own, and reports nonsense without them";
#endif
    TempHome home;
    DaemonProcess daemon(home.path(), {}, 48);
    ASSERT_TRUE(daemon.waitUntilReady());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 60; ++i) clients.push_back(std::make_unique<RawClient>(home.socketPath()));
    int served = 0, turnedAway = 0;
    for (auto& client : clients) {
        std::optional<std::string> line;
        try {
            client->send(kPing);
            line = client->readLine(5s);
        } catch (const std::runtime_error&) {
            // Closed before the ping could be sent.
        }
        if (line == kPong) {
            ++served;
        } else {
            if (line) {
                EXPECT_EQ(*line, "{\"error\":\"Too many connections\"}");
            }
            EXPECT_TRUE(client->waitForClose());
            ++turnedAway;
        }
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(turnedAway, 0);
    EXPECT_EQ(served + turnedAway, 60);
    clients.clear();  // their descriptors come back as the daemon sees them close
    bool servedAgain = false;
    for (int i = 0; i < 100 && !servedAgain; ++i) {
        servedAgain = pings(home.socketPath());
        if (!servedAgain) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(servedAgain);
}

size_t residentKib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// The memory a burst of connections took goes back once they have gone.
TEST(DaemonReliability, MemoryOfAConnectionBurstIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
#endif
    TempHome home;
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    const size_t idle = residentKib(daemon.pid());
    {
        std::vector<std::unique_ptr<RawClient>> burst;
        for (int i = 0; i < 800; ++i) {
            burst.push_back(std::make_unique<RawClient>(home.socketPath()));
            burst.back()->send(kPing);
        }
        for (auto& client : burst) ASSERT_EQ(client->readLine(), kPong);
        const size_t during = residentKib(daemon.pid());
        ASSERT_GT(during, idle + 20 * 1024) << "the burst took less memory than this test assumes";
    }
    size_t after = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        after = residentKib(daemon.pid());
        if (after < idle + 8 * 1024) break;
    }
    EXPECT_LT(after, idle + 8 * 1024) << "idle " << idle << " KiB";
}

TEST(DaemonReliability, ReadOnlyStoreStartsWithAWarning) {
    if (::geteuid() == 0) GTEST_SKIP() << "file modes do not stop root from writing";
    TempHome home;
    {
        DaemonProcess daemon(home.path());
        ASSERT_TRUE(daemon.waitUntilReady());
        daemon.signal(SIGTERM);
        ASSERT_EQ(daemon.waitForExit(), 0);
    }
    ::chmod(home.storePath().c_str(), 0400);
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    EXPECT_TRUE(daemon.waitForOutput("[NorvSync] Warning: the store file " + home.storePath() +
                                         " can only be read; every write will fail",
                                     0ms));
    RawClient client(home.socketPath());
    client.send(test::upsertLine(1, purchase(1)));
    auto answer = decodeResponse(client.readLine().value_or(""));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->error);
}

}  // namespace
}  // namespace norv
