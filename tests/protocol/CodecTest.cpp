/*
 * Pins down how one line of JSON becomes a Request or Response and back. The reading tests fix
 * what is refused, what is tolerated and what counts as unset; the writing tests compare exact
 * bytes, final newline included. The round trips join the two, dropping that newline before
 * reading and then checking values or a second writing. The last tests cover the method names and
 * the helpers that lift unknown members out of a body and put them back.
 */
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/UnknownMembers.hpp"
#include "testutil/Records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norv {
namespace {

TEST(RequestReading, UnreadableShapes) {
    // Each entry breaks one rule: blank text, a top level that is no object, an id, method or
    // params absent or of the wrong type, text after the object, an object left open, a byte that
    // is not UTF-8. The id 9223372036854775808 is one more than a signed 64-bit integer holds. The
    // records at the end fail in turn for a missing tags list, a number as needsReview, a number
    // among the tags and a missing steps list.
    const char* unreadable[] = {
        "",
        "   ",
        "[]",
        "42",
        "\"text\"",
        "null",
        "{\"method\":\"ping\"}",
        "{\"id\":1}",
        "{\"id\":null,\"method\":\"ping\"}",
        "{\"id\":\"1\",\"method\":\"ping\"}",
        "{\"id\":1.5,\"method\":\"ping\"}",
        "{\"id\":9223372036854775808,\"method\":\"ping\"}",
        "{\"id\":1,\"method\":7}",
        "{\"id\":1,\"method\":\"list\",\"params\":{\"limit\":\"10\"}}",
        "{\"id\":1,\"method\":\"list\",\"params\":[]}",
        "{\"id\":1,\"method\":\"ping\"} {}",
        "{\"id\":1,\"method\":\"ping\"",
        "{\"id\":1,\"method\":\"p\xff\"}",
        "{\"id\":1,\"method\":\"upsert\",\"params\":{\"transaction\":{\"uuid\":\"u\",\"date\":\"d\",\"raw\":\"\","
        "\"desc\":\"\",\"amount\":1,\"account\":\"\",\"cat\":\"\",\"sub\":\"\",\"type\":\"\",\"needsReview\":false,"
        "\"importedAt\":\"\",\"modifiedAt\":\"\"}}}",
        "{\"id\":1,\"method\":\"upsert\",\"params\":{\"transaction\":{\"uuid\":\"u\",\"date\":\"d\",\"raw\":\"\","
        "\"desc\":\"\",\"amount\":1,\"account\":\"\",\"cat\":\"\",\"sub\":\"\",\"tags\":[],\"type\":\"\","
        "\"needsReview\":1,\"importedAt\":\"\",\"modifiedAt\":\"\"}}}",
        "{\"id\":1,\"method\":\"upsert\",\"params\":{\"transaction\":{\"uuid\":\"u\",\"date\":\"d\",\"raw\":\"\","
        "\"desc\":\"\",\"amount\":1,\"account\":\"\",\"cat\":\"\",\"sub\":\"\",\"tags\":[\"a\",2],\"type\":\"\","
        "\"needsReview\":true,\"importedAt\":\"\",\"modifiedAt\":\"\"}}}",
        "{\"id\":1,\"method\":\"sessions.upsert\",\"params\":{\"session\":{\"id\":\"s\",\"name\":\"\",\"status\":\"\","
        "\"notes\":\"\",\"createdAt\":\"\",\"updatedAt\":\"\"}}}",
    };
    for (const char* line : unreadable) {
        EXPECT_FALSE(decodeRequest(line).has_value()) << line;
    }
}

TEST(RequestReading, AcceptedShapes) {
    auto ping = decodeRequest("{\"id\":1,\"method\":\"ping\"}");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->id, 1);
    EXPECT_EQ(ping->method, "ping");
    EXPECT_FALSE(ping->params);

    // Blanks and a carriage return around the object are allowed, and null params count as none.
    // The method is kept as sent: whether "LIST" names one is left to methodFromText, which
    // refuses it.
    auto nullParams = decodeRequest(" {\"id\":2,\"method\":\"LIST\",\"params\":null}\r");
    ASSERT_TRUE(nullParams);
    EXPECT_EQ(nullParams->method, "LIST");
    EXPECT_FALSE(nullParams->params);

