// The address book: records and their lists, search by name, pending changes and saving, the
// SQLite store (shared between books and with another program), failures a test switches on.
#include "platform/contacts/AddressBook.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace quillan;
using contacts::AddressBook;
using contacts::MultiValue;
using contacts::Person;
using contacts::PersonProperty;

namespace {

// The names are handed on as given, so a missing one stays absent and is not turned into some
// placeholder text. The person returned belongs to no book yet: the caller adds it, and until a
// save it has no record ID.
std::shared_ptr<Person> makePerson(std::optional<std::string> first, std::optional<std::string> last) {
    auto person = Person::create();
    person->setValue(PersonProperty::FirstName, first);
    person->setValue(PersonProperty::LastName, last);
    return person;
}

// Keeps the order of its input, so a comparison against the result checks the order of the people
// as well as who is among them.
std::vector<std::string> names(const std::vector<std::shared_ptr<Person>>& people) {
    std::vector<std::string> out;
    for (const auto& p : people) out.push_back(p->compositeName());
    return out;
}

// A store file of its own under the test's home, removed first.
std::string freshStore(const std::string& name) {
    // With the name "exact" the path is the library folder, then /exact/AddressBook.sqlite. Two
    // tests that used the same name would share a store, so the names passed in must differ.
    std::string path = foundation::libraryDirectory() + "/" + name + "/AddressBook.sqlite";
    // The whole folder goes, not just the database file, because SQLite may keep journal files
    // beside it that belong to the old contents. The folder is not made again here, so a test that
    // writes the file by hand must create it first.
    foundation::FileManager::defaultManager().removeItemAtPath(foundation::libraryDirectory() + "/" + name);
    return path;
}

// The context must point to an int that lives as long as the registration does. Since the counter
// arrives as context, one function can serve several registrations, told apart by the pointer
// passed with it.
void countCalls(AddressBook&, void* context) { ++*static_cast<int*>(context); }

} // namespace

// Builds a person from each pair of names and reads back the single display name. No book is
// involved, so the name must come from the person's own values.
TEST(AddressBook, CompositeNameFromWhatIsThere) {
    struct Case {
        std::optional<std::string> first, last;
        std::string composite;
    };
    // The space goes in only between two names that are both there: "Ada" and "Lovelace" give "Ada
    // Lovelace", while a person with just "Hopper" reads "Hopper", with no space in front.
    const Case cases[] = {{"Ada", "Lovelace", "Ada Lovelace"}, {std::nullopt, "Hopper", "Hopper"},
                          {"Grace", std::nullopt, "Grace"},    {std::nullopt, std::nullopt, ""},
                          {"", "Turing", "Turing"}};
    for (const auto& c : cases) EXPECT_EQ(makePerson(c.first, c.last)->compositeName(), c.composite);
}

// A property takes either text or a list, and setting the wrong kind returns false and fills in
// the error. The refusal is tried both ways round: text into Phone, then a list into FirstName.
TEST(AddressBook, PropertiesKeepTheirKind) {
    auto person = Person::create();
    foundation::Error error;
    // The value is wrapped in an optional string so that the text form of setValue is the one
    // called; the list form is chosen below by its shared pointer type in the same way.
    EXPECT_FALSE(person->setValue(PersonProperty::Phone, std::optional<std::string>("555"), &error));
    EXPECT_EQ(error.domain, contacts::kAddressBookErrorDomain);
    auto list = MultiValue::createMutable();
    list->addValueAndLabel("555", contacts::kPersonPhoneMainLabel);
    EXPECT_FALSE(person->setValue(PersonProperty::FirstName, std::shared_ptr<const MultiValue>(list), &error));
    EXPECT_TRUE(person->setValue(PersonProperty::Phone, std::shared_ptr<const MultiValue>(list)));
    // The person holds a copy: editing ours later changes nothing of theirs.
    list->addValueAndLabel("556", contacts::kHomeLabel);
    // Read after our own list has grown to two entries, so the count of 1 below shows that the
    // person kept the list as it was when it was set.
    auto phones = person->copyMultiValue(PersonProperty::Phone);
    ASSERT_TRUE(phones);
    EXPECT_EQ(phones->count(), 1u);
    // Two copies read separately compare equal, so equals goes by what the lists hold and not by
    // which object they are.
    EXPECT_TRUE(phones->equals(*person->copyMultiValue(PersonProperty::Phone)));
    EXPECT_FALSE(phones->equals(*list));
    // A list property that was not set reads as null and not as an empty list, so callers must
    // test the pointer before they use it.
    EXPECT_EQ(person->copyMultiValue(PersonProperty::Email), nullptr);
}

