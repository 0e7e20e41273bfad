/*
 * Keeps an address book as shared Person objects backed by two tables of an SQLite file. An edit
 * changes the object at once and is noted in a pending list (added, changed or removed); save
 * checks the bounds, writes all three in one transaction and then empties them. Lookups first
 * compare the database's data version with the one last seen and, when it differs, merge the store
 * into memory around the unsaved edits and run the registered callbacks. Books open on one
 * location share a registry without a lock, through which a save tells the others, so they are to
 * be used from one thread.
 */
#include "platform/contacts/AddressBook.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"
#include "platform/store/Sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>

namespace quillan::contacts {

using foundation::Error;

namespace {

// The books open on each store file, so that a save can tell the others at once (in-memory
// books keep their people to themselves and are not listed).
std::map<std::string, std::vector<std::weak_ptr<AddressBook>>>& openBooks() {
    // The key is the location text exactly as given to open. Two spellings of one path make two
    // lists, and books in different lists hear of each other only through the data version, at
    // their next lookup.
    static std::map<std::string, std::vector<std::weak_ptr<AddressBook>>> books;
    return books;
}

std::string& configuredLocation() {
    static std::string location;
    return location;
}

Error bookError(AddressBookErrorCode code, std::string description) {
    return Error::withDescription(kAddressBookErrorDomain, code, std::move(description));
}

// For a call of the wrong setValue overload: the message names the kind the property does hold,
// not the kind that was passed.
Error wrongKind(PersonProperty property) {
    return bookError(kAddressBookOperationNotPermitted, isMultiValueProperty(property)
                                                            ? "The property holds a list of labelled values."
                                                            : "The property holds one text.");
}

// Stored property numbers of the lists.
constexpr int kStoredPhone = 0;
constexpr int kStoredEmail = 1;

// Why the person passes a bound of a person ("" when it does not).
std::string whyTooLarge(const std::optional<std::string>& first, const std::optional<std::string>& last,
                        const std::shared_ptr<MultiValue>& phones, const std::shared_ptr<MultiValue>& emails) {
    // Gives the first bound passed, in the order names, entry count, then each label and value. A
    // text of exactly kMaximumTextBytes and a list of exactly kMaximumListEntries still pass.
    constexpr std::size_t most = AddressBook::kMaximumTextBytes;
    auto longText = [&](const char* what, std::size_t bytes) {
        return "a contact's " + std::string(what) + " of " + foundation::withThousands(bytes) + " bytes is longer than the " +
               foundation::withThousands(most) + " an address book keeps";
    };
    if (first && first->size() > most) return longText("first name", first->size());
    if (last && last->size() > most) return longText("last name", last->size());
    // The pairs hold pointers to the caller's shared pointers, hence the double dereference; a
    // null list means the person has no such entries.
    for (const auto& [list, what] : {std::pair{&phones, "phone"}, std::pair{&emails, "e-mail"}}) {
        if (!*list) continue;
        if ((*list)->count() > AddressBook::kMaximumListEntries)
            return "a contact's " + std::to_string((*list)->count()) + " " + what + " entries are more than the " +
                   std::to_string(AddressBook::kMaximumListEntries) + " an address book keeps";
        for (const auto& entry : (*list)->entries()) {
            // The joined text is a temporary that lives until the call ends, which is long enough
            // because longText builds its own string from it.
            if (entry.label.size() > most) return longText((std::string(what) + " label").c_str(), entry.label.size());
            if (entry.value.size() > most) return longText((std::string(what) + " entry").c_str(), entry.value.size());
        }
    }
    return "";
}

// Lower-cased words of a text, split at white space.
std::vector<std::string> foldedWords(std::string_view text) {
    // "  Ann\tLee " gives "ann" and "lee". Folding comes before splitting, so both sides of a name
    // search are compared in the same form.
    std::vector<std::string> words;
    std::string folded = foundation::lowercaseString(text);
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < folded.size()) {
        while (i < folded.size() && blank(folded[i])) ++i;
        std::size_t start = i;
        while (i < folded.size() && !blank(folded[i])) ++i;
        // Blanks at the end leave start equal to i, and this test keeps them from adding an empty
        // word, which would be a prefix of every word in a search.
        if (i > start) words.emplace_back(folded.substr(start, i - start));
    }
    return words;
}

} // namespace

