/*
 * Runs the socket client mostly against a scripted peer, with the test's thread playing the peer
 * through blocking calls while the client's coroutines run on a thread pool. A typical test
 * connects, starts a request as a future, reads the request line at the peer, writes chosen bytes
 * back and then takes the future. Reading each request before starting the next is what ties an id
 * to a call, because ids count up per client and are expected literally. The last test uses the
 * real server, runner and a store instead.
 */
#include "NorvSyncLib/daemon/RequestRunner.hpp"
#include "NorvSyncLib/memory/MockSyncStore.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/BlockingClient.hpp"
#include "NorvSyncLib/transport/SocketClient.hpp"
#include "NorvSyncLib/transport/SocketServer.hpp"
#include "testutil/Await.hpp"
#include "testutil/Records.hpp"
#include "testutil/ScriptedPeer.hpp"
#include "testutil/TempHome.hpp"

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>

namespace norv {
namespace {

using namespace std::chrono_literals;

class SocketClientTest : public ::testing::Test {
protected:
    // Order matters: the peer needs the path and must listen before the client connects, and the
    // client needs the pool's executor.
    test::TempHome home_;
    std::string path_ = home_.path() + "/peer.sock";
    test::ScriptedPeer peer_{path_};
    asio::thread_pool pool_{2};
    SocketClient client_{pool_.get_executor(), path_};
    std::mutex mutex_;
    std::vector<Response> events_;

    template <class T>
    T run(asio::awaitable<T> operation) {
        return test::await(pool_, std::move(operation));
    }
    // Runs the request on the pool, leaving the test's thread free to read it and write the
    // answer; awaiting it here would block both sides.
    std::future<Response> sendLater(std::string method, std::optional<Request::Params> params = std::nullopt) {
        return asio::co_spawn(pool_, client_.send(std::move(method), std::move(params)), asio::use_future);
    }
    void connect() {
        // Spawned first, since the peer's accept blocks this thread. The get passes on an
        // exception from a failed connect.
        auto connected = asio::co_spawn(pool_, client_.connect(), asio::use_future);
        ASSERT_TRUE(peer_.accept());
        connected.get();
    }
    void recordEvents() {
        // Waits until the handler is set, so events written afterwards are recorded. It appends
        // under the mutex because it is called off the test's thread.
        run(client_.onEvent([this](const Response& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }));
    }
    size_t eventCount() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
};

TEST_F(SocketClientTest, NotConnectedUsesUpIdsAndDisconnectIsHarmless) {
    run(client_.disconnect());
    // An unsent request still uses up its id: the two failures take 1 and 2, and the first request
    // on the wire is 3.
    EXPECT_EQ(*encodeLine(run(client_.send("ping"))), "{\"id\":1,\"error\":\"Not connected\"}\n");
    EXPECT_EQ(run(client_.send("ping")).id, 2);
    connect();
    auto answer = sendLater("ping");
    EXPECT_EQ(peer_.readLine(), "{\"id\":3,\"method\":\"ping\"}");
    peer_.write("{\"id\":3,\"result\":{\"ok\":true}}\n");
    EXPECT_EQ(answer.get().result->ok, true);
}

TEST_F(SocketClientTest, AnswersInOneChunkInReverseOrderReachTheirCallers) {
    connect();
    auto first = sendLater("list");
    // Read before the second request starts, so that list surely has id 1 and stats id 2.
    ASSERT_TRUE(peer_.readLine());
    auto second = sendLater("stats");
    ASSERT_TRUE(peer_.readLine());
    peer_.write("{\"id\":2,\"error\":\"second\"}\n{\"id\":1,\"error\":\"first\"}\n");
    EXPECT_EQ(first.get().error, "first");
    EXPECT_EQ(second.get().error, "second");
}

TEST_F(SocketClientTest, AnswerSplitOverChunksArrivesWithItsLineFeed) {
    connect();
    auto answer = sendLater("ping");
    ASSERT_TRUE(peer_.readLine());
    peer_.write("{\"id\":1,\"res");
    // Gives the client time to read this piece on its own. Nothing may complete before the line
    // feed, and a carriage return ahead of it is accepted.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
    peer_.write("ult\":{\"ok\":true}");
    std::this_thread::sleep_for(20ms);
    peer_.write("}\r\n");
    EXPECT_EQ(answer.get().result->ok, true);
}

TEST_F(SocketClientTest, EventsUnknownIdsAndUnreadableLines) {
    connect();
    peer_.write("{\"event\":\"sync\"}\n");  // no handler yet: dropped
    // Lines are taken in order, so the probe's answer shows that the early event was handled
    // before recordEvents sets a handler.
    auto probe = sendLater("ping");
    ASSERT_TRUE(peer_.readLine());
    peer_.write("{\"id\":1,\"result\":{\"ok\":true}}\n");
    probe.get();
    recordEvents();
    auto answer = sendLater("ping");
    ASSERT_TRUE(peer_.readLine());
    // An event whose id nobody waits for goes to the handler, as 98 shows, while 99 without an
    // event is dropped. A waited-for id takes its line even when that names an event. It is
    // written last, so both events are expected by the time the future is ready.
    peer_.write(
        "{\"event\":\"sync\"}\n"
        "not json at all\n"
        "{\"id\":99,\"error\":\"nobody waits\"}\n"
        "{\"id\":98,\"event\":\"late\"}\n"
        "{\"id\":2,\"result\":{\"ok\":true},\"event\":\"ignored\"}\n");
    EXPECT_EQ(answer.get().result->ok, true);
    std::lock_guard lock(mutex_);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].event, "sync");
    EXPECT_EQ(events_[1].event, "late");
    EXPECT_EQ(events_[1].id, 98);
}

