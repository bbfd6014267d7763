#pragma once
// File-system and socket steps around a Unix socket path, shared by the server (before it binds
// and as it accepts) and the client (before it connects). Plain functions on the caller's thread.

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

// A new stream socket bound to `path`, not yet listening, made under a restrictive umask so that
// the file is never open to others, not even for the moment before it is set to 0600. Throws
// std::runtime_error naming the path when the socket cannot be made or bound.
int bindOwnerOnly(const std::string& path);

// Whether the connected peer may talk to this process: its own user, or root.
bool peerIsTrusted(int fd);

// The kernel's own ceiling for a listen backlog; asking for more is cut to it anyway.
int systemMaxBacklog();

}  // namespace norv
