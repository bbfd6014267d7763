/*
 * Rewrites JSON text into one canonical form, so that texts differing only in spacing, escapes,
 * member order or number notation come out equal. A single pass of recursive descent reads the
 * text and writes the result as it goes; strings are decoded and then escaped again in one fixed
 * way, and objects are collected, sorted and rid of repeated names before they are written.
 * Numbers are rearranged as decimal digits, never through floating point, so no precision is lost.
 * All parsing methods share the position at_, and a failure anywhere gives up the whole text.
 */
#include "NorvSyncLib/protocol/CanonicalJson.hpp"

#include "NorvSyncLib/common/UnicodeText.hpp"

#include <algorithm>
#include <cstdint>

namespace norv {
namespace {

// numeric refuses a larger exponent; a deeper value would only be an attack on the stack.
constexpr int kLargestExponent = 1000;
constexpr int kDeepestNesting = 512;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Object members in jsonb's order: shorter names first, then by bytes.
struct JsonbNameOrder {
    // Length decides before content: "b" comes before "aa", and "ab" before "ba".
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

// The cast matters where char is signed: bytes of UTF-8 from 0x80 up would be negative there and
// would pass for control characters.
bool needsEscape(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

// Runs of plain characters go in one append each.
void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t from = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (!needsEscape(c)) continue;
        out.append(text.substr(from, at - from));
        from = at + 1;
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                out += "\\u00";
                out += kHex[(c >> 4) & 0xf];
                out += kHex[c & 0xf];
        }
    }
    out.append(text.substr(from));
    out += '"';
}

// Names are escaped here, but the values must already be canonical JSON text, as they are copied
// unchanged. Members are written in the order given; sorting is up to whoever built the list.
template <class Members>
void appendObject(std::string& out, const Members& members) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : members) {
        if (!first) out += ", ";
        first = false;
        appendEscaped(out, name);
        out += ": ";
        out += member;
    }
    out += '}';
}

// Reads one JSON text and writes it canonically; every failure leaves `failed` set.
class Canonicalizer {
public:
    explicit Canonicalizer(std::string_view text) : text_(text) {}

    std::optional<std::string> run() {
        std::string out;
        skipSpace();
        // One value must fill the text: anything but white space after it refuses the whole, and
        // what was written to out is dropped.
        if (!value(out, 0) || !atEnd()) return std::nullopt;
        return out;
    }

    // Gives the top object's members unjoined, each value already canonical. Valid JSON of another
    // type gives nullopt too, just as broken text does.
    std::optional<CanonicalMembers> runOnObject() {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != '{') return std::nullopt;
        auto members = objectMembers(0);
        if (!members || !atEnd()) return std::nullopt;
        return members;
    }

