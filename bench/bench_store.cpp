// The persistent store beside raw SQLite on the same machine, in the same run:
//  - single upserts, each its own committed transaction (WAL, synchronous FULL on both sides);
//  - listing all of 100,000 transactions as records encoded into one response, beside a bare
//    SELECT of the same rows written straight to JSON text;
//  - statistics over 100,000 and 1,000,000 transactions, beside the bare aggregate queries.

#include "BenchUtil.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/query/QueryEngine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <map>

namespace {

using namespace norv;
using namespace norv::bench;

// Starts the coroutine on the pool and blocks the calling thread until it ends; get() then returns
// its result or rethrows its exception. A call from the pool's only thread would wait for ever.
template <class T>
T await(asio::thread_pool& pool, asio::awaitable<T> operation) {
    return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
}

constexpr int kUpsertsPerIteration = 50;

// One coroutine awaits the upserts one after another, as a request task of the daemon would.
void Upsert_DataStore(benchmark::State& state) {
    // Declared first and so destroyed last: the pool ends, then the store closes, then the
    // directory is deleted.
    ScratchDirectory dir;
    DataStore store(dir.path() + "/orbwell.store", std::make_unique<QueryEngine>());
    asio::thread_pool pool(1);
    std::int64_t n = 0;
    for (auto _ : state) {
        // The coroutine reaches n and store through the lambda, a temporary that lives to the end
        // of this full statement. That is long enough only because await() blocks until the
        // coroutine is done.
        await(pool, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kUpsertsPerIteration; ++i) {
                // Keys repeat after 1000 records, so the first 20 iterations of 50 insert and the
                // later ones update.
                auto record = realisticTransaction(n++ % 1000);  // a mix of inserts and updates
                co_await store.upsert(std::move(record));
            }
        }());
    }
    // kIsRate divides the count by the elapsed time: 200 iterations in 2 s are 10,000 upserts,
    // shown as 5000 per second.
    state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kUpsertsPerIteration),
                                                     benchmark::Counter::kIsRate);
}
// Wall time, since the work runs on the pool's thread and the CPU time of the waiting benchmark
// thread would miss it.
BENCHMARK(Upsert_DataStore)->UseRealTime()->MinTime(3);

// The same table (made by DataStore, so with the same indexes), written by hand-made statements.
void Upsert_BareSqlite(benchmark::State& state) {
    ScratchDirectory dir;
    BareUpserter bare(dir.path() + "/bare.store");
    std::int64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kUpsertsPerIteration; ++i) bare.upsert(realisticTransaction(n++ % 1000));
    }
    state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kUpsertsPerIteration),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(Upsert_BareSqlite)->UseRealTime()->MinTime(3);

// One filled store file per size, made once for the whole run.
const std::string& filledStore(std::int64_t count) {
    static ScratchDirectory dir;
    static std::map<std::int64_t, std::string> paths;
    // A new size gets an empty path here, which marks its file as not yet made. The reference
    // stays good after later insertions because std::map does not move its elements.
    auto& path = paths[count];
    if (path.empty()) {
        path = dir.path() + "/store-" + std::to_string(count);
        fillStore(path, count);
    }
    return path;
}

// Counts what a streamed answer would send, and drops it.
class CountingSink final : public AnswerSink {
public:
    bool write(std::string_view piece) override {
        bytes += piece.size();
        return true;
    }
    bool abandoned() override { return false; }
    bool hasRoom() override { return true; }
    // There is always room, so the producer is resumed at once, on the calling thread and inside
    // this call.
    void whenRoom(std::function<void()> resume) override { resume(); }
    void finish() override {}
    // Throws so that a listing broken off halfway does not pass for a whole one with fewer bytes.
    void abort() override { throw std::runtime_error("listing aborted"); }
    size_t bytes = 0;
};

// The daemon's path for a whole listing: rows encoded straight into the pieces of the answer.
void ListAllEncoded_DataStore(benchmark::State& state) {
    DataStore store(filledStore(state.range(0)), std::make_unique<QueryEngine>());
    asio::thread_pool pool(1);
    size_t bytes = 0;
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        await(pool, store.streamList(std::nullopt, 1, sink));
        bytes = sink->bytes;
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ListAllEncoded_DataStore)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Puts the text in quotes, with a backslash before each quote or backslash in it: the three
// characters a"b become the six characters "a\"b". Other bytes, multi-byte UTF-8 included, are
// copied unchanged. The text must not be null and must end in a zero byte.
void AppendJsonText(std::string& out, const unsigned char* text) {
    out += '"';
    for (; *text; ++text) {
        if (*text == '"' || *text == '\\') out += '\\';
        out += static_cast<char>(*text);
    }
    out += '"';
}

