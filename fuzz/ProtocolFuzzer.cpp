// libFuzzer target over the line framer and the message readers and writers. The input is a byte
// stream as a client or the daemon would send it. The framer must cut it exactly where a plain
// split at line feeds does (fed in two chunks, with a small line bound); every line it yields is
// read as a request and as a response, and whatever reads is written, read again and written
// again: both writings must be equal, so that nothing is lost or changed on a round trip.

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/LineFramer.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kLineBound = 4096;
const std::string kTooLong = "\x01too long";

[[noreturn]] void fail(const char* what, std::string_view line) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(line.size()), line.data());
    std::abort();
}

template <class Message, class Decode>
void checkRoundTrip(std::string_view line, Decode decode) {
    std::optional<Message> message = decode(line);
    if (!message) return;
    // Read from JSON, a message holds only finite numbers and valid text: it always writes.
    std::optional<std::string> written = norv::encodeLine(*message);
    if (!written) fail("a message read could not be written", line);
    std::optional<Message> again = decode(std::string_view(*written).substr(0, written->size() - 1));
    if (!again) fail("a written message could not be read back", *written);
    if (norv::encodeLine(*again) != written) fail("a message changed on its round trip", *written);
}

// What the framer must yield: the pieces between line feeds, the last one only once complete,
// each too long one as one notice (the unfinished last one as soon as it passes the bound).
std::vector<std::string> expectedLines(std::string_view input) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t newline; (newline = input.find('\n', start)) != std::string_view::npos; start = newline + 1) {
        const std::string_view line = input.substr(start, newline - start);
        lines.push_back(line.size() > kLineBound ? kTooLong : std::string(line));
    }
    if (input.size() - start > kLineBound) lines.push_back(kTooLong);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    norv::LineFramer framer(kLineBound);
    auto onLine = [&](std::string_view line) {
        lines.emplace_back(line);
        checkRoundTrip<norv::Request>(line, norv::decodeRequest);
        checkRoundTrip<norv::Response>(line, norv::decodeResponse);
    };
    auto onTooLong = [&] { lines.push_back(kTooLong); };
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    framer.feed(input.substr(0, cut), onLine, onTooLong);
    framer.feed(input.substr(cut), onLine, onTooLong);
    if (lines != expectedLines(input)) fail("the framer cut the stream differently", input);
    return 0;
}
