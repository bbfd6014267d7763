#pragma once
// File-system steps around a Unix socket path, shared by the server (before it binds) and the
// client (before it connects). Plain functions on the caller's thread.

#include <string>

namespace norv {

// The longest path a Unix socket address holds.
constexpr size_t kMaxSocketPathLength = 107;

// Throws std::runtime_error naming the path when it is empty or longer than a socket address holds.
void checkSocketPathLength(const std::string& path);

// Makes the path ready for a new listener: checks its length, refuses a socket on which a live
// process listens, removes a leftover entry, and creates the missing directories with mode 0700.
// Throws std::runtime_error with a readable reason on any failure.
void prepareSocketPath(const std::string& path);

}  // namespace norv
