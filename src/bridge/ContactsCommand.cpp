/*
 * Lets a page's script read and change the address book, and sends results back as script calls
 * built by answer(). A page call reads its arguments, works on the book or on a ContactRecord
 * wrapped round one person, and turns the outcome into text with JSONValue(). The book is opened
 * once, in the constructor, and may be missing, so the calls test for it before calling into it.
 * Unfiltered listings share allPeople_, a cache dropped through addressBookDirty(). Screens finish
 * later through the delegate methods, which drop the cache, answer the page or close the screen.
 */
#include "src/bridge/ContactsCommand.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "src/formats/JavaScript.h"

#include <climits>
#include <cstdlib>

namespace quillan::bridge {

using contacts::PersonProperty;

namespace {

// The text's leading integer, as a page's record id is read: blanks, a sign and digits; anything
// else reads as 0, and a number past 32 bits as the nearest end.
contacts::RecordID intValue(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    bool negative = false;
    // One sign at most is taken: "+-5" stops at the second sign and reads as 0.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping here keeps a long run of digits from overflowing the long long. The limit is
        // one past INT_MAX so that "-2147483648" still comes out exactly; without the sign the
        // same digits are cut to 2147483647 below.
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<contacts::RecordID>(value);
}

// For most callers the first argument is the callback, and an empty one would make answer()
// evaluate "(3);", which calls nothing.
bool missingFirst(const WebBridgeCommand::Arguments& arguments) { return arguments.empty() || arguments[0].empty(); }

// The callback the address book calls when it changed outside the application.
void addressBookChanged(contacts::AddressBook&, void* context) {
    // The context is the `this` the constructor registered; the destructor unregisters the same
    // pair, so the pointer is not used after the object is gone.
    static_cast<Contacts*>(context)->addressBookDirty();
}

} // namespace

// ---- CFObjectHolder -----------------------------------------------------------------------------

std::shared_ptr<CFObjectHolder> CFObjectHolder::create(std::shared_ptr<contacts::Object> ref) {
    if (!ref) return nullptr;
    return std::make_shared<CFObjectHolder>(std::move(ref));
}

bool CFObjectHolder::isEqual(const CFObjectHolder& other) const {
    if (this == &other) return true;
    const auto& theirs = other.CFTypeRef();
    // Two different holders without an object are not equal: both sides need one before the book's
    // rule is asked.
    return baseRef_ && theirs && baseRef_->equals(*theirs);
}

// ---- ContactRecord ------------------------------------------------------------------------------

ContactRecord::ContactRecord(std::shared_ptr<contacts::Person> person) : CFObjectHolder(std::move(person)) {}

std::shared_ptr<ContactRecord> ContactRecord::create(std::shared_ptr<contacts::Person> person) {
    if (!person) return nullptr;
    return std::make_shared<ContactRecord>(std::move(person));
}

std::shared_ptr<ContactRecord> ContactRecord::newFromRecordID(contacts::RecordID recordID, contacts::AddressBook& book) {
    // When the book gives no person for the id, create() turns that into a null record, which the
    // callers test as "not found".
    return create(book.personWithRecordID(recordID));
}

// The cast is unchecked. It holds because the constructor accepts nothing but a Person, and the
// record must hold one, since the pointer is dereferenced here.
contacts::Person& ContactRecord::person() const { return static_cast<contacts::Person&>(*CFTypeRef()); }

std::shared_ptr<contacts::Person> ContactRecord::ABRecordRef() const {
    return std::static_pointer_cast<contacts::Person>(CFTypeRef());
}

contacts::RecordID ContactRecord::recordID() const { return person().recordID(); }
std::string ContactRecord::compositeName() const { return person().compositeName(); }
std::optional<std::string> ContactRecord::firstName() const {
    return person().copyStringValue(PersonProperty::FirstName);
}
std::optional<std::string> ContactRecord::lastName() const {
    return person().copyStringValue(PersonProperty::LastName);
}

std::shared_ptr<ContactMultiValue> ContactRecord::phoneNumbers() const {
    auto list = person().copyMultiValue(PersonProperty::Phone);
    // The fallback means callers never get null, so they can chain JSONValue() or addValue()
    // directly. A list made here is not attached to the person until someone sets it.
    return ContactMultiValue::create(list ? list : contacts::MultiValue::createMutable());
}

std::shared_ptr<ContactMultiValue> ContactRecord::emails() const {
    auto list = person().copyMultiValue(PersonProperty::Email);
    return ContactMultiValue::create(list ? list : contacts::MultiValue::createMutable());
}

bool ContactRecord::setFirstName(const std::string& name) {
    return person().setValue(PersonProperty::FirstName, std::optional<std::string>(name), &error_);
}

bool ContactRecord::setLastName(const std::string& name) {
    return person().setValue(PersonProperty::LastName, std::optional<std::string>(name), &error_);
}

bool ContactRecord::setPhoneNumber(const std::string& number, const std::string& label) {
    auto phones = phoneNumbers();
    phones->addValue(number, label);
    // Setting the list back is what stores the number: for a person without phones, phoneNumbers()
    // returned a new list the person knows nothing of.
    return person().setValue(PersonProperty::Phone,
                             std::shared_ptr<const contacts::MultiValue>(phones->ABMutableMultiValueRef()), &error_);
}

bool ContactRecord::removeFrom(contacts::AddressBook& book) { return book.removeRecord(ABRecordRef(), &error_); }

std::string ContactRecord::JSONValue() const {
    auto first = firstName();
    auto last = lastName();
    // Presence counts, not content: a first name that is set but empty, with the last name
    // "Lovelace", gives " Lovelace" with the leading blank. With neither set the name is empty.
    std::string name = first && last ? *first + " " + *last : first ? *first : last ? *last : "";
    std::string text = "{ recordID: " + std::to_string(recordID());
    text += ", name:'" + formats::escapeJavaScriptString(name);
    text += "', firstName:'" + formats::escapeJavaScriptString(first.value_or(""));
    text += "', lastName: '" + formats::escapeJavaScriptString(last.value_or(""));
    text += "', phoneNumbers:" + phoneNumbers()->JSONValue();
    text += ", emails: " + emails()->JSONValue();
    text += ", address:''}";
    return text;
}

// ---- ContactMultiValue --------------------------------------------------------------------------

ContactMultiValue::ContactMultiValue(std::shared_ptr<contacts::MultiValue> list) : CFObjectHolder(std::move(list)) {}

std::shared_ptr<ContactMultiValue> ContactMultiValue::create(std::shared_ptr<contacts::MultiValue> list) {
    if (!list) return nullptr;
    return std::make_shared<ContactMultiValue>(std::move(list));
}

std::shared_ptr<contacts::MultiValue> ContactMultiValue::ABMutableMultiValueRef() const {
    return std::static_pointer_cast<contacts::MultiValue>(CFTypeRef());
}

std::size_t ContactMultiValue::count() const { return ABMutableMultiValueRef()->count(); }
std::string ContactMultiValue::labelAt(std::size_t index) const {
    // A missing label becomes empty text here, and a missing value does below, so the text for the
    // page has both fields for each entry.
    return ABMutableMultiValueRef()->labelAt(index).value_or("");
}
std::string ContactMultiValue::localizedLabelAt(std::size_t index) const {
    return contacts::localizedLabel(labelAt(index));
}
std::string ContactMultiValue::valueAt(std::size_t index) const {
    return ABMutableMultiValueRef()->valueAt(index).value_or("");
}
void ContactMultiValue::addValue(const std::string& value, const std::string& label) {
    ABMutableMultiValueRef()->addValueAndLabel(value, label);
}

std::string ContactMultiValue::JSONValue() const {
    // The opening and closing braces are written outside the loop and "},{" only between entries.
    // An empty list therefore reaches the script as an array of length 1 holding an empty object,
    // not as an array of length 0.
    std::string text = "[{";
    for (std::size_t i = 0, n = count(); i < n; ++i) {
        if (i) text += "},{";
        text += "label:'" + formats::escapeJavaScriptString(localizedLabelAt(i)) + "', value:'" +
                formats::escapeJavaScriptString(valueAt(i)) + "'";
    }
    return text + "}]";
}

// ---- Contacts -----------------------------------------------------------------------------------

Contacts::Contacts(std::shared_ptr<ui::WebView> webView, std::weak_ptr<WebBridgeDelegate> gapDelegate,
                   std::optional<foundation::Dictionary> settings)
    : WebBridgeCommand(std::move(webView), std::move(gapDelegate), std::move(settings)) {
    foundation::Error error;
    addressBook_ = contacts::AddressBook::create(&error);
    if (addressBook_) {
        // The raw `this` is used because weakSelf() cannot work yet: no shared_ptr owns the object
        // while its constructor runs.
        addressBook_->registerExternalChangeCallback(&addressBookChanged, this);
    } else {
        QLOG(this, "Could not open the address book: %s", error.localizedDescription().c_str());
    }
}

Contacts::~Contacts() {
    // Needed because addressBook() hands out shared ownership: the book can outlive this object
    // and would then call back into freed memory. Function and context must match the
    // registration.
    if (addressBook_) addressBook_->unregisterExternalChangeCallback(&addressBookChanged, this);
}

// Works only once a shared_ptr owns the command. Screens and their buttons get this weak form, so
// an open screen does not keep the command alive.
std::weak_ptr<Contacts> Contacts::weakSelf() { return std::static_pointer_cast<Contacts>(shared_from_this()); }

void Contacts::addressBookDirty() { allPeople_.reset(); }

void Contacts::answer(const std::string& callback, const std::string& value) {
    // The value goes in as script, not as a string: callers quote and escape text themselves. An
    // empty value gives "cb();", and a value with a comma passes two arguments.
    std::string statement = callback + "(" + value + ");";
    // The log gets the answer's start: a whole book's list is megabytes of text, and copying and
    // escaping it for a line the log file cuts at 64 KiB took longer than building it.
    constexpr std::size_t kLoggedBytes = 1000;
    if (statement.size() <= kLoggedBytes)
        QLOG(this, "%s", statement.c_str());
    else
        QLOG(this, "%s... (%s more bytes)", statement.substr(0, kLoggedBytes).c_str(),
             foundation::withThousands(statement.size() - kLoggedBytes).c_str());
    writeJavascript(statement);
}

void Contacts::present(const std::shared_ptr<ui::ViewController>& screen) { presentForPage(screen, "A contact screen"); }

void Contacts::dimissModalView() {
    if (auto tabs = appViewController()) tabs->dismissModalViewControllerAnimated(true);
}

void Contacts::contactsCount(const Arguments& arguments, const Options&) {
    if (missingFirst(arguments)) {
        QLOG(this, "Contacts.contactsCount: Missing 1st parameter.");
        return;
    }
    // Without a book the page is told 0 rather than left without an answer.
    std::size_t count = addressBook_ ? addressBook_->personCount() : 0;
    answer(arguments[0], std::to_string(count));
}

void Contacts::allContacts(const Arguments& arguments, const Options& options) {
    if (missingFirst(arguments)) {
        QLOG(this, "Contacts.allContacts: Missing 1st parameter.");
        return;
    }
    std::vector<std::shared_ptr<contacts::Person>> filtered;
    // Points at either the local list or the cache, so that everyone's list is not copied for each
    // page asked for. The cache must not be dropped before the loop below has finished with it.
    // Without a book it stays on the empty local list.
    const std::vector<std::shared_ptr<contacts::Person>>* people = &filtered;
    if (addressBook_) {
        if (const foundation::Value* filter = options.find("nameFilter")) {
            // A filtered listing asks the book each time and neither reads nor fills the cache.
            filtered = addressBook_->copyPeopleWithName(filter->stringValue());
        } else {
            // Asking the book first lets a change made elsewhere drop the cache before it is read.
            addressBook_->personCount();
            if (!allPeople_) allPeople_ = addressBook_->copyArrayOfAllPeople();
            people = &*allPeople_;
        }
    }
    // Pages count the list actually read, never the book's own count, and no people is no page.
    std::string list = "[";
    const std::size_t count = people->size();
    if (count > 0) {
        // Without a pageSize one page holds everyone. The range starts at 1 because the page count
        // divides by this number.
        std::size_t pageSize =
            NSDictionary_Extension::integerValueForKey(options, "pageSize", count, foundation::Range{1, count});
        // Rounds up, so a partly filled last page counts: 45 people at 20 a page give (45 + 19) /
        // 20 = 3 pages. Page 3 then starts at 20 * 2 = 40, and the loop ends at index 44 by the
        // test against count.
        std::size_t pages = (count + pageSize - 1) / pageSize;
        std::size_t pageNumber =
            NSDictionary_Extension::integerValueForKey(options, "pageNumber", 1, foundation::Range{1, pages});
        std::size_t first = pageSize * (pageNumber - 1);
        for (std::size_t i = first; i < first + pageSize && i < count; ++i) {
            // Compared with first, not 0, as a later page starts at a higher index and must not
            // open with a comma.
            if (i > first) list += ",";
            list += ContactRecord((*people)[i]).JSONValue();
        }
    }
    list += "]";
    answer(arguments[0], list);
}

void Contacts::newContact(const Arguments& arguments, const Options& options) {
    auto person = contacts::Person::create();
    // The record shares the person, so the names and number set through it are on the object given
    // to the screen or the book below.
    ContactRecord record(person);
    if (arguments.size() > 0) record.setFirstName(arguments[0]);
    if (arguments.size() > 1) record.setLastName(arguments[1]);
    if (arguments.size() > 2) record.setPhoneNumber(arguments[2], contacts::kPersonPhoneMainLabel);

    // On this path the person is not added here and successCallback is not answered; the screen
    // reports back through newPersonViewControllerDidCompleteWithNewPerson().
    if (NSDictionary_Extension::existsValue(options, "true", "gui")) {
        auto screen = std::make_shared<contacts::NewPersonViewController>();
        screen->setDisplayedPerson(person);
        screen->setAddressBook(addressBook_);
        screen->setNewPersonViewDelegate(weakSelf());
        present(ui::NavigationController::create(screen));
        return;
    }

    foundation::Error error;
    // Added and saved are kept apart because they need different handling: a person never added
    // leaves nothing to undo, while one added but not saved must be taken out again. Both steps
    // report into the same error, which is read below.
    bool added = addressBook_ && addressBook_->addRecord(person, &error);
    bool saved = added && addressBook_->save(&error);
    if (saved) {
        addressBookDirty();
    } else if (added) {
        // A person the book could not keep must not ride along with a later, unrelated save: taken
        // out again (the book is not read again for it, which at its bound takes a while).
        if (!addressBook_->removeRecord(person)) addressBook_->revert();
        // Dropped after the undo as well, so the next listing shows the book as it stands now.
        addressBookDirty();
    }
    // A person past the book's bounds is refused, and the page told why after the empty answer.
    std::string refusal;
    // Only this error is explained to the page; for other failures the refusal stays empty and the
    // callback gets no argument.
    if (!saved && error.domain == contacts::kAddressBookErrorDomain && error.code == contacts::kAddressBookTooLarge) {
        refusal = error.localizedDescription();
        QLOG(this, "Refused a new contact: %s", refusal.c_str());
    }
    if (const foundation::Value* callback = options.find("successCallback")) {
        // Three answers: "cb({ recordID: … });" when saved, "cb();" for a failure without a
        // reason, and "cb(undefined,\"reason\");" for a refusal, where undefined holds the
        // record's place so that the reason is the second argument.
        answer(callback->stringValue(), saved              ? record.JSONValue()
                                        : refusal.empty() ? ""
                                                          : "undefined,\"" + formats::escapeJavaScriptString(refusal) + "\"");
    }
}

void Contacts::displayContact(const Arguments& arguments, const Options& options) {
    if (missingFirst(arguments)) {
        QLOG(this, "Contacts.displayContact: Missing 1st parameter.");
        return;
    }
    // Text that is no number becomes id 0 and is looked up as such. The message below prints the
    // parsed number, not the page's text, so it needs no escaping: "abc" reports record id 0.
    contacts::RecordID recordID = intValue(arguments[0]);
    auto record = addressBook_ ? ContactRecord::newFromRecordID(recordID, *addressBook_) : nullptr;
    if (!record) {
        if (arguments.size() > 1 && !arguments[1].empty()) {
            answer(arguments[1],
                   "'Contacts.displayContact: Record id " + std::to_string(recordID) + " not found.'");
        }
        return;
    }
    auto screen = std::make_shared<contacts::PersonViewController>();
    screen->setDisplayedPerson(record->ABRecordRef());
    screen->setAddressBook(addressBook_);
    screen->setPersonViewDelegate(weakSelf());
    screen->setAllowsEditing(NSDictionary_Extension::existsValue(options, "true", "allowsEditing"));
    // The button's handler captures this weak pointer; pressing Cancel after the command is gone
    // does nothing.
    std::weak_ptr<Contacts> self = weakSelf();
    screen->navigationItem()->setLeftBarButtonItem(
        std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Cancel, [self](const auto&) {
            if (auto contacts = self.lock()) contacts->dimissModalView();
        }));
    present(ui::NavigationController::create(screen));
}

