#include "platform/foundation/URL.h"

#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <string>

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

// Letters of other scripts are written as a browser writes them: UTF-8 escapes outside the host,
// IDNA for a server name; what an address may not hold stays refused, with the reason where it is
// more than syntax.
TEST(URL, AddressesInOtherScripts) {
    const struct {
        const char* text;
        const char* written; // nullptr: refused
        const char* why;     // part of whyRefused()
    } cases[] = {
        {"http://127.0.0.1:8080/mp3/\u6e2f\u53e3.mp3", "http://127.0.0.1:8080/mp3/%E6%B8%AF%E5%8F%A3.mp3", ""},
        {"http://example.com/search?q=\u65b0\u95fb&n=1", "http://example.com/search?q=%E6%96%B0%E9%97%BB&n=1", ""},
        {"http://example.com/a#caf\u00e9", "http://example.com/a#caf%C3%A9", ""},
        {"http://example.com/a%20b/\u6e2f?q=%2F\u65b0#%41\u00e9", "http://example.com/a%20b/%E6%B8%AF?q=%2F%E6%96%B0#%41%C3%A9", ""},
        {"http://b\u00fccher.example/", "http://xn--bcher-kva.example/", ""},
        {"https://J\u00f6rg:p\u00e4ss@B\u00dcCHER.example:8443/x", "https://J%C3%B6rg:p%C3%A4ss@xn--bcher-kva.example:8443/x", ""},
        {"http://\u4f8b\u5b50\u3002\u6d4b\u8bd5/", "http://xn--fsqu00a.xn--0zwm56d/", ""},
        {"gap://\u6e2f/x", "gap://%E6%B8%AF/x", ""},
        {"gap://\u6e2f:p:/x", "gap://%E6%B8%AF:p:/x", ""}, // an empty port's ':' kept: it ends the host
        {"http://a\uff0fb.example/", nullptr, "its server name \"a\uff0fb.example\" cannot be written in ASCII"},
        {"http://a\ufffdb.example/", nullptr, "no server name may hold"},
        {"http://a\u05d0.example/", nullptr, "right-to-left"},
        {"http://\u0301a.example/", nullptr, "combining mark"},
        {"http://[::1\u00e9]/", nullptr, ""},
        {"http://example.com/\u6e2f \u53e3", nullptr, ""},
        {"http://example.com/\u6e2f\u3000\u53e3", nullptr, "U+3000, a blank"},
        {"http://example.com/\u0085", nullptr, "U+0085"},
        {"http://example.com/caf\xE9", nullptr, "not UTF-8"},
        {"http://example.com/\xC0\xAF", nullptr, "not UTF-8"},
        {"http://example.com/\xED\xA0\x80", nullptr, "not UTF-8"},
        {"http://example.com/\xE6\xB8", nullptr, "not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        EXPECT_NE(URL::whyRefused(c.text).find(c.why), std::string::npos) << URL::whyRefused(c.text);
        if (!c.written) {
            EXPECT_FALSE(url) << url->absoluteString();
            continue;
        }
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString(), c.written);
        EXPECT_EQ(URL::parse(c.written)->absoluteString(), c.written);
    }
    auto sound = URL::parse("http://example.com/mp3/\u6e2f\u53e3.mp3");
    EXPECT_EQ(sound->path(), "/mp3/\u6e2f\u53e3.mp3");
    EXPECT_EQ(sound->requestTarget(), "/mp3/%E6%B8%AF%E5%8F%A3.mp3");
    EXPECT_EQ(URL::parse("https://J\u00f6rg@b\u00fccher.example/")->user(), "J\u00f6rg");
    // A relative reference as a page resolves it: its server name read by the base's scheme.
    auto base = URL::parse("http://example.com/feeds/news.xml");
    EXPECT_EQ(URL::parse("\u6e2f\u53e3.mp3?t=\u65b0", *base)->absoluteString(),
              "http://example.com/feeds/%E6%B8%AF%E5%8F%A3.mp3?t=%E6%96%B0");
    EXPECT_EQ(URL::parse("//b\u00fccher.example/x", *base)->absoluteString(), "http://xn--bcher-kva.example/x");
    EXPECT_EQ(URL::parse("//\u6e2f/y", *URL::parse("gap://a/x"))->absoluteString(), "gap://%E6%B8%AF/y");
    // For callers that escape by a rule of their own: only an address beyond ASCII is written.
    EXPECT_EQ(URL::writtenInASCII("http://b\u00fccher.example/a%20b"), "http://xn--bcher-kva.example/a%20b");
    EXPECT_EQ(URL::writtenInASCII("http://example.com/a%20b"), std::nullopt);
    EXPECT_EQ(URL::writtenInASCII("http://example.com/\u6e2f \u53e3"), std::nullopt);
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A server name no server can have is no address, in ASCII or in other scripts, and says why: the
// DNS's 253 bytes (the root's dot besides), 63 in a part, 127 parts; a name in other scripts is
// held to those once written in ASCII, and one past 4 KiB, or past 127 parts, is refused unread
// (IDNA's time grows with the square of a name's parts). A scheme that names no server is not held
// to them.
TEST(URL, AServerNameIsHeldToTheDNSsBounds) {
    const std::string bucher = "b\u00fccher.", written = "xn--bcher-kva."; // 14 bytes written
    const std::string longest = repeated(bucher, 18) + "x", longestWritten = repeated(written, 18) + "x";
    const std::string softHyphens = repeated("\u00ad", 2000); // 4,000 bytes IDNA drops
    const struct {
        std::string what;
        std::string host;
        std::string written; // "": refused
        std::string why;     // part of whyRefused()
    } cases[] = {
        {"253 bytes of ASCII", repeated("abcdefghi.", 25) + "abc", repeated("abcdefghi.", 25) + "abc", ""},
        {"253 bytes and the root's dot", repeated("abcdefghi.", 25) + "abc.", repeated("abcdefghi.", 25) + "abc.", ""},
        {"254 bytes of ASCII", repeated("abcdefghi.", 25) + "abcd", "",
         "its server name is 254 bytes long, longer than the 253 a server name can be"},
        {"a part of 63", repeated("a", 63) + ".example", repeated("a", 63) + ".example", ""},
        {"a part of 64", repeated("a", 64) + ".example", "",
         "a part of its server name is 64 bytes long, longer than the 63 a part can be"},
        {"128 parts, most empty", repeated(".", 127) + "a", "",
         "its server name has 128 parts, more than the 127 a server name can have"},
        {"a name of 253 bytes in ASCII", longest, longestWritten, ""},
        {"the same, the root's dot after", longest + "\u3002", longestWritten + ".", ""},
        {"254 bytes in ASCII", longest + "y", "",
         "written in ASCII, its server name is 254 bytes long, longer than the 253 a server name can be"},
        {"a part of 63 in ASCII", repeated("\u00fc", 57) + ".example", "xn--tda" + repeated("a", 56) + ".example", ""},
        {"a part of 64 in ASCII", repeated("\u00fc", 58) + ".example", "",
         "written in ASCII, a part of its server name is 64 bytes long, longer than the 63 a part can be"},
        {"a part of 1,001 letters", repeated("\u05d0", 1001) + ".example", "",
         "written in ASCII, a part of its server name is longer than the 63 bytes a part can be"},
        {"4 KiB that mapping shortens", "b" + softHyphens + "\u00fccher.example", "xn--bcher-kva.example", ""},
        {"past 4 KiB", "b" + softHyphens + repeated("\u00ad", 48) + "\u00fccher.example", "",
         "its server name is 4111 bytes long, longer than a server name can be in any script (253 bytes written "
         "in ASCII)"},
        {"128 parts in other scripts", repeated("\u00e9\u3002", 127) + "\u00e9", "",
         "its server name has 128 parts, more than the 127 a server name can have"},
        {"400,000 parts", repeated("\u00e9.", 400000), "",
         "its server name is 1199999 bytes long, longer than a server name can be in any script"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string scheme : {"http", "https", "ws", "file"}) {
            const std::string text = scheme + "://" + c.host + "/x";
            const auto url = URL::parse(text);
            const std::string why = URL::whyRefused(text);
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_EQ(URL::whyServerNameTooLong(text), why);
            if (c.written.empty()) {
                EXPECT_FALSE(url);
                EXPECT_FALSE(c.why.empty() && why.empty()) << "refused without a reason";
                continue;
            }
            ASSERT_TRUE(url) << why;
            EXPECT_EQ(url->host(), c.written);
            EXPECT_EQ(URL::parse(url->absoluteString()), url);
        }
        // Against a page, as its links are read; a scheme that names no server only escapes.
        EXPECT_EQ(URL::parse("//" + c.host + "/x", *URL::parse("http://example.com/")).has_value(), !c.written.empty());
        EXPECT_TRUE(URL::parse("//" + c.host + "/x", *URL::parse("gap://a/x")));
        EXPECT_TRUE(URL::parse("gap://" + c.host + "/x"));
    }
    // Refused for another reason, or not refused: no name too long.
    for (const char* text : {"http://a\uff0fb.example/", "http://example.com/caf\xE9", "http://example.com/"})
        EXPECT_EQ(URL::whyServerNameTooLong(text), "") << text;
}

TEST(URL, OpaqueResourceSpecifier) {
    auto url = URL::parse("mailto:someone@example.com?subject=Hello");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->resourceSpecifier(), "someone@example.com?subject=Hello");
}