bool isMultiValueProperty(PersonProperty property) {
    return property == PersonProperty::Phone || property == PersonProperty::Email;
}

std::string localizedLabel(std::string_view label) {
    static const std::map<std::string_view, std::string_view> english = {
        {kHomeLabel, "home"},           {kWorkLabel, "work"},
        {kOtherLabel, "other"},         {kPersonPhoneMainLabel, "main"},
        {kPersonPhoneMobileLabel, "mobile"}, {kPersonPhoneHomeFAXLabel, "home fax"},
        {kPersonPhoneWorkFAXLabel, "work fax"}, {kPersonPhonePagerLabel, "pager"},
    };
    auto it = english.find(label);
    // A label outside the table, such as one a user typed, is shown as it stands.
    if (it == english.end()) return std::string(label);
    return foundation::localizedString(label, it->second);
}

// ---- MultiValue ---------------------------------------------------------------------------------

std::optional<std::string> MultiValue::labelAt(std::size_t index) const {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].label;
}

std::optional<std::string> MultiValue::valueAt(std::size_t index) const {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].value;
}

MultiValueIdentifier MultiValue::identifierAt(std::size_t index) const {
    // An index past the end gives the invalid identifier, where labelAt and valueAt give nullopt.
    return index < entries_.size() ? entries_[index].identifier : kMultiValueInvalidIdentifier;
}

std::optional<std::size_t> MultiValue::indexForIdentifier(MultiValueIdentifier identifier) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].identifier == identifier) return i;
    return std::nullopt;
}

MultiValueIdentifier MultiValue::addValueAndLabel(std::string value, std::string label) {
    // The counter only goes up, so an identifier is not given again after its entry is removed:
    // with entries n, n+1 and n+2, removing n+1 and adding another gives n+3. Code that remembers
    // an identifier therefore cannot be led to a different entry.
    MultiValueIdentifier identifier = nextIdentifier_++;
    entries_.push_back(Entry{std::move(label), std::move(value), identifier});
    return identifier;
}

