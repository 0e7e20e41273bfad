// The text view's typing and delete drivers as a text view's delegate sees them.
#include "ui_fixture.h"

#include "platform/ui/TextInput.h"

#include <tuple>
#include <vector>

using namespace quillan::ui;

namespace {

struct Recorder : TextViewDelegate {
    bool allow = true;
    std::vector<std::tuple<std::size_t, std::size_t, std::string>> asked;
    int changes = 0;
    bool textViewShouldChangeTextInRange(TextView&, std::size_t location, std::size_t length,
                                         const std::string& replacement) override {
        asked.emplace_back(location, length, replacement);
        return allow;
    }
    void textViewDidChange(TextView&) override { ++changes; }
};

class TextInputTest : public UiTest {};

} // namespace

TEST_F(TextInputTest, DeleteBackwardRemovesOneWholeCharacter) {
    struct Case {
        const char* text;
        const char* left;
        std::size_t location, length; // the range asked for, in UTF-16 units
    };
    const Case cases[] = {
        {"ab", "a", 1, 1},
        {"a\xC3\xA9", "a", 1, 1},          // é: two bytes, one unit
        {"a\xF0\x9F\x98\x80", "a", 1, 2},  // an emoji: four bytes, two units
        {"\xE2\x82\xAC", "", 0, 1},        // €: three bytes, one unit
    };
    for (const auto& c : cases) {
        auto view = std::make_shared<TextView>(Rect(0, 0, 320, 220));
        auto delegate = std::make_shared<Recorder>();
        view->setDelegate(delegate);
        view->setText(c.text);
        view->deleteBackward();
        EXPECT_EQ(view->text(), c.left) << c.text;
        ASSERT_EQ(delegate->asked.size(), 1u) << c.text;
        EXPECT_EQ(delegate->asked[0], std::make_tuple(c.location, c.length, std::string())) << c.text;
        EXPECT_EQ(delegate->changes, 1) << c.text;
        EXPECT_TRUE(view->isFirstResponder());
    }
}

TEST_F(TextInputTest, DeleteBackwardOnEmptyTextOrRefusedChangesNothing) {
    auto view = std::make_shared<TextView>(Rect(0, 0, 320, 220));
    auto delegate = std::make_shared<Recorder>();
    view->setDelegate(delegate);
    view->deleteBackward();
    EXPECT_EQ(view->text(), "");
    EXPECT_TRUE(delegate->asked.empty());
    EXPECT_EQ(delegate->changes, 0);

    view->typeText("x");
    EXPECT_EQ(delegate->changes, 1);
    delegate->allow = false;
    view->deleteBackward();
    EXPECT_EQ(view->text(), "x");
    EXPECT_EQ(delegate->changes, 1);

    // A view that may not be edited takes no keys.
    auto readOnly = std::make_shared<TextView>(Rect(0, 0, 320, 220));
    readOnly->setText("kept");
    readOnly->setEditable(false);
    readOnly->deleteBackward();
    EXPECT_EQ(readOnly->text(), "kept");
}
