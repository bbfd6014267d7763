#pragma once
// What the daemon checks and adjusts about its surroundings before it serves anyone.

#include <optional>
#include <string>

namespace norv {

// Why the data directory may not be used, or nothing when it is private enough: a directory that
// other users can write to, or that belongs to another user, would let them replace the socket or
// the store under the daemon. The reason says how to fix it.
std::optional<std::string> dataDirectoryProblem(const std::string& directory);

// Raises the soft limit on open files to the hard limit, so that many clients can connect.
void raiseOpenFileLimit();

}  // namespace norv
