/*
 * Checks an item that keeps an account and a secret under an identifier and an optional access
 * group, on top of a Keychain held in memory or in a file. The in-memory store exposes item and
 * write counts, which show when a call really reached it. The file store is used where a value
 * must outlive its objects, where saving has to fail, and where several stores share one path.
 * Failed calls return false and leave their details in lastError().
 */
#include "src/formats/KeychainItem.h"

#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace quillan::formats;
using namespace quillan::security;
using quillan::foundation::Value;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIdentifier = "_ougcyjhvhmr_zpbwzz_ymn";

// Gives a path under QUILLAN_HOME at which nothing exists yet, creating only the folder above it.
// QUILLAN_HOME must be set, because getenv returns null otherwise and a path cannot be built from
// null. The removal clears what an earlier run left, so a test does not start from an old store.
fs::path freshFile(const char* name) {
    fs::path folder = fs::path(std::getenv("QUILLAN_HOME")) / "keychain-item-tests";
    fs::create_directories(folder);
    fs::path file = folder / name;
    fs::remove(file);
    return file;
}

} // namespace

TEST(KeychainItemTest, NewIdentifierIsEmpty) {
    auto keychain = Keychain::inMemory();
    KeychainItem item(kIdentifier, std::nullopt, keychain);
    EXPECT_EQ(item.objectForKey(kSecValueData), Value(""));
    EXPECT_EQ(item.objectForKey(kSecAttrAccount), Value(""));
    // The identifier is already present as the generic attribute before anything is stored, while
    // the counts below show that opening an item writes nothing.
    EXPECT_EQ(item.objectForKey(kSecAttrGeneric), Value(kIdentifier));
    EXPECT_FALSE(item.lastError());
    EXPECT_EQ(keychain->itemCount(), 0u);
    EXPECT_EQ(keychain->writeCount(), 0u);
}

