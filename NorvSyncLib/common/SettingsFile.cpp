/*
 * Reads a settings file line by line and passes the trimmed key and value to a callback, which
 * alone decides what keys and values are allowed.
 */
#include "NorvSyncLib/common/SettingsFile.hpp"

#include <fstream>
#include <stdexcept>

namespace norv {
namespace {

std::string trimmed(const std::string& text) {
    // Trimming "\r" as well lets files with Windows line ends read the same.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

void readSettingLines(const std::string& path, const std::string& expected,
                      const std::function<void(const std::string&, const std::string&, const std::string&)>& each) {
    std::ifstream file(path);
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = path + " line " + std::to_string(number);
        const auto equals = line.find('=');
        if (equals == std::string::npos) throw std::runtime_error(where + ": expected " + expected);
        // Only the first '=' splits, so "a = b=c" gives "a" and "b=c". An empty key or value is
        // passed on as it is.
        each(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)), where);
    }
}

}  // namespace norv
