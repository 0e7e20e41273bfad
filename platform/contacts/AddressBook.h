#pragma once
// Main thread only.
// The device's address book: person records with a first and last name and phone and e-mail
// lists, kept in SQLite under the sandbox's Library (every value bound, never spliced into SQL)
// or in memory for tests. A book works on its own copy: adds, removals and value changes stay
// pending until `save`, which writes them in one transaction. Other books open on the same file
// hear of a save through their external-change callbacks, and a book re-reads what another
// connection wrote before it answers again, so no book reads a stale list.
//
// What a book keeps is bounded, whoever writes it (a page's command, the new-person screen): a
// save that would add or change a person past a bound of a person, or take the book past a bound
// of the book, writes nothing and fails with kAddressBookTooLarge, saying which bound.

#include "platform/foundation/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::store {
class SqliteDb;
}

namespace quillan::contacts {

inline constexpr const char* kAddressBookErrorDomain = "AddressBookErrorDomain";
enum AddressBookErrorCode {
    kAddressBookOperationNotPermitted = 0,
    kAddressBookStoreError = 1,
    kAddressBookFailed = 2,
    // A save would pass a bound of what the book keeps (AddressBook::kMaximumPeople and the rest).
    kAddressBookTooLarge = 3,
};

using RecordID = std::int32_t;
inline constexpr RecordID kRecordInvalidID = -1;
using MultiValueIdentifier = std::int32_t;
inline constexpr MultiValueIdentifier kMultiValueInvalidIdentifier = -1;

enum class PersonProperty { FirstName, LastName, Phone, Email };
// Whether the property holds one text (names) or a list of labelled texts (phone, e-mail).
bool isMultiValueProperty(PersonProperty property);

// Labels of list entries: tokens that stay the same in every language, shown through
// `localizedLabel`.
inline constexpr const char* kHomeLabel = "<home>";
inline constexpr const char* kWorkLabel = "<work>";
inline constexpr const char* kOtherLabel = "<other>";
inline constexpr const char* kPersonPhoneMainLabel = "<main>";
inline constexpr const char* kPersonPhoneMobileLabel = "<mobile>";
inline constexpr const char* kPersonPhoneHomeFAXLabel = "<home fax>";
inline constexpr const char* kPersonPhoneWorkFAXLabel = "<work fax>";
inline constexpr const char* kPersonPhonePagerLabel = "<pager>";

// The text a user reads for a label: the bundle's translation of the token when it has one,
// else the English word ("main", "home fax"); a label that is no token is its own text.
std::string localizedLabel(std::string_view label);

// What every address-book object is: the platform's equality stands behind `equals`.
class Object {
public:
    virtual ~Object() = default;
    virtual bool equals(const Object& other) const { return this == &other; }
};

// An ordered list of labelled texts, each entry with an identifier that stays with it while the
// list is edited. Copies are independent; a person hands out copies of its lists.
class MultiValue : public Object {
public:
    struct Entry {
        std::string label; // may be empty
        std::string value;
        MultiValueIdentifier identifier = kMultiValueInvalidIdentifier;
        bool operator==(const Entry&) const = default;
    };

    MultiValue() = default;
    static std::shared_ptr<MultiValue> createMutable() { return std::make_shared<MultiValue>(); }
    std::shared_ptr<MultiValue> mutableCopy() const { return std::make_shared<MultiValue>(*this); }

    std::size_t count() const { return entries_.size(); }
    // Nullopt past the end.
    std::optional<std::string> labelAt(std::size_t index) const;
    std::optional<std::string> valueAt(std::size_t index) const;
    MultiValueIdentifier identifierAt(std::size_t index) const;
    // The index of the entry with that identifier, or nullopt.
    std::optional<std::size_t> indexForIdentifier(MultiValueIdentifier identifier) const;
    // Appends an entry; its new identifier.
    MultiValueIdentifier addValueAndLabel(std::string value, std::string label);
    bool removeValueAtIndex(std::size_t index);
    const std::vector<Entry>& entries() const { return entries_; }

    // Same entries in the same order.
    bool equals(const Object& other) const override;

private:
    friend class AddressBook;
    std::vector<Entry> entries_;
    MultiValueIdentifier nextIdentifier_ = 0;
};

class AddressBook;

// A person record. Made with `Person::create` it belongs to no book until added; the record id
// is assigned when the book that holds it is saved.
class Person : public Object {
public:
    static std::shared_ptr<Person> create();

    RecordID recordID() const { return id_; }
    // The name as a user reads it: first and last name joined by a blank, or the one that
    // exists, or the empty text.
    std::string compositeName() const;

    // A name property, or nullopt when unset (or for a list property).
    std::optional<std::string> copyStringValue(PersonProperty property) const;
    // A copy of a list property, or null when unset (or for a name property).
    std::shared_ptr<MultiValue> copyMultiValue(PersonProperty property) const;
    // Sets a name (an empty text unsets it); false with *error for a list property.
    bool setValue(PersonProperty property, std::optional<std::string> value, foundation::Error* error = nullptr);
    // Sets a list (copied; null or empty unsets it); false with *error for a name property.
    bool setValue(PersonProperty property, const std::shared_ptr<const MultiValue>& value,
                  foundation::Error* error = nullptr);
    bool removeValue(PersonProperty property, foundation::Error* error = nullptr);

private:
    friend class AddressBook;
    void changed();

