#pragma once
// Stamps for changes that travel between devices: a hybrid logical clock (wall time in
// milliseconds, a counter, the device id). Every device orders every stamp the same way; a device
// whose wall clock is behind still stamps later than anything it has seen, and two changes never
// share a stamp (the device id settles ties). Safe from any thread.

#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace norv {

struct Stamp {
    std::int64_t wallMillis = 0;
    std::uint32_t counter = 0;
    std::string device;

    auto operator<=>(const Stamp&) const = default;

    // Fixed-width text ("0018c5f4a3b2e.00000000.DEVICE") whose byte order is the stamps' order,
    // so a database compares stamps as texts.
    std::string text() const;
    static std::optional<Stamp> parse(std::string_view text);
};

class HybridClock {
public:
    using WallClock = std::function<std::int64_t()>;  // milliseconds since the epoch

    explicit HybridClock(std::string device, WallClock wallMillis = systemWallMillis);

    // The stamp of a change made here: later than every stamp made or seen before. A full
    // counter carries into the time part (one millisecond on), never wraps.
    Stamp tick();
    // A stamp seen from another device: every later tick() is greater than it. The caller decides
    // whether a stamp is believable (see isFarAhead) before showing it to the clock.
    void observe(const Stamp& remote);
    // The latest stamp made or seen.
    Stamp latest() const;
    // The wall clock now, in milliseconds.
    std::int64_t wallNow() const { return wallMillis_(); }
    // True when `stamp` is further ahead of this wall clock than any believable clock skew: such a
    // stamp would drag this clock (and every change made here) along with it.
    bool isFarAhead(const Stamp& stamp) const { return stamp.wallMillis - wallNow() > kLargestSkewMillis; }

    static constexpr std::int64_t kLargestSkewMillis = 60 * 60 * 1000;

    static std::int64_t systemWallMillis();

private:
    mutable std::mutex mutex_;
    WallClock wallMillis_;
    Stamp last_;
};

}  // namespace norv