// An entry's index moves when entries before it are removed, but its identifier stays with it.
// Code that remembers an entry must therefore keep the identifier and look the index up when it
// needs it.
TEST(AddressBook, ListEntriesKeepTheirIdentifiers) {
    MultiValue list;
    auto a = list.addValueAndLabel("1", contacts::kHomeLabel);
    auto b = list.addValueAndLabel("2", contacts::kWorkLabel);
    // Takes out "1", so "2" moves from index 1 to index 0 and the entry added next, "3", lands at
    // index 1.
    EXPECT_TRUE(list.removeValueAtIndex(0));
    auto c = list.addValueAndLabel("3", "");
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c); // never reused
    // The entry "2" is found at its new index 0, while the identifier of the removed entry finds
    // nothing instead of pointing at whatever took its place.
    EXPECT_EQ(list.indexForIdentifier(b), 0u);
    EXPECT_EQ(list.indexForIdentifier(a), std::nullopt);
    EXPECT_EQ(list.valueAt(1), "3");
    // The list has two entries, so index 2 is the first one past the end. Reading out of range
    // gives an absent label here, and the invalid identifier for index 9 below, without failing.
    EXPECT_EQ(list.labelAt(2), std::nullopt);
    EXPECT_EQ(list.identifierAt(9), contacts::kMultiValueInvalidIdentifier);
}

// The label constants are stored forms and localizedLabel turns them into the words a screen
// shows. A label it does not know, such as "cottage", comes back unchanged, so labels typed by a
// user still read properly.
TEST(AddressBook, LabelsReadAsWords) {
    const std::pair<const char*, const char*> cases[] = {
        {contacts::kPersonPhoneMainLabel, "main"},   {contacts::kPersonPhoneMobileLabel, "mobile"},
        {contacts::kHomeLabel, "home"},              {contacts::kWorkLabel, "work"},
        {contacts::kOtherLabel, "other"},            {contacts::kPersonPhoneHomeFAXLabel, "home fax"},
        {contacts::kPersonPhoneWorkFAXLabel, "work fax"}, {contacts::kPersonPhonePagerLabel, "pager"},
        {"cottage", "cottage"},                      {"", ""}};
    // The label is streamed into the check so that a failure in this loop names the case it came
    // from.
    for (const auto& [label, text] : cases) EXPECT_EQ(contacts::localizedLabel(label), text) << label;
}

// Adding and saving are two steps: addRecord makes the person a pending member of the book, and
// save writes it and gives it its ID.
TEST(AddressBook, AddedPeopleGetIdsWhenSaved) {
    auto book = AddressBook::open(AddressBook::kInMemoryStore);
    ASSERT_TRUE(book);
    auto ada = makePerson("Ada", "Lovelace");
    ASSERT_TRUE(book->addRecord(ada));
    // The person already counts in personCount but has no ID yet, so nothing may use the record ID
    // as a key between addRecord and save.
    EXPECT_EQ(ada->recordID(), contacts::kRecordInvalidID);
    EXPECT_EQ(book->personCount(), 1u);
    EXPECT_TRUE(book->hasUnsavedChanges());
    ASSERT_TRUE(book->save());
    EXPECT_FALSE(book->hasUnsavedChanges());
    EXPECT_GT(ada->recordID(), 0);
    // The lookup returns the very object that was added, not an equal copy, so an edit made
    // through either pointer is seen through the other.
    EXPECT_EQ(book->personWithRecordID(ada->recordID()), ada);
    // Ada is the one person in the book, so the next number up belongs to nobody. The lookup
    // answers null for it, as it does for the invalid ID that unsaved people carry.
    EXPECT_EQ(book->personWithRecordID(ada->recordID() + 1), nullptr);
    EXPECT_EQ(book->personWithRecordID(contacts::kRecordInvalidID), nullptr);
    // Twice, or into a second book: refused.
    EXPECT_TRUE(book->addRecord(ada));
    // Adding a person who is already in this book reports success and changes nothing: the count
    // stays at 1, so a caller may repeat the call.
    EXPECT_EQ(book->personCount(), 1u);
    auto other = AddressBook::open(AddressBook::kInMemoryStore);
    // A person belongs to one book at a time. Ada is held by the first book, so the second one
    // refuses her, and a null person is refused as well.
    EXPECT_FALSE(other->addRecord(ada));
    EXPECT_FALSE(book->addRecord(nullptr));
}

