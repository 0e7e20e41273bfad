#pragma once
// Main thread only.
// The address book's three screens, headless: a new person (Cancel and Done), one person's card
// (its phones and e-mails; a tapped entry calls or writes unless the delegate says no), and the
// people picker (a list of everyone inside a navigation controller). Each tells a weak delegate
// what the user did; the test drivers (`complete`, `cancel`, `selectPerson`, `selectProperty`)
// stand in for the user's taps.

#include "platform/contacts/AddressBook.h"
#include "platform/ui/ViewController.h"

#include <memory>

namespace quillan::contacts {

// The platform's action for a tapped entry: a phone number is dialled ("tel:"), an e-mail
// address gets a new message ("mailto:"). False when the entry does not exist or nothing opened.
bool performDefaultAction(const Person& person, PersonProperty property, MultiValueIdentifier identifier);

// ---- New person ---------------------------------------------------------------------------------

class NewPersonViewController;

class NewPersonViewControllerDelegate {
public:
    virtual ~NewPersonViewControllerDelegate() = default;
    // Done (the person, added and saved) or Cancel (null). Saving that fails reports null.
    virtual void newPersonViewControllerDidCompleteWithNewPerson(NewPersonViewController& controller,
                                                                 const std::shared_ptr<Person>& person) = 0;
};

class NewPersonViewController : public ui::ViewController {
public:
    NewPersonViewController();

    std::shared_ptr<Person> displayedPerson() const { return person_; }
    void setDisplayedPerson(std::shared_ptr<Person> person) { person_ = std::move(person); }
    // The book the person goes into; the user's own book when none is set.
    std::shared_ptr<AddressBook> addressBook() const { return book_; }
    void setAddressBook(std::shared_ptr<AddressBook> book) { book_ = std::move(book); }
    std::shared_ptr<NewPersonViewControllerDelegate> newPersonViewDelegate() const { return delegate_.lock(); }
    void setNewPersonViewDelegate(std::weak_ptr<NewPersonViewControllerDelegate> d) { delegate_ = std::move(d); }

    // Test: the user taps Done: the person (a new empty one when none is shown) is added to the
    // book and saved, then the delegate hears.
    void complete();
    // Test: the user taps Cancel.
    void cancel();

    void loadView() override;
    // It loads nothing of its own.
    ui::LoadOutcome loadOutcome() const override { return ui::LoadOutcome::loaded(); }

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // for the buttons' actions
    std::shared_ptr<Person> person_;
    std::shared_ptr<AddressBook> book_;
    std::weak_ptr<NewPersonViewControllerDelegate> delegate_;
};

// ---- Person -------------------------------------------------------------------------------------

class PersonViewController;

class PersonViewControllerDelegate {
public:
    virtual ~PersonViewControllerDelegate() = default;
    // Whether the tapped entry's default action runs.
    virtual bool personViewControllerShouldPerformDefaultActionForPerson(PersonViewController& controller,
                                                                         const std::shared_ptr<Person>& person,
                                                                         PersonProperty property,
                                                                         MultiValueIdentifier identifier) = 0;
};

class PersonViewController : public ui::ViewController {
public:
    PersonViewController();

    std::shared_ptr<Person> displayedPerson() const { return person_; }
    void setDisplayedPerson(std::shared_ptr<Person> person);
    std::shared_ptr<AddressBook> addressBook() const { return book_; }
    void setAddressBook(std::shared_ptr<AddressBook> book) { book_ = std::move(book); }
    // With editing allowed the navigation item carries an Edit button.
    bool allowsEditing() const { return allowsEditing_; }
    void setAllowsEditing(bool allows);
    std::shared_ptr<PersonViewControllerDelegate> personViewDelegate() const { return delegate_.lock(); }
    void setPersonViewDelegate(std::weak_ptr<PersonViewControllerDelegate> d) { delegate_ = std::move(d); }

    // Test: the user taps an entry of the card. Returns whether the default action ran.
    bool selectProperty(PersonProperty property, MultiValueIdentifier identifier);

    void loadView() override;
    // It loads nothing of its own.
    ui::LoadOutcome loadOutcome() const override { return ui::LoadOutcome::loaded(); }

private:
    void fill();
    std::shared_ptr<Person> person_;
    std::shared_ptr<AddressBook> book_;
    bool allowsEditing_ = false;
    std::weak_ptr<PersonViewControllerDelegate> delegate_;
};

// ---- People picker ------------------------------------------------------------------------------

class PeoplePickerNavigationController;

class PeoplePickerNavigationControllerDelegate {
public:
    virtual ~PeoplePickerNavigationControllerDelegate() = default;
    virtual void peoplePickerNavigationControllerDidCancel(PeoplePickerNavigationController& picker) = 0;
    // True: the picker shows the person's card; false: the delegate takes it from here.
    virtual bool peoplePickerNavigationControllerShouldContinueAfterSelectingPerson(
        PeoplePickerNavigationController& picker, const std::shared_ptr<Person>& person) = 0;
    // True: the entry's default action runs.
    virtual bool peoplePickerNavigationControllerShouldContinueAfterSelectingPersonProperty(
        PeoplePickerNavigationController& picker, const std::shared_ptr<Person>& person, PersonProperty property,
        MultiValueIdentifier identifier) = 0;
};

class PeoplePickerNavigationController : public ui::NavigationController {
public:
    PeoplePickerNavigationController();

    // The book listed; the user's own book (opened on first need) when none is set.
    std::shared_ptr<AddressBook> addressBook();
    void setAddressBook(std::shared_ptr<AddressBook> book) { book_ = std::move(book); }
    std::shared_ptr<PeoplePickerNavigationControllerDelegate> peoplePickerDelegate() const {
        return delegate_.lock();
    }
    void setPeoplePickerDelegate(std::weak_ptr<PeoplePickerNavigationControllerDelegate> d) { delegate_ = std::move(d); }

    // Test: the user taps Cancel.
    void cancel();
    // Test: the user taps a person of the list. Without a delegate nothing happens.
    void selectPerson(const std::shared_ptr<Person>& person);
    // Test: the user taps an entry of the person's card. Returns whether the default action ran.
    bool selectProperty(const std::shared_ptr<Person>& person, PersonProperty property,
                        MultiValueIdentifier identifier);

private:
    class ListController;
    class CardDelegate;
    std::shared_ptr<ListController> list() const;

    std::shared_ptr<AddressBook> book_;
    std::weak_ptr<PeoplePickerNavigationControllerDelegate> delegate_;
    std::shared_ptr<CardDelegate> cardDelegate_;
};

} // namespace quillan::contacts
