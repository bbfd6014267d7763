#pragma once
// Stamps for changes that travel between devices: a hybrid logical clock (wall time in
// milliseconds, a counter, the device id). Every device orders every stamp the same way; a device
// whose wall clock is behind still stamps later than anything it has seen, and two changes never
// share a stamp (the device id settles ties). Time is the server's: the wall clock is corrected by
// the offset last measured against the mirror's server (0 until one is), so that "the later
// change wins" holds in one time for every device, and what is ahead is judged in that time too.
// Safe from any thread.

#include <atomic>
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
    // The server's time now (this wall clock corrected by the offset), in milliseconds.
    std::int64_t wallNow() const { return wallMillis_() + serverOffset_.load(); }
    // This wall clock itself, uncorrected.
    std::int64_t rawWallNow() const { return wallMillis_(); }
    // The server's time less this wall clock, as measured.
    void setServerOffset(std::int64_t millis) { serverOffset_.store(millis); }
    std::int64_t serverOffset() const { return serverOffset_.load(); }
    // True when `stamp` is further ahead of the server's time than a clock measured against it can
    // be: such a stamp would drag this clock (and every change made here) along with it.
    bool isFarAhead(const Stamp& stamp) const { return stamp.wallMillis - wallNow() > kLargestSkewMillis; }
    // The one way back: a clock that went far ahead (a boot with a wrong clock, a stamp believed
    // before it could be judged) comes back to the server's time. True when it did.
    bool comeBackIfFarAhead();

    static constexpr std::int64_t kLargestSkewMillis = 5 * 60 * 1000;

    static std::int64_t systemWallMillis();

private:
    mutable std::mutex mutex_;
    WallClock wallMillis_;
    std::atomic<std::int64_t> serverOffset_{0};
    Stamp last_;
};

}  // namespace norv