bool MultiValue::removeValueAtIndex(std::size_t index) {
    if (index >= entries_.size()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

bool MultiValue::equals(const Object& other) const {
    // Entries are compared in order; the identifier counter is not, so two lists with equal
    // entries are equal even if one has had entries added and removed since.
    auto* list = dynamic_cast<const MultiValue*>(&other);
    return list && list->entries_ == entries_;
}

// ---- Person -------------------------------------------------------------------------------------

std::shared_ptr<Person> Person::create() { return std::shared_ptr<Person>(new Person()); }

std::string Person::compositeName() const {
    // An empty name is stored as no name (see setValue and readPeople), so the joining space
    // appears only between two real parts.
    if (first_ && last_) return *first_ + " " + *last_;
    if (first_) return *first_;
    if (last_) return *last_;
    return "";
}

std::optional<std::string> Person::copyStringValue(PersonProperty property) const {
    switch (property) {
    case PersonProperty::FirstName: return first_;
    case PersonProperty::LastName: return last_;
    default: return std::nullopt;
    }
}

std::shared_ptr<MultiValue> Person::copyMultiValue(PersonProperty property) const {
    const std::shared_ptr<MultiValue>* list = property == PersonProperty::Phone   ? &phones_
                                              : property == PersonProperty::Email ? &emails_
                                                                                  : nullptr;
    if (!list || !*list) return nullptr;
    // Hands out a mutableCopy and not the person's own list, since a change made directly to
    // phones_ or emails_ would go past setValue and the book would never note it for saving.
    return (*list)->mutableCopy();
}

bool Person::setValue(PersonProperty property, std::optional<std::string> value, Error* error) {
    if (isMultiValueProperty(property)) {
        if (error) *error = wrongKind(property);
        return false;
    }
    // Empty and absent are one state, kept as absent, so an empty text clears the name and the
    // column is written as NULL.
    if (value && value->empty()) value.reset();
    (property == PersonProperty::FirstName ? first_ : last_) = std::move(value);
    changed();
    return true;
}

bool Person::setValue(PersonProperty property, const std::shared_ptr<const MultiValue>& value, Error* error) {
    if (!isMultiValueProperty(property)) {
        if (error) *error = wrongKind(property);
        return false;
    }
    auto& list = property == PersonProperty::Phone ? phones_ : emails_;
    // An empty list is kept as null, just as an empty name is, so the other methods need only test
    // the pointer.
    list = value && value->count() > 0 ? value->mutableCopy() : nullptr;
    changed();
    return true;
}

bool Person::removeValue(PersonProperty property, Error* error) {
    // The typed empty argument is what picks the overload. Going through setValue also means that
    // a removal is noted by the book like any other edit.
    if (isMultiValueProperty(property)) return setValue(property, std::shared_ptr<const MultiValue>(), error);
    return setValue(property, std::optional<std::string>(), error);
}

void Person::changed() {
    // The link is weak: a person may outlive its book or have none yet, and then the edit simply
    // stays in the object.
    if (auto book = book_.lock()) book->personChanged(*this);
}

// ---- AddressBook: opening -----------------------------------------------------------------------

void AddressBook::setStoreLocation(std::string location) { configuredLocation() = std::move(location); }

std::string AddressBook::storeLocation() {
    // An empty configured location means the default one under the library directory. The choice
    // is read when create runs; books already open keep their own location_.
    if (!configuredLocation().empty()) return configuredLocation();
    return foundation::stringByAppendingPathComponent(
        foundation::stringByAppendingPathComponent(foundation::libraryDirectory(), "AddressBook"), "AddressBook.sqlite");
}

std::shared_ptr<AddressBook> AddressBook::create(Error* error) { return open(storeLocation(), error); }

std::shared_ptr<AddressBook> AddressBook::open(const std::string& location, Error* error) {
    std::shared_ptr<AddressBook> book(new AddressBook());
    book->location_ = location;
    book->db_ = std::make_unique<store::SqliteDb>();
    // A book in memory has no folder to make. For a file the result of making it is not looked at,
    // as the open that follows fails and reports if the folder is not there.
    if (location != kInMemoryStore) {
        foundation::FileManager::defaultManager().createDirectoryAtPath(
            foundation::stringByDeletingLastPathComponent(location), true);
    }
    if (!book->db_->open(location, error)) return nullptr;
    // Set before load, which already runs statements: another connection may hold the file's lock,
    // and waiting a while for it is better than failing at once.
    book->db_->setBusyTimeout(2000);
    if (!book->load(error)) return nullptr;
    // Listed only once loading has worked, so a save elsewhere never notifies a half-opened book.
    // Entries of closed books are dropped on the way.
    if (location != kInMemoryStore) {
        auto& list = openBooks()[location];
        std::erase_if(list, [](const std::weak_ptr<AddressBook>& b) { return b.expired(); });
        list.push_back(book);
    }
    return book;
}

AddressBook::~AddressBook() {
    auto it = openBooks().find(location_);
    if (it != openBooks().end()) {
        // By the time the destructor runs the weak pointers to this book have expired, so lock
        // gives null for them and the first test removes its own entry. The last book out takes
        // the location's entry with it.
        std::erase_if(it->second, [this](const std::weak_ptr<AddressBook>& b) {
            auto other = b.lock();
            return !other || other.get() == this;
        });
        if (it->second.empty()) openBooks().erase(it);
    }
}

bool AddressBook::load(Error* error) {
    // scripts/demo writes the same tables for its demo book.
    static const char* schema =
        "CREATE TABLE IF NOT EXISTS person (id INTEGER PRIMARY KEY AUTOINCREMENT, first TEXT, last TEXT);"
        "CREATE TABLE IF NOT EXISTS entry (person INTEGER NOT NULL, property INTEGER NOT NULL,"
        " position INTEGER NOT NULL, identifier INTEGER NOT NULL, label TEXT NOT NULL, value TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS entry_person ON entry (person);";
    // AUTOINCREMENT in the schema keeps SQLite from giving a deleted person's id to a later one,
    // so a record id kept by a caller does not come to name somebody else.
    if (!db_->exec(schema, error)) return false;
    std::vector<std::shared_ptr<Person>> people;
    if (!readPeople(people, error)) return false;
    people_ = std::move(people);
    // Works only because open has already put the book in a shared pointer; in a constructor
    // weak_from_this would give an empty link.
    for (auto& person : people_) person->book_ = weak_from_this();
    // The size as last stored, which withinBounds needs to tell a book that is growing from one
    // that was already too large.
    stored_ = sizeOf(people_);
    dataVersion_ = dataVersion();
    return true;
}

AddressBook::Size AddressBook::sizeOf(const std::vector<std::shared_ptr<Person>>& people) {
    // An estimate in bytes: kRecordBytes for the person and for each entry, plus the texts. "Ann"
    // "Lee" with one phone of a 4-byte label and an 8-byte value counts 2 * kRecordBytes + 18.
    Size size;
    size.people = people.size();
    for (const auto& person : people) {
        size.bytes += kRecordBytes + (person->first_ ? person->first_->size() : 0) +
                      (person->last_ ? person->last_->size() : 0);
        for (const auto* list : {&person->phones_, &person->emails_})
            if (*list)
                for (const auto& entry : (*list)->entries_)
                    size.bytes += kRecordBytes + entry.label.size() + entry.value.size();
    }
    return size;
}

bool AddressBook::readPeople(std::vector<std::shared_ptr<Person>>& people, Error* error) {
    // Fills the caller's vector and leaves people_ alone, so a failure halfway costs the book
    // nothing. The persons made here have no book_ yet; the caller links those it keeps.
    std::unique_ptr<store::SqliteStatement> statement;
    if (!db_->prepare("SELECT id, first, last FROM person ORDER BY id", statement, error)) return false;
    std::map<long long, std::shared_ptr<Person>> byID;
    Error stepError;
    while (statement->step(&stepError)) {
        long long id = statement->integer(0);
        if (id <= 0 || id > INT32_MAX) continue; // not one we wrote
        auto person = Person::create();
        person->id_ = static_cast<RecordID>(id);
        if (!statement->isNull(1)) person->first_ = statement->text(1);
        if (!statement->isNull(2)) person->last_ = statement->text(2);
        // Another program may have stored empty texts; they become absent, the form that setValue
        // keeps.
        if (person->first_ && person->first_->empty()) person->first_.reset();
        if (person->last_ && person->last_->empty()) person->last_.reset();
        people.push_back(person);
        byID.emplace(id, person);
    }
    // step gives false both after the last row and on failure, and only the error's domain tells
    // them apart. Without this test a failed read would pass for a shorter book.
    if (!stepError.domain.empty()) {
        if (error) *error = stepError;
        return false;
    }
    statement.reset();
    if (!db_->prepare("SELECT person, property, identifier, label, value FROM entry ORDER BY person, property, position",
                      statement, error))
        return false;
    while (statement->step(&stepError)) {
        auto it = byID.find(statement->integer(0));
        long long property = statement->integer(1);
        // Skips entries of people left out above, entries whose person row is gone, and property
        // numbers that are neither of the two lists.
        if (it == byID.end() || (property != kStoredPhone && property != kStoredEmail)) continue;
        auto& list = property == kStoredPhone ? it->second->phones_ : it->second->emails_;
        if (!list) list = MultiValue::createMutable();
        // Clamped so that the identifier + 1 below cannot overflow: a stored 2147483647 becomes
        // 2147483646, and -5 becomes 0.
        auto identifier = static_cast<MultiValueIdentifier>(std::clamp<long long>(statement->integer(2), 0, INT32_MAX - 1));
        list->entries_.push_back(MultiValue::Entry{statement->text(3), statement->text(4), identifier});
        // The next identifier must lie above every one read, whatever their order: 0, 5 and 2
        // leave it at 6 if it started no higher.
        list->nextIdentifier_ = std::max(list->nextIdentifier_, identifier + 1);
    }
    if (!stepError.domain.empty()) {
        if (error) *error = stepError;
        return false;
    }
    return true;
}

long long AddressBook::dataVersion() {
    std::unique_ptr<store::SqliteStatement> statement;
    // SQLite changes this number for a connection when another connection commits, not for its own
    // commits. If it cannot be read, the last one seen is returned, which callers take as no
    // change.
    if (!db_->prepare("PRAGMA data_version", statement, nullptr) || !statement->step(nullptr)) return dataVersion_;
    return statement->integer(0);
}

// ---- AddressBook: reading -----------------------------------------------------------------------

void AddressBook::refreshIfChangedElsewhere() {
    // After a save by another book of this process the number is already up to date, because its
    // notification went through reload; the callbacks are then not run a second time here.
    if (dataVersion() != dataVersion_) notifyExternalChange();
}

void AddressBook::reload() {
    std::vector<std::shared_ptr<Person>> stored;
    // dataVersion_ also stays as it was, so the next lookup finds the difference again and tries
    // once more.
    if (!readPeople(stored, nullptr)) return; // keep what we have rather than show nothing
    stored_ = sizeOf(stored);
    dataVersion_ = dataVersion();
    // Merges by record id. Say the store holds 1, 2 and 4, and this book holds 1 (edited), 2, 3
    // and an unsaved person, with 4 removed but not saved: the result is 1 with its edits, 2 with
    // the stored values, then the unsaved person; 3 is dropped and 4 stays out.
    std::map<RecordID, std::shared_ptr<Person>> current;
    for (auto& person : people_)
        if (person->id_ != kRecordInvalidID) current.emplace(person->id_, person);
    // Membership is by object, not by value, so two people with the same name are not confused.
    auto pending = [](const std::vector<std::shared_ptr<Person>>& list, const std::shared_ptr<Person>& person) {
        return std::find(list.begin(), list.end(), person) != list.end();
    };
    std::vector<std::shared_ptr<Person>> people;
    for (auto& fresh : stored) {
        auto it = current.find(fresh->id_);
        if (it == current.end()) {
            // New elsewhere, unless this book removed it and has not saved yet.
            bool removedHere = std::any_of(removed_.begin(), removed_.end(),
                                           [&](const std::shared_ptr<Person>& p) { return p->id_ == fresh->id_; });
            if (removedHere) continue;
            fresh->book_ = weak_from_this();
            people.push_back(fresh);
        } else {
            // The same object keeps its identity; its values come from the store unless edited here.
            auto& person = it->second;
            if (!pending(changed_, person)) {
                person->first_ = fresh->first_;
                person->last_ = fresh->last_;
                person->phones_ = fresh->phones_;
                person->emails_ = fresh->emails_;
            }
            people.push_back(person);
        }
    }
    // People gone from the store are gone here too, edits and all.
    std::erase_if(changed_, [&](const std::shared_ptr<Person>& p) {
        return p->id_ != kRecordInvalidID && !pending(people, p);
    });
    for (auto& person : people_)
        if (person->id_ == kRecordInvalidID) people.push_back(person); // added here, not saved yet
    // Must follow the loop that keeps the unsaved people, or they would be cut off too. A dropped
    // person held by a caller keeps its values, but its edits no longer reach this book.
    for (auto& person : people_)
        if (!pending(people, person)) person->book_.reset();
    people_ = std::move(people);
}

void AddressBook::notifyExternalChange() {
    // Reloading first means that a callback asking for people sees the new state.
    reload();
    // A callback may unregister itself (or others): call from a copy, skipping the removed.
    auto callbacks = callbacks_;
    for (const auto& entry : callbacks) {
        if (std::find(callbacks_.begin(), callbacks_.end(), entry) != callbacks_.end()) entry.first(*this, entry.second);
    }
}

std::size_t AddressBook::personCount() {
    refreshIfChangedElsewhere();
    return people_.size();
}

std::vector<std::shared_ptr<Person>> AddressBook::copyArrayOfAllPeople() {
    refreshIfChangedElsewhere();
    // The vector is the caller's own, but the persons in it are the book's: setting a value on one
    // is an edit of this book.
    return people_;
}

std::vector<std::shared_ptr<Person>> AddressBook::copyPeopleWithName(std::string_view name) {
    refreshIfChangedElsewhere();
    std::vector<std::shared_ptr<Person>> found;
    auto wanted = foldedWords(name);
    // all_of is true for an empty list, so without this a blank name would match everyone.
    if (wanted.empty()) return found;
    for (const auto& person : people_) {
        auto words = foldedWords(person->compositeName());
        // Each wanted word must begin some word of the name, in any order: "le an" finds Ann Lee,
        // and "nn" does not. Two wanted words may match the same word, so "a an" finds her as
        // well.
        bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
            return std::any_of(words.begin(), words.end(), [&](const std::string& word) { return word.starts_with(w); });
        });
        if (all) found.push_back(person);
    }
    return found;
}

