#pragma once
// The import (import/): bank exports and record files read into records, and sent to the daemon;
// it knows the protocol and the transport, not the store.
//
// This header: the formats `norv import` reads, and which one a file is in, found from its first bytes:
// "json" (records, one per line or an array), "qif", "ofx" (also QFX), "camt" (ISO 20022
// camt.053) or, failing all of them, "csv".

#include "NorvSyncLib/import/CsvLayout.hpp"
#include "NorvSyncLib/import/ImportRecord.hpp"

#include <string>

namespace norv {

std::string importFormatOf(const std::string& content);

// Reads `content` in `format` (one of the names above); of `options`, the statement formats use
// the account, and QIF the date format and decimal separator too. Throws ImportError for an
// unknown format or a file that cannot be read as a whole.
ImportFile readImportFile(const std::string& content, const std::string& format, const CsvOptions& options);

}  // namespace norv
