// The command line as a user meets it: help, refusal of bad arguments, the summary, --tree and
// where the log lines go.
#include "tests/app/app_fixture.h"

#include <algorithm>
#include <future>
#include <map>
#include <regex>

namespace app_test {
namespace {

// ---- Refused arguments --------------------------------------------------------------------------

struct BadArguments {
    // Ends the generated test name, so each row needs its own, made of letters, digits and
    // underscores only.
    const char* name;
    std::vector<std::string> arguments;
    const char* reason; // part of the one line on standard error
    // Defaults to true so that rows can leave it off; only NoBundle, which tests the absence
    // itself, sets it to false.
    bool withBundle = true;
};

void PrintTo(const BadArguments& arguments, std::ostream* out) { *out << arguments.name; }

// Joins the app fixture to a row of the table, so each bad command line is a test of its own with
// fresh folders and a name that says which one failed.
class RefusedArguments : public AppTest, public ::testing::WithParamInterface<BadArguments> {};

// Each row is run against the same good configuration, so the arguments are the only possible
// cause of the refusal. The reason is matched as a part of standard error, while the line count
// makes sure that nothing else is printed beside it.
TEST_P(RefusedArguments, ExitTwoWithOneLineBeforeAnythingRuns) {
    Array modules;
    // The rows rely on these tabs: --tab 9 is reported as past the last of 5, and --link is
    // refused because tab 2 is the feed list "Tab2". No server is needed, as a refused run never
    // gets as far as loading a feed.
    for (int i = 1; i <= 5; ++i) modules.push_back(feedModule("Tab" + std::to_string(i), "http://127.0.0.1:9/f"));
    writeModules(modules);
    auto result = run(GetParam().arguments, GetParam().withBundle);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(lineCount(result.err), 1) << result.err;
    EXPECT_NE(result.err.find(GetParam().reason), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    // Refused before anything is written: not even the home is made.
    EXPECT_FALSE(std::filesystem::exists(home_)) << "the refused run wrote to its home";
}

// Some messages come from the arguments alone, others only once the configuration has been read,
// such as TabPastTheLast and RuledOutByTheConfiguration; both kinds must give status 2. The limit
// of --advance is 10 x 365.25 x 86400 = 315576000 seconds, so 1e9 lies beyond it, and "inf" and
// "nan" are turned away as not being numbers of seconds.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, RefusedArguments,
    ::testing::Values(BadArguments{"UnknownOption", {"--frobnicate"}, "unknown option '--frobnicate'"},
                      BadArguments{"WaitNotANumber", {"--wait", "abc"}, "--wait needs a number of seconds, not 'abc'"},
                      BadArguments{"WaitNegative", {"--wait", "-5"}, "--wait cannot be negative"},
                      BadArguments{"WaitWithoutValue", {"--wait"}, "--wait needs a value"},
                      // A move of the clock the option cannot mean.
                      BadArguments{"AdvanceBackwards", {"--tab", "1", "--advance", "-1"}, "--advance cannot move the clock back: -1"},
                      BadArguments{"AdvanceNotFinite", {"--tab", "1", "--advance", "inf"}, "--advance needs a number of seconds, not 'inf'"},
                      BadArguments{"AdvanceNotANumber", {"--tab", "1", "--advance", "nan"}, "--advance needs a number of seconds, not 'nan'"},
                      BadArguments{"AdvancePastItsRange", {"--tab", "1", "--advance", "1e9"},
                                   "--advance moves the clock on at most ten years (315576000 seconds), not 1e9"},
                      BadArguments{"LocationOffTheGlobe", {"--location", "100,500"}, "latitude must lie between"},
                      BadArguments{"LocationWithoutComma", {"--location", "40.4"}, "--location needs LAT,LNG"},
                      BadArguments{"TabPastTheLast", {"--tab", "9", "--entry", "1"}, "past the last of the 5 tabs"},
                      BadArguments{"RuledOutByTheConfiguration", {"--tab", "2", "--link", "page.html"},
                                   "--link needs an HTML module, and tab 2 (\"Tab2\") is a feed list"},
                      BadArguments{"TypeWithoutTab", {"--type", "Hello"}, "--type needs --tab"},
                      BadArguments{"EntryWithoutTab", {"--entry", "2"}, "--entry needs --tab"},
                      BadArguments{"TapWithoutTab", {"--tap", "Login"}, "--tap needs --tab"},
                      BadArguments{"LoginWithoutPassword", {"--tab", "1", "--login", "ada"}, "--login needs NAME:PASSWORD"},
                      // No login screen before the tabs: --login is a community tab's.
                      BadArguments{"LoginWithoutTab", {"--login", "ada:pw"},
                                   "--login needs --tab to say which community tab (the configuration turns no login "
                                   "on at launch)"},
                      BadArguments{"TabZero", {"--tab", "0", "--entry", "1"}, "--tab needs a tab number from 1"},
                      BadArguments{"SettingWithoutEquals", {"--setting", "tarsel_host"}, "--setting needs KEY=VALUE"},
                      BadArguments{"SwitchWithValue", {"--online=yes"}, "--online takes no value"},
                      BadArguments{"NoBundle", {"--wait", "1"}, "no bundle given", false}),
    [](const ::testing::TestParamInfo<BadArguments>& info) { return std::string(info.param.name); });

// ---- What start-up refuses, and how it says so ---------------------------------------------------

// Each fault before the app launches gets the status of its kind (1: a bundle or home that cannot
// be used; 2: a bad argument) and one line on standard error saying what is wrong; nothing is
// written.
struct StartUpFault {
    const char* name;
    // The arguments, with "@ROOT@" for the test's folder; no --bundle or --home is added.
    std::vector<std::string> arguments;
    // Tells the kinds apart: the rows with an unusable bundle or home expect 1, and the rows with
    // a bad tab or entry number expect 2 although their bundle is good.
    int status;
    const char* line; // the whole of standard error, "@ROOT@" as above
};

void PrintTo(const StartUpFault& fault, std::ostream* out) { *out << fault.name; }

// Kept apart from RefusedArguments because these rows give their own --bundle and --home and
// compare the whole of standard error, not a part of it.
class StartUpFaults : public AppTest, public ::testing::WithParamInterface<StartUpFault> {};

// Every row finds the same folders and files under the root, whichever of them its arguments name:
// a good bundle, an empty one, an unreadable one and a plain file. A new row can therefore point
// at one of these without further set-up.
TEST_P(StartUpFaults, SayWhatIsWrongInOneLineWithTheStatusOfTheirKind) {
    writeModules(Array{feedModule("News", "http://127.0.0.1:9/f")});
    std::filesystem::create_directories(root_ + "/empty-bundle");
    // Serves two rows, once as the bundle and once as the home, because a path that exists but is
    // not a folder has a message of its own in each role.
    std::ofstream(root_ + "/a-file") << "not a folder";
    std::filesystem::create_directories(root_ + "/unreadable-bundle");
    std::ofstream(root_ + "/unreadable-bundle/global.plist") << "<plist><dict><key>cut";
    // Puts the test's folder in place of each "@ROOT@", whose length is the 6 in the call. The
    // search starts again from the front after each replacement, so the loop ends only as long as
    // the folder's own path does not contain the placeholder.
    auto filled = [this](std::string text) {
        for (std::size_t at; (at = text.find("@ROOT@")) != std::string::npos;) text.replace(at, 6, root_);
        return text;
    };
    // The command is put together here rather than by run, because the rows name the bundle and
    // home themselves, bad ones included.
    std::vector<std::string> argv = {QUILLAN_BINARY};
    for (const auto& argument : GetParam().arguments) argv.push_back(filled(argument));
    auto result = quillan::test::runProcess(argv, {}, 120);
    EXPECT_EQ(result.status, GetParam().status) << result.err;
    // Compared as a whole, so a second message, a missing newline or a path written differently
    // fails the test. The expected line goes through the same replacement as the arguments.
    EXPECT_EQ(result.err, filled(GetParam().line));
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(home_)) << "the refused run wrote to its home";
}

// The too-large rows cover two sizes: 99999999999 is past the 2147483647 of a signed 32-bit
// integer but fits in 64 bits, and the 30-digit entry fits in neither. Each must be called too
// large rather than wrap round to some other number. TabPastTheLast depends on the test writing
// one module, which makes --tab 2 the first number out of range.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, StartUpFaults,
    ::testing::Values(
        StartUpFault{"NoBundleFolder", {"--bundle", "@ROOT@/missing", "--home", "@ROOT@/home"}, 1,
                     "quillan: there is no bundle folder at @ROOT@/missing\n"},
        StartUpFault{"BundleIsAFile", {"--bundle", "@ROOT@/a-file", "--home", "@ROOT@/home"}, 1,
                     "quillan: the bundle @ROOT@/a-file is not a folder (a bundle is a folder holding global.plist)\n"},
        StartUpFault{"BundleWithoutGlobalPlist", {"--bundle", "@ROOT@/empty-bundle", "--home", "@ROOT@/home"}, 1,
                     "quillan: the bundle @ROOT@/empty-bundle has no global.plist\n"},
        StartUpFault{"GlobalPlistUnreadable", {"--bundle", "@ROOT@/unreadable-bundle", "--home", "@ROOT@/home"}, 1,
                     "quillan: global.plist is not a readable property list with a dictionary at its root: "
                     "@ROOT@/unreadable-bundle/global.plist: line 1: Premature end of data in tag key line 1\n"},
        StartUpFault{"HomeIsAFile", {"--bundle", "@ROOT@/bundle", "--home", "@ROOT@/a-file"}, 1,
                     "quillan: the home @ROOT@/a-file is not a folder\n"},
        StartUpFault{"TabTooLarge", {"--bundle", "@ROOT@/bundle", "--home", "@ROOT@/home", "--tab", "99999999999"}, 2,
                     "quillan: --tab 99999999999 is too large for a tab number (see quillan --help)\n"},
        StartUpFault{"TabNegative", {"--bundle", "@ROOT@/bundle", "--home", "@ROOT@/home", "--tab", "-3"}, 2,
                     "quillan: --tab needs a tab number from 1, not '-3' (see quillan --help)\n"},
        StartUpFault{"EntryTooLarge",
                     {"--bundle", "@ROOT@/bundle", "--home", "@ROOT@/home", "--tab", "1", "--entry",
                      "123456789012345678901234567890"},
                     2,
                     "quillan: --entry 123456789012345678901234567890 is too large for a row number (see quillan "
                     "--help)\n"},
        StartUpFault{"TabPastTheLast", {"--bundle", "@ROOT@/bundle", "--home", "@ROOT@/home", "--tab", "2"}, 2,
                     "quillan: --tab 2 is past the last of the 1 tabs (see quillan --help)\n"}),
    [](const ::testing::TestParamInfo<StartUpFault>& info) { return std::string(info.param.name); });

