#pragma once
// The rows of a CSV text (RFC 4180 quoting, any one-byte delimiter), each with the line it starts
// on. A row that is not valid CSV becomes a bad row naming its line; reading goes on after it.

#include "NorvSyncLib/import/ImportRecord.hpp"

#include <string>
#include <vector>

namespace norv {

struct CsvRow {
    size_t line = 0;
    std::vector<std::string> fields;
};

std::vector<CsvRow> csvRows(const std::string& content, char delimiter, std::vector<BadRow>& badRows);

// A field as CSV writes it: quoted when it holds the delimiter, a quote or a line break.
std::string csvQuoted(const std::string& field);

}  // namespace norv
