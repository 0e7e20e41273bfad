/*
 * Checks how the application's configuration is loaded from the bundle's property list into a
 * private writable copy in the home, and when that copy is kept, replaced, moved or set aside. The
 * fixture tests write a bundle file, read through the static accessors of GlobalVariables, then
 * compare the answers with the files on disk and the captured log. A new launch is imitated by
 * dropping the current holder, and also the standard defaults where these must be read from disk
 * again. Holder, defaults, home directory and shared keychain belong to the whole process, so
 * files and keychain have to be in place before the first read after a reset. The
 * ConfigurationCheck tests need no files: they hand a dictionary to the check and compare its
 * message word for word.
 */
#include "src/core/GlobalVariables.h"

#include "tests/core/sandbox.h"

#include "platform/foundation/Log.h"

#include <fstream>
#include <functional>
#include <map>
#include <tuple>

using namespace quillan;
using core::GlobalVariables;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Adds nothing to the sandbox but a suite name; ConfigurationCopy derives from it to start from an
// older version's home.
class GlobalVariablesTest : public core_test::SandboxTest {};

// Builds a fresh, equal dictionary on each call, so a test can write one and compare the result
// with another. It holds nothing the copy leaves out, which lets tests compare the file on disk
// with it whole.
Dictionary seed() {
    return Dictionary{{"tarsel_host", "http://127.0.0.1:1"},
                      {"application", Dictionary{{"pk", 42}}},
                      {"modules", Array{Value(Dictionary{{"fields", Dictionary{{"name", "News"}}}})}}};
}

TEST_F(GlobalVariablesTest, FirstRunSeedsTheCopyLaterRunsUseIt) {
    writeSeed(seed());
    // Nothing asks for a load beforehand: this first read has to find the bundle file, make the
    // copy and store its path, which the lines below then look at.
    EXPECT_EQ(GlobalVariables::getPlist(), seed());
    EXPECT_TRUE(GlobalVariables::vars()->isLoaded());
    // The stored path is relative to the home, so it still names the right file once the home is
    // moved or copied.
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults()->stringForKey(core::kGlobalPlistDefaultsKey),
              "Library/configuration/global.plist");
    EXPECT_EQ(GlobalVariables::copyPath(), copyPath());
    // The mask drops bits such as set-user-id, and what remains must be exactly 0600: read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(std::filesystem::status(copyPath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(foundation::PropertyList::readFile(copyPath()), Value(seed()));
    EXPECT_FALSE(std::filesystem::exists(home_ + "/Documents/configuration"));

    // Second run: the stored copy is used.
    GlobalVariables::resetForTesting();
    EXPECT_EQ(GlobalVariables::getPlist(), seed());

    // The copy was deleted: the seed is copied again.
    writeSeed(Dictionary{{"tarsel_host", "changed"}});
    // The bundle file was changed first so that the answer shows its source: the old copy would
    // still give the first address, the new seed gives "changed".
    std::filesystem::remove(copyPath());
    GlobalVariables::resetForTesting();
    EXPECT_EQ(GlobalVariables::getPlist(), (Dictionary{{"tarsel_host", "changed"}}));
}

