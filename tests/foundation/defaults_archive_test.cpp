#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/Log.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace quillan::foundation;

namespace {

TEST(UserDefaults, TypedReadersFollowThePlatformRules) {
    UserDefaults defaults(temporaryDirectory() + "/typed.plist");
    defaults.setObject(Value("YES"), "textBool");
    defaults.setObject(Value("  42abc"), "textInt");
    defaults.setObject(Value(3.75), "real");
    defaults.setInteger(7, "int");
    defaults.setBool(true, "bool");
    EXPECT_TRUE(defaults.boolForKey("textBool"));
    EXPECT_EQ(defaults.integerForKey("textInt"), 42);
    EXPECT_EQ(defaults.integerForKey("real"), 3);
    EXPECT_EQ(defaults.stringForKey("int"), "7");
    EXPECT_TRUE(defaults.boolForKey("bool"));
    EXPECT_FALSE(defaults.boolForKey("absent"));
    EXPECT_EQ(defaults.stringForKey("absent"), "");
    EXPECT_TRUE(defaults.objectForKey("absent").isNull());
    EXPECT_TRUE(defaults.arrayForKey("int").empty());

    defaults.registerDefaults({{"absent", Value(5)}, {"int", Value(99)}});
    EXPECT_EQ(defaults.integerForKey("absent"), 5);
    EXPECT_EQ(defaults.integerForKey("int"), 7); // stored values win
    defaults.setObject(Value(), "int");          // null removes
    EXPECT_EQ(defaults.integerForKey("int"), 99);
}

TEST(UserDefaults, SurviveAReload) {
    UserDefaults::resetStandardUserDefaults();
    auto defaults = UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->path(), preferencesDirectory() + "/quillan.plist");
    defaults->setString("server.example", "servername");
    defaults->setObject(Value(Array{Value(1), Value("two")}), "list");
    defaults->setObject(Value(Date{1234}), "RefreshTableView_LastRefresh");
    defaults->setObject(Value("gone"), "removed");
    defaults->removeObjectForKey("removed");
    ASSERT_TRUE(defaults->synchronize());

    defaults->setString("never saved", "unsaved");
    UserDefaults::resetStandardUserDefaults();
    auto reloaded = UserDefaults::standardUserDefaults();
    EXPECT_NE(reloaded, defaults);
    EXPECT_EQ(reloaded->stringForKey("servername"), "server.example");
    EXPECT_EQ(reloaded->arrayForKey("list"), (Array{Value(1), Value("two")}));
    EXPECT_EQ(reloaded->objectForKey("RefreshTableView_LastRefresh"), Value(Date{1234}));
    EXPECT_TRUE(reloaded->objectForKey("removed").isNull());
    EXPECT_TRUE(reloaded->objectForKey("unsaved").isNull());
    UserDefaults::resetStandardUserDefaults();
}

TEST(UserDefaults, CorruptFileIsMovedAsideNotOverwritten) {
    std::string path = temporaryDirectory() + "/corrupt.plist";
    ASSERT_TRUE(FileManager::defaultManager().writeAtomically(path, dataFromString("not a plist")));
    UserDefaults defaults(path);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    defaults.setBool(true, "fresh");
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(stringFromData(*FileManager::defaultManager().contentsAtPath(path + ".corrupt")), "not a plist");
    EXPECT_TRUE(UserDefaults(path).boolForKey("fresh"));
}

// What a save wrote, the next run reads back, whatever it holds: a text of 1,000 bytes in 20,000
// places stays a setting (the file is not taken for damaged and moved aside), beside the others.
TEST(UserDefaults, WhatASaveWroteSurvivesTheNextRun) {
    const std::string path = temporaryDirectory() + "/shared-text.plist";
    const Value places(Array(20000, Value(std::string(1000, 'k'))));
    {
        UserDefaults defaults(path);
        defaults.setObject(places, "places");
        defaults.setString("kept", "other");
        ASSERT_TRUE(defaults.synchronize());
    }
    LogCapture log;
    UserDefaults next(path);
    next.repairFile();
    EXPECT_EQ(next.problem(), "");
    EXPECT_TRUE(next.objectForKey("places") == places);
    EXPECT_EQ(next.stringForKey("other"), "kept");
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(path + ".corrupt", ec));
    EXPECT_FALSE(log.contains("moved aside")) << log.text();
}

