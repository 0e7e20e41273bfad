#include "platform/network/MIMEType.h"

#include "platform/foundation/Text.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace quillan::network {

namespace {
const std::map<std::string, std::string>& table() {
    static std::map<std::string, std::string> types = [] {
        std::map<std::string, std::string> t = {
            {"png", "image/png"},         {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
            {"gif", "image/gif"},         {"html", "text/html"},      {"htm", "text/html"},
            {"txt", "text/plain"},        {"css", "text/css"},        {"js", "text/javascript"},
            {"json", "application/json"}, {"xml", "application/xml"}, {"pdf", "application/pdf"},
            {"zip", "application/zip"},   {"mp3", "audio/mpeg"},      {"mp4", "video/mp4"},
            {"mov", "video/quicktime"},   {"plist", "application/x-plist"}, {"gz", "application/gzip"},
        };
        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string type, ext;
            if (!(words >> type)) continue;
            while (words >> ext) t[ext] = type;
        }
        return t;
    }();
    return types;
}
} // namespace

std::optional<std::string> mimeTypeForExtension(const std::string& extension) {
    const std::string ext = foundation::asciiLowercase(extension);
    if (ext.empty()) return std::nullopt;
    const auto& t = table();
    auto it = t.find(ext);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

} // namespace quillan::network
