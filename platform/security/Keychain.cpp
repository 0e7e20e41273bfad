#include "platform/security/Keychain.h"

#include "platform/foundation/FileLock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserHome.h"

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


// Written whole to a private temporary file beside `path` (fsynced), which is then put in place:
// renamed over the file there (`replace`), or linked to the name only when nothing has it
// (EEXIST when something does), so that a file another process made meanwhile is never
// replaced. Either way a reader sees the old file or the new one whole, never half of one, and
// nobody else can read it, not even briefly.
bool writePrivateFile(const fs::path& path, const std::string& bytes, bool replace) {
    std::string temporary = path.string() + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = replace ? ::rename(temporary.c_str(), path.c_str()) == 0 : ::link(temporary.c_str(), path.c_str()) == 0;
    const int error = errno;
    if (!ok || !replace) ::unlink(temporary.c_str());
    errno = error;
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

// The key file as found: its key, or why it cannot be used, or neither when there is none.
struct KeyFile {
    std::optional<Key> key;
    std::optional<Keychain::KeyFault> fault;
};

// The key file must be ours alone: a regular file (not a link) owned by this user, unreadable
// by others, of exactly the key's size. One that is not is never used (a key others can read
// protects nothing), and never replaced either: it may be the very key that sealed a keychain,
// made unusable by a slip (a copy that set its mode to 0644, say), and a new key in its place
// would leave that keychain sealed for good.
KeyFile readKeyFile(const fs::path& path) {
    KeyFile out;
    const std::string name = path.string();
    const std::string makePrivate = "make it private (chmod 600 " + name + ") and the next run uses it";
    const std::string putBack = "put back the key file that was there, or move this one aside and the next run "
                                "makes a new key (a keychain sealed with another key is still left as it is)";
    // Why a file of this kind cannot be the key, if it cannot; looked at by its name first (a link
    // is not followed), then as opened, the file that is read.
    auto check = [&](const struct stat& info) -> std::optional<Keychain::KeyFault> {
        if (S_ISLNK(info.st_mode)) return Keychain::KeyFault{"is a symbolic link, which is not followed", putBack};
        if (S_ISDIR(info.st_mode)) return Keychain::KeyFault{"is a folder, not a file", putBack};
        if (!S_ISREG(info.st_mode)) return Keychain::KeyFault{"is not a regular file", putBack};
        if (info.st_uid != ::geteuid())
            return Keychain::KeyFault{"is not a private file of this user (it belongs to user ID " +
                                          std::to_string(info.st_uid) + ")",
                                      "make it this user's and private (chown, then chmod 600 " + name +
                                          ") and the next run uses it"};
        if ((info.st_mode & 077) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            return Keychain::KeyFault{std::string("is not a private file of this user (its mode is ") + mode + ")",
                                      makePrivate};
        }
        if (info.st_size == 0) return Keychain::KeyFault{"is empty, where a 32-byte key belongs", putBack};
        if (info.st_size != static_cast<off_t>(kKeySize))
            return Keychain::KeyFault{"holds " + std::to_string(info.st_size) + " bytes, where a 32-byte key belongs",
                                      putBack};
        return std::nullopt;
    };
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return out;
        out.fault = Keychain::KeyFault{std::string("cannot be looked at (") + std::strerror(errno) + ")",
                                       "make it reachable by this user and the next run uses it"};
        return out;
    }
    if ((out.fault = check(info))) return out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        out.fault = Keychain::KeyFault{std::string("cannot be read (") + std::strerror(errno) + ")", makePrivate};
        return out;
    }
    Key key;
    std::size_t done = 0;
    if (::fstat(fd, &info) != 0 || (out.fault = check(info))) {
        if (!out.fault) out.fault = Keychain::KeyFault{std::string("cannot be read (") + std::strerror(errno) + ")", makePrivate};
        ::close(fd);
        return out;
    }
    while (done < key.size()) {
        const ssize_t n = ::read(fd, key.data() + done, key.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != key.size()) {
        out.fault = Keychain::KeyFault{"holds " + std::to_string(done) + " bytes, where a 32-byte key belongs", putBack};
        return out;
    }
    out.key = key;
    return out;
}