// A global.plist the program cannot use is refused with the reader's reason, on the line where the
// reader knows it, so the user knows where to look; what the reason carries from the file is
// printed escaped.
TEST_F(AppTest, AGlobalPlistThatCannotBeUsedIsRefusedWithWhyAndWhere) {
    std::string badTrailer = "bplist00";
    badTrailer += '\x08';
    // The zero bytes are added by count, and the two-byte piece is given its length, because a
    // string made from a plain literal would end at the first zero byte and lose what follows. The
    // pieces add up to 6 + 2 + 8 + 8 + 8 = 32 bytes, the size of a binary property list's trailer.
    badTrailer += std::string(6, '\0') + std::string("\x00\x01", 2) + std::string(7, '\0') + "\x01" + std::string(8, '\0') +
                  std::string(7, '\0') + "\x08"; // an offset size of 0
    const struct {
        const char* what;
        std::string text;
        // What follows the file's path in the message. In the control character case it holds a
        // backslash, an x and two digits as four ordinary characters, since the message must show
        // the byte and not contain it.
        std::string reason;
    } cases[] = {
        {"a typo in an end tag",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>tarsel_host</key>\n"
         "  <string>http://127.0.0.1:9</strin>\n</dict>\n</plist>\n",
         "line 5: Opening and ending tag mismatch: string line 5 and strin"},
        {"an entity it declares",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ <!ENTITY host \"http://127.0.0.1:9\"> ]>\n<plist><dict>\n"
         "<key>tarsel_host</key><string>&host;</string>\n</dict></plist>\n",
         "line 4: the entity reference &host; (a property list expands none but &lt; &gt; &amp; &quot; &apos; and "
         "character references)"},
        {"cut short", "<?xml version=\"1.0\"?>\n<plist><dict>\n<key>modules</key>\n<array>\n<dict>",
         "line 5: Premature end of data in tag dict line 5"},
        {"binary, a bad trailer", badTrailer, "bad trailer sizes"},
        {"old-style, a fault on line 3", "{\n  tarsel_host = \"http://127.0.0.1:9\";\n  modules = ( { name = News } )\n}\n",
         "line 3: expected ';' after a value"},
        {"old-style, a control character", "{ a = b; \x1b[2J }", "line 1: unexpected character '\\x1b'"},
        {"its root an array", "<plist><array><string>News</string></array></plist>",
         "its root is an array, not a dictionary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same global.plist in one bundle. No case may be accepted along
        // the way, since a run that starts would make the home that the later cases expect to be
        // absent.
        writeBundleFile("global.plist", c.text);
        const auto result = run({});
        EXPECT_EQ(result.status, 1) << result.err;
        // The whole text is fixed apart from the path and the reason, so the comparison also
        // proves that no raw control character reaches standard error.
        EXPECT_EQ(result.err, "quillan: global.plist is not a readable property list with a dictionary at its root: " +
                                  bundle_ + "/global.plist: " + c.reason + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(std::filesystem::exists(home_)) << "the refused run wrote to its home";
    }
}

// ---- Help -------------------------------------------------------------------------------------

TEST_F(AppTest, HelpListsEveryOptionOnStandardOutputAndExitsZero) {
    // The false leaves out the bundle, so help has to be answered before the bundle is asked for;
    // otherwise this run would end as NoBundle does, with status 2.
    auto result = run({"--help"}, false);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Each option is looked for with a newline and two blanks before it, so it has to begin a line
    // of the list. An option that is merely mentioned in the description of another does not
    // count.
    for (const char* option : {"--bundle", "--home", "--wait", "--online", "--location", "--tab", "--entry",
                               "--type", "--tap", "--tap-ad", "--login", "--setting", "--tree", "--verbose", "-h, --help"})
        EXPECT_NE(result.out.find(std::string("\n  ") + option), std::string::npos) << option << "\n" << result.out;
    EXPECT_NE(result.out.find("\n  3  background work did not end in time"), std::string::npos) << result.out;
}

// ---- Configurations that cannot run ---------------------------------------------------------

struct UnrunnableConfiguration {
    const char* name;
    // Becomes the whole of global.plist, so a row holds everything its configuration contains.
    Dictionary root;
    // The middle of the expected line; the test adds the program's name before it and the file it
    // was read from after it.
    const char* message;
};

void PrintTo(const UnrunnableConfiguration& configuration, std::ostream* out) { *out << configuration.name; }

class UnrunnableConfigurations : public AppTest, public ::testing::WithParamInterface<UnrunnableConfiguration> {};

// These files can be read as property lists, but what they say cannot be run. The refusal has to
// come before the home is made, and it names the file so that the user knows what to edit.
TEST_P(UnrunnableConfigurations, SaySoAndExitOne) {
    writeConfiguration(GetParam().root);
    auto result = run({"--wait", "0"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "quillan: " + std::string(GetParam().message) + " (read from " + bundle_ + "/global.plist)\n");
    EXPECT_FALSE(std::filesystem::exists(home_)) << "the refused run wrote to its home";
}

// The parentheses in Array(1001, ...) ask for 1001 copies of one module, one more than the limit
// of 1000. The rows about max_stories and login carry a good News module, so that the setting they
// test is the only thing wrong with them.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, UnrunnableConfigurations,
    ::testing::Values(UnrunnableConfiguration{"EmptyRoot", Dictionary{},
                                              "the configuration has no \"modules\", so there is no tab to show"},
                      UnrunnableConfiguration{"ModulesNotAList", Dictionary{{"modules", "News"}},
                                              "the configuration's \"modules\" is not a list of modules"},
                      UnrunnableConfiguration{"NoModulesInTheList", Dictionary{{"modules", Array{}}},
                                              "the configuration's \"modules\" is an empty list, so there is no "
                                              "tab to show"},
                      UnrunnableConfiguration{"MoreModulesThanAnAppMayHave",
                                              Dictionary{{"modules", Array(1001, feedModule("News", "http://127.0.0.1:9/n.xml"))}},
                                              "the configuration's \"modules\" lists 1001 modules, more than the 1000 an "
                                              "app may have"},
                      UnrunnableConfiguration{"MoreStoriesThanAFeedMayKeep",
                                              Dictionary{{"modules", Array{feedModule("News", "http://127.0.0.1:9/n.xml")}},
                                                         {"configuration", Dictionary{{"max_stories", 1000000}}}},
                                              "the configuration's \"max_stories\" is 1000000, more than the 5000 "
                                              "stories a feed may keep"},
                      UnrunnableConfiguration{"ALoginWithNoAddress",
                                              Dictionary{{"modules", Array{feedModule("News", "http://127.0.0.1:9/n.xml")}},
                                                         {"configuration", Dictionary{{"login", true}}}},
                                              "the configuration turns \"login\" on with no \"login_url\" to log in at"}),
    [](const ::testing::TestParamInfo<UnrunnableConfiguration>& info) { return std::string(info.param.name); });

// A bundle of 130,000 empty modules (130 KB as a binary list) is refused as one of 1,001 is, and
// costs little more to refuse than one with no modules: a run that took it would make a screen
// and a tab of each.
TEST_F(AppTest, ABundleOfManyThousandModulesIsRefusedCheaply) {
    // The same refusal with nothing in the list. Its peak memory is what starting the program and
    // reading a bundle cost by themselves, and the large bundle is measured against that.
    writeConfiguration(Dictionary{{"modules", Array{}}});
    auto baseline = run({"--wait", "0"});
    const long small = baseline.peakResident;
    ASSERT_EQ(baseline.status, 1) << baseline.err;
    // Without a real measurement the comparison at the end would mean nothing, so the test stops
    // here if no peak was reported.
    ASSERT_GT(small, 0);

    // As python3's plistlib writes it: one empty dictionary, referred to 130,000 times.
    auto list = quillan::test::runProcess(
        {quillan::test::python3Path(), "-c",
         "import plistlib, sys\nd = {}\n"
         "sys.stdout.buffer.write(plistlib.dumps({'modules': [d] * 130000}, fmt=plistlib.FMT_BINARY))\n"});
    ASSERT_EQ(list.status, 0) << list.err;
    // Checks that the input has the compact form the test needs. The list refers to one shared
    // dictionary, and with so few objects a reference takes one byte: 130000 bytes and a little
    // more. References of two bytes would come to 260000 and fail here.
    EXPECT_LT(list.out.size(), 140000u);
    writeBundleFile("global.plist", list.out);
    // Asking for tab 1 must not change the outcome: the number of modules is refused before the
    // tab is looked at.
    auto result = run({"--wait", "0", "--tab", "1"});
    // Held against the small run's peak plus a fixed allowance, so the bound follows the program's
    // own size on the machine. It is waived under ThreadSanitizer, whose bookkeeping adds memory
    // of its own.
    const long peak = result.peakResident;
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "quillan: the configuration's \"modules\" lists 130000 modules, more than the 1000 an app may "
                          "have (read from " + bundle_ + "/global.plist)\n");
    EXPECT_FALSE(std::filesystem::exists(home_)) << "the refused run wrote to its home";
    // A run that took it made 130,000 tabs in 449 MB.
    EXPECT_TRUE(peak < small + kRefusalAllowance || quillan::test::underThreadSanitizer())
        << peak << " resident at its peak, against " << small << " with no modules";
}

// ---- What a run prints ------------------------------------------------------------------------

class Printing : public AppTest {
protected:
    // The fixture's own set-up runs first, then the server, and only then the modules, because
    // their addresses contain the port the server was given. /gone.xml is in the configuration but
    // has no branch in the handler, so the third tab always gets the 404 that most tests here
    // count on.
    void SetUp() override {
        AppTest::SetUp();
        server_ = std::make_unique<quillan::test::LoopbackHTTPServer>([](const quillan::test::HTTPServerRequest& r) {
            if (r.target == "/news.xml") return quillan::test::HTTPServerReply::ok(rssFeed(3));
            if (r.target == "/photos.xml") return quillan::test::HTTPServerReply::ok(rssFeed(2));
            return quillan::test::HTTPServerReply::status_(404, "Not Found", "no such feed");
        });
        writeModules(Array{feedModule("News", server_->url("/news.xml")),
                           feedModule("Photos", server_->url("/photos.xml"), "album"),
                           feedModule("Gone", server_->url("/gone.xml"))});
        // The template has eight %@ slots, filled by position, so their order and number are part
        // of its contract. EntryPageIsPrintedAsItsText reads the entry's title and text back out
        // of the finished page.
        writeBundleFile("entry_view_header.html",
                        "<html><head><script>%@</script><style>h1{color:#%@}</style>%@</head><body><h1>%@</h1>"
                        "<p>%@ %@</p><div id=\"play-button-container\"><img src=\"%@\"></div><div>%@</div>"
                        "</body></html>");
    }
    // Held by pointer because it is made in SetUp, and kept for the whole test so that one test
    // can run the app more than once against the same addresses.
    std::unique_ptr<quillan::test::LoopbackHTTPServer> server_;
};

// One failed tab must not hide the others: the run ends with 4, yet the two good tabs are printed
// in full and the third gives its reason.
TEST_F(Printing, SummaryGivesEachTabItsTitleKindAndContent) {
    auto result = run({"--online", "--wait", "20"});
    // The third tab's load failed.
    ASSERT_EQ(result.status, 4) << result.err;
    // Stops after "Last Updated: " because the time that follows differs from run to run.
    EXPECT_NE(result.out.find("Tab 1: News (feed list)\n"
                              "  Last Updated: "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  - Item 1\n"
                              "    link: http://127.0.0.1:9/1\n"
                              "    Text of item 1\n"
                              "  - Item 2\n"),
              std::string::npos)
        << result.out;
    // The titles have to stand on successive lines, which shows that an album prints no link or
    // text under a row, unlike the feed list above.
    EXPECT_NE(result.out.find("Tab 2: Photos (album)\n  - Item 1\n  - Item 2\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Tab 3: Gone (feed list)\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  could not load \"" + server_->url("/gone.xml") + "\": The server answered 404 Not Found\n"),
              std::string::npos)
        << result.out;
}

TEST_F(Printing, EntryPageIsPrintedAsItsText) {
    // Naming tab 1 keeps the missing feed of tab 3 out of the result, so the status is 0 where a
    // run over all the tabs gives 4.
    auto result = run({"--online", "--wait", "20", "--tab", "1", "--entry", "2"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Entry 2 of tab 1 (entry page)\n  Item 2\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  Text of item 2\n"), std::string::npos) << result.out;
}

// With --tree the same run prints its screens by class name instead of the summary's rows. The
// missing feed still decides the exit status.
TEST_F(Printing, TreePrintsEveryScreenTree) {
    auto result = run({"--online", "--wait", "20", "--tree"});
    ASSERT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.out.find("3 tabs: [News] [Photos] [Gone]\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\n== tab 1: News\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("FeedTableViewController"), std::string::npos) << result.out;
    // The app starts the analytics session and asks for no ad banner of its own.
    EXPECT_EQ(result.out.find("KestrelAd"), std::string::npos) << result.out;
}

TEST_F(Printing, LogLinesGoToTheSandboxLogUnlessVerbose) {
    auto quiet = run({"--online", "--wait", "20"});
    ASSERT_EQ(quiet.status, 4) << quiet.err; // the third tab's load failed
    // Even a failed load puts nothing on standard error; the summary reports it on standard output
    // and the log goes to its file.
    EXPECT_EQ(quiet.err, "");
    EXPECT_NE(logFileText().find("## the path is going to be"), std::string::npos);

    // Repeats the run with only --verbose added, so a line that now shows up on standard error can
    // have come from nothing else.
    auto verbose = run({"--online", "--wait", "20", "--verbose"});
    ASSERT_EQ(verbose.status, 4) << verbose.err;
    EXPECT_NE(verbose.err.find("## the path is going to be"), std::string::npos) << verbose.err;
}

// Text from outside reaches the terminal with its controls shown, never obeyed: a row's title, a
// page's title and text, its alert and a banner's page, in the summary and in the tree.
TEST_F(AppTest, ControlCharactersFromOutsideArePrintedEscaped) {
    // The title carries U+009B as a character reference, because a terminal may take that single
    // character as the start of an escape sequence. The handler ignores the target, so whatever is
    // asked of this server gets the feed.
    quillan::test::LoopbackHTTPServer server([](const quillan::test::HTTPServerRequest&) {
        return quillan::test::HTTPServerReply::ok(
            "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title><item><title>Tide&#x9b;2J "
            "times</title><guid>g</guid></item></channel></rss>");
    });
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", "custom"}, {"ad_tag", "t"}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{feedModule("News", server.url("/news.xml")),
                                                    Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}}}}}}});
    // The doubled backslashes leave the escapes for the page's script to turn into characters. The
    // controls therefore exist only in the running page, and the output can contain them only by
    // way of the page's text.
    writeBundleFile("custom_ad_tag.html",
                    "<p id=b>ad</p><script>document.getElementById('b').textContent = 'Ferry\\x1b]0;owned\\x07';</script>");
    std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
    // Covers three ways out of a page: its title, its text and an alert. The alert needs the tap
    // on "warn", which is why a second run follows.
    writeBundleFile("webbridge_www/Guide/index.html",
                    "<html><body><p id=p>x</p><script>document.title = 'Guide\\x1b[2J';"
                    "document.getElementById('p').textContent = 'Harbour\\x1b[31m red\\x7f\\x9b';</script>"
                    "<a id=warn href=\"#\" onclick=\"alert('Storm\\x1b[1A'); return false\">w</a>"
                    "</body></html>");
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--tree"}}) {
        std::vector<std::string> arguments = {"--online", "--wait", "20"};
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        auto all = run(arguments);
        SCOPED_TRACE(mode.empty() ? "summary" : "tree");
        EXPECT_EQ(all.status, 0) << all.out << all.err;
        // Added only after the first run, so that run prints the untouched screens and the second
        // one the alert as well.
        arguments.insert(arguments.end(), {"--tab", "2", "--tap-element", "warn"});
        auto tapped = run(arguments);
        EXPECT_EQ(tapped.status, 0) << tapped.out << tapped.err;
        for (const std::string& out : {all.out, tapped.out}) {
            EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
            EXPECT_EQ(out.find('\x7f'), std::string::npos) << out;
            // U+009B is the two bytes C2 9B in UTF-8. They are searched for as a pair because 9B
            // alone also occurs inside other characters, such as U+201B, which is E2 80 9B.
            EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
        }
        EXPECT_TRUE(contains(all.out, "Tide\\u009b2J times")) << all.out;
        EXPECT_TRUE(contains(all.out, "Ferry\\x1b]0;owned\\x07")) << all.out;
        EXPECT_TRUE(contains(all.out, "Guide\\x1b[2J")) << all.out;
        EXPECT_TRUE(contains(all.out, "Harbour\\x1b[31m red\\x7f\\u009b")) << all.out;
        EXPECT_TRUE(contains(tapped.out, "Storm\\x1b[1A")) << tapped.out;
    }
}

} // namespace
} // namespace app_test

