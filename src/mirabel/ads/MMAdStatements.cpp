/*
 * Runs parameterised SQL for the ad databases. Compiling and binding happen in prepare, which
 * eachRow, run and createTable share; each then drives its statement to the end and turns a
 * failure into a log line and a false result. The error travels in a local object from the failing
 * call to the log, so these callers see no more than success or failure. Two helpers at the end
 * round doubles by way of decimal text.
 */
#include "src/mirabel/ads/MMAdStatements.h"

#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace quillan::mirabel::adsql {

std::unique_ptr<store::SqliteStatement> prepare(store::SqliteDb& db, const std::string& sql,
                                                const std::vector<foundation::Value>& values, foundation::Error* error) {
    std::unique_ptr<store::SqliteStatement> statement;
    if (!db.prepare(sql, statement, error)) return nullptr;
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
    for (std::size_t i = 0; i < values.size(); ++i) statement->bind(static_cast<int>(i + 1), values[i]);
    return statement;
}

bool nextRow(store::SqliteStatement& statement, bool* failed, foundation::Error* error) {
    // A false step means either the end or a failure, and a non-empty domain is what tells them
    // apart. The error starts fresh here because one left over in the caller's object would make a
    // normal end look like a failure.
    foundation::Error stepError;
    bool row = statement.step(&stepError);
    *failed = !row && !stepError.domain.empty();
    if (*failed && error) *error = stepError;
    return row;
}

bool eachRow(store::SqliteDb& db, const std::string& sql, const std::vector<foundation::Value>& values,
             const char* failure, const std::function<void(store::SqliteStatement&)>& row) {
    foundation::Error error;
    auto statement = prepare(db, sql, values, &error);
    // Covers the statement that did not compile; otherwise nextRow overwrites the flag at each
    // step and the last step decides.
    bool failed = !statement;
    if (statement) {
        while (nextRow(*statement, &failed, &error)) row(*statement);
    }
    if (failed) MirabelAnalyticsManager::sharedInstance().logInternal("%s: '%s'", failure, message(error).c_str());
    return !failed;
}

bool run(store::SqliteDb& db, const Statements& statements, const char* failure, bool markStepFailures) {
    auto& manager = MirabelAnalyticsManager::sharedInstance();
    // No transaction is opened here: statements that ran before a failing one keep their effect
    // unless the caller wrapped the list in one. An empty list succeeds.
    for (const auto& [sql, values] : statements) {
        foundation::Error error;
        auto statement = prepare(db, sql, values, &error);
        if (!statement) {
            manager.logInternal("%s: '%s'", failure, message(error).c_str());
            return false;
        }
        if (!statement->run(&error)) {
            manager.logInternal("%s: '%s'%s", failure, message(error).c_str(), markStepFailures ? "." : "");
            return false;
        }
    }
    return true;
}

bool createTable(store::SqliteDb& db, const char* sql) {
    auto& manager = MirabelAnalyticsManager::sharedInstance();
    foundation::Error error;
    auto statement = prepare(db, sql, {}, &error);
    if (!statement) {
        manager.logInternal("Error creating ad db: failed to prepare statement with message '%s'.", message(error).c_str());
        return false;
    }
    if (!statement->run(&error)) {
        manager.logInternal("Error creating ad db: failed to create cachedAds table with message '%s'.",
                            message(error).c_str());
        return false;
    }
    return true;
}

// 0.123456789 comes back as the double nearest 0.1234568.
double sevenDecimals(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.7f", seconds);
    return std::strtod(text, nullptr);
}

// "%f" writes six places, so 0.1234567 comes back as 0.123457.
double sixDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return std::strtod(text, nullptr);
}

} // namespace quillan::mirabel::adsql
