#include "platform/security/Keychain.h"

#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <vector>

using namespace quillan::security;
using quillan::foundation::Data;
using quillan::foundation::dataFromString;
using quillan::foundation::Dictionary;
using quillan::foundation::Value;
namespace fs = std::filesystem;

namespace {

fs::path freshFile(const char* name) {
    fs::path folder = fs::path(std::getenv("QUILLAN_HOME")) / "keychain-tests";
    fs::create_directories(folder);
    fs::path file = folder / name;
    fs::remove(file);
    return file;
}

Dictionary item(const char* identifier, const char* account, const char* secret) {
    return Dictionary{{kSecClass, kSecClassGenericPassword},
                      {kSecAttrGeneric, identifier},
                      {kSecAttrAccount, account},
                      {kSecValueData, dataFromString(secret)}};
}

Dictionary query(const char* identifier) {
    return Dictionary{{kSecClass, kSecClassGenericPassword}, {kSecAttrGeneric, identifier}};
}

// The secret the store holds for the identifier; null when it holds none.
Value secretOf(Keychain& keychain, const char* identifier) {
    Dictionary data = query(identifier);
    data.set(kSecReturnData, true);
    Value result;
    keychain.copyMatching(data, &result);
    return result;
}

} // namespace

TEST(KeychainTest, SearchAddUpdateDeleteWithStatusCodes) {
    auto keychain = Keychain::inMemory();
    Value result;
    EXPECT_EQ(keychain->copyMatching(query("a"), &result), errSecItemNotFound);
    EXPECT_EQ(keychain->add(item("a", "me", "s1")), errSecSuccess);
    EXPECT_EQ(keychain->add(item("a", "other", "s2")), errSecDuplicateItem);
    EXPECT_EQ(keychain->add(item("b", "me", "s2")), errSecSuccess);

    Dictionary attributes = query("a");
    attributes.set(kSecReturnAttributes, true);
    ASSERT_EQ(keychain->copyMatching(attributes, &result), errSecSuccess);
    ASSERT_TRUE(result.isDictionary());
    EXPECT_EQ(result[kSecAttrAccount], Value("me"));
    EXPECT_FALSE(result.dictionary()->contains(kSecValueData));
    EXPECT_FALSE(result.dictionary()->contains(kSecClass));

    Dictionary data = query("a");
    data.set(kSecReturnData, true);
    ASSERT_EQ(keychain->copyMatching(data, &result), errSecSuccess);
    EXPECT_EQ(result, Value(dataFromString("s1")));

    EXPECT_EQ(keychain->update(query("a"), Dictionary{{kSecValueData, dataFromString("s3")}}), errSecSuccess);
    ASSERT_EQ(keychain->copyMatching(data, &result), errSecSuccess);
    EXPECT_EQ(result, Value(dataFromString("s3")));
    EXPECT_EQ(keychain->update(query("a"), Dictionary{{kSecAttrGeneric, "b"}}), errSecDuplicateItem);
    EXPECT_EQ(keychain->update(query("zz"), Dictionary{{kSecAttrAccount, "x"}}), errSecItemNotFound);

    EXPECT_EQ(keychain->remove(query("a")), errSecSuccess);
    EXPECT_EQ(keychain->remove(query("a")), errSecItemNotFound);
    EXPECT_EQ(keychain->itemCount(), 1u);
    EXPECT_EQ(keychain->copyMatching(Dictionary{{kSecAttrGeneric, "b"}}, &result), errSecParam);
}