// The stories a feed keeps size every refresh, its store and what a run prints: the check takes a
// whole number from 0 (100, as none) to its bound, given as a number or as text, and nothing else.
TEST(ConfigurationCheck, TheStoriesAFeedKeepsAreBounded) {
    // The start shared by the messages about a number out of bounds; a case appends the number as
    // the check understood it and then the reason.
    const std::string over = "the configuration's \"max_stories\" is ";
    const std::string notWhole = "the configuration's \"max_stories\" is not a whole number of stories";
    // Text may have spaces around its digits (" 25 "), but "1e3" is not read as 1000. A real
    // number passes when it is whole, so 5000.0 is accepted and 2.5 is not. A value too large for
    // 64 bits is held at 9223372036854775807 rather than wrapping round, so the twenty-digit text
    // and 1e300 are refused with the same number.
    const struct {
        const char* what;
        Value stories;
        // No value means the configuration is accepted; otherwise this is the complete message.
        std::optional<std::string> problem;
    } cases[] = {
        {"none", Value(), std::nullopt},
        {"0, for 100", Value(0), std::nullopt},
        {"25 as text", Value(" 25 "), std::nullopt},
        {"the bound as a real number", Value(5000.0), std::nullopt},
        {"one past the bound", Value(5001), over + "5001, more than the 5000 stories a feed may keep"},
        {"a million as text", Value("1000000"), over + "1000000, more than the 5000 stories a feed may keep"},
        {"past what a number holds", Value("99999999999999999999"),
         over + "9223372036854775807, more than the 5000 stories a feed may keep"},
        {"1e300", Value(1e300), over + "9223372036854775807, more than the 5000 stories a feed may keep"},
        {"negative", Value(-1), over + "-1, fewer than none"},
        {"negative text", Value("-25"), over + "-25, fewer than none"},
        {"a fraction", Value(2.5), notWhole},
        {"words", Value("many"), notWhole},
        {"an exponent as text", Value("1e3"), notWhole},
        {"empty text", Value(""), notWhole},
        {"a switch", Value(true), notWhole},
        {"a list", Value(Array{Value(25)}), notWhole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Dictionary settings{{"ad_type", ""}};
        // A null stands for a setting that is absent, so the key is left out instead of being
        // stored with a null value.
        if (!c.stories.isNull()) settings.set("max_stories", c.stories);
        // The single empty module is acceptable to this check, as the cases without a problem
        // show, so a message can come only from the stories setting.
        const Dictionary configuration{{"configuration", settings}, {"modules", Array{Value(Dictionary{})}}};
        EXPECT_EQ(GlobalVariables::configurationProblem(configuration), c.problem);
    }
}

// A module's address whose server name no server can have (past the DNS's 253 bytes written in
// ASCII, or far past it in other scripts, which IDNA would take seconds to write) is refused with
// the configuration, naming the module; any other address, or text that is no address for another
// reason, is left for its tab to say.
TEST(ConfigurationCheck, AFeedAddressPastAServerNamesBoundsIsRefused) {
    // Builds names of an exact length, which would be unreadable if spelled out.
    const auto repeated = [](std::string_view text, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += text;
        return out;
    };
    // 25 times the ten bytes of "abcdefghi." make 250, and "abc" brings them to 253, the longest
    // name accepted. The cases that add a "d" reach 254. The parts stay far below the DNS's 63
    // bytes for a single label, so only the total length is tested.
    const std::string longest = repeated("abcdefghi.", 25) + "abc"; // 253 bytes
    // Modules are counted from 1 in the message, and the one under test stands second. The
    // parenthesis opened here is closed by the text a case appends.
    const std::string refusal = "the configuration's module 2 (\"Far\") has a \"url\" that is no address (";
    const struct {
        const char* what;
        Value module;
        // No value where the length of a server name is not the matter: a character IDNA refuses,
        // a scheme without a server, a mail address, a url that is a number, or a module that is
        // no dictionary. An address without a scheme ("//name/...") is still measured, and so is
        // an album's.
        std::optional<std::string> problem;
    } cases[] = {
        {"a name of 253 bytes", Value(Dictionary{{"fields", Dictionary{{"name", "Far"}, {"url", "http://" + longest + "/f.xml"}}}}),
         std::nullopt},
        {"a name of 254 bytes",
         Value(Dictionary{{"fields", Dictionary{{"name", "Far"}, {"url", "http://" + longest + "d/f.xml"}}}}),
         refusal + "its server name is 254 bytes long, longer than the 253 a server name can be)"},
        {"an album's name of 400,000 parts",
         Value(Dictionary{{"fields", Dictionary{{"name", "Far"}, {"type", "album"}, {"url", "http://" + repeated("\u00e9.", 400000) + "/p.xml"}}}}),
         refusal + "its server name is 1199999 bytes long, longer than a server name can be in any script (253 bytes "
                   "written in ASCII))"},
        {"a name of 254 bytes in ASCII",
         Value(Dictionary{{"fields", Dictionary{{"name", "Far"}, {"url", "https://" + repeated("b\u00fccher.", 18) + "xy/"}}}}),
         refusal + "written in ASCII, its server name is 254 bytes long, longer than the 253 a server name can be)"},
        {"a relative address", Value(Dictionary{{"fields", Dictionary{{"name", "Far"}, {"url", "//" + longest + "d/f.xml"}}}}),
         refusal + "its server name is 254 bytes long, longer than the 253 a server name can be)"},
        {"a name IDNA cannot write", Value(Dictionary{{"fields", Dictionary{{"name", "Far"}, {"url", "http://a\uff0fb.example/"}}}}),
         std::nullopt},
        {"a scheme that names no server", Value(Dictionary{{"fields", Dictionary{{"name", "Far"}, {"url", "gap://" + longest + "d/"}}}}),
         std::nullopt},
        {"an e-mail module's address", Value(Dictionary{{"fields", Dictionary{{"name", "Far"}, {"type", "message"}, {"url", "a@" + longest + "d"}}}}),
         std::nullopt},
        {"a url that is no text", Value(Dictionary{{"fields", Dictionary{{"name", "Far"}, {"url", 5}}}}), std::nullopt},
        {"no fields", Value("Far"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An acceptable module comes first, so the message is right only if the check goes on past
        // it and names the position and name of the second.
        const Dictionary configuration{
            {"modules", Array{Value(Dictionary{{"fields", Dictionary{{"name", "News"}, {"url", "http://127.0.0.1:9/n.xml"}}}}),
                              c.module}}};
        EXPECT_EQ(GlobalVariables::configurationProblem(configuration), c.problem);
    }
}

// Launches in one home, each with a bundle file and, optionally, a remote update installed
// during the run: the copy follows the bundle file, and keeps the update while the file is the
// same.
TEST_F(GlobalVariablesTest, TheCopyFollowsTheBundleFileAndKeepsUpdatesWhileItIsTheSame) {
    const Dictionary first{{"tarsel_host", "first"}};
    const Dictionary edited{{"tarsel_host", "edited"}};
    // An update the app can run with: it names a module.
    const Dictionary update{{"tarsel_host", "update"},
                            {"modules", Array{Value(Dictionary{{"fields", Dictionary{{"name", "News"}}}})}}};
    // The rows are consecutive launches in one home and depend on their order: a row finds the
    // copy, its digest and any update that the rows before it left.
    struct Launch {
        const char* what;
        Dictionary bundle;
        std::string expected; // tarsel_host as the launch finds it
        // Whether the log must say that an existing copy was replaced. It is false for the first
        // launch, where the copy is made for the first time.
        bool reseeded;
        bool updates;         // a remote update is installed during the run
    } launches[] = {
        {"first launch", first, "first", false, true},
        {"same bundle after an update", first, "update", false, false},
        {"same bundle again", first, "update", false, false},
        {"the bundle's file edited", edited, "edited", true, false},
        {"the edited file again", edited, "edited", false, true},
        {"kept while the file stays", edited, "update", false, false},
        {"back to the first file", first, "first", true, true},
    };
    for (const auto& launch : launches) {
        SCOPED_TRACE(launch.what);
        // The file is written again even when its dictionary is unchanged. A rewritten file with
        // the same content must count as the same file, or the second launch would lose the
        // update.
        writeSeed(launch.bundle);
        // Captured anew for each launch, so a message about seeding from an earlier row cannot
        // satisfy or spoil the check below.
        foundation::LogCapture log;
        GlobalVariables::resetForTesting();
        EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), launch.expected);
        EXPECT_EQ(log.contains("seeding the copy again"), launch.reseeded) << log.text();
        // Installed after the checks, so an update first shows in the row that follows. The row
        // "the edited file again" still reads "edited", and the next one reads "update".
        if (launch.updates) {
            ASSERT_TRUE(GlobalVariables::vars()->installUpdateReply(
                200, *foundation::PropertyList::write(Value(update), foundation::PropertyListFormat::XML)));
        }
    }
    // The same dictionary written otherwise (binary) is another file: an update of the app.
    ASSERT_TRUE(foundation::PropertyList::writeFile(Value(first), bundle_ + "/global.plist",
                                                    foundation::PropertyListFormat::Binary));
    // The last row left an update in the copy, so reading "first" here proves that the copy was
    // replaced. The comparison is therefore of the file's bytes, not of the dictionary they hold.
    GlobalVariables::resetForTesting();
    EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "first");
    EXPECT_EQ(foundation::PropertyList::readFile(copyPath()), Value(first));
}

