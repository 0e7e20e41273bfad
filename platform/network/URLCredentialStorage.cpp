/*
 * Files user names and passwords under the text that URLProtectionSpace::key() makes of a space:
 * session credentials in maps, permanent ones as keychain items. A default is kept as a user name
 * alone, apart from the credential it names, so finding one takes two steps, from space to user
 * and from user to password. The default lookup asks the session maps first and the keychain after
 * them, and the setters clear session entries that would hide a newer permanent one. mutex_ guards
 * just the two maps; keychain calls are made without holding it.
 */
#include "platform/network/URLCredentialStorage.h"

#include "platform/foundation/Text.h"

#include "platform/foundation/Value.h"
#include "platform/security/Keychain.h"


namespace quillan::network {

using foundation::Dictionary;
using foundation::Value;

namespace {


// Keychain items: one per permanent credential, and one naming a space's default user.
const char* const kCredentialPrefix = "URLCredential ";
// Neither prefix is the beginning of the other (a space against a "D" after "URLCredential"),
// which keeps the two kinds of item apart.
const char* const kDefaultPrefix = "URLCredentialDefault ";

// Adding, reading, updating and deleting a credential all build their query here. Items already in
// the keychain are found by this exact text, so changing its form would orphan them.
Dictionary credentialQuery(const std::string& key, const std::string& user) {
    return Dictionary{{security::kSecClass, security::kSecClassGenericPassword},
                      {security::kSecAttrGeneric, kCredentialPrefix + key + "\n" + user}};
}

Dictionary defaultQuery(const std::string& key) {
    return Dictionary{{security::kSecClass, security::kSecClassGenericPassword},
                      {security::kSecAttrGeneric, kDefaultPrefix + key}};
}

// Adds the item, or updates the one that is there. The added item carries the query's own
// attributes too, so the same query finds it later; the update passes the query to select and the
// attributes as the changes.
void keychainPut(const Dictionary& query, const Dictionary& attributes) {
    Dictionary item = query;
    for (const auto& [k, v] : attributes) item.set(k, v);
    if (security::SecItemAdd(item) == security::errSecDuplicateItem) security::SecItemUpdate(query, attributes);
}

std::optional<URLCredential> keychainCredential(const std::string& key, const std::string& user) {
    Dictionary query = credentialQuery(key, user);
    query.set(security::kSecReturnData, true);
    Value result;
    if (security::SecItemCopyMatching(query, &result) != security::errSecSuccess) return std::nullopt;
    std::string password;
    // setCredential writes the password as data; a text value is accepted as well.
    if (const auto* data = result.data()) password = foundation::stringFromData(*data);
    else if (const auto* text = result.string()) password = *text;
    return URLCredential{user, password, URLCredentialPersistence::Permanent};
}

// Asks for the item's attributes rather than its data, because a default item holds its user name
// as the account and has no password.
std::optional<std::string> keychainDefaultUser(const std::string& key) {
    Dictionary query = defaultQuery(key);
    query.set(security::kSecReturnAttributes, true);
    Value result;
    if (security::SecItemCopyMatching(query, &result) != security::errSecSuccess) return std::nullopt;
    if (const auto* dict = result.dictionary())
        if (const auto* acct = (*dict)[security::kSecAttrAccount].string()) return *acct;
    return std::nullopt;
}

} // namespace

// Leaves proxyType empty, which is how isProxy() tells a server space from a proxy one.
URLProtectionSpace URLProtectionSpace::server(std::string host, int port, std::string protocol,
                                              std::optional<std::string> realm, std::string method) {
    URLProtectionSpace s;
    s.host = std::move(host);
    s.port = port;
    s.protocol = std::move(protocol);
    s.realm = std::move(realm);
    s.authenticationMethod = std::move(method);
    return s;
}

// `type` must not be empty, or isProxy() answers false and key() files the space as a server's.
// The protocol stays empty, as key() uses the type in its place.
URLProtectionSpace URLProtectionSpace::proxy(std::string host, int port, std::string type,
                                             std::optional<std::string> realm, std::string method) {
    URLProtectionSpace s;
    s.host = std::move(host);
    s.port = port;
    s.proxyType = std::move(type);
    s.realm = std::move(realm);
    s.authenticationMethod = std::move(method);
    return s;
}

std::string URLProtectionSpace::key() const {
    // Realms are free text: length-prefix it so no realm can pose as another space.
    std::string r = realm ? std::to_string(realm->size()) + ":" + *realm : "-";
    // A server space for https, Example.com, port 443, the default method and realm "a|b" gives
    // "server:https|example.com|443|NSURLAuthenticationMethodDefault|3:a|b". No realm ends in "-"
    // and an empty one in "0:", so the two stay distinct.
    return (isProxy() ? "proxy:" + foundation::asciiLowercase(proxyType) : "server:" + foundation::asciiLowercase(protocol)) + "|" + foundation::asciiLowercase(host) + "|" +
           std::to_string(port) + "|" + authenticationMethod + "|" + r;
}

URLCredentialStorage& URLCredentialStorage::sharedCredentialStorage() {
    // Never deleted, so it can still be used while other static objects are being destroyed at
    // exit.
    static auto* storage = new URLCredentialStorage();
    return *storage;
}

void URLCredentialStorage::setCredential(const URLCredential& credential, const URLProtectionSpace& space) {
    if (credential.persistence == URLCredentialPersistence::None) return;
    const std::string key = space.key();
    if (credential.persistence == URLCredentialPersistence::Permanent) {
        Dictionary attributes{{security::kSecAttrAccount, credential.user},
                              {security::kSecAttrDescription, kCredentialPrefix + key},
                              {security::kSecValueData, foundation::dataFromString(credential.password)}};
        keychainPut(credentialQuery(key, credential.user), attributes);
        std::lock_guard lock(mutex_);
        // Drops the session copy of this user, since session entries win over keychain ones and an
        // old password would hide the one just written.
        if (auto it = session_.find(key); it != session_.end()) it->second.erase(credential.user);
        return;
    }
    std::lock_guard lock(mutex_);
    session_[key][credential.user] = credential;
}

void URLCredentialStorage::setDefaultCredential(const URLCredential& credential, const URLProtectionSpace& space) {
    if (credential.persistence == URLCredentialPersistence::None) return;
    // setCredential takes mutex_ itself and the mutex is not recursive, so this call has to come
    // before any lock here.
    setCredential(credential, space);
    const std::string key = space.key();
    if (credential.persistence == URLCredentialPersistence::Permanent) {
        keychainPut(defaultQuery(key), Dictionary{{security::kSecAttrAccount, credential.user}});
        std::lock_guard lock(mutex_);
        // A session default is looked up before the keychain's, so a leftover one would hide the
        // new permanent default.
        sessionDefaults_.erase(key);
        return;
    }
    std::lock_guard lock(mutex_);
    sessionDefaults_[key] = credential.user;
}

std::optional<URLCredential> URLCredentialStorage::defaultCredentialForProtectionSpace(const URLProtectionSpace& space) {
    const std::string key = space.key();
    {
        // The lock covers the search of the maps and ends before the keychain is asked.
        std::lock_guard lock(mutex_);
        if (auto d = sessionDefaults_.find(key); d != sessionDefaults_.end()) {
            auto& users = session_[key];
            if (auto it = users.find(d->second); it != users.end()) return it->second;
        }
    }
    if (auto user = keychainDefaultUser(key)) return keychainCredential(key, *user);
    return std::nullopt;
}

std::map<std::string, URLCredential> URLCredentialStorage::credentialsForProtectionSpace(const URLProtectionSpace& space) {
    const std::string key = space.key();
    std::map<std::string, URLCredential> out;
    if (auto user = keychainDefaultUser(key))
        if (auto c = keychainCredential(key, *user)) out[c->user] = *c;
    // Session entries are copied last and replace a keychain credential of the same user.
    std::lock_guard lock(mutex_);
    if (auto it = session_.find(key); it != session_.end())
        for (const auto& [user, c] : it->second) out[user] = c;
    return out;
}

void URLCredentialStorage::removeCredential(const URLCredential& credential, const URLProtectionSpace& space) {
    const std::string key = space.key();
    security::SecItemDelete(credentialQuery(key, credential.user));
    // The default goes only when it names the removed user; with no default the comparison is
    // false. The password passed in plays no part in the removal.
    if (keychainDefaultUser(key) == credential.user) security::SecItemDelete(defaultQuery(key));
    std::lock_guard lock(mutex_);
    if (auto it = session_.find(key); it != session_.end()) it->second.erase(credential.user);
    if (auto d = sessionDefaults_.find(key); d != sessionDefaults_.end() && d->second == credential.user)
        sessionDefaults_.erase(d);
}

void URLCredentialStorage::removeAllSessionCredentials() {
    std::lock_guard lock(mutex_);
    session_.clear();
    sessionDefaults_.clear();
}

} // namespace quillan::network
