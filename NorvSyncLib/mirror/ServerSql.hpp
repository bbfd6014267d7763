#pragma once
// Running SQL on the mirror's server: every statement with bound parameters, every failure an
// exception carrying the server's message (which never holds the password), and no wait without
// an end: a server or network that stops answering fails the statement after kAnswerTimeout.

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace norv {

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A statement the server answered with an error, and the error's SQLSTATE code.
class ServerError : public std::runtime_error {
public:
    ServerError(const std::string& message, std::string sqlState)
        : std::runtime_error(message), sqlState_(std::move(sqlState)) {}
    const std::string& sqlState() const { return sqlState_; }
    // The data was refused (a constraint, a value the server cannot take): sending the same
    // again fails the same way. Other errors (time-outs, a server shutting down) pass.
    bool refusesData() const {
        return !findsStampsAhead() && (sqlState_.rfind("22", 0) == 0 || sqlState_.rfind("23", 0) == 0);
    }
    // A push whose stamps are ahead of the server's time (push_changes): the pusher's clock is
    // measured again and the push tried again, not parked.
    bool findsStampsAhead() const { return sqlState_ == kStampsAheadState; }
    static constexpr const char* kStampsAheadState = "22N01";
    bool isLockTimeout() const { return sqlState_ == "55P03"; }

private:
    std::string sqlState_;
};

// Longer than the server's own statement timeout (set on our connections), so that a slow
// statement is ended by the server, with its message, rather than by us.
constexpr std::chrono::seconds kAnswerTimeout{45};

PgResult execute(PGconn* server, const std::string& sql, const std::vector<std::string>& parameters = {});

// Runs `work` between `begin` and COMMIT; rolls back and rethrows when it throws.
template <class Work>
void inTransaction(PGconn* server, Work work, const char* begin = "BEGIN") {
    execute(server, begin);
    try {
        work();
        execute(server, "COMMIT");
    } catch (...) {
        if (PQstatus(server) == CONNECTION_OK) {
            try {
                execute(server, "ROLLBACK");
            } catch (...) {
            }
        }
        throw;
    }
}

}  // namespace norv