    RecordID id_ = kRecordInvalidID;
    std::optional<std::string> first_, last_;
    std::shared_ptr<MultiValue> phones_, emails_;
    std::weak_ptr<AddressBook> book_;
};

class AddressBook : public std::enable_shared_from_this<AddressBook> {
public:
    // Of a person: each text (a name, a label, a value) and the entries of each list.
    static constexpr std::size_t kMaximumTextBytes = 1024;
    static constexpr std::size_t kMaximumListEntries = 100;
    // Of the book: its people, and its bytes: every person's and every entry's texts, with
    // kRecordBytes for each person and each entry (what a row of the store takes besides).
    static constexpr std::size_t kMaximumPeople = 10'000;
    static constexpr std::uint64_t kMaximumBytes = 8u << 20;
    static constexpr std::uint64_t kRecordBytes = 64;
    struct Size {
        std::size_t people = 0;
        std::uint64_t bytes = 0;
    };
    // What the people count, as the bounds count them.
    static Size sizeOf(const std::vector<std::shared_ptr<Person>>& people);

    // Where `create` opens books: the file "AddressBook/AddressBook.sqlite" under the sandbox's
    // Library (the default), another file, or `kInMemoryStore` (each book then starts empty and
    // keeps its people to itself).
    static constexpr const char* kInMemoryStore = ":memory:";
    static void setStoreLocation(std::string location);
    static std::string storeLocation();

    // Opens a book on the store; null with *error when the store cannot be opened or read.
    static std::shared_ptr<AddressBook> create(foundation::Error* error = nullptr);
    static std::shared_ptr<AddressBook> open(const std::string& location, foundation::Error* error = nullptr);
    ~AddressBook();
    AddressBook(const AddressBook&) = delete;
    AddressBook& operator=(const AddressBook&) = delete;

    std::size_t personCount();
    // Every person, in the order they were added.
    std::vector<std::shared_ptr<Person>> copyArrayOfAllPeople();
    // The people whose name matches: every word of `name` begins a word of the first or last
    // name, ignoring case. An empty name matches no one.
    std::vector<std::shared_ptr<Person>> copyPeopleWithName(std::string_view name);
    std::shared_ptr<Person> personWithRecordID(RecordID id);

    // Pending until `save`. A person belongs to one book at most.
    bool addRecord(const std::shared_ptr<Person>& person, foundation::Error* error = nullptr);
    bool removeRecord(const std::shared_ptr<Person>& person, foundation::Error* error = nullptr);
    bool hasUnsavedChanges() const;
    // Writes every pending change in one transaction; new people get their record ids. On
    // failure nothing is written and the changes stay pending. A save that would take the book
    // past its bounds fails (kAddressBookTooLarge); one that leaves the book no larger than it was
    // stored (a removal from a book another program filled past them) does not.
    bool save(foundation::Error* error = nullptr);
    // Drops the pending changes and reads the store again.
    void revert();

    // Called, on the main thread, when the store changed outside this book (another book's
    // save, another program). Registered as a function and a context; unregistering takes the
    // same pair. A function registered twice with one context is called once.
    using ExternalChangeCallback = void (*)(AddressBook& book, void* context);
    void registerExternalChangeCallback(ExternalChangeCallback callback, void* context);
    void unregisterExternalChangeCallback(ExternalChangeCallback callback, void* context);

    // ---- Tests ----
    enum class Operation { Add, Remove, Save };
    // While set, the operation fails with kAddressBookOperationNotPermitted and changes nothing.
    void setFailure(Operation operation, bool fails);
    // As if the store had changed outside the application: the book reads it again and calls
    // its callbacks.
    void simulateExternalChange();
    // How many function and context pairs are registered.
    std::size_t externalChangeCallbackCount() const { return callbacks_.size(); }

private:
    AddressBook() = default;
    bool load(foundation::Error* error);
    bool readPeople(std::vector<std::shared_ptr<Person>>& people, foundation::Error* error);
    bool writeChanges(foundation::Error* error);
    // Re-reads the store when another connection committed since this book last looked.
    void refreshIfChangedElsewhere();
    void reload();
    void notifyExternalChange();
    long long dataVersion();
    bool failing(Operation operation, foundation::Error* error) const;
    // Whether the pending changes keep within the bounds; if not, *error says which they pass.
    bool withinBounds(foundation::Error* error) const;
    void personChanged(Person& person);
    friend class Person;

    std::string location_;
    std::unique_ptr<store::SqliteDb> db_;
    long long dataVersion_ = 0;
    std::vector<std::shared_ptr<Person>> people_;           // what this book shows, pending changes included
    std::vector<std::shared_ptr<Person>> added_, changed_;  // pending
    std::vector<std::shared_ptr<Person>> removed_;          // pending, saved people only
    Size stored_;                                           // what the store held when last read or written
    std::vector<std::pair<ExternalChangeCallback, void*>> callbacks_;
    bool failAdd_ = false, failRemove_ = false, failSave_ = false;
};

} // namespace quillan::contacts
