// The Contacts command: counting, listing in pages, the record texts (read back by node), new,
// shown, chosen and removed people, the screens it presents, and how its cache of everyone
// follows changes made by this command, another bridge and the outside.
#include "platform/contacts/AddressBook.h"
#include "platform/contacts/ContactScreens.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/ui/UI.h"
#include "src/bridge/ContactsCommand.h"
#include "src/formats/JavaScript.h"
#include "tests/bridge/test_shell.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace quillan;
using bridge::Contacts;
using contacts::AddressBook;
using contacts::MultiValue;
using contacts::Person;
using contacts::PersonProperty;
using foundation::Dictionary;
using foundation::Value;

namespace {

using test::TestShell;

// Drives the Contacts command as a page would and checks the JavaScript it sends, the screens it
// puts up and the state of its address book. The fixture shares one book with the command, so
// tests can seed people, inject failures or change records behind the command's back. Answers are
// compared as exact text, by the record ids that idsIn() pulls out, or by running them in node,
// where recordLine() gives the line to expect. In a Name, nullopt means the part is missing, which
// is distinct from an empty string.
struct Name {
    std::optional<std::string> first, last;
};

// The person belongs to no book yet: the caller has to add it and save.
std::shared_ptr<Person> makePerson(const Name& name) {
    auto person = Person::create();
    person->setValue(PersonProperty::FirstName, name.first);
    person->setValue(PersonProperty::LastName, name.last);
    return person;
}

// Hex keeps separators and line breaks in a name from disturbing the printed line, and its
// lower-case digits match those of node's Buffer. The loop variable is unsigned because a negative
// char would index outside the table: in "Zoë" the byte C3 gives 12 and 3, so "c3", and the whole
// is 5a6fc3ab.
std::string hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// node runs the statements with `cb` printing each record it gets as one line: the id, then
// the name, first and last name, phone and e-mail entries and the address, each as the hex of
// its UTF-8 bytes ("none" for an entry's missing label or value).
const char* kRecordPrinter = R"JS(
const hex = s => Buffer.from(s, 'utf8').toString('hex');
const field = v => v === undefined ? 'none' : hex(v);
const list = l => l.map(e => field(e.label) + '=' + field(e.value)).join(',');
const print = r => console.log([r.recordID, hex(r.name), hex(r.firstName), hex(r.lastName),
                                list(r.phoneNumbers), list(r.emails), hex(r.address)].join('|'));
function cb(records) { for (const r of records) print(r); }
function one(r) { print(r); }
)JS";

// The line node prints for a record.
std::string recordLine(int id, const std::string& name, const std::string& first, const std::string& last,
                       const std::vector<std::pair<std::string, std::string>>& phones,
                       const std::vector<std::pair<std::string, std::string>>& emails) {
    // Builds the same text as the printer's list(). A person without entries arrives as [{}],
    // whose label and value are both undefined, hence "none=none"; real text can never look like
    // that, since "n" and "o" are not hex digits.
    auto list = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        if (entries.empty()) return std::string("none=none"); // the one empty object
        std::string out;
        for (const auto& [label, value] : entries) out += (out.empty() ? "" : ",") + hex(label) + "=" + hex(value);
        return out;
    };
    // The line ends in "|" because the address is expected to be empty. For example, id 7 with
    // only the first name "A" and no entries gives "7|41|41||none=none|none=none|".
    return std::to_string(id) + "|" + hex(name) + "|" + hex(first) + "|" + hex(last) + "|" + list(phones) + "|" +
           list(emails) + "|";
}

