#pragma once
// Transactions in CSV: reading a bank export as it comes (its layout found, see CsvLayout) and
// writing records as `norv export` does, with one column per field of the record's table, so
// that what is written reads back as it was.

#include "NorvSyncLib/import/CsvLayout.hpp"
#include "NorvSyncLib/import/ImportRecord.hpp"

#include <string>

namespace norv {

// What a bank export leaves out is completed: the bank text and the description stand in for
// each other, the type follows the amount's sign, a missing key is derived from the content.
// Throws ImportError when the file as a whole cannot be read. The file's `found` says what its
// encoding and layout were found to be.
ImportFile readCsv(const std::string& content, const CsvOptions& options);

// The header line and one record's line, each ending in CR LF.
std::string csvHeader();
void appendCsvRow(std::string& out, const TransactionDTO& record);

}  // namespace norv
