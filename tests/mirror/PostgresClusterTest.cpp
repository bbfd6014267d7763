/*
 * Takes the test's own PostgreSQL server through start, stop and start again, and tells from
 * libpq's error text whether a login was taken, so an empty string means success.
 */
#include "testutil/PostgresCluster.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace norv {
namespace {

std::string connectionError(const std::string& connection) {
    PGconn* server = PQconnectdb(connection.c_str());
    // The text is copied into a string before PQfinish, which frees the connection and the message
    // that PQerrorMessage points into.
    std::string error = PQstatus(server) == CONNECTION_OK ? "" : PQerrorMessage(server);
    PQfinish(server);
    return error;
}

TEST(PostgresCluster, StartsTakesPasswordsStopsAndStartsAgain) {
    if (!test::PostgresCluster::available()) GTEST_SKIP() << "no PostgreSQL server programs";
    test::PostgresCluster cluster;
    EXPECT_EQ(connectionError(cluster.connectionString() + " password=secret"), "");
    EXPECT_NE(connectionError(cluster.connectionString() + " password=wrong").find("password authentication failed"),
              std::string::npos);
    cluster.stop();
    EXPECT_NE(connectionError(cluster.connectionString() + " password=secret"), "");
    cluster.start();
    EXPECT_EQ(connectionError(cluster.connectionString() + " password=secret"), "");
}

}  // namespace
}  // namespace norv
