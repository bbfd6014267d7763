#pragma once
// Unicode rules for comparing and searching texts (UTF-8): canonical equivalence (NFC), the
// default lower-case mapping, and the standard ordering (code points after NFC). All-ASCII texts
// take a fast path. Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace norv {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view bytes);
// The text in canonical composed form (NFC); a text that is not valid UTF-8 comes back unchanged.
std::string canonicalForm(std::string_view text);
// True when the texts are canonically equivalent (composed and decomposed forms count as equal).
bool canonicallyEqual(std::string_view a, std::string_view b);
// The text with every code point mapped to lower case, independent of locale.
std::string lowercased(std::string_view text);
// True when lowercased(haystack) contains `loweredNeedle`, which the caller lower-cased once.
bool containsLowercased(std::string_view haystack, std::string_view loweredNeedle);
// The distinct texts (canonically equivalent ones once), in canonical form, sorted by code point.
std::vector<std::string> distinctSorted(std::vector<std::string> texts);

}  // namespace norv
