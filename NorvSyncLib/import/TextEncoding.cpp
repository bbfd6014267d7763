/*
 * Turns a file's bytes into UTF-8 and names the encoding it settled on. A byte-order mark decides
 * first, then a validity check, and Windows-1252 takes what remains. That order matters because
 * Windows-1252 gives a character to any byte, so it could never reject a wrong guess.
 */
#include "NorvSyncLib/import/TextEncoding.hpp"

#include "NorvSyncLib/common/UnicodeText.hpp"

#include <array>
#include <cstdint>

namespace norv {
namespace {

// 0x80-0x9F in Windows-1252; the five bytes it leaves undefined keep their Latin-1 code points.
constexpr std::array<std::uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string fromWindows1252(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char byte : bytes) {
        appendUtf8(out, byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte);
    }
    return out;
}

// A lone surrogate becomes U+FFFD rather than invalid UTF-8.
std::string fromUtf16(const std::string& bytes, bool littleEndian) {
    std::string out;
    auto unitAt = [&](size_t at) -> std::uint32_t {
        const auto first = static_cast<unsigned char>(bytes[at]), second = static_cast<unsigned char>(bytes[at + 1]);
        return littleEndian ? first | (second << 8) : (first << 8) | second;
    };
    // Starting at 2 skips the mark, and an odd byte left at the end is dropped.
    for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
        std::uint32_t code = unitAt(at);
        if (code >= 0xD800 && code < 0xDC00 && at + 3 < bytes.size()) {
            const std::uint32_t low = unitAt(at + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600. The extra step then passes over the low half.
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            }
        }
        appendUtf8(out, code >= 0xD800 && code < 0xE000 ? 0xFFFD : code);
    }
    return out;
}

}  // namespace

DecodedText decodedText(const std::string& bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        std::string text = bytes.substr(3);
        // A UTF-8 mark is not proof: if the rest fails the check it is read as Windows-1252, still
        // without the mark.
        if (isValidUtf8(text)) return {std::move(text), "UTF-8"};
        return {fromWindows1252(text), "Windows-1252"};
    }
    if (bytes.starts_with("\xFF\xFE")) return {fromUtf16(bytes, true), "UTF-16LE"};
    if (bytes.starts_with("\xFE\xFF")) return {fromUtf16(bytes, false), "UTF-16BE"};
    if (isValidUtf8(bytes)) return {bytes, "UTF-8"};
    return {fromWindows1252(bytes), "Windows-1252"};
}

}  // namespace norv