// What each kind of damaged defaults file does to the settings in it and to the file: reading
// it changes nothing; once repaired, only a file that reads but holds no dictionary is moved
// aside, and the log says "moved aside" (and why) only once it was; any other failure leaves the
// file as it is and the run never writes over it.
TEST(UserDefaults, OnlyAFileThatReadsButIsNoDictionaryIsMovedAside) {
    enum class Outcome { MovedAside, LeftAlone };
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        Outcome outcome;
        const char* why = ""; // the reader's, said with the move
    } cases[] = {
        {"unparsable", [](const std::string& path) { std::ofstream(path) << "<plist><dict><key>cut"; }, Outcome::MovedAside,
         "line 1: Premature end of data in tag key line 1"},
        {"an array, not a dictionary",
         [](const std::string& path) { ASSERT_TRUE(PropertyList::writeFile(Value(Array{Value(1)}), path)); },
         Outcome::MovedAside, "its root is an array, not a dictionary"},
        {"300,000 empty dictionaries, decoding to far more than the file holds",
         [](const std::string& path) {
             std::ofstream out(path);
             out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
             for (int i = 0; i < 300000; ++i) out << "<key>k" << i << "</key><dict/>";
             out << "</dict></plist>";
         },
         Outcome::MovedAside, "it would decode to more than"},
        {"unreadable (a folder in its place)",
         [](const std::string& path) {
             std::filesystem::create_directories(path);
             std::ofstream(path + "/settings") << "the user's";
         },
         Outcome::LeftAlone},
        {"unparsable and unmovable (its aside name is too long)",
         [](const std::string& path) { std::ofstream(path) << "not a plist"; }, Outcome::LeftAlone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = temporaryDirectory() + "/damaged-defaults";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // A name that leaves no room for ".corrupt" in the last unparsable case only.
        const bool longName = std::string(c.what).find("unmovable") != std::string::npos;
        const std::string path = folder + "/" + (longName ? std::string(246, 'd') : std::string("defaults")) + ".plist";
        c.make(path);
        const std::string before = std::filesystem::is_directory(path) ? "" : stringFromData(*FileManager::defaultManager().contentsAtPath(path));

        LogCapture log;
        UserDefaults defaults(path);
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::exists(path + ".corrupt", ec)) << "reading moves nothing";
        if (!before.empty()) {
            EXPECT_EQ(stringFromData(*FileManager::defaultManager().contentsAtPath(path)), before);
        }
        defaults.repairFile();
        defaults.setString("typed this run", "kept");
        EXPECT_EQ(defaults.stringForKey("kept"), "typed this run");
        if (c.outcome == Outcome::MovedAside) {
            EXPECT_EQ(defaults.problem(), "");
            EXPECT_TRUE(log.contains("unreadable defaults " + path + " moved aside to " + path + ".corrupt: " + c.why))
                << log.text();
            EXPECT_EQ(stringFromData(*FileManager::defaultManager().contentsAtPath(path + ".corrupt")), before);
            EXPECT_TRUE(defaults.synchronize());
            EXPECT_EQ(UserDefaults(path).stringForKey("kept"), "typed this run");
        } else {
            EXPECT_NE(defaults.problem(), "");
            EXPECT_TRUE(log.contains(defaults.problem())) << log.text();
            EXPECT_FALSE(log.contains("unreadable defaults")) << "a move is said only once done\n" << log.text();
            Error error;
            EXPECT_FALSE(defaults.synchronize(&error));
            EXPECT_EQ(error.localizedDescription(), defaults.problem());
            if (before.empty()) {
                EXPECT_TRUE(std::filesystem::is_directory(path));
                std::ifstream in(path + "/settings");
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's");
            } else {
                EXPECT_EQ(stringFromData(*FileManager::defaultManager().contentsAtPath(path)), before);
            }
            EXPECT_FALSE(std::filesystem::exists(path + ".corrupt", ec));
        }
    }
}

