#pragma once
// The daemon's settings files: lines of `key = value`, blank lines and lines starting with #
// skipped, spaces around both trimmed.

#include <functional>
#include <string>

namespace norv {

// Calls each(key, value, where) for every setting line of the file at `path` (none when there is
// no file), `where` being "PATH line N" for error texts. A line without '=' throws
// std::runtime_error "PATH line N: expected EXPECTED"; so may `each`.
void readSettingLines(const std::string& path, const std::string& expected,
                      const std::function<void(const std::string& key, const std::string& value, const std::string& where)>& each);

}  // namespace norv
