#include "NorvSyncLib/protocol/JsonOutput.hpp"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace norv {
namespace {

// What a byte asks of the writer: escaping (control characters, quote, backslash, solidus), or a
// UTF-8 check (any byte of a non-ASCII character).
constexpr unsigned char kEscape = 1, kNonAscii = 2;

constexpr std::array<unsigned char, 256> makeByteClasses() {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20 || c == '"' || c == '\\' || c == '/') classes[c] = kEscape;
        if (c >= 0x80) classes[c] = kNonAscii;
    }
    return classes;
}
constexpr auto kByteClasses = makeByteClasses();

unsigned char classesOf(std::string_view text) {
    unsigned char found = 0;
    for (unsigned char c : text) found |= kByteClasses[c];
    return found;
}

void putEscaped(OutputBuffer& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out.put("\\\""); return;
        case '\\': out.put("\\\\"); return;
        case '/': out.put("\\/"); return;
        case '\n': out.put("\\n"); return;
        case '\r': out.put("\\r"); return;
        case '\t': out.put("\\t"); return;
        case '\b': out.put("\\b"); return;
        case '\f': out.put("\\f"); return;
        default: {
            const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.put(std::string_view(escaped, 6));
        }
    }
}

// Texts are UTF-8 everywhere in the system; a text that is not (never produced by our own readers)
// is written with U+FFFD in place of each bad byte, so that every written line is valid JSON.
std::string replaceInvalidUtf8(std::string_view text) {
    std::string fixed;
    fixed.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t length = 1;
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0) length = 4;
        else if (lead >= 0xE0) length = 3;
        else if (lead >= 0xC0) length = 2;
        if (i + length <= text.size() && simdjson::validate_utf8(text.data() + i, length)) {
            fixed.append(text.substr(i, length));
            i += length;
        } else {
            fixed += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return fixed;
}

void putEscapedText(OutputBuffer& out, std::string_view text) {
    out.put('"');
    size_t runStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (kByteClasses[c] & kEscape) {
            out.put(text.substr(runStart, i - runStart));
            putEscaped(out, c);
            runStart = i + 1;
        }
    }
    out.put(text.substr(runStart));
    out.put('"');
}

}  // namespace

void putText(OutputBuffer& out, std::string_view text) {
    const unsigned char classes = classesOf(text);
    if ((classes & kNonAscii) && !simdjson::validate_utf8(text.data(), text.size())) {
        putEscapedText(out, replaceInvalidUtf8(text));
    } else if (classes & kEscape) {
        putEscapedText(out, text);
    } else {
        char* at = out.room(text.size() + 2);
        at[0] = '"';
        std::memcpy(at + 1, text.data(), text.size());
        at[text.size() + 1] = '"';
        out.commit(text.size() + 2);
    }
}

bool putNumber(OutputBuffer& out, double number) {
    if (!std::isfinite(number)) return false;
    if (number == 0 && std::signbit(number)) {
        out.put(std::string_view("-0.0"));  // "-0" would read back as the integer 0
        return true;
    }
    // Beyond 2^53 every double is whole and the shortest form would be a long bare integer,
    // which many readers (ours included) take for an out-of-range integer: the exponent form
    // reads back as the same double everywhere.
    constexpr double kExactIntegerRange = 9007199254740992.0;
    char* at = out.room(32);
    const auto written = std::fabs(number) < kExactIntegerRange
                             ? std::to_chars(at, at + 32, number)
                             : std::to_chars(at, at + 32, number, std::chars_format::scientific);
    out.commit(static_cast<size_t>(written.ptr - at));
    return true;
}

}  // namespace norv
