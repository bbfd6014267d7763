#pragma once
// Sends imported records to the daemon, many in flight on one connection: every record is looked
// up first, then added, updated with the fields the file sets, or left alone when nothing would
// change. The writes go pipelined, so they run at the daemon's group-commit speed.

#include "NorvSyncLib/import/ImportRecord.hpp"

#include <functional>
#include <string>

namespace norv {

class LineClient;

struct ImportSummary {
    size_t added = 0;
    size_t updated = 0;
    size_t unchanged = 0;
    size_t failed = 0;  // the daemon refused them; each is reported
};

struct ImportObserver {
    // A stage ("Looking up", "Writing") has done `done` of `total` records.
    std::function<void(const char* stage, size_t done, size_t total)> progress;
    // The daemon refused the record that starts on `line` of the file.
    std::function<void(size_t line, const std::string& reason)> refused;
};

// Throws ClientFailure when the connection fails.
ImportSummary sendRecords(LineClient& client, const std::vector<ImportRecord>& records, const ImportObserver& observer);

}  // namespace norv
