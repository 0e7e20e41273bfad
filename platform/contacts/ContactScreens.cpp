/*
 * Builds three contact screens out of plain label rows: a new-person form, a card for one person,
 * and a picker that moves from a list of people to a card. A controller reports to its delegate
 * and leaves dismissal to it. Picking an entry runs through a selectProperty method: the delegate
 * may refuse, otherwise performDefaultAction turns the entry into a tel or mailto URL and hands it
 * to the application. The picker opens its address book on first use and shares it with the list
 * and the cards it pushes. Methods that call a delegate first take a shared reference to their
 * controller, so the controllers must be owned by a shared_ptr.
 */
#include "platform/contacts/ContactScreens.h"

#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Control.h"

#include <functional>

namespace quillan::contacts {

namespace {

// Both a row's height and the step from one row's top to the next, so stacked rows touch without
// overlapping.
constexpr double kRowHeight = 44;

// One line of a screen: a label across the width.
std::shared_ptr<ui::Label> rowLabel(double y, std::string text) {
    auto label = std::make_shared<ui::Label>(ui::Rect{10, y, 300, kRowHeight});
    label->setText(std::move(text));
    return label;
}

// The name a list or card shows: what the user typed, or the platform's stand-in.
std::string displayName(const Person& person) {
    std::string name = person.compositeName();
    return name.empty() ? "No Name" : name;
}

// The card's rows: the name, then "<label> <value>" per phone, then per e-mail.
void addCardRows(ui::View& view, const Person& person) {
    // y grows before an entry's row is added, so the name stays at 0 and an unset list leaves no
    // gap. With two phones and one e-mail the entries land at 44, 88 and 132.
    double y = 0;
    view.addSubview(rowLabel(y, displayName(person)));
    for (PersonProperty property : {PersonProperty::Phone, PersonProperty::Email}) {
        if (auto list = person.copyMultiValue(property)) {
            for (const auto& entry : list->entries()) {
                y += kRowHeight;
                std::string label = localizedLabel(entry.label);
                // An entry with an empty label shows its value alone, without a leading blank.
                view.addSubview(rowLabel(y, (label.empty() ? "" : label + " ") + entry.value));
            }
        }
    }
}

// A button's action on its controller that does nothing once the controller is gone (someone
// may keep the button longer than the screen lives).
ui::BarButtonItem::Action whileAlive(const std::shared_ptr<bool>& alive, std::function<void()> action) {
    // What counts is whether the flag still exists, not its value, so the controller must hold the
    // only lasting strong reference to it. The test has to come before the call because the action
    // captures a raw pointer to the controller. It does not keep the controller alive during the
    // action; the actions do that themselves.
    return [token = std::weak_ptr<bool>(alive), action = std::move(action)](const std::shared_ptr<ui::BarButtonItem>&) {
        if (!token.expired()) action();
    };
}

} // namespace

// Entries are found by identifier, not position, because an identifier stays with its entry while
// the list is edited. False comes back for a name property, an unset list, an unknown identifier
// or a phone value with nothing to dial; otherwise the result is that of openURL.
bool performDefaultAction(const Person& person, PersonProperty property, MultiValueIdentifier identifier) {
    if (!isMultiValueProperty(property)) return false;
    auto list = person.copyMultiValue(property);
    auto index = list ? list->indexForIdentifier(identifier) : std::nullopt;
    if (!index) return false;
    std::string value = *list->valueAt(*index);
    std::string url;
    if (property == PersonProperty::Phone) {
        // Only what a dialler dials: digits and the keypad's signs; blanks and dashes are layout.
        std::string number;
        // For example "+1 (20) 30-40" becomes "+1203040".
        for (char c : value)
            if ((c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#' || c == ',' || c == ';') number += c;
        // A value such as "none" leaves no characters, and a bare "tel:" is not opened.
        if (number.empty()) return false;
        url = "tel:" + number;
    } else {
        // The address is one address: nothing in it may add a header or a second recipient.
        url = "mailto:" + foundation::addingPercentEncoding(value, foundation::CharacterSet::urlUnreserved().unionWith(
                                                                       foundation::CharacterSet::fromCharacters("@+")));
    }
    return ui::Application::sharedApplication().openURL(url);
}

// ---- New person ---------------------------------------------------------------------------------

NewPersonViewController::NewPersonViewController() {
    setTitle("New Contact");
    auto item = navigationItem();
    // shared_from_this cannot be used inside a constructor, since no shared_ptr owns the object
    // yet. The buttons therefore capture this and watch alive_.
    item->setLeftBarButtonItem(std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Cancel,
                                                                   whileAlive(alive_, [this] { cancel(); })));
    item->setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Done,
                                                                    whileAlive(alive_, [this] { complete(); })));
}

