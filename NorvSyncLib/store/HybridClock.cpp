/*
 * Makes, reads and orders change stamps. The clock keeps one last stamp under a mutex: tick()
 * moves it past itself and returns it, observe() raises it to a later remote stamp, and
 * comeBackIfFarAhead() alone may lower it. The text form has fixed-width hex fields, which parse()
 * checks by position.
 */
#include "NorvSyncLib/store/HybridClock.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace norv {
namespace {

constexpr size_t kWallDigits = 13;    // 2^52 ms: beyond the year 100,000
constexpr size_t kCounterDigits = 8;

template <class Number>
bool readHex(std::string_view text, Number& out) {
    // from_chars stops quietly at the first bad character, so the end is checked too: "12g4" is
    // refused, not read as 0x12.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string Stamp::text() const {
    // The 3 extra places hold two dots and the closing null.
    char head[kWallDigits + kCounterDigits + 3];
    std::snprintf(head, sizeof head, "%013llx.%08x.", static_cast<unsigned long long>(wallMillis), counter);
    return head + device;
}

std::optional<Stamp> Stamp::parse(std::string_view text) {
    // The counter starts at 14 and the device at 23, so a text of 23 characters, with no device,
    // is refused.
    const size_t counterAt = kWallDigits + 1, deviceAt = counterAt + kCounterDigits + 1;
    if (text.size() <= deviceAt || text[kWallDigits] != '.' || text[deviceAt - 1] != '.') return std::nullopt;
    Stamp stamp;
    if (!readHex(text.substr(0, kWallDigits), stamp.wallMillis) ||
        !readHex(text.substr(counterAt, kCounterDigits), stamp.counter) || stamp.wallMillis < 0) {
        return std::nullopt;
    }
    stamp.device = std::string(text.substr(deviceAt));
    return stamp;
}

HybridClock::HybridClock(std::string device, WallClock wallMillis) : wallMillis_(std::move(wallMillis)) {
    last_.device = std::move(device);
}

std::int64_t HybridClock::systemWallMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Stamp HybridClock::tick() {
    // Read before locking; if another thread ticks meanwhile, the counter settles it.
    const std::int64_t now = wallNow();
    std::lock_guard lock(mutex_);
    if (now > last_.wallMillis) {
        last_.wallMillis = now;
        last_.counter = 0;
    } else if (last_.counter == UINT32_MAX) {
        // After time 1000 with a full counter comes 1001 with counter 0, still later.
        ++last_.wallMillis;
        last_.counter = 0;
    } else {
        ++last_.counter;  // the wall clock stood still or went back: count on from the last stamp
    }
    return last_;
}

void HybridClock::observe(const Stamp& remote) {
    std::lock_guard lock(mutex_);
    if (remote.wallMillis > last_.wallMillis ||
        (remote.wallMillis == last_.wallMillis && remote.counter > last_.counter)) {
        // The device is not copied: stamps made here keep this clock's own.
        last_.wallMillis = remote.wallMillis;
        last_.counter = remote.counter;
    }
}

bool HybridClock::comeBackIfFarAhead() {
    const std::int64_t now = wallNow();
    std::lock_guard lock(mutex_);
    // Exactly 300,000 ms ahead is still allowed; 300,001 is not.
    if (last_.wallMillis - now <= kLargestSkewMillis) return false;
    last_.wallMillis = now;
    last_.counter = 0;
    return true;
}

Stamp HybridClock::latest() const {
    std::lock_guard lock(mutex_);
    return last_;
}

}  // namespace norv
