#pragma once
// The daemon's log: plain lines beginning with "[NorvSync] ", ordinary events on standard output,
// failures on standard error. Each line is written with one stdio call, so lines from several
// threads never mix.

#include <string_view>

namespace norv {

// Writes "[NorvSync] " + text + newline to standard output.
void logLine(std::string_view text);
// Writes "[NorvSync] " + text + newline to standard error.
void logError(std::string_view text);

}  // namespace norv
