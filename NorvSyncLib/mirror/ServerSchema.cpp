#include "NorvSyncLib/mirror/ServerSchema.hpp"

#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

namespace norv {
namespace {

// Checked by the server for every row: what no device would write (a hand fix, a damaged
// client) is refused instead of reaching every device.
constexpr const char* kKindCheck = "CHECK (kind IN ('transaction', 'session'))";
constexpr const char* kStampCheck = "CHECK (stamp ~ '^[0-9a-f]{13}\\.[0-9a-f]{8}\\..')";

// Runs with the schema as the search path (fixed into the function), so that its body names
// no schema. Numbers come from the sequence alone, in commit order under the lock.
constexpr const char* kPushFunction = R"sql(
CREATE OR REPLACE FUNCTION push_changes(batch json, pusher text) RETURNS void
LANGUAGE plpgsql SET search_path FROM CURRENT AS $$
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('norvsync push ' || current_schema()));
    INSERT INTO changes AS c (kind, key, stamp, device, deleted, body, seq)
        SELECT x.kind, x.key, x.stamp, substr(x.stamp, 24), x.deleted, x.body, nextval('change_numbers')
        FROM json_to_recordset(batch) AS x(kind text, key text, stamp text, deleted boolean, body text)
    ON CONFLICT (kind, key) DO UPDATE SET stamp = EXCLUDED.stamp, device = EXCLUDED.device,
        deleted = EXCLUDED.deleted, body = EXCLUDED.body, seq = EXCLUDED.seq
        WHERE c.stamp < EXCLUDED.stamp;
    PERFORM pg_notify('norvsync changes ' || current_schema(), pusher);
END
$$)sql";

void createMissing(PGconn* server, const std::string& s) {
    execute(server, "CREATE SCHEMA IF NOT EXISTS " + s);
    execute(server, "CREATE TABLE IF NOT EXISTS " + s + ".meta (name text PRIMARY KEY, value text NOT NULL)");
    execute(server, "CREATE TABLE IF NOT EXISTS " + s +
                        ".changes (kind text NOT NULL, key text NOT NULL, stamp text NOT NULL, "
                        "device text NOT NULL, deleted boolean NOT NULL, body text, seq bigint NOT NULL, "
                        "PRIMARY KEY (kind, key), CONSTRAINT known_kind " + kKindCheck +
                        ", CONSTRAINT stamp_format " + kStampCheck + ")");
    execute(server, "CREATE INDEX IF NOT EXISTS changes_by_seq ON " + s + ".changes (seq)");
    execute(server, "CREATE SEQUENCE IF NOT EXISTS " + s + ".change_numbers");
    execute(server, "INSERT INTO " + s + ".meta (name, value) VALUES ('version', $1) ON CONFLICT (name) DO NOTHING",
            {std::to_string(kServerSchemaVersion)});
    // Lets a device tell a server it has not met (a new one, or one made again) from the one whose
    // change numbers it remembers.
    execute(server, "INSERT INTO " + s + ".meta (name, value) VALUES ('id', gen_random_uuid()::text) "
                    "ON CONFLICT (name) DO NOTHING");
}

int storedVersion(PGconn* server, const std::string& s) {
    PgResult version = execute(server, "SELECT value FROM " + s + ".meta WHERE name = 'version'");
    return PQntuples(version.get()) == 1 ? std::atoi(PQgetvalue(version.get(), 0, 0)) : 0;
}

// Version 1 had no constraints and no push function. Rows already there are not checked
// (NOT VALID): a device passes over what it cannot read.
void upgradeFromVersion1(PGconn* server, const std::string& s) {
    execute(server, "ALTER TABLE " + s + ".changes ADD CONSTRAINT known_kind " + kKindCheck + " NOT VALID");
    execute(server, "ALTER TABLE " + s + ".changes ADD CONSTRAINT stamp_format " + kStampCheck + " NOT VALID");
    execute(server, "UPDATE " + s + ".meta SET value = $1 WHERE name = 'version'", {std::to_string(kServerSchemaVersion)});
}

void createPushFunction(PGconn* server, const std::string& s) {
    execute(server, "SET LOCAL search_path TO " + s);
    execute(server, kPushFunction);
}

}  // namespace

std::string quotedSchema(PGconn* server, const std::string& schemaName) {
    std::unique_ptr<char, decltype(&PQfreemem)> quoted(
        PQescapeIdentifier(server, schemaName.c_str(), schemaName.size()), &PQfreemem);
    if (!quoted) throw std::runtime_error(std::string("the mirror's schema name: ") + PQerrorMessage(server));
    return quoted.get();
}

void prepareServerSchema(PGconn* server, const std::string& schemaName) {
    const std::string s = quotedSchema(server, schemaName);
    try {
        inTransaction(server, [&] {
            // Held to the end of the transaction: a second device waits here instead of racing.
            execute(server, "SELECT pg_advisory_xact_lock(hashtext($1))", {"norvsync schema " + schemaName});
            createMissing(server, s);
            const int stored = storedVersion(server, s);
            if (stored > kServerSchemaVersion) {
                throw std::runtime_error("version " + std::to_string(stored) + " is newer than this program's " +
                                         std::to_string(kServerSchemaVersion));
            }
            if (stored < kServerSchemaVersion) upgradeFromVersion1(server, s);
            createPushFunction(server, s);
        });
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string("the mirror's server schema: ") + error.what());
    }
}

std::string serverIdentity(PGconn* server, const std::string& schemaName) {
    PgResult id = execute(server, "SELECT value FROM " + quotedSchema(server, schemaName) + ".meta WHERE name = 'id'");
    if (PQntuples(id.get()) != 1) throw std::runtime_error("the mirror's server schema has no id");
    return PQgetvalue(id.get(), 0, 0);
}

}  // namespace norv
