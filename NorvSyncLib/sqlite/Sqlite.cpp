/*
 * Wraps one SQLite connection and turns failing result codes into SqliteError. Database keeps each
 * compiled Statement in a map under its SQL text and lends it out as Prepared, which resets it
 * afterwards. ScopedTransaction runs BEGIN, COMMIT and ROLLBACK through the same map, so it must
 * end before its Database does.
 */
#include "NorvSyncLib/sqlite/Sqlite.hpp"

namespace norv::sqlite {
namespace {

// The message belongs to the connection's latest call, so this must run before another call on the
// same connection replaces it.
[[noreturn]] void fail(sqlite3* db, int code) {
    throw SqliteError(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

void check(sqlite3* db, int code) {
    if (code != SQLITE_OK) fail(db, code);
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    check(db_, sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                  &statement_, nullptr));
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, std::int64_t value) {
    check(db_, sqlite3_bind_int64(statement_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(db_, sqlite3_bind_double(statement_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before step().
    check(db_, sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bindBlob(int index, const void* data, size_t size) {
    // A zero-length blob, not NULL: an empty document is a value.
    check(db_, size == 0 ? sqlite3_bind_zeroblob(statement_, index, 0)
                         : sqlite3_bind_blob64(statement_, index, data, size, SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bindNull(int index) {
    check(db_, sqlite3_bind_null(statement_, index));
    return *this;
}

int Statement::indexOf(const char* name) const { return sqlite3_bind_parameter_index(statement_, name); }

bool Statement::step() {
    int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    fail(db_, code);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // The result is ignored because it only repeats the error of the last step(), which has thrown
    // it already. A reset keeps the bindings, so they are cleared separately; a parameter left
    // unbound in the next run is then NULL, not an old value.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

int Statement::columnCount() const { return sqlite3_column_count(statement_); }

bool Statement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

double Statement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::string Statement::text(int column) const {
    // The text is fetched before its length, since fetching may convert the value and change its
    // byte count. NULL comes back as an empty string; isNull() tells the two apart.
    auto data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
}

std::string Statement::blob(int column) const {
    auto data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
}

Database::Database(const std::string& path, Access access, const char* vfs) {
    const int mode = access == Access::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int code = sqlite3_open_v2(path.c_str(), &db_, mode | SQLITE_OPEN_NOMUTEX, vfs);
    if (code != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        // A failed open can still leave a handle, and the destructor does not run when the
        // constructor throws. The message is copied first because closing frees it.
        sqlite3_close(db_);
        throw SqliteError(code, message);
    }
    sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() {
    // Statements are finalized first: sqlite3_close() refuses to close a connection that still has
    // some.
    statements_.clear();
    sqlite3_close(db_);
}

void Database::execute(std::string_view sql) {
    char* error = nullptr;
    int code = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(code);
        sqlite3_free(error);
        throw SqliteError(code, message);
    }
}

Prepared Database::prepared(const std::string& sql) {
    auto found = statements_.find(sql);
    // The same text yields the same Statement, so two loans of it must not overlap: the end of one
    // would reset the other's rows and bindings.
    if (found == statements_.end()) found = statements_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
    return Prepared(*found->second);
}

std::int64_t Database::queryInteger(std::string_view sql) {
    auto statement = prepared(std::string(sql));
    return statement->step() ? statement->integer(0) : 0;
}

// Prepared once per connection: parsing BEGIN and ROLLBACK anew took a quarter of the time of a
// read transaction of one row.
ScopedTransaction::ScopedTransaction(Database& db, Kind kind) : db_(db) {
    // BEGIN IMMEDIATE takes the write lock here, while a plain BEGIN takes its snapshot only at
    // the first read.
    db_.prepared(kind == Kind::write ? "BEGIN IMMEDIATE" : "BEGIN")->run();
}

ScopedTransaction::~ScopedTransaction() {
    if (!open_) return;
    try {
        db_.prepared("ROLLBACK")->run();
    } catch (const SqliteError&) {
        // SQLite already rolled back (e.g. after an I/O error); nothing is left to undo.
    }
}

void ScopedTransaction::commit() {
    db_.prepared("COMMIT")->run();
    // Reached only when COMMIT succeeded; after a failed one open_ stays true and the destructor
    // rolls back.
    open_ = false;
}

}  // namespace norv::sqlite
