#include "NorvSyncLib/mirror/ServerSchema.hpp"

#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

namespace norv {
namespace {

void createMissing(PGconn* server, const std::string& s) {
    execute(server, "CREATE SCHEMA IF NOT EXISTS " + s);
    execute(server, "CREATE TABLE IF NOT EXISTS " + s + ".meta (name text PRIMARY KEY, value text NOT NULL)");
    execute(server, "CREATE TABLE IF NOT EXISTS " + s +
                        ".changes (kind text NOT NULL, key text NOT NULL, stamp text NOT NULL, "
                        "device text NOT NULL, deleted boolean NOT NULL, body text, seq bigint NOT NULL, "
                        "PRIMARY KEY (kind, key))");
    execute(server, "CREATE INDEX IF NOT EXISTS changes_by_seq ON " + s + ".changes (seq)");
    execute(server, "CREATE SEQUENCE IF NOT EXISTS " + s + ".change_numbers");
    execute(server, "INSERT INTO " + s + ".meta (name, value) VALUES ('version', $1) ON CONFLICT (name) DO NOTHING",
            {std::to_string(kServerSchemaVersion)});
    // Lets a device tell a server it has not met (a new one, or one made again) from the one whose
    // change numbers it remembers.
    execute(server, "INSERT INTO " + s + ".meta (name, value) VALUES ('id', gen_random_uuid()::text) "
                    "ON CONFLICT (name) DO NOTHING");
}

void checkVersion(PGconn* server, const std::string& s) {
    PgResult version = execute(server, "SELECT value FROM " + s + ".meta WHERE name = 'version'");
    const int stored = PQntuples(version.get()) == 1 ? std::atoi(PQgetvalue(version.get(), 0, 0)) : 0;
    if (stored > kServerSchemaVersion) {
        throw std::runtime_error("version " + std::to_string(stored) + " is newer than this program's " +
                                 std::to_string(kServerSchemaVersion));
    }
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
            checkVersion(server, s);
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
