/*
 * One timed query yields the offset; if either callback is unset, no query is sent.
 */
#include "NorvSyncLib/mirror/ServerClock.hpp"

#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <cstdlib>

namespace norv {

std::int64_t measureServerOffset(PGconn* server, const std::function<std::int64_t()>& wallMillis) {
    const std::int64_t sent = wallMillis();
    PgResult now = execute(server, "SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint");
    const std::int64_t answered = wallMillis();
    // With 1000 sent, 1200 answered and 5100 from the server, the offset is 5100 - 1100 = 4000.
    return std::atoll(PQgetvalue(now.get(), 0, 0)) - (sent + answered) / 2;
}

void measureServerTime(PGconn* server, const ClockSide& side) {
    if (side.wallMillis && side.takeOffset) side.takeOffset(measureServerOffset(server, side.wallMillis));
}

}  // namespace norv
