// What the tests of the File command share: a call as a page makes it, answered with the scripts
// it gave the page, and a file's bytes read back.
#pragma once

#include "platform/ui/WebView.h"
#include "src/bridge/FileCommand.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillan::test {

// Runs `call` with `arguments` and answers the scripts it evaluated in `web`, one a line.
inline std::string runFileCommand(ui::WebView& web, bridge::File& file,
                                  void (bridge::File::*call)(const bridge::File::Arguments&, const bridge::File::Options&),
                                  bridge::File::Arguments arguments) {
    // The view keeps only its last records: what the call evaluated is counted, then read from the end.
    const std::size_t before = web.evaluatedScriptCount();
    (file.*call)(arguments, {});
    const auto& scripts = web.evaluatedScripts();
    const std::size_t added = std::min(scripts.size(), web.evaluatedScriptCount() - before);
    std::string out;
    for (std::size_t i = scripts.size() - added; i < scripts.size(); ++i) out += (out.empty() ? "" : "\n") + scripts[i];
    return out;
}

// The whole file at `path` ("" when it cannot be read).
inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace quillan::test
