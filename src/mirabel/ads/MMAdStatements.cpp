#include "src/mirabel/ads/MMAdStatements.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace quillan::mirabel::adsql {

std::unique_ptr<store::SqliteStatement> prepare(store::SqliteDb& db, const std::string& sql,
                                                const std::vector<foundation::Value>& values, foundation::Error* error) {
    std::unique_ptr<store::SqliteStatement> statement;
    if (!db.prepare(sql, statement, error)) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) statement->bind(static_cast<int>(i + 1), values[i]);
    return statement;
}

bool nextRow(store::SqliteStatement& statement, bool* failed, foundation::Error* error) {
    foundation::Error stepError;
    bool row = statement.step(&stepError);
    *failed = !row && !stepError.domain.empty();
    if (*failed && error) *error = stepError;
    return row;
}

double sevenDecimals(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.7f", seconds);
    return std::strtod(text, nullptr);
}

double sixDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return std::strtod(text, nullptr);
}

} // namespace quillan::mirabel::adsql
