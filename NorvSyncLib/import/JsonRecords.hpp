#pragma once
// Transactions as JSON: one object per line, or one array of objects. A record without a uuid
// gets one derived from its content (see RecordIdentity.hpp).

#include "NorvSyncLib/import/ImportRecord.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norv {

// Every record sets every field. Throws ImportError when an array does not parse.
ImportFile readJsonRecords(const std::string& content);

// Sessions, one object per line. Throws ImportError naming the first line that is not a session.
std::vector<SessionDTO> readJsonSessions(const std::string& content);

// Calls `each(line number, text)` for every line of `content` that is not blank.
void forEachJsonLine(const std::string& content, const std::function<void(size_t, std::string_view)>& each);

}  // namespace norv
