#include "NorvSyncLib/daemon/DataPaths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace norv {
namespace {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        return entry->pw_dir;
    }
    throw std::runtime_error("no home directory: HOME is not set and the user has none in the password database");
}

std::string dataHome() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    return homeDirectory() + "/.local/share";
}

DataPaths pathsInDataHome(const std::string& home) {
    std::string directory = home;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    directory += directory == "/" ? "orbwell" : "/orbwell";
    return {directory, directory + "/norv.sock", directory + "/orbwell.store"};
}

}  // namespace

DataPaths DataPaths::fromEnvironment() { return pathsInDataHome(dataHome()); }

}  // namespace norv
