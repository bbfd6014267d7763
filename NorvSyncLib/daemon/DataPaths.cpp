/*
 * Works out the data directory from the environment, falling back to the password database, and
 * derives the other paths from it by joining names. Nothing is created or checked on disk.
 */
#include "NorvSyncLib/daemon/DataPaths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace norv {
namespace {

std::string homeDirectory() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        return entry->pw_dir;
    }
    throw std::runtime_error("no home directory: HOME is not set and the user has none in the password database");
}

// Stops at one character, so "/" stays the root and does not become empty.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string joined(const std::string& directory, const char* name) {
    // For the root this gives "/name", not "//name".
    return directory + (directory.ends_with('/') ? "" : "/") + name;
}

std::string dataHome() {
    // A relative or empty value is passed over, so the result does not depend on the working
    // directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    return joined(withoutTrailingSlashes(homeDirectory()), ".local/share");
}

}  // namespace

DataPaths DataPaths::fromEnvironment() { return inDirectory(joined(withoutTrailingSlashes(dataHome()), "orbwell")); }

DataPaths DataPaths::inDirectory(std::string directory) {
    directory = withoutTrailingSlashes(std::move(directory));
    // The values fill the struct by position, so their order must match the order of its fields;
    // all are strings, and the compiler would not notice a swap.
    return {directory, joined(directory, "norv.sock"), joined(directory, "orbwell.store"),
            joined(directory, "norv.lock"), joined(directory, "mirror.conf"), joined(directory, "norvsync.conf"),
            joined(directory, "backups")};
}

}  // namespace norv
