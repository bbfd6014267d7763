#include "NorvSyncLib/mirror/ServerChanges.hpp"

#include "NorvSyncLib/mirror/HybridClock.hpp"
#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace norv {

std::string notificationChannel(const std::string& schemaName) { return "norvsync changes " + schemaName; }

namespace {

// The device that made a change, from its stamp.
std::string deviceOf(const std::string& stamp) {
    auto parsed = Stamp::parse(stamp);
    return parsed ? parsed->device : std::string();
}

// One change per record, the one with the greatest stamp (a statement may touch a row only once),
// in the order given.
std::vector<const MirrorChange*> newestPerRecord(const std::vector<MirrorChange>& changes) {
    std::map<std::pair<std::string, std::string>, size_t> newest;
    for (size_t i = 0; i < changes.size(); ++i) {
        auto [kept, added] = newest.try_emplace({changes[i].kind, changes[i].key}, i);
        if (!added && changes[kept->second].stamp < changes[i].stamp) kept->second = i;
    }
    std::vector<const MirrorChange*> kept;
    for (size_t i = 0; i < changes.size(); ++i) {
        if (newest.at({changes[i].kind, changes[i].key}) == i) kept.push_back(&changes[i]);
    }
    return kept;
}

constexpr int kParametersPerChange = 6;

}  // namespace

void pushChanges(PGconn* server, const std::string& schemaName, const std::vector<MirrorChange>& changes,
                 const std::string& pushingDevice) {
    if (changes.empty()) return;
    const std::string s = quotedSchema(server, schemaName);
    const auto kept = newestPerRecord(changes);
    std::string rows;
    std::vector<std::string> parameters;
    parameters.reserve(kept.size() * kParametersPerChange + 1);
    parameters.push_back(s + ".change_numbers");
    for (const MirrorChange* change : kept) {
        const size_t at = parameters.size();
        rows += rows.empty() ? "(" : ", (";
        for (int i = 0; i < kParametersPerChange - 1; ++i) rows += "$" + std::to_string(at + 1 + i) + ", ";
        rows += "$" + std::to_string(at + kParametersPerChange) + "::boolean, nextval($1::regclass))";
        parameters.insert(parameters.end(), {change->kind, change->key, change->stamp, deviceOf(change->stamp),
                                             change->body, change->deleted ? "true" : "false"});
    }
    const std::string upsert =
        "INSERT INTO " + s + ".changes (kind, key, stamp, device, body, deleted, seq) VALUES " + rows +
        " ON CONFLICT (kind, key) DO UPDATE SET stamp = EXCLUDED.stamp, device = EXCLUDED.device, "
        "deleted = EXCLUDED.deleted, body = EXCLUDED.body, seq = EXCLUDED.seq WHERE " + s +
        ".changes.stamp < EXCLUDED.stamp";
    inTransaction(server, [&] {
        execute(server, "SELECT pg_advisory_xact_lock(hashtext($1))", {"norvsync push " + schemaName});
        execute(server, upsert, parameters);
        // The pushing device, so that it can pass over news of its own.
        execute(server, "SELECT pg_notify($1, $2)", {notificationChannel(schemaName), pushingDevice});
    });
}

PulledChanges pullChanges(PGconn* server, const std::string& schemaName, std::int64_t afterNumber, int limit,
                          const std::string& skippedDevice) {
    const std::string s = quotedSchema(server, schemaName);
    PgResult newest(nullptr, &PQclear), rows(nullptr, &PQclear);
    // One snapshot for both: every number up to the newest committed one is final.
    inTransaction(server, [&] {
        newest = execute(server, "SELECT coalesce(max(seq), 0) FROM " + s + ".changes");
        rows = execute(server,
                       "SELECT kind, key, stamp, deleted, coalesce(body, ''), seq FROM " + s +
                           ".changes WHERE seq > $1 AND device <> $3 ORDER BY seq LIMIT $2",
                       {std::to_string(afterNumber), std::to_string(limit), skippedDevice});
    }, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    PulledChanges pulled{{}, afterNumber};
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        const auto value = [&](int column) { return std::string(PQgetvalue(rows.get(), row, column)); };
        pulled.changes.push_back({value(0), value(1), value(2), value(3) == "t", value(4), std::atoll(value(5).c_str())});
    }
    const bool full = pulled.changes.size() == static_cast<size_t>(limit);
    pulled.lastNumber = full ? pulled.changes.back().number
                             : std::max<std::int64_t>(afterNumber, std::atoll(PQgetvalue(newest.get(), 0, 0)));
    return pulled;
}

}  // namespace norv
