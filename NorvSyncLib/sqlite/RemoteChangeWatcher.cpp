#include "NorvSyncLib/sqlite/RemoteChangeWatcher.hpp"

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/common/Log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace norv {

namespace {

constexpr int kSettleMillis = 20;
// Writes to the store's files are watched on the files themselves. A directory watched for
// writes to its files makes the kernel look up the directory on every read and write of any
// file in it, the daemon's own reads of the store included (a whole listing of 1,000,000 rows
// read a page for each row, and took a tenth longer for it).
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE;
// The store's files appearing, going away or being replaced, and the directory itself going away.
constexpr std::uint32_t kDirectoryEvents =
    IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr const char* kCompanionEndings[] = {"", "-wal", "-shm", "-journal"};

std::string directoryOf(const std::string& path) {
    std::string parent = parentDirectory(path);
    if (!parent.empty()) return parent;
    return std::string(path.starts_with('/') ? "/" : ".");
}

}  // namespace

RemoteChangeWatcher::RemoteChangeWatcher(const std::string& storePath, std::function<void()> onFilesChanged)
    : storePath_(storePath), fileName_(storePath.substr(storePath.find_last_of('/') + 1)),
      onFilesChanged_(std::move(onFilesChanged)) {
    const std::string directory = directoryOf(storePath);
    inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    std::string unwatched = directory;
    if (inotifyFd_ >= 0 && stopFd_ >= 0 &&
        (directoryWatch_ = ::inotify_add_watch(inotifyFd_, directory.c_str(), kDirectoryEvents)) >= 0) {
        unwatched = watchFiles();
    }
    if (!unwatched.empty()) {
        const int error = errno;
        if (inotifyFd_ >= 0) ::close(inotifyFd_);
        if (stopFd_ >= 0) ::close(stopFd_);
        throw std::runtime_error("cannot watch " + unwatched + ": " + std::strerror(error));
    }
    thread_ = std::thread([this] { watch(); });
}

// Each of the store's files that is there now; a file that comes later is watched when the
// directory tells of it. Watching a file already watched changes nothing. Returns the file that
// is there and could not be watched (errno tells why), or nothing.
std::string RemoteChangeWatcher::watchFiles() {
    for (const char* ending : kCompanionEndings) {
        const std::string path = storePath_ + ending;
        if (::inotify_add_watch(inotifyFd_, path.c_str(), kFileEvents) < 0 && errno != ENOENT) return path;
    }
    return {};
}

RemoteChangeWatcher::~RemoteChangeWatcher() {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(stopFd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
    ::close(inotifyFd_);
    ::close(stopFd_);
}

void RemoteChangeWatcher::watch() {
    alignas(inotify_event) char buffer[16 * 1024];
    while (true) {
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!fds[0].revents) continue;
        bool storeChanged = false, filesCame = false;
        ssize_t length;
        while ((length = ::read(inotifyFd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->mask & IN_Q_OVERFLOW) {  // events were lost: look, and watch again
                    storeChanged = filesCame = true;
                } else if (event->wd != directoryWatch_) {
                    storeChanged |= (event->mask & kFileEvents) != 0;
                } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                    storeChanged = true;
                } else if (event->len > 0 && std::strncmp(event->name, fileName_.c_str(), fileName_.size()) == 0) {
                    storeChanged = true;
                    filesCame |= (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        if (filesCame) {
            const std::string unwatched = watchFiles();
            if (!unwatched.empty()) logLine("Cannot watch " + unwatched + ": " + std::strerror(errno));
        }
        if (!storeChanged) continue;
        onFilesChanged_();
        // The store's own writer changes the files many times a second under load: wait a little
        // before looking again, so that a burst of events wakes this thread once.
        pollfd stop{stopFd_, POLLIN, 0};
        if (::poll(&stop, 1, kSettleMillis) > 0) return;
        // A commit becomes visible only once its log is synced, which may be after the last event
        // it caused: look once more after the pause.
        onFilesChanged_();
    }
}

}  // namespace norv