    // A number fills an integer field if its value is whole, however it is spelled: 3.0 gives 3
    // and 1e1 gives 10, while 1.5 as an id is refused above. A negative offset is not refused at
    // this stage.
    auto wholeNumbers = decodeRequest(
        "{\"id\":3.0,\"method\":\"list\",\"extra\":{\"x\":[1]},\"params\":{\"limit\":1e1,\"offset\":-2,"
        "\"search\":null,\"unknown\":true,\"from\":\"2024-01-01\"}}");
    ASSERT_TRUE(wholeNumbers);
    EXPECT_EQ(wholeNumbers->id, 3);
    ASSERT_TRUE(wholeNumbers->params);
    EXPECT_EQ(wholeNumbers->params->limit, 10);
    EXPECT_EQ(wholeNumbers->params->offset, -2);
    EXPECT_FALSE(wholeNumbers->params->search);
    EXPECT_EQ(wholeNumbers->params->from, "2024-01-01");
}

TEST(RequestReading, RecordsWithUnknownKeysAndOptionalFields) {
    auto request = decodeRequest(
        "{\"id\":1,\"method\":\"sessions.upsert\",\"params\":{\"session\":{\"id\":\"s\",\"name\":\"N\","
        "\"status\":\"active\",\"color\":null,\"notes\":\"\",\"createdAt\":\"\",\"updatedAt\":\"\",\"bogus\":1,"
        "\"steps\":[{\"id\":\"a\",\"sessionId\":\"s\",\"orderIndex\":2,\"kind\":\"scope\",\"title\":\"T\","
        "\"scopeJSON\":\"{\\\"q\\\":1}\",\"groupingJSON\":\"x\",\"actionsJSON\":\"[]\",\"status\":\"open\","
        "\"createdAt\":\"\",\"updatedAt\":\"\"}]}}}");
    ASSERT_TRUE(request);
    const SessionDTO& session = *request->params->session;
    EXPECT_FALSE(session.color);
    ASSERT_EQ(session.steps.size(), 1u);
    EXPECT_EQ(session.steps[0].scopeJSON, "{\"q\":1}");
    EXPECT_FALSE(session.steps[0].clustersJSON);  // the model's name is not the wire key
    EXPECT_EQ(session.steps[0].orderIndex, 2);

    // A JSON document in place of the text makes the step, and so the line, unreadable.
    EXPECT_FALSE(decodeRequest(
        "{\"id\":1,\"method\":\"sessions.upsert\",\"params\":{\"session\":{\"id\":\"s\",\"name\":\"N\","
        "\"status\":\"active\",\"notes\":\"\",\"createdAt\":\"\",\"updatedAt\":\"\",\"steps\":[{\"id\":\"a\","
        "\"sessionId\":\"s\",\"orderIndex\":2,\"kind\":\"scope\",\"title\":\"T\",\"scopeJSON\":{\"q\":1},"
        "\"actionsJSON\":\"[]\",\"status\":\"open\",\"createdAt\":\"\",\"updatedAt\":\"\"}]}}}"));
}

// The values fill TransactionDTO by position, so a change in the order of its fields shifts them.
// The slashes, quotes and accented letters exercise the escaping rules, and balance is left unset.
TransactionDTO sampleTransaction() {
    return {"6F1C0D2E-0000-4000-8000-000000000001", "2024-03-07", "CARD 12/03 Caf\xC3\xA9", "Caf\xC3\xA9 \"Zo\xC3\xAB\"",
            -4.5, std::nullopt, "Main/Joint", "Food", "Coffee", {"a", "b"}, "DEBIT", true,
            "2024-03-07T14:05:09.123Z", "2024-03-07T14:05:09.123Z"};
}

