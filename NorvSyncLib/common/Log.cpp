/*
 * Builds a whole tagged line in memory, then hands it to stdio at once.
 */
#include "NorvSyncLib/common/Log.hpp"

#include <cstdio>
#include <string>

namespace norv {
namespace {

void writeLine(std::FILE* stream, std::string_view text) {
    std::string line;
    // The 12 extra bytes are the 11 of the prefix and the newline.
    line.reserve(text.size() + 12);
    line.append("[NorvSync] ").append(text).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
}

}  // namespace

void logLine(std::string_view text) { writeLine(stdout, text); }
void logError(std::string_view text) { writeLine(stderr, text); }

}  // namespace norv
