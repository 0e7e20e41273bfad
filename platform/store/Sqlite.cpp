/*
 * Holds one SQLite connection and a map from SQL text to compiled statement, and hands out
 * short-lived wrappers around those statements. A caller opens the database, prepares, binds by
 * index, then either steps row by row and reads columns or runs to the end. The wrapper's
 * destructor makes the statement reusable, while close finalizes what the map holds, so no wrapper
 * may outlive close. Errors that SQLite returns from opening, preparing, stepping or exec are
 * built by SqliteDb::lastError.
 */
#include "platform/store/Sqlite.h"

#include "platform/store/Model.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

namespace quillan::store {

using foundation::Error;
using foundation::Value;

// The cache owns the statement, so it is reset and not finalized. The reset ends a read left half
// way, which would otherwise keep its read transaction open, and clearing drops pointers left by
// borrowing binds. A moved-from wrapper holds null and skips both.
SqliteStatement::~SqliteStatement() {
    if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

// SQLITE_TRANSIENT makes SQLite copy text and bytes before the call returns, so the value may
// change or go away at once.
void SqliteStatement::bind(int index, const Value& value) { bind(index, value, SQLITE_TRANSIENT); }

void SqliteStatement::bindBorrowing(int index, const Value& value) { bind(index, value, SQLITE_STATIC); }

void SqliteStatement::bind(int index, const Value& value, void (*keep)(void*)) {
    switch (value.type()) {
    case Value::Type::Null: sqlite3_bind_null(stmt_, index); break;
    // SQLite has no boolean storage class: true is stored as 1 and false as 0, and value() reads a
    // nonzero integer back as true.
    case Value::Type::Boolean: sqlite3_bind_int64(stmt_, index, value.boolValue() ? 1 : 0); break;
    case Value::Type::Integer: sqlite3_bind_int64(stmt_, index, value.integerValue()); break;
    case Value::Type::Real:
    case Value::Type::Decimal: sqlite3_bind_double(stmt_, index, value.doubleValue()); break;
    case Value::Type::String: {
        const std::string& s = *value.string();
        sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), keep);
        break;
    }
    case Value::Type::Data: {
        const auto& d = *value.data();
        sqlite3_bind_blob(stmt_, index, d.data(), static_cast<int>(d.size()), keep);
        break;
    }
    case Value::Type::Date: sqlite3_bind_double(stmt_, index, value.date()->seconds); break;
    default: sqlite3_bind_null(stmt_, index); break; // collections are never attribute values
    }
}

void SqliteStatement::bindInt(int index, long long value) { sqlite3_bind_int64(stmt_, index, value); }