std::shared_ptr<Person> AddressBook::personWithRecordID(RecordID id) {
    refreshIfChangedElsewhere();
    // Every unsaved person carries the invalid id, so looking it up would return whichever of them
    // comes first.
    if (id == kRecordInvalidID) return nullptr;
    for (const auto& person : people_)
        if (person->id_ == id) return person;
    return nullptr;
}

// ---- AddressBook: changing ----------------------------------------------------------------------

bool AddressBook::failing(Operation operation, Error* error) const {
    // Add, remove and save ask this before they touch the book, so a refusal made with setFailure
    // leaves people and pending lists as they were.
    bool fails = operation == Operation::Add ? failAdd_ : operation == Operation::Remove ? failRemove_ : failSave_;
    if (fails && error) *error = bookError(kAddressBookOperationNotPermitted, "The address book refused the change.");
    return fails;
}

void AddressBook::setFailure(Operation operation, bool fails) {
    (operation == Operation::Add ? failAdd_ : operation == Operation::Remove ? failRemove_ : failSave_) = fails;
}

bool AddressBook::addRecord(const std::shared_ptr<Person>& person, Error* error) {
    if (!person) {
        if (error) *error = bookError(kAddressBookOperationNotPermitted, "No record to add.");
        return false;
    }
    if (failing(Operation::Add, error)) return false;
    auto owner = person->book_.lock();
    // Adding a person twice succeeds and changes nothing, so it is not inserted twice by the save.
    if (owner.get() == this) return true;
    // A valid id marks a person who has been stored, even if removed since or if its book is
    // closed; it is refused because a save would insert it as a new row. One that was never saved
    // has no id and can be added again after a removal.
    if (owner || person->id_ != kRecordInvalidID) {
        if (error) *error = bookError(kAddressBookOperationNotPermitted, "The record belongs to another address book.");
        return false;
    }
    person->book_ = weak_from_this();
    people_.push_back(person);
    added_.push_back(person);
    return true;
}

