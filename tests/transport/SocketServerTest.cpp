/*
 * Runs a real SocketServer on a socket in a temporary home and checks, line by line, what raw
 * clients get back from it. The fixture's handler chooses by method name whether to answer at
 * once, late, in pieces, not yet or with an exception, which lets a test bring about each
 * situation from the client's side. The handler and the test run on different threads and share
 * the received methods and the held replies under one mutex. The later tests build servers of
 * their own to check how start and stop treat the socket's path.
 */
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/Connection.hpp"
#include "NorvSyncLib/transport/SocketServer.hpp"
#include "testutil/RawClient.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace norv {
namespace {

using test::RawClient;
using namespace std::chrono_literals;

class SocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler has to be in place before start, which throws without one.
        server_ = std::make_unique<SocketServer>(home_.socketPath());
        server_->onRequest = [this](Request request, SocketServer::ReplyFunction reply) {
            {
                // The lock ends with this block: the "held" branch below takes the same mutex
                // again, and a std::mutex locked twice by one thread would hang.
                std::lock_guard lock(mutex_);
                received_.push_back(request.method);
            }
            if (request.method == "silent") return;
            if (request.method == "throw") throw std::runtime_error("handler broke");
            if (request.method == "held") {
                std::lock_guard lock(mutex_);
                held_.push_back({request.id, reply});
                return;
            }
            if (request.method == "big") {
                // Answered within the call, so such a request is never left unanswered and only
                // its unsent bytes pile up.
                reply(Response::failure(request.id, std::string(64 * 1024, 'x')));
                return;
            }
            if (request.method == "stream") {
                // Two pieces of one line, 100 ms apart, from another thread.
                std::thread([this, id = request.id, sink = reply.openStream()] {
                    sink->write("{\"id\":" + std::to_string(id) + ",\"result\":{\"transactions\":[],");
                    ++firstPiecesWritten_;
                    std::this_thread::sleep_for(100ms);
                    sink->write("\"count\":0}}\n");
                    sink->finish();
                }).detach();
                return;
            }
            // Each answer comes from a thread of its own, so answers may overtake one another;
            // tests with several requests in flight compare them as a set.
            std::thread([request, reply] {
                if (request.method == "slow") std::this_thread::sleep_for(100ms);
                if (request.method == "nan") {
                    // JSON has no way to write NaN, so this response fails when it is encoded and
                    // not when it is made.
                    reply(Response::success(request.id, {.stats = Response::StatsPayload{1, NAN, 0, {}, {}}}));
                } else {
                    reply(Response::success(request.id, {.ok = true}));
                }
            }).detach();
        };
        ASSERT_TRUE(server_->start(5.0));
    }
    void TearDown() override { server_->stop(); }

    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Waits until `count` requests have arrived (false if they do not within a few seconds).
    bool receivedReaches(size_t count) {
        // 500 rounds of 10 ms give about 5 seconds before it gives up.
        for (int i = 0; i < 500 && received().size() < count; ++i) std::this_thread::sleep_for(10ms);
        return received().size() >= count;
    }
    // Empties the list, so a second call answers only what was held since. The handler waits for
    // the mutex meanwhile, and no request can slip in between the replies and the clearing.
    void answerHeld() {
        std::lock_guard lock(mutex_);
        for (auto& [id, reply] : held_) reply(Response::success(id, {.ok = true}));
        held_.clear();
    }

    // Declared before the server, so the directory outlives it.
    test::TempHome home_;
    std::unique_ptr<SocketServer> server_;
    // Atomic, as the streaming threads count it up while a test polls it without the mutex.
    std::atomic<int> firstPiecesWritten_{0};
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<std::pair<std::int64_t, SocketServer::ReplyFunction>> held_;
};

// For servers whose requests a test does not send.
void ignoreRequests(Request, ReplyHandle) {}

// The expected line as exact text, without the line feed that readLine takes off, so the order of
// the members counts too.
std::string okLine(int id) { return "{\"id\":" + std::to_string(id) + ",\"result\":{\"ok\":true}}"; }

