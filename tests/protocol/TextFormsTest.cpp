/*
 * Checks how calendar days, timestamps and UUIDs are turned into text and back. The day forms
 * depend on the local time zone, so those tests switch zones and compare against instants built in
 * UTC; timestamps must come out in UTC whatever the zone. Each reader is also given near misses,
 * which must yield an empty result and not a best guess.
 */
#include "NorvSyncLib/protocol/TextForms.hpp"
#include "testutil/ScopedTimeZone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace norv {
namespace {

using namespace std::chrono;

using test::ScopedTimeZone;

// Takes the fields as UTC and never consults the local zone, so expected values stay fixed while a
// test switches zones.
TimePoint utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int millis = 0) {
    auto days = sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)));
    return TimePoint(days + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millis));
}

TEST(DayDateText, ReadsStartOfLocalDayInEachZone) {
    struct Case {
        const char* zone;
        TimePoint startOf20240307;
    };
    // Local midnight is 00:00 minus the zone's offset: at UTC+14 the 7th begins at 10:00 UTC on
    // the 6th, at UTC-11 at 11:00 UTC on the 7th.
    const Case cases[] = {
        {"UTC0", utc(2024, 3, 7)},
        {"Pacific/Kiritimati", utc(2024, 3, 6, 10)},  // UTC+14
        {"America/Los_Angeles", utc(2024, 3, 7, 8)},  // UTC-8 before the March change
        {"Pacific/Pago_Pago", utc(2024, 3, 7, 11)},   // UTC-11
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(parseDayDate("2024-03-07"), c.startOf20240307) << c.zone;
        EXPECT_EQ(formatDayDate(c.startOf20240307), "2024-03-07") << c.zone;
        // With the next line this pins both edges of the local day: 23:59 after its start is still
        // the 7th, one second before it is the 6th.
        EXPECT_EQ(formatDayDate(c.startOf20240307 + hours(23) + minutes(59)), "2024-03-07") << c.zone;
        EXPECT_EQ(formatDayDate(c.startOf20240307 - seconds(1)), "2024-03-06") << c.zone;
    }
}

TEST(DayDateText, SameInstantDiffersByZone) {
    // 20:00 UTC is 10:00 on the 8th in Kiritimati but 09:00 on the 7th in Pago Pago.
    const TimePoint instant = utc(2024, 3, 7, 20);
    {
        ScopedTimeZone zone("Pacific/Kiritimati");
        EXPECT_EQ(formatDayDate(instant), "2024-03-08");
        EXPECT_EQ(formatTimestamp(instant), "2024-03-07T20:00:00.000Z");
    }
    {
        ScopedTimeZone zone("Pacific/Pago_Pago");
        EXPECT_EQ(formatDayDate(instant), "2024-03-07");
        EXPECT_EQ(formatTimestamp(instant), "2024-03-07T20:00:00.000Z");
    }
}

TEST(DayDateText, RejectsOtherLayouts) {
    for (const char* text : {"07/03/2024", "2024-3-7", "2024-03-07 ", " 2024-03-07", "2024-13-01", "2024-02-30",
                             "2023-02-29", "24-03-07", "2024/03/07", "", "2024-03-07T00:00:00.000Z", "２０２４-03-07"}) {
        EXPECT_FALSE(parseDayDate(text)) << text;
    }
    EXPECT_TRUE(parseDayDate("2024-02-29"));
    // A 64-bit count of nanoseconds from 1970 could not reach year 1.
    EXPECT_TRUE(parseDayDate("0001-01-01"));
}

TEST(TimestampText, WritesUtcMillisecondsAndReadsOnlyWithFraction) {
    ScopedTimeZone zone("Asia/Kolkata");
    // The extra 999 microseconds must be cut off, not rounded up to .124.
    const TimePoint instant = utc(2024, 3, 7, 14, 5, 9, 123) + microseconds(999);
    EXPECT_EQ(formatTimestamp(instant), "2024-03-07T14:05:09.123Z");
    // Half a second before 1970 is a negative count, so it has to be rounded down to the second
    // for the fraction to read .500.
    EXPECT_EQ(formatTimestamp(utc(1969, 12, 31, 23, 59, 59, 500)), "1969-12-31T23:59:59.500Z");
    EXPECT_EQ(parseTimestamp("2024-03-07T14:05:09.123Z"), utc(2024, 3, 7, 14, 5, 9, 123));
    EXPECT_EQ(parseTimestamp("2024-03-07T15:05:09.123+01:00"), utc(2024, 3, 7, 14, 5, 9, 123));
    for (const char* text : {"2024-03-07T14:05:09Z", "2024-03-07 14:05:09.123Z", "2024-03-07T14:05:09.123",
                             "2024-03-07T24:05:09.123Z", "2024-03-07T14:05:09.Z", "yesterday"}) {
        EXPECT_FALSE(parseTimestamp(text)) << text;
    }
}

TEST(TimestampText, TransactionConversions) {
    TransactionDTO record;
    record.date = "07/03/2024";
    record.importedAt = "2024-03-07T14:05:09Z";
    record.modifiedAt = "2024-03-07T14:05:09.123Z";
    EXPECT_FALSE(record.toDate());
    // An import time without a fraction is unreadable and falls back to the current time, hence
    // the bounds taken before and after the call.
    const auto before = currentTime();
    const auto imported = record.toImportedAt();
    EXPECT_GE(imported, before);
    EXPECT_LE(imported, currentTime());
    EXPECT_EQ(record.toModifiedAt(), utc(2024, 3, 7, 14, 5, 9, 123));
}

TEST(UuidText, StrictReadingUpperCaseWriting) {
    auto lower = parseUuid("6f1c0d2e-ab12-4cde-8f00-0123456789ab");
    ASSERT_TRUE(lower);
    EXPECT_EQ(formatUuid(*lower), "6F1C0D2E-AB12-4CDE-8F00-0123456789AB");
    EXPECT_EQ(parseUuid("6F1C0D2E-AB12-4CDE-8F00-0123456789AB"), lower);
    // Several of these have the right length of 36, so length alone cannot reject them. The
    // literal holding \x80 is split because the hex escape would otherwise swallow the following
    // "ab".
    for (const char* text : {"", "6f1c0d2e-ab12-4cde-8f00-0123456789a", "6f1c0d2eab124cde8f000123456789ab",
                             "{6f1c0d2e-ab12-4cde-8f00-0123456789ab}", "6f1c0d2e-ab12-4cde-8f00-0123456789ag",
                             "6f1c0d2e+ab12-4cde-8f00-0123456789ab", "6f1c0d2e-ab12-4cde-8f00-0123456789ab ",
                             "x6f1c0d2-ab12-4cde-8f00-0123456789ab", "6f1c0d2e-ab12-4cde-8f00-01234567\x80\x80" "ab",
                             "6f1c0d2e-ab12-4cde-8f0-00123456789ab"}) {
        EXPECT_FALSE(parseUuid(text)) << text;
    }
    EXPECT_NE(randomUuid(), randomUuid());
}

}  // namespace
}  // namespace norv