bool AddressBook::removeRecord(const std::shared_ptr<Person>& person, Error* error) {
    if (failing(Operation::Remove, error)) return false;
    if (!person || person->book_.lock().get() != this) {
        if (error) *error = bookError(kAddressBookOperationNotPermitted, "The record is not in this address book.");
        return false;
    }
    std::erase(people_, person);
    // A removed person needs no UPDATE, only the DELETE that removed_ stands for.
    std::erase(changed_, person);
    // A person added and removed between two saves has no row, so it leaves both lists and the
    // store never hears of it.
    if (std::find(added_.begin(), added_.end(), person) != added_.end()) {
        std::erase(added_, person);
    } else {
        removed_.push_back(person);
    }
    person->book_.reset();
    return true;
}

void AddressBook::personChanged(Person& person) {
    if (person.id_ == kRecordInvalidID) return; // written whole when the add is saved
    for (const auto& p : people_) {
        if (p.get() == &person) {
            // Noted once however many edits follow, as the save writes the person's values at that
            // time and not each edit.
            if (std::find(changed_.begin(), changed_.end(), p) == changed_.end()) changed_.push_back(p);
            return;
        }
    }
}

bool AddressBook::hasUnsavedChanges() const { return !added_.empty() || !changed_.empty() || !removed_.empty(); }