namespace app_test {
namespace {

// Large enough that its parse and save outlast any quiet spell of the network by far.
TEST_F(AppTest, ALargeFeedIsShownWholeOnceParsedAndSaved) {
    // The largest number of stories a configuration may ask to keep; 5001 would be refused at
    // start-up with status 1.
    constexpr int kItems = 5000;
    // Made once and lent to the handler by reference. It is declared before the server, so it is
    // destroyed after it and outlives each request.
    const std::string feed = rssFeed(kItems);
    quillan::test::LoopbackHTTPServer server(
        [&](const quillan::test::HTTPServerRequest&) { return quillan::test::HTTPServerReply::ok(feed); });
    // max_stories is set to the number of items, so the limit lets the last one through and the
    // row count below can be exact.
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}, {"max_stories", kItems}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{feedModule("Large", server.url("/large.xml"))}}});
    auto result = run({"--online", "--wait", "120"}, true, 240);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("still loading"), std::string::npos);
    std::size_t rows = 0;
    // Counts the rows by their common beginning. Each search starts one past the last match, so no
    // row is counted twice and the loop ends when none is left.
    for (std::size_t at = result.out.find("\n  - Item "); at != std::string::npos;
         at = result.out.find("\n  - Item ", at + 1))
        ++rows;
    EXPECT_EQ(rows, static_cast<std::size_t>(kItems));
    // Item 5000 must be there with its link and text, so a list cut off within its last row fails
    // even if the count is right.
    EXPECT_NE(result.out.find("\n  - Item 5000\n    link: http://127.0.0.1:9/5000\n    Text of item 5000\n"),
              std::string::npos);
}

