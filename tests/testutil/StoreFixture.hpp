#pragma once
// A DataStore over a fresh file in a temporary home, far from UTC, plus direct SQL on its file
// for what another program (or an older version) might have written.

#include "NorvSyncLib/query/QueryEngine.hpp"
#include "NorvSyncLib/store/DataStore.hpp"
#include "testutil/Await.hpp"
#include "testutil/Records.hpp"
#include "testutil/ScopedTimeZone.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

namespace norv::test {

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

// A query of the stamp the file keeps for a transaction, whichever place holds it (the record's
// row; mirror_stamps for a record without one): one row of `stamp` and `members`, NULL when there
// is none. `keySql` is an SQL expression of the key as the store keeps it.
inline std::string transactionStampSql(const std::string& keySql) {
    return "SELECT coalesce(t.mirrorStamp, m.stamp) AS stamp, CASE WHEN t.mirrorStamp IS NOT NULL THEN t.mirrorMembers "
           "ELSE m.members END AS members FROM (SELECT 1) LEFT JOIN (SELECT mirrorStamp, mirrorMembers FROM transactions "
           "WHERE uuid = " + keySql + " ORDER BY pk LIMIT 1) t LEFT JOIN mirror_stamps m ON m.kind = 'transaction' AND m.key = " +
           keySql;
}

// SQL that lays a store out as versions before 1.11.0 did: every stamp in mirror_stamps, the
// records' rows without stamp columns (and no tombstones kept aside, as before 1.13.0). A test
// makes an older store of a new one with it.
inline std::string stampsOutOfRowsSql() {
    std::string sql;
    for (const auto& [table, kind] : {std::pair{"transactions", "transaction"}, {"sessions", "session"}, {"session_steps", "step"}}) {
        sql += std::string("INSERT INTO mirror_stamps (kind, key, stamp, queued, members) SELECT '") + kind +
               "', uuid, mirrorStamp, mirrorQueued, mirrorMembers FROM " + table + " WHERE mirrorStamp IS NOT NULL;";
        for (const char* trigger : {"_stamp_kept", "_stamp_rekeyed", "_stamp_written"}) {
            sql += std::string("DROP TRIGGER ") + table + trigger + ";";
        }
        for (const char* column : {"mirrorStamp", "mirrorQueued", "mirrorMembers", "mirrorLife"}) {
            sql += std::string("ALTER TABLE ") + table + " DROP COLUMN " + column + ";";
        }
    }
    return sql + "ALTER TABLE mirror_stamps DROP COLUMN gone; ALTER TABLE mirror_stamps DROP COLUMN life; "
                 "ALTER TABLE mirror_parked DROP COLUMN life;";  // since 1.13.0
}

class StoreFixture : public ::testing::Test {
protected:
    ScopedTimeZone zone_{"Pacific/Kiritimati"};  // UTC+14: a day taken in UTC would show
    TempHome home_;
    std::string path_ = home_.path() + "/orbwell.store";
    asio::thread_pool pool_{2};
    std::unique_ptr<DataStore> store_ = std::make_unique<DataStore>(path_, std::make_unique<QueryEngine>());

    template <class T>
    T run(asio::awaitable<T> operation) {
        return await(pool_, std::move(operation));
    }
};

}  // namespace norv::test