// The digest of the bundle file lies beside the copy, under the copy's name with a suffix. When it
// is empty, different or gone, nothing shows that the copy belongs to this bundle file, so the
// bundle wins and the update is given up.
TEST_F(GlobalVariablesTest, ADigestRecordThatIsMissingOrWrongSeedsAgain) {
    writeSeed(seed());
    // Asking for the holder seeds the copy and writes its digest first, so the loop starts with a
    // record it can spoil.
    ASSERT_TRUE(GlobalVariables::vars()->persistWithNewDictionary(Dictionary{{"tarsel_host", "update"}}));
    // The type of the list is spelled out because a bare list mixing string literals with nullptr
    // has no single type to deduce. The null stands for a record that is removed.
    for (const char* record : std::initializer_list<const char*>{"", "0123", nullptr}) {
        if (record) std::ofstream(copyPath() + core::kConfigurationSeedDigestSuffix, std::ios::trunc) << record;
        else std::filesystem::remove(copyPath() + core::kConfigurationSeedDigestSuffix);
        // Repeated in each round because the round before ended with the seed in the copy. It also
        // runs after the record was spoiled: if persisting wrote a matching digest, the next
        // launch would keep the update and the check below would fail.
        ASSERT_TRUE(GlobalVariables::vars()->persistWithNewDictionary(Dictionary{{"tarsel_host", "update"}}));
        GlobalVariables::resetForTesting();
        // A null character pointer must not be streamed, so the round without a record gets a text
        // of its own.
        EXPECT_EQ(GlobalVariables::getPlist(), seed()) << (record ? record : "(no record)");
    }
}

TEST_F(GlobalVariablesTest, WithoutAWritableCopyTheSeedIsReadAndNeverReplaced) {
    writeSeed(seed());
    // A file where the configuration folder should be: the copy cannot be made.
    std::filesystem::create_directories(home_ + "/Library");
    // A plain file with the folder's name makes creating the folder fail for whichever user runs
    // the tests, where a read-only folder would not stop root.
    std::ofstream(home_ + "/Library/configuration") << "x";
    EXPECT_EQ(GlobalVariables::getPlist(), seed());
    // The path is not stored when no copy could be made, so the defaults do not name a file that
    // does not exist.
    EXPECT_TRUE(foundation::UserDefaults::standardUserDefaults()->objectForKey(core::kGlobalPlistDefaultsKey).isNull());
    EXPECT_FALSE(GlobalVariables::vars()->persistWithNewDictionary(Dictionary{{"a", 1}}));
    // After the refused write the dictionary in memory is still the seed: the holder does not go
    // on with values it could not save.
    EXPECT_EQ(GlobalVariables::getPlist(), seed());
}