TEST(MessageWriting, ExactBytes) {
    struct Case {
        Response response;
        std::string line;
    };
    Response::StatsPayload stats{4, -15, 20, {"A", "b"}, {""}, std::nullopt};
    Response::StatsPayload ranged = stats;
    ranged.dateRange = Response::DateRangeDTO{"2024-01-01", "2024-02-01"};
    const Case cases[] = {
        {Response{}, "{}\n"},
        {Response::eventNamed("sync"), "{\"event\":\"sync\"}\n"},
        {Response::failure(std::nullopt, "Invalid JSON"), "{\"error\":\"Invalid JSON\"}\n"},
        {Response::success(1, {.ok = true}), "{\"id\":1,\"result\":{\"ok\":true}}\n"},
        {Response::success(2, {.transactions = std::vector<TransactionDTO>{}, .count = 0, .ok = false}),
         "{\"id\":2,\"result\":{\"transactions\":[],\"count\":0,\"ok\":false}}\n"},
        {Response::success(3, {.stats = stats}),
         "{\"id\":3,\"result\":{\"stats\":{\"totalCount\":4,\"totalDebits\":-15,\"totalCredits\":20,"
         "\"categories\":[\"A\",\"b\"],\"accounts\":[\"\"]}}}\n"},
        {Response::success(4, {.stats = ranged}),
         "{\"id\":4,\"result\":{\"stats\":{\"totalCount\":4,\"totalDebits\":-15,\"totalCredits\":20,"
         "\"categories\":[\"A\",\"b\"],\"accounts\":[\"\"],\"dateRange\":{\"earliest\":\"2024-01-01\","
         "\"latest\":\"2024-02-01\"}}}}\n"},
        {Response::failure(5, "a/b\n\t\x01\\\"z\xC3\xA9\xE2\x80\x94"),
         "{\"id\":5,\"error\":\"a\\/b\\n\\t\\u0001\\\\\\\"z\xC3\xA9\xE2\x80\x94\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeLine(c.response), c.line);
    }
}

TEST(MessageWriting, TransactionAndSessionRecords) {
    TransactionDTO withoutBalance = sampleTransaction();
    auto line = *encodeLine(Response::success(1, {.transactions = std::vector{withoutBalance}, .count = 1}));
    EXPECT_EQ(line,
              "{\"id\":1,\"result\":{\"transactions\":[{\"uuid\":\"6F1C0D2E-0000-4000-8000-000000000001\","
              "\"date\":\"2024-03-07\",\"raw\":\"CARD 12\\/03 Caf\xC3\xA9\",\"desc\":\"Caf\xC3\xA9 \\\"Zo\xC3\xAB\\\"\","
              "\"amount\":-4.5,\"account\":\"Main\\/Joint\",\"cat\":\"Food\",\"sub\":\"Coffee\",\"tags\":[\"a\",\"b\"],"
              "\"type\":\"DEBIT\",\"needsReview\":true,\"importedAt\":\"2024-03-07T14:05:09.123Z\","
              "\"modifiedAt\":\"2024-03-07T14:05:09.123Z\"}],\"count\":1}}\n");

    TransactionDTO zeroBalance = withoutBalance;
    zeroBalance.balance = 0.0;
    // The comma belongs to the search: it shows that zero is written as a bare 0, where "0.0"
    // would not match.
    EXPECT_NE(encodeLine(Response::success(1, {.transactions = std::vector{zeroBalance}}))->find("\"balance\":0,"),
              std::string::npos);

    // Three optional members are unset and vanish from the line, yet the empty notes and the empty
    // steps list are written; a session without steps would be refused on reading.
    SessionDTO session{"S", "Name", "active", std::nullopt, "C", std::nullopt, std::nullopt, "", "t1", "t2", {}};
    EXPECT_EQ(*encodeLine(Response::success(2, {.session = session})),
              "{\"id\":2,\"result\":{\"session\":{\"id\":\"S\",\"name\":\"Name\",\"status\":\"active\","
              "\"currentStepId\":\"C\",\"notes\":\"\",\"createdAt\":\"t1\",\"updatedAt\":\"t2\",\"steps\":[]}}}\n");
}

TEST(MessageWriting, NonFiniteDoublesFailWholeMessage) {
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        TransactionDTO record = sampleTransaction();
        record.amount = bad;
        EXPECT_FALSE(encodeLine(Request{1, "upsert", Request::Params{.transaction = record}}));
        record.amount = 1;
        record.balance = bad;
        std::string out = "kept";
        EXPECT_FALSE(appendLine(out, Response::success(1, {.transactions = std::vector{record}})));
        // appendLine adds to text the caller already has, so on failure it must leave nothing of a
        // half-written line behind.
        EXPECT_EQ(out, "kept");
    }
}

TEST(MessageWriting, InvalidUtf8IsReplacedSoLinesStayValid) {
    // The literal is split because b would otherwise be read as a further hex digit of \xff. Byte
    // FF cannot occur in UTF-8 and C3 at the end lacks its second byte; each becomes U+FFFD, the
    // bytes EF BF BD.
    auto line = encodeLine(Response::failure(1, "a\xff" "b\xC3"));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"id\":1,\"error\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}\n");
    EXPECT_TRUE(decodeResponse(line->substr(0, line->size() - 1)));
}

