#include "NorvSyncLib/mirror/ServerChanges.hpp"

#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <cstdlib>

namespace norv {

std::string notificationChannel(const std::string& schemaName) { return "norvsync changes " + schemaName; }

void pushChanges(PGconn* server, const std::string& schemaName, const std::vector<MirrorChange>& changes) {
    if (changes.empty()) return;
    const std::string s = quotedSchema(server, schemaName);
    const std::string upsert =
        "INSERT INTO " + s + ".changes (kind, key, stamp, deleted, body, seq) "
        "VALUES ($1, $2, $3, $4, $5, nextval($6::regclass)) "
        "ON CONFLICT (kind, key) DO UPDATE SET stamp = EXCLUDED.stamp, deleted = EXCLUDED.deleted, "
        "body = EXCLUDED.body, seq = EXCLUDED.seq WHERE " + s + ".changes.stamp < EXCLUDED.stamp";
    inTransaction(server, [&] {
        execute(server, "SELECT pg_advisory_xact_lock(hashtext($1))", {"norvsync push " + schemaName});
        for (const auto& change : changes) {
            execute(server, upsert, {change.kind, change.key, change.stamp, change.deleted ? "true" : "false",
                                     change.body, s + ".change_numbers"});
        }
        execute(server, "SELECT pg_notify($1, '')", {notificationChannel(schemaName)});
    });
}

std::vector<MirrorChange> pullChanges(PGconn* server, const std::string& schemaName, std::int64_t afterNumber,
                                      int limit) {
    const std::string s = quotedSchema(server, schemaName);
    PgResult rows = execute(server,
                            "SELECT kind, key, stamp, deleted, coalesce(body, ''), seq FROM " + s +
                                ".changes WHERE seq > $1 ORDER BY seq LIMIT $2",
                            {std::to_string(afterNumber), std::to_string(limit)});
    std::vector<MirrorChange> changes;
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        const auto value = [&](int column) { return std::string(PQgetvalue(rows.get(), row, column)); };
        changes.push_back({value(0), value(1), value(2), value(3) == "t", value(4), std::atoll(value(5).c_str())});
    }
    return changes;
}

}  // namespace norv