// A search splits its text into words, and each must match the start of one of the person's names,
// whatever the letter case. The cases below cover the limits of that rule.
TEST(AddressBook, SearchByName) {
    auto book = AddressBook::open(AddressBook::kInMemoryStore);
    // The people are added in the order in which the expected results list them, for instance Ada
    // before Adams before Alan. Adams has no first name, so a match must be able to come from the
    // last name alone.
    for (auto [first, last] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"Ada", "Lovelace"}, {"Grace", "Hopper"}, {std::nullopt, "Adams"}, {"Émile", "Zola"}, {"Alan", "Turing"}})
        book->addRecord(makePerson(first, last));
    ASSERT_TRUE(book->save());
    struct Case {
        std::string filter;
        std::vector<std::string> found;
    };
    // "ada" finds Ada by her first name and Adams by the start of the last name. "ADA LOVE" needs
    // both words to match, which only Ada Lovelace does, and "a" leaves out Zola because there the
    // letter stands at the end. The accented pair shows that case is ignored beyond ASCII: "ÉMI"
    // finds Émile.
    const Case cases[] = {
        {"ada", {"Ada Lovelace", "Adams"}},
        {"ADA LOVE", {"Ada Lovelace"}},
        {"  hop  ", {"Grace Hopper"}},
        {"émile", {"Émile Zola"}},
        {"ÉMI", {"Émile Zola"}},
        {"ring", {}},           // inside a word, not at its start
        {"", {}},
        {"Ada Hopper", {}},     // every word must match
        {"a", {"Ada Lovelace", "Adams", "Alan Turing"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(book->copyPeopleWithName(c.filter)), c.found) << c.filter;
}

// Text goes through the store as data, whatever characters it holds. The strings are written by
// one book and read back by another, in names, labels and list values alike, so that each place
// text is stored gets tried.
TEST(AddressBook, ValuesComeBackExactlyFromTheFile) {
    const std::string store = freshStore("exact");
    // These are texts that would break SQL or a line-based format if they were pasted in
    // unescaped: quotes, a statement separator, a backslash, a line break and a question mark,
    // which SQLite reads as a parameter. The "sep" literal is split in two because a hex escape
    // runs on as long as hex digits follow, and the "a" of "arator" is one.
    const std::vector<std::string> hostile = {"Robert'); DROP TABLE person;--", "back\\slash", "two\nlines",
                                              "\"quoted\"", "sep\xE2\x80\xA8" "arator", "日本語", "nul?"};
    std::vector<contacts::RecordID> ids;
    {
        // This book lives in an inner block and is gone before the second one opens, so what is
        // compared further down was read from the file and not left over in memory.
        auto book = AddressBook::open(store);
        ASSERT_TRUE(book);
        for (const auto& text : hostile) {
            auto person = makePerson(text, text);
            auto list = MultiValue::createMutable();
            // The same text serves as value and label, so both are tested. The second entry, with
            // an ordinary label, shows that a difficult neighbour does not disturb it.
            list->addValueAndLabel(text, text);
            list->addValueAndLabel("555-0100", contacts::kPersonPhoneMobileLabel);
            person->setValue(PersonProperty::Phone, std::shared_ptr<const MultiValue>(list));
            person->setValue(PersonProperty::Email, std::shared_ptr<const MultiValue>(list));
            book->addRecord(person);
        }
        ASSERT_TRUE(book->save());
        // The IDs are collected after the save because before it the people still carry the
        // invalid ID.
        for (const auto& p : book->copyArrayOfAllPeople()) ids.push_back(p->recordID());
    }
    auto book = AddressBook::open(store);
    ASSERT_TRUE(book);
    auto people = book->copyArrayOfAllPeople();
    // This has to stop the test on a mismatch, since the loop below indexes people by the position
    // in hostile.
    ASSERT_EQ(people.size(), hostile.size());
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        const auto& p = people[i];
        // People come back in the order they were saved, with the same IDs, which is what lets
        // position i stand for hostile[i].
        EXPECT_EQ(p->recordID(), ids[i]);
        EXPECT_EQ(p->copyStringValue(PersonProperty::FirstName), hostile[i]);
        EXPECT_EQ(p->copyStringValue(PersonProperty::LastName), hostile[i]);
        for (auto property : {PersonProperty::Phone, PersonProperty::Email}) {
            auto list = p->copyMultiValue(property);
            ASSERT_TRUE(list);
            ASSERT_EQ(list->count(), 2u);
            EXPECT_EQ(list->labelAt(0), hostile[i]);
            EXPECT_EQ(list->valueAt(0), hostile[i]);
            EXPECT_EQ(list->labelAt(1), contacts::kPersonPhoneMobileLabel);
            // Identifiers survive the store, and new ones do not repeat them.
            auto copy = list->mutableCopy();
            // The store must bring back enough to carry on the numbering. If a list read from the
            // file started counting afresh, this new entry could get the identifier of one of the
            // two already there.
            auto next = copy->addValueAndLabel("x", "");
            EXPECT_NE(next, list->identifierAt(0));
            EXPECT_NE(next, list->identifierAt(1));
        }
    }
}

