#include "platform/foundation/Runtime.h"
#include "platform/foundation/StackTrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>

namespace quillan::foundation {

namespace runtime_test {

struct Base {
    virtual ~Base() = default;
};
struct Other {
    virtual ~Other() = default;
    int padding = 0;
};
struct Derived : Other, Base {};
template <class T> struct Box {};

// Named (not in an anonymous namespace) so that the program exports it and its frame has a name.
__attribute__((noinline)) std::vector<StackFrame> framesFromHere() {
    auto frames = callStack();
    asm volatile("" ::: "memory");
    return frames;
}

// Outside the anonymous namespace, so that its body is exported too.
TEST(StackTrace, FramesOfATestFunctionHaveTheirNames) {
    auto frames = framesFromHere();
    ASSERT_GE(frames.size(), 2u);
    // The first frame is the function that asked, then its caller: this test's body.
    EXPECT_EQ(frames[0].symbol, "quillan::foundation::runtime_test::framesFromHere()");
    EXPECT_EQ(splitQualifiedName(frames[0].symbol), (QualifiedName{"quillan::foundation::runtime_test", "framesFromHere"}));
    EXPECT_NE(frames[1].symbol.find("FramesOfATestFunctionHaveTheirNames"), std::string::npos) << frames[1].symbol;
    EXPECT_NE(frames[1].symbol.find("TestBody()"), std::string::npos) << frames[1].symbol;
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(frames[i].imagePath.find("test_foundation"), std::string::npos) << frames[i].imagePath;
        ASSERT_TRUE(frames[i].symbolAddress);
        EXPECT_LT(frames[i].symbolAddress, frames[i].address);
    }
    // The bare addresses are the same frames.
    auto addresses = callStackReturnAddresses();
    ASSERT_FALSE(addresses.empty());
    EXPECT_NE(stackFrameForAddress(addresses[0]).symbol.find("FramesOfATestFunctionHaveTheirNames"), std::string::npos);
    EXPECT_EQ(callStackReturnAddresses(0, 1).size(), 1u);
    EXPECT_TRUE(callStackReturnAddresses(0, 0).empty());
    EXPECT_TRUE(callStackReturnAddresses(100000).empty());
    // An address no image holds.
    StackFrame nowhere = stackFrameForAddress(reinterpret_cast<const void*>(16));
    EXPECT_EQ(nowhere.imagePath, "");
    EXPECT_EQ(nowhere.symbol, "");
}

} // namespace runtime_test

// A class of a library linked into this program, there from the start.
static ClassRegistration linkedIn("RuntimeTestLinkedClass");

namespace {

using namespace runtime_test;

TEST(Runtime, ClassesArePresentOnceRegistered) {
    EXPECT_TRUE(classExists("RuntimeTestLinkedClass"));
    EXPECT_FALSE(classExists("RuntimeTestHostAnalytics"));
    registerClassName("RuntimeTestHostAnalytics");
    EXPECT_TRUE(classExists("RuntimeTestHostAnalytics"));
    EXPECT_FALSE(classExists("runtimetesthostanalytics")) << "names are case-sensitive";
    EXPECT_FALSE(classExists("RuntimeTestHost"));
    auto names = registeredClassNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "RuntimeTestHostAnalytics"), 1);
    unregisterClassName("RuntimeTestHostAnalytics");
    EXPECT_FALSE(classExists("RuntimeTestHostAnalytics"));
    registerClassName("");
    EXPECT_FALSE(classExists(""));
}

TEST(Runtime, ObjectDescriptionsNameTheClassAndTheAddress) {
    Derived object;
    const Base& asBase = object;
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(&object));
    const std::string expected = std::string("<Derived: ") + address + ">";
    EXPECT_EQ(objectDescription(object), expected);
    // Through a base that does not start the object: still the whole object's class and address.
    EXPECT_NE(static_cast<const void*>(&asBase), static_cast<const void*>(&object));
    EXPECT_EQ(objectDescription(asBase), expected);
    EXPECT_EQ(objectDescription(asBase), objectDescription(asBase)) << "stable";

    auto shared = std::make_shared<Derived>();
    EXPECT_TRUE(std::regex_match(objectDescription(shared), std::regex("<Derived: 0x[0-9a-f]+>")));
    EXPECT_EQ(objectDescription(std::shared_ptr<Base>()), "(null)");
    int plain = 0;
    EXPECT_TRUE(std::regex_match(objectDescription(plain), std::regex("<int: 0x[0-9a-f]+>")));
    EXPECT_EQ(className(typeid(Box<Derived>)), "Box<quillan::foundation::runtime_test::Derived>");
}

// Chains through single and multiple inheritance, the first public base each time; a class
// with no base, or only the standard library's helpers above it, is its own root.
struct Shared : std::enable_shared_from_this<Shared> {
    virtual ~Shared() = default;
};
struct Leaf : Shared {};
struct Mixed : Leaf, Base {};
struct PrivateFirst : private Other, public Base {};

TEST(Runtime, ClassHierarchiesRunToTheRoot) {
    using Chain = std::vector<std::string>;
    EXPECT_EQ(classHierarchy(typeid(Base)), Chain{"Base"});
    EXPECT_EQ(classHierarchy(typeid(Derived)), (Chain{"Derived", "Other"}));
    EXPECT_EQ(classHierarchy(typeid(Mixed)), (Chain{"Mixed", "Leaf", "Shared"}));
    EXPECT_EQ(classHierarchy(typeid(PrivateFirst)), (Chain{"PrivateFirst", "Base"}));
    const Shared& asBase = Mixed{};
    EXPECT_EQ(classHierarchy(typeid(asBase)), (Chain{"Mixed", "Leaf", "Shared"})) << "the object's own class";
}

TEST(Runtime, Demangling) {
    EXPECT_EQ(demangle("_ZN7quillan10foundation12runtime_test14framesFromHereEv"),
              "quillan::foundation::runtime_test::framesFromHere()");
    EXPECT_EQ(demangle("main"), "main");
    EXPECT_EQ(demangle("_Zbroken"), "_Zbroken");
    EXPECT_EQ(demangle(nullptr), "");
}

TEST(StackTrace, QualifiedNamesSplitAtTheirLastScope) {
    const struct {
        const char* demangled;
        QualifiedName split;
    } cases[] = {
        {"main", {"", "main"}},
        {"quillan::ads::Tracker::send(int, std::string const&) const", {"quillan::ads::Tracker", "send"}},
        {"std::vector<std::pair<int, a::b>, std::allocator<std::pair<int, a::b> > >::push_back(std::pair<int, a::b>&&)",
         {"std::vector<std::pair<int, a::b>, std::allocator<std::pair<int, a::b> > >", "push_back"}},
        {"quillan::f<a::B>(a::B)", {"quillan", "f<a::B>"}},
        {"(anonymous namespace)::helper()", {"(anonymous namespace)", "helper"}},
        {"quillan::X::operator()(int)", {"quillan::X", "operator()"}},
        {"quillan::operator<<(std::ostream&, a::B const&)", {"quillan", "operator<<"}},
        {"quillan::run()::{lambda()#1}::operator()() const", {"quillan::run()::{lambda()#1}", "operator()"}},
        {"quillan::View::~View()", {"quillan::View", "~View"}},
        {"", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.demangled);
        EXPECT_EQ(splitQualifiedName(c.demangled), c.split);
    }
}

} // namespace
} // namespace quillan::foundation