TEST(RoundTrip, EveryRecordSurvivesWritingAndReading) {
    SessionStepDTO step{"A", "S", "P", -3, "scope", "w", "T", "{\"a\":\"\\n\"}", "", "[]", "h", "open", "c", "u"};
    SessionDTO session{"S", "N\nline", "active", "R", std::nullopt, "red", "icon", "notes", "c", "u", {step}};
    TransactionDTO record = sampleTransaction();
    // The sum is 0.30000000000000004, not the double nearest 0.3, so a writer that rounds to fewer
    // than 17 digits would lose it.
    record.amount = 0.1 + 0.2;
    record.balance = -1e300;
    Request request{std::numeric_limits<std::int64_t>::min(), "sessions.upsert",
                    Request::Params{"2024-01-01", "2024-02-01", "s", "c", "a", 5, 0, "u", record, session}};
    auto line = *encodeLine(request);
    // The line break inside the session's name must be escaped, since a bare one would end the
    // line early for a reader.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    auto back = decodeRequest(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    // Comparing the two writings covers the members together, but one that the writer drops both
    // times would go unnoticed, so a few are checked by value below.
    EXPECT_EQ(*encodeLine(*back), line);
    EXPECT_EQ(back->params->transaction->amount, 0.1 + 0.2);
    // The field is optional: an empty text must come back as set and empty, not as unset.
    EXPECT_EQ(back->params->session->steps[0].clustersJSON, "");
    EXPECT_EQ(back->params->session->name, "N\nline");
}

// Whole doubles past the exact integer range once came out as bare integers of 20+ digits, which
// the reader refused: every answer holding one was lost.
TEST(RoundTrip, EveryFiniteDoubleReadsBackAsItself) {
    // The edges lie around 2^53 (9007199254740992), beyond which not every whole number is a
    // double, at 2^63 and 2^64, where 64-bit integers run out, and at the largest and smallest
    // magnitudes a double has.
    const double edges[] = {0.0, -0.0, 1.0, -1.5, 0.1 + 0.2, 9007199254740991.0, 9007199254740992.0,
                            9007199254740994.0, -9007199254740992.0, 9223372036854775808.0, -9223372036854775808.0,
                            18446744073709551616.0, 1.2345678901234567e20, -1e20, 1e300, -1e300,
                            std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                            std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                            -std::numeric_limits<double>::denorm_min()};
    for (double x : edges) {
        TransactionDTO record = sampleTransaction();
        record.amount = x;
        record.balance = -x;
        auto line = encodeLine(Response::success(1, {.transactions = std::vector{record}}));
        ASSERT_TRUE(line) << x;
        auto back = decodeResponse(std::string_view(*line).substr(0, line->size() - 1));
        ASSERT_TRUE(back && back->result && back->result->transactions) << *line;
        const TransactionDTO& read = back->result->transactions->at(0);
        EXPECT_EQ(read.amount, x) << *line;
        EXPECT_EQ(read.balance, -x) << *line;
        // 0.0 and -0.0 compare equal, so the checks above cannot see a lost sign.
        EXPECT_EQ(std::signbit(read.amount), std::signbit(x)) << *line;
    }
}

// Lines the protocol fuzzer found: each reads, and what it reads is written the same way again
// after a second round trip.
TEST(RoundTrip, FuzzerFindingsWriteTheSameAfterReadingBack) {
    const std::string_view lines[] = {
        // Negative zero was written "-0", which reads back as the integer 0.
        "{\"id\":1,\"result\":{\"transactions\":[{\"uuid\":\"u\",\"date\":\"d\",\"raw\":\"\",\"desc\":\"\","
        "\"amount\":-0e-324,\"account\":\"\",\"cat\":\"\",\"sub\":\"\",\"tags\":[],\"type\":\"\","
        "\"needsReview\":false,\"importedAt\":\"\",\"modifiedAt\":\"\"}]}}",
        "{\"id\":2,\"method\":\"upsert\",\"params\":{\"transaction\":{\"uuid\":\"u\",\"date\":\"d\",\"raw\":\"\","
        "\"desc\":\"\",\"amount\":-0.0,\"balance\":-1e300,\"account\":\"\",\"cat\":\"\","
        "\"sub\":\"\",\"type\":\"\"}}}",
    };
    for (std::string_view line : lines) {
        // A line may suit either reader. The one that takes it decides which writer and reader the
        // rest of the round uses, with the request going first.
        auto request = decodeRequest(line);
        auto response = decodeResponse(line);
        ASSERT_TRUE(request || response) << line;
        auto written = request ? encodeLine(*request) : encodeLine(*response);
        ASSERT_TRUE(written) << line;
        auto again = request ? encodeLine(*decodeRequest(written->substr(0, written->size() - 1)))
                             : encodeLine(*decodeResponse(written->substr(0, written->size() - 1)));
        // The comparison is with the first writing, not with the given line, whose spelling need
        // not be kept: -0e-324 is a valid way to write negative zero, but not one the writer has
        // to repeat.
        EXPECT_EQ(again, written) << line;
    }
}

