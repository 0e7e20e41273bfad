#pragma once
// One command a module page sends by navigating to a "gap" URL:
//
//   gap://ClassName.methodName/first/second/...?key=value&key=value
//
// the host names the class and the method, the path pieces are the arguments and the query pairs
// the options, each percent-decoded as UTF-8 (a piece whose escapes do not decode stays as it
// was written).
//
// A command names a few arguments and options: the most any command reads is the names of the tab
// bar's items (16 at most), and a whole file's text (File.write) is one argument. A command with
// more than kMaximumArguments arguments or kMaximumOptions options is refused whole, before any
// is decoded: it has a refusal, and no arguments or options.

#include "platform/foundation/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::bridge {

class InvokedUrlCommand {
public:
    static constexpr std::size_t kMaximumArguments = 64;
    static constexpr std::size_t kMaximumOptions = 64;

    // Parses the URL text as the web view gave it.
    static InvokedUrlCommand newFromUrl(std::string_view url);

    // Why the command is not to be run (empty when it may be).
    const std::string& refusal() const { return refusal_; }

    // The URL's host: class name and method name joined by a point.
    const std::string& command() const { return command_; }
    // Both present only when `command` has exactly one point with text on either side.
    const std::optional<std::string>& className() const { return className_; }
    const std::optional<std::string>& methodName() const { return methodName_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    std::vector<std::string>& arguments() { return arguments_; }
    // Query pairs, string to string; a repeated key keeps its last value, a pair without "=" is
    // skipped.
    const foundation::Dictionary& options() const { return options_; }
    foundation::Dictionary& options() { return options_; }

private:
    std::string command_;
    std::optional<std::string> className_;
    std::optional<std::string> methodName_;
    std::vector<std::string> arguments_;
    foundation::Dictionary options_;
    std::string refusal_;
};

} // namespace quillan::bridge
