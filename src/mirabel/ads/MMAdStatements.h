#pragma once
// Statements of the ad-side databases: SQL text that never holds a value, the values bound in
// order, and the SQLite result read strictly (only "done" or "row" is success). Internal to
// src/mirabel/ads.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/store/Sqlite.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::mirabel::adsql {

// The statement with `values` bound to ?1, ?2, ...; nullptr with *error when it does not compile.
std::unique_ptr<store::SqliteStatement> prepare(store::SqliteDb& db, const std::string& sql,
                                                const std::vector<foundation::Value>& values, foundation::Error* error);

// Steps to the next row: true at a row; false at the end (`*failed` clear) or on a failure
// (`*failed` set, *error holding SQLite's message).
bool nextRow(store::SqliteStatement& statement, bool* failed, foundation::Error* error);

// SQLite's message of an error.
inline std::string message(const foundation::Error& error) { return error.localizedDescription(); }

// A text value as the SDK stores it: nothing becomes empty text.
inline foundation::Value text(const std::optional<std::string>& value) { return foundation::Value(value.value_or("")); }
// A time written as "%.7f" seconds since 1970 would be: the same double, rounded to seven places.
double sevenDecimals(double seconds);
// A float written with "%f".
double sixDecimals(double value);

} // namespace quillan::mirabel::adsql
