// The protocol's page names every method the daemon answers, in its table of methods.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace norv {
namespace {

std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ProtocolDocument, NamesEveryMethodInItsTable) {
    const std::string page = fileText(std::string(NORVSYNC_SOURCE_DIR) + "/docs/protocol.md");
    ASSERT_FALSE(page.empty());
    // The methods are the enum's values in order: the first without a text ends them.
    int methods = 0;
    for (std::string_view name; !(name = methodText(static_cast<Method>(methods))).empty(); ++methods) {
        EXPECT_NE(page.find("| `" + std::string(name) + "` |"), std::string::npos) << name;
    }
    EXPECT_GT(methods, static_cast<int>(Method::mirror_conflicts));
}

}  // namespace
}  // namespace norv
