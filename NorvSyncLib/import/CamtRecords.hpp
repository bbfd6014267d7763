#pragma once
// Transactions from ISO 20022 bank-to-customer statements (camt.053, the European banks' account
// statement, any of its versions): each booked entry with its booking day, its amount signed by
// its credit/debit indicator, the counterparty and the remittance information as the bank text,
// and the statement account's IBAN as the account. An entry that books a batch with the details
// of each of its transactions becomes one record per transaction. The entry's reference is the
// record's identity where the bank gives one, so that an overlapping statement adds nothing.

#include "NorvSyncLib/import/ImportRecord.hpp"

#include <string>

namespace norv {

// `account` is for a statement that names no account. Throws ImportError for a file that is not
// well-formed XML or holds no statement.
ImportFile readCamt(const std::string& content, const std::string& account);

}  // namespace norv
