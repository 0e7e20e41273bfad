#include "platform/security/Keychain.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace quillan::security {

namespace fs = std::filesystem;
using foundation::Dictionary;
using foundation::Value;

namespace {

bool isControlKey(std::string_view key) {
    return key == kSecMatchLimit || key == kSecReturnAttributes || key == kSecReturnData || key == kSecValueData;
}

// Attributes that identify a generic password: two items may not share all of them.
const char* const kPrimaryKeys[] = {kSecClass, kSecAttrGeneric, kSecAttrAccessGroup};

bool storable(const Value& value) {
    switch (value.type()) {
    case Value::Type::String:
    case Value::Type::Data:
    case Value::Type::Integer:
    case Value::Type::Boolean:
    case Value::Type::Real:
        return true;
    default:
        return false;
    }
}

// The secret is kept as bytes whatever form it was handed in.
Value secretBytes(const Value& value) {
    if (const std::string* text = value.string()) return foundation::dataFromString(*text);
    return value;
}

// The file: an array of dictionaries, one per item, as an XML property list. It is read by the one
// property-list reader, whose checks bound what a damaged or planted file can make it build. Nothing
// when it is not one, `why` (when given) saying why.
std::optional<std::vector<Dictionary>> parseItems(const std::string& xml, std::string* why = nullptr) {
    auto refuse = [&](std::string reason) -> std::optional<std::vector<Dictionary>> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    foundation::Error error;
    auto root = foundation::PropertyList::read(foundation::dataFromString(xml), &error);
    if (!root) return refuse(foundation::PropertyList::reasonOf(error));
    const foundation::Array* entries = root->array();
    if (!entries) return refuse("its root is not a list of items");
    std::vector<Dictionary> items;
    items.reserve(entries->size());
    for (const Value& entry : *entries) {
        const Dictionary* item = entry.dictionary();
        if (!item) return refuse("item " + std::to_string(items.size() + 1) + " is not a dictionary");
        for (const auto& [name, value] : *item)
            if (!storable(value))
                return refuse("item " + std::to_string(items.size() + 1) + " holds a value that is not text, data, a number or a boolean");
        items.push_back(*item);
    }
    return items;
}

std::string serialiseItems(const std::vector<Dictionary>& items) {
    foundation::Array entries;
    entries.reserve(items.size());
    for (const auto& item : items) {
        Dictionary stored;
        for (const auto& [key, value] : item)
            if (storable(value)) stored.set(key, value);
        entries.emplace_back(std::move(stored));
    }
    auto xml = foundation::PropertyList::write(Value(std::move(entries)), foundation::PropertyListFormat::XML);
    return xml ? std::string(xml->begin(), xml->end()) : std::string();
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}


// Written whole to a private temporary file, then renamed over the old one, so a crash never
// leaves half a file and nobody else can read it, not even briefly.
bool writePrivateFile(const fs::path& path, const std::string& bytes) {
    std::string temporary = path.string() + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

// ---- Sealing ----------------------------------------------------------------------------------
// A sealed file is "QKC1", a 12-byte nonce, the AES-256-GCM ciphertext of the item list and the
// 16-byte tag; the magic is authenticated too, so nothing in the file can be altered unnoticed.

constexpr std::string_view kSealMagic = "QKC1";
constexpr std::size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
using Key = std::array<unsigned char, kKeySize>;

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The key file must be ours alone: a regular file (not a link) owned by this user, unreadable
// by others, of exactly the key's size.
std::optional<Key> readKey(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
        info.st_size != static_cast<off_t>(kKeySize)) {
        QLOG(nullptr, "Keychain key file %s is not a private %zu-byte file of this user; not used", path.c_str(),
             kKeySize);
        return std::nullopt;
    }
    auto bytes = readFile(path);
    if (!bytes || bytes->size() != kKeySize) return std::nullopt;
    Key key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::optional<Key> loadOrCreateKey(const fs::path& path) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(path, error))) return readKey(path);
    fs::path folder = path.parent_path();
    if (!folder.empty() && !fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        fs::permissions(folder, fs::perms::owner_all, error);
    }
    Key key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
    if (!writePrivateFile(path, std::string(key.begin(), key.end()))) return std::nullopt;
    return key;
}

std::optional<std::string> seal(const Key& key, const std::string& plain) {
    std::string out(kSealMagic);
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string body(plain.size(), '\0');
    int n = 0, final = 0;
    unsigned char tag[kTagSize];
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kSealMagic.data()),
                                static_cast<int>(kSealMagic.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(body.data()), &n,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(body.data()) + n, &final) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok) return std::nullopt;
    body.resize(static_cast<std::size_t>(n + final));
    out += body;
    out.append(reinterpret_cast<const char*>(tag), sizeof tag);
    return out;
}

