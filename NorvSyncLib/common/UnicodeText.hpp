#pragma once
// Unicode rules for comparing and searching texts (UTF-8): canonical equivalence (NFC), the
// full default lower-case mapping (independent of locale), and the standard ordering (code points
// after NFC). All-ASCII texts take a fast path. Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace norv {

// Appends the code point in UTF-8.
void appendUtf8(std::string& out, char32_t point);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view bytes);
// True when the byte begins a character (code point): it is not a continuation byte.
inline bool beginsCharacter(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }
// How many characters (code points) the text holds: its bytes that begin one.
size_t characterCount(std::string_view text);
// The text in canonical composed form (NFC); a text that is not valid UTF-8 comes back unchanged.
std::string canonicalForm(std::string_view text);
// True when the texts are canonically equivalent (composed and decomposed forms count as equal).
bool canonicallyEqual(std::string_view a, std::string_view b);
// The form in which texts are compared by a search: the full default lower-case mapping (final
// sigma by its context, U+0130 to "i" + U+0307), then canonical composition (NFC). A text that
// is not valid UTF-8 keeps its bad bytes as they are.
std::string foldedForSearch(std::string_view text);
// True when foldedForSearch(haystack) contains `foldedNeedle`, which the caller folded once.
// Allocates nothing when the haystack is ASCII.
bool containsFolded(std::string_view haystack, std::string_view foldedNeedle);
// The distinct texts (canonically equivalent ones once), in canonical form, sorted by code point.
std::vector<std::string> distinctSorted(std::vector<std::string> texts);

}  // namespace norv
