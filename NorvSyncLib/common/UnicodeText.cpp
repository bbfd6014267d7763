/*
 * Compares, searches and sorts UTF-8 text by building normalized copies of it with utf8proc.
 * Folding decodes the text to code points, lowers them with special cases for two capitals,
 * encodes them again and composes the result. The substring search expects its needle to have been
 * through that same path. Pure ASCII takes shorter ways, since composition cannot change it, and
 * text that cannot be decoded comes back as it was instead of raising an error.
 */
#include "NorvSyncLib/common/UnicodeText.hpp"

#include <simdjson.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace norv {
namespace {

bool isAscii(std::string_view text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

void appendUtf8(std::string& out, char32_t point) {
    utf8proc_uint8_t encoded[4];
    auto written = utf8proc_encode_char(static_cast<utf8proc_int32_t>(point), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
}

bool isValidUtf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

size_t characterCount(std::string_view text) {
    // For U+00E9, bytes C3 A9, only C3 counts, giving 1.
    return static_cast<size_t>(std::ranges::count_if(text, beginsCharacter));
}

std::string canonicalForm(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    utf8proc_uint8_t* mapped = nullptr;
    auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                               static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                               static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // A negative length is utf8proc's error code; no buffer was handed over, so there is nothing
    // to free.
    if (length < 0) return std::string(text);
    // The buffer comes from malloc; owning it first frees it even if building the string throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(length));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // One ASCII side is not enough to decide: the Kelvin sign U+212A composes to plain "K".
    if (isAscii(a) && isAscii(b)) return false;
    return canonicalForm(a) == canonicalForm(b);
}

namespace {

constexpr char32_t kCapitalSigma = 0x3A3, kSmallSigma = 0x3C3, kFinalSigma = 0x3C2, kCapitalIWithDot = 0x130;

bool isCased(char32_t c) {
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // The islower and isupper tests add characters with case outside the letter categories, such
    // as the Roman numeral U+2160.
    return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL ||
           category == UTF8PROC_CATEGORY_LT || utf8proc_islower(static_cast<utf8proc_int32_t>(c)) ||
           utf8proc_isupper(static_cast<utf8proc_int32_t>(c));
}

// Marks, format characters, modifiers, and the apostrophes, periods and colons that may stand
// inside a word.
bool isCaseIgnorable(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK: return true;
        default: break;
    }
    // These are punctuation by category, so the switch above does not catch them.
    switch (c) {
        case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x5F4: case 0x2018: case 0x2019:
        case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default: return false;
    }
}

// Capital sigma lowers to final sigma at the end of a word: after a cased letter and not before
// one, case-ignorable characters skipped on both sides.
bool endsWord(const std::vector<char32_t>& text, size_t at) {
    size_t before = at;
    while (before > 0 && isCaseIgnorable(text[before - 1])) --before;
    // A sigma standing alone has no cased letter before it and so becomes the ordinary small
    // sigma.
    if (before == 0 || !isCased(text[before - 1])) return false;
    size_t after = at + 1;
    while (after < text.size() && isCaseIgnorable(text[after])) ++after;
    return after == text.size() || !isCased(text[after]);
}

// Code points, or empty when the text is not UTF-8.
std::optional<std::vector<char32_t>> decode(std::string_view text) {
    std::vector<char32_t> points;
    // Each code point takes at least one byte, so this capacity is never exceeded.
    points.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t at = 0, size = static_cast<utf8proc_ssize_t>(text.size());
    while (at < size) {
        utf8proc_int32_t point;
        auto length = utf8proc_iterate(bytes + at, size - at, &point);
        // One malformed sequence discards all points decoded so far, and the caller then leaves
        // the whole text unfolded.
        if (length <= 0) return std::nullopt;
        points.push_back(static_cast<char32_t>(point));
        at += length;
    }
    return points;
}

std::string lowercasedFully(const std::vector<char32_t>& points) {
    std::string lower;
    lower.reserve(points.size() + 8);
    for (size_t i = 0; i < points.size(); ++i) {
        const char32_t point = points[i];
        if (point == kCapitalIWithDot) {
            // Written out because utf8proc_tolower returns a single code point, while this mapping
            // needs two.
            lower += "i\xCC\x87";
        } else if (point == kCapitalSigma) {
            appendUtf8(lower, endsWord(points, i) ? kFinalSigma : kSmallSigma);
        } else {
            appendUtf8(lower, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(point))));
        }
    }
    return lower;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// A case-insensitive find of an ASCII needle already in lower case, without copying.
bool containsAsciiFolded(std::string_view haystack, std::string_view needle) {
    // An empty needle in an empty haystack makes search return end(), hence the separate test for
    // it.
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [](char c, char lower) { return asciiLower(c) == lower; }) != haystack.end() ||
           needle.empty();
}

}  // namespace

std::string foldedForSearch(std::string_view text) {
    if (isAscii(text)) {
        std::string lower(text);
        for (char& c : lower) c = asciiLower(c);
        return lower;
    }
    auto points = decode(text);
    if (!points) return std::string(text);
    // Composing comes last because lowering keeps sequences apart: "E" + U+0301 becomes "e" +
    // U+0301, then U+00E9.
    return canonicalForm(lowercasedFully(*points));
}

// Only the haystack is folded here: a needle "Ab" is not found even in "Ab", whose letters are
// lowered before comparing.
bool containsFolded(std::string_view haystack, std::string_view foldedNeedle) {
    if (isAscii(haystack)) {
        // An ASCII text folds to ASCII, so only an ASCII needle can be in it.
        return isAscii(foldedNeedle) && containsAsciiFolded(haystack, foldedNeedle);
    }
    return foldedForSearch(haystack).find(foldedNeedle) != std::string::npos;
}

std::vector<std::string> distinctSorted(std::vector<std::string> texts) {
    for (auto& text : texts) text = canonicalForm(text);
    std::sort(texts.begin(), texts.end());  // byte order of UTF-8 is code point order
    // unique drops only neighbours with equal bytes, so it relies on both the canonical forms and
    // the sort.
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace norv