void NewPersonViewController::loadView() {
    auto view = std::make_shared<ui::View>(ui::Rect{0, 0, 320, 416});
    if (person_) {
        view->addSubview(rowLabel(0, "First " + person_->copyStringValue(PersonProperty::FirstName).value_or("")));
        view->addSubview(rowLabel(kRowHeight, "Last " + person_->copyStringValue(PersonProperty::LastName).value_or("")));
    }
    setView(view);
}

void NewPersonViewController::complete() {
    // Keep this controller alive through the delegate's call, which may dismiss it.
    auto keep = shared_from_this();
    // A book that cannot be opened leaves book_ null; the block below is then skipped and the
    // delegate still gets its call, with a null person.
    if (!person_) person_ = Person::create();
    if (!book_) book_ = AddressBook::create();
    std::shared_ptr<Person> saved;
    if (book_ && book_->addRecord(person_)) {
        // The save covers every pending change in the book, not just this person. saved is set
        // only once it succeeds, so a non-null person at the delegate is one that was stored.
        if (book_->save()) saved = person_;
        // A person the book could not keep (past its bounds) must not ride along with a later save.
        else book_->removeRecord(person_);
    }
    if (auto delegate = newPersonViewDelegate()) delegate->newPersonViewControllerDidCompleteWithNewPerson(*this, saved);
}

void NewPersonViewController::cancel() {
    auto keep = shared_from_this();
    // Null is also what complete passes when the person could not be saved, so the delegate cannot
    // tell the two apart by this argument.
    if (auto delegate = newPersonViewDelegate()) delegate->newPersonViewControllerDidCompleteWithNewPerson(*this, nullptr);
}

// ---- Person -------------------------------------------------------------------------------------

PersonViewController::PersonViewController() { setTitle("Info"); }

void PersonViewController::setDisplayedPerson(std::shared_ptr<Person> person) {
    person_ = std::move(person);
    // Before the view is loaded there is nothing to redraw; loadView fills the card from person_
    // later.
    if (isViewLoaded()) fill();
}

void PersonViewController::setAllowsEditing(bool allows) {
    allowsEditing_ = allows;
    navigationItem()->setRightBarButtonItem(allows ? editButtonItem() : nullptr);
}

void PersonViewController::loadView() {
    // The view must be set first, because fill puts its rows into view().
    setView(std::make_shared<ui::View>(ui::Rect{0, 0, 320, 416}));
    fill();
}

void PersonViewController::fill() {
    auto container = view();
    // Walks a copy, because removing a subview changes the list it came from.
    for (auto& subview : std::vector(container->subviews())) subview->removeFromSuperview();
    if (person_) addCardRows(*container, *person_);
}

bool PersonViewController::selectProperty(PersonProperty property, MultiValueIdentifier identifier) {
    if (!person_) return false;
    auto keep = shared_from_this();
    // The delegate may change the displayed person during its call; the local reference makes the
    // action apply to the person it was asked about.
    auto person = person_;
    auto delegate = personViewDelegate();
    if (delegate && !delegate->personViewControllerShouldPerformDefaultActionForPerson(*this, person, property,
                                                                                        identifier))
        return false;
    return performDefaultAction(*person, property, identifier);
}

// ---- People picker ------------------------------------------------------------------------------

