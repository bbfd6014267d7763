#pragma once
// Sends imported records to the daemon, many in flight on one connection: every record is looked
// up first, then added, updated with the fields the file sets, or left alone when nothing would
// change. The writes go pipelined, so they run at the daemon's group-commit speed.

#include "ImportFile.hpp"

#include <cstdio>

namespace norv::cli {

class DaemonLink;

struct ImportSummary {
    size_t added = 0;
    size_t updated = 0;
    size_t unchanged = 0;
    size_t failed = 0;  // the daemon refused them; each is reported on standard error
};

// With `progress`, draws a progress line on it (records done, rate, time left) as it goes.
ImportSummary sendRecords(DaemonLink& link, const std::vector<ImportRecord>& records, std::FILE* progress);

}  // namespace norv::cli