TEST_F(AppTest, AWaitCutShortIsSaid) {
    quillan::test::LoopbackHTTPServer server([](const quillan::test::HTTPServerRequest&) {
        auto reply = quillan::test::HTTPServerReply::ok(rssFeed(2));
        // The reply comes after 5 seconds and the wait is 0.5, so the run ends long before it even
        // on a slow machine.
        reply.delay = 5;
        return reply;
    });
    writeModules(Array{feedModule("Slow", server.url("/slow.xml"))});
    auto result = run({"--online", "--wait", "0.5"});
    // A wait that ran out has a status of its own, apart from the 4 of a load that failed.
    ASSERT_EQ(result.status, 6) << result.err;
    EXPECT_NE(result.out.find("Tab 1: Slow (feed list)\n"), std::string::npos) << result.out;
    // Still loading, the list says so rather than that it has no entries.
    EXPECT_NE(result.out.find("  (still loading when the 0.5-second wait ran out"), std::string::npos) << result.out;
    // An empty list and an unfinished one look alike inside the app, so the output must not claim
    // the first when the second is true.
    EXPECT_EQ(result.out.find("(no entries)"), std::string::npos) << result.out;
}

} // namespace
} // namespace app_test

namespace app_test {
namespace {

// Two thumbnails fail in different ways: one arrives with status 200 but is no picture, the other
// is a 404. The server's own record of requests then shows whether either was asked for again.
TEST_F(AppTest, ThumbnailsThatFailAreFetchedOnceEach) {
    // The prefix has to be declared on the root element, or media:thumbnail in the items would
    // belong to no namespace.
    const std::string media = "xmlns:media=\"http://search.yahoo.com/mrss/\"";
    std::string noise(3072, '\0');
    // Fills the buffer by arithmetic, so it is the same in every run. The first two bytes are 0
    // and 187 (2654435761 >> 13 is 324027, whose low byte is 187), while a JPEG starts with FF D8,
    // so the bytes cannot be decoded as the type they are sent with.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& r) {
        if (r.target == "/noise.jpg") return quillan::test::HTTPServerReply::ok(noise, {{"Content-Type", "image/jpeg"}});
        if (r.target != "/feed.xml") return quillan::test::HTTPServerReply::status_(404, "Not Found", "none");
        std::string feed = "<?xml version=\"1.0\"?><rss version=\"2.0\" " + media + "><channel><title>T</title>";
        for (const char* path : {"/noise.jpg", "/missing.jpg"})
            feed += std::string("<item><title>With ") + path + "</title><guid>" + path +
                    "</guid><media:thumbnail url=\"" + server.url(path) + "\"/></item>";
        return quillan::test::HTTPServerReply::ok(feed + "</channel></rss>");
    });
    writeModules(Array{feedModule("Pictures", server.url("/feed.xml"))});
    auto result = run({"--online", "--wait", "20"});
    // A missing thumbnail does not make the run fail: the feed has loaded and its rows can be
    // shown.
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("still loading"), std::string::npos) << result.out;
    // Counts requests by target. A path that was never asked for reads as 0, so the checks for
    // exactly 1 catch a skipped fetch as well as a repeated one.
    std::map<std::string, int> requests;
    for (const auto& r : server.receivedRequests()) ++requests[r.target];
    EXPECT_EQ(requests["/noise.jpg"], 1);
    EXPECT_EQ(requests["/missing.jpg"], 1);
}

} // namespace
} // namespace app_test

