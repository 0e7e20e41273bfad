// Bytes as a selector and a page: those before the first NUL are a selector, read and matched
// against every element of the document the bytes after it describe (a fixed page when there is
// no NUL), with a memory budget of its own and a checkpoint that ends the work after so many
// checks, as a page's clock would. What the selector took of the budget is all given back when it
// goes, also when the checkpoint ended the work. No crash, hang or leak.
#include "platform/ui/web/Document.h"
#include "platform/ui/web/Selector.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quillan::ui::web;

namespace {

constexpr std::string_view kPage =
    "<html><body><div id=box class='card wide' data-k='v1-w' lang=en-GB><p class=lead>Harbour <b>tides</b></p>"
    "<ul><li class=item data-k=v1>one<li id=10 class='item last' data-k='a-b'>two</ul></div>"
    "<form><input id=c type=Checkbox name=c><input type=TEXT rel='Nofollow external'></form></body></html>";

constexpr std::size_t kSelectorBytes = 4u << 20;
constexpr std::size_t kDocumentBytes = 16u << 20;
constexpr int kChecks = 64;

struct Stop {};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);
    const std::string_view page = nul == std::string_view::npos ? kPage : input.substr(nul + 1);
    std::size_t documentHeld = 0;
    auto document = Document::parse(page, "", [&](std::size_t bytes) {
        if (bytes > kDocumentBytes - documentHeld) return false;
        documentHeld += bytes;
        return true;
    });
    if (!document) return 0;

    std::size_t held = 0;
    int checks = 0;
    Selector::Budget budget{[&](std::size_t bytes) {
                                if (bytes > kSelectorBytes - held) return false;
                                held += bytes;
                                return true;
                            },
                            [&](std::size_t bytes) {
                                if (bytes > held) std::abort();
                                held -= bytes;
                            },
                            [&] {
                                if (++checks > kChecks) throw Stop{};
                            }};
    try {
        std::string why;
        auto selector = Selector::parse(text, &why, budget);
        if (!selector && why.empty()) std::abort();
        if (selector) {
            std::size_t steps = 0;
            Document::forEachDescendant(document->root(), [&](const Node* node) {
                if (node->isElement()) (void)selector->matches(*node, steps);
            });
        }
    } catch (const Stop&) {
    }
    if (held != 0) std::abort();
    return 0;
}