bool isSealed(const std::string& bytes) { return bytes.starts_with(kSealMagic); }

std::optional<std::string> unseal(const Key& key, const std::string& sealed) {
    if (!isSealed(sealed) || sealed.size() < kSealMagic.size() + kNonceSize + kTagSize) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kSealMagic.size());
    std::size_t bodyStart = kSealMagic.size() + kNonceSize;
    std::size_t bodySize = sealed.size() - bodyStart - kTagSize;
    std::string tag = sealed.substr(sealed.size() - kTagSize);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(bodySize, '\0');
    int n = 0, final = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kSealMagic.data()),
                                static_cast<int>(kSealMagic.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                                reinterpret_cast<const unsigned char*>(sealed.data() + bodyStart),
                                static_cast<int>(bodySize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &final) == 1;
    if (!ok) return std::nullopt;
    plain.resize(static_cast<std::size_t>(n + final));
    return plain;
}

// ---- Sealed stores ------------------------------------------------------------------------------
// Beside the key, in "keychain.sealed", a file for every store that has been sealed, named after
// the SHA-256 of the store's path and holding that path (markers written before they held it are
// empty). It lives outside the sandbox, so whoever can write the sandbox cannot make a sealed
// store look as if it had never been sealed: once the marker is there, a plaintext file in the
// store's place is a swap, not a store to migrate.
//
// A marker goes once the home its store was in (the folder above the store's folder: the
// sandbox of the store in Library) is gone: a new home at that path is as new as any other, and
// could be given a plaintext store at a path never used. A store file missing from a home that
// is still there keeps its marker: deleting it is within reach of whoever can write the sandbox,
// and it must not reopen the door to a swap. A marker whose store is unknown (an empty one) is
// kept; it learns its store when that store is next read or written.

std::string storeIdentity(const fs::path& store) {
    std::error_code error;
    return fs::absolute(store, error).lexically_normal().string();
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string name;
    for (unsigned int i = 0; i < length; ++i) {
        name += hex[digest[i] >> 4];
        name += hex[digest[i] & 15];
    }
    return name;
}

fs::path markerFolder() { return Keychain::keyPath().parent_path() / "keychain.sealed"; }

fs::path sealedMarker(const fs::path& store) { return markerFolder() / sha256Hex(storeIdentity(store)); }

bool wasSealed(const fs::path& store) {
    std::error_code error;
    return fs::exists(fs::symlink_status(sealedMarker(store), error));
}

// The store a marker names: its text, when the marker is a private regular file of this user
// whose name is the digest of that text; nullopt for anything else (an older, empty marker).
std::optional<std::string> markedStore(const fs::path& marker) {
    struct stat info {};
    if (::lstat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        info.st_size <= 0 || info.st_size > 4096)
        return std::nullopt;
    auto text = readFile(marker);
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    text->pop_back();
    if (text->empty() || sha256Hex(*text) != marker.filename().string()) return std::nullopt;
    return text;
}

// Drops the markers of stores whose home is gone.
void dropMarkersOfGoneHomes() {
    std::error_code error;
    for (fs::directory_iterator it(markerFolder(), error), end; !error && it != end; it.increment(error)) {
        const fs::path marker = it->path();
        auto store = markedStore(marker);
        if (!store) continue;
        const fs::path home = fs::path(*store).parent_path().parent_path();
        if (home.empty() || home == home.root_path()) continue;
        std::error_code missing;
        const fs::file_status status = fs::symlink_status(home, missing);
        // Only a home that is certainly not there (not one that cannot be looked at).
        if (status.type() != fs::file_type::not_found) continue;
        std::error_code removed;
        if (fs::remove(marker, removed))
            QLOG(nullptr, "The keychain file %s is gone with its home; its sealed record is dropped", store->c_str());
    }
}

void recordSealed(const fs::path& store) {
    const std::string identity = storeIdentity(store);
    const fs::path marker = markerFolder() / sha256Hex(identity);
    const std::string text = identity + "\n";
    std::error_code error;
    if (fs::exists(fs::symlink_status(marker, error))) {
        // A marker from before markers named their store learns it.
        struct stat info {};
        if (::lstat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
            int fd = ::open(marker.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    QLOG(nullptr, "Cannot name the keychain file %s in its sealed record", store.c_str());
                ::close(fd);
            }
        }
        return;
    }
    if (!fs::exists(marker.parent_path(), error)) {
        fs::create_directories(marker.parent_path(), error);
        fs::permissions(marker.parent_path(), fs::perms::owner_all, error);
    }
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        // The marker counts from its creation on; its text only lets it be dropped with its home.
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            QLOG(nullptr, "Cannot name the keychain file %s in its sealed record", store.c_str());
        ::close(fd);
        // A new home is a good time to let go of the records of homes that are gone.
        dropMarkersOfGoneHomes();
    } else if (errno != EEXIST) {
        QLOG(nullptr, "Cannot record that the keychain file %s is sealed: %s", store.c_str(), std::strerror(errno));
    }
}

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<Keychain>& sharedSlot() {
    static std::shared_ptr<Keychain> slot;
    return slot;
}

} // namespace