void Contacts::chooseContact(const Arguments& arguments, const Options& options) {
    if (missingFirst(arguments)) {
        QLOG(this, "Contacts.chooseContact: Missing 1st parameter.");
        return;
    }
    auto picker = std::make_shared<ContactsPicker>();
    picker->setPeoplePickerDelegate(weakSelf());
    // The choice arrives later, in a delegate call that gets only the picker and the person, so
    // the callback and the editing flag travel on the picker.
    picker->setJsCallback(arguments[0]);
    picker->setAllowsEditing(NSDictionary_Extension::existsValue(options, "true", "allowsEditing"));
    if (addressBook_) picker->setAddressBook(addressBook_);
    present(picker);
}

void Contacts::removeContact(const Arguments& arguments, const Options&) {
    if (missingFirst(arguments)) {
        QLOG(this, "Contacts.removeContact: Missing 1st parameter.");
        return;
    }
    auto record = addressBook_ ? ContactRecord::newFromRecordID(intValue(arguments[0]), *addressBook_) : nullptr;
    // Stays empty unless the removal was also saved, so the page tells success by getting a record
    // and failure by getting no argument.
    std::string text;
    if (record && record->removeFrom(*addressBook_)) {
        if (addressBook_->save()) {
            addressBookDirty();
            // The record still holds the person after the book has let it go, so its text can be
            // built here.
            text = record->JSONValue();
        } else {
            // The person stays: the book forgets the removal it could not write.
            addressBook_->revert();
            // The removal had already changed the book in memory, so a list cached before the
            // revert is not kept.
            addressBookDirty();
        }
    }
    if (arguments.size() > 1 && !arguments[1].empty()) answer(arguments[1], text);
}