TEST(URL, ResolveTable) {
    // The reference examples of RFC 3986 section 5.4, normal (5.4.1) and abnormal (5.4.2).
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
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        // The strict reading: a scheme written is the reference's own.
        {"http:g", "http:g"},
        {"https://other.org:81/x/../y?z", "https://other.org:81/y?z"},
        // Dot segments that leave "//" at the head of a path without authority: no host is made.
        {"g:/.././/x", "g:/.//x"},
        {"//h:/x", "http://h:/x"},
    };
    for (const auto& [ref, expected] : cases) {
        auto url = URL::parse(ref, *base);
        ASSERT_TRUE(url) << ref;
        EXPECT_EQ(url->absoluteString(), expected) << ref;
    }
    EXPECT_FALSE(URL::parse("a b", *base));
}

// A page resolves every address it names against its own before any check, and its address may be
// megabytes long: resolving takes time in proportion to the address, whatever its dot segments (taking
// each off the front of the rest cost the rest each time: 2 MB took 17 seconds).
TEST(URL, ResolvingAnAddressOfMegabytesOfDotSegmentsTakesTimeInProportionToIt) {
    const auto repeated = [](const std::string& text, std::size_t times) {
        std::string out;
        out.reserve(text.size() * times);
        for (std::size_t i = 0; i < times; ++i) out += text;
        return out;
    };
    const URL base = *URL::parse("http://a/b/c/d;p?q");
    const struct {
        const char* what;
        std::string reference;
        std::string resolved;
    } cases[] = {
        {"segments each taken off again", repeated("a/../", 400000) + "g", "http://a/b/c/g"},
        {"the same from the root", "/" + repeated("a/../", 400000) + "g", "http://a/g"},
        {"the same in an absolute address", "http://h/" + repeated("a/../", 400000) + "g", "http://h/g"},
        {"climbing past the root", repeated("../", 700000) + "g", "http://a/g"},
        {"single dots", repeated("./", 1000000) + "g", "http://a/b/c/g"},
        {"deep, then back up", repeated("a/", 500000) + repeated("../", 500000) + "g", "http://a/b/c/g"},
        {"dot-dots from the root", repeated("/..", 700000), "http://a/"},
        {"segments that stay", repeated("ab/", 700000), "http://a/b/c/" + repeated("ab/", 700000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double began = quillan::test::threadSeconds();
        const auto url = URL::parse(c.reference, base);
        const double spent = quillan::test::threadSeconds() - began;
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString(), c.resolved);
        // Milliseconds in any build; the square of 2 MB is many seconds.
        EXPECT_LT(spent, 1.0 * quillan::test::kSlowBuildFactor);
    }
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