bool AddressBook::withinBounds(Error* error) const {
    auto tooLarge = [&](std::string why) {
        if (error) *error = bookError(kAddressBookTooLarge, std::move(why));
        return false;
    };
    // Only people about to be written are checked one by one, so an oversized one stored by
    // another program does not block saves that leave it alone.
    for (const auto* pending : {&added_, &changed_})
        for (const auto& person : *pending)
            if (std::string why = whyTooLarge(person->first_, person->last_, person->phones_, person->emails_); !why.empty())
                return tooLarge(why);
    // A book already past a bound (another program's) may still lose people, or shrink.
    const Size after = sizeOf(people_);
    // Both halves must hold to refuse. A store 5 people past the maximum can be saved with 5 or 4
    // past it, but not with 6.
    if (after.people > kMaximumPeople && after.people > stored_.people)
        return tooLarge("the address book would hold " + foundation::withThousands(after.people) + " people, more than its " +
                        foundation::withThousands(kMaximumPeople));
    if (after.bytes > kMaximumBytes && after.bytes > stored_.bytes)
        return tooLarge("the address book would hold " + foundation::withThousands(after.bytes) + " bytes, more than its " +
                        foundation::withThousands(kMaximumBytes));
    return true;
}

bool AddressBook::save(Error* error) {
    if (failing(Operation::Save, error)) return false;
    // With nothing pending no transaction is opened and no other book is notified.
    if (!hasUnsavedChanges()) return true;
    if (!withinBounds(error)) return false;
    // IMMEDIATE takes the write lock at the start, so a busy store is met here, before any change
    // has been written.
    if (!db_->exec("BEGIN IMMEDIATE", error)) return false;
    if (!writeChanges(error)) {
        db_->exec("ROLLBACK", nullptr);
        // writeChanges may already have given ids whose rows are now rolled back. Reset, these
        // people count as unsaved again, and as the pending lists are untouched the same save can
        // be tried later.
        for (auto& person : added_) person->id_ = kRecordInvalidID;
        return false;
    }
    if (!db_->exec("COMMIT", error)) {
        // A commit that fails can leave the transaction open, and the next BEGIN would then fail;
        // the rollback ends it.
        db_->exec("ROLLBACK", nullptr);
        for (auto& person : added_) person->id_ = kRecordInvalidID;
        return false;
    }
    added_.clear();
    changed_.clear();
    removed_.clear();
    stored_ = sizeOf(people_);
    dataVersion_ = dataVersion();
    // Other books on this file hear of it now, on this (the main) thread, so none of them
    // answers from what it read before.
    auto it = openBooks().find(location_);
    if (it != openBooks().end()) {
        // A copy, because a callback run below may open or close books on this location and so
        // change the list, or erase it from the map.
        auto others = it->second;
        for (const auto& weak : others) {
            auto other = weak.lock();
            if (other && other.get() != this) other->notifyExternalChange();
        }
    }
    return true;
}

