// Programs talking to the real daemon through the library's client.

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/BlockingClient.hpp"
#include "testutil/DaemonProcess.hpp"
#include "testutil/Records.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace norv {
namespace {

// Runs client programs against a daemon of their own: each test makes a temporary home, starts a
// daemon in it and waits until it is ready before anything connects. Requests go either through
// BlockingClient or through a built example program, which finds the same daemon by its HOME. The
// home is declared before the daemon, so it is destroyed after it.
constexpr const char* kSession = "5E55A10B-0000-4000-8000-000000000001";
constexpr const char* kStepA = "5E55A10B-0000-4000-8000-0000000000AA";
// Lower case, unlike the other two, so that the answer shows ids coming back in upper case.
constexpr const char* kStepB = "5e55a10b-0000-4000-8000-0000000000bb";

TEST(DaemonClient, SessionsAndStatisticsEndToEnd) {
    test::TempHome home;
    // Adak lies west of UTC: a day stored as midnight UTC and read back in local time would come
    // out one day early, 2024-03-01 as 2024-02-29.
    test::DaemonProcess daemon(home.path(), std::map<std::string, std::string>{{"TZ", "America/Adak"}});
    ASSERT_TRUE(daemon.waitUntilReady());
    BlockingClient client(home.socketPath());
    client.connect();

    // Given as 2, 1 and expected back as 1, 2, so the steps must be answered by their order and
    // not as they were sent.
    auto session = test::session(kSession, {test::step(kStepB, 2, "whatever"), test::step(kStepA, 1)});
    session.steps[1].scopeJSON = "";
    EXPECT_EQ(client.send("sessions.upsert", Request::Params{.session = session}).result->ok, true);
    Response fetched = client.send("sessions.get", Request::Params{.uuid = "5e55a10b-0000-4000-8000-000000000001"});
    ASSERT_TRUE(fetched.result && fetched.result->session);
    const auto& steps = fetched.result->session->steps;
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].id, kStepA);
    EXPECT_EQ(steps[0].scopeJSON, "{}");
    EXPECT_EQ(steps[1].id, "5E55A10B-0000-4000-8000-0000000000BB");
    EXPECT_EQ(steps[1].sessionId, kSession);

    // A refused request comes back as a response with its error set; send does not throw for it.
    Request::Params bad{.session = test::session("")};
    EXPECT_EQ(client.send("sessions.upsert", bad).error, "Bad session UUID: ");

    // The sums are -10.5 + -4.5 = -15 and 20; the zero amount counts among the four records but
    // changes neither. The number is appended as one digit to both the id and the day, so it must
    // stay within 1 to 9.
    for (auto [n, amount] : {std::pair{1, -10.5}, {2, -4.5}, {3, 0.0}, {4, 20.0}}) {
        auto record = test::transaction("00000000-0000-4000-8000-00000000000" + std::to_string(n), "2024-03-0" + std::to_string(n), amount);
        ASSERT_EQ(client.send("upsert", Request::Params{.transaction = record}).result->ok, true);
    }
    Response stats = client.send("stats");
    ASSERT_TRUE(stats.result && stats.result->stats);
    EXPECT_EQ(stats.result->stats->totalCount, 4);
    EXPECT_EQ(stats.result->stats->totalDebits, -15);
    EXPECT_EQ(stats.result->stats->totalCredits, 20);
    EXPECT_EQ(stats.result->stats->dateRange->earliest, "2024-03-01");
    EXPECT_EQ(stats.result->stats->dateRange->latest, "2024-03-04");
}

TEST(DaemonClient, ExampleProgramPrintsTheAnswer) {
    test::TempHome home;
    test::DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    // HOME is set for the child alone and leads it to this test's daemon; the quotes keep a path
    // with spaces in one piece.
    std::string command = "HOME='" + home.path() + "' '" NORVSYNC_EXAMPLE_PATH "'";
    FILE* output = ::popen(command.c_str(), "r");
    ASSERT_TRUE(output);
    char line[4096] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, output));
    EXPECT_EQ(::pclose(output), 0);
    EXPECT_STREQ(line,
                 "{\"id\":1,\"result\":{\"stats\":{\"totalCount\":0,\"totalDebits\":0,\"totalCredits\":0,"
                 "\"categories\":[],\"accounts\":[]}}}\n");
}

// A file that cannot be opened gives an empty text, so the searches below then fail instead of
// passing unnoticed.
std::string fileText(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// The coroutine example runs against the daemon, and the library's page shows its code as it is.
TEST(DaemonClient, CoroutineExampleFetchesARecordAndIsTheOneTheDocsShow) {
    test::TempHome home;
    test::DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    BlockingClient client(home.socketPath());
    client.connect();
    ASSERT_FALSE(client.send("upsert", Request::Params{.transaction = test::transaction(kSession, "2024-03-07")}).error);
    std::string command = "HOME='" + home.path() + "' '" NORVSYNC_COROUTINE_EXAMPLE_PATH "' " + kSession;
    FILE* output = ::popen(command.c_str(), "r");
    ASSERT_TRUE(output);
    char line[4096] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, output));
    EXPECT_EQ(::pclose(output), 0);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the record's other fields open.
    EXPECT_EQ(std::string(line).rfind(std::string("{\"id\":1,\"result\":{\"transactions\":[{\"uuid\":\"") + kSession, 0), 0u)
        << line;

    const std::string example = fileText(NORVSYNC_SOURCE_DIR "/examples/coroutine_get.cpp");
    const size_t start = example.find("asio::awaitable<int> printTransaction"), end = example.find("int main(");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // The excerpt ends at the last character before main that is not a newline: with start 10 and
    // that character at 49, it is 49 - 10 + 1 = 40 long. The blank lines before main need not be
    // on the page.
    const std::string shown = example.substr(start, example.find_last_not_of('\n', end - 1) - start + 1);
    EXPECT_NE(fileText(NORVSYNC_SOURCE_DIR "/docs/library.md").find(shown), std::string::npos);
}

}  // namespace
}  // namespace norv