// ---- Screens ------------------------------------------------------------------------------------

void Contacts::newPersonViewControllerDidCompleteWithNewPerson(contacts::NewPersonViewController&,
                                                               const std::shared_ptr<contacts::Person>& person) {
    // Without a person the book was not changed from this screen and the cache stays; the screen
    // closes either way.
    if (person) addressBookDirty();
    dimissModalView();
}

bool Contacts::personViewControllerShouldPerformDefaultActionForPerson(contacts::PersonViewController&,
                                                                       const std::shared_ptr<contacts::Person>&,
                                                                       contacts::PersonProperty,
                                                                       contacts::MultiValueIdentifier) {
    return true;
}

void Contacts::peoplePickerNavigationControllerDidCancel(contacts::PeoplePickerNavigationController& picker) {
    // The page's callback is not called on cancel, so its script hears nothing.
    picker.dismissModalViewControllerAnimated(true);
}

bool Contacts::peoplePickerNavigationControllerShouldContinueAfterSelectingPerson(
    contacts::PeoplePickerNavigationController& picker, const std::shared_ptr<contacts::Person>& person) {
    // The delegate interface passes the base picker, but the callback and the editing flag exist
    // only on ContactsPicker. Another kind of picker is closed without an answer.
    auto* ours = dynamic_cast<ContactsPicker*>(&picker);
    if (ours && ours->allowsEditing()) {
        auto screen = std::make_shared<contacts::PersonViewController>();
        screen->setDisplayedPerson(person);
        screen->setAddressBook(addressBook_);
        screen->setAllowsEditing(true);
        screen->setPersonViewDelegate(weakSelf());
        picker.pushViewController(screen, true);
        // False on both paths: this method has dealt with the choice itself, by pushing the
        // editing screen or by answering, so the picker is not to go on. When editing, the picker
        // stays open and the callback is not called.
        return false;
    }
    if (ours) answer(ours->jsCallback(), ContactRecord(person).JSONValue());
    picker.dismissModalViewControllerAnimated(true);
    return false;
}

bool Contacts::peoplePickerNavigationControllerShouldContinueAfterSelectingPersonProperty(
    contacts::PeoplePickerNavigationController&, const std::shared_ptr<contacts::Person>&, contacts::PersonProperty,
    contacts::MultiValueIdentifier) {
    return true;
}

} // namespace quillan::bridge
