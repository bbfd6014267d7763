#pragma once
// The sample exports in tests/import/samples, as the bytes a bank or program wrote them.

#include <fstream>
#include <sstream>
#include <string>

namespace norv::test {

inline std::string sample(const std::string& name) {
    std::ifstream in(std::string(NORVSYNC_SOURCE_DIR) + "/tests/import/samples/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace norv::test