Keychain::Keychain(fs::path path) : path_(std::move(path)) {
    loaded_ = path_.empty();
}

std::shared_ptr<Keychain> Keychain::inMemory() {
    return std::make_shared<Keychain>(fs::path());
}

std::shared_ptr<Keychain> Keychain::atPath(fs::path file) {
    return std::make_shared<Keychain>(std::move(file));
}

fs::path Keychain::keyPath() {
    if (const char* explicitPath = std::getenv("QUILLAN_KEYCHAIN_KEY"); explicitPath && *explicitPath)
        return explicitPath;
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) config = fs::path(home) / ".config";
    else config = fs::path(foundation::homeDirectory()) / ".config";
    return config / "quillan" / "keychain.key";
}

fs::path Keychain::defaultPath() {
    return fs::path(foundation::libraryDirectory()) / "keychain.plist";
}

std::shared_ptr<Keychain> Keychain::shared() {
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    if (!slot) slot = atPath(defaultPath());
    return slot;
}

void Keychain::setShared(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(sharedMutex());
    sharedSlot() = std::move(keychain);
}

void Keychain::loadIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    std::error_code error;
    if (!fs::exists(path_, error)) return;
    std::string text = readFile(path_).value_or("");
    if (isSealed(text)) {
        const auto key = readKey(keyPath());
        const auto plain = key ? unseal(*key, text) : std::nullopt;
        if (auto items = plain ? parseItems(*plain) : std::nullopt) {
            items_ = std::move(*items);
            recordSealed(path_); // sealed before stores were recorded
            return;
        }
        // Sealed with another key (another XDG_CONFIG_HOME, a key file removed), or damaged: the
        // two cannot be told apart. Set aside or overwritten, it would be lost for good; left
        // as it is, its own key opens it again.
        unopenable_ = true;
        QLOG(this, "Keychain file %s cannot be opened with the key %s; left as it is, and this run keeps its items in "
                   "memory only",
             path_.c_str(), keyPath().c_str());
        return;
    }
    if (wasSealed(path_)) {
        // This store was sealed before: a plaintext file here was put in its place by someone
        // else, and none of it is trusted.
        fs::path aside = path_;
        aside += ".plaintext";
        fs::rename(path_, aside, error);
        QLOG(this, "Keychain file %s was sealed and is now plaintext; moved aside to %s, not read", path_.c_str(),
             aside.c_str());
        return;
    }
    // A store written before files were sealed: read once, and sealed.
    std::string why;
    if (auto items = parseItems(text, &why)) {
        items_ = std::move(*items);
        persist(items_);
        return;
    }
    // Keep the unreadable file for inspection rather than overwrite it on the next write.
    fs::path aside = path_;
    aside += ".unreadable";
    fs::rename(path_, aside, error);
    QLOG(this, "Keychain file %s is unreadable (%s); moved aside to %s, starting empty", path_.c_str(), why.c_str(),
         aside.c_str());
}

bool Keychain::persist(const std::vector<Item>& items) {
    if (path_.empty() || unopenable_) return true;
    std::error_code error;
    fs::path folder = path_.parent_path();
    if (!folder.empty() && !fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error) {
            QLOG(this, "Cannot create %s: %s", folder.c_str(), error.message().c_str());
            return false;
        }
        fs::permissions(folder, fs::perms::owner_all, error); // private to the app
        error.clear();
    }
    auto key = loadOrCreateKey(keyPath());
    auto sealed = key ? seal(*key, serialiseItems(items)) : std::nullopt;
    if (!sealed) {
        // Never fall back to writing the secrets in the clear.
        QLOG(this, "Cannot write the keychain file %s: no usable key at %s", path_.c_str(), keyPath().c_str());
        return false;
    }
    if (!writePrivateFile(path_, *sealed)) {
        QLOG(this, "Cannot write the keychain file %s: %s", path_.c_str(), std::strerror(errno));
        return false;
    }
    recordSealed(path_);
    return true;
}