namespace app_test {
namespace {

// The page itself is empty, so the bar can only have come from the two links. The test ties the
// bar's printed height to where the web view then starts.
TEST_F(AppTest, NativeBarsAPageAddsArePrintedWithTheRoomLeftToThePage) {
    writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}, {"icon", "x.png"}}}}});
    std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
    writeBundleFile("webbridge_www/Guide/index.html", "<html><head><title>Guide</title></head><body></body></html>");
    // The links are followed in the order given, which matters here: the bar has to exist before
    // its title can be set. The %20 must come out as a blank in the printed title.
    auto result = run({"--wait", "20", "--tab", "1", "--link", "gap://UIControls.createToolBar", "--link",
                       "gap://UIControls.setToolBarTitle/Harbour%20Guide"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The bar is 39 points high, so the page must begin at y = 39. The page's own height is left
    // out of the text, as only its width and origin are of interest.
    auto at = result.out.find("  toolbar: [\"Harbour Guide\"], 39 points high\n  web view: 320 x ");
    ASSERT_NE(at, std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" at (0, 39)\n", at), std::string::npos) << result.out;
}

} // namespace
} // namespace app_test

namespace app_test {
namespace {

// The demo's Guide page as it runs: its text as its own script left it (the device's name filled
// in once the bridge has given it), and its note button saving a note and showing it.
TEST_F(AppTest, TheGuidePageRunsItsOwnScript) {
    writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}, {"icon", "x.png"}}}}});
    std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
    // Reads the page from the source tree, so a change to the demo is tested as it stands. If the
    // file cannot be opened the page is empty, and the search for its text below fails.
    std::ifstream page(std::string(QUILLAN_SOURCE_DIR) + "/demo/bundle/webbridge_www/Guide/index.html", std::ios::binary);
    writeBundleFile("webbridge_www/Guide/index.html",
                    std::string((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>()));
    // The good tap goes first and the impossible one second, which shows that a later failure does
    // not undo or hide what was already done.
    auto result = run({"--wait", "20", "--tab", "1", "--tap-element", "save-note", "--tap-element", "no-such-id"});
    // The first tap is done and printed; the second finds nothing to tap.
    ASSERT_EQ(result.status, 5) << result.err;
    // The device's name and the bracketed part after it depend on the machine, so the pattern
    // accepts whatever stands there, but both must be filled in before "Find guides nearby".
    EXPECT_TRUE(std::regex_search(result.out, std::regex("\n  text: Harbour Guide [^\n(]+ \\([^\n)]+\\) Find guides nearby")))
        << result.out;
    const auto tapped = result.out.find("Element tapped in tab 1\n  #save-note: tapped\n");
    ASSERT_NE(tapped, std::string::npos) << result.out;
    // The 29 is the length of the note, "Meet at the lighthouse at six". Each search starts at the
    // position found before it, so the write has to be reported after the tap and the new text
    // after that.
    EXPECT_NE(result.out.find("    script: navigator.fileMgr.writer_oncomplete(\"notes.txt\",29);", tapped),
              std::string::npos)
        << result.out;
    const auto after = result.out.find("Tab 1 after the tap", tapped);
    ASSERT_NE(after, std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Notes Meet at the lighthouse at six", after), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "quillan: the page of tab 1 has no element \"no-such-id\" (or does not run)\n");
}

