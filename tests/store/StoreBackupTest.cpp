// Backups taken while writers write, and restores that check what they put back and keep what
// they replace; the daily copies' names and settings.

#include "NorvSyncLib/daemon/DailyBackups.hpp"
#include "NorvSyncLib/query/QueryEngine.hpp"
#include "NorvSyncLib/store/StoreBackup.hpp"
#include "testutil/Eventually.hpp"
#include "testutil/Records.hpp"
#include "testutil/StoreFixture.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace norv {
namespace {

using test::key;
namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted to be comparable with a literal
// list.
std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class StoreBackup : public test::StoreFixture {
protected:
    std::string copyPath_ = home_.path() + "/copies/copy.store";

    // Copies get a directory of their own, so a test can list it and notice leftover partial
    // files.
    void SetUp() override { fs::create_directory(home_.path() + "/copies"); }

    // Returns only once the store has answered, which lets the tests treat each call as a finished
    // write.
    void upsert(int n, const char* date = "2024-03-01") { run(store_->upsert(test::transaction(key(n), date))); }
    bool holds(DataStore& store, int n) { return run(store.get(key(n))).has_value(); }
};

// Writes answered before the backup starts must be in the copy; writes that overlap it may be
// there or not. That is why the counts are taken just before the call and the writers stop only
// after it.
TEST_F(StoreBackup, ACopyTakenWhileFourClientsWriteHoldsEveryWriteAnsweredBeforeIt) {
    constexpr int kWriters = 4;
    std::array<std::atomic<int>, kWriters> answered{};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value because the loop variable changes while the
        // threads run; the counters and the stop flag are shared by reference.
        writers.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                // Each writer has its own range of keys, so none overwrites another's: the seventh
                // write of writer 2 goes to key 200006.
                upsert(w * 100000 + i);
                // Raised only after the write was answered, so the count never includes one still
                // under way.
                answered[w] = i + 1;
            }
        });
    }
    // Waiting for fifty writes from each thread makes sure the backup starts while all of them are
    // busy.
    ASSERT_TRUE(test::eventually([&] {
        return std::all_of(answered.begin(), answered.end(), [](const auto& count) { return count >= 50; });
    }));
    std::array<int, kWriters> before{};
    for (int w = 0; w < kWriters; ++w) before[w] = answered[w];
    const BackupDTO copy = run(store_->backup(copyPath_));
    stop = true;
    for (auto& writer : writers) writer.join();

    EXPECT_EQ(copy.path, copyPath_);
    EXPECT_EQ(test::textOnFile(copyPath_, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(test::textOnFile(copyPath_, "PRAGMA journal_mode"), "delete");  // one file, no log beside it
    // The reported count is checked against the copy itself, since the live store has moved on by
    // then.
    EXPECT_EQ(copy.transactions, test::integerOnFile(copyPath_, "SELECT count(*) FROM transactions"));
    EXPECT_EQ(copy.bytes, static_cast<std::int64_t>(fs::file_size(copyPath_)));
    struct stat info {};
    ASSERT_EQ(::stat(copyPath_.c_str(), &info), 0);
    // Only the owner may read or write the copy.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing but the finished copy remains, so no temporary file was left beside it.
    EXPECT_EQ(namesIn(home_.path() + "/copies"), std::vector<std::string>{"copy.store"});

    DataStore opened(copyPath_, std::make_unique<QueryEngine>());
    for (int w = 0; w < kWriters; ++w) {
        // If writer 1 had 60 writes answered, keys 100000 to 100059 must be found.
        for (int i = 0; i < before[w]; ++i) ASSERT_TRUE(holds(opened, w * 100000 + i)) << "writer " << w << " write " << i;
    }
}

TEST_F(StoreBackup, ABackupIsRefusedWhereItCouldLoseOrMisplaceAFile) {
    std::ofstream(home_.path() + "/copies/taken") << "someone's file";
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"relative.store", "the backup's path must be absolute: relative.store"},
        {home_.path() + "/copies/taken", home_.path() + "/copies/taken exists; name a new file"},
        {home_.path() + "/missing/copy.store", "cannot write beside " + home_.path() + "/missing/copy.store"},
    };
    for (const auto& c : cases) {
        try {
            run(store_->backup(c.path));
            ADD_FAILURE() << c.path << " was written";
        } catch (const std::exception& error) {
            // Looks for the text inside the message, so wording around it may differ.
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
    // A refused backup leaves no new file behind, and the existing one keeps its content.
    EXPECT_EQ(namesIn(home_.path() + "/copies"), std::vector<std::string>{"taken"});
    std::string kept;
    std::getline(std::ifstream(home_.path() + "/copies/taken"), kept);
    EXPECT_EQ(kept, "someone's file");
}

// The copy holds 1, 2 and 3. Afterwards 4 is added and 1 deleted, so the restored store and the
// replaced one both count three transactions and only the keys tell them apart.
TEST_F(StoreBackup, ARestoreBringsTheCopyBackKeepsTheReplacedStoreAndOutdatesOldCursors) {
    for (int n = 1; n <= 3; ++n) upsert(n);
    const BackupDTO copy = run(store_->backup(copyPath_));
    upsert(4);
    ASSERT_TRUE(run(store_->delete_(key(1))));
    const std::int64_t cursor = run(store_->changes(0, 10000)).cursor;
    // The store is closed before its file is replaced, so no open connection goes on using the old
    // one.
    store_.reset();

    const StoreCopySummary restored = restoreStore(copyPath_, path_);
    EXPECT_EQ(restored.transactions, 3);
    EXPECT_EQ(restored.transactions, copy.transactions);
    EXPECT_EQ(test::integerOnFile(replacedPath(path_), "SELECT count(*) FROM transactions"), 3);  // 2, 3 and 4
    // A log of the replaced store does not belong to the restored file and must not stay beside
    // it.
    EXPECT_FALSE(fs::exists(path_ + "-wal"));

    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    EXPECT_TRUE(store_->tookNewDeviceId());  // a mirror pulls what it lacks from the start
    EXPECT_TRUE(holds(*store_, 1));
    EXPECT_FALSE(holds(*store_, 4));
    // A client's cursor of the replaced store would skip changes: it is told to list again.
    EXPECT_THROW(run(store_->changes(cursor, 10)), DataStoreError);
    // Listing from 0 still works, and its cursor lies past the old one, so positions in the two
    // stores cannot be confused.
    const ChangePage everything = run(store_->changes(0, 10000));
    EXPECT_GT(everything.cursor, cursor);
    upsert(5);
    EXPECT_EQ(run(store_->changes(everything.cursor, 10)).changes.at(0).key, key(5));
}

// The copy is taken before the first write, so it has no changes of its own to number from. The
// numbering must still pass what the replaced store had reached, or a client holding the old
// cursor would miss new changes.
TEST_F(StoreBackup, ARestoreOfAnEmptyStoreStillNumbersPastTheReplacedOne) {
    run(store_->backup(copyPath_));
    for (int n = 1; n <= 3; ++n) upsert(n);
    const std::int64_t cursor = run(store_->changes(0, 10000)).cursor;
    store_.reset();
    restoreStore(copyPath_, path_);
    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    EXPECT_THROW(run(store_->changes(cursor, 10)), DataStoreError);
    const std::int64_t fresh = run(store_->changes(0, 10000)).cursor;
    upsert(7);
    const auto after = run(store_->changes(fresh, 10)).changes;
    ASSERT_EQ(after.size(), 1u);
    // The first write after the restore is numbered above the old cursor.
    EXPECT_GT(after[0].n, cursor);
}

// Each bad copy fails for a different reason, and all are tried against the same store, which must
// come through unchanged.
TEST_F(StoreBackup, ARestoreRefusesWhatIsNotAWholeStoreOfThisVersionAndLeavesTheStoreAlone) {
    upsert(1);
    run(store_->backup(copyPath_));
    store_.reset();
    const std::string copies = home_.path() + "/copies/";
    std::ofstream(copies + "text.store") << "Date,Amount\n2024-03-01,-4.50\n";
    // A valid SQLite file, but with none of the store's tables: being a database is not enough.
    test::runOnFile(copies + "other.sqlite", "CREATE TABLE notes (body TEXT)");
    fs::copy_file(copyPath_, copies + "newer.store");
    // The schema version is kept in user_version, two digits to a part: 990000 is reported as
    // 99.0.0.
    test::runOnFile(copies + "newer.store", "PRAGMA user_version = 990000");
    fs::copy_file(copyPath_, copies + "damaged.store");
    {
        std::fstream damaged(copies + "damaged.store", std::ios::in | std::ios::out | std::ios::binary);
        // Opened for reading and writing so the file is not truncated. Exactly its last 4096 bytes
        // are overwritten, which keeps the size and the header intact and leaves the damage to be
        // found by checking the content.
        damaged.seekp(static_cast<std::streamoff>(fs::file_size(copies + "damaged.store")) - 4096);
        damaged << std::string(4096, '\x5a');
    }
    fs::copy_file(copyPath_, copies + "logged.store");
    // Commits may still sit only in a log, so a file with one beside it cannot be taken as a whole
    // copy.
    std::ofstream(copies + "logged.store-wal") << "frames";

    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {"text.store", "text.store is not a NorvSync store"},
        {"other.sqlite", "other.sqlite is not a NorvSync store"},
        {"newer.store", "newer.store is a store of schema 99.0.0, newer than the"},
        {"damaged.store", "damaged.store is damaged"},
        {"logged.store", "logged.store has a write-ahead log beside it"},
        {"missing.store", "cannot read " + copies + "missing.store"},
    };
    for (const auto& c : cases) {
        try {
            restoreStore(copies + c.file, path_);
            ADD_FAILURE() << c.file << " was restored";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
    // Nothing was set aside, since the refusals came before the store was touched.
    EXPECT_FALSE(fs::exists(replacedPath(path_)));
    EXPECT_EQ(namesIn(home_.path()), (std::vector<std::string>{"copies", "orbwell.store"}));
    store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());
    EXPECT_TRUE(holds(*store_, 1));
    // Only a restore that goes through gives the store a new device id.
    EXPECT_FALSE(store_->tookNewDeviceId());
}

TEST(DailyBackups, TheNewestCopiesAreKeptAndNothingElseIsTouched) {
    const std::vector<std::string> names = {"orbwell-2024-03-01.store", "orbwell-2024-02-28.store", "notes.txt",
                                            "orbwell-2024-03-02.store", "orbwell-2024-3-03.store",
                                            "orbwell-2024-03-03.store.partial-Ab12Cd"};
    // Three names fit the pattern. Keeping the newest two leaves 2024-02-28 to remove; the text
    // file, the one-digit month and the partial copy are neither counted nor listed.
    EXPECT_EQ(dailyBackupsBeyond(names, 2), (std::vector<std::string>{"orbwell-2024-02-28.store"}));
    // The result runs from newest to oldest, whatever the order of the input.
    EXPECT_EQ(dailyBackupsBeyond(names, 1), (std::vector<std::string>{"orbwell-2024-03-01.store", "orbwell-2024-02-28.store"}));
    EXPECT_TRUE(dailyBackupsBeyond(names, 3).empty());
    EXPECT_EQ(dailyBackupName("2024-03-05"), "orbwell-2024-03-05.store");
}

TEST(DailyBackups, SettingsAreReadOrRefusedWithTheirLine) {
    test::TempHome home;
    const std::string path = home.path() + "/norvsync.conf";
    EXPECT_EQ(loadDaemonSettings(path).dailyBackups, 0);  // no file: none taken
    const struct {
        std::string text;
        int copies;
        std::string error;
    } cases[] = {
        {"# kept a week\n\ndaily-backups = 7\n", 7, ""},
        {"daily-backups=0\n", 0, ""},
        {"daily-backups = many\n", 0, path + " line 1: daily-backups must be a number from 0 to 366"},
        {"\ndaily-backups = 400\n", 0, path + " line 2: daily-backups must be a number from 0 to 366"},
        {"backups = 7\n", 0, path + " line 1: expected daily-backups = COPIES"},
    };
    for (const auto& c : cases) {
        // The temporary stream truncates the file and closes it at the end of the statement, so
        // the text is on disk before it is loaded.
        std::ofstream(path) << c.text;
        try {
            EXPECT_EQ(loadDaemonSettings(path).dailyBackups, c.copies) << c.text;
            // Reached only when loading succeeds, so a case that expects an error fails here if
            // none is thrown.
            EXPECT_EQ(c.error, "") << c.text;
        } catch (const std::exception& error) {
            // The whole message is compared; a case that expects a value has an empty error and so
            // fails here if loading throws.
            EXPECT_EQ(error.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace norv
