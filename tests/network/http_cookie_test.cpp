#include "platform/network/HTTPCookie.h"

#include <gtest/gtest.h>

using namespace quillan;
using namespace quillan::network;
using foundation::URL;

namespace {
URL url(const char* text) { return *URL::parse(text); }
} // namespace

struct SetCookieCase {
    const char* name;
    std::string header;
    std::string from;
    std::size_t count;
    std::string domain;
    std::string path;
    bool hostOnly;
    bool secure;
    bool session;
};

void PrintTo(const SetCookieCase& c, std::ostream* out) { *out << c.name; }

class CookieParsing : public ::testing::TestWithParam<SetCookieCase> {};

TEST_P(CookieParsing, AttributesAndWhoMaySetThem) {
    const auto& c = GetParam();
    auto cookies = HTTPCookie::cookiesFromSetCookieValue(c.header, url(c.from.c_str()));
    ASSERT_EQ(cookies.size(), c.count) << c.header;
    if (!c.count) return;
    EXPECT_EQ(cookies[0].domain, c.domain);
    EXPECT_EQ(cookies[0].path, c.path);
    EXPECT_EQ(cookies[0].hostOnly, c.hostOnly);
    EXPECT_EQ(cookies[0].secure, c.secure);
    EXPECT_EQ(cookies[0].isSessionOnly(), c.session);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CookieParsing,
    ::testing::Values(
        SetCookieCase{"HostOnlySessionCookie", "a=1", "http://www.example.test/dir/page", 1, "www.example.test", "/dir", true, false, true},
        SetCookieCase{"SecurePath", "a=1; Path=/x; Secure; HttpOnly", "https://example.test/", 1, "example.test", "/x", true, true,
                      true},
        SetCookieCase{"DomainAttribute", "a=1; Domain=.example.test", "http://www.example.test/", 1, "example.test", "/", false, false,
                      true},
        SetCookieCase{"ForeignDomainRefused", "a=1; Domain=other.test", "http://www.example.test/", 0, "", "", false, false, false},
        SetCookieCase{"TopLevelDomainRefused", "a=1; Domain=test", "http://www.example.test/", 0, "", "", false, false, false},
        SetCookieCase{"RelativePathIgnored", "a=1; Path=relative", "http://example.test/d/p", 1, "example.test", "/d", true, false, true},
        SetCookieCase{"MaxAge", "a=1; Max-Age=3600", "http://example.test/", 1, "example.test", "/", true, false, false},
        SetCookieCase{"Expires", "a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT", "http://example.test/", 1, "example.test", "/",
                      true, false, false},
        SetCookieCase{"NoValueRefused", "novalue", "http://example.test/", 0, "", "", false, false, false},
        SetCookieCase{"NoNameRefused", "=1", "http://example.test/", 0, "", "", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cookie, JoinedFieldsSplitOnlyBetweenCookies) {
    auto cookies = HTTPCookie::cookiesFromSetCookieValue(
        "a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT, b=2; Path=/, c=3", url("http://example.test/"));
    ASSERT_EQ(cookies.size(), 3u);
    EXPECT_EQ(cookies[0].name, "a");
    EXPECT_TRUE(cookies[0].expiresDate);
    EXPECT_EQ(cookies[1].name, "b");
    EXPECT_EQ(cookies[2].value, "3");
}

TEST(Cookie, CookieDates) {
    auto a = HTTPCookie::parseCookieDate("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->unix(), 784111777.0);
    auto b = HTTPCookie::parseCookieDate("Sunday, 06-Nov-94 08:49:37 GMT");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->unix(), 784111777.0);
    EXPECT_FALSE(HTTPCookie::parseCookieDate("yesterday"));
    EXPECT_FALSE(HTTPCookie::parseCookieDate("Sun, 32 Nov 1994 08:49:37 GMT"));
}

TEST(CookieStorage, LookupByDomainPathSecureAndExpiry) {
    HTTPCookieStorage storage;
    storage.setCookies(HTTPCookie::cookiesFromSetCookieValue("wide=1; Domain=example.test", url("http://example.test/")));
    storage.setCookies(HTTPCookie::cookiesFromSetCookieValue("host=2", url("http://example.test/")));
    storage.setCookies(HTTPCookie::cookiesFromSetCookieValue("deep=3; Path=/a/b", url("http://example.test/")));
    storage.setCookies(HTTPCookie::cookiesFromSetCookieValue("safe=4; Secure", url("https://example.test/")));
    storage.setCookies(HTTPCookie::cookiesFromSetCookieValue("old=5; Max-Age=0", url("http://example.test/")));

    auto names = [&](const char* u) {
        std::string out;
        for (const auto& c : storage.cookiesForURL(url(u))) out += c.name + " ";
        return out;
    };
    EXPECT_EQ(names("http://example.test/a/b/c"), "deep wide host ");
    EXPECT_EQ(names("http://www.example.test/"), "wide ");
    EXPECT_EQ(names("https://example.test/"), "wide host safe ");
    EXPECT_EQ(names("http://example.test/a/bc"), "wide host ");
    EXPECT_EQ(names("http://elsewhere.test/"), "");
}

TEST(CookieStorage, ReplaceAndDelete) {
    HTTPCookieStorage storage;
    storage.setCookies(HTTPCookie::cookiesFromSetCookieValue("a=1", url("http://example.test/")));
    storage.setCookies(HTTPCookie::cookiesFromSetCookieValue("a=2", url("http://example.test/")));
    ASSERT_EQ(storage.cookies().size(), 1u);
    EXPECT_EQ(storage.cookies()[0].value, "2");
    // An expired cookie removes its twin.
    storage.setCookies(
        HTTPCookie::cookiesFromSetCookieValue("a=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT", url("http://example.test/")));
    EXPECT_TRUE(storage.cookies().empty());
    storage.setCookies(HTTPCookie::cookiesFromSetCookieValue("b=1", url("http://example.test/")));
    storage.deleteCookie(storage.cookies()[0]);
    EXPECT_TRUE(storage.cookies().empty());
}
