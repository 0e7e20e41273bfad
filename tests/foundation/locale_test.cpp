/*
 * Checks how the locale variables of the environment become a locale identifier, a list of
 * preferred languages and the defaults AppleLocale and AppleLanguages. The two table tests hand in
 * a lookup over a map and so do not depend on the environment they run in. The last test sets the
 * process's real variables under LocaleEnvironment, which puts them back, and reads the result
 * through the shared UserDefaults, which it resets after the variables are set.
 */
#include "platform/foundation/Locale.h"
#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace quillan::foundation {
namespace {

TEST(Locale, IdentifierFromTheEnvironment) {
    // The character set after "." and the modifier after "@" are cut off, and case is put right:
    // "SR_rs.UTF-8@latin" gives "sr_RS". A region may be digits, as in "es_419". A value that does
    // not fit the form gives en_US_POSIX as a whole; no usable part of it is kept.
    const struct {
        std::map<std::string, std::string> env;
        const char* identifier;
    } cases[] = {
        {{{"LANG", "fr_FR.UTF-8"}}, "fr_FR"},
        {{{"LANG", "de_DE@euro"}}, "de_DE"},
        {{{"LANG", "pt_BR"}}, "pt_BR"},
        {{{"LANG", "ja"}}, "ja"},
        {{{"LANG", "es_419.UTF-8"}}, "es_419"},
        {{{"LANG", "en_gb.utf8"}}, "en_GB"},
        {{{"LANG", "SR_rs.UTF-8@latin"}}, "sr_RS"},
        // The first variable set and not empty decides, in the C library's order.
        {{{"LC_ALL", "it_IT.UTF-8"}, {"LC_MESSAGES", "nl_NL"}, {"LANG", "fr_FR"}}, "it_IT"},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "nl_NL"}, {"LANG", "fr_FR"}}, "nl_NL"},
        {{{"LC_MESSAGES", ""}, {"LANG", "fr_FR"}}, "fr_FR"},
        {{{"LC_ALL", "C"}, {"LANG", "fr_FR"}}, "en_US_POSIX"},
        // The C locale, nothing set, and names that are not locales.
        {{{"LANG", "C.UTF-8"}}, "en_US_POSIX"},
        {{{"LANG", "POSIX"}}, "en_US_POSIX"},
        {{}, "en_US_POSIX"},
        {{{"LANG", "en_US\r\nX-Injected: 1"}}, "en_US_POSIX"},
        {{{"LANG", "../../etc/passwd"}}, "en_US_POSIX"},
        {{{"LANG", "english_US"}}, "en_US_POSIX"},
        {{{"LANG", "en_USA"}}, "en_US_POSIX"},
        {{{"LANG", "e1_US"}}, "en_US_POSIX"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
        SCOPED_TRACE(trace);
        // Answers as getenv does: null for a variable that is not set, and an empty string for one
        // set to nothing.
        EXPECT_EQ(localeIdentifierFromEnvironment([&](const char* name) -> const char* {
                      auto it = c.env.find(name);
                      return it == c.env.end() ? nullptr : it->second.c_str();
                  }),
                  c.identifier);
    }
}

