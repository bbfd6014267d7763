// The daemon run by a service manager: a listening socket handed over as descriptor 3
// (LISTEN_FDS, LISTEN_PID) and readiness told through NOTIFY_SOCKET, as systemd does it.

#include "NorvSyncLib/common/Files.hpp"
#include "testutil/DaemonProcess.hpp"
#include "testutil/RawClient.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace norv {
namespace {

using test::DaemonProcess;
using test::RawClient;
using test::TempHome;
using namespace std::chrono_literals;

// A socket of `type` bound at `path`; listening when it is a stream socket.
int boundSocket(int type, const std::string& path) {
    // Close-on-exec keeps this number from passing into the daemon by accident; the daemon is to
    // get just the socket named in its options.
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // bind fails when the path already exists or its directory is missing. The -1 then reaches the
    // caller's ASSERT_GE, which ends the test before a daemon is started.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    if (type == SOCK_STREAM && ::listen(fd, 16) != 0) return -1;
    return fd;
}

// Waits for one datagram and returns its text, or nothing on a timeout, an error or an empty
// datagram. One recv takes one whole datagram, so successive calls return the notices in the order
// they were sent.
std::optional<std::string> nextNotice(int fd, std::chrono::milliseconds timeout = 10s) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char notice[256];
    const ssize_t length = ::recv(fd, notice, sizeof notice, 0);
    return length > 0 ? std::optional<std::string>(std::string(notice, static_cast<size_t>(length))) : std::nullopt;
}

TEST(DaemonService, ServesTheHandedSocketTellsItsStateAndLeavesTheFile) {
    TempHome home;
    // bind makes the socket file but not its directory, and here the test binds before a daemon
    // has run.
    std::filesystem::create_directories(home.dataDirectory());
    std::filesystem::permissions(home.dataDirectory(), std::filesystem::perms::owner_all);
    const int listening = boundSocket(SOCK_STREAM, home.socketPath());
    const std::string notifyPath = home.path() + "/notify.sock";
    // Bound before the daemon starts, so a notice sent early waits in the queue until it is read.
    const int notices = boundSocket(SOCK_DGRAM, notifyPath);
    ASSERT_GE(listening, 0);
    ASSERT_GE(notices, 0);

    DaemonProcess daemon(home.path(), test::ProcessOptions{.environment = {{"NOTIFY_SOCKET", notifyPath}},
                                                           .handedSocket = listening});
    ASSERT_TRUE(daemon.waitUntilReady());
    EXPECT_EQ(nextNotice(notices), "READY=1");
    const auto& lines = daemon.outputLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[NorvSync] Listening on " + home.socketPath()), lines.end());
    RawClient client(home.socketPath());
    client.send("{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(client.readLine(), "{\"id\":1,\"result\":{\"ok\":true}}");

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
    // The queue belongs to the test's socket, so the notice can still be read after its sender has
    // ended. Any notice sent between READY=1 and this one would be read here instead and fail the
    // check.
    EXPECT_EQ(nextNotice(notices), "STOPPING=1");
    // The file is the service manager's: still there, still taking connections for the next start.
    EXPECT_TRUE(identityOf(home.socketPath()));
    // Nobody accepts this connection. It succeeds because the test still holds the listening
    // descriptor and the kernel queues the connection in its backlog.
    EXPECT_NO_THROW(RawClient{home.socketPath()});
    ::close(listening);
    ::close(notices);
}

TEST(DaemonService, RefusesAHandedDescriptorThatIsNotAListeningStreamSocket) {
    TempHome home;
    const int datagram = boundSocket(SOCK_DGRAM, home.path() + "/wrong.sock");
    ASSERT_GE(datagram, 0);
    DaemonProcess daemon(home.path(), test::ProcessOptions{.handedSocket = datagram});
    EXPECT_EQ(daemon.waitForExit(), 1);
    // Ends the test before the index below could read from an empty list.
    ASSERT_EQ(daemon.errorLines().size(), 1u);
    EXPECT_EQ(daemon.errorLines()[0], "[NorvSync] Failed to start socket server: the descriptor handed over is not a "
                                      "listening Unix stream socket");
    // The datagram socket is bound at another path, so a file here would mean that the refused
    // daemon had made a socket of its own.
    EXPECT_FALSE(identityOf(home.socketPath()));
    ::close(datagram);
}

}  // namespace
}  // namespace norv