// Writes removals, then edits, then additions, and returns at the first failure; it relies on save
// for the transaction and for undoing both the rows and the ids. One statement variable serves all
// the steps, each prepare replacing the one before.
bool AddressBook::writeChanges(Error* error) {
    std::unique_ptr<store::SqliteStatement> statement;
    auto bindName = [](store::SqliteStatement& s, int index, const std::optional<std::string>& name) {
        if (name) s.bindText(index, *name);
        else s.bindNull(index);
    };
    auto deleteEntries = [&](RecordID id) {
        if (!db_->prepare("DELETE FROM entry WHERE person = ?", statement, error)) return false;
        statement->bindInt(1, id);
        return statement->run(error);
    };
    auto insertEntries = [&](const Person& person) {
        for (int property : {kStoredPhone, kStoredEmail}) {
            const auto& list = property == kStoredPhone ? person.phones_ : person.emails_;
            if (!list) continue;
            long long position = 0;
            for (const auto& entry : list->entries_) {
                if (!db_->prepare("INSERT INTO entry (person, property, position, identifier, label, value)"
                                  " VALUES (?, ?, ?, ?, ?, ?)",
                                  statement, error))
                    return false;
                statement->bindInt(1, person.id_);
                statement->bindInt(2, property);
                // Positions are numbered afresh from 0 at each write, so the order of the list is
                // what is stored and removed entries leave no gaps. The identifier is written
                // apart from it and stays the same.
                statement->bindInt(3, position++);
                statement->bindInt(4, entry.identifier);
                statement->bindText(5, entry.label);
                statement->bindText(6, entry.value);
                if (!statement->run(error)) return false;
            }
        }
        return true;
    };
    for (const auto& person : removed_) {
        if (!deleteEntries(person->id_)) return false;
        if (!db_->prepare("DELETE FROM person WHERE id = ?", statement, error)) return false;
        statement->bindInt(1, person->id_);
        if (!statement->run(error)) return false;
    }
    for (const auto& person : changed_) {
        if (!db_->prepare("UPDATE person SET first = ?, last = ? WHERE id = ?", statement, error)) return false;
        bindName(*statement, 1, person->first_);
        bindName(*statement, 2, person->last_);
        statement->bindInt(3, person->id_);
        if (!statement->run(error)) return false;
        // Read straight after the UPDATE, as the deletes below would replace the count. Going on
        // with no row matched would insert entries that belong to nobody.
        if (db_->changes() == 0) continue; // removed elsewhere meanwhile
        // The entries are replaced as a whole, which covers added, removed, moved and edited ones
        // without comparing them.
        if (!deleteEntries(person->id_) || !insertEntries(*person)) return false;
    }
    for (const auto& person : added_) {
        if (!db_->prepare("INSERT INTO person (first, last) VALUES (?, ?)", statement, error)) return false;
        bindName(*statement, 1, person->first_);
        bindName(*statement, 2, person->last_);
        if (!statement->run(error)) return false;
        // Taken before insertEntries, whose own inserts would change the last row id.
        long long id = sqlite3_last_insert_rowid(db_->handle());
        // The same range that readPeople accepts: a person stored with an id outside it would
        // vanish at the next load, so the whole save fails instead.
        if (id <= 0 || id > INT32_MAX) {
            if (error) *error = bookError(kAddressBookStoreError, "No record id is left.");
            return false;
        }
        person->id_ = static_cast<RecordID>(id);
        if (!insertEntries(*person)) return false;
    }
    // Lets go of the last statement before save commits.
    statement.reset();
    return true;
}

