/*
 * Start-up helpers over POSIX calls: one turns what stat reports about a directory into a refusal
 * text or nothing, the other raises a process limit by best effort; neither throws when a system
 * call fails.
 */
#include "NorvSyncLib/daemon/StartChecks.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace norv {

std::optional<std::string> dataDirectoryProblem(const std::string& directory) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return "cannot examine " + directory + ": " + std::strerror(errno);
    if (info.st_uid != ::geteuid()) {
        return "the data directory " + directory + " belongs to user " + std::to_string(info.st_uid) +
               ", not to this user (" + std::to_string(::geteuid()) + "); use a directory of your own";
    }
    // One write bit for group or others is enough, read bits are not: 0755 passes, while 0775 and
    // the sticky 1777 are refused.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return "the data directory " + directory + " is writable by other users (mode " + mode +
               "), who could replace its socket or store; fix it with: chmod 700 " + directory;
    }
    return std::nullopt;
}

void raiseOpenFileLimit() {
    rlimit limit{};
    // An equal soft and hard limit leaves nothing to raise.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace norv