// Covers the older text form of property lists: a comment line, braces for dictionaries,
// parentheses for arrays, and a bare word (News) as a string. Digits in a key path index an array
// from 0.
TEST_F(GlobalVariablesTest, AnOldStyleSeedIsReadAsWell) {
    std::ofstream(bundle_ + "/global.plist") << "// an older app's configuration\n"
                                                "{ tarsel_host = \"http://127.0.0.1:1\"; modules = ( { fields = { name = News; }; } ); }";
    EXPECT_TRUE(GlobalVariables::vars()->isLoaded());
    EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "http://127.0.0.1:1");
    EXPECT_EQ(GlobalVariables::textForKeyPath("modules.0.fields.name"), "News");
}

// A seed some editor saved with the byte-order mark of UTF-8 is read; one saved in another
// encoding is none, and the run says why (see the reader's reasons).
TEST_F(GlobalVariablesTest, ASeedAfterAByteOrderMarkIsReadAndOneInUTF16IsNot) {
    const std::string xml =
        foundation::stringFromData(*foundation::PropertyList::write(Value(seed()), foundation::PropertyListFormat::XML));
    // FF FE is the byte-order mark of little-endian UTF-16. The XML of this seed is plain ASCII,
    // so putting a zero byte after each character is enough to convert it.
    std::string utf16 = "\xFF\xFE";
    for (char c : xml) utf16 += std::string{c, '\0'};
    for (const auto& [what, bytes, loads] : {std::tuple{"a mark", "\xEF\xBB\xBF" + xml, true},
                                              std::tuple{"UTF-16", utf16, false}}) {
        SCOPED_TRACE(what);
        // Each case needs a new home. Otherwise the UTF-16 case would start beside the copy and
        // the stored path that the readable seed had left.
        TearDown();
        SetUp();
        // Binary mode keeps the bytes exactly as built, with no translation of line ends.
        std::ofstream(bundle_ + "/global.plist", std::ios::binary) << bytes;
        EXPECT_EQ(GlobalVariables::vars()->isLoaded(), loads);
        if (loads) {
            EXPECT_EQ(GlobalVariables::getPlist(), seed());
        }
    }
}

TEST_F(GlobalVariablesTest, NothingToLoadIsReportedWithoutACrash) {
    // The capture starts before the first access, because the error is reported while loading and
    // loading happens on that access.
    foundation::LogCapture log;
    EXPECT_TRUE(GlobalVariables::getPlist().empty());
    EXPECT_FALSE(GlobalVariables::vars()->isLoaded());
    EXPECT_TRUE(log.contains(core::kGlobalVariablesInitError));
}

TEST_F(GlobalVariablesTest, PersistWritesThenSwaps) {
    writeSeed(seed());
    auto vars = GlobalVariables::vars();
    // An absent dictionary is refused and leaves the configuration alone, unlike a small one,
    // which replaces the whole of it: afterwards the modules of the seed are gone.
    EXPECT_FALSE(vars->persistWithNewDictionary(std::nullopt));
    Dictionary smaller{{"tarsel_host", "h"}};
    EXPECT_TRUE(vars->persistWithNewDictionary(smaller));
    EXPECT_EQ(GlobalVariables::getPlist(), smaller);
    EXPECT_EQ(foundation::PropertyList::readFile(copyPath()), Value(smaller));
}

TEST_F(GlobalVariablesTest, TypedReadersTakeNumbersOrTextAndAbsentReadsEmpty) {
    // The same kinds of setting appear as text and as native values on purpose, because
    // configurations write them either way.
    writeSeed(Dictionary{
        {"configuration", Dictionary{{"login", "true"},
                                     {"encryption", true},
                                     {"share_email", "0"},
                                     {"max_stories", "25"},
                                     {"header_bg_red", 127.5},
                                     {"header_bg_green", "12.25"},
                                     {"ad_type", "mirabel"}}},
        {"build", Dictionary{{"pk", 7}}},
        {"modules", Array{Value(Dictionary{{"fields", Dictionary{{"name", "News"}}}})}},
    });
    // The readers judge a value separately. The text "true" is true as a switch but 0 as a number,
    // while a real true is 1 and reads as the text "1". Integers are cut, not rounded: 127.5 gives
    // 127 and "12.25" gives 12. A word such as "mirabel" is false and 0, yet still readable as
    // text.
    struct Case {
        const char* path;
        bool b;
        long long i;
        double f;
        // No value when the path leads to nothing a text can be made of: a missing key, an index
        // past the array's end (modules.3), a path that goes on below a number (build.pk.deeper)
        // or a dictionary itself. The other readers then answer false and 0.
        std::optional<std::string> text;
    } cases[] = {
        {"configuration.login", true, 0, 0.0, "true"},
        {"configuration.encryption", true, 1, 1.0, "1"},
        {"configuration.share_email", false, 0, 0.0, "0"},
        {"configuration.max_stories", true, 25, 25.0, "25"},
        {"configuration.header_bg_red", true, 127, 127.5, "127.5"},
        {"configuration.header_bg_green", true, 12, 12.25, "12.25"},
        {"configuration.ad_type", false, 0, 0.0, "mirabel"},
        {"build.pk", true, 7, 7.0, "7"},
        {"modules.0.fields.name", false, 0, 0.0, "News"},
        {"configuration.absent", false, 0, 0.0, std::nullopt},
        {"modules.3.fields.name", false, 0, 0.0, std::nullopt},
        {"build.pk.deeper", false, 0, 0.0, std::nullopt},
        {"configuration", false, 0, 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GlobalVariables::boolForKeyPath(c.path), c.b) << c.path;
        EXPECT_EQ(GlobalVariables::integerForKeyPath(c.path), c.i) << c.path;
        EXPECT_DOUBLE_EQ(GlobalVariables::floatForKeyPath(c.path), c.f) << c.path;
        EXPECT_EQ(GlobalVariables::textForKeyPath(c.path), c.text) << c.path;
    }
}