TEST_F(SocketClientTest, PeerClosingAnswersEveryWaiterDisconnected) {
    connect();
    std::vector<std::future<Response>> waiting;
    for (int i = 0; i < 5; ++i) waiting.push_back(sendLater("ping"));
    // All five must have been sent before the close; a request started after it would hear Not
    // connected instead.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer_.readLine());
    peer_.write("{\"id\":1,\"res");  // a partial line left behind
    peer_.closeConnection();
    for (auto& answer : waiting) {
        Response response = answer.get();
        EXPECT_EQ(response.error, "Disconnected");
        EXPECT_FALSE(response.id);
    }
    Response later = run(client_.send("ping"));
    EXPECT_EQ(later.error, "Not connected");
    // Five waiters used 1 to 5, so the refused ping has 6 and the next one 7.
    EXPECT_EQ(later.id, 6);

    // Reconnecting: ids go on, and the old partial line never prefixes the new data.
    connect();
    auto answer = sendLater("ping");
    EXPECT_EQ(peer_.readLine(), "{\"id\":7,\"method\":\"ping\"}");
    peer_.write("{\"id\":7,\"result\":{\"ok\":true}}\n");
    EXPECT_EQ(answer.get().result->ok, true);
}

TEST_F(SocketClientTest, DisconnectAnswersWaitersAndStopsTheConnection) {
    connect();
    auto waiting = sendLater("ping");
    ASSERT_TRUE(peer_.readLine());
    run(client_.disconnect());
    EXPECT_EQ(waiting.get().error, "Disconnected");
    EXPECT_EQ(peer_.readLine(200ms), std::nullopt);  // end of stream seen by the peer
}

TEST_F(SocketClientTest, UnencodableRequestIsNotSent) {
    connect();
    // JSON has no NaN, so this record cannot be encoded. The request still takes id 1 and is
    // answered Not connected although the connection is up.
    auto record = test::transaction("K", "2024-01-01", NAN);
    Response answer = run(client_.send("upsert", Request::Params{.transaction = record}));
    EXPECT_EQ(answer.id, 1);
    EXPECT_EQ(answer.error, "Not connected");
    EXPECT_EQ(peer_.readLine(200ms), std::nullopt);
}

