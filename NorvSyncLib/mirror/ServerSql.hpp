#pragma once
// Running SQL on the mirror's server: every statement with bound parameters, every failure an
// exception carrying the server's message (which never holds the password).

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace norv {

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

PgResult execute(PGconn* server, const std::string& sql, const std::vector<std::string>& parameters = {});

// Runs `work` between `begin` and COMMIT; rolls back and rethrows when it throws.
template <class Work>
void inTransaction(PGconn* server, Work work, const char* begin = "BEGIN") {
    execute(server, begin);
    try {
        work();
        execute(server, "COMMIT");
    } catch (...) {
        PQclear(PQexec(server, "ROLLBACK"));
        throw;
    }
}

}  // namespace norv
