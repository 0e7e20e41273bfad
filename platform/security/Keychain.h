#pragma once
// The keychain stand-in: items of attributes plus a secret value, searched, added, updated and
// deleted with the platform's status codes. One store lives in a file (mode 0600, inside the
// app's Library folder) so items survive restarts; tests can swap in a store held in memory.
// Secrets are never logged and never reach the disk in the clear: the file is sealed with
// AES-256-GCM under a per-user key kept outside the app's sandbox (see keyPath), so a copy of
// the sandbox alone reveals nothing. A plaintext file is read only once, to seal a store
// written before sealing existed; a store that was sealed is recorded beside the key, and a
// plaintext file later found in its place is moved aside (".plaintext") and never read. A sealed
// file this process's key cannot open is left as it is and never written (see unopenable), and so
// is every file while the key file is unusable (see keyFault).
//
// Processes may share a store: each write takes the lock of "<file>.lock", reads the file again
// when another process wrote it since, applies its own change to what that one holds and puts
// the result in place whole. A file that appeared since this process found none is never
// replaced by one of its own making.

#include "platform/foundation/Value.h"

#include <cstddef>
#include <filesystem>
#include <functional>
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
    // Becomes true later when a write finds the file written by another process since it was
    // read, and it cannot be opened. Reads the file when it was not read yet.
    bool unopenable();

    // Why the key file at keyPath() cannot be used, and what makes it usable again without losing
    // anything. A key file that is there but is not a private file of this user (a mode that lets
    // others read or write it, another owner), or holds no key (empty, another size, a folder, a
    // link) is never used nor replaced: the store's file is then neither read nor written, and
    // what is written to the store is kept in memory only, for this process.
    struct KeyFault {
        std::string why;    // "is not a private file of this user (its mode is 0644)"
        std::string remedy; // "make it private (chmod 600 KEY) ..."
    };
    // Examines the key file when the store's file was not read yet.
    std::optional<KeyFault> keyFault();
    // Whether what is written to the store lasts for this process only: the key file is unusable
    // or the store's file cannot be opened.
    bool keptForThisProcessOnly();

    // Inspection.
    std::size_t itemCount();
    // Successful adds, updates and deletions since the store was opened.
    std::size_t writeCount() const;
    // Empty for a store in memory.
    const std::filesystem::path& path() const { return path_; }

    explicit Keychain(std::filesystem::path path); // empty path: in memory

private:
    using Item = foundation::Dictionary;
    // A change to the items, made on those the file holds at the time of the write: a status
    // other than errSecSuccess drops it.
    using Change = std::function<int(std::vector<Item>&)>;
    void loadIfNeeded();
    void takeFile(const std::optional<std::string>& bytes, bool locked);
    int write(const Change& change);
    std::vector<std::size_t> matches(const std::vector<Item>& items, const foundation::Dictionary& query) const;
    bool hasDuplicate(const std::vector<Item>& items) const;
    bool memoryOnly() const { return unopenable_ || keyFault_.has_value(); }

    mutable std::mutex mutex_;
    std::filesystem::path path_;
    bool loaded_ = false;
    bool unopenable_ = false;
    std::optional<KeyFault> keyFault_;
    // The file's bytes as this process last read or wrote them; nothing when there was no file.
    // A file that holds others was written by another process since.
    std::optional<std::string> known_;
    // Items read from a plaintext store from before sealing, to seal at the next write.
    bool unsealed_ = false;
    std::vector<Item> items_;
    std::size_t writes_ = 0;
};

// The platform's operations, on Keychain::shared().
int SecItemCopyMatching(const foundation::Dictionary& query, foundation::Value* result);
int SecItemAdd(const foundation::Dictionary& attributes);
int SecItemUpdate(const foundation::Dictionary& query, const foundation::Dictionary& changes);
int SecItemDelete(const foundation::Dictionary& query);

} // namespace quillan::security