// A feed tab's Banzo banner as the program shows it and taps it: the loopback server plays the
// ad server, the static host and the click's answer, whose landing page takes over the screen.
TEST_F(AppTest, TapAdOpensTheBanzoLandingPage) {
    // Declared before the server because the handler keeps a reference to it; it has to outlive
    // the last request.
    const std::string tile = banzoTilePicture();
    // The handler runs on the server's thread: it is given the server's address once it is known
    // (setting the handler is guarded), rather than reading the server while it is being made.
    quillan::test::LoopbackHTTPServer server([](const quillan::test::HTTPServerRequest&) {
        return quillan::test::HTTPServerReply::status_(404, "Not Found");
    });
    server.setHandler([&tile, base = server.url("")](const quillan::test::HTTPServerRequest& r) {
        if (r.target == "/news.xml") return quillan::test::HTTPServerReply::ok(rssFeed(1));
        // rfind with position 0 matches only at the start of the target, so the request is
        // recognised whatever query string follows the path.
        if (r.target.rfind("/ad_source.php", 0) == 0)
            return quillan::test::HTTPServerReply::ok(
                R"({"text":"Tide tables","6":"screen","18":"url","jsonp_url":")" + base + R"(/click/t1",)"
                R"("204":"/static/tile.png"})");
        if (r.target.rfind("/static/", 0) == 0)
            return quillan::test::HTTPServerReply::ok(tile).with("Content-Type", "image/png");
        // The middle step of the chain: the ad's jsonp_url leads here, the redirect_url in this
        // answer leads to /landing.html, and that page is what the tapped banner must end up
        // showing.
        if (r.target == "/click/t1")
            return quillan::test::HTTPServerReply::ok(R"({"redirect_url":")" + base + R"(/landing.html"})");
        if (r.target == "/landing.html")
            return quillan::test::HTTPServerReply::ok(
                "<html><head><title>Tides</title></head><body><p>High water at noon.</p></body></html>")
                .with("Content-Type", "text/html");
        return quillan::test::HTTPServerReply::status_(404, "Not Found");
    });
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", "banzo"}, {"ad_tag", "pub-7"}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{feedModule("News", server.url("/news.xml"))}}});
    // Both of the network's hosts are set to the one loopback server, which tells them apart by
    // path alone.
    auto result = run({"--online", "--wait", "20", "--setting", "banzo_ad_server=" + server.url(""), "--setting",
                       "banzo_static_host=" + server.url(""), "--tap-ad"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("banner: AdsViewController \u203a BanzoView \u203a BanzoOldSchoolSingleAdView (banzo): "
                              "\"Tide tables\""),
              std::string::npos)
        << result.out;
    // The controller's name has to follow on the very next line, so the tap must have opened a
    // screen and not just been noted. The later searches start here, past the summary's own banner
    // line.
    const auto tapped = result.out.find("Banner ad tapped in tab 1\nBanzoWebViewController");
    ASSERT_NE(tapped, std::string::npos) << result.out;
    EXPECT_NE(result.out.find("BanzoWebView ", tapped), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  page " + server.url("/landing.html") + ": \"High water at noon.\"", tapped),
              std::string::npos)
        << result.out;
}