// The returned function keeps a reference to the map, not a copy, so the map must outlive it.
std::function<const char*(const char*)> lookupIn(const std::map<std::string, std::string>& env) {
    return [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
}

TEST(Locale, LanguagesAndLocaleDefaultsFromTheEnvironment) {
    // Each language appears once, at its first place, and English closes the list if it is not in
    // it yet. For LANG "de_AT" with LANGUAGE "de_AT:de:en", both German entries become one "de",
    // the locale adds nothing new, and "en" is already there: {"de", "en"}.
    const struct {
        std::map<std::string, std::string> env;
        std::vector<std::string> languages;
        const char* locale;
    } cases[] = {
        {{{"LANG", "fr_FR.UTF-8"}}, {"fr", "en"}, "fr_FR"},
        {{{"LANG", "en_US.UTF-8"}}, {"en"}, "en_US"},
        {{{"LANG", "de_AT"}, {"LANGUAGE", "de_AT:de:en"}}, {"de", "en"}, "de_AT"},
        // LANGUAGE leads; the locale's language follows unless already named.
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "sv:fi"}}, {"sv", "fi", "en"}, "en_US"},
        {{{"LC_ALL", "it_IT"}, {"LANGUAGE", "es"}}, {"es", "it", "en"}, "it_IT"},
        {{{"LC_MESSAGES", "nl_BE"}, {"LANG", "fr_FR"}}, {"nl", "en"}, "nl_BE"},
        // The written forms the handheld lists apart.
        {{{"LANG", "zh_CN.UTF-8"}}, {"zh-Hans", "en"}, "zh_CN"},
        {{{"LANG", "zh_TW.UTF-8"}, {"LANGUAGE", "zh_HK:zh_SG"}}, {"zh-Hant", "zh-Hans", "en"}, "zh_TW"},
        {{{"LANG", "pt_PT"}, {"LANGUAGE", "pt_PT:pt_BR"}}, {"pt-PT", "pt", "en"}, "pt_PT"},
        {{{"LANG", "en_GB.UTF-8"}}, {"en-GB", "en"}, "en_GB"},
        {{{"LANG", "no_NO"}}, {"nb", "en"}, "no_NO"},
        // The C locale: English, LANGUAGE set aside as the C library does.
        {{}, {"en"}, "en_US"},
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}}, {"en"}, "en_US"},
        {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, {"en"}, "en_US"},
        // Entries that are not locale names are passed over.
        {{{"LANG", "fr_FR"}, {"LANGUAGE", "::bogus name:../x:ja"}}, {"ja", "fr", "en"}, "fr_FR"},
        {{{"LANG", "not a locale"}, {"LANGUAGE", "de"}}, {"en"}, "en_US"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(preferredLanguagesFromEnvironment(lookupIn(c.env)), c.languages);
        Dictionary defaults = localeDefaultsFromEnvironment(lookupIn(c.env));
        Array languages;
        for (const auto& l : c.languages) languages.push_back(Value(l));
        // Stops the test if the key is missing, because the next line dereferences what find
        // returns.
        ASSERT_TRUE(defaults.find("AppleLanguages"));
        EXPECT_EQ(*defaults.find("AppleLanguages"), Value(languages));
        ASSERT_TRUE(defaults.find("AppleLocale"));
        // With nothing set this is "en_US", whereas localeIdentifierFromEnvironment gives
        // "en_US_POSIX" for the same environment.
        EXPECT_EQ(*defaults.find("AppleLocale"), Value(std::string(c.locale)));
    }
}

// Sets the process's locale variables for one test and puts them back afterwards.
class LocaleEnvironment {
public:
    // All values are copied before any variable is removed, as a pointer from getenv need not stay
    // good once the environment changes. A variable that was not set gets no entry.
    LocaleEnvironment() {
        for (const char* name : kNames)
            if (const char* value = std::getenv(name)) saved_[name] = value;
        for (const char* name : kNames) ::unsetenv(name);
    }
    // Everything is cleared first, so a variable that the test set but that did not exist before
    // is gone afterwards.
    ~LocaleEnvironment() {
        for (const char* name : kNames) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    // A locale variable missing from this list would neither be hidden from the test nor be
    // restored after it.
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::string> saved_;
};

TEST(Locale, TheSharedUserDefaultsAnswerTheLocaleDefaults) {
    // The process's own environment, as a launch sees it; stored values still win.
    LocaleEnvironment environment;
    ::setenv("LANG", "ja_JP.UTF-8", 1);
    ::setenv("LANGUAGE", "ja:de", 1);
    // Comes after the variables are set, so that the defaults fetched next answer from them and
    // not from an earlier state.
    UserDefaults::resetStandardUserDefaults();
    auto defaults = UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->stringForKey("AppleLocale"), "ja_JP");
    Array languages = defaults->arrayForKey("AppleLanguages");
    // "ja" and "de" come from LANGUAGE, LANG's "ja" is already named, and English is added at the
    // end.
    ASSERT_EQ(languages.size(), 3u);
    EXPECT_EQ(languages[0], Value("ja"));
    EXPECT_EQ(languages[1], Value("de"));
    // The stored list replaces the one from the environment as a whole; the two are not merged.
    defaults->setObject(Value(Array{Value("fr")}), "AppleLanguages");
    EXPECT_EQ(defaults->arrayForKey("AppleLanguages"), Array{Value("fr")});
    // AppleLocale was never stored here, so the dictionary has to include the values from the
    // environment too.
    EXPECT_TRUE(defaults->dictionaryRepresentation().find("AppleLocale"));
    // The stored list is taken out again, since the defaults are shared beyond this test.
    defaults->removeObjectForKey("AppleLanguages");
    UserDefaults::resetStandardUserDefaults();
}

} // namespace
} // namespace quillan::foundation
