#include "NorvSyncLib/mirror/ServerSchema.hpp"
#include "testutil/PostgresCluster.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace norv {
namespace {

using Connection = test::PostgresCluster::Connection;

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
        EXPECT_EQ(firstValue(server.get(), "SELECT value FROM " + s + ".meta WHERE name = 'version'"),
                  std::to_string(kServerSchemaVersion)) << name;
        EXPECT_EQ(firstValue(server.get(), "SELECT count(*) FROM " + s + ".changes"), "0") << name;
    }
    const std::string newer = std::to_string(kServerSchemaVersion + 1);
    PQclear(PQexec(server.get(), ("UPDATE norvsync.meta SET value = '" + newer + "' WHERE name = 'version'").c_str()));
    try {
        prepareServerSchema(server.get(), "norvsync");
        ADD_FAILURE() << "a newer schema was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "the mirror's server schema: version " + newer + " is newer than this program's " +
                                                 std::to_string(kServerSchemaVersion));
    }
    EXPECT_EQ(PQtransactionStatus(server.get()), PQTRANS_IDLE);
}

}  // namespace
}  // namespace norv
