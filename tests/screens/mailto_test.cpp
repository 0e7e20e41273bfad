// The mail composer filled from a mailto link.
#include "screens_fixture.h"

#include "platform/foundation/Log.h"
#include "src/screens/URLExtension.h"

using namespace quillan;
using screens::URLExtension::composerWithInfoFromUrl;
using screens::URLExtension::decodeMailtoPiece;

namespace {

// Adds nothing to the base, so the test can only check that the composer hands back this same
// object; the comparison is by pointer.
struct Delegate : ui::MailComposeViewControllerDelegate {};

class MailtoTest : public ScreensTest {};

} // namespace

// Each case builds a fresh composer from one link and checks every field of it, so a part that a
// link leaves out must come back empty rather than be skipped.
TEST_F(MailtoTest, ComposerFromLink) {
    struct Case {
        const char* name;
        const char* url;
        std::vector<std::string> to;
        const char* subject;
        const char* body;
    };
    // A piece is split at its first =, so body=x=1 gives x=1. A plus sign is no space here:
    // 1+1%2B1 becomes 1+1+1. Decoding is all or nothing for a piece: in 100%zz the bad escape
    // leaves the whole value as written, and caf%E9 stays too, because E9 alone is not valid
    // UTF-8.
    const Case cases[] = {
        {"address only", "mailto:ann@example.com", {"ann@example.com"}, "", ""},
        {"subject and body", "mailto:ann@example.com?subject=Hi%20there&body=a%26b", {"ann@example.com"}, "Hi there",
         "a&b"},
        {"plus stays", "mailto:ann@example.com?subject=1+1%2B1", {"ann@example.com"}, "1+1+1", ""},
        {"names are exact", "mailto:ann@example.com?Subject=Ignored&BODY=x", {"ann@example.com"}, "", ""},
        {"cc and bcc ignored", "mailto:ann@example.com?cc=bob@example.com&bcc=cy@example.com&body=b",
         {"ann@example.com"}, "", "b"},
        {"piece without =", "mailto:ann@example.com?subject&body=kept&lonely", {"ann@example.com"}, "", "kept"},
        {"repeated name", "mailto:ann@example.com?subject=first&subject=last", {"ann@example.com"}, "last", ""},
        {"UTF-8 escapes", "mailto:ren%C3%A9@example.com?subject=caf%C3%A9", {"ren\xC3\xA9@example.com"},
         "caf\xC3\xA9", ""},
        {"broken escape", "mailto:ann@example.com?subject=100%zz&body=50%", {"ann@example.com"}, "100%zz", "50%"},
        {"not UTF-8 once decoded", "mailto:ann@example.com?subject=caf%E9", {"ann@example.com"}, "caf%E9", ""},
        {"value holding =", "mailto:ann@example.com?body=x=1", {"ann@example.com"}, "", "x=1"},
        {"escaped name", "mailto:ann@example.com?%73ubject=yes", {"ann@example.com"}, "yes", ""},
        {"no address", "mailto:?subject=s", {}, "s", ""},
        {"fragment", "mailto:ann@example.com?subject=s#top", {"ann@example.com"}, "s", ""},
        {"empty query", "mailto:ann@example.com?", {"ann@example.com"}, "", ""},
        {"body with line break", "mailto:a@b.c?body=one%0D%0Atwo", {"a@b.c"}, "", "one\r\ntwo"},
    };
    auto delegate = std::make_shared<Delegate>();
    for (const auto& c : cases) {
        auto composer = composerWithInfoFromUrl(c.url, delegate);
        // Must be fatal, because the lines below go through the pointer. It ends the whole test,
        // so cases after a failing one do not run.
        ASSERT_TRUE(composer) << c.name;
        EXPECT_EQ(composer->toRecipients(), c.to) << c.name;
        EXPECT_EQ(composer->subject(), c.subject) << c.name;
        EXPECT_EQ(composer->messageBody(), c.body) << c.name;
        EXPECT_FALSE(composer->isBodyHTML()) << c.name;
        EXPECT_TRUE(composer->ccRecipients().empty()) << c.name;
        EXPECT_TRUE(composer->bccRecipients().empty()) << c.name;
        EXPECT_EQ(composer->mailComposeDelegate(), delegate) << c.name;
    }
}

TEST_F(MailtoTest, SubjectAndBodyAreLogged) {
    // Has to exist before the link is opened, since it is asked afterwards what was logged during
    // the call.
    foundation::LogCapture logs;
    composerWithInfoFromUrl("mailto:a@b.c?subject=Hi&body=there", {});
    EXPECT_TRUE(logs.contains("subject = Hi"));
    EXPECT_TRUE(logs.contains("body = there"));
}

TEST_F(MailtoTest, PiecesDecodeAsUTF8OrStayAsWritten) {
    struct Case {
        const char* piece;
        const char* decoded;
    };
    // Hex digits count in either case, as %e2%82%ac shows. Wherever the bytes would not form valid
    // UTF-8, or an escape is cut short, the expected text equals the input.
    const Case cases[] = {
        {"plain", "plain"},
        {"%C3%A9", "\xC3\xA9"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%C3", "%C3"},               // a lone lead byte
        {"%C0%AF", "%C0%AF"},         // an overlong form
        {"%ED%A0%80", "%ED%A0%80"},   // a surrogate
        {"%F4%90%80%80", "%F4%90%80%80"}, // past U+10FFFF
        {"%4", "%4"},
        {"%", "%"},
        {"a%2", "a%2"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeMailtoPiece(c.piece), c.decoded) << c.piece;
    // Kept out of the table because a const char* ends at its first zero byte: the expected value
    // would read as empty, while the decoder must return a string of length one.
    EXPECT_EQ(decodeMailtoPiece("%00"), std::string(1, '\0'));
}
