// Every screen says what became of its load: each class of view controller in the program and its
// platform answers loadOutcome itself or takes it from a class that does, short of the platform's
// default, which says nothing. A screen that would say nothing is found here, whatever action
// opens it, before a run takes it for one that loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ScreenClass {
    std::string name;
    std::string file;
    std::vector<std::string> bases; // unqualified
    bool declaresOutcome = false;
};

// The classes the headers declare with bases, each with whether its body declares loadOutcome.
std::vector<ScreenClass> classesIn(const std::map<std::string, std::string>& headers) {
    std::vector<ScreenClass> classes;
    static const std::regex declaration(R"(\bclass\s+(\w+)(?:\s+final)?\s*:\s*([^{;]*)\{)");
    for (const auto& [file, text] : headers) {
        for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration); it != std::sregex_iterator(); ++it) {
            ScreenClass found{(*it)[1].str(), file, {}, false};
            std::stringstream bases((*it)[2].str());
            for (std::string base; std::getline(bases, base, ',');) {
                base = std::regex_replace(base, std::regex(R"(\b(public|protected|private|virtual)\b|<.*)"), "");
                base.erase(std::remove_if(base.begin(), base.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
                           base.end());
                if (auto colons = base.rfind("::"); colons != std::string::npos) base = base.substr(colons + 2);
                if (!base.empty()) found.bases.push_back(base);
            }
            // The class's body, to its closing brace.
            std::size_t at = static_cast<std::size_t>(it->position() + it->length());
            for (int depth = 1; depth > 0 && at < text.size(); ++at)
                depth += text[at] == '{' ? 1 : text[at] == '}' ? -1 : 0;
            const std::string body = text.substr(static_cast<std::size_t>(it->position()), at - static_cast<std::size_t>(it->position()));
            found.declaresOutcome = body.find("loadOutcome(") != std::string::npos;
            classes.push_back(std::move(found));
        }
    }
    return classes;
}

// The screens (classes that come from ViewController) that neither say what became of their load
// nor take it from a class that does.
std::set<std::string> screensThatSayNothing(const std::map<std::string, std::string>& headers) {
    const auto classes = classesIn(headers);
    std::multimap<std::string, const ScreenClass*> byName;
    for (const auto& c : classes) byName.emplace(c.name, &c);
    // Two classes may share a name in two namespaces (one then comes from the other): a base names
    // every class of its name but the one asking.
    auto basesOf = [&](const ScreenClass& c) {
        std::vector<const ScreenClass*> found;
        for (const auto& base : c.bases)
            for (auto [from, to] = byName.equal_range(base); from != to; ++from)
                if (from->second != &c) found.push_back(from->second);
        return found;
    };
    std::function<bool(const ScreenClass&, int)> isScreen = [&](const ScreenClass& c, int depth) {
        if (depth > 32) return false;
        for (const auto& base : c.bases)
            if (base == "ViewController") return true;
        for (const auto* base : basesOf(c))
            if (isScreen(*base, depth + 1)) return true;
        return false;
    };
    std::function<bool(const ScreenClass&, int)> says = [&](const ScreenClass& c, int depth) {
        if (c.declaresOutcome) return true;
        if (depth > 32) return false;
        for (const auto* base : basesOf(c))
            if (says(*base, depth + 1)) return true;
        return false;
    };
    std::set<std::string> silent;
    for (const auto& c : classes)
        if (c.name != "ViewController" && isScreen(c, 0) && !says(c, 0)) silent.insert(c.name + " (" + c.file + ")");
    return silent;
}

std::map<std::string, std::string> programHeaders() {
    std::map<std::string, std::string> headers;
    for (const char* folder : {"platform", "src", "apps"})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(QUILLAN_SOURCE_DIR) + "/" + folder)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".h") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            headers[std::filesystem::relative(entry.path(), QUILLAN_SOURCE_DIR).string()] = text.str();
        }
    return headers;
}

TEST(ScreenOutcomes, EveryScreenOfTheProgramSaysWhatBecameOfItsLoad) {
    const auto headers = programHeaders();
    ASSERT_GT(classesIn(headers).size(), 100u) << "the headers were not found";
    EXPECT_EQ(screensThatSayNothing(headers), std::set<std::string>{});
}

struct Headers {
    const char* name;
    std::string text;
    std::set<std::string> silent;
};

void PrintTo(const Headers& headers, std::ostream* out) { *out << headers.name; }

class ScreensFound : public ::testing::TestWithParam<Headers> {};

// A screen without an outcome of its own is found, however it comes from the platform's class.
TEST_P(ScreensFound, AScreenThatSaysNothingIsFound) {
    EXPECT_EQ(screensThatSayNothing({{"screens.h", GetParam().text}}), GetParam().silent);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ScreensFound,
    ::testing::Values(
        Headers{"ItsOwn", "class Landing : public ui::ViewController {\n  ui::LoadOutcome loadOutcome() const override;\n};", {}},
        Headers{"NoneOfItsOwn", "class Landing : public ui::ViewController {\n  void loadView() override;\n};",
                {"Landing (screens.h)"}},
        Headers{"FromABaseThatSaysIt",
                "class Base : public ui::ViewController { LoadOutcome loadOutcome() const override = 0; };\n"
                "class Panel final : public Base, public ui::WebViewDelegate { void loadView() override; };",
                {}},
        Headers{"FromABaseThatDoesNot",
                "class Base : public ui::ViewController { void viewDidLoad() override; };\n"
                "class Panel : public Base,\n              public ui::WebViewDelegate {\n  void loadView() override;\n};",
                {"Base (screens.h)", "Panel (screens.h)"}},
        Headers{"OfTheSameNameElsewhere",
                "namespace a { class Share : public ui::ViewController { LoadOutcome loadOutcome() const override; }; }\n"
                "namespace b { class Share : public a::Share { void send(); }; }\n"
                "namespace c { class Card : public ui::View { void draw(); }; }",
                {}}),
    [](const ::testing::TestParamInfo<Headers>& info) { return std::string(info.param.name); });

} // namespace
