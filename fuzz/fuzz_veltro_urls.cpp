// What an ad page can hand the Veltro code as text: "gmsg" message URLs, "callback" URLs and web
// colour texts. Parsing must hold for any bytes; a parsed message goes back into the page's
// receiveMessage statement quoted, so no text can end its string early.
#include "src/ads/veltro/VADAdViewController.h"
#include "src/ads/veltro/VADNotificationCenter.h"
#include "src/ads/veltro/VADUtilities.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quillan;
using namespace quillan::veltro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& url : {text, "gmsg:///" + text, "callback:///" + text}) {
        std::string name;
        foundation::Dictionary info;
        if (VADNotificationCenter::parseNotificationURL(url, name, info)) {
            const std::string statement = VADNotificationCenter::jsNotificationStatement(name, info);
            // Every quote inside the statement is escaped: the unescaped ones are the ones we wrote.
            std::size_t quotes = 0;
            for (std::size_t i = 0; i < statement.size(); ++i) {
                if (statement[i] == '\\') ++i; // an escape and what it escapes
                else if (statement[i] == '\'') ++quotes;
            }
            if (quotes != 2 + 4 * info.size()) std::abort();
        }
        if (VADAdViewControllerPrivate::isCallbackURL(url)) {
            const std::string method = VADAdViewControllerPrivate::callbackMethod(url);
            if (method.find('/') != std::string::npos) std::abort();
            (void)VADAdViewControllerPrivate::callbackParams(url);
        }
    }
    if (const auto color = VADUtilities::webColorStringToUIColor(text)) {
        for (float component : color->components())
            if (!(component >= 0.0f && component <= 1.0f)) std::abort();
        if (!VADUtilities::webColorStringFromUIColor(*color)) std::abort();
    }
    return 0;
}
