// Module pages that keep the app busy on their behalf, in a loop: one adds contacts to an address
// book at its bound, one writes into a Documents at the pages' quota. Each is refused every time
// with the reason, stopped for its share of the main thread as a page that computes is, and its
// run ends within its wait; the stores keep within their bounds.
#include "app_fixture.h"

#include "platform/contacts/AddressBook.h"
#include "src/bridge/PageFilesQuota.h"

#include <sqlite3.h>

#include <chrono>

namespace app_test {
namespace {

using quillan::bridge::PageFilesQuota;
using quillan::contacts::AddressBook;

// Adds a person of a 1000-byte first name from each answer, refused or not, and shows how it went.
constexpr const char* kContactsPage = R"PAGE(<html><head><title>Book</title><script>
var WebBridge = { queue: { ready: true } };
var name = 'n'.repeat(1000), added = 0, refused = 0, reason = '';
function add() {
  window.location = 'gap://Contacts.newContact/' + name + '/' + (added + refused) + '?successCallback=done';
}
function done(record, why) {
  if (record) added++; else { refused++; reason = why || ''; }
  document.getElementById('status').textContent = 'added ' + added + ', refused ' + refused + ': ' + reason;
  add();
}
window.onload = add;
</script></head><body><p id=status>started</p></body></html>)PAGE";

// Writes a file of a new name from each answer, refused or not.
constexpr const char* kWritingPage = R"PAGE(<html><head><title>Notes</title><script>
var WebBridge = { queue: { ready: true } };
var tries = 0, written = 0, refused = 0, reason = '';
function write() { tries++; window.location = 'gap://File.write/note' + tries + '.txt/x'; }
function show() {
  document.getElementById('status').textContent = 'written ' + written + ', refused ' + refused + ': ' + reason;
}
navigator.fileMgr = {
  writer_oncomplete: function () { written++; show(); write(); },
  writer_onerror: function (name, bytes, why) { refused++; reason = why || ''; show(); write(); }
};
window.onload = write;
</script></head><body><p id=status>started</p></body></html>)PAGE";

// What the book holds, counted as its bounds count it (-1 each when it cannot be read).
struct BookSize {
    long long people = -1, bytes = -1;
};
BookSize bookSize(const std::string& path) {
    BookSize size;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT count(*), coalesce(sum(64 + coalesce(length(CAST(first AS BLOB)), 0) + "
                               "coalesce(length(CAST(last AS BLOB)), 0)), 0) FROM person",
                               -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            size.people = sqlite3_column_int64(statement, 0);
            size.bytes = sqlite3_column_int64(statement, 1);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return size;
}

// An earlier run's book: `people` people of 1000-byte first names, in the store's own tables.
void writeBook(const std::string& path, int people) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string first(1000, 'e');
    std::string sql = "CREATE TABLE person (id INTEGER PRIMARY KEY AUTOINCREMENT, first TEXT, last TEXT);"
                      "CREATE TABLE entry (person INTEGER NOT NULL, property INTEGER NOT NULL, position INTEGER NOT "
                      "NULL, identifier INTEGER NOT NULL, label TEXT NOT NULL, value TEXT NOT NULL);"
                      "CREATE INDEX entry_person ON entry (person); BEGIN;";
    for (int i = 0; i < people; ++i) sql += "INSERT INTO person (first, last) VALUES ('" + first + "', NULL);";
    sql += "COMMIT;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

class BridgeWork : public AppTest {
protected:
    // Runs the module page `page` until the run ends; its seconds in `took`.
    quillan::test::ProcessResult runPage(const char* page, double& took) {
        writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Book"}, {"type", "html"}, {"icon", "x.png"}}}}});
        std::filesystem::create_directories(bundle_ + "/webbridge_www/Book");
        writeBundleFile("webbridge_www/Book/index.html", page);
        const auto start = std::chrono::steady_clock::now();
        auto result = run({"--wait", std::to_string(kWait)});
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result;
    }
    // The page was stopped for its share, and the tab says so.
    void expectStoppedForItsShare(const quillan::test::ProcessResult& result, double took) {
        EXPECT_EQ(result.status, 4) << result.out << result.err;
        EXPECT_TRUE(contains(result.out, "  the page was stopped: its web view's pages took more than 50% of the main "
                                         "thread over the last 10 seconds (webbridge_www/Book/index.html)\n"))
            << result.out;
        // Within its wait, and the launch's own start besides.
        EXPECT_LT(took, kWait + 15) << result.out;
    }
    static constexpr int kWait = 30;
};

TEST_F(BridgeWork, APageAddingContactsInALoopIsStoppedAndTheBookKeepsItsBound) {
    // A book 4,288 bytes short of its bound: room for four of the page's people.
    const std::string book = home_ + "/Library/AddressBook/AddressBook.sqlite";
    constexpr int kEarlier = 7880;
    writeBook(book, kEarlier);
    ASSERT_EQ(bookSize(book).bytes, static_cast<long long>(AddressBook::kMaximumBytes) - 4288);
    double took = 0;
    const auto result = runPage(kContactsPage, took);
    expectStoppedForItsShare(result, took);
    EXPECT_TRUE(contains(result.out, "text: added 4, refused ")) << result.out;
    EXPECT_TRUE(contains(result.out, ": the address book would hold ")) << result.out;
    EXPECT_TRUE(contains(logFileText(), "Refused a new contact: the address book would hold "));
    const BookSize size = bookSize(book);
    EXPECT_EQ(size.people, kEarlier + 4);
    EXPECT_LE(size.bytes, static_cast<long long>(AddressBook::kMaximumBytes));
    EXPECT_LT(std::filesystem::file_size(book), 2 * AddressBook::kMaximumBytes);
}

TEST_F(BridgeWork, APageWritingInALoopAtThePagesQuotaIsRefusedEachTimeAndStopped) {
    // What earlier runs' pages left: one-byte files, each a block of the quota, past it by one.
    const std::string documents = home_ + "/Documents/earlier";
    std::filesystem::create_directories(documents);
    const std::uint64_t files = PageFilesQuota::kQuota / PageFilesQuota::kBlock + 1;
    for (std::uint64_t i = 0; i < files; ++i) std::ofstream(documents + "/" + std::to_string(i)) << 'x';
    double took = 0;
    const auto result = runPage(kWritingPage, took);
    expectStoppedForItsShare(result, took);
    EXPECT_TRUE(contains(result.out, "text: written 0, refused ")) << result.out;
    EXPECT_TRUE(contains(result.out, ": the pages' files in Documents would pass their 100 MB quota")) << result.out;
    // Nothing was written.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home_ + "/Documents"))
        if (entry.path().filename().string().starts_with("note")) ++entries;
    EXPECT_EQ(entries, 0u);
}

} // namespace
} // namespace app_test