// Gives nullopt when there is no node, which callers must tell apart from an empty list, meaning
// that node ran and printed nothing. All statements run in one process, after the printer's
// functions are defined.
std::optional<std::vector<std::string>> runInNode(const std::vector<std::string>& statements) {
    const std::string node = test::nodePath();
    if (node.empty()) return std::nullopt;
    std::string script = kRecordPrinter;
    for (const auto& statement : statements) script += statement + "\n";
    auto result = test::runProcess({node, "-e", script});
    // An ASSERT would not compile here, as it returns without a value; a failed run is therefore
    // recorded and whatever was printed is still split and returned.
    EXPECT_EQ(result.status, 0) << result.err << "\n" << script;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line break adds no empty line: for "a\nb\n" the start reaches 4, the size, after two
    // lines. Output that ends without a break still yields its last piece.
    while (start < result.out.size()) {
        std::size_t end = result.out.find('\n', start);
        if (end == std::string::npos) end = result.out.size();
        lines.push_back(result.out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The record ids in a listing statement, in order.
std::vector<int> idsIn(const std::string& statement) {
    std::vector<int> ids;
    // Matches the text anywhere in the statement, so a seeded name must not itself contain
    // "recordID: " and a number. A negative id would be skipped, as the pattern takes digits only.
    static const std::regex id("recordID: (\\d+)");
    for (std::sregex_iterator it(statement.begin(), statement.end(), id), end; it != end; ++it)
        ids.push_back(std::stoi((*it)[1]));
    return ids;
}

// Each test gets a fresh application, shell, web view and command on an in-memory store.
class ContactsCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::sharedApplication().reset();
        shell = std::make_shared<TestShell>();
        ui::Application::sharedApplication().setDelegate(shell);
        // The store is chosen before the command is made, because the command brings its own book.
        AddressBook::setStoreLocation(AddressBook::kInMemoryStore);
        web = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480});
        command = makeCommand(web);
        // This is the command's own book and not a second one, so a failure set on it, or a record
        // added to it, reaches the command directly.
        book = command->addressBook();
        ASSERT_TRUE(book);
    }
    void TearDown() override {
        // The command and the book are let go while the in-memory store is still the one set. A
        // test may already have reset the command; doing it again is harmless.
        command.reset();
        book.reset();
        AddressBook::setStoreLocation("");
        ui::Application::sharedApplication().setDelegate(nullptr);
        ui::Application::sharedApplication().reset();
    }
    // The bridge delegate is an empty weak pointer: these tests run the command with no bridge
    // behind it.
    static std::shared_ptr<Contacts> makeCommand(std::shared_ptr<ui::WebView> view) {
        return std::make_shared<Contacts>(std::move(view), std::weak_ptr<bridge::WebBridgeDelegate>());
    }
    // Adds and saves people through the command's own book; their record ids in order.
    std::vector<int> seed(const std::vector<Name>& names) {
        // This bypasses the command, whose cached list does not notice such a save. Seed before
        // the first allContacts, or the new people will be absent from its listings until the
        // cache is dropped.
        std::vector<std::shared_ptr<Person>> people;
        for (const auto& name : names) {
            people.push_back(makePerson(name));
            book->addRecord(people.back());
        }
        EXPECT_TRUE(book->save());
        std::vector<int> ids;
        // Ids are read only after the save, in the order of the names, so ids[i] belongs to
        // names[i].
        for (const auto& p : people) ids.push_back(p->recordID());
        return ids;
    }
    std::vector<std::string> scripts() const { return web->evaluatedScripts(); }
    // Gives an empty string while nothing has been sent. The conditional copies the last element,
    // so the result outlives the temporary vector it came from.
    std::string lastScript() const { return scripts().empty() ? "" : scripts().back(); }
    // Null when no screen is up, which is how the tests check that one was dismissed.
    std::shared_ptr<ui::ViewController> presented() const { return shell->tabs->modalViewController(); }

    std::shared_ptr<TestShell> shell;
    std::shared_ptr<ui::WebView> web;
    std::shared_ptr<Contacts> command;
    std::shared_ptr<AddressBook> book;
};

} // namespace

TEST_F(ContactsCommand, IsCallableFromPages) {
    const auto& table = bridge::WebBridgeCommandTable::standard();
    for (const char* method :
         {"contactsCount", "allContacts", "newContact", "displayContact", "chooseContact", "removeContact"})
        EXPECT_TRUE(table.method("Contacts", method)) << method;
    EXPECT_FALSE(table.method("Contacts", "dimissModalView"));
}

TEST_F(ContactsCommand, CountsPeople) {
    // Counting once before the seed shows that the second answer is not a remembered first one.
    command->contactsCount({"count"}, {});
    seed({{"Ada", "Lovelace"}, {"Grace", "Hopper"}});
    command->contactsCount({"count"}, {});
    EXPECT_EQ(scripts(), (std::vector<std::string>{"count(0);", "count(2);"}));
}

