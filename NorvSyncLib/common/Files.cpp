/*
 * Makes private directories, and removes a file only when device and inode numbers show that its
 * path still names the same one.
 */
#include "NorvSyncLib/common/Files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace norv {

void createPrivateDirectories(const std::string& directory) {
    if (directory.empty()) return;
    struct stat info {};
    if (::stat(directory.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) throw std::runtime_error("not a directory: " + directory);
        return;
    }
    // Recursion stops at an existing directory or at the empty parent: for "/a/b" it makes "/a",
    // then "/a/b".
    createPrivateDirectories(parentDirectory(directory));
    // EEXIST is accepted because another process may make the directory after the stat above.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create the directory " + directory + ": " + std::strerror(errno));
    }
}

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

void removeIfStill(const std::string& path, const FileIdentity& identity) {
    // A missing path gives an empty optional, which equals no identity, so nothing is unlinked.
    if (identityOf(path) == identity) ::unlink(path.c_str());
}

std::string parentDirectory(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "";
    return path.substr(0, slash);
}

}  // namespace norv