// ---- A look before the run goes ahead ------------------------------------------------------------

// For each state a home can be in, the look answers the configuration the run will then use, and
// leaves every file of the home as it was; only the holder made for writing changes them.
TEST_F(GlobalVariablesTest, ALookWithoutWritingAnswersWhatTheRunWillUseAndChangesNothing) {
    const Dictionary update{{"tarsel_host", "update"}};
    const Dictionary other{{"tarsel_host", "another bundle"}};
    const Dictionary older{{"tarsel_host", "older version"}};
    // Imitates a complete launch: defaults and holder are dropped, and the read that follows makes
    // the copy and stores its path.
    auto launch = [] {
        foundation::UserDefaults::resetStandardUserDefaults();
        GlobalVariables::resetForTesting();
        return GlobalVariables::getPlist();
    };
    // Synchronizing writes the setting to disk; without it the path would be lost when the
    // defaults are dropped before the look. ASSERT_TRUE returns from the function it stands in, so
    // a failure here leaves only the lambda, which must return nothing.
    auto nameLegacyCopy = [this] {
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setObject(Value(legacyCopyPath()), core::kGlobalPlistDefaultsKey);
        ASSERT_TRUE(defaults->synchronize());
    };
    // A state is made in a new home whose bundle file already holds the seed. Its expected
    // dictionary is checked twice, for the look and then for the holder that writes.
    struct State {
        const char* what;
        std::function<void()> make;
        Dictionary expected;
    } states[] = {
        {"a fresh home", [] {}, seed()},
        {"a copy holding the server's update",
         [&] {
             launch();
             ASSERT_TRUE(GlobalVariables::vars()->persistWithNewDictionary(update));
         },
         update},
        {"a copy seeded from another bundle file",
         [&] {
             launch();
             ASSERT_TRUE(GlobalVariables::vars()->persistWithNewDictionary(update));
             writeSeed(other);
         },
         other},
        {"a copy that is no dictionary",
         [&] {
             // The launch first makes a sound copy with its path and digest, so the broken text is
             // the one thing wrong with this home.
             launch();
             std::ofstream(copyPath(), std::ios::trunc) << "<plist><dict><key>broken";
         },
         seed()},
        {"an older version's copy its path names",
         [&] {
             std::filesystem::create_directories(home_ + "/Documents/configuration");
             ASSERT_TRUE(foundation::PropertyList::writeFile(Value(older), legacyCopyPath()));
             nameLegacyCopy();
         },
         older},
        {"an older version's path to a copy that is gone", [&] { nameLegacyCopy(); }, seed()},
        {"a copy in Documents no setting names",
         [&] {
             // After this launch the defaults name the copy in Library, so the file added in
             // Documents is one that no setting points to, and its dictionary must not be used.
             launch();
             std::filesystem::create_directories(home_ + "/Documents/configuration");
             ASSERT_TRUE(foundation::PropertyList::writeFile(Value(older), legacyCopyPath()));
         },
         seed()},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.what);
        TearDown();
        SetUp();
        writeSeed(seed());
        state.make();
        // Making the state may have left defaults and a holder in memory. Both are dropped so that
        // the look works from the files, as a new process would.
        foundation::UserDefaults::resetStandardUserDefaults();
        GlobalVariables::resetForTesting();
        // Taken after the state is made and before the look, so a difference found later can only
        // come from the look or its refused write.
        const auto before = quillan::test::filesUnder(home_);

        auto look = GlobalVariables::openWithoutWriting();
        EXPECT_TRUE(look->isLoaded());
        EXPECT_EQ(GlobalVariables::getPlist(), state.expected);
        EXPECT_FALSE(look->persistWithNewDictionary(Dictionary{{"tarsel_host", "refused"}}));
        // This must be compared before the writing holder is opened, since that one may seed, move
        // or replace files in the home.
        EXPECT_EQ(quillan::test::filesUnder(home_), before);

        // Opening for writing does not upgrade the look: it puts another holder in its place,
        // which vars() then returns. A second call returns that same holder instead of loading
        // again.
        auto holder = GlobalVariables::openForWriting();
        EXPECT_NE(holder, look);
        EXPECT_EQ(GlobalVariables::vars(), holder);
        EXPECT_EQ(GlobalVariables::getPlist(), state.expected);
        EXPECT_TRUE(std::filesystem::exists(copyPath()));
        EXPECT_EQ(GlobalVariables::openForWriting(), holder);
    }
}

// ---- Where the writable copy is found ------------------------------------------------------------

