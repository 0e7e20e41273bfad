#pragma once
// MIME types by file name extension, as the platform's type registry answers them: the system's
// /etc/mime.types when present, over a small built-in table.

#include <optional>
#include <string>

namespace quillan::network {

// The MIME type registered for an extension (without the dot, any case); nullopt if none.
std::optional<std::string> mimeTypeForExtension(const std::string& extension);

// The text of a script's bytes as a server sent them: by the charset its Content-Type names, a
// byte-order mark, or else as UTF-8 when valid and ISO Latin-1 otherwise.
std::string scriptTextFromBytes(const std::string& bytes, const std::string& contentType);

} // namespace quillan::network
