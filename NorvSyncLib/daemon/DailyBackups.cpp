/*
 * Keeps a limited number of dated store copies, made by a background thread. Once an hour the
 * thread makes today's copy if its file does not exist, then deletes the oldest beyond the limit.
 * The file names are the only record of what was done, so a restart on the same day makes no
 * second copy. The mutex guards just the stop flag, and the copying runs without it.
 */
#include "NorvSyncLib/daemon/DailyBackups.hpp"

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/common/SettingsFile.hpp"
#include "NorvSyncLib/protocol/TextForms.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

namespace norv {
namespace {

constexpr const char* kPrefix = "orbwell-";
constexpr const char* kSuffix = ".store";
constexpr auto kCheckEvery = std::chrono::hours(1);

int copiesKept(const std::string& value, const std::string& where) {
    // At most three digits keeps std::stoi from overflowing. An empty, signed or longer value
    // becomes -1 and fails the range check, as "400" does; "007" is read as 7.
    const bool digits = !value.empty() && value.size() <= 3 &&
                        std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
    const int copies = digits ? std::stoi(value) : -1;
    if (copies < 0 || copies > 366) throw std::runtime_error(where + ": daily-backups must be a number from 0 to 366");
    return copies;
}

}  // namespace

DaemonSettings loadDaemonSettings(const std::string& path) {
    DaemonSettings settings;
    readSettingLines(path, "daily-backups = COPIES", [&](const std::string& key, const std::string& value, const std::string& where) {
        // An unknown key is an error, so a misspelt setting is reported instead of being ignored.
        if (key != "daily-backups") throw std::runtime_error(where + ": expected daily-backups = COPIES");
        settings.dailyBackups = copiesKept(value, where);
    });
    return settings;
}

std::string dailyBackupName(const std::string& day) { return kPrefix + day + kSuffix; }

bool isDailyBackupName(const std::string& name) {
    // Zeros in the sample mark where a digit must stand; other characters must match exactly. The
    // calendar is not checked, so month 99 passes.
    const std::string sample = dailyBackupName("0000-00-00");
    if (name.size() != sample.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    for (size_t at = 0; at < name.size(); ++at) {
        const bool digitWanted = sample[at] == '0';
        if (digitWanted != (std::isdigit(static_cast<unsigned char>(name[at])) != 0)) return false;
        if (!digitWanted && name[at] != sample[at]) return false;
    }
    return true;
}

std::vector<std::string> dailyBackupsBeyond(std::vector<std::string> names, int keep) {
    // Files of other names in the folder are dropped here, so they are neither counted nor offered
    // for removal.
    std::erase_if(names, [](const std::string& name) { return !isDailyBackupName(name); });
    // The day in the name orders them.
    std::sort(names.begin(), names.end(), std::greater<>());
    if (names.size() <= static_cast<size_t>(std::max(keep, 0))) return {};
    // Newest first, the names after the first `keep` are surplus: with days 01, 02 and 03 and
    // `keep` 2, only day 01 is returned. A negative `keep` counts as 0.
    return {names.begin() + std::max(keep, 0), names.end()};
}

// The thread uses the other members at once, so thread_ must stay the last one declared: members
// are initialised in that order.
DailyBackups::DailyBackups(std::string directory, int keep, TakeBackup takeBackup, Log log)
    : directory_(std::move(directory)), keep_(keep), takeBackup_(std::move(takeBackup)), log_(std::move(log)),
      thread_([this] { run(); }) {}

DailyBackups::~DailyBackups() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // test of the flag and its wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void DailyBackups::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Released during the slow file work, so that the destructor can set the flag meanwhile;
        // the loop sees it right after the copy.
        lock.unlock();
        takeTodaysCopy();
        removeOldCopies();
        lock.lock();
        // The hourly wake-up both notices a new day and retries a failed copy. The predicate makes
        // a stop request end the wait early.
        wake_.wait_for(lock, kCheckEvery, [this] { return stopping_; });
    }
}

void DailyBackups::takeTodaysCopy() {
    const std::string path = directory_ + "/" + dailyBackupName(formatDayDate(currentTime()));
    try {
        // Makes the later checks of the same day cheap, and keeps takeBackup_ from being given a
        // path already in use.
        if (std::filesystem::exists(path)) return;
        createPrivateDirectories(directory_);
        const BackupDTO copy = takeBackup_(path);
        log_("Daily backup written: " + copy.path + " (" + std::to_string(copy.transactions) + " transactions, " +
             std::to_string(copy.sessions) + " sessions)");
    } catch (const std::exception& error) {
        // Caught here because an exception leaving the thread's function would end the whole
        // process.
        log_("Daily backup failed: " + std::string(error.what()) + "; trying again in an hour");
    }
}

void DailyBackups::removeOldCopies() {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a folder that does not exist yet gives an empty listing instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
        names.push_back(entry.path().filename().string());
    }
    for (const auto& name : dailyBackupsBeyond(std::move(names), keep_)) {
        if (::unlink((directory_ + "/" + name).c_str()) != 0) log_("Cannot remove an old daily backup: " + name);
    }
}

}  // namespace norv
