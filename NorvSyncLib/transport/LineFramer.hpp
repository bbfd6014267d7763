#pragma once
// Cuts a byte stream into lines at the line feed (byte 10), the framing shared by the socket
// server and the socket client. A partial line stays pending until the rest arrives; the line feed
// itself is dropped. Not thread-safe: one framer belongs to one connection's reader.

#include <string>
#include <string_view>

namespace norv {

class LineFramer {
public:
    // Calls onLine(std::string_view) for every line that `chunk` completes, in order. The view is
    // valid only during the call.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& onLine) {
        if (pending_.empty()) {
            pending_.assign(cutLines(chunk, onLine));
            return;
        }
        const size_t newline = chunk.find('\n');
        if (newline == std::string_view::npos) {
            pending_.append(chunk);
            return;
        }
        pending_.append(chunk.substr(0, newline));
        onLine(std::string_view(pending_));
        pending_.assign(cutLines(chunk.substr(newline + 1), onLine));
    }

    // Drops the pending partial line (the connection it came from has ended).
    void clear() { pending_.clear(); }

private:
    template <class OnLine>
    static std::string_view cutLines(std::string_view bytes, OnLine& onLine) {
        size_t newline;
        while ((newline = bytes.find('\n')) != std::string_view::npos) {
            onLine(bytes.substr(0, newline));
            bytes.remove_prefix(newline + 1);
        }
        return bytes;
    }

    std::string pending_;
};

}  // namespace norv
