/*
 * Opens an SQLite file in a subfolder of the library directory, creating the folder when needed,
 * and inspects or extends the columns of its tables. Opening by name prepares the folder first and
 * then opens the path; the column methods need that connection to be open. Failures are logged
 * through the analytics manager and come back as false or an empty optional, not as exceptions.
 */
#include "src/mirabel/tracking/MMSQLite3DB.h"

#include "platform/foundation/FileManager.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <sqlite3.h>

namespace quillan::mirabel {

namespace {

// A table name as an SQL identifier.
std::string quotedIdentifier(const std::string& name) {
    // Doubling an inner quote keeps it part of the name: a"b becomes "a""b".
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

} // namespace

MMSQLite3DB::MMSQLite3DB(const std::string& name, const std::string& subdir) {
    // With an empty subdir the object starts closed and can be opened later. The result of opening
    // is not passed on here, so a failure shows in the log.
    if (!subdir.empty()) openDBNamed(name, subdir);
}

// The connection finalizes its statements and closes in a way that cannot fail.
MMSQLite3DB::~MMSQLite3DB() { database_.close(); }

// Only builds the path and creates nothing. It must give the same path as openDBNamed, or the
// existence check would look at another file.
std::string MMSQLite3DB::pathForDatabase(const std::string& name, const std::string& subdir) {
    std::string folder = MirabelAnalyticsManager::libraryDirectory() + "/" + subdir;
    return folder + "/" + name + ".sql";
}

bool MMSQLite3DB::openDBNamed(const std::string& name, const std::string& subdir) {
    std::string folder = MirabelAnalyticsManager::libraryDirectory() + "/" + subdir;
    if (!checkDBPath(folder)) {
        manager().log("Failed to create DB path.");
        return false;
    }
    return openDBAtPath(folder + "/" + name + ".sql");
}

bool MMSQLite3DB::openDBAtPath(const std::string& path) {
    foundation::Error error;
    if (!database_.open(path, &error)) {
        manager().logInternal("failed to open database '%s' with message '%s'.", path.c_str(),
                              error.localizedDescription().c_str());
        return false;
    }
    return true;
}

bool MMSQLite3DB::checkDBPath(const std::string& folder) {
    auto& files = foundation::FileManager::defaultManager();
    bool isDirectory = false;
    // A plain file already holding the folder's name gives false, with no attempt to create the
    // directory.
    if (files.fileExistsAtPath(folder, &isDirectory)) return isDirectory;
    return files.createDirectoryAtPath(folder, true);
}

bool MMSQLite3DB::databaseExistsInDocumentsSubdir(const std::string& name, const std::string& subdir) {
    return foundation::FileManager::defaultManager().fileExistsAtPath(pathForDatabase(name, subdir));
}

std::optional<std::vector<std::string>> MMSQLite3DB::columnsFromTable(const std::string& table) {
    if (!database_.isOpen()) {
        manager().logInternal("columnsFromTable select failed: '%s'", "no database is open");
        return std::nullopt;
    }
    // Prepared on its own rather than from the connection's cache: a cached statement would
    // still list the columns it was first prepared with after the table gained one.
    std::string sql = "SELECT * FROM " + quotedIdentifier(table) + ";";
    // The statement is compiled but never stepped: the column names are known after preparing, so
    // an empty table works too. A missing table fails to prepare and gives nullopt.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database_.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        manager().logInternal("columnsFromTable select failed: '%s'", errorMessage().c_str());
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    std::vector<std::string> columns;
    int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i) {
        // SQLite may return null here when memory runs out. The text belongs to the statement, so
        // it is copied before finalizing.
        const char* column = sqlite3_column_name(statement, i);
        columns.emplace_back(column ? column : "");
    }
    sqlite3_finalize(statement);
    return columns;
}

// The comparison is exact, including case. False also covers a table that could not be read.
bool MMSQLite3DB::columnNamedExistsInTable(const std::string& column, const std::string& table) {
    auto columns = columnsFromTable(table);
    if (!columns) return false;
    for (const auto& name : *columns)
        if (name == column) return true;
    return false;
}

// The definition goes in as SQL text, for example "size INTEGER DEFAULT 0", so only the table name
// is quoted. SQLite rejects a column that already exists, which gives false.
bool MMSQLite3DB::addColumnToTable(const std::string& definition, const std::string& table) {
    foundation::Error error;
    if (!database_.exec("ALTER TABLE " + quotedIdentifier(table) + " ADD COLUMN " + definition + ";", &error)) {
        manager().logInternal("error adding column (%s): '%s'", definition.c_str(), error.localizedDescription().c_str());
        return false;
    }
    manager().logInternal("added a column (%s) to the %s table.", definition.c_str(), table.c_str());
    return true;
}

std::string MMSQLite3DB::errorMessage() const {
    if (!database_.isOpen()) return "no database is open";
    // SQLite owns this text and may overwrite it on the next call, hence the returned copy.
    const char* message = sqlite3_errmsg(database_.handle());
    return message ? message : "";
}

} // namespace quillan::mirabel
