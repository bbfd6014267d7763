#pragma once
// Daily copies of the store in the data directory's "backups" folder, off unless the settings
// file "norvsync.conf" asks for them with a line
//     daily-backups = 7
// (how many daily copies are kept, up to 366; 0 takes none; blank lines and lines starting with # are skipped).
// A copy is named "orbwell-YYYY-MM-DD.store" after the local day it was taken; the daemon takes
// one when it starts and then once a day, on a thread of its own, and removes the oldest beyond
// the number kept. A failed copy is logged and tried again an hour later.

#include "NorvSyncLib/protocol/Messages.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norv {

struct DaemonSettings {
    int dailyBackups = 0;  // daily copies kept; 0: none are taken
};

// The settings in the file at `path`, the defaults when there is none. Throws std::runtime_error
// naming the file and line that cannot be used.
DaemonSettings loadDaemonSettings(const std::string& path);

// The name of the copy taken on `day` (YYYY-MM-DD), and whether a name is one of these.
std::string dailyBackupName(const std::string& day);
bool isDailyBackupName(const std::string& name);
// Of the names in a backups folder, the daily copies to remove so that the newest `keep` stay.
std::vector<std::string> dailyBackupsBeyond(std::vector<std::string> names, int keep);

class DailyBackups {
public:
    using TakeBackup = std::function<BackupDTO(const std::string& path)>;
    using Log = std::function<void(const std::string&)>;

    // Starts the thread; `takeBackup` writes one copy at an absolute path where nothing is.
    DailyBackups(std::string directory, int keep, TakeBackup takeBackup, Log log);
    // Waits for a copy under way, then stops.
    ~DailyBackups();
    DailyBackups(const DailyBackups&) = delete;
    DailyBackups& operator=(const DailyBackups&) = delete;

private:
    void run();
    void takeTodaysCopy();
    void removeOldCopies();

    std::string directory_;
    int keep_;
    TakeBackup takeBackup_;
    Log log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace norv