// Two runs sharing a home: each read the file once; the other saved first, then this one. A save
// writes back only what this one set or removed, over the file as it is then, so per key the
// later save wins and every other key is as the other left it.
TEST(UserDefaults, ASaveMergesItsOwnChangesIntoTheFileAsItIsThen) {
    enum class Op { None, Set, Remove };
    struct KeyCase {
        const char* key;
        const char* initial; // nullptr: absent when both read the file
        Op other, ours;
        const char* expected; // nullptr: absent afterwards
    } cases[] = {
        {"untouched", "1", Op::None, Op::None, "1"},
        {"changedElsewhere", "1", Op::Set, Op::None, "other"},
        {"removedElsewhere", "1", Op::Remove, Op::None, nullptr},
        {"addedElsewhere", nullptr, Op::Set, Op::None, "other"},
        {"changedHere", "1", Op::None, Op::Set, "ours"},
        {"removedHere", "1", Op::None, Op::Remove, nullptr},
        {"addedHere", nullptr, Op::None, Op::Set, "ours"},
        {"changedInBoth", "1", Op::Set, Op::Set, "ours"},
        {"removedHereChangedElsewhere", "1", Op::Set, Op::Remove, nullptr},
        {"changedHereRemovedElsewhere", "1", Op::Remove, Op::Set, "ours"},
        {"removedInBoth", "1", Op::Remove, Op::Remove, nullptr},
        // Added by the other after this one read the file (a log-out of a log-in elsewhere, say).
        {"removedHereAddedElsewhere", nullptr, Op::Set, Op::Remove, nullptr},
    };
    const std::string path = temporaryDirectory() + "/shared-defaults.plist";
    std::filesystem::remove(path);
    {
        UserDefaults first(path);
        for (const auto& c : cases)
            if (c.initial) first.setString(c.initial, c.key);
        ASSERT_TRUE(first.synchronize());
    }
    UserDefaults ours(path), other(path);
    auto apply = [](UserDefaults& defaults, Op op, const char* key, const char* value) {
        if (op == Op::Set) defaults.setString(value, key);
        if (op == Op::Remove) defaults.removeObjectForKey(key);
    };
    for (const auto& c : cases) apply(other, c.other, c.key, "other");
    ASSERT_TRUE(other.synchronize());
    for (const auto& c : cases) apply(ours, c.ours, c.key, "ours");
    ASSERT_TRUE(ours.synchronize());

    UserDefaults reread(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Value expected = c.expected ? Value(c.expected) : Value();
        EXPECT_EQ(reread.objectForKey(c.key), expected);
        EXPECT_EQ(ours.objectForKey(c.key), expected) << "a save takes the merged settings as its own";
    }
    EXPECT_EQ(reread.dictionaryRepresentation().size(), 7u);
}

// Several writers on one file at once, each saving after every setting: none loses another's.
TEST(UserDefaults, WritersSavingAtOnceKeepEverySetting) {
    const std::string path = temporaryDirectory() + "/busy-defaults.plist";
    std::filesystem::remove(path);
    constexpr int kWriters = 4, kSettings = 20;
    std::vector<std::thread> writers;
    std::atomic<int> failedSaves{0};
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            UserDefaults defaults(path); // each its own reading of the file, as a process has
            for (int n = 0; n < kSettings; ++n) {
                defaults.setInteger(n, "writer" + std::to_string(w) + "." + std::to_string(n));
                if (!defaults.synchronize()) ++failedSaves;
            }
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failedSaves.load(), 0);
    UserDefaults reread(path);
    EXPECT_EQ(reread.dictionaryRepresentation().size(), static_cast<std::size_t>(kWriters * kSettings));
    for (int w = 0; w < kWriters; ++w)
        for (int n = 0; n < kSettings; ++n)
            EXPECT_EQ(reread.integerForKey("writer" + std::to_string(w) + "." + std::to_string(n)), n);
}

