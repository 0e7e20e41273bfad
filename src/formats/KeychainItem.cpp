/*
 * Keeps a dictionary of attributes in memory and mirrors it to a keychain item. Construction runs
 * one search that returns attributes without the secret, then a second one that fetches the
 * secret's bytes and holds them as text. A change goes into the dictionary first, and the whole
 * item is then updated or added; a failed write puts the old value back. Failed writes and deletes
 * are recorded in lastError_.
 */
#include "src/formats/KeychainItem.h"

#include "platform/foundation/Log.h"

namespace quillan::formats {

using foundation::Dictionary;
using foundation::Value;
namespace sec = quillan::security;

KeychainItem::KeychainItem(std::string identifier, std::optional<std::string> accessGroup,
                           std::shared_ptr<security::Keychain> keychain)
    : keychain_(keychain ? std::move(keychain) : security::Keychain::shared()) {
    genericPasswordQuery_.set(sec::kSecClass, sec::kSecClassGenericPassword);
    genericPasswordQuery_.set(sec::kSecAttrGeneric, identifier);
    if (accessGroup) genericPasswordQuery_.set(sec::kSecAttrAccessGroup, *accessGroup);
    genericPasswordQuery_.set(sec::kSecMatchLimit, sec::kSecMatchLimitOne);
    genericPasswordQuery_.set(sec::kSecReturnAttributes, true);

    Dictionary query = genericPasswordQuery_;
    Value found;
    if (keychain_->copyMatching(query, &found) != sec::errSecSuccess || !found.isDictionary()) {
        // keychainItemData_ is still empty here, so the reset skips its delete step and only sets
        // the four blank fields. The identifier and access group follow, so that
        // genericPasswordQuery_ can find the item once it is added.
        resetKeychainItem();
        keychainItemData_.set(sec::kSecAttrGeneric, identifier);
        if (accessGroup) keychainItemData_.set(sec::kSecAttrAccessGroup, *accessGroup);
        return;
    }
    if (auto held = secItemFormatToDictionary(*found.dictionary())) {
        keychainItemData_ = std::move(*held);
    } else {
        // The item vanished between the two searches: hold its attributes with no secret.
        keychainItemData_ = *found.dictionary();
        keychainItemData_.set(sec::kSecValueData, "");
    }
}

bool KeychainItem::fail(int status, const char* message) {
    // Describes the failure only: the secret never reaches the log or the error.
    lastError_ = foundation::Error::withDescription(kKeychainItemErrorDomain, status, message);
    QLOG(this, "%s (status %d)", message, status);
    return false;
}

// The current value is copied before it is overwritten, since the pointer from find refers into
// the dictionary being changed. A key that was new is removed again on failure. The two early
// returns leave lastError_ as it was, because writeToKeychain is what clears it.
bool KeychainItem::setObject(const Value& value, std::string_view key) {
    if (value.isNull()) return true;
    const Value* current = keychainItemData_.find(key);
    if (current && *current == value) return true;
    std::optional<Value> previous = current ? std::optional<Value>(*current) : std::nullopt;
    keychainItemData_.set(key, value);
    if (writeToKeychain()) return true;
    if (previous) keychainItemData_.set(key, std::move(*previous));
    else keychainItemData_.remove(key);
    return false;
}

Value KeychainItem::objectForKey(std::string_view key) const {
    return keychainItemData_[key];
}

// A failed delete returns before the fields are blanked, so memory keeps its values. Attributes
// other than the four blanked ones, such as the identifier, stay held for the next write.
bool KeychainItem::resetKeychainItem() {
    lastError_.reset();
    if (!keychainItemData_.empty()) {
        int status = keychain_->remove(dictionaryToSecItemFormat(keychainItemData_));
        if (status != sec::errSecSuccess && status != sec::errSecItemNotFound)
            return fail(status, "Problem deleting current dictionary.");
    }
    keychainItemData_.set(sec::kSecAttrAccount, "");
    keychainItemData_.set(sec::kSecAttrLabel, "");
    keychainItemData_.set(sec::kSecAttrDescription, "");
    keychainItemData_.set(sec::kSecValueData, "");
    return true;
}

Dictionary KeychainItem::dictionaryToSecItemFormat(const Dictionary& held) const {
    Dictionary form = held;
    form.set(sec::kSecClass, sec::kSecClassGenericPassword);
    form.set(sec::kSecValueData, foundation::dataFromString(held[sec::kSecValueData].stringValue()));
    return form;
}

std::optional<Dictionary> KeychainItem::secItemFormatToDictionary(const Dictionary& found) {
    Dictionary held = found;
    held.set(sec::kSecReturnData, true);
    held.set(sec::kSecClass, sec::kSecClassGenericPassword);
    Value secret;
    int status = keychain_->copyMatching(held, &secret);
    if (status != sec::errSecSuccess || !secret.isData()) {
        fail(status, "Serious error, no matching item found in the keychain.\n");
        return std::nullopt;
    }
    // The return-data flag is an instruction to the search, not an attribute, so it must not stay
    // in the dictionary that is later written.
    held.remove(sec::kSecReturnData);
    held.set(sec::kSecValueData, foundation::stringFromData(*secret.data()));
    return held;
}

bool KeychainItem::writeToKeychain() {
    lastError_.reset();
    // Another process sharing the store may add or delete the item between the search and the
    // write: the write then goes the other way once.
    for (int attempt = 0;; ++attempt) {
        Value found;
        if (keychain_->copyMatching(genericPasswordQuery_, &found) == sec::errSecSuccess && found.isDictionary()) {
            Dictionary query = *found.dictionary();
            query.set(sec::kSecClass, genericPasswordQuery_[sec::kSecClass]);
            Dictionary changes = dictionaryToSecItemFormat(keychainItemData_);
            // The class selects the item and belongs in the query, not among the attributes to
            // change.
            changes.remove(sec::kSecClass);
            int status = keychain_->update(query, changes);
            // Example: the search finds the item, the update reports it gone, and attempt 1
            // searches again and adds it. On attempt 1 the same status is a failure, so the loop
            // ends by its second pass.
            if (status == sec::errSecItemNotFound && attempt == 0) continue;
            if (status != sec::errSecSuccess) return fail(status, "Couldn't update the Keychain Item.");
            return true;
        }
        int status = keychain_->add(dictionaryToSecItemFormat(keychainItemData_));
        if (status == sec::errSecDuplicateItem && attempt == 0) continue;
        if (status != sec::errSecSuccess) return fail(status, "Couldn't add the Keychain Item.");
        return true;
    }
}

} // namespace quillan::formats
