#pragma once
// How a bank's CSV export is laid out, found from its text wherever the options leave it open:
// the delimiter, the header row (some banks put account lines above it), the column of each field
// (by the header names banks use, see HeaderNames), separate debit and credit columns, and how
// days and amounts are written (see ValueFormats). What cannot be found for certain is an
// ImportError that names the flag that settles it.

#include "NorvSyncLib/import/CellText.hpp"
#include "NorvSyncLib/import/CsvRows.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norv {

struct CsvOptions {
    std::optional<char> delimiter;
    std::optional<std::string> dateFormat;  // strptime(3)
    std::optional<bool> decimalComma;
    // Columns whose header differs from the field's key, by field key ("debit" and "credit" too).
    std::map<std::string, std::string> headerOf;
    std::string account;  // the account of rows without one (an export is usually one account's)
};

struct CsvColumns {
    std::array<std::optional<size_t>, fieldCount<TransactionDTO>> fields;  // by field number
    std::optional<size_t> debit, credit;  // the amount is credit - debit where there is no amount
};

struct CsvLayout {
    char delimiter = ',';
    size_t headerRow = 0;  // among the rows read with `delimiter`
    CsvColumns columns;
    CellFormat format;
};

// The delimiter given, or the one among , ; tab | with which the text's first lines make a header
// or, failing that, rows of one width.
char findDelimiter(const std::string& text, const CsvOptions& options);

// The rest of the layout, from the rows read with `delimiter`.
CsvLayout findCsvLayout(const std::vector<CsvRow>& rows, char delimiter, const CsvOptions& options);

// What was found, for a person to check: "header on line 5", "date \"Buchungstag\"", ...
std::vector<std::string> describeLayout(const CsvLayout& layout, const std::vector<CsvRow>& rows);

}  // namespace norv
