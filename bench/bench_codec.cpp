// Codec speed beside simdjson in the same run: decoding a typical request line against
// simdjson's bare DOM parse of the same bytes, and encoding a "list" response of 1,000
// transactions against simdjson's DOM serialisation (minify) of the same document.

#include "NorvSyncLib/protocol/Codec.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

namespace {

using namespace norv;

// Holds an escaped slash, multi-byte UTF-8, a nested array, numbers and a boolean, so decoding has
// to do more than copy plain strings.
const std::string kRequestLine =
    "{\"id\":1234,\"method\":\"upsert\",\"params\":{\"transaction\":{\"uuid\":\"6F1C0D2E-AB12-4CDE-8F00-"
    "0123456789AB\",\"date\":\"2024-03-07\",\"raw\":\"CARTE 07\\/03 BOULANGERIE P\xC3\x82TISSERIE\",\"desc\":"
    "\"Boulangerie P\xC3\xA2tisserie Z\xC3\xBCrich\",\"amount\":-12.85,\"balance\":1834.27,\"account\":"
    "\"Compte courant\",\"cat\":\"Alimentation\",\"sub\":\"Boulangerie\",\"tags\":[\"caf\xC3\xA9\",\"matin\"],"
    "\"type\":\"DEBIT\",\"needsReview\":false,\"importedAt\":\"2024-03-07T14:05:09.123Z\",\"modifiedAt\":"
    "\"2024-03-07T14:05:09.123Z\"}}}";

Response listResponse(int count) {
    std::vector<TransactionDTO> records;
    for (int i = 0; i < count; ++i) {
        // Starting at 100000000000 keeps the last UUID group at twelve digits without padding.
        // With 1,000 records, 334 have no balance and 143 need review.
        records.push_back({"6F1C0D2E-AB12-4CDE-8F00-" + std::to_string(100000000000 + i), "2024-03-07",
                           "CARTE 07/03 BOULANGERIE P\xC3\x82TISSERIE " + std::to_string(i),
                           "Boulangerie P\xC3\xA2tisserie Z\xC3\xBCrich \xE2\x80\x94 \"Au Bon Pain\"",
                           -12.85 - i * 0.01, i % 3 ? std::optional(1834.27 + i) : std::nullopt, "Compte courant",
                           "Alimentation", "Boulangerie", {"caf\xC3\xA9", "matin"}, "DEBIT", i % 7 == 0,
                           "2024-03-07T14:05:09.123Z", "2024-03-08T09:00:00.000Z"});
    }
    return Response::success(1, {.transactions = std::move(records), .count = count});
}

void DecodeRequest_Ours(benchmark::State& state) {
    // DoNotOptimize makes the result count as used, so the compiler cannot drop the decoding.
    for (auto _ : state) benchmark::DoNotOptimize(decodeRequest(kRequestLine));
    state.SetBytesProcessed(state.iterations() * kRequestLine.size());
}
BENCHMARK(DecodeRequest_Ours);

void DecodeRequest_SimdjsonParseOnly(benchmark::State& state) {
    // Made once, so that its buffers are reused and their first allocation is not paid in each
    // iteration.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        benchmark::DoNotOptimize(parser.parse(kRequestLine.data(), kRequestLine.size()).get(root));
    }
    state.SetBytesProcessed(state.iterations() * kRequestLine.size());
}
BENCHMARK(DecodeRequest_SimdjsonParseOnly);

void EncodeList1000_Ours(benchmark::State& state) {
    // Built before the loop, so that only encoding is timed.
    const Response response = listResponse(1000);
    size_t bytes = 0;
    for (auto _ : state) {
        auto line = encodeLine(response);
        // Every iteration encodes the same response, so the last size stands for all of them in
        // the throughput below.
        bytes = line->size();
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(EncodeList1000_Ours);

void EncodeList1000_SimdjsonMinify(benchmark::State& state) {
    // Uses our own encoder's output, so both encoding benchmarks work on the same document.
    const std::string json = *encodeLine(listResponse(1000));
    simdjson::dom::parser parser;
    // The element points into the parser's memory, so the parser must outlive it and must not
    // parse again meanwhile.
    simdjson::dom::element root = parser.parse(json);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = simdjson::minify(root);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(EncodeList1000_SimdjsonMinify);

}  // namespace

// Expands to a main that runs the benchmarks registered above.
BENCHMARK_MAIN();
