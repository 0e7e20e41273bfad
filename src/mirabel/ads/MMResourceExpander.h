#pragma once
// The SDK's built-in images by file name ("closebtn.png", "back_iPad.png", ...), each decoded
// from its Base64 text at most once per expander. Main thread only.

#include "platform/foundation/Value.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quillan::ui {
class Image;
} // namespace quillan::ui

namespace quillan::mirabel {

class MMResourceExpander {
public:
    // The table of the 21 built-in files.
    MMResourceExpander();

    // The file's bytes; none for an unknown name (or text that does not decode).
    std::optional<foundation::Data> dataForKey(const std::string& fileName);
    // How many decodes this expander has run (tests).
    int decodeCount() const { return decodeCount_; }
    const std::map<std::string, std::string>& resourceStrings() const { return resourceStrings_; }

    // The built-in image of that name, from a process-wide expander; null when unknown.
    static std::shared_ptr<ui::Image> imageNamed(const std::string& fileName);

private:
    std::map<std::string, std::string> resourceStrings_;
    std::map<std::string, foundation::Data> resourceData_;
    int decodeCount_ = 0;
};

} // namespace quillan::mirabel