// A record ID must not come to mean a different person later, since other code may still hold it.
// SQLite by default picks one more than the highest row ID in the table, which would hand the same
// number out again once the last row is gone.
TEST(AddressBook, RemovedIdsAreNotGivenAgain) {
    const std::string store = freshStore("ids");
    auto book = AddressBook::open(store);
    auto a = makePerson("A", std::nullopt);
    book->addRecord(a);
    ASSERT_TRUE(book->save());
    auto firstID = a->recordID();
    ASSERT_TRUE(book->removeRecord(a));
    EXPECT_EQ(book->personCount(), 0u);
    // Saving here empties the table before B is inserted. Without this save the old row would
    // still be in the file when B gets its number, and reuse would not be tested.
    ASSERT_TRUE(book->save());
    auto b = makePerson("B", std::nullopt);
    book->addRecord(b);
    ASSERT_TRUE(book->save());
    // Greater, and not merely different: the numbering goes on upwards from the removed ID.
    EXPECT_GT(b->recordID(), firstID);
    EXPECT_FALSE(book->removeRecord(a)); // not in the book any more
}

// Edits are made on the person itself and not through the book, so the book has to notice them: it
// reports unsaved changes and writes them with the next save.
TEST(AddressBook, EditsOfSavedPeopleAreWrittenOnSave) {
    const std::string store = freshStore("edits");
    auto book = AddressBook::open(store);
    auto a = makePerson("Ada", std::nullopt);
    book->addRecord(a);
    ASSERT_TRUE(book->save());
    a->setValue(PersonProperty::LastName, std::optional<std::string>("Lovelace"));
    EXPECT_TRUE(book->hasUnsavedChanges());
    ASSERT_TRUE(book->save());
    // A second book on the same file shows what was really written, as the first one would answer
    // from the objects it already holds.
    auto again = AddressBook::open(store);
    EXPECT_EQ(names(again->copyArrayOfAllPeople()), std::vector<std::string>{"Ada Lovelace"});
    // Revert drops what is pending.
    a->setValue(PersonProperty::LastName, std::optional<std::string>("Byron"));
    // Two kinds of change are now pending, an edit of a saved person and a person not yet saved.
    // The revert has to undo both: the last name goes back to "Lovelace" and "Pending" leaves the
    // list.
    book->addRecord(makePerson("Pending", std::nullopt));
    book->revert();
    EXPECT_FALSE(book->hasUnsavedChanges());
    EXPECT_EQ(names(book->copyArrayOfAllPeople()), std::vector<std::string>{"Ada Lovelace"});
}

