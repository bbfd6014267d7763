#pragma once
// Reading a bank export or a file of records into transaction records for `norv import`: CSV
// (RFC 4180, a header row, columns mapped by header name) and JSON (one object per line, or one
// array). Records without a uuid get one derived from their content, so that importing the same
// file again finds the same records instead of adding copies.

#include "NorvSyncLib/protocol/Records.hpp"

#include <bitset>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace norv::cli {

// The record fields a file can set, in the order of the CSV header `norv export` writes.
enum class Field { uuid, date, raw, desc, amount, balance, account, cat, sub, type, tags, needsReview, count };
using FieldSet = std::bitset<static_cast<size_t>(Field::count)>;

struct CsvOptions {
    char delimiter = ',';
    std::string dateFormat = "%Y-%m-%d";  // strptime(3) conversions
    bool decimalComma = false;            // "1.234,56" rather than "1,234.56"
    std::map<Field, std::string> headerOf;  // columns whose header differs from the field's name
    std::string account;  // the account of rows without one (an export is usually one account's)
};

struct ImportRecord {
    size_t line = 0;  // where the record starts in the file (for a JSON array: its position)
    TransactionDTO record;
    FieldSet given;  // the fields the file sets; an existing record keeps the others
};

struct BadRow {
    size_t line = 0;
    std::string reason;
};

struct ImportFile {
    std::vector<ImportRecord> records;
    std::vector<BadRow> badRows;
};

// Throws CliFailure (usage) when the file as a whole cannot be read: no header, a mapping naming
// a column that is not there, no column for date or amount, or JSON that is not records.
ImportFile readCsv(const std::string& content, const CsvOptions& options);
ImportFile readJsonRecords(const std::string& content);

// Calls `each(line number, text)` for every line of `content` that is not blank.
void forEachJsonLine(const std::string& content, const std::function<void(size_t, std::string_view)>& each);

// Every field name a file may use, as in the records ("needsReview", ...); empty when unknown.
std::optional<Field> fieldNamed(const std::string& name);
const char* fieldName(Field field);

// The record as it should be after the import: `existing` with the fields the file sets.
TransactionDTO mergedInto(const TransactionDTO& existing, const ImportRecord& imported);
// Whether two records hold the same data (the import and modification times aside).
bool sameData(const TransactionDTO& a, const TransactionDTO& b);

}  // namespace norv::cli