// A home as an older version left it: the copy made in Documents and its absolute path stored.
class ConfigurationCopy : public GlobalVariablesTest {
protected:
    // The base class comes first because it provides the home and bundle used here. The old copy
    // says "home A", which the seed does not, so a test can tell which of the two was read.
    void SetUp() override {
        GlobalVariablesTest::SetUp();
        writeSeed(seed());
        std::filesystem::create_directories(home_ + "/Documents/configuration");
        ASSERT_TRUE(foundation::PropertyList::writeFile(Value(Dictionary{{"tarsel_host", "home A"}}), legacyCopyPath()));
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setObject(Value(legacyCopyPath()), core::kGlobalPlistDefaultsKey);
        ASSERT_TRUE(defaults->synchronize());
    }
    // The next launch, in `home`.
    void relaunchIn(const std::string& home) {
        home_ = home;
        // The home is set before the defaults are dropped, because their file lies in the home's
        // Library/Preferences. In the other order, a read in between could bring back the previous
        // home's defaults.
        foundation::setHomeDirectory(home);
        foundation::UserDefaults::resetStandardUserDefaults();
        GlobalVariables::resetForTesting();
    }
    // Returns the setting exactly as stored, so that a relative path can be told from an absolute
    // one.
    std::string storedPath() const {
        return foundation::UserDefaults::standardUserDefaults()->stringForKey(core::kGlobalPlistDefaultsKey);
    }
    // Reads the raw bytes, so files that are no valid property list can be compared too. A file
    // that cannot be opened gives empty text.
    static std::string text(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ConfigurationCopy, AnOlderVersionsCopyInDocumentsIsMovedOnce) {
    for (const char* stored : {"absolute", "relative"}) {
        SCOPED_TRACE(stored);
        if (std::string(stored) == "relative") {
            // The first round has already moved its copy, so the old layout is built again before
            // the absolute path is replaced by a relative one.
            TearDown();
            SetUp();
            foundation::UserDefaults::standardUserDefaults()->setObject(Value("Documents/configuration/global.plist"),
                                                                       core::kGlobalPlistDefaultsKey);
            ASSERT_TRUE(foundation::UserDefaults::standardUserDefaults()->synchronize());
        }
        foundation::LogCapture log;
        relaunchIn(home_);
        EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "home A");
        EXPECT_EQ(storedPath(), "Library/configuration/global.plist");
        EXPECT_TRUE(log.contains("## the path is going to be " + copyPath())) << log.text();
        EXPECT_TRUE(log.contains("Moved the configuration copy")) << log.text();
        EXPECT_FALSE(std::filesystem::exists(legacyCopyPath()));
        // The folder goes with the file once it is empty, which leaves no trace of the old layout
        // in Documents.
        EXPECT_FALSE(std::filesystem::exists(home_ + "/Documents/configuration"));
        EXPECT_EQ(foundation::PropertyList::readFile(copyPath()), Value(Dictionary{{"tarsel_host", "home A"}}));

        // Moved once: a file a page later puts where the copy was is nobody's configuration (and
        // goes at the next launch).
        std::filesystem::create_directories(home_ + "/Documents/configuration");
        ASSERT_TRUE(foundation::PropertyList::writeFile(Value(Dictionary{{"tarsel_host", "planted"}}), legacyCopyPath()));
        relaunchIn(home_);
        EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "home A");
        EXPECT_FALSE(std::filesystem::exists(legacyCopyPath()));
    }
}

// An older version's copy that no setting names (its defaults lost) still holds the secrets where
// a page's file commands read: it is removed at launch, and never taken for the configuration.
TEST_F(ConfigurationCopy, ACopyInDocumentsThatNoSettingNamesIsRemovedAtLaunch) {
    const Value withSecret(Dictionary{{"tarsel_host", "stray"}, {"password", "relay-Secret-4711"}});
    for (const bool libraryCopy : {false, true}) {
        SCOPED_TRACE(libraryCopy ? "beside a copy in Library" : "alone");
        if (libraryCopy) relaunchIn(home_); // moves the named copy to Library
        std::filesystem::create_directories(home_ + "/Documents/configuration");
        ASSERT_TRUE(foundation::PropertyList::writeFile(withSecret, legacyCopyPath()));
        // A copy set aside as unreadable may hold the same secrets as the copy itself, so it has
        // to go as well.
        ASSERT_TRUE(foundation::PropertyList::writeFile(withSecret, legacyCopyPath() + ".corrupt"));
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->removeObjectForKey(core::kGlobalPlistDefaultsKey);
        // The removal must reach the disk, or the relaunch would read the old path and take the
        // file for a copy the settings name.
        ASSERT_TRUE(defaults->synchronize());
        foundation::LogCapture log;
        relaunchIn(home_);
        EXPECT_NE(GlobalVariables::textForKeyPath("tarsel_host"), "stray");
        EXPECT_FALSE(std::filesystem::exists(legacyCopyPath()));
        EXPECT_FALSE(std::filesystem::exists(legacyCopyPath() + ".corrupt"));
        EXPECT_FALSE(std::filesystem::exists(home_ + "/Documents/configuration"));
        EXPECT_TRUE(log.contains("Removed the configuration copy")) << log.text();
        // The content of the stray file must not have been carried over into the copy in Library
        // before it was removed.
        EXPECT_EQ(text(copyPath()).find("stray"), std::string::npos);
    }
}

