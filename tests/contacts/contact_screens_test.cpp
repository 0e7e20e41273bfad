// The new-person, person and people-picker screens: what their delegates hear, and the default
// action of a tapped entry.
#include "platform/contacts/ContactScreens.h"
#include "platform/ui/Application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillan;
using contacts::AddressBook;
using contacts::MultiValue;
using contacts::Person;
using contacts::PersonProperty;

namespace {

// One object plays the delegate of all three screens and keeps what it hears. The words put before
// the names, "card", "person" and "property", show which of the calls was made, and the two flags
// are the answers it gives.
struct Recorder : contacts::NewPersonViewControllerDelegate,
                  contacts::PersonViewControllerDelegate,
                  contacts::PeoplePickerNavigationControllerDelegate {
    std::vector<std::shared_ptr<Person>> completed;
    int cancels = 0;
    // Read when the call comes in, so a test can change the answer between two taps on the same
    // screen.
    bool continueAfterPerson = true;
    bool continueAfterProperty = true;
    std::vector<std::string> heard;

    void newPersonViewControllerDidCompleteWithNewPerson(contacts::NewPersonViewController&,
                                                         const std::shared_ptr<Person>& person) override {
        // A null person is stored like any other, so the size of the list counts the calls and a
        // null entry stands for a screen closed without a person.
        completed.push_back(person);
    }
    bool personViewControllerShouldPerformDefaultActionForPerson(contacts::PersonViewController&,
                                                                 const std::shared_ptr<Person>& person, PersonProperty,
                                                                 contacts::MultiValueIdentifier) override {
        heard.push_back("card " + person->compositeName());
        // The answer decides whether the card goes on to its default action, such as opening a
        // tel: address.
        return continueAfterProperty;
    }
    void peoplePickerNavigationControllerDidCancel(contacts::PeoplePickerNavigationController&) override { ++cancels; }
    bool peoplePickerNavigationControllerShouldContinueAfterSelectingPerson(
        contacts::PeoplePickerNavigationController&, const std::shared_ptr<Person>& person) override {
        heard.push_back("person " + person->compositeName());
        return continueAfterPerson;
    }
    bool peoplePickerNavigationControllerShouldContinueAfterSelectingPersonProperty(
        contacts::PeoplePickerNavigationController&, const std::shared_ptr<Person>& person, PersonProperty,
        contacts::MultiValueIdentifier) override {
        heard.push_back("property " + person->compositeName());
        return continueAfterProperty;
    }
};

// Gives each test a saved in-memory book with two people, Ada with a phone and an e-mail entry and
// a second one with just a last name, and a fresh recorder.
class ContactScreens : public ::testing::Test {
protected:
    void SetUp() override {
        // The application object is shared by the whole process and remembers the addresses it
        // opened, so it is reset here and again after the test.
        ui::Application::sharedApplication().reset();
        book = AddressBook::open(AddressBook::kInMemoryStore);
        ada = Person::create();
        ada->setValue(PersonProperty::FirstName, std::optional<std::string>("Ada"));
        auto phones = MultiValue::createMutable();
        // The number is written with spaces, brackets and a hyphen so that the tests can see what
        // of it reaches the tel: address. The identifier is kept because taps name an entry by it.
        phoneID = phones->addValueAndLabel("+44 (20) 555-0100", contacts::kPersonPhoneMobileLabel);
        ada->setValue(PersonProperty::Phone, std::shared_ptr<const MultiValue>(phones));
        auto emails = MultiValue::createMutable();
        // The address carries a query on purpose: put into a mailto: address unescaped, it would
        // add a second recipient.
        emailID = emails->addValueAndLabel("ada@example.org?cc=eve@example.org", contacts::kWorkLabel);
        ada->setValue(PersonProperty::Email, std::shared_ptr<const MultiValue>(emails));
        book->addRecord(ada);
        auto grace = Person::create();
        grace->setValue(PersonProperty::LastName, std::optional<std::string>("Hopper"));
        book->addRecord(grace);
        // Saving here gives both people their IDs and leaves nothing pending, so unsaved changes
        // seen later come from the screen. If it fails, the body of the test does not run.
        ASSERT_TRUE(book->save());
        recorder = std::make_shared<Recorder>();
    }
    void TearDown() override { ui::Application::sharedApplication().reset(); }

    std::shared_ptr<AddressBook> book;
    std::shared_ptr<Person> ada;
    contacts::MultiValueIdentifier phoneID = 0, emailID = 0;
    std::shared_ptr<Recorder> recorder;
};

} // namespace

// Done does three things in one tap: it adds the person to the book, saves the book and tells the
// delegate.
TEST_F(ContactScreens, NewPersonDoneAddsAndSaves) {
    auto screen = std::make_shared<contacts::NewPersonViewController>();
    auto person = Person::create();
    person->setValue(PersonProperty::FirstName, std::optional<std::string>("Alan"));
    screen->setDisplayedPerson(person);
    screen->setAddressBook(book);
    screen->setNewPersonViewDelegate(recorder);
    EXPECT_EQ(screen->navigationItem()->leftBarButtonItem()->systemItem(), ui::BarButtonSystemItem::Cancel);
    screen->navigationItem()->rightBarButtonItem()->tap(); // Done
    ASSERT_EQ(recorder->completed.size(), 1u);
    // The delegate gets the object the screen was given, and by then it has its ID, so the save
    // came before the check and no second step is needed.
    EXPECT_EQ(recorder->completed[0], person);
    EXPECT_GT(person->recordID(), 0);
    EXPECT_FALSE(book->hasUnsavedChanges());
    // The two people of the fixture and Alan.
    EXPECT_EQ(book->personCount(), 3u);
}