// The list of everyone, read afresh each time it appears.
class PeoplePickerNavigationController::ListController : public ui::ViewController {
public:
    ListController() {
        setTitle("All Contacts");
        navigationItem()->setRightBarButtonItem(
            std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Cancel, whileAlive(alive_, [this] {
                                                    // The picker is looked up when the button is tapped,
                                                    // since this list is constructed before it belongs
                                                    // to any navigation controller.
                                                    if (auto picker = this->picker()) picker->cancel();
                                                })));
    }
    void loadView() override {
        setView(std::make_shared<ui::View>(ui::Rect{0, 0, 320, 416}));
        fill();
    }
    // Rows are cleared before they are rebuilt, so filling again after loadView does not duplicate
    // them.
    void viewWillAppear(bool) override { fill(); }

private:
    // Initialized before the constructor's body runs, so the Cancel button there already gets a
    // live flag.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<PeoplePickerNavigationController> picker() const {
        return std::dynamic_pointer_cast<PeoplePickerNavigationController>(navigationController());
    }
    void fill() {
        if (!isViewLoaded()) return;
        auto container = view();
        for (auto& subview : std::vector(container->subviews())) subview->removeFromSuperview();
        auto owner = picker();
        // A book that cannot be opened leaves the list empty, as the old rows are already gone.
        auto book = owner ? owner->addressBook() : nullptr;
        if (!book) return;
        double y = 0;
        for (const auto& person : book->copyArrayOfAllPeople()) {
            container->addSubview(rowLabel(y, displayName(*person)));
            y += kRowHeight;
        }
    }
};

// Carries a tapped entry of a card the picker shows to the picker's delegate.
class PeoplePickerNavigationController::CardDelegate : public PersonViewControllerDelegate {
public:
    // The picker is still being constructed when it passes itself here, so only its address may be
    // stored.
    explicit CardDelegate(PeoplePickerNavigationController& picker) : picker_(&picker) {}
    bool personViewControllerShouldPerformDefaultActionForPerson(PersonViewController&, const std::shared_ptr<Person>& person,
                                                                 PersonProperty property,
                                                                 MultiValueIdentifier identifier) override {
        auto delegate = picker_->peoplePickerDelegate();
        // Without a delegate the answer is yes, and the card's selectProperty goes on to perform
        // the action.
        return !delegate || delegate->peoplePickerNavigationControllerShouldContinueAfterSelectingPersonProperty(
                                *picker_, person, property, identifier);
    }

private:
    PeoplePickerNavigationController* picker_; // owns this
};

PeoplePickerNavigationController::PeoplePickerNavigationController()
    : ui::NavigationController(std::make_shared<ListController>()), cardDelegate_(std::make_shared<CardDelegate>(*this)) {}

std::shared_ptr<AddressBook> PeoplePickerNavigationController::addressBook() {
    // After a failed open book_ stays null, so the next call tries again.
    if (!book_) book_ = AddressBook::create();
    return book_;
}

void PeoplePickerNavigationController::cancel() {
    auto keep = shared_from_this();
    if (auto delegate = peoplePickerDelegate()) delegate->peoplePickerNavigationControllerDidCancel(*this);
}

void PeoplePickerNavigationController::selectPerson(const std::shared_ptr<Person>& person) {
    if (!person) return;
    auto keep = shared_from_this();
    auto delegate = peoplePickerDelegate();
    // Unlike selectProperty, a picker without a delegate does nothing here: the card is pushed
    // only on an explicit yes.
    if (!delegate || !delegate->peoplePickerNavigationControllerShouldContinueAfterSelectingPerson(*this, person)) return;
    auto card = std::make_shared<PersonViewController>();
    card->setDisplayedPerson(person);
    card->setAddressBook(addressBook());
    card->setPersonViewDelegate(cardDelegate_);
    pushViewController(card, true);
}

bool PeoplePickerNavigationController::selectProperty(const std::shared_ptr<Person>& person, PersonProperty property,
                                                      MultiValueIdentifier identifier) {
    if (!person) return false;
    auto keep = shared_from_this();
    auto delegate = peoplePickerDelegate();
    if (delegate &&
        !delegate->peoplePickerNavigationControllerShouldContinueAfterSelectingPersonProperty(*this, person, property,
                                                                                              identifier))
        return false;
    // Acts directly rather than through a card, so the delegate is asked once and not again by
    // CardDelegate.
    return performDefaultAction(*person, property, identifier);
}

} // namespace quillan::contacts
