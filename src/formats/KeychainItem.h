#pragma once
// One generic-password keychain item kept in step with a dictionary of its attributes. The
// secret is held as text under kSecValueData; it is stored as its UTF-8 bytes.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/security/Keychain.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::formats {

// Failures of the item: the code is the keychain status, the description one of the messages
// below.
inline constexpr const char* kKeychainItemErrorDomain = "KeychainItemErrorDomain";

class KeychainItem {
public:
    // Loads the stored item with this identifier (and access group, when given), or starts an
    // empty one: account, label, description and secret all "".
    KeychainItem(std::string identifier, std::optional<std::string> accessGroup = std::nullopt,
                 std::shared_ptr<security::Keychain> keychain = security::Keychain::shared());

    // Stores the value under the attribute key and writes the item at once. A null value, or
    // one equal to the value held, changes nothing and writes nothing. False when the write
    // failed; the held value is then left as it was (see lastError).
    bool setObject(const foundation::Value& value, std::string_view key);
    // The held value; null for a key never set.
    foundation::Value objectForKey(std::string_view key) const;
    // Deletes the stored item (an item that was never stored is fine) and empties the account,
    // label, description and secret in memory; nothing is written until the next setObject.
    bool resetKeychainItem();

    const foundation::Dictionary& keychainItemData() const { return keychainItemData_; }
    const foundation::Dictionary& genericPasswordQuery() const { return genericPasswordQuery_; }
    // The failure of the last operation that failed (construction included), else nothing.
    const std::optional<foundation::Error>& lastError() const { return lastError_; }

private:
    foundation::Dictionary dictionaryToSecItemFormat(const foundation::Dictionary& held) const;
    std::optional<foundation::Dictionary> secItemFormatToDictionary(const foundation::Dictionary& found);
    bool writeToKeychain();
    bool fail(int status, const char* message);

    std::shared_ptr<security::Keychain> keychain_;
    foundation::Dictionary keychainItemData_;
    foundation::Dictionary genericPasswordQuery_;
    std::optional<foundation::Error> lastError_;
};

} // namespace quillan::formats
