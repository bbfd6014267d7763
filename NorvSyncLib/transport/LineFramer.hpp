#pragma once
// Cuts a byte stream into lines at the line feed (byte 10), the framing shared by the socket
// server and the socket client. A partial line stays pending until the rest arrives; the line feed
// itself is dropped. A line longer than the framer's bound is never gathered: the caller hears of
// it once, and its bytes are skipped up to its line feed. Not thread-safe: one framer belongs to
// one connection's reader.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace norv {

class LineFramer {
public:
    explicit LineFramer(size_t maxLineBytes = std::numeric_limits<size_t>::max()) : maxLineBytes_(maxLineBytes) {}

    // Calls onLine(std::string_view) for every line that `chunk` completes, in order (the view is
    // valid only during the call), and onTooLong() for every line over the bound, as soon as it
    // is known to be too long. An onLine that returns bool may return false to stop after its
    // line. Returns how many bytes of `chunk` were taken; the rest is the caller's to feed again.
    template <class OnLine, class OnTooLong>
    size_t feed(std::string_view chunk, OnLine&& onLine, OnTooLong&& onTooLong) {
        size_t taken = 0;
        while (taken < chunk.size()) {
            const std::string_view rest = chunk.substr(taken);
            const size_t newline = rest.find('\n');
            if (skipping_) {
                if (newline == std::string_view::npos) return chunk.size();
                skipping_ = false;
                taken += newline + 1;
                continue;
            }
            if (newline == std::string_view::npos) {
                if (rest.size() > maxLineBytes_ - pending_.size()) {
                    startSkipping();
                    onTooLong();
                } else {
                    pending_.append(rest);
                }
                return chunk.size();
            }
            taken += newline + 1;
            if (newline > maxLineBytes_ - pending_.size()) {
                releasePending();
                onTooLong();
                continue;
            }
            if (!deliver(rest.substr(0, newline), onLine)) return taken;
        }
        return taken;
    }

    template <class OnLine>
    size_t feed(std::string_view chunk, OnLine&& onLine) {
        return feed(chunk, onLine, [] {});
    }

    // Drops the pending partial line (the connection it came from has ended).
    void clear() {
        releasePending();
        skipping_ = false;
    }

private:
    // A long line's buffer is given back rather than kept for the connection's life.
    static constexpr size_t kKeptCapacity = 1 << 20;

    template <class OnLine>
    bool deliver(std::string_view tail, OnLine& onLine) {
        std::string_view line = tail;
        if (!pending_.empty()) {
            pending_.append(tail);
            line = pending_;
        }
        bool goOn = true;
        if constexpr (std::is_same_v<decltype(onLine(line)), bool>) {
            goOn = onLine(line);
        } else {
            onLine(line);
        }
        releasePending();
        return goOn;
    }

    void startSkipping() {
        releasePending();
        skipping_ = true;
    }

    void releasePending() {
        pending_.clear();
        if (pending_.capacity() > kKeptCapacity) pending_.shrink_to_fit();
    }

    size_t maxLineBytes_;
    std::string pending_;
    bool skipping_ = false;
};

}  // namespace norv