void AddressBook::revert() {
    added_.clear();
    changed_.clear();
    removed_.clear();
    std::vector<std::shared_ptr<Person>> stored;
    if (!readPeople(stored, nullptr)) return;
    // The reread makes new objects, so persons handed out earlier are cut off here: edits to them
    // no longer reach the book, and those with an id cannot be added back.
    for (auto& person : people_) person->book_.reset();
    people_ = std::move(stored);
    for (auto& person : people_) person->book_ = weak_from_this();
    stored_ = sizeOf(people_);
    dataVersion_ = dataVersion();
}

// ---- External changes ---------------------------------------------------------------------------

void AddressBook::registerExternalChangeCallback(ExternalChangeCallback callback, void* context) {
    if (!callback) return;
    std::pair entry{callback, context};
    // The function and its context together are the key: one function with two contexts is called
    // twice, and the same pair registered again still only once. The context is kept as a plain
    // pointer, so it must be unregistered before what it points to goes.
    if (std::find(callbacks_.begin(), callbacks_.end(), entry) == callbacks_.end()) callbacks_.push_back(entry);
}

void AddressBook::unregisterExternalChangeCallback(ExternalChangeCallback callback, void* context) {
    std::erase(callbacks_, std::pair{callback, context});
}

// Reloads and runs the callbacks whether or not the data version has moved.
void AddressBook::simulateExternalChange() { notifyExternalChange(); }

} // namespace quillan::contacts
