/*
 * Converts between the text of a cell and a field's value, with one readCell overload per field
 * type and cellText for the way back. A readCell returns empty on success; otherwise it returns
 * the words of the problem and leaves the output as it was. Number cells go through
 * amountFromText, which has plainAmount strip sign and currency before the digits are parsed.
 */
#include "NorvSyncLib/import/CellText.hpp"

#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace norv {
namespace {

std::optional<std::string> dayFromText(const std::string& text, const std::string& format) {
    std::tm parts{};
    // Day 0 shows up a format that reads no day: the text then ends in "-00" rather than looking
    // like a real day. strptime checks fields one at a time, so the composed date still goes
    // through parseDayDate.
    parts.tm_mday = 0;
    const char* end = ::strptime(text.c_str(), format.c_str(), &parts);
    if (!end || !trimmed(end).empty()) return std::nullopt;
    char day[48];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    if (!parseDayDate(day)) return std::nullopt;
    return day;
}

// "€ 12,50", "-$3.00", "12.50 USD", "(12.50)" and "12,50-" as banks write them: the currency
// goes, and a minus before or after or brackets around make the amount negative.
std::string plainAmount(std::string text, bool& negative) {
    negative = false;
    if (text.size() > 2 && text.front() == '(' && text.back() == ')') {
        negative = true;
        text = trimmed(text.substr(1, text.size() - 2));
    }
    if (text.size() > 1 && text.front() == '-') {
        negative = !negative;
        text = trimmed(text.substr(1));
    }
    // A leading minus is taken off before this so that "-$3.00" exposes its currency, and a
    // trailing one after it because "12,50- EUR" hides the minus behind the currency.
    for (std::string_view currency : {"\xE2\x82\xAC", "$", "\xC2\xA3", "EUR", "USD", "GBP", "CHF"}) {
        if (text.starts_with(currency)) text = trimmed(text.substr(currency.size()));
        if (text.ends_with(currency)) text = trimmed(text.substr(0, text.size() - currency.size()));
    }
    if (text.size() > 1 && text.back() == '-') {
        negative = !negative;
        text.pop_back();
    }
    return text;
}

std::optional<double> amountFromText(const std::string& written, bool decimalComma) {
    bool negative = false;
    const std::string text = plainAmount(trimmed(written), negative);
    const char thousands = decimalComma ? '.' : ',';
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Separators are dropped wherever they stand, so the format decides the value: 1.234,56
        // with decimalComma becomes 1234.56, while 12,50 without it becomes 1250.
        if (c == ' ' || c == '\'' || c == thousands) continue;
        if (text.compare(i, 2, "\xC2\xA0") == 0) {  // no-break space, a common thousands separator
            ++i;
            continue;
        }
        digits += (decimalComma && c == ',') ? '.' : c;
    }
    // from_chars takes a leading minus but no plus.
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be consumed, so "12abc" fails, and isfinite refuses the "inf" and "nan"
    // that from_chars accepts.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    if (negative) value = -value;
    return value == 0 ? 0.0 : value;  // "-0,00" is no amount to keep a sign for
}

}  // namespace

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

CellProblem readCell(const std::string& text, std::string& out, FieldRole role, const CellFormat& format) {
    // An empty identity passes as empty text by way of the last branch; one that is given must
    // parse and is stored in formatUuid's form.
    if (role == FieldRole::identity && !text.empty()) {
        auto uuid = parseUuid(text);
        if (!uuid) return "is not a UUID";
        out = formatUuid(*uuid);
    } else if (role == FieldRole::day) {
        auto day = dayFromText(text, format.dateFormat);
        if (!day) return "does not match the format " + format.dateFormat;
        out = *day;
    } else {
        out = text;
    }
    return std::nullopt;
}

CellProblem readCell(const std::string& text, double& out, FieldRole, const CellFormat& format) {
    auto amount = amountFromText(text, format.decimalComma);
    if (!amount) return "is not a number";
    out = *amount;
    return std::nullopt;
}

CellProblem readCell(const std::string& text, std::optional<double>& out, FieldRole role, const CellFormat& format) {
    // An empty cell is no problem here and leaves the value untouched, unlike the plain double,
    // where it is not a number.
    if (text.empty()) return std::nullopt;
    double value = 0;
    if (auto problem = readCell(text, value, role, format)) return problem;
    out = value;
    return std::nullopt;
}

CellProblem readCell(const std::string& text, bool& out, FieldRole, const CellFormat&) {
    std::string lower = text;
    // The unsigned char parameter matters: tolower is undefined for negative char values, which
    // bytes of UTF-8 text can be.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.empty() || lower == "false" || lower == "no" || lower == "0") {
        out = false;
    } else if (lower == "true" || lower == "yes" || lower == "1") {
        out = true;
    } else {
        return "is not true or false";
    }
    return std::nullopt;
}

CellProblem readCell(const std::string& text, std::vector<std::string>& out, FieldRole, const CellFormat&) {
    out.clear();
    size_t at = 0;
    while (at <= text.size()) {
        // The last tag has no comma after it, so the end of the text stands in for one, and the
        // step past it ends the loop. "a, ,b" gives a and b.
        const size_t comma = std::min(text.find(',', at), text.size());
        if (auto tag = trimmed(std::string_view(text).substr(at, comma - at)); !tag.empty()) out.push_back(tag);
        at = comma + 1;
    }
    return std::nullopt;
}

std::string cellText(const std::string& value) { return value; }
std::string cellText(double value) { return encodeNumber(value); }
// An absent number is written as an empty cell, which the optional readCell accepts as no value.
std::string cellText(const std::optional<double>& value) { return value ? encodeNumber(*value) : std::string(); }
std::string cellText(bool value) { return value ? "true" : "false"; }

std::string cellText(const std::vector<std::string>& value) {
    std::string text;
    for (const auto& item : value) text += (text.empty() ? "" : ",") + item;
    return text;
}

}  // namespace norv
