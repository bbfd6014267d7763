#pragma once
// A progress line on a terminal: a bar, records done, the rate and the time left, redrawn at most
// ten times a second. Without a terminal it prints nothing.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace norv::cli {

class ProgressLine {
public:
    explicit ProgressLine(std::FILE* out) : out_(out) {}
    ~ProgressLine() { clear(); }

    void update(const char* stage, size_t done, size_t total) {
        if (!out_) return;
        const auto now = Clock::now();
        if (stage != stage_) {
            stage_ = stage;
            began_ = now;
        } else if (done < total && now - shown_ < std::chrono::milliseconds(100)) {
            return;
        }
        shown_ = now;
        const double seconds = std::chrono::duration<double>(now - began_).count();
        const double rate = seconds > 0 ? done / seconds : 0;
        const auto left = rate > 0 ? static_cast<long>((total - done) / rate) : 0;
        const int filled = total ? static_cast<int>(20.0 * done / total) : 20;
        fmt::print(out_, "\r{} [{:=<{}}{: <{}}] {}/{} records  {:.0f}/s  {}:{:02} left ", stage, "", filled, "",
                   20 - filled, done, total, rate, left / 60, left % 60);
        std::fflush(out_);
        drawn_ = true;
    }

    void clear() {
        if (!out_ || !drawn_) return;
        fmt::print(out_, "\r\033[K");
        std::fflush(out_);
        drawn_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;

    std::FILE* out_;
    std::string stage_;
    bool drawn_ = false;
    Clock::time_point began_ = Clock::now();
    Clock::time_point shown_{};
};

}  // namespace norv::cli
