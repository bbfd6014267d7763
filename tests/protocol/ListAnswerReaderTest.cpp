// A listing read as its bytes arrive, in pieces of any size, gives what the writer wrote.

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/ListAnswerReader.hpp"
#include "testutil/Records.hpp"

#include <gtest/gtest.h>

namespace norv {
namespace {

// Writes the records with a ListAnswerWriter under id 7, which the tests look for again in the
// reader's closing response. An empty vector still gives a complete line, since begin and end run
// regardless.
std::string listingOf(const std::vector<TransactionDTO>& records) {
    std::string line;
    ListAnswerWriter writer(7);
    writer.begin(line);
    for (const auto& record : records) writer.add(line, record);
    writer.end(line);
    line.pop_back();  // the line feed
    return line;
}

// Feeds the line in pieces of `size` bytes; the records handed over, then the rest.
std::pair<std::vector<TransactionDTO>, Response> readInPieces(const std::string& line, size_t size) {
    std::vector<TransactionDTO> records;
    ListAnswerReader reader([&](TransactionDTO record) { records.push_back(std::move(record)); });
    // The last piece may be shorter, as substr stops at the end of the line: 10 bytes in pieces of
    // 3 are fed as 3, 3, 3 and 1. A size of 0 would never advance.
    for (size_t at = 0; at < line.size(); at += size) reader.feed(std::string_view(line).substr(at, size));
    return {records, reader.finish()};
}

TEST(ListAnswerReader, AnyPiecesGiveTheRecordsAndTheCount) {
    auto tricky = test::transaction("B", "2024-03-02");
    // Brackets, quotes and a backslash inside a string must not be taken for the end of a record
    // or of the list.
    tricky.desc = "braces } { and ] [ in \"quotes\" \\ too";
    const std::vector<TransactionDTO> records = {test::transaction("A", "2024-03-01"), tricky};
    const std::string line = listingOf(records);
    // Size 1 splits every escape sequence between two feeds; line.size() hands over the whole line
    // in one.
    for (size_t size : {size_t{1}, size_t{3}, size_t{17}, line.size()}) {
        auto [read, rest] = readInPieces(line, size);
        ASSERT_EQ(read.size(), 2u) << size;
        EXPECT_EQ(*encodeLine(Response::success(7, {.transactions = read})),
                  *encodeLine(Response::success(7, {.transactions = records})));
        EXPECT_EQ(rest.id, 7);
        EXPECT_EQ(rest.result->count, 2);
    }
    EXPECT_EQ(readInPieces(listingOf({}), 5).second.result->count, 0);
}

TEST(ListAnswerReader, OtherLinesAreReadWholeAndBrokenOnesRefused) {
    auto [none, failure] = readInPieces("{\"id\":7,\"error\":\"Not found\"}", 4);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(failure.error, "Not found");
    EXPECT_EQ(readInPieces("{\"event\":\"sync\"}", 2).second.event, "sync");

    const std::string line = listingOf({test::transaction("A", "2024-03-01"), test::transaction("B", "2024-03-01")});
    EXPECT_THROW(readInPieces(line.substr(0, line.size() / 2), 8), std::runtime_error);  // cut off midway
    // Both texts are 9 characters long, so the line stays well formed and only its count disagrees
    // with the two records.
    std::string miscounted = line;
    miscounted.replace(miscounted.find("\"count\":2"), 9, "\"count\":3");
    EXPECT_THROW(readInPieces(miscounted, 8), std::runtime_error);
}

}  // namespace
}  // namespace norv
