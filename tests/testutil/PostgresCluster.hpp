#pragma once
// A throwaway PostgreSQL server of the test's own: initdb into a temporary folder, listening only
// on a Unix socket there, stopped and removed at the end. The server refuses to run as root, so
// under root it runs as the "postgres" user that Debian's package creates.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace norv::test {

class PostgresCluster {
public:
    // Creates and starts the cluster and a database "norv" owned by the role "norv" with
    // password "secret" (password login is on, so that tests can give a wrong one).
    PostgresCluster();
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // A libpq connection string for the database, without the password.
    std::string connectionString() const;
    // A connection to the database with the password (a failure fails the test).
    using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
    Connection connect() const;
    const std::string& socketDirectory() const { return directory_; }

    void stop();   // fast shutdown; the data stays
    void start();  // after stop()

    // pg_dump of one schema into a file of the cluster's folder, and putting such a dump back in
    // place of what is there (in one transaction), as a person restoring a backup would.
    std::string dumpSchema(const std::string& schema, const std::string& name) const;
    void restoreDump(const std::string& dumpFile) const;

    // True when the machine has PostgreSQL's server programs.
    static bool available();

private:
    void run(const std::string& program, const std::vector<std::string>& arguments) const;

    std::string directory_;
    bool running_ = false;
};

}  // namespace norv::test