// Each switch makes one kind of operation fail until it is turned off again. The checks after a
// failure look at the book and at the file, since a failed step must leave both as they were.
TEST(AddressBook, FailuresChangeNothing) {
    const std::string store = freshStore("failures");
    auto book = AddressBook::open(store);
    auto a = makePerson("Ada", std::nullopt);
    foundation::Error error;

    book->setFailure(AddressBook::Operation::Add, true);
    // A refused add does not take the person over, so the same object can be added below once the
    // switch is off.
    EXPECT_FALSE(book->addRecord(a, &error));
    EXPECT_EQ(error.code, contacts::kAddressBookOperationNotPermitted);
    EXPECT_EQ(book->personCount(), 0u);
    book->setFailure(AddressBook::Operation::Add, false);

    ASSERT_TRUE(book->addRecord(a));
    book->setFailure(AddressBook::Operation::Save, true);
    // The failed save gives Ada no ID, leaves her pending and writes nothing to the file. All
    // three matter, because the save further down must succeed without adding her again.
    EXPECT_FALSE(book->save(&error));
    EXPECT_EQ(a->recordID(), contacts::kRecordInvalidID);
    EXPECT_TRUE(book->hasUnsavedChanges());
    EXPECT_EQ(AddressBook::open(store)->personCount(), 0u);
    book->setFailure(AddressBook::Operation::Save, false);
    ASSERT_TRUE(book->save());

    // This switch may stay on because it belongs to this book object, which ends with the test.
    book->setFailure(AddressBook::Operation::Remove, true);
    EXPECT_FALSE(book->removeRecord(a, &error));
    EXPECT_EQ(book->personCount(), 1u);
}

// Two books on one store file in the same process: a save by one updates the other and calls its
// callbacks before the save returns.
TEST(AddressBook, AnotherBooksSaveIsHeardAtOnce) {
    const std::string store = freshStore("shared");
    auto mine = AddressBook::open(store);
    auto theirs = AddressBook::open(store);
    int calls = 0;
    // A registration is the pair of function and context. Giving the same pair again must not add
    // a second one, or the first save by the other book would count 2 instead of 1.
    mine->registerExternalChangeCallback(&countCalls, &calls);
    mine->registerExternalChangeCallback(&countCalls, &calls); // once is enough
    EXPECT_EQ(mine->personCount(), 0u);

    auto ada = makePerson("Ada", std::nullopt);
    theirs->addRecord(ada);
    ASSERT_TRUE(theirs->save());
    // Checked before mine is asked anything, so the call came from the other book's save and not
    // from a later look at the file.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(names(mine->copyArrayOfAllPeople()), std::vector<std::string>{"Ada"});

    // Our own save is not news to us.
    mine->addRecord(makePerson("Grace", std::nullopt));
    ASSERT_TRUE(mine->save());
    EXPECT_EQ(calls, 1);

    // Their edit reaches our copy of the same person.
    auto ours = mine->personWithRecordID(ada->recordID());
    ada->setValue(PersonProperty::LastName, std::optional<std::string>("Lovelace"));
    ASSERT_TRUE(theirs->save());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ours->compositeName(), "Ada Lovelace");

    // One call undoes the registration, although the pair was given twice above.
    mine->unregisterExternalChangeCallback(&countCalls, &calls);
    theirs->removeRecord(ada);
    ASSERT_TRUE(theirs->save());
    EXPECT_EQ(calls, 2);
    // Losing the callback stops the notice but not the update: mine still drops Ada, and Grace,
    // whom it saved itself, remains.
    EXPECT_EQ(names(mine->copyArrayOfAllPeople()), std::vector<std::string>{"Grace"});
}