TEST(KeychainItemTest, SetThenReopenReturnsTheSameSecret) {
    fs::path file = freshFile("reopen.plist");
    {
        // The item and its keychain end with this block, so the values read afterwards can only
        // have come from the file.
        KeychainItem item(kIdentifier, std::nullopt, Keychain::atPath(file));
        ASSERT_TRUE(item.setObject("Messge_Send", kSecAttrAccount));
        ASSERT_TRUE(item.setObject("AAECAwQFBgcICQoLDA0ODw==", kSecValueData));
    }
    KeychainItem reopened(kIdentifier, std::nullopt, Keychain::atPath(file));
    EXPECT_EQ(reopened.objectForKey(kSecValueData), Value("AAECAwQFBgcICQoLDA0ODw=="));
    EXPECT_EQ(reopened.objectForKey(kSecAttrAccount), Value("Messge_Send"));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask 0777 keeps just the permission bits; 0600 lets the owner read and write and gives
    // group and others no access.
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(KeychainItemTest, AccountThenSecretLeavesOneItemAndRepeatsWriteNothing) {
    auto keychain = Keychain::inMemory();
    KeychainItem item(kIdentifier, std::nullopt, keychain);
    ASSERT_TRUE(item.setObject("Messge_Send", kSecAttrAccount));
    ASSERT_TRUE(item.setObject("key-text", kSecValueData));
    EXPECT_EQ(keychain->itemCount(), 1u);
    // The account adds the item and the secret updates that same item: two writes, one item.
    EXPECT_EQ(keychain->writeCount(), 2u);

    EXPECT_TRUE(item.setObject("key-text", kSecValueData));
    // A null value is accepted but leaves the stored secret alone, and like the repeated text
    // before it adds no write, so the count stays at 2.
    EXPECT_TRUE(item.setObject(Value(), kSecValueData));
    EXPECT_EQ(keychain->writeCount(), 2u);
    EXPECT_EQ(item.objectForKey(kSecValueData), Value("key-text"));
}

TEST(KeychainItemTest, ItemsAreKeptApartByIdentifierAndAccessGroup) {
    auto keychain = Keychain::inMemory();
    KeychainItem first("one", std::nullopt, keychain);
    KeychainItem second("two", std::nullopt, keychain);
    // Shares the identifier of the first item and differs only in its group, so a lookup that
    // ignored the group would mix up s1 and s3.
    KeychainItem grouped("one", "group.a", keychain);
    ASSERT_TRUE(first.setObject("s1", kSecValueData));
    ASSERT_TRUE(second.setObject("s2", kSecValueData));
    ASSERT_TRUE(grouped.setObject("s3", kSecValueData));
    EXPECT_EQ(keychain->itemCount(), 3u);
    EXPECT_EQ(KeychainItem("two", std::nullopt, keychain).objectForKey(kSecValueData), Value("s2"));
    EXPECT_EQ(KeychainItem("one", "group.a", keychain).objectForKey(kSecValueData), Value("s3"));
}

TEST(KeychainItemTest, ResetDeletesTheStoredItem) {
    auto keychain = Keychain::inMemory();
    KeychainItem unstored(kIdentifier, std::nullopt, keychain);
    // Resetting an item that was never stored counts as success, not as a failed delete.
    EXPECT_TRUE(unstored.resetKeychainItem());
    EXPECT_FALSE(unstored.lastError());

    KeychainItem item(kIdentifier, std::nullopt, keychain);
    ASSERT_TRUE(item.setObject("secret", kSecValueData));
    // Opened after the write, so it starts from the stored item, and its reset has something to
    // delete.
    KeychainItem loaded(kIdentifier, std::nullopt, keychain);
    EXPECT_TRUE(loaded.resetKeychainItem());
    EXPECT_EQ(keychain->itemCount(), 0u);
    EXPECT_EQ(loaded.objectForKey(kSecValueData), Value(""));
    EXPECT_EQ(loaded.objectForKey(kSecAttrGeneric), Value(kIdentifier));
    EXPECT_EQ(KeychainItem(kIdentifier, std::nullopt, keychain).objectForKey(kSecValueData), Value(""));
}

TEST(KeychainItemTest, FailedWriteIsReportedAndNothingLeaksToTheLog) {
    // A store whose file cannot be written: its folder is a regular file.
    fs::path blocker = freshFile("not-a-folder");
    std::ofstream(blocker) << "x";
    quillan::foundation::LogCapture log;
    KeychainItem item(kIdentifier, std::nullopt, Keychain::atPath(blocker / "keychain.plist"));
    EXPECT_FALSE(item.setObject("hunter2-secret", kSecValueData));
    ASSERT_TRUE(item.lastError());
    EXPECT_EQ(item.lastError()->domain, kKeychainItemErrorDomain);
    EXPECT_EQ(item.lastError()->code, errSecIO);
    EXPECT_EQ(item.lastError()->localizedDescription(), "Couldn't add the Keychain Item.");
    // The rejected secret must not remain in the item: it reads as it did before the call.
    EXPECT_EQ(item.objectForKey(kSecValueData), Value(""));
    EXPECT_TRUE(log.contains("Couldn't add the Keychain Item."));
    // Searching for the first part alone also catches a secret that was logged cut short.
    EXPECT_FALSE(log.contains("hunter2"));
}

TEST(KeychainItemTest, FailedUpdateAndDeleteAreReported) {
    fs::path folder = freshFile("vanishing");
    // Leaves no folder at this path, so the first save also depends on the store creating it.
    fs::remove_all(folder);
    auto keychain = Keychain::atPath(folder / "keychain.plist");
    KeychainItem item(kIdentifier, std::nullopt, keychain);
    ASSERT_TRUE(item.setObject("first", kSecValueData));
    // The folder turns into a file: the store still knows the item but can no longer save.
    fs::remove_all(folder);
    std::ofstream(folder) << "x";

    EXPECT_FALSE(item.setObject("second", kSecValueData));
    ASSERT_TRUE(item.lastError());
    EXPECT_EQ(item.lastError()->localizedDescription(), "Couldn't update the Keychain Item.");
    // After a failed update the item still reports the value that was last saved, and the failed
    // reset below keeps it too.
    EXPECT_EQ(item.objectForKey(kSecValueData), Value("first"));

    EXPECT_FALSE(item.resetKeychainItem());
    ASSERT_TRUE(item.lastError());
    EXPECT_EQ(item.lastError()->localizedDescription(), "Problem deleting current dictionary.");
    EXPECT_EQ(item.objectForKey(kSecValueData), Value("first"));
    fs::remove(folder);
}

// Two processes sharing one store file, each with the item as it found it (none): the second's
// write finds the item the first added meanwhile and updates it instead of failing as a
// duplicate; once the first deleted it, the second's next write adds it again.
TEST(KeychainItemTest, AnItemAnotherProcessAddedOrDeletedMeanwhileIsWrittenAllTheSame) {
    fs::path file = freshFile("shared.plist");
    KeychainItem first(kIdentifier, std::nullopt, Keychain::atPath(file));
    KeychainItem second(kIdentifier, std::nullopt, Keychain::atPath(file));
    ASSERT_TRUE(first.setObject("first's", kSecValueData));
    EXPECT_TRUE(second.setObject("second's", kSecValueData)) << second.lastError()->localizedDescription();
    // Read through a newly opened store, so this checks the file and not what the second item
    // holds in memory.
    EXPECT_EQ(KeychainItem(kIdentifier, std::nullopt, Keychain::atPath(file)).objectForKey(kSecValueData),
              Value("second's"));

    // The delete goes through a freshly opened item that has seen the second's value; the second
    // item is not told and still takes its entry to exist.
    KeychainItem third(kIdentifier, std::nullopt, Keychain::atPath(file));
    ASSERT_TRUE(third.resetKeychainItem());
    EXPECT_TRUE(second.setObject("second's again", kSecValueData)) << second.lastError()->localizedDescription();
    EXPECT_EQ(KeychainItem(kIdentifier, std::nullopt, Keychain::atPath(file)).objectForKey(kSecValueData),
              Value("second's again"));
}