TEST_F(ConfigurationCopy, AMovedHomeReadsItsOwnCopy) {
    const std::string moved = root_ + "/moved";
    // After the rename the absolute path in the defaults leads nowhere, so the copy can be found
    // only by its place within the new home.
    std::filesystem::rename(home_, moved);
    relaunchIn(moved);
    EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "home A");
    EXPECT_EQ(storedPath(), "Library/configuration/global.plist");
    EXPECT_TRUE(std::filesystem::exists(moved + "/Library/configuration/global.plist"));
}

TEST_F(ConfigurationCopy, ACopiedHomeNeverWritesTheOriginal) {
    const std::string original = home_;
    const std::string copied = root_ + "/copied";
    // Here, unlike in a moved home, the stored absolute path still names an existing file: the
    // original's. Following it would make the copied home read and change the other one.
    std::filesystem::copy(original, copied, std::filesystem::copy_options::recursive);
    relaunchIn(copied);
    EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "home A");
    ASSERT_TRUE(GlobalVariables::vars()->persistWithNewDictionary(Dictionary{{"tarsel_host", "home B"}}));
    EXPECT_EQ(foundation::PropertyList::readFile(copied + "/Library/configuration/global.plist"),
              Value(Dictionary{{"tarsel_host", "home B"}}));
    // The original is still in Documents with its old content, so the launch neither wrote to it
    // nor moved it.
    EXPECT_EQ(foundation::PropertyList::readFile(original + "/Documents/configuration/global.plist"),
              Value(Dictionary{{"tarsel_host", "home A"}}));
}

TEST_F(ConfigurationCopy, ACorruptCopyIsMovedAsideAndSeededAgain) {
    // This first launch moves the copy to Library, so the text broken below is the copy in its
    // present place.
    relaunchIn(home_);
    ASSERT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "home A");
    std::ofstream(copyPath(), std::ios::trunc) << "<plist><dict><key>broken";
    foundation::LogCapture log;
    relaunchIn(home_);
    EXPECT_TRUE(GlobalVariables::vars()->isLoaded());
    EXPECT_EQ(GlobalVariables::getPlist(), seed());
    // The unreadable bytes are kept whole under the new name, and the seed takes their place, so a
    // damaged copy does not stop the launch.
    EXPECT_EQ(text(copyPath() + ".corrupt"), "<plist><dict><key>broken");
    EXPECT_EQ(foundation::PropertyList::readFile(copyPath()), Value(seed()));
    EXPECT_TRUE(log.contains(copyPath() + " is not a readable dictionary (line 1: Premature end of data in tag key "
                                          "line 1): moved it to " + copyPath() + ".corrupt"))
        << log.text();
    // Recovering from the bundle counts as a successful load, so the error for having no
    // configuration must not appear.
    EXPECT_FALSE(log.contains(core::kGlobalVariablesInitError));
}

TEST_F(ConfigurationCopy, TheCopyAndTheDefaultsAreReadableByTheUserAlone) {
    relaunchIn(home_);
    const auto privateFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // Writing again shows that a replaced copy is private too, not only one just made or moved.
    ASSERT_TRUE(GlobalVariables::vars()->persistWithNewDictionary(Dictionary{{"tarsel_host", "update"}}));
    EXPECT_EQ(std::filesystem::status(copyPath()).permissions() & std::filesystem::perms::all, privateFile);
    const std::string defaults = home_ + "/Library/Preferences/quillan.plist";
    EXPECT_EQ(std::filesystem::status(defaults).permissions() & std::filesystem::perms::all, privateFile);

    // Files an older version left readable to all are made private: the copy when the holder
    // reads it, the defaults by the repair a run that goes on asks for (reading them changes
    // nothing).
    const auto readableToAll = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                               std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    std::filesystem::permissions(copyPath(), readableToAll);
    std::filesystem::permissions(defaults, readableToAll);
    relaunchIn(home_);
    EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "update");
    EXPECT_EQ(std::filesystem::status(copyPath()).permissions() & std::filesystem::perms::all, privateFile);
    // Launching has read the defaults but left their mode at 0644, while the copy is already back
    // at 0600.
    EXPECT_EQ(std::filesystem::status(defaults).permissions() & std::filesystem::perms::all, readableToAll);
    foundation::UserDefaults::standardUserDefaults()->repairFile();
    EXPECT_EQ(std::filesystem::status(defaults).permissions() & std::filesystem::perms::all, privateFile);
}

// ---- Secrets the keychain keeps ----------------------------------------------------------------

Value mailAndCommunity(const char* password, const char* secret, const char* relay = "127.0.0.1") {
    auto module = [](const char* name, const char* type, Dictionary settings) {
        return Value(Dictionary{{"fields", Dictionary{{"name", name}, {"type", type},
                                                      {"settings", Dictionary{{"fields", std::move(settings)}}}}}});
    };
    return Value(Dictionary{
        {"tarsel_host", "http://127.0.0.1:1"},
        {"modules", Array{module("News", "feed", Dictionary{}),
                          module("Mail", "message", Dictionary{{"method", "email"}, {"server", relay}, {"password", password}}),
                          module("Community", "ning", Dictionary{{"key", "k"}, {"secret", secret}})}}});
}