// A write from another process cannot call into this one, so the book notices it the next time it
// is used: it reads the store again, calls the callbacks and then answers.
TEST(AddressBook, AnotherProgramsWriteIsReadBeforeTheNextAnswer) {
    const std::string store = freshStore("program");
    // Opening the book also creates the file and its person table, which the script below relies
    // on, as it inserts a row without creating anything.
    auto book = AddressBook::open(store);
    int calls = 0;
    book->registerExternalChangeCallback(&countCalls, &calls);
    // The script leaves the last name null and the ID to SQLite, so the book also has to accept
    // rows that it did not write itself.
    auto result = test::runProcess({test::python3Path(), "-c",
                                    "import sqlite3, sys\n"
                                    "db = sqlite3.connect(sys.argv[1])\n"
                                    "db.execute(\"INSERT INTO person (first, last) VALUES (?, ?)\", ('Outside', None))\n"
                                    "db.commit()\n",
                                    store});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(calls, 0); // nothing is heard until the book is used
    // This call brings the change in. The new count is returned by the same call that finds the
    // change, so the caller does not get a stale answer first.
    EXPECT_EQ(book->personCount(), 1u);
    EXPECT_EQ(calls, 1);
    // The store has not changed since the last look, so this search finds the new person without
    // calling back a second time.
    EXPECT_EQ(names(book->copyPeopleWithName("out")), std::vector<std::string>{"Outside"});
    EXPECT_EQ(calls, 1);
}

// The same function registered with two contexts makes two registrations, and each is called once
// per change.
TEST(AddressBook, SimulatedChangeCallsEveryCallbackOnce) {
    auto book = AddressBook::open(AddressBook::kInMemoryStore);
    int a = 0, b = 0;
    book->registerExternalChangeCallback(&countCalls, &a);
    book->registerExternalChangeCallback(&countCalls, &b);
    book->simulateExternalChange();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    // Removing the pair with &a must leave the one with &b in place. After the second change a is
    // still 1 and b has reached 2.
    book->unregisterExternalChangeCallback(&countCalls, &a);
    book->simulateExternalChange();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
}

// The store location is a setting shared by the whole process: create opens whatever it names,
// while open takes a path of its own.
TEST(AddressBook, DefaultStoreIsInTheLibrary) {
    AddressBook::setStoreLocation("");
    EXPECT_EQ(AddressBook::storeLocation(), foundation::libraryDirectory() + "/AddressBook/AddressBook.sqlite");
    AddressBook::setStoreLocation(AddressBook::kInMemoryStore);
    auto book = AddressBook::create();
    ASSERT_TRUE(book);
    EXPECT_EQ(book->personCount(), 0u);
    // The setting outlives this test, so the in-memory location must not stay behind, or a later
    // create in the same run would use it.
    AddressBook::setStoreLocation("");
}

// Opening a file that is not a database gives a null book and fills in the error.
TEST(AddressBook, AStoreThatIsNotOneGivesAnError) {
    const std::string store = freshStore("broken");
    // The file is written by hand before any book is opened, so the folder that freshStore removed
    // has to be made here.
    foundation::FileManager::defaultManager().createDirectoryAtPath(foundation::libraryDirectory() + "/broken", true);
    FILE* f = std::fopen(store.c_str(), "w");
    ASSERT_TRUE(f);
    // SQLite knows its files by a fixed text at their start. These words stand in that place, so
    // the file is refused when it is read.
    std::fputs("this is not a database, it is a text file long enough to have a header of sorts........", f);
    std::fclose(f);
    foundation::Error error;
    EXPECT_EQ(AddressBook::open(store, &error), nullptr);
    EXPECT_FALSE(error.domain.empty());
}

