#include "platform/network/HTTPCookie.h"

#include <gtest/gtest.h>

#include <algorithm>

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
        SetCookieCase{"NoNameRefused", "=1", "http://example.test/", 0, "", "", false, false, false},
        // Public suffixes are nobody's site: a cookie may not widen itself to one.
        SetCookieCase{"PublicSuffixRefused", "a=1; Domain=co.uk", "http://evil.co.uk/", 0, "", "", false, false, false},
        SetCookieCase{"DottedPublicSuffixRefused", "a=1; Domain=.co.uk", "http://www.evil.co.uk/", 0, "", "", false, false, false},
        SetCookieCase{"RegistrableDomainKept", "a=1; Domain=evil.co.uk", "http://www.evil.co.uk/", 1, "evil.co.uk", "/", false, false, true},
        SetCookieCase{"PrivateSuffixRefused", "a=1; Domain=github.io", "http://someone.github.io/", 0, "", "", false, false, false},
        SetCookieCase{"TopLevelComRefused", "a=1; Domain=com", "http://www.example.com/", 0, "", "", false, false, false},
        SetCookieCase{"ParentDomainKept", "a=1; Domain=example.com", "http://a.b.example.com/", 1, "example.com", "/", false, false, true},
        // A host that is itself a public suffix keeps the cookie to itself.
        SetCookieCase{"HostThatIsASuffixKeepsItsCookie", "a=1; Domain=co.uk", "http://co.uk/", 1, "co.uk", "/", true, false, true},
        // Control characters (a bare CR would travel back in the Cookie header) drop the cookie.
        SetCookieCase{"BareCarriageReturnRefused", "a=1\rX-Injected: 1", "http://example.test/", 0, "", "", false, false, false},
        SetCookieCase{"NulRefused", std::string("a=1\0b", 5), "http://example.test/", 0, "", "", false, false, false},
        SetCookieCase{"ControlInPathRefused", "a=1; Path=/\x01", "http://example.test/", 0, "", "", false, false, false},
        SetCookieCase{"TabKept", "a=1\t2", "http://example.test/", 1, "example.test", "/", true, false, true},
        // 4,096 bytes of name and value at most.
        SetCookieCase{"LargestCookieKept", "n=" + std::string(4095, 'v'), "http://example.test/", 1, "example.test", "/", true, false, true},
        SetCookieCase{"OversizedCookieRefused", "n=" + std::string(4096, 'v'), "http://example.test/", 0, "", "", false, false, false}),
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

TEST(CookieStorage, RefusesCookiesThatCouldBreakTheirHeader) {
    HTTPCookieStorage storage;
    HTTPCookie c;
    c.domain = "example.test";
    c.path = "/";
    for (std::string value : {std::string("1\r\nX-Injected: 1"), std::string("1\r"), std::string("a\0b", 3),
                              std::string("x;y"), std::string(4096, 'v')}) {
        c.name = "n";
        c.value = value;
        EXPECT_FALSE(storage.setCookie(c)) << value.size();
    }
    c.name = "bad\nname";
    c.value = "1";
    EXPECT_FALSE(storage.setCookie(c));
    EXPECT_TRUE(storage.cookies().empty());
    c.name = "good";
    EXPECT_TRUE(storage.setCookie(c));
}

TEST(CookieStorage, LimitsPerSiteAndInAllEvictTheOldestFirst) {
    HTTPCookieStorage storage;
    auto set = [&](const std::string& header, const char* from) {
        return storage.setCookies(HTTPCookie::cookiesFromSetCookieValue(header, url(from))).size();
    };
    // One site, through its hosts and its own domain: 50 at most, the newest kept.
    for (int i = 0; i < 120; ++i) {
        const char* from = i % 3 == 0 ? "http://a.site.test/" : i % 3 == 1 ? "http://b.site.test/" : "http://site.test/";
        ASSERT_EQ(set("c" + std::to_string(i) + "=1" + (i % 2 ? "; Domain=site.test" : ""), from), 1u);
    }
    auto all = storage.cookies();
    ASSERT_EQ(all.size(), HTTPCookieStorage::kMaxCookiesPerDomain);
    EXPECT_EQ(all.front().name, "c70");
    EXPECT_EQ(all.back().name, "c119");
    // Other sites are not touched by it.
    ASSERT_EQ(set("other=1", "http://other.test/"), 1u);
    for (int i = 120; i < 130; ++i) set("c" + std::to_string(i) + "=1", "http://site.test/");
    EXPECT_EQ(storage.cookiesForURL(url("http://other.test/")).size(), 1u);
    all = storage.cookies();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const HTTPCookie& c) { return c.domain.ends_with("site.test"); }),
              50);
    EXPECT_EQ(all.back().name, "c129");

    // 3,000 in all, across sites: the oldest go.
    storage.removeAll();
    for (int site = 0; site < 70; ++site)
        for (int i = 0; i < 50; ++i)
            set("c" + std::to_string(i) + "=1", ("http://s" + std::to_string(site) + ".test/").c_str());
    all = storage.cookies();
    ASSERT_EQ(all.size(), HTTPCookieStorage::kMaxCookies);
    EXPECT_EQ(all.front().domain, "s10.test");
    EXPECT_EQ(all.back().domain, "s69.test");
    // Replacing a cookie does not count twice.
    set("c49=2", "http://s69.test/");
    EXPECT_EQ(storage.cookies().size(), HTTPCookieStorage::kMaxCookies);
}

TEST(PublicSuffixes, KnownSuffixesAndSites) {
    EXPECT_TRUE(isPublicSuffix("com"));
    EXPECT_TRUE(isPublicSuffix("co.uk"));
    EXPECT_TRUE(isPublicSuffix("github.io"));
    EXPECT_FALSE(isPublicSuffix("example.com"));
    EXPECT_EQ(registrableDomain("a.b.example.co.uk"), "example.co.uk");
    EXPECT_EQ(registrableDomain("www.example.com"), "example.com");
    EXPECT_EQ(registrableDomain("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(registrableDomain("co.uk"), "co.uk");
}