void SqliteStatement::bindText(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::bindTextBorrowing(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void SqliteStatement::bindNull(int index) { sqlite3_bind_null(stmt_, index); }

// SQLite refuses a bind on a statement that was stepped and not yet reset, so this comes before
// binding the next set of values.
void SqliteStatement::reset() { sqlite3_reset(stmt_); }

// False covers both the end of the rows and a failure. At a normal end *error is left untouched,
// so a caller telling the two apart must pass in an error that is clear.
bool SqliteStatement::step(Error* error) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if (error) *error = db_->lastError(rc, sqlite3_sql(stmt_));
    return false;
}

bool SqliteStatement::run(Error* error) {
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {}
    if (rc == SQLITE_DONE) return true;
    if (error) *error = db_->lastError(rc, sqlite3_sql(stmt_));
    return false;
}

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

long long SqliteStatement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double SqliteStatement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string SqliteStatement::text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    // Asked for after the text call, because that call may convert the column to UTF-8 and change
    // its size. Pointer plus count also keeps embedded zero bytes.
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

Value SqliteStatement::value(int column, AttributeType type) const {
    // NULL is tested first, since the readers below would turn it into 0 or empty text.
    if (isNull(column)) return Value();
    switch (type) {
    case AttributeType::String: return Value(text(column));
    case AttributeType::Integer: return Value(sqlite3_column_int64(stmt_, column));
    case AttributeType::Boolean: return Value(sqlite3_column_int64(stmt_, column) != 0);
    case AttributeType::Double: return Value(sqlite3_column_double(stmt_, column));
    case AttributeType::Date: return Value(foundation::Date{sqlite3_column_double(stmt_, column)});
    case AttributeType::Data: {
        // For a zero-length blob SQLite returns a null pointer and a count of 0, which gives an
        // empty range.
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
        int n = sqlite3_column_bytes(stmt_, column);
        return Value(foundation::Data(p, p + n));
    }
    }
    return Value();
}

namespace {

// Nothing in the process reads SQLite's memory statistics, and keeping them costs a global lock on
// every allocation SQLite makes. This can only be set before SQLite's first use, so it is set as
// the program starts, before any thread can be using SQLite (later it would be refused).
[[maybe_unused]] const bool gMemoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

// Per-connection small blocks for parsing and stepping statements, so that an insert does not go
// to the allocator for each of its temporary records.
constexpr int kLookasideSlotSize = 1200;
// 1200 bytes times 500 slots is 600,000 bytes for each connection.
constexpr int kLookasideSlots = 500;

} // namespace

bool SqliteDb::open(const std::string& path, Error* error) {
    close();
    // A new database is the user's alone from its first byte; its journal and write-ahead files
    // take the database file's permissions.
    if (path != ":memory:" && !path.empty()) {
        // O_CREAT applies mode 0600 only to a file it creates, so an existing database keeps its
        // permissions. A failure here is passed over; sqlite3_open_v2 decides whether the path can
        // be opened.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    // The connection's own mutex is left out: its one owner (the coordinator) holds its lock
    // around every use of the connection and its statements.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // SQLite usually returns a handle even when opening fails, and the message lives in it, so
    // lastError must run before close.
    if (rc != SQLITE_OK) {
        if (error) *error = lastError(rc, "open " + path);
        close();
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    // This must come before any statement is prepared: SQLite refuses to change the lookaside
    // while its slots are in use.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, kLookasideSlotSize, kLookasideSlots);
    return true;
}

bool SqliteDb::isReadOnly() const { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

void SqliteDb::close() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// Two wrappers for the same SQL text share one sqlite3_stmt, so the first must be finished with
// before that text is prepared again; their bindings and row position are common.
bool SqliteDb::prepare(const std::string& sql, std::unique_ptr<SqliteStatement>& out, Error* error) {
    if (!db_) {
        if (error) *error = Error::withDescription(kSQLiteErrorDomain, SQLITE_MISUSE, "no store is open");
        return false;
    }
    auto it = cache_.find(sql);
    sqlite3_stmt* stmt = nullptr;
    if (it != cache_.end()) {
        stmt = it->second;
    } else {
        // With no tail pointer, only the first statement in sql is compiled; a script of several
        // goes through exec.
        int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
        if (rc != SQLITE_OK) {
            if (error) *error = lastError(rc, sql);
            sqlite3_finalize(stmt);
            return false;
        }
        cache_[sql] = stmt;
    }
    out = std::make_unique<SqliteStatement>(*this, stmt);
    return true;
}

bool SqliteDb::exec(const std::string& sql, Error* error) {
    if (!db_) {
        if (error) *error = Error::withDescription(kSQLiteErrorDomain, SQLITE_MISUSE, "no store is open");
        return false;
    }
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        if (error) *error = lastError(rc, sql);
        return false;
    }
    return true;
}

long long SqliteDb::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

// Passing -1 reads the limit without changing it.
int SqliteDb::variableLimit() const { return db_ ? sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1) : 999; }

// The timeout belongs to the connection, so it has to be set again after each open.
void SqliteDb::setBusyTimeout(int milliseconds) {
    if (db_) sqlite3_busy_timeout(db_, milliseconds);
}

// Call this straight after the failure, since the next call on the connection can replace its
// message. The failure reason joins both texts, as in "no such table: t (SELECT * FROM t)".
Error SqliteDb::lastError(int code, const std::string& context) const {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    foundation::Dictionary info{
        {foundation::kLocalizedDescriptionKey, Value(message)},
        {"NSSQLiteErrorCode", Value(static_cast<long long>(code))},
        {"NSLocalizedFailureReason", Value(message + " (" + context + ")")},
    };
    return Error(kSQLiteErrorDomain, code, std::move(info));
}

} // namespace quillan::store
