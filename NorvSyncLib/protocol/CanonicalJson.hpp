#pragma once
// One text for every JSON value that means the same: the text PostgreSQL gives a jsonb value
// (`value::jsonb::text`), so that a device and the server can hash a record's contents alike
// whoever wrote its text. Object members sorted by the length of their names, then by their bytes,
// the last of a repeated name kept; ", " between items and ": " after a name; strings with only
// '"', '\\' and the control characters escaped (\b \f \n \r \t, the rest as \u00xx); numbers as
// PostgreSQL's numeric writes them (no exponent, the digits after the point kept: 1.50 stays
// 1.50, 1e2 is 100, -0 is 0). Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norv {

// Nothing for a text that is not JSON, or that holds a string with a NUL (jsonb has none).
std::optional<std::string> canonicalJson(std::string_view json);

// The members of a JSON object, in that order, each value in canonical form. Nothing when the
// text is not an object canonicalJson reads.
using CanonicalMembers = std::vector<std::pair<std::string, std::string>>;
std::optional<CanonicalMembers> canonicalMembers(std::string_view json);
// The canonical text of the object of those members, given in that order.
std::string canonicalObject(const CanonicalMembers& members);
// A text as a canonical JSON string; whether `a` comes before `b` as jsonb orders member names.
void appendCanonicalString(std::string& out, std::string_view text);
bool jsonbNameBefore(std::string_view a, std::string_view b);

// A JSON number's text as numeric writes it; nothing for a text that is not a JSON number.
std::optional<std::string> canonicalNumber(std::string_view number);

}  // namespace norv
