#pragma once
// The SQLite engine under the store, which knows no record: connections, the group-commit writer,
// read connections and point-read turns, the file watcher, and the jobs they run (Jobs.hpp).
//
// This header: a thin RAII layer over one SQLite connection: prepared statements kept for reuse,
// typed binding and reading, and a scoped SQL transaction that commits when asked and rolls back
// otherwise.
// Every failure throws SqliteError with SQLite's own message. A Database and its statements are
// used by one thread at a time (the thread that has it: the writer, or a reader on loan).

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norv::sqlite {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binding by 1-based position; an empty optional binds NULL.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bindBlob(int index, const void* data, size_t size);
    Statement& bindNull(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bindNull(index);
    }
    // The position of a named parameter (":name"), 0 when the statement has none.
    int indexOf(const char* name) const;

    // Advances to the next row; false when there is none.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    // Makes the statement ready for new bindings and a new run.
    void reset();

    int columnCount() const;
    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::string blob(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// A reused statement on loan: reset when the loan ends, so that no read stays open between
// operations.
class Prepared {
public:
    explicit Prepared(Statement& statement) : statement_(statement) {}
    ~Prepared() { statement_.reset(); }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    Statement* operator->() const { return &statement_; }
    Statement& operator*() const { return statement_; }

private:
    Statement& statement_;
};

class Database {
public:
    enum class Access { readWrite, readOnly };
    // Opens the database file (read-write ones create it when missing) through the named file
    // system (SQLite's default without one); throws SqliteError.
    explicit Database(const std::string& path, Access access = Access::readWrite, const char* vfs = nullptr);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return db_; }
    // Runs one or more statements without results.
    void execute(std::string_view sql);
    // The statement for this SQL text, prepared on first use and kept for reuse.
    Prepared prepared(const std::string& sql);
    // The single integer a query such as "PRAGMA user_version" returns; its statement is kept for
    // reuse, as prepared() keeps it (the writer asks a few such questions every batch).
    std::int64_t queryInteger(std::string_view sql);

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
};

// BEGIN on construction; commit() makes the changes permanent; leaving the scope without
// commit() rolls everything back. A read transaction sees one state of the file throughout.
class ScopedTransaction {
public:
    enum class Kind { read, write };
    ScopedTransaction(Database& db, Kind kind);
    ~ScopedTransaction();
    ScopedTransaction(const ScopedTransaction&) = delete;
    ScopedTransaction& operator=(const ScopedTransaction&) = delete;
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

}  // namespace norv::sqlite
