// A store served through the real socket server and dispatcher, checked on the wire.

#include "NorvSyncLib/daemon/RequestRunner.hpp"
#include "NorvSyncLib/handling/HandleRequest.hpp"
#include "NorvSyncLib/memory/MockSyncStore.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/query/QueryEngine.hpp"
#include "NorvSyncLib/transport/SocketServer.hpp"
#include "testutil/Await.hpp"
#include "testutil/RawClient.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

namespace norv {
namespace {

using namespace std::chrono_literals;

TEST(ServingOverSocket, AnswersInFlightRequestsOutOfOrderWithTheirIds) {
    test::TempHome home;
    asio::thread_pool storeThreads(1);
    MockSyncStore store(storeThreads.get_executor());
    test::await(storeThreads, store.setUpsertDelay(300ms));
    SocketServer server(home.socketPath());
    RequestRunner runner(store, server.requestExecutor());
    server.onRequest = runner.handler();
    ASSERT_TRUE(server.start(5.0));

    test::RawClient client(home.socketPath());
    client.send(
        "{\"id\":1,\"method\":\"upsert\",\"params\":{\"transaction\":{\"uuid\":\"K\",\"date\":\"2024-03-07\","
        "\"raw\":\"r\",\"desc\":\"d\",\"amount\":-3,\"account\":\"a\",\"cat\":\"c\",\"sub\":\"s\",\"tags\":[],"
        "\"type\":\"t\",\"needsReview\":false,\"importedAt\":\"x\",\"modifiedAt\":\"y\"}}}\n"
        "{\"id\":2,\"method\":\"ping\"}\n"
        "{\"id\":3,\"method\":\"get\",\"params\":{\"uuid\":\"K\"}}\n"
        "{\"id\":4,\"method\":\"Ping\"}\n"
        "not json\n");
    std::set<std::string> early;
    for (int i = 0; i < 3; ++i) early.insert(client.readLine().value_or("none"));
    EXPECT_EQ(early, (std::set<std::string>{"{\"error\":\"Invalid JSON\"}", "{\"id\":2,\"result\":{\"ok\":true}}",
                                            "{\"id\":4,\"error\":\"Unknown method: Ping\"}"}));
    EXPECT_EQ(client.readLine(), "{\"id\":1,\"result\":{\"ok\":true}}");
    // The get was sent after the upsert on the same connection, so it waited for it and sees it.
    auto afterWrite = decodeResponse(client.readLine().value_or(""));
    ASSERT_TRUE(afterWrite && afterWrite->result);
    EXPECT_EQ(afterWrite->id, 3);
    EXPECT_EQ(afterWrite->result->transactions->at(0).uuid, "K");

    test::await(storeThreads, store.setError(MockSyncError::partialFailure(1, 2)));
    client.send("{\"id\":5,\"method\":\"get\",\"params\":{\"uuid\":\"K\"}}\n");
    EXPECT_EQ(client.readLine(), "{\"id\":5,\"error\":\"Partial failure: 1 succeeded, 2 failed\"}");
    client.send("{\"id\":6,\"method\":\"get\",\"params\":{\"uuid\":\"K\"}}\n");
    auto answer = decodeResponse(client.readLine().value_or(""));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 6);
    EXPECT_EQ(answer->result->transactions->at(0).importedAt, "x");  // the in-memory store keeps records as sent
    server.stop();
}

// The daemon answers a get of one key from a store file without a coroutine: each answer on the
// wire is the one the dispatcher gives for the same request, found, missing, malformed or failing.
TEST(ServingOverSocket, GetsOfAStoreFileAnswerAsTheDispatcherDoes) {
    test::TempHome home;
    const std::string path = home.path() + "/orbwell.store";
    asio::thread_pool caller(1);
    DataStore store(path, std::make_unique<QueryEngine>());
    test::await(caller, store.upsert(test::transaction(test::key(1), "2024-03-07", -12.5)));
    SocketServer server(home.socketPath());
    RequestRunner runner(store, server.requestExecutor());
    server.onRequest = runner.handler();
    ASSERT_TRUE(server.start(5.0));
    test::RawClient client(home.socketPath());

    const std::string stored = "\"" + test::key(1) + "\"", missing = "\"" + test::key(2) + "\"";
    std::int64_t id = 0;
    auto expectSameAnswer = [&](const std::string& params) {
        const std::string line = "{\"id\":" + std::to_string(++id) + ",\"method\":\"get\"" + params + "}";
        client.send(line + "\n");
        const auto dispatched = test::await(caller, handleRequest(*decodeRequest(line), store));
        EXPECT_EQ(client.readLine().value_or("none") + "\n", encodeLine(dispatched).value_or("")) << line;
    };
    for (const std::string& params :
         {",\"params\":{\"uuid\":" + stored + "}", ",\"params\":{\"uuid\":" + missing + "}",
          std::string(",\"params\":{\"uuid\":\"not a key\"}"), ",\"params\":{\"uuids\":[" + stored + "," + missing + "]}",
          ",\"params\":{\"uuid\":" + missing + ",\"uuids\":[" + stored + "]}", std::string(",\"params\":{}"),
          std::string()}) {
        expectSameAnswer(params);
    }
    // Another program takes the table away: both ways fail with SQLite's own text.
    test::runOnFile(path, "ALTER TABLE transactions RENAME TO gone");
    expectSameAnswer(",\"params\":{\"uuid\":" + stored + "}");
    server.stop();
}

}  // namespace
}  // namespace norv