TEST(SocketClientConnect, FailuresNameThePathAndTheReason) {
    test::TempHome home;
    asio::thread_pool pool(1);
    std::ofstream(home.path() + "/file") << "x";
    // A missing file, a plain file that nobody listens on, and a name of 120 characters, more than
    // the 108 bytes Linux has for a socket path.
    const std::pair<std::string, std::string> cases[] = {
        {home.path() + "/missing.sock", "No such file or directory"},
        {home.path() + "/file", "Connection refused"},
        {home.path() + "/" + std::string(120, 'x'), "a Unix socket address holds"},
    };
    for (const auto& [path, reason] : cases) {
        SocketClient client(pool.get_executor(), path);
        try {
            test::await(pool, client.connect());
            ADD_FAILURE() << path;
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
        EXPECT_EQ(test::await(pool, client.send("ping")).error, "Not connected");
    }
}

// A request with a deadline is answered "Timed out" when the peer stays silent, and the answer
// that comes later is dropped; one without a deadline still gets its own.
TEST_F(SocketClientTest, ADeadlinePassesWithATimedOutAnswer) {
    connect();
    auto waited = asio::co_spawn(pool_, client_.send("slow", std::nullopt, 50ms), asio::use_future);
    EXPECT_EQ(peer_.readLine(), "{\"id\":1,\"method\":\"slow\"}");
    auto patient = sendLater("ping");
    EXPECT_EQ(*encodeLine(waited.get()), "{\"id\":1,\"error\":\"Timed out\"}\n");
    // Each answer is written once its request has been read: only then is it surely awaited.
    EXPECT_EQ(peer_.readLine(), "{\"id\":2,\"method\":\"ping\"}");
    // The first answer comes after its waiter has gone; dropping it must not disturb the one
    // behind it, which the ping still awaits.
    peer_.write("{\"id\":1,\"result\":{\"ok\":true}}\n{\"id\":2,\"result\":{\"ok\":true}}\n");
    EXPECT_EQ(patient.get().result->ok, true);
    auto answeredInTime = asio::co_spawn(pool_, client_.send("ping", std::nullopt, 5s), asio::use_future);
    EXPECT_EQ(peer_.readLine(), "{\"id\":3,\"method\":\"ping\"}");
    peer_.write("{\"id\":3,\"result\":{\"ok\":true}}\n");
    EXPECT_EQ(answeredInTime.get().result->ok, true);
}

// A change subscription hands its events to its own handler and follows the client: after a new
// connection it is made again from the last cursor heard.
TEST_F(SocketClientTest, AChangeSubscriptionResumesFromItsLastCursorAfterReconnecting) {
    recordEvents();
    connect();
    std::vector<std::int64_t> cursors;
    auto subscribed = asio::co_spawn(pool_,
                                     client_.subscribeChanges(std::nullopt,
                                                              [&](const Response& event) {
                                                                  std::lock_guard lock(mutex_);
                                                                  cursors.push_back(event.cursor.value_or(-1));
                                                              }),
                                     asio::use_future);
    EXPECT_EQ(peer_.readLine(), "{\"id\":1,\"method\":\"changes.subscribe\",\"params\":{}}");
    peer_.write("{\"id\":1,\"result\":{\"cursor\":5}}\n");
    EXPECT_EQ(subscribed.get().result->cursor, 5);
    peer_.write("{\"event\":\"changes\",\"changes\":[],\"cursor\":7}\n{\"event\":\"sync\"}\n");
    // Waits at least one second (500 times 2 ms) before giving up. The sync event was written
    // after the changes, so once it is counted the cursor 7 should have been heard.
    for (int i = 0; i < 500 && eventCount() == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(eventCount(), 1u) << "the sync event goes to the event handler, the changes to their own";
    peer_.closeConnection();
    run(client_.disconnect());
    connect();
    // The event's 7 has replaced the 5 from the subscription's answer, and the client sends this
    // request by itself.
    EXPECT_EQ(peer_.readLine(), "{\"id\":2,\"method\":\"changes.subscribe\",\"params\":{\"since\":7}}");
    std::lock_guard lock(mutex_);
    EXPECT_EQ(cursors, (std::vector<std::int64_t>{7}));
}

// The blocking client's event handler may call the client: it runs apart from the client's own
// thread, which goes on reading the answer.
TEST_F(SocketClientTest, BlockingClientsEventHandlerMayCallTheClient) {
    BlockingClient blocking(path_);
    std::promise<Response> answered;
    // This send blocks until its answer is read. On the reading thread it would wait for itself,
    // and only the 5 s deadline would end it.
    blocking.onEvent([&](const Response&) { answered.set_value(blocking.send("ping", std::nullopt, 5000ms)); });
    // connect blocks, and this thread is needed for accept.
    std::thread connecting([&] { blocking.connect(); });
    ASSERT_TRUE(peer_.accept());
    connecting.join();
    peer_.write("{\"event\":\"sync\"}\n");
    EXPECT_EQ(peer_.readLine(), "{\"id\":1,\"method\":\"ping\"}");
    peer_.write("{\"id\":1,\"result\":{\"ok\":true}}\n");
    auto result = answered.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get().result->ok, true);
}

// Many coroutines on several threads share one client against the real server and dispatcher.
TEST(SocketClientWithServer, ManyRequestsInFlightFromManyCoroutines) {
    test::TempHome home;
    asio::thread_pool storeThreads(1);
    MockSyncStore store(storeThreads.get_executor());
    SocketServer server(home.socketPath());
    RequestRunner runner(store, server.requestExecutor());
    server.onRequest = runner.handler();
    ASSERT_TRUE(server.start(5.0));

    asio::thread_pool callers(4);
    SocketClient client(callers.get_executor(), home.socketPath());
    std::atomic<int> events{0};
    test::await(callers, client.onEvent([&](const Response&) { ++events; }));
    test::await(callers, client.connect());
    constexpr int kCallers = 32, kEach = 20;
    std::vector<std::future<int>> results;
    for (int c = 0; c < kCallers; ++c) {
        results.push_back(asio::co_spawn(
            callers,
            [&client, c]() -> asio::awaitable<int> {
                int matched = 0;
                for (int i = 0; i < kEach; ++i) {
                    // The key is unique to the coroutine and the round, such as K3-17, so an
                    // answer handed to the wrong caller shows as another uuid. The get follows its
                    // upsert's answer, so the record must be there.
                    std::string key = "K" + std::to_string(c) + "-" + std::to_string(i);
                    // Named first: GCC 12 mishandles temporaries built inside a co_await expression.
                    Request::Params upsertParams{.transaction = test::transaction(key, "2024-01-01")};
                    Request::Params getParams{.uuid = key};
                    Response upserted = co_await client.send("upsert", upsertParams);
                    Response fetched = co_await client.send("get", getParams);
                    if (upserted.result && fetched.result && fetched.result->transactions->at(0).uuid == key) ++matched;
                }
                co_return matched;
            },
            asio::use_future));
        // Broadcasts at c = 0, 8, 16 and 24, four in all, fall among the answers.
        if (c % 8 == 0) server.broadcast(Response::eventNamed("sync"));
    }
    int matched = 0;
    for (auto& result : results) matched += result.get();
    // 32 callers with 20 rounds each make 640 matches from 1280 requests.
    EXPECT_EQ(matched, kCallers * kEach);
    test::await(callers, client.disconnect());
    server.stop();
    // An upper bound only: disconnect may come before the last events are handled.
    EXPECT_LE(events.load(), 4);
}

}  // namespace
}  // namespace norv
