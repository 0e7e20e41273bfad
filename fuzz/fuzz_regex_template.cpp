// Replacement templates (and, after a first line break, patterns) from arbitrary bytes, run
// through both replacement forms over a few subjects, including text outside the BMP.
#include "src/formats/RegexStrings.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace quillan;
namespace rx = quillan::formats::RegexStringsAdditions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string pattern = "(\\w)(\\d)?|(<[^>]*>)";
    std::string replacement = input;
    if (auto newline = input.find('\n'); newline != std::string::npos) {
        pattern = input.substr(0, newline);
        replacement = input.substr(newline + 1);
    }
    static const char* const kSubjects[] = {"", "a1 b <img src=x> c2", "\xF0\x9F\x98\x80x\xF0\x9F\x98\x80", "$1\\"};
    for (const char* text : kSubjects) {
        std::string subject = text;
        try {
            foundation::Error error;
            auto replaced = rx::stringByReplacingOccurrencesOfRegex(subject, pattern, replacement, 0,
                                                                    formats::kRXWholeRange, &error);
            std::string inPlace = subject;
            long count = rx::replaceOccurrencesOfRegex(inPlace, pattern, replacement, 0, formats::kRXWholeRange, &error);
            // The two forms agree.
            if (replaced && count > 0 && *replaced != inPlace) __builtin_trap();
            if (count == 0 && inPlace != subject) __builtin_trap();
            (void)rx::componentsSeparatedByRegex(subject, pattern);
            (void)rx::arrayOfCaptureComponentsMatchedByRegex(subject, pattern);
        } catch (const foundation::Exception&) {
            // Templates that name a missing group and the like are refused with an exception.
        }
    }
    return 0;
}
