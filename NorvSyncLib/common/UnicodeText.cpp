#include "NorvSyncLib/common/UnicodeText.hpp"

#include <simdjson.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace norv {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool isValidUtf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

std::string canonicalForm(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    utf8proc_uint8_t* mapped = nullptr;
    auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                               static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                               static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) return std::string(text);
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(length));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAscii(a) && isAscii(b)) return false;
    return canonicalForm(a) == canonicalForm(b);
}

std::string lowercased(std::string_view text) {
    std::string lower;
    lower.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t at = 0, size = static_cast<utf8proc_ssize_t>(text.size());
    while (at < size) {
        if (bytes[at] < 0x80) {
            char c = static_cast<char>(bytes[at++]);
            lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            continue;
        }
        utf8proc_int32_t codePoint;
        auto length = utf8proc_iterate(bytes + at, size - at, &codePoint);
        if (length <= 0) {  // not UTF-8: keep the byte as it is
            lower += static_cast<char>(bytes[at++]);
            continue;
        }
        utf8proc_uint8_t encoded[4];
        auto written = utf8proc_encode_char(utf8proc_tolower(codePoint), encoded);
        lower.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
        at += length;
    }
    return lower;
}

bool containsLowercased(std::string_view haystack, std::string_view loweredNeedle) {
    return lowercased(haystack).find(loweredNeedle) != std::string::npos;
}

std::vector<std::string> distinctSorted(std::vector<std::string> texts) {
    for (auto& text : texts) text = canonicalForm(text);
    std::sort(texts.begin(), texts.end());  // byte order of UTF-8 is code point order
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace norv
