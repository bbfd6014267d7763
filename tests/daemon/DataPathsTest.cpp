// Where the daemon's files are: the data home from the environment, then every file of the data
// directory joined in one place.

#include "NorvSyncLib/daemon/DataPaths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace norv {
namespace {

// Sets or clears one variable for the life of the object.
class ScopedVariable {
public:
    // A null value clears the variable, whereas an empty string sets it to empty; the cases below
    // need both.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The old value is copied because the pointer from getenv may not survive the setenv that
        // follows.
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was not set before is cleared again, not left empty.
    ~ScopedVariable() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* name_;
    std::optional<std::string> previous_;
};

// A null xdgDataHome means the variable is unset; dataDirectory is the expected result.
struct PathsCase {
    const char* home;
    const char* xdgDataHome;
    std::string dataDirectory;
};

class DataPathsFromEnvironment : public ::testing::TestWithParam<PathsCase> {};

TEST_P(DataPathsFromEnvironment, PicksTheDataHome) {
    const PathsCase& c = GetParam();
    // Both variables are set for every case, so the result does not depend on the environment the
    // tests run in.
    ScopedVariable home("HOME", c.home);
    ScopedVariable xdg("XDG_DATA_HOME", c.xdgDataHome);
    EXPECT_EQ(DataPaths::fromEnvironment().dataDirectory, c.dataDirectory);
}

// An absolute XDG_DATA_HOME wins; unset, empty or relative, it gives way to .local/share under
// HOME. Trailing slashes are dropped, so /data/ann// gives /data/ann/orbwell, and the root gives
// /orbwell with a single slash.
INSTANTIATE_TEST_SUITE_P(
    Rules, DataPathsFromEnvironment,
    ::testing::Values(PathsCase{"/home/ann", nullptr, "/home/ann/.local/share/orbwell"},
                      PathsCase{"/home/ann", "/data/ann", "/data/ann/orbwell"},
                      PathsCase{"/home/ann", "/data/ann//", "/data/ann/orbwell"},
                      PathsCase{"/home/ann", "relative/dir", "/home/ann/.local/share/orbwell"},  // not absolute
                      PathsCase{"/home/ann", "", "/home/ann/.local/share/orbwell"},
                      PathsCase{"/home/ann/", nullptr, "/home/ann/.local/share/orbwell"},
                      PathsCase{"/", "/", "/orbwell"}));

TEST(DataPaths, EveryFileOfTheDirectoryIsJoinedHere) {
    const DataPaths paths = DataPaths::inDirectory("/run/x/orbwell/");
    EXPECT_EQ(paths.dataDirectory, "/run/x/orbwell");
    EXPECT_EQ(paths.socketPath, "/run/x/orbwell/norv.sock");
    EXPECT_EQ(paths.storePath, "/run/x/orbwell/orbwell.store");
    EXPECT_EQ(paths.lockPath, "/run/x/orbwell/norv.lock");
    EXPECT_EQ(paths.mirrorConfigPath, "/run/x/orbwell/mirror.conf");
    EXPECT_EQ(paths.settingsPath, "/run/x/orbwell/norvsync.conf");
    EXPECT_EQ(paths.backupDirectory, "/run/x/orbwell/backups");
    // The root directory is the edge case for joining: its only slash is also the separator, so
    // the path must not begin with two.
    EXPECT_EQ(DataPaths::inDirectory("/").socketPath, "/norv.sock");
}

}  // namespace
}  // namespace norv
