// The real NorvSync binary, started with a temporary HOME, as a user meets it.

#include "testutil/DaemonProcess.hpp"
#include "testutil/RawClient.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace norv {
namespace {

using test::DaemonProcess;
using test::RawClient;
using test::TempHome;
using namespace std::chrono_literals;

// Starts daemon processes in temporary homes and judges them from outside, by their output lines,
// exit status, socket file and answers to a raw client. Tests wait for a certain line or for the
// exit before they look at the collected lines, since the daemon writes them at its own pace. Each
// home is declared before its daemon and so outlives it. The check below uses lstat, so a dangling
// symbolic link still counts as existing, while a failure of the call counts as absence.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

TEST(DaemonLifecycle, ReadyLineSocketModeAndInvalidJson) {
    TempHome home;
    DaemonProcess daemon(home.path());
    auto ready = daemon.waitForOutput("[NorvSync] Ready (pid: ");
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, "[NorvSync] Ready (pid: " + std::to_string(daemon.pid()) + ")");
    // The listening line comes before the ready line, which ends start-up.
    const auto& lines = daemon.outputLines();
    // Counting from the end allows for other lines, such as warnings, earlier in start-up.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[NorvSync] Listening on " + home.socketPath());

    struct stat info {};
    ASSERT_EQ(::stat(home.socketPath().c_str(), &info), 0);
    // The mask drops the file type bits; what is left must let the owner alone read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    RawClient client(home.socketPath());
    // Waiting here before the second connection fixes the order of the counts; both clients stay
    // open, so the total goes from 1 to 2.
    EXPECT_TRUE(daemon.waitForOutput("[NorvSync] Client connected (1 total)"));
    RawClient second(home.socketPath());
    EXPECT_TRUE(daemon.waitForOutput("[NorvSync] Client connected (2 total)"));
    // A blank line still gets an answer, and one without an id, as there is no request to take it
    // from.
    client.send("\n");
    EXPECT_EQ(client.readLine(), "{\"error\":\"Invalid JSON\"}");
}

// One signal and the traces it must leave. The exit status is no field because it is 0 for all of
// them.
struct SignalCase {
    int signal;
    std::string line;       // the last line on its stream
    bool onStandardError;
    // True where the daemon ends without removing its socket file, which the next start then has
    // to replace.
    bool socketRemains;
};

class DaemonSignals : public ::testing::TestWithParam<SignalCase> {};

// Sends the signal to a ready daemon with one client and compares what remains once the process
// has ended.
TEST_P(DaemonSignals, EndWithTheirLineFileAndStatus) {
    const SignalCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer defers and re-routes asynchronous signals through its own handlers; the
    // plain and AddressSanitizer builds check these two.
    if (c.signal == SIGTRAP || c.signal == SIGSEGV) GTEST_SKIP() << "fatal-signal actions under ThreadSanitizer";
#endif
    TempHome home;
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    RawClient client(home.socketPath());
    // Without this wait the signal could arrive before the daemon has accepted the client, and the
    // close checked below would not be that of a served connection.
    ASSERT_TRUE(daemon.waitForOutput("[NorvSync] Client connected"));
    daemon.signal(c.signal);
    // Fatal signals end with 0 as well, so only the last line, its stream and the socket file tell
    // the cases apart.
    EXPECT_EQ(daemon.waitForExit(), 0);
    const auto& lines = c.onStandardError ? daemon.errorLines() : daemon.outputLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_EQ(exists(home.socketPath()), c.socketRemains);
    // Only an ordinary stop promises the client a closed connection and an empty error stream; the
    // fatal cases write their line there.
    if (!c.onStandardError) {
        EXPECT_TRUE(client.waitForClose());
        EXPECT_TRUE(daemon.errorLines().empty());
    }
}

// The two ordinary stops report on standard output and remove the socket; the two fatal signals
// report on standard error and leave it.
INSTANTIATE_TEST_SUITE_P(
    AllFour, DaemonSignals,
    ::testing::Values(SignalCase{SIGTERM, "[NorvSync] Stopped", false, false},
                      SignalCase{SIGINT, "[NorvSync] Stopped", false, false},
                      SignalCase{SIGTRAP, "[NorvSync] CloudKit initialization failed (SIGTRAP) \u2014 exiting cleanly",
                                 true, true},
                      SignalCase{SIGSEGV, "[NorvSync] Fatal signal (SIGSEGV) \u2014 exiting cleanly", true, true}));

TEST(DaemonLifecycle, StopLogsListenerAndClientEnds) {
    TempHome home;
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    RawClient client(home.socketPath());
    ASSERT_TRUE(daemon.waitForOutput("[NorvSync] Client connected (1 total)"));
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.waitForExit(), 0);
    const auto& lines = daemon.outputLines();
    // A line that was not logged gets the position lines.size(), which is less than no other
    // position, so a missing listener or client line fails the comparisons below. Their order
    // between themselves is left open.
    auto position = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(position("[NorvSync] Listener cancelled"), position("[NorvSync] Stopped"));
    EXPECT_LT(position("[NorvSync] Client disconnected"), position("[NorvSync] Stopped"));
}

TEST(DaemonLifecycle, LeftoverSocketAfterCrashIsReplaced) {
    TempHome home;
    {
        // SIGKILL is the crash that runs none of our code: no handler, no clean-up, and no
        // sanitizer runtime that could hold the signal back.
        DaemonProcess crashed(home.path());
        ASSERT_TRUE(crashed.waitUntilReady());
        crashed.signal(SIGKILL);
        // waitForExit gives -1 here because the process was ended by the signal and has no exit
        // status of its own.
        ASSERT_EQ(crashed.waitForExit(), -1);
    }
    // Without the leftover file the second start would have nothing to replace and the test would
    // show nothing.
    ASSERT_TRUE(exists(home.socketPath()));
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.waitUntilReady());
    RawClient client(home.socketPath());
    // An empty object is well-formed JSON but no request, and gets the same error; the answer
    // shows that the new daemon serves the path.
    client.send("{}\n");
    EXPECT_EQ(client.readLine(), "{\"error\":\"Invalid JSON\"}");
}

