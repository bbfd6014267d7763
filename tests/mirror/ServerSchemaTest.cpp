/*
 * Runs prepareServerSchema against a real PostgreSQL server and reads the outcome back with plain
 * SQL. One test prepares the same schema twice and then raises its stored version to see it
 * refused; the other turns a prepared schema back into an older one, fills it by hand and prepares
 * it again to see the data converted.
 */
#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "testutil/PostgresCluster.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace norv {
namespace {

using Connection = test::PostgresCluster::Connection;

// Gives the first column of a result of exactly one row. No rows, several rows and a failed
// statement all give "(none)", and an SQL NULL reads as an empty string.
std::string firstValue(PGconn* server, const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(server, sql.c_str()), &PQclear);
    return PQntuples(result.get()) == 1 ? PQgetvalue(result.get(), 0, 0) : "(none)";
}

// Idempotent, under any schema name (quoted, not pasted), and it refuses a newer server schema.
TEST(ServerSchema, IsCreatedOnceUnderAnyNameAndANewerVersionIsRefused) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    Connection server = cluster.connect();
    for (const std::string name : {"norvsync", "Ann's \"data\"; DROP TABLE x"}) {
        prepareServerSchema(server.get(), name);
        prepareServerSchema(server.get(), name);
        const std::string s = quotedSchema(server.get(), name);
        // Had the second call added another version row, this would read "(none)", as firstValue
        // takes one row only.
        EXPECT_EQ(firstValue(server.get(), "SELECT value FROM " + s + ".meta WHERE name = 'version'"),
                  std::to_string(kServerSchemaVersion)) << name;
        EXPECT_EQ(firstValue(server.get(), "SELECT count(*) FROM " + s + ".changes"), "0") << name;
    }
    const std::string newer = std::to_string(kServerSchemaVersion + 1);
    // The loop's first round left the norvsync schema, a name that needs no quoting here.
    PQclear(PQexec(server.get(), ("UPDATE norvsync.meta SET value = '" + newer + "' WHERE name = 'version'").c_str()));
    try {
        prepareServerSchema(server.get(), "norvsync");
        ADD_FAILURE() << "a newer schema was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "the mirror's server schema: version " + newer + " is newer than this program's " +
                                                 std::to_string(kServerSchemaVersion));
    }
    // The refusal must close any transaction it opened, or the connection's next statements would
    // run inside it.
    EXPECT_EQ(PQtransactionStatus(server.get()), PQTRANS_IDLE);
}

// A schema from before steps travelled alone: each session's steps become rows of their own under
// the session's stamp, numbered after everything there, and the session keeps its own members. A
// row that does not read is left alone.
TEST(ServerSchema, AnOlderSchemaSplitsEachSessionsStepsIntoRecords) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    Connection server = cluster.connect();
    prepareServerSchema(server.get(), "norvsync");
    const std::string stamp = "0000000000001.00000000.dev";
    const std::string session = "00000008-0000-4000-8000-000000000001", step = "00000009-0000-4000-8000-000000000002";
    // PQexec runs these statements as one transaction, so a failure in one undoes them all. The
    // rows are numbered 1 and 2 by hand, so setval moves the sequence along: the next number it
    // gives is 3, which the check seq > 2 below relies on.
    PQclear(PQexec(server.get(), ("INSERT INTO norvsync.changes VALUES ('session', '" + session + "', '" + stamp +
                                  "', 'dev', false, '{\"id\":\"" + session + "\",\"name\":\"S\",\"steps\":[{\"id\":\"" +
                                  step + "\",\"sessionId\":\"" + session + "\",\"title\":\"T\"}]}', 1, NULL),"
                                  "('session', '00000008-0000-4000-8000-000000000003', '" + stamp + "', 'dev', false, "
                                  "'not json', 2, NULL);"
                                  "SELECT setval('norvsync.change_numbers', 2);"
                                  "UPDATE norvsync.meta SET value = '3' WHERE name = 'version'")
                                     .c_str()));
    prepareServerSchema(server.get(), "norvsync");
    EXPECT_EQ(firstValue(server.get(), "SELECT value FROM norvsync.meta WHERE name = 'version'"), std::to_string(kServerSchemaVersion));
    EXPECT_EQ(firstValue(server.get(), "SELECT body::jsonb -> 'steps' FROM norvsync.changes WHERE kind = 'session' AND key = '" +
                                           session + "'"),
              "[]");
    EXPECT_EQ(firstValue(server.get(), "SELECT stamp || ' ' || (body::jsonb ->> 'title') || ' ' || (seq > 2)::text FROM "
                                       "norvsync.changes WHERE kind = 'step' AND key = '" + step + "'"),
              stamp + " T true");
    // Of the three keys here, the one that ends in 3 is the unreadable session's; the others end
    // in 1 and 2.
    EXPECT_EQ(firstValue(server.get(), "SELECT body FROM norvsync.changes WHERE key LIKE '%3'"), "not json");
}

}  // namespace
}  // namespace norv
