#pragma once
// Thin RAII layer over one SQLite connection: cached prepared statements, values bound as
// parameters (never spliced into SQL text), errors as foundation::Error in "NSSQLiteErrorDomain".

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <memory>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace quillan::store {

enum class AttributeType;

inline constexpr const char* kSQLiteErrorDomain = "NSSQLiteErrorDomain";

class SqliteDb;

// A statement borrowed from the connection's cache; reset and cleared when it goes out of scope.
class SqliteStatement {
public:
    SqliteStatement(SqliteDb& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
    SqliteStatement(SqliteStatement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    void bind(int index, const foundation::Value& value); // 1-based
    // Binds text and bytes without copying them: the value must stay unchanged until this
    // statement is run and gone.
    void bindBorrowing(int index, const foundation::Value& value);
    void bindInt(int index, long long value);
    void bindText(int index, const std::string& text);
    void bindTextBorrowing(int index, const std::string& text);
    void bindNull(int index);
    // Makes a statement that has run ready to run again; the bindings stay.
    void reset();
    // SQLITE_ROW → true, SQLITE_DONE → false, anything else → false with *error set.
    bool step(foundation::Error* error);
    // Runs to completion; false with *error on failure.
    bool run(foundation::Error* error);

    bool isNull(int column) const;
    long long integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    foundation::Value value(int column, AttributeType type) const;
    // The statement itself, for readers of many columns.
    sqlite3_stmt* handle() const { return stmt_; }

private:
    void bind(int index, const foundation::Value& value, void (*keep)(void*));

    SqliteDb* db_;
    sqlite3_stmt* stmt_;
};

class SqliteDb {
public:
    // Opens (creating when missing) the file; false with *error when it cannot be opened.
    bool open(const std::string& path, foundation::Error* error);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    // SQLite opens a file it may not write for reading only, without an error.
    bool isReadOnly() const;
    ~SqliteDb() { close(); }

    // A cached prepared statement; false with *error when the SQL does not compile.
    bool prepare(const std::string& sql, std::unique_ptr<SqliteStatement>& out, foundation::Error* error);
    // Runs SQL without parameters (schema, pragmas, transactions).
    bool exec(const std::string& sql, foundation::Error* error);
    long long changes() const;
    // The most parameters one statement may have.
    int variableLimit() const;
    void setBusyTimeout(int milliseconds);

    foundation::Error lastError(int code, const std::string& context) const;
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

} // namespace quillan::store
