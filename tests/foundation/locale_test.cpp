#include "platform/foundation/Locale.h"

#include <gtest/gtest.h>

#include <map>

namespace quillan::foundation {
namespace {

TEST(Locale, IdentifierFromTheEnvironment) {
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
        EXPECT_EQ(localeIdentifierFromEnvironment([&](const char* name) -> const char* {
                      auto it = c.env.find(name);
                      return it == c.env.end() ? nullptr : it->second.c_str();
                  }),
                  c.identifier);
    }
}

} // namespace
} // namespace quillan::foundation