// A defaults file as an older version or a crash may leave it: reading it (as a run does before
// it knows whether it goes on) changes no file's bytes, name or mode; the repair a run that goes
// on asks for moves a damaged file aside and takes a file others may read for the user alone,
// never through a link.
TEST(UserDefaults, ReadingChangesNothingAndTheRepairWaitsToBeAsked) {
    const std::string folder = temporaryDirectory() + "/repaired-defaults", outside = temporaryDirectory() + "/outside";
    const std::string path = folder + "/quillan.plist";
    const Data good = *PropertyList::write(Value(Dictionary{{"kept", Value("yes")}}), PropertyListFormat::Binary);
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<void()> repaired; // what the repair left
    } cases[] = {
        {"damaged, beside an older .corrupt",
         [&] {
             std::ofstream(path) << "<plist><dict><key>cut";
             std::ofstream(path + ".corrupt") << "older";
         },
         [&] {
             EXPECT_FALSE(std::filesystem::exists(path));
             EXPECT_EQ(stringFromData(*FileManager::defaultManager().contentsAtPath(path + ".corrupt")),
                       "<plist><dict><key>cut");
         }},
        {"readable by all",
         [&] {
             ASSERT_TRUE(FileManager::defaultManager().writeAtomically(path, good, nullptr, 0644));
         },
         [&] {
             EXPECT_EQ(std::filesystem::status(path).permissions(),
                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
         }},
        {"a link to a file readable by all",
         [&] {
             ASSERT_TRUE(FileManager::defaultManager().writeAtomically(outside + "/elsewhere.plist", good, nullptr, 0644));
             std::filesystem::create_symlink(outside + "/elsewhere.plist", path);
         },
         [&] {
             EXPECT_TRUE(std::filesystem::is_symlink(path));
             EXPECT_EQ(std::filesystem::status(outside + "/elsewhere.plist").permissions() & std::filesystem::perms::others_read,
                       std::filesystem::perms::others_read);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : {folder, outside}) {
            std::filesystem::remove_all(f);
            std::filesystem::create_directories(f);
        }
        c.make();
        auto both = [&] {
            auto entries = quillan::test::entriesWithModesUnder(folder);
            entries.merge(quillan::test::entriesWithModesUnder(outside));
            return entries;
        };
        const auto before = both();
        {
            UserDefaults defaults(path);
            defaults.objectForKey("kept");
            defaults.dictionaryRepresentation();
            EXPECT_EQ(both(), before);
            defaults.repairFile();
            c.repaired();
        }
    }
}

// A python3 process holding the save lock of a defaults file for at most `seconds`.
std::unique_ptr<quillan::test::PeerProcess> holdSaveLock(const std::string& lockPath, int seconds) {
    return std::make_unique<quillan::test::PeerProcess>(std::vector<std::string>{
        quillan::test::python3Path(), "-c",
        "import fcntl, sys, time\n"
        "f = open(sys.argv[1], 'a')\n"
        "fcntl.flock(f, fcntl.LOCK_EX)\n"
        "print('held', flush=True)\n"
        "time.sleep(float(sys.argv[2]))\n",
        lockPath, std::to_string(seconds)});
}

// Another process holds the save lock (a run stopped while it saves): a save waits for it so long
// and then fails, saying so, with the setting kept for a later save; reads and sets go on
// meanwhile; the next save does not wait again; once the lock is let go, a save gets through.
TEST(UserDefaults, ASaveWaitsForAnotherProcesssLockOnlySoLong) {
    const std::string path = temporaryDirectory() + "/held-defaults.plist";
    std::filesystem::remove(path);
    auto holder = holdSaveLock(path + ".lock", 120);
    ASSERT_TRUE(holder->started());
    UserDefaults defaults(path);
    defaults.setString("typed", "kept");

    std::atomic<bool> saveEnded{false};
    bool saved = true;
    Error error;
    double waited = 0;
    std::thread save([&] {
        const auto start = std::chrono::steady_clock::now();
        saved = defaults.synchronize(&error);
        waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        saveEnded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(defaults.stringForKey("kept"), "typed");
    defaults.setString("also", "meanwhile");
    EXPECT_FALSE(saveEnded) << "a read waited for the save";
    save.join();
    EXPECT_FALSE(saved);
    EXPECT_GE(waited, UserDefaults::kSaveLockWait - 0.5);
    EXPECT_EQ(error.localizedDescription(), "The defaults file " + path + " cannot be locked for saving: another process "
                                            "has held its lock " + path + ".lock for 5 seconds");
    EXPECT_FALSE(std::filesystem::exists(path));

    // Still held: the next save tries once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), UserDefaults::kSaveLockWait);

    holder.reset();
    EXPECT_TRUE(defaults.synchronize());
    UserDefaults reread(path);
    EXPECT_EQ(reread.stringForKey("kept"), "typed");
    EXPECT_EQ(reread.stringForKey("meanwhile"), "also");
}

// A link planted beside the defaults: at the lock's name it is refused (nothing is made where it
// points, nothing saved); at the file's own name the save replaces the link and leaves what it
// pointed at as it was.
TEST(UserDefaults, APlantedLinkIsNeverFollowedByASave) {
    const std::string folder = temporaryDirectory() + "/linked-defaults", outside = temporaryDirectory() + "/planted";
    const std::string path = folder + "/quillan.plist";
    struct Case {
        const char* what;
        std::string linkAt;
        bool saves;
    } cases[] = {
        {"at the lock's name", path + ".lock", false},
        {"at the file's name", path, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : {folder, outside}) {
            std::filesystem::remove_all(f);
            std::filesystem::create_directories(f);
        }
        std::ofstream(outside + "/kept") << "not the app's";
        std::filesystem::create_symlink(outside + "/target", c.linkAt);
        const auto outsideBefore = quillan::test::entriesWithModesUnder(outside);

        UserDefaults defaults(path);
        defaults.setString("typed", "kept");
        Error error;
        EXPECT_EQ(defaults.synchronize(&error), c.saves) << error.localizedDescription();
        EXPECT_EQ(quillan::test::entriesWithModesUnder(outside), outsideBefore) << "the save reached where the link points";
        if (c.saves) {
            EXPECT_FALSE(std::filesystem::is_symlink(path));
            EXPECT_EQ(UserDefaults(path).stringForKey("kept"), "typed");
        } else {
            EXPECT_EQ(error.localizedDescription(), "The defaults file " + path + " cannot be locked for saving: " + path +
                                                        ".lock is a symbolic link, which is not followed");
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

// Two runs sharing a home keep one dictionary under one key (the ad caches' refusals), each
// changing entries of it: a save changes only its own entries of the dictionary as the file
// holds it then, so every entry the other saved meanwhile stays.
TEST(UserDefaults, EntriesOfOneDictionaryMergeOneByOne) {
    enum class Op { None, Set, Remove };
    struct EntryCase {
        const char* entry;
        const char* initial; // nullptr: absent when both read the file
        Op other, ours;
        const char* expected; // nullptr: absent afterwards
    } cases[] = {
        {"untouched", "1", Op::None, Op::None, "1"},
        {"addedElsewhere", nullptr, Op::Set, Op::None, "other"},
        {"addedHere", nullptr, Op::None, Op::Set, "ours"},
        {"addedInBoth", nullptr, Op::Set, Op::Set, "ours"},
        {"changedElsewhere", "1", Op::Set, Op::None, "other"},
        {"removedElsewhere", "1", Op::Remove, Op::None, nullptr},
        {"removedHere", "1", Op::None, Op::Remove, nullptr},
        {"removedHereAddedElsewhere", nullptr, Op::Set, Op::Remove, nullptr},
    };
    const std::string path = temporaryDirectory() + "/entries-defaults.plist", key = "MMAdsRefusedForRoom";
    std::filesystem::remove(path);
    {
        UserDefaults first(path);
        for (const auto& c : cases)
            if (c.initial) first.setDictionaryEntry(key, c.entry, Value(c.initial));
        first.setString("1", "beside");
        ASSERT_TRUE(first.synchronize());
    }
    UserDefaults ours(path), other(path);
    auto apply = [&](UserDefaults& defaults, Op op, const char* entry, const char* value) {
        if (op == Op::Set) defaults.setDictionaryEntry(key, entry, Value(value));
        if (op == Op::Remove) defaults.removeDictionaryEntry(key, entry);
    };
    for (const auto& c : cases) apply(other, c.other, c.entry, "other");
    other.setString("other", "beside");
    ASSERT_TRUE(other.synchronize());
    for (const auto& c : cases) apply(ours, c.ours, c.entry, "ours");
    ASSERT_TRUE(ours.synchronize());

    const Dictionary stored = UserDefaults(path).dictionaryForKey(key);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const Value expected = c.expected ? Value(c.expected) : Value();
        EXPECT_EQ(stored[c.entry], expected);
        EXPECT_EQ(ours.dictionaryForKey(key)[c.entry], expected) << "a save takes the merged settings as its own";
    }
    EXPECT_EQ(stored.size(), 5u);
    EXPECT_EQ(UserDefaults(path).stringForKey("beside"), "other");

    // The key goes with its last entry; a whole setting of the key afterwards wins over entries.
    for (const auto& entry : stored.keys()) ours.removeDictionaryEntry(key, entry);
    EXPECT_TRUE(ours.objectForKey(key).isNull());
    ASSERT_TRUE(ours.synchronize());
    EXPECT_TRUE(UserDefaults(path).objectForKey(key).isNull());
    ours.setDictionaryEntry(key, "dropped", Value("x"));
    ours.setObject(Value(Dictionary{{"whole", Value("y")}}), key);
    ours.setDictionaryEntry(key, "added", Value("z"));
    ASSERT_TRUE(ours.synchronize());
    EXPECT_EQ(UserDefaults(path).objectForKey(key), Value(Dictionary{{"whole", Value("y")}, {"added", Value("z")}}));
}

// A small archivable object with a nested list of children.
class Item : public Coding {
public:
    std::string title;
    long long order = 0;
    std::vector<std::shared_ptr<const Coding>> children;

    std::string classNameForCoder() const override { return "Item"; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeObject(Value(title), "title");
        coder.encodeInteger(order, "order");
        coder.encodeObjects(children, "children");
    }
    static std::shared_ptr<Coding> decode(KeyedUnarchiver& decoder) {
        auto item = std::make_shared<Item>();
        item->title = decoder.decodeObjectForKey("title").stringValue();
        item->order = decoder.decodeIntegerForKey("order");
        for (auto& child : decoder.decodeCodingObjectsForKey("children")) item->children.push_back(child);
        return item;
    }
};

TEST(KeyedArchiver, ValueRoundTrip) {
    Value root(Dictionary{{"title", Value("Feed")}, {"when", Value(Date{10})}, {"bytes", Value(Data{1, 2})},
                          {"items", Value(Array{Value(1), Value(2.5), Value(true)})}});
    auto data = KeyedArchiver::archivedDataWithRootObject(root);
    ASSERT_TRUE(data);
    EXPECT_EQ(KeyedUnarchiver::unarchiveObjectWithData(*data), root);

    std::string path = temporaryDirectory() + "/feed.archive";
    ASSERT_TRUE(KeyedArchiver::archiveRootObject(root, path));
    EXPECT_EQ(KeyedUnarchiver::unarchiveObjectWithFile(path), root);
}

TEST(KeyedArchiver, CodedObjectsRoundTrip) {
    KeyedUnarchiver::registerClass("Item", &Item::decode);
    auto child = std::make_shared<Item>();
    child->title = "child";
    child->order = 2;
    auto parent = std::make_shared<Item>();
    parent->title = "parent";
    parent->order = 1;
    parent->children = {child, child};

    KeyedArchiver archiver;
    archiver.encodeObject(parent, "feed");
    archiver.encodeBool(true, "flag");
    auto data = archiver.encodedData();
    ASSERT_TRUE(data);
    auto decoder = KeyedUnarchiver::create(*data);
    ASSERT_TRUE(decoder);
    EXPECT_TRUE(decoder->decodeBoolForKey("flag"));
    EXPECT_TRUE(decoder->containsValueForKey("feed"));
    auto decoded = std::dynamic_pointer_cast<Item>(decoder->decodeCodingObjectForKey("feed"));
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoder->error());
    EXPECT_EQ(decoded->title, "parent");
    ASSERT_EQ(decoded->children.size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<const Item>(decoded->children[1])->order, 2);
}

TEST(KeyedArchiver, CorruptArchivesAreErrors) {
    Data good = *KeyedArchiver::archivedDataWithRootObject(Value(Dictionary{{"a", Value(1)}}));
    Data truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    Data flipped = good;
    for (std::size_t i = 8; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
    const std::pair<const char*, Data> cases[] = {
        {"empty", Data{}},
        {"garbage", dataFromString("garbage")},
        {"truncated", truncated},
        {"flipped", flipped},
        {"plain plist", *PropertyList::write(Value(Dictionary{{"a", Value(1)}}), PropertyListFormat::Binary)},
        {"wrong version", *PropertyList::write(Value(Dictionary{{"$archiver", Value("QuillanKeyedArchive")},
                                                                {"$version", Value(99)}}),
                                               PropertyListFormat::Binary)},
    };
    for (const auto& [name, bytes] : cases) {
        Error error;
        auto value = KeyedUnarchiver::unarchiveObjectWithData(bytes, &error);
        if (std::string(name) == "flipped" && value) continue; // a flip may land in a value's bytes
        EXPECT_FALSE(value) << name;
        EXPECT_EQ(error.domain, kCocoaErrorDomain) << name;
    }

    // An object of a class nobody registered.
    class Stranger : public Coding {
        std::string classNameForCoder() const override { return "Stranger"; }
        void encodeWithCoder(KeyedArchiver&) const override {}
    };
    Data strange = *KeyedArchiver::archivedDataWithRootObject(std::shared_ptr<const Coding>(std::make_shared<Stranger>()));
    Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchiveCodingObjectWithData(strange, &error));
    EXPECT_EQ(error.code, kCoderReadCorruptError);
}

} // namespace