void ListAllEncoded_BareSelect(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(filledStore(state.range(0)).c_str(), &db);
    sqlite3_stmt* select;
    sqlite3_prepare_v2(db, "SELECT uuid, date, raw, \"desc\", amount, balance, account, cat, sub, tags, type, "
                           "needsReview, importedAt, modifiedAt FROM transactions ORDER BY date DESC, pk DESC",
                       -1, &select, nullptr);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = "{\"id\":1,\"result\":{\"transactions\":[";
        char number[64];
        while (sqlite3_step(select) == SQLITE_ROW) {
            out += "{\"uuid\":\"";
            auto uuid = static_cast<const unsigned char*>(sqlite3_column_blob(select, 0));
            // Two hex digits per byte, high half first: 0x4C gives index 4 and then 12, so "4C".
            // The 16 bytes make 32 digits without hyphens.
            for (int i = 0; i < 16; ++i) {
                out += "0123456789ABCDEF"[uuid[i] >> 4];
                out += "0123456789ABCDEF"[uuid[i] & 15];
            }
            std::snprintf(number, sizeof number, "\",\"date\":%lld,\"raw\":", static_cast<long long>(sqlite3_column_int64(select, 1)));
            out += number;
            AppendJsonText(out, sqlite3_column_text(select, 2));
            out += ",\"desc\":";
            AppendJsonText(out, sqlite3_column_text(select, 3));
            // 17 significant digits are enough to read any double back exactly.
            std::snprintf(number, sizeof number, ",\"amount\":%.17g", sqlite3_column_double(select, 4));
            out += number;
            // A null balance leaves the whole field out, as happens for each third record.
            if (sqlite3_column_type(select, 5) != SQLITE_NULL) {
                std::snprintf(number, sizeof number, ",\"balance\":%.17g", sqlite3_column_double(select, 5));
                out += number;
            }
            // These are account, cat and sub: the column name from the SELECT serves as the JSON
            // key, so an alias there would change the output.
            for (int column : {6, 7, 8}) {
                out += ",\"";
                out += sqlite3_column_name(select, column);
                out += "\":";
                AppendJsonText(out, sqlite3_column_text(select, column));
            }
            out += ",\"tags\":";
            // The tags go in just as encodeTextList() wrote them to the store, without added
            // quotes or escapes.
            out += reinterpret_cast<const char*>(sqlite3_column_text(select, 9));
            out += ",\"type\":";
            AppendJsonText(out, sqlite3_column_text(select, 10));
            std::snprintf(number, sizeof number, ",\"needsReview\":%s,\"importedAt\":%lld,\"modifiedAt\":%lld},",
                          sqlite3_column_int(select, 11) ? "true" : "false",
                          static_cast<long long>(sqlite3_column_int64(select, 12)),
                          static_cast<long long>(sqlite3_column_int64(select, 13)));
            out += number;
        }
        // Rewinds the statement, which is prepared only once, so that the next iteration starts
        // from the first row again.
        sqlite3_reset(select);
        out += "]}}\n";
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ListAllEncoded_BareSelect)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void Stats_DataStore(benchmark::State& state) {
    DataStore store(filledStore(state.range(0)), std::make_unique<QueryEngine>());
    asio::thread_pool pool(1);
    for (auto _ : state) benchmark::DoNotOptimize(await(pool, store.stats()));
}
BENCHMARK(Stats_DataStore)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void Stats_BareAggregate(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(filledStore(state.range(0)).c_str(), &db);
    // A CASE without ELSE gives NULL, which TOTAL skips, and with nothing to add TOTAL returns 0.0
    // where SUM would return NULL. The filled stores have only negative amounts, so the second
    // total is 0.0.
    const char* queries[] = {
        "SELECT COUNT(*), TOTAL(CASE WHEN amount < 0 THEN amount END), TOTAL(CASE WHEN amount > 0 THEN amount END), "
        "MIN(date), MAX(date) FROM transactions",
        "SELECT DISTINCT catKey FROM transactions", "SELECT DISTINCT accountKey FROM transactions"};
    std::vector<sqlite3_stmt*> statements;
    for (const char* sql : queries) {
        sqlite3_stmt* statement;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        statements.push_back(statement);
    }
    for (auto _ : state) {
        // One iteration runs all three queries to their last row, so the reported time is their
        // sum.
        for (auto* statement : statements) {
            while (sqlite3_step(statement) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(statement, 0));
            sqlite3_reset(statement);
        }
    }
    for (auto* statement : statements) sqlite3_finalize(statement);
    sqlite3_close(db);
}
BENCHMARK(Stats_BareAggregate)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Defines main(), so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
