#include "platform/security/Keychain.h"

#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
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

namespace {
std::string keyBytes(const fs::path& key) { return contents(key); }

// Puts `bytes` at `path` with `mode`, whatever stood there.
void writeKeyFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    fs::remove_all(path);
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}
} // namespace

// A key file that is there but may not be used: not private to this user, or holding no key. It
// is neither used nor replaced by a new key, the store's file is neither read nor written, what
// is written is kept in memory, and once the file is mended the store opens whole. Before, the
// store was taken to be sealed with another key (and a fresh store could not be written at all).
TEST(KeychainTest, AKeyFileThatMayNotBeUsedIsNeitherUsedNorReplaced) {
    const fs::path config = fs::path(std::getenv("QUILLAN_HOME")) / "faulty-key-config";
    fs::remove_all(config);
    const fs::path key = config / "quillan" / "keychain.key";
    AnotherKey useIt(key);
    const fs::path file = freshFile("faulty-key.plist");
    ASSERT_EQ(Keychain::atPath(file)->add(item("id", "me", "the user's secret")), errSecSuccess);
    const std::string sealed = contents(file);
    const std::string goodKey = keyBytes(key);
    ASSERT_EQ(goodKey.size(), 32u);

    const std::string mode = "chmod 600 " + key.string();
    const std::string putBack = "put back the key file that was there";
    const struct {
        const char* what;
        std::function<void()> spoil;
        std::string why;
        std::string remedy;
    } cases[] = {
        {"readable by all", [&] { ::chmod(key.c_str(), 0644); }, "is not a private file of this user (its mode is 0644)",
         mode},
        {"writable by the group", [&] { ::chmod(key.c_str(), 0620); },
         "is not a private file of this user (its mode is 0620)", mode},
        {"empty", [&] { writeKeyFile(key, "", 0600); }, "is empty, where a 32-byte key belongs", putBack},
        {"a byte short", [&] { writeKeyFile(key, goodKey.substr(1), 0600); },
         "holds 31 bytes, where a 32-byte key belongs", putBack},
        {"a folder", [&] { fs::remove(key); fs::create_directory(key); }, "is a folder, not a file", putBack},
        {"a link to the key", [&] {
             writeKeyFile(config / "elsewhere.key", goodKey, 0600);
             fs::remove(key);
             fs::create_symlink(config / "elsewhere.key", key);
         },
         "is a symbolic link, which is not followed", putBack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        struct stat spoilt {};
        ASSERT_EQ(::lstat(key.c_str(), &spoilt), 0);
        quillan::foundation::LogCapture log;
        const fs::path fresh = freshFile("faulty-key-fresh.plist");
        for (const fs::path& store : {file, fresh}) {
            SCOPED_TRACE(store.filename().string());
            auto keychain = Keychain::atPath(store);
            const auto fault = keychain->keyFault();
            ASSERT_TRUE(fault);
            EXPECT_EQ(fault->why, c.why);
            EXPECT_NE(fault->remedy.find(c.remedy), std::string::npos) << fault->remedy;
            EXPECT_FALSE(keychain->unopenable());
            EXPECT_TRUE(keychain->keptForThisProcessOnly());
            // Written and read back within the process: a bundle's secrets work.
            EXPECT_EQ(keychain->add(item("bundle", "me", "the bundle's secret")), errSecSuccess);
            EXPECT_EQ(secretOf(*keychain, "bundle"), Value(dataFromString("the bundle's secret")));
            EXPECT_TRUE(secretOf(*keychain, "id").isNull());
        }
        EXPECT_TRUE(log.contains("Keychain key file " + key.string() + " " + c.why)) << log.text();
        EXPECT_EQ(contents(file), sealed);
        EXPECT_FALSE(fs::exists(fresh));
        // The key file is as it was spoilt: no new key in its place.
        struct stat after {};
        ASSERT_EQ(::lstat(key.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, spoilt.st_ino);
        EXPECT_EQ(after.st_mode, spoilt.st_mode);
        EXPECT_EQ(after.st_size, spoilt.st_size);

        // Mended: the store opens whole, and is written again.
        writeKeyFile(key, goodKey, 0600);
        auto mended = Keychain::atPath(file);
        EXPECT_FALSE(mended->keyFault());
        EXPECT_FALSE(mended->keptForThisProcessOnly());
        EXPECT_EQ(secretOf(*mended, "id"), Value(dataFromString("the user's secret")));
        EXPECT_EQ(mended->itemCount(), 1u);
    }
}

// A key file of another user's is not this user's key, whatever it holds.
TEST(KeychainTest, AKeyFileOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const fs::path config = fs::path(std::getenv("QUILLAN_HOME")) / "foreign-key-config";
    fs::remove_all(config);
    const fs::path key = config / "quillan" / "keychain.key";
    AnotherKey useIt(key);
    const fs::path file = freshFile("foreign-key.plist");
    ASSERT_EQ(Keychain::atPath(file)->add(item("id", "me", "the user's secret")), errSecSuccess);
    const std::string sealed = contents(file);
    ASSERT_EQ(::chown(key.c_str(), 4321, 4321), 0);
    auto keychain = Keychain::atPath(file);
    const auto fault = keychain->keyFault();
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->why, "is not a private file of this user (it belongs to user ID 4321)");
    EXPECT_EQ(keychain->add(item("new", "me", "this run's")), errSecSuccess);
    EXPECT_EQ(contents(file), sealed);
    ASSERT_EQ(::chown(key.c_str(), 0, 0), 0);
    EXPECT_EQ(secretOf(*Keychain::atPath(file), "id"), Value(dataFromString("the user's secret")));
}

// Two processes with two keys open a store that has no file yet; the one with the second key
// writes first. The first one's write then finds a file it cannot open where it found none: it
// leaves that file as it is and keeps its items in memory, instead of sealing its own over it.
TEST(KeychainTest, AStoreMadeMeanwhileUnderAnotherKeyIsNotReplaced) {
    const fs::path root = fs::path(std::getenv("QUILLAN_HOME")) / "two-keys";
    fs::remove_all(root);
    const fs::path firstKey = root / "first" / "keychain.key", secondKey = root / "second" / "keychain.key";
    const fs::path file = freshFile("two-keys.plist");
    std::shared_ptr<Keychain> first;
    {
        AnotherKey key(firstKey);
        first = Keychain::atPath(file);
        EXPECT_EQ(first->itemCount(), 0u); // found none
        EXPECT_FALSE(first->keptForThisProcessOnly());
    }
    {
        AnotherKey key(secondKey);
        ASSERT_EQ(Keychain::atPath(file)->add(item("login", "ada", "the second key's login")), errSecSuccess);
    }
    const std::string made = contents(file);
    {
        AnotherKey key(firstKey);
        quillan::foundation::LogCapture log;
        EXPECT_EQ(first->add(item("bundle", "me", "the first key's secret")), errSecSuccess);
        EXPECT_TRUE(first->unopenable());
        EXPECT_TRUE(first->keptForThisProcessOnly());
        EXPECT_EQ(secretOf(*first, "bundle"), Value(dataFromString("the first key's secret")));
        EXPECT_EQ(first->add(item("more", "me", "kept in memory")), errSecSuccess);
        EXPECT_EQ(first->itemCount(), 2u);
        EXPECT_TRUE(log.contains("was written by another process since this one read it")) << log.text();
    }
    EXPECT_EQ(contents(file), made);
    AnotherKey key(secondKey);
    auto reopened = Keychain::atPath(file);
    EXPECT_EQ(secretOf(*reopened, "login"), Value(dataFromString("the second key's login")));
    EXPECT_EQ(reopened->itemCount(), 1u);
}

// Two processes with one key, each holding the store as it read it, write in turn: each write is
// made on what the file holds then, so neither loses the other's items, whether they found the
// file there or not.
TEST(KeychainTest, WritersWithOneKeyKeepEachOthersItems) {
    const fs::path file = freshFile("one-key.plist");
    auto first = Keychain::atPath(file);
    auto second = Keychain::atPath(file);
    EXPECT_EQ(first->itemCount(), 0u);
    EXPECT_EQ(second->itemCount(), 0u);
    ASSERT_EQ(first->add(item("a", "me", "first's")), errSecSuccess);
    ASSERT_EQ(second->add(item("b", "me", "second's")), errSecSuccess);
    // Both found the file now: an update, a deletion and an add on what the other wrote.
    ASSERT_EQ(first->update(query("b"), Dictionary{{kSecValueData, dataFromString("second's, changed by first")}}),
              errSecSuccess);
    ASSERT_EQ(second->remove(query("a")), errSecSuccess);
    ASSERT_EQ(first->add(item("c", "me", "first's again")), errSecSuccess);
    // One the other added meanwhile is a duplicate, as within one process.
    EXPECT_EQ(second->add(item("c", "me", "second's c")), errSecDuplicateItem);

    auto reopened = Keychain::atPath(file);
    EXPECT_EQ(reopened->itemCount(), 2u);
    EXPECT_TRUE(secretOf(*reopened, "a").isNull());
    EXPECT_EQ(secretOf(*reopened, "b"), Value(dataFromString("second's, changed by first")));
    EXPECT_EQ(secretOf(*reopened, "c"), Value(dataFromString("first's again")));
}

// Writers at once, each with a store of its own on one file and no key file yet: every item
// written is there at the end, sealed with the one key they all ended up with. (Threads of one
// process take the file's lock as processes do.)
TEST(KeychainTest, WritersAtOnceLoseNothing) {
    const fs::path config = fs::path(std::getenv("QUILLAN_HOME")) / "writers-config";
    fs::remove_all(config);
    AnotherKey key(config / "quillan" / "keychain.key");
    const fs::path file = freshFile("at-once.plist");
    constexpr int kWriters = 3, kItems = 5;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            auto keychain = Keychain::atPath(file);
            for (int i = 0; i < kItems; ++i) {
                const std::string id = std::to_string(w) + "." + std::to_string(i);
                if (keychain->add(item(id.c_str(), "me", id.c_str())) != errSecSuccess) ++failures;
            }
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    auto reopened = Keychain::atPath(file);
    EXPECT_FALSE(reopened->keptForThisProcessOnly());
    EXPECT_EQ(reopened->itemCount(), static_cast<std::size_t>(kWriters * kItems));
    EXPECT_EQ(secretOf(*reopened, "2.4"), Value(dataFromString("2.4")));
}
