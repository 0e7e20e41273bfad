#pragma once
// Statements of the ad-side databases: SQL text that never holds a value, the values bound in
// order, and the SQLite result read strictly (only "done" or "row" is success). Internal to
// src/mirabel/ads.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/store/Sqlite.h"

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::mirabel::adsql {

// A text column as SQLite hands it over (nullptr for NULL).
inline const char* columnText(sqlite3_stmt* statement, int column) {
    return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
}

// The statement with `values` bound to ?1, ?2, ...; nullptr with *error when it does not compile.
std::unique_ptr<store::SqliteStatement> prepare(store::SqliteDb& db, const std::string& sql,
                                                const std::vector<foundation::Value>& values, foundation::Error* error);

// Steps to the next row: true at a row; false at the end (`*failed` clear) or on a failure
// (`*failed` set, *error holding SQLite's message).
bool nextRow(store::SqliteStatement& statement, bool* failed, foundation::Error* error);

// Runs a query, handing each row to `row`. False when it does not compile or a step fails, logged
// (internal level) as "<failure>: '<SQLite's message>'".
bool eachRow(store::SqliteDb& db, const std::string& sql, const std::vector<foundation::Value>& values,
             const char* failure, const std::function<void(store::SqliteStatement&)>& row);

// Runs each statement to its end, in order, stopping at the first failure, logged (internal level)
// as "<failure>: '<SQLite's message>'", with a final "." when the statement compiled but its step
// failed and `markStepFailures` is set.
using Statements = std::vector<std::pair<std::string, std::vector<foundation::Value>>>;
bool run(store::SqliteDb& db, const Statements& statements, const char* failure, bool markStepFailures = true);

// Runs a table's CREATE statement (only its first statement when the text holds several), logging
// a failure as the ad caches always have.
bool createTable(store::SqliteDb& db, const char* sql);

// The process's one database of a kind, opened on first use; nothing while it cannot be opened.
template <class Database> std::shared_ptr<Database> sharedDatabase(std::shared_ptr<Database>& slot) {
    if (!slot) {
        auto made = std::make_shared<Database>();
        if (made->dbOK()) slot = made;
    }
    return slot;
}

// SQLite's message of an error.
inline std::string message(const foundation::Error& error) { return error.localizedDescription(); }

// A text value as the SDK stores it: nothing becomes empty text.
inline foundation::Value text(const std::optional<std::string>& value) { return foundation::Value(value.value_or("")); }
// A time written as "%.7f" seconds since 1970 would be: the same double, rounded to seven places.
double sevenDecimals(double seconds);
// A float written with "%f".
double sixDecimals(double value);

} // namespace quillan::mirabel::adsql