TEST_F(ContactsCommand, ListsInPages) {
    auto ids = seed({{"A", std::nullopt}, {"B", std::nullopt}, {"C", std::nullopt}, {"D", std::nullopt},
                     {"E", std::nullopt}});
    // An absent option is left out of the dictionary altogether, which is a different case from a
    // value that is no number.
    struct Case {
        std::optional<std::string> pageSize, pageNumber;
        std::vector<int> positions; // 1-based positions of the people listed
    };
    // With five people and a size of 2, page 3 holds only the fifth; pages 9 and -1 give that last
    // page too, while page 0 or no page gives the first. No size means one page of everyone. A
    // size of 0 or "x" counts as 1, so page 2 of size 0 is the second person. A size of "2.5" acts
    // as 3: page 1 would hold three people and page 2 holds the fourth and fifth.
    const Case cases[] = {
        {"2", "1", {1, 2}},       {"2", "3", {5}},          {"2", "9", {5}},          {"2", std::nullopt, {1, 2}},
        {"2", "0", {1, 2}},       {"2", "-1", {5}},         {std::nullopt, "2", {1, 2, 3, 4, 5}},
        {"0", "2", {2}},          {"99", "1", {1, 2, 3, 4, 5}}, {"x", "y", {1}},    {"2.5", "2", {4, 5}},
    };
    for (const auto& c : cases) {
        Dictionary options;
        if (c.pageSize) options.set("pageSize", Value(*c.pageSize));
        if (c.pageNumber) options.set("pageNumber", Value(*c.pageNumber));
        command->allContacts({"cb"}, options);
        std::vector<int> expected;
        for (int position : c.positions) expected.push_back(ids[static_cast<std::size_t>(position - 1)]);
        EXPECT_EQ(idsIn(lastScript()), expected)
            << c.pageSize.value_or("(none)") << " / " << c.pageNumber.value_or("(none)") << ": " << lastScript();
        // The ids alone would not show a broken wrapper, so the start and end of the call are
        // checked as well.
        EXPECT_TRUE(lastScript().starts_with("cb([{ recordID: ")) << lastScript();
        EXPECT_TRUE(lastScript().ends_with("}]);")) << lastScript();
    }
}

// The page gets the whole list, the log its start: the list of a full book is megabytes of text.
TEST_F(ContactsCommand, TheLogHasTheStartOfALongAnswer) {
    // Each name is sent twice, as name and as firstName, so two people with 1000 letters each come
    // to 4000 bytes before any other text. That is why the answer must exceed 4000 while the log
    // stays under 1500.
    seed({{std::string(1000, 'a'), std::nullopt}, {std::string(1000, 'b'), std::nullopt}});
    // Capturing starts after the seed, so the size limit below measures the listing's log lines
    // and not those of the setup.
    foundation::LogCapture log;
    command->allContacts({"cb"}, {});
    EXPECT_EQ(idsIn(lastScript()).size(), 2u);
    EXPECT_GT(lastScript().size(), 4000u);
    EXPECT_TRUE(log.contains("cb([{ recordID: ")) << log.text().substr(0, 200);
    EXPECT_TRUE(log.contains("more bytes)")) << log.text().substr(0, 200);
    EXPECT_LT(log.text().size(), 1500u);
}

TEST_F(ContactsCommand, NoPeopleIsAnEmptyList) {
    for (const Dictionary& options :
         {Dictionary{}, Dictionary{{"pageSize", Value("2")}, {"pageNumber", Value("3")}},
          Dictionary{{"nameFilter", Value("nobody")}}, Dictionary{{"nameFilter", Value("")}, {"pageSize", Value("0")}}}) {
        command->allContacts({"cb"}, options);
        EXPECT_EQ(lastScript(), "cb([]);");
    }
    // All four answers read the same, so a call that sent nothing would pass the loop on the
    // previous text; the count rules that out.
    EXPECT_EQ(scripts().size(), 4u);
}

TEST_F(ContactsCommand, NameFilterListsTheMatchesInPages) {
    // "ad" matches without regard to case and in either name: Ada, Adams by the last name, and
    // Adele, but not Grace Hopper.
    auto ids = seed({{"Ada", "Lovelace"}, {"Grace", "Hopper"}, {std::nullopt, "Adams"}, {"Adele", std::nullopt}});
    command->allContacts({"cb"}, Dictionary{{"nameFilter", Value("ad")}});
    EXPECT_EQ(idsIn(lastScript()), (std::vector<int>{ids[0], ids[2], ids[3]}));
    // Pages are cut from the matches, not from everyone: with three matches and a size of 2, page
    // 2 holds just the third.
    command->allContacts({"cb"}, Dictionary{{"nameFilter", Value("ad")}, {"pageSize", Value("2")}, {"pageNumber", Value("2")}});
    EXPECT_EQ(idsIn(lastScript()), (std::vector<int>{ids[3]}));
    // The filtered list is not the cache of everyone.
    EXPECT_FALSE(command->hasAllPeople());
}

