#pragma once
// Transactions from OFX and QFX statements (Open Financial Exchange, 1.x SGML and 2.x XML), read
// by libofx: the bank's FITID is the record's identity, so that importing an overlapping
// statement again adds nothing; the account is the statement's account number, the type the
// transaction's TRNTYPE, and the statement's ledger balance goes to its latest transaction when
// that transaction is on or before the balance's day.

#include "NorvSyncLib/import/ImportRecord.hpp"

#include <string>

namespace norv {

// `account` is for a statement that names no account. Throws ImportError when the file holds no
// statement. libofx reads files only: the content goes through a private temporary file.
ImportFile readOfx(const std::string& content, const std::string& account);

}  // namespace norv