TEST_F(SocketServerTest, SocketIsOwnerOnlyInPrivateDirectory) {
    struct stat info {};
    ASSERT_EQ(::stat(home_.socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The temporary home starts out empty, so start has made this directory itself.
    ASSERT_EQ(::stat(home_.dataDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SocketServerTest, LinesAcrossChunkBoundaries) {
    RawClient client(home_.socketPath());
    // Two whole requests and the start of a third, which is completed by the next two sends. The
    // pauses give the server time to read each part separately, and the last part ends in a
    // carriage return and a line feed.
    client.send("{\"id\":1,\"method\":\"a\"}\n{\"id\":2,\"method\":\"b\"}\n{\"id\":3,");
    std::this_thread::sleep_for(20ms);
    client.send("\"method\":\"c\"");
    std::this_thread::sleep_for(20ms);
    client.send("}\r\n");
    std::set<std::string> answers;
    for (int i = 0; i < 3; ++i) answers.insert(client.readLine().value_or("none"));
    EXPECT_EQ(answers, (std::set<std::string>{okLine(1), okLine(2), okLine(3)}));
    // Compared in order, unlike the answers: the handler is called in the order of the lines.
    EXPECT_EQ(received(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SocketServerTest, UnreadableLinesGetInvalidJsonAndTheConnectionGoesOn) {
    RawClient client(home_.socketPath());
    client.send("\n");
    // The length is given because the literal contains a zero byte, where a plain conversion would
    // stop: 2 bytes, a space, 7 letters, a space, 2 bytes and the line feed make 14.
    client.send(std::string("\xff\xfe garbage \x00\x01\n", 14));
    client.send("{\"id\":1}\n");
    client.send("{\"id\":\"1\",\"method\":\"ping\"}\n");
    // 3 MiB on one line must still be within Connection::kMaxRequestLineBytes, otherwise the
    // answer would be the one for a line that is too long.
    client.send(std::string(3 << 20, 'x') + "\n");
    client.send("{\"id\":9,\"method\":\"ping\"}\n");
    // One error for each of the five lines above, the empty one included. None carries an id, not
    // even for the line whose id was a number.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.readLine(), "{\"error\":\"Invalid JSON\"}");
    EXPECT_EQ(client.readLine(), okLine(9));
}

TEST_F(SocketServerTest, HalfClosedClientStillGetsItsAnswers) {
    RawClient client(home_.socketPath());
    // The "slow" answer is made about 100 ms after the client has ended its sending side, so the
    // server must go on writing after it has read the end of input.
    client.send("{\"id\":1,\"method\":\"slow\"}\n{\"id\":2,\"method\":\"ping\"}\n{\"id\":3,\"method\":\"pa");
    client.shutdownSending();
    std::set<std::string> answers;
    for (int i = 0; i < 2; ++i) answers.insert(client.readLine().value_or("none"));
    EXPECT_EQ(answers, (std::set<std::string>{okLine(1), okLine(2)}));
    EXPECT_TRUE(client.waitForClose());  // the partial third line is dropped, never answered
}

TEST_F(SocketServerTest, UnencodableResponseIsAnsweredWithAnError) {
    RawClient client(home_.socketPath());
    client.send("{\"id\":4,\"method\":\"nan\"}\n");
    // The failed response is replaced by an error under the same id, so the client can still match
    // it to its request.
    EXPECT_EQ(client.readLine(), "{\"id\":4,\"error\":\"Response could not be encoded\"}");
}

TEST_F(SocketServerTest, RepliesAndBroadcastsFromManyThreadsNeverInterleave) {
    RawClient client(home_.socketPath());
    RawClient other(home_.socketPath());
    ASSERT_TRUE(client.readLine(50ms) == std::nullopt);  // both registered before broadcasting
    constexpr int kRequests = 400, kBroadcasts = 200;
    std::string burst;
    for (int i = 1; i <= kRequests; ++i) burst += "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
    // Broadcasts come from this thread while replies come from the handler's threads, all for the
    // same connection.
    std::thread broadcaster([&] {
        for (int i = 0; i < kBroadcasts; ++i) server_->broadcast(Response::eventNamed(std::string(300, 'e')));
    });
    client.send(burst);
    broadcaster.join();
    int answers = 0, events = 0;
    while (answers < kRequests || events < kBroadcasts) {
        auto line = client.readLine();
        ASSERT_TRUE(line) << answers << " answers, " << events << " events";
        // A line with another one mixed into it would not decode, or would throw off the counts.
        auto response = decodeResponse(*line);
        ASSERT_TRUE(response) << *line;
        (response->event ? events : answers)++;
    }
    // This client sent nothing, so it gets the events and none of the replies. It has read nothing
    // until now: 200 lines of 313 bytes, about 61 KiB, were waiting for it.
    for (int i = 0; i < kBroadcasts; ++i) EXPECT_EQ(other.readLine(), "{\"event\":\"" + std::string(300, 'e') + "\"}");
}

TEST_F(SocketServerTest, StreamedAnswersStayWholeAndLinesWaitForThem) {
    RawClient client(home_.socketPath());
    client.send("{\"id\":1,\"method\":\"stream\"}\n");
    // The ping and the broadcast have to fall into the 100 ms between the two pieces of the first
    // stream, so the test goes on only once the first piece is written.
    for (int i = 0; i < 500 && firstPiecesWritten_ == 0; ++i) std::this_thread::sleep_for(10ms);  // its first piece is out
    client.send("{\"id\":2,\"method\":\"ping\"}\n{\"id\":3,\"method\":\"stream\"}\n");
    server_->broadcast(Response::eventNamed("sync"));
    const std::string streamed = "\"result\":{\"transactions\":[],\"count\":0}}";
    EXPECT_EQ(client.readLine(), "{\"id\":1," + streamed);
    // Both lines were held back until the first stream ended and come before the second one. Their
    // own order is open, as the ping is answered on another thread.
    std::set<std::string> held;
    for (int i = 0; i < 2; ++i) held.insert(client.readLine().value_or("none"));
    EXPECT_EQ(held, (std::set<std::string>{okLine(2), "{\"event\":\"sync\"}"}));
    EXPECT_EQ(client.readLine(), "{\"id\":3," + streamed);
}

// More throwing requests than a connection may leave unanswered: each is answered, and the
// connection is still read afterwards.
TEST_F(SocketServerTest, ThrowingHandlerAnswersInternalErrorAndTheConnectionGoesOn) {
    RawClient client(home_.socketPath());
    std::string lines;
    for (int id = 1; id <= 300; ++id) lines += "{\"id\":" + std::to_string(id) + ",\"method\":\"throw\"}\n";
    client.send(lines);
    for (int id = 1; id <= 300; ++id) {
        // Compared in order, without a set: the handler throws within the call, so no thread can
        // change the order.
        ASSERT_EQ(client.readLine(), "{\"id\":" + std::to_string(id) + ",\"error\":\"Internal error\"}");
    }
    client.send("{\"id\":301,\"method\":\"ping\"}\n");
    EXPECT_EQ(client.readLine(), okLine(301));
}

TEST_F(SocketServerTest, WithoutHandlerItRefusesToStartAndTouchesNothing) {
    test::TempHome otherHome;
    SocketServer bare(otherHome.socketPath());
    // A missing handler is a logic_error, while paths that can't be used give a runtime_error. It
    // is found before the path is touched, as the next check shows.
    EXPECT_THROW(bare.start(5.0), std::logic_error);
    EXPECT_FALSE(std::filesystem::exists(otherHome.socketPath()));
}

TEST_F(SocketServerTest, LiveSocketIsRefusedAndKeepsServing) {
    SocketServer second(home_.socketPath());
    second.onRequest = ignoreRequests;
    try {
        second.start(5.0);
        FAIL() << "a second server started on a live socket";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("already listening on " + home_.socketPath()), std::string::npos);
    }
    // The path must still lead to the first server: the refused start may neither remove nor
    // replace the socket file.
    RawClient client(home_.socketPath());
    client.send("{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(client.readLine(), okLine(1));
}

TEST_F(SocketServerTest, OverlongLineIsAnsweredAtOnceSkippedAndTheConnectionGoesOn) {
    RawClient client(home_.socketPath());
    // One byte over the bound, which is enough to be refused.
    const std::string overlong(Connection::kMaxRequestLineBytes + 1, ' ');
    client.send(overlong);  // no line feed yet: the answer does not wait for one
    EXPECT_EQ(client.readLine(), "{\"error\":\"Request line too long\"}");
    // The first line feed only ends the overlong line, so request 1 is the tail of that line and
    // gets no answer. Request 2 is the first one read again.
    client.send("{\"id\":1,\"method\":\"ignored\"}\n{\"id\":2,\"method\":\"ping\"}\n");
    EXPECT_EQ(client.readLine(), okLine(2));
    // The request text has 24 characters, so with these blanks the line is exactly
    // kMaxRequestLineBytes long and still accepted. Blanks after the object are valid JSON.
    const std::string longest(Connection::kMaxRequestLineBytes - 24, ' ');  // the line is exactly the bound
    client.send("{\"id\":3,\"method\":\"ping\"}" + longest + "\n" + overlong + "\n{\"id\":4,\"method\":\"ping\"}\n");
    EXPECT_EQ(client.readLine(10s), okLine(3));
    EXPECT_EQ(client.readLine(10s), "{\"error\":\"Request line too long\"}");
    EXPECT_EQ(client.readLine(), okLine(4));
}

// Nothing is dropped: reading stops while the connection is over a bound and resumes once the
// answers have been made and taken.
TEST_F(SocketServerTest, ConnectionIsNotReadWhileItsRequestsWaitUnanswered) {
    RawClient client(home_.socketPath());
    const size_t bound = Connection::kMaxUnansweredRequests;
    // Half as many again as the bound: a bound of 100 would give 150 requests, of which 100 arrive
    // first and 50 after the first answers.
    const int sent = static_cast<int>(bound + bound / 2);
    std::string lines;
    for (int id = 1; id <= sent; ++id) lines += "{\"id\":" + std::to_string(id) + ",\"method\":\"held\"}\n";
    client.send(lines);
    ASSERT_TRUE(receivedReaches(bound));
    // Time for a request over the bound to show up, since the count alone would also be right just
    // before one arrives.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(received().size(), bound);
    answerHeld();
    ASSERT_TRUE(receivedReaches(sent));
    // Answers the second half, which arrived after the first call had emptied the list.
    answerHeld();
    for (int id = 1; id <= sent; ++id) ASSERT_TRUE(client.readLine()) << id;
}

TEST_F(SocketServerTest, ConnectionIsNotReadWhileItsAnswersWaitUnsent) {
    RawClient client(home_.socketPath());
    std::string lines;
    for (int id = 1; id <= 200; ++id) lines += "{\"id\":" + std::to_string(id) + ",\"method\":\"big\"}\n";
    client.send(lines);  // 200 answers of 64 KiB: far more than the socket and the bound hold
    // By then 64 answers, 4 MiB, have been made and the client has read none of them.
    ASSERT_TRUE(receivedReaches(64));
    std::this_thread::sleep_for(100ms);
    const size_t whileUnread = received().size();
    // Where reading stops depends on how much the socket itself takes, so the test asks only that
    // it stopped before the end.
    EXPECT_LT(whileUnread, 200u);
    for (int id = 1; id <= 200; ++id) {
        auto line = client.readLine();
        ASSERT_TRUE(line) << id;
        // Around the text stand {"id": with 6 characters, ,"error":" with 10 and "} with 2, which
        // makes 18 plus the digits of the id. For id 7 that is 65536 + 18 + 1 = 65555.
        EXPECT_EQ(line->size(), 64 * 1024 + 18 + std::to_string(id).size());
    }
}

TEST_F(SocketServerTest, StopClosesClientsAndRemovesTheFile) {
    RawClient client(home_.socketPath());
    client.send("{\"id\":1,\"method\":\"ping\"}\n");
    ASSERT_EQ(client.readLine(), okLine(1));
    // TearDown calls stop once more, so a second stop must do no harm.
    server_->stop();
    EXPECT_TRUE(client.waitForClose());
    struct stat info {};
    EXPECT_NE(::stat(home_.socketPath().c_str(), &info), 0);
    server_->broadcast(Response::eventNamed("sync"));  // harmless after stop
}

TEST(SocketServerStart, StaleFileIsReplaced) {
    test::TempHome home;
    {
        SocketServer first(home.socketPath());
        first.onRequest = ignoreRequests;
        ASSERT_TRUE(first.start(5.0));
    }  // destroyed without stop: the file stays, nobody listens
    SocketServer second(home.socketPath());
    second.onRequest = ignoreRequests;
    EXPECT_TRUE(second.start(5.0));
    // The constructor throws if it can't connect, so this line is itself the check that the new
    // server listens.
    RawClient client(home.socketPath());
    second.stop();
}

TEST(SocketServerStart, StopLeavesASocketThatReplacedItsOwn) {
    test::TempHome home;
    SocketServer first(home.socketPath());
    first.onRequest = ignoreRequests;
    ASSERT_TRUE(first.start(5.0));
    ::unlink(home.socketPath().c_str());
    SocketServer second(home.socketPath());
    second.onRequest = ignoreRequests;
    ASSERT_TRUE(second.start(5.0));
    // The path now names the second server's socket, so stop must not remove whatever it finds
    // there by name alone.
    first.stop();
    RawClient client(home.socketPath());  // still there, still served
    second.stop();
    // The second server's own stop does remove the file.
    EXPECT_FALSE(identityOf(home.socketPath()));
}

TEST(SocketServerStart, UnpreparablePathsThrowReadableReasons) {
    test::TempHome home;
    struct Case {
        std::string path;
        std::string reasonPart;
    };
    // The temporary stream is closed at the end of this statement, so a regular file stands where
    // the second case needs a directory.
    std::ofstream(home.path() + "/file") << "x";
    // The first path comes to 151 bytes, more than the 108 a Linux socket address has room for.
    // The third fails for root as well, since /proc lets nobody create directories.
    const Case cases[] = {
        {home.path() + "/" + std::string(120, 'a') + "/norv.sock", "a Unix socket address holds"},
        {home.path() + "/file/orbwell/norv.sock", "not a directory"},
        {"/proc/norvsync-test/norv.sock", "cannot create the directory /proc/norvsync-test"},
    };
    for (const auto& c : cases) {
        SocketServer server(c.path);
        server.onRequest = ignoreRequests;
        try {
            server.start(1.0);
            // Notes the failure without leaving the test, so the remaining paths are still tried.
            ADD_FAILURE() << c.path;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.reasonPart), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace norv
