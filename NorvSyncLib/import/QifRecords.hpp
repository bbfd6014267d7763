#pragma once
// Transactions in QIF, as older finance programs export them: the sections of bank, card, cash
// and other asset or liability accounts (!Type:Bank, !Type:CCard, ...), each record's fields on
// lines of their own (D day, T amount, P payee, M memo, L category) ended by "^". An !Account
// block names the account of the sections after it; investment, category and memorized sections
// are passed over. Days come in many forms (1/5/24, 1/5'2024, 05.01.2024): the form is found from
// all of them as for CSV.

#include "NorvSyncLib/import/CsvLayout.hpp"
#include "NorvSyncLib/import/ImportRecord.hpp"

#include <string>

namespace norv {

// Of `options`, the date format, the decimal separator and the account are used.
ImportFile readQif(const std::string& content, const CsvOptions& options);

}  // namespace norv
