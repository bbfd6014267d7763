#include "NorvSyncLib/import/ValueFormats.hpp"

#include "NorvSyncLib/import/CellText.hpp"
#include "NorvSyncLib/import/ImportRecord.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace norv {
namespace {

// The forms banks and finance programs write, the unambiguous ones first.
constexpr std::array<const char*, 22> kDateFormats = {
    "%Y-%m-%d", "%Y/%m/%d", "%Y.%m.%d", "%Y%m%d",   "%d.%m.%Y", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y",
    "%m-%d-%Y", "%d.%m.%y", "%d/%m/%y", "%m/%d/%y", "%d-%m-%y", "%d %b %Y", "%d-%b-%Y", "%d %B %Y",
    "%b %d, %Y", "%B %d, %Y", "%d-%b-%y", "%d %b %y", "%Y-%m-%d %H:%M:%S", "%d.%m.%Y %H:%M"};

// A reading in years no bank statement has (strptime's %Y takes "24" for the year 24) is none.
std::optional<std::string> dayOf(const std::string& value, const char* format) {
    std::string day;
    if (readCell(value, day, FieldRole::day, CellFormat{.dateFormat = format})) return std::nullopt;
    if (day < "1900" || day >= "2200") return std::nullopt;
    return day;
}

// The formats that read `value`, among `candidates`, with what each reads.
std::vector<std::pair<const char*, std::string>> readings(const std::string& value, const std::vector<const char*>& candidates) {
    std::vector<std::pair<const char*, std::string>> found;
    for (const char* format : candidates) {
        if (auto day = dayOf(value, format)) found.emplace_back(format, *day);
    }
    return found;
}

enum class Separator { none, point, comma, either };

// What the last separator of one amount says. "1,234" or "1.234" alone could be either.
Separator separatorOf(const std::string& value) {
    const auto point = value.rfind('.'), comma = value.rfind(',');
    if (point == std::string::npos && comma == std::string::npos) return Separator::none;
    if (point != std::string::npos && comma != std::string::npos) return point > comma ? Separator::point : Separator::comma;
    const char mark = point != std::string::npos ? '.' : ',';
    const size_t at = std::min(point, comma);
    if (std::count(value.begin(), value.end(), mark) > 1) return mark == '.' ? Separator::comma : Separator::point;
    size_t digits = 0;
    while (at + 1 + digits < value.size() && std::isdigit(static_cast<unsigned char>(value[at + 1 + digits]))) ++digits;
    if (digits == 3) return Separator::either;
    return mark == '.' ? Separator::point : Separator::comma;
}

}  // namespace

std::string findDateFormat(const std::vector<std::string>& values, const std::string& what) {
    std::vector<const char*> candidates(kDateFormats.begin(), kDateFormats.end());
    // A value no candidate reads (a total line under the rows) is left to be named as a bad row.
    std::string unread;
    bool read = false;
    for (const auto& raw : values) {
        const std::string value = trimmed(raw);
        if (value.empty()) continue;
        auto found = readings(value, candidates);
        if (found.empty()) {
            if (unread.empty()) unread = value;
            continue;
        }
        read = true;
        candidates.clear();
        for (const auto& [format, day] : found) candidates.push_back(format);
    }
    if (!read && unread.empty()) throw ImportError(what + " are all empty");
    if (!read) throw ImportError(what + " are in no form known (\"" + unread + "\"); give --date-format");
    // Formats left that read every value alike (each day's month equal to its day) are one.
    for (const auto& raw : values) {
        const auto found = readings(trimmed(raw), candidates);
        if (found.size() > 1 && found[0].second != found[1].second) {
            throw ImportError(what + " read two ways: \"" + trimmed(raw) + "\" is " + found[0].second +
                              " with --date-format " + found[0].first + " and " + found[1].second +
                              " with --date-format " + found[1].first);
        }
        if (candidates.size() == 1) break;
    }
    return candidates.front();
}

bool findDecimalComma(const std::vector<std::string>& values, const std::string& what) {
    bool point = false, comma = false;
    std::string either;
    for (const auto& value : values) {
        switch (separatorOf(trimmed(value))) {
            case Separator::point: point = true; break;
            case Separator::comma: comma = true; break;
            case Separator::either: if (either.empty()) either = trimmed(value); break;
            case Separator::none: break;
        }
    }
    if (point && comma) throw ImportError(what + " mix decimal points and commas; give --decimal-comma or --decimal-point");
    if (!point && !comma && !either.empty()) {
        throw ImportError(what + " read two ways: \"" + either + "\" could be thousands or a decimal part; give " +
                          "--decimal-comma or --decimal-point");
    }
    return comma;
}

}  // namespace norv