TEST_F(ContactsCommand, PlainRecordsKeepTheirText) {
    auto ada = makePerson({"Ada", "Lovelace"});
    auto phones = MultiValue::createMutable();
    phones->addValueAndLabel("555-0100", contacts::kPersonPhoneMainLabel);
    phones->addValueAndLabel("555-0199", contacts::kPersonPhoneMobileLabel);
    ada->setValue(PersonProperty::Phone, std::shared_ptr<const MultiValue>(phones));
    book->addRecord(ada);
    book->addRecord(makePerson({std::nullopt, std::nullopt}));
    ASSERT_TRUE(book->save());
    command->allContacts({"cb"}, {});
    // The second id is taken to follow the first, which relies on both records being new and saved
    // together in this order.
    const std::string a = std::to_string(ada->recordID()), b = std::to_string(ada->recordID() + 1);
    // The stored phone labels are tokens and reach the page as 'main' and 'mobile'. The person
    // with no names still gets every field, each an empty string, and missing lists become [{}].
    EXPECT_EQ(lastScript(), "cb([{ recordID: " + a +
                                ", name:'Ada Lovelace', firstName:'Ada', lastName: 'Lovelace', phoneNumbers:[{label:'main', "
                                "value:'555-0100'},{label:'mobile', value:'555-0199'}], emails: [{}], address:''},"
                                "{ recordID: " + b +
                                ", name:'', firstName:'', lastName: '', phoneNumbers:[{}], emails: [{}], address:''}]);");
}

TEST_F(ContactsCommand, EveryNameLabelAndValueReadsBackExactlyInNode) {
    // Each pair holds characters that could end a quoted string early, break a line or be taken
    // for markup. Comparing after node has parsed the answer checks the meaning of the escapes,
    // whichever form they take.
    const std::vector<Name> names = {
        {std::nullopt, "Hopper"},                 // last only
        {std::nullopt, std::nullopt},             // none
        {"O'Brien", "D'Arcy"},                    // apostrophe
        {"back\\slash", "end\\"},                 // backslash
        {"two\nlines", "carriage\rreturn"},       // line breaks
        {"\"quoted\"", "'single'"},               // quotes
        {"line\xE2\x80\xA8sep", "para\xE2\x80\xA9sep"}, // U+2028, U+2029
        {"Zoë", "日本語 🙂"},                      // non-ASCII
        {"</script><script>alert(1)</script>", "');alert(1);('"},
    };
    std::vector<std::shared_ptr<Person>> people;
    for (const auto& name : names) {
        auto person = makePerson(name);
        auto list = MultiValue::createMutable();
        // The same awkward text serves as label and as value, so both go through the escaping. The
        // "|" in it does not upset the printed line, since it is turned into hex.
        std::string text = name.first.value_or("") + "|" + name.last.value_or("");
        list->addValueAndLabel(text, text); // a label that is no token is its own text
        person->setValue(PersonProperty::Phone, std::shared_ptr<const MultiValue>(list));
        people.push_back(person);
        book->addRecord(person);
    }
    ASSERT_TRUE(book->save());
    command->allContacts({"cb"}, {});
    auto lines = runInNode(scripts());
    if (!lines) GTEST_SKIP() << "no node";
    // Asserted, not just expected, because the loop below indexes the lines by the number of
    // names.
    ASSERT_EQ(lines->size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& n = names[i];
        std::string first = n.first.value_or(""), last = n.last.value_or("");
        // The full name is both parts with a space between, or the one that exists: {nullopt,
        // "Hopper"} gives "Hopper" with no leading space, and no parts at all give an empty
        // string.
        std::string name = n.first && n.last ? first + " " + last : n.first ? first : last;
        std::string text = first + "|" + last;
        EXPECT_EQ((*lines)[i], recordLine(people[i]->recordID(), name, first, last, {{text, text}}, {})) << i;
    }
}

TEST_F(ContactsCommand, NewContactWithoutTheScreenAnswersTheSavedRecord) {
    // Without the "gui" option the person is saved at once, and the third argument becomes a phone
    // entry labelled "main".
    command->newContact({"Ada", "Lovelace", "555-0100"}, Dictionary{{"successCallback", Value("one")}});
    ASSERT_EQ(book->personCount(), 1u);
    auto ada = book->copyArrayOfAllPeople().front();
    EXPECT_GT(ada->recordID(), 0);
    EXPECT_FALSE(book->hasUnsavedChanges());
    EXPECT_EQ(lastScript(), "one({ recordID: " + std::to_string(ada->recordID()) +
                                ", name:'Ada Lovelace', firstName:'Ada', lastName: 'Lovelace', phoneNumbers:[{label:'main', "
                                "value:'555-0100'}], emails: [{}], address:''});");
    // The exact text has already been compared, so a machine without node loses only this second
    // check and the test carries on.
    auto lines = runInNode(scripts());
    if (lines) {
        EXPECT_EQ(*lines, std::vector<std::string>{recordLine(ada->recordID(), "Ada Lovelace", "Ada", "Lovelace",
                                                              {{"main", "555-0100"}}, {})});
    }
    // No names, no callback: saved all the same, nothing said.
    command->newContact({}, {});
    EXPECT_EQ(book->personCount(), 2u);
    EXPECT_EQ(scripts().size(), 1u);
}