// The key file's key, made when there is no key file. Two processes making one at once both end
// with the one that got there first: a key file is never replaced.
KeyFile loadOrCreateKey(const fs::path& path) {
    KeyFile found = readKeyFile(path);
    if (found.key || found.fault) return found;
    std::error_code error;
    fs::path folder = path.parent_path();
    if (!folder.empty() && !fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        fs::permissions(folder, fs::perms::owner_all, error);
    }
    Key key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return found;
    if (writePrivateFile(path, std::string(key.begin(), key.end()), false)) {
        found.key = key;
        return found;
    }
    return errno == EEXIST ? readKeyFile(path) : found;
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
    else if (auto home = foundation::userHomeDirectory()) config = fs::path(*home) / ".config";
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

namespace {

// How long a write waits for another process's write to end: far longer than any write takes,
// and bounded, so that a process stopped while it writes holds nobody else for good.
constexpr double kWriteLockWait = 5;

// The store file's bytes; nothing when there is no file. One that is there but cannot be read
// reads as empty, which no store is: it is set aside as unreadable, never written over.
std::optional<std::string> readStoreFile(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    return readFile(path).value_or(std::string());
}

} // namespace

void Keychain::loadIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    keyFault_ = readKeyFile(keyPath()).fault;
    if (keyFault_)
        QLOG(this, "Keychain key file %s %s; it is not used, and this run keeps its keychain items in memory only",
             keyPath().c_str(), keyFault_->why.c_str());
    auto bytes = readStoreFile(path_);
    if (!bytes || isSealed(*bytes)) return takeFile(bytes, true);
    // A plaintext file is sealed or set aside at once, under the lock writes take, so that what
    // another process writes meanwhile is neither lost nor set aside with it. (A lock held
    // elsewhere past the wait is not waited for longer: the file is dealt with all the same.)
    foundation::FileLock lock(path_.string() + ".lock", kWriteLockWait);
    takeFile(readStoreFile(path_), true);
    if (unsealed_) write(nullptr);
}

// Takes what the file holds (`bytes`, read under the lock unless there is none or it is sealed)
// as the store's items, read `atLaunch` or by a write that found it written by another process
// since this one read it.
void Keychain::takeFile(const std::optional<std::string>& bytes, bool atLaunch) {
    // What this process holds stays with it when the file turns out to be one it cannot use.
    std::vector<Item> held = std::move(items_);
    items_.clear();
    unsealed_ = false;
    known_ = bytes;
    if (!bytes) return;
    std::error_code error;
    if (isSealed(*bytes)) {
        // Unread while the key file is unusable: whatever the key, the file is left for it.
        if (keyFault_) return;
        const KeyFile key = readKeyFile(keyPath());
        if (key.fault) {
            keyFault_ = key.fault;
            QLOG(this, "Keychain key file %s %s; it is not used, and this run keeps its keychain items in memory only",
                 keyPath().c_str(), keyFault_->why.c_str());
            if (!atLaunch) items_ = std::move(held);
            return;
        }
        const auto plain = key.key ? unseal(*key.key, *bytes) : std::nullopt;
        if (auto items = plain ? parseItems(*plain) : std::nullopt) {
            items_ = std::move(*items);
            recordSealed(path_); // sealed before stores were recorded
            return;
        }
        // Sealed with another key (another XDG_CONFIG_HOME, a key file removed), or damaged: the
        // two cannot be told apart. Set aside or overwritten, it would be lost for good; left
        // as it is, its own key opens it again.
        unopenable_ = true;
        if (atLaunch) {
            QLOG(this, "Keychain file %s cannot be opened with the key %s; left as it is, and this run keeps its items "
                       "in memory only",
                 path_.c_str(), keyPath().c_str());
        } else {
            items_ = std::move(held);
            QLOG(this, "Keychain file %s was written by another process since this one read it, and cannot be opened "
                       "with the key %s; left as it is, and this run keeps its items in memory only",
                 path_.c_str(), keyPath().c_str());
        }
        return;
    }
    if (wasSealed(path_)) {
        // This store was sealed before: a plaintext file here was put in its place by someone
        // else, and none of it is trusted.
        fs::path aside = path_;
        aside += ".plaintext";
        fs::rename(path_, aside, error);
        known_.reset();
        QLOG(this, "Keychain file %s was sealed and is now plaintext; moved aside to %s, not read", path_.c_str(),
             aside.c_str());
        return;
    }
    // A store written before files were sealed: read once, and sealed at the next write.
    std::string why;
    if (auto items = parseItems(*bytes, &why)) {
        items_ = std::move(*items);
        unsealed_ = true;
        return;
    }
    // Keep the unreadable file for inspection rather than overwrite it on the next write.
    fs::path aside = path_;
    aside += ".unreadable";
    fs::rename(path_, aside, error);
    known_.reset();
    QLOG(this, "Keychain file %s is unreadable (%s); moved aside to %s, starting empty", path_.c_str(), why.c_str(),
         aside.c_str());
}

