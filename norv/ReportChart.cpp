/*
 * Draws report rows as a text table with two bars per row, or writes them as CSV. The chart makes
 * one pass over the rows to find the column widths and the largest sum, shares out the remaining
 * width between the bars, and makes a second pass to print. Both bars use the same scale, so
 * spending and income can be compared within a row and between rows.
 */
#include "ReportChart.hpp"

#include "NorvSyncLib/common/UnicodeText.hpp"
#include "NorvSyncLib/import/CsvRows.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace norv::cli {
namespace {

// Indexed by the number of eighths left over after the full blocks, from thin to wide; entry 0 is
// empty, so a bar of whole blocks gets nothing appended.
constexpr std::array<const char*, 8> kEighths = {"", "\u258F", "\u258E", "\u258D", "\u258C", "\u258B", "\u258A", "\u2589"};
constexpr const char* kFull = "\u2588";

std::string labelOf(const ReportRowDTO& row) {
    std::string label;
    for (const auto& part : {row.month, row.category, row.account}) {
        // An absent part is skipped, while a present but empty one is named: month "2024-05" with
        // category "" gives "2024-05  (none)".
        if (part) label += (label.empty() ? "" : "  ") + (part->empty() ? std::string("(none)") : *part);
    }
    return label;
}

std::string padded(const std::string& text, size_t columns) {
    // Counts characters, not bytes, because a block character takes three bytes in UTF-8. The
    // comparison comes first since the subtraction is unsigned; text that is too long is returned
    // whole.
    return text + std::string(columns > characterCount(text) ? columns - characterCount(text) : 0, ' ');
}

std::string money(double amount) { return fmt::format("{:.2f}", amount); }

}  // namespace

ChartStyle chartStyleOf(int fd) {
    ChartStyle style;
    winsize size{};
    // The ioctl fails when fd is not a terminal; then a positive COLUMNS is used, and failing that
    // the default width stands.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        style.width = size.ws_col;
    } else if (const char* columns = std::getenv("COLUMNS"); columns && std::atoi(columns) > 0) {
        style.width = static_cast<size_t>(std::atoi(columns));
    }
    const char* term = std::getenv("TERM");
    // A NO_COLOR that is set but empty still turns colour off, as does a missing TERM.
    style.colour = ::isatty(fd) && !std::getenv("NO_COLOR") && term && std::strcmp(term, "dumb") != 0;
    return style;
}

std::string bar(double value, double largest, size_t columns) {
    if (!(largest > 0) || columns == 0) return {};
    // With value 30, largest 80 and 10 columns, 30/80 of 80 eighths is 30: three full blocks and a
    // remainder of 6, drawn as kEighths[6]. The sign is dropped and the share capped at 1, so the
    // bar cannot exceed `columns`.
    const auto eighths = static_cast<size_t>(std::lround(std::min(std::abs(value) / largest, 1.0) * double(columns * 8)));
    std::string out;
    for (size_t i = 0; i < eighths / 8; ++i) out += kFull;
    return out + kEighths[eighths % 8];
}

// label  spending  income  |spending bar|income bar
void printReportChart(std::FILE* out, const std::vector<ReportRowDTO>& rows, const ChartStyle& style) {
    size_t labelColumns = 5, moneyColumns = 8;
    double largest = 0;
    for (const auto& row : rows) {
        labelColumns = std::max(labelColumns, characterCount(labelOf(row)));
        moneyColumns = std::max({moneyColumns, money(row.debits).size(), money(row.credits).size()});
        largest = std::max({largest, std::abs(row.debits), row.credits});
    }
    // Both sums with the two-space gap before each, plus 3 for the gap before the bars and the
    // space between them. With the minimum widths this is 5 + 20 + 3 = 28, so 80 columns leave 26
    // for each bar. Terminals of up to `fixed + 8` columns get bars of 4.
    const size_t fixed = labelColumns + 2 * (moneyColumns + 2) + 3;
    const size_t barColumns = style.width > fixed + 8 ? (style.width - fixed) / 2 : 4;
    fmt::print(out, "{}  {:>{}}  {:>{}}  {}\n", padded("GROUP", labelColumns), "SPENT", moneyColumns, "EARNED",
               moneyColumns, padded("spent", barColumns) + " earned");
    const char* red = style.colour ? "\x1b[31m" : "";
    const char* green = style.colour ? "\x1b[32m" : "";
    const char* plain = style.colour ? "\x1b[0m" : "";
    for (const auto& row : rows) {
        // The spending bar is padded so that the income bars start in one column. The colour codes
        // stay outside padded, which would count them as characters.
        fmt::print(out, "{}  {:>{}}  {:>{}}  {}{}{} {}{}{}\n", padded(labelOf(row), labelColumns), money(row.debits),
                   moneyColumns, money(row.credits), moneyColumns, red, padded(bar(row.debits, largest, barColumns), barColumns),
                   plain, green, bar(row.credits, largest, barColumns), plain);
    }
}

void printReportCsv(std::FILE* out, const std::vector<ReportRowDTO>& rows) {
    // The header is read from the first row, so without rows not even a header is written. All
    // rows need the same key columns as the first, or their values would shift.
    if (rows.empty()) return;
    std::string header;
    for (auto [name, present] : {std::pair{"month", rows[0].month.has_value()}, {"category", rows[0].category.has_value()},
                                 {"account", rows[0].account.has_value()}}) {
        if (present) header += std::string(name) + ",";
    }
    fmt::print(out, "{}debits,credits,debitCount,creditCount\r\n", header);
    for (const auto& row : rows) {
        std::string keys;
        for (const auto& part : {row.month, row.category, row.account}) {
            if (part) keys += csvQuoted(*part) + ",";
        }
        fmt::print(out, "{}{},{},{},{}\r\n", keys, money(row.debits), money(row.credits), row.debitCount, row.creditCount);
    }
}

}  // namespace norv::cli