TEST_F(ContactsCommand, NewContactThatCannotBeKeptAnswersEmpty) {
    // Adding can fail before the book holds the person, saving only after it does. In the second
    // case the command has to take the unsaved person out again, which the checks on pending
    // changes and the count confirm.
    for (auto operation : {AddressBook::Operation::Add, AddressBook::Operation::Save}) {
        book->setFailure(operation, true);
        command->newContact({"Ada"}, Dictionary{{"successCallback", Value("done")}});
        EXPECT_EQ(lastScript(), "done();");
        book->setFailure(operation, false);
        // Nothing is left pending for a later save to write.
        EXPECT_FALSE(book->hasUnsavedChanges());
        EXPECT_EQ(book->personCount(), 0u);
    }
    // A person left over from the failed attempts would be written by this save too, and the count
    // would be more than 1.
    command->newContact({"Grace"}, Dictionary{{"successCallback", Value("done")}});
    EXPECT_EQ(book->personCount(), 1u);
}

TEST_F(ContactsCommand, NewContactWithTheScreenAnswersNothing) {
    // The option's value is read without regard to case: "TRUE" here, "true" for the cancelled
    // screen further down.
    command->newContact({"Ada", "Lovelace"}, Dictionary{{"gui", Value("TRUE")}, {"successCallback", Value("done")}});
    auto nav = std::dynamic_pointer_cast<ui::NavigationController>(presented());
    ASSERT_TRUE(nav);
    auto screen = std::dynamic_pointer_cast<contacts::NewPersonViewController>(nav->topViewController());
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->displayedPerson()->compositeName(), "Ada Lovelace");
    // The screen works on the command's own book, so a person it saves appears in the count below.
    EXPECT_EQ(screen->addressBook(), book);
    EXPECT_EQ(book->personCount(), 0u);

    // Fills the cache with the still empty list; without this, the later check that completing the
    // screen drops the cache would pass for nothing.
    command->allContacts({"cb"}, {});
    EXPECT_TRUE(command->hasAllPeople());
    screen->complete();
    EXPECT_FALSE(presented());
    EXPECT_EQ(book->personCount(), 1u);
    EXPECT_FALSE(command->hasAllPeople()); // the new person shows in the next listing
    command->allContacts({"cb"}, {});
    EXPECT_EQ(idsIn(lastScript()).size(), 1u);
    // Looks through every script, not just the last, since the listings in between would hide an
    // earlier answer.
    for (const auto& script : scripts()) EXPECT_FALSE(script.starts_with("done")) << script;

    // Cancelled: dismissed, nothing added.
    command->newContact({"Grace"}, Dictionary{{"gui", Value("true")}});
    auto cancelled = std::dynamic_pointer_cast<ui::NavigationController>(presented());
    ASSERT_TRUE(cancelled);
    // The left button is the screen's cancel.
    cancelled->topViewController()->navigationItem()->leftBarButtonItem()->tap();
    EXPECT_FALSE(presented());
    EXPECT_EQ(book->personCount(), 1u);
}

TEST_F(ContactsCommand, DisplayContactShowsThePersonWithCancel) {
    auto ids = seed({{"Ada", "Lovelace"}});
    command->displayContact({std::to_string(ids[0])}, Dictionary{{"allowsEditing", Value("True")}});
    auto nav = std::dynamic_pointer_cast<ui::NavigationController>(presented());
    ASSERT_TRUE(nav);
    auto card = std::dynamic_pointer_cast<contacts::PersonViewController>(nav->topViewController());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->displayedPerson()->recordID(), ids[0]);
    EXPECT_TRUE(card->allowsEditing());
    // The command is the card's delegate, so it hears what happens on the card.
    EXPECT_EQ(card->personViewDelegate(), command);
    auto cancel = card->navigationItem()->leftBarButtonItem();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->systemItem(), ui::BarButtonSystemItem::Cancel);
    cancel->tap();
    EXPECT_FALSE(presented());

    // With no options the same card comes up read-only. Showing a person sends the page nothing in
    // either case.
    command->displayContact({std::to_string(ids[0])}, {});
    auto plain = std::dynamic_pointer_cast<ui::NavigationController>(presented());
    ASSERT_TRUE(plain);
    EXPECT_FALSE(std::dynamic_pointer_cast<contacts::PersonViewController>(plain->topViewController())->allowsEditing());
    EXPECT_TRUE(scripts().empty());
}

