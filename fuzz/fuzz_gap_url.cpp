// Parses arbitrary text as a command URL, the way a module page's navigation reaches the bridge:
// no crash or read past the end, a class and method only from a host with exactly one point, and
// the options (text to text) always writable as the JSON a page receives, with no raw line
// separator in it.
#include "src/bridge/InvokedUrlCommand.h"
#include "src/formats/JavaScript.h"
#include "src/bridge/WBJSON.h"
#include "src/bridge/WebBridgeCommand.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quillan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view url(reinterpret_cast<const char*>(bytes), size);
    auto command = bridge::InvokedUrlCommand::newFromUrl(url);
    if (command.className().has_value() != command.methodName().has_value()) std::abort();
    if (command.className()) {
        if (command.className()->empty() || command.methodName()->empty()) std::abort();
        if (command.className()->find('.') != std::string::npos || command.methodName()->find('.') != std::string::npos)
            std::abort();
        if (*command.className() + "." + *command.methodName() != command.command()) std::abort();
    }
    for (const auto& [key, value] : command.options()) {
        if (!value.isString()) std::abort();
        std::size_t n = bridge::NSDictionary_Extension::integerValueForKey(command.options(), key, 2, {2, 3600});
        if (n < 2 || n > 3600) std::abort();
    }
    bridge::WBJsonWriter writer;
    auto json = writer.stringWithObject(foundation::Value(command.options()));
    if (!json) std::abort();
    std::string safe = formats::scriptSafeJSON(*json);
    if (safe.find("\xE2\x80\xA8") != std::string::npos || safe.find("\xE2\x80\xA9") != std::string::npos) std::abort();
    if (!bridge::WBJsonParser().objectWithString(safe)) std::abort();
    return 0;
}