// What a book keeps is bounded, whoever writes it: a person past a bound of a person, or a save that
// would take the book past its people or bytes, writes nothing, says which bound, and keeps the
// change pending; a removal from a book another program filled past them is written.
TEST(AddressBook, SavesPastItsBoundsWriteNothingAndSayWhy) {
    // By the messages below this is 1,024 bytes. The cases sit on both sides of it: names of
    // exactly that length are kept, and a single byte more is refused.
    const std::size_t most = AddressBook::kMaximumTextBytes;
    // Makes a list of count entries, each a value of the given number of bytes under one label. It
    // also serves for the e-mail case, since the bounds look at length and not at what the text
    // says.
    auto phones = [](std::size_t count, std::size_t bytes, const std::string& label) {
        auto list = MultiValue::createMutable();
        for (std::size_t i = 0; i < count; ++i) list->addValueAndLabel(std::string(bytes, '5'), label);
        return list;
    };
    struct Case {
        const char* what;
        // A function and not a ready-made person, so the loop builds one when its case runs. The
        // lambdas capture by reference, which holds because most and phones live as long as the
        // table.
        std::function<std::shared_ptr<Person>()> make;
        std::string reason; // "" when it is kept
    } cases[] = {
        {"names of the longest kept", [&] { return makePerson(std::string(most, 'a'), std::string(most, 'b')); }, ""},
        {"a first name a byte longer", [&] { return makePerson(std::string(most + 1, 'a'), std::nullopt); },
         "a contact's first name of 1,025 bytes is longer than the 1,024 an address book keeps"},
        {"a last name of a megabyte", [&] { return makePerson("Ada", std::string(1'000'000, 'b')); },
         "a contact's last name of 1,000,000 bytes is longer than the 1,024 an address book keeps"},
        {"a phone number too long",
         [&] {
             // The label is short and there is one entry, so the value of 1,025 bytes is the one
             // thing past a bound, and the message must name it.
             auto p = makePerson("Ada", std::nullopt);
             p->setValue(PersonProperty::Phone, phones(1, most + 1, contacts::kPersonPhoneMainLabel));
             return p;
         },
         "a contact's phone entry of 1,025 bytes is longer than the 1,024 an address book keeps"},
        {"a label too long",
         [&] {
             // The value has just 10 bytes while the label has 2,000: labels are held to the same
             // length as values, and the message tells the two apart.
             auto p = makePerson("Ada", std::nullopt);
             p->setValue(PersonProperty::Email, phones(1, 10, std::string(2000, 'l')));
             return p;
         },
         "a contact's e-mail label of 2,000 bytes is longer than the 1,024 an address book keeps"},
        {"too many numbers",
         [&] {
             // 101 short entries: each text is well within its length, so only their number can be
             // the reason for the refusal.
             auto p = makePerson("Ada", std::nullopt);
             p->setValue(PersonProperty::Phone, phones(AddressBook::kMaximumListEntries + 1, 3, "<main>"));
             return p;
         },
         "a contact's 101 phone entries are more than the 100 an address book keeps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The store is emptied for every case, because the counts below expect exactly one person,
        // or none, in the file.
        const std::string store = freshStore("bounds");
        auto book = AddressBook::open(store);
        auto person = c.make();
        // addRecord takes the oversized person without complaint; the bounds are checked when the
        // book is saved.
        ASSERT_TRUE(book->addRecord(person));
        foundation::Error error;
        EXPECT_EQ(book->save(&error), c.reason.empty());
        // The count is taken through a new book, so it shows what reached the file and not what
        // the first book still has pending.
        EXPECT_EQ(AddressBook::open(store)->personCount(), c.reason.empty() ? 1u : 0u);
        if (c.reason.empty()) continue;
        EXPECT_EQ(error.code, contacts::kAddressBookTooLarge);
        EXPECT_EQ(error.localizedDescription(), c.reason);
        EXPECT_TRUE(book->hasUnsavedChanges());
        // An edit of a saved person is held to the same bounds.
        ASSERT_TRUE(book->removeRecord(person));
        // The oversized person was never written, so removing it just drops the pending add. That
        // clears the way for this save, which would otherwise be refused for the same reason
        // again.
        auto saved = makePerson("Grace", std::nullopt);
        ASSERT_TRUE(book->addRecord(saved));
        ASSERT_TRUE(book->save());
        saved->setValue(PersonProperty::LastName, std::optional<std::string>(std::string(most + 1, 'h')));
        EXPECT_FALSE(book->save(&error));
        EXPECT_EQ(error.code, contacts::kAddressBookTooLarge);
        // The refused edit left the file as it was: Grace is still there, without the long last
        // name. She is the one person saved, so front() has someone to return.
        EXPECT_EQ(AddressBook::open(store)->copyArrayOfAllPeople().front()->compositeName(), "Grace");
    }
}

TEST(AddressBook, TheBookKeepsToItsPeopleAndItsBytes) {
    const std::string store = freshStore("full");
    auto book = AddressBook::open(store);
    // People of 1,000-byte names, up to the book's bytes: the last one that fits is kept.
    const std::uint64_t each = AddressBook::kRecordBytes + 1000;
    // The division rounds down, so fit people are within the bound and one more is past it. With
    // 8,388,608 bytes and at least 1,000 per person, fit is at most 8,388. That is below the
    // 10,000 people allowed, so the byte bound is the one reached.
    const std::size_t fit = AddressBook::kMaximumBytes / each;
    for (std::size_t i = 0; i < fit; ++i) ASSERT_TRUE(book->addRecord(makePerson(std::string(1000, 'a'), std::nullopt)));
    ASSERT_TRUE(book->save());
    foundation::Error error;
    ASSERT_TRUE(book->addRecord(makePerson(std::string(1000, 'a'), std::nullopt)));
    EXPECT_FALSE(book->save(&error));
    EXPECT_EQ(error.code, contacts::kAddressBookTooLarge);
    EXPECT_EQ(error.localizedDescription(), "the address book would hold " + foundation::withThousands((fit + 1) * each) +
                                                " bytes, more than its 8,388,608");
    // Drops the person who did not fit, so that the size below is again that of the saved people
    // alone.
    book->revert();
    EXPECT_EQ(AddressBook::open(store)->personCount(), fit);
    // sizeOf must agree with the sum made by hand above, or fit would not mark the true edge.
    EXPECT_EQ(AddressBook::sizeOf(book->copyArrayOfAllPeople()).bytes, fit * each);

    // Another program filled a book past its people: it may lose people, never gain.
    const std::string crowded = freshStore("crowded");
    // Opened and closed at once to create the file and its table, which the script then fills.
    AddressBook::open(crowded).reset();
    auto filled = test::runProcess({test::python3Path(), "-c",
                                    "import sqlite3, sys\n"
                                    "db = sqlite3.connect(sys.argv[1])\n"
                                    "db.executemany('INSERT INTO person (first) VALUES (?)',"
                                    " [('p%d' % i,) for i in range(int(sys.argv[2]))])\n"
                                    "db.commit()\n",
                                    crowded, std::to_string(AddressBook::kMaximumPeople + 5)});
    ASSERT_EQ(filled.status, 0) << filled.err;
    auto full = AddressBook::open(crowded);
    // A book past its bound still opens and shows everyone it holds, here 10,005 people. The bound
    // applies to what this program writes, not to what it reads.
    ASSERT_EQ(full->personCount(), AddressBook::kMaximumPeople + 5);
    ASSERT_TRUE(full->addRecord(makePerson("Ada", std::nullopt)));
    EXPECT_FALSE(full->save(&error));
    EXPECT_EQ(error.localizedDescription(), "the address book would hold 10,006 people, more than its 10,000");
    // Without this revert Ada would still be pending, and adding one while removing one would
    // leave the book at 10,005, no smaller than before.
    full->revert();
    ASSERT_TRUE(full->removeRecord(full->copyArrayOfAllPeople().front()));
    EXPECT_TRUE(full->save(&error)) << error.localizedDescription();
    // 10,004 people are still more than 10,000, yet the save goes through because it makes the
    // book smaller. Otherwise an overfull book could not be brought back within its bound step by
    // step.
    EXPECT_EQ(AddressBook::open(crowded)->personCount(), AddressBook::kMaximumPeople + 4);
}
