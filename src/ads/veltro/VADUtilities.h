#pragma once
// Helpers of the Veltro ads code: the table pairing each public object with its private one, the
// JSON writer the ad page's request goes through, query strings, web colours, and the device's
// identifiers. Main thread only, except where marked.

#include "platform/foundation/Value.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::ui {
class View;
}

namespace quillan::veltro {

inline constexpr const char* kVADApplicationIdentifierKey = "VADApplicationIdentifier";

class VADUtilities {
public:
    // ---- Private objects: the public object (compared by identity, not kept alive) owns its
    // private one through this table until it removes its entry.
    static void setPrivateObject(std::shared_ptr<void> object, const void* key);
    static std::shared_ptr<void> privateObjectForKey(const void* key);
    template <class T> static std::shared_ptr<T> privateObject(const void* key) {
        return std::static_pointer_cast<T>(privateObjectForKey(key));
    }
    static void removePrivateObjectForKey(const void* key);

    // ---- JSON, as the ad script reads it: entries in the dictionary's order. Text is escaped
    // so that no value can end its string, its script element or the page's statement early.
    static std::string dictionaryAsJSON(const foundation::Dictionary& dictionary);
    // With a key: "key": value; without: the value alone.
    static std::string objectAsJSON(const foundation::Value& value, const std::string* key = nullptr);

    // ---- Query strings. Keys go as they are; values percent-escaped (UTF-8), a key with an
    // empty value bare.
    static std::string appendQueryParameters(const foundation::Dictionary& parameters, const std::string& url);
    static std::string appendQueryKey(const std::string& key, const std::optional<std::string>& value,
                                      const std::string& url);

    // ---- Web colours: "14b869" or "rgba(0,0,0,0.50)".
    static std::optional<std::string> webColorStringFromUIColor(const ui::Color& color);
    static std::optional<ui::Color> webColorStringToUIColor(std::string_view text);
    // Grey becomes the same colour in RGB; models other than grey and RGB give nothing.
    static std::optional<ui::Color> convertColorToRGBAColor(const ui::Color& color);

    // ---- Identifiers. MD5 of the device's unique identifier: 32 upper-case hexadecimal digits,
    // or web-safe unpadded Base64 (22 characters).
    static std::string deviceIdentifier();
    static std::string deviceIdentifierBase64();
    // A UUID kept under "VADApplicationIdentifier", made when missing; read once per process.
    static std::string applicationIdentifier();
    // The first preferred language as requests name it ("zh-Hans" is "zh-CN", "pt" is "pt-BR",
    // …); "" when there is none.
    static std::string requestLanguage();
    // The system version split at "."; missing parts are 0.
    static void getOSMajor(int* major, int* minor, int* bugFix);

    // The "TEST AD" watermark over a test ad.
    static std::shared_ptr<ui::View> watermarkView(const ui::Rect& frame);

    // Tests: forget the application identifier read this process.
    static void resetApplicationIdentifierForTesting();
};

} // namespace quillan::veltro
