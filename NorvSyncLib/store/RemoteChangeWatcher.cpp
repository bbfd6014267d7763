#include "NorvSyncLib/store/RemoteChangeWatcher.hpp"

#include "NorvSyncLib/common/Files.hpp"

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
// Writes, and the store file or its directory going away or being replaced.
constexpr std::uint32_t kWatchedEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                         IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

std::string directoryOf(const std::string& path) {
    std::string parent = parentDirectory(path);
    if (!parent.empty()) return parent;
    return std::string(path.starts_with('/') ? "/" : ".");
}

}  // namespace

RemoteChangeWatcher::RemoteChangeWatcher(const std::string& storePath, std::function<void()> onFilesChanged)
    : fileName_(storePath.substr(storePath.find_last_of('/') + 1)), onFilesChanged_(std::move(onFilesChanged)) {
    const std::string directory = directoryOf(storePath);
    inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (inotifyFd_ < 0 || stopFd_ < 0 ||
        ::inotify_add_watch(inotifyFd_, directory.c_str(), kWatchedEvents) < 0) {
        const int error = errno;
        if (inotifyFd_ >= 0) ::close(inotifyFd_);
        if (stopFd_ >= 0) ::close(stopFd_);
        throw std::runtime_error("cannot watch " + directory + ": " + std::strerror(error));
    }
    thread_ = std::thread([this] { watch(); });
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
        bool storeChanged = false;
        ssize_t length;
        while ((length = ::read(inotifyFd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                const bool aboutDirectory = event->mask & (IN_DELETE_SELF | IN_MOVE_SELF);
                if (aboutDirectory ||
                    (event->len > 0 && std::strncmp(event->name, fileName_.c_str(), fileName_.size()) == 0)) {
                    storeChanged = true;
                }
                at += sizeof(inotify_event) + event->len;
            }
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
