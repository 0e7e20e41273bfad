// Addresses in log lines: device identifiers and keys masked to their last four, passwords whole.
#include "src/net/LogRedaction.h"

#include <gtest/gtest.h>

using quillan::net::urlForLog;

namespace {

// One row of the table: the address as it is used and the exact text that may appear in a log.
struct RedactionCase {
    const char* name;
    const char* url;
    const char* logged;
};
// It sits in the unnamed namespace beside the struct, where GoogleTest's lookup by argument type
// finds it.
void PrintTo(const RedactionCase& c, std::ostream* out) { *out << c.name; }

class Redaction : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(Redaction, MasksSecretsToTheirLastFourAndPasswordsWhole) { EXPECT_EQ(urlForLog(GetParam().url), GetParam().logged); }

// A long value keeps its last four characters, so "123456789" becomes "****6789". A value as short
// as "abc", or an empty one, shows only the stars, and a name without "=" is left alone. Passwords
// show nothing at any length, in the address or as a parameter. Parameter names match in any case,
// the rest of the text stays unchanged, and a string that is no valid address is masked all the
// same.
INSTANTIATE_TEST_SUITE_P(
    Table, Redaction,
    ::testing::Values(
        RedactionCase{"InstallPing",
                      "http://apps.example/analytics/log_application_download?udid=0123456789abcdef0123456789abcdef01234567"
                      "&app=42&build=7&k=391C17D8A298197F1D2C4FD1A25F0CE8",
                      "http://apps.example/analytics/log_application_download?udid=****4567&app=42&build=7&k=****0CE8"},
        RedactionCase{"KeyAndToken", "https://a.example/v1/report?key=Q8M2TZK4RBN7XC5VD3PA&access_token=abcdef#top",
                      "https://a.example/v1/report?key=****D3PA&access_token=****cdef#top"},
        RedactionCase{"ParameterNamesInAnyCase", "http://h/?UDID=123456789&Key=abc",
                      "http://h/?UDID=****6789&Key=****"},
        RedactionCase{"PasswordInTheAddressWhole", "http://user:hunter2secret@h:8080/p?x=1",
                      "http://user:****@h:8080/p?x=1"},
        RedactionCase{"PasswordParameterWhole", "http://h/login?user=bob&Password=hunter2secret&pwd=abcdefgh",
                      "http://h/login?user=bob&Password=****&pwd=****"},
        RedactionCase{"UserNameAlone", "http://bob@h/feed.xml", "http://bob@h/feed.xml"},
        RedactionCase{"NothingSecret", "http://h/feeds/news.xml?page=2&sort=new", "http://h/feeds/news.xml?page=2&sort=new"},
        RedactionCase{"ParameterWithoutValue", "http://h/?k&udid=", "http://h/?k&udid=****"},
        RedactionCase{"NotAnAddress", "(null)/analytics?udid=abcdefgh", "(null)/analytics?udid=****efgh"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
