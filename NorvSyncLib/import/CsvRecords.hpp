#pragma once
// Transactions in CSV: reading a bank export (a header row, columns mapped by header name to the
// record's fields) and writing records as `norv export` does, with one column per field of the
// record's table, so that what is written reads back without any mapping.

#include "NorvSyncLib/import/CellText.hpp"
#include "NorvSyncLib/import/ImportRecord.hpp"

#include <map>
#include <string>

namespace norv {

struct CsvOptions {
    char delimiter = ',';
    CellFormat format;
    // Columns whose header differs from the field's key, by field key.
    std::map<std::string, std::string> headerOf;
    std::string account;  // the account of rows without one (an export is usually one account's)
};

// What a bank export leaves out is completed: the bank text and the description stand in for
// each other, the type follows the amount's sign, a missing key is derived from the content.
// Throws ImportError when the file as a whole cannot be read.
ImportFile readCsv(const std::string& content, const CsvOptions& options);

// The header line and one record's line, each ending in CR LF.
std::string csvHeader();
void appendCsvRow(std::string& out, const TransactionDTO& record);

}  // namespace norv
