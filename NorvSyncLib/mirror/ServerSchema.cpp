#include "NorvSyncLib/mirror/ServerSchema.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

namespace norv {
namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Runs one statement with bound parameters; throws with the server's message when it fails.
Result execute(PGconn* server, const std::string& sql, const std::vector<std::string>& parameters = {}) {
    std::vector<const char*> values;
    for (const auto& parameter : parameters) values.push_back(parameter.c_str());
    Result result(PQexecParams(server, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0),
                  &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error(std::string("the mirror's server schema: ") + PQerrorMessage(server));
    }
    return result;
}

void createMissing(PGconn* server, const std::string& s) {
    execute(server, "CREATE SCHEMA IF NOT EXISTS " + s);
    execute(server, "CREATE TABLE IF NOT EXISTS " + s + ".meta (name text PRIMARY KEY, value text NOT NULL)");
    execute(server, "CREATE TABLE IF NOT EXISTS " + s +
                        ".changes (kind text NOT NULL, key text NOT NULL, stamp text NOT NULL, "
                        "deleted boolean NOT NULL, body text, seq bigint NOT NULL, PRIMARY KEY (kind, key))");
    execute(server, "CREATE INDEX IF NOT EXISTS changes_by_seq ON " + s + ".changes (seq)");
    execute(server, "CREATE SEQUENCE IF NOT EXISTS " + s + ".change_numbers");
    execute(server, "INSERT INTO " + s + ".meta (name, value) VALUES ('version', $1) ON CONFLICT (name) DO NOTHING",
            {std::to_string(kServerSchemaVersion)});
}

void checkVersion(PGconn* server, const std::string& s) {
    Result version = execute(server, "SELECT value FROM " + s + ".meta WHERE name = 'version'");
    const int stored = PQntuples(version.get()) == 1 ? std::atoi(PQgetvalue(version.get(), 0, 0)) : 0;
    if (stored > kServerSchemaVersion) {
        throw std::runtime_error("the mirror's server schema is version " + std::to_string(stored) +
                                 ", newer than this program's " + std::to_string(kServerSchemaVersion));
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
    execute(server, "BEGIN");
    try {
        // Held to the end of the transaction: a second device waits here instead of racing.
        execute(server, "SELECT pg_advisory_xact_lock(hashtext($1))", {"norvsync schema " + schemaName});
        createMissing(server, s);
        checkVersion(server, s);
        execute(server, "COMMIT");
    } catch (...) {
        PQclear(PQexec(server, "ROLLBACK"));
        throw;
    }
}

}  // namespace norv