// A tap on a working ad finds it however busy the machine is: the banner's ad request and what the
// tap opens are the action's to wait for, up to --wait, as any action's loads, and not only for the
// one second a banner counts for under its tab. Several runs at once, against an ad server that
// answers after two seconds.
TEST_F(AppTest, TapAdWaitsForItsBannerUpToTheWaitWhateverElseRuns) {
    const std::string tile = banzoTilePicture();
    quillan::test::LoopbackHTTPServer server([](const quillan::test::HTTPServerRequest&) {
        return quillan::test::HTTPServerReply::status_(404, "Not Found");
    });
    // Several runs call this handler over the same period. It only reads the tile and its own copy
    // of the address, so the requests share nothing that changes.
    server.setHandler([&tile, base = server.url("")](const quillan::test::HTTPServerRequest& r) {
        if (r.target == "/news.xml") return quillan::test::HTTPServerReply::ok(rssFeed(1));
        if (r.target.rfind("/ad_source.php", 0) == 0) {
            auto ad = quillan::test::HTTPServerReply::ok(R"({"text":"Tide tables","6":"screen","18":"url","jsonp_url":")" +
                                                         base + R"(/click/t1","204":"/static/tile.png"})");
            // Longer than the one second a banner counts for under its tab and far shorter than
            // the 20 of --wait, so the tap succeeds only if it waits for the banner by the longer
            // limit.
            ad.delay = 2;
            return ad;
        }
        if (r.target.rfind("/static/", 0) == 0)
            return quillan::test::HTTPServerReply::ok(tile).with("Content-Type", "image/png");
        if (r.target == "/click/t1")
            return quillan::test::HTTPServerReply::ok(R"({"redirect_url":")" + base + R"(/landing.html"})");
        if (r.target == "/landing.html")
            return quillan::test::HTTPServerReply::ok("<html><body><p>High water at noon.</p></body></html>")
                .with("Content-Type", "text/html");
        return quillan::test::HTTPServerReply::status_(404, "Not Found");
    });
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", "banzo"}, {"ad_tag", "pub-7"}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{feedModule("News", server.url("/news.xml"))}}});
    constexpr int kRuns = 4;
    std::vector<std::future<quillan::test::ProcessResult>> runs;
    // std::launch::async gives each run a thread at once; under the default policy a run could be
    // put off until get() and they would follow one another. The index is captured by value
    // because the loop goes on changing it.
    for (int i = 0; i < kRuns; ++i)
        runs.push_back(std::async(std::launch::async, [this, i, &server] {
            // Each run is handed its own home, home-0 to home-3, as an argument. Setting the
            // fixture's home_ instead would have the threads write one shared member.
            return run({"--online", "--wait", "20", "--setting", "banzo_ad_server=" + server.url(""), "--setting",
                        "banzo_static_host=" + server.url(""), "--tab", "1", "--tap-ad"},
                       true, 120, root_ + "/home-" + std::to_string(i));
        }));
    for (auto& pending : runs) {
        // Waits for the runs in the order they were started. The checks after it do not stop the
        // test, so each remaining run is still collected and reported.
        const auto result = pending.get();
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("Banner ad tapped in tab 1\nBanzoWebViewController"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("  page " + server.url("/landing.html") + ": \"High water at noon.\""), std::string::npos)
            << result.out;
    }
}

} // namespace
} // namespace app_test