private:
    using Members = CanonicalMembers;

    bool atEnd() {
        skipSpace();
        return at_ == text_.size();
    }

    // Expects at_ on the value's first character, so callers skip white space first. On failure
    // out may hold part of the value.
    bool value(std::string& out, int depth) {
        // The depth bounds the recursion through object and array: the top value has depth 0, so a
        // value inside 512 containers is still read and one inside 513 is refused.
        if (at_ >= text_.size() || depth > kDeepestNesting) return false;
        switch (text_[at_]) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': {
                // One buffer can serve all string values because it is emptied, filled and written
                // out with no other value read in between. It keeps its capacity from one string
                // to the next.
                scratch_.clear();
                if (!string(scratch_)) return false;
                appendEscaped(out, scratch_);
                return true;
            }
            case 't': return literal(out, "true");
            case 'f': return literal(out, "false");
            case 'n': return literal(out, "null");
            default: return number(out);
        }
    }

    // Steps over the opening brace without testing it, so the caller must have seen it. A comma
    // must be followed by another name, so a trailing comma is refused.
    std::optional<Members> objectMembers(int depth) {
        ++at_;
        Members members;
        skipSpace();
        if (take('}')) return members;
        do {
            skipSpace();
            // Fresh strings for each member, not scratch_, since value() may recurse and use that
            // buffer itself.
            std::string name, member;
            if (!string(name)) return std::nullopt;
            skipSpace();
            if (!take(':')) return std::nullopt;
            skipSpace();
            if (!value(member, depth + 1)) return std::nullopt;
            members.emplace_back(std::move(name), std::move(member));
            skipSpace();
        } while (take(','));
        if (!take('}')) return std::nullopt;
        // In jsonb's order, the last of a repeated name kept.
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return JsonbNameOrder()(a.first, b.first); });
        // The stable sort left equal names in reading order, so erasing the earlier of each equal
        // pair keeps the last. Going from the back, a:1, a:2, a:3 first loses a:2, then a:1.
        // Erasing at i - 1 moves the kept member to that index, which is the next one looked at.
        for (size_t i = members.size(); i-- > 1;) {
            if (members[i - 1].first == members[i].first) members.erase(members.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
        return members;
    }

    bool object(std::string& out, int depth) {
        auto members = objectMembers(depth);
        if (!members) return false;
        appendObject(out, *members);
        return true;
    }

    // Elements keep their order, so they can be written straight to out, unlike an object's
    // members.
    bool array(std::string& out, int depth) {
        ++at_;
        out += '[';
        skipSpace();
        if (take(']')) {
            out += ']';
            return true;
        }
        bool first = true;
        do {
            skipSpace();
            if (!first) out += ", ";
            first = false;
            if (!value(out, depth + 1)) return false;
            skipSpace();
        } while (take(','));
        if (!take(']')) return false;
        out += ']';
        return true;
    }

    // Appends the decoded characters to out. Plain runs are copied in one piece; a run ends at a
    // quote, a backslash or a raw control character, and the last of these is refused.
    bool string(std::string& out) {
        if (!take('"')) return false;
        size_t from = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) {
                ++at_;
                continue;
            }
            out.append(text_.substr(from, at_ - from));
            ++at_;
            if (c == '"') return true;
            if (c != '\\' || !escape(out)) return false;
            // The next run starts after the whole escape, which escape() has already decoded into
            // out.
            from = at_;
        }
        return false;
    }

    bool escape(std::string& out) {
        if (at_ >= text_.size()) return false;
        switch (text_[at_++]) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': return unicodeEscape(out);
            default: return false;
        }
    }

    // \uXXXX, a surrogate pair as one character; a lone surrogate or a NUL is refused.
    bool unicodeEscape(std::string& out) {
        // U+0000 is refused because jsonb cannot store it.
        auto code = hex4();
        if (!code || *code == 0) return false;
        if (*code >= 0xdc00 && *code <= 0xdfff) return false;
        if (*code >= 0xd800 && *code <= 0xdbff) {
            if (!take('\\') || !take('u')) return false;
            auto low = hex4();
            if (!low || *low < 0xdc00 || *low > 0xdfff) return false;
            *code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
        }
        appendUtf8(out, *code);
        return true;
    }

    std::optional<std::uint32_t> hex4() {
        // The subtraction cannot wrap, as at_ never passes the end of the text.
        if (text_.size() - at_ < 4) return std::nullopt;
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            code <<= 4;
            if (isDigit(c)) {
                code |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return code;
    }

    bool literal(std::string& out, std::string_view word) {
        // What follows the word is not looked at here: in "truex" the x fails in the caller, which
        // expects a comma, a closing bracket or the end.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        out += word;
        return true;
    }

    bool number(std::string& out) {
        const size_t start = at_;
        // Takes in every character a number may contain, in whatever order, and leaves the grammar
        // to canonicalNumber. A character that starts no value gives an empty piece, which is
        // refused there.
        while (at_ < text_.size() && (isDigit(text_[at_]) || std::string_view("+-.eE").find(text_[at_]) != std::string_view::npos)) {
            ++at_;
        }
        auto canonical = canonicalNumber(text_.substr(start, at_ - start));
        if (!canonical) return false;
        out += *canonical;
        return true;
    }

    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
    }

    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
    std::string scratch_;  // a string value's characters, read
};

