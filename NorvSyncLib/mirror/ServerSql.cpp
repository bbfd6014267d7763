/*
 * Sends one statement through libpq's asynchronous calls and waits on the socket with poll, so
 * that a silent server ends in an exception instead of a blocked thread. execute sends, then
 * alternates between awaitAnswer and PQgetResult under a single deadline until libpq has no more
 * results.
 */
#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <poll.h>

#include <cerrno>
#include <stdexcept>

namespace norv {
namespace {

// Reads until the answer is complete, or throws when it has not come by the deadline (the
// connection is then of no further use: the caller drops it).
void awaitAnswer(PGconn* server, std::chrono::steady_clock::time_point deadline) {
    while (PQisBusy(server)) {
        // Worked out anew on each pass, so interrupted waits and partial data do not extend the
        // deadline. Less than a millisecond left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("the server did not answer within " + std::to_string(kAnswerTimeout.count()) + " s");
        }
        pollfd wait{PQsocket(server), POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        // When poll merely times out, revents is 0 and the next pass throws.
        if (wait.revents && !PQconsumeInput(server)) throw std::runtime_error(PQerrorMessage(server));
    }
}

}  // namespace

PgResult execute(PGconn* server, const std::string& sql, const std::vector<std::string>& parameters) {
    std::vector<const char*> values;
    // These pointers borrow from `parameters`, which outlives the send.
    for (const auto& parameter : parameters) values.push_back(parameter.c_str());
    if (!PQsendQueryParams(server, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0)) {
        throw std::runtime_error(PQerrorMessage(server));
    }
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    PgResult answer(nullptr, &PQclear), failed(nullptr, &PQclear);
    // libpq takes no new command until PQgetResult has returned null, so even after an error the
    // loop reads on; the first failure is kept and thrown afterwards, leaving the connection ready
    // for a ROLLBACK.
    while (true) {
        awaitAnswer(server, deadline);
        PgResult result(PQgetResult(server), &PQclear);
        if (!result) break;
        const auto status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            if (!failed) failed = std::move(result);
        } else {
            answer = std::move(result);
        }
    }
    if (failed) {
        const char* message = PQresultErrorMessage(failed.get());
        const char* state = PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
        // An error without an SQLSTATE gets an empty code, which matches none of ServerError's
        // tests.
        throw ServerError(message && *message ? message : PQerrorMessage(server), state ? state : "");
    }
    if (!answer) throw std::runtime_error(PQerrorMessage(server));
    return answer;
}

}  // namespace norv
