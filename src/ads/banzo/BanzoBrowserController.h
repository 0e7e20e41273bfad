#pragma once
// Main thread only.
// The SDK's small in-app browser.

#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoBrowserController {
public:
    // The toolbar's images, fetched into the image cache before the first ad request.
    static std::vector<std::string> browserIcons();
};

} // namespace quillan::banzo
