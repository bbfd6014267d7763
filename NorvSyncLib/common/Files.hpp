#pragma once
// File-system helpers for the daemon's private files. Plain functions on the caller's thread.

#include <string>

namespace norv {

// Creates `directory` and its missing parents with mode 0700 (existing ones are left as they are).
// Throws std::runtime_error with a readable reason, e.g. when a file stands in the way.
void createPrivateDirectories(const std::string& directory);

// The directory part of a path ("" when there is none).
std::string parentDirectory(const std::string& path);

}  // namespace norv
