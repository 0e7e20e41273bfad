#include "platform/foundation/URL.h"

#include <gtest/gtest.h>

using namespace quillan::foundation;

namespace {

TEST(URL, PartsOfAFullURL) {
    auto url = URL::parse("https://us%40er:p%3Ass@Example.com:8443/a/b%20c/?q=1&r=%2F#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->user(), "us@er");
    EXPECT_EQ(url->password(), "p:ss");
    EXPECT_EQ(url->host(), "Example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b c");
    EXPECT_EQ(url->percentEncodedPath(), "/a/b%20c/");
    EXPECT_EQ(url->query(), "q=1&r=%2F");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->requestTarget(), "/a/b%20c/?q=1&r=%2F");
    EXPECT_EQ(url->absoluteString(), "https://us%40er:p%3Ass@Example.com:8443/a/b%20c/?q=1&r=%2F#frag");
    EXPECT_EQ(url->resourceSpecifier(), "//us%40er:p%3Ass@Example.com:8443/a/b%20c/?q=1&r=%2F#frag");
}

struct ParseCase {
    const char* text;
    bool valid;
    const char* scheme;
    const char* host;
    int port; // -1: none
    const char* path;
    const char* query;
};

TEST(URL, ParseTable) {
    const ParseCase cases[] = {
        {"http://example.com", true, "http", "example.com", -1, "", ""},
        {"http://example.com/", true, "http", "example.com", -1, "/", ""},
        {"http://[::1]:8080/x", true, "http", "::1", 8080, "/x", ""},
        {"http://host:/x", true, "http", "host", -1, "/x", ""},
        {"mailto:a@b.com?subject=Hi&body=x%20y", true, "mailto", "", -1, "", "subject=Hi&body=x%20y"},
        {"feed.xml?x=1", true, "", "", -1, "feed.xml", "x=1"},
        {"/abs/path", true, "", "", -1, "/abs/path", ""},
        {"file:///tmp/a%20b.txt", true, "file", "", -1, "/tmp/a b.txt", ""},
        {"http://a b.com/", false, "", "", -1, "", ""},
        {"http://host/caf\xC3\xA9", false, "", "", -1, "", ""},
        {"http://host/%zz", false, "", "", -1, "", ""},
        {"http://host/%4", false, "", "", -1, "", ""},
        {"http://host/a#b#c", false, "", "", -1, "", ""},
        {"http://host:80a/", false, "", "", -1, "", ""},
        {"http://host:99999/", false, "", "", -1, "", ""},
        {"http://host/{x}", false, "", "", -1, "", ""},
        {"http://[::1/", false, "", "", -1, "", ""},
    };
    for (const auto& c : cases) {
        auto url = URL::parse(c.text);
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->port().value_or(-1), c.port) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
        EXPECT_EQ(url->query(), c.query) << c.text;
        EXPECT_EQ(url->absoluteString(), c.text);
    }
}

TEST(URL, OpaqueResourceSpecifier) {
    auto url = URL::parse("mailto:someone@example.com?subject=Hello");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->resourceSpecifier(), "someone@example.com?subject=Hello");
}

TEST(URL, ResolveTable) {
    // The reference examples of RFC 3986 section 5.4.
    auto base = URL::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"https://other.org:81/x/../y?z", "https://other.org:81/y?z"},
    };
    for (const auto& [ref, expected] : cases) {
        auto url = URL::parse(ref, *base);
        ASSERT_TRUE(url) << ref;
        EXPECT_EQ(url->absoluteString(), expected) << ref;
    }
    EXPECT_FALSE(URL::parse("a b", *base));
}

TEST(URL, ResolveAgainstHostWithoutPath) {
    auto base = URL::parse("http://example.com");
    ASSERT_TRUE(base);
    EXPECT_EQ(URL::parse("feed.xml", *base)->absoluteString(), "http://example.com/feed.xml");
    EXPECT_EQ(URL::parse("feed.xml", *base)->host(), "example.com");
}

TEST(URL, FileURLsAndPathPieces) {
    URL file = URL::fileURLWithPath("/tmp/my file.tar.gz");
    EXPECT_TRUE(file.isFileURL());
    EXPECT_EQ(file.absoluteString(), "file:///tmp/my%20file.tar.gz");
    EXPECT_EQ(file.path(), "/tmp/my file.tar.gz");
    EXPECT_EQ(file.lastPathComponent(), "my file.tar.gz");
    EXPECT_EQ(file.pathExtension(), "gz");
    auto page = URL::parse("http://h/p.html#top");
    EXPECT_EQ(page->withoutFragment().absoluteString(), "http://h/p.html");
    EXPECT_EQ(*page, *URL::parse("http://h/p.html#top"));
}

} // namespace
