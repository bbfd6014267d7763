#pragma once
// Wakes the store when its files change on disk (inotify on the store file and its -wal and -shm
// companions, and on its directory for files that come, go or are replaced), or go away with the
// directory. Idle costs nothing: the watcher's thread sleeps in poll(). The callback runs on the
// watcher's thread and must only hand work on.

#include <functional>
#include <string>
#include <thread>

namespace norv {

class RemoteChangeWatcher {
public:
    // Starts watching; throws std::runtime_error when inotify is not available, or cannot watch
    // the directory or a file of the store that is there.
    RemoteChangeWatcher(const std::string& storePath, std::function<void()> onFilesChanged);
    ~RemoteChangeWatcher();
    RemoteChangeWatcher(const RemoteChangeWatcher&) = delete;
    RemoteChangeWatcher& operator=(const RemoteChangeWatcher&) = delete;

private:
    std::string watchFiles();
    void watch();

    std::string storePath_;
    std::string fileName_;
    std::function<void()> onFilesChanged_;
    int inotifyFd_ = -1;
    int directoryWatch_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace norv