// The digits of `text` from `at` on.
size_t digitsFrom(std::string_view text, size_t at) {
    size_t end = at;
    while (end < text.size() && isDigit(text[end])) ++end;
    return end - at;
}

}  // namespace

std::optional<std::string> canonicalJson(std::string_view json) { return Canonicalizer(json).run(); }

std::optional<CanonicalMembers> canonicalMembers(std::string_view json) { return Canonicalizer(json).runOnObject(); }

void appendCanonicalString(std::string& out, std::string_view text) { appendEscaped(out, text); }

bool jsonbNameBefore(std::string_view a, std::string_view b) { return JsonbNameOrder()(a, b); }

std::string canonicalObject(const CanonicalMembers& members) {
    std::string out;
    appendObject(out, members);
    return out;
}

// Writes a JSON number without an exponent and keeps its trailing zeros, so 1.0 and 1 stay
// different texts. Text that does not follow JSON's number grammar gives nullopt, as does an
// exponent over the limit.
std::optional<std::string> canonicalNumber(std::string_view number) {
    size_t at = 0;
    const bool negative = !number.empty() && number[0] == '-';
    if (negative) ++at;
    const size_t whole = digitsFrom(number, at);
    // At least one digit must come before the point, and a leading zero must stand alone: 0.5 is
    // read, .5 and 05 are not.
    if (whole == 0 || (whole > 1 && number[at] == '0')) return std::nullopt;
    std::string digits(number.substr(at, whole));
    at += whole;
    size_t fraction = 0;
    if (at < number.size() && number[at] == '.') {
        fraction = digitsFrom(number, at + 1);
        if (fraction == 0) return std::nullopt;
        digits += number.substr(at + 1, fraction);
        at += 1 + fraction;
    }
    long exponent = 0;
    if (at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
        ++at;
        const bool down = at < number.size() && number[at] == '-';
        if (at < number.size() && (number[at] == '-' || number[at] == '+')) ++at;
        const size_t count = digitsFrom(number, at);
        if (count == 0) return std::nullopt;
        for (size_t i = 0; i < count; ++i) {
            exponent = exponent * 10 + (number[at + i] - '0');
            // Tested after each digit, so a long run of digits cannot overflow exponent. Leading
            // zeros do no harm: e0007 is 7.
            if (exponent > kLargestExponent) return std::nullopt;
        }
        at += count;
        if (down) exponent = -exponent;
    }
    if (at != number.size()) return std::nullopt;
    // The value is digits x 10^-scale; numeric keeps max(scale, 0) digits after the point.
    const long scale = static_cast<long>(fraction) - exponent;
    // Zeros are added until the point falls inside or right after the digits: 12e2 has scale -2
    // and becomes 1200; 5e-3 has scale 3 and becomes 0005, leaving one zero before the point for
    // 0.005.
    if (scale <= 0) {
        digits.append(static_cast<size_t>(-scale), '0');
    } else if (digits.size() <= static_cast<size_t>(scale)) {
        digits.insert(0, static_cast<size_t>(scale) - digits.size() + 1, '0');
    }
    const size_t point = scale > 0 ? digits.size() - static_cast<size_t>(scale) : digits.size();
    // Moving the point can leave zeros in front: 0.5e1 has digits 05 and scale 0, and becomes 5.
    // One digit before the point always stays.
    size_t first = 0;
    while (first + 1 < point && digits[first] == '0') ++first;
    std::string text = digits.substr(first, point - first);
    if (scale > 0) text += "." + digits.substr(point);
    // Zero loses its sign but not its decimals: -0.0 becomes 0.0.
    const bool zero = std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; });
    return negative && !zero ? "-" + text : text;
}

}  // namespace norv
