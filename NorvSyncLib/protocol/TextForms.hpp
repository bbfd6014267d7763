#pragma once
// The text forms of days, instants and identifiers used inside the records:
//   day-date text  "yyyy-MM-dd" in the process's local time zone (TZ applies);
//   timestamp text "yyyy-MM-ddTHH:mm:ss.SSSZ", always UTC, milliseconds cut off;
//   UUID text      36 characters 8-4-4-4-12, read in either case, written in upper case.
// Pure functions over the C library's reentrant time calls: safe from any thread.

#include "NorvSyncLib/protocol/Records.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norv {

// The start (00:00 local time) of the day the text names; empty unless the text is exactly a
// valid "yyyy-MM-dd" day.
std::optional<TimePoint> parseDayDate(std::string_view text);
// The local day on which the instant falls.
std::string formatDayDate(TimePoint instant);

// The instant a timestamp text names; the fraction is required, the zone is Z or +hh:mm / -hh:mm.
std::optional<TimePoint> parseTimestamp(std::string_view text);
// The instant in UTC with three fraction digits and Z.
std::string formatTimestamp(TimePoint instant);

using Uuid = std::array<std::uint8_t, 16>;

// Strict reading: exactly 36 characters, hex digits of either case, hyphens at 8, 13, 18, 23.
std::optional<Uuid> parseUuid(std::string_view text);
// Canonical upper-case text.
std::string formatUuid(const Uuid& uuid);
// A new random (version 4) UUID.
Uuid randomUuid();

}  // namespace norv
