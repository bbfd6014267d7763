#pragma once
// One record field as the text of a spreadsheet cell, and back: how bank exports and `norv
// export` write amounts, days, flags and tag lists. Reading a cell returns the reason it does not
// read ("is not a number"), to be said after the field's name and the cell's text.

#include "NorvSyncLib/protocol/RecordFields.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norv {

struct CellFormat {
    std::string dateFormat = "%Y-%m-%d";  // strptime(3) conversions
    bool decimalComma = false;            // "1.234,56" rather than "1,234.56"
};

using CellProblem = std::optional<std::string>;

// An identity must be a UUID (written in its canonical form; empty stays empty), a day must match
// the date format; any other text is taken as it stands.
CellProblem readCell(const std::string& text, std::string& out, FieldRole role, const CellFormat& format);
// Thousands separators (, . ' space, no-break space) are skipped; a leading + is allowed; a
// currency before or after goes; "(12.50)" and "12.50-" are negative.
CellProblem readCell(const std::string& text, double& out, FieldRole role, const CellFormat& format);
// Empty reads as no value.
CellProblem readCell(const std::string& text, std::optional<double>& out, FieldRole role, const CellFormat& format);
// true/yes/1 or false/no/0/empty, in any case.
CellProblem readCell(const std::string& text, bool& out, FieldRole role, const CellFormat& format);
// Comma-separated, each tag trimmed, empty tags dropped.
CellProblem readCell(const std::string& text, std::vector<std::string>& out, FieldRole role, const CellFormat& format);

std::string cellText(const std::string& value);
std::string cellText(double value);
std::string cellText(const std::optional<double>& value);
std::string cellText(bool value);
std::string cellText(const std::vector<std::string>& value);

// The text without the spaces, tabs and line ends around it.
std::string trimmed(std::string_view text);

}  // namespace norv
