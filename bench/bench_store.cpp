// The persistent store beside raw SQLite on the same machine, in the same run:
//  - single upserts, each its own committed transaction (WAL, synchronous FULL on both sides);
//  - listing all of 100,000 transactions as records encoded into one response, beside a bare
//    SELECT of the same rows written straight to JSON text;
//  - statistics over 100,000 and 1,000,000 transactions, beside the bare aggregate queries.

#include "BenchUtil.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <map>

namespace {

using namespace norv;
using namespace norv::bench;

template <class T>
T await(asio::thread_pool& pool, asio::awaitable<T> operation) {
    return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
}

constexpr int kUpsertsPerIteration = 50;

// One coroutine awaits the upserts one after another, as a request task of the daemon would.
void Upsert_DataStore(benchmark::State& state) {
    ScratchDirectory dir;
    DataStore store(dir.path() + "/orbwell.store");
    asio::thread_pool pool(1);
    std::int64_t n = 0;
    for (auto _ : state) {
        await(pool, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kUpsertsPerIteration; ++i) {
                auto record = realisticTransaction(n++ % 1000);  // a mix of inserts and updates
                co_await store.upsert(std::move(record));
            }
        }());
    }
    state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kUpsertsPerIteration),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(Upsert_DataStore)->UseRealTime()->MinTime(3);

// The same table (made by DataStore, so with the same indexes), written by hand-made statements.
void Upsert_BareSqlite(benchmark::State& state) {
    ScratchDirectory dir;
    const std::string path = dir.path() + "/bare.store";
    { DataStore create(path); }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr);
    sqlite3_stmt *find, *update, *insert;
    sqlite3_prepare_v2(db, "SELECT pk FROM transactions WHERE uuid = ? ORDER BY pk LIMIT 1", -1, &find, nullptr);
    sqlite3_prepare_v2(db, "UPDATE transactions SET date=?2, raw=?3, \"desc\"=?4, amount=?5, balance=?6, account=?7, "
                           "cat=?8, sub=?9, tags=?10, type=?11, needsReview=?12, modifiedAt=?13, catKey=?8, "
                           "accountKey=?7 WHERE pk=?1", -1, &update, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO transactions (uuid, date, raw, \"desc\", amount, balance, account, cat, sub, "
                           "tags, type, needsReview, importedAt, modifiedAt, catKey, accountKey) "
                           "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?13,?8,?7)", -1, &insert, nullptr);
    std::int64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kUpsertsPerIteration; ++i) {
            auto r = realisticTransaction(n++ % 1000);
            auto uuid = *parseUuid(r.uuid);
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_bind_blob(find, 1, uuid.data(), 16, SQLITE_STATIC);
            const bool exists = sqlite3_step(find) == SQLITE_ROW;
            sqlite3_stmt* write = insert;
            if (exists) {
                write = update;
                sqlite3_bind_int64(update, 1, sqlite3_column_int64(find, 0));
            } else {
                sqlite3_bind_blob(insert, 1, uuid.data(), 16, SQLITE_STATIC);
            }
            sqlite3_reset(find);
            sqlite3_bind_int64(write, 2, parseDayDate(r.date)->time_since_epoch().count());
            sqlite3_bind_text(write, 3, r.raw.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(write, 4, r.desc.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_double(write, 5, r.amount);
            if (r.balance) sqlite3_bind_double(write, 6, *r.balance); else sqlite3_bind_null(write, 6);
            sqlite3_bind_text(write, 7, r.account.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(write, 8, r.cat.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(write, 9, r.sub.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(write, 10, "[\"caf\xC3\xA9\",\"matin\"]", -1, SQLITE_STATIC);
            sqlite3_bind_text(write, 11, r.type.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(write, 12, r.needsReview);
            sqlite3_bind_int64(write, 13, currentTime().time_since_epoch().count());
            sqlite3_step(write);
            sqlite3_reset(write);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_finalize(find);
    sqlite3_finalize(update);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kUpsertsPerIteration),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(Upsert_BareSqlite)->UseRealTime()->MinTime(3);

// One filled store file per size, made once for the whole run.
const std::string& filledStore(std::int64_t count) {
    static ScratchDirectory dir;
    static std::map<std::int64_t, std::string> paths;
    auto& path = paths[count];
    if (path.empty()) {
        path = dir.path() + "/store-" + std::to_string(count);
        fillStore(path, count);
    }
    return path;
}

void ListAllEncoded_DataStore(benchmark::State& state) {
    DataStore store(filledStore(state.range(0)));
    asio::thread_pool pool(1);
    size_t bytes = 0;
    for (auto _ : state) {
        auto records = await(pool, store.list(std::nullopt));
        auto count = static_cast<std::int64_t>(records.size());
        auto line = encodeLine(Response::success(1, {.transactions = std::move(records), .count = count}));
        bytes = line->size();
        benchmark::DoNotOptimize(line);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ListAllEncoded_DataStore)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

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
            for (int i = 0; i < 16; ++i) {
                out += "0123456789ABCDEF"[uuid[i] >> 4];
                out += "0123456789ABCDEF"[uuid[i] & 15];
            }
            std::snprintf(number, sizeof number, "\",\"date\":%lld,\"raw\":", static_cast<long long>(sqlite3_column_int64(select, 1)));
            out += number;
            AppendJsonText(out, sqlite3_column_text(select, 2));
            out += ",\"desc\":";
            AppendJsonText(out, sqlite3_column_text(select, 3));
            std::snprintf(number, sizeof number, ",\"amount\":%.17g", sqlite3_column_double(select, 4));
            out += number;
            if (sqlite3_column_type(select, 5) != SQLITE_NULL) {
                std::snprintf(number, sizeof number, ",\"balance\":%.17g", sqlite3_column_double(select, 5));
                out += number;
            }
            for (int column : {6, 7, 8}) {
                out += ",\"";
                out += sqlite3_column_name(select, column);
                out += "\":";
                AppendJsonText(out, sqlite3_column_text(select, column));
            }
            out += ",\"tags\":";
            out += reinterpret_cast<const char*>(sqlite3_column_text(select, 9));
            out += ",\"type\":";
            AppendJsonText(out, sqlite3_column_text(select, 10));
            std::snprintf(number, sizeof number, ",\"needsReview\":%s,\"importedAt\":%lld,\"modifiedAt\":%lld},",
                          sqlite3_column_int(select, 11) ? "true" : "false",
                          static_cast<long long>(sqlite3_column_int64(select, 12)),
                          static_cast<long long>(sqlite3_column_int64(select, 13)));
            out += number;
        }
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
    DataStore store(filledStore(state.range(0)));
    asio::thread_pool pool(1);
    for (auto _ : state) benchmark::DoNotOptimize(await(pool, store.stats()));
}
BENCHMARK(Stats_DataStore)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void Stats_BareAggregate(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(filledStore(state.range(0)).c_str(), &db);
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

BENCHMARK_MAIN();
