#pragma once
// The small shared pieces under every other room (common/): files, settings, the log, Unicode
// text rules, the processors a thread may take.
//
// This header: file-system helpers for the daemon's private files. Plain functions on the
// caller's thread.

#include <sys/types.h>

#include <optional>
#include <string>

namespace norv {

// Creates `directory` and its missing parents with mode 0700 (existing ones are left as they are).
// Throws std::runtime_error with a readable reason, e.g. when a file stands in the way.
void createPrivateDirectories(const std::string& directory);

// Which file a path names (without following a final symbolic link): told apart from a file put
// in its place later, even one of the same name.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Empty when nothing is at `path`.
std::optional<FileIdentity> identityOf(const std::string& path);

// Removes `path` only while it still names the file `identity` (not one that replaced it).
void removeIfStill(const std::string& path, const FileIdentity& identity);

// The directory part of a path ("" when there is none).
std::string parentDirectory(const std::string& path);

}  // namespace norv
