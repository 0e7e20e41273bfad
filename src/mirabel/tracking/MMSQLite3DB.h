#pragma once
// The base of the SDK's SQLite databases (tracked events, ads, close buttons): one connection to
// a file "<Library>/<subfolder>/<name>.sql", the folder made when missing, and the column check
// and column addition the subclasses upgrade their tables with. Failures are logged through the
// analytics manager and answered false or nullopt; an object whose file could not be opened
// answers every later operation that way. Main thread only.

#include "platform/store/Sqlite.h"

#include <optional>
#include <string>
#include <vector>

namespace quillan::mirabel {

class MMSQLite3DB {
public:
    // No connection yet; opens the file when a subfolder is given (subclasses then prepare
    // their tables when dbOK()).
    MMSQLite3DB() = default;
    MMSQLite3DB(const std::string& name, const std::string& subdir);
    virtual ~MMSQLite3DB();
    MMSQLite3DB(const MMSQLite3DB&) = delete;
    MMSQLite3DB& operator=(const MMSQLite3DB&) = delete;

    // "<Library>/<subdir>" made when missing, then "<that>/<name>.sql" opened (created when
    // missing). The operation names of old speak of Documents; the folder is under Library.
    bool openDBNamed(const std::string& name, const std::string& subdir);
    // A file elsewhere, or ":memory:" (tests, fuzzing).
    bool openDBAtPath(const std::string& path);
    bool dbOK() const { return database_.isOpen(); }
    // The folder exists or was made.
    static bool checkDBPath(const std::string& folder);
    static bool databaseExistsInDocumentsSubdir(const std::string& name, const std::string& subdir);
    static std::string pathForDatabase(const std::string& name, const std::string& subdir);

    // The table's column names in order; nullopt (logged) when it cannot be read.
    std::optional<std::vector<std::string>> columnsFromTable(const std::string& table);
    bool columnNamedExistsInTable(const std::string& column, const std::string& table);
    // `definition` is a name and a type, "appVersion CHAR(20)".
    bool addColumnToTable(const std::string& definition, const std::string& table);

    // The connection (tests reach it to make statements fail).
    store::SqliteDb& database() { return database_; }

protected:
    // SQLite's message for the connection's last failure.
    std::string errorMessage() const;

private:
    store::SqliteDb database_;
};

} // namespace quillan::mirabel
