#pragma once
// A DataStore over a fresh file in a temporary home, far from UTC, plus direct SQL on its file
// for what another program (or an older version) might have written.

#include "NorvSyncLib/store/DataStore.hpp"
#include "testutil/Await.hpp"
#include "testutil/ScopedTimeZone.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

namespace norv::test {

// Keys of the form 00000000-0000-4000-8000-0000000000NN.
inline std::string key(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Runs SQL on the store file through a connection of its own, as another program would.
inline void runOnFile(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// The first value `sql` reads from the store file, through a connection of its own, read by
// `read` from the statement; `none` when there is no row.
template <class Value, class Read>
Value firstOnFile(const std::string& path, const std::string& sql, Value none, Read read) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    Value value = none;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        value = read(statement);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// The one integer `sql` reads from the store file, through a connection of its own.
inline std::int64_t integerOnFile(const std::string& path, const std::string& sql) {
    return firstOnFile<std::int64_t>(path, sql, -1, [](sqlite3_stmt* row) { return sqlite3_column_int64(row, 0); });
}

// The one text `sql` reads from the store file.
inline std::string textOnFile(const std::string& path, const std::string& sql) {
    return firstOnFile<std::string>(path, sql, "(nothing)", [](sqlite3_stmt* row) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)));
    });
}

class StoreFixture : public ::testing::Test {
protected:
    ScopedTimeZone zone_{"Pacific/Kiritimati"};  // UTC+14: a day taken in UTC would show
    TempHome home_;
    std::string path_ = home_.path() + "/orbwell.store";
    asio::thread_pool pool_{2};
    std::unique_ptr<DataStore> store_ = std::make_unique<DataStore>(path_);

    template <class T>
    T run(asio::awaitable<T> operation) {
        return await(pool_, std::move(operation));
    }
};

}  // namespace norv::test
