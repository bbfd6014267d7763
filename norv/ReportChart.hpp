#pragma once
// `norv report` on a terminal: one line per group with its sums, and spending and income side by
// side as bars of Unicode blocks scaled to the terminal's width (red and green on a colour
// terminal); into a pipe, CSV.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace norv::cli {

struct ChartStyle {
    size_t width = 80;   // the terminal's columns
    bool colour = false;
};

// The terminal's width and whether it shows colour (never with NO_COLOR set).
ChartStyle chartStyleOf(int fd);

void printReportChart(std::FILE* out, const std::vector<ReportRowDTO>& rows, const ChartStyle& style);
void printReportCsv(std::FILE* out, const std::vector<ReportRowDTO>& rows);

// A bar of `value`'s share of `largest`, `columns` wide when full, in eighths of a block.
std::string bar(double value, double largest, size_t columns);

}  // namespace norv::cli
