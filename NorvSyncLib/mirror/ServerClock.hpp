#pragma once
// The server's time, as the devices' one clock: measured on each connection around one round
// trip, as the offset of the server's clock from this machine's wall clock.

#include <libpq-fe.h>

#include <cstdint>
#include <functional>

namespace norv {

// The server's time less `wallMillis()`, taking the server's answer to have been made halfway
// through the round trip. Throws ServerError when the server fails.
std::int64_t measureServerOffset(PGconn* server, const std::function<std::int64_t()>& wallMillis);

// The local side: this machine's wall clock, and what takes an offset measured (the ledger).
struct ClockSide {
    std::function<std::int64_t()> wallMillis;
    std::function<void(std::int64_t offset)> takeOffset;
};

// Measures the offset and hands it over; nothing when the side is not set.
void measureServerTime(PGconn* server, const ClockSide& side);

}  // namespace norv