TEST_F(ConfigurationCopy, SecretsStayOutOfTheCopyAndComeBackFromTheKeychain) {
    // The steps build on each other in one home. The second does nothing, so its secrets must come
    // from what the first launch put away when it moved the copy.
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* password;
        const char* secret;
    } steps[] = {
        {"an older version's copy with its secrets, moved", [] {}, "relay-Old-1", "ning-Old-1"},
        {"the next launch", [] {}, "relay-Old-1", "ning-Old-1"},
        {"a remote update with new secrets",
         [] {
             ASSERT_TRUE(GlobalVariables::vars()->persistWithNewDictionary(
                 *mailAndCommunity("relay-New-2", "ning-New-2").dictionary()));
         },
         "relay-New-2", "ning-New-2"},
        {"a new bundle file", [this] { writeSeed(*mailAndCommunity("relay-Seed-3", "ning-Seed-3").dictionary()); },
         "relay-Seed-3", "ning-Seed-3"},
    };
    // Replaces the copy that SetUp wrote, at the path the defaults already name, so the first
    // relaunch finds an old copy with its secrets in the clear.
    ASSERT_TRUE(foundation::PropertyList::writeFile(mailAndCommunity("relay-Old-1", "ning-Old-1"), legacyCopyPath()));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // The relaunch drops the holder, so the secrets read below are put together again from the
        // copy and the keychain, not remembered from the step.
        relaunchIn(home_);
        EXPECT_EQ(GlobalVariables::textForKeyPath("modules.1.fields.settings.fields.password"), step.password);
        EXPECT_EQ(GlobalVariables::textForKeyPath("modules.2.fields.settings.fields.secret"), step.secret);
        // An ordinary setting beside the password must survive, which shows that just the secret
        // is taken out and not the whole group.
        EXPECT_EQ(GlobalVariables::textForKeyPath("modules.1.fields.settings.fields.method"), "email");
        // No file of the home holds a secret in the clear.
        for (const auto& file : std::filesystem::recursive_directory_iterator(home_)) {
            if (!file.is_regular_file()) continue;
            const std::string bytes = text(file.path());
            // The secrets used in this test begin with one of these two prefixes, so searching for
            // them also finds secrets left over from earlier steps. The type "ning" has no hyphen
            // and does not match.
            for (const char* secret : {"relay-", "ning-"})
                EXPECT_EQ(bytes.find(secret), std::string::npos) << file.path();
        }
    }
}

// Where the keychain has no secrets for the copy (emptied, or one this run's key cannot open, which
// gives the run a keychain of its own), the bundle's come back, each only into the module that is
// the bundle's own but for its secrets; and a keychain's secrets go back only into the copy they
// were taken from, not into one written while that keychain was out of reach.
TEST_F(GlobalVariablesTest, WithoutTheKeychainsSecretsTheBundlesComeBackToTheirOwnModules) {
    // Kept in a variable so that the last step can put back this very keychain, still holding the
    // secrets of the first copy.
    auto keychainOfTheKey = security::Keychain::inMemory();
    // Set before the first read, because loading the seed is what moves its secrets into the
    // shared keychain.
    security::Keychain::setShared(keychainOfTheKey);
    writeSeed(*mailAndCommunity("relay-Seed", "ning-Seed").dictionary());
    auto anotherKeychain = [] { security::Keychain::setShared(security::Keychain::inMemory()); };
    const struct {
        const char* what;
        std::function<void()> act;
        // No value means the setting must read as absent, not as empty text.
        std::optional<std::string> password, secret;
    } steps[] = {
        {"the first launch", [] {}, "relay-Seed", "ning-Seed"},
        {"another keychain", anotherKeychain, "relay-Seed", "ning-Seed"},
        {"an update for another relay, in that keychain",
         [] {
             ASSERT_TRUE(GlobalVariables::vars()->persistWithNewDictionary(
                 *mailAndCommunity("relay-Update", "ning-Update", "127.0.0.2").dictionary()));
         },
         "relay-Update", "ning-Update"},
        {"yet another keychain: the community is the bundle's but for its secret, the relay is not",
         anotherKeychain, std::nullopt, "ning-Seed"},
        {"the first keychain again, which holds the secrets of the copy before the update",
         [&] { security::Keychain::setShared(keychainOfTheKey); }, std::nullopt, "ning-Seed"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // The holder is dropped after the keychain was exchanged, so the next read has to join the
        // copy with the keychain now in place.
        GlobalVariables::resetForTesting();
        EXPECT_EQ(GlobalVariables::textForKeyPath("modules.1.fields.settings.fields.password"), step.password);
        EXPECT_EQ(GlobalVariables::textForKeyPath("modules.2.fields.settings.fields.secret"), step.secret);
        EXPECT_EQ(GlobalVariables::textForKeyPath("modules.1.fields.settings.fields.method"), "email");
        std::ifstream in(copyPath());
        const std::string copy(std::istreambuf_iterator<char>(in), {});
        // Checked after each step, as secrets brought back from the bundle must stay out of the
        // file just like those from a keychain.
        EXPECT_EQ(copy.find("relay-"), std::string::npos);
        EXPECT_EQ(copy.find("ning-"), std::string::npos);
    }
}

} // namespace