std::vector<std::size_t> Keychain::matches(const Dictionary& query) const {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        bool all = true;
        for (const auto& [key, value] : query) {
            if (isControlKey(key)) continue;
            const Value* held = items_[i].find(key);
            if (!held || *held != value) {
                all = false;
                break;
            }
        }
        if (all) found.push_back(i);
    }
    return found;
}

bool Keychain::hasDuplicate(const std::vector<Item>& items) const {
    for (std::size_t i = 0; i < items.size(); ++i)
        for (std::size_t j = i + 1; j < items.size(); ++j) {
            bool same = true;
            for (const char* key : kPrimaryKeys) same = same && items[i][key] == items[j][key];
            if (same) return true;
        }
    return false;
}

int Keychain::copyMatching(const Dictionary& query, Value* result) {
    std::lock_guard lock(mutex_);
    if (result) *result = Value();
    if (!query.find(kSecClass)) return errSecParam;
    loadIfNeeded();
    auto found = matches(query);
    if (found.empty()) return errSecItemNotFound;
    const Item& item = items_[found.front()];
    bool wantAttributes = query[kSecReturnAttributes].boolValue();
    bool wantData = query[kSecReturnData].boolValue();
    if (!result) return errSecSuccess;
    if (wantAttributes) {
        Dictionary attributes;
        for (const auto& [key, value] : item)
            if (key != kSecClass && key != kSecValueData) attributes.set(key, value);
        if (wantData) attributes.set(kSecValueData, item[kSecValueData].isNull() ? Value(foundation::Data{}) : item[kSecValueData]);
        *result = Value(std::move(attributes));
    } else if (wantData) {
        *result = item[kSecValueData].isNull() ? Value(foundation::Data{}) : item[kSecValueData];
    }
    return errSecSuccess;
}

int Keychain::add(const Dictionary& attributes) {
    std::lock_guard lock(mutex_);
    if (!attributes[kSecClass].isString()) return errSecParam;
    Item item;
    for (const auto& [key, value] : attributes) {
        if (key == kSecMatchLimit || key == kSecReturnAttributes || key == kSecReturnData) continue;
        if (!storable(value)) return errSecParam;
        item.set(key, key == kSecValueData ? secretBytes(value) : value);
    }
    loadIfNeeded();
    std::vector<Item> next = items_;
    next.push_back(std::move(item));
    if (hasDuplicate(next)) return errSecDuplicateItem;
    if (!persist(next)) return errSecIO;
    items_ = std::move(next);
    ++writes_;
    return errSecSuccess;
}

int Keychain::update(const Dictionary& query, const Dictionary& changes) {
    std::lock_guard lock(mutex_);
    if (!query.find(kSecClass) || changes.find(kSecClass)) return errSecParam;
    for (const auto& [key, value] : changes)
        if (!storable(value) || key == kSecMatchLimit || key == kSecReturnAttributes || key == kSecReturnData)
            return errSecParam;
    loadIfNeeded();
    auto found = matches(query);
    if (found.empty()) return errSecItemNotFound;
    std::vector<Item> next = items_;
    for (std::size_t index : found)
        for (const auto& [key, value] : changes) next[index].set(key, key == kSecValueData ? secretBytes(value) : value);
    if (hasDuplicate(next)) return errSecDuplicateItem;
    if (!persist(next)) return errSecIO;
    items_ = std::move(next);
    ++writes_;
    return errSecSuccess;
}

int Keychain::remove(const Dictionary& query) {
    std::lock_guard lock(mutex_);
    if (!query.find(kSecClass)) return errSecParam;
    loadIfNeeded();
    auto found = matches(query);
    if (found.empty()) return errSecItemNotFound;
    std::vector<Item> next;
    for (std::size_t i = 0, f = 0; i < items_.size(); ++i) {
        if (f < found.size() && found[f] == i) {
            ++f;
            continue;
        }
        next.push_back(items_[i]);
    }
    if (!persist(next)) return errSecIO;
    items_ = std::move(next);
    ++writes_;
    return errSecSuccess;
}

std::size_t Keychain::itemCount() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    return items_.size();
}

bool Keychain::unopenable() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    return unopenable_;
}

std::size_t Keychain::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

int SecItemCopyMatching(const Dictionary& query, Value* result) {
    return Keychain::shared()->copyMatching(query, result);
}

int SecItemAdd(const Dictionary& attributes) {
    return Keychain::shared()->add(attributes);
}

int SecItemUpdate(const Dictionary& query, const Dictionary& changes) {
    return Keychain::shared()->update(query, changes);
}

int SecItemDelete(const Dictionary& query) {
    return Keychain::shared()->remove(query);
}

} // namespace quillan::security