TEST(MessageWriting, ListAnswerWrittenPieceByPieceEqualsTheWholeAnswer) {
    for (size_t records : {0, 1, 3}) {
        std::vector<TransactionDTO> list;
        for (size_t i = 0; i < records; ++i) list.push_back(test::transaction("K" + std::to_string(i), "2024-03-07", -1.5));
        ListAnswerWriter writer(42);
        std::string pieces;
        writer.begin(pieces);
        for (const auto& record : list) ASSERT_TRUE(writer.add(pieces, record));
        auto unencodable = test::transaction("NaN", "2024-03-07", std::nan(""));
        // A record that cannot be written must leave the text as it was, with no stray comma, and
        // must not be counted: with three records taken, the answer still has to say 3.
        EXPECT_FALSE(writer.add(pieces, unencodable));
        writer.end(pieces);
        const auto count = static_cast<std::int64_t>(records);
        EXPECT_EQ(pieces, encodeLine(Response::success(42, {.transactions = list, .count = count})));
    }
}

TEST(ResponseReading, EventsAndAnswers) {
    auto event = decodeResponse("{\"event\":\"sync\"}");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "sync");
    EXPECT_FALSE(event->id);
    auto answer = decodeResponse("{\"id\":7,\"result\":{\"ok\":true,\"count\":null}}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 7);
    EXPECT_EQ(answer->result->ok, true);
    EXPECT_FALSE(answer->result->count);
    // The answer's own members may be absent, but stats needs more than its totalCount, so this
    // line is unreadable as a whole.
    EXPECT_FALSE(decodeResponse("{\"id\":7,\"result\":{\"stats\":{\"totalCount\":1}}}"));
}

TEST(MethodNames, BothWays) {
    for (auto method : {Method::list, Method::get, Method::upsert, Method::delete_, Method::stats, Method::ping,
                        Method::sessions_list, Method::sessions_get, Method::sessions_upsert,
                        Method::sessions_delete}) {
        EXPECT_EQ(methodFromText(methodText(method)), method);
    }
    EXPECT_EQ(methodText(Method::sessions_delete), "sessions.delete");
    EXPECT_EQ(methodText(Method::delete_), "delete");
    // Names match exactly, case included, and the enumerator's spelling with an underscore is not
    // a wire name.
    EXPECT_FALSE(methodFromText("LIST"));
    EXPECT_FALSE(methodFromText(""));
    EXPECT_FALSE(methodFromText("sessions_list"));
}

TEST(UnknownMembers, AreThoseTheRecordsTableDoesNotNameMinifiedAndPutBackBeforeTheBrace) {
    const struct {
        std::string body;
        std::string unknown;
    } cases[] = {
        {R"({"uuid":"x","desc":"d","merchant":"Le Pain"})", R"("merchant":"Le Pain")"},
        {R"({"geo": [ 48.85, 2.35 ], "desc":"d", "note\u00e9":{"a" : null}})", R"("geo":[48.85,2.35],"noteé":{"a":null})"},
        {R"({"uuid":"x","desc":"d"})", ""},
        {R"(["merchant"])", ""},
        {"not json", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unknownTransactionMembers(c.body), c.unknown) << c.body;
    EXPECT_EQ(unknownSessionMembers(R"({"id":"s","steps":[],"budget":5})"), R"("budget":5)");
    // A comma goes in only if the object already has members: {"desc":"d"} needs one, {} must not
    // get one. An empty text leaves the body as it is.
    EXPECT_EQ(withMembers(R"({"desc":"d"})", R"("m":1)"), R"({"desc":"d","m":1})");
    EXPECT_EQ(withMembers("{}", R"("m":1)"), R"({"m":1})");
    EXPECT_EQ(withMembers(R"({"desc":"d"})", ""), R"({"desc":"d"})");
}

}  // namespace
}  // namespace norv