// Applies `change` (nothing: only seals a store read in the clear) to the items the file holds
// now, and writes them; in memory alone when the store has no file it can use.
int Keychain::write(const Change& change) {
    auto inMemory = [&] {
        if (!change) return errSecSuccess;
        std::vector<Item> next = items_;
        const int status = change(next);
        if (status == errSecSuccess) items_ = std::move(next);
        return status;
    };
    if (path_.empty() || memoryOnly()) return inMemory();
    std::error_code error;
    fs::path folder = path_.parent_path();
    if (!folder.empty() && !fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error) {
            QLOG(this, "Cannot create %s: %s", folder.c_str(), error.message().c_str());
            return errSecIO;
        }
        fs::permissions(folder, fs::perms::owner_all, error); // private to the app
        error.clear();
    }
    // Whoever holds the lock is the only one writing; a plaintext store is dealt with under the
    // lock loadIfNeeded already holds.
    std::optional<foundation::FileLock> lock;
    if (change) {
        lock.emplace(path_.string() + ".lock", kWriteLockWait);
        if (!lock->held()) {
            const std::string why = lock->heldElsewhere() ? "another process has held its lock for " +
                                                                std::to_string(static_cast<int>(kWriteLockWait)) +
                                                                " seconds"
                                                          : lock->problem();
            QLOG(this, "Cannot write the keychain file %s: %s", path_.c_str(), why.c_str());
            return errSecIO;
        }
    }
    // A file that came or changed since this process read the store holds what another process
    // wrote meanwhile: the change is made on that, so neither loses the other's items.
    for (int attempt = 0;; ++attempt) {
        if (change) {
            if (auto now = readStoreFile(path_); now != known_) takeFile(now, false);
        }
        if (memoryOnly()) return inMemory();
        std::vector<Item> next = items_;
        if (change) {
            if (const int status = change(next); status != errSecSuccess) return status;
        } else if (!unsealed_) {
            return errSecSuccess;
        }
        const KeyFile key = loadOrCreateKey(keyPath());
        if (key.fault) {
            keyFault_ = key.fault;
            QLOG(this, "Keychain key file %s %s; it is not used, and this run keeps its keychain items in memory only",
                 keyPath().c_str(), keyFault_->why.c_str());
            return inMemory();
        }
        auto sealed = key.key ? seal(*key.key, serialiseItems(next)) : std::nullopt;
        if (!sealed) {
            // Never fall back to writing the secrets in the clear.
            QLOG(this, "Cannot write the keychain file %s: no usable key at %s", path_.c_str(), keyPath().c_str());
            return errSecIO;
        }
        // Only a file this process knows is replaced: where it found none, one that another
        // process made since stays.
        if (writePrivateFile(path_, *sealed, known_.has_value())) {
            known_ = std::move(sealed);
            items_ = std::move(next);
            unsealed_ = false;
            recordSealed(path_);
            return errSecSuccess;
        }
        if (errno == EEXIST && change && attempt < 3) continue; // made meanwhile by a process without the lock
        QLOG(this, "Cannot write the keychain file %s: %s", path_.c_str(), std::strerror(errno));
        return errSecIO;
    }
}

std::vector<std::size_t> Keychain::matches(const std::vector<Item>& items, const Dictionary& query) const {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < items.size(); ++i) {
        bool all = true;
        for (const auto& [key, value] : query) {
            if (isControlKey(key)) continue;
            const Value* held = items[i].find(key);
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
    auto found = matches(items_, query);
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
    const int status = write([&](std::vector<Item>& items) {
        items.push_back(item);
        return hasDuplicate(items) ? errSecDuplicateItem : errSecSuccess;
    });
    if (status == errSecSuccess) ++writes_;
    return status;
}

int Keychain::update(const Dictionary& query, const Dictionary& changes) {
    std::lock_guard lock(mutex_);
    if (!query.find(kSecClass) || changes.find(kSecClass)) return errSecParam;
    for (const auto& [key, value] : changes)
        if (!storable(value) || key == kSecMatchLimit || key == kSecReturnAttributes || key == kSecReturnData)
            return errSecParam;
    loadIfNeeded();
    const int status = write([&](std::vector<Item>& items) {
        auto found = matches(items, query);
        if (found.empty()) return errSecItemNotFound;
        for (std::size_t index : found)
            for (const auto& [key, value] : changes)
                items[index].set(key, key == kSecValueData ? secretBytes(value) : value);
        return hasDuplicate(items) ? errSecDuplicateItem : errSecSuccess;
    });
    if (status == errSecSuccess) ++writes_;
    return status;
}

int Keychain::remove(const Dictionary& query) {
    std::lock_guard lock(mutex_);
    if (!query.find(kSecClass)) return errSecParam;
    loadIfNeeded();
    const int status = write([&](std::vector<Item>& items) {
        auto found = matches(items, query);
        if (found.empty()) return errSecItemNotFound;
        std::vector<Item> kept;
        for (std::size_t i = 0, f = 0; i < items.size(); ++i) {
            if (f < found.size() && found[f] == i) {
                ++f;
                continue;
            }
            kept.push_back(std::move(items[i]));
        }
        items = std::move(kept);
        return errSecSuccess;
    });
    if (status == errSecSuccess) ++writes_;
    return status;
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

std::optional<Keychain::KeyFault> Keychain::keyFault() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    return keyFault_;
}

bool Keychain::keptForThisProcessOnly() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    return memoryOnly();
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
