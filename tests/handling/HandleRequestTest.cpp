/*
 * Runs JSON request lines through decodeRequest, handleRequest and encodeLine against a
 * MockSyncStore and compares the whole answer line, so key order and number format count as well
 * as content. Each case runs twice, first on a plain store and then with an error armed, which
 * tells from outside whether the request reached the store. A second group swaps in a store whose
 * operations throw and checks how exceptions turn into error answers.
 */
#include "NorvSyncLib/handling/HandleRequest.hpp"
#include "NorvSyncLib/memory/MockSyncStore.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "testutil/Await.hpp"
#include "testutil/Records.hpp"

#include <gtest/gtest.h>

namespace norv {
namespace {

using test::await;

// One request line against a store seeded with transaction "T1" and session "S1"; the answer
// line as the client would read it.
struct DispatchCase {
    // Neither line carries its newline; the test adds it to the response before comparing.
    std::string request;
    std::string response;
    bool storeTouched = true;  // false: an armed error must survive the request
};

// The exact text of the seeded T1 once encoded, spliced into expected answers and, in request 9,
// into the input too. Answers are compared as strings, so a new field or another key order in the
// encoder has to be followed here.
const std::string kT1 =
    "{\"uuid\":\"T1\",\"date\":\"2024-03-07\",\"raw\":\"RAW\",\"desc\":\"Desc\",\"amount\":-1,\"account\":\"Main\","
    "\"cat\":\"Food\",\"sub\":\"Sub\",\"tags\":[\"tag\"],\"type\":\"DEBIT\",\"needsReview\":false,\"importedAt\":\"\","
    "\"modifiedAt\":\"\"}";
const std::string kS1 =
    "{\"id\":\"S1\",\"name\":\"Session\",\"status\":\"active\",\"notes\":\"\",\"createdAt\":\"\",\"updatedAt\":\"\","
    "\"steps\":[]}";

// `count` quoted keys, comma-separated.
std::string manyKeys(int count) {
    // The comma goes before every key but the first, so 2 gives "T0","T1" and 0 gives an empty
    // string.
    std::string keys;
    for (int n = 0; n < count; ++n) keys += (n ? ",\"T" : "\"T") + std::to_string(n) + "\"";
    return keys;
}

class HandleRequestTable : public ::testing::TestWithParam<DispatchCase> {
protected:
    // Outlives the store, which is a local of the test body and runs on this pool's executor.
    asio::thread_pool pool_{2};
};

TEST_P(HandleRequestTable, AnswersWithTheRequestsId) {
    const DispatchCase& c = GetParam();
    MockSyncStore store(pool_.get_executor());
    await(pool_, store.seed({test::transaction("T1", "2024-03-07")}));
    await(pool_, store.seedSession(test::session("S1")));
    auto request = decodeRequest(c.request);
    ASSERT_TRUE(request) << c.request;
    EXPECT_EQ(*encodeLine(await(pool_, handleRequest(*request, store))), c.response + "\n");

    // The same request with an error armed shows whether the store was called.
    await(pool_, store.setError(MockSyncError::networkUnavailable()));
    // The first run may have changed the store, as request 10 has already deleted T1, so this
    // answer is judged by its error text and id alone.
    Response armed = await(pool_, handleRequest(*request, store));
    // Fails in both directions. Request 5 has no uuid, so it answers "Missing uuid param" again
    // and false equals false; request 3 must now answer with the armed error.
    EXPECT_EQ(armed.error == "Network unavailable", c.storeTouched) << c.request;
    EXPECT_EQ(armed.id, request->id);
}

// Near neighbours mark the boundaries. An empty uuid counts as given, so request 7 reaches the
// store and finds nothing, while 5 and 6 stop at the missing param. Deleting an absent key answers
// ok false, where getting one is an error. Method names match exactly: LIST and sessions_list are
// unknown. Request 26 passes over the absent T2 and still returns T1; 27 sends 1001 keys, one
// above the limit, and is refused before the store is asked.
INSTANTIATE_TEST_SUITE_P(
    EveryMethod, HandleRequestTable,
    ::testing::Values(
        DispatchCase{"{\"id\":1,\"method\":\"list\"}", "{\"id\":1,\"result\":{\"transactions\":[" + kT1 + "],\"count\":1}}"},
        DispatchCase{"{\"id\":2,\"method\":\"list\",\"params\":{\"category\":\"None\"}}",
                     "{\"id\":2,\"result\":{\"transactions\":[],\"count\":0}}"},
        DispatchCase{"{\"id\":3,\"method\":\"get\",\"params\":{\"uuid\":\"T1\"}}",
                     "{\"id\":3,\"result\":{\"transactions\":[" + kT1 + "],\"count\":1}}"},
        DispatchCase{"{\"id\":4,\"method\":\"get\",\"params\":{\"uuid\":\"T2\"}}", "{\"id\":4,\"error\":\"Not found\"}"},
        DispatchCase{"{\"id\":5,\"method\":\"get\"}", "{\"id\":5,\"error\":\"Missing uuid param\"}", false},
        DispatchCase{"{\"id\":6,\"method\":\"get\",\"params\":{\"limit\":3}}", "{\"id\":6,\"error\":\"Missing uuid param\"}", false},
        DispatchCase{"{\"id\":7,\"method\":\"get\",\"params\":{\"uuid\":\"\"}}", "{\"id\":7,\"error\":\"Not found\"}"},
        DispatchCase{"{\"id\":8,\"method\":\"upsert\",\"params\":{\"uuid\":\"T1\"}}",
                     "{\"id\":8,\"error\":\"Missing transaction param\"}", false},
        DispatchCase{"{\"id\":9,\"method\":\"upsert\",\"params\":{\"transaction\":" + kT1 + "}}",
                     "{\"id\":9,\"result\":{\"ok\":true}}"},
        DispatchCase{"{\"id\":10,\"method\":\"delete\",\"params\":{\"uuid\":\"T1\"}}", "{\"id\":10,\"result\":{\"ok\":true}}"},
        DispatchCase{"{\"id\":11,\"method\":\"delete\",\"params\":{\"uuid\":\"T9\"}}", "{\"id\":11,\"result\":{\"ok\":false}}"},
        DispatchCase{"{\"id\":12,\"method\":\"delete\"}", "{\"id\":12,\"error\":\"Missing uuid param\"}", false},
        DispatchCase{"{\"id\":13,\"method\":\"stats\"}",
                     "{\"id\":13,\"result\":{\"stats\":{\"totalCount\":1,\"totalDebits\":-1,\"totalCredits\":0,"
                     "\"categories\":[\"Food\"],\"accounts\":[\"Main\"],\"dateRange\":{\"earliest\":\"2024-03-07\","
                     "\"latest\":\"2024-03-07\"}}}}"},
        DispatchCase{"{\"id\":14,\"method\":\"ping\",\"params\":{\"uuid\":\"x\"}}", "{\"id\":14,\"result\":{\"ok\":true}}", false},
        DispatchCase{"{\"id\":15,\"method\":\"sessions.list\"}", "{\"id\":15,\"result\":{\"count\":1,\"sessions\":[" + kS1 + "]}}"},
        DispatchCase{"{\"id\":16,\"method\":\"sessions.get\",\"params\":{\"uuid\":\"S1\"}}",
                     "{\"id\":16,\"result\":{\"session\":" + kS1 + "}}"},
        DispatchCase{"{\"id\":17,\"method\":\"sessions.get\",\"params\":{\"uuid\":\"S2\"}}", "{\"id\":17,\"error\":\"Not found\"}"},
        DispatchCase{"{\"id\":18,\"method\":\"sessions.get\"}", "{\"id\":18,\"error\":\"Missing uuid param\"}", false},
        DispatchCase{"{\"id\":19,\"method\":\"sessions.upsert\",\"params\":{\"uuid\":\"S1\"}}",
                     "{\"id\":19,\"error\":\"Missing session param\"}", false},
        DispatchCase{"{\"id\":20,\"method\":\"sessions.upsert\",\"params\":{\"session\":" + kS1 + "}}",
                     "{\"id\":20,\"result\":{\"ok\":true}}"},
        DispatchCase{"{\"id\":21,\"method\":\"sessions.delete\",\"params\":{\"uuid\":\"S1\"}}",
                     "{\"id\":21,\"result\":{\"ok\":true}}"},
        DispatchCase{"{\"id\":22,\"method\":\"sessions.delete\",\"params\":{}}", "{\"id\":22,\"error\":\"Missing uuid param\"}", false},
        DispatchCase{"{\"id\":23,\"method\":\"LIST\"}", "{\"id\":23,\"error\":\"Unknown method: LIST\"}", false},
        DispatchCase{"{\"id\":24,\"method\":\"\",\"params\":{\"uuid\":\"T1\"}}", "{\"id\":24,\"error\":\"Unknown method: \"}", false},
        DispatchCase{"{\"id\":-5,\"method\":\"sessions_list\"}", "{\"id\":-5,\"error\":\"Unknown method: sessions_list\"}", false},
        DispatchCase{"{\"id\":25,\"method\":\"changes\",\"params\":{\"since\":3}}",
                     "{\"id\":25,\"error\":\"This store keeps no change log\"}", false},
        DispatchCase{"{\"id\":26,\"method\":\"get\",\"params\":{\"uuids\":[\"T2\",\"T1\"]}}",
                     "{\"id\":26,\"result\":{\"transactions\":[" + kT1 + "],\"count\":1}}"},
        DispatchCase{"{\"id\":27,\"method\":\"get\",\"params\":{\"uuids\":[" + manyKeys(1001) + "]}}",
                     "{\"id\":27,\"error\":\"At most 1000 uuids in one get\"}", false},
        DispatchCase{"{\"id\":28,\"method\":\"backup\",\"params\":{\"path\":\"/tmp/copy\"}}",
                     "{\"id\":28,\"error\":\"This store keeps no file to back up\"}", false},
        DispatchCase{"{\"id\":29,\"method\":\"backup\"}", "{\"id\":29,\"error\":\"Missing path param\"}", false}));

// Has no base class, so a catch of std::exception does not take it.
struct NotAStdException {};

// A store whose every operation throws the error it was built with.
class ThrowingStore final : public SyncStore {
public:
    explicit ThrowingStore(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
    // The co_return makes each of these a coroutine, so the throw happens when the awaitable is
    // awaited rather than when the operation is called.
    asio::awaitable<std::vector<TransactionDTO>> list(std::optional<Request::Params>) override { thrower_(); co_return std::vector<TransactionDTO>{}; }
    asio::awaitable<std::optional<TransactionDTO>> get(std::string) override { thrower_(); co_return std::nullopt; }
    asio::awaitable<void> upsert(TransactionDTO) override { thrower_(); co_return; }
    asio::awaitable<bool> delete_(std::string) override { thrower_(); co_return false; }
    asio::awaitable<Response::StatsPayload> stats() override { thrower_(); co_return Response::StatsPayload{}; }
    asio::awaitable<std::vector<SessionDTO>> listSessions() override { thrower_(); co_return std::vector<SessionDTO>{}; }
    asio::awaitable<std::optional<SessionDTO>> getSession(std::string) override { thrower_(); co_return std::nullopt; }
    asio::awaitable<void> upsertSession(SessionDTO) override { thrower_(); co_return; }
    asio::awaitable<bool> deleteSession(std::string) override { thrower_(); co_return false; }

private:
    // A callable rather than a stored exception, so types with no common base can be thrown as
    // themselves. It has to throw: on a normal return the operation would answer with an empty
    // value.
    std::function<void()> thrower_;
};

TEST(HandleRequestErrors, ThrownErrorsBecomeTheirTextWithTheId) {
    asio::thread_pool pool(1);
    ThrowingStore partial([] { throw MockSyncError::partialFailure(3, -2); });
    ThrowingStore foreign([] { throw NotAStdException{}; });
    // These three need no params, so a request without them gets as far as the store.
    for (const char* method : {"list", "stats", "sessions.list"}) {
        Response answer = await(pool, handleRequest(Request{77, method, std::nullopt}, partial));
        EXPECT_EQ(answer.id, 77);
        EXPECT_FALSE(answer.result);
        // The counts are printed as given, the negative one included.
        EXPECT_EQ(answer.error, "Partial failure: 3 succeeded, -2 failed");
        Response generic = await(pool, handleRequest(Request{78, method, std::nullopt}, foreign));
        // The apostrophe is U+2019, so a text with a plain one would not match.
        EXPECT_EQ(generic.error, "The operation couldn\u2019t be completed.");
    }
}

}  // namespace
}  // namespace norv
