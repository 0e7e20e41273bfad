#pragma once
// The keychain stand-in: items of attributes plus a secret value, searched, added, updated and
// deleted with the platform's status codes. One store lives in a file (mode 0600, inside the
// app's Library folder) so items survive restarts; tests can swap in a store held in memory.
// Secrets are never logged and never reach the disk in the clear: the file is sealed with
// AES-256-GCM under a per-user key kept outside the app's sandbox (see keyPath), so a copy of
// the sandbox alone reveals nothing. A plaintext file is read only once, to seal a store
// written before sealing existed; a store that was sealed is recorded beside the key, and a
// plaintext file later found in its place is moved aside (".plaintext") and never read. A sealed
// file this process's key cannot open is left as it is and never written (see unopenable).

#include "platform/foundation/Value.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillan::security {

// Status codes.
inline constexpr int errSecSuccess = 0;
inline constexpr int errSecParam = -50;
inline constexpr int errSecIO = -36;
inline constexpr int errSecDuplicateItem = -25299;
inline constexpr int errSecItemNotFound = -25300;

// Attribute keys and values.
inline constexpr const char* kSecClass = "class";
inline constexpr const char* kSecClassGenericPassword = "genp";
inline constexpr const char* kSecAttrGeneric = "gena";
inline constexpr const char* kSecAttrAccessGroup = "agrp";
inline constexpr const char* kSecAttrAccount = "acct";
inline constexpr const char* kSecAttrLabel = "labl";
inline constexpr const char* kSecAttrDescription = "desc";
inline constexpr const char* kSecValueData = "v_Data";
inline constexpr const char* kSecMatchLimit = "m_Limit";
inline constexpr const char* kSecMatchLimitOne = "m_LimitOne";
inline constexpr const char* kSecReturnAttributes = "r_Attributes";
inline constexpr const char* kSecReturnData = "r_Data";

class Keychain {
public:
    // A store that lives only as long as the object.
    static std::shared_ptr<Keychain> inMemory();
    // A store kept in the given file (created on first write, mode 0600).
    static std::shared_ptr<Keychain> atPath(std::filesystem::path file);
    // The store the app uses: "keychain.plist" in the sandbox's Library folder, unless
    // setShared replaced it. setShared(nullptr) goes back to the file.
    static std::shared_ptr<Keychain> shared();
    static void setShared(std::shared_ptr<Keychain> keychain);
    // Where the shared file store keeps its items.
    static std::filesystem::path defaultPath();
    // The file holding the key that seals every file store: $QUILLAN_KEYCHAIN_KEY when set, else
    // "quillan/keychain.key" in the user's configuration folder ($XDG_CONFIG_HOME, else
    // ~/.config). Made on first write (folder 0700, file 0600).
    static std::filesystem::path keyPath();

    // A query holds kSecClass and the attributes to match (kSecValueData is not matched);
    // kSecReturnAttributes answers a dictionary of the first match's attributes (with
    // kSecValueData when kSecReturnData is set too), kSecReturnData alone answers its secret.
    int copyMatching(const foundation::Dictionary& query, foundation::Value* result);
    // Generic passwords are unique by identifier (kSecAttrGeneric) and access group.
    int add(const foundation::Dictionary& attributes);
    // Applies the changes (which may not name the class) to every matching item.
    int update(const foundation::Dictionary& query, const foundation::Dictionary& changes);
    // Named after SecItemDelete; deletes every matching item.
    int remove(const foundation::Dictionary& query);

    // Whether the store's file is sealed but cannot be opened with the key at keyPath(): sealed
    // with another key (another user configuration folder, a key file removed) or damaged. The
    // file is then left as it is and never written, so its own key opens it again later; the
    // store starts empty and keeps what is written to it in memory only, for this process.
    // Reads the file when it was not read yet.
    bool unopenable();

    // Inspection.
    std::size_t itemCount();
    // Successful adds, updates and deletions since the store was opened.
    std::size_t writeCount() const;
    // Empty for a store in memory.
    const std::filesystem::path& path() const { return path_; }

    explicit Keychain(std::filesystem::path path); // empty path: in memory

private:
    using Item = foundation::Dictionary;
    void loadIfNeeded();
    bool persist(const std::vector<Item>& items);
    std::vector<std::size_t> matches(const foundation::Dictionary& query) const;
    bool hasDuplicate(const std::vector<Item>& items) const;

    mutable std::mutex mutex_;
    std::filesystem::path path_;
    bool loaded_ = false;
    bool unopenable_ = false;
    std::vector<Item> items_;
    std::size_t writes_ = 0;
};

// The platform's operations, on Keychain::shared().
int SecItemCopyMatching(const foundation::Dictionary& query, foundation::Value* result);
int SecItemAdd(const foundation::Dictionary& attributes);
int SecItemUpdate(const foundation::Dictionary& query, const foundation::Dictionary& changes);
int SecItemDelete(const foundation::Dictionary& query);

} // namespace quillan::security