TEST(DaemonLifecycle, LiveDaemonIsNotReplaced) {
    TempHome home;
    DaemonProcess first(home.path());
    ASSERT_TRUE(first.waitUntilReady());
    DaemonProcess second(home.path());
    // The second daemon shares the home, so it must give up by itself, naming the data directory
    // and the pid of the first.
    EXPECT_EQ(second.waitForExit(), 1);
    ASSERT_EQ(second.errorLines().size(), 1u);
    EXPECT_EQ(second.errorLines()[0], "[NorvSync] Failed to start socket server: NorvSync is already running for " +
                                          home.dataDirectory() + " (pid " + std::to_string(first.pid()) + ")");
    // The process has already ended, so there is nothing to wait for.
    EXPECT_FALSE(second.waitForOutput("[NorvSync] Ready", 0ms));
    RawClient client(home.socketPath());  // the first one still serves
    client.send("\n");
    EXPECT_EQ(client.readLine(), "{\"error\":\"Invalid JSON\"}");
}

// Each row prepares a home in which start-up must fail, then expects status 1, a single error
// line, no ready line and no socket.
TEST(DaemonLifecycle, StartFailuresExitWithOneLine) {
    const std::string store = "[NorvSync] Failed to create ModelContainer: ";
    const std::string socket = "[NorvSync] Failed to start socket server: ";
    struct Case {
        std::string name;
        // The result may differ from the temporary home itself: the first row returns a directory
        // inside it.
        std::function<std::string(const TempHome&)> prepareHome;  // returns HOME to use
        std::string line;                                         // the failure line up to its reason
        std::string reasonPart;
    };
    // Creates the data directory first and then lets the row put its own thing where the store
    // file belongs, before a daemon has run there.
    auto inDataDirectory = [](const TempHome& home, auto write) {
        std::filesystem::create_directories(home.dataDirectory());
        write(home.storePath());
        return home.path();
    };
    const Case cases[] = {
        {"socket path too long",
         [](const TempHome& home) {
             // The directory name's 100 characters and the 31 of "/.local/share/orbwell/norv.sock"
             // make 131 even without the home, more than the 108 bytes Linux has for a socket
             // path.
             std::string deep = home.path() + "/" + std::string(100, 'h');
             ::mkdir(deep.c_str(), 0700);
             return deep;
         },
         socket, "a Unix socket address holds"},
        {"data directory is a file",
         [](const TempHome& home) {
             ::mkdir((home.path() + "/.local").c_str(), 0700);
             // A plain file where a parent directory belongs keeps the data directory from being
             // created.
             std::ofstream(home.path() + "/.local/share") << "not a directory";
             return home.path();
         },
         store, "not a directory: "},
        {"store file is a directory",
         [&](const TempHome& home) { return inDataDirectory(home, [](auto path) { ::mkdir(path.c_str(), 0700); }); },
         store, "is a directory"},
        {"store file holds garbage",
         [&](const TempHome& home) {
             // The content lacks the header that a SQLite file begins with.
             return inDataDirectory(home, [](auto path) { std::ofstream(path) << std::string(8192, '\x5a'); });
         },
         store, "file is not a database"},
        {"store file from a newer version",
         [&](const TempHome& home) {
             return inDataDirectory(home, [](auto path) {
                 // Needs the sqlite3 command on the PATH. The daemon reports the 20000 set here as
                 // version 2.0.0.
                 std::system(("sqlite3 '" + path + "' 'PRAGMA user_version = 20000;'").c_str());
             });
         },
         store, "schema version 2.0.0, newer than the 1.13.0"},
        {"data directory writable by others",
         [](const TempHome& home) {
             // The mode is set by a separate chmod because the umask would cut the one given at
             // creation.
             std::filesystem::create_directories(home.dataDirectory());
             ::chmod(home.dataDirectory().c_str(), 0777);
             return home.path();
         },
         "[NorvSync] Refusing to start: ", "writable by other users (mode 0777), who could replace its socket or "
                                           "store; fix it with: chmod 700 /"},
    };
    for (const auto& c : cases) {
        TempHome home;
        std::string homePath = c.prepareHome(home);
        DaemonProcess daemon(homePath);
        EXPECT_EQ(daemon.waitForExit(), 1) << c.name;
        ASSERT_EQ(daemon.errorLines().size(), 1u) << c.name;
        // Only the start and one part of the line are compared, since the rest can hold paths that
        // change with the temporary home.
        EXPECT_EQ(daemon.errorLines()[0].rfind(c.line, 0), 0u) << daemon.errorLines()[0];
        EXPECT_NE(daemon.errorLines()[0].find(c.reasonPart), std::string::npos) << daemon.errorLines()[0];
        EXPECT_FALSE(daemon.waitForOutput("[NorvSync] Ready", 0ms)) << c.name;
        // Built from homePath, as home.socketPath() would look in the wrong place for the row with
        // the deeper directory.
        EXPECT_FALSE(exists(homePath + "/.local/share/orbwell/norv.sock")) << c.name;
        // The warning comes first, before any failure.
        ASSERT_FALSE(daemon.outputLines().empty());
        EXPECT_EQ(daemon.outputLines()[0],
                  "[NorvSync] Warning: no bundle identifier \u2014 CloudKit sync disabled (macOS 14 CLI limitation)");
    }
}

}  // namespace
}  // namespace norv