TEST_F(ContactsCommand, DisplayContactNotFound) {
    seed({{"Ada", "Lovelace"}});
    // Five calls give three messages, because the two without a usable error callback stay silent.
    // The id is read from its leading number: "not a number" becomes 0 and "-3abc" becomes -3, and
    // the message names the number read, not the text given.
    command->displayContact({"999", "oops"}, {});
    command->displayContact({"999"}, {});      // no error callback: nothing
    command->displayContact({"999", ""}, {});  // an empty one neither
    command->displayContact({"not a number", "oops"}, {});
    command->displayContact({"-3abc", "oops"}, {});
    EXPECT_EQ(scripts(), (std::vector<std::string>{"oops('Contacts.displayContact: Record id 999 not found.');",
                                                   "oops('Contacts.displayContact: Record id 0 not found.');",
                                                   "oops('Contacts.displayContact: Record id -3 not found.');"}));
    EXPECT_FALSE(presented());
}

TEST_F(ContactsCommand, ChooseContactWithoutEditingAnswersAndDismisses) {
    auto ids = seed({{"Ada", "Lovelace"}, {"Grace", "Hopper"}});
    command->chooseContact({"one"}, {});
    auto picker = std::dynamic_pointer_cast<bridge::ContactsPicker>(presented());
    ASSERT_TRUE(picker);
    // The callback's name travels with the picker, since the answer comes only when a person is
    // chosen, long after chooseContact has returned.
    EXPECT_EQ(picker->jsCallback(), "one");
    EXPECT_FALSE(picker->allowsEditing());
    EXPECT_EQ(picker->peoplePickerDelegate(), command);
    // The choice is passed as a person of the book; the picker closes and exactly one answer goes
    // out.
    picker->selectPerson(book->personWithRecordID(ids[1]));
    EXPECT_FALSE(presented());
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(idsIn(lastScript()), std::vector<int>{ids[1]});
    auto lines = runInNode(scripts());
    if (lines) {
        EXPECT_EQ(*lines, std::vector<std::string>{recordLine(ids[1], "Grace Hopper", "Grace", "Hopper", {}, {})});
    }
}

TEST_F(ContactsCommand, ChooseContactWithEditingShowsThePersonAndNeverAnswers) {
    auto ids = seed({{"Ada", "Lovelace"}});
    auto phones = MultiValue::createMutable();
    // The entry's id is kept because a tap is later simulated by property and id, not by the
    // number's text.
    auto phoneID = phones->addValueAndLabel("555-0100", contacts::kPersonPhoneMainLabel);
    book->personWithRecordID(ids[0])->setValue(PersonProperty::Phone, std::shared_ptr<const MultiValue>(phones));
    ASSERT_TRUE(book->save());

    command->chooseContact({"one"}, Dictionary{{"allowsEditing", Value("true")}});
    auto picker = std::dynamic_pointer_cast<bridge::ContactsPicker>(presented());
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->allowsEditing());
    picker->selectPerson(book->personWithRecordID(ids[0]));
    // With editing allowed, the choice does not close the picker: the card is pushed on top of it,
    // which makes two controllers.
    EXPECT_EQ(presented(), picker);
    ASSERT_EQ(picker->viewControllers().size(), 2u);
    auto card = std::dynamic_pointer_cast<contacts::PersonViewController>(picker->topViewController());
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->allowsEditing());
    EXPECT_EQ(card->displayedPerson()->recordID(), ids[0]);
    // A tapped number goes on to the platform's action.
    EXPECT_TRUE(card->selectProperty(PersonProperty::Phone, phoneID));
    // The same tap is tried through the card and through the picker; each must return true to let
    // the platform act, so the number is opened twice, without its dash.
    EXPECT_TRUE(picker->selectProperty(card->displayedPerson(), PersonProperty::Phone, phoneID));
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs(),
              (std::vector<std::string>{"tel:5550100", "tel:5550100"}));
    EXPECT_TRUE(scripts().empty());
}

TEST_F(ContactsCommand, ChooseContactCancelledSaysNothing) {
    seed({{"Ada", "Lovelace"}});
    command->chooseContact({"one"}, {});
    auto picker = std::dynamic_pointer_cast<bridge::ContactsPicker>(presented());
    ASSERT_TRUE(picker);
    // Cancelling has to close the picker without calling the page's callback, not even with an
    // empty answer.
    picker->cancel();
    EXPECT_FALSE(presented());
    EXPECT_TRUE(scripts().empty());
}