TEST(KeychainTest, FileStoreSurvivesReopenAndIsPrivate) {
    fs::path file = freshFile("reopen.plist");
    {
        auto keychain = Keychain::atPath(file);
        ASSERT_EQ(keychain->add(item("id", "acct", "top secret")), errSecSuccess);
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    auto reopened = Keychain::atPath(file);
    EXPECT_EQ(secretOf(*reopened, "id"), Value(dataFromString("top secret")));
    EXPECT_EQ(reopened->writeCount(), 0u);
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(KeychainTest, FileIsSealedUnderAPrivateKeyOutsideTheSandbox) {
    fs::path file = freshFile("sealed.plist");
    ASSERT_EQ(Keychain::atPath(file)->add(item("id", "someone@example.org", "hunter2-secret")), errSecSuccess);
    std::string bytes = contents(file);
    EXPECT_TRUE(bytes.starts_with("QKC1"));
    EXPECT_EQ(bytes.find("hunter2-secret"), std::string::npos);
    EXPECT_EQ(bytes.find("someone@example.org"), std::string::npos);

    fs::path key = Keychain::keyPath();
    EXPECT_FALSE(key.string().starts_with(std::string(std::getenv("QUILLAN_HOME")) + "/Library"));
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    ASSERT_EQ(::stat(key.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700);

    // One flipped byte anywhere and the file no longer opens: nothing of it is trusted.
    bytes[bytes.size() / 2] ^= 1;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    quillan::foundation::LogCapture log;
    auto damaged = Keychain::atPath(file);
    EXPECT_EQ(damaged->itemCount(), 0u);
    EXPECT_TRUE(damaged->unopenable());
    EXPECT_TRUE(log.contains("cannot be opened with the key")) << log.text();
}

namespace {
// Points the key at another file while it lives, as a run with another XDG_CONFIG_HOME does.
class AnotherKey {
public:
    explicit AnotherKey(const fs::path& key) { ::setenv("QUILLAN_KEYCHAIN_KEY", key.c_str(), 1); }
    ~AnotherKey() { ::unsetenv("QUILLAN_KEYCHAIN_KEY"); }
};
} // namespace

// A store sealed with one key, opened with another (or with none, its key file gone): it is
// left as it is, the process's writes stay in memory, and with its own key it opens again whole.
// Set aside or overwritten, what it held would be lost for good.
TEST(KeychainTest, AStoreSealedWithAnotherKeyIsKeptForIt) {
    const fs::path file = freshFile("other-key.plist");
    ASSERT_EQ(Keychain::atPath(file)->add(item("id", "me", "the user's secret")), errSecSuccess);
    const std::string sealed = contents(file);
    const fs::path otherKey = fs::path(std::getenv("QUILLAN_HOME")) / "other-config" / "quillan" / "keychain.key";
    fs::remove_all(otherKey.parent_path());
    for (const bool keyMade : {false, true}) {
        SCOPED_TRACE(keyMade ? "another key" : "no key");
        AnotherKey other(otherKey);
        if (keyMade) {
            ASSERT_EQ(Keychain::atPath(freshFile("made-the-key.plist"))->add(item("x", "y", "z")), errSecSuccess);
        }
        auto keychain = Keychain::atPath(file);
        EXPECT_TRUE(keychain->unopenable());
        EXPECT_TRUE(secretOf(*keychain, "id").isNull());
        EXPECT_EQ(keychain->add(item("new", "me", "this run's")), errSecSuccess);
        EXPECT_EQ(keychain->add(item("id", "me", "another")), errSecSuccess);
        EXPECT_EQ(keychain->itemCount(), 2u);
        EXPECT_EQ(contents(file), sealed);
        EXPECT_EQ(fs::exists(otherKey), keyMade);
    }
    auto reopened = Keychain::atPath(file);
    EXPECT_FALSE(reopened->unopenable());
    EXPECT_EQ(secretOf(*reopened, "id"), Value(dataFromString("the user's secret")));
    EXPECT_EQ(reopened->itemCount(), 1u);
}

TEST(KeychainTest, AStoreWrittenInTheClearIsSealedWhenFirstRead) {
    fs::path file = freshFile("legacy.plist");
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict>"
                           "<key>class</key><string>genp</string><key>gena</key><string>id</string>"
                           "<key>v_Data</key><data>b2xkIHNlY3JldA==</data></dict></array></plist>\n";
    auto keychain = Keychain::atPath(file);
    Dictionary data = query("id");
    data.set(kSecReturnData, true);
    Value result;
    ASSERT_EQ(keychain->copyMatching(data, &result), errSecSuccess);
    EXPECT_EQ(result, Value(dataFromString("old secret")));
    EXPECT_TRUE(contents(file).starts_with("QKC1"));
    EXPECT_EQ(contents(file).find("b2xkIHNlY3JldA=="), std::string::npos);
}

TEST(KeychainTest, UnreadableFileIsSetAsideNotLost) {
    // A list nested far deeper than any reader keeps, its closing tags first hidden in a comment,
    // is refused as damaged rather than built and freed level by level on the stack.
    std::string deep = "<plist><!--";
    for (int i = 0; i < 250000; ++i) deep += "</array>";
    deep += "--><array>";
    for (int i = 0; i < 250000; ++i) deep += "<array>";
    for (int i = 0; i <= 250000; ++i) deep += "</array>";
    deep += "</plist>";
    const struct {
        const char* name;
        std::string text;
        const char* why; // the log says, with the move
    } cases[] = {{"broken.plist", "<plist><array><dict><key>x", "(line 1: Premature end of data in tag key line 1)"},
                 {"deep.plist", deep, "(nested too deeply)"},
                 {"dictionary.plist", "<plist><dict/></plist>", "(its root is not a list of items)"},
                 {"text-item.plist", "<plist><array><dict/><string>x</string></array></plist>",
                  "(item 2 is not a dictionary)"}};
    for (const auto& [name, text, why] : cases) {
        SCOPED_TRACE(name);
        fs::path file = freshFile(name);
        std::ofstream(file) << text;
        quillan::foundation::LogCapture log;
        auto keychain = Keychain::atPath(file);
        EXPECT_EQ(keychain->itemCount(), 0u);
        EXPECT_TRUE(log.contains(std::string("is unreadable ") + why + "; moved aside")) << log.text();
        fs::path aside = file;
        aside += ".unreadable";
        EXPECT_TRUE(fs::exists(aside));
        EXPECT_EQ(keychain->add(item("id", "acct", "s")), errSecSuccess);
        EXPECT_EQ(Keychain::atPath(file)->itemCount(), 1u);
    }
}

TEST(KeychainTest, SharedStoreIsTheLibraryFileUnlessReplaced) {
    EXPECT_EQ(Keychain::defaultPath(), fs::path(std::getenv("QUILLAN_HOME")) / "Library" / "keychain.plist");
    auto memory = Keychain::inMemory();
    Keychain::setShared(memory);
    EXPECT_EQ(SecItemAdd(item("shared", "a", "b")), errSecSuccess);
    EXPECT_EQ(memory->itemCount(), 1u);
    EXPECT_EQ(SecItemDelete(query("shared")), errSecSuccess);
    Keychain::setShared(nullptr);
    EXPECT_EQ(Keychain::shared()->path(), Keychain::defaultPath());
}

namespace {
// What someone who can write the sandbox puts in a sealed store's place: a plaintext list whose
// item answers with a key of their choosing.
void swapInPlaintext(const fs::path& file) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict>"
           "<key>class</key><string>genp</string><key>gena</key><string>id</string>"
           "<key>v_Data</key><data>YXR0YWNrZXIncyBrZXk=</data></dict></array></plist>\n";
}

fs::path markerFolder() { return Keychain::keyPath().parent_path() / "keychain.sealed"; }
} // namespace

TEST(KeychainTest, APlaintextFileInASealedStoresPlaceIsSetAsideNotRead) {
    fs::path file = freshFile("swapped.plist");
    ASSERT_EQ(Keychain::atPath(file)->add(item("id", "me", "the real key")), errSecSuccess);
    swapInPlaintext(file);

    quillan::foundation::LogCapture log;
    auto keychain = Keychain::atPath(file);
    Value result;
    EXPECT_EQ(keychain->copyMatching(query("id"), &result), errSecItemNotFound);
    EXPECT_TRUE(log.contains("plaintext"));
    fs::path aside = file;
    aside += ".plaintext";
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(file));
    // The store goes on, sealed.
    ASSERT_EQ(keychain->add(item("id", "me", "a new key")), errSecSuccess);
    EXPECT_TRUE(contents(file).starts_with("QKC1"));
}

TEST(KeychainTest, TheMigrationOfAPlaintextStoreHappensOnce) {
    fs::path file = freshFile("migrated.plist");
    swapInPlaintext(file); // a store from before sealing: read once and sealed
    Dictionary data = query("id");
    data.set(kSecReturnData, true);
    Value result;
    ASSERT_EQ(Keychain::atPath(file)->copyMatching(data, &result), errSecSuccess);
    EXPECT_TRUE(contents(file).starts_with("QKC1"));
    // The record of it lives beside the key, outside the sandbox, private to the user.
    ASSERT_TRUE(fs::is_directory(markerFolder()));
    EXPECT_FALSE(markerFolder().string().starts_with(std::getenv("QUILLAN_HOME") + std::string("/Library")));
    struct stat info {};
    ASSERT_EQ(::stat(markerFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700);

    swapInPlaintext(file);
    EXPECT_EQ(Keychain::atPath(file)->copyMatching(data, &result), errSecItemNotFound);
}

TEST(KeychainTest, AStoreSealedBeforeStoresWereRecordedIsRecordedWhenRead) {
    fs::path file = freshFile("older.plist");
    ASSERT_EQ(Keychain::atPath(file)->add(item("id", "me", "the real key")), errSecSuccess);
    fs::remove_all(markerFolder());
    EXPECT_EQ(Keychain::atPath(file)->itemCount(), 1u); // read, and recorded
    swapInPlaintext(file);
    EXPECT_EQ(Keychain::atPath(file)->itemCount(), 0u);
}

namespace {
// The record of a sealed store: its file in the marker folder, named by the digest of its path.
std::vector<fs::path> markers() {
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(markerFolder(), error), end; !error && it != end; it.increment(error))
        out.push_back(it->path());
    return out;
}
fs::path markerOf(const fs::path& store) {
    for (const auto& marker : markers())
        if (contents(marker) == store.string() + "\n") return marker;
    return {};
}
} // namespace

// A record names its store, and goes once the home its store was in is gone; a store deleted
// from a home that is still there keeps its record (deleting the store must not reopen the door
// to a swap), and so does a record that names no store.
TEST(KeychainTest, RecordsOfHomesThatAreGoneAreDropped) {
    const fs::path homes = fs::path(std::getenv("QUILLAN_HOME")) / "keychain-homes";
    fs::remove_all(homes);
    auto storeIn = [&](const char* home) {
        fs::path file = homes / home / "Library" / "keychain.plist";
        fs::create_directories(file.parent_path());
        EXPECT_EQ(Keychain::atPath(file)->add(item("id", "me", "secret")), errSecSuccess);
        return file;
    };
    const fs::path gone = storeIn("gone");
    const fs::path kept = storeIn("kept");
    ASSERT_FALSE(markerOf(gone).empty());
    ASSERT_FALSE(markerOf(kept).empty());
    // An older record, which names nothing.
    const fs::path nameless = markerFolder() / std::string(64, 'a');
    std::ofstream(nameless).close();

    fs::remove_all(homes / "gone");
    fs::remove(kept); // the store alone: its home is still there
    quillan::foundation::LogCapture log;
    const fs::path fresh = storeIn("fresh"); // a new record looks over the others
    EXPECT_TRUE(markerOf(gone).empty());
    EXPECT_TRUE(log.contains("The keychain file " + gone.string() + " is gone with its home")) << log.text();
    EXPECT_FALSE(markerOf(kept).empty());
    EXPECT_FALSE(markerOf(fresh).empty());
    EXPECT_TRUE(fs::exists(nameless));

    // The kept home's record still turns a plaintext file in its store's place away.
    swapInPlaintext(kept);
    EXPECT_EQ(Keychain::atPath(kept)->itemCount(), 0u);
}

// A record written before records named their store learns its store when the store is read.
TEST(KeychainTest, ANamelessRecordLearnsItsStore) {
    fs::path file = freshFile("named-later.plist");
    ASSERT_EQ(Keychain::atPath(file)->add(item("id", "me", "the real key")), errSecSuccess);
    const fs::path marker = markerOf(fs::absolute(file).lexically_normal());
    ASSERT_FALSE(marker.empty());
    std::ofstream(marker, std::ios::trunc).close();
    EXPECT_EQ(Keychain::atPath(file)->itemCount(), 1u);
    EXPECT_EQ(contents(marker), fs::absolute(file).lexically_normal().string() + "\n");
}
