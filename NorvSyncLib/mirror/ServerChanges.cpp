/*
 * Carries changes between their local form and the server's: a push becomes one JSON array handed
 * to a function of the schema, a pull becomes rows read in one snapshot together with the server's
 * id, newest number and purge floor. The number a pull returns is what the caller passes to the
 * next one, so it must never skip a change that was not delivered. The remaining calls report how
 * far a device has pulled and have old tombstones removed.
 */
#include "NorvSyncLib/mirror/ServerChanges.hpp"

#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "NorvSyncLib/mirror/ServerSql.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace norv {

std::string notificationChannel(const std::string& schemaName) { return "norvsync changes " + schemaName; }

namespace {

// One change per record, the one with the greatest stamp (a statement may touch a row only once),
// in the order given.
std::vector<const MirrorChange*> newestPerRecord(const std::vector<MirrorChange>& changes) {
    // Maps each kind and key to the index of its winning change. For stamps a, c, b at indexes 0,
    // 1, 2 index 1 wins; on equal stamps the earlier one stays.
    std::map<std::pair<std::string, std::string>, size_t> newest;
    for (size_t i = 0; i < changes.size(); ++i) {
        auto [kept, added] = newest.try_emplace({changes[i].kind, changes[i].key}, i);
        if (!added && changes[kept->second].stamp < changes[i].stamp) kept->second = i;
    }
    std::vector<const MirrorChange*> kept;
    // A second pass over the input keeps its order, as the map is sorted by kind and key. The
    // pointers refer into `changes`, which must outlive them.
    for (size_t i = 0; i < changes.size(); ++i) {
        if (newest.at({changes[i].kind, changes[i].key}) == i) kept.push_back(&changes[i]);
    }
    return kept;
}

std::int64_t numberAt(const PGresult* rows, int row, int column) { return std::atoll(PQgetvalue(rows, row, column)); }

}  // namespace

std::string pushBatchJson(const std::vector<MirrorChange>& changes) {
    std::string json = "[";
    for (const MirrorChange* change : newestPerRecord(changes)) {
        if (json.size() > 1) json += ',';
        json += "{\"kind\":" + encodeText(change->kind) + ",\"key\":" + encodeText(change->key) +
                ",\"stamp\":" + encodeText(change->stamp) + ",\"deleted\":" + (change->deleted ? "true" : "false") +
                ",\"body\":" + encodeText(change->body) +
                ",\"members\":" + (change->members.empty() ? std::string("null") : change->members) +
                ",\"life\":" + std::to_string(change->life) + "}";
    }
    return json + "]";
}

void pushChanges(PGconn* server, const std::string& schemaName, const std::vector<MirrorChange>& changes,
                 const std::string& pushingDevice) {
    // Nothing to send means no statement, and so no notification either.
    if (changes.empty()) return;
    execute(server, "SELECT " + quotedSchema(server, schemaName) + ".push_changes($1::json, $2)",
            {pushBatchJson(changes), pushingDevice});
}

PulledChanges pullChanges(PGconn* server, const std::string& schemaName, std::int64_t afterNumber, int limit,
                          const std::string& skippedDevice) {
    const std::string s = quotedSchema(server, schemaName);
    PgResult head(nullptr, &PQclear), rows(nullptr, &PQclear);
    // One snapshot for all: every number up to the newest committed one is final. The sequence
    // is read outside snapshots, so it bounds every number committed so far.
    inTransaction(server, [&] {
        // A sequence that has given no number yet still shows its start value as last_value, so
        // is_called decides whether to count it or take 0. The bound is used twice: if it is 40, a
        // row numbered 900 neither raises the newest number here nor appears among the rows below,
        // which get the same bound as $4.
        head = execute(server,
                       "WITH given AS (SELECT CASE WHEN is_called THEN last_value ELSE 0 END AS last FROM " + s +
                           ".change_numbers) SELECT (SELECT value FROM " + s + ".meta WHERE name = 'id'), given.last, "
                           "(SELECT coalesce(max(seq), 0) FROM " + s + ".changes WHERE seq <= given.last), "
                           "(SELECT coalesce(max(CASE WHEN name = 'purged' THEN value::bigint END), 0) FROM " + s + ".meta) FROM given");
        rows = execute(server,
                       "SELECT kind, key, stamp, deleted, coalesce(body, ''), seq, coalesce(members::text, ''), life FROM " + s +
                           ".changes WHERE seq > $1 AND seq <= $4 AND device <> $3 ORDER BY seq LIMIT $2",
                       {std::to_string(afterNumber), std::to_string(limit), skippedDevice, PQgetvalue(head.get(), 0, 1)});
    }, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    PulledChanges pulled{{}, afterNumber, PQgetvalue(head.get(), 0, 0), numberAt(head.get(), 0, 2), numberAt(head.get(), 0, 3)};
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        const auto value = [&](int column) { return std::string(PQgetvalue(rows.get(), row, column)); };
        pulled.changes.push_back({value(0), value(1), value(2), value(3) == "t", value(4), numberAt(rows.get(), row, 5), value(6),
                                  numberAt(rows.get(), row, 7)});
    }
    const bool full = pulled.changes.size() == static_cast<size_t>(limit);
    // A full batch may have more behind it, so the next pull continues from its last row.
    // Otherwise everything up to the newest number has been looked at, the skipped device's rows
    // included: asked after 40 with three rows ending at 50 and a newest of 55, the answer is 55.
    // The maximum keeps the number from falling when the server's newest is below what the caller
    // already has.
    pulled.lastNumber = full ? pulled.changes.back().number : std::max(afterNumber, pulled.newestNumber);
    return pulled;
}

void notePulled(PGconn* server, const std::string& schemaName, const std::string& device, std::int64_t number) {
    execute(server, "SELECT " + quotedSchema(server, schemaName) + ".note_pulled($1, $2)", {device, std::to_string(number)});
}

std::int64_t purgeTombstones(PGconn* server, const std::string& schemaName, std::chrono::hours kept) {
    // The period goes over in whole hours, so the puller's 90 days are sent as 2160. The server's
    // function answers with a single value, the count of removed tombstones.
    PgResult removed = execute(server, "SELECT " + quotedSchema(server, schemaName) +
                                           ".purge_tombstones(make_interval(hours => $1), interval '1 day')",
                               {std::to_string(kept.count())});
    return numberAt(removed.get(), 0, 0);
}

}  // namespace norv