TEST_F(ContactsCommand, RemoveContact) {
    auto ids = seed({{"Ada", "Lovelace"}, {"Grace", "Hopper"}});
    // Fills the cache first, so that its loss after the removal can be seen.
    command->allContacts({"cb"}, {});
    ASSERT_TRUE(command->hasAllPeople());
    // The answer still describes the person in full although the book no longer has them.
    command->removeContact({std::to_string(ids[0]), "gone"}, {});
    EXPECT_EQ(lastScript(), "gone({ recordID: " + std::to_string(ids[0]) +
                                ", name:'Ada Lovelace', firstName:'Ada', lastName: 'Lovelace', phoneNumbers:[{}], "
                                "emails: [{}], address:''});");
    EXPECT_EQ(book->personCount(), 1u);
    EXPECT_FALSE(command->hasAllPeople());
    command->allContacts({"cb"}, {});
    EXPECT_EQ(idsIn(lastScript()), std::vector<int>{ids[1]});

    // An id that is no longer there calls the same callback with no argument, which is how a page
    // tells that nothing was removed.
    command->removeContact({std::to_string(ids[0]), "gone"}, {}); // already gone
    EXPECT_EQ(lastScript(), "gone();");
    std::size_t said = scripts().size();
    command->removeContact({std::to_string(ids[1])}, {}); // no callback: removed quietly
    EXPECT_EQ(scripts().size(), said);
    EXPECT_EQ(book->personCount(), 0u);
}

TEST_F(ContactsCommand, RemoveContactThatCannotBeSavedKeepsThePerson) {
    auto ids = seed({{"Ada", "Lovelace"}});
    // Both failures must leave the person in the book with nothing pending. The second pass
    // depends on this, as it removes the same id again; after a failed save the removal already
    // made has to be undone.
    for (auto operation : {AddressBook::Operation::Remove, AddressBook::Operation::Save}) {
        book->setFailure(operation, true);
        command->removeContact({std::to_string(ids[0]), "gone"}, {});
        EXPECT_EQ(lastScript(), "gone();");
        book->setFailure(operation, false);
        EXPECT_FALSE(book->hasUnsavedChanges());
        EXPECT_TRUE(book->personWithRecordID(ids[0]));
    }
}

TEST_F(ContactsCommand, MissingFirstArgumentsAreLoggedAndNothingElse) {
    seed({{"Ada", "Lovelace"}});
    using Call = void (Contacts::*)(const bridge::WebBridgeCommand::Arguments&, const bridge::WebBridgeCommand::Options&);
    // newContact is not listed, because it accepts having no arguments and then saves a nameless
    // person.
    const std::pair<Call, const char*> cases[] = {
        {&Contacts::contactsCount, "Contacts.contactsCount: Missing 1st parameter."},
        {&Contacts::allContacts, "Contacts.allContacts: Missing 1st parameter."},
        {&Contacts::displayContact, "Contacts.displayContact: Missing 1st parameter."},
        {&Contacts::chooseContact, "Contacts.chooseContact: Missing 1st parameter."},
        {&Contacts::removeContact, "Contacts.removeContact: Missing 1st parameter."},
    };
    for (const auto& [call, line] : cases) {
        // An empty first argument is treated like a missing one.
        for (const bridge::WebBridgeCommand::Arguments& arguments : {bridge::WebBridgeCommand::Arguments{},
                                                                     bridge::WebBridgeCommand::Arguments{""}}) {
            // A new capture for each call, so a line logged by an earlier one cannot satisfy the
            // check.
            foundation::LogCapture log;
            ((*command).*call)(arguments, Dictionary{{"allowsEditing", Value("true")}});
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        }
    }
    EXPECT_TRUE(scripts().empty());
    EXPECT_FALSE(presented());
    EXPECT_EQ(book->personCount(), 1u);
}

TEST_F(ContactsCommand, AnExternalChangeRefetches) {
    auto ids = seed({{"Ada", "Lovelace"}});
    command->allContacts({"cb"}, {});
    ASSERT_TRUE(command->hasAllPeople());
    // A change the command does not hear of: its list stays as it was...
    auto grace = makePerson({"Grace", "Hopper"});
    // Saving through the book directly does not tell the command, which keeps its list of one.
    // Page 2 of size 1 is then past the end and falls back to the last page, Ada's.
    book->addRecord(grace);
    ASSERT_TRUE(book->save());
    command->allContacts({"cb"}, Dictionary{{"pageSize", Value("1")}, {"pageNumber", Value("2")}});
    // ...and its pages are those of the list it has, never past its end.
    EXPECT_EQ(idsIn(lastScript()), std::vector<int>{ids[0]});
    // The notice drops the cache, so the same request now finds two people and page 2 is Grace's.
    book->simulateExternalChange();
    EXPECT_FALSE(command->hasAllPeople());
    command->allContacts({"cb"}, Dictionary{{"pageSize", Value("1")}, {"pageNumber", Value("2")}});
    EXPECT_EQ(idsIn(lastScript()), std::vector<int>{grace->recordID()});
}

