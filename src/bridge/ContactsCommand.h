#pragma once
// Main thread only.
// The address book for module pages: count, list in pages, create, show, choose and remove
// people. Records reach the page as JavaScript object literals; every name, label and value in
// them goes through the bridge's string escaping, so no contact can end a literal or run as
// script. Screens are presented from the application's tab bar controller. The book keeps to its
// bounds (contacts::AddressBook): a new contact past them is refused, and its answer gives the
// reason after the empty record text.

#include "platform/contacts/AddressBook.h"
#include "platform/contacts/ContactScreens.h"
#include "src/bridge/WebBridgeCommand.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::bridge {

// Holds one address-book object for as long as the holder lives.
class CFObjectHolder {
public:
    // Null for no object.
    static std::shared_ptr<CFObjectHolder> create(std::shared_ptr<contacts::Object> ref);
    explicit CFObjectHolder(std::shared_ptr<contacts::Object> ref) : baseRef_(std::move(ref)) {}
    virtual ~CFObjectHolder() = default;

    const std::shared_ptr<contacts::Object>& CFTypeRef() const { return baseRef_; }
    // The same holder, or one holding an object equal to this one's by the address book's rule.
    bool isEqual(const CFObjectHolder& other) const;

private:
    std::shared_ptr<contacts::Object> baseRef_;
};

class ContactMultiValue;

// A person record and the text the page receives for it.
class ContactRecord : public CFObjectHolder {
public:
    // Null for no person.
    static std::shared_ptr<ContactRecord> create(std::shared_ptr<contacts::Person> person);
    static std::shared_ptr<ContactRecord> newFromRecordID(contacts::RecordID recordID, contacts::AddressBook& book);
    explicit ContactRecord(std::shared_ptr<contacts::Person> person);

    std::shared_ptr<contacts::Person> ABRecordRef() const;
    contacts::RecordID recordID() const;
    std::string compositeName() const;
    std::optional<std::string> firstName() const;
    std::optional<std::string> lastName() const;
    // The person's list, or a new empty one when the person has none.
    std::shared_ptr<ContactMultiValue> phoneNumbers() const;
    std::shared_ptr<ContactMultiValue> emails() const;

    bool setFirstName(const std::string& name);
    bool setLastName(const std::string& name);
    // Adds the number with the label to the phone list and sets the list on the person.
    bool setPhoneNumber(const std::string& number, const std::string& label);
    bool removeFrom(contacts::AddressBook& book);
    // The error of the last setter or removal that failed.
    const foundation::Error& error() const { return error_; }

    // "{ recordID: 7, name:'Ada Lovelace', firstName:'Ada', lastName: 'Lovelace', phoneNumbers:[…],
    // emails: […], address:''}"; the name is first and last joined by a blank, or the one there is.
    std::string JSONValue() const;

private:
    contacts::Person& person() const;
    foundation::Error error_;
};

// A list of labelled values and the text the page receives for it.
class ContactMultiValue : public CFObjectHolder {
public:
    static std::shared_ptr<ContactMultiValue> create(std::shared_ptr<contacts::MultiValue> list);
    explicit ContactMultiValue(std::shared_ptr<contacts::MultiValue> list);

    std::shared_ptr<contacts::MultiValue> ABMutableMultiValueRef() const;
    std::size_t count() const;
    std::string labelAt(std::size_t index) const;
    // The label as a user reads it.
    std::string localizedLabelAt(std::size_t index) const;
    std::string valueAt(std::size_t index) const;
    void addValue(const std::string& value, const std::string& label);

    // "[{label:'mobile', value:'555'},{…}]"; a list without entries gives "[{}]".
    std::string JSONValue() const;
};

// The people picker a page opens: the callback to answer and whether a chosen person is shown
// for editing instead.
class ContactsPicker : public contacts::PeoplePickerNavigationController {
public:
    bool allowsEditing() const { return allowsEditing_; }
    void setAllowsEditing(bool allows) { allowsEditing_ = allows; }
    const std::string& jsCallback() const { return jsCallback_; }
    void setJsCallback(std::string callback) { jsCallback_ = std::move(callback); }

private:
    bool allowsEditing_ = false;
    std::string jsCallback_;
};

class Contacts : public WebBridgeCommand,
                 public contacts::NewPersonViewControllerDelegate,
                 public contacts::PersonViewControllerDelegate,
                 public contacts::PeoplePickerNavigationControllerDelegate {
public:
    // Opens the address book and listens for changes made outside the application.
    Contacts(std::shared_ptr<ui::WebView> webView, std::weak_ptr<WebBridgeDelegate> gapDelegate,
             std::optional<foundation::Dictionary> settings = std::nullopt);
    ~Contacts() override;

    // Callback.
    void contactsCount(const Arguments& arguments, const Options& options);
    // Callback; options `nameFilter`, `pageSize`, `pageNumber`.
    void allContacts(const Arguments& arguments, const Options& options);
    // First name, last name, phone number (each optional); options `gui`, `successCallback`.
    void newContact(const Arguments& arguments, const Options& options);
    // Record id, optional error callback; option `allowsEditing`.
    void displayContact(const Arguments& arguments, const Options& options);
    // Callback; option `allowsEditing`.
    void chooseContact(const Arguments& arguments, const Options& options);
    // Record id, optional callback.
    void removeContact(const Arguments& arguments, const Options& options);

    // The presented screen goes (its Cancel button).
    void dimissModalView();
    // Drops the cached list of everyone: the next unfiltered listing reads the book again.
    void addressBookDirty();

    std::shared_ptr<contacts::AddressBook> addressBook() const { return addressBook_; }
    // Whether the list of everyone is cached.
    bool hasAllPeople() const { return allPeople_.has_value(); }

    void newPersonViewControllerDidCompleteWithNewPerson(contacts::NewPersonViewController& controller,
                                                         const std::shared_ptr<contacts::Person>& person) override;
    bool personViewControllerShouldPerformDefaultActionForPerson(contacts::PersonViewController& controller,
                                                                 const std::shared_ptr<contacts::Person>& person,
                                                                 contacts::PersonProperty property,
                                                                 contacts::MultiValueIdentifier identifier) override;
    void peoplePickerNavigationControllerDidCancel(contacts::PeoplePickerNavigationController& picker) override;
    bool peoplePickerNavigationControllerShouldContinueAfterSelectingPerson(
        contacts::PeoplePickerNavigationController& picker, const std::shared_ptr<contacts::Person>& person) override;
    bool peoplePickerNavigationControllerShouldContinueAfterSelectingPersonProperty(
        contacts::PeoplePickerNavigationController& picker, const std::shared_ptr<contacts::Person>& person,
        contacts::PersonProperty property, contacts::MultiValueIdentifier identifier) override;

private:
    // Logs and evaluates "<callback>(<value>);".
    void answer(const std::string& callback, const std::string& value);
    void present(const std::shared_ptr<ui::ViewController>& screen);
    std::weak_ptr<Contacts> weakSelf();

    std::shared_ptr<contacts::AddressBook> addressBook_;
    std::optional<std::vector<std::shared_ptr<contacts::Person>>> allPeople_;
};

} // namespace quillan::bridge
