#pragma once
// A transaction read from a file, with which of its fields the file gives: the import changes
// those and keeps the others of a record the store already holds. Fields are numbered as in the
// record's field table.

#include "NorvSyncLib/protocol/RecordFields.hpp"

#include <bitset>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norv {

using FieldSet = std::bitset<fieldCount<TransactionDTO>>;

// The number of the transaction field with this key ("needsReview"); empty when there is none.
std::optional<size_t> transactionFieldNamed(std::string_view key);
std::string_view transactionFieldKey(size_t field);

struct ImportRecord {
    size_t line = 0;  // where the record starts in the file (for a JSON array: its position)
    TransactionDTO record;
    FieldSet given;  // the fields the file sets; an existing record keeps the others
};

class DerivedUuids;

// Sets a field of the record and marks it given.
template <class Value>
void give(ImportRecord& imported, std::string_view key, Value TransactionDTO::*member, Value value) {
    imported.record.*member = std::move(value);
    imported.given.set(*transactionFieldNamed(key));
}

// What a bank's statement leaves out is completed: the account of a file that names none, the
// bank text and the description standing in for each other, the type following the amount's
// sign, a key derived from the content where the bank gives none.
void completeBankRecord(ImportRecord& imported, const std::string& account, DerivedUuids& uuids);

struct BadRow {
    size_t line = 0;
    std::string reason;
};

struct ImportFile {
    std::vector<ImportRecord> records;
    std::vector<BadRow> badRows;
    std::vector<std::string> found;  // what the reader found out about the file, for a person to check
};

// A file that cannot be read as a whole: no header, a mapping naming a missing column, no column
// for a required field, JSON that is not records.
class ImportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace norv
