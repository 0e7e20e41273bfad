#pragma once
// Fixed-length names for image files, archives and signatures: the MD5 digest of a string.

#include <string>
#include <string_view>

namespace quillan::formats {

class MD5 {
public:
    // 32 upper-case hex digits of the MD5 of the text's UTF-8 bytes up to the first zero byte
    // (so texts that differ only after an embedded NUL get the same name).
    static std::string hash(std::string_view text);
};

} // namespace quillan::formats