// The delegate hears about a cancel and a failed save in the same way, with a null person, so it
// can close the screen in both cases without looking further.
TEST_F(ContactScreens, NewPersonCancelOrAFailedSaveReportsNoPerson) {
    auto screen = std::make_shared<contacts::NewPersonViewController>();
    screen->setAddressBook(book);
    screen->setNewPersonViewDelegate(recorder);
    screen->navigationItem()->leftBarButtonItem()->tap(); // Cancel
    book->setFailure(AddressBook::Operation::Save, true);
    // Finishes the screen by a direct call instead of a tap on its button. With saving switched to
    // fail, there is no stored person to report.
    screen->complete();
    ASSERT_EQ(recorder->completed.size(), 2u);
    EXPECT_EQ(recorder->completed[0], nullptr);
    EXPECT_EQ(recorder->completed[1], nullptr);
}

// A tap on an entry first asks the delegate; if it agrees, the card opens the number or the
// address, and the result says whether that happened.
TEST_F(ContactScreens, PersonCardActsOnATappedEntryUnlessTheDelegateSaysNo) {
    auto& app = ui::Application::sharedApplication();
    auto card = std::make_shared<contacts::PersonViewController>();
    card->setDisplayedPerson(ada);
    card->setPersonViewDelegate(recorder);
    card->setAllowsEditing(true);
    EXPECT_TRUE(card->navigationItem()->rightBarButtonItem());
    // Asks for the view first, as the text of the tree is read from it in the next check.
    card->view();
    EXPECT_NE(card->treeText().find("mobile +44 (20) 555-0100"), std::string::npos) << card->treeText();

    EXPECT_TRUE(card->selectProperty(PersonProperty::Phone, phoneID));
    EXPECT_TRUE(card->selectProperty(PersonProperty::Email, emailID));
    // An identifier that is not in the list gives false. The one e-mail entry has emailID, so
    // seven more belongs to none.
    EXPECT_FALSE(card->selectProperty(PersonProperty::Email, emailID + 7)); // no such entry
    // A first name is plain text and has no entries to tap, so there is nothing to act on.
    EXPECT_FALSE(card->selectProperty(PersonProperty::FirstName, 0));
    recorder->continueAfterProperty = false;
    EXPECT_FALSE(card->selectProperty(PersonProperty::Phone, phoneID));
    // The address stays one address: its "?" cannot add a recipient.
    EXPECT_EQ(app.openedURLs(),
              (std::vector<std::string>{"tel:+44205550100", "mailto:ada@example.org%3Fcc%3Deve@example.org"}));
}

// The picker is a navigation stack with the list at the bottom. Choosing a person asks the
// delegate, and a yes puts that person's card on top.
TEST_F(ContactScreens, PickerListsEveryoneAndAsksBeforeShowingACard) {
    auto picker = std::make_shared<contacts::PeoplePickerNavigationController>();
    picker->setAddressBook(book);
    picker->setPeoplePickerDelegate(recorder);
    picker->view();
    std::string tree = picker->treeText();
    EXPECT_NE(tree.find("All Contacts"), std::string::npos) << tree;
    // The quotes are part of the text looked for, so the row must read exactly "Ada" and not
    // merely contain it.
    EXPECT_NE(tree.find("\"Ada\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("\"Hopper\""), std::string::npos) << tree;

    recorder->continueAfterPerson = false;
    picker->selectPerson(ada);
    // The delegate said no, so the list is still the one screen on the stack; after a yes there
    // are two.
    EXPECT_EQ(picker->viewControllers().size(), 1u);
    recorder->continueAfterPerson = true;
    picker->selectPerson(ada);
    ASSERT_EQ(picker->viewControllers().size(), 2u);
    // The cast makes sure that the screen on top is a person card and gives access to the person
    // it shows.
    auto card = std::dynamic_pointer_cast<contacts::PersonViewController>(picker->topViewController());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->displayedPerson(), ada);

    // An entry tapped on the card goes to the picker's delegate.
    EXPECT_TRUE(card->selectProperty(PersonProperty::Phone, phoneID));
    recorder->continueAfterProperty = false;
    EXPECT_FALSE(picker->selectProperty(ada, PersonProperty::Phone, phoneID));
    // Both choices of Ada were put to the delegate, the refused one too. The tap on the card is
    // heard as "property" and not as "card", so it went through the picker's own delegate call.
    EXPECT_EQ(recorder->heard,
              (std::vector<std::string>{"person Ada", "person Ada", "property Ada", "property Ada"}));

    // Cancel, from the list's own button.
    picker->viewControllers().front()->navigationItem()->rightBarButtonItem()->tap();
    EXPECT_EQ(recorder->cancels, 1);
}

// With nobody to ask, choosing a person shows no card and cancelling is harmless: the stack keeps
// just its list.
TEST_F(ContactScreens, PickerWithoutADelegateDoesNothing) {
    auto picker = std::make_shared<contacts::PeoplePickerNavigationController>();
    picker->setAddressBook(book);
    picker->selectPerson(ada);
    picker->cancel();
    EXPECT_EQ(picker->viewControllers().size(), 1u);
}

TEST_F(ContactScreens, ButtonsKeptPastTheirScreenDoNothing) {
    // Declared outside the block so that the button outlives its screen, as it may when something
    // else still holds it.
    std::shared_ptr<ui::BarButtonItem> done;
    {
        auto screen = std::make_shared<contacts::NewPersonViewController>();
        screen->setAddressBook(book);
        screen->setNewPersonViewDelegate(recorder);
        done = screen->navigationItem()->rightBarButtonItem();
    }
    // The screen is gone by now, so the tap must find that out by itself and do nothing: no call
    // to the delegate and no new person in the book.
    done->tap();
    EXPECT_TRUE(recorder->completed.empty());
    EXPECT_EQ(book->personCount(), 2u);
}