TEST_F(ContactsCommand, AnotherBridgesSaveIsNeverReadStale) {
    // Two bridges, each with its command and its own book on the one store file.
    const std::string folder = foundation::libraryDirectory() + "/TwoBridges";
    // Clears what an earlier run may have left, since the first listing expects an empty store.
    foundation::FileManager::defaultManager().removeItemAtPath(folder);
    AddressBook::setStoreLocation(folder + "/AddressBook.sqlite");
    auto webA = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480});
    auto webB = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480});
    auto a = makeCommand(webA);
    auto b = makeCommand(webB);
    ASSERT_NE(a->addressBook(), b->addressBook());

    // Makes the second command read the empty store first; only then would an outdated list show
    // up after the other one saves.
    b->allContacts({"cb"}, {});
    EXPECT_EQ(webB->evaluatedScripts().back(), "cb([]);");
    // No callback is given and the other view gets no script, so the positions used below count
    // only the second command's answers.
    a->newContact({"Ada", "Lovelace"}, {});
    b->allContacts({"cb"}, {});
    b->contactsCount({"count"}, {});
    auto ada = a->addressBook()->copyArrayOfAllPeople().at(0);
    EXPECT_EQ(idsIn(webB->evaluatedScripts().at(1)), std::vector<int>{ada->recordID()});
    EXPECT_EQ(webB->evaluatedScripts().at(2), "count(1);");

    a->removeContact({std::to_string(ada->recordID())}, {});
    b->allContacts({"cb"}, {});
    EXPECT_EQ(webB->evaluatedScripts().back(), "cb([]);");
    // Looking up a single id must not find the removed person either, not just the listing.
    b->displayContact({std::to_string(ada->recordID()), "oops"}, {});
    EXPECT_EQ(webB->evaluatedScripts().back(),
              "oops('Contacts.displayContact: Record id " + std::to_string(ada->recordID()) + " not found.');");
}

TEST_F(ContactsCommand, AnEndedCommandIsNoLongerCalled) {
    // Holding the book separately keeps it alive once the command is gone, so its callbacks can
    // still be counted and fired.
    auto kept = command->addressBook();
    ASSERT_EQ(kept->externalChangeCallbackCount(), 1u);
    command.reset();
    EXPECT_EQ(kept->externalChangeCallbackCount(), 0u) << "the ended command left the book's callbacks";
    kept->simulateExternalChange(); // reaches no dead command
}

// A new contact past the book's bounds is refused: its answer gives the reason after the empty
// record text, and the book keeps nothing of it; one within them is kept as before.
TEST_F(ContactsCommand, NewContactPastTheBooksBoundsSaysWhy) {
    struct Case {
        const char* what;
        bridge::WebBridgeCommand::Arguments arguments;
        std::string reason;
    } cases[] = {
        {"a first name of a megabyte", {std::string(1'000'000, 'n'), "Lovelace"},
         "a contact's first name of 1,000,000 bytes is longer than the 1,024 an address book keeps"},
        {"a phone number too long", {"Ada", "Lovelace", std::string(1025, '5')},
         "a contact's phone entry of 1,025 bytes is longer than the 1,024 an address book keeps"},
    };
    // The limit is 1,024 bytes: a megabyte is far over it, 1,025 digits are one too many, and the
    // 1,024 letters used after the loop just fit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        command->newContact(c.arguments, Dictionary{{"successCallback", Value("done")}});
        // "undefined" takes the place of the record, so the reason is always the second argument.
        // It is expected in escaped form because the text goes inside a quoted JavaScript string.
        EXPECT_EQ(lastScript(), "done(undefined,\"" + formats::escapeJavaScriptString(c.reason) + "\");");
        EXPECT_FALSE(book->hasUnsavedChanges());
        EXPECT_EQ(book->personCount(), 0u);
    }
    command->newContact({std::string(1024, 'n'), "Lovelace"}, Dictionary{{"successCallback", Value("done")}});
    EXPECT_TRUE(lastScript().starts_with("done({ recordID: ")) << lastScript().substr(0, 100);
    EXPECT_EQ(book->personCount(), 1u);
}
