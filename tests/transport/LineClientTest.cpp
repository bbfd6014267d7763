// The blocking line client against a scripted peer: its pipelining window, its deadlines, and
// what it says when nothing listens.

#include "NorvSyncLib/transport/LineClient.hpp"
#include "testutil/ScriptedPeer.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace norv {
namespace {

using namespace std::chrono_literals;

std::string answerTo(int id) { return "{\"id\":" + std::to_string(id) + ",\"result\":{\"ok\":true}}\n"; }

TEST(LineClient, KeepsAtMostItsWindowInFlightAndMatchesAnswersById) {
    test::TempHome home;
    const std::string path = home.path() + "/peer.sock";
    test::ScriptedPeer peer(path);
    // The peer answers only once it has read a whole window, newest first.
    std::thread answering([&] {
        ASSERT_TRUE(peer.accept());
        for (int batch = 0; batch < 3; ++batch) {
            for (int i = 1; i <= 4; ++i) ASSERT_TRUE(peer.readLine()) << "request " << batch * 4 + i;
            EXPECT_FALSE(peer.readLine(100ms)) << "more than the window in flight";
            for (int i = 4; i >= 1; --i) peer.write(answerTo(batch * 4 + i));
        }
    });
    LineClient client(path, 5s);
    std::vector<int> answered(12, 0);
    client.sendPipelined("ping", 12, [](size_t) { return Request::Params{}; },
                         [&](size_t i, const std::string& line) { answered[i] += line == answerTo(int(i) + 1).substr(0, line.size()); },
                         4);
    answering.join();
    EXPECT_EQ(answered, std::vector<int>(12, 1));
}

TEST(LineClient, DeadlinesAndAMissingDaemonAreNamedFailures) {
    test::TempHome home;
    const std::string path = home.path() + "/peer.sock";
    try {
        LineClient nobody(path, 1s);
        FAIL();
    } catch (const ClientFailure& failure) {
        EXPECT_EQ(failure.kind, ClientFailure::Kind::noDaemon);
    }
    test::ScriptedPeer peer(path);
    LineClient client(path, 100ms);
    ASSERT_TRUE(peer.accept());
    try {
        client.call("ping");
        FAIL();
    } catch (const ClientFailure& failure) {
        EXPECT_EQ(failure.kind, ClientFailure::Kind::timedOut);
    }
    // A long line arrives in pieces, and the line after it stays whole.
    // Written while the client reads: the socket holds less than the line.
    std::string pieces;
    std::thread writing([&] { peer.write(std::string(300'000, 'x') + "\n{\"event\":\"sync\"}\n"); });
    client.nextLineInPieces([&](std::string_view piece) { pieces += piece; });
    writing.join();
    EXPECT_EQ(pieces, std::string(300'000, 'x'));
    EXPECT_EQ(client.nextLine(1s), "{\"event\":\"sync\"}");
}

}  // namespace
}  // namespace norv
