#include "NorvSyncLib/protocol/TextForms.hpp"

#include <uuid/uuid.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace norv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` ASCII digits at `text[at]`; false when any is not a digit.
bool readDigits(std::string_view text, size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!isDigit(text[i])) return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Expects a month from 1 to 12, as it indexes the table; readCalendarDay tests the month before
// calling it.
int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

struct CalendarDay {
    int year = 0, month = 0, day = 0;
};

// "yyyy-MM-dd" at the start of `text`, with a real calendar day.
std::optional<CalendarDay> readCalendarDay(std::string_view text) {
    CalendarDay d;
    // The length test comes first because the hyphen tests index the text directly. Anything after
    // the tenth character is left to the caller: parseTimestamp goes on reading there,
    // parseDayDate insists on exactly ten.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    if (!readDigits(text, 0, 4, d.year) || !readDigits(text, 5, 2, d.month) || !readDigits(text, 8, 2, d.day)) {
        return std::nullopt;
    }
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > daysInMonth(d.year, d.month)) return std::nullopt;
    return d;
}

std::tm toTm(const CalendarDay& d, int hour = 0, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value makes mktime work out itself whether daylight saving time applies on that
    // day.
    tm.tm_isdst = -1;
    return tm;
}

// Splits an instant into whole seconds (rounded down, also before 1970) and milliseconds.
std::pair<std::time_t, int> splitSeconds(TimePoint instant) {
    auto millis = std::chrono::floor<milliseconds>(instant.time_since_epoch()).count();
    // Plain division would round toward zero. For -1 ms this gives -((1 + 999) / 1000) = -1
    // second, leaving -1 + 1000 = 999 ms, so the remainder stays within 0 to 999.
    auto wholeSeconds = millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
    return {static_cast<std::time_t>(wholeSeconds), static_cast<int>(millis - wholeSeconds * 1000)};
}

// Each byte's value as a hex digit, or -1.
constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int digit = 0; digit < 10; ++digit) values['0' + digit] = static_cast<std::int8_t>(digit);
    for (int digit = 0; digit < 6; ++digit) {
        values['a' + digit] = values['A' + digit] = static_cast<std::int8_t>(10 + digit);
    }
    return values;
}();

// Where each of the 16 bytes of a UUID's text begins, around the dashes at 8, 13, 18 and 23.
constexpr std::array<std::uint8_t, 16> kUuidByteAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Reads "+hh:mm", "-hh:mm" or "Z" as an offset east of UTC in seconds.
std::optional<int> readZone(std::string_view zone) {
    if (zone == "Z") return 0;
    int hours, minutes;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !readDigits(zone, 1, 2, hours) ||
        !readDigits(zone, 4, 2, minutes) || hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    // "+02:30" gives 2 * 3600 + 30 * 60 = 9000, and "-02:30" gives -9000.
    int offset = hours * 3600 + minutes * 60;
    return zone[0] == '-' ? -offset : offset;
}

}  // namespace

std::optional<TimePoint> parseDayDate(std::string_view text) {
    auto day = text.size() == 10 ? readCalendarDay(text) : std::nullopt;
    if (!day) return std::nullopt;
    std::tm tm = toTm(*day);
    // A midnight that the zone skips (a clock change at 00:00) moves forward to the day's first instant.
    return TimePoint(seconds(std::mktime(&tm)));
}

std::string formatDayDate(TimePoint instant) {
    std::time_t seconds = splitSeconds(instant).first;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buffer;
}

std::optional<TimePoint> parseTimestamp(std::string_view text) {
    auto day = readCalendarDay(text);
    int hour, minute, second;
    if (!day || text.size() < 21 || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != '.' ||
        !readDigits(text, 11, 2, hour) || !readDigits(text, 14, 2, minute) || !readDigits(text, 17, 2, second) ||
        hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // The fraction starts at index 20 and may have one to nine digits. The first counts 100000
    // microseconds, so ".5" gives 500000 and ".123" gives 123000; after the sixth digit the scale
    // is 0. A tenth digit is left for readZone, which rejects it.
    size_t zoneStart = 20;
    long long micros = 0, scale = 100'000;
    while (zoneStart < text.size() && isDigit(text[zoneStart]) && zoneStart < 29) {
        micros += (text[zoneStart++] - '0') * scale;  // digits past the microsecond add nothing
        scale /= 10;
    }
    auto offset = zoneStart > 20 ? readZone(text.substr(zoneStart)) : std::nullopt;
    if (!offset) return std::nullopt;
    std::tm tm = toTm(*day, hour, minute, second);
    // The offset counts east of UTC, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
    std::time_t utc = timegm(&tm) - *offset;
    return TimePoint(seconds(utc)) + std::chrono::microseconds(micros);
}

// Pure arithmetic on the proleptic Gregorian calendar: no locale, no lock, no format parsing.
std::string formatTimestamp(TimePoint instant) {
    auto [seconds, millis] = splitSeconds(instant);
    const auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    const std::chrono::year_month_day date(day);
    // Never negative, because the day was rounded down too. For 45296 the lines below write 12, 34
    // and 56.
    const auto secondOfDay = seconds - std::chrono::sys_seconds(day).time_since_epoch().count();
    std::string text = "0000-00-00T00:00:00.000Z";
    // Fills the digits from the right, so short values keep their leading zeros. Only the lowest
    // `width` digits are written, which limits the year to 0 through 9999.
    auto put = [&text](size_t at, int value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<int>(date.year()), 4);
    put(5, static_cast<int>(static_cast<unsigned>(date.month())), 2);
    put(8, static_cast<int>(static_cast<unsigned>(date.day())), 2);
    put(11, static_cast<int>(secondOfDay / 3600), 2);
    put(14, static_cast<int>(secondOfDay / 60 % 60), 2);
    put(17, static_cast<int>(secondOfDay % 60), 2);
    put(20, millis, 3);
    return text;
}

// Every request of a record parses its key: the digits are looked up and checked once at the
// end, since a branch per random hex digit is mispredicted every few digits.
std::optional<Uuid> parseUuid(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
    Uuid uuid{};
    int invalid = 0;  // negative once a digit was none
    for (size_t byte = 0; byte < uuid.size(); ++byte) {
        const int high = kHexDigitValues[static_cast<unsigned char>(text[kUuidByteAt[byte]])];
        const int low = kHexDigitValues[static_cast<unsigned char>(text[kUuidByteAt[byte] + 1])];
        invalid |= high | low;
        uuid[byte] = static_cast<std::uint8_t>((high & 0xF) << 4 | (low & 0xF));
    }
    if (invalid < 0) return std::nullopt;
    return uuid;
}

std::string formatUuid(const Uuid& uuid) {
    // 36 characters and the terminating null that uuid_unparse_upper writes.
    char buffer[37];
    uuid_unparse_upper(uuid.data(), buffer);
    return std::string(buffer, 36);
}

Uuid randomUuid() {
    Uuid uuid;
    uuid_generate_random(uuid.data());
    return uuid;
}

// ---- The record's own conversions of its texts

std::optional<TimePoint> TransactionDTO::toDate() const { return parseDayDate(date); }

// The fallback is taken at each call, so for an unreadable text two calls can return different
// times.
TimePoint TransactionDTO::toImportedAt() const { return parseTimestamp(importedAt).value_or(currentTime()); }

TimePoint TransactionDTO::toModifiedAt() const { return parseTimestamp(modifiedAt).value_or(currentTime()); }

}  // namespace norv
